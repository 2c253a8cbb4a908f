// Medians of 16-bit frames over large windows at a cost that grows slowly
// with the radius: column histograms (Perreault and Hebert, "Median
// filtering in constant time", IEEE TIP 2007) in two levels over the ranks
// of each tile's values.
//
// The frame is cut into tiles of kRankTileSide x kRankTileSide output
// pixels. A tile's windows read the tile and R pixels around it (its region,
// clipped at the frame's edges); for each channel those values, held to
// 32768 as every 16-bit kernel holds them in a median, are replaced by their
// ranks among the distinct values present there, found through a bitmap of
// the values present and its running bit counts. A region of a photograph
// holds a few thousand distinct values a channel, so the histograms of ranks
// are a few thousand counters where those of values would be 32769, and the
// median rank maps back to its value through the same table.
//
// Every region column keeps a histogram of the ranks in the current output
// row's window rows, in two levels: coarse bins of 32 ranks (whole vectors
// of 32 bins, as many as the region's distinct values need) and, for each
// coarse bin, a run of 32 fine counters, one a rank. Moving down a row
// removes one rank from each column and adds one. Along a row the window's
// coarse level is kept up to date at every pixel (the column that enters
// added, the one that leaves taken out); the median's coarse bin is found
// from it, and that bin's fine run is brought up to date from the columns
// that moved since it was last used in the row (with AVX-512: where that was
// the pixel before), else summed afresh from the window's columns, whole
// blocks of 8 columns and single columns at the ends. With AVX-512 a row holds its window's coarse level
// in registers (up to 16 vectors, 16,384 ranks; more stay in memory), and
// each pixel's searches and sums run without a branch on the data: held in
// memory, every pixel's coarse sums waited on the stores of the pixel
// before, a chain from pixel to pixel longer than the search itself.
//
// The counts are 16-bit: a window of up to 255 x 255 pixels fits, which
// bounds the radii served. The medians of a band of kRankTileSide rows are
// gathered first; each row is then decided by the kernels' replacement
// rule, written, and reported to the host, so progress and stops fall on the
// same rows as the sliding histograms' walk.
//
// Nothing here depends on the largest value but the bitmap's size: the body
// takes the level count as a template argument, 32769 for these frames.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_histogram.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/plan.h"

