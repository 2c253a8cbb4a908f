// The AVX2 form of the rank tiles (deep_rank_tiles_body.h), compiled on its
// own for AVX2 and called only where the processor has it and the host
// permits vector code.
#include "effect/kernels/deep_rank_tiles_body.h"

namespace velliq {
namespace rank_tiles {

VxErr RenderDeepAvx2(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, void* memory) {
    return RenderDeepTiles(args, alpha, in_rows, out_rows, memory);
}

}  // namespace rank_tiles
}  // namespace velliq
