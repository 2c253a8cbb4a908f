// What the two vectorised 8-bit kernels share besides TransposePixels: the
// side and size of the transposed copy, the radius they walk with, and the
// set-up of their three handles.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

// The three handles of a vectorised kernel, in the order they are requested.
enum : int { kInRows, kOutRows, kCopy };

// The copy is square, its side the larger of width and height.
inline int32_t CopySide(int32_t width, int32_t height) { return height >= width ? height : width; }

// 4 * S * S bytes, formed in 64-bit arithmetic. A side of 0 or less has no
// slots. The largest side, 2^31 - 1, needs just under 2^64 bytes, more than
// any request can name: such a size is refused as too large.
inline int64_t CopyBytes(int32_t side) {
    if (side <= 0) return 0;
    const uint64_t s = static_cast<uint64_t>(side);
    const uint64_t bytes = s * s * 4u;  // at most 2^64 - 2^34 + 4: no wrap
    return bytes > static_cast<uint64_t>(INT64_MAX) ? kSizeTooLarge
                                                    : static_cast<int64_t>(bytes);
}

// The effective radius as the window walk uses it. A negative radius (from a
// negative downsample factor) would leave every window empty and send the
// median search past its counters; it is taken as 0, the pixel itself. A
// radius beyond the image covers the whole image either way, and is cut to
// the larger side so that y + R + 1 and x + R + 1 cannot overflow.
inline int32_t WalkRadius(int32_t radius, int32_t width, int32_t height) {
    if (radius < 0) return 0;
    const int32_t side = CopySide(width, height);
    return side > 0 && radius > side ? side : radius;
}

// What both vectorised kernels read once from their arguments.
struct VectorFrame {
    FilterFrame f;
    int32_t thr8;
    int32_t H;
    int32_t W;  // a width of 0 or less has no pixel (and would overflow W - 1)
    int32_t S;
    int32_t R;
};

inline VectorFrame ReadVectorFrame(InData* in, ParamDef* params[], EffectWorld* output) {
    VectorFrame v;
    v.f = ReadFrame(in, params, output);
    v.thr8 = Threshold8(v.f.threshold);
    v.H = v.f.height;
    v.S = CopySide(v.f.width, v.H);
    v.W = v.f.width > 0 ? v.f.width : 0;
    v.R = WalkRadius(EffectiveRadius(v.f.radius, v.f.downsample_x, v.f.downsample_y), v.W, v.H);
    return v;
}

// Requests the input row table, the output row table and the transposed
// copy, all three before any is tested. When all were granted, locks them in
// the kernel's `lock_order`, fills the copy, then the input and the output
// row tables, and returns true; otherwise returns false, and the handles'
// owner disposes the granted ones.
inline bool SetUpVectorHandles(const VectorFrame& v, const int (&lock_order)[3],
                               HostHandles<3>* handles) {
    handles->Request(kInRows, Bytes32(v.H, 8));
    handles->Request(kOutRows, Bytes32(v.H, 8));
    handles->Request(kCopy, CopyBytes(v.S));
    if (!handles->AllGranted()) return false;
    for (int i : lock_order) handles->Lock(i);
    TransposePixels(v.f.in_base, v.f.in_row_bytes, v.f.width, v.H,
                    handles->Memory<uint32_t>(kCopy), v.S);
    FillRowTable(handles->Memory<uint8_t*>(kInRows), v.f.in_base, v.f.in_row_bytes, v.H);
    FillRowTable(handles->Memory<uint8_t*>(kOutRows), v.f.out_base, v.f.out_row_bytes, v.H);
    return true;
}

}  // namespace velliq
