// Float files: OpenEXR (made here with the OpenEXR library, read back with
// it), PFM and float TIFF, through the image library and velliq-render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io.h"
#include "vxhost/locate.h"

#ifdef VELLIQ_IMAGEIO_EXR
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#endif

namespace fs = std::filesystem;
namespace io = velliq::io;
using io::Depth;
using io::FileLayout;
using io::Frame;

namespace {

// Checks that float samples pass through files and through velliq-render without losing a bit, and
// that bad files give a one-line error. FloatFrame builds frames with awkward values, WriteImage
// and ReadImage carry them through PFM, TIFF, OpenEXR, PNG or PAM, and Bits compares the results
// as bit patterns. For OpenEXR, ExrFixture and ReadBack use the OpenEXR library directly, so the
// image library is not checked against itself. Float frames hold four 4-byte slots per pixel:
// alpha, red, green, blue. Each test has its own temporary folder, made in SetUp and removed in
// TearDown.
class FloatFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The name of the running test goes into the folder name, which keeps different tests
        // apart even if std::rand returns the same number in each process.
        dir_ = fs::temp_directory_path() /
               ("velliq-float-" + std::to_string(std::rand()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error_code the removal cannot throw, so leftovers in the temporary folder do not
        // fail a test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Comparing bit patterns is needed because a NaN is unequal to itself and 0.0 equals -0.0; a plain
// float comparison would reject the first and miss a lost sign in the second. memcpy avoids
// reading a float through a pointer of another type.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
float FromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
// Reads one slot of a Depth::kFloat frame. Pixels are 16 bytes apart, so pixel 1, slot 2 (green)
// starts at byte 24. Nothing checks the range: the caller must keep pixel below width * height and
// slot within 0..3.
float At(const Frame& f, size_t pixel, int slot) {
    float v;
    std::memcpy(&v, f.pixels.data() + pixel * 16 + 4 * size_t(slot), 4);
    return v;
}
// Uses the same addressing as At; the pixel buffer must already have its full size.
void Set(Frame* f, size_t pixel, int slot, float v) {
    std::memcpy(f->pixels.data() + pixel * 16 + 4 * size_t(slot), &v, 4);
}

// Samples that test the edges of the format: NaN (quiet and signalling),
// both infinities, both zeros, denormals, large and negative values.
const uint32_t kSpecial[] = {0x7FC00000u, 0x7F802000u, 0xFFC00000u, 0x7F800000u, 0xFF800000u,
                             0x00000000u, 0x80000000u, 0x00000001u, 0x33800000u, 0x477FE000u,
                             0x3F800000u, 0xBF000000u, 0x40800000u, 0x3DCCCCCDu};

// Builds a w x h float frame in which each fifth pixel takes special values and the rest a
// repeating ramp from -0.5 to about 1.85, so samples below 0 and above 1 occur too. The layout is
// set to 32-bit PFM with 4 channels, and callers copy and change it.
Frame FloatFrame(int w, int h, bool half_exact) {
    Frame f;
    f.width = w;
    f.height = h;
    f.depth = Depth::kFloat;
    f.pixels.resize(size_t(w) * h * 16);
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int s = 0; s < 4; ++s) {
            // Pixel 0 takes kSpecial entries 0 to 3 for its four slots, while pixel 1, slot 0 gets
            // 7 / 17 - 0.5, about -0.088.
            float v = i % 5 == 0 ? FromBits(kSpecial[(i + size_t(s)) % std::size(kSpecial)])
                                 : float((i * 7 + size_t(s) * 3) % 41) / 17.0f - 0.5f;
            // Rounds the value to one a half can hold. Without this a 16-bit file could not return
            // the same bits: the float denormal 0x00000001, for example, is far below the smallest
            // half.
            if (half_exact) v = io::HalfToFloat(io::FloatToHalf(v));
            Set(&f, i, s, v);
        }
    f.layout.format = FileLayout::Format::PFM;
    f.layout.channels = 4;
    f.layout.float_samples = true;
    f.layout.file_bits = 32;
    return f;
}

// Goes through all 65536 bit patterns, NaNs with their payloads included, and compares the widened
// value with Imath's where OpenEXR is built in.
TEST(HalfFloat, EveryHalfSurvivesTheTripThroughFloat) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = io::HalfToFloat(uint16_t(h));
        ASSERT_EQ(io::FloatToHalf(f), h) << std::hex << h;
#ifdef VELLIQ_IMAGEIO_EXR
        half ref;
        ref.setBits(uint16_t(h));
        // NaNs are left out of the comparison with Imath only; the round trip above has already
        // checked that their half bits survive.
        if (!ref.isNan()) {
            ASSERT_EQ(Bits(float(ref)), Bits(f)) << std::hex << h;
        }
#endif
    }
}

