// The column-histogram median of 8-bit frames, called directly (it is built
// into this program): each instruction form against the brute-force
// reference, and the forms against each other with zero difference. Random
// noise (where an off-by-one in a sliding column shows), few-level frames
// (ties, and many pixels exactly at the threshold), widths from 1 to past
// twice the vector width plus 3 and odd heights, so that every edge case of
// the clipped windows runs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "effect/kernels/column_median.h"
#include "effect/kernels/plan.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using velliq::VectorIsa;

// The forms this processor runs.
std::vector<VectorIsa> Forms() {
    std::vector<VectorIsa> isas{VectorIsa::kScalar, VectorIsa::kSse2};
    if (velliq::ProcessorHasAvx2()) isas.push_back(VectorIsa::kAvx2);
    if (velliq::ProcessorHasAvx512()) isas.push_back(VectorIsa::kAvx512);
    return isas;
}

std::string FormName(VectorIsa isa) {
    switch (isa) {
        case VectorIsa::kScalar: return "Scalar";
        case VectorIsa::kSse2: return "Sse2";
        case VectorIsa::kAvx2: return "Avx2";
        case VectorIsa::kAvx512: return "Avx512";
    }
    return "Unknown";
}

struct Progress {
    std::vector<int32_t> rows;
    int32_t stop_after = -1;
    static VxErr Report(void* ref, int32_t current, int32_t total) {
        auto* p = static_cast<Progress*>(ref);
        p->rows.push_back(current);
        (void)total;
        return current == p->stop_after ? VxErr(77) : ERR_NONE;
    }
};

// Renders `in` by column histograms into `out`.
VxErr Render(const vxhost::World& in, int32_t radius, int32_t threshold, bool alpha, VectorIsa isa,
             vxhost::World* out, Progress* progress) {
    std::vector<uint8_t*> in_rows, out_rows;
    for (int32_t y = 0; y < in.height(); ++y) {
        in_rows.push_back(const_cast<uint8_t*>(in.row(y)));
        out_rows.push_back(out->row(y));
    }
    const int64_t bytes = velliq::ColumnMedianBytes(in.width(), alpha ? 4 : 3);
    EXPECT_GE(bytes, 0);
    std::vector<uint64_t> memory(static_cast<size_t>(bytes) / 8 + 1);
    velliq::ColumnMedianRun run{in.width(),
                                in.height(),
                                radius,
                                ReferenceThreshold8(threshold),
                                alpha,
                                in_rows.data(),
                                out_rows.data(),
                                memory.data(),
                                &Progress::Report,
                                progress};
    return velliq::ColumnMedian(run, isa);
}

vxhost::World Expected(const vxhost::World& in, int32_t radius, int32_t threshold, bool alpha) {
    vxhost::RenderParams p;
    p.radius = radius;
    p.threshold = threshold;
    p.alpha = alpha;
    vxhost::World expected = BlankLike({in.width(), in.height(), false});
    ReferenceMedian(in, p, &expected);
    return expected;
}

struct Shape {
    int32_t width;
    int32_t height;
    int32_t radius;
};

// Windows narrower and wider than the frame, one-pixel frames, widths around
// multiples of 8 and 16 lanes.
// The radii around where the plan hands 8-bit frames to the method (4 to 7)
// at widths with and without inner pixels (windows clear of both edges).
const Shape kShapes[] = {{1, 1, 4},   {1, 9, 4},   {9, 1, 5},    {2, 7, 6},
                         {16, 5, 4},  {35, 13, 4}, {35, 13, 5},  {36, 11, 3},
                         {37, 15, 6}, {35, 9, 7},  {3, 15, 7},   {41, 17, 8},
                         {19, 21, 9}, {40, 9, 17}, {33, 33, 40}, {7, 3, 255}};

class ColumnMedian : public ::testing::TestWithParam<VectorIsa> {};

TEST_P(ColumnMedian, MatchesTheReferenceOnNoiseAndFewLevelFrames) {
    uint32_t seed = 1;
    for (const Shape& s : kShapes) {
        for (int levels : {0, 3}) {
            const vxhost::World in = RandomWorld({s.width, s.height, false}, seed++, levels);
            // 0, a raw value at an 8-bit step's edge (129 is the first raw
            // threshold of 1), a middle one that few-level frames hit exactly,
            // and the largest.
            for (int32_t threshold : {0, 129, 32768, 65536}) {
                for (bool alpha : {false, true}) {
                    const std::string what = std::to_string(s.width) + "x" +
                                             std::to_string(s.height) + " r" +
                                             std::to_string(s.radius) + " levels " +
                                             std::to_string(levels) + " threshold " +
                                             std::to_string(threshold) + (alpha ? " alpha" : "");
                    vxhost::World out = BlankLike({s.width, s.height, false});
                    Progress progress;
                    ASSERT_EQ(Render(in, s.radius, threshold, alpha, GetParam(), &out, &progress),
                              ERR_NONE)
                        << what;
                    EXPECT_EQ(CompareImages(Expected(in, s.radius, threshold, alpha), out), "")
                        << what;
                    ASSERT_EQ(progress.rows.size(), static_cast<size_t>(s.height)) << what;
                    for (int32_t y = 0; y < s.height; ++y) EXPECT_EQ(progress.rows[y], y) << what;
                }
            }
        }
    }
}

