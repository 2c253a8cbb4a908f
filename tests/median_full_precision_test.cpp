// Full-precision frames (full-range 16-bit and 32-bit float) through the
// extended render command: every kernel against a plain reference written
// here (sort each clipped window), the float rules over NaN, infinities,
// signed zeros, denormals and very large values, the thresholds, handle
// refusals and stops, bands on threads, and the extension's records.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effect/boundary/vx_precision.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/plan.h"
#include "tests/support/fixture.h"
#include "vxhost/world.h"

namespace velliq_test {
namespace {

using vxhost::Format;
using vxhost::World;

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Channel c (0 alpha, 1 red, 2 green, 3 blue) of pixel (x, y), as a double
// (exact for both formats), and its raw bits.
double Sample(const World& w, int32_t x, int32_t y, int c) {
    if (w.format() == Format::kFloat) return (&w.pxf(x, y).alpha)[c];
    return (&w.px16(x, y).alpha)[c];
}
uint32_t SampleBits(const World& w, int32_t x, int32_t y, int c) {
    if (w.format() == Format::kFloat) return Bits((&w.pxf(x, y).alpha)[c]);
    return (&w.px16(x, y).alpha)[c];
}
void SetSample(World* w, int32_t x, int32_t y, int c, double v) {
    if (w->format() == Format::kFloat)
        (&w->pxf(x, y).alpha)[c] = static_cast<float>(v);
    else
        (&w->px16(x, y).alpha)[c] = static_cast<uint16_t>(v);
}

// The reference, as plainly as it can be put: per pixel and channel, the
// clipped window's samples that are not NaN, sorted, and the one at n / 2;
// the colour replaced when the largest colour difference exceeds the
// threshold (a NaN sample differing by more than any threshold, equal
// samples by 0), alpha by its own test; a NaN median (a window of NaN only)
// leaves the sample as it was. `kept` marks the samples left as they were.
struct Reference {
    World out;
    std::vector<bool> kept;  // 4 per pixel
};

Reference ReferenceOf(const World& in, int32_t radius, double thr, bool alpha) {
    Reference ref{in, std::vector<bool>(size_t(in.width()) * in.height() * 4, true)};
    const int32_t W = in.width(), H = in.height();
    auto difference = [](double s, double m) {
        if (std::isnan(s)) return std::numeric_limits<double>::infinity();
        if (s == m) return 0.0;
        return std::fabs(s - m);
    };
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            double median[4];
            for (int c = 0; c < 4; ++c) {
                std::vector<double> v;
                for (int32_t wy = std::max(0, y - radius); wy <= std::min(H - 1, y + radius); ++wy)
                    for (int32_t wx = std::max(0, x - radius); wx <= std::min(W - 1, x + radius);
                         ++wx)
                        if (!std::isnan(Sample(in, wx, wy, c))) v.push_back(Sample(in, wx, wy, c));
                std::sort(v.begin(), v.end());
                median[c] = v.empty() ? std::nan("") : v[v.size() / 2];
            }
            double d = 0;
            for (int c = 1; c <= 3; ++c)
                d = std::max(d, difference(Sample(in, x, y, c), median[c]));
            for (int c = alpha ? 0 : 1; c < 4; ++c) {
                const bool test = c == 0 ? difference(Sample(in, x, y, 0), median[0]) > thr
                                         : d > thr;
                if (test && !std::isnan(median[c])) {
                    SetSample(&ref.out, x, y, c, median[c]);
                    ref.kept[(size_t(y) * W + x) * 4 + c] = false;
                }
            }
        }
    return ref;
}

// "" when `got` matches the reference: kept samples bit for bit, replaced
// ones by value (a replaced zero may carry either sign).
std::string Compare(const Reference& ref, const World& in, const World& got) {
    for (int32_t y = 0; y < got.height(); ++y)
        for (int32_t x = 0; x < got.width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const bool kept = ref.kept[(size_t(y) * got.width() + x) * 4 + c];
                const bool same = kept
                                      ? SampleBits(got, x, y, c) == SampleBits(in, x, y, c)
                                      : (SampleBits(got, x, y, c) == SampleBits(ref.out, x, y, c) ||
                                         Sample(got, x, y, c) == Sample(ref.out, x, y, c));
                if (!same)
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                           std::to_string(c) + (kept ? " (kept)" : " (replaced)") + ": expected " +
                           std::to_string(Sample(kept ? in : ref.out, x, y, c)) + ", got " +
                           std::to_string(Sample(got, x, y, c));
            }
    return "";
}

// The thresholds on each format's scale, for a raw 16.16 value 0..65536.
double FloatThreshold(int32_t raw) { return raw / 65536.0; }
double Full16Threshold(int32_t raw) { return std::floor(raw * 65535.0 / 65536.0 + 0.5); }

// Few levels, so that windows hold equal samples and differences meet the
// threshold exactly; or the full range.
World NoiseWorld(Format format, int32_t w, int32_t h, uint32_t seed, int pad = 0,
                 bool bottom_up = false) {
    World world(w, h, format, pad, bottom_up);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const uint32_t r = rng();
                if (format == Format::kFloat)
                    SetSample(&world, x, y, c, (r % 9) * 0.125 - 0.25);
                else
                    SetSample(&world, x, y, c, (seed & 1) ? r % 65536 : (r % 7) * 9362 + 3);
            }
    return world;
}

