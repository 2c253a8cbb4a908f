// The AVX2 form of the column-histogram median: the sixteen 16-bit counters
// of a window's run in one 256-bit register. This unit alone is compiled with
// AVX2 enabled; everything in it but ColumnMedianAvx2 has internal linkage
// (the Ops type does, and so does every instantiation over it), so no AVX2
// code can stand in for a function the other units share. ColumnMedianAvx2
// runs only when the processor has AVX2 and the host permits vector code.
#include <immintrin.h>

#include "effect/kernels/column_median.h"
#include "effect/kernels/column_median_render.h"

namespace velliq {
namespace {

struct Avx2Counters {
    using V = __m256i;
    static __m256i Widen(const uint8_t* s) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    }
    static V Zero() { return _mm256_setzero_si256(); }
    static V Load(const uint16_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void Store(uint16_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V Add(V d, const uint8_t* s) { return _mm256_add_epi16(d, Widen(s)); }
    static V Sub(V d, const uint8_t* s) { return _mm256_sub_epi16(d, Widen(s)); }
    static void Step(uint8_t* p, const uint8_t* plus, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plus));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(minus));
        _mm_storeu_si128(q, _mm_sub_epi8(_mm_add_epi8(_mm_loadu_si128(q), a), b));
    }
    static void Plus(uint8_t* p, const uint8_t* plus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_add_epi8(_mm_loadu_si128(q),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(plus))));
    }
    static void Minus(uint8_t* p, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_sub_epi8(_mm_loadu_si128(q),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(minus))));
    }
    static void Prefetch(const uint8_t* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    static int32_t Before(V v, int32_t k) {
        alignas(32) uint16_t below[32];
        below[15] = 0;
        Store(below + 16, v);
        return below[15 + k];
    }
    // The SSE2 form's count in one register: two mask bits a lane, the
    // lanes within `rest` the first ones.
    static int32_t Within(V v, int32_t rest) {
        const __m256i limit = _mm256_set1_epi16(static_cast<int16_t>(rest));
        const __m256i in = _mm256_cmpeq_epi16(_mm256_subs_epu16(v, limit), _mm256_setzero_si256());
        const uint64_t within = static_cast<uint32_t>(_mm256_movemask_epi8(in));
        return static_cast<int32_t>(__builtin_ctzll(~within)) >> 1;
    }
};

}  // namespace

VxErr ColumnMedianAvx2(const ColumnMedianRun& run) {
    return column_median::RenderColumns<Avx2Counters>(run);
}

}  // namespace velliq
