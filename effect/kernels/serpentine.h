// The serpentine walk of the sliding-histogram kernels, one for all of them.
//
// Rows are taken top to bottom, even rows left to right and odd rows right to
// left, so that the window only ever moves by one pixel and only the first
// window is built from scratch. Every step takes out the pixels that leave
// the window and puts in the pixels that enter it; the part of a step's row
// or column that lies outside the image is skipped whole, so the window is
// always the clipped window of the pixel being produced. After each output
// row the host hears progress(y, H); a non-zero answer stops the walk with
// that code. A frame of no rows reports nothing; a row of no pixels still
// reports its progress.
//
// The walk decides which rows and columns move and in what order; the kernel
// decides how their pixels reach its histograms. The walk reads the row
// tables (H addresses each of input and output rows) only to hand each step
// its row addresses (WalkRow). `Steps` provides:
//
//   template <bool kLeave, bool kEnter>
//   void Rows(int32_t leaving, int32_t entering, int32_t x0, int32_t x1);
//       columns x0 .. x1 of row `leaving` out of the window (when kLeave) and
//       of row `entering` into it (when kEnter); an absent side's index is
//       meaningless. The counts afterwards are those of taking out all
//       leaving pixels, then putting in all entering ones.
//   template <bool kLeave, bool kEnter>
//   void Columns(const WalkRow& row, int32_t leaving, int32_t entering);
//       the same for columns `leaving` and `entering`, over the rows
//       row.top .. row.bottom of the current output row's windows.
//   template <int kDx>
//   void Produce(const WalkRow& row, int32_t x);
//       the output pixel (x, row.y) from the window as it stands; kDx is the
//       direction of the row's walk, +1 or -1, for a kernel that reads ahead.
//
// The radius is held to the image's extent in each direction: a larger one
// clips to the same windows, and keeps every index the walk forms (a
// coordinate plus or minus the radius, plus one) within 32-bit arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// The output row being produced and the input rows of its windows, with
// their addresses from the row tables.
struct WalkRow {
    int32_t y;
    int32_t top;             // max(0, y - radius)
    int32_t bottom;          // min(H - 1, y + radius)
    const uint8_t* in;       // input row y
    uint8_t* out;            // output row y
    const uint8_t* top_row;  // input row top
};

namespace serpentine_detail {

// Calls the step that moves what exists: both sides, only the leaving one or
// only the entering one.
template <class Steps>
VELLIQ_ALWAYS_INLINE inline void MoveRows(Steps& s, bool leave, int32_t leaving, bool enter,
                                          int32_t entering, int32_t x0, int32_t x1) {
    if (leave && enter)
        s.template Rows<true, true>(leaving, entering, x0, x1);
    else if (leave)
        s.template Rows<true, false>(leaving, entering, x0, x1);
    else if (enter)
        s.template Rows<false, true>(leaving, entering, x0, x1);
}

template <class Steps>
VELLIQ_ALWAYS_INLINE inline void MoveColumns(Steps& s, const WalkRow& row, bool leave,
                                             int32_t leaving, bool enter, int32_t entering) {
    if (leave && enter)
        s.template Columns<true, true>(row, leaving, entering);
    else if (leave)
        s.template Columns<true, false>(row, leaving, entering);
    else if (enter)
        s.template Columns<false, true>(row, leaving, entering);
}

}  // namespace serpentine_detail

