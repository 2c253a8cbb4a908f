// The steps of the 16-bit kernels' serpentine walk and the body both share:
// row tables, histograms cleared, then every pixel produced from its window's
// medians by the kernel's own replacement rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/deep_window.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/serpentine.h"
#include "effect/kernels/small_window.h"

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

// Steps of the serpentine walk (see SerpentineWalk) for a DeepWindow over the
// row tables. For every pixel, decide(input pixel, medians) gives the output
// pixel.
template <int kChannels, class Decide>
class DeepSteps {
public:
    DeepSteps(uint8_t* const* in_rows, DeepWindow<kChannels>& window, const Decide& decide)
        : in_rows_(in_rows), window_(window), decide_(decide) {}

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Rows(int32_t leaving, int32_t entering, int32_t x0, int32_t x1) {
        if (kLeave) window_.template Row<-1>(in_rows_[leaving], x0, x1);
        if (kEnter) window_.template Row<1>(in_rows_[entering], x0, x1);
    }
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Columns(const WalkRow& row, int32_t leaving, int32_t entering) {
        if (kLeave && kEnter)
            window_.Swap(in_rows_, row.top, row.bottom, leaving, entering);
        else if (kLeave)
            window_.template Column<-1>(in_rows_, row.top, row.bottom, leaving);
        else
            window_.template Column<1>(in_rows_, row.top, row.bottom, entering);
    }
    template <int kDx>
    VELLIQ_ALWAYS_INLINE void Produce(const WalkRow& row, int32_t x) {
        uint16_t m[kChannels];
        window_.Medians(m);
        StorePixel16(row.out, x, decide_(LoadPixel16(row.in, x), m));
    }

private:
    uint8_t* const* in_rows_;
    DeepWindow<kChannels>& window_;
    const Decide& decide_;
};

// Walks the window over the image (SerpentineWalk) from clear on entry, its
// histograms' search in 16-bit lanes when no window can pass 32767 pixels.
template <int kChannels, class Decide>
VELLIQ_ALWAYS_INLINE inline VxErr DeepSerpentine(const KernelArgs& f, uint8_t* const* in_rows,
                                                 uint8_t* const* out_rows,
                                                 DeepWindow<kChannels>& window,
                                                 const Decide& decide) {
    {
        // The largest window: at most 2R + 1 columns and rows, and no more
        // than the image has (in 64 bits, since R may be as large as a side).
        const int64_t W = PixelsAlong(f.width);
        const int64_t H = PixelsAlong(f.height);
        const int64_t side = 2 * int64_t(f.radius) + 1;
        const int64_t most = std::min<int64_t>(side, W) * std::min<int64_t>(side, H);
        for (auto& h : window.hist) h.narrow = most <= 32767;
    }
    DeepSteps<kChannels, Decide> steps(in_rows, window, decide);
    return SerpentineWalk(f, in_rows, out_rows, steps);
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
    // Small windows by sorting networks, over the same row tables, where the
    // plan says so.
    const RenderPlan plan = MethodOf(f,
                                     kAlpha ? KernelId::kMedianDeepRGBA : KernelId::kMedianDeepRGB);
    if (plan.method == Method::kNetworks)
        return SmallWindowRender(SmallWindowOf(f, plan.isa, true, rows.in(), rows.out()));
    // Larger windows by ranked column histograms in tiles, where the plan
    // gives them and the host grants their memory; otherwise by the sliding
    // histograms.
    if (plan.method == Method::kRankTiles) {
        VxErr tiled = ERR_NONE;
        if (RenderDeepByRankTiles(f, kAlpha, rows.in(), rows.out(), &tiled)) return tiled;
    }

    constexpr int kChannels = kAlpha ? 4 : 3;
    DeepWindow<kChannels> window(ThreadDeepFineCounts());
    window.Clear();
    const int32_t thr16 = f.thr16;
    return DeepSerpentine(f, rows.in(), rows.out(), window,
                          [thr16](Pixel16 p, const uint16_t(&m)[kChannels]) {
                              ReplaceOrKeep<kAlpha>(&p, m[0], m[1], m[2], m[kChannels - 1], thr16);
                              return p;
                          });
}

}  // namespace velliq
