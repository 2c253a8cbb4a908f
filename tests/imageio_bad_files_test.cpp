// Bad and damaged files given to the image file library: each gives a
// one-line error naming the file, never a crash or a broken frame, and sizes
// are refused from the header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"
#include <filesystem>
#include <random>

namespace {

using namespace velliq::testio;

// ---------------------------------------------------------------------------
// Bad files: each gives a one-line error naming the file, and no crash.

fs::path BadCorpus() {
#ifdef VELLIQ_TEST_DATA
    return fs::path(VELLIQ_TEST_DATA) / "bad";
#else
    // `__FILE__` is the path the compiler was given, so if that path is relative, the corpus is
    // found only when the test runs from the directory it is relative to.
    return fs::path(__FILE__).parent_path() / "data" / "bad";
#endif
}

// One corpus file and the error it must give. The format is needed because a build without that
// codec gives another message for most of these files.
struct BadFile {
    const char* name;
    Format format;
    const char* keyword;  // part of the message that says what is wrong
};

// Each name with its dots turned to underscores becomes a test name, so names must stay distinct
// after that change. The .pgm and .ppm files count as PAM.
const BadFile kBadFiles[] = {
    {"empty.png", Format::PNG, "empty"},
    {"wrong_magic.png", Format::PNG, "unrecognised signature"},
    {"truncated.png", Format::PNG, "truncated"},
    {"corrupt_crc.png", Format::PNG, "corrupt"},
    {"corrupt_zlib.png", Format::PNG, "corrupt"},
    {"corrupt_rows.png", Format::PNG, "corrupt"},
    {"zero_size.png", Format::PNG, "zero-sized"},
    {"huge.png", Format::PNG, "too large"},
    {"corrupt_depth.png", Format::PNG, "corrupt"},
    {"empty.pam", Format::PAM, "empty"},
    {"wrong_magic.pam", Format::PAM, "unrecognised signature"},
    {"truncated.pam", Format::PAM, "truncated"},
    {"truncated_header.pam", Format::PAM, "truncated"},
    {"truncated.pgm", Format::PAM, "truncated"},
    {"corrupt_maxval.pam", Format::PAM, "corrupt"},
    {"corrupt_sample.pam", Format::PAM, "corrupt"},
    {"corrupt_header.pam", Format::PAM, "corrupt"},
    {"unsupported_depth.pam", Format::PAM, "unsupported"},
    {"zero_size.pam", Format::PAM, "zero-sized"},
    {"huge.pam", Format::PAM, "too large"},
    {"huge.ppm", Format::PAM, "too large"},
    {"empty.tif", Format::TIFF, "empty"},
    {"wrong_magic.tif", Format::TIFF, "unrecognised signature"},
    {"truncated.tif", Format::TIFF, "truncated"},
    {"truncated_header.tif", Format::TIFF, "truncated"},
    {"corrupt_strip.tif", Format::TIFF, "corrupt"},
    {"corrupt_ifd.tif", Format::TIFF, "corrupt"},
    {"zero_size.tif", Format::TIFF, "zero-sized"},
    {"huge.tif", Format::TIFF, "too large"},
    {"unsupported_double.tif", Format::TIFF, "unsupported"},
    {"unsupported_bits.tif", Format::TIFF, "unsupported"},
};

class ImageIoBadFiles : public ::testing::TestWithParam<BadFile> {};

// Reads each file into a frame that already holds a known pixel, so a reader that touches its
// output before it fails is noticed.
TEST_P(ImageIoBadFiles, GiveOneLineErrorAndLeaveTheFrameAlone) {
    const BadFile& bad = GetParam();
    const std::string path = (BadCorpus() / bad.name).string();
    ASSERT_TRUE(fs::exists(path)) << "missing corpus file " << path;
    // One 8-bit pixel takes four bytes, so the values set below fill the frame exactly.
    Frame frame = MakeFrame(1, 1, Depth::k8);
    frame.pixels = {1, 2, 3, 4};

    ::testing::internal::CaptureStderr();
    const std::string err = velliq::io::ReadImage(path, &frame);
    const std::string printed = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(OneLine(err)) << err;
    // `rfind` with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(err.rfind(path, 0), 0u) << err;
    // An empty file and a wrong signature are expected to be reported as such even when the format
    // is not built in. The other faults need the codec, so without it the message must say that
    // the format is not built in.
    const std::string keyword = (Supported(bad.format) || std::strcmp(bad.keyword, "empty") == 0 ||
                                 std::strstr(bad.keyword, "unrecognised") != nullptr)
                                    ? bad.keyword
                                    : "not built into this tool";
    // The search starts after the path because the file names contain the keywords:
    // "truncated.png" would otherwise satisfy "truncated" by its name alone.
    EXPECT_NE(err.find(keyword, path.size()), std::string::npos) << err;
    EXPECT_EQ(printed, "") << "libraries must not print";
    EXPECT_EQ(frame.width, 1);
    EXPECT_EQ(frame.pixels, (std::vector<uint8_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Corpus, ImageIoBadFiles, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                             std::string n = info.param.name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "empty.png" becomes "empty_png".
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(ImageIoBadPaths, MissingFilesAndFoldersAreErrors) {
    TempDir dir;
    // A file that does not exist, a folder, and an empty path. For the empty path the prefix check
    // below holds for any message, so the non-empty and one-line checks carry that case.
    const std::string kPaths[] = {dir.File("missing.png"), dir.path().string(), ""};
    for (const std::string& path : kPaths) {
        Frame frame;
        const std::string err = velliq::io::ReadImage(path, &frame);
        EXPECT_FALSE(err.empty()) << path;
        EXPECT_TRUE(OneLine(err)) << err;
        EXPECT_EQ(err.rfind(path, 0), 0u) << err;
    }
}

// Every cut of a valid file is refused (or, cut only inside the closing
// bytes a reader need not look at, reads the full image).
class ImageIoDamage : public ::testing::TestWithParam<Format> {
protected:
    // Writes one valid file and keeps its bytes for the tests to damage. A skip here also keeps
    // the test body from running.
    void SetUp() override {
        if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
        original_ = RandomFrame(6, 5, Depth::k16, 77);
        FileLayout layout = LayoutOf(GetParam(), 4, 16);
        layout.tiff_compression = 5;  // LZW: corrupt data hits the decoder too
        ASSERT_EQ(velliq::io::WriteImage(good_, original_, layout), "");
        bytes_ = Slurp(good_);
        ASSERT_FALSE(bytes_.empty());
    }
    // Bytes at the end that a reader may skip: PNG's IEND chunk, the TIFF
    // directory's next-directory offset.
    size_t Optional() const {
        // An IEND chunk has no data: 4 bytes of length, 4 of type and 4 of CRC make 12. The 0 for
        // PAM means that every cut must be refused.
        return GetParam() == Format::PNG ? 12 : GetParam() == Format::TIFF ? 4 : 0;
    }
    // Must stay declared before the two paths, since members are initialised in declaration order
    // and both paths are built from it.
    TempDir dir_;
    std::string good_ = dir_.File(std::string("good") + Extension(GetParam()));
    std::string cut_ = dir_.File(std::string("cut") + Extension(GetParam()));
    Frame original_;
    std::vector<uint8_t> bytes_;
};

TEST_P(ImageIoDamage, EveryTruncationIsRefused) {
    // Starts at the empty file and stops one byte short of the whole one.
    for (size_t n = 0; n < bytes_.size(); ++n) {
        Spit(cut_, std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + long(n)));
        Frame frame;
        const std::string err = velliq::io::ReadImage(cut_, &frame);
        // For a PNG of 500 bytes, cuts at 0 to 487 must fail. From 488 on, either an error or the
        // full original image is accepted.
        if (n + Optional() < bytes_.size()) {
            ASSERT_FALSE(err.empty()) << "cut at " << n << " of " << bytes_.size();
            ASSERT_TRUE(OneLine(err)) << err;
        } else if (err.empty()) {
            ASSERT_EQ(FrameDiff(frame, original_), "") << "cut at " << n;
        }
    }
}

TEST_P(ImageIoDamage, CorruptBytesNeverYieldABrokenFrame) {
    // A fixed seed makes the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (size_t pos = 0; pos < bytes_.size(); ++pos) {
        // Each byte is damaged twice, once with all eight bits inverted and once with a single
        // random bit. Neither mask is zero, so the byte does change.
        for (uint8_t flip : {uint8_t(0xFF), uint8_t(1u << (rng() % 8))}) {
            // A fresh copy each time, so that damage does not add up across positions.
            std::vector<uint8_t> bad = bytes_;
            bad[pos] ^= flip;
            Spit(cut_, bad);
            Frame frame;
            const std::string err = velliq::io::ReadImage(cut_, &frame);
            if (!err.empty()) {
                ASSERT_TRUE(OneLine(err)) << err;
                continue;
            }
            // Damage the format cannot notice (pixel bytes) still gives a whole frame.
            ASSERT_GT(frame.width, 0);
            ASSERT_GT(frame.height, 0);
            // Size and depth come from the frame just read, since damage to a header may change
            // them. This check must precede the sample loop, which relies on the buffer matching
            // the declared size.
            ASSERT_EQ(frame.pixels.size(), size_t(frame.width) * frame.height *
                                               velliq::io::FrameBytesPerPixel(frame.depth));
            for (size_t i = 0; i < size_t(frame.width) * frame.height; ++i)
                for (int s = 0; s < 4; ++s) ASSERT_LE(Px(frame, i, s), FrameMax(frame.depth));
        }
    }
}

// A format that is not built in is still listed, and `SetUp` reports it as skipped.
INSTANTIATE_TEST_SUITE_P(Formats, ImageIoDamage,
                         ::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(FormatName(info.param));
                         });

// ---------------------------------------------------------------------------
// Size limits are applied from the header, per bytes of frame memory.

TEST(ImageIoLimits, PixelAndSideLimits) {
    TempDir dir;
    // Every case reads a 64 x 32 image of 2048 pixels, so each limit is met exactly or missed by
    // one.
    const struct {
        int bits;
        uint64_t max_pixels;
        uint32_t max_side;
        bool ok;
    } kCases[] = {
        {8, 64 * 32, 64, true},       // exactly at both limits
        {8, 64 * 32 - 1, 64, false},  // one pixel over
        {8, 64 * 32, 63, false},      // width over
        {16, 64 * 32, 64, true},      // the depth does not count
        {16, 64 * 32 - 1, 64, false},
    };
    for (Format format : {Format::PNG, Format::PAM, Format::TIFF}) {
        if (!Supported(format)) continue;
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(c.bits) + "-bit, " +
                         std::to_string(c.max_pixels) + " pixels, side " +
                         std::to_string(c.max_side));
            // Cases of the same depth and format share a name, and each writes its file again
            // before reading it.
            const std::string path = dir.File(std::to_string(c.bits) + Extension(format));
            ASSERT_EQ(velliq::io::WriteImage(
                          path, RandomFrame(64, 32, c.bits == 8 ? Depth::k8 : Depth::k16, 3),
                          LayoutOf(format, 4, c.bits)),
                      "");
            velliq::io::ReadLimits limits;
            limits.max_pixels = c.max_pixels;
            limits.max_dimension = c.max_side;
            Frame frame;
            const std::string err = velliq::io::ReadImage(path, &frame, limits);
            if (c.ok) {
                EXPECT_EQ(err, "");
            } else {
                EXPECT_NE(err.find("too large"), std::string::npos) << err;
                // The message must name the limit that was broken. With 2048 pixels allowed only
                // the side can fail, so 63 is expected; otherwise it is the pixel limit, 2047.
                EXPECT_NE(
                    err.find(std::to_string(c.max_pixels == 64 * 32 ? c.max_side : c.max_pixels)),
                    std::string::npos)
                    << "names the limit: " << err;
            }
        }
    }
}

}  // namespace
