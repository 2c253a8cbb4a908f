// Tests of the image file library used by the command-line tools: the
// conversion rule, format names, every format x layout x depth against an
// independent reader and writer, 16-bit values and channel reduction.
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
#include <optional>

namespace {

using namespace velliq::testio;

// ---------------------------------------------------------------------------
// Conversion rule and file names.

TEST(ImageIoScaling, RescaleSampleRoundsToNearest) {
    // Both directions used for 16-bit files, plus the 8-bit <-> 16-bit pairs.
    const std::pair<uint32_t, uint32_t> kPairs[] = {{65535, 32768}, {32768, 65535}, {255, 32768},
                                                    {32768, 255},   {255, 65535},   {1000, 255}};
    // Each pair is checked for its whole source range, against the test support's own Scale(), so
    // a rounding slip at a single value is caught.
    for (const auto& [from, to] : kPairs) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        for (uint32_t v = 0; v <= from; ++v)
            ASSERT_EQ(velliq::io::RescaleSample(v, from, to), Scale(v, from, to)) << "v=" << v;
    }
}

// This holds because a file step is about half a frame step: 1 becomes 1.99997, stored as 2, and 2
// comes back as 1.00002, read as 1. The rounding error in the file is too small to reach the next
// frame value.
TEST(ImageIoScaling, FrameValuesSurviveSixteenBitFileValues) {
    // frame -> 16-bit file -> frame is the identity for every frame value, and
    // distinct frame values get distinct file values.
    uint32_t previous = 0;
    for (uint32_t v = 0; v <= 32768; ++v) {
        const uint32_t file = velliq::io::RescaleSample(v, 32768, 65535);
        // Zero has no predecessor: it maps to 0, which is not greater than the initial `previous`.
        if (v > 0) {
            ASSERT_GT(file, previous);
        }
        previous = file;
        ASSERT_EQ(velliq::io::RescaleSample(file, 65535, 32768), v);
    }
    // The ends of both ranges must meet exactly, so that full white or opaque stays full in either
    // direction.
    EXPECT_EQ(velliq::io::RescaleSample(32768, 32768, 65535), 65535u);
    EXPECT_EQ(velliq::io::RescaleSample(65535, 65535, 32768), 32768u);
}

