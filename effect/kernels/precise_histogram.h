// Sliding two-level histograms for the full-precision formats at the radii
// the networks do not serve: the method of the 16-bit kernels
// (deep_histogram.h, deep_window.h) widened from 32,769 levels to 65,536,
// over the same serpentine walk (serpentine.h).
//
// Full 16-bit frames count their values. Float frames count ranks: each
// filtered channel's distinct values (NaN apart, -0 and +0 one value) are
// numbered in order, the frame is rewritten as those numbers, the
// histograms find the median's number and a table gives back its value.
// Frames made from 8- or 16-bit data (photographs, scans) hold far fewer
// than 65,535 distinct values a channel; a channel with more is refused by
// the rank method, and the caller takes another.
//
// A NaN is counted at the top level, 65,535, above every rank, so the
// median of a channel's other samples is the one at position n div 2 of
// them: n is the window's pixel count less that level's count.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/kernels.h"

namespace velliq {

// Full 16-bit frames at any radius. Requests the two row tables and one
// handle for the fine counts; a refusal returns ERR_OUT_OF_MEMORY with
// nothing written.
VxErr PreciseHistogramFull16(const KernelArgs& f);

// Float frames at any radius through ranks. Requests the row tables, one
// handle for the counts and tables, one for the ranked frame and one for its
// row table. When a filtered channel holds more than 65,535 distinct values
// it sets *too_many and returns ERR_NONE before any pixel is written or any
// progress reported, its handles disposed.
VxErr PreciseRanksFloat(const KernelArgs& f, bool* too_many);

}  // namespace velliq
