// What the two 16-bit kernels share: the two-level histogram of one 16-bit
// channel, the window of up to four such histograms, and the serpentine walk
// that slides that window over the image.
//
// The fine counts are large (32769 counters per channel), so they live in
// process-wide static arrays rather than in each call; both 16-bit kernels
// count into them and must therefore never run at the same time. Each call
// clears them before use; what they hold between calls means nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/vx_effect.h"
#include "kernels/filter_model.h"

#if (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)) && \
    !defined(VELLIQ_SCALAR_WALK)
#define VELLIQ_DEEP_SSE2 1
#include <emmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>  // _BitScanForward
#endif
#else
#define VELLIQ_DEEP_SSE2 0
#endif

namespace velliq {

// Channel values 0..32768; one coarse bin per 128 values, and a last coarse
// bin for 32768 alone.
constexpr int32_t kDeepMaxValue = 32768;
constexpr int32_t kDeepFineBins = kDeepMaxValue + 1;  // 32769
constexpr int32_t kDeepCoarseShift = 7;
constexpr int32_t kDeepCoarseSpan = 1 << kDeepCoarseShift;                    // 128
constexpr int32_t kDeepCoarseBins = (kDeepMaxValue >> kDeepCoarseShift) + 1;  // 257

// The process-wide fine counts: red, green and blue serve both 16-bit
// kernels, alpha only the one that filters alpha. Zero at load.
extern int32_t DeepFineRed[kDeepFineBins];
extern int32_t DeepFineGreen[kDeepFineBins];
extern int32_t DeepFineBlue[kDeepFineBins];
extern int32_t DeepFineAlpha[kDeepFineBins];

// A value above 32768 has no bin; it is counted as 32768 so that every index
// stays inside both levels. Only the counting is clamped: the replacement test
// still sees the pixel's own value.
inline int32_t DeepBin(uint16_t value) {
    return value > kDeepMaxValue ? kDeepMaxValue : static_cast<int32_t>(value);
}

// Reads and writes one Pixel16 at byte offset 8 * x of a row. Rows of a padded
// world need not be 2-byte aligned, so pixels are copied, not dereferenced.
inline Pixel16 LoadPixel16(const uint8_t* row, int32_t x) {
    Pixel16 p;
    std::memcpy(&p, row + static_cast<int64_t>(x) * 8, sizeof p);
    return p;
}
inline void StorePixel16(uint8_t* row, int32_t x, const Pixel16& p) {
    std::memcpy(row + static_cast<int64_t>(x) * 8, &p, sizeof p);
}

// Sixteen consecutive counters, held in registers while the median search
// looks at them.
struct DeepBlock {
#if VELLIQ_DEEP_SSE2
    __m128i q[4];
#else
    int32_t c[16];
#endif
};

inline DeepBlock DeepLoad16(const int32_t* counts) {
    DeepBlock b;
#if VELLIQ_DEEP_SSE2
    for (int i = 0; i < 4; ++i) b.q[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 4 * i));
#else
    for (int i = 0; i < 16; ++i) b.c[i] = counts[i];
#endif
    return b;
}

// Counters at positions below `first` (0..16) read as zero.
inline void DeepKeepFrom(DeepBlock& b, int32_t first) {
#if VELLIQ_DEEP_SSE2
    const __m128i limit = _mm_set1_epi32(first - 1);
    __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 4; ++i) {
        b.q[i] = _mm_and_si128(b.q[i], _mm_cmpgt_epi32(lane, limit));
        lane = _mm_add_epi32(lane, _mm_set1_epi32(4));
    }
#else
    for (int i = 0; i < 16; ++i) b.c[i] = i >= first ? b.c[i] : 0;
#endif
}

// Counters at positions `end` (0..16) and above read as zero.
inline void DeepKeepBelow(DeepBlock& b, int32_t end) {
#if VELLIQ_DEEP_SSE2
    const __m128i limit = _mm_set1_epi32(end);
    __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 4; ++i) {
        b.q[i] = _mm_and_si128(b.q[i], _mm_cmplt_epi32(lane, limit));
        lane = _mm_add_epi32(lane, _mm_set1_epi32(4));
    }
#else
    for (int i = 0; i < 16; ++i) b.c[i] = i < end ? b.c[i] : 0;
#endif
}

