// The rules of the full-precision formats (full-range 16-bit and 32-bit
// float), shared by their kernels and by the tests' references.
#pragma once

#include <cmath>
#include <cstdint>

namespace velliq {

// The raw 16.16 threshold t, held to 0..65536 as ThresholdsOf holds it, in
// the two formats' units:
//   full 16-bit: (t * 65535 + 32768) >> 16, round(t * 65535 / 65536) with
//     halves rounded up, 0..65535 (65536 gives 65535, which replaces nothing);
//   float: t / 65536 exactly, 0..1.0 (0.1 means a difference of 0.1).
struct PreciseThresholds {
    int32_t full16;
    float value;
};
PreciseThresholds PreciseThresholdsOf(int32_t raw);

// The difference of a float sample from its window's median on which the
// tests decide: +Inf for a NaN sample (always replaced), 0 where the two are
// equal (+-Inf equal to itself, -0 equal to +0), else |sample - median|.
inline float FloatDifference(float sample, float median) {
    if (std::isnan(sample)) return INFINITY;
    if (sample == median) return 0.0f;
    return std::fabs(sample - median);
}

}  // namespace velliq
