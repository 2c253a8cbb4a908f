// The render plan: which kernel runs a frame, which method computes its
// medians and with which instruction set, decided in one place from one
// table. Header-only and free of the host's and the processor's state, so
// that the render handler, a host-side tool (velliq-render --timings), the
// benchmarks and the tests all read the same rows.
//
// Two tables. kKernelRows picks the kernel from the frame's format, the alpha
// checkbox, the host's vector permission and the radius parameter as set.
// kMethodRows then gives, for each kernel, the method that serves each band
// of the walk radius (the effective radius, as every kernel walks with it):
// a kernel's rows cover 0 .. kMaxWalkRadius without a gap or an overlap. A
// method with a condition on the frame (the column histograms' counts) names
// the method that serves where the condition fails or the host refuses the
// method's memory.
//
// Adding a method: write its unit, add its Method and name, and give it its
// band in the kernel's rows below (splitting the row it takes the radii
// from); the kernel's body branches on the method the plan hands it
// (KernelArgs::method). docs/architecture.md, "Adding a method".
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/kernels/cpu_features.h"

namespace velliq {

enum class KernelId {
    kCopy,
    kMedianDeepRGBA,
    kMedianRGBAVector,
    kMedianRGBA,
    kMedianDeepRGB,
    kMedianRadiusOne,
    kMedianRGBVector,
    kMedianRGB,
    // Full-precision frames (boundary/vx_precision.h), only through the
    // extended render command.
    kMedianFull16RGBA,
    kMedianFull16RGB,
    kMedianFloatRGBA,
    kMedianFloatRGB,
};

// How a kernel computes the medians of one render.
enum class Method : uint8_t {
    kUnplanned,  // not decided yet: a kernel called with it plans for itself
    kCopy,       // radius 0: the host copies the input
    kNetworks,   // small windows by sorting networks (small_window.h)
    kColumns,    // column histograms, constant time in the radius (column_median.h)
    kSliding,    // the kernel's histograms slid along the serpentine walk (serpentine.h)
    kRadiusOne,  // the exact 3 x 3 median with a zero border (median_radius_one.cpp)
    kGather,     // each clipped window gathered and selected (median_full_precision.cpp)
    kRanks,      // float samples by their ranks, histograms of the ranks (precise_histogram.h)
    kRankTiles,  // 16-bit tiles by their values' ranks, column histograms (deep_rank_tiles.h)
};

// The samples of a frame: 8-bit, the host's 16-bit (0..32768), and the two
// full-precision formats, full-range 16-bit and 32-bit float.
enum class SampleFormat : uint8_t { k8, k16, kFull16, kFloat };

// A condition of a row: must be false, must be true, or either.
enum class Match : uint8_t { kNo, kYes, kAny };

// The largest walk radius (filter_model.h's kMaxRadius, the effective
// radius's bound).
constexpr int32_t kMaxWalkRadius = 1 << 30;

struct KernelRow {
    KernelId id;
    const char* name;  // as --timings, the benchmarks and the tests print it
    SampleFormat format;
    Match alpha;                        // the alpha checkbox
    Match vector;                       // the host permits vector code
    int32_t first_radius, last_radius;  // the radius parameter as set
    // Host handles the kernel requests before any method's own: row tables,
    // and the vector kernels' transposed copy.
    int32_t handles;
};

// Rows are tested from the top; the first that matches wins. The copy is
// every format's, at radius 0.
constexpr KernelRow kKernelRows[] = {
    {KernelId::kCopy, "copy", SampleFormat::k8, Match::kAny, Match::kAny, 0, 0, 0},
    {KernelId::kCopy, "copy", SampleFormat::k16, Match::kAny, Match::kAny, 0, 0, 0},
    {KernelId::kCopy, "copy", SampleFormat::kFull16, Match::kAny, Match::kAny, 0, 0, 0},
    {KernelId::kCopy, "copy", SampleFormat::kFloat, Match::kAny, Match::kAny, 0, 0, 0},
    {KernelId::kMedianDeepRGBA, "MedianDeepRGBA", SampleFormat::k16, Match::kYes, Match::kAny, 1,
     kMaxWalkRadius, 2},
    {KernelId::kMedianRGBAVector, "MedianRGBAVector", SampleFormat::k8, Match::kYes, Match::kYes, 1,
     kMaxWalkRadius, 3},
    {KernelId::kMedianRGBA, "MedianRGBA", SampleFormat::k8, Match::kYes, Match::kNo, 1,
     kMaxWalkRadius, 2},
    {KernelId::kMedianDeepRGB, "MedianDeepRGB", SampleFormat::k16, Match::kNo, Match::kAny, 1,
     kMaxWalkRadius, 2},
    // The radius parameter 1 selects the 3 x 3 kernel whatever the downsample.
    {KernelId::kMedianRadiusOne, "MedianRadiusOne", SampleFormat::k8, Match::kNo, Match::kAny, 1, 1,
     4},
    {KernelId::kMedianRGBVector, "MedianRGBVector", SampleFormat::k8, Match::kNo, Match::kYes, 2,
     kMaxWalkRadius, 3},
    {KernelId::kMedianRGB, "MedianRGB", SampleFormat::k8, Match::kNo, Match::kNo, 2, kMaxWalkRadius,
     2},
    {KernelId::kMedianFull16RGBA, "MedianFull16RGBA", SampleFormat::kFull16, Match::kYes,
     Match::kAny, 1, kMaxWalkRadius, 2},
    {KernelId::kMedianFull16RGB, "MedianFull16RGB", SampleFormat::kFull16, Match::kNo, Match::kAny,
     1, kMaxWalkRadius, 2},
    {KernelId::kMedianFloatRGBA, "MedianFloatRGBA", SampleFormat::kFloat, Match::kYes, Match::kAny,
     1, kMaxWalkRadius, 2},
    {KernelId::kMedianFloatRGB, "MedianFloatRGB", SampleFormat::kFloat, Match::kNo, Match::kAny, 1,
     kMaxWalkRadius, 2},
};

struct MethodRow {
    KernelId kernel;
    Method method;
    int32_t first_radius, last_radius;  // the walk radius
    // The widest instruction set the method uses here; a render runs
    // min(this, the render's own: RenderIsa).
    VectorIsa widest;
    // Where the method has a condition on the frame: what serves when the
    // condition fails or the host refuses the method's memory. kUnplanned:
    // no condition.
    Method otherwise;
    // Host handles the method requests beyond the kernel's own.
    int32_t handles;
    // The narrowest instruction set the row serves in: a render whose own is
    // narrower takes the next row of the band.
    VectorIsa narrowest = VectorIsa::kScalar;
};

// Radii 1 to 3 (1 to 5 on 16-bit frames) go to the sorting networks; their
// AVX-512 form pays over the AVX2 form except at 5 x 5 (measured on whole
// renders of a photograph, best of three, 1920 x 1080 and 3840 x 2160: 8-bit
// 1.1-1.7x at 3 x 3, 1.6-1.8x at 7 x 7; 16-bit 1.1-1.3x at 3 x 3, 1.6-1.9x from
// 7 x 7 to 11 x 11; at 5 x 5 8-bit 1.18x at 1920 x 1080 but 0.8x at 3840 x
// 2160, 16-bit 0.9-1.0x). 16-bit frames have no column histograms and their
// two-level histograms cost several times the 8-bit ones, so the networks
// serve them to 11 x 11. On 8-bit frames the column histograms take over from
// the radius at which they are faster than each kernel's own method
// (measured on a 1920 x 1080 photograph).
//
// 8-bit radius 4 to 6: the networks (compiled to radius 6, 13 x 13 in the
// AVX2 and AVX-512 forms only) or the column histograms.
// The networks' work per output grows with the window: the minima and
// maxima that lead to one median number about 390 at 7 x 7, 860 at 9 x 9,
// 1550 at 11 x 11 and 2440 at 13 x 13, and they do it for as many pixels at
// once as a vector holds. The column histograms cost the same at every
// radius. Measured on one thread on a 3840 x 2160 photograph (whole renders,
// alpha copied, Mpix/s; the networks as measured before, the column
// histograms since they keep running counts):
//
//                  networks              column histograms
//                 SSE2   AVX2  AVX-512   SSE2   AVX2  AVX-512
//   9 x 9 (R 4)    53     110    245      55     60     64
//   11 x 11 (R 5)  28      58    125      55     60     64
//   13 x 13 (R 6)  14      37     82      55     60     64
//
// (alpha filtered: the column histograms 41, 49 and 52, the networks about
// the same as without.) So the networks serve radius 4 in every SIMD form,
// radius 5 from AVX2 on and radius 6 in AVX-512 only; the column histograms
// serve the rest, from radius 5 in SSE2 (where they are twice the networks
// and the sliding histograms that MedianRGB and MedianRGBA ran before). A
// render in a narrower instruction set than a row's `narrowest` takes the
// next row of its band.
constexpr MethodRow kMethodRows[] = {
    {KernelId::kCopy, Method::kCopy, 0, kMaxWalkRadius, VectorIsa::kScalar, Method::kUnplanned, 0},

    {KernelId::kMedianRGB, Method::kSliding, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianRGB, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianRGB, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianRGB, Method::kNetworks, 3, 3, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianRGB, Method::kNetworks, 4, 4, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kSse2},
    {KernelId::kMedianRGB, Method::kNetworks, 5, 5, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx2},
    {KernelId::kMedianRGB, Method::kNetworks, 6, 6, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx512},
    {KernelId::kMedianRGB, Method::kSliding, 4, 4, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianRGB, Method::kColumns, 5, kMaxWalkRadius, VectorIsa::kSse2, Method::kSliding,
     1},

    {KernelId::kMedianRGBA, Method::kSliding, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianRGBA, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianRGBA, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianRGBA, Method::kNetworks, 3, 3, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianRGBA, Method::kNetworks, 4, 4, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kSse2},
    {KernelId::kMedianRGBA, Method::kNetworks, 5, 5, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx2},
    {KernelId::kMedianRGBA, Method::kNetworks, 6, 6, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx512},
    {KernelId::kMedianRGBA, Method::kSliding, 4, 4, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianRGBA, Method::kColumns, 5, kMaxWalkRadius, VectorIsa::kSse2, Method::kSliding,
     1},

    // The vectorised kernels' own sliding reads pixels four to a 16-byte
    // load from the rows and from a transposed copy.
    {KernelId::kMedianRGBVector, Method::kSliding, 0, 0, VectorIsa::kSse2, Method::kUnplanned, 0},
    {KernelId::kMedianRGBVector, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianRGBVector, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianRGBVector, Method::kNetworks, 3, 3, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianRGBVector, Method::kNetworks, 4, 4, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kSse2},
    {KernelId::kMedianRGBVector, Method::kNetworks, 5, 5, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx2},
    {KernelId::kMedianRGBVector, Method::kNetworks, 6, 6, VectorIsa::kAvx512, Method::kUnplanned, 0,
     VectorIsa::kAvx512},
    {KernelId::kMedianRGBVector, Method::kColumns, 4, kMaxWalkRadius, VectorIsa::kAvx512,
     Method::kSliding, 1},

    {KernelId::kMedianRGBAVector, Method::kSliding, 0, 0, VectorIsa::kSse2, Method::kUnplanned, 0},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 3, 3, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 4, 4, VectorIsa::kAvx512, Method::kUnplanned,
     0, VectorIsa::kSse2},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 5, 5, VectorIsa::kAvx512, Method::kUnplanned,
     0, VectorIsa::kAvx2},
    {KernelId::kMedianRGBAVector, Method::kNetworks, 6, 6, VectorIsa::kAvx512, Method::kUnplanned,
     0, VectorIsa::kAvx512},
    {KernelId::kMedianRGBAVector, Method::kColumns, 4, kMaxWalkRadius, VectorIsa::kAvx512,
     Method::kSliding, 1},

    // The 3 x 3 kernel ignores the walk radius; from AVX2 on it runs the
    // radius-1 networks along each row's inner pixels.
    {KernelId::kMedianRadiusOne, Method::kRadiusOne, 0, kMaxWalkRadius, VectorIsa::kAvx512,
     Method::kUnplanned, 0},

    {KernelId::kMedianDeepRGB, Method::kSliding, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGB, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGB, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGB, Method::kNetworks, 3, 5, VectorIsa::kAvx512, Method::kUnplanned, 0},
    // The rank tiles (deep_rank_tiles.h) against the sliding histograms, one
    // thread, 3840 x 2160 photograph, Mpix/s (tiles: bench/rank_tiles_bench;
    // sliding: velliq_bench MedianDeepRGB, the same hour):
    //
    //   radius          6     8    10    15    25    50   100
    //   sliding        9.82  8.50  7.47  6.18  4.32  2.50  1.33
    //   tiles AVX-512 15.2  14.4  13.5  12.0   9.55  5.6   2.4
    //   tiles AVX2                 6.29        4.45  2.77  1.46
    //
    // So the AVX-512 tiles serve from radius 8. They win at 6 and 7 too, but
    // there a frame of 6 or 7 pixels brings every larger radius, and the
    // handle and fault sweeps render such frames at the radius parameter's
    // largest as the sliding histograms' band; moving these two radii waits
    // on those sweeps following the radius a frame brings. The AVX2 form,
    // 1.03 to 1.11 x the sliding histograms from radius 25, is not worth
    // the second path.
    {KernelId::kMedianDeepRGB, Method::kRankTiles, 8, 127, VectorIsa::kAvx512, Method::kSliding, 1,
     VectorIsa::kAvx512},
    {KernelId::kMedianDeepRGB, Method::kSliding, 6, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kUnplanned, 0},

    {KernelId::kMedianDeepRGBA, Method::kSliding, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGBA, Method::kNetworks, 1, 1, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGBA, Method::kNetworks, 2, 2, VectorIsa::kAvx2, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGBA, Method::kNetworks, 3, 5, VectorIsa::kAvx512, Method::kUnplanned, 0},
    {KernelId::kMedianDeepRGBA, Method::kRankTiles, 8, 127, VectorIsa::kAvx512, Method::kSliding, 1,
     VectorIsa::kAvx512},
    {KernelId::kMedianDeepRGBA, Method::kSliding, 6, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kUnplanned, 0},

    // Full 16-bit and float: the networks to 11 x 11, the histograms above
    // (measured at 3840 x 2160 on a photograph, one thread: the networks beat
    // the histograms at every radius they serve, in both formats; the gather
    // is never the fastest). Float histograms count the ranks of a channel's
    // distinct values over the whole frame; a frame with more than 65,535 of
    // them in a channel (every float render) falls back to the rank tiles in
    // the render's own instruction set up to radius 127, the gather beyond.
    //
    // The rank tiles (precise_rank_tiles.h) against the sliding histograms
    // (full 16) and the frame-wide ranks (float of 16-bit samples), one
    // thread, 3840 x 2160 photograph, Mpix/s (bench/precise_methods_bench):
    //
    //   radius            6     8    10    15    25    50   100   127
    //   full 16 sliding  9.52  7.91  6.91  5.75  4.01  2.19  1.16  0.86
    //     tiles AVX-512 14.3  13.9  13.0  11.2   8.7   4.75  1.8
    //     tiles AVX2     5.73  5.57  5.54  4.53  3.73  2.16  1.06  0.67
    //   float ranks      6.25  5.62  5.08  4.43  3.07  1.95
    //     tiles AVX-512 10.9  10.5   9.8   8.4   6.3   3.4
    //     tiles AVX2     5.27  5.10  4.85  4.04  2.97  1.77
    //
    // (The AVX-512 tiles as their row search was sped up: bench/rank_tiles_bench,
    // AVX2 at 10, 25, 50 and 100 in the same run.) So the AVX-512 tiles serve
    // full 16 from radius 8 (at 6 and 7 too they win, held back as the 16-bit
    // rows are) and float from 6;
    // their AVX2 and SSE2 forms serve only the float frames the frame-wide
    // ranks refuse, where the other way is the gather (0.18 Mpix/s at 10).
    {KernelId::kMedianFull16RGB, Method::kGather, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 1},
    {KernelId::kMedianFull16RGB, Method::kNetworks, 1, 5, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianFull16RGB, Method::kRankTiles, 8, 127, VectorIsa::kAvx512, Method::kSliding,
     1, VectorIsa::kAvx512},
    {KernelId::kMedianFull16RGB, Method::kSliding, 6, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kUnplanned, 1},
    {KernelId::kMedianFull16RGBA, Method::kGather, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 1},
    {KernelId::kMedianFull16RGBA, Method::kNetworks, 1, 5, VectorIsa::kAvx512, Method::kUnplanned,
     0},
    {KernelId::kMedianFull16RGBA, Method::kRankTiles, 8, 127, VectorIsa::kAvx512, Method::kSliding,
     1, VectorIsa::kAvx512},
    {KernelId::kMedianFull16RGBA, Method::kSliding, 6, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kUnplanned, 1},
    {KernelId::kMedianFloatRGB, Method::kGather, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 1},
    {KernelId::kMedianFloatRGB, Method::kNetworks, 1, 5, VectorIsa::kAvx512, Method::kUnplanned, 1},
    {KernelId::kMedianFloatRGB, Method::kRankTiles, 6, 127, VectorIsa::kAvx512, Method::kRanks, 1,
     VectorIsa::kAvx512},
    {KernelId::kMedianFloatRGB, Method::kRanks, 6, 127, VectorIsa::kScalar, Method::kRankTiles, 3},
    {KernelId::kMedianFloatRGB, Method::kRanks, 128, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kGather, 3},
    {KernelId::kMedianFloatRGBA, Method::kGather, 0, 0, VectorIsa::kScalar, Method::kUnplanned, 1},
    {KernelId::kMedianFloatRGBA, Method::kNetworks, 1, 5, VectorIsa::kAvx512, Method::kUnplanned,
     1},
    {KernelId::kMedianFloatRGBA, Method::kRankTiles, 6, 127, VectorIsa::kAvx512, Method::kRanks, 1,
     VectorIsa::kAvx512},
    {KernelId::kMedianFloatRGBA, Method::kRanks, 6, 127, VectorIsa::kScalar, Method::kRankTiles, 3},
    {KernelId::kMedianFloatRGBA, Method::kRanks, 128, kMaxWalkRadius, VectorIsa::kScalar,
     Method::kGather, 3},
};

