// Windows of more pixels than a 16-bit count holds (here up to 201 x 190),
// where a kernel's counters and sums must not wrap. Brute force cannot check
// every pixel of such a frame, so sampled pixels are checked against the
// reference and the whole frame against the kernel's twin.
#include <random>
#include <string>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

class LargeWindows : public EffectTest, public ::testing::WithParamInterface<KernelPath> {
protected:
    vxhost::World Render(const vxhost::World& in, const vxhost::RenderParams& p,
                         vxhost::CpuAnswer cpu) {
        host().faults.cpu = cpu;
        vxhost::World out = BlankLike({in.width(), in.height(), in.deep()});
        EXPECT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE);
        return out;
    }
};

TEST_P(LargeWindows, SampledPixelsMatchTheReference) {
    const KernelPath& path = GetParam();
    const FrameShape shape{200, 190, path.deep};
    const vxhost::World in = RandomWorld(shape, 23, 7);
    for (const int32_t threshold : {0, 3000}) {
        vxhost::RenderParams p;
        p.radius = 100;
        p.alpha = path.alpha;
        p.threshold = threshold;
        const vxhost::World out = Render(in, p, path.cpu);
        vxhost::World expected = BlankLike(shape);
        // Corners, edges, the centre (the largest windows) and random pixels.
        std::vector<std::pair<int, int>> at = {{0, 0},    {199, 0}, {0, 189}, {199, 189},
                                               {100, 95}, {99, 94}, {100, 0}, {0, 95}};
        std::mt19937 rng(5);
        for (int i = 0; i < 24; ++i) at.push_back({int(rng() % 200), int(rng() % 190)});
        for (const auto& xy : at) {
            ReferenceMedianAt(in, p, xy.first, xy.second, &expected);
            if (path.deep) {
                const Pixel16 e = expected.px16(xy.first, xy.second);
                const Pixel16 a = out.px16(xy.first, xy.second);
                EXPECT_TRUE(e.alpha == a.alpha && e.red == a.red && e.green == a.green &&
                            e.blue == a.blue)
                    << "pixel (" << xy.first << ", " << xy.second << ") threshold " << threshold;
            } else {
                const Pixel8 e = expected.px8(xy.first, xy.second);
                const Pixel8 a = out.px8(xy.first, xy.second);
                EXPECT_TRUE(e.alpha == a.alpha && e.red == a.red && e.green == a.green &&
                            e.blue == a.blue)
                    << "pixel (" << xy.first << ", " << xy.second << ") threshold " << threshold;
            }
        }
    }
}

// 8-bit frames only: the general kernels and their vectorised twins.
class LargeWindowTwins : public LargeWindows {};

TEST_P(LargeWindowTwins, WholeFrameMatchesTheVectorTwin) {
    const KernelPath& path = GetParam();
    const FrameShape shape{200, 190, false};
    const vxhost::World in = RandomWorld(shape, 29, 5);
    vxhost::RenderParams p;
    p.radius = 100;
    p.alpha = path.alpha;
    p.threshold = 2000;
    EXPECT_EQ(CompareImages(Render(in, p, vxhost::CpuAnswer::kNo),
                            Render(in, p, vxhost::CpuAnswer::kYes)),
              "");
}

INSTANTIATE_TEST_SUITE_P(Kernels, LargeWindowTwins,
                         ::testing::Values(KernelPath{"RGB", false, false, vxhost::CpuAnswer::kNo},
                                           KernelPath{"RGBA", true, false, vxhost::CpuAnswer::kNo}),
                         KernelPathName);

INSTANTIATE_TEST_SUITE_P(Kernels, LargeWindows, ::testing::ValuesIn(HistogramKernelPaths()),
                         KernelPathName);

}  // namespace
}  // namespace velliq_test