// The rule these cases pin down: only the text after the file name's last dot counts, in any case,
// and it must match as a whole. Hence "x.png.bak" and "x.tiff2" give nothing, and the dot in
// "dir.png/file" belongs to the directory.
TEST(ImageIoFormat, FormatFromExtension) {
    const struct {
        const char* path;
        std::optional<Format> want;
    } kCases[] = {
        {"a.png", Format::PNG},         {"DIR/B.PNG", Format::PNG},
        {"x.Pam", Format::PAM},         {"c:\\img\\x.tif", Format::TIFF},
        {"x.TIFF", Format::TIFF},       {"x.jpg", Format::JPEG},
        {"png", std::nullopt},          {"x.png.bak", std::nullopt},
        {"dir.png/file", std::nullopt}, {"x.", std::nullopt},
        {"x.tiff2", std::nullopt},      {"y.ppm", Format::PPM},
        {"y.PGM", Format::PGM},         {"y.JPEG", Format::JPEG},
        {"z.webp", Format::WEBP},       {"x.jpe", std::nullopt},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(velliq::io::FormatFromExtension(c.path), c.want) << c.path;
}

TEST(ImageIoFormat, FormatNamesForTheFormatOption) {
    // A short name has to serve twice, as a format name and as a file extension, and both lookups
    // must lead back to the same format.
    for (Format f : {Format::PNG, Format::PAM, Format::TIFF, Format::PPM, Format::PGM, Format::JPEG,
                     Format::WEBP}) {
        const char* name = velliq::io::FormatShortName(f);
        EXPECT_EQ(velliq::io::FormatFromName(name), f) << name;
        EXPECT_EQ(velliq::io::FormatFromExtension(std::string("a.") + name), f) << name;
    }
    EXPECT_EQ(velliq::io::FormatFromName("TIFF"), Format::TIFF);
    // An unknown or empty name yields no format rather than a default, so the caller can tell it
    // from a valid choice.
    EXPECT_EQ(velliq::io::FormatFromName("gif"), std::nullopt);
    EXPECT_EQ(velliq::io::FormatFromName(""), std::nullopt);
}

// ---------------------------------------------------------------------------
// Every format x layout x depth: reading files made elsewhere, writing files
// read elsewhere, and the round trip through the library alone.

using LayoutCase = std::tuple<Format, int /*channels*/, int /*bits*/>;

// Runs its tests once for each format, channel count and bit depth. GoogleTest builds a new
// fixture object for each test, so each has its own `dir_` and the fixed file names do not
// collide.
class ImageIoLayouts : public ::testing::TestWithParam<LayoutCase> {
protected:
    void SetUp() override {
        // The parameter is unpacked before the skip check, which needs `format_`; the members hold
        // only placeholders until then.
        std::tie(format_, channels_, bits_) = GetParam();
        if (!Supported(format_)) GTEST_SKIP() << FormatName(format_) << " is not built in";
    }
    uint32_t FileMax() const {
        // A 16-bit PAM uses 32768, the frame's own maximum, so its samples need no conversion;
        // 16-bit PNG and TIFF use the full 65535, and 8-bit files 255.
        return format_ == Format::PAM && bits_ == 16 ? 32768u : bits_ == 16 ? 65535u : 255u;
    }
    Format format_ = Format::PAM;
    int channels_ = 0, bits_ = 0;
    TempDir dir_;
};

// The library's reader is tested alone here: the file comes from the independent writer, and the
// expected frame is computed from the same raw samples, so an error shared by the library's writer
// and reader cannot hide.
TEST_P(ImageIoLayouts, ReadsFileWrittenElsewhere) {
    const std::string path = dir_.File(std::string("in") + Extension(format_));
    const Raw raw = RandomRaw(13, 7, channels_, FileMax(), 11u * channels_ + bits_);
    ASSERT_TRUE(WriteForeign(format_, path, raw));
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    EXPECT_EQ(frame.layout.format, format_);
    EXPECT_EQ(frame.layout.channels, channels_);
    EXPECT_EQ(frame.layout.file_bits, bits_);
    if (format_ == Format::PAM) {
        // Only PAM states its maximum in the file, and the layout has to carry it for a later
        // write to use the same range.
        EXPECT_EQ(frame.layout.pam_maxval, FileMax());
    }
}

// The mirror of the reading test: the library writes and the independent reader checks the
// samples, so the library's reader plays no part in the result.
TEST_P(ImageIoLayouts, WritesFileReadElsewhere) {
    const std::string path = dir_.File(std::string("out") + Extension(format_));
    const Frame frame = RandomFrame(17, 5, bits_ == 8 ? Depth::k8 : Depth::k16,
                                    7u * channels_ + bits_);
    ASSERT_EQ(velliq::io::WriteImage(path, frame, LayoutOf(format_, channels_, bits_)), "");
    Raw raw;
    ASSERT_TRUE(ReadForeign(format_, path, &raw));
    EXPECT_EQ(raw.maxval, FileMax());
    EXPECT_EQ(RawDiff(raw, RawFromFrame(frame, channels_, FileMax())), "");
}

TEST_P(ImageIoLayouts, RoundTripKeepsValuesAndLayout) {
    const std::string path = dir_.File(std::string("trip") + Extension(format_));
    const Depth depth = bits_ == 8 ? Depth::k8 : Depth::k16;
    const Frame frame = RandomFrame(31, 9, depth, 5u * channels_ + bits_);
    const FileLayout layout = LayoutOf(format_, channels_, bits_);
    ASSERT_EQ(velliq::io::WriteImage(path, frame, layout), "");
    Frame back;
    ASSERT_EQ(velliq::io::ReadImage(path, &back), "");
    // Below four channels the file cannot hold the whole frame, so the result is compared with
    // what the channel count leaves of it, not with `frame` itself.
    EXPECT_EQ(FrameDiff(back, AfterChannels(frame, channels_)), "");
    EXPECT_EQ(back.layout.format, format_);
    EXPECT_EQ(back.layout.channels, channels_);
    EXPECT_EQ(back.layout.file_bits, bits_);

    // Writing again with the layout that was read gives the same file.
    const std::string again = dir_.File(std::string("again") + Extension(format_));
    ASSERT_EQ(velliq::io::WriteImage(again, back, back.layout), "");
    // The second write starts from values that have already been reduced and rounded once. Equal
    // files show that a further pass changes nothing, neither samples nor layout.
    EXPECT_EQ(Slurp(again), Slurp(path));
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, ImageIoLayouts,
    ::testing::Combine(::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                       ::testing::Values(1, 2, 3, 4), ::testing::Values(8, 16)),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names and needs each to
        // be unique, so all three parts go in.
        return std::string(FormatName(std::get<0>(info.param))) + "_" +
               std::to_string(std::get<1>(info.param)) + "ch_" +
               std::to_string(std::get<2>(info.param)) + "bit";
    });

// ---------------------------------------------------------------------------
// 16-bit values: every frame value survives a 16-bit file, and every 16-bit
// file value reads as the rounded frame value.

class ImageIoSixteenBit : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
    }
    TempDir dir_;
};

