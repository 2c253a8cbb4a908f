// The two-level histogram of one 8-bit channel over a filter window: 256 fine
// counters, one per value, and 16 coarse counters, one per run of 16 values,
// so that a median needs at most 16 + 16 steps instead of 256. ByteWindow
// keeps one per filtered channel of a Pixel8 window and moves it a row or a
// column at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/filter_model.h"

#if (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)) && \
    !defined(VELLIQ_SCALAR_WALK)
#define VELLIQ_BYTE_SSE2 1
#include <emmintrin.h>
#else
#define VELLIQ_BYTE_SSE2 0
#endif

namespace velliq {

#if VELLIQ_BYTE_SSE2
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
    const int32_t j = static_cast<int32_t>(__builtin_ctz(mask));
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

// FindInSixteen for counters whose total is at most 32767 (a window of at
// most 32767 pixels): the same result, with the running sums formed eight
// 16-bit lanes at a time.
inline int32_t FindInSixteenSmall(const int32_t* c, int32_t* rest) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i a = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    __m128i b = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 2));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    b = _mm_add_epi16(b, _mm_shuffle_epi32(_mm_shufflehi_epi16(a, 0xFF), 0xFF));
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(*rest));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(
                              _mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(b, limit)))) |
                          0x8000u;
    const int32_t j = static_cast<int32_t>(__builtin_ctz(mask));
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
    const uint32_t mask = (~static_cast<uint32_t>(_mm_movemask_epi8(not_above)) & 0xFFFFu) | 0x8000u;
    const int32_t j = static_cast<int32_t>(__builtin_ctz(mask));
    alignas(16) uint8_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 1), v);
    *rest -= sums[j];
    return j;
}
#else
// The counter-by-counter walk over 16 counters, held at the last one.
inline int32_t FindInSixteen(const int32_t* c, int32_t* rest) {
    int32_t j = 0;
    while (j < 15 && *rest - c[j] >= 0) {
        *rest -= c[j];
        ++j;
    }
    return j;
}
#endif

struct ByteHistogram {
    // coarse[k] == fine[16 k] + ... + fine[16 k + 15]; each level sums to the
    // window count.
    int32_t fine[256];
    int32_t coarse[16];

    void Clear() {
        std::memset(fine, 0, sizeof fine);
        std::memset(coarse, 0, sizeof coarse);
    }
    void Add(uint8_t v) {
        ++fine[v];
        ++coarse[v >> 4];
    }
    void Remove(uint8_t v) {
        --fine[v];
        --coarse[v >> 4];
    }

    // The value at 0-based position `half` of the window's values in
    // ascending order. With half = n >> 1 this is the median (for even n the
    // upper of the two middle values): the coarse walk finds the run of 16
    // values that holds it, the fine walk the value within that run. Both
    // stop inside their arrays because each level sums to n > half.
    uint8_t Median(int32_t half) const {
        int32_t rest = half;
#if VELLIQ_BYTE_SSE2
        if (half < (1 << 7)) {  // n <= 255: every running sum fits a byte
            const int32_t k = FindInSixteenTiny(coarse, &rest);
            return static_cast<uint8_t>(16 * k + FindInSixteenTiny(fine + 16 * k, &rest));
        }
        if (half < (1 << 14)) {  // n <= 32767: every running sum fits 16 bits
            const int32_t k = FindInSixteenSmall(coarse, &rest);
            return static_cast<uint8_t>(16 * k + FindInSixteenSmall(fine + 16 * k, &rest));
        }
#endif
        const int32_t k = FindInSixteen(coarse, &rest);
        return static_cast<uint8_t>(16 * k + FindInSixteen(fine + 16 * k, &rest));
    }
};

#if VELLIQ_BYTE_SSE2
// Coarse changes are summed in sixteen signed byte lanes, one per coarse
// counter, and added to the counters once per step: the counters are then
// written 16 at a time instead of once per pixel, and a column whose values
// share one run of 16 no longer chains every update through one counter.
// Entry 16 e + o is one-hot(e) - one-hot(o): the coarse change of value run o
// leaving and run e entering, which is zero when they are the same run.
struct CoarseDeltaTables {
    alignas(16) int8_t pair[256][16];
    alignas(16) int8_t one[16][16];
};
constexpr CoarseDeltaTables MakeCoarseDeltaTables() {
    CoarseDeltaTables t{};
    for (int e = 0; e < 16; ++e) {
        for (int o = 0; o < 16; ++o) {
            t.pair[16 * e + o][e] = static_cast<int8_t>(t.pair[16 * e + o][e] + 1);
            t.pair[16 * e + o][o] = static_cast<int8_t>(t.pair[16 * e + o][o] - 1);
        }
        t.one[e][e] = 1;
    }
    return t;
}
inline constexpr CoarseDeltaTables kCoarseDelta = MakeCoarseDeltaTables();

