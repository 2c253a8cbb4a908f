// The band renderer: a frame split into bands, each rendered by its own
// command on its own thread, must give the single command's output bit for
// bit for every kernel and setting; progress covers the frame as a whole, a
// cancel stops every band, and a failure in any band fails the frame with
// nothing written and nothing left allocated.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "tests/support/fixture.h"
#include "tests/support/frames.h"

namespace velliq_test {
namespace {

using vxhost::BandLimits;
using vxhost::BandReport;
using vxhost::CpuAnswer;
using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;
constexpr VxErr kStop = 4242;

// Bands as small as one row, so that small frames split too: one band a
// thread, or up to four a thread taken from the queue (each as deep as its
// halo), so that threads render several bands each.
constexpr BandLimits kAnyBand = {1, 1, false, 1, 0};
constexpr BandLimits kQueuedBands = {1, 1, false, 4, 1};
// Tapering bands down to one halo deep, so that small frames taper too.
constexpr BandLimits kTaperedBands = {1, 1, false, 1, 0, 6, 12, 1};

// The histogram kernels' paths (HistogramKernelPaths); radius 4 to 6 are
// where the 8-bit networks take over from the column histograms. Radius 0 copies the
// frame and radius 1 with the checkbox off takes the 3 x 3 kernel on 8-bit
// frames, whatever the path.
constexpr int32_t kRadii[] = {0, 1, 2, 3, 4, 5, 6, 25, 255};

struct Shape {
    int32_t width, height, pad_bytes;
    bool bottom_up;
};
// Several bands; rows padded; bottom-up; fewer rows than the halo; one row;
// one column; a single pixel; wider than tall, padded and bottom-up (strips
// at deep halos).
constexpr Shape kShapes[] = {{61, 97, 0, false}, {33, 40, 12, false}, {29, 31, 8, true},
                             {50, 5, 0, false},  {47, 1, 0, false},   {1, 44, 0, false},
                             {1, 1, 0, false},   {90, 23, 4, true}};

// Settings that change the windows or the replacement rule: thresholds (0,
// a middle one, the largest), downsampling (which shrinks or widens R, and
// still selects the 3 x 3 kernel at radius 1), and the number of threads.
struct Setting {
    int32_t threshold;
    VxRatio dx, dy;
    int32_t threads;
};
constexpr Setting kSettings[] = {
    {0, {1, 1}, {1, 1}, 2}, {9000, {1, 1}, {1, 1}, 3},   {65536, {1, 1}, {1, 1}, 8},
    {0, {1, 2}, {1, 2}, 4}, {20000, {1, 4}, {3, 1}, 64}, {3000, {2, 3}, {1, 1}, 7},
    {0, {1, 4}, {1, 4}, 5},
};

struct Case {
    KernelPath path;
    int32_t radius;
};
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.path.name) + "_radius" + std::to_string(info.param.radius);
}
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const KernelPath& p : HistogramKernelPaths())
        for (int32_t r : kRadii) cases.push_back({p, r});
    // The 16-bit kernels with vector code permitted, at the radius where the
    // rank tiles take over with AVX-512 and at a larger one.
    for (KernelPath p :
         {PathTo(velliq::KernelId::kMedianDeepRGB), PathTo(velliq::KernelId::kMedianDeepRGBA)}) {
        p.name = p.alpha ? "MedianDeepRGBAVector" : "MedianDeepRGBVector";
        p.cpu = vxhost::CpuAnswer::kYes;
        for (int32_t r : {10, 25}) cases.push_back({p, r});
    }
    return cases;
}

FrameShape FrameShapeOf(const Shape& s, bool deep) {
    return FrameShape{s.width, s.height, deep, s.pad_bytes, s.bottom_up};
}

std::string Describe(const Case& c, const Shape& s, const Setting& t, int levels) {
    std::ostringstream o;
    o << c.path.name << " radius " << c.radius << " " << s.width << "x" << s.height << " pad "
      << s.pad_bytes << (s.bottom_up ? " bottom-up" : "") << " threshold " << t.threshold
      << " downsample " << t.dx.num << "/" << t.dx.den << "," << t.dy.num << "/" << t.dy.den
      << " threads " << t.threads << (levels > 0 ? " few-level" : " noise");
    return o.str();
}