class FullPrecision : public EffectTest {
protected:
    VxErr Render(const World& in, World* out, int32_t radius, int32_t threshold, bool alpha,
                 int32_t threads = 1) {
        vxhost::RenderParams p;
        p.radius = radius;
        p.threshold = threshold;
        p.alpha = alpha;
        p.threads = threads;
        return host().Render(p, in.world(), &out->world());
    }
    void ExpectMatches(const World& in, int32_t radius, int32_t threshold, bool alpha,
                       const std::string& what) {
        World out(in.width(), in.height(), in.format(), 12);
        out.Fill(0x5C);
        ASSERT_EQ(Render(in, &out, radius, threshold, alpha), ERR_NONE) << what;
        const double thr = in.format() == Format::kFloat ? FloatThreshold(threshold)
                                                         : Full16Threshold(threshold);
        EXPECT_EQ(Compare(ReferenceOf(in, radius, thr, alpha), in, out), "") << what;
        // Row padding untouched.
        const int64_t row = int64_t(in.width()) * World::PixelBytesOf(in.format());
        for (int32_t y = 0; y < out.height(); ++y)
            for (int b = 0; b < 12; ++b) ASSERT_EQ(out.row(y)[row + b], 0x5C) << what;
    }
};

TEST_F(FullPrecision, ModuleAnswersBothFormats) {
    EXPECT_EQ(host().ExtendedFormats(), VX_EXT_FORMAT_FULL16 | VX_EXT_FORMAT_FLOAT);
}

// A record that is not ours is neither read further nor written, and the
// render command with it touches nothing.
TEST_F(FullPrecision, ForeignRecordsAreLeftAlone) {
    const vxhost::Module& module = host().module();
    VxExtFormats formats{VX_EXT_MAGIC + 1, sizeof(VxExtFormats), 0};
    EXPECT_EQ(module.entry()(CMD_EXT_FORMATS, &host().in, &host().out, nullptr, nullptr, &formats),
              ERR_NONE);
    EXPECT_EQ(formats.formats, 0u);
    VxExtFormats short_record{VX_EXT_MAGIC, 8, 0};
    EXPECT_EQ(
        module.entry()(CMD_EXT_FORMATS, &host().in, &host().out, nullptr, nullptr, &short_record),
        ERR_NONE);
    EXPECT_EQ(short_record.formats, 0u);
    EXPECT_EQ(module.entry()(CMD_EXT_FORMATS, &host().in, &host().out, nullptr, nullptr, nullptr),
              ERR_NONE);
    EXPECT_EQ(module.entry()(CMD_EXT_RENDER, &host().in, &host().out, nullptr, nullptr, nullptr),
              ERR_NONE);
    EXPECT_EQ(host().handle_requests, 0);
}

// An 8-bit or deep world sent through the extended command is not taken:
// those formats keep their own command.
TEST_F(FullPrecision, ClassicWorldsAreNotTakenByTheExtendedCommand) {
    World in = NoiseWorld(Format::kDeep, 5, 4, 3);
    World out(5, 4, Format::kDeep);
    ParamDef params[4]{};
    params[0].u.layer = in.world();
    params[1].u.slider.value = 2;
    ParamDef* array[4] = {&params[0], &params[1], &params[2], &params[3]};
    VxExtRender record{VX_EXT_MAGIC, sizeof(VxExtRender), 0};
    EXPECT_EQ(host().module().entry()(CMD_EXT_RENDER, &host().in, &host().out, array, &out.world(),
                                      &record),
              ERR_NONE);
    EXPECT_EQ(record.accepted, 0u);
    EXPECT_EQ(host().handle_requests, 0);
}

