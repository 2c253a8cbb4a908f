// Hostile and unusual inputs: tiny files declaring huge frames (with the
// memory they make the reader take), TIFF blocks missing or outside the file,
// multi-page TIFF, JPEG-compressed TIFF, and images read from memory,
// standard input and FIFOs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include <zlib.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace velliq::testio;

// Feeds the image reader inputs that lie about their size, point outside themselves or arrive in
// unusual ways, and checks the message, the memory taken and the pixels. Broken PNG, PAM and TIFF
// files are put together byte by byte, because their headers must promise more than their data
// holds; well-formed TIFF inputs come from libtiff. Memory is measured in a forked child, so one
// case's peak does not hide the next. A read reports by its returned text, where an empty string
// means success, and several refusals are paired with a good file that must still be read.
std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Unused where neither PNG support nor TIFF support is built.
[[maybe_unused]] void PutBe32(std::vector<uint8_t>* b, uint32_t v) {
    // The highest byte goes first, as PNG stores its integers: 16383 becomes 00 00 3F FF.
    for (int i = 3; i >= 0; --i) b->push_back(uint8_t(v >> (8 * i)));
}

// ---- Tiny files declaring huge frames ----------------------------------------

#ifdef VELLIQ_IMAGEIO_PNG
void PutChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, while the checksum below covers the four type letters and
    // the data but not the length. A mistake in either would have the file refused for the wrong
    // reason.
    PutBe32(png, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png->insert(png->end(), body.begin(), body.end());
    PutBe32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// A PNG whose header declares side x side pixels and whose data holds
// `rows` rows (none: no IDAT at all).
std::vector<uint8_t> HugePng(uint32_t side, int bits, uint32_t rows) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    PutBe32(&ihdr, side);
    PutBe32(&ihdr, side);
    // After the bit depth come colour type 6 (RGBA) and zeros for compression, filter and
    // interlace.
    ihdr.insert(ihdr.end(), {uint8_t(bits), 6, 0, 0, 0});
    PutChunk(&png, "IHDR", ihdr);
    if (rows > 0) {
        // A row is one filter byte, here 0, and four samples a pixel, so `bits` must be 8 or 16.
        // At side 16383 that is 65533 bytes for 8 bits and 131065 for 16.
        const std::vector<uint8_t> raw(size_t(rows) * (1 + size_t(side) * 4 * (bits / 8)), 0);
        // n is the room in z when compress2 is called and the size really used when it returns,
        // which is why z is cut to n before it becomes a chunk.
        uLongf n = compressBound(uLong(raw.size()));
        std::vector<uint8_t> z(n);
        compress2(z.data(), &n, raw.data(), uLong(raw.size()), 9);
        z.resize(n);
        PutChunk(&png, "IDAT", z);
    }
    PutChunk(&png, "IEND", {});
    return png;
}
#endif

std::vector<uint8_t> HugePam(uint32_t side) {
    std::vector<uint8_t> pam = Bytes("P7\nWIDTH " + std::to_string(side) + "\nHEIGHT " +
                                     std::to_string(side) +
                                     "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");
    // 96 bytes are 24 pixels. At side 16383 the header asks for 16383 * 16383 * 4 bytes, just
    // under 1 GiB.
    pam.resize(pam.size() + 96, 0x80);
    return pam;
}