// Every width from 1 to twice a 16-lane vector plus 3, at a radius whose
// rows have inner pixels from width 21 on and at one whose rows have none
// until past it: each split of a row into edge and inner pixels.
TEST_P(ColumnMedian, EveryWidthMatchesTheReference) {
    for (int32_t radius : {1, 5, 16}) {
        for (int32_t width = 1; width <= 35; ++width) {
            const vxhost::World in = RandomWorld({width, 7, false}, 500u + uint32_t(width), 4);
            for (bool alpha : {false, true}) {
                vxhost::World out = BlankLike({width, 7, false});
                Progress progress;
                ASSERT_EQ(Render(in, radius, 129, alpha, GetParam(), &out, &progress), ERR_NONE);
                EXPECT_EQ(CompareImages(Expected(in, radius, 129, alpha), out), "")
                    << width << "x7 r" << radius << (alpha ? " alpha" : "");
            }
        }
    }
}

TEST_P(ColumnMedian, StopsAtOnceLeavingLaterRowsAlone) {
    const vxhost::World in = RandomWorld({23, 9, false}, 99);
    const vxhost::World expected = Expected(in, 5, 0, true);
    const vxhost::World blank = BlankLike({23, 9, false});
    vxhost::World out = blank;
    Progress progress;
    progress.stop_after = 3;
    EXPECT_EQ(Render(in, 5, 0, true, GetParam(), &out, &progress), VxErr(77));
    EXPECT_EQ(progress.rows.size(), 4u);
    vxhost::World want = blank;
    for (int32_t y = 0; y <= 3; ++y) std::memcpy(want.row(y), expected.row(y), 23 * 4);
    EXPECT_EQ(CompareImages(want, out), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, ColumnMedian, ::testing::ValuesIn(Forms()),
                         [](const ::testing::TestParamInfo<VectorIsa>& i) {
                             return FormName(i.param);
                         });

// The forms on a frame large enough for long runs of steps, and on pixels
// whose windows count up to the largest window the method serves: SSE2, and
// AVX2 and AVX-512 where the processor has them, equal to the scalar form.
TEST(ColumnMedianForms, EveryFormEqualsScalar) {
    for (const Shape& s : {Shape{300, 41, 20}, Shape{255, 257, 127}}) {
        for (int levels : {0, 5}) {
            const vxhost::World in = RandomWorld({s.width, s.height, false}, 7 + levels, levels);
            ASSERT_TRUE(velliq::ColumnMedianServes(s.width, s.height, s.radius));
            vxhost::World a = BlankLike({s.width, s.height, false});
            Progress pa;
            ASSERT_EQ(Render(in, s.radius, 0, true, VectorIsa::kScalar, &a, &pa), ERR_NONE);
            for (VectorIsa isa : Forms()) {
                if (isa == VectorIsa::kScalar) continue;
                vxhost::World b = BlankLike({s.width, s.height, false});
                Progress pb;
                ASSERT_EQ(Render(in, s.radius, 0, true, isa, &b, &pb), ERR_NONE);
                EXPECT_EQ(CompareImages(a, b), "")
                    << s.width << "x" << s.height << " " << FormName(isa);
            }
            // Sampled pixels, the full-size windows among them, against the
            // reference.
            vxhost::RenderParams p;
            p.radius = s.radius;
            p.alpha = true;
            vxhost::World want = a;
            for (auto [x, y] : {std::pair{0, 0}, {s.width / 2, s.height / 2}, {s.width - 1, 3}})
                ReferenceMedianAt(in, p, x, y, &want);
            EXPECT_EQ(CompareImages(want, a), "");
        }
    }
}

TEST(ColumnMedianForms, ServesOnlyWhereTheCountsFit) {
    EXPECT_TRUE(velliq::ColumnMedianServes(3840, 2160, 127));
    EXPECT_FALSE(velliq::ColumnMedianServes(3840, 2160, 128));  // 257 rows in a column
    EXPECT_TRUE(velliq::ColumnMedianServes(327, 200, 1000));    // 200 in a column, 65400 in all
    EXPECT_FALSE(velliq::ColumnMedianServes(328, 200, 1000));   // 65600 in a window
}

}  // namespace
// The plan's test of the column histograms' counts is the method's own.
TEST(ColumnMedian, ThePlansColumnCountsAreTheMethodsOwn) {
    for (int32_t w : {1, 2, 200, 255, 256, 327, 328, 3840})
        for (int32_t h : {1, 7, 200, 255, 256, 2160})
            for (int32_t r : {0, 1, 6, 100, 126, 127, 128, 255, 1000})
                EXPECT_EQ(velliq::ColumnCountsFit(w, h, r), velliq::ColumnMedianServes(w, h, r))
                    << w << "x" << h << " r" << r;
}

}  // namespace velliq_test
