// The small-window networks' scalar and SSE2 forms, the choice between them
// and the AVX2 form, and the walk over a whole frame: the networks serve
// every pixel whose window spans its full width; the few pixels within R of
// the left or right edge take their clipped window's median through the
// same candidates, two at a time, or, in the top and bottom R rows and on
// frames narrower than the window, directly.
#include "effect/kernels/small_window.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "effect/kernels/small_window_net.h"
#include "effect/kernels/small_window_planar.h"
#include "effect/kernels/small_window_scalar.h"

namespace velliq {
namespace small_window {
namespace {

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Lanes i, j of a and k, l of b, for imm = _MM_SHUFFLE(l, k, j, i).
template <int Imm>
inline __m128i Shuffle(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), Imm));
}

// Keeps the input where the rule says so, else takes the median.
inline __m128i Blend(__m128i keep, __m128i in, __m128i m) {
    return _mm_or_si128(_mm_and_si128(keep, in), _mm_andnot_si128(keep, m));
}

struct Sse2x8 {
    using V = __m128i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        MedianRow<Scalar8, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 4;
    static constexpr int kPixelBytes = 4;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3   ? Method::kSeam
                                      : Kc == 5 ? Method::kPair
                                                : Method::kLines;
    // Pixel 3 of a twice and pixel 0 of b twice; with it, the four pixels one
    // to the left of b and one to the right of a are one float shuffle each.
    static V Seam(V a, V b) { return Shuffle<_MM_SHUFFLE(0, 0, 3, 3)>(a, b); }
    static V Left(V seam, V cur) { return Shuffle<_MM_SHUFFLE(2, 1, 2, 0)>(seam, cur); }
    static V Right(V cur, V seam) { return Shuffle<_MM_SHUFFLE(2, 0, 2, 1)>(cur, seam); }
    // Columns 0 .. 11 in c[0 .. 2]: the even ones 0 .. 6, 2 .. 8, 4 .. 10
    // and the odd ones 1 .. 7, 3 .. 9, 5 .. 11, two apart.
    static void Planes(const V (&c)[3], V (&ev)[3], V (&od)[3]) {
        ev[0] = Shuffle<_MM_SHUFFLE(2, 0, 2, 0)>(c[0], c[1]);
        od[0] = Shuffle<_MM_SHUFFLE(3, 1, 3, 1)>(c[0], c[1]);
        ev[2] = Shuffle<_MM_SHUFFLE(2, 0, 2, 0)>(c[1], c[2]);
        od[2] = Shuffle<_MM_SHUFFLE(3, 1, 3, 1)>(c[1], c[2]);
        ev[1] = Shuffle<_MM_SHUFFLE(2, 1, 2, 1)>(ev[0], ev[2]);
        od[1] = Shuffle<_MM_SHUFFLE(2, 1, 2, 1)>(od[0], od[2]);
    }
    static void Join(V e, V o, V& lo, V& hi) {
        lo = _mm_unpacklo_epi32(e, o);
        hi = _mm_unpackhi_epi32(e, o);
    }
    struct Rule {
        __m128i thr, colour, alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        const __m128i alpha_lane = _mm_set1_epi32(0x000000FF);
        return Rule{_mm_set1_epi8(static_cast<char>(thr)),
                    _mm_set1_epi32(static_cast<int32_t>(0xFFFFFF00u)),
                    alpha ? alpha_lane : _mm_setzero_si128(),
                    alpha ? _mm_setzero_si128() : alpha_lane};
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm_min_epu8(a, b); }
    static V Max(V a, V b) { return _mm_max_epu8(a, b); }
    // Colour: a pixel keeps its colour when no colour byte differs from its
    // median by more than thr. Alpha: the input's, or by its own test.
    // The medians, with the input's alpha unless alpha is filtered.
    static void Replace(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        Store(out, Blend(r.alpha_copy, Load(in), m));
    }
    static void Decide(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        const __m128i x = Load(in);
        const __m128i zero = _mm_setzero_si128();
        const __m128i diff = _mm_or_si128(_mm_subs_epu8(x, m), _mm_subs_epu8(m, x));
        const __m128i over = _mm_subs_epu8(diff, r.thr);  // non-zero: more than thr
        const __m128i keep_colour = _mm_cmpeq_epi32(_mm_and_si128(over, r.colour), zero);
        const __m128i keep_alpha = _mm_and_si128(_mm_cmpeq_epi8(over, zero), r.alpha_test);
        const __m128i keep = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

// SSE2 has signed 16-bit minima and maxima only. Adding 0x8000 (x ^ 0x8000)
// maps 0..65535 in order onto -32768..32767, so the signed instructions sort
// the keys as the values. Values above 32768 count as 32768 in a median;
// holding every value to 32768 keeps the order, and the networks only pick
// values by order, so the median of the held values is the network's median
// held to 32768: one signed minimum with 0, the key of 32768, on the median
// rather than on every value read.
struct Sse2x16 {
    using V = __m128i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        MedianRow<Scalar16, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 2;
    static constexpr int kPixelBytes = 8;
    template <int Kc>
    static constexpr Method kMethod = Kc <= 5 ? Method::kSlide : Method::kLines;
    // The second pixel of a and the first of b.
    static V Between(V a, V b) {
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
    }
    struct Rule {
        __m128i thr, colour, alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        const __m128i alpha_lane = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        return Rule{
            _mm_set1_epi16(static_cast<int16_t>(thr)), _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0),
            alpha ? alpha_lane : _mm_setzero_si128(), alpha ? _mm_setzero_si128() : alpha_lane};
    }
    static V LoadInput(const uint8_t* p) { return _mm_xor_si128(Load(p), _mm_set1_epi16(-32768)); }
    static V Value(V key) {
        return _mm_xor_si128(_mm_min_epi16(key, _mm_setzero_si128()), _mm_set1_epi16(-32768));
    }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Store(out, Blend(r.alpha_copy, Load(in), Value(key)));
    }
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m128i m = Value(key);
        const __m128i x = Load(in);
        const __m128i zero = _mm_setzero_si128();
        const __m128i diff = _mm_or_si128(_mm_subs_epu16(x, m), _mm_subs_epu16(m, x));
        const __m128i over = _mm_subs_epu16(diff, r.thr);  // non-zero: more than thr
        // A pixel keeps its colour when both 32-bit halves of its masked
        // excess are zero.
        const __m128i halves = _mm_cmpeq_epi32(_mm_and_si128(over, r.colour), zero);
        const __m128i keep_colour = _mm_and_si128(halves, _mm_shuffle_epi32(halves, 0xB1));
        const __m128i keep_alpha = _mm_and_si128(_mm_cmpeq_epi16(over, zero), r.alpha_test);
        const __m128i keep = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

// The split form's one-pixel Ops: the values themselves are the keys.
struct ScalarPlanes16 {
    using V = uint16_t;
    static constexpr int kPixels = 1;
    static constexpr int kPixelBytes = 2;
    static constexpr int32_t kFirstRadius = 2;
    static constexpr int32_t kLastRadius = 5;
    static void Planes(const uint8_t* p, V (&v)[4]) { std::memcpy(v, p, sizeof v); }
    static V Key(V v) { return v; }
    static V Value(V key) { return key > kTop16 ? V(kTop16) : key; }
    static V LoadKeys(const uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void StoreKeys(uint8_t* p, V v) { std::memcpy(p, &v, sizeof v); }
    static V Min(V a, V b) { return b < a ? b : a; }
    static V Max(V a, V b) { return b > a ? b : a; }
    template <bool Plain>
    static void Finish(int32_t thr, const uint8_t* in, const V (&key)[3], uint8_t* out) {
        Pixel16 p;
        std::memcpy(&p, in, sizeof p);
        ReplaceOrKeep<false>(&p, Value(key[0]), Value(key[1]), Value(key[2]), V(0),
                             Plain ? 0 : thr);
        std::memcpy(out, &p, sizeof p);
    }
};

// The split form in SSE2: one channel of eight pixels a vector. Four vectors
// of two pixels each become the alpha, red, green and blue of all eight by
// three rounds of interleaving, and back by three more.
struct Sse2Planes16 {
    using V = __m128i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr) {
        MedianRow<Sse2x16, Kr, Kc>(rows, centre, out, x0, x1, thr, false);
    }
    static constexpr int kPixels = 8;
    static constexpr int kPixelBytes = 2;
    static constexpr int32_t kFirstRadius = 2;
    static constexpr int32_t kLastRadius = 5;
    static void Planes(const uint8_t* p, V (&v)[4]) {
        const V x0 = Load(p), x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
        const V t0 = _mm_unpacklo_epi16(x0, x1), t1 = _mm_unpackhi_epi16(x0, x1);
        const V t2 = _mm_unpacklo_epi16(x2, x3), t3 = _mm_unpackhi_epi16(x2, x3);
        const V u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
        const V u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
        v[0] = _mm_unpacklo_epi64(u0, u2);
        v[1] = _mm_unpackhi_epi64(u0, u2);
        v[2] = _mm_unpacklo_epi64(u1, u3);
        v[3] = _mm_unpackhi_epi64(u1, u3);
    }
    static void StorePixels(uint8_t* p, const V (&v)[4]) {
        const V u0 = _mm_unpacklo_epi64(v[0], v[1]), u2 = _mm_unpackhi_epi64(v[0], v[1]);
        const V u1 = _mm_unpacklo_epi64(v[2], v[3]), u3 = _mm_unpackhi_epi64(v[2], v[3]);
        const V s0 = _mm_unpacklo_epi16(u0, u1), s1 = _mm_unpackhi_epi16(u0, u1);
        const V s2 = _mm_unpacklo_epi16(u2, u3), s3 = _mm_unpackhi_epi16(u2, u3);
        Store(p, _mm_unpacklo_epi16(s0, s1));
        Store(p + 16, _mm_unpackhi_epi16(s0, s1));
        Store(p + 32, _mm_unpacklo_epi16(s2, s3));
        Store(p + 48, _mm_unpackhi_epi16(s2, s3));
    }
    static V Key(V v) { return _mm_xor_si128(v, _mm_set1_epi16(-32768)); }
    static V Value(V key) { return Sse2x16::Value(key); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    // A pixel keeps its colour when none of its three channels differs from
    // its median by more than thr.
    template <bool Plain>
    static void Finish(int32_t thr, const uint8_t* in, const V (&key)[3], uint8_t* out) {
        V x[4];
        Planes(in, x);
        V o[4] = {x[0], Value(key[0]), Value(key[1]), Value(key[2])};
        if constexpr (!Plain) {
            const V t = _mm_set1_epi16(static_cast<int16_t>(thr));
            V over = _mm_setzero_si128();
            for (int c = 1; c < 4; ++c) {
                const V diff = _mm_or_si128(_mm_subs_epu16(x[c], o[c]), _mm_subs_epu16(o[c], x[c]));
                over = _mm_or_si128(over, _mm_subs_epu16(diff, t));
            }
            const V keep = _mm_cmpeq_epi16(over, _mm_setzero_si128());
            for (int c = 1; c < 4; ++c) o[c] = Blend(keep, x[c], o[c]);
        }
        StorePixels(out, o);
    }
};

}  // namespace

namespace {

// Output pixels x0 .. x1 - 1 of an 8-bit row over windows of `window_rows`
// rows by 2R + 1 columns (columns x0 - R .. x1 - 1 + R inside every row),
// each window's values gathered and the one at rank n div 2 selected: the
// scalar and SSE2 forms at kWideOnlyRadius, whose networks only the wider
// forms compile.
void DirectRow8(int32_t R, int32_t window_rows, const uint8_t* const* rows, const uint8_t* centre,
                uint8_t* out, int32_t x0, int32_t x1, int32_t thr, bool alpha) {
    constexpr int32_t kMost = (2 * kWideOnlyRadius + 1) * (2 * kWideOnlyRadius + 1);
    const int first = alpha ? 0 : 1;
    for (int32_t x = x0; x < x1; ++x) {
        uint8_t values[4][kMost];
        int32_t n = 0;
        for (int32_t r = 0; r < window_rows; ++r)
            for (int32_t c = x - R; c <= x + R; ++c, ++n)
                for (int ch = first; ch < 4; ++ch)
                    values[ch][n] = rows[r][4 * static_cast<ptrdiff_t>(c) + ch];
        ScalarPixel<uint8_t> in, m{}, o;
        for (int ch = first; ch < 4; ++ch) {
            std::nth_element(values[ch], values[ch] + n / 2, values[ch] + n);
            m.c[ch] = values[ch][n / 2];
        }
        std::memcpy(&in, centre + 4 * static_cast<ptrdiff_t>(x), sizeof in);
        DecidePixel(thr, alpha, in, m, &o);
        std::memcpy(out + 4 * static_cast<ptrdiff_t>(x), &o, sizeof o);
    }
}

}  // namespace

void RowSse2(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
             bool alpha) {
    if (!deep && radius == kWideOnlyRadius) {
        DirectRow8(radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
        return;
    }
    if (deep && !alpha && PlanarServes<Sse2Planes16>(radius)) {
        DispatchPlanarRow<Sse2Planes16>(radius, window_rows, rows, centre, out, x0, x1, threshold);
        return;
    }
    DispatchRow<Sse2x8, Sse2x16>(deep, radius, window_rows, rows, centre, out, x0, x1, threshold,
                                 alpha);
}

namespace {

void Row(VectorIsa isa, bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
         const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
         bool alpha) {
    if (x0 >= x1) return;
    // The threshold comes from ThresholdsOf, within the depth's channel
    // range: one vector lane holds it as it is.
    switch (isa) {
        case VectorIsa::kAvx512:
            RowAvx512(deep, radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
            break;
        case VectorIsa::kAvx2:
            RowAvx2(deep, radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
            break;
        case VectorIsa::kSse2:
            RowSse2(deep, radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
            break;
        case VectorIsa::kScalar:
            if (!deep && radius == kWideOnlyRadius) {
                DirectRow8(radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
                break;
            }
            if (deep && !alpha && PlanarServes<ScalarPlanes16>(radius)) {
                DispatchPlanarRow<ScalarPlanes16>(radius, window_rows, rows, centre, out, x0, x1,
                                                  threshold);
                break;
            }
            DispatchRow<Scalar8, Scalar16>(deep, radius, window_rows, rows, centre, out, x0, x1,
                                           threshold, alpha);
            break;
    }
}

// Pixel (x, y) over its clipped window, counted directly: the window's
// values of each channel gathered and the one at rank n div 2 selected.
// Alpha's median is read only when alpha is filtered.
template <class T>
void ClippedPixel(const SmallWindowFrame& s, int32_t x, int32_t y) {
    const int32_t R = s.radius;
    const int32_t r0 = std::max(0, y - R), r1 = std::min(s.height - 1, y + R);
    const int32_t c0 = std::max(0, x - R), c1 = std::min(s.width - 1, x + R);
    const int first = s.alpha ? 0 : 1;
    constexpr int32_t kMost = kSmallWindowMaxRadiusDeep > kSmallWindowMaxRadiusWide
                                  ? kSmallWindowMaxRadiusDeep
                                  : kSmallWindowMaxRadiusWide;
    T values[4][(2 * kMost + 1) * (2 * kMost + 1)];
    int32_t n = 0;
    for (int32_t r = r0; r <= r1; ++r) {
        for (int32_t c = c0; c <= c1; ++c, ++n) {
            ScalarPixel<T> p;
            std::memcpy(&p, s.in_rows[r] + static_cast<ptrdiff_t>(c) * sizeof p, sizeof p);
            for (int ch = first; ch < 4; ++ch)
                values[ch][n] = sizeof(T) == 2 && p.c[ch] > kTop16 ? T(kTop16) : p.c[ch];
        }
    }
    ScalarPixel<T> in, m{}, o;
    for (int ch = first; ch < 4; ++ch) {
        std::nth_element(values[ch], values[ch] + n / 2, values[ch] + n);
        m.c[ch] = values[ch][n / 2];
    }
    uint8_t* at = s.out_rows[y] + static_cast<ptrdiff_t>(x) * sizeof o;
    std::memcpy(&in, s.in_rows[y] + static_cast<ptrdiff_t>(x) * sizeof in, sizeof in);
    DecidePixel(s.threshold, s.alpha, in, m, &o);
    std::memcpy(at, &o, sizeof o);
}

void ClippedPixels(const SmallWindowFrame& s, int32_t y, int32_t x0, int32_t x1) {
    for (int32_t x = x0; x < x1; ++x) {
        if (s.deep)
            ClippedPixel<uint16_t>(s, x, y);
        else
            ClippedPixel<uint8_t>(s, x, y);
    }
}

// The edges of a row whose window holds all 2R + 1 rows. Pixel x of the left
// edge (x < R) and its mirror image W - 1 - x on the right both see 2R + 1
// rows by R + 1 + x columns, so one SSE2 vector carries the pair: the left
// pixel's column j beside the right pixel's column W - 1 - j, all four
// channels of each in one minimum or maximum. Columns 0 .. 2R - 1 (and their
// mirror images) are sorted once for the R pairs; each pair then takes the
// median of its own 2R + 1 by R + 1 + x matrix through its candidates, as
// the full windows do (small_window_net.h).
struct EdgePair8 {
    using V = __m128i;
    using T = uint8_t;
    static V Min(V a, V b) { return _mm_min_epu8(a, b); }
    static V Max(V a, V b) { return _mm_max_epu8(a, b); }
    static V Load(const uint8_t* left, const uint8_t* right) {
        int32_t l, r;
        std::memcpy(&l, left, sizeof l);
        std::memcpy(&r, right, sizeof r);
        return _mm_unpacklo_epi32(_mm_cvtsi32_si128(l), _mm_cvtsi32_si128(r));
    }
    static void Medians(V m, ScalarPixel<T>* left, ScalarPixel<T>* right) {
        const int32_t l = _mm_cvtsi128_si32(m), r = _mm_cvtsi128_si32(_mm_srli_si128(m, 4));
        std::memcpy(left, &l, sizeof l);
        std::memcpy(right, &r, sizeof r);
    }
};

// 16-bit pairs fill the vector, in Sse2x16's keys: values held above 32768
// count as 32768, applied to the median.
struct EdgePair16 {
    using V = __m128i;
    using T = uint16_t;
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    static V Load(const uint8_t* left, const uint8_t* right) {
        const V v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(right)));
        return _mm_xor_si128(v, _mm_set1_epi16(-32768));
    }
    static void Medians(V key, ScalarPixel<T>* left, ScalarPixel<T>* right) {
        ScalarPixel<T> m[2];
        Store(reinterpret_cast<uint8_t*>(m), Sse2x16::Value(key));
        *left = m[0];
        *right = m[1];
    }
};

// The median of the first Kc of the 2R sorted columns.
template <class Ops, int Kr, int Kc, class V>
VELLIQ_ALWAYS_INLINE inline V EdgeMedian(const V (&sorted)[Kr - 1][Kr]) {
    using M = CandidateMerge<Kr, Kc>;
    V cols[Kc][Kr];
    for (int j = 0; j < Kc; ++j)
        for (int r = 0; r < Kr; ++r) cols[j][r] = sorted[j][r];
    V cand[Candidates<Kr, Kc>::kCount];
    AllCandidateRowsOf<Ops, Kr, Kc>(cols, cand, std::make_index_sequence<Kr>{});
    Apply<Ops, M>(cand);
    return cand[M::kPlan.median_slot];
}

template <class T>
inline void FinishEdgePixel(const SmallWindowFrame& s, int32_t y, int32_t x,
                            const ScalarPixel<T>& m) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(x) * sizeof m;
    ScalarPixel<T> in, o;
    std::memcpy(&in, s.in_rows[y] + at, sizeof in);
    DecidePixel(s.threshold, s.alpha, in, m, &o);
    std::memcpy(s.out_rows[y] + at, &o, sizeof o);
}

// Pixels X and W - 1 - X of row y.
template <class Ops, int R, int X, class V>
VELLIQ_ALWAYS_INLINE inline void EdgePair(const SmallWindowFrame& s, int32_t y,
                                          const V (&sorted)[2 * R][2 * R + 1]) {
    ScalarPixel<typename Ops::T> left, right;
    Ops::Medians(EdgeMedian<Ops, 2 * R + 1, R + 1 + X>(sorted), &left, &right);
    FinishEdgePixel(s, y, X, left);
    FinishEdgePixel(s, y, s.width - 1 - X, right);
}

// The R pixels at each edge of row y, R <= y < H - R, of a frame at least
// 2R + 1 wide.
template <class Ops, int R, size_t... X>
void EdgePixels(const SmallWindowFrame& s, int32_t y, std::index_sequence<X...>) {
    constexpr int Kr = 2 * R + 1;
    constexpr ptrdiff_t B = sizeof(ScalarPixel<typename Ops::T>);
    const ptrdiff_t last = static_cast<ptrdiff_t>(s.width - 1) * B;
    typename Ops::V sorted[2 * R][Kr];
    for (int j = 0; j < 2 * R; ++j) {
        for (int r = 0; r < Kr; ++r) {
            const uint8_t* row = s.in_rows[y - R + r];
            sorted[j][r] = Ops::Load(row + j * B, row + last - j * B);
        }
        Sort<Ops, Kr>(sorted[j]);
    }
    (EdgePair<Ops, R, static_cast<int>(X)>(s, y, sorted), ...);
}

template <class Ops, int R>
void EdgePixels(const SmallWindowFrame& s, int32_t y) {
    EdgePixels<Ops, R>(s, y, std::make_index_sequence<R>{});
}

void EdgePixels(const SmallWindowFrame& s, int32_t y) {
    switch (s.radius * 2 + (s.deep ? 1 : 0)) {
        case 2: EdgePixels<EdgePair8, 1>(s, y); break;
        case 3: EdgePixels<EdgePair16, 1>(s, y); break;
        case 4: EdgePixels<EdgePair8, 2>(s, y); break;
        case 5: EdgePixels<EdgePair16, 2>(s, y); break;
        case 6: EdgePixels<EdgePair8, 3>(s, y); break;
        case 7: EdgePixels<EdgePair16, 3>(s, y); break;
        case 8: EdgePixels<EdgePair8, 4>(s, y); break;
        case 10: EdgePixels<EdgePair8, 5>(s, y); break;
        case 12: EdgePixels<EdgePair8, 6>(s, y); break;
        case 9: EdgePixels<EdgePair16, 4>(s, y); break;
        case 11: EdgePixels<EdgePair16, 5>(s, y); break;
        default: break;
    }
}

}  // namespace
}  // namespace small_window

void SmallWindowRow(VectorIsa isa, bool deep, int32_t radius, const uint8_t* const* rows,
                    uint8_t* out, int32_t x0, int32_t x1, int32_t threshold, bool alpha) {
    small_window::Row(isa, deep, radius, 2 * radius + 1, rows, rows[radius], out, x0, x1, threshold,
                      alpha);
}

void SmallWindowClippedRow(VectorIsa isa, bool deep, int32_t radius, int32_t window_rows,
                           const uint8_t* const* rows, const uint8_t* centre, uint8_t* out,
                           int32_t x0, int32_t x1, int32_t threshold, bool alpha) {
    small_window::Row(isa, deep, radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
}

VxErr SmallWindowRender(const SmallWindowFrame& s) {
    const int32_t H = s.height;
    const int32_t W = s.width > 0 ? s.width : 0;
    const int32_t R = s.radius;
    for (int32_t y = 0; y < H; ++y) {
        const int32_t r0 = y - R > 0 ? y - R : 0;
        const int32_t r1 = y + R < H - 1 ? y + R : H - 1;
        const int32_t window_rows = r1 - r0 + 1;
        // The networks need the window's full width and at least R + 1 rows.
        if (W >= 2 * R + 1 && window_rows >= R + 1) {
            if (window_rows == 2 * R + 1) {
                small_window::EdgePixels(s, y);
            } else {
                small_window::ClippedPixels(s, y, 0, R);
                small_window::ClippedPixels(s, y, W - R, W);
            }
            small_window::Row(s.isa, s.deep, R, window_rows, s.in_rows + r0, s.in_rows[y],
                              s.out_rows[y], R, W - R, s.threshold, s.alpha);
        } else {
            small_window::ClippedPixels(s, y, 0, W);
        }
        const VxErr err = s.cb->progress(s.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

}  // namespace velliq
