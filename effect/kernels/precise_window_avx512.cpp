// The AVX-512 form of the full-precision networks: eight full 16-bit pixels
// or four float pixels a vector, the replacement rule written with opmasks.
// This unit alone is compiled with AVX-512 F, BW and VL enabled; everything
// in it but RowAvx512 has internal linkage, and RowAvx512 runs only where
// the render's isa says so.
// GCC's AVX-512 headers start the lane shuffles' unused merge source from
// _mm512_undefined_epi32(), a self-initialised variable that its own
// maybe-uninitialized warning (and, where the seams inline them, its
// uninitialized one) then reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "effect/kernels/precise_window.h"
#include "effect/kernels/precise_window_net.h"

namespace velliq {
namespace precise_window {
namespace {

inline __m512i Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
inline void Store(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The columns one pixel left of b and one pixel right of a, for 3 x 3
// windows (small_window_net.h, SeamRow), made once for both.
struct Seam512 {
    __m512i left_of_b, right_of_a;
};

struct Avx512Full16 {
    using V = __m512i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowAvx2(false, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 8;
    static constexpr int kPixelBytes = 8;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    static Seam512 Seam(V a, V b) {
        return Seam512{_mm512_alignr_epi64(b, a, 7), _mm512_alignr_epi64(b, a, 1)};
    }
    static V Left(const Seam512& seam, V) { return seam.left_of_b; }
    static V Right(V, const Seam512& seam) { return seam.right_of_a; }
    struct Rule {
        __m512i thr;
        __mmask32 alpha_test, alpha_copy;
    };
    static constexpr __mmask32 kAlphaLanes = 0x11111111u;
    static Rule MakeRule(int32_t thr, bool alpha) {
        return Rule{_mm512_set1_epi16(static_cast<int16_t>(thr)), alpha ? kAlphaLanes : 0u,
                    alpha ? 0u : kAlphaLanes};
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm512_min_epu16(a, b); }
    static V Max(V a, V b) { return _mm512_max_epu16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        Store(out, _mm512_mask_blend_epi16(r.alpha_copy, m, Load(in)));
    }
    // Lane masks: four bits a pixel, alpha the lowest. A pixel's colour is
    // replaced when one of its three colour lanes is over the threshold.
    static void Decide(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        const __m512i x = Load(in);
        const __m512i diff = _mm512_or_si512(_mm512_subs_epu16(x, m), _mm512_subs_epu16(m, x));
        const __mmask32 over = _mm512_test_epi16_mask(_mm512_subs_epu16(diff, r.thr),
                                                      _mm512_subs_epu16(diff, r.thr));
        const uint32_t c = uint32_t(over) & ~kAlphaLanes;
        const uint32_t any = (c | (c >> 1) | (c >> 2)) & (kAlphaLanes << 1);
        const uint32_t colour = (any | (any << 1) | (any << 2)) & ~kAlphaLanes;
        const __mmask32 take = __mmask32(colour | (uint32_t(over) & r.alpha_test));
        Store(out, _mm512_mask_blend_epi16(take, x, m));
    }
};

// Float pixels, ordered either by their order-preserving keys and signed
// 32-bit minima and maxima (kByValue false), or by the float minimum and
// maximum on the values themselves (kByValue true): no conversion on the
// way in and a cheaper one out, which the 3 x 3 seams gain by, while the
// wider windows' longer chains of minima run faster on keys.
template <bool kByValue>
struct Avx512FloatOps {
    using V = __m512i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowAvx2(true, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 4;
    static constexpr int kPixelBytes = 16;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // A pixel is two 64-bit lanes.
    static Seam512 Seam(V a, V b) {
        return Seam512{_mm512_alignr_epi64(b, a, 6), _mm512_alignr_epi64(b, a, 2)};
    }
    static V Left(const Seam512& seam, V) { return seam.left_of_b; }
    static V Right(V, const Seam512& seam) { return seam.right_of_a; }
    // `lanes`: the lanes the rule may replace, colour always and alpha when
    // it is filtered. The threshold is never negative.
    struct Rule {
        __m512 thr;
        __mmask16 lanes;
    };
    static Rule MakeRule(int32_t thr_bits, bool alpha) {
        return Rule{_mm512_castsi512_ps(_mm512_set1_epi32(thr_bits)),
                    __mmask16(alpha ? 0xFFFFu : 0xEEEEu)};
    }
    // Keys: x ^ (sign ? 0x7FFFFFFF : 0), which orders floats as signed
    // numbers with -0 just below +0 (nothing lies between them, so the
    // median is zero exactly when its key is -1 or 0), and is its own
    // inverse; the median's -0 is then made +0. By value, without NaN the
    // float minimum and maximum order samples as the rules do: -Inf lowest,
    // +Inf highest, -0 and +0 equal, so either may come out where the median
    // is zero, and adding +0 makes it +0. (A window holding a NaN runs
    // through the networks too; the gather then writes its pixel again.)
    static V Key(V x) {
        if constexpr (kByValue) return x;
        return _mm512_ternarylogic_epi32(x, _mm512_srai_epi32(x, 31), _mm512_set1_epi32(0x7FFFFFFF),
                                         0x78);
    }
    static V Value(V k) {
        if constexpr (kByValue)
            return _mm512_castps_si512(_mm512_add_ps(_mm512_castsi512_ps(k), _mm512_setzero_ps()));
        const __m512i bits = Key(k);
        const __m512i sign = _mm512_set1_epi32(INT32_MIN);
        return _mm512_mask_mov_epi32(bits, _mm512_cmpeq_epi32_mask(bits, sign),
                                     _mm512_setzero_si512());
    }
    static V LoadInput(const uint8_t* p) { return Key(Load(p)); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) {
        if constexpr (kByValue)
            return _mm512_castps_si512(
                _mm512_min_ps(_mm512_castsi512_ps(a), _mm512_castsi512_ps(b)));
        return _mm512_min_epi32(a, b);
    }
    static V Max(V a, V b) {
        if constexpr (kByValue)
            return _mm512_castps_si512(
                _mm512_max_ps(_mm512_castsi512_ps(a), _mm512_castsi512_ps(b)));
        return _mm512_max_epi32(a, b);
    }
    // A sample differs from its median by more than thr when |x - m| > thr;
    // the difference of two equal infinities is NaN, which the maximum with
    // 0 makes 0 (thr is at least 0, so a sample equal to its median never
    // differs). Each pixel's colour lanes then take the largest of the
    // three (the two other colour lanes rotated onto each; alpha stays
    // alone), and one comparison decides all four lanes.
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m512i m = Value(key);
        const __m512i x = Load(in);
        const __m512 mf = _mm512_castsi512_ps(m), xf = _mm512_castsi512_ps(x);
        const __m512 d = _mm512_max_ps(_mm512_abs_ps(_mm512_sub_ps(xf, mf)), _mm512_setzero_ps());
        const __m512 widest = _mm512_max_ps(
            d, _mm512_max_ps(_mm512_permute_ps(d, 0x78), _mm512_permute_ps(d, 0x9C)));
        const __mmask16 take = _mm512_mask_cmp_ps_mask(r.lanes, widest, r.thr, _CMP_GT_OQ);
        Store(out, _mm512_mask_blend_epi32(take, x, m));
    }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Decide(r, in, key, out);
    }
};
using Avx512Float = Avx512FloatOps<false>;
using Avx512Float3 = Avx512FloatOps<true>;

}  // namespace

void RowAvx512(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
               bool alpha) {
    Dispatch<Avx512Full16, Avx512Float, Avx512Float3>(is_float, radius, window_rows, rows, centre,
                                                      out, x0, x1, thr, alpha);
}

// Four pixels a vector, four vectors a step each into its own mask; the
// last pixels under a load mask.
bool RowHasNaNAvx512(const uint8_t* row, int32_t W, bool alpha) {
    const float* p = reinterpret_cast<const float*>(row);
    __mmask16 m0 = 0, m1 = 0, m2 = 0, m3 = 0;
    int32_t x = 0;
    for (; x + 16 <= W; x += 16, p += 64) {
        const __m512 v0 = _mm512_loadu_ps(p), v1 = _mm512_loadu_ps(p + 16);
        const __m512 v2 = _mm512_loadu_ps(p + 32), v3 = _mm512_loadu_ps(p + 48);
        m0 = _mm512_kor(m0, _mm512_cmp_ps_mask(v0, v0, _CMP_UNORD_Q));
        m1 = _mm512_kor(m1, _mm512_cmp_ps_mask(v1, v1, _CMP_UNORD_Q));
        m2 = _mm512_kor(m2, _mm512_cmp_ps_mask(v2, v2, _CMP_UNORD_Q));
        m3 = _mm512_kor(m3, _mm512_cmp_ps_mask(v3, v3, _CMP_UNORD_Q));
    }
    for (; x < W; x += 4, p += 16) {
        const int32_t n = W - x < 4 ? W - x : 4;
        const __mmask16 lanes = __mmask16((1u << (4 * n)) - 1u);
        const __m512 v = _mm512_maskz_loadu_ps(lanes, p);
        m0 = _mm512_kor(m0, _mm512_mask_cmp_ps_mask(lanes, v, v, _CMP_UNORD_Q));
    }
    const uint32_t any = uint32_t(_mm512_kor(_mm512_kor(m0, m1), _mm512_kor(m2, m3)));
    return (any & (alpha ? 0xFFFFu : 0xEEEEu)) != 0;
}

}  // namespace precise_window
}  // namespace velliq
