// One rule for every raw threshold a host may send. The parameter runs from 0
// to 65536 (0 to 1.0), but the value arrives as any signed 32-bit number:
// below 0 it acts as 0 (every pixel that differs from its medians is
// replaced), above 65536 as 65536. Every method, at the radii where it
// serves, on 8 and 16 bits, with alpha filtered or not and vector code
// permitted or not, must give the reference's output for each of them.
#include <cstdint>
#include <string>
#include <vector>

#include "effect/shell/dispatch.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/kernel_paths.h"
#include "tests/support/plan_cases.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

constexpr int32_t kRaws[] = {-65536, -3, 0, 1, 65536, 65537, INT32_MAX};

// Values next to each other (differences of exactly 0, 1 and 2 from a
// median), around the middle and at the top; on 16 bits also past 32768,
// which count as 32768 in a median but not in the threshold test, so that
// differences of 32768 and 32769 arise and a threshold not held to 32768
// would keep what the rule replaces.
vxhost::World PaletteWorld(int32_t width, int32_t height, bool deep, uint32_t seed) {
    const std::vector<int> palette = deep ? std::vector<int>{0,     1,     2,     32766, 32767,
                                                             32768, 32769, 65534, 65535}
                                          : std::vector<int>{0, 1, 2, 127, 128, 129, 254, 255};
    std::mt19937 rng(seed);
    vxhost::World w(width, height, deep);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v[4];
            for (int& c : v) c = palette[rng() % palette.size()];
            if (deep)
                w.px16(x, y) = Pixel16{uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]),
                                       uint16_t(v[3])};
            else
                w.px8(x, y) = Pixel8{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
        }
    return w;
}

// Every method band's first radius and the one after it, over every kernel
// (the plan's method rows): each method, and where the column histograms
// serve, also the kernel's own walk when their memory is refused.
const std::vector<int32_t> kRadii = BandStartRadii();

using ThresholdRule = EffectTest;

TEST_F(ThresholdRule, EveryMethodTakesEveryRawValueAsTheReferenceDoes) {
    uint32_t seed = 3;
    for (const bool deep : {false, true}) {
        for (const int32_t radius : kRadii) {
            // Wider than the largest window, so that every method's interior
            // and clipped borders both run.
            const vxhost::World in = PaletteWorld(23, 19, deep, seed++);
            for (const bool alpha : {false, true}) {
                for (const bool vector : {false, true}) {
                    const velliq::KernelId kernel = velliq::ChooseKernel(alpha, radius, deep,
                                                                         vector);
                    // Refusing the request after the kernel's own handles sends
                    // the 8-bit kernels from the column histograms to their own
                    // walk; elsewhere nothing is requested then.
                    for (const bool refuse_more : {false, true}) {
                        for (const int32_t raw : kRaws) {
                            vxhost::RenderParams p;
                            p.radius = radius;
                            p.alpha = alpha;
                            p.threshold = raw;
                            const std::string what = std::string(velliq::KernelName(kernel)) +
                                                     (deep ? " 16-bit" : " 8-bit") + " radius " +
                                                     std::to_string(radius) +
                                                     (alpha ? " alpha" : "") +
                                                     (vector ? " vector" : " no vector") +
                                                     (refuse_more ? " own walk" : "") + " raw " +
                                                     std::to_string(raw);
                            vxhost::World want = BlankLike({23, 19, deep});
                            ReferenceRender(in, p, &want);
                            vxhost::World out = BlankLike({23, 19, deep});
                            host().faults = vxhost::Faults{};
                            host().faults.cpu = vector ? vxhost::CpuAnswer::kYes
                                                       : vxhost::CpuAnswer::kNo;
                            if (refuse_more)
                                host().faults.refuse_handle = PathTo(kernel).handles + 1;
                            ASSERT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE) << what;
                            ASSERT_EQ(CompareImages(want, out), "") << what;
                        }
                    }
                }
            }
        }
    }
}

// The rule itself, as the reference states it: negative raw values act as 0
// and values past 65536 as 65536, on both depths; in range, halves round up.
TEST(ThresholdRuleReference, OutOfRangeValuesActAsTheNearerEnd) {
    struct Case {
        int32_t raw, thr8, thr16;
    };
    const Case kCases[] = {{INT32_MIN, 0, 0},
                           {-65536, 0, 0},
                           {-3, 0, 0},
                           {0, 0, 0},
                           {1, 0, 1},
                           {128, 0, 64},
                           {129, 1, 65},
                           {65535, 255, 32768},
                           {65536, 255, 32768},
                           {65537, 255, 32768},
                           {INT32_MAX, 255, 32768}};
    for (const Case& c : kCases) {
        EXPECT_EQ(ReferenceThreshold8(c.raw), c.thr8) << c.raw;
        EXPECT_EQ(ReferenceThreshold16(c.raw), c.thr16) << c.raw;
    }
}

// The frames above exercise the rule: at a negative threshold some colour
// and some alpha are replaced, at 1.0 and beyond 8-bit frames are kept
// whole, while 16-bit values past 32768 are still replaced there.
TEST(ThresholdRuleReference, TheFramesReachBothSidesOfTheRule) {
    for (const bool deep : {false, true}) {
        const vxhost::World in = PaletteWorld(23, 19, deep, 99);
        vxhost::RenderParams p;
        p.radius = 2;
        p.alpha = true;
        for (const int32_t raw : {-3, 65537}) {
            p.threshold = raw;
            vxhost::World out = BlankLike({23, 19, deep});
            ReferenceRender(in, p, &out);
            const bool kept = CompareImages(in, out).empty();
            EXPECT_EQ(kept, raw > 0 && !deep) << (deep ? "16-bit" : "8-bit") << " raw " << raw;
        }
    }
}

}  // namespace
}  // namespace velliq_test