TEST(HalfFloat, FloatsRoundToNearestEvenAsImathDoes) {
#ifndef VELLIQ_IMAGEIO_EXR
    GTEST_SKIP() << "no OpenEXR in this build";
#else
    // Every 2^11th float over the whole range, and the halfway cases.
    for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 2047) {
        // The step of 2047 is odd, so the low bits change from one sample to the next, and about
        // 2.1 million floats are tried. The counter is 64 bits wide because a 32-bit one would
        // wrap before reaching the limit and the loop would not end.
        const float f = FromBits(uint32_t(b));
        if (std::isnan(f)) continue;
        ASSERT_EQ(io::FloatToHalf(f), half(f).bits()) << std::hex << b;
    }
    // Covers the positive halves below infinity. For normal halves, neighbours lie 0x2000 apart as
    // float bits, so adding 0x1000 lands midway. From 0x3C00 (1.0) the tie goes down to the even
    // 0x3C00, from 0x3C01 up to 0x3C02, and from 0x7BFF (65504) the midpoint 65520 becomes
    // infinity.
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        const float mid = FromBits(Bits(io::HalfToFloat(uint16_t(h))) + 0x1000u);
        ASSERT_EQ(io::FloatToHalf(mid), half(mid).bits()) << std::hex << h;
    }
#endif
}

