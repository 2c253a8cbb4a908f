// TIFF strips encoded on many threads: every compression, predictor,
// depth, channel count and planar layout decodes in an independent libtiff
// reader to the samples written, with strips of many rows and an odd last
// one, and the file is the same byte for byte on one thread and on many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_TIFF

namespace {

using namespace velliq::testio;
using velliq::io::Depth;
using velliq::io::Frame;

// Smooth columns (which the predictor and LZW like) beside noise.
Frame MixedFrame(int32_t w, int32_t h, Depth depth, uint32_t seed) {
    Frame f = RandomFrame(w, h, depth, seed);
    const uint32_t max = velliq::io::FrameMax(depth);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w / 2; ++x)
            for (int slot = 0; slot < 4; ++slot)
                SetPx(&f, size_t(y) * size_t(w) + size_t(x), slot,
                      (uint32_t(x) * (slot + 2) + uint32_t(y) * 3) % (max + 1));
    return f;
}

TEST(ImageIoTiffParallel, EveryCodingDecodesToTheSamplesWrittenOnAnyThreadCount) {
    TempDir dir;
    const uint16_t kCompressions[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW,
                                      COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE};
    for (int bits : {8, 16}) {
        // About 2.4 MiB of 16-bit RGBA: some ten strips of 256 KiB, the last
        // one short.
        const Frame frame = MixedFrame(1001, 301, bits == 16 ? Depth::k16 : Depth::k8, 7u + bits);
        for (int channels : {1, 2, 3, 4})
            for (uint16_t compression : kCompressions)
                for (uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL})
                    for (bool planar : {false, true}) {
                        if (predictor == PREDICTOR_HORIZONTAL &&
                            (compression == COMPRESSION_NONE ||
                             compression == COMPRESSION_PACKBITS))
                            continue;
                        SCOPED_TRACE(std::to_string(bits) + "-bit " + std::to_string(channels) +
                                     "ch compression " + std::to_string(compression) +
                                     " predictor " + std::to_string(predictor) +
                                     (planar ? " planar" : ""));
                        velliq::io::FileLayout layout = LayoutOf(Format::TIFF, channels, bits);
                        layout.tiff_compression = compression;
                        layout.tiff_predictor = predictor;
                        layout.tiff_planar = planar;
                        std::vector<uint8_t> first;
                        for (int threads : {1, 6}) {
                            velliq::io::WriteOptions options;
                            options.threads = threads;
                            const std::string path = dir.File("t.tif");
                            ASSERT_EQ(velliq::io::WriteImage(path, frame, layout, options), "");
                            if (threads == 1) {
                                first = Slurp(path);
                                TiffInfo info;
                                ASSERT_TRUE(ReadRawTiff(path, &info));
                                EXPECT_EQ(info.compression, compression);
                                EXPECT_EQ(info.predictor, predictor);
                                EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, channels,
                                                                         bits == 16 ? 65535 : 255)),
                                          "");
                            } else {
                                EXPECT_TRUE(Slurp(path) == first)
                                    << "the same bytes on 1 and 6 threads";
                            }
                        }
                    }
    }
}

// --compression-level reaches Deflate TIFF strips: level 1 is larger than
// level 9, and both hold the same samples.
TEST(ImageIoTiffParallel, DeflateLevelsReachTheStrips) {
    TempDir dir;
    const Frame frame = MixedFrame(700, 500, Depth::k8, 3);
    velliq::io::FileLayout layout = LayoutOf(Format::TIFF, 3, 8);
    layout.tiff_compression = COMPRESSION_ADOBE_DEFLATE;
    std::vector<uintmax_t> sizes;
    for (int level : {1, 9}) {
        velliq::io::WriteOptions options;
        options.compression_level = level;
        ASSERT_EQ(velliq::io::WriteImage(dir.File("d.tif"), frame, layout, options), "");
        sizes.push_back(fs::file_size(dir.File("d.tif")));
        TiffInfo info;
        ASSERT_TRUE(ReadRawTiff(dir.File("d.tif"), &info));
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, 3, 255)), "");
    }
    EXPECT_GT(sizes[0], sizes[1]);
}

}  // namespace

#endif  // VELLIQ_IMAGEIO_TIFF
