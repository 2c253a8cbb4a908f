// The radius-one kernel and the two SSE2 kernels, driven through the module:
// each against the plain reference filter, each vectorised kernel against its
// general twin bit for bit, and every failure path.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/plan_cases.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using vxhost::CpuAnswer;
using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;

// The raw 16.16 threshold that the effect turns into `t` in 8-bit units.
int32_t RawThreshold(int t) {
    const int32_t raw = (t * 65536 + 127) / 255;
    EXPECT_EQ(ReferenceThreshold8(raw), t);
    return raw;
}

struct Rendered {
    VxErr err;
    World output;
};

class FastKernelTest : public EffectTest {
protected:
    // Renders `input` into a fresh output of the given layout, whose bytes
    // all start at kFill, with the vector kernels permitted or not.
    Rendered Render(const World& input, const RenderParams& p, CpuAnswer cpu, FrameShape layout) {
        layout.width = input.width();
        layout.height = input.height();
        Rendered run{0, BlankLike(layout, kFill)};
        host().faults.cpu = cpu;
        const std::vector<uint8_t> before = input.storage();
        const size_t handles_before = host().live_handles();
        run.err = host().Render(p, input.world(), &run.output.world());
        EXPECT_EQ(input.storage(), before) << "the input was written";
        EXPECT_EQ(host().live_handles(), handles_before) << "a kernel handle left alive";
        return run;
    }
    Rendered Render(const World& input, const RenderParams& p, CpuAnswer cpu) {
        return Render(input, p, cpu, FrameShape{});
    }
};

// Every byte of the output's storage outside the image still holds kFill.
std::string PaddingUntouched(const World& w) {
    const uint8_t* base = w.storage().data();
    std::vector<bool> image(w.storage().size(), false);
    for (int y = 0; y < w.height(); ++y) {
        const size_t start = static_cast<size_t>(w.row(y) - base);
        for (size_t i = 0; i < size_t(w.width()) * 4; ++i) image[start + i] = true;
    }
    for (size_t i = 0; i < image.size(); ++i)
        if (!image[i] && w.storage()[i] != kFill) return "byte " + std::to_string(i) + " written";
    return "";
}

// Whether rows first .. last - 1 of the output still hold kFill.
bool RowsUntouched(const World& w, int first, int last) {
    for (int y = first; y < last; ++y)
        for (int i = 0; i < w.width() * 4; ++i)
            if (w.row(y)[i] != kFill) return false;
    return true;
}

// ---- Radius one -------------------------------------------------------------

struct Shape {
    int32_t width, height;
};

// Widths 1 .. 14 take every split between the scalar border, the four-pixel
// body and the scalar tail; the others are long rows and tall columns.
std::vector<Shape> RadiusOneShapes() {
    std::vector<Shape> shapes;
    for (int32_t w = 1; w <= 14; ++w) shapes.push_back({w, 1 + w % 5});
    for (Shape s : {Shape{15, 4}, Shape{16, 16}, Shape{17, 3}, Shape{31, 9}, Shape{40, 2},
                    Shape{3, 40}, Shape{2, 33}, Shape{37, 38}})
        shapes.push_back(s);
    return shapes;
}

TEST_F(FastKernelTest, RadiusOneMatchesReferenceEverywhere) {
    // Radius one ignores the downsample factors and the vector permission.
    const VxRatio factors[][2] = {{{1, 1}, {1, 1}}, {{1, 4}, {1, 4}}, {{1, 2}, {3, 1}}};
    uint32_t seed = 1;
    for (const Shape& s : RadiusOneShapes()) {
        for (int levels : {0, 4}) {
            const FrameShape in_shape{s.width, s.height, false, int32_t(4 * (seed % 3)),
                                      seed % 2 == 0};
            const World input = RandomWorld(in_shape, seed++, levels);
            for (int t : {0, 1, 84, 85, 86, 255}) {
                RenderParams p;
                p.radius = 1;
                p.threshold = RawThreshold(t);
                p.downsample_x = factors[seed % 3][0];
                p.downsample_y = factors[seed % 3][1];
                const FrameShape layout{0, 0, false, 8 * (t % 2), t % 3 == 0};
                World expected = BlankLike({s.width, s.height}, kFill);
                ReferenceRender(input, p, &expected);
                const CpuAnswer cpu = seed % 2 ? CpuAnswer::kYes : CpuAnswer::kNo;
                const Rendered run = Render(input, p, cpu, layout);
                ASSERT_EQ(run.err, ERR_NONE);
                ASSERT_EQ(CompareImages(expected, run.output), "")
                    << s.width << "x" << s.height << " levels " << levels << " thr " << t;
                ASSERT_EQ(PaddingUntouched(run.output), "");
                ASSERT_EQ(host().progress_calls.size(), size_t(s.height));
                for (int y = 0; y < s.height; ++y) {
                    EXPECT_EQ(host().progress_calls[y].current, y);
                    EXPECT_EQ(host().progress_calls[y].total, s.height);
                }
            }
        }
    }
}