// Writes one frame per case, reads it back and compares all four slots, including the ones the
// file does not store and the reader has to fill in.
TEST_F(FloatFiles, PfmAndFloatTiffKeepEverySampleBitForBit) {
    struct Case {
        const char* name;
        FileLayout::Format format;
        int channels;
        int bits;
    };
    const Case cases[] = {
        {"x.pfm", FileLayout::Format::PFM, 3, 32},
        {"g.pfm", FileLayout::Format::PFM, 1, 32},
        {"f32.tif", FileLayout::Format::TIFF, 4, 32},
        {"f16.tif", FileLayout::Format::TIFF, 4, 16},
        {"g16.tif", FileLayout::Format::TIFF, 2, 16},
        {"rgb32.tif", FileLayout::Format::TIFF, 3, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over the TIFF cases instead of skipping the test, so the PFM cases still run in a
        // build without TIFF.
        if (c.format == FileLayout::Format::TIFF && !io::TiffSupported()) continue;
        // Only the 16-bit cases need samples that fit a half; the 32-bit ones keep the full float
        // values.
        Frame f = FloatFrame(7, 5, c.bits == 16);
        // A gray file stores one colour value, which comes back in all three colour slots. Copying
        // red into green and blue first makes the source frame equal to what is expected back; 35
        // is 7 x 5 pixels.
        if (c.channels <= 2)
            for (size_t i = 0; i < 35; ++i) Set(&f, i, 2, At(f, i, 1)), Set(&f, i, 3, At(f, i, 1));
        FileLayout layout = f.layout;
        layout.format = c.format;
        layout.channels = c.channels;
        layout.file_bits = c.bits;
        layout.tiff_compression = 8;  // Adobe Deflate
        ASSERT_EQ(io::WriteImage(Path(c.name), f, layout), "");
        Frame back;
        ASSERT_EQ(io::ReadImage(Path(c.name), &back), "");
        ASSERT_EQ(back.depth, Depth::kFloat);
        EXPECT_EQ(back.layout.file_bits, c.bits);
        // Two channels are gray with alpha and four are colour with alpha. In the 1- and 3-channel
        // cases alpha is not stored, and slot 0 must come back as 1.0 whatever the source frame
        // held.
        const bool alpha = c.channels == 2 || c.channels == 4;
        for (size_t i = 0; i < 35; ++i)
            for (int s = 0; s < 4; ++s) {
                const uint32_t want = s == 0 && !alpha ? Bits(1.0f) : Bits(At(f, i, s));
                ASSERT_EQ(Bits(At(back, i, s)), want) << "pixel " << i << " slot " << s;
            }
    }
}

TEST_F(FloatFiles, PfmReadsEitherByteOrderBottomRowFirst) {
    // 1 x 2 gray, big-endian (positive scale): bottom row 2.5, top row -1.
    std::string bytes = "Pf\n1 2\n1.0\n";
    // 0x40200000 is 2.5 and 0xBF800000 is -1.0, each with its highest byte first.
    const unsigned char data[] = {0x40, 0x20, 0, 0, 0xBF, 0x80, 0, 0};
    bytes.append(reinterpret_cast<const char*>(data), sizeof data);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(Path("be.pfm"), std::ios::binary) << bytes;
    Frame f;
    ASSERT_EQ(io::ReadImage(Path("be.pfm"), &f), "");
    ASSERT_EQ(f.width, 1);
    ASSERT_EQ(f.height, 2);
    // Frames are stored top row first, so the row that came last in the file is pixel 0. The gray
    // value appears in slots 1 to 3, and slot 0 is the filled-in alpha of 1.0.
    EXPECT_EQ(At(f, 0, 1), -1.0f);
    EXPECT_EQ(At(f, 1, 1), 2.5f);
    EXPECT_EQ(At(f, 1, 3), 2.5f);
    EXPECT_EQ(At(f, 1, 0), 1.0f);
}

TEST_F(FloatFiles, BadPfmGivesOneClearLine) {
    // The size is given apart from the bytes because the data may contain zero bytes, where a C
    // string would end.
    struct Case {
        const char* bytes;
        size_t size;
        const char* error;
    };
    // The first case promises 2 x 2 pixels of three floats, 48 bytes, but has only 4 after its
    // 12-byte header. The others break the header itself: a missing height, a height that is not a
    // number, a scale of zero, and dimensions whose product is far too large.
    const Case cases[] = {
        {"PF\n2 2\n-1.0\n\0\0\0\0", 16, "truncated"},     {"PF\n2\n", 5, "header is truncated"},
        {"PF\n2 x\n-1\n", 10, "bad width or height"},     {"PF\n2 2\n0\n", 9, "bad scale"},
        {"PF\n99999999 99999999\n-1\n", 24, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::ofstream(Path("bad.pfm"), std::ios::binary).write(c.bytes, std::streamsize(c.size));
        Frame f;
        const std::string err = io::ReadImage(Path("bad.pfm"), &f);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // A message must stay on a single line, even though the bytes it complains about contain
        // line breaks.
        EXPECT_EQ(err.find('\n'), std::string::npos);
    }
}

TEST_F(FloatFiles, ConversionNotesNameWhatChanges) {
    Frame f = FloatFrame(2, 2, false);
    FileLayout png = f.layout;
    png.format = FileLayout::Format::PNG;
    EXPECT_NE(io::ConversionNote(f, png).find("clipped to 0..1"), std::string::npos);
    // This frame has no pixels at all; its depth and layout alone must be enough for the note.
    Frame ints;
    ints.depth = Depth::k8;
    ints.layout.format = FileLayout::Format::PNG;
    ints.layout.channels = 4;
    FileLayout pfm = ints.layout;
    pfm.format = FileLayout::Format::PFM;
    const std::string note = io::ConversionNote(ints, pfm);
    EXPECT_NE(note.find("written as float"), std::string::npos) << note;
    EXPECT_NE(note.find("PFM holds no alpha"), std::string::npos) << note;
    // Three channels are what a colour PFM stores, so a float frame written to it in that form
    // changes nothing worth a note.
    FileLayout same = f.layout;
    same.channels = 3;
    EXPECT_EQ(io::ConversionNote(f, same), "");
    // A float frame written to PNG (a 16-bit PAM where PNG is not built
    // in) is clipped and rounded, NaN as 0.
    FileLayout ints_out = png;
    if (!io::PngSupported()) {
        ints_out.format = FileLayout::Format::PAM;
        ints_out.channels = 4;
        ints_out.float_samples = false;
        ints_out.file_bits = 16;
        ints_out.pam_maxval = 65535;
    }
    // The extension .out names no format: the writer has to go by the layout, and the reader by
    // the content of the file.
    ASSERT_EQ(io::WriteImage(Path("c.out"), f, ints_out), "");
    Frame back;
    ASSERT_EQ(io::ReadImage(Path("c.out"), &back), "");
    ASSERT_FALSE(back.file_samples.empty());
    for (size_t i = 0; i < 4; ++i)
        for (int c = 0; c < 4; ++c) {
            // The file's order is R, G, B, A and the frame's A, R, G, B, so file channel 0 is slot
            // 1 and file channel 3 wraps round to slot 0.
            const float v = At(f, i, (c + 1) % 4);
            const float clipped = std::isnan(v) ? 0.0f : std::min(1.0f, std::max(0.0f, v));
            // Pixel 2, slot 1 is 17 / 17 - 0.5 = 0.5, which gives 32767.5 and rounds to 32768;
            // infinity is clipped to 1 and gives 65535.
            EXPECT_EQ(back.file_samples.values[i * 4 + size_t(c)],
                      uint16_t(std::lround(clipped * 65535.0)));
        }
}

#ifdef VELLIQ_IMAGEIO_EXR

// An OpenEXR file made with the library: R, G, B, A half, an extra float
// channel Z and an extra half channel "gloss.R", a data window off the
// origin inside a larger display window, an attribute of its own.
struct ExrFixture {
    int width = 9, height = 6;
    // Both corners belong to the box: x runs from 3 to 11 and y from -2 to 3, which is 9 x 6 and
    // must agree with width and height above.
    Imath::Box2i data{Imath::V2i(3, -2), Imath::V2i(3 + 9 - 1, -2 + 6 - 1)};
    Imath::Box2i display{Imath::V2i(0, -4), Imath::V2i(20, 10)};
    std::vector<half> rgba[4];
    std::vector<float> z;
    std::vector<half> gloss;

    // Fills the planes with values chosen so that a wrong channel, a lost bit or a narrowed type
    // shows up in a comparison.
    ExrFixture() {
        const size_t n = size_t(width) * height;
        for (int c = 0; c < 4; ++c) rgba[c].resize(n);
        z.resize(n);
        gloss.resize(n);
        for (size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 4; ++c) {
                const uint32_t special = kSpecial[(i + size_t(c)) % std::size(kSpecial)];
                const float v = i % 4 == 0 ? FromBits(special)
                                           : float((i * 5 + size_t(c)) % 23) / 9.0f;
                // The bits are set directly, so special values keep the exact pattern FloatToHalf
                // gave them.
                rgba[c][i].setBits(io::FloatToHalf(v));
            }
            // Values such as 1001.25 do not fit a half, whose step is 0.5 in that range, so Z
            // would come back changed if it were stored as half on the way.
            z[i] = float(i) * 1.25f + 1000.0f;
            gloss[i] = half(float(i % 7) / 3.0f);
        }
        // Pixel 5 is not one of the special pixels, so this replaces an ordinary value. The
        // exponent bits are all ones and the top mantissa bit is clear, which is what makes the
        // NaN a signalling one.
        rgba[0][5].setBits(0x7C01);  // a signalling NaN half
    }

    // Writes the planes with the OpenEXR library alone, as scanlines or as tiles. The header must
    // be complete before the output file is constructed from it, and the frame buffer set before
    // any pixels are written.
    void Write(const std::string& path, Imf::Compression compression, bool tiled,
               bool extras = true) const {
        Imf::Header h(display, data);
        h.compression() = compression;
        const char* names[4] = {"R", "G", "B", "A"};
        for (const char* n : names) h.channels().insert(n, Imf::Channel(Imf::HALF));
        if (extras) {
            h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
            h.channels().insert("gloss.R", Imf::Channel(Imf::HALF));
        }
        h.insert("owner", Imf::StringAttribute("the plate department"));
        Imf::FrameBuffer fb;
        for (int c = 0; c < 4; ++c)
            fb.insert(names[c], Imf::Slice::Make(Imf::HALF, rgba[c].data(), data));
        if (extras) {
            fb.insert("Z", Imf::Slice::Make(Imf::FLOAT, z.data(), data));
            fb.insert("gloss.R", Imf::Slice::Make(Imf::HALF, gloss.data(), data));
        }
        if (tiled) {
            // Tiles of 4 x 4 over 9 x 6 pixels give 3 x 2 tiles, those at the right and bottom
            // being partial. The tile description has to be in the header before TiledOutputFile
            // sees it.
            h.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
            Imf::TiledOutputFile out(path.c_str(), h);
            out.setFrameBuffer(fb);
            out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
        } else {
            Imf::OutputFile out(path.c_str(), h);
            out.setFrameBuffer(fb);
            out.writePixels(height);
        }
    }
};

// Reads every channel of an OpenEXR file as stored, and its header.
struct ExrRead {
    Imf::Header header;
    // Kept as raw 16-bit patterns so that whole vectors can be compared with ==, which would fail
    // on NaNs held as half.
    std::vector<uint16_t> rgba[4];
    std::vector<float> z;
    std::vector<uint16_t> gloss;
};

// Opens the file with the OpenEXR library and reads it in its own data window, scanline or tiled
// alike. R, G, B and A are asked for in any case, Z and gloss.R only when the header lists them.
ExrRead ReadBack(const std::string& path) {
    Imf::InputFile in(path.c_str());
    ExrRead r;
    r.header = in.header();
    const Imath::Box2i dw = in.header().dataWindow();
    const size_t n = size_t(dw.max.x - dw.min.x + 1) * size_t(dw.max.y - dw.min.y + 1);
    Imf::FrameBuffer fb;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        r.rgba[c].resize(n);
        fb.insert(names[c], Imf::Slice::Make(Imf::HALF, r.rgba[c].data(), dw));
    }
    // A missing channel leaves its vector empty, so a channel dropped on the way shows as a
    // difference in size and not as a plane of fill values.
    if (in.header().channels().findChannel("Z")) {
        r.z.resize(n);
        fb.insert("Z", Imf::Slice::Make(Imf::FLOAT, r.z.data(), dw));
    }
    if (in.header().channels().findChannel("gloss.R")) {
        r.gloss.resize(n);
        fb.insert("gloss.R", Imf::Slice::Make(Imf::HALF, r.gloss.data(), dw));
    }
    in.setFrameBuffer(fb);
    // The arguments are the first and last y coordinate, both included and here possibly negative,
    // such as -2 and 3; they are not a row count.
    in.readPixels(dw.min.y, dw.max.y);
    return r;
}

