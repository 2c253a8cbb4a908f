// TIFF details in the image file library: compressions, planar
// configuration, tiles, byte order, and encoder failures.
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
// TIFF details: compressions, planar configuration, tiles, byte order.

#ifdef VELLIQ_IMAGEIO_TIFF
using TiffCase = std::tuple<uint16_t /*compression*/, bool /*planar*/, int /*bits*/>;

// Each case is one compression, planar setting and bit depth, unpacked from the parameter tuple
// before the test body runs. The fixture is built anew for each case, so the files in dir_ never
// meet those of another case.
class ImageIoTiffVariants : public ::testing::TestWithParam<TiffCase> {
protected:
    void SetUp() override {
        // std::tie assigns by position, so the members must stay in the order of TiffCase:
        // compression, planar, bits.
        std::tie(compression_, planar_, bits_) = GetParam();
        // Codecs such as ZSTD and LZMA are optional in a libtiff build. A skip raised in SetUp
        // also keeps the test body from running, so an absent codec shows as skipped and not
        // failed.
        if (!CodecAvailable(compression_))
            GTEST_SKIP() << "libtiff lacks compression " << compression_;
    }
    // The predictor used to write the input and then expected both in the layout read and in the
    // file written back. Only LZW and the two Deflate codes get horizontal differencing here; ZSTD
    // and LZMA run without it.
    uint16_t Predictor() const {
        return compression_ == COMPRESSION_LZW || compression_ == COMPRESSION_ADOBE_DEFLATE ||
                       compression_ == COMPRESSION_DEFLATE
                   ? PREDICTOR_HORIZONTAL
                   : PREDICTOR_NONE;
    }
    uint16_t compression_ = 0;
    bool planar_ = false;
    int bits_ = 8;
    TempDir dir_;
};

// Goes round in a full circle: an independent writer makes the input, ReadImage turns it into a
// frame, WriteImage stores that frame under the layout it was read with, and an independent reader
// checks the result. A mistake shared by the library's reader and writer therefore cannot cancel
// itself out.
TEST_P(ImageIoTiffVariants, ReadsAndWritesBackKeepingTheLayout) {
    const uint32_t max = bits_ == 16 ? 65535 : 255;
    for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const Raw raw = RandomRaw(23, 10, channels, max, 100u + channels);
        TiffShape shape;
        shape.compression = compression_;
        shape.planar = planar_;
        shape.predictor = Predictor();
        // Four channels carry associated alpha and two carry unassociated, so both kinds are
        // covered. One and three channels have no alpha, and the check on alpha_kind further down
        // leaves them out.
        shape.alpha_kind = channels == 4 ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        const std::string in = dir_.File("in" + std::to_string(channels) + ".tif");
        ASSERT_TRUE(WriteRawTiff(in, raw, shape));

        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(in, &frame), "");
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
        EXPECT_EQ(frame.layout.tiff_compression, compression_);
        // This holds for one channel too: the layout reports the planar setting of the input,
        // although the file written back from it is expected to be contiguous.
        EXPECT_EQ(frame.layout.tiff_planar, planar_);
        EXPECT_EQ(frame.layout.tiff_predictor, Predictor());

        const std::string out = dir_.File("out" + std::to_string(channels) + ".tif");
        ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
        TiffInfo info;
        ASSERT_TRUE(ReadRawTiff(out, &info));
        // 16-bit file values pass through the frame's 0..32768 and come back
        // rounded; 8-bit ones come back exactly.
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, channels, max)), "");
        if (bits_ == 8) {
            EXPECT_EQ(RawDiff(info.raw, raw), "");
        }
        EXPECT_EQ(info.compression, compression_);
        // With a single channel there is nothing to separate, so a planar layout is expected to
        // come out as contiguous. With two or more channels the setting must survive.
        EXPECT_EQ(info.planar,
                  planar_ && channels > 1 ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        EXPECT_EQ(info.predictor, Predictor());
        EXPECT_EQ(info.bps, bits_);
        EXPECT_EQ(info.photometric, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        if (channels == 2 || channels == 4) {
            EXPECT_EQ(info.alpha_kind, shape.alpha_kind);
        }
        EXPECT_EQ(info.directories, 1);
    }
}

// Seven compressions, two planar settings and two depths make 28 cases. The name is built from all
// three values, as in c5_planar_16bit for LZW, because gtest needs unique names of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Compressions, ImageIoTiffVariants,
    ::testing::Combine(::testing::Values(uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_LZW),
                                         uint16_t(COMPRESSION_ADOBE_DEFLATE),
                                         uint16_t(COMPRESSION_DEFLATE),
                                         uint16_t(COMPRESSION_PACKBITS), uint16_t(COMPRESSION_ZSTD),
                                         uint16_t(COMPRESSION_LZMA)),
                       ::testing::Bool(), ::testing::Values(8, 16)),
    [](const ::testing::TestParamInfo<TiffCase>& info) {
        return "c" + std::to_string(std::get<0>(info.param)) +
               (std::get<1>(info.param) ? "_planar_" : "_contig_") +
               std::to_string(std::get<2>(info.param)) + "bit";
    });

