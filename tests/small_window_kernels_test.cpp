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
    std::string name;
    bool alpha;
    bool deep;
    CpuAnswer cpu;
    int radius_first, radius_last;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// Read from the plan's tables (effect/kernels/plan.h): every 8-bit and
// 16-bit kernel, each way the CPU-data suite may reach it (a kernel reached
// both ways once more with "Vector"), at the radius parameters of its band
// whose method runs the networks: the networks themselves, or the 3 x 3
// kernel, which runs them along its rows from AVX2 on.
std::vector<Path> NetworkPaths() {
    std::vector<Path> paths;
    for (const velliq::KernelRow& k : velliq::kKernelRows) {
        if (k.id == velliq::KernelId::kCopy ||
            (k.format != velliq::SampleFormat::k8 && k.format != velliq::SampleFormat::k16))
            continue;
        int first = 0, last = -1;
        for (int r = k.first_radius; r <= k.last_radius && r <= 255; ++r) {
            const velliq::MethodRow* m = velliq::MethodRowOf(k.id, r);
            if (m->method != velliq::Method::kNetworks && m->method != velliq::Method::kRadiusOne)
                continue;
            if (last < first) first = r;
            last = r;
        }
        if (last < first) continue;
        const bool deep = k.format == velliq::SampleFormat::k16;
        const bool alpha = k.alpha == velliq::Match::kYes;
        if (k.vector != velliq::Match::kYes)
            paths.push_back({k.name, alpha, deep, CpuAnswer::kNo, first, last});
        if (k.vector != velliq::Match::kNo)
            paths.push_back(
                {std::string(k.name) + (k.vector == velliq::Match::kAny ? "Vector" : ""), alpha,
                 deep, CpuAnswer::kYes, first, last});
    }
    return paths;
}
const std::vector<Path> kPaths = NetworkPaths();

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
                const FrameShape frame_shape{width, height, path.deep, int32_t(8 * (seed % 2)),
                                             seed % 3 == 0};
                const World input = RandomWorld(frame_shape, seed++, levels);
                const std::vector<int32_t> thresholds = RawThresholds(path.deep);
                RenderParams p;
                p.radius = radius;
                p.alpha = path.alpha;
                p.threshold = thresholds[seed % thresholds.size()];
                World expected = BlankLike(frame_shape);
                ReferenceRender(input, p, &expected);
                World output = BlankLike(frame_shape);
                host().faults.cpu = path.cpu;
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
