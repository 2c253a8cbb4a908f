// Float and full-range 16-bit frames: conversions between the frame
// depths, the half-float format of OpenEXR and TIFF, and what a tool says
// when a frame changes representation on its way to a file.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/image_io.h"

namespace velliq::io {

// IEEE 754 binary16 to float: exact for every half, NaN payloads and the
// sign of zero included (a NaN's ten mantissa bits become the float's top
// ten). Written here rather than taken from Imath because the TIFF reader
// needs it in builds without OpenEXR.
float HalfToFloat(uint16_t h);
// Float to binary16, rounded to nearest even; values beyond the half range
// become infinite. A float that came from a half (HalfToFloat) gives that
// half back bit for bit, NaNs included.
uint16_t FloatToHalf(float f);

// Whether files of `layout` store floating-point samples: OpenEXR and PFM
// always, TIFF when layout.float_samples.
bool LayoutHoldsFloat(const FileLayout& layout);

// A 16-bit frame in the host's range (Depth::k16) whose file held samples
// above it (Frame::file_samples, as 16-bit PNG and TIFF files do) becomes
// a Depth::kFull16 frame of exactly those samples, scaled to 0..65535
// (exact for every MAXVAL: the scaling only widens), and its file samples
// are dropped. Any other frame is left as it is; returns whether it
// changed.
bool ToFull16(Frame* frame);

// The frame as an integer frame of Depth::kFull16: float values clipped to
// 0..1 (NaN as 0) and rounded to 0..65535. Only for a kFloat frame.
Frame FloatToInteger(const Frame& frame);
// The frame as a float frame: each value divided by its maximum, taken
// from `samples` (the file's own, exact) when given, else from the frame.
// Only for an integer frame.
Frame IntegerToFloat(const Frame& frame, const Samples* samples);

// What writing a frame of `input` (its depth and layout) as `output` does
// to its samples, one sentence each joined by "; ", or "" when nothing
// changes: a float frame written as integers, integers written as float,
// half samples widened, channels of an OpenEXR file that the output cannot
// hold.
std::string ConversionNote(const Frame& input, const FileLayout& output);

}  // namespace velliq::io
