// The exact median of small windows (effective radius 1 to 5, 6 on 8-bit
// frames, in the bands and instruction sets the plan gives: plan.h) by
// sorting networks run across many pixels at once, for
// 8-bit and 16-bit frames, in a scalar, an SSE2 and an AVX2 form that give the
// same output bit for bit. 16-bit frames whose alpha is copied hold their
// colour channels apart, so that no vector lane filters alpha
// (small_window_planar.h).
//
// A kernel calls SmallWindowRender once its row tables are filled, when its
// plan's method is the networks (plan.h): it renders every pixel of the
// frame with the clipped windows of the general kernels, one row at a time
// and reporting progress after each,
// exactly as the kernel's own walk would. It needs no memory beyond the row
// tables and its stack.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// The largest radius the networks serve, on 8-bit and on 16-bit frames: the
// last of the networks' bands in the plan (plan.h, which says why). The
// AVX-512 form hands the radii it does not pay at to the AVX2 form
// (Avx512Serves, plan.h).
constexpr int32_t LastNetworkRadius(KernelId kernel) {
    int32_t last = 0;
    for (const MethodRow& row : kMethodRows)
        if (row.kernel == kernel && row.method == Method::kNetworks && row.last_radius > last)
            last = row.last_radius;
    return last;
}
constexpr int32_t kSmallWindowMaxRadius = LastNetworkRadius(KernelId::kMedianRGB);
constexpr int32_t kSmallWindowMaxRadiusDeep = LastNetworkRadius(KernelId::kMedianDeepRGB);
// The 8-bit networks are compiled up to 11 x 11 in every form, and to
// 13 x 13 in the AVX2 and AVX-512 forms (the narrower forms gather those
// windows directly, for strips narrower than their vectors and the tests).
constexpr int32_t kSmallWindowMaxRadiusWide = 6;
static_assert(kSmallWindowMaxRadius <= kSmallWindowMaxRadiusWide,
              "the plan's 8-bit network bands end where the networks are compiled");

// What one render through the small windows needs.
struct SmallWindowFrame {
    int32_t width;
    int32_t height;
    int32_t radius;     // the effective radius, 1 .. kSmallWindowMaxRadiusWide (8-bit) or
                        // kSmallWindowMaxRadiusDeep (16-bit)
    int32_t threshold;  // thr8 or thr16, in channel units
    bool deep;          // Pixel16 rather than Pixel8
    bool alpha;         // alpha filtered by its own test, else copied
    VectorIsa isa;
    uint8_t* const* in_rows;   // H input row addresses
    uint8_t* const* out_rows;  // H output row addresses
    void* effect_ref;
    const VxCallbacks* cb;
};

// The frame of a kernel whose row tables are filled, in the instruction set
// of its plan.
inline SmallWindowFrame SmallWindowOf(const KernelArgs& a, VectorIsa isa, bool deep,
                                      uint8_t* const* in_rows, uint8_t* const* out_rows) {
    return SmallWindowFrame{a.width,  a.height,     a.radius, deep ? a.thr16 : a.thr8,
                            deep,     a.alpha,      isa,      in_rows,
                            out_rows, a.effect_ref, a.cb};
}

// Renders the whole frame, rows top to bottom, calling progress(y, H) after
// row y; a non-zero answer stops at once and is returned. Pixels whose window
// is clipped by the frame's edge take the median of the clipped window. With
// a height of 0 or less nothing happens.
VxErr SmallWindowRender(const SmallWindowFrame& s);

// Output pixels x0 .. x1 - 1 of one row over the (2R + 1) x (2R + 1) window:
// rows[0 .. 2R] are the window's rows, top first (rows[R] the row filtered),
// and columns x0 - R .. x1 - 1 + R lie inside all of them. 8-bit takes thr8,
// 16-bit thr16; 16-bit values above 32768 count as 32768 in the median.
void SmallWindowRow(VectorIsa isa, bool deep, int32_t radius, const uint8_t* const* rows,
                    uint8_t* out, int32_t x0, int32_t x1, int32_t threshold, bool alpha);

// The same for the rows at the top or the bottom of the frame, whose windows
// hold only `window_rows` (radius + 1 .. 2 radius + 1) rows: rows[0 ..
// window_rows - 1], with `centre` the row filtered, one of them.
void SmallWindowClippedRow(VectorIsa isa, bool deep, int32_t radius, int32_t window_rows,
                           const uint8_t* const* rows, const uint8_t* centre, uint8_t* out,
                           int32_t x0, int32_t x1, int32_t threshold, bool alpha);

namespace small_window {
// The SSE2 forms, and the AVX2 forms, compiled on their own with AVX2
// enabled and called only when the render's isa says so. The AVX2 forms hand
// a strip narrower than their vectors to the SSE2 forms, which hand one
// narrower than theirs to the scalar form.
void RowSse2(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
             bool alpha);
void RowAvx2(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
             bool alpha);
// The AVX-512 forms, compiled on their own with AVX-512 F, BW and VL enabled
// and called only when the render's isa says so; where the wider vectors do
// not pay (Avx512Serves, plan.h), and for strips narrower than their vectors, they
// hand the row to the AVX2 forms.
void RowAvx512(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
               bool alpha);
}  // namespace small_window

}  // namespace velliq
