// The full-precision kernels: full-range 16-bit and 32-bit float frames.
//
// Each output pixel gathers its clipped window, channel by channel, into a
// buffer and selects the median with nth_element: exact at every radius and
// for any ordered sample type, the plain method that the faster ones of the
// 8-bit and deep kernels will be checked against. Float samples are ordered
// by value (-Inf lowest, +Inf highest, -0 equal to +0); a NaN takes no part
// in a median, and a channel whose window holds nothing but NaN has a NaN
// median, which leaves the sample as it was.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/median_full_precision.h"

namespace velliq {

PreciseThresholds PreciseThresholdsOf(int32_t raw) {
    const int64_t t = raw < 0 ? 0 : (raw > kMaxRawThreshold ? kMaxRawThreshold : raw);
    return PreciseThresholds{static_cast<int32_t>((t * 65535 + 32768) >> 16),
                             static_cast<float>(t) / 65536.0f};
}

namespace {

// Channel order in a pixel of either format: alpha, red, green, blue.
enum { kA = 0, kR = 1, kG = 2, kB = 3 };

struct Full16 {
    using Sample = uint16_t;
    using Difference = int32_t;
    static bool Skip(Sample) { return false; }
    static Difference Diff(Sample s, Sample m) { return s > m ? s - m : m - s; }
    // Every channel's window holds at least the pixel itself.
    static bool Usable(Sample) { return true; }
    static Sample Empty() { return 0; }
    static Difference Threshold(const KernelArgs& f) { return f.thr_full16; }
};

struct Float32 {
    using Sample = float;
    using Difference = float;
    static bool Skip(Sample s) { return std::isnan(s); }
    static Difference Diff(Sample s, Sample m) { return FloatDifference(s, m); }
    static bool Usable(Sample m) { return !std::isnan(m); }
    static Sample Empty() { return NAN; }
    static Difference Threshold(const KernelArgs& f) { return f.thr_float; }
};

// The median (upper of an even count) of `count` gathered samples.
template <class S>
typename S::Sample Select(typename S::Sample* values, int64_t count) {
    if (count == 0) return S::Empty();
    // Floats without NaN are strictly weakly ordered by <, -0 and +0 equal.
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

template <class S, bool kAlpha>
VxErr MedianFull(const KernelArgs& f) {
    using T = typename S::Sample;
    constexpr int kChannels = kAlpha ? 4 : 3;
    const int32_t r = f.radius;
    const int64_t side = 2 * int64_t(r) + 1;
    const int64_t cols = f.width > 0 ? std::min<int64_t>(side, f.width) : 1;
    const int64_t rows_n = f.height > 0 ? std::min<int64_t>(side, f.height) : 1;
    const int64_t window = cols * rows_n;
    const int64_t bytes = window * kChannels * int64_t(sizeof(T));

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
        const int32_t top = std::max(0, y - r);
        const int32_t bottom = static_cast<int32_t>(std::min<int64_t>(f.height - 1, int64_t(y) + r));
        const T* const in_row = reinterpret_cast<const T*>(rows.in()[y]);
        T* const out_row = reinterpret_cast<T*>(rows.out()[y]);
        for (int32_t x = 0; x < f.width; ++x) {
            const int32_t left = std::max(0, x - r);
            const int32_t right = static_cast<int32_t>(std::min<int64_t>(f.width - 1, int64_t(x) + r));
            int64_t count[4] = {0, 0, 0, 0};
            for (int32_t wy = top; wy <= bottom; ++wy) {
                const T* p = reinterpret_cast<const T*>(rows.in()[wy]) + int64_t(left) * 4;
                for (int32_t wx = left; wx <= right; ++wx, p += 4) {
                    for (int c = 0; c < kChannels; ++c) {
                        const T v = p[kAlpha ? c : c + 1];
                        if (!S::Skip(v)) buffer[c * window + count[c]++] = v;
                    }
                }
            }
            T median[4] = {};
            for (int c = 0; c < kChannels; ++c)
                median[kAlpha ? c : c + 1] = Select<S>(buffer + c * window, count[c]);
            const T* in = in_row + int64_t(x) * 4;
            T* out = out_row + int64_t(x) * 4;
            // Every sample not replaced keeps its input bits.
            std::memcpy(out, in, 4 * sizeof(T));
            typename S::Difference d = S::Diff(in[kR], median[kR]);
            d = std::max(d, S::Diff(in[kG], median[kG]));
            d = std::max(d, S::Diff(in[kB], median[kB]));
            if (d > thr) {
                for (int c = kR; c <= kB; ++c)
                    if (S::Usable(median[c])) out[c] = median[c];
            }
            if (kAlpha && S::Diff(in[kA], median[kA]) > thr && S::Usable(median[kA]))
                out[kA] = median[kA];
        }
        const VxErr err = f.cb->progress(f.effect_ref, y, f.height);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

}  // namespace

VxErr MedianFull16RGB(const KernelArgs& args) { return MedianFull<Full16, false>(args); }
VxErr MedianFull16RGBA(const KernelArgs& args) { return MedianFull<Full16, true>(args); }
VxErr MedianFloatRGB(const KernelArgs& args) { return MedianFull<Float32, false>(args); }
VxErr MedianFloatRGBA(const KernelArgs& args) { return MedianFull<Float32, true>(args); }

}  // namespace velliq