TEST(ImageIoTiff, ReadsTilesAndBigEndianFiles) {
    TempDir dir;
    const struct {
        const char* name;
        int channels;
        uint32_t max;
        TiffShape shape;
    } kCases[] = {
        {"tiled_rgba8", 4, 255, {COMPRESSION_NONE, false, PREDICTOR_NONE, 16, 0, 2, false}},
        {"tiled_planar_rgb16",
         3,
         65535,
         {COMPRESSION_LZW, true, PREDICTOR_HORIZONTAL, 16, 0, 2, false}},
        {"tiled_gray_alpha16_deflate",
         2,
         65535,
         {COMPRESSION_ADOBE_DEFLATE, false, PREDICTOR_NONE, 32, 0, 2, false}},
        {"big_endian_rgba16", 4, 65535, {COMPRESSION_NONE, false, PREDICTOR_NONE, 0, 4, 2, true}},
        {"big_endian_planar_gray16",
         1,
         65535,
         {COMPRESSION_PACKBITS, true, PREDICTOR_NONE, 0, 1, 2, true}},
    };
    // At 37 by 21 pixels, 16-pixel tiles form a grid of 3 by 2 whose last column and last row hold
    // only 5 real pixels; the 32-pixel case needs 2 by 1, with 21 of 32 rows filled. Padding that
    // leaked into the frame would show in FrameDiff.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Not a multiple of the tile size, so edge tiles carry padding.
        const Raw raw = RandomRaw(37, 21, c.channels, c.max, 55);
        const std::string path = dir.File(std::string(c.name) + ".tif");
        ASSERT_TRUE(WriteRawTiff(path, raw, c.shape));
        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
        EXPECT_EQ(frame.layout.tiff_planar, c.shape.planar);
    }
}

// The refusal must name the compression number, stay on one line and leave nothing in the
// directory, not even a temporary.
TEST(ImageIoTiff, CompressionsThatCannotBeWrittenAreRefusedUpFront) {
    TempDir dir;
    const Frame frame = RandomFrame(4, 4, Depth::k8, 1);
    for (uint16_t compression :
         {uint16_t(COMPRESSION_OJPEG), uint16_t(COMPRESSION_CCITTFAX4), uint16_t(12345)}) {
        FileLayout layout = LayoutOf(Format::TIFF, 3, 8);
        layout.tiff_compression = compression;
        const std::string path = dir.File("c" + std::to_string(compression) + ".tif");
        ::testing::internal::CaptureStderr();
        const std::string err = velliq::io::WriteImage(path, frame, layout);
        // Libtiff's default handlers print to stderr, so an empty capture shows that the error
        // reached the caller only through the returned string. Reading it also ends the capture,
        // which must happen before the next pass starts another.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(err.find("compression " + std::to_string(compression)), std::string::npos) << err;
        EXPECT_TRUE(OneLine(err)) << err;
    }
    EXPECT_TRUE(dir.Entries().empty());
}
#endif  // VELLIQ_IMAGEIO_TIFF

#ifdef VELLIQ_IMAGEIO_TIFF
// The encoder itself refuses part of the way through (JPEG cannot hold
// 16-bit samples): the temporary is removed and the target kept.
TEST(ImageIoTiff, EncoderFailureLeavesTargetAndNoTemporary) {
    // Without the JPEG codec the write would fail for lack of a codec, not from the encoder
    // refusing the samples, and the test would prove something else.
    if (!CodecAvailable(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff lacks JPEG";
    TempDir dir;
    const std::string target = dir.File("target.tif");
    // The old content need not be a TIFF; it only has to be recognisable byte for byte after the
    // failed write.
    const std::vector<uint8_t> original{'o', 'l', 'd'};
    Spit(target, original);
    FileLayout layout = LayoutOf(Format::TIFF, 3, 16);
    layout.tiff_compression = COMPRESSION_JPEG;
    ::testing::internal::CaptureStderr();
    const std::string err = velliq::io::WriteImage(target, RandomFrame(16, 16, Depth::k16, 1),
                                                   layout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(OneLine(err)) << err;
    EXPECT_EQ(Slurp(target), original);
    // Comparing the whole listing catches a leftover temporary under any name.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target.tif"});
}
#endif

}  // namespace
