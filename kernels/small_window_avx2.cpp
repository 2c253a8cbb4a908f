// The AVX2 form of the small-window networks: eight 8-bit pixels or four
// 16-bit pixels per vector. This unit alone is compiled with AVX2 enabled;
// everything in it but RowAvx2 has internal linkage, so no AVX2 code can
// stand in for a function the other units share. RowAvx2 runs only when the
// processor has AVX2 and the host permits vector code.
#include <immintrin.h>

#include "kernels/small_window.h"
#include "kernels/small_window_net.h"

namespace velliq {
namespace small_window {
namespace {

inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Keeps the input where the rule says so, else takes the median.
inline __m256i Blend(__m256i keep, __m256i in, __m256i m) {
    return _mm256_or_si256(_mm256_and_si256(keep, in), _mm256_andnot_si256(keep, m));
}

struct Avx2x8 {
    using V = __m256i;
    // A strip narrower than one vector: SSE2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out,
                       int32_t x0, int32_t x1, int32_t thr, bool alpha) {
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
        return Rule{_mm256_set1_epi8(static_cast<char>(thr)), _mm256_set1_epi32(static_cast<int32_t>(0xFFFFFF00u)),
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
        const __m256i keep = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(keep_colour, r.colour), keep_alpha),
                                             r.alpha_copy);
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
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out,
                       int32_t x0, int32_t x1, int32_t thr, bool alpha) {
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
        return Rule{_mm256_set1_epi16(static_cast<int16_t>(thr)), _mm256_set1_epi64x(static_cast<int64_t>(0xFFFFFFFFFFFF0000ull)),
                    alpha ? alpha_lane : _mm256_setzero_si256(),
                    alpha ? _mm256_setzero_si256() : alpha_lane};
    }
    static V LoadInput(const uint8_t* p) { return _mm256_xor_si256(Load(p), _mm256_set1_epi16(-32768)); }
    static V Value(V key) {
        return _mm256_xor_si256(_mm256_min_epi16(key, _mm256_setzero_si256()), _mm256_set1_epi16(-32768));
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
        const __m256i keep = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(keep_colour, r.colour), keep_alpha),
                                             r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

}  // namespace

void RowAvx2(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
             bool alpha) {
    DispatchRow<Avx2x8, Avx2x16>(deep, radius, window_rows, rows, centre, out, x0, x1, threshold,
                                 alpha);
}

}  // namespace small_window
}  // namespace velliq
