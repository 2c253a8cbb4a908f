// The window of the two general 8-bit kernels and the body both share: row
// tables, then the method of the plan: the small windows, the column
// histograms, or the sliding histograms along the serpentine walk.
#pragma once

#include <cstdint>
#include <cstring>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/byte_histogram.h"
#include "effect/kernels/column_median.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/serpentine.h"
#include "effect/kernels/small_window.h"

namespace velliq {

// The window of the two general 8-bit kernels as RowTableSteps drive it:
// the histograms of the filtered channels and the replacement rule. kAlpha
// is the one difference between MedianRGB and MedianRGBA: a fourth histogram,
// counted over the same window (a transparent pixel's colour counts in the
// colour medians like any other), and alpha decided by its own test.
template <bool kAlpha>
class SlidingWindow8 {
public:
    explicit SlidingWindow8(int32_t thr8) : thr8_(thr8) {}

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count,
                                   ptrdiff_t stride) {
        hist_.template Move<kLeave, kEnter>(leaving, entering, count, stride);
    }

    VELLIQ_ALWAYS_INLINE void Produce(const uint8_t* in, uint8_t* out, int32_t n) const {
        uint8_t m[kChannels];
        hist_.Medians(n, m);
        Pixel8 p;
        std::memcpy(&p, in, sizeof p);
        ReplaceOrKeep<kAlpha>(&p, m[0], m[1], m[2], m[kChannels - 1], thr8_);
        std::memcpy(out, &p, sizeof p);
    }

private:
    static constexpr int kChannels = kAlpha ? 4 : 3;
    ByteWindow<kChannels> hist_;  // red, green, blue (, alpha)
    int32_t thr8_;
};

// The body of MedianRGB (kAlpha false: alpha passed through) and MedianRGBA
// (kAlpha: alpha filtered by its own test). A refused row table returns
// ERR_OUT_OF_MEMORY before any pixel is touched.
template <bool kAlpha>
inline VxErr RenderGeneral8(const KernelArgs& args) {
    RowTables rows(args);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(args);
    const RenderPlan plan = MethodOf(args, kAlpha ? KernelId::kMedianRGBA : KernelId::kMedianRGB);
    if (plan.method == Method::kNetworks)
        return SmallWindowRender(SmallWindowOf(args, plan.isa, false, rows.in(), rows.out()));
    VxErr result;
    if (plan.method == Method::kColumns &&
        RenderByColumns(args, plan.isa, rows.in(), rows.out(), &result))
        return result;

    SlidingWindow8<kAlpha> window(args.thr8);
    RowTableSteps<SlidingWindow8<kAlpha>> steps(args, rows.in(), &window);
    return SerpentineWalk(args, rows.in(), rows.out(), steps);
}

}  // namespace velliq
