// The streamed render: the band renderer's bands, with their input rows
// filled by the caller's BandStream just before each band renders and the
// band's own rows handed back just after, while they are still in the cache.
// Each band is one render command on a view of its rows and halo, exactly as
// the band renderer sends it (bands.cpp), so the output is the single
// command's bit for bit; but the views live in a few rows of scratch a
// thread instead of in the caller's whole frames.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "vxhost/band.h"

namespace vxhost {

std::vector<BandReport> PlanStream(int32_t width, int32_t height, int32_t halo, int32_t band_rows) {
    std::vector<BandReport> bands;
    const int32_t h = std::max(height, 0);
    if (halo < 0 || band_rows < 1 || band_rows >= h) {
        bands.push_back({0, h, 0, h, 0, ERR_NONE, 0, width, 0, width});
        return bands;
    }
    for (int32_t first = 0; first < h; first += std::min(band_rows, h - first)) {
        const int32_t rows = std::min(band_rows, h - first);
        const int32_t top = std::max(first - halo, 0);
        const int32_t bottom = int32_t(std::min<int64_t>(int64_t(first) + rows + halo, h));
        bands.push_back({first, rows, top, bottom - top, 0, ERR_NONE, 0, width, 0, width});
    }
    return bands;
}

void Host::StartBand(Band& b, int32_t index) {
    b.index = index;
    b.context = CallContext{this, &b};
    b.in = in;
    b.in.effect_ref = &b;
    b.in.basic_suite = faults().no_basic_suite ? nullptr : &basic_suite_;
    b.out = OutData{};
    b.out.global_data = in.global_data;
    for (int k = 0; k < 4; ++k) b.params[k] = render_params_[k];
    b.handle_requests = 0;
    b.result = ERR_NONE;
}

uint8_t* Host::BandScratch(uint64_t bytes) {
    if (scratch_bytes_ < bytes) {
        scratch_.reset();
        scratch_bytes_ = 0;
        if (bytes > SIZE_MAX) return nullptr;
        scratch_.reset(new (std::nothrow) uint8_t[bytes]);
        if (scratch_ == nullptr) return nullptr;
        scratch_bytes_ = bytes;
    }
    return scratch_.get();
}

namespace {

// Bytes of scratch a streamed render takes: an input and an output view of
// the deepest band for every thread that renders.
uint64_t StreamScratchBytes(const std::vector<BandReport>& plan, int64_t row_bytes,
                            int32_t threads) {
    int64_t most_rows = 0;
    for (const BandReport& r : plan) most_rows = std::max<int64_t>(most_rows, r.view_rows);
    const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(threads, int64_t(plan.size())));
    return std::max<uint64_t>(uint64_t(workers) * 2 * uint64_t(most_rows) * uint64_t(row_bytes), 1);
}

}  // namespace

void Host::TouchScratch(uint64_t bytes, int64_t workers) {
    if (scratch_bytes_ >= bytes) return;  // kept from an earlier frame, its pages in use
    uint8_t* scratch = BandScratch(bytes);
    if (scratch == nullptr) return;  // the render itself then says so
    // A fresh allocation's pages are faulted in on first write: here, on
    // every render thread at once, rather than by the bands' first rows.
    constexpr uint64_t kPage = 4096, kPiece = uint64_t(1) << 20;
    const uint64_t pieces = (bytes + kPiece - 1) / kPiece;
    std::atomic<uint64_t> next{0};
    const std::function<void()> touch = [&] {
        for (uint64_t i = next++; i < pieces; i = next++) {
            const uint64_t end = std::min(bytes, (i + 1) * kPiece);
            for (uint64_t at = i * kPiece; at < end; at += kPage) scratch[at] = 0;
        }
    };
    if (pool_ == nullptr) pool_.reset(new BandPool);
    pool_->Run(static_cast<int>(std::max<int64_t>(workers, 1)) - 1, touch);
}

