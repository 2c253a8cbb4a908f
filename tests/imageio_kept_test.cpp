// What a read keeps, drops and refuses, and what the outputs carry: files
// made here byte by byte (tests/support/file_bytes.h), so each holds what
// libpng and libtiff would not write themselves: an empty tEXt keyword, a
// palette index past PLTE, an old-style JPEG strip, rationals as given,
// Exif and GPS IFDs. Outputs are taken apart byte by byte too, and read by
// libtiff (and tiffinfo where it is installed) with every warning counted.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/image_files.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include <zlib.h>
#endif
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>
#endif

namespace {

using namespace velliq::testio;
namespace io = velliq::io;

[[maybe_unused]] Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

[[maybe_unused]] std::string AllNotes(const Frame& f) {
    std::string all;
    for (const std::string& n : f.notes) all += n + "\n";
    return all;
}

#ifdef VELLIQ_IMAGEIO_PNG
// A 3 x 2 RGB PNG with `before` chunks ahead of IDAT and `after` behind.
Bytes RgbPng(const Bytes& before, const Bytes& after = {}) {
    return PngFile(3, 2, 8, 2, {Bytes(9, 40), Bytes(9, 200)}, before, after);
}
#endif

[[maybe_unused]] Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ImageIoKept : public ::testing::Test {
protected:
    std::string Put(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_.File(name);
        Spit(path, bytes);
        return path;
    }
    // Writes `frame` with its own metadata and the settings as `format`.
    std::string Write(const Frame& frame, Format format, const std::string& name,
                      const std::string& settings = "radius 2") {
        io::WriteOptions options;
        options.metadata = &frame.metadata;
        options.settings = settings;
        FileLayout layout = frame.layout;
        layout.format = format;
        if (format == Format::PAM) layout.pam_maxval = 0;
        const std::string path = dir_.File(name);
        EXPECT_EQ(io::WriteImage(path, frame, layout, options), "") << FormatName(format);
        return path;
    }
    TempDir dir_;
};

#ifdef VELLIQ_IMAGEIO_PNG
// ---- What a reader accepts, a writer can write -------------------------------

// Text chunks libpng reads but would refuse to write are dropped at reading,
// with one note naming them, and every output format is written.
TEST_F(ImageIoKept, UnwritableTextChunksAreDroppedWithANote) {
    Bytes ztxt = Str(" lead\0\0");
    ztxt.resize(6);
    ztxt.push_back(0);
    {
        uLongf n = compressBound(4);
        Bytes z(n);
        compress(z.data(), &n, reinterpret_cast<const Bytef*>("text"), 4);
        ztxt.insert(ztxt.end(), z.begin(), z.begin() + long(n));
    }
    struct Case {
        const char* name;
        Bytes chunks;
        const char* note;
    } cases[] = {
        {"zero-length tEXt", PngChunk("tEXt", {}), "tEXt with an empty keyword"},
        {"empty keyword", PngChunk("tEXt", Str(std::string("\0value", 6))),
         "tEXt with an empty keyword"},
        {"doubled space", PngChunk("tEXt", Str(std::string("a  b\0v", 6))), "tEXt 'a  b'"},
        {"leading space, zTXt", PngChunk("zTXt", ztxt), "zTXt ' lead'"},
        {"two of them", Cat({PngChunk("tEXt", {}), PngChunk("tEXt", Str(std::string("x \0v", 4)))}),
         "2 text chunks with an invalid keyword dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes good = PngChunk("tEXt", Str(std::string("Title\0kept", 10)));
        const std::string in = Put("in.png", RgbPng(Cat({c.chunks, good})));
        Frame frame;
        ASSERT_EQ(io::ReadImage(in, &frame), "");
        ASSERT_EQ(frame.notes.size(), 1u) << AllNotes(frame);
        EXPECT_NE(frame.notes[0].find(c.note), std::string::npos) << frame.notes[0];
        ASSERT_EQ(frame.metadata.texts.size(), 1u);
        EXPECT_EQ(frame.metadata.texts[0].key, "Title");
        for (Format f : {Format::PNG, Format::TIFF, Format::PAM}) {
            if (!Supported(f)) continue;
            const std::string out = Write(frame, f, std::string("out") + Extension(f));
            Frame back;
            EXPECT_EQ(io::ReadImage(out, &back), "") << FormatName(f);
        }
        // The PNG output holds the good chunk and none of the bad.
        int texts = 0;
        for (const auto& [type, data] : PngChunksOf(Slurp(dir_.File("out.png"))))
            if (type == "tEXt" || type == "zTXt") {
                ++texts;
                EXPECT_EQ(std::string(data.begin(), data.end()), std::string("Title\0kept", 10));
            }
        EXPECT_EQ(texts, 1);
    }
}

// Whatever a read drops or cuts is said in exactly one note each; a plain
// file gets none.
TEST_F(ImageIoKept, WhatAReadDropsIsSaidInOneNote) {
    const Bytes actl = PngChunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0});
    Bytes fctl(26, 0);
    fctl[7] = 3, fctl[11] = 2;
    const Bytes fdat = PngChunk("fdAT", {0, 0, 0, 1, 0x78, 0x9c, 3, 0, 0, 0, 0, 1});
    struct Case {
        const char* name;
        Bytes before, after;
        const char* note;  // "" for none
    } cases[] = {
        {"plain", {}, {}, ""},
        {"NUL in tEXt",
         PngChunk("tEXt", Str(std::string("Comment\0ab\0cd", 13))),
         {},
         "tEXt value cut at a NUL byte, as PNG readers do ('Comment')"},
        {"animated", Cat({actl, PngChunk("fcTL", fctl)}), fdat,
         "animated PNG: only its default image is read"},
        {"unknown chunks", Cat({PngChunk("oFFs", Bytes(9, 0)), PngChunk("vpAg", Bytes(9, 0))}),
         PngChunk("oFFs", Bytes(9, 0)), "PNG chunks not kept: oFFs, vpAg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put("in.png", RgbPng(c.before, c.after));
        Frame frame;
        ASSERT_EQ(io::ReadImage(in, &frame), "");
        if (*c.note == '\0') {
            EXPECT_TRUE(frame.notes.empty()) << AllNotes(frame);
            continue;
        }
        ASSERT_EQ(frame.notes.size(), 1u) << AllNotes(frame);
        EXPECT_NE(frame.notes[0].find(c.note), std::string::npos) << frame.notes[0];
    }
    // The cut value is the part before the NUL, as other readers give it.
    Frame frame;
    ASSERT_EQ(io::ReadImage(
                  Put("nul.png", RgbPng(PngChunk("tEXt", Str(std::string("Comment\0ab\0cd", 13))))),
                  &frame),
              "");
    ASSERT_EQ(frame.metadata.texts.size(), 1u);
    EXPECT_EQ(frame.metadata.texts[0].text, "ab");
}

// A palette index past the PLTE entries is an error naming the file;
// indices inside a short palette are read as their colours.
TEST_F(ImageIoKept, PaletteIndicesPastThePaletteAreRefused) {
    const Bytes two = {255, 0, 0, 0, 0, 255};  // red, blue
    struct Case {
        const char* name;
        int bit_depth;
        Bytes row;
        int interlace;
        const char* error;  // "" when the file reads
    } cases[] = {
        {"8-bit index 5 of 2", 8, {0, 1, 5, 1}, 0, "palette index (5) lies past the 2 entries"},
        {"last pixel of the row", 8, {0, 1, 1, 7}, 0, "palette index (7) lies past the 2 entries"},
        {"2-bit index 3 of 2", 2, {0x1c}, 0, "palette index (3) lies past the 2 entries"},
        {"interlaced 8-bit", 8, {1, 1, 1, 2}, 1, "palette index (2) lies past the 2 entries"},
        {"in range", 8, {0, 1, 1, 0}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = PngFile(4, 1, c.bit_depth, 3, {c.row}, {}, {}, two);
        if (c.interlace) {
            // Interlaced: IHDR's interlace byte set and its CRC made again. One
            // row of 4 pixels: passes 1 (x 0), 2 (none), 3 (none), 4 (x 2),
            // 5 (none), 6 (x 1, 3): rows of 1, 1 and 2 samples.
            file = PngFile(4, 1, 8, 3, {}, {}, {}, two);
            Bytes raw = {0, c.row[0], 0, c.row[2], 0, c.row[1], c.row[3]};
            uLongf n = compressBound(uLong(raw.size()));
            Bytes z(n);
            compress(z.data(), &n, raw.data(), uLong(raw.size()));
            z.resize(n);
            Bytes ihdr = {0, 0, 0, 4, 0, 0, 0, 1, 8, 3, 0, 0, 1};
            file = Cat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, PngChunk("IHDR", ihdr),
                        PngChunk("PLTE", two), PngChunk("IDAT", z), PngChunk("IEND", {})});
        }
        const std::string path = Put("pal.png", file);
        Frame frame;
        const std::string err = io::ReadImage(path, &frame);
        if (*c.error == '\0') {
            ASSERT_EQ(err, "");
            EXPECT_EQ(Px(frame, 0, 1), 255u);
            EXPECT_EQ(Px(frame, 1, 3), 255u);
            continue;
        }
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}
#endif  // VELLIQ_IMAGEIO_PNG

// Plain (ASCII) PBM, PGM and PPM, and raw PBM, read as their samples say;
// damaged ones refused in words that name them.
TEST_F(ImageIoKept, PlainNetpbmIsRead) {
    struct Case {
        const char* name;
        std::string bytes;
        Format layout;
        Depth depth;
        std::vector<uint32_t> red;  // frame red of each pixel; empty when refused
        const char* error;
    } cases[] = {
        {"P1",
         "P1\n# bitmap\n3 2\n0 1 0\n101\n",
         Format::PGM,
         Depth::k8,
         {255, 0, 255, 0, 255, 0},
         ""},
        {"P4",
         std::string("P4\n3 2\n\xa0\x40", 9),
         Format::PGM,
         Depth::k8,
         {0, 255, 0, 255, 0, 255},
         ""},
        {"P2",
         "P2 3 1 10\n0 5\n# mid-raster comment\n10\n",
         Format::PGM,
         Depth::k8,
         {0, 128, 255},
         ""},
        {"P2 16-bit", "P2\n2 1\n65535\n65535 0\n", Format::PGM, Depth::k16, {32768, 0}, ""},
        {"P3", "P3\n2 1\n255\n1 2 3  250 251 252\n", Format::PPM, Depth::k8, {1, 250}, ""},
        {"P2 above MAXVAL",
         "P2\n2 1\n10\n3 11\n",
         Format::PGM,
         Depth::k8,
         {},
         "sample 11 above MAXVAL 10"},
        {"P1 digit 2", "P1\n2 1\n0 2\n", Format::PGM, Depth::k8, {}, "PBM digit 2"},
        {"P3 cut short",
         "P3\n2 2\n255\n1 2 3 4 5 6 7 8 9 10 11\n",
         Format::PPM,
         Depth::k8,
         {},
         "plain pixel data ends early"},
        {"P2 junk", "P2\n2 1\n255\n1 x\n", Format::PGM, Depth::k8, {}, "not a number"},
        {"P8",
         "P8\n1 1\n",
         Format::PGM,
         Depth::k8,
         {},
         "not a PNG, TIFF, JPEG, WebP, OpenEXR, PFM or Netpbm (PAM, PBM, PGM, PPM) file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put("in.pnm", Bytes(c.bytes.begin(), c.bytes.end()));
        Frame frame;
        const std::string err = io::ReadImage(path, &frame);
        if (c.red.empty()) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        ASSERT_EQ(err, "");
        EXPECT_EQ(frame.layout.format, c.layout);
        EXPECT_EQ(frame.depth, c.depth);
        ASSERT_EQ(size_t(frame.width) * size_t(frame.height), c.red.size());
        for (size_t i = 0; i < c.red.size(); ++i)
            EXPECT_EQ(Px(frame, i, 1), c.red[i]) << "pixel " << i;
        if (c.layout == Format::PPM) {
            EXPECT_EQ(Px(frame, 0, 3), 3u);
        }
        ASSERT_EQ(frame.notes.size(), 1u);
        // Written back in the raw form, which reads the same.
        const std::string out = Write(frame, c.layout, "out.pnm");
        Frame back;
        ASSERT_EQ(io::ReadImage(out, &back), "");
        EXPECT_EQ(FrameDiff(back, frame), "");
    }
}

#ifdef VELLIQ_IMAGEIO_TIFF
// ---- TIFF fixtures -----------------------------------------------------------

// The baseline tags of a width x height 8-bit RGB strip, uncompressed.
std::vector<IfdEntry> RgbTags(uint32_t width, uint32_t height) {
    return {Longs(256, {width}), Longs(257, {height}), Shorts(258, {8, 8, 8}), Shorts(259, {1}),
            Shorts(262, {2}),    Shorts(277, {3}),     Longs(278, {height}),   Shorts(284, {1})};
}

Bytes RgbStrip(uint32_t width, uint32_t height) {
    Bytes strip(size_t(width) * height * 3);
    for (size_t i = 0; i < strip.size(); ++i) strip[i] = uint8_t(i * 29 + 7);
    return strip;
}

// A complete baseline JPEG stream of a smooth width x height picture, as
// libtiff's JPEG codec writes it into a strip when no tables are shared.
Bytes JpegStream(uint32_t width, uint32_t height) {
    TempDir dir;
    const std::string path = dir.File("j.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    // Stored as YCbCr, subsampled 2 x 2, converted from RGB by libjpeg.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<uint8_t> row(width * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            row[x * 3] = uint8_t(60 + 8 * x);
            row[x * 3 + 1] = uint8_t(100 + 4 * y);
            row[x * 3 + 2] = 150;
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return {};
    Bytes out(size_t(TIFFRawStripSize(tif, 0)));
    out.resize(
        size_t(std::max<tmsize_t>(0, TIFFReadRawStrip(tif, 0, out.data(), tmsize_t(out.size())))));
    TIFFClose(tif);
    return out;
}

// An old-style JPEG TIFF (compression 6, YCbCr): the strip is a whole JPEG
// stream, which JPEGInterchangeFormat points at as well.
TEST_F(ImageIoKept, OldStyleJpegIsReadAndWrittenLosslessly) {
    const uint32_t w = 16, h = 8;
    const Bytes jpeg = JpegStream(w, h);
    ASSERT_GT(jpeg.size(), 100u);
    ASSERT_EQ(jpeg[0], 0xFF);
    ASSERT_EQ(jpeg[1], 0xD8);
    std::vector<IfdEntry> tags = {Longs(256, {w}),
                                  Longs(257, {h}),
                                  Shorts(258, {8, 8, 8}),
                                  Shorts(259, {6}),
                                  Shorts(262, {6}),
                                  Shorts(277, {3}),
                                  Longs(278, {h}),
                                  Shorts(284, {1}),
                                  Shorts(512, {1}),
                                  Longs(513, {8}),
                                  Longs(514, {uint32_t(jpeg.size())}),
                                  Shorts(530, {2, 2})};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const std::string path = Put("ojpeg.tif", TiffFile(tags, jpeg, {}, {}, big));
        Frame frame;
        ASSERT_EQ(io::ReadImage(path, &frame), "");
        EXPECT_EQ(frame.width, int32_t(w));
        EXPECT_EQ(frame.depth, Depth::k8);
        EXPECT_EQ(frame.layout.channels, 3);
        EXPECT_EQ(frame.layout.lossy_compression, "JPEG");  // the tools say so in a note
        EXPECT_EQ(frame.layout.tiff_compression, COMPRESSION_ADOBE_DEFLATE);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const size_t i = size_t(y) * w + x;
                EXPECT_NEAR(double(Px(frame, i, 1)), 60 + 8 * x, 12) << x << "," << y;
                EXPECT_NEAR(double(Px(frame, i, 2)), 100 + 4 * y, 12) << x << "," << y;
                EXPECT_NEAR(double(Px(frame, i, 3)), 150, 12) << x << "," << y;
                EXPECT_EQ(Px(frame, i, 0), 255u);
            }
        const std::string out = Write(frame, Format::TIFF, "out.tif");
        Frame back;
        ASSERT_EQ(io::ReadImage(out, &back), "");
        EXPECT_EQ(back.layout.tiff_compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(FrameDiff(back, frame), "");
    }
}
#endif  // VELLIQ_IMAGEIO_TIFF

// ---- Keep what users' files carry ---------------------------------------------

#ifdef VELLIQ_IMAGEIO_PNG
// sBIT, bKGD and cICP come back in a PNG output, fitted to its channels
// and depth; cICP also through a TIFF and back.
TEST_F(ImageIoKept, PngSignificantBitsBackgroundAndCodePointsAreKept) {
    const Bytes cicp = {9, 16, 0, 1};
    struct Case {
        const char* name;
        Bytes file;
        int out_channels;  // 0: the input's
        Bytes sbit, bkgd;  // expected in the output
    } cases[] = {
        {"RGB",
         RgbPng(Cat({PngChunk("sBIT", {5, 6, 5}), PngChunk("bKGD", {0, 10, 0, 20, 0, 30}),
                     PngChunk("cICP", cicp)})),
         0,
         {5, 6, 5},
         {0, 10, 0, 20, 0, 30}},
        {"RGB to gray",
         RgbPng(Cat({PngChunk("sBIT", {5, 6, 5}), PngChunk("bKGD", {0, 10, 0, 20, 0, 30}),
                     PngChunk("cICP", cicp)})),
         1,
         {6},
         {0, 10}},
        {"gray 16",
         PngFile(
             2, 1, 16, 0, {Bytes{0x12, 0x34, 0xff, 0xff}},
             Cat({PngChunk("sBIT", {12}), PngChunk("bKGD", {0x12, 0x34}), PngChunk("cICP", cicp)})),
         0,
         {12},
         {0x12, 0x34}},
        {"palette",
         PngFile(2, 1, 8, 3, {Bytes{0, 1}}, Cat({PngChunk("bKGD", {1}), PngChunk("cICP", cicp)}),
                 {}, {1, 2, 3, 200, 100, 50}),
         0,
         {},
         {0, 200, 0, 100, 0, 50}},
        {"gray 2-bit",
         PngFile(4, 1, 2, 0, {Bytes{0x1b}},
                 Cat({PngChunk("bKGD", {0, 2}), PngChunk("cICP", cicp)})),
         0,
         {},
         {0, 170}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        ASSERT_EQ(io::ReadImage(Put("in.png", c.file), &frame), "");
        EXPECT_TRUE(frame.notes.empty()) << AllNotes(frame);
        if (c.out_channels != 0) frame.layout.channels = c.out_channels;
        const std::string out = Write(frame, Format::PNG, "out.png");
        std::map<std::string, Bytes> chunks;
        bool cicp_first = false, seen_data = false;
        for (const auto& [type, data] : PngChunksOf(Slurp(out))) {
            chunks[type] = data;
            if (type == "PLTE" || type == "IDAT") seen_data = true;
            if (type == "cICP") cicp_first = !seen_data;
        }
        EXPECT_EQ(chunks["sBIT"], c.sbit);
        EXPECT_EQ(chunks["bKGD"], c.bkgd);
        EXPECT_EQ(chunks["cICP"], cicp);
        EXPECT_TRUE(cicp_first) << "cICP goes before PLTE and IDAT";
#ifdef VELLIQ_IMAGEIO_TIFF
        Frame tiff;
        ASSERT_EQ(io::ReadImage(Write(frame, Format::TIFF, "out.tif"), &tiff), "");
        EXPECT_TRUE(tiff.metadata.has_cicp);
        EXPECT_EQ(Bytes(tiff.metadata.cicp, tiff.metadata.cicp + 4), cicp);
        std::map<std::string, Bytes> again;
        for (const auto& [type, data] : PngChunksOf(Slurp(Write(tiff, Format::PNG, "again.png"))))
            again[type] = data;
        EXPECT_EQ(again["cICP"], cicp);
#endif
    }
}
#endif  // VELLIQ_IMAGEIO_PNG

#ifdef VELLIQ_IMAGEIO_TIFF
const std::vector<IfdEntry> kExifIfd = {
    Rationals(33434, {{1, 125}}),                  // ExposureTime
    Rationals(33437, {{28, 10}}),                  // FNumber, not in lowest terms
    Shorts(34855, {200}),                          // ISO
    Undefined(36864, Str("0231")),                 // ExifVersion
    Ascii(36867, "2024:05:17 13:45:30"),           // DateTimeOriginal
    Undefined(37500, Bytes{1, 2, 3, 4, 5, 6, 7}),  // MakerNote
    Longs(40965, {12345}),                         // Interoperability IFD: not copied
};
const std::vector<IfdEntry> kGpsIfd = {
    IfdEntry{0, 1, 4, {2, 3, 0, 0}},                // GPSVersionID
    Ascii(1, "N"),                                  // GPSLatitudeRef
    Rationals(2, {{52, 1}, {31, 1}, {1234, 100}}),  // GPSLatitude
};

std::vector<IfdEntry> RichTiffTags() {
    std::vector<IfdEntry> tags = RgbTags(4, 3);
    const std::vector<IfdEntry> more = {
        Rationals(282, {{364, 5}}),
        Rationals(283, {{364, 5}}),
        Shorts(296, {2}),
        Ascii(269, "The document"),
        Ascii(285, "Page one"),
        Rationals(286, {{3, 2}}),
        Rationals(287, {{7, 4}}),
        Shorts(297, {0, 1}),
        Rationals(318, {{3127, 10000}, {3290, 10000}}),
        Rationals(319, {{64, 100}, {33, 100}, {30, 100}, {60, 100}, {15, 100}, {6, 100}}),
    };
    tags.insert(tags.end(), more.begin(), more.end());
    return tags;
}

// Rationals, page tags and the Exif and GPS IFDs come back in a TIFF output
// exactly as the input stored them, from either byte order.
TEST_F(ImageIoKept, TiffTagsAndExifAndGpsIfdsAreCopiedExactly) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian input" : "little-endian input");
        ParsedTiff in;
        ASSERT_TRUE(
            ParseTiff(TiffFile(RichTiffTags(), RgbStrip(4, 3), kExifIfd, kGpsIfd, big), &in));
        const std::string path = Put(
            "in.tif", TiffFile(RichTiffTags(), RgbStrip(4, 3), kExifIfd, kGpsIfd, big));
        Frame frame;
        ASSERT_EQ(io::ReadImage(path, &frame), "");
        ASSERT_EQ(frame.notes.size(), 1u) << AllNotes(frame);
        EXPECT_NE(frame.notes[0].find("40965 (a nested IFD)"), std::string::npos) << frame.notes[0];
        EXPECT_EQ(frame.metadata.page_name, "Page one");
        EXPECT_EQ(frame.metadata.document_name, "The document");

        ParsedTiff out;
        ASSERT_TRUE(ParseTiff(Slurp(Write(frame, Format::TIFF, "out.tif")), &out));
        for (uint16_t tag : {282, 283, 269, 285, 286, 287, 297, 318, 319}) {
            SCOPED_TRACE(tag);
            ASSERT_EQ(out.main.count(tag), 1u);
            EXPECT_EQ(out.main[tag].type, in.main[tag].type);
            EXPECT_EQ(out.main[tag].count, in.main[tag].count);
            EXPECT_EQ(out.main[tag].value, in.main[tag].value);
        }
        EXPECT_EQ(RationalsOf(out.main[282]),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{364, 5}}));
        ASSERT_EQ(out.exif.size(), kExifIfd.size() - 1);
        ASSERT_EQ(out.gps.size(), kGpsIfd.size());
        for (const auto* ifd : {&kExifIfd, &kGpsIfd})
            for (const IfdEntry& e : *ifd) {
                SCOPED_TRACE(e.tag);
                const auto& got = ifd == &kExifIfd ? out.exif : out.gps;
                if (e.tag == 40965 && ifd == &kExifIfd) {
                    EXPECT_EQ(got.count(e.tag), 0u);
                    continue;
                }
                ASSERT_EQ(got.count(e.tag), 1u);
                EXPECT_EQ(got.at(e.tag).type, e.type);
                EXPECT_EQ(got.at(e.tag).count, e.count);
                EXPECT_EQ(got.at(e.tag).value, e.value);
            }
    }
}

