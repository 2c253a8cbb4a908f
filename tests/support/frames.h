// Test frames: uniform noise, few-level frames (many ties and many pixels
// exactly at a threshold), and constant alpha.
#pragma once

#include <cstdint>
#include <random>

#include "vxhost/world.h"

namespace velliq_test {

struct FrameShape {
    int32_t width = 8;
    int32_t height = 8;
    bool deep = false;
    int32_t pad_bytes = 0;   // extra bytes at the end of every row
    bool bottom_up = false;  // negative row bytes
};

// Every channel uniform in 0..max (max 255 for 8-bit, 32768 for 16-bit),
// or drawn from `levels` evenly spaced values when levels > 0.
vxhost::World RandomWorld(const FrameShape& shape, uint32_t seed, int levels = 0);

// A world of the same size, depth and layout filled with one byte pattern,
// to show which pixels a render wrote.
vxhost::World BlankLike(const FrameShape& shape, uint8_t fill = 0xEE);

// Channel c (0 alpha, 1 red, 2 green, 3 blue) of pixel (x, y). Inline, so
// that the reference filter needs no other part of this file's library.
inline int Channel(const vxhost::World& w, int x, int y, int c) {
    if (w.deep()) {
        const Pixel16& p = w.px16(x, y);
        const uint16_t v[4] = {p.alpha, p.red, p.green, p.blue};
        return v[c];
    }
    const Pixel8& p = w.px8(x, y);
    const uint8_t v[4] = {p.alpha, p.red, p.green, p.blue};
    return v[c];
}

}  // namespace velliq_test
