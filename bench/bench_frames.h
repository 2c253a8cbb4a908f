// The frames the benchmarks render: a real photograph scaled up to a video
// frame size, and uniform noise. bench/peers builds its frames by the same
// recipe, so that both measure the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxhost/world.h"

namespace velliq_bench {

// An 8-bit RGB picture as a PNG file holds it, rows top first.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3 bytes
};

// Reads an 8-bit PNG (gray, RGB, palette, with or without alpha; alpha is
// dropped). Returns "" or a one-line message.
std::string ReadPngRgb(const std::string& path, RgbImage* out);

// The centre of `photo` cropped to the aspect of width x height, scaled to
// that size bilinearly (sample centres aligned, edges clamped), opaque.
// 16-bit frames interpolate to the host's 0..32768 range, so they carry
// in-between values an 8-bit frame cannot.
vxhost::World PhotoWorld(const RgbImage& photo, int32_t width, int32_t height, bool deep);

// The same photograph in a full-precision format: full-range 16-bit
// interpolates to 0..65535 as a 16-bit file's samples are, and float holds
// those samples read as float (v / 65535), as a 16-bit file converted to
// float does.
vxhost::World PhotoWorldPrecise(const RgbImage& photo, int32_t width, int32_t height,
                                vxhost::Format format);

// The float photograph of PhotoWorldPrecise with uniform noise of +-1/1024
// added to each colour sample (alpha stays 1): each channel then holds
// millions of distinct values, as a render's floats do, where the
// photograph holds a 16-bit file's 65,536 levels.
vxhost::World GrainWorldFloat(const RgbImage& photo, int32_t width, int32_t height, uint32_t seed);

// Every channel, alpha included, uniform in 0..255 or 0..32768.
vxhost::World NoiseWorld(int32_t width, int32_t height, bool deep, uint32_t seed);

}  // namespace velliq_bench