// Channel c (1 red .. 3 blue) of pixel (x, y), 0 outside the image.
int ValueOrZero(const World& w, int x, int y, int c) {
    if (x < 0 || y < 0 || x >= w.width() || y >= w.height()) return 0;
    const Pixel8& p = w.px8(x, y);
    const uint8_t v[4] = {p.alpha, p.red, p.green, p.blue};
    return v[c];
}
int OutChannel(const World& w, int x, int y, int c) { return ValueOrZero(w, x, y, c); }

TEST_F(FastKernelTest, RadiusOneZeroBorder) {
    // Values from 1 up, so that no image value looks like the border's zero.
    const int W = 23, H = 9;
    World input = RandomWorld({W, H}, 7);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            Pixel8& p = input.px8(x, y);
            p.red = uint8_t(std::max<int>(p.red, 1));
            p.green = uint8_t(std::max<int>(p.green, 1));
            p.blue = uint8_t(std::max<int>(p.blue, 1));
        }
    RenderParams p;
    const Rendered run = Render(input, p, CpuAnswer::kYes);
    ASSERT_EQ(run.err, ERR_NONE);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(run.output.px8(x, y).alpha, input.px8(x, y).alpha);
            const bool edge_x = x == 0 || x == W - 1, edge_y = y == 0 || y == H - 1;
            if (!edge_x && !edge_y) continue;
            for (int c = 1; c < 4; ++c) {
                if (edge_x && edge_y) {
                    EXPECT_EQ(OutChannel(run.output, x, y, c), 0) << "corner " << x << "," << y;
                    continue;
                }
                // An edge window holds six image values and three zeros: the
                // median is the second smallest of the six.
                std::vector<int> six;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int wx = x + dx, wy = y + dy;
                        if (wx >= 0 && wy >= 0 && wx < W && wy < H)
                            six.push_back(ValueOrZero(input, wx, wy, c));
                    }
                ASSERT_EQ(six.size(), 6u);
                std::sort(six.begin(), six.end());
                EXPECT_EQ(OutChannel(run.output, x, y, c), six[1]) << x << "," << y;
            }
        }
}

TEST_F(FastKernelTest, RadiusOneThinImagesAndFullThreshold) {
    for (Shape s : {Shape{1, 17}, Shape{29, 1}, Shape{1, 1}}) {
        const World input = RandomWorld({s.width, s.height}, 11);
        RenderParams p;
        Rendered run = Render(input, p, CpuAnswer::kYes);
        ASSERT_EQ(run.err, ERR_NONE);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const Pixel8 o = run.output.px8(x, y);
                EXPECT_EQ(o.red | o.green | o.blue, 0) << "six zeros in every window";
                EXPECT_EQ(o.alpha, input.px8(x, y).alpha);
            }
        // Threshold 1.0 keeps every pixel, border included.
        p.threshold = 65536;
        run = Render(input, p, CpuAnswer::kYes);
        ASSERT_EQ(run.err, ERR_NONE);
        EXPECT_EQ(CompareImages(input, run.output), "");
    }
    const World input = RandomWorld({19, 6}, 12);
    RenderParams p;
    p.threshold = 65536;
    const Rendered run = Render(input, p, CpuAnswer::kNo);
    EXPECT_EQ(CompareImages(input, run.output), "");
}

TEST_F(FastKernelTest, RadiusOneIgnoresDownsampling) {
    // A quarter resolution makes the general radius 0 (the input itself);
    // radius one still filters its 3 x 3 neighbourhood.
    const World input = RandomWorld({21, 7}, 13);
    RenderParams full;
    RenderParams quarter;
    quarter.downsample_x = quarter.downsample_y = VxRatio{1, 4};
    const Rendered a = Render(input, full, CpuAnswer::kYes);
    const Rendered b = Render(input, quarter, CpuAnswer::kYes);
    EXPECT_EQ(CompareImages(a.output, b.output), "");
    EXPECT_NE(CompareImages(input, b.output), "");
}

