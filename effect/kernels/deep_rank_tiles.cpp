// The rank tiles (deep_rank_tiles.h): their SSE2 form, and the choice among
// the forms.
#include "effect/kernels/deep_rank_tiles.h"

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_rank_tiles_body.h"

namespace velliq {
namespace rank_tiles {

// The tile walk comes from the body header included above, so this form is built with whatever
// instruction set this unit is compiled for.
VxErr RenderDeepSse2(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, void* memory) {
    return RenderDeepTiles(args, alpha, in_rows, out_rows, memory);
}

}  // namespace rank_tiles

bool RenderDeepByRankTiles(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                           uint8_t* const* out_rows, VxErr* result) {
    const VectorIsa isa = RenderIsa(args.vector_permission != 0);
    // Tested before any sizing, so an empty frame never reaches the layout arithmetic or the
    // host's allocator.
    if (args.width <= 0 || args.height <= 0 || !DeepWideMethodServes(args.radius, isa))
        return false;
    // At radius 100 a large frame's region is 64 + 2 * 100 = 264 pixels a side, 69696 values,
    // capped at 32769 ranks.
    const int64_t bytes = DeepRankTilesBytes(args.width, args.height, args.radius);
    // Must precede the cast below, which would turn a negative size into a huge request.
    if (bytes < 0) return false;
    VxHandle memory = args.cb->new_handle(static_cast<uint64_t>(bytes));
    if (memory == nullptr) return false;
    // Locked before *memory is read, since the forms work through that raw address.
    args.cb->lock_handle(memory);
    switch (isa) {
        case VectorIsa::kAvx512:
            *result = rank_tiles::RenderDeepAvx512(args, alpha, in_rows, out_rows, *memory);
            break;
        case VectorIsa::kAvx2:
            *result = rank_tiles::RenderDeepAvx2(args, alpha, in_rows, out_rows, *memory);
            break;
        default:
            *result = rank_tiles::RenderDeepSse2(args, alpha, in_rows, out_rows, *memory);
            break;
    }
    args.cb->dispose_handle(memory);
    // True even when *result holds an error: the render was taken on here.
    return true;
}

}  // namespace velliq
