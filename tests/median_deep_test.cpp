// The 16-bit kernels, MedianDeepRGB (checkbox off) and MedianDeepRGBA
// (checkbox on), rendered through the module and checked pixel for pixel
// against the brute-force reference: random frames and layouts, threshold and
// radius edges, alpha decided apart from colour, channel values above 32768,
// the static counters reused from one render to the next, and every failure
// path.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/filter_model.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using vxhost::RenderParams;
using vxhost::World;

constexpr VxErr kStopCode = 1313;

std::string Describe(const FrameShape& s, const RenderParams& p) {
    std::ostringstream o;
    o << s.width << "x" << s.height << (s.bottom_up ? " bottom-up" : "") << " pad " << s.pad_bytes
      << ", radius " << p.radius << ", T " << p.threshold << ", alpha " << p.alpha
      << ", downsample " << p.downsample_x.num << "/" << p.downsample_x.den << " x "
      << p.downsample_y.num << "/" << p.downsample_y.den;
    return o.str();
}

// The bytes of a world's storage that lie outside its image (row padding and
// the slack after the last row) all still hold `fill`.
bool OnlyImageWritten(const World& w, uint8_t fill) {
    std::vector<bool> image(w.storage().size(), false);
    const int64_t row_bytes = int64_t(std::max(w.width(), 0)) * 8;
    for (int32_t y = 0; y < w.height(); ++y) {
        const int64_t start = w.row(y) - w.storage().data();
        for (int64_t b = 0; b < row_bytes; ++b) image[size_t(start + b)] = true;
    }
    for (size_t i = 0; i < image.size(); ++i)
        if (!image[i] && w.storage()[i] != fill) return false;
    return true;
}

// Channel c of a 16-bit pixel: 0 alpha, 1 red, 2 green, 3 blue.
uint16_t& Channel(Pixel16& p, int c) {
    uint16_t* v[4] = {&p.alpha, &p.red, &p.green, &p.blue};
    return *v[c];
}

class DeepTest : public EffectTest {
protected:
    // Renders `input` into a fresh output of layout `out_shape` and checks what
    // every successful render must show: ERR_NONE, two row-table handles of
    // H x 8 bytes (and, at the radii the rank tiles serve, their working
    // memory after them), one progress report per row in order, only image
    // bytes written. Returns the difference from `expected` ("" when equal).
    std::string RenderMatches(const World& input, const RenderParams& p,
                              const FrameShape& out_shape, const World& expected) {
        World output = BlankLike(out_shape);
        const VxErr err = host().Render(p, input.world(), &output.world());
        if (err != ERR_NONE) return "render returned " + std::to_string(err);
        const uint64_t table = uint64_t(std::max(out_shape.height, 0)) * 8;
        std::vector<uint64_t> handles{table, table};
        const int32_t radius = velliq::WalkRadius(
            velliq::EffectiveRadius(p.radius, p.downsample_x, p.downsample_y), out_shape.width,
            out_shape.height);
        // The host answers the vector query as the processor does: permitted.
        if (out_shape.width > 0 && out_shape.height > 0 &&
            velliq::DeepWideMethodServes(radius, velliq::RenderIsa(true)))
            handles.push_back(
                uint64_t(velliq::DeepRankTilesBytes(out_shape.width, out_shape.height, radius)));
        if (host().handle_request_sizes != handles)
            return "the render did not ask for exactly the row tables and the tiles' memory";
        if (host().progress_calls.size() != size_t(std::max(out_shape.height, 0)))
            return "progress was not reported once per row";
        for (size_t i = 0; i < host().progress_calls.size(); ++i)
            if (host().progress_calls[i].current != int32_t(i) ||
                host().progress_calls[i].total != out_shape.height)
                return "progress out of order at row " + std::to_string(i);
        if (!OnlyImageWritten(output, 0xEE)) return "bytes outside the image were written";
        return CompareImages(expected, output);
    }

    // Against the brute-force reference.
    std::string MatchesReference(const World& input, const RenderParams& p,
                                 const FrameShape& out_shape) {
        World expected(input.width(), input.height(), true);
        ReferenceRender(input, p, &expected);
        return RenderMatches(input, p, out_shape, expected);
    }
};

FrameShape Deep(int32_t w, int32_t h, int32_t pad = 0, bool bottom_up = false) {
    return FrameShape{w, h, true, pad, bottom_up};
}

