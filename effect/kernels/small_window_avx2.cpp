// The AVX2 form of the small-window networks: eight 8-bit pixels or four
// 16-bit pixels per vector. This unit alone is compiled with AVX2 enabled;
// everything in it but RowAvx2 has internal linkage, so no AVX2 code can
// stand in for a function the other units share. RowAvx2 runs only when the
// processor has AVX2 and the host permits vector code.
#include <immintrin.h>

#include "effect/kernels/small_window.h"
#include "effect/kernels/small_window_net.h"
#include "effect/kernels/small_window_planar.h"

namespace velliq {
namespace small_window {
namespace {

inline __m256i Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Keeps the input where the rule says so, else takes the median.
inline __m256i Blend(__m256i keep, __m256i in, __m256i m) {
    return _mm256_or_si256(_mm256_and_si256(keep, in), _mm256_andnot_si256(keep, m));
}

struct Avx2x8 {
    using V = __m256i;
    // A strip narrower than one vector: SSE2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowSse2(false, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 8;
    static constexpr int kPixelBytes = 4;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // The high half of a and the low half of b; with it, the eight pixels one
    // to the left of b and one to the right of a are one byte alignment each
    // (vpalignr works within each 128-bit half).
    static V Seam(V a, V b) { return _mm256_permute2x128_si256(a, b, 0x21); }
    static V Left(V seam, V cur) { return _mm256_alignr_epi8(cur, seam, 12); }
    static V Right(V cur, V seam) { return _mm256_alignr_epi8(seam, cur, 4); }
    struct Rule {
        __m256i thr, colour, alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        const __m256i alpha_lane = _mm256_set1_epi32(0x000000FF);
        return Rule{_mm256_set1_epi8(static_cast<char>(thr)),
                    _mm256_set1_epi32(static_cast<int32_t>(0xFFFFFF00u)),
                    alpha ? alpha_lane : _mm256_setzero_si256(),
                    alpha ? _mm256_setzero_si256() : alpha_lane};
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm256_min_epu8(a, b); }
    static V Max(V a, V b) { return _mm256_max_epu8(a, b); }
    // The medians, with the input's alpha unless alpha is filtered: one
    // byte blend where the alpha bytes of alpha_copy are set.
    static void Replace(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        Store(out, _mm256_blendv_epi8(m, Load(in), r.alpha_copy));
    }
    static void Decide(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        const __m256i x = Load(in);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(x, m), _mm256_subs_epu8(m, x));
        const __m256i over = _mm256_subs_epu8(diff, r.thr);  // non-zero: more than thr
        const __m256i keep_colour = _mm256_cmpeq_epi32(_mm256_and_si256(over, r.colour), zero);
        const __m256i keep_alpha = _mm256_and_si256(_mm256_cmpeq_epi8(over, zero), r.alpha_test);
        const __m256i keep = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

// 16-bit values are compared as signed after adding 0x8000 (x ^ 0x8000):
// that keeps their order. Values above 32768 are held to 32768 (key 0) on the
// median alone, as in the SSE2 form: holding keeps the order, and the
// networks pick values by order only.
struct Avx2x16 {
    using V = __m256i;
    // A strip narrower than one vector: SSE2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowSse2(true, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 4;
    static constexpr int kPixelBytes = 8;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // As for 8 bits, with pixels of eight bytes.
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
    static V LoadInput(const uint8_t* p) {
        return _mm256_xor_si256(Load(p), _mm256_set1_epi16(-32768));
    }
    static V Value(V key) {
        return _mm256_xor_si256(_mm256_min_epi16(key, _mm256_setzero_si256()),
                                _mm256_set1_epi16(-32768));
    }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epi16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Store(out, _mm256_blendv_epi8(Value(key), Load(in), r.alpha_copy));
    }
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m256i m = Value(key);
        const __m256i x = Load(in);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(x, m), _mm256_subs_epu16(m, x));
        const __m256i over = _mm256_subs_epu16(diff, r.thr);
        const __m256i keep_colour = _mm256_cmpeq_epi64(_mm256_and_si256(over, r.colour), zero);
        const __m256i keep_alpha = _mm256_and_si256(_mm256_cmpeq_epi16(over, zero), r.alpha_test);
        const __m256i keep = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

// The split form in AVX2: one channel of sixteen pixels a vector. Each
// vector of four pixels has its channels gathered into 64-bit quarters (a
// byte shuffle within each half, then a shuffle of 32-bit lanes across them),
// and the quarters of four such vectors are transposed into alpha, red, green
// and blue; back by the same steps reversed.
struct Avx2Planes16 {
    using V = __m256i;
    // A strip narrower than one vector: SSE2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr) {
        RowSse2(true, Kc / 2, Kr, rows, centre, out, x0, x1, thr, false);
    }
    static constexpr int kPixels = 16;
    static constexpr int kPixelBytes = 2;
    static constexpr int32_t kFirstRadius = 3;
    static constexpr int32_t kLastRadius = 5;
    // Four pixels to their quarters red, green, blue, alpha.
    static V Gather(V x) {
        const V bytes = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
        return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, bytes),
                                           _mm256_setr_epi32(1, 5, 2, 6, 3, 7, 0, 4));
    }
    static V Scatter(V q) {
        const V bytes = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        return _mm256_shuffle_epi8(
            _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(6, 0, 2, 4, 7, 1, 3, 5)), bytes);
    }
    static void Planes(const uint8_t* p, V (&v)[4]) {
        const V q0 = Gather(Load(p)), q1 = Gather(Load(p + 32));
        const V q2 = Gather(Load(p + 64)), q3 = Gather(Load(p + 96));
        const V lo01 = _mm256_unpacklo_epi64(q0, q1), hi01 = _mm256_unpackhi_epi64(q0, q1);
        const V lo23 = _mm256_unpacklo_epi64(q2, q3), hi23 = _mm256_unpackhi_epi64(q2, q3);
        v[1] = _mm256_permute2x128_si256(lo01, lo23, 0x20);
        v[3] = _mm256_permute2x128_si256(lo01, lo23, 0x31);
        v[2] = _mm256_permute2x128_si256(hi01, hi23, 0x20);
        v[0] = _mm256_permute2x128_si256(hi01, hi23, 0x31);
    }
    static void StorePixels(uint8_t* p, const V (&v)[4]) {
        const V lo01 = _mm256_permute2x128_si256(v[1], v[3], 0x20);
        const V lo23 = _mm256_permute2x128_si256(v[1], v[3], 0x31);
        const V hi01 = _mm256_permute2x128_si256(v[2], v[0], 0x20);
        const V hi23 = _mm256_permute2x128_si256(v[2], v[0], 0x31);
        Store(p, Scatter(_mm256_unpacklo_epi64(lo01, hi01)));
        Store(p + 32, Scatter(_mm256_unpackhi_epi64(lo01, hi01)));
        Store(p + 64, Scatter(_mm256_unpacklo_epi64(lo23, hi23)));
        Store(p + 96, Scatter(_mm256_unpackhi_epi64(lo23, hi23)));
    }
    static V Key(V v) { return _mm256_xor_si256(v, _mm256_set1_epi16(-32768)); }
    static V Value(V key) { return Avx2x16::Value(key); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epi16(a, b); }
    // A pixel keeps its colour when none of its three channels differs from
    // its median by more than thr.
    template <bool Plain>
    static void Finish(int32_t thr, const uint8_t* in, const V (&key)[3], uint8_t* out) {
        V x[4];
        Planes(in, x);
        V o[4] = {x[0], Value(key[0]), Value(key[1]), Value(key[2])};
        if constexpr (!Plain) {
            const V t = _mm256_set1_epi16(static_cast<int16_t>(thr));
            V over = _mm256_setzero_si256();
            for (int c = 1; c < 4; ++c) {
                const V diff = _mm256_or_si256(_mm256_subs_epu16(x[c], o[c]),
                                               _mm256_subs_epu16(o[c], x[c]));
                over = _mm256_or_si256(over, _mm256_subs_epu16(diff, t));
            }
            const V keep = _mm256_cmpeq_epi16(over, _mm256_setzero_si256());
            for (int c = 1; c < 4; ++c) o[c] = _mm256_blendv_epi8(o[c], x[c], keep);
        }
        StorePixels(out, o);
    }
};

}  // namespace

void RowAvx2(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
             bool alpha) {
    if (deep && !alpha && PlanarServes<Avx2Planes16>(radius)) {
        DispatchPlanarRow<Avx2Planes16>(radius, window_rows, rows, centre, out, x0, x1, threshold);
        return;
    }
    if (!deep && radius == kWideOnlyRadius) {
        RowsOf<Avx2x8, 2 * kWideOnlyRadius + 1>(window_rows, rows, centre, out, x0, x1, threshold,
                                                alpha);
        return;
    }
    DispatchRow<Avx2x8, Avx2x16>(deep, radius, window_rows, rows, centre, out, x0, x1, threshold,
                                 alpha);
}

}  // namespace small_window
}  // namespace velliq
