// The AVX-512 form of the small-window networks: sixteen 8-bit pixels or
// eight 16-bit pixels per vector. This unit alone is compiled with
// AVX-512 F, BW and VL enabled; everything in it but RowAvx512 has internal
// linkage, so no AVX-512 code can stand in for a function the other units
// share. RowAvx512 runs only when the processor has AVX-512 (and the
// operating system saves its state) and the host permits vector code.
//
// The replacement rule is written with opmasks: one bit a byte (8-bit) or a
// 16-bit lane says whether the input is kept, and one masked blend writes
// the pixel, where the narrower forms build a byte mask in a vector.
//
// There is no split form (small_window_planar.h) here: with alpha copied the
// interleaved 16-bit form, a quarter of its lanes filtering alpha for
// nothing, still rendered 1.25x (7 x 7) and 1.6x (11 x 11) the split form
// with thirty-two pixels of one channel a vector, whose channel shuffles and
// wider strips cost more than the lanes save.
// GCC's AVX-512 headers start the lane shuffles' unused merge source from
// _mm512_undefined_epi32(), a self-initialised variable that its own
// maybe-uninitialized warning then reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "effect/kernels/small_window.h"
#include "effect/kernels/small_window_net.h"

namespace velliq {
namespace small_window {
namespace {

inline __m512i Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
inline void Store(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The two neighbours of a vector's columns, made from two neighbouring
// vectors a and b once for both: the columns one pixel left of b (a's last
// pixel and b's first fifteen, or seven at 16 bits) and one pixel right of
// a (a's last fifteen and b's first). Across four 128-bit lanes one
// alignment of 32- or 64-bit lanes makes each.
struct Seam512 {
    __m512i left_of_b, right_of_a;
};

struct Avx512x8 {
    using V = __m512i;
    // A strip narrower than one vector: AVX2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowAvx2(false, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 16;
    static constexpr int kPixelBytes = 4;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    static Seam512 Seam(V a, V b) {
        return Seam512{_mm512_alignr_epi32(b, a, 15), _mm512_alignr_epi32(b, a, 1)};
    }
    static V Left(const Seam512& seam, V) { return seam.left_of_b; }
    static V Right(V, const Seam512& seam) { return seam.right_of_a; }
    // Byte 0 of each pixel is alpha, bytes 1 .. 3 colour.
    static constexpr __mmask64 kAlphaBytes = 0x1111111111111111ull;
    struct Rule {
        __m512i thr, colour;
        __mmask64 alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        return Rule{_mm512_set1_epi8(static_cast<char>(thr)),
                    _mm512_set1_epi32(static_cast<int32_t>(0xFFFFFF00u)),
                    alpha ? kAlphaBytes : __mmask64{0}, alpha ? __mmask64{0} : kAlphaBytes};
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm512_min_epu8(a, b); }
    static V Max(V a, V b) { return _mm512_max_epu8(a, b); }
    // The medians, with the input's alpha unless alpha is filtered.
    static void Replace(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        Store(out, _mm512_mask_blend_epi8(r.alpha_copy, m, Load(in)));
    }
    // A pixel keeps its colour when no colour byte differs from its median by
    // more than thr; alpha is the input's, or kept by its own test.
    static void Decide(const Rule& r, const uint8_t* in, V m, uint8_t* out) {
        const __m512i x = Load(in);
        const __m512i diff = _mm512_or_si512(_mm512_subs_epu8(x, m), _mm512_subs_epu8(m, x));
        const __m512i over = _mm512_subs_epu8(diff, r.thr);  // non-zero: more than thr
        const __mmask16 kept_pixels = _mm512_testn_epi32_mask(over, r.colour);
        const __m512i kept_colour = _mm512_maskz_mov_epi32(kept_pixels, r.colour);
        const __mmask64 keep = _kor_mask64(
            _kor_mask64(_mm512_test_epi8_mask(kept_colour, kept_colour),
                        _kand_mask64(_mm512_testn_epi8_mask(over, over), r.alpha_test)),
            r.alpha_copy);
        Store(out, _mm512_mask_blend_epi8(keep, m, x));
    }
};

// 16-bit values are compared as signed after adding 0x8000 (x ^ 0x8000),
// which keeps their order; values above 32768 are held to 32768 (key 0) on
// the median alone, as in the narrower forms.
struct Avx512x16 {
    using V = __m512i;
    // A strip narrower than one vector: AVX2's narrower vectors.
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        RowAvx2(true, Kc / 2, Kr, rows, centre, out, x0, x1, thr, alpha);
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
    // Lanes 1 .. 3 of each pixel are colour, lane 0 alpha.
    static constexpr __mmask32 kAlphaLanes = 0x11111111u;
    struct Rule {
        __m512i thr, colour;
        __mmask32 alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        return Rule{_mm512_set1_epi16(static_cast<int16_t>(thr)),
                    _mm512_set1_epi64(static_cast<int64_t>(0xFFFFFFFFFFFF0000ull)),
                    alpha ? kAlphaLanes : __mmask32{0}, alpha ? __mmask32{0} : kAlphaLanes};
    }
    static V LoadInput(const uint8_t* p) {
        return _mm512_xor_si512(Load(p), _mm512_set1_epi16(-32768));
    }
    static V Value(V key) {
        return _mm512_xor_si512(_mm512_min_epi16(key, _mm512_setzero_si512()),
                                _mm512_set1_epi16(-32768));
    }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm512_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm512_max_epi16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Store(out, _mm512_mask_blend_epi16(r.alpha_copy, Value(key), Load(in)));
    }
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m512i m = Value(key);
        const __m512i x = Load(in);
        const __m512i diff = _mm512_or_si512(_mm512_subs_epu16(x, m), _mm512_subs_epu16(m, x));
        const __m512i over = _mm512_subs_epu16(diff, r.thr);
        const __mmask8 kept_pixels = _mm512_testn_epi64_mask(over, r.colour);
        const __m512i kept_colour = _mm512_maskz_mov_epi64(kept_pixels, r.colour);
        const __mmask32 keep = _kor_mask32(
            _kor_mask32(_mm512_test_epi16_mask(kept_colour, kept_colour),
                        _kand_mask32(_mm512_testn_epi16_mask(over, over), r.alpha_test)),
            r.alpha_copy);
        Store(out, _mm512_mask_blend_epi16(keep, m, x));
    }
};

}  // namespace

void RowAvx512(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
               bool alpha) {
    if (!Avx512Serves(deep, radius)) {
        RowAvx2(deep, radius, window_rows, rows, centre, out, x0, x1, threshold, alpha);
        return;
    }
    if (!deep && radius == kWideOnlyRadius) {
        RowsOf<Avx512x8, 2 * kWideOnlyRadius + 1>(window_rows, rows, centre, out, x0, x1, threshold,
                                                  alpha);
        return;
    }
    DispatchRow<Avx512x8, Avx512x16>(deep, radius, window_rows, rows, centre, out, x0, x1,
                                     threshold, alpha);
}

}  // namespace small_window
}  // namespace velliq
