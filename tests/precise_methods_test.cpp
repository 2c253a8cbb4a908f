// The full-precision methods on their own, each against the plain gather
// (which median_full_precision_test holds to a sort-the-window reference):
// the networks in every instruction form the processor has, radius 1 to 5,
// on every width from 1 to twice the widest vector plus three beyond the
// border columns and on heights that clip the window from one side, both or
// neither; the histograms (values and float ranks) at radii around the
// networks' last one and beyond; over NaN, infinities, signed zeros,
// denormals, very large values and few-level frames full of ties and of
// pixels exactly at the threshold, alpha on and off. Equal means equal bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/median_full_precision.h"
#include "effect/kernels/precise_methods.h"
#include "effect/kernels/precise_window.h"
#include "vxhost/world.h"

namespace {

using velliq::PreciseFormat;
using velliq::PreciseMethod;
using velliq::VectorIsa;
using vxhost::Format;
using vxhost::World;

std::vector<VectorIsa> Isas() {
    std::vector<VectorIsa> isas = {VectorIsa::kScalar, VectorIsa::kSse2};
    if (velliq::ProcessorHasAvx2()) isas.push_back(VectorIsa::kAvx2);
    if (velliq::ProcessorHasAvx512()) isas.push_back(VectorIsa::kAvx512);
    return isas;
}

// Handles from the heap; every one disposed is counted, so that a render
// leaving one behind is seen.
int g_live = 0;
VxHandle NewHandle(uint64_t size) {
    void** h = static_cast<void**>(std::malloc(sizeof(void*)));
    *h = std::malloc(size == 0 ? 1 : size);
    ++g_live;
    return h;
}
void* LockHandle(VxHandle h) { return *h; }
void DisposeHandle(VxHandle h) {
    std::free(*h);
    std::free(h);
    --g_live;
}
struct Progress {
    std::vector<int32_t> rows;
};
VxErr OnProgress(void* ref, int32_t current, int32_t) {
    static_cast<Progress*>(ref)->rows.push_back(current);
    return ERR_NONE;
}

World Render(const World& in, PreciseMethod method, VectorIsa isa, int32_t radius, int32_t raw,
             bool alpha) {
    World out(in.width(), in.height(), in.format(), 4);
    out.Fill(0x5C);
    VxCallbacks cb{};
    cb.new_handle = NewHandle;
    cb.lock_handle = LockHandle;
    cb.dispose_handle = DisposeHandle;
    cb.progress = OnProgress;
    Progress progress;
    velliq::KernelArgs a{};
    a.width = in.width();
    a.height = in.height();
    a.in_base = static_cast<uint8_t*>(const_cast<void*>(in.world().data));
    a.in_row_bytes = in.world().row_bytes;
    a.out_base = static_cast<uint8_t*>(out.world().data);
    a.out_row_bytes = out.world().row_bytes;
    a.radius = radius;
    a.alpha = alpha;
    a.vector_permission = 1;
    a.effect_ref = &progress;
    a.cb = &cb;
    const velliq::PreciseThresholds t = velliq::PreciseThresholdsOf(raw);
    a.thr_full16 = t.full16;
    a.thr_float = t.value;
    const PreciseFormat format = in.format() == Format::kFloat ? PreciseFormat::kFloat
                                                               : PreciseFormat::kFull16;
    EXPECT_EQ(velliq::PreciseRender(a, format, method, isa), ERR_NONE);
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(progress.rows.size(), size_t(in.height()));
    for (size_t i = 0; i < progress.rows.size(); ++i) EXPECT_EQ(progress.rows[i], int32_t(i));
    return out;
}

std::string FirstDifference(const World& want, const World& got) {
    const int64_t bytes = int64_t(want.width()) * World::PixelBytesOf(want.format());
    for (int32_t y = 0; y < want.height(); ++y)
        for (int64_t b = 0; b < bytes + 4; ++b)
            if (want.row(y)[b] != got.row(y)[b]) {
                std::ostringstream s;
                s << "byte " << b << " of row " << y << " (pixel "
                  << b / World::PixelBytesOf(want.format()) << "): expected " << int(want.row(y)[b])
                  << ", got " << int(got.row(y)[b]);
                return s.str();
            }
    return "";
}

// The samples of each palette, drawn at random per channel.
struct Palette {
    const char* name;
    Format format;
    std::vector<double> values;  // empty: uniform noise over the format's range
};

std::vector<Palette> Palettes() {
    const double inf = std::numeric_limits<float>::infinity();
    const double nan = std::numeric_limits<float>::quiet_NaN();
    const double den = std::numeric_limits<float>::denorm_min();
    return {
        {"full16 noise", Format::kFull16, {}},
        {"full16 few levels", Format::kFull16, {0, 21845, 43690, 65535}},
        {"full16 extremes", Format::kFull16, {0, 1, 32767, 32768, 32769, 65534, 65535}},
        {"float noise", Format::kFloat, {}},
        {"float few levels", Format::kFloat, {-0.25, 0.0, 0.25, 0.5, 0.75}},
        {"float specials",
         Format::kFloat,
         {inf, -inf, 0.0, -0.0, den, -den, 3 * den, 3.0e38, -3.0e38, 1.0}},
        {"float rare NaN", Format::kFloat, {0.1,  0.2,  0.3,  0.4,  0.5,  0.6,  0.7,
                                            0.8,  0.9,  1.0,  1.5,  2.0,  -1.0, 4.0,
                                            0.05, 0.15, 0.25, 0.35, 0.45, nan}},
        {"float NaN", Format::kFloat, {nan, nan, 0.5, 1.0, -inf}},
    };
}

World MakeFrame(const Palette& p, int32_t w, int32_t h, uint32_t seed) {
    World world(w, h, p.format, 4);
    world.Fill(0xA5);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const uint32_t r = rng();
                if (p.format == Format::kFloat) {
                    // Noise: -0.5 to 1.5 in 200,001 steps, so that a region
                    // holds nearly as many distinct values as samples.
                    float v = p.values.empty() ? float(int32_t(r % 200001) - 50000) / 100000.0f
                                               : float(p.values[r % p.values.size()]);
                    if (!p.values.empty() && std::isnan(v) && (r >> 16) % 2 == 0) {
                        const uint32_t bits = 0xFFC01234u;  // a negative NaN with a payload
                        std::memcpy(&v, &bits, 4);
                    }
                    (&world.pxf(x, y).alpha)[c] = v;
                } else {
                    (&world.px16(x, y).alpha)[c] = uint16_t(
                        p.values.empty() ? r % 65536 : p.values[r % p.values.size()]);
                }
            }
    return world;
}

