// MedianRGB: the general kernel for 8-bit frames with alpha passed through.
// One ByteHistogram per colour channel follows the window along the
// serpentine walk; each pixel reads its three medians from them.
#include "effect/kernels/general_walk.h"
#include "effect/kernels/kernels.h"

namespace velliq {

VxErr MedianRGB(const KernelArgs& args) { return RenderGeneral8<false>(args); }

}  // namespace velliq
