// The rank tiles of 16-bit frames: each instruction form called directly
// (built into this program) against the brute-force reference and against
// each other. Through our host: deep_wide_host_test.cpp.
// Random noise (where an off-by-one in a sliding column shows), few-level
// frames (ties, and many pixels exactly at the threshold), values above
// 32768, widths from 1 to past twice the widest vector plus 3, odd heights,
// frames of several tiles each way, alpha on and off.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/filter_model.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using velliq::VectorIsa;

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

// The forms this processor runs.
std::vector<VectorIsa> Forms() {
    std::vector<VectorIsa> forms{VectorIsa::kSse2};
    if (velliq::ProcessorHasAvx2()) forms.push_back(VectorIsa::kAvx2);
    if (velliq::ProcessorHasAvx512()) forms.push_back(VectorIsa::kAvx512);
    return forms;
}

const char* FormName(VectorIsa isa) {
    return isa == VectorIsa::kAvx512 ? "avx512" : isa == VectorIsa::kAvx2 ? "avx2" : "sse2";
}

// Renders `in` by one form of the rank tiles into `out`, its working memory
// filled with a pattern first (the tiles must not depend on its contents).
VxErr Render(const vxhost::World& in, int32_t radius, int32_t threshold, bool alpha, VectorIsa isa,
             vxhost::World* out, Progress* progress) {
    std::vector<uint8_t*> in_rows, out_rows;
    for (int32_t y = 0; y < in.height(); ++y) {
        in_rows.push_back(const_cast<uint8_t*>(in.row(y)));
        out_rows.push_back(out->row(y));
    }
    const int64_t bytes = velliq::DeepRankTilesBytes(in.width(), in.height(), radius);
    EXPECT_GE(bytes, 0);
    std::vector<uint8_t> memory(static_cast<size_t>(bytes), 0xA5);
    VxCallbacks cb{};
    cb.progress = &Progress::Report;
    velliq::KernelArgs args{};
    args.width = in.width();
    args.height = in.height();
    args.radius = radius;
    args.thr16 = ReferenceThreshold16(threshold);
    args.alpha = alpha;
    args.effect_ref = progress;
    args.cb = &cb;
    namespace rt = velliq::rank_tiles;
    switch (isa) {
        case VectorIsa::kAvx512:
            return rt::RenderDeepAvx512(args, alpha, in_rows.data(), out_rows.data(),
                                        memory.data());
        case VectorIsa::kAvx2:
            return rt::RenderDeepAvx2(args, alpha, in_rows.data(), out_rows.data(), memory.data());
        default:
            return rt::RenderDeepSse2(args, alpha, in_rows.data(), out_rows.data(), memory.data());
    }
}

vxhost::RenderParams Params(int32_t radius, int32_t threshold, bool alpha) {
    vxhost::RenderParams p;
    p.radius = radius;
    p.threshold = threshold;
    p.alpha = alpha;
    return p;
}

vxhost::World Expected(const vxhost::World& in, int32_t radius, int32_t threshold, bool alpha) {
    vxhost::World expected = BlankLike({in.width(), in.height(), true});
    ReferenceMedian(in, Params(radius, threshold, alpha), &expected);
    return expected;
}

// A few-level frame with some channels raised above 32768, which count in
// the windows as 32768 while the replacement tests use their own values.
vxhost::World WithHighValues(vxhost::World w, uint32_t seed) {
    for (int32_t y = 0; y < w.height(); ++y)
        for (int32_t x = 0; x < w.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            if ((seed >> 28) == 0) w.px16(x, y).red = 65535;
            if ((seed >> 24 & 15) == 1)
                w.px16(x, y).blue = static_cast<uint16_t>(32769 + (seed & 4095));
            if ((seed >> 20 & 15) == 2) w.px16(x, y).alpha = 40000;
        }
    return w;
}

struct Shape {
    int32_t width;
    int32_t height;
    int32_t radius;
};

class RankTilesForm : public ::testing::TestWithParam<VectorIsa> {};

// Every width from 1 to 67 (twice 32 lanes plus 3) at the first radius the
// tiles serve with this form (radius 6 for the form that does not serve),
// odd heights, noise and few levels, alpha on and off.
TEST_P(RankTilesForm, EveryNarrowWidthMatchesTheReference) {
    const int32_t first = velliq::RankTilesFirstRadius(GetParam());
    const int32_t radius = first <= velliq::kRankTilesLastRadius ? first : 6;
    for (int32_t width = 1; width <= 67; ++width) {
        const int32_t height = width % 4 == 0 ? 1 : 7 + 2 * (width % 3);
        const int levels = width % 2 == 0 ? 0 : 4;
        const bool alpha = width % 3 != 0;
        const vxhost::World in = RandomWorld({width, height, true}, 100u + uint32_t(width), levels);
        // 0, a raw value few-level frames hit exactly (levels 0, 10922.67,
        // 21845.33, 32768 apart by a third of the range), the largest.
        for (int32_t threshold : {0, 0x2AAA, 65536}) {
            const std::string what = std::to_string(width) + "x" + std::to_string(height) +
                                     " levels " + std::to_string(levels) + " threshold " +
                                     std::to_string(threshold) + (alpha ? " alpha" : "");
            vxhost::World out = BlankLike({width, height, true});
            Progress progress;
            ASSERT_EQ(Render(in, radius, threshold, alpha, GetParam(), &out, &progress), ERR_NONE)
                << what;
            EXPECT_EQ(CompareImages(Expected(in, radius, threshold, alpha), out), "") << what;
            ASSERT_EQ(progress.rows.size(), static_cast<size_t>(height)) << what;
            for (int32_t y = 0; y < height; ++y) ASSERT_EQ(progress.rows[y], y) << what;
        }
    }
}