// A classic little-endian TIFF with one directory of (tag, type, count,
// value) entries, then `data` at the offset `DataOffset` names.
struct Entry {
    uint16_t tag, type;
    // The value sits in the entry itself. Written low byte first, a SHORT below 65536 lands in the
    // first two of the four bytes, where a reader looks for it, so one field serves both types.
    uint32_t count, value;
};
// The directory must end before this offset. With n entries it takes 8 + 2 + 12n + 4 bytes, so 41
// entries fit; StripTiff's nine end at byte 122.
constexpr uint32_t kDataOffset = 512;
std::vector<uint8_t> TinyTiff(const std::vector<Entry>& entries, const std::vector<uint8_t>& data) {
    // "II" and 42 mark a little-endian classic TIFF, and the directory starts at byte 8, right
    // after this header.
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) t.push_back(uint8_t(v >> (8 * i)));
    };
    le(uint32_t(entries.size()), 2);
    // Entries are written in the order given, so callers must list them by ascending tag, as TIFF
    // requires.
    for (const Entry& e : entries) {
        le(e.tag, 2);
        le(e.type, 2);
        le(e.count, 4);
        le(e.value, 4);
    }
    // A next-directory offset of 0 ends the chain, so the file has one page.
    le(0, 4);
    t.resize(kDataOffset, 0);
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

// An 8-bit RGB TIFF of w x h in one strip at kDataOffset holding `bytes`
// bytes, uncompressed; `offsets_count` 0 makes StripOffsets an empty list.
// Unused on Windows without TIFF support.
[[maybe_unused]] std::vector<uint8_t> StripTiff(uint32_t w, uint32_t h, uint32_t bytes,
                                                uint32_t offset, uint32_t offsets_count = 1,
                                                uint16_t compression = 1) {
    // The byte count in tag 279 is `bytes` as given, but no more than 4096 bytes of data are
    // stored. A huge strip can thus be declared in a small file, and for small strips the two
    // agree.
    return TinyTiff({{256, 4, 1, w},
                     {257, 4, 1, h},
                     {258, 3, 1, 8},
                     {259, 3, 1, compression},
                     {262, 3, 1, 2},
                     {273, 4, offsets_count, offset},
                     {277, 3, 1, 3},
                     {278, 4, 1, h},
                     {279, 4, 1, bytes}},
                    std::vector<uint8_t>(std::min<uint32_t>(bytes, 4096), 0x55));
}

#ifndef _WIN32
// AddressSanitizer keeps a shadow of one byte per eight of every allocation,
// and writes it when memory is reserved: up to 256 MiB for the 2 GiB frames
// declared here, still far below the frames themselves.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSlackKiB = 320 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// 256 MiB for the shadow of a 2 GiB frame, plus the 64 MiB allowed without the sanitizer.
constexpr long kSlackKiB = 320 * 1024;
#else
constexpr long kSlackKiB = 64 * 1024;
#endif
#else
constexpr long kSlackKiB = 64 * 1024;
#endif

// Reads `bytes` as a file in a child process and gives how much its peak
// resident memory grew, in KiB, and the reader's message.
long PeakGrowthKiB(const std::string& path, std::string* message) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // The peak in ru_maxrss never falls during a process's life. Measured in this process, one
    // large read would hide the growth of those after it, so each call reads in a fresh child.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rusage before, after;
        // The child's peak before the read is subtracted, so what it already had at the fork does
        // not count.
        getrusage(RUSAGE_SELF, &before);
        Frame frame;
        const std::string err = velliq::io::ReadImage(path, &frame);
        getrusage(RUSAGE_SELF, &after);
        const std::string report = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + err;
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be printed twice.
        _exit(0);
    }
    // The parent has to drop its own write end; while it is open the loop below never sees the end
    // of the pipe.
    close(fds[1]);
    std::string report;
    char buf[512];
    // The pipe is emptied before waitpid, because a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The report is the growth, a space and the message, such as "1200 text of the error".
    // Splitting at the first space keeps any spaces in the message.
    const size_t space = report.find(' ');
    // A child that crashed, exited with an error or sent no report gives -1, which the caller
    // tells apart from a growth of 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos) return -1;
    *message = report.substr(space + 1);
    return std::stol(report.substr(0, space));
}

TEST(ImageIoHostile, TinyFilesDeclaringHugeFramesTakeLittleMemory) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Part of the expected message, so a file refused for an unrelated reason does not pass.
        const char* says;
    };
    std::vector<Case> cases = {
        {"huge.pam", HugePam(16383), "truncated"},
        // One strip declared to hold a whole 16383 x 16383 frame, of which the
        // file holds 4 KiB.
        {"huge-raw.tif", StripTiff(16383, 16383, 16383u * 16383u * 3u, kDataOffset), "truncated"},
    };
