// MedianRGB and MedianRGBA through the module: randomized equivalence with
// the brute-force reference over sizes, radii, thresholds, downsampling and
// world layouts, the filter's edge cases, and every failure path.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "effect/kernels/plan.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;

// How a host may lay a world out.
struct Layout {
    int32_t pad_bytes;
    bool bottom_up;
};
constexpr Layout kLayouts[] = {{0, false}, {12, false}, {0, true}, {8, true}};

FrameShape Shape(int32_t width, int32_t height, Layout layout = {0, false}) {
    return FrameShape{width, height, false, layout.pad_bytes, layout.bottom_up};
}

// The two general kernels, told apart by the checkbox, each from the first
// radius of its row in the plan (radius 1 with the checkbox off goes to the
// radius-one kernel, so MedianRGB starts at 2).
struct Kernel {
    const char* name;
    bool alpha;
    int32_t min_radius;
};
constexpr Kernel KernelOf(velliq::KernelId id, bool alpha) {
    return Kernel{velliq::KernelRowOf(id)->name, alpha, velliq::KernelRowOf(id)->first_radius};
}
constexpr Kernel kRGB = KernelOf(velliq::KernelId::kMedianRGB, false);
constexpr Kernel kRGBA = KernelOf(velliq::KernelId::kMedianRGBA, true);
constexpr Kernel kKernels[] = {kRGB, kRGBA};

RenderParams Params(const Kernel& k, int32_t radius, int32_t threshold = 0) {
    RenderParams p;
    p.alpha = k.alpha;
    p.radius = radius;
    p.threshold = threshold;
    return p;
}

// The smallest raw threshold whose 8-bit threshold is at least `thr8`.
int32_t RawForThr8(int32_t thr8) {
    int32_t lo = 0, hi = 65536;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (ReferenceThreshold8(mid) >= thr8)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

std::string Describe(const Kernel& k, const World& in, const RenderParams& p) {
    std::ostringstream s;
    s << k.name << " " << in.width() << "x" << in.height() << " row bytes " << in.world().row_bytes
      << " radius " << p.radius << " threshold " << p.threshold << " downsample "
      << p.downsample_x.num << "/" << p.downsample_x.den << "," << p.downsample_y.num << "/"
      << p.downsample_y.den;
    return s.str();
}

class GeneralKernelTest : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        host().faults.cpu = vxhost::CpuAnswer::kNo;  // no vector kernels
        baseline_handles_ = host().live_handles();   // the global data
    }

    VxErr Run(const RenderParams& p, const World& input, World* output) {
        return host().Render(p, input.world(), &output->world());
    }

    // Renders into a blank world of `layout` and expects exactly what the
    // reference writes into another: every pixel, and padding untouched.
    // Also checks that a general kernel ran (two row tables of H * 8 bytes),
    // that it reported every row and that it left no handle behind.
    World ExpectReference(const RenderParams& p, const World& input, Layout layout) {
        const FrameShape out_shape = Shape(input.width(), input.height(), layout);
        World expected = BlankLike(out_shape, kFill);
        ReferenceRender(input, p, &expected);
        World actual = BlankLike(out_shape, kFill);
        EXPECT_EQ(Run(p, input, &actual), ERR_NONE);
        EXPECT_EQ(CompareImages(expected, actual), "");
        EXPECT_TRUE(expected.storage() == actual.storage()) << "bytes outside the image written";
        const uint64_t table = uint64_t(input.height()) * 8;
        EXPECT_EQ(FirstRequests(host().handle_request_sizes, 2),
                  (std::vector<uint64_t>{table, table}));
        EXPECT_EQ(host().live_handles(), baseline_handles_);
        EXPECT_EQ(RowsReported(input.height()), input.height());
        return actual;
    }

    // The number of progress calls so far if they were (0, H), (1, H), ...
    // in order; -1 if they were anything else.
    int32_t RowsReported(int32_t H) {
        const auto& calls = host().progress_calls;
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].current != int32_t(i) || calls[i].total != H) return -1;
        return int32_t(calls.size());
    }

    size_t baseline_handles_ = 0;
};

// ---- Equivalence with the reference ---------------------------------------

