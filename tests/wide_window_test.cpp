// The 8-bit kernels where the sorting networks take over from the column
// histograms (radius 4 and 5, and 6 from AVX2 on: the plan, plan.h), through the
// module: every 8-bit histogram kernel, with the host's vector permission
// given and refused, at the radius before the networks serve, at 4 and 5,
// and at the first radius they no longer serve; on noise and on few-level
// frames whose differences sit exactly at the threshold; on widths from 1 to
// twice the widest vector plus three beyond the window and odd heights. The
// output is the reference's; the kernel asks the host for its own handles
// and, only where the histograms still serve, their working memory; progress
// comes once a row. The networks' forms against each other and the
// reference run in small_window_test, the bands in threaded_render_test.
#include <cstring>
#include <string>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/plan.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

struct KernelCase {
    const char* name;
    velliq::KernelId id;
    bool alpha;
    vxhost::CpuAnswer cpu;
    int64_t own_handles;  // the kernel's own requests
};
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

const KernelCase kKernels[] = {
    {"MedianRGB", velliq::KernelId::kMedianRGB, false, vxhost::CpuAnswer::kNo, 2},
    {"MedianRGBA", velliq::KernelId::kMedianRGBA, true, vxhost::CpuAnswer::kNo, 2},
    {"MedianRGBVector", velliq::KernelId::kMedianRGBVector, false, vxhost::CpuAnswer::kYes, 3},
    {"MedianRGBAVector", velliq::KernelId::kMedianRGBAVector, true, vxhost::CpuAnswer::kYes, 3},
};

class WideWindow : public EffectTest, public ::testing::WithParamInterface<KernelCase> {};

// 4 levels of 8 bits are 0, 85, 170 and 255: the raw thresholds 21588 and
// 21845 are 84 and 85 in channel units, so every difference of one level
// lies just past the first and exactly at the second.
constexpr int32_t kRawThresholds[] = {0, 21588, 21845, 65536};

TEST_P(WideWindow, MatchesTheReferenceWhereTheNetworksTakeOver) {
    const KernelCase& c = GetParam();
    const velliq::VectorIsa isa = velliq::RenderIsa(c.cpu == vxhost::CpuAnswer::kYes);
    // The widest vector holds 16 pixels.
    constexpr int32_t kWidest = 16;
    uint32_t seed = 1;
    for (int32_t radius : {3, 4, 5, 6, 7}) {
        const bool networks = velliq::MethodRowOf(c.id, radius, isa)->method ==
                              velliq::Method::kNetworks;
        const int32_t most_width = 2 * radius + 2 * kWidest + 3;
        for (int32_t width = 1; width <= most_width; width += (width < 2 * radius + 2 ? 1 : 3))
            for (int32_t height : {1, radius, 2 * radius + 1, 2 * radius + 6}) {
                const int32_t odd_height = height | 1;
                const int levels = (seed & 1) ? 4 : 0;
                const vxhost::World in = RandomWorld({width, odd_height, false}, seed, levels);
                vxhost::RenderParams p;
                p.radius = radius;
                p.alpha = c.alpha;
                p.threshold = kRawThresholds[seed % 4];
                ++seed;
                vxhost::World want = BlankLike({width, odd_height, false, 12}, 0xC3);
                ReferenceRender(in, p, &want);
                vxhost::World out = BlankLike({width, odd_height, false, 12}, 0xC3);
                host().faults = vxhost::Faults{};
                host().faults.cpu = c.cpu;
                const std::string what = std::to_string(width) + "x" + std::to_string(odd_height) +
                                         " r" + std::to_string(radius) + " thr " +
                                         std::to_string(p.threshold) +
                                         (levels > 0 ? " few-level" : " noise");
                ASSERT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE) << what;
                ASSERT_TRUE(want.storage() == out.storage())
                    << what << ": " << CompareImages(want, out);
                EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(odd_height)) << what;
                // The networks need no memory of their own; the column
                // histograms (radius 7, and 6 below AVX2) may ask for theirs.
                if (networks)
                    EXPECT_EQ(host().handle_requests, c.own_handles) << what;
                else
                    EXPECT_GE(host().handle_requests, c.own_handles) << what;
            }
    }
    host().faults = vxhost::Faults{};
}

// A stop after any row at the radii the networks serve leaves exactly the
// rows before it written, and a refusal of any of the kernel's own handles
// fails the render before a pixel is written.
TEST_P(WideWindow, StopsAndRefusalsAtTheNewRadii) {
    const KernelCase& c = GetParam();
    const int32_t W = 29, H = 11;
    const vxhost::World in = RandomWorld({W, H, false}, 505, 4);
    const vxhost::World blank = BlankLike({W, H, false, 12}, 0xC3);
    for (int32_t radius : {4, 5, 6}) {
        vxhost::RenderParams p;
        p.radius = radius;
        p.alpha = c.alpha;
        p.threshold = 21845;
        vxhost::World want = blank;
        ReferenceRender(in, p, &want);
        for (int32_t y = 0; y < H; ++y) {
            const std::string what = "r" + std::to_string(radius) + " stop after row " +
                                     std::to_string(y);
            host().faults = vxhost::Faults{};
            host().faults.cpu = c.cpu;
            host().faults.stop_after_row = y;
            host().faults.stop_code = 4242;
            vxhost::World out = blank;
            EXPECT_EQ(host().Render(p, in.world(), &out.world()), VxErr(4242)) << what;
            EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(y) + 1) << what;
            vxhost::World partial = blank;
            for (int32_t r = 0; r <= y; ++r) std::memcpy(partial.row(r), want.row(r), W * 4);
            EXPECT_TRUE(partial.storage() == out.storage()) << what;
        }
        for (int64_t n = 1; n <= c.own_handles; ++n) {
            const std::string what = "r" + std::to_string(radius) + " refusing handle " +
                                     std::to_string(n);
            host().faults = vxhost::Faults{};
            host().faults.cpu = c.cpu;
            host().faults.refuse_handle = n;
            vxhost::World out = blank;
            EXPECT_EQ(host().Render(p, in.world(), &out.world()), ERR_OUT_OF_MEMORY) << what;
            EXPECT_TRUE(blank.storage() == out.storage()) << what << ": the output was written";
            EXPECT_TRUE(host().progress_calls.empty()) << what;
            EXPECT_EQ(host().live_handles(), 1u) << what << ": only the global data may stay";
        }
    }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(Kernels, WideWindow, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<KernelCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace velliq_test