// Inlined into each kernel, as a function of that kernel's own, so that the
// compiler can specialise the walk to its steps.
template <class Steps>
VELLIQ_ALWAYS_INLINE inline VxErr SerpentineWalk(const KernelArgs& f, uint8_t* const* in_rows,
                                                 uint8_t* const* out_rows, Steps& s) {
    using serpentine_detail::MoveColumns;
    using serpentine_detail::MoveRows;
    const int32_t W = PixelsAlong(f.width);
    const int32_t H = f.height;
    if (H <= 0) return ERR_NONE;
    const int32_t radius = f.radius;
    const int32_t rx = radius < 0 ? 0 : (radius > W ? W : radius);
    const int32_t ry = radius < 0 ? 0 : (radius > H ? H : radius);
    // Columns of the window at the left and at the right edge.
    const int32_t left_last = rx < W - 1 ? rx : W - 1;
    const int32_t right_first = W - 1 - rx > 0 ? W - 1 - rx : 0;

    for (int32_t y = 0; y < H; ++y) {
        const int32_t top = y - ry > 0 ? y - ry : 0;
        const WalkRow row{y,          top,         y + ry < H - 1 ? y + ry : H - 1,
                          in_rows[y], out_rows[y], in_rows[top]};
        // Moving down to row y: row y - ry - 1 leaves and row y + ry enters,
        // each where it exists.
        const bool down_leaves = y > ry;
        const bool down_enters = y <= H - 1 - ry;
        if (W == 0) {
            // No pixel to produce or count.
        } else if ((y & 1) == 0) {
            if (y == 0) {
                for (int32_t r = 0; r <= row.bottom; ++r)
                    s.template Rows<false, true>(0, r, 0, left_last);
            } else {
                MoveRows(s, down_leaves, y - ry - 1, down_enters, y + ry, 0, left_last);
            }
            for (int32_t x = 0; x < W; ++x) {
                s.template Produce<1>(row, x);
                if (x == W - 1) break;
                // Step right: column x - rx leaves, column x + rx + 1 enters.
                MoveColumns(s, row, x >= rx, x - rx, x < W - 1 - rx, x + rx + 1);
            }
        } else {
            MoveRows(s, down_leaves, y - ry - 1, down_enters, y + ry, right_first, W - 1);
            for (int32_t x = W - 1; x >= 0; --x) {
                s.template Produce<-1>(row, x);
                if (x == 0) break;
                // Step left: column x + rx leaves, column x - rx - 1 enters.
                MoveColumns(s, row, x <= W - 1 - rx, x + rx, x - rx > 0, x - rx - 1);
            }
        }

        const VxErr err = f.cb->progress(f.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

// Steps for a window fed runs of pixels by address, from the row tables: the
// window of the two general 8-bit kernels (SlidingWindow8). `Window` has
//   template <bool kLeave, bool kEnter>
//   void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count,
//             ptrdiff_t stride);
//       count pixels, the i-th i * stride bytes after the first, out of the
//       window (kLeave) and into it (kEnter), with the counts of Steps::Rows;
//   void Produce(const uint8_t* in, uint8_t* out, int32_t n);
//       the output pixel for a window of n pixels.
// A column of the window is reached from its top pixel by steps of the input
// row bytes, which is where the row table puts each next row. The steps keep
// the window's pixel count, the same for every channel.
template <class Window>
class RowTableSteps {
public:
    RowTableSteps(const KernelArgs& f, uint8_t* const* in_rows, Window* window)
        : in_rows_(in_rows), down_(f.in_row_bytes), window_(window) {}

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Rows(int32_t leaving, int32_t entering, int32_t x0, int32_t x1) {
        Move<kLeave, kEnter>(kLeave ? Pixel(in_rows_[leaving], x0) : nullptr,
                             kEnter ? Pixel(in_rows_[entering], x0) : nullptr, x1 - x0 + 1, 4);
    }
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Columns(const WalkRow& row, int32_t leaving, int32_t entering) {
        Move<kLeave, kEnter>(kLeave ? Pixel(row.top_row, leaving) : nullptr,
                             kEnter ? Pixel(row.top_row, entering) : nullptr,
                             row.bottom - row.top + 1, down_);
    }
    template <int kDx>
    VELLIQ_ALWAYS_INLINE void Produce(const WalkRow& row, int32_t x) {
        window_->Produce(Pixel(row.in, x), Pixel(row.out, x), n_);
    }

private:
    template <class Byte>
    static Byte* Pixel(Byte* row, int32_t x) {
        return row + 4 * static_cast<ptrdiff_t>(x);
    }
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count,
                                   ptrdiff_t stride) {
        window_->template Move<kLeave, kEnter>(leaving, entering, count, stride);
        if (!kEnter) n_ -= count;
        if (!kLeave) n_ += count;
    }

    uint8_t* const* in_rows_;
    ptrdiff_t down_;  // from a row's pixel to the one below
    Window* window_;
    int32_t n_ = 0;  // pixels in the window
};

}  // namespace velliq