void Host::PrepareStream(const RenderParams& p, int32_t width, int32_t height, bool deep,
                         int32_t band_rows, int32_t precise_flags) {
    const int32_t flags = precise_flags != 0 ? precise_flags : deep ? WORLD_FLAG_DEEP : 0;
    const int64_t row_bytes = int64_t(std::max(width, 0)) * WorldPixelBytes(flags);
    if (row_bytes > INT32_MAX) return;
    const std::vector<BandReport> plan = PlanStream(std::max(width, 0), std::max(height, 0),
                                                    BandHalo(p), band_rows);
    const int64_t workers = std::max<int64_t>(1,
                                              std::min<int64_t>(p.threads, int64_t(plan.size())));
    TouchScratch(StreamScratchBytes(plan, row_bytes, p.threads), workers);
}

VxErr Host::RenderStream(const RenderParams& p, int32_t width, int32_t height, bool deep,
                         BandStream& stream, int32_t band_rows, int32_t precise_flags) {
    StartRecording();
    EffectWorld frame{};
    frame.flags = precise_flags != 0 ? precise_flags : deep ? WORLD_FLAG_DEEP : 0;
    frame.width = std::max(width, 0);
    frame.height = std::max(height, 0);
    const int64_t pixel_bytes = WorldPixelBytes(frame.flags);
    const int64_t row_bytes = int64_t(frame.width) * pixel_bytes;
    if (row_bytes > INT32_MAX) return ERR_OUT_OF_MEMORY;
    frame.row_bytes = static_cast<int32_t>(row_bytes);
    SetRenderParams(p, frame);
    const auto start = std::chrono::steady_clock::now();
    last_render_ = RenderReport{};
    std::vector<BandReport>& plan = last_render_.band_list;
    plan = PlanStream(frame.width, frame.height, BandHalo(p), band_rows);
    const size_t count = plan.size();
    while (bands_.size() < count) bands_.emplace_back(new Band);

    int64_t total = 0, most_rows = 0;
    for (const BandReport& r : plan) {
        total += r.view_rows;
        most_rows = std::max<int64_t>(most_rows, r.view_rows);
    }
    StartFrame(total);
    for (size_t i = 0; i < count; ++i) StartBand(*bands_[i], static_cast<int32_t>(i));

    // An input and an output view of the deepest band for every thread.
    const int64_t threads = std::max<int64_t>(1, std::min<int64_t>(p.threads, int64_t(count)));
    const uint64_t view_bytes = uint64_t(most_rows) * uint64_t(row_bytes);
    uint8_t* scratch = BandScratch(std::max<uint64_t>(uint64_t(threads) * 2 * view_bytes, 1));
    if (scratch == nullptr) {
        for (BandReport& r : plan) r.result = ERR_OUT_OF_MEMORY;
        last_render_.bands = static_cast<int32_t>(count);
        last_render_.threads = 1;
        return ERR_OUT_OF_MEMORY;
    }

    std::atomic<size_t> next_band{0};
    std::atomic<int64_t> next_slot{0};
    const std::function<void()> work = [&] {
        uint8_t* views = scratch + uint64_t(next_slot++) * 2 * view_bytes;
        for (size_t i = next_band++; i < count; i = next_band++) {
            Band& b = *bands_[i];
            const BandReport& r = plan[i];
            // A band not yet started when the frame has failed is not filled.
            if (frame_stop_.load() != ERR_NONE) {
                b.result = frame_stop_.load();
                continue;
            }
            b.input_view = frame;
            b.input_view.height = r.view_rows;
            b.input_view.data = views;
            b.output_view = b.input_view;
            b.output_view.data = views + view_bytes;
            stream.Fill(r.view_top, b.input_view);
            b.params[0].u.layer = b.input_view;
            b.result = RenderBand(b);
            if (b.result != ERR_NONE) continue;
            EffectWorld own = b.output_view;
            own.height = r.rows;
            own.data = static_cast<uint8_t*>(own.data) +
                       int64_t(r.first_row - r.view_top) * row_bytes;
            stream.Take(r.first_row, own);
        }
    };
    if (pool_ == nullptr) pool_.reset(new BandPool);
    const int helpers = pool_->Run(static_cast<int>(threads) - 1, work);

    GatherBands(count, helpers);
    last_render_.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return frame_stop_.load();
}

}  // namespace vxhost
