// What the two 16-bit kernels share: the two-level histogram of one 16-bit
// channel, the window of up to four such histograms, and the serpentine walk
// that slides that window over the image.
//
// The fine counts are large (32769 counters per channel), so they live in
// process-wide static arrays rather than in each call; both 16-bit kernels
// count into them and must therefore never run at the same time. Each call
// clears them before use; what they hold between calls means nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/vx_effect.h"
#include "kernels/filter_model.h"

#if (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)) && \
    !defined(VELLIQ_SCALAR_WALK)
#define VELLIQ_DEEP_SSE2 1
#include <emmintrin.h>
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

// Of 16 counters whose sum exceeds `rest`: the position of the first at which
// the running sum exceeds `rest`, with `rest` reduced by the counts before it.
// Counts are never negative, so the running sums only grow and that position
// is the number of running sums that do not exceed `rest`, and the counts
// before it are exactly those whose running sum does not. Both are counted
// without a branch, which keeps the end of the walk free of mispredictions.
inline int32_t DeepFind16(const int32_t* counts, int32_t& rest) {
#if VELLIQ_DEEP_SSE2
    const __m128i limit = _mm_set1_epi32(rest);
    __m128i carry = _mm_setzero_si128();  // running sum before these four
    __m128i above = _mm_setzero_si128();  // per lane: how many sums exceed rest
    __m128i before = _mm_setzero_si128(); // per lane: counts whose sum does not
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 4 * q));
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
        sum += counts[j];
        const bool within = sum <= rest;
        position += within ? 1 : 0;
        before = within ? sum : before;
    }
    rest -= before;
#endif
    return position < 15 ? position : 15;
}

// Sum of 16 counters.
inline int32_t DeepSum16(const int32_t* counts) {
#if VELLIQ_DEEP_SSE2
    const __m128i* p = reinterpret_cast<const __m128i*>(counts);
    __m128i s = _mm_add_epi32(_mm_add_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                              _mm_add_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));  // lanes 2,3,0,1
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));  // lanes 1,0,3,2
    return _mm_cvtsi128_si32(s);
#else
    int32_t sum = 0;
    for (int32_t j = 0; j < 16; ++j) sum += counts[j];
    return sum;
#endif
}

// Position of the first counter at which the running sum of counts[0..i]
// exceeds `rest`, with `rest` reduced by the counts before it: one step of the
// median walk. The caller guarantees that the counts sum to more than `rest`;
// the last counter stops the walk whatever it holds, so no read leaves the
// array even if that did not hold.
//
// Whole blocks of 16 counters are skipped while their sum does not exceed
// `rest`; the block that does is searched at once. The position found is the
// one a counter-by-counter walk finds.
inline int32_t DeepWalk(const int32_t* counts, int32_t count, int32_t& rest) {
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const int32_t sum = DeepSum16(counts + i);
        if (rest < sum) return i + DeepFind16(counts + i, rest);
        rest -= sum;
    }
    // Fewer than 16 left: the last coarse bin, or the one fine count of 32768.
    while (i < count - 1 && rest >= counts[i]) {
        rest -= counts[i];
        ++i;
    }
    return i;
}

// The two-level histogram of one 16-bit channel. coarse[k] is the sum of
// fine[128 k .. 128 k + 127] (fine[32768] alone for k = 256).
struct DeepHistogram {
    int32_t* fine;  // kDeepFineBins counters, process-wide
    alignas(16) int32_t coarse[kDeepCoarseBins];

    void Clear() {
        std::memset(fine, 0, sizeof(int32_t) * kDeepFineBins);
        std::memset(coarse, 0, sizeof coarse);
    }
    void Add(int32_t bin) {
        ++fine[bin];
        ++coarse[bin >> kDeepCoarseShift];
    }
    void Remove(int32_t bin) {
        --fine[bin];
        --coarse[bin >> kDeepCoarseShift];
    }
    // The value at sorted position 2 * half or 2 * half + 1 of the window
    // (half = count >> 1): coarse walk, then the fine walk inside one bin.
    uint16_t Median(int32_t half) const {
        int32_t rest = half;
        const int32_t k = DeepWalk(coarse, kDeepCoarseBins, rest);
        const int32_t first = k << kDeepCoarseShift;
        const int32_t span = k == kDeepCoarseBins - 1 ? 1 : kDeepCoarseSpan;
        return static_cast<uint16_t>(first + DeepWalk(fine + first, span, rest));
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
    void Add(const Pixel16& p) {
        hist[0].Add(DeepBin(p.red));
        hist[1].Add(DeepBin(p.green));
        hist[2].Add(DeepBin(p.blue));
        if (kChannels == 4) hist[kChannels - 1].Add(DeepBin(p.alpha));
        ++count;
    }
    void Remove(const Pixel16& p) {
        hist[0].Remove(DeepBin(p.red));
        hist[1].Remove(DeepBin(p.green));
        hist[2].Remove(DeepBin(p.blue));
        if (kChannels == 4) hist[kChannels - 1].Remove(DeepBin(p.alpha));
        --count;
    }
    // The medians in the order red, green, blue (, alpha).
    void Medians(uint16_t (&m)[kChannels]) const {
        const int32_t half = count >> 1;
        for (int c = 0; c < kChannels; ++c) m[c] = hist[c].Median(half);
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
    // Columns 0 .. W - 1 and rows 0 .. H - 1; the conditions below are
    // written so that none of them can overflow.
    const int32_t last_x = W - 1;
    const int32_t last_y = H - 1;

    auto add_row_span = [&](int32_t y, int32_t x0, int32_t x1) {
        const uint8_t* row = in_rows[y];
        for (int32_t x = x0; x <= x1; ++x) window.Add(LoadPixel16(row, x));
    };
    auto remove_row_span = [&](int32_t y, int32_t x0, int32_t x1) {
        const uint8_t* row = in_rows[y];
        for (int32_t x = x0; x <= x1; ++x) window.Remove(LoadPixel16(row, x));
    };
    // Steps down to row y over columns x0 .. x1.
    auto step_down = [&](int32_t y, int32_t x0, int32_t x1) {
        if (y > R) remove_row_span(y - R - 1, x0, x1);
        if (y <= last_y - R) add_row_span(y + R, x0, x1);
    };
    // Replaces column `leaving` by column `entering` over the rows of row y's
    // window.
    auto step_across = [&](int32_t y, int32_t leaving, bool leaving_inside, int32_t entering,
                           bool entering_inside) {
        const int32_t y0 = y > R ? y - R : 0;
        const int32_t y1 = y < last_y - R ? y + R : last_y;
        if (leaving_inside)
            for (int32_t r = y0; r <= y1; ++r) window.Remove(LoadPixel16(in_rows[r], leaving));
        if (entering_inside)
            for (int32_t r = y0; r <= y1; ++r) window.Add(LoadPixel16(in_rows[r], entering));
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
                for (int32_t r = 0; r <= y1; ++r) add_row_span(r, 0, left_x1);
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