// Raw 16.16 thresholds: 0, one that lands on the few-level frames' spacing
// exactly (0.25 on the float scale, 21845 full 16-bit), one just past it,
// and the largest.
const int32_t kThresholds[] = {0, 0x4000, 21845, 21846, 0x10000};

// The networks, each form, radius 1 to 5, against the gather.
TEST(PreciseMethods, NetworksMatchTheGatherInEveryForm) {
    constexpr int32_t kWidestVector = 8;
    for (const Palette& p : Palettes())
        for (int32_t R = 1; R <= velliq::kPreciseNetworkMaxRadius; ++R)
            for (int32_t h : {1, R + 1, 2 * R + 1, 2 * R + 4})
                for (int32_t w = 1; w <= 2 * R + 2 * kWidestVector + 3; ++w)
                    for (bool alpha : {false, true}) {
                        const int32_t raw = kThresholds[(w + h + R) % 5];
                        const World in = MakeFrame(p, w, h, uint32_t(w * 131 + h * 17 + R));
                        const World want = Render(in, PreciseMethod::kGather, VectorIsa::kScalar, R,
                                                  raw, alpha);
                        for (VectorIsa isa : Isas()) {
                            const World got = Render(in, PreciseMethod::kNetwork, isa, R, raw,
                                                     alpha);
                            ASSERT_EQ(FirstDifference(want, got), "")
                                << p.name << " " << w << "x" << h << " radius " << R << " raw "
                                << raw << (alpha ? " alpha" : "") << " isa " << int(isa);
                        }
                    }
}

// Frames wide enough for a row to run in several strips: one pixel short of
// two, a last strip just within and just past a quarter wider, and three
// strips and a tail, each form against the gather.
TEST(PreciseMethods, NetworksMatchTheGatherAcrossStrips) {
    constexpr int32_t S = velliq::kPreciseNetworkStrip;
    for (const Palette& p : Palettes())
        for (int32_t R = 1; R <= velliq::kPreciseNetworkMaxRadius; ++R)
            for (int32_t inner : {2 * S - 1, S + S / 4, S + S / 4 + 1, 3 * S + 7})
                for (bool alpha : {false, true}) {
                    const int32_t w = inner + 2 * R, h = 2 * R + 3;
                    const int32_t raw = kThresholds[(inner + R + (alpha ? 1 : 0)) % 5];
                    const World in = MakeFrame(p, w, h, uint32_t(w * 29 + R));
                    const World want = Render(in, PreciseMethod::kGather, VectorIsa::kScalar, R,
                                              raw, alpha);
                    for (VectorIsa isa : Isas()) {
                        const World got = Render(in, PreciseMethod::kNetwork, isa, R, raw, alpha);
                        ASSERT_EQ(FirstDifference(want, got), "")
                            << p.name << " " << w << "x" << h << " radius " << R << " raw " << raw
                            << (alpha ? " alpha" : "") << " isa " << int(isa);
                    }
                }
}