// The raw threshold is a signed 16.16 value that a host may send outside the
// slider's 0..65536. Above 65664 it passes 255 in 8-bit units (every pixel
// kept), below 0 it is under 0 (every pixel that differs replaced); above
// 8421504 its product with 255 leaves 32 bits. The radius-one kernel's
// four-pixel body and its scalar border and tail must agree on all of them,
// and so must every 8-bit kernel with the reference.
TEST_F(FastKernelTest, RawThresholdsOutsideTheSliderRange) {
    const int32_t raws[] = {INT32_MIN, -65536, -129,    -1,      65664,   65665,
                            70000,     131072, 8421504, 8421505, 9000000, INT32_MAX};
    const World input = RandomWorld({29, 6}, 31);
    struct Path {
        int32_t radius;
        bool alpha;
        CpuAnswer cpu;
    };
    for (const Path& path : {Path{1, false, CpuAnswer::kYes}, Path{1, false, CpuAnswer::kNo},
                             Path{1, true, CpuAnswer::kNo}, Path{1, true, CpuAnswer::kYes},
                             Path{3, false, CpuAnswer::kNo}, Path{3, false, CpuAnswer::kYes}}) {
        for (int32_t raw : raws) {
            RenderParams p;
            p.radius = path.radius;
            p.alpha = path.alpha;
            p.threshold = raw;
            World expected = BlankLike({29, 6}, kFill);
            ReferenceRender(input, p, &expected);
            const Rendered run = Render(input, p, path.cpu);
            ASSERT_EQ(run.err, ERR_NONE);
            EXPECT_EQ(CompareImages(expected, run.output), "")
                << "radius " << path.radius << " alpha " << path.alpha << " raw " << raw;
        }
    }
}

// ---- The vectorised kernels against the reference and their twins ----------

struct VectorCase {
    int32_t width, height, radius;
};

// Radii 2 .. 9 make first windows of every width modulo 4 on wide images; the
// shapes cover every width and height modulo 4, taller and wider images and
// windows larger than the image.
std::vector<VectorCase> VectorCases() {
    std::vector<VectorCase> cases;
    const Shape shapes[] = {{1, 1},  {1, 9},   {9, 1},   {2, 3},   {3, 2},   {4, 4},
                            {5, 7},  {6, 5},   {7, 6},   {8, 8},   {13, 11}, {16, 3},
                            {3, 17}, {22, 14}, {14, 23}, {37, 10}, {11, 40}};
    int radius = 2;
    for (const Shape& s : shapes)
        for (int i = 0; i < 2; ++i) {
            cases.push_back({s.width, s.height, radius});
            radius = radius == 9 ? 2 : radius + 1;
        }
    cases.push_back({40, 6, 25});
    return cases;
}

struct Variant {
    const char* name;
    bool alpha;
};

class VectorKernelTest : public FastKernelTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(VectorKernelTest, MatchesReferenceAndGeneralTwin) {
    const bool alpha = GetParam().alpha;
    uint32_t seed = 100;
    for (const VectorCase& c : VectorCases()) {
        for (int levels : {0, 3}) {
            const FrameShape in_shape{c.width, c.height, false, int32_t(4 * (seed % 2)),
                                      seed % 3 == 0};
            const World input = RandomWorld(in_shape, seed++, levels);
            // Three levels (0, 127, 255) put many differences exactly at the
            // thresholds 127 and 128.
            for (int t : {0, 126, 127, 128}) {
                RenderParams p;
                p.radius = c.radius;
                p.alpha = alpha;
                p.threshold = RawThreshold(t);
                World expected = BlankLike({c.width, c.height}, kFill);
                ReferenceMedian(input, p, &expected);
                const FrameShape layout{0, 0, false, int32_t(12 * (seed % 2)), t == 127};
                const Rendered vector = Render(input, p, CpuAnswer::kYes, layout);
                ASSERT_EQ(vector.err, ERR_NONE);
                const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                          " r" + std::to_string(c.radius) + " thr " +
                                          std::to_string(t) + " levels " + std::to_string(levels);
                ASSERT_EQ(CompareImages(expected, vector.output), "") << where;
                ASSERT_EQ(PaddingUntouched(vector.output), "") << where;
                ASSERT_EQ(host().progress_calls.size(), size_t(c.height));
                const Rendered general = Render(input, p, CpuAnswer::kNo, layout);
                ASSERT_EQ(general.err, ERR_NONE);
                ASSERT_EQ(vector.output.storage(), general.output.storage()) << where;
            }
        }
    }
}