inline int32_t DeepSum(const DeepBlock& b) {
#if VELLIQ_DEEP_SSE2
    __m128i s = _mm_add_epi32(_mm_add_epi32(b.q[0], b.q[1]), _mm_add_epi32(b.q[2], b.q[3]));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));  // lanes 2,3,0,1
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));  // lanes 1,0,3,2
    return _mm_cvtsi128_si32(s);
#else
    int32_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += b.c[i];
    return sum;
#endif
}

// Of 16 counters whose sum exceeds `rest`: the position of the first at which
// the running sum exceeds `rest`, with `rest` reduced by the counts before it.
// Counts are never negative, so the running sums only grow and that position
// is the number of running sums that do not exceed `rest`, and the counts
// before it are exactly those whose running sum does not. Both are counted
// without a branch, which keeps the end of the search free of mispredictions.
inline int32_t DeepFind(const DeepBlock& b, int32_t& rest) {
#if VELLIQ_DEEP_SSE2
    const __m128i limit = _mm_set1_epi32(rest);
    __m128i carry = _mm_setzero_si128();  // running sum before these four
    __m128i above = _mm_setzero_si128();  // per lane: how many sums exceed rest
    __m128i before = _mm_setzero_si128(); // per lane: counts whose sum does not
    for (int q = 0; q < 4; ++q) {
        const __m128i v = b.q[q];
        __m128i sums = _mm_add_epi32(v, _mm_slli_si128(v, 4));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi32(sums, carry);
        carry = _mm_shuffle_epi32(sums, 0xFF);
        const __m128i exceeds = _mm_cmpgt_epi32(sums, limit);
        above = _mm_sub_epi32(above, exceeds);
        before = _mm_add_epi32(before, _mm_andnot_si128(exceeds, v));
    }
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0x4E));
    above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0xB1));
    before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0x4E));
    before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0xB1));
    const int32_t position = 16 - _mm_cvtsi128_si32(above);
    rest -= _mm_cvtsi128_si32(before);
#else
    int32_t sum = 0, position = 0, before = 0;
    for (int32_t j = 0; j < 16; ++j) {
        sum += b.c[j];
        const bool within = sum <= rest;
        position += within ? 1 : 0;
        before = within ? sum : before;
    }
    rest -= before;
#endif
    return position < 15 ? position : 15;
}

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

// Running sums of four lanes.
#if VELLIQ_DEEP_SSE2
inline __m128i DeepPrefix4(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}
// Per lane 0..3 of a and 4..7 of b: a bit for each running sum above `rest`.
inline int32_t DeepAboveMask(__m128i a, __m128i b, int32_t rest) {
    const __m128i limit = _mm_set1_epi32(rest);
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, limit))) |
           (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, limit))) << 4);
}
// The lowest set bit of a non-zero mask.
inline int32_t DeepLowestBit(uint32_t mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long i;
    _BitScanForward(&i, mask);
    return static_cast<int32_t>(i);
#else
    return __builtin_ctz(mask);
#endif
}
#endif

#if VELLIQ_DEEP_SSE2
// DeepFind for windows of at most 32767 pixels, whose counters and running
// sums all fit 16-bit lanes: half the lanes of work.
inline int32_t DeepFindNarrow(const int32_t* counts, int32_t& rest) {
    const __m128i* q = reinterpret_cast<const __m128i*>(counts);
    __m128i a = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));      // 0..7
    __m128i b = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));  // 8..15
    a = _mm_add_epi16(a, _mm_slli_si128(a, 2));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    const __m128i last = _mm_shufflehi_epi16(a, 0xFF);
    b = _mm_add_epi16(b, _mm_unpackhi_epi64(last, last));
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(rest));
    const int32_t above = _mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(b, limit)));
    const int32_t position = DeepLowestBit(uint32_t(above) | 0x8000u);
    // running[7 + i]: the sum of the counts before position i.
    alignas(16) int16_t running[24];
    running[7] = 0;
    _mm_store_si128(reinterpret_cast<__m128i*>(running + 8), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(running + 16), b);
    rest -= running[7 + position];
    return position;
}
#endif