TEST_P(ImageIoSixteenBit, EveryFrameValueSurvivesAFile) {
    // One row holding every value 0..32768 in each channel, channels shifted
    // against each other so a channel mix-up shows.
    const int32_t n = 32769;
    // The width is 32769 because the range includes both 0 and 32768.
    Frame frame = MakeFrame(n, 1, Depth::k16);
    for (int32_t v = 0; v < n; ++v) {
        SetPx(&frame, size_t(v), 0, uint32_t(v));
        SetPx(&frame, size_t(v), 1, uint32_t(n - 1 - v));
        // 7919 and 32769 share no factor, so this is a reordering that still holds every value
        // once. The largest product, 32768 * 7919, is about 259 million and fits in 32 bits.
        SetPx(&frame, size_t(v), 2, uint32_t((v * 7919) % n));
        SetPx(&frame, size_t(v), 3, uint32_t((v + 12345) % n));
    }
    FileLayout layout = LayoutOf(GetParam(), 4, 16);
    // Sets the full 16-bit range, so PAM goes through the same conversion as PNG and TIFF instead
    // of storing frame values as they are.
    if (GetParam() == Format::PAM) layout.pam_maxval = 65535;
    const std::string path = dir_.File(std::string("all") + Extension(GetParam()));
    ASSERT_EQ(velliq::io::WriteImage(path, frame, layout), "");

    Raw raw;
    ASSERT_TRUE(ReadForeign(GetParam(), path, &raw));
    // The file is checked on its own before it is read back; otherwise a mistake made in writing
    // and undone in reading would pass.
    EXPECT_EQ(RawDiff(raw, RawFromFrame(frame, 4, 65535)), "");

    Frame back;
    ASSERT_EQ(velliq::io::ReadImage(path, &back), "");
    EXPECT_EQ(FrameDiff(back, frame), "");
}

TEST_P(ImageIoSixteenBit, EveryFileValueReadsRounded) {
    // A gray and alpha image one row high, with the two channels running in opposite directions so
    // that swapping them shows.
    Raw raw{65536, 1, 2, 65535, {}};
    for (uint32_t v = 0; v < 65536; ++v) {
        raw.samples.push_back(v);
        raw.samples.push_back(65535 - v);
    }
    const std::string path = dir_.File(std::string("file") + Extension(GetParam()));
    ASSERT_TRUE(WriteForeign(GetParam(), path, raw));
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    ASSERT_EQ(frame.depth, Depth::k16);
    // Reading has to merge values here, since 65536 file values meet 32769 frame values: 1 and 2
    // scale to 0.50001 and 1.00002, and both read as 1.
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    // Slot 1 is red, which a gray file fills with its gray value; the two ends are stated as plain
    // numbers, independent of the support code's conversion.
    EXPECT_EQ(Px(frame, 0, 1), 0u);
    EXPECT_EQ(Px(frame, 65535, 1), 32768u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoSixteenBit,
                         ::testing::Values(Format::PNG, Format::TIFF, Format::PAM),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(FormatName(info.param));
                         });

// Gray and RGB files are made from the frame's red channel / drop alpha.
TEST(ImageIoChannels, FewerChannelsTakeRedAndDropAlpha) {
    TempDir dir;
    Frame frame = MakeFrame(2, 1, Depth::k8);
    // Slots run alpha, red, green, blue, so the first pixel has alpha 10 and red 200. The four
    // values differ within each pixel, so a wrong slot cannot go unnoticed.
    const uint32_t kArgb[2][4] = {{10, 200, 50, 60}, {255, 1, 2, 3}};
    for (size_t i = 0; i < 2; ++i)
        for (int s = 0; s < 4; ++s) SetPx(&frame, i, s, kArgb[i][s]);
    // Gray is the red value itself, not a weighted mix: the first pixel gives 200 whatever its
    // green and blue. Alpha moves from first in the frame to last in the file, and dropping it
    // leaves the colours as they were, even at alpha 10.
    const struct {
        int channels;
        std::vector<uint32_t> samples;
    } kCases[] = {{1, {200, 1}},
                  {2, {200, 10, 1, 255}},
                  {3, {200, 50, 60, 1, 2, 3}},
                  {4, {200, 50, 60, 10, 1, 2, 3, 255}}};
    for (Format format : {Format::PNG, Format::PAM, Format::TIFF}) {
        // Moves on rather than skipping the test, so the formats that are built in still get
        // checked.
        if (!Supported(format)) continue;
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(c.channels) +
                         " channels");
            const std::string path = dir.File("ch" + std::to_string(c.channels) +
                                              Extension(format));
            ASSERT_EQ(velliq::io::WriteImage(path, frame, LayoutOf(format, c.channels, 8)), "");
            Raw raw;
            ASSERT_TRUE(ReadForeign(format, path, &raw));
            EXPECT_EQ(raw.samples, c.samples);
        }
    }
}

#if !defined(VELLIQ_IMAGEIO_PNG) || !defined(VELLIQ_IMAGEIO_TIFF)
// Compiled only when PNG or TIFF support is left out; the loop passes over whichever of the two is
// present.
TEST(ImageIoBuild, MissingFormatsSayTheyAreNotBuiltIn) {
    TempDir dir;
    for (Format format : {Format::PNG, Format::TIFF}) {
        if (Supported(format)) continue;
        const std::string err = velliq::io::WriteImage(
            dir.File(std::string("x") + Extension(format)), RandomFrame(2, 2, Depth::k8, 1),
            LayoutOf(format, 4, 8));
        // Searches for the phrase instead of comparing the whole message, so other text may stand
        // around it.
        EXPECT_NE(
            err.find(std::string(FormatName(format)) + " support is not built into this tool"),
            std::string::npos)
            << err;
    }
    // The refusal has to come before the output file is created, or a failed write would leave an
    // empty file behind.
    EXPECT_TRUE(dir.Entries().empty());
}
#endif

}  // namespace
