// The median kernels. Every kernel computes the same thresholded median and
// takes the same four arguments; they differ in speed, in the channels they
// filter and in the depth they serve.
#pragma once

#include <cstdint>

#include "host/vx_effect.h"

namespace velliq {

// 8-bit, alpha passed through: sliding histograms, serpentine walk.
VxErr MedianRGB(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
// 8-bit, alpha filtered by its own test.
VxErr MedianRGBA(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
// 8-bit, alpha passed through: exact 3 x 3 median with a zero border.
VxErr MedianRadiusOne(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
// SSE2 twins of MedianRGB and MedianRGBA; bit-for-bit the same output.
VxErr MedianRGBVector(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
VxErr MedianRGBAVector(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
// 16-bit twins of MedianRGB and MedianRGBA. Not re-entrant: they count into
// process-wide static storage.
VxErr MedianDeepRGB(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
VxErr MedianDeepRGBA(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);

// Copies 32-bit pixel j of source row r to destination slot j * stride + r.
void TransposePixels(const void* source, int32_t source_row_bytes, int32_t columns,
                     int32_t rows, void* destination, int32_t stride);

// The three values sorted and packed: smallest in bits 16..23, middle in
// bits 8..15, largest in bits 0..7.
uint32_t SortThree(uint8_t a, uint8_t b, uint8_t c);

}  // namespace velliq
