// Files that ask for more than they hold: interlaced PNGs declaring huge
// frames, text chunks declaring gigabytes or inflating to them, endless
// streams (with the peak memory a read takes, in a child process); the
// metadata limit and what is left out; colour chunks kept as stored; pages
// of a multi-page TIFF keeping their own layout, in number; and control
// characters from files escaped in messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "imageio/image_io.h"
#include "imageio/printable.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include <png.h>
#include <zlib.h>
#endif
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>
#endif
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace velliq::testio;
namespace io = velliq::io;

// Every note the reader left on a frame, in one line.
[[maybe_unused]] std::string Notes(const io::Frame& frame) {
    std::string all;
    for (const std::string& n : frame.notes) all += (all.empty() ? "" : "; ") + n;
    return all;
}

[[maybe_unused]] void PutBe32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b->push_back(uint8_t(v >> (8 * i)));
}

[[maybe_unused]] std::vector<uint8_t> Text(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

#ifdef VELLIQ_IMAGEIO_PNG
// Appends a chunk; `declared` overrides the length written (the data then
// is what follows, and the CRC covers it).
void PutChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data,
              int64_t declared = -1) {
    PutBe32(png, declared < 0 ? uint32_t(data.size()) : uint32_t(declared));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png->insert(png->end(), body.begin(), body.end());
    if (declared < 0) PutBe32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), 9);
    z.resize(n);
    return z;
}

std::vector<uint8_t> Ihdr(uint32_t w, uint32_t h, int bits, int color, int interlace) {
    std::vector<uint8_t> d;
    PutBe32(&d, w);
    PutBe32(&d, h);
    d.insert(d.end(), {uint8_t(bits), uint8_t(color), 0, 0, uint8_t(interlace)});
    return d;
}

// A small gray 8-bit PNG: header, `middle` chunks, its rows, the end.
struct Chunk {
    const char* type;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> SmallPng(uint32_t w, uint32_t h, const std::vector<Chunk>& middle) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(&png, "IHDR", Ihdr(w, h, 8, 0, 0));
    for (const Chunk& c : middle) PutChunk(&png, c.type, c.data);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; ++x) raw.push_back(uint8_t(x * 7 + y));
    }
    PutChunk(&png, "IDAT", Deflate(raw));
    PutChunk(&png, "IEND", {});
    return png;
}

// An interlaced PNG declaring side x side pixels whose data holds `bytes`
// zero bytes of rows (0: an empty IDAT).
std::vector<uint8_t> InterlacedPng(uint32_t side, int bits, int color, size_t bytes) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(&png, "IHDR", Ihdr(side, side, bits, color, 1));
    PutChunk(&png, "IDAT",
             bytes == 0 ? std::vector<uint8_t>() : Deflate(std::vector<uint8_t>(bytes, 0)));
    PutChunk(&png, "IEND", {});
    return png;
}

Chunk TextChunk(const std::string& key, const std::string& value) {
    std::vector<uint8_t> d(key.begin(), key.end());
    d.push_back(0);
    d.insert(d.end(), value.begin(), value.end());
    return {"tEXt", d};
}

Chunk ZtxtChunk(const std::string& key, size_t inflated) {
    std::vector<uint8_t> d(key.begin(), key.end());
    d.insert(d.end(), {0, 0});
    const std::vector<uint8_t> z = Deflate(std::vector<uint8_t>(inflated, 'a'));
    d.insert(d.end(), z.begin(), z.end());
    return {"zTXt", d};
}
#endif  // VELLIQ_IMAGEIO_PNG

#ifndef _WIN32
// How a read is fed: from a file by name, or from a pipe that `feed`
// writes into until the reader stops taking.
struct ReadRun {
    std::string path;
    std::vector<uint8_t> stream_head;  // with `endless`: sent first, then zeros forever
    bool endless = false;
    io::ReadLimits limits;
};

