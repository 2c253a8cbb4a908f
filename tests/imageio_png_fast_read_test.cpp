// The PNG reader's in-memory path (libdeflate, own unfiltering) against
// libpng's row loop on the same files: the same frame, samples, layout and
// metadata for every shape and filter, and the same refusal, word for
// word, for every damaged file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_FAST_PNG
#include <zlib.h>

#include "imageio/png_fast_read.h"

namespace {

using namespace velliq::testio;
using velliq::io::Depth;
using velliq::io::Frame;

struct Both {
    std::string fast_err, libpng_err;
    Frame fast, libpng;
    bool took_fast_path = false;
};

Both ReadBoth(const std::string& path) {
    Both b;
    const uint64_t before = velliq::io::detail::FastPngReadsForTesting();
    b.fast_err = velliq::io::ReadImage(path, &b.fast);
    b.took_fast_path = velliq::io::detail::FastPngReadsForTesting() > before;
    velliq::io::detail::SetFastPngReadForTesting(false);
    b.libpng_err = velliq::io::ReadImage(path, &b.libpng);
    velliq::io::detail::SetFastPngReadForTesting(true);
    return b;
}

void ExpectSameImage(const Both& b) {
    ASSERT_EQ(b.fast_err, "");
    ASSERT_EQ(b.libpng_err, "");
    EXPECT_TRUE(b.took_fast_path);
    EXPECT_EQ(FrameDiff(b.fast, b.libpng), "");
    EXPECT_EQ(b.fast.layout.channels, b.libpng.layout.channels);
    EXPECT_EQ(b.fast.layout.file_bits, b.libpng.layout.file_bits);
    EXPECT_EQ(b.fast.file_samples.channels, b.libpng.file_samples.channels);
    EXPECT_EQ(b.fast.file_samples.maxval, b.libpng.file_samples.maxval);
    EXPECT_TRUE(b.fast.file_samples.values == b.libpng.file_samples.values);
    const velliq::io::Metadata &m = b.fast.metadata, &n = b.libpng.metadata;
    EXPECT_EQ(m.texts.size(), n.texts.size());
    for (size_t i = 0; i < std::min(m.texts.size(), n.texts.size()); ++i) {
        EXPECT_EQ(m.texts[i].key, n.texts[i].key);
        EXPECT_EQ(m.texts[i].text, n.texts[i].text);
    }
    EXPECT_EQ(m.xmp, n.xmp);
    EXPECT_EQ(m.settings, n.settings);
    EXPECT_TRUE(m.exif == n.exif);
    EXPECT_EQ(m.x_resolution, n.x_resolution);
    EXPECT_EQ(m.gamma, n.gamma);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.time[i], n.time[i]);
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<Chunk> Chunks(const std::vector<uint8_t>& file) {
    std::vector<Chunk> out;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const uint32_t n = Be32(&file[pos]);
        out.push_back(
            {std::string(file.begin() + long(pos) + 4, file.begin() + long(pos) + 8),
             std::vector<uint8_t>(file.begin() + long(pos) + 8, file.begin() + long(pos) + 8 + n)});
        pos += n + 12;
    }
    return out;
}