// Every channel near one base value, so that differences of 0..3 are common
// and the threshold's lowest steps decide pixels.
World NearlyFlat(const FrameShape& s, uint32_t seed, int base) {
    World w(s.width, s.height, true, s.pad_bytes, s.bottom_up);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x)
            for (int c = 0; c < 4; ++c) Channel(w.px16(x, y), c) = uint16_t(base + rng() % 4);
    return w;
}

// ---- Random frames against the reference -----------------------------------

TEST_F(DeepTest, RandomFramesMatchReference) {
    std::mt19937 rng(20261222);
    const int32_t thresholds[] = {0, 1, 2, 3, 5, 129, 4097, 30000, 65535, 65536};
    for (int round = 0; round < 160; ++round) {
        const int32_t w = 1 + int32_t(rng() % 30), h = 1 + int32_t(rng() % 30);
        const bool alpha = round % 2 == 1;
        RenderParams p;
        p.radius = 1 + int32_t(rng() % (round % 5 == 0 ? 40 : 6));
        p.threshold = thresholds[rng() % 10];
        p.alpha = alpha;
        const FrameShape in_shape = Deep(w, h, round % 3 == 0 ? 8 : 0, round % 4 == 1);
        const FrameShape out_shape = Deep(w, h, round % 5 == 2 ? 2 : 0, round % 7 == 3);
        // Full range, few levels (many ties), or nearly flat (small differences).
        const int kind = int(rng() % 3);
        const World input = kind == 2 ? NearlyFlat(in_shape, rng(), 20000)
                                      : RandomWorld(in_shape, rng(), kind == 1 ? 4 : 0);
        EXPECT_EQ(MatchesReference(input, p, out_shape), "") << Describe(in_shape, p);
    }
}

