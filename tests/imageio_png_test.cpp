// PNG details in the image file library: palettes, low depths, interlacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

namespace {

using namespace velliq::testio;

// ---------------------------------------------------------------------------
// PNG details.

#ifdef VELLIQ_IMAGEIO_PNG
// Packs `values` (each < 2^depth) into PNG rows of `width` samples.
std::vector<std::vector<png_byte>> PackRows(const std::vector<uint32_t>& values, uint32_t width,
                                            int depth) {
    // Only whole rows come out: a count that is not a multiple of `width` loses its last partial
    // row.
    std::vector<std::vector<png_byte>> rows(values.size() / width);
    for (size_t y = 0; y < rows.size(); ++y) {
        // Each row starts on a fresh byte, so its size is rounded up: 11 samples at depth 1 take
        // (11 + 7) / 8 = 2 bytes. The zero fill matters because samples are ORed in, and it leaves
        // the padding bits 0.
        rows[y].assign((width * depth + 7) / 8, 0);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = values[y * width + x];
            const size_t bit = size_t(x) * depth;
            // The leftmost sample takes the highest bits, as PNG wants. At depth 2, sample 1 has
            // bit 2 and is shifted by 8 - 2 - 2 = 4, into bits 5 and 4. Depths 1, 2, 4 and 8
            // divide a byte, so no sample straddles two; depth 16 would make the shift negative.
            rows[y][bit / 8] |= png_byte(v << (8 - depth - bit % 8));
        }
    }
    return rows;
}

TEST(ImageIoPng, PaletteImagesExpandToRgbOrRgba) {
    TempDir dir;
    const struct {
        int depth;
        bool trns;
    } kCases[] = {{1, false}, {2, true}, {4, false}, {4, true}, {8, false}, {8, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.trns ? " with tRNS" : ""));
        const uint32_t entries = 1u << c.depth;
        PngShape shape;
        shape.color_type = PNG_COLOR_TYPE_PALETTE;
        shape.bit_depth = c.depth;
        std::mt19937 rng(c.depth);
        for (uint32_t i = 0; i < std::min(entries, 256u); ++i)
            shape.palette.push_back(png_color{png_byte(rng()), png_byte(rng()), png_byte(rng())});
        // tRNS may be shorter than the palette: the rest are opaque.
        if (c.trns)
            for (uint32_t i = 0; i < std::max(1u, entries / 2); ++i)
                shape.trns_alpha.push_back(png_byte(rng()));
        // Eleven samples leave the last byte of a row partly used at depths 1, 2 and 4, so a
        // reader that takes padding for pixels shows up.
        const uint32_t w = 11, h = 4;
        std::vector<uint32_t> index(w * h);
        // The modulo keeps each index inside the palette, which the lookup of `want` below relies
        // on.
        for (auto& v : index) v = rng() % entries;
        auto rows = PackRows(index, w, c.depth);
        const std::string path = dir.File("pal" + std::to_string(c.depth) + (c.trns ? "t" : "") +
                                          ".png");
        ASSERT_TRUE(WritePngRows(path, w, h, shape, &rows));

        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(frame.depth, Depth::k8);
        EXPECT_EQ(frame.layout.channels, c.trns ? 4 : 3);
        // The layout describes the expanded colours, not the stored indices, so even a 1-bit
        // palette file reports 8.
        EXPECT_EQ(frame.layout.file_bits, 8);
        Raw want{w, h, 4, 255, {}};
        for (uint32_t i : index) {
            const png_color& p = shape.palette[i];
            // An index past the tRNS entries is opaque. At depth 2 the palette has 4 entries and
            // tRNS 2, so indices 2 and 3 expect alpha 255; without tRNS every index does.
            want.samples.insert(
                want.samples.end(),
                {p.red, p.green, p.blue, i < shape.trns_alpha.size() ? shape.trns_alpha[i] : 255u});
        }
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(want)), "");
    }
}

TEST(ImageIoPng, LowDepthAndTransparentGrayExpand) {
    TempDir dir;
    const struct {
        int depth;
        int trns_gray;  // -1: none
    } kCases[] = {{1, -1}, {2, -1}, {4, -1}, {1, 1}, {4, 9}, {8, 200}, {16, 40000}};
    for (const auto& c : kCases) {
        SCOPED_TRACE("gray depth " + std::to_string(c.depth) + " tRNS " +
                     std::to_string(c.trns_gray));
        const uint32_t max = (1u << c.depth) - 1, w = 9, h = 3;
        std::vector<uint32_t> values(w * h);
        // 37 is odd, so at depths 1, 2 and 4 the 27 samples run through every value the depth can
        // hold.
        for (size_t i = 0; i < values.size(); ++i) values[i] = uint32_t(i * 37) % (max + 1);
        // Puts the transparent value in the image for certain: at depth 16 the pattern stops at 26
        // * 37 = 962 and would never reach 40000.
        if (c.trns_gray >= 0) values[4] = uint32_t(c.trns_gray);
        PngShape shape;
        shape.color_type = PNG_COLOR_TYPE_GRAY;
        shape.bit_depth = c.depth;
        shape.trns_gray = c.trns_gray;
        std::vector<std::vector<png_byte>> rows;
        // PackRows cannot place samples wider than a byte, so 16-bit ones are laid out by hand,
        // high byte first as PNG stores them.
        if (c.depth == 16) {
            rows.resize(h);
            for (size_t i = 0; i < values.size(); ++i) {
                rows[i / w].push_back(png_byte(values[i] >> 8));
                rows[i / w].push_back(png_byte(values[i]));
            }
        } else {
            rows = PackRows(values, w, c.depth);
        }
        const std::string path = dir.File("g" + std::to_string(c.depth) + "_" +
                                          std::to_string(c.trns_gray) + ".png");
        ASSERT_TRUE(WritePngRows(path, w, h, shape, &rows));

        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(frame.layout.channels, c.trns_gray >= 0 ? 2 : 1);
        // Low depths scale to the 8-bit range exactly as the depth's maximum maps to 255.
        const uint32_t file_max = c.depth == 16 ? 65535 : 255;
        Raw want{w, h, 2, file_max, {}};
        for (uint32_t v : values) {
            // At depth 4 the maximum is 15, so a stored 9 must read as 9 * 255 / 15 = 153.
            want.samples.push_back(c.depth == 16 ? v : Scale(v, max, 255));
            // The match is made on the stored value, before scaling, and clears only alpha; the
            // gray stays. A `trns_gray` of -1 equals no sample, so all are opaque.
            want.samples.push_back(int(v) == c.trns_gray ? 0 : file_max);
        }
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(want)), "");
    }
}

TEST(ImageIoPng, InterlacedImagesRead) {
    TempDir dir;
    for (int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        // Neither 19 nor 13 is a multiple of Adam7's 8x8 pattern, so the passes end in partial
        // blocks at the right and bottom edges.
        const Raw raw = RandomRaw(19, 13, 4, bits == 8 ? 255 : 65535, 21);
        const std::string path = dir.File("adam7_" + std::to_string(bits) + ".png");
        ASSERT_TRUE(WriteRawPng(path, raw, /*interlace=*/true));
        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    }
}
#endif  // VELLIQ_IMAGEIO_PNG

}  // namespace