// The median in the 128 fine counters from `first`; `rest` = half - (count
// below first), with 0 <= rest < the counters' sum. Sets `below` to the count
// of values below the median. `narrow`: the window holds at most 32767 pixels.
inline int32_t DeepSearchBin(const int32_t* fine, int32_t first, int32_t half, int32_t rest,
                             bool narrow, int32_t& below) {
    const int32_t* f = fine + first;
#if VELLIQ_DEEP_SSE2
    // The sum of each block of 16, as four partial sums per block.
    __m128i part[8];
    for (int j = 0; j < 8; ++j) {
        const __m128i* q = reinterpret_cast<const __m128i*>(f + 16 * j);
        part[j] = _mm_add_epi32(_mm_add_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                _mm_add_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    }
    // Gathered into lanes: sums of blocks 0..3 and 4..7.
    __m128i sums[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i* p = part + 4 * h;
        const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(p[0], p[1]), _mm_unpackhi_epi32(p[0], p[1]));
        const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(p[2], p[3]), _mm_unpackhi_epi32(p[2], p[3]));
        sums[h] = _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
    }
    const __m128i low = DeepPrefix4(sums[0]);
    const __m128i high = _mm_add_epi32(DeepPrefix4(sums[1]), _mm_shuffle_epi32(low, 0xFF));
    // The first block whose running sum exceeds rest; the last if none does.
    const int32_t j = DeepLowestBit(uint32_t(DeepAboveMask(low, high, rest)) | 0x80u);
    alignas(16) int32_t running[9];
    running[0] = 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 1), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 5), high);
    rest -= running[j];
    const int32_t at = first + 16 * j +
                       (narrow ? DeepFindNarrow(f + 16 * j, rest)
                               : DeepFind(DeepLoad16(f + 16 * j), rest));
#else
    (void)narrow;
    int32_t j = 0;
    for (; j < 7; ++j) {
        const int32_t s = DeepSum(DeepLoad16(f + 16 * j));
        if (rest < s) break;
        rest -= s;
    }
    const int32_t at = first + 16 * j + DeepFind(DeepLoad16(f + 16 * j), rest);
#endif
    below = half - rest;
    return at;
}

// The two-level histogram of one 16-bit channel. coarse[k] is the sum of
// fine[128 k .. 128 k + 127] (fine[32768] alone for k = 256). The search
// state: `bin`, the coarse bin of the last median; `start`, its first value;
// `below`, the count of window values below `start`, which DeepWindow keeps
// up to date as it adds and removes pixels.
struct DeepHistogram {
    int32_t* fine;  // kDeepFineBins counters, process-wide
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
#if VELLIQ_DEEP_SSE2
        // Bins j0 .. j0 + 7 around k, inside 0 .. 256.
        int32_t j0 = k - 3;
        j0 = j0 < 0 ? 0 : j0 > kDeepCoarseBins - 8 ? kDeepCoarseBins - 8 : j0;
        const __m128i low = DeepPrefix4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0)));
        const __m128i high = _mm_add_epi32(
            DeepPrefix4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0 + 4))),
            _mm_shuffle_epi32(low, 0xFF));
        alignas(16) int32_t running[9];
        running[0] = 0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 1), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 5), high);
        const int32_t base = b - running[k - j0];  // count below bin j0
        const int32_t mask = DeepAboveMask(low, high, half - base);
        if (base <= half && mask != 0) {
            const int32_t i = DeepLowestBit(uint32_t(mask));
            k = j0 + i;
            b = base + running[i];
        } else
#endif
        if (b > half) {
            do b -= coarse[--k];
            while (b > half && k > 0);
        } else {
            while (k < kDeepCoarseBins - 1 && b + coarse[k] <= half) b += coarse[k++];
        }
        bin = k;
        start = k << kDeepCoarseShift;
        below = b;
        if (k == kDeepCoarseBins - 1) return static_cast<uint16_t>(kDeepMaxValue);
        int32_t unused;
        return static_cast<uint16_t>(DeepSearchBin(fine, start, half, half - b, narrow, unused));
    }
};

// The window's histograms, one per filtered channel in the order red, green,
// blue (and alpha when kChannels is 4), and its pixel count.
template <int kChannels>
struct DeepWindow {
    static_assert(kChannels == 3 || kChannels == 4, "red, green, blue and maybe alpha");
    DeepHistogram hist[kChannels];
    int32_t count;

