// The two-level histogram of one 16-bit channel and its median search, what
// both 16-bit kernels count into. DeepWindow (deep_window.h) moves a window of
// these histograms; the walk and the kernels' shared body are in deep_walk.h.
//
// The fine counts are large (32769 counters per channel), so they live in
// static storage rather than on the call's stack: one set per thread, so that
// renders on different threads never share a counter. Each call clears them
// before use; what they hold between calls means nothing.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "effect/kernels/sixteen_search.h"

namespace velliq {

// Channel values 0..32768; one coarse bin per 128 values, and a last coarse
// bin for 32768 alone.
constexpr int32_t kDeepMaxValue = 32768;
constexpr int32_t kDeepFineBins = kDeepMaxValue + 1;  // 32769
constexpr int32_t kDeepCoarseShift = 7;
constexpr int32_t kDeepCoarseSpan = 1 << kDeepCoarseShift;                    // 128
constexpr int32_t kDeepCoarseBins = (kDeepMaxValue >> kDeepCoarseShift) + 1;  // 257

// The calling thread's fine counts: red, green and blue serve both 16-bit
// kernels, alpha only the one that filters alpha. Zero when a thread first
// reaches them.
struct DeepFineCounts {
    alignas(64) int32_t red[kDeepFineBins];
    alignas(64) int32_t green[kDeepFineBins];
    alignas(64) int32_t blue[kDeepFineBins];
    alignas(64) int32_t alpha[kDeepFineBins];
};
DeepFineCounts& ThreadDeepFineCounts();

// Finding the value at sorted position `half` of the window (the median's
// rank), the smallest value with more than `half` window values at or below
// it: the value the coarse-then-fine walk from value 0 finds.
//
// The search starts at the coarse bin where the last one ended, knowing the
// count of window values below that bin, which every add and remove keeps up
// to date. Neighbouring windows share all but one row or column, so the
// median seldom moves more than a few coarse bins: the bins from three below
// to four above are searched at once, and only a longer move walks the
// coarse level bin by bin. Inside the bin found, all 128 fine counters are
// searched at once: the sums of their eight blocks of 16 locate the block,
// and the block locates the value. Apart from the longer coarse walk, both
// searches are free of branches that depend on the counts: where a median
// lands is close to random, and mispredicted branches would cost more than
// the work they skip.

// The median in the 128 fine counters f[0..127]; 0 <= rest < their sum, rest
// the rank left once the values below f are counted. `narrow`: the window
// holds at most 32767 pixels.
inline int32_t DeepSearchBin(const int32_t* f, int32_t rest, bool narrow) {
    const __m128i low = PrefixSums4(SumsOfFourRuns(f));
    const __m128i high = _mm_add_epi32(PrefixSums4(SumsOfFourRuns(f + 64)),
                                       _mm_shuffle_epi32(low, 0xFF));
    // The first block whose running sum exceeds rest; the last if none does.
    const int32_t j = LowestBit(uint32_t(AboveMask8(low, high, rest)) | 0x80u);
    alignas(16) int32_t running[9];
    running[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 1), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 5), high);
    rest -= running[j];
    return 16 * j +
           (narrow ? FindInSixteenSmall(f + 16 * j, &rest) : FindInSixteen(f + 16 * j, &rest));
}

// The two-level histogram of one 16-bit channel. coarse[k] is the sum of
// fine[128 k .. 128 k + 127] (fine[32768] alone for k = 256). The search
// state: `bin`, the coarse bin of the last median; `start`, its first value;
// `below`, the count of window values below `start`, which DeepWindow keeps
// up to date as it adds and removes pixels.
struct DeepHistogram {
    int32_t* fine;  // kDeepFineBins counters, the thread's own
    alignas(16) int32_t coarse[kDeepCoarseBins];
    int32_t bin;
    int32_t start;
    int32_t below;
    bool narrow = false;  // no window holds more than 32767 pixels

    void Clear() {
        std::memset(fine, 0, sizeof(int32_t) * kDeepFineBins);
        std::memset(coarse, 0, sizeof coarse);
        bin = 0;
        start = 0;
        below = 0;
    }
    // The value at sorted position 2 * half or 2 * half + 1 of the window
    // (half = count >> 1). The window must not be empty; each level then
    // sums to more than half, so both searches end inside their arrays, and
    // every read stays inside them even if that did not hold.
    uint16_t Median(int32_t half) {
        int32_t k = bin, b = below;
        // Bins j0 .. j0 + 7 around k, inside 0 .. 256.
        int32_t j0 = k - 3;
        j0 = j0 < 0 ? 0 : j0 > kDeepCoarseBins - 8 ? kDeepCoarseBins - 8 : j0;
        const __m128i low = PrefixSums4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0)));
        const __m128i high = _mm_add_epi32(
            PrefixSums4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0 + 4))),
            _mm_shuffle_epi32(low, 0xFF));
        alignas(16) int32_t running[9];
        running[0] = 0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 1), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 5), high);
        const int32_t base = b - running[k - j0];  // count below bin j0
        const int32_t mask = AboveMask8(low, high, half - base);
        if (base <= half && mask != 0) {
            const int32_t i = LowestBit(uint32_t(mask));
            k = j0 + i;
            b = base + running[i];
        } else if (b > half) {
            do b -= coarse[--k];
            while (b > half && k > 0);
        } else {
            while (k < kDeepCoarseBins - 1 && b + coarse[k] <= half) b += coarse[k++];
        }
        bin = k;
        start = k << kDeepCoarseShift;
        below = b;
        if (k == kDeepCoarseBins - 1) return static_cast<uint16_t>(kDeepMaxValue);
        return static_cast<uint16_t>(DeepSearchBin(fine + start, half - b, narrow) + start);
    }
};

}  // namespace velliq
