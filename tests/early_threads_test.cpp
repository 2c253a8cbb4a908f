// A host's render threads started ahead of the first frame, and its band
// scratch made ready before a render: the render must send the same
// commands, make the same requests and progress reports and give the same
// output, bit for bit, as a render that starts its threads and takes its
// scratch itself; and a host whose threads were started must end without
// leaving one behind, whatever followed.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "vxhost/locate.h"

namespace velliq_test {
namespace {

using vxhost::BandReport;
using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;

struct Shape {
    int32_t width, height;
};
// Many bands; fewer rows than threads; one row; one column.
constexpr Shape kShapes[] = {{61, 97}, {45, 6}, {47, 1}, {1, 44}};
constexpr int32_t kThreads[] = {2, 5, 16};
constexpr int32_t kRadii[] = {1, 2, 3};
// Bands as small as one row, one a thread or tapering down to a halo, so
// that these small frames split.
constexpr vxhost::BandLimits kLimits[] = {{1, 1, false, 1, 0}, {1, 1, false, 1, 0, 6, 12, 1}};

// Everything a render did that the caller can see.
struct Seen {
    std::vector<uint8_t> pixels;
    VxErr err = ERR_NONE;
    uint32_t out_flags = 0;
    int32_t bands = 0, threads = 0;
    std::vector<BandReport> band_list;
    std::vector<std::pair<int32_t, int32_t>> progress;
    std::vector<std::pair<int, int64_t>> handle_events;
    std::vector<uint64_t> handle_sizes;
};

Seen RenderOnce(vxhost::RecordingHost& host, const RenderParams& p, const World& input,
                const FrameShape& frame_shape) {
    World out = BlankLike(frame_shape, kFill);
    Seen s;
    s.err = host.Render(p, input.world(), &out.world());
    s.pixels = out.storage();
    s.out_flags = host.out.out_flags;
    s.bands = host.last_render().bands;
    s.threads = host.last_render().threads;
    s.band_list = host.last_render().band_list;
    for (const vxhost::ProgressCall& c : host.progress_calls)
        s.progress.push_back({c.current, c.total});
    for (const vxhost::HandleEvent& e : host.handle_events)
        s.handle_events.push_back({int(e.kind), e.handle});
    s.handle_sizes = host.handle_request_sizes;
    // Bands request their handles at once, in no fixed order between them:
    // the same requests, locks and disposals of the same sizes, in some
    // order. One command's keep theirs.
    if (s.bands > 1) {
        std::sort(s.handle_events.begin(), s.handle_events.end());
        std::sort(s.handle_sizes.begin(), s.handle_sizes.end());
    }
    return s;
}

void ExpectSame(const Seen& a, const Seen& b, const std::string& what) {
    EXPECT_EQ(a.err, b.err) << what;
    EXPECT_TRUE(a.pixels == b.pixels) << what;
    EXPECT_EQ(a.out_flags, b.out_flags) << what;
    EXPECT_EQ(a.bands, b.bands) << what;
    EXPECT_EQ(a.threads, b.threads) << what;
    ASSERT_EQ(a.band_list.size(), b.band_list.size()) << what;
    for (size_t i = 0; i < a.band_list.size(); ++i) {
        EXPECT_EQ(a.band_list[i].first_row, b.band_list[i].first_row) << what << " band " << i;
        EXPECT_EQ(a.band_list[i].first_col, b.band_list[i].first_col) << what << " band " << i;
        EXPECT_EQ(a.band_list[i].handle_requests, b.band_list[i].handle_requests)
            << what << " band " << i;
    }
    EXPECT_TRUE(a.progress == b.progress) << what;
    EXPECT_TRUE(a.handle_events == b.handle_events) << what;
    EXPECT_TRUE(a.handle_sizes == b.handle_sizes) << what;
}

class EarlyThreads : public EffectTest, public ::testing::WithParamInterface<KernelPath> {};

TEST_P(EarlyThreads, PreparedRendersMatchRendersThatStartThemselves) {
    const KernelPath path = GetParam();
    host().faults.cpu = path.cpu;
    uint32_t seed = 7;
    int banded = 0;
    for (const vxhost::BandLimits& limits : kLimits)
        for (const Shape& shape : kShapes)
            for (int32_t threads : kThreads)
                for (int32_t radius : kRadii)
                    for (bool untouched : {true, false}) {
                        const FrameShape frame_shape{shape.width, shape.height, path.deep, 0,
                                                     false};
                        const World input = RandomWorld(frame_shape, seed++);
                        RenderParams p;
                        p.radius = radius;
                        p.alpha = path.alpha;
                        p.threads = threads;
                        host().untouched_on_failure = untouched;
                        host().band_limits = limits;
                        const std::string what = std::string(path.name) + " " +
                                                 std::to_string(shape.width) + "x" +
                                                 std::to_string(shape.height) + " radius " +
                                                 std::to_string(radius) + " threads " +
                                                 std::to_string(threads) +
                                                 (untouched ? " whole" : " band by band") +
                                                 (limits.taper_rows_per_halo > 0 ? " tapered" : "");

                        // The plan the host announces is the one it renders.
                        const std::vector<BandReport> plan = vxhost::PlanRender(
                            p, shape.width, shape.height, path.deep ? WORLD_FLAG_DEEP : 0,
                            host().band_limits);

                        // Without preparing: the host takes a fresh scratch itself.
                        host().ReleaseCachedMemory();
                        const Seen plain = RenderOnce(host(), p, input, frame_shape);
                        ASSERT_EQ(plain.err, ERR_NONE) << what;
                        EXPECT_EQ(plain.band_list.size(), plan.size() > 1 ? plan.size() : 0u)
                            << what;
                        banded += plain.bands > 1;

                        // Threads started and the scratch made ready first.
                        host().ReleaseCachedMemory();
                        host().StartThreads(threads);
                        host().PrepareRender(p, shape.width, shape.height, path.deep);
                        ExpectSame(RenderOnce(host(), p, input, frame_shape), plain,
                                   what + " prepared");

                        // Made ready for a smaller frame than the one rendered:
                        // the render takes the larger scratch it needs.
                        host().ReleaseCachedMemory();
                        host().PrepareRender(p, shape.width, (shape.height + 1) / 2, path.deep);
                        ExpectSame(RenderOnce(host(), p, input, frame_shape), plain,
                                   what + " prepared smaller");
                        ASSERT_EQ(host().live_handles(), 1u) << what;  // the effect's global data
                    }
    EXPECT_GT(banded, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EarlyThreads, ::testing::ValuesIn(kKernelPaths),
                         [](const ::testing::TestParamInfo<KernelPath>& info) {
                             return std::string(info.param.name);
                         });

class EarlyThreadsHost : public EffectTest {};

// Starting threads and preparing a render send the effect nothing and
// record nothing.
TEST_F(EarlyThreadsHost, PreparingSendsNoCommandAndRecordsNothing) {
    RenderParams p;
    p.radius = 2;
    p.threads = 6;
    host().band_limits = kLimits[0];
    host().ClearRecords();
    const size_t live = host().live_handles();
    host().StartThreads(p.threads);
    host().PrepareRender(p, 64, 200, false);
    host().PrepareRender(p, 64, 300, true);
    EXPECT_TRUE(host().progress_calls.empty());
    EXPECT_TRUE(host().handle_events.empty());
    EXPECT_EQ(host().handle_requests, 0);
    EXPECT_EQ(host().world_copies, 0);
    EXPECT_EQ(host().live_handles(), live);
    EXPECT_EQ(host().out.out_flags, 0u);
}

// A host whose threads were started ends cleanly whatever followed: no
// render at all, a threaded render stopped at a row, a one-command render.
TEST(EarlyThreadsEnd, StartedThreadsEndWithTheHost) {
    for (int after = 0; after < 3; ++after) {
        vxhost::RecordingHost host(vxhost::ModuleBesideExecutableOnce());
        ASSERT_EQ(host.GlobalSetup(), ERR_NONE);
        ASSERT_EQ(host.ParamsSetup(), ERR_NONE);
        host.band_limits = kLimits[0];
        host.StartThreads(8);
        host.StartThreads(3);  // fewer asked later: the started ones stay
        RenderParams p;
        p.radius = 1;
        p.threads = after == 2 ? 1 : 8;
        const FrameShape frame_shape{40, 60, false, 0, false};
        if (after > 0) {
            const World input = RandomWorld(frame_shape, 3);
            World out = BlankLike(frame_shape, kFill);
            host.PrepareRender(p, frame_shape.width, frame_shape.height, frame_shape.deep);
            if (after == 1) {  // stopped at a row: the frame fails
                host.faults.stop_after_row = 5;
                host.faults.stop_code = 4242;
            }
            const VxErr err = host.Render(p, input.world(), &out.world());
            if (after == 1) {
                EXPECT_EQ(err, 4242);
                EXPECT_GT(host.last_render().bands, 1);
            } else {
                EXPECT_EQ(err, ERR_NONE);
                EXPECT_EQ(host.last_render().bands, 1);
            }
            host.faults = vxhost::Faults{};
        }
        EXPECT_EQ(host.GlobalSetdown(), ERR_NONE);
        EXPECT_EQ(host.live_handles(), 0u);
    }
}

}  // namespace
}  // namespace velliq_test
