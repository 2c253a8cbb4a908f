// The transposed copy used by the vectorised kernels: row j of the copy holds
// input column j from top to bottom, so that a window column is contiguous.
#include <emmintrin.h>

#include <cstring>

#include "effect/kernels/kernels.h"

namespace velliq {

void TransposePixels(const void* source, int32_t source_row_bytes, int32_t columns, int32_t rows,
                     void* destination, int32_t stride) {
    if (rows <= 0 || columns <= 0) return;
    const uint8_t* src = static_cast<const uint8_t*>(source);
    uint32_t* dst = static_cast<uint32_t*>(destination);
    const int64_t pitch = stride;
    auto source_row = [&](int32_t r) {
        return src + static_cast<int64_t>(r) * source_row_bytes;
    };

    // Blocks of 4 x 4 pixels: four 16-byte loads from four source rows become
    // four 16-byte stores into four destination rows.
    int32_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const uint8_t* s0 = source_row(r);
        const uint8_t* s1 = source_row(r + 1);
        const uint8_t* s2 = source_row(r + 2);
        const uint8_t* s3 = source_row(r + 3);
        int32_t j = 0;
        for (; j + 4 <= columns; j += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * j));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + 4 * j));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s3 + 4 * j));
            const __m128i ab_lo = _mm_unpacklo_epi32(a, b);  // a0 b0 a1 b1
            const __m128i cd_lo = _mm_unpacklo_epi32(c, d);  // c0 d0 c1 d1
            const __m128i ab_hi = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
            const __m128i cd_hi = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
            uint32_t* out = dst + j * pitch + r;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(ab_lo, cd_lo));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pitch),
                             _mm_unpackhi_epi64(ab_lo, cd_lo));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * pitch),
                             _mm_unpacklo_epi64(ab_hi, cd_hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * pitch),
                             _mm_unpackhi_epi64(ab_hi, cd_hi));
        }
        for (; j < columns; ++j) {
            uint32_t* out = dst + j * pitch + r;
            std::memcpy(out, s0 + 4 * j, 4);
            std::memcpy(out + 1, s1 + 4 * j, 4);
            std::memcpy(out + 2, s2 + 4 * j, 4);
            std::memcpy(out + 3, s3 + 4 * j, 4);
        }
    }
    for (; r < rows; ++r) {
        const uint8_t* s = source_row(r);
        for (int32_t j = 0; j < columns; ++j) std::memcpy(dst + j * pitch + r, s + 4 * j, 4);
    }
}

}  // namespace velliq
