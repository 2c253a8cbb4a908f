// Float TIFF pages (32-bit float and 16-bit half) written in strips of many
// rows on many threads: every compression libtiff encodes here, predictors
// none, horizontal and floating point, every channel count, planar and
// contiguous, widths whose strips end short, read from strip and tile
// inputs. Each file decodes, in libtiff itself, to the samples a file that
// libtiff wrote on its own (one thread, row by row) decodes to; a refused
// allocation or a failing write leaves the old output and no temporary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io.h"
#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"

#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>

#include "imageio/tiff_parallel.h"
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using namespace velliq::testio;
namespace io = velliq::io;

// Sample i of a plate (chunky order): NaN with a payload, both
// infinities, both zeros, a denormal and a large value among ordinary
// values above and below 1.
uint32_t SampleBits(size_t i) {
    static const uint32_t kSpecial[] = {0x7FC00001u, 0xFF800000u, 0x7F800000u, 0x80000000u,
                                        0x00000000u, 0x00000003u, 0x7F000000u};
    if (i % 13 == 5) return kSpecial[(i / 13) % 7];
    // Smooth on the left half (which the predictors like), noise on the right.
    const size_t x = (i / 4) % 977;
    const float v = x < 480 ? float(x) / 64.0f - 2.0f
                            : float((i * 2654435761u) % 100000u) / 25000.0f - 1.0f;
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

struct Shape {
    int bits = 32, channels = 3;
    uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    bool planar = false;
    uint32_t tile = 0;            // tile side; 0 for strips
    uint32_t rows_per_strip = 1;  // of strip files
};

std::string Name(const Shape& s) {
    return std::to_string(s.bits) + "-bit " + std::to_string(s.channels) + "ch compression " +
           std::to_string(s.compression) + " predictor " + std::to_string(s.predictor) +
           (s.planar ? " planar" : "") +
           (s.tile ? " tiles " + std::to_string(s.tile)
                   : " rows a strip " + std::to_string(s.rows_per_strip));
}

// The file libtiff writes on its own, row by row (or tile by tile), from
// the plate's samples.
bool WriteWithLibtiff(const std::string& path, uint32_t w, uint32_t h, const Shape& s) {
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
    if (s.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    if (spp == 2 || spp == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const size_t bytes = size_t(s.bits / 8);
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
    const int planes = s.planar ? spp : 1;
    const int per_block = s.planar ? 1 : spp;
    bool ok = true;
    if (s.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
        std::vector<uint8_t> buf(size_t(s.tile) * s.tile * per_block * bytes);
        for (int p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < h; ty += s.tile)
                for (uint32_t tx = 0; tx < w; tx += s.tile) {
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
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < per_block; ++c)
                        sample(x, y, s.planar ? p : c,
                               row.data() + (size_t(x) * per_block + c) * bytes);
                ok = ok && TIFFWriteScanline(tif, row.data(), y, uint16_t(p)) >= 0;
            }
    }
    TIFFClose(tif);
    return ok;
}

// What libtiff decodes a file to: its fields and every sample's bits in
// chunky order (strip files only).
struct Decoded {
    uint16_t bits = 0, spp = 0, planar = 0, compression = 0, predictor = 0, format = 0;
    uint32_t rows_per_strip = 0;
    std::vector<uint8_t> samples;
};

bool DecodeWithLibtiff(const std::string& path, Decoded* d) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d->bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d->spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d->compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d->format);
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &d->predictor)) d->predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d->rows_per_strip);
    const bool ok_shape = !TIFFIsTiled(tif);
    const size_t bytes = d->bits / 8, spp = d->spp;
    const bool planar = d->planar == PLANARCONFIG_SEPARATE;
    d->samples.assign(size_t(w) * h * spp * bytes, 0);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize64(tif)));
    bool ok = ok_shape;
    for (size_t p = 0; ok && p < (planar ? spp : 1); ++p)
        for (uint32_t y = 0; ok && y < h; ++y) {
            ok = TIFFReadScanline(tif, row.data(), y, uint16_t(p)) >= 0;
            for (uint32_t x = 0; ok && x < w; ++x)
                for (size_t c = 0; c < (planar ? 1 : spp); ++c)
                    std::memcpy(
                        d->samples.data() + ((size_t(y) * w + x) * spp + (planar ? p : c)) * bytes,
                        row.data() + (size_t(x) * (planar ? 1 : spp) + c) * bytes, bytes);
        }
    TIFFClose(tif);
    return ok;
}

