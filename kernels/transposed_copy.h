// What the two vectorised 8-bit kernels share besides TransposePixels: the
// side and size of the transposed copy, and the radius they walk with.
#pragma once

#include <cstdint>

#include "kernels/filter_model.h"

namespace velliq {

// The copy is square, its side the larger of width and height.
inline int32_t CopySide(int32_t width, int32_t height) { return height >= width ? height : width; }

// 4 * S * S bytes, formed in 64-bit arithmetic. A side of 0 or less has no
// slots. The largest side, 2^31 - 1, needs just under 2^64 bytes, more than
// any request can name: such a size is refused as too large.
inline int64_t CopyBytes(int32_t side) {
    if (side <= 0) return 0;
    const uint64_t s = static_cast<uint64_t>(side);
    const uint64_t bytes = s * s * 4u;  // at most 2^64 - 2^34 + 4: no wrap
    return bytes > static_cast<uint64_t>(INT64_MAX) ? kSizeTooLarge
                                                    : static_cast<int64_t>(bytes);
}

// The effective radius as the window walk uses it. A negative radius (from a
// negative downsample factor) would leave every window empty and send the
// median search past its counters; it is taken as 0, the pixel itself. A
// radius beyond the image covers the whole image either way, and is cut to
// the larger side so that y + R + 1 and x + R + 1 cannot overflow.
inline int32_t WalkRadius(int32_t radius, int32_t width, int32_t height) {
    if (radius < 0) return 0;
    const int32_t side = CopySide(width, height);
    return side > 0 && radius > side ? side : radius;
}

}  // namespace velliq
