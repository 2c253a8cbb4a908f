// The SSSE3 forms of the row conversions (convert_rows.h): SSSE3's byte
// shuffle moves 8-bit RGB and 16-bit RGB, gray and gray + alpha samples into
// and out of frame pixels. This unit alone is compiled with SSSE3 enabled;
// everything in it but its table has internal linkage.
#include <tmmintrin.h>

#include <cstring>

#include "python/native/convert_rows.h"
#include "python/native/convert_sse2.h"

namespace velliq::python::rows {
namespace {

// 8-bit RGB <-> ARGB, four pixels at a time.
int64_t RgbToFrameSsse3(const uint8_t* p, uint8_t* f, int64_t width) {
    const __m128i shuffle = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i opaque = _mm_set1_epi32(0xFF);
    int64_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {  // reads 16 bytes, uses 12
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f + 4 * x),
                         _mm_or_si128(_mm_shuffle_epi8(rgb, shuffle), opaque));
    }
    return x;
}

int64_t FrameToRgbSsse3(const uint8_t* f, uint8_t* q, int64_t width) {
    const __m128i shuffle = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    int64_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {  // writes 16 bytes, the last 4 rewritten next
        const __m128i argb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 3 * x), _mm_shuffle_epi8(argb, shuffle));
    }
    return x;
}

// Packed 16-bit RGB, two pixels at a time (SSSE3's byte shuffle): 12 bytes
// of samples spread into two frame pixels, alpha 32768 added, and back.
inline __m128i Rgb16Spread(const uint8_t* p) {
    const __m128i spread = _mm_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11);
    return _mm_shuffle_epi8(Load(p), spread);
}

int64_t Rgb16ToFrameSsse3(const uint8_t* p, uint8_t* f, int64_t width) {
    const __m128i opaque = _mm_setr_epi16(-32768, 0, 0, 0, -32768, 0, 0, 0);
    int64_t x = 0;
    for (; 6 * x + 16 <= 6 * width; x += 2)  // reads 16 bytes, uses 12
        Put(f + 8 * x, _mm_or_si128(In16(Rgb16Spread(p + 6 * x)), opaque));
    return x;
}

// Writes exactly 12 bytes a step, so that `q` may be `p` itself.
int64_t FrameToRgb16Ssse3(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    const __m128i gather = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1);
    int64_t x = 0;
    for (; 6 * x + 16 <= 6 * width; x += 2) {
        const __m128i out = _mm_shuffle_epi8(Out16(Load(r + 8 * x), Rgb16Spread(p + 6 * x)),
                                             gather);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 6 * x), out);
        const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
        std::memcpy(q + 6 * x + 8, &tail, 4);
    }
    return x;
}

// Back, eight samples at a time: gray from each pixel's R (and alpha from
// its A), gathered by SSSE3's byte shuffle. `q` may be `p` itself.
int64_t FrameToGray16Ssse3(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    const __m128i r01 = _mm_setr_epi8(2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r23 = _mm_setr_epi8(-1, -1, -1, -1, 2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r45 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 10, 11, -1, -1, -1, -1);
    const __m128i r67 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 10, 11);
    int64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i rendered = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x), r01),
                         _mm_shuffle_epi8(Load(r + 8 * x + 16), r23)),
            _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x + 32), r45),
                         _mm_shuffle_epi8(Load(r + 8 * x + 48), r67)));
        Put(q + 2 * x, Out16(rendered, Load(p + 2 * x)));
    }
    return x;
}

int64_t FrameToGrayAlpha16Ssse3(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    const __m128i lo = _mm_setr_epi8(2, 3, 0, 1, 10, 11, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 0, 1, 10, 11, 8, 9);
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i rendered = _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x), lo),
                                              _mm_shuffle_epi8(Load(r + 8 * x + 16), hi));
        Put(q + 4 * x, Out16(rendered, Load(p + 4 * x)));
    }
    return x;
}

}  // namespace

const Forms kSsse3Forms = [] {
    Forms f;
    f.rgb8_in = RgbToFrameSsse3;
    f.rgb8_out = FrameToRgbSsse3;
    f.rgb16_in = Rgb16ToFrameSsse3;
    f.rgb16_out = FrameToRgb16Ssse3;
    f.gray16_out = FrameToGray16Ssse3;
    f.gray_alpha16_out = FrameToGrayAlpha16Ssse3;
    return f;
}();

}  // namespace velliq::python::rows