TEST_P(VectorKernelTest, DownsamplingDownToRadiusZero) {
    struct Factors {
        int32_t radius;
        VxRatio x, y;
    } const cases[] = {
        {3, {1, 2}, {1, 2}},  // 1.5 rounds up to 2
        {1, {1, 2}, {1, 2}},  // 0.5 rounds up to 1
        {5, {1, 4}, {1, 4}},  // 1.25 -> 1
        {2, {1, 8}, {1, 8}},  // 0.25 -> 0: the input itself
        {1, {1, 4}, {1, 4}},  // 0.25 -> 0
        {4, {1, 1}, {1, 3}},  // mean 2/3: 2.67 -> 3
    };
    uint32_t seed = 300;
    for (const Factors& f : cases) {
        const World input = RandomWorld({19, 13}, seed++);
        RenderParams p;
        p.radius = f.radius;
        p.alpha = GetParam().alpha;
        p.downsample_x = f.x;
        p.downsample_y = f.y;
        if (f.radius == 1 && !p.alpha) continue;  // the radius-one kernel
        World expected = BlankLike({19, 13}, kFill);
        ReferenceMedian(input, p, &expected);
        const Rendered vector = Render(input, p, CpuAnswer::kYes);
        ASSERT_EQ(vector.err, ERR_NONE);
        EXPECT_EQ(CompareImages(expected, vector.output), "") << f.radius;
        if (ReferenceRadius(f.radius, f.x, f.y) == 0) {
            EXPECT_EQ(CompareImages(input, vector.output), "");
        }
        const Rendered general = Render(input, p, CpuAnswer::kNo);
        EXPECT_EQ(vector.output.storage(), general.output.storage()) << f.radius;
    }
}

TEST_P(VectorKernelTest, LongThinFramesRenderLikeTheGeneralTwin) {
    // The transposed copy holds what these frames' columns need (4 W H
    // bytes), not a square of their longer side, which no host could grant.
    const Shape shapes[] = {{65537, 1}, {1, 65537}, {200000, 3}};
    uint32_t seed = 400;
    for (const Shape& s : shapes) {
        const World input = RandomWorld({s.width, s.height}, seed++);
        for (int32_t radius : {2, 7}) {
            RenderParams p;
            p.radius = radius;
            p.alpha = GetParam().alpha;
            p.threshold = RawThreshold(radius == 2 ? 0 : 40);
            const std::string where = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                      " r" + std::to_string(radius);
            const Rendered vector = Render(input, p, CpuAnswer::kYes);
            ASSERT_EQ(vector.err, ERR_NONE) << where;
            ASSERT_GE(host().handle_request_sizes.size(), 3u);  // rows, rows, copy, ...
            ASSERT_EQ(host().handle_request_sizes[2], 4 * uint64_t(s.width) * s.height);
            const Rendered general = Render(input, p, CpuAnswer::kNo);
            ASSERT_EQ(general.err, ERR_NONE) << where;
            ASSERT_EQ(vector.output.storage(), general.output.storage()) << where;
            // Both ends and the middle of each side against the reference.
            World expected = BlankLike({s.width, s.height}, kFill);
            for (int y : {0, 1, s.height / 2, s.height - 2, s.height - 1})
                for (int x : {0, 1, s.width / 2, s.width - 2, s.width - 1}) {
                    if (x < 0 || y < 0 || x >= s.width || y >= s.height) continue;
                    ReferenceMedianAt(input, p, x, y, &expected);
                    ASSERT_EQ(std::memcmp(&expected.px8(x, y), &vector.output.px8(x, y), 4), 0)
                        << where << " at " << x << "," << y;
                }
        }
    }
}