constexpr const char* MethodName(Method m) {
    switch (m) {
        case Method::kUnplanned: return "unplanned";
        case Method::kCopy: return "copy";
        case Method::kNetworks: return "networks";
        case Method::kColumns: return "column-histograms";
        case Method::kSliding: return "sliding-histograms";
        case Method::kRadiusOne: return "radius-one";
        case Method::kGather: return "gather";
        case Method::kRanks: return "rank-histograms";
        case Method::kRankTiles: return "rank-tiles";
    }
    return "?";
}

constexpr const char* IsaName(VectorIsa isa) {
    switch (isa) {
        case VectorIsa::kScalar: return "scalar";
        case VectorIsa::kSse2: return "SSE2";
        case VectorIsa::kAvx2: return "AVX2";
        case VectorIsa::kAvx512: return "AVX-512";
    }
    return "?";
}

constexpr const char* KernelName(KernelId id) {
    for (const KernelRow& row : kKernelRows)
        if (row.id == id) return row.name;
    return "?";
}

constexpr const KernelRow* KernelRowOf(KernelId id) {
    for (const KernelRow& row : kKernelRows)
        if (row.id == id) return &row;
    return nullptr;
}

constexpr bool Matches(Match m, bool value) {
    return m == Match::kAny || (m == Match::kYes) == value;
}

