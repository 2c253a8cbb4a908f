// The tiled render (Host::RenderTiles): a frame cut into tiles of rows and
// columns, each tile's own pixels handed to a sink as soon as it renders,
// must give the single command's output bit for bit for every kernel, tile
// size and radius, each tile taken once; progress counts every tile's view
// as one frame, in order; and a cancel stops the tiles after it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"

namespace velliq_test {
namespace {

using vxhost::BandReport;
using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;
constexpr VxErr kStop = 4545;

// Tiles of `tile_rows` x `tile_cols` own pixels (the last of a row or
// column the rest), each view its own pixels and `halo` more on every side,
// clipped at the frame's edges; row by row from the top.
std::vector<BandReport> Grid(int32_t width, int32_t height, int32_t halo, int32_t tile_rows,
                             int32_t tile_cols) {
    std::vector<BandReport> tiles;
    for (int32_t y = 0; y < height; y += tile_rows)
        for (int32_t x = 0; x < width; x += tile_cols) {
            const int32_t rows = std::min(tile_rows, height - y),
                          cols = std::min(tile_cols, width - x);
            const int32_t top = std::max(y - halo, 0), left = std::max(x - halo, 0);
            const int32_t bottom = std::min(y + rows + halo, height);
            const int32_t right = std::min(x + cols + halo, width);
            tiles.push_back({y, rows, top, bottom - top, 0, ERR_NONE, x, cols, left, right - left});
        }
    return tiles;
}

// Copies each tile's own pixels into `output` and counts the takes.
class WorldSink : public vxhost::TileSink {
public:
    WorldSink(World* output, size_t tiles) : takes(tiles, 0), output_(output) {}
    void Take(size_t index, const EffectWorld& own) override {
        const BandReport& t = plan->at(index);
        const int64_t pixel = output_->deep() ? 8 : 4;
        if (own.width != t.cols || own.height != t.rows) {
            std::lock_guard<std::mutex> lock(mutex_);
            misuse.push_back("tile " + std::to_string(index) + " not of its own size");
            return;
        }
        const EffectWorld& out = output_->world();
        for (int32_t y = 0; y < own.height; ++y)
            std::memcpy(static_cast<uint8_t*>(out.data) + int64_t(t.first_row + y) * out.row_bytes +
                            int64_t(t.first_col) * pixel,
                        static_cast<const uint8_t*>(own.data) + int64_t(y) * own.row_bytes,
                        size_t(own.width * pixel));
        std::lock_guard<std::mutex> lock(mutex_);
        ++takes[index];
    }
    const std::vector<BandReport>* plan = nullptr;
    std::vector<int> takes;
    std::vector<std::string> misuse;

private:
    World* output_;
    std::mutex mutex_;
};

struct Shape {
    int32_t width, height, pad_bytes;
    bool bottom_up;
};
constexpr Shape kShapes[] = {{61, 47, 0, false}, {40, 33, 12, true}, {1, 30, 0, false}};
constexpr int32_t kRadii[] = {1, 2, 7, 25};
struct Cut {
    int32_t tile_rows, tile_cols, threads;
};
constexpr Cut kCuts[] = {{8, 16, 3}, {47, 13, 2}, {5, 61, 4}, {64, 64, 3}};

class TileEquality : public EffectTest, public ::testing::WithParamInterface<KernelPath> {};

TEST_P(TileEquality, TilesGiveTheSingleCommandsOutput) {
    const KernelPath& path = GetParam();
    host().faults.cpu = path.cpu;
    uint32_t seed = 31;
    for (const Shape& shape : kShapes)
        for (const int32_t radius : kRadii)
            for (const Cut& cut : kCuts) {
                const FrameShape layout{shape.width, shape.height, path.deep, shape.pad_bytes,
                                        shape.bottom_up};
                ++seed;
                const World input = RandomWorld(layout, seed, seed % 2 ? 0 : 3);
                RenderParams p;
                p.radius = radius;
                p.threshold = 3277;
                p.alpha = path.alpha;
                const std::string what = std::string(path.name) + " radius " +
                                         std::to_string(radius) + " " +
                                         std::to_string(shape.width) + "x" +
                                         std::to_string(shape.height) + " tiles of " +
                                         std::to_string(cut.tile_rows) + "x" +
                                         std::to_string(cut.tile_cols);
                World one = BlankLike(layout, kFill);
                ASSERT_EQ(host().Render(p, input.world(), &one.world()), ERR_NONE) << what;

                p.threads = cut.threads;
                const std::vector<BandReport> plan = Grid(
                    shape.width, shape.height, vxhost::BandHalo(p), cut.tile_rows, cut.tile_cols);
                World tiled = BlankLike(layout, kFill);
                WorldSink sink(&tiled, plan.size());
                sink.plan = &plan;
                ASSERT_EQ(host().RenderTiles(p, input.world(), plan, sink), ERR_NONE) << what;
                EXPECT_TRUE(tiled.storage() == one.storage()) << what;
                EXPECT_EQ(host().last_render().bands, int32_t(plan.size())) << what;
                EXPECT_TRUE(std::all_of(sink.takes.begin(), sink.takes.end(), [](int n) {
                    return n == 1;
                })) << what;
                EXPECT_TRUE(sink.misuse.empty()) << what;
                ASSERT_EQ(host().live_handles(), 1u) << what;  // the effect's global data
            }
}

INSTANTIATE_TEST_SUITE_P(Kernels, TileEquality, ::testing::ValuesIn(kKernelPaths), KernelPathName);

class TileProgress : public EffectTest {};

TEST_F(TileProgress, CountsEveryTilesViewInOrderAndStopsAtACancel) {
    const FrameShape layout{90, 70, false};
    const World input = RandomWorld(layout, 5);
    RenderParams p;
    p.radius = 3;
    const std::vector<BandReport> plan = Grid(90, 70, vxhost::BandHalo(p), 20, 30);
    int64_t total = 0;
    for (const BandReport& t : plan) total += t.view_rows;
    for (const int32_t threads : {1, 3}) {
        p.threads = threads;
        World output = BlankLike(layout, kFill);
        WorldSink sink(&output, plan.size());
        sink.plan = &plan;
        ASSERT_EQ(host().RenderTiles(p, input.world(), plan, sink), ERR_NONE);
        ASSERT_EQ(host().progress_calls.size(), size_t(total)) << threads << " threads";
        for (size_t i = 0; i < host().progress_calls.size(); ++i) {
            EXPECT_EQ(host().progress_calls[i].current, int32_t(i));
            EXPECT_EQ(host().progress_calls[i].total, int32_t(total));
        }
        for (const int32_t stop_at : {0, 40, 150}) {
            const std::string what = "cancelled at row " + std::to_string(stop_at) + " on " +
                                     std::to_string(threads) + " threads";
            World stopped = BlankLike(layout, kFill);
            WorldSink part(&stopped, plan.size());
            part.plan = &plan;
            host().on_progress = [&](int32_t current, int32_t) -> VxErr {
                return current == stop_at ? kStop : ERR_NONE;
            };
            EXPECT_EQ(host().RenderTiles(p, input.world(), plan, part), kStop) << what;
            host().on_progress = nullptr;
            // After the stop no tile reports another row, and only tiles
            // that finished were taken.
            EXPECT_EQ(host().progress_calls.size(), size_t(stop_at) + 1) << what;
            const std::vector<BandReport>& report = host().last_render().band_list;
            for (size_t i = 0; i < plan.size(); ++i) {
                if (part.takes[i] != 0) {
                    EXPECT_EQ(report[i].result, ERR_NONE) << what << ", tile " << i;
                }
            }
            if (threads == 1) {
                // The tile whose row stopped the frame and every one after
                // it answered the stop; the ones before it were taken.
                size_t cut = 0;
                for (int64_t rows = 0; rows + plan[cut].view_rows <= stop_at; ++cut)
                    rows += plan[cut].view_rows;
                for (size_t i = 0; i < plan.size(); ++i) {
                    EXPECT_EQ(part.takes[i], i < cut ? 1 : 0) << what << ", tile " << i;
                    EXPECT_EQ(report[i].result, i < cut ? ERR_NONE : kStop)
                        << what << ", tile " << i;
                }
            }
            EXPECT_EQ(host().live_handles(), 1u) << what;
        }
    }
}

}  // namespace
}  // namespace velliq_test