TEST_P(VectorKernelTest, NegativeRadiusIsThePixelItself) {
    // A negative downsample factor makes the effective radius negative: the
    // windows are taken as the pixel itself, and the output is the input.
    const World input = RandomWorld({9, 7}, 17);
    RenderParams p;
    p.radius = 3;
    p.alpha = GetParam().alpha;
    p.downsample_x = p.downsample_y = VxRatio{-1, 1};
    const Rendered run = Render(input, p, CpuAnswer::kYes);
    ASSERT_EQ(run.err, ERR_NONE);
    EXPECT_EQ(CompareImages(input, run.output), "");
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernelTest,
                         ::testing::Values(Variant{"RGB", false}, Variant{"RGBA", true}),
                         [](const ::testing::TestParamInfo<Variant>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(FastKernelTest, RgbaKeepsColourAndAlphaApart) {
    // Flat colour with one alpha outlier: the colour is kept, the alpha is
    // replaced; and the reverse.
    World input(7, 7, false);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) input.px8(x, y) = Pixel8{200, 50, 60, 70};
    input.px8(3, 3) = Pixel8{20, 55, 60, 70};   // colour within 5, alpha 180 off
    input.px8(1, 5) = Pixel8{203, 90, 60, 70};  // alpha within 3, colour 40 off
    RenderParams p;
    p.alpha = true;
    p.radius = 1;
    p.threshold = RawThreshold(10);
    const Rendered run = Render(input, p, CpuAnswer::kYes);
    ASSERT_EQ(run.err, ERR_NONE);
    World expected = BlankLike({7, 7}, kFill);
    ReferenceMedian(input, p, &expected);
    EXPECT_EQ(CompareImages(expected, run.output), "");
    const Pixel8 a = run.output.px8(3, 3), b = run.output.px8(1, 5);
    EXPECT_EQ(a.alpha, 200);
    EXPECT_EQ(a.red, 55);
    EXPECT_EQ(b.alpha, 203);
    EXPECT_EQ(b.red, 50);
}

// ---- Failure paths ------------------------------------------------------------

// The kernels of 8-bit frames that vector code may run (the radius-one
// kernel and the two SSE2 kernels), with vector code permitted, at every
// edge of their method bands that requests only the kernel's own handles:
// read from the plan's tables.
std::vector<PlanCase> VectorKernelCases() {
    std::vector<PlanCase> cases;
    for (const PlanCase& c : PlanCases(Bands::kUnconditional)) {
        const velliq::KernelRow* row = velliq::KernelRowOf(c.kernel);
        if (c.kernel != velliq::KernelId::kCopy && !c.deep && row->vector != velliq::Match::kNo &&
            c.cpu == CpuAnswer::kYes)
            cases.push_back(c);
    }
    return cases;
}

class FailureTest : public FastKernelTest, public ::testing::WithParamInterface<PlanCase> {
protected:
    RenderParams Params() const {
        RenderParams p;
        p.radius = GetParam().radius;
        p.alpha = GetParam().alpha;
        return p;
    }
    // The handle sizes the kernel asks for, in order of request.
    std::vector<uint64_t> ExpectedSizes(int32_t w, int32_t h) const {
        const uint64_t rows = uint64_t(std::max(h, 0)) * 8;
        if (GetParam().handles == 4) {
            const uint64_t zero_row = uint64_t(std::max(w, 0)) * 4;
            return {rows + 16, rows, zero_row, zero_row};
        }
        // The transposed copy: W rows of H pixels.
        return {rows, rows, 4 * uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0))};
    }
};

TEST_P(FailureTest, RequestsItsHandlesInOrder) {
    const World input = RandomWorld({13, 5}, 21);
    const Rendered run = Render(input, Params(), CpuAnswer::kYes);
    ASSERT_EQ(run.err, ERR_NONE);
    EXPECT_EQ(host().handle_request_sizes, ExpectedSizes(13, 5));
    const World tall = RandomWorld({3, 10}, 22);
    Render(tall, Params(), CpuAnswer::kYes);
    EXPECT_EQ(host().handle_request_sizes, ExpectedSizes(3, 10));
}