std::vector<uint16_t> Compressions() {
    std::vector<uint16_t> out = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW,
                                 COMPRESSION_ADOBE_DEFLATE, COMPRESSION_DEFLATE};
#ifdef COMPRESSION_ZSTD
    if (CodecAvailable(COMPRESSION_ZSTD)) out.push_back(COMPRESSION_ZSTD);  // on one thread
#endif
#ifdef COMPRESSION_LZMA
    if (CodecAvailable(COMPRESSION_LZMA)) out.push_back(COMPRESSION_LZMA);
#endif
    return out;
}

bool TakesPredictor(uint16_t c) { return c != COMPRESSION_NONE && c != COMPRESSION_PACKBITS; }

// A float TIFF read (from strips or tiles) and written back in its own
// layout, on one thread and on six: the same bytes, in strips of many rows
// with a short last one, with the input's compression and predictor, and
// libtiff decodes them to the samples of the file it wrote on its own.
TEST(FloatTiffWrite, EveryCodingRoundTripsBitForBitOnAnyThreadCount) {
    TempDir dir;
    // 601 RGBA floats are 9.4 KiB a row: strips of 27 rows, the last of
    // 131 rows 23 long; narrower samples make longer strips, short at the
    // end too, or (one half a pixel) one strip of every row.
    const uint32_t w = 601, h = 131;
    for (int bits : {16, 32})
        for (int channels : {1, 2, 3, 4})
            for (uint16_t compression : Compressions())
                for (uint16_t predictor :
                     {PREDICTOR_NONE, PREDICTOR_HORIZONTAL, PREDICTOR_FLOATINGPOINT})
                    for (bool planar : {false, true})
                        for (uint32_t tile : {0u, 48u}) {
                            if (predictor != PREDICTOR_NONE && !TakesPredictor(compression))
                                continue;
                            // The codecs coded on one thread (slow ones) once a
                            // depth and channel count.
                            if (compression > COMPRESSION_ADOBE_DEFLATE &&
                                compression != COMPRESSION_DEFLATE &&
                                (predictor != PREDICTOR_FLOATINGPOINT || planar))
                                continue;
                            // Tiles once per depth and channel count: enough to
                            // show a tiled input comes out in strips.
                            if (tile != 0 && (compression != COMPRESSION_ADOBE_DEFLATE ||
                                              predictor == PREDICTOR_HORIZONTAL))
                                continue;
                            Shape s;
                            s.bits = bits;
                            s.channels = channels;
                            s.compression = compression;
                            s.predictor = predictor;
                            s.planar = planar;
                            s.tile = tile;
                            SCOPED_TRACE(Name(s));
                            const std::string in = dir.File("in.tif");
                            ASSERT_TRUE(WriteWithLibtiff(in, w, h, s));
                            Shape one_thread = s;
                            one_thread.tile = 0;
                            const std::string ref = dir.File("ref.tif");
                            ASSERT_TRUE(WriteWithLibtiff(ref, w, h, one_thread));
                            Decoded want;
                            ASSERT_TRUE(DecodeWithLibtiff(ref, &want));

                            io::Frame frame;
                            ASSERT_EQ(io::ReadImage(in, &frame), "");
                            ASSERT_EQ(frame.depth, io::Depth::kFloat);
                            std::vector<uint8_t> first;
                            for (int threads : {1, 6}) {
                                io::WriteOptions options;
                                options.threads = threads;
                                const std::string out = dir.File("out.tif");
                                ASSERT_EQ(io::WriteImage(out, frame, frame.layout, options), "");
                                if (threads == 6) {
                                    EXPECT_TRUE(Slurp(out) == first) << "the same bytes";
                                    continue;
                                }
                                first = Slurp(out);
                                Decoded got;
                                ASSERT_TRUE(DecodeWithLibtiff(out, &got));
                                EXPECT_EQ(got.bits, bits);
                                EXPECT_EQ(got.format, SAMPLEFORMAT_IEEEFP);
                                EXPECT_EQ(got.compression, compression);
                                EXPECT_EQ(got.predictor, predictor);
                                EXPECT_EQ(got.planar, planar && channels > 1 ? PLANARCONFIG_SEPARATE
                                                                             : PLANARCONFIG_CONTIG);
                                EXPECT_GT(got.rows_per_strip, 1u);
                                EXPECT_TRUE(got.rows_per_strip >= h || h % got.rows_per_strip != 0)
                                    << "a short last strip";
                                ASSERT_TRUE(got.samples == want.samples);
                            }
                        }
}

