// Hostile OpenEXR headers are refused with one clear line before the
// library allocates what they declare; headers that OpenEXR itself writes,
// with previews, string and float lists and tiles, still read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_EXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatVectorAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPreviewImageAttribute.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringVectorAttribute.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#endif

namespace io = velliq::io;
using io::Frame;

namespace {

#ifdef VELLIQ_IMAGEIO_EXR

// Puts the least significant byte first, the order OpenEXR files use whatever machine runs the
// test. Le32(80) gives the bytes 50 00 00 00 in hex.
std::string Le32(uint32_t v) {
    const char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff),
                       char(v >> 24 & 0xff)};
    // The length is passed because most values hold zero bytes, and a string built from the
    // pointer alone would end at the first one.
    return std::string(b, 4);
}

// Copies the bits rather than converting the number: 1.0f is 0x3f800000, so the bytes are 00 00 80
// 3f.
std::string Float32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return Le32(u);
}

// One header attribute as File writes it. The declared size is kept apart from the value so that a
// case can make the header lie about its length while the bytes that follow stay as they are.
struct Attr {
    std::string name, type, value;
    int64_t declared = -1;  // the size written; -1: the value's own
};

// A channel list of half R, G and B.
std::string HalfRgb() {
    std::string v;
    // Each entry is a two-byte name with its zero, then 16 bytes: the sample type, the linearity
    // flag with its padding, and the x and y sampling. Three entries of 18 bytes and the closing
    // zero make 55. The names go in alphabetical order, as OpenEXR stores them.
    for (const char* c : {"B", "G", "R"})
        v += std::string(c) + '\0' + Le32(1) + Le32(0) + Le32(1) + Le32(1);
    return v + '\0';
}

// Both corners are inside the box, so an image of w x h pixels ends at w - 1 and h - 1.
std::string Box(int x0, int y0, int x1, int y1) {
    return Le32(uint32_t(x0)) + Le32(uint32_t(y0)) + Le32(uint32_t(x1)) + Le32(uint32_t(y1));
}

// The attributes of an uncompressed half RGB scan-line image of w x h.
std::vector<Attr> Attributes(int w, int h) {
    return {{"channels", "chlist", HalfRgb()},
            {"compression", "compression", std::string(1, '\0')},
            {"dataWindow", "box2i", Box(0, 0, w - 1, h - 1)},
            {"displayWindow", "box2i", Box(0, 0, w - 1, h - 1)},
            {"lineOrder", "lineOrder", std::string(1, '\0')},
            {"pixelAspectRatio", "float", Float32(1.0f)},
            {"screenWindowCenter", "v2f", Float32(0) + Float32(0)},
            {"screenWindowWidth", "float", Float32(1.0f)}};
}

