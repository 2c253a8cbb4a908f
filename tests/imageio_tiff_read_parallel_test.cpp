// TIFF strips and tiles decoded on many threads give the samples, the
// layout and the errors of a read on one thread: every compression,
// predictor, depth, channel count and planar layout, odd sizes, strips of
// one row, of a few and of the whole image, tiles, several pages, damaged
// strips and a refused allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>

#include "imageio/tiff_parallel.h"

namespace {

using namespace velliq::testio;
using velliq::io::Frame;

// Every page of `path` read on `threads` threads; "" or the error.
std::string ReadOn(const std::string& path, int threads, std::vector<Frame>* pages) {
    velliq::io::ReadLimits limits;
    limits.threads = threads;
    return velliq::io::ReadImagePages(path, pages, limits);
}

// The two reads agree in samples, kept file samples and layout.
void ExpectSameRead(const std::string& path, const Raw* expected) {
    std::vector<Frame> one, many;
    ASSERT_EQ(ReadOn(path, 1, &one), "");
    ASSERT_EQ(ReadOn(path, 6, &many), "");
    ASSERT_EQ(one.size(), many.size());
    for (size_t p = 0; p < one.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        EXPECT_EQ(FrameDiff(one[p], many[p]), "");
        EXPECT_TRUE(one[p].file_samples.values == many[p].file_samples.values);
        EXPECT_EQ(one[p].layout.tiff_compression, many[p].layout.tiff_compression);
        EXPECT_EQ(one[p].layout.tiff_predictor, many[p].layout.tiff_predictor);
        EXPECT_EQ(one[p].layout.tiff_planar, many[p].layout.tiff_planar);
    }
    if (expected != nullptr) {
        // 16-bit files keep their own samples beside the frame's.
        Raw got = RawFromFrame(many[0], expected->channels, expected->maxval);
        if (!many[0].file_samples.empty())
            got.samples.assign(many[0].file_samples.values.begin(),
                               many[0].file_samples.values.end());
        EXPECT_EQ(RawDiff(got, *expected), "");
    }
}

// Smooth columns (which the predictor and LZW like) beside noise.
Raw MixedRaw(uint32_t w, uint32_t h, int channels, uint32_t maxval, uint32_t seed) {
    Raw raw = RandomRaw(w, h, channels, maxval, seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w / 2; ++x)
            for (int c = 0; c < channels; ++c)
                raw.samples[(size_t(y) * w + x) * size_t(channels) + size_t(c)] =
                    (x * uint32_t(c + 2) + y * 3) % (maxval + 1);
    return raw;
}

TEST(ImageIoTiffReadParallel, EveryCodingAndShapeReadsAsOnOneThread) {
    TempDir dir;
    const uint16_t kCompressions[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW,
                                      COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE};
    struct Shape {
        uint32_t rows_per_strip, tile;
    };
    // One row a strip, a few rows with an odd last strip, one strip, and
    // tiles that overhang the right and bottom edges.
    const Shape kShapes[] = {{1, 0}, {7, 0}, {1000, 0}, {0, 16}};
    for (int bits : {8, 16})
        for (int channels : {1, 2, 3, 4}) {
            const uint32_t maxval = bits == 16 ? 65535 : 255;
            const Raw raw = MixedRaw(37, 29, channels, maxval, uint32_t(bits * 10 + channels));
            for (uint16_t compression : kCompressions)
                for (uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL})
                    for (bool planar : {false, true})
                        for (const Shape& shape : kShapes) {
                            if (predictor == PREDICTOR_HORIZONTAL &&
                                (compression == COMPRESSION_NONE ||
                                 compression == COMPRESSION_PACKBITS))
                                continue;
                            SCOPED_TRACE(std::to_string(bits) + "-bit " + std::to_string(channels) +
                                         "ch compression " + std::to_string(compression) +
                                         " predictor " + std::to_string(predictor) +
                                         (planar ? " planar" : "") + " rows " +
                                         std::to_string(shape.rows_per_strip) + " tile " +
                                         std::to_string(shape.tile));
                            TiffShape s;
                            s.compression = compression;
                            s.predictor = predictor;
                            s.planar = planar;
                            s.rows_per_strip = shape.rows_per_strip;
                            s.tile = shape.tile;
                            const std::string path = dir.File("t.tif");
                            ASSERT_TRUE(WriteRawTiff(path, raw, s));
                            ExpectSameRead(path, &raw);
                        }
        }
}

