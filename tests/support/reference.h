// The filter written out plainly, for checking the effect: for every pixel,
// gather the clipped window, sort each channel, take position n / 2, and
// apply the thresholds. Slow on purpose; it shares no code with the kernels.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "vxhost/host.h"
#include "vxhost/world.h"

namespace velliq_test {

// The effective radius: the radius scaled by the mean downsample factor,
// rounded half up.
int32_t ReferenceRadius(int32_t radius, VxRatio x, VxRatio y);
// The raw 16.16 threshold in 8-bit and 16-bit channel units, rounded half
// up; any raw value outside 0..65536 counts as the nearer end.
int32_t ReferenceThreshold8(int32_t raw);
int32_t ReferenceThreshold16(int32_t raw);

// The expected output of a render with these parameters. `output` must have
// the input's size and depth; its layout (padding, direction) is its own.
// At radius 1 with alpha off on 8-bit frames this is the exact 3 x 3 median
// with a zero border (missing neighbours are pixels of four zero bytes),
// whatever the downsample factors.
void ReferenceRender(const vxhost::World& input, const vxhost::RenderParams& params,
                     vxhost::World* output);

// The general rule alone (clipped windows of the effective radius), at any
// radius and depth: what the sliding-histogram kernels compute. 16-bit values
// above 32768 count in the window as 32768, while the replacement tests use
// the pixels' own values.
void ReferenceMedian(const vxhost::World& input, const vxhost::RenderParams& params,
                     vxhost::World* output);

// The general rule at one pixel only: writes output pixel (x, y). For frames
// whose windows are too large to check every pixel by brute force.
void ReferenceMedianAt(const vxhost::World& input, const vxhost::RenderParams& params, int x, int y,
                       vxhost::World* output);

// Pixel-by-pixel comparison of two worlds' images (not their padding).
// Returns "" when equal, otherwise where and how they first differ.
std::string CompareImages(const vxhost::World& expected, const vxhost::World& actual);

}  // namespace velliq_test
