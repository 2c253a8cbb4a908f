// The full-precision kernels: full-range 16-bit and 32-bit float frames,
// through one of three methods (precise_methods.h): the sorting networks at
// small radii, sliding histograms of values or float ranks above them, and
// the plain gather, which gathers each clipped window, channel by channel,
// and selects its median with nth_element: exact at every radius, the form
// the faster ones are checked against, and the way of a float frame with
// too many distinct values for the ranks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/median_full_precision.h"
#include "effect/kernels/precise_histogram.h"
#include "effect/kernels/precise_methods.h"
#include "effect/kernels/precise_rank_tiles.h"
#include "effect/kernels/precise_rules.h"
#include "effect/kernels/precise_window.h"
#include "effect/kernels/small_window.h"

namespace velliq {

PreciseThresholds PreciseThresholdsOf(int32_t raw) {
    const int64_t t = raw < 0 ? 0 : (raw > kMaxRawThreshold ? kMaxRawThreshold : raw);
    return PreciseThresholds{static_cast<int32_t>((t * 65535 + 32768) >> 16),
                             static_cast<float>(t) / 65536.0f};
}

namespace {

// Every pixel through the plain gather (precise_rules.h).
template <class S>
VxErr Gather(const KernelArgs& f) {
    using T = typename S::Sample;
    const int32_t r = f.radius;
    const int64_t side = 2 * int64_t(r) + 1;
    const int64_t cols = f.width > 0 ? std::min<int64_t>(side, f.width) : 1;
    const int64_t rows_n = f.height > 0 ? std::min<int64_t>(side, f.height) : 1;
    const int64_t window = cols * rows_n;
    const int64_t bytes = window * 4 * int64_t(sizeof(T));

    RowTables rows(f);
    static constexpr int kOrder[1] = {0};
    HostHandles<1> gather(f.cb, kOrder);
    gather.Request(0, bytes > INT32_MAX ? kSizeTooLarge : bytes);
    if (!rows.granted() || !gather.AllGranted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);
    gather.Lock(0);
    T* const buffer = gather.Memory<T>(0);
    const typename S::Difference thr = S::Threshold(f);
    for (int32_t y = 0; y < f.height; ++y) {
        for (int32_t x = 0; x < f.width; ++x)
            precise::PrecisePixel<S>(rows.in(), f.width, f.height, r, x, y, buffer, window, thr,
                                     f.alpha, rows.out()[y]);
        const VxErr err = f.cb->progress(f.effect_ref, y, f.height);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

VxErr Networks(const KernelArgs& f, bool is_float, VectorIsa isa) {
    RowTables rows(f);
    static constexpr int kOrder[1] = {0};
    HostHandles<1> columns(f.cb, kOrder);
    const int64_t work = PreciseNetworkWorkBytes(f.width, f.height);
    if (is_float) columns.Request(0, work > INT32_MAX ? kSizeTooLarge : work);
    if (!rows.granted() || (is_float && !columns.AllGranted())) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);
    uint8_t* memory = nullptr;
    if (is_float) {
        columns.Lock(0);
        memory = columns.Memory<uint8_t>(0);
    }
    return PreciseNetworkRender(f, is_float, isa, rows.in(), rows.out(), memory);
}

// The rank tiles over row tables of their own, both requested before either
// is checked. Where they do not serve, the frame has no pixel or the host
// refuses the tiles' memory alone, returns false with nothing written (the
// caller takes another method); a refused row table fails the render.
bool RankTiles(const KernelArgs& f, bool is_float, VectorIsa isa, VxErr* result) {
    if (f.radius < 1 || f.radius > kRankTilesLastRadius || f.width <= 0 || f.height <= 0)
        return false;
    RowTables rows(f);
    static constexpr int kOrder[1] = {0};
    HostHandles<1> memory(f.cb, kOrder);
    memory.Request(0, PreciseRankTilesBytes(is_float, f.width, f.height, f.radius));
    if (!rows.granted()) {
        *result = ERR_OUT_OF_MEMORY;
        return true;
    }
    if (!memory.AllGranted()) return false;
    rows.Fill(f);
    memory.Lock(0);
    *result = RenderPreciseRankTiles(f, is_float, isa, rows.in(), rows.out(),
                                     memory.Memory<uint8_t>(0));
    return true;
}

static_assert(LastNetworkRadius(KernelId::kMedianFull16RGB) == kPreciseNetworkMaxRadius &&
                  LastNetworkRadius(KernelId::kMedianFloatRGB) == kPreciseNetworkMaxRadius,
              "the plan's network bands end where the networks are compiled");

// The plan's method (plan.h) as the full-precision kernels name it.
PreciseMethod PreciseMethodOf(Method method) {
    switch (method) {
        case Method::kNetworks: return PreciseMethod::kNetwork;
        case Method::kSliding:
        case Method::kRanks: return PreciseMethod::kHistogram;
        case Method::kRankTiles: return PreciseMethod::kRankTiles;
        default: return PreciseMethod::kGather;
    }
}

KernelId KernelOf(PreciseFormat format, bool alpha) {
    if (format == PreciseFormat::kFloat)
        return alpha ? KernelId::kMedianFloatRGBA : KernelId::kMedianFloatRGB;
    return alpha ? KernelId::kMedianFull16RGBA : KernelId::kMedianFull16RGB;
}

VxErr Render(const KernelArgs& f, PreciseFormat format) {
    const RenderPlan plan = MethodOf(f, KernelOf(format, f.alpha));
    return PreciseRender(f, format, PreciseMethodOf(plan.method), plan.isa);
}

}  // namespace

PreciseMethod FullPrecisionMethod(PreciseFormat format, int32_t radius, VectorIsa isa) {
    const MethodRow* row = MethodRowOf(KernelOf(format, false), radius, isa);
    return PreciseMethodOf(row != nullptr ? row->method : Method::kGather);
}

VxErr PreciseRender(const KernelArgs& f, PreciseFormat format, PreciseMethod method,
                    VectorIsa isa) {
    const bool is_float = format == PreciseFormat::kFloat;
    if (method == PreciseMethod::kNetwork && f.radius >= 1 && f.radius <= kPreciseNetworkMaxRadius)
        return Networks(f, is_float, isa);
    bool tiles_tried = false;
    if (method == PreciseMethod::kRankTiles) {
        VxErr tiled = ERR_NONE;
        if (RankTiles(f, is_float, isa, &tiled)) return tiled;
        tiles_tried = true;
        method = PreciseMethod::kHistogram;
    }
    if (method == PreciseMethod::kHistogram) {
        if (!is_float) return PreciseHistogramFull16(f);
        bool too_many = false;
        const VxErr err = PreciseRanksFloat(f, &too_many);
        if (!too_many) return err;
        // Too many distinct values for the frame: the rank tiles, in the
        // widest form the render may run, rank region by region.
        VxErr tiled = ERR_NONE;
        if (!tiles_tried && RankTiles(f, is_float, RenderIsa(f.vector_permission != 0), &tiled))
            return tiled;
    }
    return is_float ? Gather<precise::Float32>(f) : Gather<precise::Full16>(f);
}

// The alpha checkbox travels in the arguments; the four names keep the
// dispatcher's table of kernels.
VxErr MedianFull16RGB(const KernelArgs& args) { return Render(args, PreciseFormat::kFull16); }
VxErr MedianFull16RGBA(const KernelArgs& args) { return Render(args, PreciseFormat::kFull16); }
VxErr MedianFloatRGB(const KernelArgs& args) { return Render(args, PreciseFormat::kFloat); }
VxErr MedianFloatRGBA(const KernelArgs& args) { return Render(args, PreciseFormat::kFloat); }

}  // namespace velliq