TEST_F(GeneralKernelTest, MatchesReferenceOnRandomFrames) {
    struct Case {
        int32_t width, height;
        std::vector<int32_t> radii;  // below a kernel's minimum: skipped
    };
    const Case cases[] = {
        {1, 1, {1, 2, 5}},       {1, 2, {1, 2, 4}},       {2, 1, {1, 2, 4}},
        {1, 9, {1, 2, 3, 12}},   {9, 1, {1, 2, 3, 12}},   {2, 2, {1, 2, 3}},
        {2, 3, {1, 2, 4}},       {3, 2, {1, 2, 4}},       {4, 4, {1, 2, 3, 7}},
        {5, 7, {1, 2, 3, 4, 9}}, {7, 5, {1, 2, 3, 6, 9}}, {6, 6, {1, 2, 5, 6}},
        {10, 3, {1, 2, 3, 11}},  {3, 10, {1, 2, 3, 11}},  {16, 15, {1, 2, 4, 7, 20}},
        {15, 16, {1, 3, 8, 16}}, {24, 23, {1, 2, 5, 30}}, {40, 40, {1, 2, 3, 6}},
        {39, 38, {1, 2, 4, 9}},
    };
    // Few-level frames put many pixels exactly at a level step from their
    // medians, so thresholds at and just below that step matter.
    const int levels_of[3] = {0, 3, 6};
    int i = 0;
    for (const Kernel& k : kKernels) {
        for (const Case& c : cases) {
            for (int32_t radius : c.radii) {
                if (radius < k.min_radius) continue;
                ++i;
                const int levels = levels_of[i % 3];
                const int32_t step = levels > 1 ? 255 / (levels - 1) : 40;
                const int32_t thresholds[5] = {0, 65536, RawForThr8(step), RawForThr8(step) - 1,
                                               int32_t((i * 7919) % 65536)};
                const RenderParams p = Params(k, radius, thresholds[(i / 3) % 5]);
                const World input = RandomWorld(Shape(c.width, c.height, kLayouts[i % 4]), 1000 + i,
                                                levels);
                SCOPED_TRACE(Describe(k, input, p) + " levels " + std::to_string(levels));
                ExpectReference(p, input, kLayouts[(i / 4 + 1) % 4]);
            }
        }
    }
}

// The effective radius is the radius scaled by the mean downsample factor,
// rounded half up; the windows follow it, not the parameter.
TEST_F(GeneralKernelTest, DownsampledRadiusRounds) {
    struct Case {
        int32_t radius;
        VxRatio x, y;
        int32_t effective;
    };
    const Case cases[] = {
        {3, {1, 2}, {1, 2}, 2},  // 1.5: half rounds up
        {5, {1, 4}, {1, 4}, 1},  // 1.25: down
        {3, {1, 2}, {1, 4}, 1},  // 1.125: mean of unequal factors
        {4, {1, 1}, {1, 2}, 3},  // 3.0
        {7, {2, 3}, {2, 3}, 5},  // 4.67: up
        {2, {1, 8}, {1, 8}, 0},  // 0.25: one-pixel windows
        {9, {1, 2}, {1, 1}, 7},  // 6.75
    };
    for (const Kernel& k : kKernels) {
        for (const Case& c : cases) {
            RenderParams p = Params(k, c.radius);
            p.downsample_x = c.x;
            p.downsample_y = c.y;
            ASSERT_EQ(ReferenceRadius(c.radius, c.x, c.y), c.effective);
            const World input = RandomWorld(Shape(13, 11), 77 + c.radius);
            SCOPED_TRACE(Describe(k, input, p));
            const World out = ExpectReference(p, input, {4, true});
            if (c.effective == 0) {
                EXPECT_EQ(CompareImages(input, out), "") << "one-pixel windows";
            }
        }
    }
}

// ---- Thresholds -----------------------------------------------------------

