// The small-window networks (radius 1 to 5, 8 and 16 bits) on their own:
// every form (scalar, SSE2, AVX2 and AVX-512 where the processor has them) against a plain
// sort-the-window reference and against each other, on noise, on few-level
// frames full of ties and of pixels exactly at the threshold, on every width
// up to twice the widest vector plus three so that every tail runs, and with
// 16-bit values above 32768.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/small_window.h"
#include "tests/support/frames.h"
#include "vxhost/world.h"

namespace {

using velliq::VectorIsa;

std::vector<VectorIsa> Isas() {
    std::vector<VectorIsa> isas = {VectorIsa::kScalar, VectorIsa::kSse2};
    if (velliq::ProcessorHasAvx2()) isas.push_back(VectorIsa::kAvx2);
    if (velliq::ProcessorHasAvx512()) isas.push_back(VectorIsa::kAvx512);
    return isas;
}

using velliq::IsaName;  // the plan's names (plan.h)

// The largest radius the networks are compiled for at each depth.
int MaxRadius(bool deep) {
    return deep ? velliq::kSmallWindowMaxRadiusDeep : velliq::kSmallWindowMaxRadiusWide;
}

// The most pixels one vector of any form holds: sixteen 8-bit pixels
// (AVX-512), and sixteen of one 16-bit channel where the colour channels are
// held apart (AVX2).
int WidestVector(bool deep) {
    (void)deep;
    return 16;
}

using velliq_test::Channel;

// Sets channels 0 (alpha) .. 3 (blue) of pixel (x, y).
void Set(vxhost::World* w, int x, int y, const int v[4]) {
    if (w->deep())
        w->px16(x, y) = Pixel16{uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3])};
    else
        w->px8(x, y) = Pixel8{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
}

// The filter written out: each channel's clipped window sorted (16-bit
// values above 32768 counted as 32768), the value at n div 2 taken, and the
// replacement rule applied to the pixel's own values.
vxhost::World Expected(const vxhost::World& in, int R, int thr, bool alpha) {
    vxhost::World out = in;
    const int W = in.width(), H = in.height();
    std::vector<int> values;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int m[4], v[4];
            for (int c = 0; c < 4; ++c) {
                values.clear();
                for (int wy = std::max(0, y - R); wy <= std::min(H - 1, y + R); ++wy)
                    for (int wx = std::max(0, x - R); wx <= std::min(W - 1, x + R); ++wx)
                        values.push_back(std::min(Channel(in, wx, wy, c), in.deep() ? 32768 : 255));
                std::sort(values.begin(), values.end());
                m[c] = values[values.size() / 2];
                v[c] = Channel(in, x, y, c);
            }
            int d = 0;
            for (int c = 1; c < 4; ++c) d = std::max(d, std::abs(v[c] - m[c]));
            if (d > thr)
                for (int c = 1; c < 4; ++c) v[c] = m[c];
            if (alpha && std::abs(v[0] - m[0]) > thr) v[0] = m[0];
            Set(&out, x, y, v);
        }
    return out;
}

// Channels drawn from `palette`.
vxhost::World Frame(int W, int H, bool deep, const std::vector<int>& palette, uint32_t seed) {
    vxhost::World w(W, H, deep, /*pad_bytes=*/deep ? 8 : 12);
    std::mt19937 rng(seed);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int v[4];
            for (int& c : v) c = palette[rng() % palette.size()];
            Set(&w, x, y, v);
        }
    return w;
}
std::vector<int> Noise(bool deep) {
    std::vector<int> p(deep ? 32769 : 256);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int>(i);
    return p;
}
// Few levels, evenly spaced: many ties, and differences that are exact
// multiples of the spacing (64 or 8192), so pixels sit exactly at those
// thresholds.
std::vector<int> FewLevels(bool deep) {
    return deep ? std::vector<int>{0, 8192, 16384, 24576, 32768}
                : std::vector<int>{0, 64, 128, 192, 255};
}
// 0, 32768 and values above it, which count as 32768 in a median but not in
// the threshold test.
std::vector<int> AboveTop() { return {0, 1, 32767, 32768, 32769, 40000, 65535}; }

struct Progress {
    std::vector<int32_t> rows;
    int32_t stop_at = -1;
    VxErr code = 0;
};
VxErr OnProgress(void* ref, int32_t current, int32_t total) {
    Progress* p = static_cast<Progress*>(ref);
    EXPECT_GT(total, current);
    p->rows.push_back(current);
    return current == p->stop_at ? p->code : ERR_NONE;
}