// The histograms at the networks' radii, around their last one and far
// beyond, against the gather.
TEST(PreciseMethods, HistogramsMatchTheGather) {
    for (const Palette& p : Palettes())
        for (int32_t R : {1, 4, 5, 6, 7, 12, 40})
            for (int32_t h : {1, 2 * R + 2, 31})
                for (int32_t w : {1, 2, 13, 2 * R + 3, 37})
                    for (bool alpha : {false, true}) {
                        const int32_t raw = kThresholds[(w + h + R + (alpha ? 1 : 0)) % 5];
                        const World in = MakeFrame(p, w, h, uint32_t(w * 7 + h * 3 + R + raw));
                        const World want = Render(in, PreciseMethod::kGather, VectorIsa::kScalar, R,
                                                  raw, alpha);
                        const World got = Render(in, PreciseMethod::kHistogram, VectorIsa::kSse2, R,
                                                 raw, alpha);
                        ASSERT_EQ(FirstDifference(want, got), "")
                            << p.name << " " << w << "x" << h << " radius " << R << " raw " << raw
                            << (alpha ? " alpha" : "");
                    }
}

// The rank tiles in every form the processor has, against the gather: radii
// from 1 to past the float regions' limit, frames of one tile and of several
// each way (tile edges on odd widths and heights), every palette.
TEST(PreciseMethods, RankTilesMatchTheGatherInEveryForm) {
    struct Shape {
        int32_t radius, width, height;
    };
    const Shape shapes[] = {{1, 1, 1},     {1, 67, 5},    {2, 130, 3},   {5, 13, 70},
                            {6, 70, 67},   {9, 129, 65},  {10, 66, 131}, {11, 3, 97},
                            {25, 141, 77}, {50, 160, 41}, {127, 61, 29}};
    for (const Palette& p : Palettes())
        for (const Shape& s : shapes)
            for (bool alpha : {false, true}) {
                const int32_t raw = kThresholds[(s.width + s.height + s.radius + alpha) % 5];
                const World in = MakeFrame(p, s.width, s.height,
                                           uint32_t(s.width * 11 + s.height * 5 + s.radius));
                const World want = Render(in, PreciseMethod::kGather, VectorIsa::kScalar, s.radius,
                                          raw, alpha);
                for (VectorIsa isa : Isas()) {
                    if (isa == VectorIsa::kScalar) continue;
                    const World got = Render(in, PreciseMethod::kRankTiles, isa, s.radius, raw,
                                             alpha);
                    ASSERT_EQ(FirstDifference(want, got), "")
                        << p.name << " " << s.width << "x" << s.height << " radius " << s.radius
                        << " raw " << raw << (alpha ? " alpha" : "") << " isa " << int(isa);
                }
            }
}

// Noise regions of more distinct values than a row of the AVX-512 form
// holds in registers (16 coarse vectors, 16,384 ranks), whose rows keep the
// window's coarse level in memory: every form gives what the SSE2 form,
// which keeps it in memory at every count and is held equal to the gather
// above, gives.
TEST(PreciseMethods, RankTilesOfManyDistinctValuesAgreeInEveryForm) {
    for (const Palette& p : Palettes()) {
        if (!p.values.empty()) continue;
        const World in = MakeFrame(p, 320, 200, 77u);
        const World first = Render(in, PreciseMethod::kRankTiles, VectorIsa::kSse2, 60, 0x800,
                                   true);
        for (VectorIsa isa : Isas()) {
            if (isa == VectorIsa::kScalar) continue;
            const World got = Render(in, PreciseMethod::kRankTiles, isa, 60, 0x800, true);
            EXPECT_EQ(FirstDifference(first, got), "") << p.name << " isa " << int(isa);
        }
    }
}

// Float ranks serve up to 65,535 distinct values a channel (the level above
// them counts NaN); one more, in one channel, and the render takes the gather,
// with the same result either way.
TEST(PreciseMethods, RanksAtAndPastTheirLimit) {
    for (int32_t distinct : {65535, 65536})
        for (bool alpha : {false, true}) {
            World in(256, 256, Format::kFloat);
            for (int32_t y = 0; y < 256; ++y)
                for (int32_t x = 0; x < 256; ++x) {
                    const int32_t i = std::min(y * 256 + x, distinct - 1);
                    in.pxf(x, y) = PixelF32{alpha ? float(i) * 0.5f : 1.0f, 0.25f,
                                            (i % 2 ? -1.0f : 1.0f) * float(i) / 65536.0f,
                                            float(x % 3)};
                }
            const World want = Render(in, PreciseMethod::kGather, VectorIsa::kScalar, 6, 0x800,
                                      alpha);
            const World got = Render(in, PreciseMethod::kHistogram, VectorIsa::kSse2, 6, 0x800,
                                     alpha);
            EXPECT_EQ(FirstDifference(want, got), "") << distinct << (alpha ? " alpha" : "");
        }
}

// Every radius picks a method that serves it.
TEST(PreciseMethods, EveryRadiusHasAMethod) {
    for (PreciseFormat format : {PreciseFormat::kFull16, PreciseFormat::kFloat})
        for (VectorIsa isa : Isas())
            for (int32_t R = 1; R <= 255; ++R) {
                const PreciseMethod m = velliq::FullPrecisionMethod(format, R, isa);
                if (m == PreciseMethod::kNetwork) {
                    EXPECT_LE(R, velliq::kPreciseNetworkMaxRadius) << R;
                }
            }
}

}  // namespace
