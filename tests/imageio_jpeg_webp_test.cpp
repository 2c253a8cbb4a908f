// JPEG and WebP through the image file library and velliq-render: decoded
// samples kept exactly on a lossless write, lossless WebP exact both ways,
// lossy writes close and noted, EXIF / ICC / XMP kept, damaged and
// oversized files refused. Fixtures are encoded here with libjpeg and
// libwebp themselves.
#include <gtest/gtest.h>

#if defined(VELLIQ_IMAGEIO_JPEG) && defined(VELLIQ_IMAGEIO_WEBP) && defined(VELLIQ_IMAGEIO_PNG)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "tests/support/image_files.h"
#include "imageio/image_io.h"
#include "imageio/sample_digest.h"

#ifndef _WIN32
#include <sys/wait.h>

#include "tests/support/spawn.h"
#include "vxhost/locate.h"
#endif

namespace {

using namespace velliq::testio;
namespace io = velliq::io;
using Bytes = std::vector<uint8_t>;

// Samples of a smooth test picture (triangle waves, so a lossy coder
// stays close), interleaved; alpha, when there is one, never 0.
Bytes Picture(int w, int h, int channels, uint32_t seed) {
    Bytes b(size_t(w) * size_t(h) * size_t(channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const int t = (x * (3 + c) + y * (2 + c) + c * 50 + int(seed) * 11) % 400;
                b[(size_t(y) * size_t(w) + size_t(x)) * size_t(channels) + size_t(c)] =
                    static_cast<uint8_t>(20 + (t < 200 ? t : 400 - t));
            }
    return b;
}

struct Marker {
    int code;  // JPEG_APP0 + n, JPEG_COM
    Bytes data;
};

Bytes Concat(const char* id, size_t id_size, const Bytes& tail) {
    Bytes b(id, id + id_size);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// A JPEG encoded by libjpeg: gray (1), RGB (3) or CMYK (4) samples.
Bytes EncodeJpeg(int w, int h, int channels, const Bytes& samples,
                 const std::vector<Marker>& markers = {}, int quality = 90) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = channels;
    c.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (const Marker& m : markers)
        jpeg_write_marker(&c, m.code, m.data.data(), unsigned(m.data.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(samples.data()) +
                       size_t(c.next_scanline) * size_t(w) * size_t(channels);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

// What libjpeg itself decodes `file` to (gray or RGB), without a warning.
Bytes DecodeJpeg(const Bytes& file, int* channels) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = d.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    *channels = d.output_components;
    Bytes out(size_t(d.output_width) * d.output_height * size_t(*channels));
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * size_t(*channels);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    // A damaged stream (a restart marker out of turn) is only a warning.
    EXPECT_EQ(err.num_warnings, 0);
    jpeg_destroy_decompress(&d);
    return out;
}

// A lossless RGBA WebP made by libwebp, with the given container chunks.
Bytes EncodeWebpLossless(int w, int h, const Bytes& rgba,
                         const std::vector<std::pair<std::string, Bytes>>& chunks = {}) {
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    Bytes file(out, out + n);
    WebPFree(out);
    if (chunks.empty()) return file;
    WebPData image = {file.data(), file.size()};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    for (const auto& [fourcc, bytes] : chunks) {
        WebPData d = {bytes.data(), bytes.size()};
        WebPMuxSetChunk(mux, fourcc.c_str(), &d, 1);
    }
    WebPData assembled = {nullptr, 0};
    WebPMuxAssemble(mux, &assembled);
    Bytes result(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return result;
}

// The samples of file channel order of an 8-bit frame, in `channels`.
Bytes FrameSamples(const Frame& f, int channels) {
    Bytes b;
    const size_t pixels = size_t(f.width) * size_t(f.height);
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c) {
            const int slot = channels <= 2 ? (c == 0 ? 1 : 0) : (c == 3 ? 0 : c + 1);
            b.push_back(static_cast<uint8_t>(Px(f, i, slot)));
        }
    return b;
}

double MeanAbsDiff(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

Frame ReadOk(const std::string& path) {
    Frame f;
    const std::string err = io::ReadImage(path, &f);
    EXPECT_EQ(err, "") << path;
    return f;
}

// Pieces of a made-up ICC profile of `size` bytes.
Bytes Profile(size_t size) {
    Bytes p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

Bytes IccMarker(int seq, int count, const Bytes& piece) {
    Bytes b(std::begin("ICC_PROFILE"), std::end("ICC_PROFILE"));  // NUL included
    b.push_back(uint8_t(seq));
    b.push_back(uint8_t(count));
    b.insert(b.end(), piece.begin(), piece.end());
    return b;
}

const Bytes kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // an empty IFD
const std::string kXmp =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/jpeg</dc:format>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

TEST(JpegWebp, JpegDecodesToTheSamplesLibjpegGivesAndPngKeepsThemExactly) {
    TempDir dir;
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const int w = 61, h = 37;  // odd sizes: partial MCUs
        const Bytes file = EncodeJpeg(w, h, channels, Picture(w, h, channels, 1));
        Spit(dir.File("in.jpg"), file);
        int ref_channels = 0;
        const Bytes ref = DecodeJpeg(file, &ref_channels);
        const Frame f = ReadOk(dir.File("in.jpg"));
        EXPECT_EQ(f.layout.format, Format::JPEG);
        EXPECT_EQ(f.layout.channels, channels);
        EXPECT_EQ(f.layout.lossy_compression, "JPEG");
        EXPECT_EQ(FrameSamples(f, channels), ref);
        // The lossless rule: a PNG or TIFF output holds the decoded samples.
        for (Format to : {Format::PNG, Format::TIFF}) {
            FileLayout layout = f.layout;
            layout.format = to;
            const std::string out = dir.File(std::string("out") + Extension(to));
            ASSERT_EQ(io::WriteImage(out, f, layout), "");
            const Frame back = ReadOk(out);
            EXPECT_EQ(back.layout.channels, channels);
            EXPECT_EQ(back.pixels, f.pixels) << FormatName(to);
        }
    }
}

// What libjpeg itself writes for `samples` with the writer's settings
// (standard tables, a restart after every MCU row), on one encoder.
Bytes EncodeJpegWithRestarts(int w, int h, int channels, const Bytes& samples, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = channels;
    c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.optimize_coding = FALSE;
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(samples.data()) +
                       size_t(c.next_scanline) * size_t(w) * size_t(channels);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

// The JPEG writer encodes bands of MCU rows on threads and joins them; the
// reader decodes bands of rows on threads. Sizes that cut odd bands (and a
// last MCU row cut short), gray and colour, files with and without restart
// markers: the same bytes at every thread count, decoding (in libjpeg) to
// what one libjpeg encoder's file with the same settings decodes to, and
// read back at every thread count as libjpeg reads it.
TEST(JpegWebp, BandsOnThreadsWriteOneEncodersFileAndReadAsLibjpegDoes) {
    TempDir dir;
    struct Shape {
        int w, h, channels;
    };
    for (const Shape& s :
         {Shape{517, 611, 3}, Shape{1003, 333, 3}, Shape{607, 1001, 1}, Shape{70, 4007, 3}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " +
                     std::to_string(s.channels));
        const Bytes samples = Picture(s.w, s.h, s.channels, 4);
        // The frame from a lossless source of those samples.
        Spit(dir.File("src.jpg"), EncodeJpegWithRestarts(s.w, s.h, s.channels, samples, 100));
        Frame frame = ReadOk(dir.File("src.jpg"));
        const Bytes frame_samples = FrameSamples(frame, s.channels);
        int ref_channels = 0;
        const Bytes ref = DecodeJpeg(
            EncodeJpegWithRestarts(s.w, s.h, s.channels, frame_samples, 90), &ref_channels);
        Bytes first;
        for (int threads : {1, 2, 3, 7, 16}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            io::WriteOptions options;
            options.threads = threads;
            options.quality = 90;
            const std::string path = dir.File("t" + std::to_string(threads) + ".jpg");
            ASSERT_EQ(io::WriteImage(path, frame, frame.layout, options), "");
            const Bytes file = Slurp(path);
            if (threads == 1)
                first = file;
            else
                EXPECT_TRUE(file == first);
            int channels = 0;
            EXPECT_TRUE(DecodeJpeg(file, &channels) == ref);
            EXPECT_EQ(channels, s.channels);
        }
        // Reads in bands: of our file (restart markers) and of libjpeg's
        // plain one (none: the rows above a band are skipped).
        Spit(dir.File("plain.jpg"), EncodeJpeg(s.w, s.h, s.channels, samples));
        for (const char* name : {"t1.jpg", "plain.jpg"}) {
            int channels = 0;
            const Bytes want = DecodeJpeg(Slurp(dir.File(name)), &channels);
            for (int threads : {1, 2, 5, 16}) {
                SCOPED_TRACE(std::string(name) + ", read on " + std::to_string(threads) +
                             " threads");
                io::ReadLimits limits;
                limits.threads = threads;
                Frame f;
                ASSERT_EQ(io::ReadImage(dir.File(name), &f, limits), "");
                EXPECT_TRUE(FrameSamples(f, s.channels) == want);
            }
        }
    }
}

TEST(JpegWebp, LosslessWebpRoundTripsExactlyAlphaAndHiddenColourIncluded) {
    TempDir dir;
    const int w = 45, h = 29;
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        Frame f = RandomFrame(w, h, Depth::k8, 7 + uint32_t(channels));
        if (channels == 3)
            for (size_t i = 0; i < size_t(w) * h; ++i) SetPx(&f, i, 0, 255);
        else
            for (size_t i = 0; i < size_t(w) * h; i += 5)
                SetPx(&f, i, 0, 0);  // colour under alpha 0
        FileLayout layout;
        layout.format = Format::WEBP;
        layout.channels = channels;
        ASSERT_FALSE(io::WritesLossy(layout, -1));
        ASSERT_EQ(io::WriteImage(dir.File("a.webp"), f, layout), "");
        const Frame back = ReadOk(dir.File("a.webp"));
        EXPECT_EQ(back.layout.format, Format::WEBP);
        EXPECT_EQ(back.layout.channels, channels);
        EXPECT_EQ(back.layout.lossy_compression, "");
        EXPECT_EQ(FrameDiff(back, f), "");
    }
    // A file libwebp made reads to the samples it was made from.
    const Bytes rgba = Picture(w, h, 4, 3);
    Spit(dir.File("lib.webp"), EncodeWebpLossless(w, h, rgba));
    const Frame lib = ReadOk(dir.File("lib.webp"));
    EXPECT_EQ(lib.layout.channels, 4);
    EXPECT_EQ(FrameSamples(lib, 4), rgba);
}

TEST(JpegWebp, LossyWritesDecodeCloseToTheFrame) {
    TempDir dir;
    const int w = 64, h = 48;
    const Bytes rgb = Picture(w, h, 3, 5);
    Spit(dir.File("src.webp"), EncodeWebpLossless(w, h, [&] {
             Bytes rgba;
             for (size_t i = 0; i < rgb.size(); i += 3)
                 rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
             return rgba;
         }()));
    Frame f = ReadOk(dir.File("src.webp"));
    f.layout.channels = 3;
    struct Case {
        Format format;
        int quality;
        double tolerance;
    };
    for (const Case& c : {Case{Format::JPEG, -1, 3.0}, Case{Format::JPEG, 100, 1.5},
                          Case{Format::WEBP, 90, 4.0}, Case{Format::JPEG, 10, 20.0}}) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " q" + std::to_string(c.quality));
        FileLayout layout = f.layout;
        layout.format = c.format;
        ASSERT_TRUE(io::WritesLossy(layout, c.quality));
        io::WriteOptions o;
        o.quality = c.quality;
        const std::string out = dir.File(std::string("lossy") + Extension(c.format));
        ASSERT_EQ(io::WriteImage(out, f, layout, o), "");
        const Frame back = ReadOk(out);
        EXPECT_EQ(back.layout.lossy_compression, c.format == Format::JPEG ? "JPEG" : "WebP");
        const double d = MeanAbsDiff(FrameSamples(back, 3), rgb);
        EXPECT_LT(d, c.tolerance);
        EXPECT_GT(d, 0.0);  // lossy indeed: a writer quietly lossless would pass otherwise
    }
    // A lossy input makes a WebP output lossy without --quality.
    Frame jpeg;
    ASSERT_EQ(io::ReadImage(dir.File("lossy.jpg"), &jpeg), "");
    FileLayout webp = jpeg.layout;
    webp.format = Format::WEBP;
    EXPECT_TRUE(io::WritesLossy(webp, -1));
}

// A lossy write whose settings name its own decoded samples encodes once
// and hashes the encoded image band by band (JPEG: bands of MCU rows, each
// decoded with a row of MCU rows either side): the digest it records is the
// one the file read back gives, for every shape of band, few threads or many.
TEST(JpegWebp, LossyDigestIsOfTheSamplesTheFileReadsBackAs) {
    TempDir dir;
    struct Case {
        Format format;
        int32_t width, height, channels, threads;
    };
    for (const Case& c : {
             Case{Format::JPEG, 1001, 700, 3, 0},  // three bands, odd width
             Case{Format::JPEG, 4100, 999, 4, 5},  // sixteen bands of 4 MCU rows; alpha dropped
             Case{Format::JPEG, 4100, 999, 3, 1},  // one decoding thread, the same bands
             Case{Format::JPEG, 517, 1203, 1, 3},  // gray: 8-row MCUs, a last one partial
             Case{Format::JPEG, 3840, 37, 3, 0},   // one band, partial last MCU row
             Case{Format::JPEG, 1, 1, 3, 0},       // one MCU
             Case{Format::WEBP, 301, 203, 3, 0},
             Case{Format::WEBP, 64, 33, 4, 2},
         }) {
        SCOPED_TRACE(std::string(FormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + "x" + std::to_string(c.channels) + " threads " +
                     std::to_string(c.threads));
        Frame f = RandomFrame(c.width, c.height, Depth::k8, uint32_t(c.width + c.height));
        FileLayout layout;
        layout.format = c.format;
        layout.channels = c.channels;
        layout.file_bits = 8;
        io::WriteOptions o;
        o.threads = c.threads;
        o.quality = 80;
        o.settings = "not these";
        o.settings_for_digest = [](uint64_t d) {
            char text[40];
            std::snprintf(text, sizeof text, "digest %016llx", static_cast<unsigned long long>(d));
            return std::string(text);
        };
        const std::string out = dir.File(std::string("digest") + Extension(c.format));
        ASSERT_EQ(io::WriteImage(out, f, layout, o), "");
        const Frame back = ReadOk(out);
        char want[40];
        std::snprintf(want, sizeof want, "digest %016llx",
                      static_cast<unsigned long long>(io::FileSampleDigest(
                          io::kSampleDigestStart, back, back.layout, &back.file_samples)));
        EXPECT_EQ(back.metadata.settings, want);
        // The image itself is the one a write with the settings given makes.
        io::WriteOptions plain = o;
        plain.settings_for_digest = nullptr;
        plain.settings = want;
        const std::string again = dir.File(std::string("plain") + Extension(c.format));
        ASSERT_EQ(io::WriteImage(again, f, layout, plain), "");
        EXPECT_TRUE(Slurp(again) == Slurp(out));
    }
}

TEST(JpegWebp, SixteenBitFramesAreRoundedToEightBits) {
    TempDir dir;
    const Frame f = RandomFrame(19, 11, Depth::k16, 4);
    FileLayout layout;
    layout.format = Format::WEBP;
    layout.channels = 4;
    layout.file_bits = 16;
    ASSERT_EQ(io::WriteImage(dir.File("deep.webp"), f, layout), "");
    const Frame back = ReadOk(dir.File("deep.webp"));
    ASSERT_EQ(back.depth, Depth::k8);
    for (size_t i = 0; i < size_t(19 * 11); ++i)
        for (int s = 0; s < 4; ++s)
            ASSERT_EQ(Px(back, i, s), io::RescaleSample(Px(f, i, s), 32768, 255));
}

TEST(JpegWebp, ExifIccAndXmpAreKeptThroughJpegAndWebp) {
    TempDir dir;
    const int w = 24, h = 16;
    // A profile in three APP2 pieces, stored out of order; EXIF and XMP in APP1.
    const Bytes icc = Profile(300);
    const Bytes p1(icc.begin(), icc.begin() + 100), p2(icc.begin() + 100, icc.begin() + 200),
        p3(icc.begin() + 200, icc.end());
    const std::vector<Marker> markers = {
        {JPEG_APP0 + 1, Concat("Exif\0\0", 6, kExif)},
        {JPEG_APP0 + 2, IccMarker(2, 3, p2)},
        {JPEG_APP0 + 1,
         Concat("http://ns.adobe.com/xap/1.0/", 29, Bytes(kXmp.begin(), kXmp.end()))},
        {JPEG_APP0 + 2, IccMarker(1, 3, p1)},
        {JPEG_APP0 + 2, IccMarker(3, 3, p3)},
    };
    Spit(dir.File("meta.jpg"), EncodeJpeg(w, h, 3, Picture(w, h, 3, 2), markers));
    Spit(dir.File("meta.webp"),
         EncodeWebpLossless(
             w, h, Picture(w, h, 4, 2),
             {{"ICCP", icc}, {"EXIF", kExif}, {"XMP ", Bytes(kXmp.begin(), kXmp.end())}}));
    // PNG keeps no profile libpng finds malformed (this made-up one), and
    // TIFF keeps Exif entry by entry, not as a block: those two are checked
    // where the target holds them.
    auto check = [&](const io::Metadata& m, const io::Metadata& want, const std::string& what,
                     bool icc = true, bool exif = true) {
        if (icc) {
            EXPECT_EQ(m.icc_profile, want.icc_profile) << what;
        }
        if (exif) {
            EXPECT_EQ(m.exif, want.exif) << what;
        }
        EXPECT_NE(m.xmp.find("<dc:format>image/jpeg</dc:format>"), std::string::npos) << what;
        EXPECT_EQ(m.settings, want.settings) << what;
    };
    io::Metadata want;
    want.icc_profile = icc;
    want.exif = kExif;
    for (const char* in : {"meta.jpg", "meta.webp"}) {
        const Frame f = ReadOk(dir.File(in));
        check(f.metadata, want, in);
        EXPECT_TRUE(f.notes.empty()) << in;
        // Written back to either format, with a profile too large for one APP2
        // marker, and the settings text.
        io::Metadata big = f.metadata;
        big.icc_profile = Profile(150000);
        io::Metadata want_big = want;
        want_big.icc_profile = big.icc_profile;
        want_big.settings = "radius 2; from x";
        for (Format to : {Format::JPEG, Format::WEBP, Format::PNG, Format::TIFF}) {
            FileLayout layout = f.layout;
            layout.format = to;
            io::WriteOptions o;
            o.metadata = &big;
            o.settings = want_big.settings;
            const std::string out = dir.File(std::string("copy") + Extension(to));
            ASSERT_EQ(io::WriteImage(out, f, layout, o), "") << in << " to " << FormatName(to);
            const Frame back = ReadOk(out);
            check(back.metadata, want_big, std::string(in) + " to " + FormatName(to),
                  to != Format::PNG, to != Format::TIFF);
        }
    }
}

TEST(JpegWebp, DamagedAndRefusedFilesFailWithOneLine) {
    TempDir dir;
    const int w = 40, h = 40;
    const Bytes jpeg = EncodeJpeg(w, h, 3, Picture(w, h, 3, 9));
    const Bytes webp = EncodeWebpLossless(w, h, Picture(w, h, 4, 9));
    Bytes bad_entropy = jpeg;
    for (size_t i = bad_entropy.size() / 2; i < bad_entropy.size() / 2 + 40; ++i)
        bad_entropy[i] = 0xFF;
    Bytes bad_webp = webp;
    for (size_t i = 30; i < bad_webp.size(); ++i) bad_webp[i] ^= 0x5A;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"truncated.jpg", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)), "JPEG"},
        {"header-only.jpg", Bytes(jpeg.begin(), jpeg.begin() + 3), "JPEG"},
        {"damaged.jpg", bad_entropy, "JPEG"},
        {"cmyk.jpg", EncodeJpeg(8, 8, 4, Picture(8, 8, 4, 1)), "CMYK"},
        {"truncated.webp", Bytes(webp.begin(), webp.begin() + long(webp.size() / 2)), "WebP"},
        {"damaged.webp", bad_webp, "WebP"},
        {"riff.webp", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, "WebP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spit(dir.File(c.name), c.bytes);
        Frame f;
        f.width = 123;
        const std::string err = io::ReadImage(dir.File(c.name), &f);
        EXPECT_NE(err, "");
        EXPECT_TRUE(OneLine(err)) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        EXPECT_EQ(f.width, 123);  // left unchanged
    }
}

TEST(JpegWebp, OversizedHeadersAreRefusedBeforeDecoding) {
    TempDir dir;
    // A JPEG whose SOF declares 65000 x 65000 (4.2 G pixels): refused from
    // the header, which an allocation at its word could not survive.
    Bytes jpeg = EncodeJpeg(16, 16, 3, Picture(16, 16, 3, 1));
    bool patched = false;
    for (size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = 0xFD, jpeg[i + 6] = 0xE8, jpeg[i + 7] = 0xFD, jpeg[i + 8] = 0xE8;
            patched = true;
            break;
        }
    ASSERT_TRUE(patched);
    Spit(dir.File("huge.jpg"), jpeg);
    Frame f;
    std::string err = io::ReadImage(dir.File("huge.jpg"), &f);
    EXPECT_NE(err.find("too large"), std::string::npos) << err;
    EXPECT_NE(err.find("65000 x 65000"), std::string::npos) << err;
    // A small lossless WebP of a large plain frame, against a smaller limit.
    Spit(dir.File("plain.webp"),
         EncodeWebpLossless(1200, 1000, Bytes(size_t(1200) * 1000 * 4, 0x80)));
    io::ReadLimits limits;
    limits.max_pixels = 1000000;
    err = io::ReadImage(dir.File("plain.webp"), &f, limits);
    EXPECT_NE(err.find("too large"), std::string::npos) << err;
    limits.max_pixels = 1200000;
    EXPECT_EQ(io::ReadImage(dir.File("plain.webp"), &f, limits), "");
}

TEST(JpegWebp, NamesAndExtensions) {
    EXPECT_EQ(io::FormatFromExtension("a.JPG"), Format::JPEG);
    EXPECT_EQ(io::FormatFromExtension("a.jpeg"), Format::JPEG);
    EXPECT_EQ(io::FormatFromExtension("dir.webp/a.WebP"), Format::WEBP);
    EXPECT_EQ(io::FormatFromName("jpeg"), Format::JPEG);
    EXPECT_EQ(io::FormatFromName("webp"), Format::WEBP);
    EXPECT_STREQ(io::FormatShortName(Format::JPEG), "jpg");
    EXPECT_STREQ(io::FormatShortName(Format::WEBP), "webp");
}

#ifndef _WIN32
struct Outcome {
    int status = -1;
    std::string err;
};

Outcome Render(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), vxhost::ExecutableFolder() + "velliq-render");
    velliq_test::SpawnFiles files;
    files.err = dir.File("stderr.txt");
    files.cwd = dir.path().string();
    Outcome o;
    const int status = velliq_test::SpawnAndWait(args, files);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream text(files.err, std::ios::binary);
    std::stringstream s;
    s << text.rdbuf();
    o.err = s.str();
    return o;
}