// Every width up to two vectors of 16 lanes and three more, odd and even
// heights, alpha on and off, radii from 1 (clipped, no zero border) to the
// largest, in both formats against the reference.
TEST_F(FullPrecision, MatchesReferenceAtEveryWidth) {
    for (Format format : {Format::kFull16, Format::kFloat})
        for (int32_t h : {1, 3, 4, 7})
            for (int32_t w = 1; w <= 35; ++w)
                for (bool alpha : {false, true})
                    for (int32_t radius : {1, 2, 5, 12, 255}) {
                        const World in = NoiseWorld(format, w, h,
                                                    uint32_t(w * 31 + h * 7 + radius));
                        ExpectMatches(in, radius, radius == 2 ? 0x2000 : 0, alpha,
                                      std::string(format == Format::kFloat ? "float" : "full16") +
                                          " " + std::to_string(w) + "x" + std::to_string(h) +
                                          " radius " + std::to_string(radius) +
                                          (alpha ? " alpha" : ""));
                        if (HasFatalFailure()) return;
                    }
}

// Full 16-bit at the full range, bottom-up input, thresholds across the scale.
TEST_F(FullPrecision, Full16FullRangeAndThresholds) {
    for (int32_t threshold : {0, 1, 2, 3, 0x100, 0x8000, 0xFFFF, 0x10000})
        for (bool alpha : {false, true}) {
            const World in = NoiseWorld(Format::kFull16, 19, 9, 5, 0, true);
            ExpectMatches(in, 2, threshold, alpha, "threshold " + std::to_string(threshold));
        }
}

// The threshold in units: a difference equal to it keeps the pixel, one unit
// (full 16-bit) or one float step above replaces it.
TEST_F(FullPrecision, DifferenceEqualToThresholdKeeps) {
    struct Case {
        Format format;
        int32_t raw;
        double below_or_equal, above;
    };
    const Case cases[] = {
        {Format::kFull16, 0x10000 / 4, 16384, 16385},  // (16384 * 65535 + 32768) >> 16 = 16384
        {Format::kFull16, 1, 1, 2},                    // the smallest threshold is one unit
        {Format::kFull16, 3, 3, 4},
        {Format::kFloat, 0x4000, 0.25, std::nextafter(0.25f, 1.0f)},
        {Format::kFloat, 0x10000, 1.0, std::nextafter(1.0f, 2.0f)},
    };
    for (const Case& k : cases)
        for (double diff : {k.below_or_equal, k.above}) {
            // A bright pixel at the centre of a 3 x 3 field of `base`.
            World in(3, 3, k.format);
            const double base = k.format == Format::kFloat ? 0.0 : 1000;
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 3; ++x)
                    for (int c = 0; c < 4; ++c) SetSample(&in, x, y, c, base);
            SetSample(&in, 1, 1, 2, base + diff);
            World out(3, 3, k.format);
            ASSERT_EQ(Render(in, &out, 1, k.raw, false), ERR_NONE);
            const bool replaced = diff == k.above;
            EXPECT_EQ(Sample(out, 1, 1, 2), replaced ? base : base + diff)
                << "raw " << k.raw << " difference " << diff;
        }
}

// The float rules over the values a renderer or a sensor plate brings.
TEST_F(FullPrecision, FloatSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min();
    const std::vector<std::vector<float>> palettes = {
        {nan, 0.5f, 0.25f, 1.0f},
        {inf, -inf, 0.0f, -0.0f, 0.5f},
        {-0.0f, 0.0f},
        {denormal, -denormal, 0.0f, 3 * denormal, std::numeric_limits<float>::min()},
        {3.0e38f, -3.0e38f, 1.0e30f, 4.0f, nan},
        {nan, nan, nan, 0.0f},
        {nan},
    };
    std::mt19937 rng(77);
    for (size_t p = 0; p < palettes.size(); ++p)
        for (int32_t radius : {1, 2, 5, 12})
            for (bool alpha : {false, true})
                for (int32_t threshold : {0, 0x1999, 0x10000}) {
                    World in(13, 7, Format::kFloat);
                    for (int32_t y = 0; y < 7; ++y)
                        for (int32_t x = 0; x < 13; ++x)
                            for (int c = 0; c < 4; ++c)
                                (&in.pxf(x, y).alpha)[c] = palettes[p][rng() % palettes[p].size()];
                    ExpectMatches(in, radius, threshold, alpha,
                                  "palette " + std::to_string(p) + " radius " +
                                      std::to_string(radius) + " threshold " +
                                      std::to_string(threshold) + (alpha ? " alpha" : ""));
                }
}