class ThreadedEquality : public EffectTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ThreadedEquality, BandsGiveTheSingleCommandsOutput) {
    const Case c = GetParam();
    host().faults.cpu = c.path.cpu;
    uint32_t seed = 1;
    int strip_renders = 0;
    for (const Shape& shape : kShapes)
        for (int levels : {0, 3})
            for (const Setting& t : kSettings)
                for (const BandLimits& limits : {kAnyBand, kQueuedBands, kTaperedBands}) {
                    const FrameShape frame_shape = FrameShapeOf(shape, c.path.deep);
                    const World input = RandomWorld(frame_shape, seed++, levels);
                    RenderParams p;
                    p.radius = c.radius;
                    p.threshold = t.threshold;
                    p.alpha = c.path.alpha;
                    p.downsample_x = t.dx;
                    p.downsample_y = t.dy;
                    const bool queued = limits.bands_per_thread > 1;
                    const bool tapered = limits.taper_rows_per_halo > 0;
                    // Every other render copies each band out as soon as it is done.
                    host().untouched_on_failure = seed % 2 == 0;
                    const std::string what = Describe(c, shape, t, levels) +
                                             (queued    ? " queued"
                                              : tapered ? " tapered"
                                                        : " one band a thread") +
                                             (host().untouched_on_failure ? ""
                                                                          : " copied band by band");
                    host().band_limits = limits;

                    World one = BlankLike(frame_shape, kFill);
                    ASSERT_EQ(host().Render(p, input.world(), &one.world()), ERR_NONE) << what;
                    ASSERT_EQ(host().last_render().bands, 1) << what;
                    const uint32_t one_flags = host().out.out_flags;

                    p.threads = t.threads;
                    World many = BlankLike(frame_shape, kFill);
                    ASSERT_EQ(host().Render(p, input.world(), &many.world()), ERR_NONE) << what;
                    const int32_t bands = host().last_render().bands;
                    // Strips split the columns, bands the rows.
                    const std::vector<BandReport>& split = host().last_render().band_list;
                    const bool strips = !split.empty() && split[0].cols < shape.width;
                    strip_renders += strips;
                    const int32_t lines = strips ? shape.width : shape.height;
                    if (queued) {
                        EXPECT_GE(bands, std::min(t.threads, lines)) << what;
                        EXPECT_LE(bands, 4 * t.threads) << what;
                    } else if (tapered) {
                        EXPECT_GE(bands, std::min(t.threads, lines)) << what;
                        EXPECT_LE(bands, lines) << what;
                    } else {
                        EXPECT_EQ(bands, std::min(t.threads, lines)) << what;
                    }
                    EXPECT_EQ(host().last_render().threads, std::min(t.threads, bands)) << what;
                    EXPECT_TRUE(many.storage() == one.storage())
                        << what << ": " << bands << " bands";
                    EXPECT_EQ(host().out.out_flags, one_flags) << what;
                    ASSERT_EQ(host().live_handles(), 1u) << what;  // the effect's global data
                }
    // The wide shapes render in strips where the halo is deep.
    if (c.radius >= 25) {
        EXPECT_GT(strip_renders, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ThreadedEquality, ::testing::ValuesIn(AllCases()), CaseName);

// The default limits keep a small frame, or one whose rows its halo would
// mostly repeat, in one band: exactly the single command.
TEST(PlanBands, SmallFramesAndDeepHalosStayWhole) {
    EXPECT_EQ(vxhost::PlanBands(64, 64, 3, 16).size(), 1u);        // 4096 pixels
    EXPECT_EQ(vxhost::PlanBands(4096, 8, 3, 16).size(), 1u);       // 8 rows
    EXPECT_EQ(vxhost::PlanBands(1, 1 << 20, 3, 16).size(), 16u);   // one column, many rows
    EXPECT_EQ(vxhost::PlanBands(3840, 2160, 256, 15).size(), 8u);  // rows >= halo
    EXPECT_EQ(vxhost::PlanBands(3840, 2160, 6, 15).size(), 15u);
    EXPECT_EQ(vxhost::PlanBands(3840, 2160, 6, 1).size(), 1u);
    EXPECT_EQ(vxhost::PlanBands(0, 2160, 6, 8).size(), 1u);
    EXPECT_EQ(vxhost::PlanBands(3840, 0, 6, 8).size(), 1u);
}

TEST(PlanBands, BandsTileTheFrameAndViewsReachTheHaloWithinIt) {
    struct Plan {
        int32_t width, height, halo, threads;
    };
    for (const BandLimits& limits : {kAnyBand, kQueuedBands})
        for (const Plan& q : {Plan{3840, 2160, 6, 15}, Plan{100, 7, 2, 7}, Plan{9, 1000, 300, 3},
                              Plan{5, 13, 0, 4}, Plan{1, 9, 20, 9}, Plan{40, 60, 2, 4}}) {
            const std::vector<BandReport> bands = vxhost::PlanBands(q.width, q.height, q.halo,
                                                                    q.threads, limits);
            const size_t most = size_t(q.threads) * size_t(limits.bands_per_thread);
            ASSERT_LE(bands.size(), most);
            // Beyond one band a thread, a whole number of bands a thread.
            if (bands.size() > size_t(q.threads)) {
                EXPECT_EQ(bands.size() % size_t(q.threads), 0u);
            }
            int32_t next = 0;
            for (const BandReport& b : bands) {
                EXPECT_EQ(b.first_row, next);
                EXPECT_GE(b.rows, 1);
                EXPECT_EQ(b.view_top, std::max(0, b.first_row - q.halo));
                EXPECT_EQ(b.view_top + b.view_rows,
                          std::min(q.height, b.first_row + b.rows + q.halo));
                next = b.first_row + b.rows;
            }
            EXPECT_EQ(next, q.height);
            // Equal shares, to one row.
            const auto [lo, hi] = std::minmax_element(
                bands.begin(), bands.end(),
                [](const BandReport& a, const BandReport& b) { return a.rows < b.rows; });
            EXPECT_LE(hi->rows - lo->rows, 1);
        }
}

// Tapered, a frame deep enough for two bands a thread of `taper_rows_per_halo`
// halos is split in rounds of one band a thread: the first round's bands are
// equal and cover half the frame, no band grows but the last, which takes
// what is left, and every band is at least that deep; shallower frames keep
// one equal band a thread.
TEST(PlanBands, TaperedBandsShrinkInRoundsDownToTheirDepth) {
    struct Plan {
        int32_t width, height, halo, threads, rows_per_halo;
        bool tapered;
    };
    for (const Plan& q : {Plan{3840, 2160, 3, 15, 16, true}, Plan{3840, 2160, 3, 6, 16, true},
                          Plan{3840, 2160, 11, 6, 16, true}, Plan{3840, 2160, 12, 6, 16, false},
                          Plan{3840, 2160, 26, 15, 16, false}, Plan{3840, 2160, 3, 1, 16, false},
                          Plan{200, 1400, 4, 4, 25, true}, Plan{61, 97, 3, 8, 1, true},
                          Plan{61, 97, 7, 8, 1, false}}) {
        BandLimits limits;
        limits.min_rows = 1;
        limits.min_pixels = 1;
        limits.taper_rows_per_halo = q.rows_per_halo;
        const std::string what = std::to_string(q.height) + " rows, halo " +
                                 std::to_string(q.halo) + ", " + std::to_string(q.threads) +
                                 " threads, " + std::to_string(q.rows_per_halo) + " halos";
        const std::vector<BandReport> bands = vxhost::PlanBands(q.width, q.height, q.halo,
                                                                q.threads, limits);
        int32_t next = 0;
        for (const BandReport& b : bands) {
            EXPECT_EQ(b.first_row, next) << what;
            EXPECT_EQ(b.view_top, std::max(0, b.first_row - q.halo)) << what;
            EXPECT_EQ(b.view_top + b.view_rows, std::min(q.height, b.first_row + b.rows + q.halo))
                << what;
            next = b.first_row + b.rows;
        }
        EXPECT_EQ(next, q.height) << what;
        if (!q.tapered) {
            EXPECT_LE(bands.size(), size_t(q.threads)) << what;
            continue;
        }
        ASSERT_GT(bands.size(), size_t(q.threads)) << what;
        const int32_t first_round = (q.height + 2 * q.threads - 1) / (2 * q.threads);
        for (int32_t i = 0; i < q.threads; ++i) EXPECT_EQ(bands[i].rows, first_round) << what;
        for (size_t i = 0; i < bands.size(); ++i) {
            EXPECT_GE(bands[i].rows, q.rows_per_halo * q.halo) << what << ", band " << i;
            if (i + 2 < bands.size()) {
                EXPECT_GE(bands[i].rows, bands[i + 1].rows) << what << ", band " << i;
            }
        }
    }
}

// Queued, a frame whose halo is shallow is split into more bands than
// threads, each still many times as deep as its halo; a deep halo keeps one
// band a thread, and one thread is always one command.
TEST(PlanBands, ShallowHalosQueueMoreBandsThanThreads) {
    BandLimits limits;
    limits.bands_per_thread = 4;
    struct Plan {
        int32_t height, halo, threads;
        bool queued;
    };
    for (const Plan& q :
         {Plan{2160, 2, 15, true}, Plan{2160, 3, 15, true}, Plan{2160, 4, 15, true},
          Plan{2160, 11, 15, false}, Plan{2160, 26, 15, false}, Plan{2160, 3, 1, false},
          Plan{1080, 3, 8, true}, Plan{200, 3, 8, false}}) {
        const std::string what = std::to_string(q.height) + " rows, halo " +
                                 std::to_string(q.halo) + ", " + std::to_string(q.threads) +
                                 " threads";
        const std::vector<BandReport> bands = vxhost::PlanBands(3840, q.height, q.halo, q.threads,
                                                                limits);
        if (!q.queued) {
            EXPECT_LE(bands.size(), size_t(q.threads)) << what;
            continue;
        }
        EXPECT_GT(bands.size(), size_t(q.threads)) << what;
        EXPECT_LE(bands.size(), size_t(q.threads) * size_t(limits.bands_per_thread)) << what;
        for (const BandReport& b : bands) EXPECT_GE(b.rows, limits.rows_per_halo * q.halo) << what;
    }
}

// Strips tile the columns as bands tile the rows, each spanning every row;
// a frame is split into strips only where it is wider than tall and its
// halo reaches the limits' strip_halo.
TEST(PlanStrips, StripsTileTheColumnsOfWideFramesWithDeepHalos) {
    for (const BandLimits& limits : {kAnyBand, kQueuedBands}) {
        const std::vector<BandReport> strips = vxhost::PlanStrips(300, 20, 7, 4, limits);
        ASSERT_GE(strips.size(), 4u);
        int32_t next = 0;
        for (const BandReport& s : strips) {
            EXPECT_EQ(s.first_row, 0);
            EXPECT_EQ(s.rows, 20);
            EXPECT_EQ(s.view_top, 0);
            EXPECT_EQ(s.view_rows, 20);
            EXPECT_EQ(s.first_col, next);
            EXPECT_EQ(s.view_left, std::max(0, s.first_col - 7));
            EXPECT_EQ(s.view_left + s.view_cols, std::min(300, s.first_col + s.cols + 7));
            next = s.first_col + s.cols;
        }
        EXPECT_EQ(next, 300);
    }
    const BandLimits limits;
    for (bool deep : {false, true}) {
        auto strips = [&](int32_t width, int32_t height, int32_t halo) {
            const std::vector<BandReport> plan = vxhost::PlanFrame(width, height, halo, 15, limits,
                                                                   deep);
            return plan.size() > 1 && plan[0].cols < width;
        };
        const int32_t from = deep ? limits.deep_strip_halo : limits.strip_halo;
        EXPECT_TRUE(strips(3840, 2160, from)) << deep;
        EXPECT_TRUE(strips(3840, 2160, 26)) << deep;
        EXPECT_FALSE(strips(3840, 2160, from - 1)) << deep;
        EXPECT_FALSE(strips(2160, 3840, 26)) << deep;
    }
    BandLimits never = limits;
    never.strip_halo = 0;
    EXPECT_FALSE(vxhost::PlanFrame(3840, 2160, 26, 15, never)[0].cols < 3840);
}

TEST(BandHalo, CoversTheEffectiveRadiusAndTheThreeByThreeKernel) {
    struct HaloCase {
        int32_t radius;
        VxRatio dx, dy;
        int32_t halo;
    };
    const HaloCase cases[] = {
        {0, {1, 1}, {1, 1}, 1},   {1, {1, 1}, {1, 1}, 2},     {1, {1, 4}, {1, 4}, 1},
        {3, {1, 2}, {1, 2}, 3},   {255, {1, 1}, {1, 1}, 256}, {5, {3, 1}, {1, 1}, 11},
        {2, {-1, 1}, {1, 1}, 1},   // mean factor 0: R = 0
        {2, {-3, 1}, {1, 1}, -1},  // a negative radius
        {2, {1, 0}, {1, 1}, -1},   // an infinite factor
        {-4, {1, 1}, {1, 1}, -1},
    };
    for (const HaloCase& h : cases) {
        RenderParams p;
        p.radius = h.radius;
        p.downsample_x = h.dx;
        p.downsample_y = h.dy;
        EXPECT_EQ(vxhost::BandHalo(p), h.halo)
            << "radius " << h.radius << " downsample " << h.dx.num << "/" << h.dx.den << ","
            << h.dy.num << "/" << h.dy.den;
    }
}

TEST(UsableCpus, FollowsTheAffinityMask) {
    EXPECT_GE(vxhost::UsableCpus(), 1);
#if defined(__linux__)
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(vxhost::UsableCpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(vxhost::UsableCpus(), CPU_COUNT(&saved));
#endif
}

// A frame large enough for several bands at the default limits, one a
// thread, and for four bands a thread when small frames may queue; and a
// frame as wide as that one is tall, split into strips of columns.
class ThreadedFailures : public EffectTest, public ::testing::WithParamInterface<KernelPath> {
protected:
    static constexpr int32_t kWidth = 200, kHeight = 1400, kThreads = 4;
    struct Split {
        BandLimits limits;
        int32_t bands;
        bool strips;
    };
    static constexpr Split kSplits[] = {{BandLimits{}, kThreads, false},
                                        {BandLimits{8, 1, true, 4, 16}, 4 * kThreads, false},
                                        {BandLimits{8, 1 << 16, true, 1, 16, 4, 4}, kThreads, true},
                                        // 4 x 175, 4 x 100 and 3 x 100 rows
                                        {BandLimits{8, 1, true, 1, 16, 0, 0, 25}, 11, false}};
    RenderParams Params(const Split&) const {
        RenderParams p;
        p.radius = 3;
        p.alpha = GetParam().alpha;
        p.threads = kThreads;
        return p;
    }
    FrameShape FrameShapeOf(const Split& split) const {
        return FrameShape{split.strips ? kHeight : kWidth, split.strips ? kWidth : kHeight,
                          GetParam().deep};
    }
};


TEST_P(ThreadedFailures, ProgressCountsTheWholeFrameInOrder) {
    host().faults.cpu = GetParam().cpu;
    for (const Split& split : kSplits) {
        const World input = RandomWorld(FrameShapeOf(split), 7);
        host().band_limits = split.limits;
        World output = BlankLike(FrameShapeOf(split), kFill);
        ASSERT_EQ(host().Render(Params(split), input.world(), &output.world()), ERR_NONE);
        const vxhost::RenderReport& report = host().last_render();
        ASSERT_EQ(report.bands, split.bands);
        EXPECT_EQ(report.band_list[0].cols < FrameShapeOf(split).width, split.strips);
        int64_t total = 0;
        for (const BandReport& b : report.band_list) total += b.view_rows;
        ASSERT_EQ(host().progress_calls.size(), size_t(total));
        for (size_t i = 0; i < host().progress_calls.size(); ++i) {
            EXPECT_EQ(host().progress_calls[i].current, int32_t(i));
            EXPECT_EQ(host().progress_calls[i].total, int32_t(total));
        }
    }
}

TEST_P(ThreadedFailures, CancelStopsEveryBandAndWritesNothing) {
    host().faults.cpu = GetParam().cpu;
    for (const Split& split : kSplits)
        for (int32_t stop_at :
             {0, 1, FrameShapeOf(split).height / 2, FrameShapeOf(split).height + 20}) {
            const World input = RandomWorld(FrameShapeOf(split), 8);
            const World untouched = BlankLike(FrameShapeOf(split), kFill);
            const std::string what = "cancelled at " + std::to_string(stop_at) + " of " +
                                     std::to_string(split.bands) +
                                     (split.strips ? " strips" : " bands");
            host().band_limits = split.limits;
            World output = BlankLike(FrameShapeOf(split), kFill);
            std::atomic<bool> returned{false};
            std::atomic<int> late_calls{0};
            host().on_progress = [&](int32_t current, int32_t) -> VxErr {
                if (returned) ++late_calls;
                return current == stop_at ? kStop : ERR_NONE;
            };
            EXPECT_EQ(host().Render(Params(split), input.world(), &output.world()), kStop) << what;
            returned = true;
            EXPECT_EQ(late_calls, 0) << "a band reported progress after the render returned";
            EXPECT_TRUE(output.storage() == untouched.storage()) << what;
            // After the stop no band reports another row: each stops at its next one.
            EXPECT_EQ(host().progress_calls.size(), size_t(stop_at) + 1) << what;
            EXPECT_EQ(host().live_handles(), 1u) << what;
            const auto& bands = host().last_render().band_list;
            EXPECT_EQ(bands.size(), size_t(split.bands)) << what;
            EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [](const BandReport& b) {
                return b.result == kStop;
            })) << what;
        }
    host().on_progress = nullptr;
}

// A caller with only a stop to notice gives the host a poll instead of a
// progress function: every band asks it at each report, with no turns taken.
// A poll that turns true stops every band at its next report, and the frame
// fails with the poll's code and writes nothing.
TEST_P(ThreadedFailures, StopPollStopsEveryBandWithoutAProgressFunction) {
    host().faults.cpu = GetParam().cpu;
    for (const Split& split : kSplits)
        for (int32_t stop_at : {0, 1, FrameShapeOf(split).height / 2}) {
            const World input = RandomWorld(FrameShapeOf(split), 11);
            const World untouched = BlankLike(FrameShapeOf(split), kFill);
            const std::string what = "polled to a stop at " + std::to_string(stop_at) + " of " +
                                     std::to_string(split.bands) +
                                     (split.strips ? " strips" : " bands");
            host().band_limits = split.limits;
            World output = BlankLike(FrameShapeOf(split), kFill);
            std::atomic<int32_t> polls{0};
            host().on_progress = nullptr;
            host().stop_poll = [&] {
                return polls.fetch_add(1) >= stop_at;
            };
            host().stop_poll_code = kStop;
            EXPECT_EQ(host().Render(Params(split), input.world(), &output.world()), kStop) << what;
            host().stop_poll = nullptr;
            EXPECT_TRUE(output.storage() == untouched.storage()) << what;
            // Only reports the poll let through were counted.
            EXPECT_LE(host().progress_calls.size(), size_t(stop_at)) << what;
            EXPECT_EQ(host().live_handles(), 1u) << what;
            const auto& bands = host().last_render().band_list;
            EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [](const BandReport& b) {
                return b.result == kStop;
            })) << what;
        }
    // A poll that never stops leaves the frame's progress whole and in order.
    const Split& split = kSplits[0];
    host().band_limits = split.limits;
    const World input = RandomWorld(FrameShapeOf(split), 12);
    World polled = BlankLike(FrameShapeOf(split), kFill);
    World plain = BlankLike(FrameShapeOf(split), kFill);
    ASSERT_EQ(host().Render(Params(split), input.world(), &plain.world()), ERR_NONE);
    const size_t reports = host().progress_calls.size();
    host().stop_poll = [] {
        return false;
    };
    ASSERT_EQ(host().Render(Params(split), input.world(), &polled.world()), ERR_NONE);
    host().stop_poll = nullptr;
    EXPECT_TRUE(polled.storage() == plain.storage());
    ASSERT_EQ(host().progress_calls.size(), reports);
    for (size_t i = 0; i < reports; ++i) EXPECT_EQ(host().progress_calls[i].current, int32_t(i));
}

