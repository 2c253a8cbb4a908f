// What every kernel shares: the effective radius, the thresholds in channel
// units, the frame as the kernel reads it, row tables, and one owner of the
// kernel's host handles so that every exit disposes them the same way.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/plan.h"

// Asks the compiler to inline a small function or lambda whose call sits in
// an inner loop.
#if defined(__GNUC__) || defined(__clang__)
#define VELLIQ_ALWAYS_INLINE __attribute__((always_inline))
#else
#define VELLIQ_ALWAYS_INLINE
#endif

namespace velliq {

// Radius scaled by the mean of the two downsample factors, rounded to the
// nearest integer with halves rounded up, and held within +-kMaxRadius.
// Inline, with WalkRadius, so that a host-side tool that names the plan
// (velliq-render --timings) derives the same radius.
constexpr int32_t kMaxRadius = 1 << 30;
static_assert(kMaxRadius == kMaxWalkRadius, "the plan's bands end at the largest radius");
inline int32_t EffectiveRadius(int32_t radius, VxRatio x, VxRatio y) {
    const double s = static_cast<double>(x.num) / static_cast<double>(x.den) +
                     static_cast<double>(y.num) / static_cast<double>(y.den);
    double f = radius * (s * 0.5);
    // Downsample factors come from the host: a zero denominator or an extreme
    // factor must not turn into a radius outside int32. Any radius past the
    // image's larger side gives the same windows, so clamping changes nothing.
    if (f != f) f = 0;  // NaN
    if (f > kMaxRadius) f = kMaxRadius;
    if (f < -kMaxRadius) f = -kMaxRadius;
    // floor(f + 0.5), formed the way the host's own rounding does it.
    if (f > 0) return static_cast<int32_t>(f + 0.5);
    const double g = f + 0.5;
    if (g == std::trunc(g)) return static_cast<int32_t>(f);
    return static_cast<int32_t>(f - 0.5);
}

// The effective radius as every kernel walks with it: 0 .. the image's larger
// side. A radius beyond the image gives the same whole-image windows, and the
// cap keeps every sum of a coordinate and the radius far from overflow; a
// negative radius (only from negative downsample factors) would leave windows
// empty, and is taken as 0, the pixel itself.
inline int32_t WalkRadius(int32_t effective_radius, int32_t width, int32_t height) {
    const int32_t side = width > height ? width : height;
    if (effective_radius > side) effective_radius = side;
    return effective_radius < 0 ? 0 : effective_radius;
}

// The pixels along a side of the frame, whose width or height may be 0 or
// negative (no pixel): the one signedness rule of every kernel.
inline int32_t PixelsAlong(int32_t side) { return side > 0 ? side : 0; }

// The method and instruction set `kernel` runs for these arguments: the
// plan's, as the render handler set it, or for a kernel called without one,
// planned here from the same table.
inline RenderPlan MethodOf(const KernelArgs& args, KernelId kernel) {
    if (args.method != Method::kUnplanned)
        return RenderPlan{kernel, args.method, args.isa, Method::kUnplanned};
    return PlanMethod(kernel, args.radius, args.width, args.height,
                      RenderIsa(args.vector_permission != 0));
}

// The raw 16.16 threshold in channel units, for every kernel: thr8 in 8-bit
// units (0..255), thr16 in 16-bit units (0..32768). The host may send any
// signed 32-bit value; it is first held to 0..65536, the range the parameter
// has. A negative value is taken as 0 (replace wherever a colour differs from
// its medians, which is also what a negative threshold in the rule "differs
// by more than thr" would do), and one above 65536 as 65536. So every
// threshold a kernel sees lies within its depth's channel range, one vector
// lane holds it, and signed and unsigned comparisons with it agree.
struct ChannelThresholds {
    int32_t thr8;
    int32_t thr16;
};
constexpr int32_t kMaxRawThreshold = 65536;
ChannelThresholds ThresholdsOf(int32_t raw);

// Signals a size that does not fit the arithmetic a kernel forms it in.
constexpr int64_t kSizeTooLarge = -1;

// Bytes of `count` items of `item_bytes` plus `extra`, which the kernels form
// in signed 32-bit arithmetic: kSizeTooLarge where that would overflow. A
// negative count asks for no items.
int64_t Bytes32(int32_t count, int32_t item_bytes, int32_t extra = 0);

// Row r of a world starts at base + r * row_bytes; row bytes may be negative.
inline uint8_t* RowAddress(uint8_t* base, int32_t row_bytes, int32_t r) {
    return base + static_cast<int64_t>(r) * row_bytes;
}
void FillRowTable(uint8_t** table, uint8_t* base, int32_t row_bytes, int32_t rows);

// Owns up to N host handles of one kernel call. All are requested before any
// is tested; the destructor disposes each allocated one, without unlocking,
// in the kernel's own order. Handles are reached through the handle.
template <int N>
class HostHandles {
public:
    HostHandles(const VxCallbacks* cb, const int (&dispose_order)[N]) : cb_(cb) {
        for (int i = 0; i < N; ++i) {
            order_[i] = dispose_order[i];
            handles_[i] = nullptr;
        }
    }
    HostHandles(const HostHandles&) = delete;
    HostHandles& operator=(const HostHandles&) = delete;
    ~HostHandles() {
        for (int i = 0; i < N; ++i) {
            VxHandle h = handles_[order_[i]];
            if (h != nullptr) cb_->dispose_handle(h);
        }
    }