    explicit DeepWindow(int32_t* const (&fine)[kChannels]) {
        for (int c = 0; c < kChannels; ++c) hist[c].fine = fine[c];
        count = 0;
    }
    // Both levels, channel by channel, and the count.
    void Clear() {
        for (int c = 0; c < kChannels; ++c) hist[c].Clear();
        count = 0;
    }
    // Adds (kSign = 1) or removes (kSign = -1) the pixels at column x of
    // rows[r0 .. r1], or at columns x0 .. x1 of one row: for each of its
    // channels fine[v] and coarse[v >> 7] of that channel's histogram change
    // by one, and so does the count of values below the histogram's bin
    // start when v lies below it. Then the window count changes by the
    // number of pixels.
    template <int kSign>
    void Column(uint8_t* const* rows, int32_t r0, int32_t r1, int32_t x) {
        const int64_t offset = static_cast<int64_t>(x) * 8;
        Span<kSign>(r0, r1, [rows, offset](int32_t r) { return rows[r] + offset; });
    }
    // Removes the pixels at column `leaving` of rows[r0 .. r1] and adds those
    // at column `entering`, row by row: the counters end as Column<-1> then
    // Column<1> leave them, in one pass over the rows.
    void Swap(uint8_t* const* rows, int32_t r0, int32_t r1, int32_t leaving, int32_t entering) {
#if VELLIQ_DEEP_SSE2
        const int64_t out = static_cast<int64_t>(leaving) * 8;
        const int64_t in = static_cast<int64_t>(entering) * 8;
        constexpr int32_t kPiece = 16384;
        const __m128i starts = Starts();
        const __m128i top = _mm_set1_epi16(static_cast<int16_t>(kDeepMaxValue));
        const __m128i zero = _mm_setzero_si128();
        for (int32_t first = r0; first <= r1;) {
            const int32_t last = r1 - first >= kPiece ? first + kPiece - 1 : r1;
            // Per lane: leaving minus entering values at or above the bin
            // start, which is entering minus leaving values below it.
            __m128i at_or_above = zero;
            for (int32_t r = first; r <= last; ++r) {
                const uint8_t* row = rows[r];
                __m128i o = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + out));
                __m128i i = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + in));
                o = _mm_sub_epi16(o, _mm_subs_epu16(o, top));
                i = _mm_sub_epi16(i, _mm_subs_epu16(i, top));
                at_or_above = _mm_sub_epi16(
                    _mm_add_epi16(at_or_above, _mm_cmpeq_epi16(_mm_subs_epu16(starts, i), zero)),
                    _mm_cmpeq_epi16(_mm_subs_epu16(starts, o), zero));
                Count<-1>(o);
                Count<1>(i);
            }
            int16_t lanes[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), at_or_above);
            for (int c = 0; c < kChannels; ++c) hist[c].below += lanes[kLane[c]];
            if (last == r1) break;
            first = last + 1;
        }
#else
        Column<-1>(rows, r0, r1, leaving);
        Column<1>(rows, r0, r1, entering);
#endif
    }
    template <int kSign>
    void Row(const uint8_t* row, int32_t x0, int32_t x1) {
        Span<kSign>(x0, x1, [row](int32_t x) { return row + static_cast<int64_t>(x) * 8; });
    }

    // The medians in the order red, green, blue (, alpha).
    void Medians(uint16_t (&m)[kChannels]) {
        const int32_t half = count >> 1;
        for (int c = 0; c < kChannels; ++c) m[c] = hist[c].Median(half);
    }

private:
    // Pixel16 lanes in memory order are alpha, red, green, blue; hist[] is
    // red, green, blue (, alpha).
    static constexpr int kLane[4] = {1, 2, 3, 0};

    template <int kSign>
    void Bump(DeepHistogram& h, uint32_t value, uint32_t bin) {
        h.fine[value] += kSign;
        h.coarse[bin] += kSign;
    }

#if VELLIQ_DEEP_SSE2
    // The bin starts in the lanes of their channels.
    __m128i Starts() const {
        return _mm_setr_epi16(static_cast<int16_t>(kChannels == 4 ? hist[3].start : 0),
                              static_cast<int16_t>(hist[0].start),
                              static_cast<int16_t>(hist[1].start),
                              static_cast<int16_t>(hist[2].start), 0, 0, 0, 0);
    }
    // Fine and coarse counters of one pixel's clamped values v.
    template <int kSign>
    void Count(__m128i v) {
        const __m128i bins = _mm_srli_epi16(v, kDeepCoarseShift);
        Bump<kSign>(hist[0], uint32_t(_mm_extract_epi16(v, 1)), uint32_t(_mm_extract_epi16(bins, 1)));
        Bump<kSign>(hist[1], uint32_t(_mm_extract_epi16(v, 2)), uint32_t(_mm_extract_epi16(bins, 2)));
        Bump<kSign>(hist[2], uint32_t(_mm_extract_epi16(v, 3)), uint32_t(_mm_extract_epi16(bins, 3)));
        if (kChannels == 4)
            Bump<kSign>(hist[kChannels - 1], uint32_t(_mm_extract_epi16(v, 0)),
                        uint32_t(_mm_extract_epi16(bins, 0)));
    }