// Frames of several tiles across and down (64 x 64 each), windows past the
// frame, radii at and past the first served, and the most a 16-bit count holds.
TEST_P(RankTilesForm, FramesOfManyTilesMatchTheReference) {
    const Shape shapes[] = {{130, 67, 6}, {65, 129, 7},  {97, 71, 10}, {70, 33, 25},
                            {41, 70, 33}, {9, 140, 127}, {200, 3, 127}};
    uint32_t seed = 5;
    for (const Shape& s : shapes) {
        for (int levels : {0, 3, 200}) {
            vxhost::World in = RandomWorld({s.width, s.height, true}, seed++, levels);
            if (levels == 200) in = WithHighValues(in, seed);
            for (bool alpha : {false, true}) {
                const int32_t threshold = levels == 3 ? 0x4000 : 0x10;
                const std::string what = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                         " r" + std::to_string(s.radius) + " levels " +
                                         std::to_string(levels) + (alpha ? " alpha" : "");
                vxhost::World out = BlankLike({s.width, s.height, true});
                Progress progress;
                ASSERT_EQ(Render(in, s.radius, threshold, alpha, GetParam(), &out, &progress),
                          ERR_NONE)
                    << what;
                EXPECT_EQ(CompareImages(Expected(in, s.radius, threshold, alpha), out), "") << what;
                EXPECT_EQ(progress.rows.size(), static_cast<size_t>(s.height)) << what;
            }
        }
    }
}

// A stop in the first band and one in the second: the code back at once,
// rows up to the stop finished, every later row as it was.
TEST_P(RankTilesForm, StopsAtOnceLeavingLaterRowsAlone) {
    const vxhost::World in = RandomWorld({75, 131, true}, 99);
    const vxhost::World expected = Expected(in, 8, 0, true);
    const vxhost::World blank = BlankLike({75, 131, true});
    for (int32_t stop : {3, 64, 100}) {
        vxhost::World out = blank;
        Progress progress;
        progress.stop_after = stop;
        EXPECT_EQ(Render(in, 8, 0, true, GetParam(), &out, &progress), VxErr(77));
        EXPECT_EQ(progress.rows.size(), size_t(stop) + 1);
        vxhost::World want = blank;
        for (int32_t y = 0; y <= stop; ++y) std::memcpy(want.row(y), expected.row(y), 75 * 8);
        EXPECT_EQ(CompareImages(want, out), "") << "stop after row " << stop;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RankTilesForm, ::testing::ValuesIn(Forms()),
                         [](const ::testing::TestParamInfo<VectorIsa>& i) {
                             return std::string(FormName(i.param));
                         });

// The forms against each other on a frame of long rows and many tiles,
// noise and few levels: zero difference.
TEST(RankTilesForms, EveryFormGivesTheSameOutput) {
    for (int levels : {0, 6}) {
        for (int32_t radius : {6, 15, 33, 60}) {
            const vxhost::World in = RandomWorld({301, 150, true}, 11u + uint32_t(levels), levels);
            vxhost::World first = BlankLike({301, 150, true});
            Progress p0;
            ASSERT_EQ(Render(in, radius, 0x100, true, VectorIsa::kSse2, &first, &p0), ERR_NONE);
            for (VectorIsa isa : Forms()) {
                vxhost::World out = BlankLike({301, 150, true});
                Progress p;
                ASSERT_EQ(Render(in, radius, 0x100, true, isa, &out, &p), ERR_NONE);
                EXPECT_EQ(CompareImages(first, out), "")
                    << FormName(isa) << " r" << radius << " levels " << levels;
            }
            // Sampled pixels against the reference: corners, middle, tile seams.
            vxhost::World want = first;
            for (auto [x, y] : {std::pair{0, 0}, {300, 149}, {150, 75}, {63, 64}, {64, 63}})
                ReferenceMedianAt(in, Params(radius, 0x100, true), x, y, &want);
            EXPECT_EQ(CompareImages(want, first), "") << "r" << radius;
        }
    }
}

TEST(RankTilesForms, ServeFromTheirFirstRadiusToTheLastWhoseCountsFit) {
    for (VectorIsa isa : {VectorIsa::kSse2, VectorIsa::kAvx2, VectorIsa::kAvx512}) {
        const int32_t first = velliq::RankTilesFirstRadius(isa);
        EXPECT_FALSE(velliq::DeepWideMethodServes(first - 1, isa));
        EXPECT_FALSE(velliq::DeepWideMethodServes(velliq::kRankTilesLastRadius + 1, isa));
        // Never below the sorting networks' last radius (5).
        EXPECT_GT(first, 5);
    }
    // 255 x 255 = 65025 window pixels fit the 16-bit counts, and 255 rows a
    // column's byte counts.
    EXPECT_LE(velliq::kRankTilesLastRadius, 127);
    EXPECT_TRUE(velliq::DeepWideMethodServes(10, VectorIsa::kAvx512));
    EXPECT_TRUE(velliq::DeepWideMethodServes(velliq::kRankTilesLastRadius, VectorIsa::kAvx512));
    EXPECT_FALSE(velliq::DeepWideMethodServes(50, VectorIsa::kAvx2));
    EXPECT_FALSE(velliq::DeepWideMethodServes(50, VectorIsa::kSse2));
    EXPECT_EQ(velliq::DeepRankTilesBytes(1 << 30, 1 << 30, 127), velliq::kSizeTooLarge);
}

}  // namespace
}  // namespace velliq_test
