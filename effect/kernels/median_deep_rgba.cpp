// MedianDeepRGBA: the thresholded median on 16-bit worlds with alpha filtered
// too. Alpha keeps a fourth histogram and is decided by its own test, apart
// from the colour: a pixel may take the median colour and keep its alpha, or
// the reverse.
#include "effect/kernels/deep_walk.h"
#include "effect/kernels/kernels.h"

namespace velliq {

VxErr MedianDeepRGBA(const KernelArgs& args) { return RenderDeep<true>(args); }

}  // namespace velliq