// For each compression and both storage forms, a file from the fixture is read and written by the
// image library. The original and the copy are then both decoded by ReadBack and compared.
TEST_F(FloatFiles, ExrRoundTripsForEveryCompressionScanlineAndTiled) {
    const Imf::Compression compressions[] = {
        Imf::NO_COMPRESSION,   Imf::RLE_COMPRESSION,   Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
        Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION,  Imf::B44A_COMPRESSION,
        Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};
    const ExrFixture fx;
    for (const bool tiled : {false, true})
        for (const Imf::Compression c : compressions) {
            SCOPED_TRACE(std::to_string(int(c)) + (tiled ? " tiled" : " scanline"));
            const std::string in = Path("in.exr"), out = Path("out.exr");
            fx.Write(in, c, tiled);
            const ExrRead original = ReadBack(in);  // as decoded: lossy ones already lost
            Frame f;
            ASSERT_EQ(io::ReadImage(in, &f), "");
            ASSERT_EQ(f.depth, Depth::kFloat);
            ASSERT_EQ(f.width, fx.width);
            ASSERT_EQ(f.height, fx.height);
            EXPECT_EQ(f.layout.format, FileLayout::Format::EXR);
            EXPECT_EQ(f.layout.file_bits, 16);
            // No WriteOptions are passed, so the extra channels, the windows, the tiling and the
            // owner attribute must all travel inside the Frame and its layout.
            ASSERT_EQ(io::WriteImage(out, f, f.layout), "");
            const ExrRead back = ReadBack(out);
            // PXR24 is counted as lossless: it keeps half samples exactly and cuts floats to 24
            // bits, which the Z values, multiples of 0.25 near 1000, do not feel.
            const bool lossy = c == Imf::B44_COMPRESSION || c == Imf::B44A_COMPRESSION ||
                               c == Imf::DWAA_COMPRESSION || c == Imf::DWAB_COMPRESSION;
            // Compressing decoded samples with a lossy method again would change them once more,
            // so such a file is written with ZIP, and lossy_compression is non-empty in just these
            // cases.
            EXPECT_EQ(back.header.compression(), lossy ? Imf::ZIP_COMPRESSION : c);
            EXPECT_EQ(!lossy, f.layout.lossy_compression.empty());
            EXPECT_EQ(back.header.hasTileDescription(), tiled);
            EXPECT_EQ(back.header.dataWindow(), fx.data);
            EXPECT_EQ(back.header.displayWindow(), fx.display);
            const auto* owner = back.header.findTypedAttribute<Imf::StringAttribute>("owner");
            ASSERT_NE(owner, nullptr);
            EXPECT_EQ(owner->value(), "the plate department");
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(back.rgba[ch], original.rgba[ch]) << "channel " << ch;
            EXPECT_EQ(back.z, original.z);
            EXPECT_EQ(back.gloss, original.gloss);
            // The comparisons above are between two decoded files. This one goes back to the bits
            // the fixture was given, so a loss common to both files would be caught.
            if (c == Imf::ZIP_COMPRESSION && !tiled) {
                std::vector<uint16_t> given(fx.rgba[0].size());
                for (size_t i = 0; i < given.size(); ++i) given[i] = fx.rgba[0][i].bits();
                EXPECT_EQ(back.rgba[0], given);  // the signalling NaN included
            }
        }
}