// Renders `in` into `out` through SmallWindowRender.
VxErr Render(const vxhost::World& in, vxhost::World* out, int R, int thr, bool alpha, VectorIsa isa,
             Progress* progress) {
    std::vector<uint8_t*> in_rows, out_rows;
    for (int y = 0; y < in.height(); ++y) {
        in_rows.push_back(const_cast<uint8_t*>(in.row(y)));
        out_rows.push_back(out->row(y));
    }
    VxCallbacks cb{};
    cb.progress = OnProgress;
    velliq::SmallWindowFrame s{in.width(),      in.height(), R,   thr,
                               in.deep(),       alpha,       isa, in_rows.data(),
                               out_rows.data(), progress,    &cb};
    return velliq::SmallWindowRender(s);
}

std::string FirstDifference(const vxhost::World& a, const vxhost::World& b) {
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int c = 0; c < 4; ++c)
                if (Channel(a, x, y, c) != Channel(b, x, y, c)) {
                    std::ostringstream s;
                    s << "pixel (" << x << ", " << y << ") channel " << c << ": expected "
                      << Channel(a, x, y, c) << ", got " << Channel(b, x, y, c);
                    return s.str();
                }
    return "";
}

struct Palette {
    const char* name;
    std::vector<int> (*values)(bool deep);
};
const Palette kPalettes[] = {{"noise", Noise}, {"few levels", FewLevels}};

// Thresholds in channel units: 0, one at the few-level spacing and one past
// it, and the largest.
std::vector<int> Thresholds(bool deep) {
    return deep ? std::vector<int>{0, 8192, 8193, 32768} : std::vector<int>{0, 64, 65, 255};
}

// Every width from 1 to the widest vector's twice plus three beyond the
// border columns, on heights that clip the window from one side, from both
// and from neither.
TEST(SmallWindow, EveryFormMatchesTheReferenceOnEveryWidth) {
    for (bool deep : {false, true})
        for (int R = 1; R <= MaxRadius(deep); ++R)
            for (const Palette& palette : kPalettes)
                for (int H : {1, R, R + 1, 2 * R + 1, 2 * R + 4})
                    for (int W = 1; W <= 2 * R + 2 * WidestVector(deep) + 3; ++W) {
                        const uint32_t seed = uint32_t(W * 131 + H * 7 + R + (deep ? 1000 : 0));
                        const vxhost::World in = Frame(W, H, deep, palette.values(deep), seed);
                        const std::vector<int> thresholds = Thresholds(deep);
                        const int thr = thresholds[seed % thresholds.size()];
                        for (bool alpha : {false, true}) {
                            const vxhost::World want = Expected(in, R, thr, alpha);
                            for (VectorIsa isa : Isas()) {
                                vxhost::World out(W, H, deep, 4);
                                Progress progress;
                                ASSERT_EQ(Render(in, &out, R, thr, alpha, isa, &progress),
                                          ERR_NONE);
                                ASSERT_EQ(FirstDifference(want, out), "")
                                    << IsaName(isa) << (deep ? " 16-bit" : " 8-bit") << " R " << R
                                    << ' ' << palette.name << ' ' << W << " x " << H << " thr "
                                    << thr << (alpha ? " alpha" : "");
                            }
                        }
                    }
}

// Every threshold and both alpha settings on frames wide enough for several
// strips of the row, where the strips and the last, wider strip meet.
TEST(SmallWindow, EveryFormMatchesTheReferenceAcrossStrips) {
    for (bool deep : {false, true})
        for (int R = 1; R <= MaxRadius(deep); ++R)
            for (const Palette& palette : kPalettes)
                for (int thr : Thresholds(deep))
                    for (bool alpha : {false, true}) {
                        const int W = 96 * 3 + 2 * R + 5, H = 2 * R + 3;
                        const vxhost::World in = Frame(W, H, deep, palette.values(deep),
                                                       uint32_t(thr + R));
                        const vxhost::World want = Expected(in, R, thr, alpha);
                        for (VectorIsa isa : Isas()) {
                            vxhost::World out(W, H, deep);
                            Progress progress;
                            ASSERT_EQ(Render(in, &out, R, thr, alpha, isa, &progress), ERR_NONE);
                            ASSERT_EQ(FirstDifference(want, out), "")
                                << IsaName(isa) << (deep ? " 16-bit" : " 8-bit") << " R " << R
                                << ' ' << palette.name << " thr " << thr << (alpha ? " alpha" : "");
                        }
                    }
}