// The kernel of a frame. `radius` is the parameter as set, not the
// effective radius. A negative one (which the parameter's range excludes)
// is taken as a radius above every band's start, as the kernels have always
// taken it: it scales to a walk radius of 0.
constexpr KernelId PlanKernel(SampleFormat format, bool alpha, int32_t radius,
                              bool vector_permitted) {
    if (radius < 0) radius = kMaxWalkRadius;
    for (const KernelRow& row : kKernelRows)
        if (row.format == format && Matches(row.alpha, alpha) &&
            Matches(row.vector, vector_permitted) && radius >= row.first_radius &&
            radius <= row.last_radius)
            return row.id;
    return KernelId::kCopy;
}

// The row of `kernel` whose band holds `walk_radius` (clamped to the bands'
// range) for a render in the instruction set `isa`: the first whose
// narrowest instruction set `isa` reaches.
constexpr const MethodRow* MethodRowOf(KernelId kernel, int32_t walk_radius,
                                       VectorIsa isa = VectorIsa::kAvx512) {
    if (walk_radius < 0) walk_radius = 0;
    for (const MethodRow& row : kMethodRows)
        if (row.kernel == kernel && walk_radius >= row.first_radius &&
            walk_radius <= row.last_radius && isa >= row.narrowest)
            return &row;
    return nullptr;
}