TEST_P(ThreadedFailures, RefusedHandleInOneBandFailsTheFrameCleanly) {
    host().faults.cpu = GetParam().cpu;
    for (const Split& split : kSplits) {
        const World input = RandomWorld(FrameShapeOf(split), 9);
        const World untouched = BlankLike(FrameShapeOf(split), kFill);
        host().band_limits = split.limits;
        host().faults = vxhost::Faults{};
        host().faults.cpu = GetParam().cpu;
        // How many handles one band's command asks for.
        World output = BlankLike(FrameShapeOf(split), kFill);
        ASSERT_EQ(host().Render(Params(split), input.world(), &output.world()), ERR_NONE);
        ASSERT_EQ(host().last_render().bands, split.bands);
        const int64_t per_band = host().last_render().band_list[0].handle_requests;
        ASSERT_GE(per_band, 2);
        for (int32_t band = 0; band < split.bands; ++band)
            for (int64_t nth = 1; nth <= per_band; ++nth) {
                const std::string what = "band " + std::to_string(band) + " of " +
                                         std::to_string(split.bands) +
                                         (split.strips ? " strips" : " bands") + " request " +
                                         std::to_string(nth);
                host().faults.refuse_handle_band = band;
                host().faults.refuse_handle = nth;
                World out = BlankLike(FrameShapeOf(split), kFill);
                EXPECT_EQ(host().Render(Params(split), input.world(), &out.world()),
                          ERR_OUT_OF_MEMORY)
                    << what;
                EXPECT_TRUE(out.storage() == untouched.storage()) << what;
                EXPECT_EQ(host().live_handles(), 1u) << what;
                const BandReport& failed = host().last_render().band_list[size_t(band)];
                EXPECT_EQ(failed.result, ERR_OUT_OF_MEMORY) << what;
                EXPECT_EQ(failed.handle_requests, per_band) << what << ": requests before testing";
                // Exactly one request was refused, and every granted one disposed.
                int refused = 0, granted = 0, disposed = 0;
                for (const vxhost::HandleEvent& e : host().handle_events) {
                    refused += e.kind == vxhost::HandleEvent::kRefuse;
                    granted += e.kind == vxhost::HandleEvent::kRequest;
                    disposed += e.kind == vxhost::HandleEvent::kDispose;
                }
                EXPECT_EQ(refused, 1) << what;
                EXPECT_EQ(granted, disposed) << what;
            }
    }
    host().faults = vxhost::Faults{};
}