#ifdef VELLIQ_IMAGEIO_PNG
    cases.push_back({"no-data.png", HugePng(16383, 8, 0), "PNG"});
    cases.push_back({"two-rows.png", HugePng(16383, 8, 2), "PNG"});
    cases.push_back({"two-rows-16.png", HugePng(16383, 16, 2), "PNG"});
#endif
#ifdef VELLIQ_IMAGEIO_TIFF
    {
        // A Deflate strip that inflates to a few rows of a frame that declares
        // 16383 x 16383.
        const Raw raw = RandomRaw(16383, 2, 3, 255, 5);
        const std::string small = dir.File("small.tif");
        TiffShape shape;
        shape.compression = COMPRESSION_ADOBE_DEFLATE;
        // The strip height is already the height patched in below, so the one strip still covers
        // the whole frame and no further strip offsets are called for.
        shape.rows_per_strip = 16383;
        ASSERT_TRUE(WriteRawTiff(small, raw, shape));
        std::vector<uint8_t> bytes = Slurp(small);
        // Patch the ImageLength entry's value (SHORT or LONG) to 16383.
        const uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24;
        const uint16_t n = uint16_t(bytes[ifd] | bytes[ifd + 1] << 8);
        for (uint16_t i = 0; i < n; ++i) {
            // Entries are 12 bytes each, after the 2-byte count. Within an entry the tag is at
            // byte 0 and the value at byte 8.
            uint8_t* e = &bytes[ifd + 2 + 12 * i];
            if ((e[0] | e[1] << 8) == 257) {
                // 0x3fff is 16383. The two upper bytes of a LONG are already zero because the real
                // height is 2, so the patch works for both types.
                e[8] = 0xff;
                e[9] = 0x3f;
            }
        }
        cases.push_back({"huge-deflate.tif", bytes, "corrupt TIFF"});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.bytes.size()) + " bytes");
        // huge-raw.tif is in the list in every build, so builds without TIFF support have to pass
        // over it here.
        if ((std::string(c.name).find(".tif") != std::string::npos) && !velliq::io::TiffSupported())
            continue;
        Spit(dir.File(c.name), c.bytes);
        std::string message;
        const long grown = PeakGrowthKiB(dir.File(c.name), &message);
        ASSERT_GE(grown, 0) << "the child did not report";
        EXPECT_NE(message, "") << "the file must be refused";
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // The frames declared need 1 to 2 GiB.
        EXPECT_LT(grown, kSlackKiB)
            << "KiB taken for a " << c.bytes.size() << "-byte file: " << message;
    }
    // The measure itself: a whole 4096 x 2048 PAM takes its 32 MiB frame.
    std::vector<uint8_t> whole = Bytes(
        "P7\nWIDTH 4096\nHEIGHT 2048\nDEPTH 4\nMAXVAL 255\nENDHDR\n");
    whole.resize(whole.size() + size_t{4096} * 2048 * 4, 0x11);
    Spit(dir.File("whole.pam"), whole);
    std::string message;
    // A measure stuck at zero would pass all the upper bounds above. This file really holds 4096 *
    // 2048 * 4 bytes, which is 32768 KiB, so its growth must show.
    EXPECT_GT(PeakGrowthKiB(dir.File("whole.pam"), &message), 32 * 1024);
    EXPECT_EQ(message, "");
}
#endif  // !_WIN32

// The pixel limit is applied before anything is decoded, and names itself.
TEST(ImageIoHostile, PixelLimitRefusesWithAClearMessage) {
    TempDir dir;
    // 30000 x 30000 is 900 million pixels. The 16383 x 16383 PAM in the memory test must get past
    // this limit, since there the expected message is "truncated".
    Spit(dir.File("huge.pam"), HugePam(30000));
    Frame frame;
    const std::string err = velliq::io::ReadImage(dir.File("huge.pam"), &frame);
    EXPECT_NE(err.find("too large"), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(velliq::io::ReadLimits().max_pixels)), std::string::npos)
        << err;
}

