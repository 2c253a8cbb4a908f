// Medians of 8-bit frames over large windows at a cost that does not grow
// with the radius: the column histograms of Perreault and Hebert ("Median
// filtering in constant time", IEEE TIP 2007).
//
// Every image column keeps a histogram of its pixels in the rows of the
// current output row's window; moving down a row removes one pixel from each
// column and adds one. The window's histogram is the sum of the histograms of
// its columns, and moving right adds the column that enters and subtracts the
// one that leaves, whatever the radius. Each histogram has two levels: 16
// coarse bins of 16 values, and the 256 values themselves, each level kept
// as running counts (column_median_render.h). The window's
// coarse level is kept up to date at every pixel; each run of 16 fine
// counters only when the median falls into it, by the columns that entered
// and left since it was last used, or summed afresh from the window's columns
// when that is cheaper.
//
// Windows are clipped at the frame's edges exactly as the sliding kernels
// clip them, so every pixel, at the border or not, gets the same median.
// Counts: a column holds at most min(2R + 1, H) pixels, kept in bytes; a
// window at most min(2R + 1, W) * min(2R + 1, H), kept in 16 bits.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/kernels.h"

namespace velliq {


// Whether the column histograms can count a frame's windows: every column
// count fits a byte and every window count 16 bits. `radius` >= 0.
bool ColumnMedianServes(int32_t width, int32_t height, int32_t radius);

// Bytes of working memory for a frame of this width, with 3 filtered
// channels or 4 (alpha too): 272 per column and channel; kSizeTooLarge where
// that exceeds what a kernel requests.
int64_t ColumnMedianBytes(int32_t width, int channels);

// One render by column histograms, for a frame the method serves.
struct ColumnMedianRun {
    int32_t width;
    int32_t height;
    int32_t radius;  // effective radius, >= 0
    int32_t thr8;
    bool alpha;  // filter alpha by its own test; otherwise pass it through
    uint8_t* const* in_rows;
    uint8_t* const* out_rows;
    void* memory;  // ColumnMedianBytes(width, alpha ? 4 : 3) bytes, any contents
    // Called after each output row, in order; a non-zero answer stops the
    // render at once and is returned.
    VxErr (*progress)(void* effect_ref, int32_t current, int32_t total);
    void* effect_ref;
};

// `isa` says which instructions the window sums and the searches use: plain
// C++, SSE2, AVX2 or AVX-512. Every form gives the same output. The caller
// has made sure the processor runs the form it names.
VxErr ColumnMedian(const ColumnMedianRun& run, VectorIsa isa);

// The AVX2 and AVX-512 forms (column_median_avx2.cpp, column_median_avx512.cpp),
// for ColumnMedian alone to call.
VxErr ColumnMedianAvx2(const ColumnMedianRun& run);
VxErr ColumnMedianAvx512(const ColumnMedianRun& run);

// The large-window path of a kernel whose plan names it (plan.h), in the
// plan's instruction set `isa`, taken after the kernel's own handles were
// granted and its row tables filled:
// where the column histograms serve this frame, requests their memory from
// the host (one more handle, disposed before returning), renders, stores the
// render's result in *result and returns true. Returns false, having written
// nothing, where they do not serve or the host refuses the memory: the
// kernel then goes on with its own method.
bool RenderByColumns(const KernelArgs& args, VectorIsa isa, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, VxErr* result);

}  // namespace velliq