// Tags a TIFF output will not hold are named in one note; the tags above,
// kept, in none.
TEST_F(ImageIoKept, TiffTagsNotKeptAreNamedInOneNote) {
    std::vector<IfdEntry> tags = RichTiffTags();
    tags.push_back(Ascii(271, "Maker"));
    tags.push_back(Ascii(272, "Model X"));
    tags.push_back(Shorts(40000, {1}));
    Frame frame;
    ASSERT_EQ(io::ReadImage(Put("in.tif", TiffFile(tags, RgbStrip(4, 3))), &frame), "");
    ASSERT_EQ(frame.notes.size(), 1u) << AllNotes(frame);
    EXPECT_EQ(frame.notes[0], "TIFF tags not kept: 271 (Make), 272 (Model), 40000");
}

// A resolution changed after reading is written as it now is, not as the
// rational the file had.
TEST_F(ImageIoKept, AChangedResolutionIsNotOverwrittenByTheOldRational) {
    Frame frame;
    ASSERT_EQ(io::ReadImage(Put("in.tif", TiffFile(RichTiffTags(), RgbStrip(4, 3))), &frame), "");
    frame.metadata.x_resolution = frame.metadata.y_resolution = 150;
    ParsedTiff out;
    ASSERT_TRUE(ParseTiff(Slurp(Write(frame, Format::TIFF, "out.tif")), &out));
    const auto x = RationalsOf(out.main[282]);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(double(x[0].first) / x[0].second, 150.0);
}

