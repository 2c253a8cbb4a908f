// Where a running sum passes a rank among sixteen counters: the search at the
// heart of every histogram median, 8-bit and 16-bit alike, written once. The
// forms are free of branches that depend on the counts: where a median lands
// is close to random, and mispredicted branches would cost more than the work
// they skip. The forms for smaller totals give the same answer with more
// lanes to a vector.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>  // _BitScanForward
#endif

namespace velliq {

// The lowest set bit of a non-zero mask.
inline int32_t LowestBit(uint32_t mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long i;
    _BitScanForward(&i, mask);
    return static_cast<int32_t>(i);
#else
    return __builtin_ctz(mask);
#endif
}

// Running sums of four lanes.
inline __m128i PrefixSums4(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}
// Per lane 0..3 of a and 4..7 of b: a bit for each running sum above `rest`.
inline int32_t AboveMask8(__m128i a, __m128i b, int32_t rest) {
    const __m128i limit = _mm_set1_epi32(rest);
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, limit))) |
           (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, limit))) << 4);
}

// The sums of four runs of sixteen counters, c[0..15] in lane 0 to
// c[48..63] in lane 3. kAligned: c lies on a 16-byte boundary.
template <bool kAligned = false>
inline __m128i SumsOfFourRuns(const int32_t* c) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    auto load = [p](int i) {
        return kAligned ? _mm_load_si128(p + i) : _mm_loadu_si128(p + i);
    };
    __m128i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm_add_epi32(_mm_add_epi32(load(4 * i), load(4 * i + 1)),
                             _mm_add_epi32(load(4 * i + 2), load(4 * i + 3)));
    // Transposed sums: lane i gathers the four lanes of r[i].
    const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(r[0], r[1]),
                                      _mm_unpackhi_epi32(r[0], r[1]));
    const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(r[2], r[3]),
                                      _mm_unpackhi_epi32(r[2], r[3]));
    return _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
}

// Of 16 counters c[0..15] whose sum exceeds `rest`: the index j of the first
// at which the running sum exceeds `rest`, with `rest` reduced by the counts
// before c[j]. This is where a counter-by-counter walk ("while rest - c[j] >=
// 0: rest -= c[j], j += 1") stops, found without a data-dependent branch: the
// sixteen running sums are formed four lanes at a time (each vector carrying
// its last sum into the next), compared with `rest`, and the first exceeding
// lane read from the compare mask. Should the sum not exceed `rest` (it always
// does for a window count n > rest), the result stays at 15, inside the array.
inline int32_t FindInSixteen(const int32_t* c, int32_t* rest) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i s0 = _mm_loadu_si128(p);
    __m128i s1 = _mm_loadu_si128(p + 1);
    __m128i s2 = _mm_loadu_si128(p + 2);
    __m128i s3 = _mm_loadu_si128(p + 3);
    // Running sums within each vector ...
    s0 = _mm_add_epi32(s0, _mm_slli_si128(s0, 4));
    s1 = _mm_add_epi32(s1, _mm_slli_si128(s1, 4));
    s2 = _mm_add_epi32(s2, _mm_slli_si128(s2, 4));
    s3 = _mm_add_epi32(s3, _mm_slli_si128(s3, 4));
    s0 = _mm_add_epi32(s0, _mm_slli_si128(s0, 8));
    s1 = _mm_add_epi32(s1, _mm_slli_si128(s1, 8));
    s2 = _mm_add_epi32(s2, _mm_slli_si128(s2, 8));
    s3 = _mm_add_epi32(s3, _mm_slli_si128(s3, 8));
    // ... and across them.
    s1 = _mm_add_epi32(s1, _mm_shuffle_epi32(s0, 0xFF));
    s3 = _mm_add_epi32(s3, _mm_shuffle_epi32(s2, 0xFF));
    const __m128i carry = _mm_shuffle_epi32(s1, 0xFF);
    s2 = _mm_add_epi32(s2, carry);
    s3 = _mm_add_epi32(s3, carry);
    const __m128i limit = _mm_set1_epi32(*rest);
    const __m128i above = _mm_packs_epi16(
        _mm_packs_epi32(_mm_cmpgt_epi32(s0, limit), _mm_cmpgt_epi32(s1, limit)),
        _mm_packs_epi32(_mm_cmpgt_epi32(s2, limit), _mm_cmpgt_epi32(s3, limit)));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(above)) | 0x8000u;
    const int32_t j = LowestBit(mask);
    // The running sum just before c[j]: sums[j - 1], or 0 for j = 0.
    alignas(16) int32_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 5), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 9), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 13), s3);
    *rest -= sums[j];
    return j;
}

// The running sums of sixteen 16-bit counts, in place: counts 0..7 in the
// lanes of `a`, 8..15 in those of `b`, and lane i afterwards the sum of
// counts 0 .. i (modulo 2^16).
inline void RunningSums16(__m128i* lo, __m128i* hi) {
    __m128i a = *lo, b = *hi;
    a = _mm_add_epi16(a, _mm_slli_si128(a, 2));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    b = _mm_add_epi16(b, _mm_shuffle_epi32(_mm_shufflehi_epi16(a, 0xFF), 0xFF));
    *lo = a;
    *hi = b;
}

// FindInSixteen for counters whose total is at most 32767 (a window of at
// most 32767 pixels): the same result, with the running sums formed eight
// 16-bit lanes at a time.
inline int32_t FindInSixteenSmall(const int32_t* c, int32_t* rest) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i a = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    __m128i b = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    RunningSums16(&a, &b);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(*rest));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(
                              _mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(b, limit)))) |
                          0x8000u;
    const int32_t j = LowestBit(mask);
    alignas(16) int16_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 9), b);
    *rest -= sums[j];
    return j;
}

// FindInSixteen for counters whose total is at most 255 (a window of at most
// 255 pixels): the same result, with the running sums formed in the sixteen
// byte lanes of one vector and compared unsigned.
inline int32_t FindInSixteenTiny(const int32_t* c, int32_t* rest) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i v = _mm_packus_epi16(_mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                 _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    // Lanes whose running sum is at most `rest`: exactly those before j.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(*rest));
    const __m128i not_above = _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
    const uint32_t mask = (~static_cast<uint32_t>(_mm_movemask_epi8(not_above)) & 0xFFFFu) |
                          0x8000u;
    const int32_t j = LowestBit(mask);
    alignas(16) uint8_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), v);
    *rest -= sums[j];
    return j;
}

}  // namespace velliq
