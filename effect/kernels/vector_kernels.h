// What the two vectorised 8-bit kernels share besides TransposePixels: the
// size of the transposed copy, the set-up of their three handles and the
// start of a render.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "effect/kernels/column_median.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/small_window.h"

namespace velliq {

// The three handles of a vectorised kernel, in the order they are requested.
enum : int { kInRows, kOutRows, kCopy };

// The transposed copy holds W rows of H slots: row j is input column j, top
// to bottom, and a window column of rows top .. bottom is the contiguous run
// from slot j * H + top. Its size is what the transposition needs, 4 * W * H
// bytes, the size of the image itself (a square S x S copy, S the larger
// side, would ask 65537 x 1 frames for 16 GiB).
//
// 4 * W * H, formed in 64-bit arithmetic. A width or height of 0 or less has
// no slots. The largest, (2^31 - 1)^2 * 4, is just under 2^64 and more than
// any request can name: such a size is refused as too large.
inline int64_t CopyBytes(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
    return bytes > static_cast<uint64_t>(INT64_MAX) ? kSizeTooLarge : static_cast<int64_t>(bytes);
}

// What both vectorised kernels derive once from their arguments.
struct VectorFrame {
    const KernelArgs& f;
    int32_t thr8;
    int32_t H;
    int32_t W;  // a width of 0 or less has no pixel (and would overflow W - 1)
    int32_t R;
};

inline VectorFrame ReadVectorFrame(const KernelArgs& args) {
    return VectorFrame{args, args.thr8, args.height, PixelsAlong(args.width), args.radius};
}

// Requests the input row table, the output row table and the transposed
// copy, all three before any is tested. When all were granted, locks them in
// the kernel's `lock_order`, fills the input and the output row tables, and
// returns true; otherwise returns false, and the handles' owner disposes the
// granted ones. The copy is filled by FillCopy, once the kernel knows it
// needs it.
inline bool SetUpVectorHandles(const VectorFrame& v, const int (&lock_order)[3],
                               HostHandles<3>* handles) {
    handles->Request(kInRows, Bytes32(v.H, 8));
    handles->Request(kOutRows, Bytes32(v.H, 8));
    handles->Request(kCopy, CopyBytes(v.W, v.H));
    if (!handles->AllGranted()) return false;
    for (int i : lock_order) handles->Lock(i);
    FillRowTable(handles->Memory<uint8_t*>(kInRows), v.f.in_base, v.f.in_row_bytes, v.H);
    FillRowTable(handles->Memory<uint8_t*>(kOutRows), v.f.out_base, v.f.out_row_bytes, v.H);
    return true;
}

inline void FillCopy(const VectorFrame& v, HostHandles<3>* handles) {
    TransposePixels(v.f.in_base, v.f.in_row_bytes, v.f.width, v.H, handles->Memory<uint32_t>(kCopy),
                    v.H);
}

// The start both vectorised kernels share: the three handles (see
// SetUpVectorHandles), then the method of the plan of `kernel`: the small
// windows or the column histograms. Returns true when that settled the
// render, with its result in *result (ERR_OUT_OF_MEMORY for a refused
// handle); otherwise fills the copy and returns false, for the kernel's own
// walk.
inline bool StartVectorKernel(const VectorFrame& v, const int (&lock_order)[3], KernelId kernel,
                              HostHandles<3>* handles, VxErr* result) {
    if (!SetUpVectorHandles(v, lock_order, handles)) {
        *result = ERR_OUT_OF_MEMORY;
        return true;
    }
    uint8_t** in_rows = handles->Memory<uint8_t*>(kInRows);
    uint8_t** out_rows = handles->Memory<uint8_t*>(kOutRows);
    const RenderPlan plan = MethodOf(v.f, kernel);
    if (plan.method == Method::kNetworks) {
        *result = SmallWindowRender(SmallWindowOf(v.f, plan.isa, false, in_rows, out_rows));
        return true;
    }
    if (plan.method == Method::kColumns &&
        RenderByColumns(v.f, plan.isa, in_rows, out_rows, result))
        return true;
    FillCopy(v, handles);
    return false;
}

}  // namespace velliq
