// The 16-bit kernels' median search starts where the previous pixel's search
// ended, so its result depends on how far the median moves from one pixel to
// the next. These frames make it move in every way the search distinguishes:
// not at all, inside one coarse bin, a few bins up or down, far beyond the
// bins it looks at first (both ways), and against both ends of the value
// range (value 0, and the last bin, which holds 32768 alone). Every render is checked pixel for pixel against the brute-force
// reference, with alpha filtered and not.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using vxhost::RenderParams;
using vxhost::World;

// One frame recipe: the value of channel c (0 alpha .. 3 blue) at (x, y).
struct Pattern {
    const char* name;
    uint16_t (*value)(int32_t x, int32_t y, int c, std::mt19937& rng);
};

uint16_t Clamp(int64_t v) { return uint16_t(std::min<int64_t>(std::max<int64_t>(v, 0), 32768)); }

const Pattern kPatterns[] = {
    // Slow ramps with a little jitter: medians move a few values or stay.
    {"SlowRamps",
     [](int32_t x, int32_t y, int c, std::mt19937& rng) {
         return Clamp(9000 + 37 * x + 11 * y + 900 * c + int(rng() % 5));
     }},
    // Steep ramps: medians cross a coarse bin or several per pixel.
    {"SteepRamps",
     [](int32_t x, int32_t y, int c, std::mt19937& rng) {
         return Clamp(300 * x + (c == 2 ? -200 : 90) * y + int(rng() % 200));
     }},
    // Stripes of far-apart levels: medians jump thousands of values, up and
    // down, beyond the bins looked at first.
    {"FarStripes",
     [](int32_t x, int32_t y, int c, std::mt19937& rng) {
         static const uint16_t kLevels[] = {40, 31000, 2000, 26000, 12000};
         return Clamp(kLevels[(x / 3 + y / 4 + c) % 5] + int(rng() % 64));
     }},
    // Both ends of the range: values near 0, at 32768 and just below it, so
    // the search meets the first and the last bin.
    {"RangeEnds",
     [](int32_t x, int32_t y, int c, std::mt19937& rng) {
         const uint32_t r = rng();
         if ((x + 2 * y + c) % 4 == 0) return uint16_t(32768);
         if ((x + y + c) % 3 == 0) return uint16_t(r % 3);
         return uint16_t(32700 + r % 69);
     }},
    // Uniform over 0..32768: medians move anywhere.
    {"Uniform",
     [](int32_t, int32_t, int, std::mt19937& rng) {
         return uint16_t(rng() % 32769);
     }},
};

World Make(const Pattern& p, int32_t w, int32_t h, uint32_t seed) {
    World out(w, h, true);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            Pixel16& px = out.px16(x, y);
            uint16_t* ch[4] = {&px.alpha, &px.red, &px.green, &px.blue};
            for (int c = 0; c < 4; ++c) *ch[c] = p.value(x, y, c, rng);
        }
    return out;
}

class DeepSearchTest : public EffectTest,
                       public ::testing::WithParamInterface<std::tuple<Pattern, bool>> {};

TEST_P(DeepSearchTest, MatchesReferenceAtEveryRadius) {
    const Pattern& pattern = std::get<0>(GetParam());
    // Radii from the smallest window up to one holding half the frame; threshold
    // 0 shows every median, a middle one the replacement rule on top.
    for (int32_t radius : {1, 2, 3, 6})
        for (int32_t threshold : {0, 3000}) {
            RenderParams p;
            p.radius = radius;
            p.threshold = threshold;
            p.alpha = std::get<1>(GetParam());
            const World input = Make(pattern, 53, 31, uint32_t(radius * 7 + threshold));
            World expected(input.width(), input.height(), true);
            ReferenceRender(input, p, &expected);
            World output(input.width(), input.height(), true);
            ASSERT_EQ(host().Render(p, input.world(), &output.world()), ERR_NONE);
            EXPECT_EQ(CompareImages(expected, output), "")
                << pattern.name << ", radius " << radius << ", T " << threshold;
        }
}

// Windows of more than 32767 pixels take the search's 32-bit path. With a
// radius beyond the frame every window is the whole frame, so every pixel's
// medians are the frame's own, found here by sorting; at threshold 0 they are
// written everywhere (alpha too when it is filtered).
TEST_F(EffectTest, WholeFrameWindowsAboveThirtyTwoThousandPixels) {
    const int32_t w = 190, h = 180;  // 34200 pixels
    std::mt19937 rng(77);
    World input(w, h, true);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            Pixel16& px = input.px16(x, y);
            // Clustered values: counts and running sums beyond 16 bits.
            px.alpha = uint16_t(rng() % 3 == 0 ? 100 : rng() % 32769);
            px.red = uint16_t(rng() % 2 == 0 ? 20000 : 20000 + rng() % 300);
            px.green = uint16_t(rng() % 20 < 9 ? 4 : 6);  // median 6, after 15000 4s
            px.blue = uint16_t(rng() % 4 == 0 ? 5 : 32768 - rng() % 40);
        }
    uint16_t medians[4];
    for (int c = 0; c < 4; ++c) {
        std::vector<uint16_t> v;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const Pixel16& px = input.px16(x, y);
                const uint16_t ch[4] = {px.alpha, px.red, px.green, px.blue};
                v.push_back(ch[c]);
            }
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        medians[c] = v[v.size() / 2];
    }
    for (bool alpha : {false, true}) {
        RenderParams p;
        p.radius = 255;
        p.alpha = alpha;
        World output(w, h, true);
        ASSERT_EQ(host().Render(p, input.world(), &output.world()), ERR_NONE);
        int32_t wrong = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const Pixel16& o = output.px16(x, y);
                const uint16_t want_alpha = alpha ? medians[0] : input.px16(x, y).alpha;
                wrong += o.alpha != want_alpha || o.red != medians[1] || o.green != medians[2] ||
                         o.blue != medians[3];
            }
        EXPECT_EQ(wrong, 0) << "alpha " << alpha;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, DeepSearchTest,
                         ::testing::Combine(::testing::ValuesIn(kPatterns), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Pattern, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_RGBA" : "_RGB");
                         });

}  // namespace
}  // namespace velliq_test