// Without the frame's scratch a failed frame may have written rows, but only
// rows of bands that finished, each exactly the whole render's row.
TEST_P(ThreadedFailures, BandByBandAFailedFrameWritesOnlyFinishedRows) {
    host().faults.cpu = GetParam().cpu;
    host().untouched_on_failure = false;
    for (const Split& split : kSplits) {
        const FrameShape frame = FrameShapeOf(split);
        const World input = RandomWorld(frame, 10);
        host().band_limits = split.limits;
        World whole = BlankLike(frame, kFill);
        ASSERT_EQ(host().Render(Params(split), input.world(), &whole.world()), ERR_NONE);
        ASSERT_EQ(host().last_render().bands, split.bands);
        const int64_t row_bytes = int64_t(frame.width) * (frame.deep ? 8 : 4);
        const std::vector<uint8_t> fill(static_cast<size_t>(row_bytes), kFill);
        const auto row_of = [&](const World& w, int32_t y) {
            return static_cast<const uint8_t*>(w.world().data) + int64_t(y) * w.world().row_bytes;
        };
        // Each failure: a refused handle in the last band, a cancel half way.
        for (int failure = 0; failure < 2; ++failure) {
            const std::string what = std::string(failure == 0 ? "refused" : "cancelled") + " in " +
                                     std::to_string(split.bands) +
                                     (split.strips ? " strips" : " bands");
            host().faults.refuse_handle_band = failure == 0 ? split.bands - 1 : -1;
            host().faults.refuse_handle = failure == 0 ? 1 : 0;
            host().on_progress = [&](int32_t current, int32_t total) -> VxErr {
                return failure == 1 && current == total / 2 ? kStop : ERR_NONE;
            };
            World out = BlankLike(frame, kFill);
            EXPECT_EQ(host().Render(Params(split), input.world(), &out.world()),
                      failure == 0 ? ERR_OUT_OF_MEMORY : kStop)
                << what;
            host().on_progress = nullptr;
            EXPECT_EQ(host().live_handles(), 1u) << what;
            for (int32_t y = 0; y < frame.height; ++y) {
                const bool unwritten = std::memcmp(row_of(out, y), fill.data(), fill.size()) == 0;
                if (split.strips) {
                    // A strip writes a part of every row: compare pixel by pixel.
                    for (int64_t b = 0; b < row_bytes; ++b) {
                        const uint8_t got = row_of(out, y)[b];
                        if (got != kFill && got != row_of(whole, y)[b]) {
                            ADD_FAILURE() << what << ": row " << y << " byte " << b;
                            break;
                        }
                    }
                } else {
                    EXPECT_TRUE(unwritten ||
                                std::memcmp(row_of(out, y), row_of(whole, y), fill.size()) == 0)
                        << what << ": row " << y << " is neither untouched nor the render's";
                }
            }
        }
    }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(Kernels, ThreadedFailures, ::testing::ValuesIn(HistogramKernelPaths()),
                         KernelPathName);

}  // namespace
}  // namespace velliq_test