// Threads write a file whose frame and settings come from the test: the
// target (an older file) and the folder, after a write that failed.
class FloatTiffWriteFailure : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = dir_.File("out.tif");
        Spit(target_, old_);
        frame_.width = 300;
        frame_.height = 240;
        frame_.depth = io::Depth::kFloat;
        frame_.pixels.resize(size_t(frame_.width) * frame_.height * 16);
        for (size_t i = 0; i < frame_.pixels.size() / 4; ++i) {
            const uint32_t b = SampleBits(i);
            std::memcpy(frame_.pixels.data() + 4 * i, &b, 4);
        }
        layout_.format = io::FileLayout::Format::TIFF;
        layout_.channels = 4;
        layout_.file_bits = 32;
        layout_.float_samples = true;
        layout_.tiff_compression = COMPRESSION_ADOBE_DEFLATE;
        layout_.tiff_predictor = PREDICTOR_FLOATINGPOINT;
    }
    void TearDown() override { io::detail::SetTiffWriteFaultsForTesting(-1); }
    void ExpectOldOutputAlone() {
        EXPECT_TRUE(Slurp(target_) == old_);
        EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"out.tif"});
    }

    TempDir dir_;
    std::string target_;
    io::Frame frame_;
    io::FileLayout layout_;
    const std::vector<uint8_t> old_{'o', 'l', 'd'};
};

TEST_F(FloatTiffWriteFailure, ARefusedStripAllocationLeavesTheOldOutput) {
    // 300 RGBA floats a row: strips of 54 rows, five of them (three of
    // halves): the first, one in the middle and the last fail.
    for (int64_t strip : {0, 1, 2})
        for (int bits : {16, 32})
            for (int threads : {1, 6}) {
                SCOPED_TRACE("strip " + std::to_string(strip) + ", " + std::to_string(bits) +
                             "-bit, " + std::to_string(threads) + " threads");
                io::detail::SetTiffWriteFaultsForTesting(strip);
                io::FileLayout layout = layout_;
                layout.file_bits = bits;
                io::WriteOptions options;
                options.threads = threads;
                const std::string err = io::WriteImage(target_, frame_, layout, options);
                EXPECT_NE(err.find("not enough memory"), std::string::npos) << err;
                EXPECT_TRUE(OneLine(err)) << err;
                ExpectOldOutputAlone();
            }
    io::detail::SetTiffWriteFaultsForTesting(-1);
    ASSERT_EQ(io::WriteImage(target_, frame_, layout_), "");
    io::Frame back;
    ASSERT_EQ(io::ReadImage(target_, &back), "");
    EXPECT_TRUE(back.pixels == frame_.pixels);
}

#if !defined(_WIN32) && GTEST_HAS_DEATH_TEST
// In a child limited to files of 16 KiB: the strips' writes fail part of
// the way, as on a full disk.
[[noreturn]] void WriteWithFileSizeLimit(const std::string& path, const io::Frame& frame,
                                         const io::FileLayout& layout, int threads) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 16384;
    setrlimit(RLIMIT_FSIZE, &limit);
    io::WriteOptions options;
    options.threads = threads;
    const std::string err = io::WriteImage(path, frame, layout, options);
    std::fprintf(stderr, "%s\n", err.c_str());
    std::_Exit(!err.empty() && OneLine(err) && err.rfind(path, 0) == 0 ? 0 : 1);
}

TEST_F(FloatTiffWriteFailure, AFailingWriteLeavesTheOldOutput) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE})
        for (int threads : {1, 6}) {
            SCOPED_TRACE("compression " + std::to_string(compression) + ", " +
                         std::to_string(threads) + " threads");
            io::FileLayout layout = layout_;
            layout.tiff_compression = compression;
            if (compression == COMPRESSION_NONE) layout.tiff_predictor = PREDICTOR_NONE;
            EXPECT_EXIT(WriteWithFileSizeLimit(target_, frame_, layout, threads),
                        ::testing::ExitedWithCode(0), "");
            ExpectOldOutputAlone();
        }
}
#endif

}  // namespace

#endif  // VELLIQ_IMAGEIO_TIFF
