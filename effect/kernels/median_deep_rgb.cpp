// MedianDeepRGB: the thresholded median on 16-bit worlds with alpha passed
// through. Red, green and blue each keep a two-level histogram of the window,
// which slides over the image in serpentine order.
#include "effect/kernels/deep_walk.h"
#include "effect/kernels/kernels.h"

namespace velliq {

VxErr MedianDeepRGB(const KernelArgs& args) { return RenderDeep<false>(args); }

}  // namespace velliq