// Hand-checked windows: a NaN is replaced by its window's other samples'
// median even under the largest threshold; a window of NaN stays NaN with
// its own bits; infinities order at the ends; an even count takes the
// upper median.
TEST_F(FullPrecision, FloatRulesByHand) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    World in(2, 1, Format::kFloat);
    in.pxf(0, 0) = PixelF32{0.0f, nan, -inf, 2.0f};
    in.pxf(1, 0) = PixelF32{0.0f, 0.75f, inf, 3.0f};
    World out(2, 1, Format::kFloat);
    ASSERT_EQ(Render(in, &out, 1, 0x10000, false), ERR_NONE);
    EXPECT_EQ(out.pxf(0, 0).red, 0.75f);              // the NaN's window's other sample
    EXPECT_EQ(out.pxf(0, 0).green, inf);              // upper of {-inf, +inf}
    EXPECT_EQ(out.pxf(0, 0).blue, 3.0f);              // upper of {2, 3}
    EXPECT_EQ(Bits(out.pxf(1, 0).red), Bits(0.75f));  // difference 0: kept

    World all_nan(1, 2, Format::kFloat);
    const uint32_t payload = 0x7FC01234u;
    float odd_nan;
    std::memcpy(&odd_nan, &payload, 4);
    all_nan.pxf(0, 0) = PixelF32{odd_nan, odd_nan, 0.5f, 0.5f};
    all_nan.pxf(0, 1) = PixelF32{nan, nan, 0.5f, 0.5f};
    World out2(1, 2, Format::kFloat);
    ASSERT_EQ(Render(all_nan, &out2, 1, 0, true), ERR_NONE);
    EXPECT_EQ(Bits(out2.pxf(0, 0).red), payload);
    EXPECT_EQ(Bits(out2.pxf(0, 0).alpha), payload);
}

// Every handle refused, alone and with all later ones, and a stop after each
// row: the documented code, nothing written, no handle left, no progress
// after the stop. Through the networks (radius 2: the row tables, and for
// float the NaN counts of the window's columns) and the histograms (radius
// 7: the row tables and the counts, and for float the rank tables, the
// ranked frame and its row table).
TEST_F(FullPrecision, EveryRefusalAndEveryStop) {
    struct Case {
        Format format;
        int32_t radius;
        int64_t handles;
    };
    // Where the rank tiles serve (radius 7 of float frames, where the
    // processor has AVX-512), the row tables and the tiles' memory: a refusal
    // of the tiles' memory alone renders by the frame-wide ranks.
    const bool tiles = velliq::MethodRowOf(velliq::KernelId::kMedianFloatRGB, 7,
                                           velliq::RenderIsa(true))
                           ->method == velliq::Method::kRankTiles;
    const Case cases[] = {{Format::kFull16, 2, 2},
                          {Format::kFloat, 2, 3},
                          {Format::kFull16, 7, 3},
                          {Format::kFloat, 7, tiles ? 3 : 5}};
    for (const Case& k : cases)
        for (bool alpha : {false, true}) {
            const Format format = k.format;
            const int32_t radius = k.radius;
            const World in = NoiseWorld(format, 7, 5, 11, 0, true);
            World expected(7, 5, format, 8);
            expected.Fill(0xA7);  // padding as the blank outputs below hold it
            ASSERT_EQ(Render(in, &expected, radius, 0, alpha), ERR_NONE);
            const int64_t requests = host().handle_requests;
            EXPECT_EQ(requests, k.handles);
            const size_t alive = host().live_handles();
            const bool tiled = tiles && format == Format::kFloat && radius == 7;
            for (int64_t n = 1; n <= requests; ++n)
                for (bool later : {false, true}) {
                    World out(7, 5, format, 8);
                    out.Fill(0xA7);
                    const World blank = out;
                    host().faults = vxhost::Faults{};
                    host().faults.refuse_handle = n;
                    host().faults.refuse_handles_after = later;
                    if (tiled && n == requests) {
                        // The tiles' memory refused: the frame-wide ranks
                        // render, unless their handles are refused too.
                        EXPECT_EQ(Render(in, &out, radius, 0, alpha),
                                  later ? ERR_OUT_OF_MEMORY : ERR_NONE);
                        EXPECT_TRUE(out.storage() == (later ? blank : expected).storage()) << n;
                        EXPECT_EQ(host().live_handles(), alive) << n;
                        continue;
                    }
                    EXPECT_EQ(Render(in, &out, radius, 0, alpha), ERR_OUT_OF_MEMORY) << n;
                    EXPECT_EQ(host().handle_requests, requests) << n;
                    EXPECT_TRUE(out.storage() == blank.storage()) << n;
                    EXPECT_TRUE(host().progress_calls.empty()) << n;
                    EXPECT_EQ(host().live_handles(), alive) << n;
                }
            for (int32_t row = 0; row < 5; ++row) {
                World out(7, 5, format, 8);
                out.Fill(0xA7);
                const World blank = out;
                host().faults = vxhost::Faults{};
                host().faults.stop_after_row = row;
                EXPECT_EQ(Render(in, &out, radius, 0, alpha), host().faults.stop_code) << row;
                EXPECT_EQ(host().progress_calls.size(), size_t(row) + 1);
                for (int32_t y = 0; y < 5; ++y) {
                    const int64_t bytes = 7 * World::PixelBytesOf(format) + 8;
                    const World& want = y <= row ? expected : blank;
                    EXPECT_EQ(std::memcmp(out.row(y), want.row(y), size_t(bytes)), 0)
                        << "stop after " << row << ", row " << y;
                }
                EXPECT_EQ(host().live_handles(), alive);
            }
            host().faults = vxhost::Faults{};
        }
}

