#include "session/in_place_tiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velliq::session {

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
    std::vector<vxhost::BandReport> bands;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const vxhost::BandReport& t = tiles[i];
        if (chunks_.empty() || chunks_.back().first != t.first_row) {
            if (!chunks_.empty() && t.first_row != chunks_.back().first + chunks_.back().rows)
                throw std::invalid_argument("tiles out of the chunks' order");
            chunks_.emplace_back();
            chunks_.back().first = t.first_row;
            chunks_.back().rows = t.rows;
            bands.push_back({t.first_row, t.rows, t.view_top, t.view_rows, 0, ERR_NONE, 0,
                             frame->width, 0, frame->width});
        }
        chunk_of_[i] = chunks_.size() - 1;
        first_col_[i] = t.first_col;
        most_rows_ = std::max(most_rows_, t.rows);
        ++chunks_.back().tiles_left;
    }
    rows_.reset(new InPlaceStream(frame, std::move(bands), /*samples_only=*/false));
}

void InPlaceTiles::Take(size_t index, const EffectWorld& own) {
    Chunk& c = chunks_[chunk_of_[index]];
    uint8_t* rendered = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (c.rendered == nullptr) {
            if (!spare_.empty()) {
                c.rendered = std::move(spare_.back());
                spare_.pop_back();
            } else {
                c.rendered.reset(new (std::nothrow)
                                     uint8_t[size_t(most_rows_) * size_t(row_bytes_)]);
                if (c.rendered == nullptr) {
                    failed_ = true;  // the frame is not whole: Complete() says so
                    return;
                }
            }
        }
        rendered = c.rendered.get();
    }
    // Tiles of one chunk own distinct columns: their copies do not overlap.
    const int64_t own_bytes = int64_t(own.width) * pixel_bytes_;
    uint8_t* to = rendered + int64_t(first_col_[index]) * pixel_bytes_;
    for (int32_t y = 0; y < own.height; ++y)
        std::memcpy(to + int64_t(y) * row_bytes_,
                    static_cast<const uint8_t*>(own.data) + int64_t(y) * own.row_bytes,
                    size_t(own_bytes));
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = --c.tiles_left == 0;
    }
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