#endif

    template <int kSign, class At>
    void Span(int32_t i0, int32_t i1, const At& at) {
        // Spans are cut into pieces short enough for 16-bit lane counts.
        constexpr int32_t kPiece = 16384;
        for (int32_t first = i0; first <= i1;) {
            const int32_t last = i1 - first >= kPiece ? first + kPiece - 1 : i1;
            const int32_t n = last - first + 1;
#if VELLIQ_DEEP_SSE2
            // Per lane: minus the number of values at or above the bin start.
            const __m128i starts = Starts();
            const __m128i top = _mm_set1_epi16(static_cast<int16_t>(kDeepMaxValue));
            const __m128i zero = _mm_setzero_si128();
            __m128i at_or_above = zero;
            for (int32_t i = first; i <= last; ++i) {
                __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(i)));
                v = _mm_sub_epi16(v, _mm_subs_epu16(v, top));  // at most 32768
                at_or_above =
                    _mm_add_epi16(at_or_above, _mm_cmpeq_epi16(_mm_subs_epu16(starts, v), zero));
                Count<kSign>(v);
            }
            int16_t lanes[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), at_or_above);
            for (int c = 0; c < kChannels; ++c) hist[c].below += kSign * (n + lanes[kLane[c]]);
#else
            for (int32_t i = first; i <= last; ++i) {
                Pixel16 p;
                std::memcpy(&p, at(i), sizeof p);
                const uint16_t v[4] = {p.red, p.green, p.blue, p.alpha};
                for (int c = 0; c < kChannels; ++c) {
                    const uint32_t value = static_cast<uint32_t>(DeepBin(v[c]));
                    Bump<kSign>(hist[c], value, value >> kDeepCoarseShift);
                    hist[c].below += value < static_cast<uint32_t>(hist[c].start) ? kSign : 0;
                }
            }
#endif
            count += kSign * n;
            if (last == i1) break;
            first = last + 1;
        }
    }
};

// The radius the walk uses. Any radius of at least the larger image side
// gives whole-image windows, so capping it there changes no window and keeps
// every edge sum far from overflow; a negative radius (only from negative
// downsample factors) would leave windows empty and is taken as 0.
inline int32_t DeepWalkRadius(int32_t radius, int32_t width, int32_t height) {
    const int32_t side = width > height ? width : height;
    if (radius > side) radius = side;
    return radius < 0 ? 0 : radius;
}