// The result points into the vector, so a later push_back may leave it dangling. The cases below
// use it without a null check and so may name only attributes that Attributes supplies.
Attr* Find(std::vector<Attr>* attrs, const std::string& name) {
    for (Attr& a : *attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// A single-part file with `attrs` (version flags `flags` in the second
// byte of the version field), then the offsets and uncompressed rows of a
// w x h half RGB image (rows of zeros).
std::string File(const std::vector<Attr>& attrs, int w, int h, uint8_t flags = 0) {
    // OpenEXR's four magic bytes come first, then the four-byte version field, low byte first:
    // version 2, the flags, and two zeros.
    std::string b = std::string("\x76\x2f\x31\x01", 4) + char(2) + char(flags) + '\0' + '\0';
    for (const Attr& a : attrs)
        b += a.name + '\0' + a.type + '\0' +
             Le32(uint32_t(a.declared >= 0 ? a.declared : int64_t(a.value.size()))) + a.value;
    // An empty attribute name ends the header.
    b += '\0';
    const size_t row = size_t(w) * 3 * 2;
    // The first block starts after the header and h offsets of 8 bytes each. Each block is 8 bytes
    // of row number and size plus the samples, so for 3 x 2 pixels a row is 18 bytes and the
    // second block lies 26 bytes after the first.
    const uint64_t first = b.size() + 8 * size_t(h);
    for (int y = 0; y < h; ++y) {
        const uint64_t at = first + uint64_t(y) * (8 + row);
        b += Le32(uint32_t(at)) + Le32(uint32_t(at >> 32));
    }
    for (int y = 0; y < h; ++y)
        b += Le32(uint32_t(y)) + Le32(uint32_t(row)) + std::string(row, '\0');
    return b;
}

// Returns only the reader's message, which is empty on success; the pages are dropped.
std::string Read(const std::string& bytes, const io::ReadLimits& limits = io::ReadLimits()) {
    std::vector<Frame> pages;
    return io::ReadImageFromMemory(bytes.data(), bytes.size(), "test.exr", &pages, limits);
}

// The control for the cases below: since the unchanged file reads, a refusal there comes from the
// change the case made.
TEST(ExrHeaders, TheHandMadeFileReads) {
    const std::string bytes = File(Attributes(3, 2), 3, 2);
    std::vector<Frame> pages;
    ASSERT_EQ(io::ReadImageFromMemory(bytes.data(), bytes.size(), "test.exr", &pages), "");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 3);
    EXPECT_EQ(pages[0].height, 2);
}

// Each case spoils one aspect of a file that otherwise reads, and names a fragment the message
// must contain. That fragment shows which check refused the file, not merely that some check did.
TEST(ExrHeaders, HostileHeadersAreRefusedBeforeTheLibraryAllocates) {
    io::ReadLimits small;
    small.max_pixels = 1 << 12;  // 64 KiB of samples
    small.max_metadata_bytes = 256;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they work
        // only through the attributes and flags they are given.
        void (*change)(std::vector<Attr>*, uint8_t* flags);
        const char* error;
        bool small_limits;
    };
    const Case cases[] = {
        {"an unknown type declaring 2 GiB",
         [](std::vector<Attr>* a, uint8_t*) {
             a->push_back({"junk", "mystery", "abc", 0x7ffffff0});
         },
         "attribute junk is larger than the file", false},
        {"a channel list declaring less than it holds, then a huge attribute",
         [](std::vector<Attr>* a, uint8_t*) {
             // 19 bytes is what a list of one channel would take, 18 and the closing zero, while
             // the list really runs to 55.
             Find(a, "channels")->declared = 19;
             a->push_back({"junk", "mystery", "abc", 0x7ffffff0});
         },
         "bytes, not the 19 it declares", false},
        {"a fixed-size attribute declaring another size",
         [](std::vector<Attr>* a, uint8_t*) { Find(a, "pixelAspectRatio")->declared = 8; },
         "attribute pixelAspectRatio of type float declares 8 bytes, not 4", false},
        {"a preview declaring more pixels than it holds",
         [](std::vector<Attr>* a, uint8_t*) {
             // 60000 x 60000 pixels of 4 bytes would be 14,400,000,000 bytes, more than 32 bits
             // can count; only one pixel follows.
             a->push_back({"preview", "preview", Le32(60000) + Le32(60000) + Le32(0)});
         },
         "preview preview declares more pixels than it holds", false},
        {"a string of a list longer than the list",
         [](std::vector<Attr>* a, uint8_t*) {
             a->push_back({"multiView", "stringvector", Le32(0x7fff0000) + "left"});
         },
         "a string of list multiView is longer than the list", false},
        {"a float list of a ragged size",
         [](std::vector<Attr>* a, uint8_t*) {
             // Four bytes and two more make 6, which is not a multiple of 4.
             a->push_back({"weights", "floatvector", Float32(1) + "ab"});
         },
         "not a whole number of floats", false},
        {"a data window past the limits",
         [](std::vector<Attr>* a, uint8_t*) {
             // One pixel wide, but 1073741825 rows high.
             Find(a, "dataWindow")->value = Box(0, 0, 0, 1 << 30);
         },
         "image is too large", false},
        {"an offset table longer than the file",
         [](std::vector<Attr>* a, uint8_t*) { Find(a, "dataWindow")->value = Box(0, 0, 1, 99999); },
         "offset table of 100000 blocks", false},
        {"blocks of 256 rows of a wide image",
         [](std::vector<Attr>* a, uint8_t*) {
             Find(a, "compression")->value = std::string(1, '\x09');  // DWAB
             // 4096 x 1 pixels just meets the small pixel limit, so the image itself is not over
             // it; a full block of 256 such rows would be 1048576 pixels.
             Find(a, "dataWindow")->value = Box(0, 0, 4095, 0);
         },
         "too wide for its compression (blocks of 256 rows of 4096 pixels", true},
        {"samples past the limit",
         [](std::vector<Attr>* a, uint8_t*) {
             std::string many;
             for (int i = 0; i < 20; ++i)
                 many += "c" + std::to_string(i) + '\0' + Le32(2) + Le32(0) + Le32(1) + Le32(1);
             Find(a, "channels")->value = many + '\0';
             // 64 x 64 is exactly the 4096 pixels allowed, but 20 channels of 4 bytes make 80
             // bytes a pixel, 327680 in all against 64 KiB.
             Find(a, "dataWindow")->value = Box(0, 0, 63, 63);
         },
         "64 x 64 pixels of 80 bytes", true},
        {"tiles past the limit",
         [](std::vector<Attr>* a, uint8_t* flags) {
             *flags |= 0x02;
             // The tile size is independent of the image, which is still 3 x 2 here; the last byte
             // asks for a single level.
             a->push_back({"tiles", "tiledesc", Le32(1 << 20) + Le32(1 << 20) + '\0'});
         },
         "the OpenEXR tiles are too large (1048576 x 1048576", false},
        {"mipmap levels",
         [](std::vector<Attr>* a, uint8_t* flags) {
             *flags |= 0x02;
             // The tiles are small, so only the level mode in the last byte can be the cause.
             a->push_back({"tiles", "tiledesc", Le32(16) + Le32(16) + '\x01'});
         },
         "mipmap or ripmap levels", false},
        {"deep data", [](std::vector<Attr>*, uint8_t* flags) { *flags |= 0x08; },
         "deep OpenEXR data", false},
        {"attributes past the metadata limit",
         [](std::vector<Attr>* a, uint8_t*) {
             a->push_back({"comments", "string", std::string(300, 'x')});
         },
         "more than 256 bytes of attributes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case, so that no change carries over to the next.
        std::vector<Attr> attrs = Attributes(3, 2);
        uint8_t flags = 0;
        c.change(&attrs, &flags);
        // The body is written for 3 x 2 whatever the header now claims, which keeps the file tiny
        // even when a case declares a huge image.
        const std::string err = Read(File(attrs, 3, 2, flags),
                                     c.small_limits ? small : io::ReadLimits());
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

// What the library writes, with the attribute types whose size varies
// and tiles, passes the walk and reads.
TEST(ExrHeaders, LibraryWrittenHeadersRead) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "scan lines");
        const int w = 5, h = 3;
        Imf::Header header(w, h);
        header.compression() = Imf::PIZ_COMPRESSION;
        for (const char* c : {"R", "G", "B", "A"})
            header.channels().insert(c, Imf::Channel(Imf::HALF));
        header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        std::vector<Imf::PreviewRgba> preview(4 * 2, Imf::PreviewRgba(10, 20, 30, 255));
        header.insert("preview",
                      Imf::PreviewImageAttribute(Imf::PreviewImage(4, 2, preview.data())));
        // The empty string in the middle checks that a list entry of length zero is accepted.
        header.insert("views", Imf::StringVectorAttribute({"left", "", "right"}));
        header.insert("weights", Imf::FloatVectorAttribute({1.0f, 2.5f}));
        // Must be set before the file object is made from the header. Tiles of 2 x 2 do not divide
        // 5 x 3 evenly, so the right and bottom ones are partial.
        if (tiled) header.setTileDescription(Imf::TileDescription(2, 2, Imf::ONE_LEVEL));
        std::vector<uint16_t> halves(size_t(w) * h, 0x3c00);
        std::vector<float> z(size_t(w) * h, 7.0f);
        Imf::FrameBuffer fb;
        // The four half channels share one buffer, which works because writing only reads from it.
        for (const char* c : {"R", "G", "B", "A"})
            fb.insert(c, Imf::Slice::Make(Imf::HALF, halves.data(), header.dataWindow()));
        fb.insert("Z", Imf::Slice::Make(Imf::FLOAT, z.data(), header.dataWindow()));
        Imf::StdOSStream out;
        {
            if (tiled) {
                Imf::TiledOutputFile file(out, header);
                file.setFrameBuffer(fb);
                // The ranges include their last tile: 5 x 3 pixels give 3 x 2 tiles, numbered 0 to
                // 2 and 0 to 1.
                file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
            } else {
                Imf::OutputFile file(out, header);
                file.setFrameBuffer(fb);
                file.writePixels(h);
            }
        }
        // Taken only after the file object has gone out of scope, because its destructor fills in
        // the offset table; earlier bytes would be incomplete.
        const std::string bytes = out.str();
        std::vector<Frame> pages;
        ASSERT_EQ(io::ReadImageFromMemory(bytes.data(), bytes.size(), "test.exr", &pages), "");
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, w);
        EXPECT_EQ(pages[0].height, h);
    }
}

#else
// Keeps the suite visible as skipped, rather than absent, in a build without OpenEXR.
TEST(ExrHeaders, HostileHeadersAreRefusedBeforeTheLibraryAllocates) {
    GTEST_SKIP() << "OpenEXR support is not built into this build";
}
#endif  // VELLIQ_IMAGEIO_EXR

}  // namespace
