// The two-level histogram of one 8-bit channel over a filter window: 256 fine
// counters, one per value, and 16 coarse counters, one per run of 16 values,
// so that a median needs at most 16 + 16 steps instead of 256. ByteWindow
// keeps one per filtered channel of a Pixel8 window and moves it a row or a
// column at a time.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "effect/kernels/filter_model.h"
#include "effect/kernels/sixteen_search.h"

namespace velliq {

struct ByteHistogram {
    // coarse[k] == fine[16 k] + ... + fine[16 k + 15]; each level sums to the
    // window count.
    int32_t fine[256];
    int32_t coarse[16];

    void Clear() {
        std::memset(fine, 0, sizeof fine);
        std::memset(coarse, 0, sizeof coarse);
    }

    // The value at 0-based position `half` of the window's values in
    // ascending order. With half = n >> 1 this is the median (for even n the
    // upper of the two middle values): the coarse walk finds the run of 16
    // values that holds it, the fine walk the value within that run. Both
    // stop inside their arrays because each level sums to n > half.
    uint8_t Median(int32_t half) const {
        int32_t rest = half;
        if (half < (1 << 7)) {  // n <= 255: every running sum fits a byte
            const int32_t k = FindInSixteenTiny(coarse, &rest);
            return static_cast<uint8_t>(16 * k + FindInSixteenTiny(fine + 16 * k, &rest));
        }
        if (half < (1 << 14)) {  // n <= 32767: every running sum fits 16 bits
            const int32_t k = FindInSixteenSmall(coarse, &rest);
            return static_cast<uint8_t>(16 * k + FindInSixteenSmall(fine + 16 * k, &rest));
        }
        const int32_t k = FindInSixteen(coarse, &rest);
        return static_cast<uint8_t>(16 * k + FindInSixteen(fine + 16 * k, &rest));
    }
};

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
    _mm_storeu_si128(p + 1, _mm_add_epi32(_mm_loadu_si128(p + 1), _mm_unpackhi_epi16(lo, sign_lo)));
    _mm_storeu_si128(p + 2, _mm_add_epi32(_mm_loadu_si128(p + 2), _mm_unpacklo_epi16(hi, sign_hi)));
    _mm_storeu_si128(p + 3, _mm_add_epi32(_mm_loadu_si128(p + 3), _mm_unpackhi_epi16(hi, sign_hi)));
}
inline __m128i LoadDelta(const int8_t* row) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row));
}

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
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count,
                                   ptrdiff_t stride) {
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
                        d[c] = _mm_add_epi8(d[c],
                                            LoadDelta(kCoarseDelta.one[(e >> (s + 4)) & 0xF]));
                    } else if (kLeave) {
                        d[c] = _mm_sub_epi8(d[c],
                                            LoadDelta(kCoarseDelta.one[(o >> (s + 4)) & 0xF]));
                    }
                }
            }
            for (int c = 0; c < kChannels; ++c) AddCoarseDeltas(hist_[c].coarse, d[c]);
        }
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
