// The rules of the full-precision formats as every one of their kernels
// applies them: the two sample types, the order-preserving keys of float
// samples, the replacement rule of one pixel, and one pixel's median taken
// plainly, by gathering its clipped window. The fast methods hand to
// PrecisePixel the pixels they do not serve (edges, windows holding a NaN),
// and the gather kernel runs it for every pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "effect/kernels/kernels.h"
#include "effect/kernels/median_full_precision.h"

namespace velliq {
namespace precise {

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
    static Sample Canonical(Sample m) { return m; }
    static Difference Threshold(const KernelArgs& f) { return f.thr_full16; }
};

struct Float32 {
    using Sample = float;
    using Difference = float;
    static bool Skip(Sample s) { return std::isnan(s); }
    static Difference Diff(Sample s, Sample m) { return FloatDifference(s, m); }
    static bool Usable(Sample m) { return !std::isnan(m); }
    static Sample Empty() { return NAN; }
    // A median of zero is written as +0, whatever the signs of the window's
    // zeros: the same in every method.
    static Sample Canonical(Sample m) { return m == 0.0f ? 0.0f : m; }
    static Difference Threshold(const KernelArgs& f) { return f.thr_float; }
};

// The order-preserving key of a float's bits, as a signed 32-bit number:
// -Inf lowest, +Inf highest, -0 and +0 both 0 (every negative value's key is
// moved up by one to make room), denormals in their places. NaNs get keys
// beyond the infinities; no method lets them take part in a median.
inline int32_t FloatKey(uint32_t bits) {
    const uint32_t s = (bits & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u;
    return static_cast<int32_t>((bits ^ (s & 0x7FFFFFFFu)) - s);
}
inline uint32_t FloatOfKey(int32_t key) {
    const uint32_t k = static_cast<uint32_t>(key);
    const uint32_t s = (k & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u;
    return (k + s) ^ (s & 0x7FFFFFFFu);
}

// The replacement rule on one pixel and its medians (a median for which
// Usable fails, a window of NaN only, leaves its sample as it was). `out`
// starts as the input: every sample not replaced keeps its bits.
template <class S>
inline void DecidePrecise(const typename S::Sample (&in)[4], const typename S::Sample (&m)[4],
                          typename S::Difference thr, bool alpha, typename S::Sample (&out)[4]) {
    std::memcpy(out, in, sizeof out);
    typename S::Difference d = S::Diff(in[kR], m[kR]);
    d = std::max(d, S::Diff(in[kG], m[kG]));
    d = std::max(d, S::Diff(in[kB], m[kB]));
    if (d > thr) {
        for (int c = kR; c <= kB; ++c)
            if (S::Usable(m[c])) out[c] = m[c];
    }
    if (alpha && S::Diff(in[kA], m[kA]) > thr && S::Usable(m[kA])) out[kA] = m[kA];
}

// The median (upper of an even count) of `count` gathered samples.
template <class S>
inline typename S::Sample Select(typename S::Sample* values, int64_t count) {
    if (count == 0) return S::Empty();
    // Floats without NaN are strictly weakly ordered by <, -0 and +0 equal.
    std::nth_element(values, values + count / 2, values + count);
    return S::Canonical(values[count / 2]);
}

// Output pixel (x, y) from its clipped window of radius r over the rows
// in_rows[0 .. H - 1] of a W-wide frame, written to out_row. `buffer` holds
// 4 * window samples, window the most pixels a window holds.
template <class S>
inline void PrecisePixel(const uint8_t* const* in_rows, int32_t W, int32_t H, int32_t r, int32_t x,
                         int32_t y, typename S::Sample* buffer, int64_t window,
                         typename S::Difference thr, bool alpha, uint8_t* out_row) {
    using T = typename S::Sample;
    const int32_t top = std::max(0, y - r);
    const int32_t bottom = static_cast<int32_t>(std::min<int64_t>(H - 1, int64_t(y) + r));
    const int32_t left = std::max(0, x - r);
    const int32_t right = static_cast<int32_t>(std::min<int64_t>(W - 1, int64_t(x) + r));
    const int first = alpha ? kA : kR;
    int64_t count[4] = {0, 0, 0, 0};
    for (int32_t wy = top; wy <= bottom; ++wy) {
        const uint8_t* p = in_rows[wy] + int64_t(left) * 4 * int64_t(sizeof(T));
        for (int32_t wx = left; wx <= right; ++wx, p += 4 * sizeof(T)) {
            T px[4];
            std::memcpy(px, p, sizeof px);
            for (int c = first; c < 4; ++c)
                if (!S::Skip(px[c])) buffer[c * window + count[c]++] = px[c];
        }
    }
    T median[4] = {};
    for (int c = first; c < 4; ++c) median[c] = Select<S>(buffer + c * window, count[c]);
    T in[4], out[4];
    std::memcpy(in, in_rows[y] + int64_t(x) * 4 * int64_t(sizeof(T)), sizeof in);
    DecidePrecise<S>(in, median, thr, alpha, out);
    std::memcpy(out_row + int64_t(x) * 4 * int64_t(sizeof(T)), out, sizeof out);
}

}  // namespace precise
}  // namespace velliq