// ---- TIFF blocks missing or outside the file ----------------------------------

#ifdef VELLIQ_IMAGEIO_TIFF
TEST(ImageIoHostile, TiffBlocksMustLieInsideTheFile) {
    TempDir dir;
    // Four pixels by three rows by three channels: 36 bytes, so a good file is 512 + 36 = 548
    // bytes long.
    const uint32_t need = 4 * 3 * 3;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    } kCases[] = {
        {"empty-offsets", StripTiff(4, 3, need, kDataOffset, 0), "offset"},
        {"zero-offset", StripTiff(4, 3, need, 0), "no offset"},
        {"offset-past-end", StripTiff(4, 3, need, 100000), "outside the file"},
        {"runs-past-end", StripTiff(4, 3, need, kDataOffset + 30), "truncated"},
        {"short-strip", StripTiff(4, 3, need - 5, kDataOffset), "truncated"},
    };
    // Each case breaks one thing. In runs-past-end the strip starts at 542 and 6 of its 36 bytes
    // are left; in short-strip the 31 bytes are all there but the rows need 36.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".tif");
        Spit(path, c.bytes);
        // The frame starts out as 1 x 1 so that a refused read that had already resized it would
        // be noticed.
        Frame frame = MakeFrame(1, 1, Depth::k8);
        const std::string err = velliq::io::ReadImage(path, &frame);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_TRUE(OneLine(err));
        EXPECT_EQ(frame.width, 1) << "the frame is left alone";
    }
    // The same file with its strip where it says is read.
    Spit(dir.File("good.tif"), StripTiff(4, 3, need, kDataOffset));
    Frame frame;
    // Without this control, a fault in the hand-made header itself could explain the refusals
    // above.
    EXPECT_EQ(velliq::io::ReadImage(dir.File("good.tif"), &frame), "");
}

// ---- Multi-page TIFF -------------------------------------------------------------

// Writes `pages` as a multi-page TIFF with libtiff itself.
bool WriteMultiPage(const std::string& path, const std::vector<Raw>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    bool ok = true;
    // All the fields are set again for each page, because TIFFWriteDirectory starts the next one
    // with an empty directory.
    for (const Raw& raw : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, raw.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, raw.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(raw.channels));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // The width in the text ties a description to its page, so descriptions handed to the
        // wrong page show up.
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION,
                     ("page of width " + std::to_string(raw.width)).c_str());
        std::vector<uint8_t> row(raw.width * raw.channels);
        for (uint32_t y = 0; y < raw.height; ++y) {
            for (size_t i = 0; i < row.size(); ++i)
                row[i] = uint8_t(raw.samples[y * row.size() + i]);
            ok = ok && TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
        }
        // This finishes the page. After a failed row it is not called, and the function returns
        // false.
        ok = ok && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return ok;
}