// Slides the window over the image in serpentine order (even rows left to
// right, odd rows right to left), one pixel at a time, so that the window is
// built once and then only stepped: each step removes the row or column that
// leaves before adding the one that enters, skipping whatever lies outside the
// image. For every pixel, decide(input pixel, medians) gives the output pixel.
// After each row, progress is reported and a non-zero answer is returned at
// once. The window must be clear on entry.
template <int kChannels, class Decide>
VxErr DeepSerpentine(const FilterFrame& f, int32_t radius, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, DeepWindow<kChannels>& window,
                     const Decide& decide) {
    // A width or height of 0 or less means no columns or no rows.
    const int32_t W = f.width > 0 ? f.width : 0;
    const int32_t H = f.height > 0 ? f.height : 0;
    const int32_t R = DeepWalkRadius(radius, W, H);
    {
        // The largest window: at most 2R + 1 columns and rows, and no more
        // than the image has (in 64 bits, since R may be as large as a side).
        const int64_t side = 2 * int64_t(R) + 1;
        const int64_t most = std::min<int64_t>(side, W) * std::min<int64_t>(side, H);
        for (auto& h : window.hist) h.narrow = most <= 32767;
    }
    // Columns 0 .. W - 1 and rows 0 .. H - 1; the conditions below are
    // written so that none of them can overflow.
    const int32_t last_x = W - 1;
    const int32_t last_y = H - 1;

    // Steps down to row y over columns x0 .. x1.
    auto step_down = [&](int32_t y, int32_t x0, int32_t x1) {
        if (y > R) window.template Row<-1>(in_rows[y - R - 1], x0, x1);
        if (y <= last_y - R) window.template Row<1>(in_rows[y + R], x0, x1);
    };
    // Replaces column `leaving` by column `entering` over the rows of row y's
    // window.
    auto step_across = [&](int32_t y, int32_t leaving, bool leaving_inside, int32_t entering,
                           bool entering_inside) {
        const int32_t y0 = y > R ? y - R : 0;
        const int32_t y1 = y < last_y - R ? y + R : last_y;
        if (leaving_inside && entering_inside)
            window.Swap(in_rows, y0, y1, leaving, entering);
        else if (leaving_inside)
            window.template Column<-1>(in_rows, y0, y1, leaving);
        else if (entering_inside)
            window.template Column<1>(in_rows, y0, y1, entering);
    };
    auto produce = [&](int32_t x, int32_t y) {
        uint16_t m[kChannels];
        window.Medians(m);
        StorePixel16(out_rows[y], x, decide(LoadPixel16(in_rows[y], x), m));
    };

    const int32_t left_x1 = R < last_x ? R : last_x;           // min(R, W - 1)
    const int32_t right_x0 = last_x > R ? last_x - R : 0;      // max(0, W - 1 - R)
    for (int32_t y = 0; y < H; ++y) {
        if ((y & 1) == 0) {
            if (y == 0) {
                const int32_t y1 = R < last_y ? R : last_y;
                for (int32_t r = 0; r <= y1; ++r) window.template Row<1>(in_rows[r], 0, left_x1);
            } else {
                step_down(y, 0, left_x1);
            }
            for (int32_t x = 0; x < W; ++x) {
                produce(x, y);
                if (x < last_x)
                    step_across(y, x - R, x >= R, x + R + 1, x < last_x - R);
            }
        } else {
            step_down(y, right_x0, last_x);
            for (int32_t x = last_x; x >= 0; --x) {
                produce(x, y);
                if (x > 0) step_across(y, x + R, x <= last_x - R, x - R - 1, x > R);
            }
        }
        const VxErr err = f.cb->progress(f.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

// The body both 16-bit kernels share once they have their threshold and
// radius: the two row tables (input first; both requested before either is
// tested, the output table disposed first), then the histograms cleared, then
// the walk. A refused handle returns ERR_OUT_OF_MEMORY before any pixel or
// counter is touched.
template <int kChannels, class Decide>
VxErr RenderDeep(const FilterFrame& f, int32_t radius, int32_t* const (&fine)[kChannels],
                 const Decide& decide) {
    enum { kInRows, kOutRows };
    static constexpr int kDisposeOrder[2] = {kOutRows, kInRows};
    HostHandles<2> handles(f.cb, kDisposeOrder);
    handles.Request(kInRows, Bytes32(f.height, 8));
    handles.Request(kOutRows, Bytes32(f.height, 8));
    if (!handles.AllGranted()) return ERR_OUT_OF_MEMORY;
    handles.Lock(kInRows);
    handles.Lock(kOutRows);
    uint8_t** in_rows = handles.Memory<uint8_t*>(kInRows);
    uint8_t** out_rows = handles.Memory<uint8_t*>(kOutRows);
    FillRowTable(in_rows, f.in_base, f.in_row_bytes, f.height);
    FillRowTable(out_rows, f.out_base, f.out_row_bytes, f.height);

    DeepWindow<kChannels> window(fine);
    window.Clear();
    return DeepSerpentine(f, radius, in_rows, out_rows, window, decide);
}

// |a - b| of two channel values, exact.
inline uint32_t DeepDifference(uint16_t a, uint16_t b) {
    return a > b ? static_cast<uint32_t>(a - b) : static_cast<uint32_t>(b - a);
}

// The colour half of the replacement rule: the medians where the largest
// colour difference exceeds thr16 (compared unsigned), else the input's own
// colour. At thr16 = 0 that is the medians whatever the difference.
inline void DecideDeepColour(const Pixel16& in, uint16_t m_red, uint16_t m_green,
                             uint16_t m_blue, int32_t thr16, Pixel16* out) {
    bool replace = true;
    if (thr16 != 0) {
        uint32_t d = DeepDifference(in.red, m_red);
        const uint32_t dg = DeepDifference(in.green, m_green);
        const uint32_t db = DeepDifference(in.blue, m_blue);
        if (dg > d) d = dg;
        if (db > d) d = db;
        replace = d > static_cast<uint32_t>(thr16);
    }
    out->red = replace ? m_red : in.red;
    out->green = replace ? m_green : in.green;
    out->blue = replace ? m_blue : in.blue;
}

}  // namespace velliq
