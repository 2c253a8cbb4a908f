// The methods of the full-precision kernels and the one place that picks
// among them by format, radius and instruction set.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {

enum class PreciseFormat { kFull16, kFloat };

enum class PreciseMethod {
    kGather,     // each clipped window gathered and its median selected: any radius
    kNetwork,    // sorting networks (precise_window.h): radius 1 .. 5
    kHistogram,  // sliding 65,536-level histograms of values or of float ranks
    kRankTiles,  // column histograms of each tile's ranks (precise_rank_tiles.h): radius 1 .. 127
};

// The method a render takes, from the plan's rows (plan.h): the networks to
// 11 x 11, the histograms above.
PreciseMethod FullPrecisionMethod(PreciseFormat format, int32_t radius, VectorIsa isa);

// Renders through the given method, at the effective radius f.radius (1 or
// more; the networks only up to kPreciseNetworkMaxRadius) with the given
// isa for the networks and the rank tiles. A float frame whose channels hold
// too many distinct values for the frame-wide ranks takes the rank tiles
// where their radii reach, else the gather; the rank tiles, where the host
// refuses their memory, take the histograms.
VxErr PreciseRender(const KernelArgs& f, PreciseFormat format, PreciseMethod method, VectorIsa isa);

}  // namespace velliq