namespace velliq {

// Output pixels per tile side.
constexpr int32_t kRankTileSide = 64;

// The effective radii the rank tiles serve on 16-bit frames, for each
// instruction set a render may use: from the first radius at which they were
// measured faster than the sliding histograms (one thread, a 3840 x 2160
// photograph) to the largest whose counts fit (a window of 255 x 255 pixels
// in 16 bits, a column of 255 in a byte). With AVX2 they were about as fast
// as the sliding histograms from radius 25 (1.03, 1.11 and 1.10 x at 25, 50
// and 100, slower below), with SSE2 alone slower at every radius measured (6
// to 100): neither serves.
constexpr int32_t kRankTilesLastRadius = 127;
// The plan's rows (plan.h) say where they serve.
constexpr bool DeepWideMethodServes(int32_t radius, VectorIsa isa) {
    const MethodRow* row = MethodRowOf(KernelId::kMedianDeepRGB, radius, isa);
    return row != nullptr && row->method == Method::kRankTiles;
}
constexpr int32_t RankTilesFirstRadius(VectorIsa isa) {
    for (int32_t r = 1; r <= kRankTilesLastRadius; ++r)
        if (DeepWideMethodServes(r, isa)) return r;
    return kRankTilesLastRadius + 1;
}
static_assert(!DeepWideMethodServes(kRankTilesLastRadius + 1, VectorIsa::kAvx512),
              "the plan's rank-tile band ends where the counts fit");

namespace rank_tiles {

constexpr int32_t kRun = 32;   // ranks per coarse bin, counters per fine run
constexpr int32_t kBlock = 8;  // columns per block of fine runs
// The sorted form's radix sort of 32-bit keys: three passes of 11 bits.
constexpr int32_t kRadixBits = 11;
constexpr int32_t kRadixBuckets = 1 << kRadixBits;
constexpr int32_t kRadixPasses = 3;
// Distinct numbers a float region may rank: with NaN's rank, the first of
// the coarse bin above them, every rank fits 16 bits.
constexpr int32_t kMostFloatRanks = 65536 - kRun;

inline int64_t RoundUp(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// Where each part of the working memory lies, for the largest region of a
// frame and `levels` possible values: bytes from a 64-byte aligned start.
struct Layout {
    int64_t cols, rows;   // the largest region: tile and halo, clipped
    int64_t most_ranks;   // distinct values a region can hold
    int64_t fine_bins;    // coarse bins in use, at most
    int64_t coarse_bins;  // coarse counters, at most: whole vectors of 32
    int64_t blocks;       // blocks of kBlock columns
    int64_t bitmap_words;
    int64_t bitmap, base, value_of, ranks, col_coarse, col_fine, block_fine, win_coarse, win_fine,
        stamp, medians, bytes;

    int64_t sort_a, sort_b, radix;  // the sorted form's buffers: 0 bytes in the bitmap form

    // `sample_bytes`: 2 for 16-bit samples, 4 for float; `sorted`: ranks
    // found by sorting the region's keys rather than through a bitmap of
    // `levels` bits.
    Layout(int32_t width, int32_t height, int32_t radius, int32_t levels, int32_t sample_bytes = 2,
           bool sorted = false) {
        const int64_t side = kRankTileSide + 2 * int64_t(radius);
        cols = side < width ? side : width;
        rows = side < height ? side : height;
        const int64_t area = cols * rows;
        // The sorted form gives NaN a coarse bin of its own above the ranks.
        const int64_t held = sorted ? RoundUp(area, kRun) + 1 : area;
        most_ranks = held < levels ? held : levels;
        fine_bins = RoundUp(most_ranks, kRun) / kRun;
        coarse_bins = RoundUp(fine_bins, kRun);
        blocks = RoundUp(cols, kBlock) / kBlock;
        bitmap_words = sorted ? 0 : RoundUp(levels, 64) / 64;
        int64_t at = 0;
        auto part = [&at](int64_t size) {
            const int64_t start = at;
            at = RoundUp(at + size, 64);
            return start;
        };
        bitmap = part(bitmap_words * 8);
        base = part(bitmap_words * 4);
        value_of = part(fine_bins * kRun * sample_bytes);
        ranks = part(area * 2);
        col_coarse = part(cols * coarse_bins * 2);
        col_fine = part(fine_bins * cols * kRun);
        block_fine = part(fine_bins * blocks * kRun * 2);
        win_coarse = part(coarse_bins * 2);
        win_fine = part(fine_bins * kRun * 2);
        stamp = part(fine_bins * 4);
        medians = part(int64_t(width) * kRankTileSide * 4 * sample_bytes);
        sort_a = part(sorted ? area * 8 : 0);
        sort_b = part(sorted ? area * 8 : 0);
        radix = part(sorted ? kRadixPasses * kRadixBuckets * 4 : 0);
        bytes = at + 64;  // room to align the start
    }
};

}  // namespace rank_tiles

// Bytes of working memory for a 16-bit frame of this width and height at
// this radius; kSizeTooLarge where that exceeds what a kernel requests.
inline int64_t DeepRankTilesBytes(int32_t width, int32_t height, int32_t radius) {
    const int64_t bytes = rank_tiles::Layout(width, height, radius, kDeepMaxValue + 1).bytes;
    return bytes > INT32_MAX ? kSizeTooLarge : bytes;
}

// The large-window path of a 16-bit kernel, taken after its row tables were
// granted and filled: where the rank tiles serve this radius on the render's
// instruction set and the frame has pixels, requests their memory from the
// host (one more handle, disposed before returning), renders, stores the
// render's result in *result and returns true. Returns false, having written
// nothing, where they do not serve or the host refuses the memory: the
// kernel then goes on with its own method. `alpha`: alpha is filtered by its
// own test, else passed through.
bool RenderDeepByRankTiles(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                           uint8_t* const* out_rows, VxErr* result);

namespace rank_tiles {
// One render of a 16-bit frame into `memory` (DeepRankTilesBytes) by the
// form of each instruction set, the same output from each.
VxErr RenderDeepSse2(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, void* memory);
VxErr RenderDeepAvx2(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, void* memory);
VxErr RenderDeepAvx512(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                       uint8_t* const* out_rows, void* memory);
}  // namespace rank_tiles

}  // namespace velliq
