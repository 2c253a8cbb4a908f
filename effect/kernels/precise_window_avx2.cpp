// The AVX2 form of the full-precision networks: four full 16-bit pixels or
// two float pixels a vector. This unit alone is compiled with AVX2 enabled;
// everything in it but RowAvx2 has internal linkage, and RowAvx2 runs only
// where the render's isa says so.
#include <immintrin.h>

#include "effect/kernels/precise_window.h"
#include "effect/kernels/precise_window_net.h"

namespace velliq {
namespace precise_window {
namespace {

inline __m256i Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The values are the keys: AVX2 has unsigned 16-bit minima and maxima.
struct Avx2Full16 {
    using V = __m256i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowSse2(false, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 4;
    static constexpr int kPixelBytes = 8;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // 3 x 3 windows (small_window_net.h, SeamRow): a's last two pixels and
    // b's first two, from which both neighbours are one alignment each.
    static V Seam(V a, V b) { return _mm256_permute2x128_si256(a, b, 0x21); }
    static V Left(V seam, V cur) { return _mm256_alignr_epi8(cur, seam, 8); }
    static V Right(V cur, V seam) { return _mm256_alignr_epi8(seam, cur, 8); }
    struct Rule {
        __m256i thr, colour, alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        const __m256i alpha_lane = _mm256_set1_epi64x(0xFFFF);
        return Rule{_mm256_set1_epi16(static_cast<int16_t>(thr)),
                    _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFFFFFF0000ull)),
                    alpha ? alpha_lane : _mm256_setzero_si256(),
                    alpha ? _mm256_setzero_si256() : alpha_lane};
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm256_min_epu16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epu16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        Store(out, _mm256_blendv_epi8(m, Load(in), r.alpha_copy));
    }
    static void Decide(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        const __m256i x = Load(in);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(x, m), _mm256_subs_epu16(m, x));
        const __m256i over = _mm256_subs_epu16(diff, r.thr);
        const __m256i keep_colour = _mm256_cmpeq_epi64(_mm256_and_si256(over, r.colour), zero);
        const __m256i keep_alpha = _mm256_and_si256(_mm256_cmpeq_epi16(over, zero), r.alpha_test);
        const __m256i keep = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, _mm256_blendv_epi8(m, x, keep));
    }
};

// Float keys, two pixels a vector: signed 32-bit minima and maxima.
struct Avx2Float {
    using V = __m256i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowSse2(true, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 2;
    static constexpr int kPixelBytes = 16;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // 3 x 3 windows: a's last pixel and b's first are both the pixels left
    // of b and those right of a.
    static V Seam(V a, V b) { return _mm256_permute2x128_si256(a, b, 0x21); }
    static V Left(V seam, V) { return seam; }
    static V Right(V, V seam) { return seam; }
    struct Rule {
        __m256 thr;
        __m256i colour, alpha_test;
    };
    static Rule MakeRule(int32_t thr_bits, bool alpha) {
        const __m256i alpha_lane = _mm256_set_epi32(0, 0, 0, -1, 0, 0, 0, -1);
        return Rule{_mm256_castsi256_ps(_mm256_set1_epi32(thr_bits)),
                    _mm256_set_epi32(-1, -1, -1, 0, -1, -1, -1, 0),
                    alpha ? alpha_lane : _mm256_setzero_si256()};
    }
    // Keys: x ^ (sign ? 0x7FFFFFFF : 0), which orders floats as signed
    // numbers with -0 just below +0 (nothing lies between them, so the
    // median is zero exactly when its key is -1 or 0), and is its own
    // inverse; the median's -0 is then made +0.
    static V Key(V x) {
        return _mm256_xor_si256(x, _mm256_srli_epi32(_mm256_srai_epi32(x, 31), 1));
    }
    static V Value(V k) {
        const __m256i bits = Key(k);
        return _mm256_andnot_si256(_mm256_cmpeq_epi32(bits, _mm256_set1_epi32(INT32_MIN)), bits);
    }
    static V LoadInput(const uint8_t* p) { return Key(Load(p)); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm256_min_epi32(a, b); }
    static V Max(V a, V b) { return _mm256_max_epi32(a, b); }
    // As the SSE2 form, each 128-bit lane one pixel.
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m256i m = Value(key);
        const __m256i x = Load(in);
        const __m256 mf = _mm256_castsi256_ps(m), xf = _mm256_castsi256_ps(x);
        const __m256 d = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(xf, mf));
        const __m256i over = _mm256_castps_si256(_mm256_andnot_ps(
            _mm256_cmp_ps(xf, mf, _CMP_EQ_OQ), _mm256_cmp_ps(d, r.thr, _CMP_GT_OQ)));
        const __m256i c = _mm256_and_si256(over, r.colour);
        __m256i any = _mm256_or_si256(c, _mm256_shuffle_epi32(c, 0x4E));
        any = _mm256_or_si256(any, _mm256_shuffle_epi32(any, 0xB1));
        const __m256i take = _mm256_or_si256(_mm256_and_si256(any, r.colour),
                                             _mm256_and_si256(over, r.alpha_test));
        Store(out, _mm256_blendv_epi8(x, m, take));
    }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Decide(r, in, key, out);
    }
};

}  // namespace

void RowAvx2(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr, bool alpha) {
    Dispatch<Avx2Full16, Avx2Float>(is_float, radius, window_rows, rows, centre, out, x0, x1, thr,
                                    alpha);
}

// Two pixels a vector, four vectors a step each into its own sum; an odd
// last pixel through SSE.
bool RowHasNaNAvx2(const uint8_t* row, int32_t W, bool alpha) {
    const float* p = reinterpret_cast<const float*>(row);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int32_t x = 0;
    for (; x + 8 <= W; x += 8, p += 32) {
        const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
        const __m256 v2 = _mm256_loadu_ps(p + 16), v3 = _mm256_loadu_ps(p + 24);
        a0 = _mm256_or_ps(a0, _mm256_cmp_ps(v0, v0, _CMP_UNORD_Q));
        a1 = _mm256_or_ps(a1, _mm256_cmp_ps(v1, v1, _CMP_UNORD_Q));
        a2 = _mm256_or_ps(a2, _mm256_cmp_ps(v2, v2, _CMP_UNORD_Q));
        a3 = _mm256_or_ps(a3, _mm256_cmp_ps(v3, v3, _CMP_UNORD_Q));
    }
    for (; x + 2 <= W; x += 2, p += 8) {
        const __m256 v = _mm256_loadu_ps(p);
        a0 = _mm256_or_ps(a0, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    const __m256 any8 = _mm256_or_ps(_mm256_or_ps(a0, a1), _mm256_or_ps(a2, a3));
    __m128 any = _mm_or_ps(_mm256_castps256_ps128(any8), _mm256_extractf128_ps(any8, 1));
    if (x < W) {
        const __m128 v = _mm_loadu_ps(p);
        any = _mm_or_ps(any, _mm_cmpunord_ps(v, v));
    }
    return (_mm_movemask_ps(any) & (alpha ? 0xF : 0xE)) != 0;
}

}  // namespace precise_window
}  // namespace velliq
