// The tiled render: a frame cut into tiles of rows and columns, each one
// render command on a view of the input's rows and columns around it, as
// the band renderer sends its bands (bands.cpp), so the output is the single
// command's bit for bit. The threads take the tiles from one queue in the
// plan's order and hand each tile's own pixels to the caller's sink as soon
// as it has rendered: no thread waits for another until the last tile, so a
// thread that renders slower, or is kept from its CPU a while, costs the
// frame only the tile it holds.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "vxhost/band.h"

namespace vxhost {

namespace {

// Bytes of one tile's output view, and of the largest in the plan.
uint64_t ViewBytes(const BandReport& r, int64_t pixel_bytes) {
    return uint64_t(std::max(r.view_rows, 0)) * uint64_t(std::max(r.view_cols, 0)) *
           uint64_t(pixel_bytes);
}

uint64_t LargestView(const std::vector<BandReport>& plan, int64_t pixel_bytes) {
    uint64_t largest = 0;
    for (const BandReport& r : plan) largest = std::max(largest, ViewBytes(r, pixel_bytes));
    return std::max<uint64_t>(largest, 1);
}

int64_t TileWorkers(const RenderParams& p, const std::vector<BandReport>& plan) {
    return std::max<int64_t>(1, std::min<int64_t>(p.threads, int64_t(plan.size())));
}

}  // namespace

void Host::PrepareTiles(const RenderParams& p, const std::vector<BandReport>& plan,
                        int64_t pixel_bytes) {
    const int64_t workers = TileWorkers(p, plan);
    TouchScratch(uint64_t(workers) * LargestView(plan, pixel_bytes), workers);
}

VxErr Host::RenderTiles(const RenderParams& p, const EffectWorld& input,
                        const std::vector<BandReport>& tiles, TileSink& sink) {
    StartRecording();
    SetRenderParams(p, input);
    const auto start = std::chrono::steady_clock::now();
    last_render_ = RenderReport{};
    std::vector<BandReport>& plan = last_render_.band_list;
    plan = tiles;
    const size_t count = plan.size();
    while (bands_.size() < count) bands_.emplace_back(new Band);
    const int64_t pixel_bytes = WorldPixelBytes(input.flags);

    int64_t total = 0;
    for (const BandReport& r : plan) total += r.view_rows;
    StartFrame(total);

    const int64_t workers = TileWorkers(p, plan);
    const uint64_t view_bytes = LargestView(plan, pixel_bytes);
    uint8_t* scratch = BandScratch(uint64_t(workers) * view_bytes);
    if (scratch == nullptr) {
        for (BandReport& r : plan) r.result = ERR_OUT_OF_MEMORY;
        last_render_.bands = static_cast<int32_t>(count);
        last_render_.threads = 1;
        return ERR_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < count; ++i) {
        Band& b = *bands_[i];
        const BandReport& r = plan[i];
        StartBand(b, static_cast<int32_t>(i));
        b.input_view = input;
        b.input_view.data = static_cast<uint8_t*>(input.data) +
                            int64_t(r.view_top) * input.row_bytes +
                            int64_t(r.view_left) * pixel_bytes;
        b.input_view.width = r.view_cols;
        b.input_view.height = r.view_rows;
        b.params[0].u.layer = b.input_view;
        b.output_view = input;
        b.output_view.row_bytes = static_cast<int32_t>(int64_t(r.view_cols) * pixel_bytes);
        b.output_view.width = r.view_cols;
        b.output_view.height = r.view_rows;
        b.output_view.data = nullptr;  // the rendering thread's own view
    }

    std::atomic<size_t> next_tile{0};
    std::atomic<int64_t> next_view{0};
    const std::function<void()> work = [&] {
        // Every thread that runs this takes one view: no more than `workers` do.
        uint8_t* own_view = scratch + uint64_t(next_view++) * view_bytes;
        for (size_t i = next_tile++; i < count; i = next_tile++) {
            Band& b = *bands_[i];
            b.output_view.data = own_view;
            b.result = RenderBand(b);
            if (b.result != ERR_NONE || frame_stop_.load() != ERR_NONE) continue;
            const BandReport& r = plan[i];
            EffectWorld own = b.output_view;
            own.width = r.cols;
            own.height = r.rows;
            own.data = own_view + int64_t(r.first_row - r.view_top) * own.row_bytes +
                       int64_t(r.first_col - r.view_left) * pixel_bytes;
            sink.Take(i, own);
        }
    };
    if (pool_ == nullptr) pool_.reset(new BandPool);
    const int helpers = pool_->Run(static_cast<int>(workers) - 1, work);

    GatherBands(count, helpers);
    last_render_.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return frame_stop_.load();
}

}  // namespace vxhost
