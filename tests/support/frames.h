// Test frames: uniform noise, few-level frames (many ties and many pixels
// exactly at a threshold), and constant alpha.
#pragma once

#include <cstdint>
#include <random>

#include "vxhost/world.h"

namespace velliq_test {

struct FrameSpec {
    int32_t width = 8;
    int32_t height = 8;
    bool deep = false;
    int32_t pad_bytes = 0;   // extra bytes at the end of every row
    bool bottom_up = false;  // negative row bytes
};

// Every channel uniform in 0..max (max 255 for 8-bit, 32768 for 16-bit),
// or drawn from `levels` evenly spaced values when levels > 0.
vxhost::World RandomWorld(const FrameSpec& shape, uint32_t seed, int levels = 0);

// A world of the same size, depth and layout filled with one byte pattern,
// to show which pixels a render wrote.
vxhost::World BlankLike(const FrameSpec& shape, uint8_t fill = 0xEE);

}  // namespace velliq_test
