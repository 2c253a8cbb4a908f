// What an OpenEXR header says travels to PNG and TIFF where those formats
// have a place for it (description, copyright, date, resolution,
// chromaticities), and back into a fresh OpenEXR header; what has no place
// is named in the conversion note, never dropped silently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_EXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>
#endif

namespace fs = std::filesystem;
namespace io = velliq::io;
using io::FileLayout;
using io::Frame;

namespace {

#ifdef VELLIQ_IMAGEIO_EXR
// Writes small OpenEXR files with the OpenEXR library, converts them to PNG or TIFF and back
// through the image library, and compares the metadata at each stop. Data goes from an Imf::Header
// into a Frame's metadata and layout; a copy of the layout with its format changed picks the next
// file type. WriteOptions holds only a pointer to the metadata, so the frame it points into must
// outlive the write. Each test works in a temporary folder that SetUp creates and TearDown
// removes.
class ExrMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name is part of the folder name, so two different tests run as separate
        // processes do not share a folder even when std::rand gives both the same first number.
        dir_ = fs::temp_directory_path() /
               ("velliq-exr-meta-" + std::to_string(std::rand()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec instead of throwing, so a
        // file still held open cannot turn a passed test into a failed one.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Runs one frame through EXR, PNG and EXR again. Each leg first checks the conversion note, then
// writes the file and checks what arrived.
TEST_F(ExrMetadata, HeaderFactsReachPngAndTheRestIsNamed) {
    if (!io::PngSupported()) GTEST_SKIP() << "PNG support is not built into this build";
    const int w = 6, h = 4;
    // Box corners are inclusive: the data window 0..5 by 0..3 is 6 x 4 pixels, while the display
    // window 0..15 by 0..13 is 16 x 14. Because the two differ, displayWindow is one of the
    // attributes the note has to name.
    Imf::Header header(Imath::Box2i({0, 0}, {w + 9, h + 9}), Imath::Box2i({0, 0}, {w - 1, h - 1}));
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    header.channels().insert("G", Imf::Channel(Imf::FLOAT));
    header.channels().insert("B", Imf::Channel(Imf::FLOAT));
    Imf::addOwner(header, "Studio North");
    Imf::addComments(header, "plate 12, take 3");
    Imf::addCapDate(header, "2024:05:06 07:08:09");
    Imf::addXDensity(header, 300.0f);
    Imf::addChromaticities(header, Imf::Chromaticities({0.64f, 0.33f}, {0.3f, 0.6f}, {0.15f, 0.06f},
                                                       {0.3127f, 0.329f}));
    // This matrix and the "shot" string below have no PNG counterpart. With displayWindow they
    // make up the three names the note lists.
    Imf::addWorldToCamera(header, Imath::M44f());
    header.insert("shot", Imf::StringAttribute("sh010"));
    // One plane serves R, G and B alike, since this test looks at the header and not at the
    // pixels.
    std::vector<float> plane(size_t(w) * h, 0.25f);
    Imf::FrameBuffer buffer;
    for (const char* c : {"R", "G", "B"})
        buffer.insert(c, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()), 4, 4 * w));
    {
        // The inner block matters: the file is finished and closed by the destructor, which has to
        // run before ReadImage opens the same path.
        Imf::OutputFile file(Path("in.exr").c_str(), header);
        file.setFrameBuffer(buffer);
        file.writePixels(h);
    }
    Frame exr;
    ASSERT_EQ(io::ReadImage(Path("in.exr"), &exr), "");
    // Starting from the layout that was read and changing only the format and sample type keeps
    // everything else the frame knows about its source, which the note is built from.
    FileLayout png = exr.layout;
    png.format = FileLayout::Format::PNG;
    png.float_samples = false;
    png.file_bits = 16;
    // The attributes PNG has no place for, by name and count; the mapped
    // ones and the file's own layout are not among them.
    EXPECT_NE(io::ConversionNote(exr, png).find(
                  "3 OpenEXR header attributes are not kept (displayWindow, shot, "
                  "worldToCamera)"),
              std::string::npos)
        << io::ConversionNote(exr, png);
    io::WriteOptions options;
    options.metadata = &exr.metadata;
    ASSERT_EQ(io::WriteImage(Path("out.png"), exr, png, options), "");
    Frame back;
    ASSERT_EQ(io::ReadImage(Path("out.png"), &back), "");
    EXPECT_EQ(back.metadata.copyright, "Studio North");
    EXPECT_EQ(back.metadata.description, "plate 12, take 3");
    // PNG holds pixels per metre.
    ASSERT_EQ(back.metadata.resolution_unit, io::Metadata::Unit::kCentimetre);
    // 300 pixels per inch is 11811 pixels per metre once rounded to a whole number, or 118.11 per
    // centimetre; times 2.54 that gives 299.9994, hence the tolerance.
    EXPECT_NEAR(back.metadata.x_resolution * 2.54, 300.0, 0.1);
    ASSERT_TRUE(back.metadata.has_chromaticities);
    // Coordinates are held as whole hundred-thousandths, so 0.3127 becomes 31270. The order is
    // white, red, green, blue, each as x then y.
    const uint32_t want[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back.metadata.chromaticities[i], want[i]) << i;

    // Back into a fresh OpenEXR header: the same facts as attributes; what
    // OpenEXR has no place for is named.
    back.metadata.icc_profile.assign(200, 7);
    back.metadata.texts.push_back({io::TextEntry::Kind::kText, "Source", "scanner 4", "", ""});
    FileLayout exr_out = back.layout;
    exr_out.format = FileLayout::Format::EXR;
    EXPECT_NE(io::ConversionNote(back, exr_out)
                  .find("the ICC profile and 1 text entry are not written: OpenEXR has no place "
                        "for them"),
              std::string::npos)
        << io::ConversionNote(back, exr_out);
    // The options still point at the metadata read from the first OpenEXR file. Without this
    // change the checks below would pass on the original facts and prove nothing about the trip
    // through PNG.
    options.metadata = &back.metadata;
    ASSERT_EQ(io::WriteImage(Path("again.exr"), back, exr_out, options), "");
    Imf::InputFile again(Path("again.exr").c_str());
    ASSERT_TRUE(Imf::hasOwner(again.header()));
    EXPECT_EQ(Imf::owner(again.header()), "Studio North");
    EXPECT_EQ(Imf::comments(again.header()), "plate 12, take 3");
    EXPECT_EQ(Imf::capDate(again.header()), "2024:05:06 07:08:09");
    EXPECT_NEAR(Imf::xDensity(again.header()), 300.0f, 0.5f);
    ASSERT_TRUE(Imf::hasChromaticities(again.header()));
    // PNG keeps five decimals, so a coordinate can be off by up to 0.000005; 1e-5 leaves room for
    // that and for float rounding.
    EXPECT_NEAR(Imf::chromaticities(again.header()).white.x, 0.3127f, 1e-5f);
    EXPECT_NEAR(Imf::chromaticities(again.header()).blue.y, 0.06f, 1e-5f);
}

// OpenEXR chromaticities become TIFF's WhitePoint and PrimaryChromaticities
// as rationals that give back the same floats, and come back from those
// tags into a fresh OpenEXR header bit for bit: decimal values, values with
// no short decimal, and tiny ones. A coordinate a TIFF rational cannot hold
// (negative, as ACES AP0's blue) leaves both tags out.
TEST_F(ExrMetadata, ChromaticitiesTravelThroughTiffTagsExactly) {
    if (!io::TiffSupported()) GTEST_SKIP() << "TIFF support is not built into this build";
    // in_tiff tells whether both tags are expected in the TIFF, and so also whether the final
    // OpenEXR file carries chromaticities.
    struct Case {
        const char* name;
        Imf::Chromaticities c;
        bool in_tiff;
    };
    const Case kCases[] = {
        {"Rec. 709", Imf::Chromaticities(), true},
        {"ACES AP1",
         Imf::Chromaticities({0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f},
                             {0.32168f, 0.33767f}),
         true},
        {"no short decimals",
         Imf::Chromaticities({1.0f / 3, 0.123456789f}, {0.7071068f, 2.0f / 7}, {1e-7f, 0.01f / 3},
                             {0.3127001f, 0.99999994f}),
         true},
        {"ACES AP0",
         Imf::Chromaticities({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.077f},
                             {0.32168f, 0.33767f}),
         false},
    };
    // Lists the coordinates white first, then red, green and blue. The pointer table q below
    // follows the same order, so index i means the same coordinate in want, q and got.
    auto floats = [](const Imf::Chromaticities& c) {
        return std::vector<float>{c.white.x, c.white.y, c.red.x,  c.red.y,
                                  c.green.x, c.green.y, c.blue.x, c.blue.y};
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        const int w = 5, h = 3;
        Imf::Header header(w, h);
        for (const char* c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        // Set explicitly even for the default Rec. 709 values, because a header does not carry
        // this attribute unless it is added.
        Imf::addChromaticities(header, k.c);
        // 0x3C00 is 1.0 as a half; the slices below therefore step 2 bytes per sample and 2 * w
        // per row.
        std::vector<uint16_t> plane(size_t(w) * h, 0x3C00);
        Imf::FrameBuffer buffer;
        for (const char* c : {"R", "G", "B"})
            buffer.insert(c,
                          Imf::Slice(Imf::HALF, reinterpret_cast<char*>(plane.data()), 2, 2 * w));
        {
            Imf::OutputFile file(Path("in.exr").c_str(), header);
            file.setFrameBuffer(buffer);
            file.writePixels(h);
        }
        Frame exr;
        ASSERT_EQ(io::ReadImage(Path("in.exr"), &exr), "");
        FileLayout tiff = exr.layout;
        tiff.format = FileLayout::Format::TIFF;
        tiff.tiff_compression = 8;
        io::WriteOptions options;
        options.metadata = &exr.metadata;
        ASSERT_EQ(io::WriteImage(Path("mid.tif"), exr, tiff, options), "");
        Frame mid;
        ASSERT_EQ(io::ReadImage(Path("mid.tif"), &mid), "");
        // Asserted before the values are looked at, and for both tags, so that a file with only
        // one of them fails here.
        ASSERT_EQ(mid.metadata.has_white_point, k.in_tiff);
        ASSERT_EQ(mid.metadata.has_primaries, k.in_tiff);
        const std::vector<float> want = floats(k.c);
        if (k.in_tiff) {
            const io::Metadata::Rational* q[8] = {
                &mid.metadata.white_point[0], &mid.metadata.white_point[1],
                &mid.metadata.primaries[0],   &mid.metadata.primaries[1],
                &mid.metadata.primaries[2],   &mid.metadata.primaries[3],
                &mid.metadata.primaries[4],   &mid.metadata.primaries[5]};
            // The division is made in double and rounded to float once. Dividing in float would
            // round a large numerator or denominator first and could miss the wanted bits.
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(float(double(q[i]->num) / q[i]->den), want[i])
                    << i << ": " << q[i]->num << "/" << q[i]->den;
            // Many fractions round to the same float, so the loop above cannot tell them apart;
            // this pins the choice for 0.32168 to 32168 over 100000.
            if (std::string(k.name) == "ACES AP1") {
                EXPECT_TRUE(mid.metadata.white_point[0] == (io::Metadata::Rational{32168, 100000}))
                    << "the shortest decimal fraction";
            }
        }
        FileLayout exr_out = mid.layout;
        exr_out.format = FileLayout::Format::EXR;
        // Taken from the TIFF's own metadata, so the chromaticities in the last file can only have
        // come through the two tags.
        options.metadata = &mid.metadata;
        ASSERT_EQ(io::WriteImage(Path("again.exr"), mid, exr_out, options), "");
        Imf::InputFile again(Path("again.exr").c_str());
        ASSERT_EQ(Imf::hasChromaticities(again.header()), k.in_tiff);
        if (k.in_tiff) {
            const std::vector<float> got = floats(Imf::chromaticities(again.header()));
            for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << i;
        }
    }
}
#else
// A plain TEST, because the fixture class is compiled only with OpenEXR; the suite and test names
// stay the same in both builds.
TEST(ExrMetadata, HeaderFactsReachPngAndTheRestIsNamed) {
    GTEST_SKIP() << "OpenEXR support is not built into this build";
}
#endif

}  // namespace