std::vector<uint8_t> Join(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Chunk& c : chunks) {
        const uint32_t n = static_cast<uint32_t>(c.data.size());
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), len, len + 4);
        const size_t start = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &out[start], uInt(n + 4)));
        const uint8_t b[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                              uint8_t(crc)};
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Files by the independent writer (libpng's own filter choice) and by this
// library's writer, at every channel count and depth, some wide, some tall.
TEST(ImageIoPngFastRead, EveryShapeReadsAsLibpngReadsIt) {
    TempDir dir;
    struct Shape {
        uint32_t w, h;
        int channels;
        uint32_t maxval;
    };
    for (const Shape& s :
         {Shape{301, 257, 1, 255}, Shape{301, 257, 2, 255}, Shape{301, 257, 3, 255},
          Shape{301, 257, 4, 255}, Shape{129, 257, 1, 65535}, Shape{129, 257, 2, 65535},
          Shape{129, 257, 3, 65535}, Shape{257, 129, 4, 65535}, Shape{70001, 1, 3, 255},
          // 16-bit samples are packed over the inflated rows in runs of rows
          // on several threads (uneven runs here), or on one where a row is
          // shorter than the rows of a run.
          Shape{1001, 300, 3, 65535}, Shape{5, 6000, 1, 65535}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " +
                     std::to_string(s.channels) + "ch max " + std::to_string(s.maxval));
        Raw raw = RandomRaw(s.w, s.h, s.channels, s.maxval, s.w + s.h);
        // Smooth left halves, so that the writers' filters vary by row.
        for (uint32_t y = 0; y < s.h; ++y)
            for (uint32_t x = 0; x < s.w / 2; ++x)
                for (int c = 0; c < s.channels; ++c)
                    raw.at(size_t(y) * s.w + x, c) = (x * 3 + y * (c + 1)) % (s.maxval + 1);
        ASSERT_TRUE(WriteRawPng(dir.File("a.png"), raw));
        const Both a = ReadBoth(dir.File("a.png"));
        ExpectSameImage(a);
        EXPECT_EQ(FrameDiff(a.fast, FrameFromRaw(raw)), "");
        ASSERT_EQ(velliq::io::WriteImage(dir.File("b.png"), a.libpng, a.libpng.layout), "");
        ExpectSameImage(ReadBoth(dir.File("b.png")));
        // Our writer filters every 32nd row without the row above (None or
        // Sub), which is where the reader cuts the rows into runs.
        std::vector<uint8_t> z;
        for (const Chunk& c : Chunks(Slurp(dir.File("b.png"))))
            if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
        const size_t line = 1 + size_t(s.w) * size_t(s.channels) * (s.maxval > 255 ? 2 : 1);
        std::vector<uint8_t> filtered(line * s.h);
        uLongf n = static_cast<uLongf>(filtered.size());
        ASSERT_EQ(uncompress(filtered.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
        ASSERT_EQ(n, filtered.size());
        for (uint32_t y = 0; y < s.h; y += 32) EXPECT_LE(filtered[y * line], 1) << "row " << y;
    }
}

// Metadata before and after the image data, and image data split into
// many chunks, read as libpng reads them.
TEST(ImageIoPngFastRead, MetadataAndSplitImageDataAreKept) {
    TempDir dir;
    const Frame frame = RandomFrame(300, 300, Depth::k8, 4);
    velliq::io::Metadata meta;
    meta.texts.push_back({velliq::io::TextEntry::Kind::kText, "Comment", "before", "", ""});
    meta.texts.push_back(
        {velliq::io::TextEntry::Kind::kInternational, "Title", "t\xc3\xa9", "fr", "Titre"});
    meta.xmp = "<x:xmpmeta/>";
    meta.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    meta.x_resolution = meta.y_resolution = 72;
    meta.resolution_unit = velliq::io::Metadata::Unit::kInch;
    meta.gamma = 45455;
    meta.time[0] = 2026;
    meta.time[1] = 12;
    meta.time[2] = 31;
    velliq::io::WriteOptions options;
    options.metadata = &meta;
    options.settings = "radius 2";
    ASSERT_EQ(
        velliq::io::WriteImage(dir.File("m.png"), frame, LayoutOf(Format::PNG, 4, 8), options), "");
    std::vector<Chunk> chunks = Chunks(Slurp(dir.File("m.png")));
    // The first text chunk moves to after the image; the image data is cut
    // into chunks of 1000 bytes.
    std::vector<Chunk> moved;
    Chunk text;
    std::vector<uint8_t> idat;
    for (const Chunk& c : chunks) {
        if (c.type == "tEXt" && text.type.empty()) {
            text = c;
        } else if (c.type == "IDAT") {
            idat.insert(idat.end(), c.data.begin(), c.data.end());
        } else if (c.type == "IEND") {
            for (size_t i = 0; i < idat.size(); i += 1000)
                moved.push_back(
                    {"IDAT",
                     std::vector<uint8_t>(idat.begin() + long(i),
                                          idat.begin() + long(std::min(idat.size(), i + 1000)))});
            moved.push_back(text);
            moved.push_back(c);
        } else {
            moved.push_back(c);
        }
    }
    ASSERT_FALSE(text.type.empty());
    Spit(dir.File("n.png"), Join(moved));
    const Both b = ReadBoth(dir.File("n.png"));
    ExpectSameImage(b);
    EXPECT_EQ(b.fast.metadata.settings, "radius 2");
    EXPECT_EQ(b.fast.metadata.xmp, "<x:xmpmeta/>");
    EXPECT_EQ(FrameDiff(b.fast, frame), "");
}

// Every damage refused in libpng's words: a wrong CRC anywhere, image data
// that is cut short, too long, or whose checksum is wrong, a bad filter
// type, a missing end, and a small file declaring a huge image.
TEST(ImageIoPngFastRead, DamagedFilesAreRefusedAsLibpngRefusesThem) {
    TempDir dir;
    const Frame frame = RandomFrame(200, 200, Depth::k16, 8);
    ASSERT_EQ(velliq::io::WriteImage(dir.File("g.png"), frame, LayoutOf(Format::PNG, 3, 16)), "");
    const std::vector<uint8_t> good = Slurp(dir.File("g.png"));
    const std::vector<Chunk> chunks = Chunks(good);
    std::vector<uint8_t> raw_rows;  // the image data inflated
    {
        std::vector<uint8_t> z;
        for (const Chunk& c : chunks)
            if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
        raw_rows.resize(200 * (200 * 6 + 1));
        uLongf n = raw_rows.size();
        ASSERT_EQ(uncompress(raw_rows.data(), &n, z.data(), uLong(z.size())), Z_OK);
    }
    auto with_image = [&](const std::vector<uint8_t>& rows, int level) {
        std::vector<uint8_t> z(compressBound(uLong(rows.size())));
        uLongf n = z.size();
        compress2(z.data(), &n, rows.data(), uLong(rows.size()), level);
        z.resize(n);
        std::vector<Chunk> out;
        for (const Chunk& c : chunks) {
            if (c.type == "IDAT") {
                if (out.back().type != "IDAT") out.push_back({"IDAT", z});
            } else {
                out.push_back(c);
            }
        }
        return Join(out);
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    {
        std::vector<uint8_t> f = good;
        f[f.size() - 40] ^= 1;  // inside the last image data chunk
        cases.push_back({"bad image data CRC", f});
    }
    {
        std::vector<uint8_t> f = good;
        f[20] ^= 1;  // the header's height
        cases.push_back({"bad header CRC", f});
    }
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 100)});
    cases.push_back({"no end", std::vector<uint8_t>(good.begin(), good.end() - 12)});
    {
        std::vector<uint8_t> rows = raw_rows;
        rows.resize(rows.size() - 1201);
        cases.push_back({"image data short", with_image(rows, 6)});
    }
    {
        std::vector<uint8_t> rows = raw_rows;
        rows.insert(rows.end(), 5000, 0);
        cases.push_back({"image data long", with_image(rows, 6)});
    }
    {
        std::vector<uint8_t> rows = raw_rows;
        rows[1201 * 7] = 5;
        cases.push_back({"filter type 5", with_image(rows, 1)});
    }
    {
        std::vector<uint8_t> f = with_image(raw_rows, 1);
        std::vector<Chunk> c = Chunks(f);
        for (Chunk& k : c)
            if (k.type == "IDAT") k.data.back() ^= 0x40;  // the Adler-32
        cases.push_back({"bad checksum", Join(c)});
    }
    {
        std::vector<Chunk> c = chunks;
        c[0].data[0] = 0x40;  // width 2^30: far more than the data holds
        cases.push_back({"huge header", Join(c)});
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Spit(dir.File("d.png"), bytes);
        const Both b = ReadBoth(dir.File("d.png"));
        EXPECT_EQ(b.fast_err, b.libpng_err);
        EXPECT_FALSE(b.took_fast_path && !b.fast_err.empty());
        if (name != "image data long") {
            EXPECT_NE(b.fast_err, "");
        }
    }
}

}  // namespace

#endif  // VELLIQ_IMAGEIO_FAST_PNG
