// The SSE2 steps of the 16-bit conversions, shared by the SSE2 and SSSE3
// forms. Internal linkage: each unit gets its own copy, compiled for its
// own instruction set, so the SSSE3 unit's copy never stands in for the
// baseline's.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace velliq::python::rows {
namespace {

// 16-bit samples eight at a time (SSE2). In(v) = (v * 32768 + 32767) / 65535
// is (v + 1) >> 1 for every v, the rounding average with 0. A replaced
// sample f <= 32768 goes back as (f * 65535 + 16384) / 32768, which is 2f,
// less 1 where f > 16384 (2 * 32768 wraps to 0, and 0 - 1 is 65535).
// Both checked against the scalar rule for every value by the tests.
inline __m128i In16(__m128i v) { return _mm_avg_epu16(v, _mm_setzero_si128()); }

inline __m128i Out16(__m128i rendered, __m128i original) {
    const __m128i kept = _mm_cmpeq_epi16(rendered, In16(original));
    // min(rendered, 32768), then the way back
    const __m128i f = _mm_sub_epi16(rendered, _mm_subs_epu16(rendered, _mm_set1_epi16(-32768)));
    const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(f, _mm_set1_epi16(16384)),
                                        _mm_setzero_si128());
    const __m128i back = _mm_add_epi16(_mm_add_epi16(f, f), _mm_xor_si128(low, _mm_set1_epi16(-1)));
    return _mm_or_si128(_mm_and_si128(kept, original), _mm_andnot_si128(kept, back));
}

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Put(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace
}  // namespace velliq::python::rows