// A pixel whose difference from its medians equals thr8 keeps its value; one
// unit more replaces it. Colour and alpha are decided apart.
TEST_F(GeneralKernelTest, DifferenceEqualToThresholdKeepsOneMoreReplaces) {
    const World input = RandomWorld(Shape(9, 7), 4242);
    const int32_t W = input.width();
    // The medians of every window: at threshold 0 the reference writes them.
    World medians = BlankLike(Shape(9, 7));
    ReferenceRender(input, Params(kRGBA, 2), &medians);

    struct Channel {
        const char* name;
        const Kernel* kernel;
        bool alpha;  // the alpha test, else the colour test
    };
    const Channel channels[] = {
        {"colour", &kRGB, false}, {"colour", &kRGBA, false}, {"alpha", &kRGBA, true}};
    for (const Channel& ch : channels) {
        // The pixel with the largest difference, so that d - 1 >= 1.
        int best = 0, d = -1;
        for (int q = 0; q < W * input.height(); ++q) {
            const Pixel8& a = input.px8(q % W, q / W);
            const Pixel8& m = medians.px8(q % W, q / W);
            const int dq = ch.alpha
                               ? std::abs(a.alpha - m.alpha)
                               : std::max({std::abs(a.red - m.red), std::abs(a.green - m.green),
                                           std::abs(a.blue - m.blue)});
            if (dq > d) d = dq, best = q;
        }
        ASSERT_GE(d, 2);
        const int x = best % W, y = best / W;
        for (int32_t thr : {d - 1, d, d + 1}) {
            if (thr > 255) continue;
            const int32_t raw = RawForThr8(thr);
            ASSERT_EQ(ReferenceThreshold8(raw), thr);
            const RenderParams p = Params(*ch.kernel, 2, raw);
            SCOPED_TRACE(std::string(ch.name) + " " + Describe(*ch.kernel, input, p) +
                         " difference " + std::to_string(d));
            const World out = ExpectReference(p, input, {0, false});
            const Pixel8& o = out.px8(x, y);
            const Pixel8& expect = thr < d ? medians.px8(x, y) : input.px8(x, y);
            if (ch.alpha) {
                EXPECT_EQ(o.alpha, expect.alpha);
            } else {
                EXPECT_EQ(o.red, expect.red);
                EXPECT_EQ(o.green, expect.green);
                EXPECT_EQ(o.blue, expect.blue);
            }
        }
    }
}

TEST_F(GeneralKernelTest, ThresholdOneLeavesEveryPixel) {
    for (const Kernel& k : kKernels) {
        for (int32_t radius : {2, 5}) {
            const World input = RandomWorld(Shape(11, 8, {4, false}), 31 + radius);
            const RenderParams p = Params(k, radius, 65536);
            SCOPED_TRACE(Describe(k, input, p));
            const World out = ExpectReference(p, input, {0, true});
            EXPECT_EQ(CompareImages(input, out), "");
        }
    }
}

// Alpha: by its own test in MedianRGBA, independent of the colour's; the
// input's in MedianRGB. Three pixels in one window (n = 3, medians are the
// middle pixel's values): pixel 0 is near in colour and far in alpha, pixel
// 2 the reverse.
TEST_F(GeneralKernelTest, ColourAndAlphaAreDecidedApart) {
    World input(3, 1, false);
    input.px8(0, 0) = Pixel8{80, 50, 50, 50};   // colour d 10, alpha d 30
    input.px8(1, 0) = Pixel8{110, 60, 60, 60};  // the medians
    input.px8(2, 0) = Pixel8{130, 90, 90, 90};  // colour d 30, alpha d 20
    const Pixel8 in0 = input.px8(0, 0), med = input.px8(1, 0), in2 = input.px8(2, 0);
    struct Case {
        int32_t thr8;
        bool colour0, alpha0, colour2, alpha2;  // replaced?
    };
    const Case cases[] = {
        {20, false, true, true, false},    // near colour kept, far alpha replaced, and back
        {29, false, true, true, false},    // alpha difference 30 is one more than thr8
        {30, false, false, false, false},  // differences of exactly thr8 are kept
        {9, true, true, true, true},      {10, false, true, true, true},
    };
    for (const Kernel& k : kKernels) {
        for (const Case& c : cases) {
            const RenderParams p = Params(k, 2, RawForThr8(c.thr8));
            SCOPED_TRACE(Describe(k, input, p) + " thr8 " + std::to_string(c.thr8));
            const World out = ExpectReference(p, input, {0, false});
            const Pixel8 o0 = out.px8(0, 0), o2 = out.px8(2, 0);
            EXPECT_EQ(o0.red, c.colour0 ? med.red : in0.red);
            EXPECT_EQ(o2.green, c.colour2 ? med.green : in2.green);
            EXPECT_EQ(o0.alpha, c.alpha0 && k.alpha ? med.alpha : in0.alpha);
            EXPECT_EQ(o2.alpha, c.alpha2 && k.alpha ? med.alpha : in2.alpha);
        }
    }
}