TEST(JpegWebpTool, RadiusZeroKeepsTheDecodedJpegAndLossyOutputsSayTheyAre) {
    TempDir dir;
    Spit(dir.File("in.jpg"), EncodeJpeg(50, 30, 3, Picture(50, 30, 3, 4)));
    Outcome o = Render(dir, {"in.jpg", "out.png", "--radius", "0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("lossy"), std::string::npos) << o.err;
    EXPECT_EQ(ReadOk(dir.File("out.png")).pixels, ReadOk(dir.File("in.jpg")).pixels);

    o = Render(dir, {"in.jpg", "out.webp", "--radius", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("note: the output is lossy (WebP, quality 90)"), std::string::npos)
        << o.err;
    EXPECT_EQ(ReadOk(dir.File("out.webp")).layout.lossy_compression, "WebP");
    o = Render(dir, {"out.png", "exact.webp", "--radius", "0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("lossy"), std::string::npos) << o.err;
    EXPECT_EQ(ReadOk(dir.File("exact.webp")).pixels, ReadOk(dir.File("in.jpg")).pixels);
    o = Render(dir, {"out.png", "q.jpg", "--quality", "60"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("note: the output is lossy (JPEG, quality 60)"), std::string::npos)
        << o.err;
    for (const char* q : {"0", "101", "x"}) {
        o = Render(dir, {"out.png", "q.jpg", "--quality", q});
        EXPECT_EQ(o.status, 2) << q << ": " << o.err;
    }
}

TEST(JpegWebpTool, SkipExistingRecognisesJpegAndWebpOutputs) {
    TempDir dir;
    Spit(dir.File("in.0001.jpg"), EncodeJpeg(32, 24, 3, Picture(32, 24, 3, 6)));
    struct Case {
        const char* out;
        std::vector<std::string> first, again;
        const char* why;  // "" when skipped
    };
    const std::vector<Case> cases = {
        {"o.%04d.jpg", {}, {}, ""},
        {"o.%04d.jpg", {}, {"--quality", "50"}, "written at quality 90, not 50"},
        {"o.%04d.webp", {}, {}, ""},
        {"p.%04d.webp", {"--quality", "70"}, {"--quality", "70"}, ""},
        {"p.%04d.webp", {"--quality", "70"}, {}, "written at quality 70, not 90"},
        {"o.%04d.png", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " " + c.why);
        std::vector<std::string> base = {"in.%04d.jpg", c.out, "--frames", "1",
                                         "-j",          "1",   "--radius", "2"};
        std::vector<std::string> first = base, again = base;
        first.insert(first.end(), c.first.begin(), c.first.end());
        again.insert(again.end(), c.again.begin(), c.again.end());
        again.push_back("--skip-existing");
        Outcome o = Render(dir, first);
        ASSERT_EQ(o.status, 0) << o.err;
        o = Render(dir, again);
        ASSERT_EQ(o.status, 0) << o.err;
        if (*c.why == '\0')
            EXPECT_NE(o.err.find("skipped"), std::string::npos) << o.err;
        else
            EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
    }
    // A changed sample in a lossy output is found.
    std::string out = dir.File("o.0001.jpg");
    Frame f = ReadOk(out);
    SetPx(&f, 0, 1, Px(f, 0, 1) ^ 0x40);
    io::WriteOptions keep;
    keep.metadata = &f.metadata;
    keep.settings = f.metadata.settings;
    ASSERT_EQ(io::WriteImage(out, f, f.layout, keep), "");
    const Outcome o = Render(dir, {"in.%04d.jpg", "o.%04d.jpg", "--frames", "1", "--radius", "2",
                                   "--quality", "50", "--skip-existing"});
    EXPECT_NE(o.err.find("samples differ"), std::string::npos) << o.err;
}
#endif  // _WIN32

}  // namespace

#endif  // JPEG, WebP and PNG built in