// Pages of their own depth, channels and strips, each read on threads.
TEST(ImageIoTiffReadParallel, EveryPageOfAFileReadsAsOnOneThread) {
    TempDir dir;
    const std::string path = dir.File("pages.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    struct PageShape {
        uint32_t w, h;
        int channels, bits, rows;
        uint16_t compression;
    };
    const PageShape kPages[] = {{41, 23, 3, 8, 2, COMPRESSION_LZW},
                                {19, 31, 1, 16, 5, COMPRESSION_ADOBE_DEFLATE},
                                {33, 17, 4, 16, 1, COMPRESSION_PACKBITS}};
    for (const PageShape& p : kPages) {
        const Raw raw = MixedRaw(p.w, p.h, p.channels, p.bits == 16 ? 65535 : 255, p.w);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(p.bits));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.channels));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rows));
        if (p.channels == 4 || p.channels == 2) {
            const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        std::vector<uint8_t> row(size_t(p.w) * size_t(p.channels) * size_t(p.bits / 8));
        for (uint32_t y = 0; y < p.h; ++y) {
            for (size_t i = 0; i < size_t(p.w) * size_t(p.channels); ++i) {
                const uint32_t v = raw.samples[size_t(y) * p.w * size_t(p.channels) + i];
                if (p.bits == 8) {
                    row[i] = uint8_t(v);
                } else {
                    const uint16_t s = uint16_t(v);
                    std::memcpy(&row[2 * i], &s, 2);
                }
            }
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
    std::vector<Frame> pages;
    ASSERT_EQ(ReadOn(path, 6, &pages), "");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].layout.file_bits, 16);
    ExpectSameRead(path, nullptr);
}

// The byte offset of strip `strip` of the first page.
uint64_t StripOffset(const std::string& path, uint32_t strip) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return 0;
    const uint64_t at = TIFFGetStrileOffset(tif, strip);
    TIFFClose(tif);
    return at;
}

// Damaged strips and tiles, one or several, fail with the words of a read
// on one thread (which stops at the first bad one); damaged uncompressed
// ones read as they do there.
TEST(ImageIoTiffReadParallel, DamagedStripsFailAsOnOneThread) {
    TempDir dir;
    const Raw raw = MixedRaw(301, 97, 3, 255, 5);
    // (PackBits decodes any bytes: its damage is a wrong image, not an error.)
    for (uint16_t compression : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_NONE})
        for (bool tiled : {false, true}) {
            TiffShape s;
            s.compression = compression;
            s.rows_per_strip = 2;
            s.tile = tiled ? 32 : 0;
            const std::string clean = dir.File("clean.tif");
            ASSERT_TRUE(WriteRawTiff(clean, raw, s));
            const std::vector<uint8_t> bytes = Slurp(clean);
            // Blocks whose first bytes are overwritten. Deflate's message names
            // the row, so it tells which damaged block was reported.
            for (const std::vector<uint32_t>& blocks :
                 {std::vector<uint32_t>{9}, {5, 20}, {20, 5, 33}, {0}, {39}}) {
                SCOPED_TRACE(std::to_string(compression) + (tiled ? " tiled" : "") + " block " +
                             std::to_string(blocks[0]));
                std::vector<uint8_t> bad = bytes;
                for (uint32_t b : blocks) {
                    const uint64_t at = StripOffset(clean, b);
                    ASSERT_GT(at, 0u);
                    for (size_t i = 0; i < 12 && at + i < bad.size(); ++i)
                        bad[at + i] = 0xFF ^ uint8_t(i);
                }
                const std::string path = dir.File("bad.tif");
                Spit(path, bad);
                std::vector<Frame> pages;
                const std::string one = ReadOn(path, 1, &pages);
                if (compression != COMPRESSION_NONE) {
                    EXPECT_NE(one, "");
                }
                EXPECT_EQ(ReadOn(path, 6, &pages), one);
                // The first damaged block decoded last, once a later one failed.
                velliq::io::detail::SetTiffReadFaultsForTesting(-1, blocks.size() > 1 ? 5 : -1);
                EXPECT_EQ(ReadOn(path, 6, &pages), one);
                velliq::io::detail::SetTiffReadFaultsForTesting(-1, -1);
            }
        }
}

// A block whose memory is refused fails the read with the memory message;
// with the fault gone the same read succeeds.
TEST(ImageIoTiffReadParallel, ARefusedBlockFailsTheReadCleanly) {
    TempDir dir;
    const Raw raw = MixedRaw(200, 90, 4, 65535, 9);
    TiffShape s;
    s.compression = COMPRESSION_LZW;
    s.rows_per_strip = 3;
    const std::string path = dir.File("t.tif");
    ASSERT_TRUE(WriteRawTiff(path, raw, s));
    for (int refuse : {0, 7, 29}) {
        SCOPED_TRACE(refuse);
        velliq::io::detail::SetTiffReadFaultsForTesting(refuse);
        std::vector<Frame> pages;
        const std::string err = ReadOn(path, 6, &pages);
        velliq::io::detail::SetTiffReadFaultsForTesting(-1);
        EXPECT_NE(err.find("not enough memory"), std::string::npos) << err;
        EXPECT_TRUE(pages.empty());
    }
    ExpectSameRead(path, &raw);
    // Damage before the refused block is what a one-thread read meets first.
    std::vector<uint8_t> bad = Slurp(path);
    const uint64_t at = StripOffset(path, 4);
    ASSERT_GT(at, 0u);
    for (size_t i = 0; i < 12; ++i) bad[at + i] = 0xFF ^ uint8_t(i);
    Spit(path, bad);
    std::vector<Frame> pages;
    const std::string one = ReadOn(path, 1, &pages);
    EXPECT_NE(one, "");
    velliq::io::detail::SetTiffReadFaultsForTesting(9, 4);
    EXPECT_EQ(ReadOn(path, 6, &pages), one);
    velliq::io::detail::SetTiffReadFaultsForTesting(-1, -1);
}

}  // namespace

#endif  // VELLIQ_IMAGEIO_TIFF