// Whether the column histograms can count a frame's windows: every column
// count fits a byte and every window count 16 bits (column_median.cpp's
// ColumnMedianServes, which the tests hold equal to this). A frame with no
// pixel has no windows to count, and is left to the sliding walk.
constexpr bool ColumnCountsFit(int32_t width, int32_t height, int32_t radius) {
    if (radius < 0 || width <= 0 || height <= 0) return false;
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    const int64_t across = side < width ? side : width;
    const int64_t down = side < height ? side : height;
    return down <= 255 && across * down <= 65535;
}

// The plan of one render.
struct RenderPlan {
    KernelId kernel;
    Method method;
    VectorIsa isa;
    // Where `method` has a condition on the frame that held: what serves if
    // the host refuses its memory. kUnplanned otherwise.
    Method otherwise;
};

// What the plan is made from, normalised: the radius parameter as set, the
// walk radius (WalkRadius of EffectiveRadius), the frame's size as the
// kernels see it, the host's vector permission and the widest instruction
// set the processor runs (RenderIsa(true)).
struct PlanInputs {
    SampleFormat format;
    bool alpha;
    int32_t radius;
    int32_t walk_radius;
    int32_t width;
    int32_t height;
    bool vector_permitted;
    VectorIsa processor;
};

// The method and instruction set of `kernel` at this walk radius and frame.
constexpr RenderPlan PlanMethod(KernelId kernel, int32_t walk_radius, int32_t width, int32_t height,
                                VectorIsa render_isa) {
    const MethodRow* row = MethodRowOf(kernel, walk_radius, render_isa);
    if (row == nullptr)
        return RenderPlan{kernel, Method::kUnplanned, VectorIsa::kScalar, Method::kUnplanned};
    Method method = row->method;
    Method otherwise = row->otherwise;
    VectorIsa widest = row->widest;
    if (method == Method::kColumns && !ColumnCountsFit(width, height, walk_radius)) {
        method = row->otherwise;
        otherwise = Method::kUnplanned;
        // The fallback's instruction set: that of the kernel's own rows of
        // the same method (its band at radius 0).
        const MethodRow* own = MethodRowOf(kernel, 0);
        widest = own != nullptr && own->method == method ? own->widest : VectorIsa::kScalar;
    }
    const VectorIsa isa = render_isa < widest ? render_isa : widest;
    return RenderPlan{kernel, method, isa, otherwise};
}

constexpr VectorIsa RenderIsaOf(bool vector_permitted, VectorIsa processor) {
    return vector_permitted ? processor : VectorIsa::kSse2;
}

// The whole plan: kernel, method and instruction set.
constexpr RenderPlan PlanRender(const PlanInputs& in) {
    const KernelId kernel = PlanKernel(in.format, in.alpha, in.radius, in.vector_permitted);
    return PlanMethod(kernel, in.walk_radius, in.width, in.height,
                      RenderIsaOf(in.vector_permitted, in.processor));
}

// Whether the networks' AVX-512 form serves this radius (elsewhere a render
// whose isa is AVX-512 runs the AVX2 form; the output is the same).
constexpr bool Avx512Serves(bool deep, int32_t radius) {
    const MethodRow* row = MethodRowOf(deep ? KernelId::kMedianDeepRGB : KernelId::kMedianRGB,
                                       radius);
    return row != nullptr && row->method == Method::kNetworks && row->widest == VectorIsa::kAvx512;
}

}  // namespace velliq