// ---- Windows and medians --------------------------------------------------

// The corner window at R = 1 holds four pixels; the median is the third
// smallest, the upper middle value, and nothing from outside the image counts.
TEST_F(GeneralKernelTest, EvenCornerWindowTakesUpperMiddle) {
    World input = RandomWorld(Shape(5, 4), 99);
    const uint8_t values[4] = {40, 10, 30, 20};  // sorted: 10 20 30 40 -> 30
    for (int q = 0; q < 4; ++q) {
        Pixel8& px = input.px8(q % 2, q / 2);
        px.red = values[q];
        px.green = uint8_t(values[(q + 1) % 4] + 100);
        px.blue = uint8_t(values[(q + 2) % 4] + 200);
        px.alpha = values[(q + 3) % 4];
    }
    for (const Kernel& k : kKernels) {
        RenderParams p = Params(k, 1);
        if (!k.alpha) {  // radius 2 at half resolution: effective radius 1
            p.radius = 2;
            p.downsample_x = p.downsample_y = VxRatio{1, 2};
        }
        SCOPED_TRACE(Describe(k, input, p));
        const World out = ExpectReference(p, input, {0, false});
        const Pixel8& o = out.px8(0, 0);
        EXPECT_EQ(o.red, 30);
        EXPECT_EQ(o.green, 130);
        EXPECT_EQ(o.blue, 230);
        EXPECT_EQ(o.alpha, k.alpha ? 30 : input.px8(0, 0).alpha);
    }
}

// Transparent pixels are pixels like any other: their colours count.
TEST_F(GeneralKernelTest, TransparentPixelsColoursCount) {
    World input(3, 1, false);
    input.px8(0, 0) = Pixel8{0, 200, 7, 9};
    input.px8(1, 0) = Pixel8{0, 210, 5, 3};
    input.px8(2, 0) = Pixel8{255, 10, 250, 250};
    for (const Kernel& k : kKernels) {
        const RenderParams p = Params(k, 3);
        SCOPED_TRACE(Describe(k, input, p));
        const World out = ExpectReference(p, input, {0, false});
        EXPECT_EQ(out.px8(2, 0).red, 200);
        EXPECT_EQ(out.px8(2, 0).green, 7);
    }
}

TEST_F(GeneralKernelTest, AlphaNeverEntersTheColourDecision) {
    const FrameShape shape = Shape(12, 9);
    World first = RandomWorld(shape, 5);
    World second = first;
    const World alphas = RandomWorld(shape, 6);
    for (int y = 0; y < shape.height; ++y)
        for (int x = 0; x < shape.width; ++x) second.px8(x, y).alpha = alphas.px8(x, y).alpha;
    for (const Kernel& k : kKernels) {
        for (int32_t raw : {0, RawForThr8(30)}) {
            const RenderParams p = Params(k, 2, raw);
            SCOPED_TRACE(Describe(k, first, p));
            const World a = ExpectReference(p, first, {0, false});
            const World b = ExpectReference(p, second, {0, false});
            for (int y = 0; y < shape.height; ++y)
                for (int x = 0; x < shape.width; ++x) {
                    ASSERT_EQ(a.px8(x, y).red, b.px8(x, y).red) << x << "," << y;
                    ASSERT_EQ(a.px8(x, y).green, b.px8(x, y).green) << x << "," << y;
                    ASSERT_EQ(a.px8(x, y).blue, b.px8(x, y).blue) << x << "," << y;
                }
        }
    }
}

