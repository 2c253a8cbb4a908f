// Which method renders 8-bit windows of radius 4 to 6: the sorting networks
// of the small windows (small_window.h), compiled for 8-bit frames up to
// radius 6 (radius 6 in the AVX2 and AVX-512 forms only), or the kernels'
// column histograms (column_median.h).
//
// The networks' work per output grows with the window: the minima and
// maxima that lead to one median number about 390 at 7 x 7, 860 at 9 x 9,
// 1550 at 11 x 11 and 2440 at 13 x 13, and they do it for as many pixels at
// once as a vector holds. The column histograms cost the same at every
// radius. Measured on one thread on a 3840 x 2160 frame (whole renders,
// alpha copied), against the column histograms' 24 to 25 Mpix/s:
//
//                 SSE2    AVX2   AVX-512   (Mpix/s)
//   9 x 9 (R 4)    44      110     210
//   11 x 11 (R 5)  24       58     107
//   13 x 13 (R 6)  14       37      68   (SSE2: measured before it was dropped)
//
// So radius 4 and 5 take the networks in every SIMD form, radius 6 from
// AVX2 on. At SSE2 radius 5 the networks are level with the column
// histograms, and ahead of the sliding histograms that MedianRGB (19 Mpix/s)
// and MedianRGBA (16) still run there. From 15 x 15 (about 3700 minima and maxima) even AVX-512 would be
// level with the histograms.
// The scalar form is the tests' yardstick and never chosen.
#pragma once

#include <cstdint>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/small_window.h"

namespace velliq {

// Whether the networks serve an 8-bit render of effective radius `radius`
// (4 to 6) in the instruction set `isa` the render may use.
constexpr bool WideByteMethodServes(int32_t radius, VectorIsa isa) {
    if (radius == 4 || radius == 5) return isa != VectorIsa::kScalar;
    if (radius == 6) return isa == VectorIsa::kAvx2 || isa == VectorIsa::kAvx512;
    return false;
}
static_assert(kSmallWindowMaxRadiusWide == 6, "the networks are compiled for the radii served");

// The gate of the 8-bit kernels: the networks serve this render, at radius 1
// to 3 in every form, at 4 to 6 where WideByteMethodServes says so.
inline bool ByteNetworksServe(const KernelArgs& a) {
    return SmallWindowServes(a.radius) ||
           WideByteMethodServes(a.radius, RenderIsa(a.vector_permission != 0));
}

}  // namespace velliq
