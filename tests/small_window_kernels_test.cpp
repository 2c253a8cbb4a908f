// Every kernel at the radii the sorting networks serve, through the module
// on our host, with the host permitting vector code and not: against the
// sort-the-window reference on noise and on few-level frames (ties, pixels
// exactly at the threshold), on every width up to twice the widest vector
// plus three beyond the border columns, and on heights that clip the window
// from one side, from both and from neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace {

using velliq_test::BlankLike;
using velliq_test::CompareImages;
using velliq_test::FrameShape;
using velliq_test::RandomWorld;
using velliq_test::ReferenceRender;
using vxhost::CpuAnswer;
using vxhost::RenderParams;
using vxhost::World;

// One way to a kernel: the checkbox, the depth, the radius parameter's
// range and what the CPU-data suite answers.
struct Path {
    const char* name;
    bool alpha;
    bool deep;
    CpuAnswer cpu;
    int radius_first, radius_last;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

const Path kPaths[] = {
    {"MedianRadiusOne", false, false, CpuAnswer::kNo, 1, 1},
    {"MedianRadiusOneVector", false, false, CpuAnswer::kYes, 1, 1},
    {"MedianRGB", false, false, CpuAnswer::kNo, 2, 3},
    {"MedianRGBVector", false, false, CpuAnswer::kYes, 2, 3},
    {"MedianRGBA", true, false, CpuAnswer::kNo, 1, 3},
    {"MedianRGBAVector", true, false, CpuAnswer::kYes, 1, 3},
    {"MedianDeepRGB", false, true, CpuAnswer::kNo, 1, 5},
    {"MedianDeepRGBVector", false, true, CpuAnswer::kYes, 1, 5},
    {"MedianDeepRGBA", true, true, CpuAnswer::kNo, 1, 5},
    {"MedianDeepRGBAVector", true, true, CpuAnswer::kYes, 1, 5},
};

class SmallWindowKernels : public velliq_test::EffectTest,
                           public ::testing::WithParamInterface<Path> {};

// Raw 16.16 thresholds: 0, one that lands exactly on the few-level frames'
// spacing and one just past it, and the largest.
std::vector<int32_t> RawThresholds(bool deep) {
    // thr8 = round(T * 255 / 65536): 85 is the spacing of 4 levels (0, 85,
    // 170, 255); thr16 = (T + 1) / 2: 10923 is that of 0, 10922, ... 32768.
    if (deep) return {0, 2 * 10922, 2 * 10922 + 1, 65536};
    return {0, 21845, 22102, 65536};
}

// The most pixels one vector of any form holds: sixteen 8-bit pixels
// (AVX-512), sixteen of one 16-bit channel (AVX2's split form).
constexpr int kWidestVector = 16;

TEST_P(SmallWindowKernels, MatchReferenceOnEveryWidth) {
    const Path& path = GetParam();
    uint32_t seed = 7;
    for (int radius = path.radius_first; radius <= path.radius_last; ++radius)
        for (int height : {1, 2, 2 * radius + 1, 2 * radius + 4})
            for (int width = 1; width <= 2 * radius + 2 * kWidestVector + 3; ++width) {
                const int levels = seed % 2 == 0 ? 0 : 4;
                const FrameShape frame_spec{width, height, path.deep, int32_t(8 * (seed % 2)),
                                     seed % 3 == 0};
                const World input = RandomWorld(frame_spec, seed++, levels);
                const std::vector<int32_t> thresholds = RawThresholds(path.deep);
                RenderParams p;
                p.radius = radius;
                p.alpha = path.alpha;
                p.threshold = thresholds[seed % thresholds.size()];
                World expected = BlankLike(frame_spec);
                ReferenceRender(input, p, &expected);
                World output = BlankLike(frame_spec);
                host().faults.cpu = path.cpu;
                host().ClearRecords();
                ASSERT_EQ(host().Render(p, input.world(), &output.world()), ERR_NONE);
                ASSERT_EQ(CompareImages(expected, output), "")
                    << width << " x " << height << " radius " << radius << " levels " << levels
                    << " raw threshold " << p.threshold;
                ASSERT_EQ(host().progress_calls.size(), size_t(height));
            }
}

INSTANTIATE_TEST_SUITE_P(Paths, SmallWindowKernels, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& i) { return i.param.name; });

}  // namespace
