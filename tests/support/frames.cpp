/*
 * Fills worlds from a seeded generator or with one byte. Taking remainders of the raw generator
 * output, not a library distribution, keeps a seed's frame the same with every standard library.
 */
#include "tests/support/frames.h"

namespace velliq_test {

vxhost::World RandomWorld(const FrameShape& s, uint32_t seed, int levels) {
    vxhost::World w(s.width, s.height, s.deep, s.pad_bytes, s.bottom_up);
    std::mt19937 rng(seed);
    const int max = s.deep ? 32768 : 255;
    auto draw = [&]() -> int {
        if (levels <= 1) return static_cast<int>(rng() % (max + 1));
        const int k = static_cast<int>(rng() % levels);
        // Both ends are reached: three levels at 8 bits give 0, 127 and 255.
        return k * max / (levels - 1);
    };
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            if (s.deep) {
                // Braces evaluate left to right, which fixes the order of draws.
                w.px16(x, y) = Pixel16{uint16_t(draw()), uint16_t(draw()), uint16_t(draw()),
                                       uint16_t(draw())};
            } else {
                w.px8(x, y) = Pixel8{uint8_t(draw()), uint8_t(draw()), uint8_t(draw()),
                                     uint8_t(draw())};
            }
        }
    return w;
}

vxhost::World BlankLike(const FrameShape& s, uint8_t fill) {
    vxhost::World w(s.width, s.height, s.deep, s.pad_bytes, s.bottom_up);
    w.Fill(fill);
    return w;
}

}  // namespace velliq_test
