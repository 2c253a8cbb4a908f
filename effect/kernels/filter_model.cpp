#include "effect/kernels/filter_model.h"

#include <cmath>


namespace velliq {

int32_t EffectiveRadius(int32_t radius, VxRatio x, VxRatio y) {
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

int32_t WalkRadius(int32_t effective_radius, int32_t width, int32_t height) {
    const int32_t side = width > height ? width : height;
    if (effective_radius > side) effective_radius = side;
    return effective_radius < 0 ? 0 : effective_radius;
}

ChannelThresholds ThresholdsOf(int32_t raw) {
    const int32_t t = raw < 0 ? 0 : (raw > kMaxRawThreshold ? kMaxRawThreshold : raw);
    // Halves rounded up: round(t * 255 / 65536) and round(t / 2), exact in
    // integers (t * 255 + 32768 stays far below 2^31).
    return ChannelThresholds{(t * 255 + 32768) >> 16, (t + 1) >> 1};
}

int64_t Bytes32(int32_t count, int32_t item_bytes, int32_t extra) {
    const int64_t bytes = static_cast<int64_t>(count < 0 ? 0 : count) * item_bytes + extra;
    return bytes > INT32_MAX ? kSizeTooLarge : (bytes < 0 ? 0 : bytes);
}

void FillRowTable(uint8_t** table, uint8_t* base, int32_t row_bytes, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) table[r] = RowAddress(base, row_bytes, r);
}

}  // namespace velliq
