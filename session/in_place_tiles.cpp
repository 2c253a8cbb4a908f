#include "session/in_place_tiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdlib>
#endif

namespace velliq::session {

// Several tiles write a chunk's fresh rows at once, and first writes to
// fresh memory fault its pages in one by one, which on many threads at once
// cost more than the copies (measured on 15 CPUs, a 2160p chunk of 8-bit
// rows: about 5 ms of faults on every thread, against 1.3 ms for one call
// that faults them all in and 0.6 ms for the copies then). On Linux the
// rows' pages are therefore faulted in by that call before the tiles write
// them. (Huge pages were tried: where the system compacts memory to find
// them, taking them cost tens of milliseconds.)
InPlaceTiles::Rows InPlaceTiles::NewRows(size_t bytes) {
    bytes = std::max<size_t>(bytes, 1);
#if defined(__linux__)
    constexpr size_t kPage = 4096;
    const size_t whole = (bytes + kPage - 1) / kPage * kPage;
    void* rows = nullptr;
    if (posix_memalign(&rows, kPage, whole) != 0) return Rows();
#if defined(MADV_POPULATE_WRITE)
    madvise(rows, whole, MADV_POPULATE_WRITE);  // a refusal leaves the faults to the copies
#endif
    return Rows(static_cast<uint8_t*>(rows));
#else
    return Rows(new (std::nothrow) uint8_t[bytes]);
#endif
}

void InPlaceTiles::FreeRows::operator()(uint8_t* rows) const {
#if defined(__linux__)
    free(rows);
#else
    delete[] rows;
#endif
}

int32_t InPlaceChunkRows(int32_t height, int32_t halo) {
    constexpr int32_t kChunks = 6;
    return std::max<int32_t>((std::max(height, 1) + kChunks - 1) / kChunks, 2 * std::max(halo, 0));
}

std::vector<vxhost::BandReport> PlanInPlaceTiles(const vxhost::RenderParams& params, int32_t width,
                                                 int32_t height, int32_t world_flags,
                                                 const vxhost::BandLimits& limits) {
    std::vector<vxhost::BandReport> tiles;
    const int32_t halo = std::max(vxhost::BandHalo(params), 0);
    const int32_t chunk = InPlaceChunkRows(height, halo);
    for (int32_t first = 0; first < height; first += chunk) {
        const int32_t rows = std::min(chunk, height - first);
        const int32_t top = std::max(first - halo, 0);
        const int32_t bottom = int32_t(std::min<int64_t>(int64_t(first) + rows + halo, height));
        std::vector<vxhost::BandReport> cut = vxhost::PlanRender(params, width, bottom - top,
                                                                 world_flags, limits);
        if (cut.empty())
            cut.push_back({0, bottom - top, 0, bottom - top, 0, ERR_NONE, 0, width, 0, width});
        for (vxhost::BandReport r : cut) {
            // The host's cut of the chunk's view: strips span its every row,
            // a band of rows is the whole view (a chunk takes no bands).
            if (r.rows != bottom - top)
                throw std::logic_error("a chunk the host cuts into bands of rows");
            r.first_row = first;
            r.rows = rows;
            r.view_top = top;
            r.view_rows = bottom - top;
            tiles.push_back(r);
        }
    }
    return tiles;
}

InPlaceTiles::InPlaceTiles(io::Frame* frame, const std::vector<vxhost::BandReport>& tiles)
    : chunk_of_(tiles.size()), first_col_(tiles.size()) {
    pixel_bytes_ = int64_t(io::FrameBytesPerPixel(frame->depth));
    row_bytes_ = int64_t(frame->width) * pixel_bytes_;
    size_t count = 0;
    for (size_t i = 0; i < tiles.size(); ++i)
        count += i == 0 || tiles[i].first_row != tiles[i - 1].first_row ? 1 : 0;
    chunks_ = std::vector<Chunk>(count);
    std::vector<vxhost::BandReport> bands;
    for (size_t i = 0, c = 0; i < tiles.size(); ++i) {
        const vxhost::BandReport& t = tiles[i];
        if (i > 0 && t.first_row != tiles[i - 1].first_row) {
            if (t.first_row != chunks_[c].first + chunks_[c].rows)
                throw std::invalid_argument("tiles out of the chunks' order");
            ++c;
        }
        if (chunks_[c].tiles_left == 0) {
            chunks_[c].first = t.first_row;
            chunks_[c].rows = t.rows;
            bands.push_back({t.first_row, t.rows, t.view_top, t.view_rows, 0, ERR_NONE, 0,
                             frame->width, 0, frame->width});
        }
        chunk_of_[i] = c;
        first_col_[i] = t.first_col;
        most_rows_ = std::max(most_rows_, t.rows);
        ++chunks_[c].tiles_left;
    }
    rows_.reset(new InPlaceStream(frame, std::move(bands), /*samples_only=*/false));
}

uint8_t* InPlaceTiles::RowsOf(size_t chunk) {
    Chunk& c = chunks_[chunk];
    // Made once, outside the lock: a chunk's other tiles wait for its rows,
    // but no tile of another chunk does.
    std::call_once(c.made, [&] {
        Rows rows;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                rows = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (rows == nullptr) rows = NewRows(size_t(most_rows_) * size_t(row_bytes_));
        c.rendered = std::move(rows);
    });
    return c.rendered.get();
}

void InPlaceTiles::Take(size_t index, const EffectWorld& own) {
    const size_t chunk = chunk_of_[index];
    Chunk& c = chunks_[chunk];
    uint8_t* rendered = RowsOf(chunk);
    if (rendered == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;  // the frame is not whole: Complete() says so
        return;
    }
    // Tiles of one chunk own distinct columns: their copies do not overlap.
    const int64_t own_bytes = int64_t(own.width) * pixel_bytes_;
    uint8_t* to = rendered + int64_t(first_col_[index]) * pixel_bytes_;
    for (int32_t y = 0; y < own.height; ++y)
        std::memcpy(to + int64_t(y) * row_bytes_,
                    static_cast<const uint8_t*>(own.data) + int64_t(y) * own.row_bytes,
                    size_t(own_bytes));
    bool first = false, last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = c.tiles_taken++ == 0;
        last = --c.tiles_left == 0;
    }
    // The first tile of a chunk in makes the next chunk's rows ready, while
    // the rest of this chunk renders, so that no tile of it waits for them.
    if (first && chunk + 1 < chunks_.size()) RowsOf(chunk + 1);
    if (!last) return;
    EffectWorld rows = own;
    rows.width = int32_t(row_bytes_ / pixel_bytes_);
    rows.height = c.rows;
    rows.row_bytes = static_cast<int32_t>(row_bytes_);
    rows.data = rendered;
    rows_->Rendered(c.first, rows);
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(c.rendered));
}

bool InPlaceTiles::Complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
    for (const Chunk& c : chunks_)
        if (c.tiles_left != 0) return false;
    return rows_->Complete();
}

}  // namespace velliq::session