TEST(ImageIoHostile, MultiPageTiffReadsAndWritesEveryPage) {
    TempDir dir;
    // The three sizes differ, so pages that are swapped or repeated cannot compare equal.
    const std::vector<Raw> pages = {RandomRaw(5, 4, 3, 255, 1), RandomRaw(7, 2, 3, 255, 2),
                                    RandomRaw(3, 3, 3, 255, 3)};
    ASSERT_TRUE(WriteMultiPage(dir.File("pages.tif"), pages));

    Frame first;
    ASSERT_EQ(velliq::io::ReadImage(dir.File("pages.tif"), &first), "");
    // ReadImage gives the first page's pixels, yet its layout reports how many pages the file has.
    EXPECT_EQ(first.layout.pages, 3);
    EXPECT_EQ(FrameDiff(first, FrameFromRaw(pages[0])), "");

    std::vector<Frame> frames;
    ASSERT_EQ(velliq::io::ReadImagePages(dir.File("pages.tif"), &frames), "");
    ASSERT_EQ(frames.size(), 3u);
    std::vector<velliq::io::Page> out;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(FrameDiff(frames[i], FrameFromRaw(pages[i])), "") << "page " << i + 1;
        EXPECT_EQ(frames[i].metadata.description,
                  "page of width " + std::to_string(pages[i].width));
        // A page entry points into `frames`, so that vector must not be resized or destroyed
        // before the write.
        out.push_back({&frames[i], nullptr, &frames[i].metadata});
    }
    ASSERT_EQ(velliq::io::WriteImagePages(dir.File("copy.tif"), out, frames[0].layout), "");
    std::vector<Frame> back;
    ASSERT_EQ(velliq::io::ReadImagePages(dir.File("copy.tif"), &back), "");
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(FrameDiff(back[i], frames[i]), "") << "page " << i + 1;
        EXPECT_EQ(back[i].metadata.description, frames[i].metadata.description);
    }
    TiffInfo info;
    // The directories are counted by a separate TIFF reader, not by the library that wrote the
    // file.
    ASSERT_TRUE(ReadRawTiff(dir.File("copy.tif"), &info));
    EXPECT_EQ(info.directories, 3);

    // Formats with one page refuse, naming the count, and create nothing.
    for (Format f : {Format::PNG, Format::PAM, Format::PPM}) {
        if (!Supported(f)) continue;
        // The layout still comes from the TIFF; the format alone is changed, so the page count is
        // what the refusal must name.
        FileLayout layout = frames[0].layout;
        layout.format = f;
        const std::string path = dir.File(std::string("one") + Extension(f));
        const std::string err = velliq::io::WriteImagePages(path, out, layout);
        EXPECT_NE(err.find("has 3"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(velliq::io::HoldsPages(f));
    }
    EXPECT_TRUE(velliq::io::HoldsPages(Format::TIFF));
}

// ---- JPEG-compressed TIFF ------------------------------------------------------------

TEST(ImageIoHostile, JpegTiffIsWrittenBackLosslessly) {
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff has no JPEG codec";
    TempDir dir;
    for (const bool ycbcr : {false, true}) {
        SCOPED_TRACE(ycbcr ? "YCbCr" : "RGB");
        const std::string in = dir.File(ycbcr ? "ycbcr.tif" : "rgb.tif");
        TIFF* tif = TIFFOpen(in.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        const uint32_t w = 32, h = 16;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        // With the default 2 x 2 chroma subsampling libtiff wants strip heights that are multiples
        // of 16, so the 16-row image is one strip in both colour modes.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
        // This lets libtiff take RGB rows and convert them to YCbCr itself. Like the quality
        // below, it is a setting of the JPEG codec and must follow the compression tag.
        if (ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 50);
        std::vector<uint8_t> row(w * 3);
        for (uint32_t y = 0; y < h; ++y) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t((i * 7 + y * 13) ^ (i * y));
            ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
        }
        TIFFClose(tif);

        Frame frame;
        ASSERT_EQ(velliq::io::ReadImage(in, &frame), "");
        EXPECT_EQ(frame.layout.lossy_compression, "JPEG");
        // The layout names the lossy coding it came from but asks for Deflate on writing, so the
        // decoded pixels are not coded with loss a second time.
        EXPECT_EQ(frame.layout.tiff_compression, COMPRESSION_ADOBE_DEFLATE);
        const std::string out = dir.File("out.tif");
        ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
        TiffInfo info;
        ASSERT_TRUE(ReadRawTiff(out, &info));
        EXPECT_EQ(info.compression, COMPRESSION_ADOBE_DEFLATE);
        // What was decoded is what is written: a second pass loses nothing.
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, 3, 255)), "");
        Frame again;
        ASSERT_EQ(velliq::io::ReadImage(out, &again), "");
        EXPECT_EQ(FrameDiff(again, frame), "");
        // The copy was never JPEG as far as its file tells, so the lossy mark must be gone.
        EXPECT_EQ(again.layout.lossy_compression, "");
    }
}
#endif  // VELLIQ_IMAGEIO_TIFF