TEST_F(FloatFiles, ExrGrayAndFloatChannelsAndFreshFiles) {
    // A Y-only float file: gray in, gray out, every bit kept.
    const int w = 5, h = 3;
    std::vector<float> y(size_t(w) * h);
    // There are 15 samples and 14 special values, so each special value occurs and the last sample
    // repeats the first.
    for (size_t i = 0; i < y.size(); ++i) y[i] = FromBits(kSpecial[i % std::size(kSpecial)]);
    {
        Imf::Header hd(w, h);
        hd.channels().insert("Y", Imf::Channel(Imf::FLOAT));
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice::Make(Imf::FLOAT, y.data(), hd.dataWindow()));
        Imf::OutputFile out(Path("y.exr").c_str(), hd);
        out.setFrameBuffer(fb);
        out.writePixels(h);
    }
    Frame f;
    ASSERT_EQ(io::ReadImage(Path("y.exr"), &f), "");
    // A lone Y channel must be recognised as gray, which also decides that the copy is written
    // with Y and without R.
    EXPECT_EQ(f.layout.channels, 1);
    EXPECT_EQ(f.layout.file_bits, 32);
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_EQ(Bits(At(f, i, 1)), Bits(y[i]));
        EXPECT_EQ(Bits(At(f, i, 3)), Bits(y[i]));
        EXPECT_EQ(At(f, i, 0), 1.0f);
    }
    ASSERT_EQ(io::WriteImage(Path("y2.exr"), f, f.layout), "");
    Imf::InputFile in(Path("y2.exr").c_str());
    EXPECT_NE(in.header().channels().findChannel("Y"), nullptr);
    EXPECT_EQ(in.header().channels().findChannel("R"), nullptr);
    std::vector<float> back(y.size());
    Imf::FrameBuffer fb;
    fb.insert("Y", Imf::Slice::Make(Imf::FLOAT, back.data(), in.header().dataWindow()));
    in.setFrameBuffer(fb);
    in.readPixels(0, h - 1);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(Bits(back[i]), Bits(y[i]));

    // An 8-bit PNG written as OpenEXR: half R, G, B, A; 1.0 the white.
    Frame png;
    png.width = 2;
    png.height = 1;
    png.depth = Depth::k8;
    // Pixels of an 8-bit frame are four bytes in the order alpha, red, green, blue: the first is
    // opaque with red 255, green 0 and blue 51.
    png.pixels = {255, 255, 0, 51, 128, 10, 20, 30};
    png.layout.channels = 4;
    FileLayout exr = png.layout;
    exr.format = FileLayout::Format::EXR;
    ASSERT_EQ(io::WriteImage(Path("p.exr"), png, exr), "");
    Frame g;
    ASSERT_EQ(io::ReadImage(Path("p.exr"), &g), "");
    EXPECT_EQ(g.layout.file_bits, 16);
    EXPECT_EQ(At(g, 0, 1), 1.0f);
    EXPECT_EQ(At(g, 0, 2), 0.0f);
    // 51 / 255 is 0.2, which a half cannot hold exactly, so the expected value is rounded to half
    // as well.
    EXPECT_EQ(At(g, 0, 3), io::HalfToFloat(io::FloatToHalf(51.0f / 255.0f)));
}

