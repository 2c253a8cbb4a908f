// The AVX2 form of the full-precision rank tiles (precise_rank_tiles.h),
// compiled on its own for AVX2 and called only where the processor has it
// and the host permits vector code.
#include "effect/kernels/deep_rank_tiles_body.h"
#include "effect/kernels/precise_rank_tiles.h"

namespace velliq {
namespace rank_tiles {

VxErr RenderPreciseAvx2(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                        uint8_t* const* out_rows, void* memory) {
    return RenderPreciseTiles(args, is_float, in_rows, out_rows, memory);
}

}  // namespace rank_tiles
}  // namespace velliq