TEST_P(FailureTest, EachRefusedHandleWritesNothing) {
    const World input = RandomWorld({10, 6}, 23);
    for (int refused = 1; refused <= GetParam().handles; ++refused) {
        const size_t handles_before = host().live_handles();
        host().faults.refuse_handle = refused;
        const Rendered run = Render(input, Params(), CpuAnswer::kYes);
        host().faults.refuse_handle = 0;
        EXPECT_EQ(run.err, ERR_OUT_OF_MEMORY) << "handle " << refused;
        EXPECT_EQ(host().handle_requests, GetParam().handles) << "all requested before testing";
        EXPECT_EQ(host().live_handles(), handles_before) << "the granted ones disposed";
        EXPECT_TRUE(host().progress_calls.empty());
        EXPECT_TRUE(RowsUntouched(run.output, 0, 6)) << "handle " << refused;
    }
}

TEST_P(FailureTest, StopAfterRowTwo) {
    const World input = RandomWorld({11, 8}, 24);
    host().faults.stop_after_row = 2;
    host().faults.stop_code = 4321;
    const Rendered run = Render(input, Params(), CpuAnswer::kYes);
    EXPECT_EQ(run.err, 4321);
    EXPECT_EQ(host().progress_calls.size(), 3u);
    World expected = BlankLike({11, 8}, kFill);
    ReferenceRender(input, Params(), &expected);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x)
            EXPECT_EQ(std::memcmp(&expected.px8(x, y), &run.output.px8(x, y), 4), 0)
                << x << "," << y;
    EXPECT_TRUE(RowsUntouched(run.output, 3, 8));
}

TEST_P(FailureTest, EmptySizes) {
    // Width 0 or less: no pixel, yet progress once per row.
    for (int32_t w : {0, -3, INT32_MIN}) {
        World input(w, 5, false);
        World output(w, 5, false);
        output.Fill(kFill);
        host().faults.cpu = CpuAnswer::kYes;
        EXPECT_EQ(host().Render(Params(), input.world(), &output.world()), ERR_NONE);
        EXPECT_EQ(host().progress_calls.size(), 5u);
        EXPECT_EQ(host().handle_request_sizes, ExpectedSizes(w, 5));
        for (uint8_t b : output.storage()) ASSERT_EQ(b, kFill);
    }
    // Height 0 or less: no row, no progress, but every handle was requested.
    for (int32_t h : {0, -2, INT32_MIN}) {
        World input(6, h, false);
        World output(6, h, false);
        output.Fill(kFill);
        EXPECT_EQ(host().Render(Params(), input.world(), &output.world()), ERR_NONE);
        EXPECT_TRUE(host().progress_calls.empty());
        EXPECT_EQ(host().handle_request_sizes, ExpectedSizes(6, h));
        for (uint8_t b : output.storage()) ASSERT_EQ(b, kFill);
    }
}

TEST_P(FailureTest, OversizedRequestsAreRefusedNotWrapped) {
    // A world this large is never allocated: the kernel must fail on its
    // handles before it reads a pixel. One real pixel stands behind it.
    struct Huge {
        int32_t width, height;
    };
    const std::vector<Huge> sizes =
        GetParam().handles == 4
            ? std::vector<Huge>{{1, 268435454},  // 8 H + 16 passes 2^31 - 1
                                {536870912, 1}}  // 4 W passes 2^31 - 1
            : std::vector<Huge>{
                  {80000, 20000},  // 4 W H = 6.4e9: past 32 bits, past the host's limit
                  {20000, 80000},
                  {INT32_MAX, 1},           // 4 W H past the host's limit
                  {INT32_MAX, INT32_MAX}};  // 4 W H past the largest request
    host().faults.handle_size_limit = uint64_t(1) << 30;
    for (const Huge& s : sizes) {
        std::vector<uint8_t> pixel(16, kFill);
        EffectWorld world{0, 4, s.width, s.height, pixel.data()};
        EffectWorld out = world;
        const size_t handles_before = host().live_handles();
        host().faults.cpu = CpuAnswer::kYes;
        EXPECT_EQ(host().Render(Params(), world, &out), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(host().live_handles(), handles_before);
        EXPECT_TRUE(host().progress_calls.empty());
        for (uint8_t b : pixel) EXPECT_EQ(b, kFill);
        if (GetParam().handles == 3 && s.width < INT32_MAX) {
            ASSERT_EQ(host().handle_request_sizes.size(), 3u);
            EXPECT_EQ(host().handle_request_sizes[2], 6400000000u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FailureTest, ::testing::ValuesIn(VectorKernelCases()),
                         [](const ::testing::TestParamInfo<PlanCase>& i) { return i.param.name; });

}  // namespace
}  // namespace velliq_test
