// The AVX2 forms of the row conversions (convert_rows.h): 16-bit RGBA and
// RGB four pixels at a time. The 16-bit conversions cost more than the
// render's memory traffic at small radii, and these halve their
// instructions. This unit alone is compiled with AVX2 enabled; everything in
// it but its table has internal linkage, and the table is used only where
// the processor has AVX2.
#include <immintrin.h>

#include "python/native/convert_rows.h"

namespace velliq::python::rows {
namespace {

inline __m256i In16x(__m256i v) { return _mm256_avg_epu16(v, _mm256_setzero_si256()); }

// Out16, 16 samples: min(rendered, 32768) is f; the way back is 2f, less 1
// where f > 16384; a kept sample is the original.
inline __m256i Out16x(__m256i rendered, __m256i original) {
    const __m256i kept = _mm256_cmpeq_epi16(rendered, In16x(original));
    const __m256i f = _mm256_min_epu16(rendered, _mm256_set1_epi16(-32768));
    const __m256i high = _mm256_min_epu16(_mm256_subs_epu16(f, _mm256_set1_epi16(16384)),
                                          _mm256_set1_epi16(1));
    const __m256i back = _mm256_sub_epi16(_mm256_add_epi16(f, f), high);
    return _mm256_blendv_epi8(back, original, kept);
}

inline __m256i Load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Put32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

int64_t Rgba16ToFrameAvx2(const uint8_t* p, uint8_t* f, int64_t width) {
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i v = Load32(p + 8 * x);
        Put32(f + 8 * x,
              In16x(_mm256_or_si256(_mm256_slli_epi64(v, 16), _mm256_srli_epi64(v, 48))));
    }
    return x;
}

int64_t FrameToRgba16Avx2(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i v = Load32(r + 8 * x);
        const __m256i rendered = _mm256_or_si256(_mm256_srli_epi64(v, 16),
                                                 _mm256_slli_epi64(v, 48));
        Put32(q + 8 * x, Out16x(rendered, Load32(p + 8 * x)));
    }
    return x;
}

// 24 bytes of RGB samples (four pixels) spread into four frame pixels: the
// last 12 bytes move to the upper lane, then each lane spreads as Rgb16Spread.
inline __m256i Rgb16Spread4(const uint8_t* p) {
    const __m256i lanes = _mm256_permutevar8x32_epi32(Load32(p),
                                                      _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
    const __m256i spread = _mm256_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11,
                                            -1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11);
    return _mm256_shuffle_epi8(lanes, spread);
}

int64_t Rgb16ToFrameAvx2(const uint8_t* p, uint8_t* f, int64_t width) {
    const __m256i opaque = _mm256_setr_epi16(-32768, 0, 0, 0, -32768, 0, 0, 0, -32768, 0, 0, 0,
                                             -32768, 0, 0, 0);
    int64_t x = 0;
    for (; 6 * x + 32 <= 6 * width; x += 4)  // reads 32 bytes, uses 24
        Put32(f + 8 * x, _mm256_or_si256(In16x(Rgb16Spread4(p + 6 * x)), opaque));
    return x;
}

// Writes exactly 24 bytes a step, so that `q` may be `p` itself.
int64_t FrameToRgb16Avx2(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    const __m256i gather = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1,
                                            -1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1,
                                            -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    int64_t x = 0;
    for (; 6 * x + 32 <= 6 * width; x += 4) {
        const __m256i out = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(Out16x(Load32(r + 8 * x), Rgb16Spread4(p + 6 * x)), gather), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 6 * x), _mm256_castsi256_si128(out));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 6 * x + 16),
                         _mm256_extracti128_si256(out, 1));
    }
    return x;
}

}  // namespace

const Forms kAvx2Forms = [] {
    Forms f;
    f.rgba16_in = Rgba16ToFrameAvx2;
    f.rgb16_in = Rgb16ToFrameAvx2;
    f.rgba16_out = FrameToRgba16Avx2;
    f.rgb16_out = FrameToRgb16Avx2;
    return f;
}();

}  // namespace velliq::python::rows