// Runs the read in a child process; gives its peak resident memory growth
// in MiB (-1 when the child failed), the message, and the frame's note.
long PeakMiB(const ReadRun& run, std::string* message, std::string* note = nullptr) {
    int report[2], feed[2];
    if (pipe(report) != 0 || pipe(feed) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        close(feed[1]);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        std::vector<Frame> pages;
        std::string err;
        if (run.endless) {
            FILE* in = fdopen(feed[0], "rb");
            err = io::ReadImageFromStream(in, "standard input", &pages, run.limits);
        } else {
            err = io::ReadImagePages(run.path, &pages, run.limits);
        }
        getrusage(RUSAGE_SELF, &after);
        const std::string text = std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) +
                                 "\n" + err + "\n" + (pages.empty() ? "" : Notes(pages[0]));
        if (write(report[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    close(report[1]);
    close(feed[0]);
    if (run.endless) {
        void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
        bool ok = write(feed[1], run.stream_head.data(), run.stream_head.size()) >= 0;
        const std::vector<uint8_t> zeros(1 << 16, 0);
        while (ok) ok = write(feed[1], zeros.data(), zeros.size()) > 0;
        std::signal(SIGPIPE, old);
    }
    close(feed[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || b == std::string::npos) return -1;
    *message = text.substr(a + 1, b - a - 1);
    if (note != nullptr) *note = text.substr(b + 1);
    return std::stol(text.substr(0, a));
}

// Far below what every case here asked for before (1 to 16 GiB), far above
// what a bounded read takes (AddressSanitizer's shadow included).
constexpr long kBoundMiB = 200;

TEST(ImageIoBounds, HostileFilesTakeLittleMemory) {
    TempDir dir;
    struct Case {
        const char* name;
        ReadRun run;
        const char* says;   // in the message; "" when the file reads
        const char* notes;  // in the frame's note, when it reads
    };
    std::vector<Case> cases;
    auto file = [&](const char* name, const std::vector<uint8_t>& bytes) {
        ReadRun r;
        r.path = dir.File(name);
        Spit(r.path, bytes);
        return r;
    };
#ifdef VELLIQ_IMAGEIO_PNG
    cases.push_back({"interlaced-no-data.png", file("a.png", InterlacedPng(16383, 8, 0, 0)),
                     "cannot hold the 16383 x 16383 interlaced image", ""});
    cases.push_back({"interlaced-rgba.png", file("b.png", InterlacedPng(16383, 8, 6, 1000)),
                     "interlaced image it declares", ""});
    cases.push_back({"interlaced-gray16.png", file("c.png", InterlacedPng(23170, 16, 0, 4000)),
                     "interlaced image it declares", ""});
    {
        // 44 bytes: a tEXt chunk declaring 2 GiB, and nothing after it.
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        PutChunk(&png, "IHDR", Ihdr(16, 20, 8, 0, 0));
        PutChunk(&png, "tEXt", {'k', 0, 'a'}, int64_t{0x7fff0000});
        ASSERT_EQ(png.size(), 44u);
        cases.push_back({"huge-text.png", file("d.png", png), "truncated", ""});
    }
    {
        // 150 zTXt chunks each inflating to just under libpng's 8 MB a chunk,
        // in a file of about 1.2 MB.
        std::vector<Chunk> chunks;
        const Chunk z = ZtxtChunk("Comment", 7999000);
        for (int i = 0; i < 150; ++i) chunks.push_back(z);
        ReadRun r = file("e.png", SmallPng(16, 20, chunks));
        cases.push_back(
            {"inflating-text.png", r, "", "148 metadata chunks left out: over the 16 MiB"});
        r.limits.read_text = false;  // as for a PAM output: nothing is inflated
        cases.push_back({"inflating-text-for-pam.png", r, "", ""});
    }
#endif
    {
        ReadRun r;
        r.path = "/dev/zero";
        r.limits.max_pixels = 100;
        cases.push_back({"/dev/zero", r, "unrecognised signature", ""});
        r.endless = true;
        r.stream_head = Text("P7\nWIDTH 10\nHEIGHT 10\nDEPTH 4\nMAXVAL 255\nENDHDR\n");
        cases.push_back({"endless PAM stream", r, "holds more than", ""});
        r.stream_head = Text("P7\nWIDTH 10\nHEIGHT 10\nDEPTH 4\nMAXVAL 255\nENDHDR\n");
        r.limits = io::ReadLimits();
        r.limits.max_pixels = 1000000;
        cases.push_back({"endless PAM stream, a million pixels", r, "holds more than", ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message, note;
        const long grown = PeakMiB(c.run, &message, &note);
        ASSERT_GE(grown, 0) << "the child did not report";
        if (*c.says == '\0') {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
        EXPECT_NE(note.find(c.notes), std::string::npos) << note;
        if (*c.notes == '\0') {
            EXPECT_EQ(note, "");
        }
        EXPECT_LT(grown, kBoundMiB) << message;
    }
}
#endif  // !_WIN32

#ifdef VELLIQ_IMAGEIO_PNG
// An interlaced PNG whose data does inflate to its rows still reads.
TEST(ImageIoBounds, InterlacedPngWithItsDataReads) {
    TempDir dir;
    const Frame frame = RandomFrame(37, 29, Depth::k8, 4);
    // libpng writes an interlaced copy; the reader takes it as it did before.
    FILE* f = std::fopen(dir.File("i.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 37, 29, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> rgba(size_t{37} * 29 * 4);
    for (size_t i = 0; i < size_t{37} * 29; ++i)
        for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = uint8_t(Px(frame, i, c == 3 ? 0 : c + 1));
    std::vector<png_bytep> rows(29);
    for (size_t y = 0; y < 29; ++y) rows[y] = rgba.data() + y * 37 * 4;
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    Frame back;
    ASSERT_EQ(io::ReadImage(dir.File("i.png"), &back), "");
    EXPECT_EQ(FrameDiff(back, frame), "");
}

// Text chunks are kept up to the limits, and what is left out is said.
TEST(ImageIoBounds, TextChunksUpToTheLimits) {
    TempDir dir;
    struct Case {
        size_t chunks;
        size_t value_bytes;
        uint64_t limit;
        size_t kept;
        const char* note;
    } kCases[] = {
        {3000, 5, uint64_t{16} << 20, 3000, ""},
        {10500, 1, uint64_t{16} << 20, 10000, "500 text chunks left out: over 10000"},
        {40, 100000, 1000000, 9, "31 metadata chunks left out: over the 1000000 bytes"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.chunks) + " chunks");
        std::vector<Chunk> chunks;
        for (size_t i = 0; i < c.chunks; ++i)
            chunks.push_back(TextChunk("Comment", std::string(c.value_bytes, char('a' + i % 26))));
        Spit(dir.File("t.png"), SmallPng(4, 3, chunks));
        io::ReadLimits limits;
        limits.max_metadata_bytes = c.limit;
        Frame frame;
        ASSERT_EQ(io::ReadImage(dir.File("t.png"), &frame, limits), "");
        EXPECT_EQ(frame.metadata.texts.size(), c.kept);
        EXPECT_EQ(Notes(frame).find(c.note) == std::string::npos ? Notes(frame) : c.note, c.note);
        if (*c.note == '\0') {
            EXPECT_EQ(Notes(frame), "");
        }
        // The kept ones are the first, in order, and written back whole.
        ASSERT_FALSE(frame.metadata.texts.empty());
        EXPECT_EQ(frame.metadata.texts.back().text,
                  std::string(c.value_bytes, char('a' + (c.kept - 1) % 26)));
        io::WriteOptions options;
        options.metadata = &frame.metadata;
        ASSERT_EQ(io::WriteImage(dir.File("back.png"), frame, frame.layout, options), "");
        Frame again;
        ASSERT_EQ(io::ReadImage(dir.File("back.png"), &again, limits), "");
        EXPECT_EQ(again.metadata.texts.size(), c.kept);
    }
    // Read for an output without text, none is kept and nothing is said.
    Spit(dir.File("t.png"), SmallPng(4, 3, {TextChunk("Author", "someone")}));
    io::ReadLimits no_text;
    no_text.read_text = false;
    Frame frame;
    ASSERT_EQ(io::ReadImage(dir.File("t.png"), &frame, no_text), "");
    EXPECT_TRUE(frame.metadata.texts.empty());
    EXPECT_EQ(frame.metadata.artist, "");
    EXPECT_EQ(Notes(frame), "");
}

// The colour chunks are kept as the file stored them: a profile that is
// not one goes alone, and nothing is added.
TEST(ImageIoBounds, ColourChunksAreKeptAsStored) {
    TempDir dir;
    std::vector<uint8_t> gama;
    PutBe32(&gama, 45455);
    std::vector<uint8_t> not_a_profile = Text("junk");
    not_a_profile.insert(not_a_profile.end(), {0, 0});
    const std::vector<uint8_t> z = Deflate(std::vector<uint8_t>(300, 7));
    not_a_profile.insert(not_a_profile.end(), z.begin(), z.end());
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        bool chromaticities;
        int srgb;
        const char* note;
    };
    const Case kCases[] = {
        {"bad iCCP then gAMA",
         {{"iCCP", not_a_profile}, {"gAMA", gama}},
         false,
         -1,
         "colour profile left out: its header says"},
        {"sRGB and gAMA", {{"sRGB", {0}}, {"gAMA", gama}}, false, 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Spit(dir.File("c.png"), SmallPng(4, 3, c.chunks));
        Frame frame;
        ASSERT_EQ(io::ReadImage(dir.File("c.png"), &frame), "");
        EXPECT_EQ(frame.metadata.gamma, 45455u);
        EXPECT_EQ(frame.metadata.srgb_intent, c.srgb);
        EXPECT_EQ(frame.metadata.has_chromaticities, c.chromaticities);
        EXPECT_TRUE(frame.metadata.icc_profile.empty());
        EXPECT_NE(Notes(frame).find(c.note), std::string::npos) << Notes(frame);
        io::WriteOptions options;
        options.metadata = &frame.metadata;
        ASSERT_EQ(io::WriteImage(dir.File("w.png"), frame, frame.layout, options), "");
        const std::vector<uint8_t> out = Slurp(dir.File("w.png"));
        const std::string bytes(out.begin(), out.end());
        EXPECT_NE(bytes.find("gAMA"), std::string::npos);
        EXPECT_EQ(bytes.find("cHRM"), std::string::npos) << "a chunk the input did not have";
        EXPECT_EQ(bytes.find("iCCP"), std::string::npos);
        EXPECT_EQ(bytes.find("sRGB") != std::string::npos, c.srgb >= 0);
    }
}
#endif  // VELLIQ_IMAGEIO_PNG

#ifdef VELLIQ_IMAGEIO_TIFF
// A frame whose values are those of a `channels`-channel file of `bits`
// bits with the given alpha kind; a 16-bit page's first sample is 54891,
// which no 8-bit page can hold.
Frame PageOf(int32_t w, int32_t h, int channels, int bits, uint16_t alpha, uint32_t seed) {
    Raw raw = RandomRaw(uint32_t(w), uint32_t(h), channels, bits == 16 ? 65535 : 255, seed);
    if (bits == 16) raw.samples[0] = 54891;
    Frame f = FrameFromRaw(raw);
    f.layout = LayoutOf(Format::TIFF, channels, bits);
    f.layout.tiff_alpha = alpha;
    if (bits == 16) {
        f.file_samples.channels = channels;
        f.file_samples.maxval = 65535;
        f.file_samples.values.assign(raw.samples.begin(), raw.samples.end());
    }
    return f;
}

TEST(ImageIoBounds, TiffPagesKeepTheirOwnLayout) {
    TempDir dir;
    struct Shape {
        int channels, bits;
        uint16_t alpha;
    };
    const Shape kShapes[] = {{1, 8, 2}, {1, 16, 2}, {4, 8, 1}, {2, 16, 2}, {3, 8, 2}, {4, 16, 0}};
    std::vector<Frame> frames;
    for (size_t i = 0; i < std::size(kShapes); ++i)
        frames.push_back(PageOf(5 + int(i), 3, kShapes[i].channels, kShapes[i].bits,
                                kShapes[i].alpha, uint32_t(i + 1)));
    std::vector<io::Page> pages;
    for (const Frame& f : frames) pages.push_back({&f, &f.file_samples, nullptr, &f.layout});
    ASSERT_EQ(io::WriteImagePages(dir.File("mixed.tif"), pages, frames[0].layout), "");
    std::vector<Frame> back;
    ASSERT_EQ(io::ReadImagePages(dir.File("mixed.tif"), &back), "");
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(back[i].layout.channels, kShapes[i].channels);
        EXPECT_EQ(back[i].layout.file_bits, kShapes[i].bits);
        if (kShapes[i].channels % 2 == 0) {
            EXPECT_EQ(back[i].layout.tiff_alpha, kShapes[i].alpha);
        }
        EXPECT_EQ(back[i].depth, kShapes[i].bits == 16 ? Depth::k16 : Depth::k8);
        EXPECT_EQ(back[i].file_samples.values, frames[i].file_samples.values);
        EXPECT_EQ(FrameDiff(back[i], frames[i]), "");
    }
    EXPECT_EQ(back[1].file_samples.values[0], 54891u);

    // A page layout that cannot be written is refused before anything is.
    FileLayout bad = frames[2].layout;
    bad.file_bits = 12;
    pages[2].layout = &bad;
    const std::string err = io::WriteImagePages(dir.File("bad.tif"), pages, frames[0].layout);
    EXPECT_NE(err.find("page 3"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.File("bad.tif")));
}

TEST(ImageIoBounds, ThousandsOfPages) {
    TempDir dir;
    const size_t kPages = 2000;
    std::vector<Frame> frames;
    for (size_t i = 0; i < kPages; ++i) {
        frames.push_back(MakeFrame(2, 2, Depth::k8));
        for (size_t p = 0; p < 4; ++p) SetPx(&frames.back(), p, 1, uint32_t((i + p) % 256));
    }
    std::vector<io::Page> pages;
    for (const Frame& f : frames) pages.push_back({&f, nullptr, nullptr, nullptr});
    FileLayout layout = LayoutOf(Format::TIFF, 4, 8);
    ASSERT_EQ(io::WriteImagePages(dir.File("many.tif"), pages, layout), "");
    std::vector<Frame> back;
    ASSERT_EQ(io::ReadImagePages(dir.File("many.tif"), &back), "");
    ASSERT_EQ(back.size(), kPages);
    for (size_t i = 0; i < kPages; i += 97) EXPECT_EQ(FrameDiff(back[i], frames[i]), "") << i;
    EXPECT_EQ(FrameDiff(back.back(), frames.back()), "");
    EXPECT_EQ(back.back().layout.pages, int(kPages));
}
#endif  // VELLIQ_IMAGEIO_TIFF

// ---- Control characters in messages -------------------------------------------

TEST(ImageIoBounds, PrintableEscapesControlCharacters) {
    const struct {
        std::string in, out;
    } kCases[] = {
        {"plain name.png", "plain name.png"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\xc2\\x9b2J"},
        {"lone \x9b", "lone \\x9b"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C:\\dir\\f.png", "C:\\dir\\f.png"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(io::Printable(c.in), c.out);
        EXPECT_EQ(io::Printable(c.out), c.out) << "escaping twice changes nothing more";
    }
}

TEST(ImageIoBounds, MessagesEchoingFilesAreEscaped) {
    TempDir dir;
    // A PAM header line with terminal codes, a name with a line break.
    const std::string pam = "P7\n\x1b]0;owned\x07\x1b[2J 1\nENDHDR\n";
    std::vector<std::string> names = {"escape.pam"};
#ifndef _WIN32
    names.push_back("line\nbreak.pam");  // Windows takes no line break in a name
#endif
    for (const std::string& name : names) {
        SCOPED_TRACE(io::Printable(name));
        Spit(dir.File(name), Text(pam));
        Frame frame;
        const std::string err = io::ReadImage(dir.File(name), &frame);
        ASSERT_NE(err, "");
        for (char ch : err)
            EXPECT_FALSE((unsigned char)ch < 0x20 || ch == 0x7f)
                << "raw control character in: " << err;
        EXPECT_NE(err.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << err;
        if (name.find('\n') != std::string::npos) {
            EXPECT_NE(err.find("line\\nbreak.pam"), std::string::npos) << err;
        }
        // A write refused by name says it escaped too.
        const std::string werr = io::WriteImage(
            dir.File(name + "/x\x1b.png"), MakeFrame(1, 1, Depth::k8), LayoutOf(Format::PAM, 4, 8));
        EXPECT_NE(werr.find("x\\x1b.png"), std::string::npos) << werr;
    }
}

}  // namespace
