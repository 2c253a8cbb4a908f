// The AVX-512 form of the column-histogram median: the sixteen 16-bit
// counters of a window's run in one 256-bit register as in the AVX2 form,
// compared with a rank into an opmask, and the counter before a run picked
// out by a word permute instead of a trip through memory. This unit alone is
// compiled with AVX-512 F, BW and VL enabled; everything in it but
// ColumnMedianAvx512 has internal linkage, so no AVX-512 code can stand in
// for a function the other units share. ColumnMedianAvx512 runs only when the
// processor has AVX-512 and the host permits vector code.
#include <immintrin.h>

#include <cstdint>

#include "effect/kernels/column_median.h"
#include "effect/kernels/column_median_render.h"

namespace velliq {
namespace {

struct Avx512Counters {
    using V = __m256i;
    static __m128i Bytes(const uint8_t* s) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    }
    static V Zero() { return _mm256_setzero_si256(); }
    static V Load(const uint16_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void Store(uint16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V Add(V d, const uint8_t* s) {
        return _mm256_add_epi16(d, _mm256_cvtepu8_epi16(Bytes(s)));
    }
    static V Sub(V d, const uint8_t* s) {
        return _mm256_sub_epi16(d, _mm256_cvtepu8_epi16(Bytes(s)));
    }
    static void Step(uint8_t* p, const uint8_t* plus, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q,
                         _mm_sub_epi8(_mm_add_epi8(_mm_loadu_si128(q), Bytes(plus)), Bytes(minus)));
    }
    static void Plus(uint8_t* p, const uint8_t* plus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_add_epi8(_mm_loadu_si128(q), Bytes(plus)));
    }
    static void Minus(uint8_t* p, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_sub_epi8(_mm_loadu_si128(q), Bytes(minus)));
    }
    static void Prefetch(const uint8_t* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // The lanes at most `rest`, unsigned, are the first ones.
    static int32_t Within(V v, int32_t rest) {
        const __mmask16 in = _mm256_cmple_epu16_mask(v,
                                                     _mm256_set1_epi16(static_cast<int16_t>(rest)));
        return static_cast<int32_t>(__builtin_ctz(~static_cast<uint32_t>(in)));
    }
    // Counter k - 1, or 0 for k = 0, through memory (a word permute costs
    // more here).
    static int32_t Before(V v, int32_t k) {
        alignas(32) uint16_t below[32];
        below[15] = 0;
        Store(below + 16, v);
        return below[15 + k];
    }
};

}  // namespace

VxErr ColumnMedianAvx512(const ColumnMedianRun& run) {
    return column_median::RenderColumns<Avx512Counters>(run);
}

}  // namespace velliq
