// The serpentine walk of the 16-bit kernels and the body both share: row
// tables, histograms cleared, then every pixel produced from its window's
// medians by the kernel's own replacement rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/vx_effect.h"
#include "kernels/deep_window.h"
#include "kernels/filter_model.h"
#include "kernels/small_window.h"

namespace velliq {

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

// Slides the window over the image in serpentine order (even rows left to
// right, odd rows right to left), one pixel at a time, so that the window is
// built once and then only stepped: each step removes the row or column that
// leaves before adding the one that enters, skipping whatever lies outside the
// image. For every pixel, decide(input pixel, medians) gives the output pixel.
// After each row, progress is reported and a non-zero answer is returned at
// once. The window must be clear on entry.
template <int kChannels, class Decide>
VELLIQ_ALWAYS_INLINE inline VxErr DeepSerpentine(const KernelArgs& f, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, DeepWindow<kChannels>& window,
                     const Decide& decide) {
    // A width or height of 0 or less means no columns or no rows.
    const int32_t W = f.width > 0 ? f.width : 0;
    const int32_t H = f.height > 0 ? f.height : 0;
    const int32_t R = f.radius;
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

// The body both 16-bit kernels share: the two row tables (see RowTables), then
// the calling thread's histograms cleared, then the walk, every pixel decided
// by the replacement rule at thr16. kAlpha: alpha is counted and decided by its
// own test (MedianDeepRGBA), else passed through (MedianDeepRGB). A refused
// handle returns ERR_OUT_OF_MEMORY before any pixel or counter is touched.
template <bool kAlpha>
VELLIQ_ALWAYS_INLINE inline VxErr RenderDeep(const KernelArgs& f) {
    RowTables rows(f);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);
    // Small windows by sorting networks, over the same row tables.
    if (SmallWindowServes(f.radius))
        return SmallWindowRender(SmallWindowOf(f, true, rows.in(), rows.out()));

    constexpr int kChannels = kAlpha ? 4 : 3;
    DeepWindow<kChannels> window(ThreadDeepFineCounts());
    window.Clear();
    const int32_t thr16 = f.thr16;
    return DeepSerpentine(f, rows.in(), rows.out(), window,
                          [thr16](Pixel16 p, const uint16_t (&m)[kChannels]) {
                              ReplaceOrKeep<kAlpha>(&p, m[0], m[1], m[2], m[kChannels - 1],
                                                    thr16);
                              return p;
                          });
}

}  // namespace velliq