// Values above 32768 count as 32768 in the medians, while the threshold test
// still sees the pixel's own value. An even and an odd count of inner pixels:
// with an odd one the last vector of a row is moved back over its neighbour.
TEST(SmallWindow, SixteenBitValuesAboveTheTopCountAsTheTop) {
    for (int R = 1; R <= MaxRadius(true); ++R)
        for (int thr : {0, 1, 32767, 32768})
            for (bool alpha : {false, true})
                for (int W : {2 * R + 18, 2 * R + 19, 2 * R + 35, 2 * R + 37}) {
                    const int H = 2 * R + 2;
                    const vxhost::World in = Frame(W, H, true, AboveTop(), uint32_t(R * 7 + thr));
                    const vxhost::World want = Expected(in, R, thr, alpha);
                    for (VectorIsa isa : Isas()) {
                        vxhost::World out(W, H, true);
                        Progress progress;
                        ASSERT_EQ(Render(in, &out, R, thr, alpha, isa, &progress), ERR_NONE);
                        ASSERT_EQ(FirstDifference(want, out), "")
                            << IsaName(isa) << " R " << R << " thr " << thr
                            << (alpha ? " alpha" : "") << " W " << W;
                    }
                }
}

// The pixels within R of the left and right edges, on rows whose window
// holds every row and on those clipped at the top or bottom: frames from
// exactly the window's width, where both edges share all their columns, to
// where they share none, with every threshold of each palette, both alpha
// settings and, at 16 bits, values above 32768 (a difference of 32767 from a
// median held to 32768 sits exactly at the threshold 32767).
TEST(SmallWindow, EdgePixelsMatchTheReference) {
    struct Case {
        const char* name;
        bool deep;
        std::vector<int> palette;
        std::vector<int> thresholds;
    };
    const Case cases[] = {
        {"8-bit noise", false, Noise(false), Thresholds(false)},
        {"8-bit few levels", false, FewLevels(false), Thresholds(false)},
        {"8-bit extremes", false, {0, 255}, {0, 254, 255}},
        {"16-bit noise", true, Noise(true), Thresholds(true)},
        {"16-bit few levels", true, FewLevels(true), Thresholds(true)},
        {"16-bit above the top", true, AboveTop(), {0, 1, 32767, 32768}},
    };
    for (const Case& c : cases)
        for (int R = 1; R <= MaxRadius(c.deep); ++R)
            for (int W : {2 * R + 1, 2 * R + 2, 2 * R + 3, 4 * R + 1})
                for (int H : {2 * R + 1, 2 * R + 3})
                    for (int thr : c.thresholds)
                        for (bool alpha : {false, true}) {
                            const vxhost::World in = Frame(W, H, c.deep, c.palette,
                                                           uint32_t(W * 31 + H + thr + R));
                            const vxhost::World want = Expected(in, R, thr, alpha);
                            for (VectorIsa isa : Isas()) {
                                vxhost::World out(W, H, c.deep);
                                Progress progress;
                                ASSERT_EQ(Render(in, &out, R, thr, alpha, isa, &progress),
                                          ERR_NONE);
                                ASSERT_EQ(FirstDifference(want, out), "")
                                    << IsaName(isa) << ' ' << c.name << " R " << R << ' ' << W
                                    << " x " << H << " thr " << thr << (alpha ? " alpha" : "");
                            }
                        }
}

// The SIMD forms against the scalar one on frames too large for the
// reference to check quickly: both parities of the row's inner pixels, and
// the threshold 0 (every colour takes its median), one in between and the
// largest (every pixel kept).
TEST(SmallWindow, SimdFormsEqualTheScalarForm) {
    for (bool deep : {false, true})
        for (int R = 1; R <= MaxRadius(deep); ++R)
            for (int W : {1020, 1021})
                for (int thr : {0, deep ? 3000 : 20, deep ? 32768 : 255}) {
                    const vxhost::World in = Frame(W, 37, deep, Noise(deep), uint32_t(R + W));
                    vxhost::World scalar(W, 37, deep);
                    Progress progress;
                    ASSERT_EQ(Render(in, &scalar, R, thr, false, VectorIsa::kScalar, &progress),
                              ERR_NONE);
                    for (VectorIsa isa : Isas()) {
                        vxhost::World out(W, 37, deep);
                        ASSERT_EQ(Render(in, &out, R, thr, false, isa, &progress), ERR_NONE);
                        EXPECT_EQ(FirstDifference(scalar, out), "")
                            << IsaName(isa) << (deep ? " 16-bit" : " 8-bit") << " R " << R << " W "
                            << W << " thr " << thr;
                    }
                }
}

