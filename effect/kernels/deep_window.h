// The window of the 16-bit kernels: up to four DeepHistograms (red, green,
// blue, and alpha when filtered) and the pixel count, moved a row or a column
// at a time. Each pixel's four 16-bit values are loaded together and counted
// lane by lane; the count of window values below each histogram's search
// start is kept up to date in the same pass.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "effect/kernels/deep_histogram.h"

namespace velliq {

// The window's histograms, one per filtered channel in the order red, green,
// blue (and alpha when kChannels is 4), and its pixel count.
template <int kChannels>
struct DeepWindow {
    static_assert(kChannels == 3 || kChannels == 4, "red, green, blue and maybe alpha");
    DeepHistogram hist[kChannels];
    int32_t count;

    explicit DeepWindow(DeepFineCounts& fine) {
        int32_t* const counts[4] = {fine.red, fine.green, fine.blue, fine.alpha};
        for (int c = 0; c < kChannels; ++c) hist[c].fine = counts[c];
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
        Bump<kSign>(hist[0], uint32_t(_mm_extract_epi16(v, 1)),
                    uint32_t(_mm_extract_epi16(bins, 1)));
        Bump<kSign>(hist[1], uint32_t(_mm_extract_epi16(v, 2)),
                    uint32_t(_mm_extract_epi16(bins, 2)));
        Bump<kSign>(hist[2], uint32_t(_mm_extract_epi16(v, 3)),
                    uint32_t(_mm_extract_epi16(bins, 3)));
        if (kChannels == 4)
            Bump<kSign>(hist[kChannels - 1], uint32_t(_mm_extract_epi16(v, 0)),
                        uint32_t(_mm_extract_epi16(bins, 0)));
    }

    template <int kSign, class At>
    void Span(int32_t i0, int32_t i1, const At& at) {
        // Spans are cut into pieces short enough for 16-bit lane counts.
        constexpr int32_t kPiece = 16384;
        for (int32_t first = i0; first <= i1;) {
            const int32_t last = i1 - first >= kPiece ? first + kPiece - 1 : i1;
            const int32_t n = last - first + 1;
            // Per lane: minus the number of values at or above the bin start.
            const __m128i starts = Starts();
            const __m128i top = _mm_set1_epi16(static_cast<int16_t>(kDeepMaxValue));
            const __m128i zero = _mm_setzero_si128();
            __m128i at_or_above = zero;
            for (int32_t i = first; i <= last; ++i) {
                __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(i)));
                v = _mm_sub_epi16(v, _mm_subs_epu16(v, top));  // at most 32768
                at_or_above = _mm_add_epi16(at_or_above,
                                            _mm_cmpeq_epi16(_mm_subs_epu16(starts, v), zero));
                Count<kSign>(v);
            }
            int16_t lanes[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), at_or_above);
            for (int c = 0; c < kChannels; ++c) hist[c].below += kSign * (n + lanes[kLane[c]]);
            count += kSign * n;
            if (last == i1) break;
            first = last + 1;
        }
    }
};

}  // namespace velliq
