// The AVX-512 (F, BW, VL) form of the full-precision rank tiles
// (precise_rank_tiles.h), compiled on its own for AVX-512 and called only
// where the processor has it and the host permits vector code.
// GCC's AVX-512 headers start the lane shuffles' unused merge source from
// _mm512_undefined_epi32(), a self-initialised variable that its own
// maybe-uninitialized warning then reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "effect/kernels/deep_rank_tiles_body.h"
#include "effect/kernels/precise_rank_tiles.h"

namespace velliq {
namespace rank_tiles {

VxErr RenderPreciseAvx512(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                          uint8_t* const* out_rows, void* memory) {
    return RenderPreciseTiles(args, is_float, in_rows, out_rows, memory);
}

}  // namespace rank_tiles
}  // namespace velliq