// ---- No warnings in other readers ----------------------------------------------

struct Messages {
    int warnings = 0, errors = 0;
    std::string text;
};

int CountWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    ++m->warnings;
    m->text += std::string(module ? module : "") + ": " + buf + "\n";
    return 1;
}
int CountError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    ++m->errors;
    m->text += std::string(module ? module : "") + ": " + buf + "\n";
    return 1;
}

// Opens `path` with libtiff (which knows of no tag of ours but the old
// settings tag, never written now) and reads everything in it: the directory's every tag, the
// strips, the Exif and GPS IFDs. Gives what libtiff said.
Messages ReadWithLibtiff(const std::string& path) {
    Messages m;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetWarningHandlerExtR(opts, CountWarning, &m);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, CountError, &m);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr) {
        ++m.errors;
        return m;
    }
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
        if (TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())) < 0) ++m.errors;
    uint64_t exif = 0, gps = 0;
    const bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif);
    const bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps);
    if (has_exif && !TIFFReadEXIFDirectory(tif, exif)) ++m.errors;
    if (has_gps && !TIFFReadGPSDirectory(tif, gps)) ++m.errors;
    TIFFClose(tif);
    return m;
}

// What tiffinfo prints on `path`, standard error included; "" when it is
// not installed.
std::string Tiffinfo(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return "";
#else
    if (std::system("command -v tiffinfo >/dev/null 2>&1") != 0) return "";
    FILE* p = popen(("tiffinfo -D '" + path + "' 2>&1").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
#endif
}

// The settings go into the XMP packet: added to the file's own, replacing
// an earlier render's, read back by ReadSettingsText; an output with
// everything this library writes reads without a single warning.
TEST_F(ImageIoKept, SettingsLiveInTheXmpPacketAndReadersStaySilent) {
    const std::string theirs =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/tiff'/></rdf:RDF></x:xmpmeta>"
        "<?xpacket end='w'?>";
    const std::string settings = "radius 2, threshold 3/65536; from <a&b>'s \"frame\".tif\tx";
    struct Case {
        const char* name;
        std::string xmp;   // the input's packet
        std::string kept;  // what reading the output gives back as its packet
    } cases[] = {
        {"no XMP", "", ""},
        {"the file's own XMP", theirs, theirs},
        {"attribute form from another XMP writer",
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:velliq='http://velliq.dev/ns/1.0/' "
         "velliq:settings='old'/></rdf:RDF></x:xmpmeta>",
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:velliq='http://velliq.dev/ns/1.0/'/></rdf:RDF></x:xmpmeta>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IfdEntry> tags = RichTiffTags();
        if (!c.xmp.empty()) tags.push_back(Undefined(700, Str(c.xmp)));
        Frame frame;
        ASSERT_EQ(
            io::ReadImage(Put("in.tif", TiffFile(tags, RgbStrip(4, 3), kExifIfd, kGpsIfd)), &frame),
            "");
        // Rendered twice over: the second render's settings replace the first's.
        Frame first;
        ASSERT_EQ(
            io::ReadImage(Write(frame, Format::TIFF, "first.tif", "earlier settings"), &first), "");
        EXPECT_EQ(first.metadata.settings, "earlier settings");
        EXPECT_EQ(first.metadata.xmp, c.kept) << "the packet as it came, without Velliq's part";
        const std::string out = Write(first, Format::TIFF, "out.tif", settings);
        std::string read;
        ASSERT_EQ(io::ReadSettingsText(out, &read), "");
        EXPECT_EQ(read, settings);
        ParsedTiff parsed;
        ASSERT_TRUE(ParseTiff(Slurp(out), &parsed));
        EXPECT_EQ(parsed.main.count(65111), 0u);
        const std::string xmp(parsed.main[700].value.begin(), parsed.main[700].value.end());
        EXPECT_EQ(xmp.find("earlier settings"), std::string::npos) << xmp;
        EXPECT_EQ(xmp.find("<velliq:settings>"), xmp.rfind("<velliq:settings>"))
            << "one element: " << xmp;
        if (!c.kept.empty()) {
            EXPECT_EQ(xmp.substr(0, 60), c.kept.substr(0, 60));
            if (c.kept.find("dc:format") != std::string::npos) {
                EXPECT_NE(xmp.find("dc:format='image/tiff'"), std::string::npos) << xmp;
            }
        }

        const Messages m = ReadWithLibtiff(out);
        EXPECT_EQ(m.warnings, 0) << m.text;
        EXPECT_EQ(m.errors, 0) << m.text;
        const std::string info = Tiffinfo(out);
        EXPECT_EQ(info.find("Unknown"), std::string::npos) << info;
        EXPECT_EQ(info.find("arning"), std::string::npos) << info;
    }
}

// Outputs of 1.0.0 kept the settings in tag 65111: they still read, and a
// new write moves them into the XMP packet. tiffinfo's warning on that tag
// (when it is installed) shows the check above can fail.
TEST_F(ImageIoKept, SettingsInTheOldTagStillRead) {
    std::vector<IfdEntry> tags = RgbTags(4, 3);
    tags.push_back(Ascii(65111, "radius 3, threshold 0/65536"));
    const std::string old = Put("old.tif", TiffFile(tags, RgbStrip(4, 3)));
    std::string settings;
    ASSERT_EQ(io::ReadSettingsText(old, &settings), "");
    EXPECT_EQ(settings, "radius 3, threshold 0/65536");
    const std::string info = Tiffinfo(old);
    if (!info.empty()) {
        EXPECT_NE(info.find("65111"), std::string::npos) << info;
    }

    Frame frame;
    ASSERT_EQ(io::ReadImage(old, &frame), "");
    io::WriteOptions options;
    options.metadata = &frame.metadata;  // carries no settings on: only options.settings
    const std::string out = dir_.File("new.tif");
    ASSERT_EQ(io::WriteImage(out, frame, frame.layout, options), "");
    ASSERT_EQ(io::ReadSettingsText(out, &settings), "");
    EXPECT_EQ(settings, "");
    ParsedTiff parsed;
    ASSERT_TRUE(ParseTiff(Slurp(out), &parsed));
    EXPECT_EQ(parsed.main.count(65111), 0u);
}
#endif  // VELLIQ_IMAGEIO_TIFF

}  // namespace