    // A size that does not fit (kSizeTooLarge) is refused without asking the
    // host, exactly as if the host had refused it.
    void Request(int i, int64_t bytes) {
        handles_[i] = bytes < 0 ? nullptr : cb_->new_handle(static_cast<uint64_t>(bytes));
    }
    bool AllGranted() const {
        for (int i = 0; i < N; ++i)
            if (handles_[i] == nullptr) return false;
        return true;
    }
    void Lock(int i) { cb_->lock_handle(handles_[i]); }
    template <class T>
    T* Memory(int i) const {
        return static_cast<T*>(*handles_[i]);
    }

private:
    const VxCallbacks* cb_;
    VxHandle handles_[N];
    int order_[N];
};

// |a - b| of two channel values.
inline int32_t ChannelDifference(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// The largest of the red, green and blue differences between a pixel and its
// window medians: the colour channels are replaced together or kept together.
inline int32_t ColourDifference(int32_t red, int32_t green, int32_t blue, int32_t m_red,
                                int32_t m_green, int32_t m_blue) {
    int32_t d = ChannelDifference(red, m_red);
    const int32_t dg = ChannelDifference(green, m_green);
    const int32_t db = ChannelDifference(blue, m_blue);
    if (dg > d) d = dg;
    if (db > d) d = db;
    return d;
}

// Whether a channel difference (0 or more) calls for the median: it exceeds
// the threshold (0 .. the channel's maximum, from ThresholdsOf). The one test
// every scalar form of the replacement rule makes.
inline bool Exceeds(int32_t difference, int32_t thr) { return difference > thr; }

// The replacement rule of every kernel, on one Pixel8 or Pixel16 and its
// window medians. Colour: the medians when the largest colour difference
// exceeds thr (at thr = 0 always, which needs no difference), else the
// input's; alpha, when kAlpha, by its own test, whatever the colour test
// decided; otherwise the input's.
//
// `p` holds the input pixel and becomes the output pixel.
template <bool kAlpha, class Pixel, class Value>
inline void ReplaceOrKeep(Pixel* p, Value m_red, Value m_green, Value m_blue, Value m_alpha,
                          int32_t thr) {
    if (thr == 0 ||
        Exceeds(ColourDifference(p->red, p->green, p->blue, m_red, m_green, m_blue), thr)) {
        p->red = m_red;
        p->green = m_green;
        p->blue = m_blue;
    }
    if (kAlpha && Exceeds(ChannelDifference(p->alpha, m_alpha), thr)) p->alpha = m_alpha;
}

// The two row tables of a histogram kernel, one 64-bit row address per
// output row for the input and the output, each in its own host handle of
// H * 8 bytes. Both are requested (input rows first) before either is
// tested; on every exit the output-row handle is disposed first, then the
// input-row handle.
class RowTables {
public:
    explicit RowTables(const KernelArgs& f) : handles_(f.cb, kDisposeOrder) {
        handles_.Request(kInRows, Bytes32(f.height, 8));
        handles_.Request(kOutRows, Bytes32(f.height, 8));
    }
    bool granted() const { return handles_.AllGranted(); }

    // Locks both tables and fills them for rows 0 .. H - 1. Only when granted.
    void Fill(const KernelArgs& f) {
        handles_.Lock(kInRows);
        handles_.Lock(kOutRows);
        FillRowTable(in(), f.in_base, f.in_row_bytes, f.height);
        FillRowTable(out(), f.out_base, f.out_row_bytes, f.height);
    }
    uint8_t** in() const { return handles_.Memory<uint8_t*>(kInRows); }
    uint8_t** out() const { return handles_.Memory<uint8_t*>(kOutRows); }

private:
    enum { kInRows = 0, kOutRows = 1 };
    static constexpr int kDisposeOrder[2] = {kOutRows, kInRows};
    HostHandles<2> handles_;
};

}  // namespace velliq
