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
    static void Prefetch(const uint8_t* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // The SSE2 form's search in one register: running sums within each
    // 128-bit half, the low half's total carried into the high half, lanes
    // at most `rest` found by a saturated difference of 0, and their counts
    // (at most rest, below 32768) summed in signed lanes.
    static int32_t Find(V v, int32_t* rest) {
        __m256i s = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
        s = _mm256_add_epi16(s, _mm256_slli_si256(s, 4));
        s = _mm256_add_epi16(s, _mm256_slli_si256(s, 8));
        const __m256i last = _mm256_shuffle_epi32(_mm256_shufflehi_epi16(s, 0xFF), 0xFF);
        s = _mm256_add_epi16(s, _mm256_permute2x128_si256(last, last, 0x08));
        const __m256i limit = _mm256_set1_epi16(static_cast<int16_t>(*rest));
        const __m256i in = _mm256_cmpeq_epi16(_mm256_subs_epu16(s, limit), _mm256_setzero_si256());
        // Two mask bits a lane; lane 15 is the answer where no lane exceeds.
        const uint32_t within = static_cast<uint32_t>(_mm256_movemask_epi8(in));
        const int32_t j = static_cast<int32_t>(__builtin_ctz(~within | 0x40000000u)) >> 1;
        const __m256i pairs = _mm256_madd_epi16(_mm256_and_si256(v, in), _mm256_set1_epi16(1));
        __m128i before = _mm_add_epi32(_mm256_castsi256_si128(pairs),
                                       _mm256_extracti128_si256(pairs, 1));
        before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0x4E));
        before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0xB1));
        *rest -= _mm_cvtsi128_si32(before);
        return j;
    }
};

}  // namespace

VxErr ColumnMedianAvx2(const ColumnMedianRun& run) {
    return column_median::RenderColumns<Avx2Counters>(run);
}

}  // namespace velliq