// Tries three kinds of refusal: files cut short, a file with more than one part, and a file
// without colour channels.
TEST_F(FloatFiles, BadExrFilesAreRefusedClearly) {
    const ExrFixture fx;
    fx.Write(Path("whole.exr"), Imf::ZIP_COMPRESSION, false);
    std::ifstream src(Path("whole.exr"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(src)),
                            std::istreambuf_iterator<char>());
    struct Case {
        size_t keep;
        const char* error;
    };
    // The cuts fall inside the 8 bytes of magic number and version, inside the header's channel
    // list, and inside the pixel data, where the whole header can still be read and only decoding
    // fails.
    for (const Case& c :
         {Case{6, "OpenEXR"}, Case{100, "OpenEXR"}, Case{bytes.size() - 10, "OpenEXR"}}) {
        SCOPED_TRACE(c.keep);
        std::ofstream(Path("cut.exr"), std::ios::binary)
            .write(bytes.data(), std::streamsize(c.keep));
        Frame f;
        const std::string err = io::ReadImage(Path("cut.exr"), &f);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos);
        // A failed read must leave the caller's frame without a size, so a half-filled image is
        // not taken for a real one.
        EXPECT_EQ(f.width, 0);
    }

    // Two parts: refused, naming the count.
    {
        std::vector<Imf::Header> headers(2, Imf::Header(4, 4));
        // In a multi-part file each part needs a type and a name of its own; without them the
        // library would refuse to write the file.
        headers[0].setName("left");
        headers[1].setName("right");
        for (Imf::Header& h : headers) {
            h.setType(Imf::SCANLINEIMAGE);
            h.channels().insert("R", Imf::Channel(Imf::HALF));
        }
        std::vector<half> px(16, half(0.5f));
        Imf::MultiPartOutputFile out(Path("parts.exr").c_str(), headers.data(), 2);
        for (int p = 0; p < 2; ++p) {
            // Both parts take their 4 x 4 pixels from the same buffer. The surrounding block
            // closes the file before it is read.
            Imf::OutputPart part(out, p);
            Imf::FrameBuffer fb;
            fb.insert("R", Imf::Slice::Make(Imf::HALF, px.data(), headers[size_t(p)].dataWindow()));
            part.setFrameBuffer(fb);
            part.writePixels(4);
        }
    }
    Frame f;
    const std::string err = io::ReadImage(Path("parts.exr"), &f);
    EXPECT_NE(err.find("holds 2 parts"), std::string::npos) << err;

    // No colour channels at all.
    {
        Imf::Header h(2, 2);
        h.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        std::vector<float> z(4, 1.0f);
        Imf::FrameBuffer fb;
        fb.insert("Z", Imf::Slice::Make(Imf::FLOAT, z.data(), h.dataWindow()));
        Imf::OutputFile out(Path("z.exr").c_str(), h);
        out.setFrameBuffer(fb);
        out.writePixels(2);
    }
    const std::string none = io::ReadImage(Path("z.exr"), &f);
    // The message has to say which channels were looked for and also name those the file does
    // hold, here Z.
    EXPECT_NE(none.find("no R, G, B or Y channels"), std::string::npos) << none;
    EXPECT_NE(none.find("Z"), std::string::npos) << none;
}