// Named shapes, radii and thresholds, each with the checkbox off and on.
struct DeepCase {
    const char* name;
    int32_t width, height, radius, threshold;
    int levels;  // 0: full range; > 0: that many levels; -1: nearly flat
    VxRatio down_x = {1, 1};
    VxRatio down_y = {1, 1};
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepCaseTest : public DeepTest,
                     public ::testing::WithParamInterface<std::tuple<DeepCase, bool>> {};

TEST_P(DeepCaseTest, MatchesReference) {
    const DeepCase& c = std::get<0>(GetParam());
    RenderParams p;
    p.radius = c.radius;
    p.threshold = c.threshold;
    p.alpha = std::get<1>(GetParam());
    p.downsample_x = c.down_x;
    p.downsample_y = c.down_y;
    const FrameShape shape = Deep(c.width, c.height);
    for (uint32_t seed : {1u, 2u, 3u}) {
        const World input = c.levels < 0 ? NearlyFlat(shape, seed, 100)
                                         : RandomWorld(shape, seed, c.levels);
        EXPECT_EQ(MatchesReference(input, p, shape), "") << Describe(shape, p) << " seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepCaseTest,
    ::testing::Combine(
        ::testing::Values(
            DeepCase{"OnePixel", 1, 1, 1, 0, 0}, DeepCase{"TwoByTwoWholeWindow", 2, 2, 1, 0, 0},
            DeepCase{"OneColumnOdd", 1, 17, 2, 0, 0}, DeepCase{"OneColumnEven", 1, 16, 1, 0, 3},
            DeepCase{"OneRow", 23, 1, 3, 0, 0},
            DeepCase{"EvenBoth", 12, 10, 1, 0, 0}, DeepCase{"OddBoth", 13, 11, 2, 0, 5},
            DeepCase{"RadiusBeyondImage", 6, 5, 40, 0, 0}, DeepCase{"Radius255", 9, 7, 255, 0, 0},
            DeepCase{"ThresholdOne", 15, 14, 1, 1, -1}, DeepCase{"ThresholdTwo", 15, 14, 1, 2, -1},
            DeepCase{"ThresholdThree", 14, 15, 2, 3, -1},
            DeepCase{"ThresholdFull", 11, 9, 3, 65536, 0},
            DeepCase{"HalfResolution", 16, 13, 3, 0, 0, {1, 2}, {1, 2}},    // R 2
            DeepCase{"MixedDownsample", 16, 13, 4, 9, 3, {1, 2}, {1, 4}},   // R 2 (1.5)
            DeepCase{"QuarterResolution", 10, 9, 1, 0, 0, {1, 4}, {1, 4}},  // R 0
            DeepCase{"FewLevelsMidThreshold", 20, 19, 2, 32768, 3}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DeepCase, bool>>& i) {
        return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_RGBA" : "_RGB");
    });

// ---- Layouts ---------------------------------------------------------------

TEST_F(DeepTest, PaddedAndBottomUpWorlds) {
    struct Layout {
        int32_t in_pad;
        bool in_bottom_up;
        int32_t out_pad;
        bool out_bottom_up;
    };
    // Pads stay even: the test's own pixel accessors need 2-byte alignment.
    const Layout layouts[] = {{16, false, 0, false}, {0, true, 0, false},  {0, false, 24, true},
                              {6, true, 2, false},   {10, false, 2, true}, {8, true, 8, true}};
    uint32_t seed = 40;
    for (const Layout& l : layouts)
        for (bool alpha : {false, true}) {
            RenderParams p;
            p.radius = 2;
            p.threshold = 5000;
            p.alpha = alpha;
            const FrameShape in_shape = Deep(11, 8, l.in_pad, l.in_bottom_up);
            const FrameShape out_shape = Deep(11, 8, l.out_pad, l.out_bottom_up);
            const World input = RandomWorld(in_shape, ++seed);
            EXPECT_EQ(MatchesReference(input, p, out_shape), "")
                << Describe(in_shape, p) << " into " << Describe(out_shape, p);
        }
}

// ---- The replacement tests at their edges ------------------------------------

// A 3 x 3 frame whose pixels all hold `base`, except the centre, which is
// `centre`. At radius 1 the centre's window is the whole frame, so its
// medians are `base` in every channel.
World Spot(const Pixel16& base, const Pixel16& centre) {
    World w(3, 3, true);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) w.px16(x, y) = base;
    w.px16(1, 1) = centre;
    return w;
}

TEST_F(DeepTest, DifferenceOfExactlyThresholdKeepsOneMoreReplaces) {
    // Raw thresholds and the thr16 they give: (T + 1) div 2.
    for (int32_t raw : {1, 2, 3, 1001, 40000, 65535, 65536}) {
        const int32_t thr = (raw + 1) / 2;
        for (int32_t extra : {0, 1}) {
            const int32_t d = thr + extra;
            // The difference sits on one colour channel, or on alpha alone.
            for (int channel = 0; channel < 4; ++channel) {
                if (d > 32768) continue;
                const Pixel16 base = {0, 0, 0, 0};
                Pixel16 centre = base;
                Channel(centre, channel) = uint16_t(d);
                const World input = Spot(base, centre);
                for (bool alpha : {false, true}) {
                    RenderParams p;
                    p.radius = 1;
                    p.threshold = raw;
                    p.alpha = alpha;
                    World expected(3, 3, true);
                    ReferenceRender(input, p, &expected);
                    // The frame really does put the centre on the edge: kept at
                    // d = thr16, replaced (if the channel is filtered) one above.
                    const bool filtered = channel != 0 || alpha;
                    ASSERT_EQ(Channel(expected.px16(1, 1), channel),
                              extra == 1 && filtered ? 0 : d);
                    EXPECT_EQ(RenderMatches(input, p, Deep(3, 3), expected), "")
                        << "T " << raw << ", difference " << d << " on channel " << channel
                        << ", alpha " << alpha;
                }
            }
        }
    }
}

TEST_F(DeepTest, AlphaIsDecidedApartFromColour) {
    struct Split {
        const char* name;
        int32_t colour_d, alpha_d;  // distances from the medians, thr16 = 700
        bool colour_replaced, alpha_replaced;
    };
    const Split splits[] = {
        {"colour within, alpha beyond", 700, 701, false, true},
        {"colour beyond, alpha within", 701, 700, true, false},
        {"both beyond", 9000, 9000, true, true},
        {"both within", 3, 699, false, false},
    };
    const Pixel16 base = {20000, 10000, 11000, 12000};
    for (const Split& s : splits) {
        Pixel16 centre = base;
        centre.alpha = uint16_t(base.alpha - s.alpha_d);
        centre.green = uint16_t(base.green + s.colour_d);
        centre.blue = uint16_t(base.blue - s.colour_d / 2);
        const World input = Spot(base, centre);
        for (bool alpha : {false, true}) {
            RenderParams p;
            p.radius = 1;
            p.threshold = 1399;  // thr16 700
            p.alpha = alpha;
            World expected(3, 3, true);
            ReferenceRender(input, p, &expected);
            const Pixel16 e = expected.px16(1, 1);
            ASSERT_EQ(e.green, s.colour_replaced ? base.green : centre.green) << s.name;
            ASSERT_EQ(e.alpha, s.alpha_replaced && alpha ? base.alpha : centre.alpha) << s.name;
            EXPECT_EQ(RenderMatches(input, p, Deep(3, 3), expected), "")
                << s.name << ", alpha " << alpha;
        }
    }
}

TEST_F(DeepTest, ConstantAlphaSurvivesEverywhere) {
    for (int32_t threshold : {0, 3000}) {
        World input = RandomWorld(Deep(17, 12), 77 + threshold);
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 17; ++x) input.px16(x, y).alpha = 31234;
        RenderParams p;
        p.radius = 3;
        p.threshold = threshold;
        p.alpha = true;
        World expected(17, 12, true);
        ReferenceRender(input, p, &expected);
        EXPECT_EQ(RenderMatches(input, p, Deep(17, 12), expected), "");
    }
}

// ---- Values above 32768 -----------------------------------------------------

TEST_F(DeepTest, FrameFullOf65535StaysInsideTheHistograms) {
    World input(9, 8, true);
    input.Fill(0xFF);
    // thr16 32766 replaces (every difference is 65535 - 32768 = 32767), 32767
    // keeps; threshold 0 replaces.
    for (int32_t threshold : {0, 65532, 65534})
        for (bool alpha : {false, true}) {
            RenderParams p;
            p.radius = 2;
            p.threshold = threshold;
            p.alpha = alpha;
            World expected(9, 8, true);
            ReferenceRender(input, p, &expected);
            const Pixel16 e = expected.px16(4, 4);
            ASSERT_EQ(e.red, threshold == 65534 ? 65535 : 32768);
            EXPECT_EQ(RenderMatches(input, p, Deep(9, 8), expected), "")
                << "T " << threshold << ", alpha " << alpha;
        }
}

TEST_F(DeepTest, ValuesAbove32768CountAs32768) {
    std::mt19937 rng(65535);
    for (int round = 0; round < 12; ++round) {
        const int32_t w = 1 + int32_t(rng() % 20), h = 1 + int32_t(rng() % 20);
        World input(w, h, true);
        // Values anywhere in 0..65535, half of them above 32768.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) Channel(input.px16(x, y), c) = uint16_t(rng());
        RenderParams p;
        p.radius = 1 + int32_t(rng() % 4);
        p.threshold = int32_t(rng() % 65537);
        p.alpha = round % 2 == 0;
        World expected(w, h, true);
        ReferenceRender(input, p, &expected);
        EXPECT_EQ(RenderMatches(input, p, Deep(w, h), expected), "") << Describe(Deep(w, h), p);
    }
}

// ---- The static counters are cleared, not trusted ----------------------------

TEST_F(DeepTest, RendersInARowShareNothingButStorage) {
    // Alternate kernels, frames of different sizes and value ranges, and a
    // render cut short after its first row (which leaves counts behind).
    struct Step {
        int32_t w, h, radius;
        bool alpha;
        int levels;
        bool stopped;
    };
    const Step steps[] = {{25, 21, 4, true, 0, false}, {12, 30, 2, false, 3, true},
                          {14, 9, 2, false, 0, false}, {20, 20, 6, true, 2, true},
                          {19, 22, 3, true, 5, false}, {8, 8, 1, false, 0, false}};
    uint32_t seed = 500;
    for (const Step& s : steps) {
        RenderParams p;
        p.radius = s.radius;
        p.alpha = s.alpha;
        const FrameShape shape = Deep(s.w, s.h);
        const World input = RandomWorld(shape, ++seed, s.levels);
        if (s.stopped) {
            host().faults.stop_after_row = 0;
            World output = BlankLike(shape);
            EXPECT_EQ(host().Render(p, input.world(), &output.world()), kStopCode);
            host().faults.stop_after_row = -1;
            continue;
        }
        EXPECT_EQ(MatchesReference(input, p, shape), "") << Describe(shape, p);
    }
}

// ---- Failures and empty frames ------------------------------------------------

TEST_F(DeepTest, RefusedHandleWritesNothing) {
    for (bool alpha : {false, true})
        for (int64_t refused : {1, 2}) {
            host().faults.refuse_handle = refused;
            RenderParams p;
            p.radius = 2;
            p.alpha = alpha;
            const World input = RandomWorld(Deep(10, 7), 9);
            World output = BlankLike(Deep(10, 7));
            const std::vector<uint8_t> before = output.storage();
            const size_t live = host().live_handles();  // the global data
            EXPECT_EQ(host().Render(p, input.world(), &output.world()), ERR_OUT_OF_MEMORY)
                << "handle " << refused << ", alpha " << alpha;
            EXPECT_EQ(host().handle_requests, 2) << "both requested before either is tested";
            EXPECT_TRUE(output.storage() == before) << "handle " << refused;
            EXPECT_TRUE(host().progress_calls.empty());
            EXPECT_EQ(host().live_handles(), live) << "the granted handle is disposed";
        }
    host().faults.refuse_handle = 0;
    // The refusals left the counters as they were; a render now is still exact.
    RenderParams p;
    p.radius = 2;
    const World input = RandomWorld(Deep(10, 7), 10);
    EXPECT_EQ(MatchesReference(input, p, Deep(10, 7)), "");
}

TEST_F(DeepTest, StopKeepsFinishedRowsOnly) {
    for (bool alpha : {false, true})
        for (int32_t stop : {0, 2}) {
            host().faults.stop_after_row = stop;
            RenderParams p;
            p.radius = 2;
            p.threshold = 300;
            p.alpha = alpha;
            const FrameShape shape = Deep(9, 7);
            const World input = RandomWorld(shape, 70 + stop);
            World expected(9, 7, true);
            ReferenceRender(input, p, &expected);
            World output = BlankLike(shape);
            const World blank = BlankLike(shape);
            const size_t live = host().live_handles();  // the global data
            EXPECT_EQ(host().Render(p, input.world(), &output.world()), kStopCode);
            ASSERT_EQ(host().progress_calls.size(), size_t(stop + 1));
            EXPECT_EQ(host().progress_calls.back().current, stop);
            EXPECT_EQ(host().live_handles(), live);
            for (int32_t y = 0; y < 7; ++y)
                for (int32_t x = 0; x < 9; ++x) {
                    const Pixel16& want = y <= stop ? expected.px16(x, y) : blank.px16(x, y);
                    const Pixel16& got = output.px16(x, y);
                    EXPECT_TRUE(want.alpha == got.alpha && want.red == got.red &&
                                want.green == got.green && want.blue == got.blue)
                        << "pixel (" << x << ", " << y << "), stop after row " << stop << ", alpha "
                        << alpha;
                }
        }
}

TEST_F(DeepTest, EmptyFrames) {
    struct Empty {
        int32_t w, h;
    };
    for (const Empty e : {Empty{0, 5}, Empty{-3, 4}, Empty{INT32_MIN, 2}, Empty{6, 0}, Empty{4, -2},
                          Empty{3, INT32_MIN}, Empty{0, 0}})
        for (bool alpha : {false, true}) {
            RenderParams p;
            p.radius = 3;
            p.alpha = alpha;
            const FrameShape shape = Deep(e.w, e.h, 8);
            const World input = RandomWorld(shape, 1);
            World output = BlankLike(shape);
            const std::vector<uint8_t> before = output.storage();
            EXPECT_EQ(host().Render(p, input.world(), &output.world()), ERR_NONE);
            EXPECT_TRUE(output.storage() == before) << e.w << "x" << e.h;
            // A row of no pixels is still a row: progress once per row.
            const size_t rows = size_t(std::max(e.h, 0));
            ASSERT_EQ(host().progress_calls.size(), rows) << e.w << "x" << e.h;
            for (size_t i = 0; i < rows; ++i) {
                EXPECT_EQ(host().progress_calls[i].current, int32_t(i));
                EXPECT_EQ(host().progress_calls[i].total, e.h);
            }
            EXPECT_EQ(host().handle_requests, 2);
        }
}

}  // namespace
}  // namespace velliq_test