// One progress call per row, in order; a non-zero answer stops at once with
// that code, and the rows after it keep what they held.
TEST(SmallWindow, ReportsEveryRowAndStopsWhenAsked) {
    for (bool deep : {false, true})
        for (VectorIsa isa : Isas()) {
            const int W = 40, H = 9;
            const vxhost::World in = Frame(W, H, deep, Noise(deep), 5);
            vxhost::World out(W, H, deep);
            Progress all;
            ASSERT_EQ(Render(in, &out, 2, 0, false, isa, &all), ERR_NONE);
            std::vector<int32_t> rows(H);
            for (int y = 0; y < H; ++y) rows[y] = y;
            EXPECT_EQ(all.rows, rows);

            vxhost::World stopped(W, H, deep);
            stopped.Fill(0xEE);
            const vxhost::World untouched = stopped;
            Progress stop;
            stop.stop_at = 3;
            stop.code = 1313;
            ASSERT_EQ(Render(in, &stopped, 2, 0, false, isa, &stop), 1313);
            EXPECT_EQ(stop.rows, std::vector<int32_t>({0, 1, 2, 3}));
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_EQ(Channel(stopped, x, y, c),
                                  Channel(y <= 3 ? out : untouched, x, y, c))
                            << IsaName(isa) << " pixel (" << x << ", " << y << ")";
        }
}

// The AVX-512 probe asks CPUID and XGETBV itself; on a processor and system
// that the compiler's own reader says run AVX-512 F, BW and VL, it must agree,
// and a render permitted vector code must then take the AVX-512 form.
TEST(SmallWindow, Avx512ProbeAgreesWithTheCompilersReader) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    const bool compiler = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
    EXPECT_EQ(velliq::ProcessorHasAvx512(), compiler);
#endif
    EXPECT_EQ(velliq::RenderIsa(false), VectorIsa::kSse2);
    if (!velliq::ProcessorHasAvx512())
        GTEST_SKIP() << "this processor or system does not run AVX-512 F, BW and VL";
    EXPECT_EQ(velliq::RenderIsa(true), VectorIsa::kAvx512);
}

// The AVX-512 form against the AVX2 form, which the tables above hold to the
// reference, on every radius and threshold rule, on widths whose inner
// pixels fill whole 512-bit vectors, one more, and one fewer.
TEST(SmallWindow, Avx512FormEqualsTheAvx2Form) {
    if (!velliq::ProcessorHasAvx512())
        GTEST_SKIP() << "this processor or system does not run AVX-512 F, BW and VL";
    for (bool deep : {false, true})
        for (int R = 1; R <= MaxRadius(deep); ++R) {
            const int P = deep ? 8 : 16;  // pixels one 512-bit vector holds
            for (int W : {2 * R + 3 * P - 1, 2 * R + 3 * P, 2 * R + 3 * P + 1})
                for (int thr : Thresholds(deep))
                    for (bool alpha : {false, true}) {
                        const int H = 2 * R + 2;
                        const vxhost::World in = Frame(W, H, deep, FewLevels(deep),
                                                       uint32_t(W + thr + R));
                        vxhost::World avx2(W, H, deep), avx512(W, H, deep);
                        Progress progress;
                        ASSERT_EQ(Render(in, &avx2, R, thr, alpha, VectorIsa::kAvx2, &progress),
                                  ERR_NONE);
                        ASSERT_EQ(Render(in, &avx512, R, thr, alpha, VectorIsa::kAvx512, &progress),
                                  ERR_NONE);
                        ASSERT_EQ(FirstDifference(avx2, avx512), "")
                            << (deep ? "16-bit" : "8-bit") << " R " << R << " W " << W << " thr "
                            << thr << (alpha ? " alpha" : "");
                    }
        }
}

}  // namespace