#else
// The same names, skipped with the reason, so that a build without
// OpenEXR lists what it did not test.
TEST_F(FloatFiles, ExrRoundTripsForEveryCompressionScanlineAndTiled) {
    GTEST_SKIP() << "OpenEXR support is not built into this build";
}
TEST_F(FloatFiles, ExrGrayAndFloatChannelsAndFreshFiles) {
    GTEST_SKIP() << "OpenEXR support is not built into this build";
}
TEST_F(FloatFiles, BadExrFilesAreRefusedClearly) {
    GTEST_SKIP() << "OpenEXR support is not built into this build";
}
#endif  // VELLIQ_IMAGEIO_EXR

// velliq-render with a float plate: radius 0 and a threshold that
// replaces nothing give every sample back; a render replaces only samples
// of the window; a 16-bit file at full precision equals a plain median.
// On Windows (under wine) through the command interpreter.
int RunTool(const std::string& args) {
#ifdef _WIN32
    // The command interpreter removes the first and the last quote of the line, so a second pair
    // goes round the whole command; the quotes round the program's path then remain.
    const std::string command = "\"\"" + vxhost::ExecutableFolder() + "velliq-render.exe\" -q " +
                                args + "\"";
#else
    // The folder and the file name are joined without a separator, so ExecutableFolder must end in
    // one, and the tool must lie beside the test program.
    const std::string command = "\"" + vxhost::ExecutableFolder() + "velliq-render\" -q " + args;
#endif
    // The value is platform dependent, a wait status on POSIX systems, so callers compare it with
    // 0 and nothing else.
    return std::system(command.c_str());
}

