// The median kernels and their one argument record. Every kernel computes the
// same thresholded median; they differ in speed, in the channels they filter
// and in the depth they serve. The render handler fills a KernelArgs once
// from the parameters, the worlds, the downsample factors and the host's
// answer about vector code, and hands it to exactly one kernel.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/plan.h"

namespace velliq {

// Everything a kernel reads, settled once. A kernel reads nothing else: not
// the parameters, not InData, not OutData.
struct KernelArgs {
    // The frame. The output world's width and height serve for the input too;
    // either may be 0 or negative (no pixel, or no row).
    int32_t width;
    int32_t height;
    uint8_t* in_base;      // row 0 of the input layer; never written
    int32_t in_row_bytes;  // may be negative: a bottom-up world
    uint8_t* out_base;
    int32_t out_row_bytes;

    // The filter. `radius` is the effective radius (the Radius parameter
    // scaled by the downsample factors), held within 0 .. max(width, height):
    // a larger one gives the same whole-image windows. The radius-one kernel
    // ignores it. `thr8` is the threshold in 8-bit units, 0..255; `thr16` in
    // 16-bit units, 0..32768: both from ThresholdsOf (filter_model.h), for
    // any raw threshold.
    int32_t radius;
    int32_t thr8;
    int32_t thr16;
    bool alpha;  // alpha filtered by its own test, else passed through

    // The host's answer to "may vector code run": the CPU-data suite's byte,
    // 0 when the suite was missing or refused.
    uint8_t vector_permission;

    // The host: the effect reference for progress, and the callbacks (handles
    // and progress are all a kernel uses).
    void* effect_ref;
    const VxCallbacks* cb;

    // Full-precision frames only (median_full_precision.h): the threshold in
    // full 16-bit units, 0..65535, and on the float scale, 0..1.0; both from
    // PreciseThresholdsOf.
    int32_t thr_full16 = 0;
    float thr_float = 0.0f;

    // The method and instruction set the render's plan gave (plan.h). A
    // kernel called with kUnplanned plans for itself from the same table
    // (MethodOf, filter_model.h).
    Method method = Method::kUnplanned;
    VectorIsa isa = VectorIsa::kSse2;
};

// The histogram kernels (all but MedianRadiusOne) run the method of their
// plan (plan.h's kMethodRows) over their own row tables: the small-window
// sorting networks (small_window.h), on 8-bit frames the column histograms
// (column_median.h), or their own histograms slid along the serpentine walk
// (serpentine.h); MedianRGBVector's run along rows.

// 8-bit, alpha passed through.
VxErr MedianRGB(const KernelArgs& args);
// 8-bit, alpha filtered by its own test.
VxErr MedianRGBA(const KernelArgs& args);
// 8-bit, alpha passed through: exact 3 x 3 median with a zero border, whatever
// the radius and the downsample factors.
VxErr MedianRadiusOne(const KernelArgs& args);
// SSE2 twins of MedianRGB and MedianRGBA; bit-for-bit the same output.
VxErr MedianRGBVector(const KernelArgs& args);
VxErr MedianRGBAVector(const KernelArgs& args);
// 16-bit twins of MedianRGB and MedianRGBA. They count into per-thread static
// storage, so renders on different threads may overlap.
VxErr MedianDeepRGB(const KernelArgs& args);
VxErr MedianDeepRGBA(const KernelArgs& args);

// Full-precision frames (boundary/vx_precision.h): full-range 16-bit and
// 32-bit float, alpha passed through or filtered by its own test. Sorting
// networks to radius 5, sliding histograms above (precise_methods.h).
VxErr MedianFull16RGB(const KernelArgs& args);
VxErr MedianFull16RGBA(const KernelArgs& args);
VxErr MedianFloatRGB(const KernelArgs& args);
VxErr MedianFloatRGBA(const KernelArgs& args);

// Copies 32-bit pixel j of source row r to destination slot j * stride + r.
void TransposePixels(const void* source, int32_t source_row_bytes, int32_t columns, int32_t rows,
                     void* destination, int32_t stride);

// The three values sorted and packed: smallest in bits 16..23, middle in
// bits 8..15, largest in bits 0..7.
uint32_t SortThree(uint8_t a, uint8_t b, uint8_t c);

}  // namespace velliq