// ---- Memory, standard input and FIFOs ----------------------------------------------

class ImageIoFromMemory : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so path_ is set whenever a test
        // uses it.
        if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
        path_ = dir_.File(std::string("in") + Extension(GetParam()));
        ASSERT_EQ(velliq::io::WriteImage(path_, frame_, LayoutOf(GetParam(), 3, 16)), "");
        // The reference is the file as ReadImage gives it, not frame_, so the tests compare ways
        // of reading and not what the format keeps.
        ASSERT_EQ(velliq::io::ReadImage(path_, &expected_), "");
    }
    TempDir dir_;
    std::string path_;
    const Frame frame_ = RandomFrame(13, 6, Depth::k16, 21);
    Frame expected_;
};

TEST_P(ImageIoFromMemory, BytesInMemoryReadAsTheFileDoes) {
    const std::vector<uint8_t> bytes = Slurp(path_);
    std::vector<Frame> pages;
    // The name is a label for messages, as the bytes have no path; the refusal below must begin
    // with it.
    ASSERT_EQ(velliq::io::ReadImageFromMemory(bytes.data(), bytes.size(), "standard input", &pages),
              "");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(FrameDiff(pages[0], expected_), "");
    EXPECT_EQ(pages[0].layout.format, GetParam());
    // Cut short, the bytes are refused under the name given.
    const std::string err = velliq::io::ReadImageFromMemory(bytes.data(), bytes.size() / 2,
                                                            "standard input", &pages);
    // rfind with position 0 looks at the start alone, so a result of 0 means the message begins
    // with the name.
    EXPECT_EQ(err.rfind("standard input: ", 0), 0u) << err;
}

#ifndef _WIN32
TEST_P(ImageIoFromMemory, StandardInputAndFifosAreReadWhole) {
    const std::vector<uint8_t> bytes = Slurp(path_);
    // A pipe, as standard input is when a tool is fed by another.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe holds a limited amount, so writing it all before reading could block for good; the
    // writer needs its own thread.
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            // Pieces of at most 1000 bytes make the reader gather the file over several reads, and
            // a short write continues from `done`.
            const ssize_t n = write(fds[1], bytes.data() + done,
                                    std::min<size_t>(1000, bytes.size() - done));
            if (n <= 0) break;
            done += size_t(n);
        }
        // Closing the write end is what tells the reader the input is over, and it happens after a
        // failed write too.
        close(fds[1]);
    });
    FILE* in = fdopen(fds[0], "rb");
    std::vector<Frame> pages;
    const std::string err = velliq::io::ReadImageFromStream(in, "standard input", &pages);
    // The join comes before the assertions: one that returned early would destroy a running thread
    // and end the program. The stream stays open until then, so the writer never loses its reader.
    writer.join();
    std::fclose(in);
    ASSERT_EQ(err, "");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(FrameDiff(pages[0], expected_), "");

    // A FIFO given by name.
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO for writing waits until someone opens it for reading, so the feeder must run
    // beside ReadImage and not before it.
    std::thread feeder([&] { Spit(fifo, bytes); });
    Frame frame;
    const std::string fifo_err = velliq::io::ReadImage(fifo, &frame);
    feeder.join();
    ASSERT_EQ(fifo_err, "");
    EXPECT_EQ(FrameDiff(frame, expected_), "");
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoFromMemory,
                         ::testing::Values(Format::PNG, Format::PAM, Format::TIFF, Format::PPM),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             // The format's name replaces the index in the test's name, so it must
                             // be unique and made of characters GoogleTest accepts.
                             return std::string(FormatName(info.param));
                         });

}  // namespace