// The host's answer about vector code changes nothing in the output: SSE2
// where it says no, the widest form where it says yes, at the networks'
// radii and the histograms', on frames with NaN in a few windows.
TEST_F(FullPrecision, VectorPermissionGivesTheSameOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (Format format : {Format::kFull16, Format::kFloat})
        for (int32_t radius : {1, 2, 3, 4, 5, 6})
            for (bool alpha : {false, true}) {
                World in = NoiseWorld(format, 37, 15, uint32_t(radius * 5 + 1));
                if (format == Format::kFloat) {
                    in.pxf(20, 7).green = nan;
                    in.pxf(3, 0).alpha = nan;
                }
                World yes(37, 15, format), no(37, 15, format);
                host().faults.cpu = vxhost::CpuAnswer::kYes;
                ASSERT_EQ(Render(in, &yes, radius, 0x1000, alpha), ERR_NONE);
                host().faults.cpu = vxhost::CpuAnswer::kNo;
                ASSERT_EQ(Render(in, &no, radius, 0x1000, alpha), ERR_NONE);
                host().faults = vxhost::Faults{};
                EXPECT_TRUE(yes.storage() == no.storage()) << "radius " << radius;
                const double thr = format == Format::kFloat ? FloatThreshold(0x1000)
                                                            : Full16Threshold(0x1000);
                EXPECT_EQ(Compare(ReferenceOf(in, radius, thr, alpha), in, yes), "")
                    << "radius " << radius;
            }
}

// Radius 0 copies through the host, whatever the format.
TEST_F(FullPrecision, RadiusZeroCopies) {
    for (Format format : {Format::kFull16, Format::kFloat}) {
        const World in = NoiseWorld(format, 6, 3, 9);
        World out(6, 3, format);
        ASSERT_EQ(Render(in, &out, 0, 0, true), ERR_NONE);
        EXPECT_EQ(host().world_copies, 1);
        EXPECT_TRUE(out.storage() == in.storage());
    }
}

// Bands on threads give the single command's output bit for bit.
TEST_F(FullPrecision, BandsOnThreadsMatchOneCommand) {
    host().band_limits = vxhost::BandLimits{1, 1, false, 2, 1};
    for (Format format : {Format::kFull16, Format::kFloat})
        for (int32_t radius : {1, 3, 9}) {
            const World in = NoiseWorld(format, 23, 41, 13);
            World one(23, 41, format), many(23, 41, format);
            ASSERT_EQ(Render(in, &one, radius, 0x800, true, 1), ERR_NONE);
            ASSERT_EQ(Render(in, &many, radius, 0x800, true, 4), ERR_NONE);
            EXPECT_GT(host().last_render().bands, 1);
            EXPECT_TRUE(one.storage() == many.storage()) << "radius " << radius;
        }
}

}  // namespace
}  // namespace velliq_test
