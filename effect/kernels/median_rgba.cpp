// MedianRGBA: the general kernel for 8-bit frames with alpha filtered. It is
// MedianRGB with a fourth ByteHistogram for alpha, counted over the same
// window; alpha is replaced by a test of its own, apart from the colour.
#include "effect/kernels/general_walk.h"
#include "effect/kernels/kernels.h"

namespace velliq {

VxErr MedianRGBA(const KernelArgs& args) { return RenderGeneral8<true>(args); }

}  // namespace velliq
