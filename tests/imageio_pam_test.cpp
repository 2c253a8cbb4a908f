// Netpbm files (PAM, PGM, PPM) in the image file library.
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
// PAM details.

TEST(ImageIoPam, EveryMaxvalScalesBothWays) {
    // The values sit on both sides of two limits: 255 to 256, where samples grow from one byte to
    // two, and 32768 to 32769, where an exact round trip is no longer required.
    const uint32_t kMaxvals[] = {1,    2,    15,    100,   254,   255,  256,
                                 1000, 4095, 32767, 32768, 32769, 65535};
    TempDir dir;
    for (uint32_t maxval : kMaxvals) {
        SCOPED_TRACE("MAXVAL " + std::to_string(maxval));
        // One row holds each value from 0 to maxval exactly once, so no step of the scale goes
        // untested: maxval 2 gives three pixels, 0, 1 and 2. At 65535 the width is 65536, which is
        // why the counter and sizes need more than 16 bits.
        Raw raw{maxval + 1, 1, 1, maxval, {}};
        for (uint32_t v = 0; v <= maxval; ++v) raw.samples.push_back(v);
        const std::string path = dir.File("m" + std::to_string(maxval) + ".pam");
        WriteRawPam(path, raw, "", "GRAYSCALE");

        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(frame.depth, maxval <= 255 ? Depth::k8 : Depth::k16);
        EXPECT_EQ(frame.layout.pam_maxval, maxval);
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");

        const std::string out = dir.File("w" + std::to_string(maxval) + ".pam");
        // The layout filled in by the read carries the file's maxval, so the output is expected at
        // that same scale and not at a plain 255 or 65535. No samples are passed in options here,
        // so the values are checked against the frame's own.
        ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
        PamInfo info;
        ASSERT_TRUE(ReadRawPam(out, &info));
        EXPECT_EQ(info.raw.maxval, maxval);
        EXPECT_EQ(info.tupltype, "GRAYSCALE");
        // Up to 32768 the frame is at least as fine as the file, so every file
        // value comes back; above it values come back as the frame rounded them.
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, 1, maxval)), "");
        if (maxval <= 32768) {
            EXPECT_EQ(RawDiff(info.raw, raw), "");
        }
    }
}

TEST(ImageIoPam, HeaderCommentsTupleTypesAndDefaults) {
    TempDir dir;
    const Raw raw = RandomRaw(3, 2, 3, 255, 3);
    const struct {
        const char* name;
        std::string extra;     // lines after P7
        std::string tupltype;  // "" leaves TUPLTYPE out
        // A missing type is filled in from the channel count, so three channels give RGB, while a
        // name the library does not know has to come back unchanged.
        std::string written;   // TUPLTYPE the library writes back
    } kCases[] = {
        {"plain", "", "RGB", "RGB"},
        {"comments", "# made by hand\n\n   # indented comment\n", "RGB", "RGB"},
        {"no_tupltype", "", "", "RGB"},
        {"custom", "", "MY_COLOURS", "MY_COLOURS"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".pam");
        WriteRawPam(path, raw, c.extra, c.tupltype);
        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
        const std::string out = dir.File(std::string(c.name) + "_out.pam");
        ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
        PamInfo info;
        ASSERT_TRUE(ReadRawPam(out, &info));
        EXPECT_EQ(info.tupltype, c.written);
        EXPECT_EQ(RawDiff(info.raw, raw), "");
    }
    // A standard tuple type follows the channel count when the layout changes.
    Frame frame;
    // This is the file the "plain" case wrote in the loop above, so that case's name must stay in
    // the table.
    const std::string path = dir.File("plain.pam");
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    // Only the channel count changes in the copy. The file came in as RGB, which no longer fits
    // two channels, so the written type shows that it is chosen anew.
    FileLayout gray = frame.layout;
    gray.channels = 2;
    ASSERT_EQ(velliq::io::WriteImage(dir.File("gray.pam"), frame, gray), "");
    PamInfo info;
    ASSERT_TRUE(ReadRawPam(dir.File("gray.pam"), &info));
    EXPECT_EQ(info.tupltype, "GRAYSCALE_ALPHA");
}