TEST_F(FloatFiles, RenderToolKeepsFloatSamplesAndFiltersFull16Exactly) {
    // Radius 0 with NaN, infinities, zeros of both signs and denormals; then
    // radius 3 under threshold 1 on samples no further apart than that.
    for (const bool radius0 : {true, false}) {
        Frame f = FloatFrame(12, 9, false);
        // The second round replaces the frame's values with a ramp from 0 to 40 / 41. No two
        // samples then differ by as much as 1, so under a threshold of 1 nothing may be replaced
        // although the window is larger than one pixel.
        if (!radius0)
            for (size_t i = 0; i < 12 * 9; ++i)
                for (int s = 0; s < 4; ++s)
                    Set(&f, i, s, float((i * 7 + size_t(s) * 3) % 41) / 41.0f);
        ASSERT_EQ(io::WriteImage(Path("in.pfm"), f, f.layout), "");
        const std::string args = radius0 ? "-r 0" : "-r 3 -t 1";
        SCOPED_TRACE(args);
        ASSERT_EQ(RunTool(args + " " + Path("in.pfm") + " " + Path("out.pfm")), 0);
        Frame back;
        ASSERT_EQ(io::ReadImage(Path("out.pfm"), &back), "");
        // Slot 0 is left out because PFM stores no alpha.
        for (size_t i = 0; i < 12 * 9; ++i)
            for (int s = 1; s < 4; ++s)
                ASSERT_EQ(Bits(At(back, i, s)), Bits(At(f, i, s))) << i << " " << s;
    }

    // A 16-bit RGB PAM (MAXVAL 65535) rendered at radius 1, threshold 0:
    // every sample is the upper median of its clipped 3 x 3 window.
    const int w = 11, h = 7;
    std::vector<uint16_t> v(size_t(w) * h * 3);
    uint32_t seed = 12345;
    for (uint16_t& s : v) {
        // A fixed seed and unsigned arithmetic, which wraps at 2^32, give the same image on each
        // run and platform; the upper 16 bits are used.
        seed = seed * 1664525u + 1013904223u;
        s = uint16_t(seed >> 16);
    }
    std::string pam = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                      "\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n";
    // PAM stores 16-bit samples with the high byte first.
    for (uint16_t s : v) pam += char(s >> 8), pam += char(s & 0xFF);
    std::ofstream(Path("in.pam"), std::ios::binary) << pam;
    ASSERT_EQ(RunTool("-r 1 " + Path("in.pam") + " " + Path("out.pam")), 0);
    Frame out;
    ASSERT_EQ(io::ReadImage(Path("out.pam"), &out), "");
    ASSERT_EQ(out.file_samples.values.size(), v.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                std::vector<uint16_t> window;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        // Positions outside the image are left out and not repeated from the edge,
                        // so a window holds 9 samples inside, 6 along an edge and 4 in a corner.
                        if (yy >= 0 && yy < h && xx >= 0 && xx < w)
                            window.push_back(v[(size_t(yy) * w + xx) * 3 + c]);
                    }
                // Index size / 2 of the sorted window is the fifth of 9, the fourth of 6 or the
                // third of 4; for an even count that is the upper of the two middle samples.
                std::sort(window.begin(), window.end());
                ASSERT_EQ(out.file_samples.values[(size_t(y) * w + x) * 3 + c],
                          window[window.size() / 2])
                    << x << "," << y << " channel " << c;
            }
    // --precision host takes the deep world: some replaced sample is then
    // not a sample of its window (its value went through 0..32768).
    ASSERT_EQ(RunTool("--precision host -r 1 " + Path("in.pam") + " " + Path("host.pam")), 0);
    Frame host;
    ASSERT_EQ(io::ReadImage(Path("host.pam"), &host), "");
    // Only a difference somewhere in the image is asked for, which shows that the option took
    // another path; the values themselves are not fixed here.
    EXPECT_NE(host.file_samples.values, out.file_samples.values);
}

}  // namespace
