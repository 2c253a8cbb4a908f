// The rank tiles (deep_rank_tiles.h) for the full-precision frames. Full
// 16-bit frames rank their values through the bitmap of 65,536 levels, every
// value as it is. Float frames rank each region's samples by sorting their
// order-preserving keys (precise_rules.h): a region of a float render holds
// as many distinct values as samples, far past what a frame-wide numbering
// in 16 bits can hold, but a region of up to 255 x 255 pixels fits. A NaN is
// given a rank above every number's, in a coarse bin of its own, whose
// window count is taken off the window's samples: the median is that of the
// other samples, NaN where there are none. A region past 65,504 distinct
// numbers (only at radii past 95) has that channel's medians of the tile
// gathered window by window instead.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// Bytes of working memory for a full-precision frame of this size at this
// radius; kSizeTooLarge where that exceeds what a kernel requests.
int64_t PreciseRankTilesBytes(bool is_float, int32_t width, int32_t height, int32_t radius);

// Renders a full-precision frame (f.alpha as the checkbox, f.radius the
// effective radius, 1 .. kRankTilesLastRadius, the frame at least one pixel)
// over filled row tables by the form of `isa`, into `memory` of
// PreciseRankTilesBytes.
VxErr RenderPreciseRankTiles(const KernelArgs& f, bool is_float, VectorIsa isa,
                             uint8_t* const* in_rows, uint8_t* const* out_rows, void* memory);

namespace rank_tiles {
// One render into `memory` (PreciseRankTilesBytes) by the form of each
// instruction set, the same output from each.
VxErr RenderPreciseSse2(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                        uint8_t* const* out_rows, void* memory);
VxErr RenderPreciseAvx2(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                        uint8_t* const* out_rows, void* memory);
VxErr RenderPreciseAvx512(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                          uint8_t* const* out_rows, void* memory);
}  // namespace rank_tiles

}  // namespace velliq