TEST(ImageIoPam, ReadsPgmAndPpm) {
    TempDir dir;
    const struct {
        const char* name;
        const char* header;
        int channels;
        uint32_t maxval;
    } kCases[] = {
        {"gray.pgm", "P5\n# comment\n4 3\n255\n", 1, 255},
        {"gray16.pgm", "P5 4 3 65535\n", 1, 65535},
        {"rgb.ppm", "P6\n4\n3 # trailing comment\n255\n", 3, 255},
        {"rgb100.ppm", "P6 4 3 100\n", 3, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Width and height must match the "4 3" in each header; the 16-bit gray case, for
        // instance, needs 12 samples, or 24 bytes.
        const Raw raw = RandomRaw(4, 3, c.channels, c.maxval, 9);
        // The length from strlen leaves out the terminating zero. Samples must start right after
        // the single newline that ends the header, and one extra byte would shift them all.
        std::vector<uint8_t> bytes(c.header, c.header + std::strlen(c.header));
        for (uint32_t s : raw.samples) {
            // Above 255 a sample takes two bytes, high byte first: 0x1234 is stored as 0x12, 0x34.
            if (c.maxval > 255) bytes.push_back(uint8_t(s >> 8));
            bytes.push_back(uint8_t(s));
        }
        Spit(dir.File(c.name), bytes);
        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(dir.File(c.name), &frame), "");
        EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
        EXPECT_EQ(frame.layout.format, c.channels == 1 ? Format::PGM : Format::PPM);
        EXPECT_EQ(frame.layout.channels, c.channels);
        EXPECT_EQ(frame.layout.pam_maxval, c.maxval);

        // Written back in the format it came in, with the same samples.
        const std::string again = dir.File(std::string("again-") + c.name);
        // The 65535 case lies above the range where a frame alone gives every file value back, so
        // the exact comparison below relies on these samples. Options hold only a pointer to them,
        // so they must outlive the write.
        const velliq::io::Samples samples = velliq::io::SamplesToWrite(frame, frame);
        velliq::io::WriteOptions options;
        options.samples = &samples;
        ASSERT_EQ(velliq::io::WriteImage(again, frame, frame.layout, options), "");
        PamInfo info;
        ASSERT_TRUE(ReadRawPam(again, &info));
        EXPECT_EQ(info.magic, c.channels == 1 ? "P5" : "P6");
        EXPECT_EQ(RawDiff(info.raw, raw), "");
    }
}

// PPM and PGM written at 8 and 16 bits, read back by the independent reader;
// a gray frame fills PPM's three channels.
TEST(ImageIoPnm, WritesPpmAndPgmAtBothDepths) {
    TempDir dir;
    const struct {
        Format format;
        int frame_channels;  // the layout's channels
        int bits;
        int file_channels;
    } kCases[] = {
        {Format::PPM, 3, 8, 3}, {Format::PPM, 3, 16, 3}, {Format::PPM, 1, 8, 3},
        {Format::PGM, 1, 8, 1}, {Format::PGM, 1, 16, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " from " +
                     std::to_string(c.frame_channels) + " channels, " + std::to_string(c.bits) +
                     " bits");
        const Depth depth = c.bits == 8 ? Depth::k8 : Depth::k16;
        // The frame is first reduced to the channels being written. Otherwise the final comparison
        // would report the colour or alpha that the file was never meant to hold.
        const Frame frame = AfterChannels(RandomFrame(7, 5, depth, 3u * c.bits), c.frame_channels);
        FileLayout layout = LayoutOf(c.format, c.frame_channels, c.bits);
        layout.pam_maxval = c.bits == 8 ? 255 : 65535;
        // The first and third cases are both 8-bit PPM and share a path, so the later write also
        // replaces an existing file.
        const std::string path = dir.File("w" + std::to_string(c.bits) + Extension(c.format));
        ASSERT_EQ(velliq::io::WriteImage(path, frame, layout), "");
        PamInfo info;
        ASSERT_TRUE(ReadRawPam(path, &info));
        EXPECT_EQ(info.magic, c.format == Format::PGM ? "P5" : "P6");
        // The expected samples use the file's channel count, not the layout's: a gray frame in a
        // PPM is compared as three samples per pixel.
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, c.file_channels, layout.pam_maxval)), "");
        Frame back;
        ASSERT_EQ(velliq::io::ReadImage(path, &back), "");
        EXPECT_EQ(FrameDiff(back, frame), "");
    }
}

// Channels the format cannot hold are refused before anything is created,
// naming what would be lost.
TEST(ImageIoPnm, ChannelsTheFormatCannotHoldAreRefused) {
    TempDir dir;
    const struct {
        Format format;
        int channels;
        // Four channels in a PGM would lose both colour and alpha; the message is expected to name
        // the alpha.
        const char* says;
    } kCases[] = {
        {Format::PPM, 4, "keep its alpha"},  {Format::PPM, 2, "keep its alpha"},
        {Format::PGM, 3, "keep its colour"}, {Format::PGM, 4, "keep its alpha"},
        {Format::PGM, 2, "keep its alpha"},
    };
    const Frame frame = RandomFrame(3, 3, Depth::k8, 4);
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " " + std::to_string(c.channels));
        const std::string path = dir.File(std::string("x") + Extension(c.format));
        const std::string err = velliq::io::WriteImage(path, frame,
                                                       LayoutOf(c.format, c.channels, 8));
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with the path.
        EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_TRUE(OneLine(err));
        // The directory is checked after each case, so a leftover output or temporary file is
        // reported under the case that made it.
        EXPECT_TRUE(dir.Entries().empty());
    }
}

}  // namespace
