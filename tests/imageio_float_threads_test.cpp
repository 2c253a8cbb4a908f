// Float files read and written on many threads give what one thread gives:
// float TIFF strips and tiles (half and float, every channel count, planar,
// predictors, odd sizes, damaged blocks) and OpenEXR files through the
// library's worker pool (scanline and tiled, several compressions).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io.h"
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>
#endif

namespace fs = std::filesystem;
namespace io = velliq::io;
using io::Frame;

namespace {

// Compares reads and writes on six threads with the same work on one thread, using float files the
// tests make in a folder of their own. No reference picture is stored: SampleBits turns a sample's
// index into its bits, the writers put those bits in the file, and the checks compute them again
// from the index. The TIFF inputs are written through libtiff directly, so the library's reader
// meets files it did not write, while the OpenEXR test sends its plate through the library's own
// writer and reader. SetUp must have run before Path is used.
class FloatThreads : public ::testing::Test {
protected:
    void SetUp() override {
        // std::rand() gives the same sequence in each process that does not seed it, so the test's
        // name is what keeps apart tests run side by side in separate processes.
        dir_ = fs::temp_directory_path() /
               ("velliq-float-threads-" + std::to_string(std::rand()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

std::string ReadOn(const std::string& path, int threads, Frame* frame) {
    // The other limits keep their defaults, so two calls on one path differ in the thread count
    // alone. An empty result means the read succeeded.
    io::ReadLimits limits;
    limits.threads = threads;
    return io::ReadImage(path, frame, limits);
}

std::vector<uint8_t> Slurp(const std::string& path) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
    // cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Sample i of a plate: the edges of the format (NaN with a payload, both
// infinities, both zeros, a denormal) among ordinary values above and
// below 1.
uint32_t SampleBits(size_t i) {
    static const uint32_t kSpecial[] = {0x7FC00001u, 0xFF800000u, 0x7F800000u, 0x80000000u,
                                        0x00000000u, 0x00000003u, 0x40900000u};
    // One index in eleven is special, and the seven values take turns: i = 3 gives the NaN, i = 14
    // negative infinity, and i = 80 the NaN again.
    if (i % 11 == 3) return kSpecial[(i / 11) % 7];
    // The remainder is 0 to 99999, so v runs from -1 to just under 3. For i = 0 it is -1; for i =
    // 1 the remainder is 35761 and v is about 0.43.
    const float v = float((i * 2654435761u) % 100000u) / 25000.0f - 1.0f;
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

#ifdef VELLIQ_IMAGEIO_TIFF
struct FloatTiff {
    int bits = 32, channels = 3;
    uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    bool planar = false;
    // A tile side of 0 selects strips; with any other value rows_per_strip is ignored.
    uint32_t rows_per_strip = 3, tile = 0;
};

// A float TIFF written by libtiff itself, sample i of the image (in
// chunky order) SampleBits(i), narrowed to half for 16 bits.
bool WriteFloatTiff(const std::string& path, uint32_t w, uint32_t h, const FloatTiff& s) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    const int spp = s.channels;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    // The predictor tag belongs to the codec, so libtiff knows it only once the compression has
    // been set above.
    if (s.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    // Two and four channels are gray or RGB plus one more sample, declared here as unassociated
    // alpha. ExpectPlate looks for that sample in the frame's alpha slot.
    if (spp == 2 || spp == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const size_t bytes = size_t(s.bits / 8);
    // The index is the chunky one even when the file is planar, so both layouts hold the same
    // picture. With w = 37 and three channels, x = 2, y = 1, c = 1 is sample (37 + 2) * 3 + 1 =
    // 118.
    auto sample = [&](uint32_t x, uint32_t y, int c, uint8_t* out) {
        const uint32_t b = SampleBits((size_t(y) * w + x) * size_t(spp) + size_t(c));
        if (bytes == 2) {
            float f;
            std::memcpy(&f, &b, 4);
            const uint16_t hb = io::FloatToHalf(f);
            std::memcpy(out, &hb, 2);
        } else {
            std::memcpy(out, &b, 4);
        }
    };
    // A planar file has one plane per channel with one sample a pixel; a contiguous file has one
    // plane with all the channels.
    const int planes = s.planar ? spp : 1;
    const int per_block = s.planar ? 1 : spp;
    bool ok = true;
    if (s.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
        // libtiff takes whole tiles, so the buffer has the full size even for tiles that overhang
        // the image.
        std::vector<uint8_t> buf(size_t(s.tile) * s.tile * per_block * bytes);
        for (int p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < h; ty += s.tile)
                for (uint32_t tx = 0; tx < w; tx += s.tile) {
                    // Edge tiles fill just part of the buffer; without this their overhang would
                    // carry samples of the tile before.
                    std::fill(buf.begin(), buf.end(), 0);
                    for (uint32_t y = 0; y < s.tile && ty + y < h; ++y)
                        for (uint32_t x = 0; x < s.tile && tx + x < w; ++x)
                            for (int c = 0; c < per_block; ++c)
                                sample(tx + x, ty + y, s.planar ? p : c,
                                       buf.data() +
                                           ((size_t(y) * s.tile + x) * per_block + c) * bytes);
                    ok = ok && TIFFWriteTile(tif, buf.data(), tx, ty, 0, uint16_t(p)) >= 0;
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
        std::vector<uint8_t> row(size_t(w) * per_block * bytes);
        // A plane is finished from top to bottom before the next begins, because libtiff encodes
        // the rows of a strip in sequence.
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < per_block; ++c)
                        sample(x, y, s.planar ? p : c,
                               row.data() + (size_t(x) * per_block + c) * bytes);
                ok = ok && TIFFWriteScanline(tif, row.data(), y, uint16_t(p)) >= 0;
            }
    }
    // Closing also writes the pending strip and the directory, so the file can be read only after
    // this.
    TIFFClose(tif);
    return ok;
}

// Every sample of the frame is the file's (a half widened exactly).
void ExpectPlate(const Frame& f, int bits, int spp) {
    // The byte offsets below assume four 32-bit floats a pixel, so another depth must stop the
    // check here.
    ASSERT_EQ(f.depth, io::Depth::kFloat);
    for (size_t p = 0; p < size_t(f.width) * size_t(f.height); ++p)
        for (int c = 0; c < spp; ++c) {
            uint32_t want = SampleBits(p * size_t(spp) + size_t(c));
            // The file holds a rounded half, so the expected value takes the same trip to half and
            // back before its bits are compared.
            if (bits == 16) {
                float v;
                std::memcpy(&v, &want, 4);
                const float back = io::HalfToFloat(io::FloatToHalf(v));
                std::memcpy(&want, &back, 4);
            }
            const bool is_alpha = (spp == 2 && c == 1) || (spp == 4 && c == 3);
            // A frame pixel keeps alpha in slot 0 and colours from slot 1, while the file has
            // alpha last. Green of pixel 2 (c = 1) is slot 2, at byte 2 * 16 + 8 = 40.
            const int slot = is_alpha ? 0 : c + 1;
            uint32_t got;
            std::memcpy(&got, f.pixels.data() + p * 16 + 4 * size_t(slot), 4);
            // Bits are compared, not floats: a NaN never equals itself as a float, and the two
            // zeros would pass for each other.
            ASSERT_EQ(got, want) << "pixel " << p << " channel " << c;
        }
}
#endif

TEST_F(FloatThreads, FloatTiffBlocksReadOnManyThreadsAsOnOne) {
#ifndef VELLIQ_IMAGEIO_TIFF
    GTEST_SKIP() << "TIFF support is not built into this build";
#else
    struct Shape {
        uint32_t rows_per_strip, tile;
    };
    // One row a strip, a few with an odd last strip, one strip, and tiles
    // that overhang the right and bottom edges.
    const Shape kShapes[] = {{1, 0}, {7, 0}, {1000, 0}, {0, 16}};
    for (int bits : {16, 32})
        for (int channels : {1, 2, 3, 4})
            for (uint16_t compression :
                 {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
                for (uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_FLOATINGPOINT})
                    for (bool planar : {false, true})
                        for (const Shape& shape : kShapes) {
                            // Uncompressed files have no codec to carry a predictor. That leaves
                            // five pairs of compression and predictor, and 320 files in all.
                            if (predictor != PREDICTOR_NONE && compression == COMPRESSION_NONE)
                                continue;
                            SCOPED_TRACE(std::to_string(bits) + "-bit " + std::to_string(channels) +
                                         "ch compression " + std::to_string(compression) +
                                         " predictor " + std::to_string(predictor) +
                                         (planar ? " planar" : "") + " rows " +
                                         std::to_string(shape.rows_per_strip) + " tile " +
                                         std::to_string(shape.tile));
                            FloatTiff s;
                            s.bits = bits;
                            s.channels = channels;
                            s.compression = compression;
                            s.predictor = predictor;
                            s.planar = planar;
                            s.rows_per_strip = shape.rows_per_strip;
                            s.tile = shape.tile;
                            const std::string path = Path("f.tif");
                            // At 37 x 29, strips of 7 rows end in one of a single row, and
                            // 16-pixel tiles make a 3 x 2 grid whose last column covers 5 pixels.
                            ASSERT_TRUE(WriteFloatTiff(path, 37, 29, s));
                            Frame one, many;
                            ASSERT_EQ(ReadOn(path, 1, &one), "");
                            ASSERT_EQ(ReadOn(path, 6, &many), "");
                            ASSERT_EQ(many.width, 37);
                            ASSERT_EQ(many.height, 29);
                            // This also covers the slots ExpectPlate does not look at, such as
                            // alpha in a file that has none.
                            EXPECT_TRUE(one.pixels == many.pixels);
                            EXPECT_EQ(many.layout.file_bits, bits);
                            EXPECT_EQ(many.layout.tiff_predictor, one.layout.tiff_predictor);
                            ExpectPlate(many, bits, channels);
                        }
#endif
}

TEST_F(FloatThreads, DamagedFloatTiffBlocksFailAsOnOneThread) {
#ifndef VELLIQ_IMAGEIO_TIFF
    GTEST_SKIP() << "TIFF support is not built into this build";
#else
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "strips");
        FloatTiff s;
        s.compression = COMPRESSION_ADOBE_DEFLATE;
        s.predictor = PREDICTOR_FLOATINGPOINT;
        // 61 rows make 31 strips, and 16-pixel tiles make 7 x 4 = 28 tiles, so blocks 5 and 17
        // exist in both layouts.
        s.rows_per_strip = 2;
        s.tile = tiled ? 16 : 0;
        const std::string clean = Path("clean.tif");
        ASSERT_TRUE(WriteFloatTiff(clean, 101, 61, s));
        std::vector<uint8_t> bytes = Slurp(clean);
        TIFF* tif = TIFFOpen(clean.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // Two damaged blocks: the error is the first one's, as on one thread.
        const uint64_t first = TIFFGetStrileOffset(tif, 5), second = TIFFGetStrileOffset(tif, 17);
        TIFFClose(tif);
        // The first byte becomes 0xFF, whose low four bits are not the Deflate method number 8, so
        // the zlib stream is refused at its header.
        for (uint64_t at : {first, second})
            for (size_t i = 0; i < 12; ++i) bytes[at + i] = uint8_t(0xFF ^ i);
        const std::string path = Path("bad.tif");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        Frame f;
        const std::string one = ReadOn(path, 1, &f);
        EXPECT_NE(one, "");
        // The whole message must match, so a thread that meets block 17 first must not decide
        // which error is reported.
        EXPECT_EQ(ReadOn(path, 6, &f), one);
    }
#endif
}

// An OpenEXR file read and written on one thread and on several: the same
// frame, the same file bytes.
TEST_F(FloatThreads, ExrReadsAndWritesOnManyThreadsAsOnOne) {
    if (!io::ExrSupported()) GTEST_SKIP() << "OpenEXR support is not built into this build";
    // A fresh file (ZIP), rendered back through its own layout.
    Frame plate;
    plate.width = 203;
    plate.height = 157;
    plate.depth = io::Depth::kFloat;
    plate.pixels.resize(size_t(plate.width) * plate.height * 16);
    // This runs over the frame's samples in slot order, alpha included: 203 * 157 * 4 = 127484 of
    // them.
    for (size_t i = 0; i < plate.pixels.size() / 4; ++i) {
        const uint32_t b = SampleBits(i);
        std::memcpy(plate.pixels.data() + i * 4, &b, 4);
    }
    for (int bits : {16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        io::FileLayout layout;
        layout.format = io::FileLayout::Format::EXR;
        layout.channels = 4;
        layout.float_samples = true;
        layout.file_bits = bits;
        std::vector<uint8_t> written[2];
        Frame read[2];
        // Index 0 holds the run on one thread and index 1 the run on six; each reads back the file
        // it wrote itself.
        for (int k = 0; k < 2; ++k) {
            io::WriteOptions options;
            options.threads = k == 0 ? 1 : 6;
            const std::string path = Path("t" + std::to_string(k) + ".exr");
            ASSERT_EQ(io::WriteImage(path, plate, layout, options), "");
            written[k] = Slurp(path);
            ASSERT_EQ(ReadOn(path, options.threads, &read[k]), "");
        }
        // Equal bytes mean that neither the order of the blocks nor their coding depends on which
        // thread finishes first.
        EXPECT_TRUE(written[0] == written[1]);
        EXPECT_TRUE(read[0].pixels == read[1].pixels);
        // Checking the six-thread frame is enough, since the line above compares it with the other
        // one.
        for (size_t i = 0; i < plate.pixels.size() / 4; ++i) {
            uint32_t want = SampleBits(i), got;
            if (bits == 16) {
                float v;
                std::memcpy(&v, &want, 4);
                const float back = io::HalfToFloat(io::FloatToHalf(v));
                std::memcpy(&want, &back, 4);
            }
            std::memcpy(&got, read[1].pixels.data() + i * 4, 4);
            ASSERT_EQ(got, want) << "sample " << i;
        }
    }
}

}  // namespace
