// The rank tiles of the full-precision frames (precise_rank_tiles.h): their
// SSE2 form, their memory, and the choice among the forms.
#include "effect/kernels/precise_rank_tiles.h"

#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/deep_rank_tiles_body.h"

namespace velliq {
namespace rank_tiles {

// The AVX2 and AVX-512 files make this same call; the forms differ in the instruction set their
// file is compiled for.
VxErr RenderPreciseSse2(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                        uint8_t* const* out_rows, void* memory) {
    return RenderPreciseTiles(args, is_float, in_rows, out_rows, memory);
}

}  // namespace rank_tiles

int64_t PreciseRankTilesBytes(bool is_float, int32_t width, int32_t height, int32_t radius) {
    // The last three arguments are the 65,536 levels, the bytes of one sample and the float flag.
    // The sum is kept in 64 bits so that it can be compared with INT32_MAX before anything narrows
    // it.
    const int64_t bytes =
        rank_tiles::Layout(width, height, radius, 65536, is_float ? 4 : 2, is_float).bytes;
    return bytes > INT32_MAX ? kSizeTooLarge : bytes;
}

VxErr RenderPreciseRankTiles(const KernelArgs& f, bool is_float, VectorIsa isa,
                             uint8_t* const* in_rows, uint8_t* const* out_rows, void* memory) {
    switch (isa) {
        case VectorIsa::kAvx512:
            return rank_tiles::RenderPreciseAvx512(f, is_float, in_rows, out_rows, memory);
        case VectorIsa::kAvx2:
            return rank_tiles::RenderPreciseAvx2(f, is_float, in_rows, out_rows, memory);
        // Every other value of isa takes the SSE2 form.
        default: return rank_tiles::RenderPreciseSse2(f, is_float, in_rows, out_rows, memory);
    }
}

}  // namespace velliq
