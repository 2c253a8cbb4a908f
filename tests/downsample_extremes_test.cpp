// Downsample factors come from the host. Extreme ones (a huge numerator, a
// zero denominator) must neither overflow the effective radius nor leave the
// kernels' arrays: they give whole-image windows, or one-pixel windows when
// the radius comes out negative.
#include <string>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

class DownsampleExtremes : public EffectTest, public ::testing::WithParamInterface<KernelPath> {};

TEST_P(DownsampleExtremes, ClampToWholeImageOrSinglePixel) {
    const KernelPath& path = GetParam();
    const FrameShape shape{9, 7, path.deep};
    const vxhost::World in = RandomWorld(shape, 11, 5);
    struct Case {
        VxRatio x, y;
        int32_t equivalent_radius;  // what the clamped radius amounts to here
    };
    const Case cases[] = {
        {{INT32_MAX, 1}, {INT32_MAX, 1}, 1000},  // far past the image
        {{1, 0}, {1, 1}, 1000},                  // infinite factor
        {{0, 0}, {0, 0}, 0},                     // not a number: one-pixel windows
        {{INT32_MIN, 1}, {INT32_MIN, 1}, 0},     // negative: one-pixel windows
    };
    for (const Case& c : cases) {
        vxhost::RenderParams p;
        p.radius = 2;  // not 1: the radius-one kernel ignores downsampling
        p.alpha = path.alpha;
        p.downsample_x = c.x;
        p.downsample_y = c.y;
        host().faults.cpu = path.cpu;
        vxhost::World out = BlankLike(shape);
        ASSERT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE);
        vxhost::RenderParams q = p;
        q.radius = c.equivalent_radius;
        q.downsample_x = q.downsample_y = {1, 1};
        vxhost::World expected = BlankLike(shape);
        ReferenceMedian(in, q, &expected);
        EXPECT_EQ(CompareImages(expected, out), "")
            << c.x.num << "/" << c.x.den << ", " << c.y.num << "/" << c.y.den;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DownsampleExtremes, ::testing::ValuesIn(HistogramKernelPaths()),
                         KernelPathName);

}  // namespace
}  // namespace velliq_test