// Adds sixteen signed byte deltas to sixteen 32-bit counters.
inline void AddCoarseDeltas(int32_t* coarse, __m128i d) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign8 = _mm_cmpgt_epi8(zero, d);
    const __m128i lo = _mm_unpacklo_epi8(d, sign8);  // deltas 0..7 as 16 bits
    const __m128i hi = _mm_unpackhi_epi8(d, sign8);  // deltas 8..15
    const __m128i sign_lo = _mm_srai_epi16(lo, 15);
    const __m128i sign_hi = _mm_srai_epi16(hi, 15);
    __m128i* p = reinterpret_cast<__m128i*>(coarse);
    _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), _mm_unpacklo_epi16(lo, sign_lo)));
    _mm_storeu_si128(p + 1,
                     _mm_add_epi32(_mm_loadu_si128(p + 1), _mm_unpackhi_epi16(lo, sign_lo)));
    _mm_storeu_si128(p + 2,
                     _mm_add_epi32(_mm_loadu_si128(p + 2), _mm_unpacklo_epi16(hi, sign_hi)));
    _mm_storeu_si128(p + 3,
                     _mm_add_epi32(_mm_loadu_si128(p + 3), _mm_unpackhi_epi16(hi, sign_hi)));
}
inline __m128i LoadDelta(const int8_t* row) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row));
}
#endif

// The histograms of a window of Pixel8s: red, green and blue, and alpha when
// kChannels is 4, in that order. A pixel is read as one little-endian 32-bit
// word, alpha in its low byte, then red, green and blue.
template <int kChannels>
class ByteWindow {
    static_assert(kChannels == 3 || kChannels == 4, "red, green, blue and maybe alpha");

public:
    ByteWindow() {
        for (int c = 0; c < kChannels; ++c) hist_[c].Clear();
    }

    // Moves `count` pixels at once: the i-th pixel of `leaving` and of
    // `entering` lies i * stride bytes after the first (a column of the
    // window when stride is the row bytes, a row when it is 4). With kLeave
    // the leaving pixels go out, with kEnter the entering ones come in. Only
    // the counts after the whole move are meaningful: they are those of
    // removing every leaving pixel, then adding every entering one.
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count, ptrdiff_t stride) {
#if VELLIQ_BYTE_SSE2
        // A byte lane changes by at most 1 per pixel: 127 pixels fit.
        constexpr int32_t kChunk = 127;
        while (count > 0) {
            const int32_t chunk = count < kChunk ? count : kChunk;
            count -= chunk;
            __m128i d[kChannels];
            for (int c = 0; c < kChannels; ++c) d[c] = _mm_setzero_si128();
            for (int32_t i = 0; i < chunk; ++i) {
                uint32_t o = 0, e = 0;
                if (kLeave) {
                    std::memcpy(&o, leaving, 4);
                    leaving += stride;
                }
                if (kEnter) {
                    std::memcpy(&e, entering, 4);
                    entering += stride;
                }
                // Byte b of `runs`: the run of the entering value in the high
                // nibble, of the leaving value in the low one.
                const uint32_t runs = (e & 0xF0F0F0F0u) | ((o >> 4) & 0x0F0F0F0Fu);
                for (int c = 0; c < kChannels; ++c) {
                    const int s = kShift[c];
                    // The fine counters are indexed by bytes read straight
                    // from the pixels, which costs a load each instead of a
                    // shift and a mask on the pixel word.
                    if (kLeave) --hist_[c].fine[leaving[s / 8 - stride]];
                    if (kEnter) ++hist_[c].fine[entering[s / 8 - stride]];
                    if (kLeave && kEnter) {
                        // The channel's byte of `runs` times 16, the size of
                        // a table row, in one shift and one mask.
                        const uint32_t at = (s >= 4 ? runs >> (s - 4) : runs << (4 - s)) & 0xFF0u;
                        d[c] = _mm_add_epi8(d[c], LoadDelta(&kCoarseDelta.pair[0][0] + at));
                    } else if (kEnter) {
                        d[c] = _mm_add_epi8(d[c], LoadDelta(kCoarseDelta.one[(e >> (s + 4)) & 0xF]));
                    } else if (kLeave) {
                        d[c] = _mm_sub_epi8(d[c], LoadDelta(kCoarseDelta.one[(o >> (s + 4)) & 0xF]));
                    }
                }
            }
            for (int c = 0; c < kChannels; ++c) AddCoarseDeltas(hist_[c].coarse, d[c]);
        }
#else
        for (int32_t i = 0; i < count; ++i) {
            uint32_t o = 0, e = 0;
            if (kLeave) {
                std::memcpy(&o, leaving, 4);
                leaving += stride;
            }
            if (kEnter) {
                std::memcpy(&e, entering, 4);
                entering += stride;
            }
            for (int c = 0; c < kChannels; ++c) {
                if (kLeave) hist_[c].Remove(static_cast<uint8_t>(o >> kShift[c]));
                if (kEnter) hist_[c].Add(static_cast<uint8_t>(e >> kShift[c]));
            }
        }
#endif
    }

    // The medians of a window of n pixels, red, green, blue (, alpha).
    void Medians(int32_t n, uint8_t (&m)[kChannels]) const {
        const int32_t half = n >> 1;
        for (int c = 0; c < kChannels; ++c) m[c] = hist_[c].Median(half);
    }

    const ByteHistogram& histogram(int c) const { return hist_[c]; }

private:
    // Place of red, green, blue and alpha in the pixel word.
    static constexpr int kShift[4] = {8, 16, 24, 0};
    alignas(16) ByteHistogram hist_[kChannels];
};

}  // namespace velliq