TEST_F(GeneralKernelTest, ConstantAlphaStays) {
    World input = RandomWorld(Shape(10, 7), 12);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x) input.px8(x, y).alpha = 90;
    for (int32_t radius : {1, 2, 4}) {
        const RenderParams p = Params(kRGBA, radius, 0);
        SCOPED_TRACE(Describe(kRGBA, input, p));
        const World out = ExpectReference(p, input, {0, false});
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 10; ++x) ASSERT_EQ(out.px8(x, y).alpha, 90);
    }
}

// ---- Failures and degenerate frames ---------------------------------------

// Either row table refused: out of memory, both were still requested, no
// byte of the output written, no progress, no handle left.
TEST_F(GeneralKernelTest, RefusedHandleWritesNothing) {
    for (const Kernel& k : kKernels) {
        for (int32_t height : {6, 0}) {
            for (int64_t refused : {1, 2}) {
                const World input = RandomWorld(Shape(5, height), 3);
                World out = BlankLike(Shape(5, height, {8, false}), kFill);
                const std::vector<uint8_t> before = out.storage();
                host().faults.refuse_handle = refused;
                const RenderParams p = Params(k, 3);
                SCOPED_TRACE(Describe(k, input, p) + " refused " + std::to_string(refused));
                EXPECT_EQ(Run(p, input, &out), ERR_OUT_OF_MEMORY);
                const uint64_t table = uint64_t(height) * 8;
                EXPECT_EQ(host().handle_request_sizes, (std::vector<uint64_t>{table, table}));
                EXPECT_TRUE(out.storage() == before);
                EXPECT_TRUE(host().progress_calls.empty());
                EXPECT_EQ(host().live_handles(), baseline_handles_);
            }
        }
    }
}

// A stop asked through progress after row y: that code, rows 0 .. y filtered,
// the rest untouched.
TEST_F(GeneralKernelTest, StopThroughProgressKeepsFinishedRows) {
    const int32_t W = 7, H = 6;
    for (const Kernel& k : kKernels) {
        for (int64_t stop_row : {0, 2, H - 1}) {
            const World input = RandomWorld(Shape(W, H, {0, true}), 21);
            const RenderParams p = Params(k, 2, RawForThr8(20));
            World expected = BlankLike(Shape(W, H), kFill);
            ReferenceRender(input, p, &expected);
            World out = BlankLike(Shape(W, H), kFill);
            host().faults.stop_after_row = stop_row;
            host().faults.stop_code = 4321;
            SCOPED_TRACE(Describe(k, input, p) + " stop after row " + std::to_string(stop_row));
            EXPECT_EQ(Run(p, input, &out), 4321);
            EXPECT_EQ(RowsReported(H), stop_row + 1);
            for (int32_t y = 0; y < H; ++y) {
                const uint8_t* row = out.row(y);
                if (y <= stop_row) {
                    EXPECT_EQ(std::memcmp(row, expected.row(y), W * 4), 0) << "row " << y;
                } else {
                    EXPECT_TRUE(std::all_of(row, row + W * 4, [](uint8_t b) { return b == kFill; }))
                        << "row " << y << " written after the stop";
                }
            }
            EXPECT_EQ(host().live_handles(), baseline_handles_);
        }
    }
}

// No pixel in a row: progress still once per row. No row: no progress.
TEST_F(GeneralKernelTest, EmptyFrames) {
    struct Case {
        int32_t width, height;
        int32_t rows_reported;
    };
    const Case cases[] = {{0, 5, 5},  {0, 1, 1},  {5, 0, 0},         {0, 0, 0},
                          {4, -3, 0}, {-2, 3, 3}, {INT32_MIN, 2, 2}, {3, INT32_MIN, 0}};
    for (const Kernel& k : kKernels) {
        for (const Case& c : cases) {
            World input(c.width, c.height, false);
            input.Fill(1);
            World out(c.width, c.height, false);
            out.Fill(kFill);
            const std::vector<uint8_t> before = out.storage();
            const RenderParams p = Params(k, 4);
            SCOPED_TRACE(Describe(k, input, p));
            EXPECT_EQ(Run(p, input, &out), ERR_NONE);
            EXPECT_EQ(RowsReported(c.height), c.rows_reported);
            EXPECT_TRUE(out.storage() == before);
            EXPECT_EQ(host().live_handles(), baseline_handles_);
        }
    }
}

}  // namespace
}  // namespace velliq_test
