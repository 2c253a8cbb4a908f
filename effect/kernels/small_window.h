// The exact median of small windows (effective radius 1 to 5, 6 on 8-bit
// frames; 8-bit frames take radius 4 to 6 only where wide_window.h says so) by sorting networks run across many pixels at once, for
// 8-bit and 16-bit frames, in a scalar, an SSE2 and an AVX2 form that give the
// same output bit for bit. 16-bit frames whose alpha is copied hold their
// colour channels apart, so that no vector lane filters alpha
// (small_window_planar.h).
//
// A kernel calls SmallWindowRender once its row tables are filled, when
// SmallWindowServes (SmallWindowServesDeep for 16-bit) says this radius is
// served: it renders every pixel of the frame with the clipped windows of the
// general kernels, one row at a time and reporting progress after each,
// exactly as the kernel's own walk would. It needs no memory beyond the row
// tables and its stack.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// The radii the networks serve; the kernels keep their own methods above.
constexpr int32_t kSmallWindowMaxRadius = 3;
inline bool SmallWindowServes(int32_t radius) {
    return radius >= 1 && radius <= kSmallWindowMaxRadius;
}

// The 8-bit networks are compiled up to 11 x 11 too, and to 13 x 13 in the
// AVX2 and AVX-512 forms (the narrower forms gather those windows directly);
// wide_window.h says for which instruction sets they beat the column
// histograms at radius 4 to 6.
constexpr int32_t kSmallWindowMaxRadiusWide = 6;

// 16-bit frames have no column histograms, and their two-level histograms
// cost several times the 8-bit ones per pixel, so the networks serve them
// further, to 11 x 11: there even the SSE2 form, two pixels a vector, beats
// the histograms (more so on noise, where the histograms' counters scatter).
// At 13 x 13 only the AVX2 form would, and its code would take minutes to
// compile.
constexpr int32_t kSmallWindowMaxRadiusDeep = 5;
inline bool SmallWindowServesDeep(int32_t radius) {
    return radius >= 1 && radius <= kSmallWindowMaxRadiusDeep;
}

// Where the AVX-512 form of the networks pays over the AVX2 form, measured
// on whole renders of a photograph (best of three, 1920 x 1080 and 3840 x
// 2160): 8-bit 1.1-1.7x at 3 x 3, 1.6-1.8x at 7 x 7; 16-bit 1.1-1.3x at
// 3 x 3, 1.6-1.9x from 7 x 7 to 11 x 11. At 5 x 5 it is not faster: 8-bit
// 1.18x at 1920 x 1080 but 0.8x at 3840 x 2160, 16-bit 0.9-1.0x, so 5 x 5
// keeps AVX2. Elsewhere a render whose isa is AVX-512 runs the AVX2 form;
// the output is the same either way.
constexpr bool Avx512Serves(int32_t radius) { return radius != 2; }

// What one render through the small windows needs.
struct SmallWindowFrame {
    int32_t width;
    int32_t height;
    int32_t radius;      // the effective radius, 1 .. kSmallWindowMaxRadiusWide (8-bit) or
                         // kSmallWindowMaxRadiusDeep (16-bit)
    int32_t threshold;   // thr8 or thr16, in channel units
    bool deep;           // Pixel16 rather than Pixel8
    bool alpha;          // alpha filtered by its own test, else copied
    VectorIsa isa;
    uint8_t* const* in_rows;   // H input row addresses
    uint8_t* const* out_rows;  // H output row addresses
    void* effect_ref;
    const VxCallbacks* cb;
};

// The frame of a kernel whose row tables are filled. AVX2 where the
// processor has it and the host permits vector code, else SSE2.
inline SmallWindowFrame SmallWindowOf(const KernelArgs& a, bool deep, uint8_t* const* in_rows,
                                      uint8_t* const* out_rows) {
    return SmallWindowFrame{a.width,  a.height, a.radius, deep ? a.thr16 : a.thr8,
                            deep,     a.alpha,  RenderIsa(a.vector_permission != 0),
                            in_rows,  out_rows, a.effect_ref, a.cb};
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
// not pay (Avx512Serves), and for strips narrower than their vectors, they
// hand the row to the AVX2 forms.
void RowAvx512(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t threshold,
               bool alpha);
}  // namespace small_window

}  // namespace velliq
