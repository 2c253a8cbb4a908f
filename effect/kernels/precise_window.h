// The sorting networks of the small-window kernels (small_window_net.h),
// carried to the full-precision formats: full-range 16-bit values, and the
// order-preserving 32-bit keys of float samples (precise_rules.h, -0 and +0
// one key). A network orders values and cannot leave one out, so a float
// window that holds a NaN (rare) is not served by it: PreciseNetworkRender
// keeps, column by column, how many of the window's rows hold a NaN in a
// filtered channel there, and renders every pixel whose window meets one
// through the plain gather after the networks have run over its row.
// Rows whose window the frame's top or bottom clips run networks of fewer
// rows; pixels within R of the left or right edge take the gather.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// The radii the full-precision networks are built for: 3 x 3 to 11 x 11.
constexpr int32_t kPreciseNetworkMaxRadius = 5;

// The networks run over a row in strips of this many output pixels (a last
// strip up to a quarter wider), each asking for its lines of the next rows.
constexpr int32_t kPreciseNetworkStrip = 128;

// Renders the whole frame through the networks at radius 1 ..
// kPreciseNetworkMaxRadius, rows top to bottom with progress(y, H) after row
// y (a non-zero answer stops at once and is returned). `in_rows`/`out_rows`
// are the frame's row tables; `work` is a host handle's memory of
// PreciseNetworkWorkBytes, used for float frames only (4-byte aligned).
VxErr PreciseNetworkRender(const KernelArgs& f, bool is_float, VectorIsa isa,
                           uint8_t* const* in_rows, uint8_t* const* out_rows, uint8_t* work);

// A float frame's NaN counts of the window's columns (4 bytes a column) and
// which rows hold a NaN (a byte a row).
inline int64_t PreciseNetworkWorkBytes(int32_t width, int32_t height) {
    return int64_t(width > 0 ? width : 0) * 4 + (height > 0 ? height : 0) + 4;
}

namespace precise_window {
// Output pixels x0 .. x1 - 1 of the row `centre` over windows of the
// `window_rows` rows rows[0 ..] (radius + 1 .. 2 radius + 1 of them, fewer
// where the frame's top or bottom clips the window) by 2R + 1 columns;
// columns x0 - R .. x1 - 1 + R lie inside every row. `thr` is the full
// 16-bit threshold, or a float threshold's bits. Each form hands a strip
// narrower than its vectors to the next narrower.
void RowScalar(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
               bool alpha);
void RowSse2(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr, bool alpha);
void RowAvx2(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr, bool alpha);
void RowAvx512(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
               bool alpha);

// Whether a filtered channel (alpha too when `alpha`) of any of the W float
// pixels of `row` is NaN: one pass of unordered comparisons, which also
// brings the row into cache for the networks.
bool RowHasNaNSse2(const uint8_t* row, int32_t W, bool alpha);
bool RowHasNaNAvx2(const uint8_t* row, int32_t W, bool alpha);
bool RowHasNaNAvx512(const uint8_t* row, int32_t W, bool alpha);
}  // namespace precise_window

}  // namespace velliq
