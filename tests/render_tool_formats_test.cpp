// velliq-render's files: what it keeps of them (16-bit samples, formats,
// pages, alpha), standard input and output and fifos, the bounds on input,
// refusals to overwrite its own input, and bad files, which fail in one line
// with nothing written or changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/shell/params.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"
#include "tests/support/render_tool.h"
#include "tests/support/spawn.h"
#include "imageio/image_io.h"
#include "vxhost/host.h"
#include "velliq_version.h"
#include "vxhost/locate.h"

namespace velliq_test {
namespace {

// ---- Files the tool keeps --------------------------------------------------

struct ExactCase {
    FileLayout::Format format;
    int channels;
    const char* extension;
};

// A 16-bit file's samples come back exactly wherever the effect kept them:
// at radius 0, and at a threshold under which nothing is replaced. The
// files hold every 16-bit value, most of which no 0..32768 frame value maps to.
TEST_F(RenderToolTest, SixteenBitSamplesTheEffectKeepsComeBackExactly) {
    const int32_t w = 19, h = 13;
    std::vector<ExactCase> cases;
    for (int channels : {1, 2, 3, 4}) {
        cases.push_back({FileLayout::Format::PNG, channels, ".png"});
        cases.push_back({FileLayout::Format::PAM, channels, ".pam"});
        cases.push_back({FileLayout::Format::TIFF, channels, ".tif"});
    }
    const std::vector<std::vector<std::string>> settings = {
        {"-r", "0"}, {"-r", "2", "-t", "1"}, {"-r", "1", "-a", "-t", "1"}};
    uint32_t seed = 1;
    for (const ExactCase& c : cases) {
        FileLayout layout = Layout(c.format, c.channels, 16);
        layout.pam_maxval = 65535;
        velliq::io::Frame frame = ToFrame(RandomWorld({w, h, true}, 3), layout);
        velliq::io::Samples samples;
        samples.channels = c.channels;
        samples.maxval = 65535;
        for (size_t i = 0; i < size_t(w) * h * size_t(c.channels); ++i)
            samples.values.push_back(
                static_cast<uint16_t>((seed = seed * 1103515245u + 12345u) >> 16));
        velliq::io::WriteOptions write;
        write.samples = &samples;
        const std::string in = At(std::string("in") + c.extension);
        ASSERT_EQ(velliq::io::WriteImage(in, frame, layout, write), "");
        const velliq::io::Frame input = ReadFrame(in);
        ASSERT_EQ(input.file_samples.values, samples.values) << c.extension << " " << c.channels;
        for (const std::vector<std::string>& s : settings) {
            const std::string out = At(std::string("out") + c.extension);
            std::vector<std::string> args = {in, out, "-q"};
            args.insert(args.end(), s.begin(), s.end());
            const Outcome o = Run(args);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(ReadFrame(out).file_samples.values, samples.values)
                << c.extension << ", " << c.channels << " channels, " << s[1];
        }
    }
}

// --format names the output's format whatever its name says.
TEST_F(RenderToolTest, FormatOptionChoosesTheOutputFormat) {
    WriteWorld(At("in.png"), RandomWorld({9, 7}, 3), kPngRgb8);
    for (const char* name : {"png", "pam", "tif", "ppm", "jpg", "webp"}) {
        const Outcome o = Run({At("in.png"), At("out.dat"), "--format", name, "-r", "2"});
        ASSERT_EQ(o.status, 0) << name << ": " << o.err;
        EXPECT_EQ(ReadFrame(At("out.dat")).layout.format, *velliq::io::FormatFromName(name))
            << name;
    }
    const Outcome bad = Run({At("in.png"), At("out.png"), "--format", "gif"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(
                  "--format: expected png, pam, tif, ppm, pgm, jpg, webp, exr or pfm, got 'gif'"),
              std::string::npos)
        << bad.err;
}

// "-" writes standard output, in --format or the input's own format; a FIFO
// is written in place and stays a FIFO.
TEST_F(RenderToolTest, StandardOutputAndFifos) {
    WriteWorld(At("in.png"), RandomWorld({31, 23}, 9, 6), kPngRgba8);
    ASSERT_EQ(Run({At("in.png"), At("file.png"), "-r", "2", "-q"}).status, 0);
    const velliq::io::Frame expected = ReadFrame(At("file.png"));

    for (const char* format : {"", "pam", "tif", "png"}) {
        std::vector<std::string> args = {At("in.png"), "-", "-r", "2", "-q"};
        if (*format) args.insert(args.end(), {"--format", format});
        const Outcome o = Run(args);
        ASSERT_EQ(o.status, 0) << format << ": " << o.err;
        WriteText(At("piped"), o.out);
        const velliq::io::Frame piped = ReadFrame(At("piped"));
        EXPECT_EQ(piped.layout.format,
                  *format ? *velliq::io::FormatFromName(format) : FileLayout::Format::PNG)
            << format;
        EXPECT_TRUE(piped.pixels == expected.pixels) << format;
    }

    // A FIFO: a reader takes the image as it comes.
    ASSERT_EQ(mkfifo(At("fifo.png").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&]() { received = ReadText(At("fifo.png")); });
    const Outcome o = Run({At("in.png"), At("fifo.png"), "-r", "2", "-q"});
    reader.join();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_fifo(At("fifo.png")));
    WriteText(At("received.png"), received);
    EXPECT_TRUE(ReadFrame(At("received.png")).pixels == expected.pixels);

    // A stop signal while the write waits on a reader that never reads.
    const int hold = open(At("fifo.png").c_str(), O_RDWR);  // a reader that never reads
    ASSERT_GE(hold, 0);
    WriteWorld(At("big.pam"), RandomWorld({600, 400}, 3), Layout(FileLayout::Format::PAM, 4, 8));
    pid_t pid;
    std::vector<std::string> args = {ToolPath(), At("big.pam"), At("fifo.png"), "-r",
                                     "0",        "--format",    "pam",          "-q"};
    std::vector<char*> argv = Argv(args);
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Once the image's first bytes are in the FIFO, the tool is writing; the
    // rest cannot fit, so it waits there for the signal.
    pollfd p{hold, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1) << "nothing written to the FIFO";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(hold);
    EXPECT_EQ(StatusOf(status), 128 + SIGTERM);
    // Sequences take files, not streams.
    EXPECT_EQ(Run({At("in.%04d.png"), "-", "--frames", "1-2"}).status, 2);
}

// A FIFO as INPUT can be read only once: the tool takes the image from its
// single pass (a second open would wait for a writer forever) and renders it
// as it renders the file. Should the tool open it again, the writer lets that
// open see an empty FIFO instead of leaving the test hanging.
TEST_F(RenderToolTest, FifoInputIsReadOnce) {
    WriteWorld(At("in.png"), RandomWorld({27, 19}, 4, 6), kPngRgba8);
    ASSERT_EQ(Run({At("in.png"), At("file.png"), "-r", "2", "-q"}).status, 0);
    const std::string image = ReadText(At("in.png"));
    ASSERT_EQ(mkfifo(At("fifo.png").c_str(), 0600), 0);
    std::atomic<bool> finished{false};
    std::thread writer([&]() {
        std::ofstream(At("fifo.png"), std::ios::binary) << image;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int fd = open(At("fifo.png").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);  // a reader waits for a second writer
        }
    });
    const Outcome o = Run({At("fifo.png"), At("out.png"), "-r", "2", "-q"});
    finished = true;
    writer.join();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(ReadFrame(At("out.png")).pixels == ReadFrame(At("file.png")).pixels);
    std::string settings;
    ASSERT_EQ(velliq::io::ReadSettingsText(At("out.png"), &settings), "");
    EXPECT_NE(settings.find("from fifo.png"), std::string::npos) << settings;
}

// "-" reads standard input, whatever its format, and a render from a pipe
// equals the render of the file; its settings line names standard input.
TEST_F(RenderToolTest, StandardInput) {
    WriteWorld(At("in.pam"), RandomWorld({29, 17}, 5, 6), Layout(FileLayout::Format::PAM, 4, 8));
    ASSERT_EQ(Run({At("in.pam"), At("file.png"), "-r", "2", "-q"}).status, 0);
    stdin_ = At("in.pam");
    const Outcome o = Run({"-", At("piped.png"), "-r", "2", "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(ReadFrame(At("piped.png")).pixels == ReadFrame(At("file.png")).pixels);
    std::string settings;
    ASSERT_EQ(velliq::io::ReadSettingsText(At("piped.png"), &settings), "");
    EXPECT_NE(settings.find("from standard input"), std::string::npos) << settings;
    // Standard input to standard output: the input's format comes back.
    const Outcome both = Run({"-", "-", "-r", "2", "-q"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out.substr(0, 3), "P7\n");
    // Not an image: one line, exit 1.
    WriteText(At("junk"), "no image here");
    stdin_ = At("junk");
    const Outcome junk = Run({"-", At("junk.png"), "-q"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(Lines(junk.err), 1) << junk.err;
    EXPECT_NE(junk.err.find("standard input"), std::string::npos) << junk.err;
    EXPECT_FALSE(fs::exists(At("junk.png")));
}

// A multi-page TIFF renders page by page into a multi-page TIFF; a format
// that holds one page is refused with the page count.
TEST_F(RenderToolTest, MultiPageTiffRendersEveryPage) {
    if (!velliq::io::TiffSupported()) GTEST_SKIP() << "no TIFF in this build";
    const FileLayout tiff = Layout(FileLayout::Format::TIFF, 4, 8);
    std::vector<velliq::io::Frame> frames;
    for (int p = 0; p < 3; ++p)
        frames.push_back(ToFrame(RandomWorld({21 + p, 14}, 30 + p, 6), tiff));
    std::vector<velliq::io::Page> pages;
    for (const velliq::io::Frame& f : frames) pages.push_back({&f, nullptr, nullptr});
    ASSERT_EQ(velliq::io::WriteImagePages(At("pages.tif"), pages, tiff), "");

    const Outcome o = Run({At("pages.tif"), At("out.tif"), "-r", "2", "-t", "0.02", "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<velliq::io::Frame> out;
    ASSERT_EQ(velliq::io::ReadImagePages(At("out.tif"), &out), "");
    ASSERT_EQ(out.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        vxhost::RenderParams params;
        params.radius = 2;
        params.threshold = RawThreshold(0.02);
        const vxhost::World in_world = ToWorld(frames[p]);
        vxhost::World expected(in_world.width(), in_world.height(), false);
        ReferenceRender(in_world, params, &expected);
        EXPECT_EQ(CompareImages(expected, ToWorld(out[p])), "") << "page " << p + 1;
    }
    for (const char* name : {"out.png", "out.pam"}) {
        const Outcome refused = Run({At("pages.tif"), At(name), "-q"});
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_NE(refused.err.find("has 3 pages"), std::string::npos) << refused.err;
        EXPECT_EQ(Lines(refused.err), 1) << refused.err;
        EXPECT_FALSE(fs::exists(At(name))) << name;
    }
}

// A JPEG-compressed TIFF is written losslessly, and the frame's line says so.
TEST_F(RenderToolTest, JpegTiffIsWrittenLosslessly) {
    if (!velliq::io::TiffSupported()) GTEST_SKIP() << "no TIFF in this build";
    FileLayout jpeg = Layout(FileLayout::Format::TIFF, 3, 8);
    jpeg.tiff_compression = 7;  // COMPRESSION_JPEG
    const std::string written = velliq::io::WriteImage(
        At("jpeg.tif"), ToFrame(RandomWorld({32, 16}, 6, 6), jpeg), jpeg);
    if (!written.empty()) GTEST_SKIP() << "libtiff here writes no JPEG: " << written;
    const Outcome o = Run({At("jpeg.tif"), At("out.tif"), "-r", "0", "-v"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("note: the input was JPEG-compressed; written losslessly (Deflate)"),
              std::string::npos)
        << o.err;
    const velliq::io::Frame out = ReadFrame(At("out.tif"));
    EXPECT_TRUE(out.layout.tiff_compression == 8 || out.layout.tiff_compression == 32946)
        << out.layout.tiff_compression;
    EXPECT_TRUE(out.layout.lossy_compression.empty());
    // At radius 0 the samples are the decoded input's, exactly.
    EXPECT_TRUE(out.pixels == ReadFrame(At("jpeg.tif")).pixels);
}

// A JPEG's EXIF block reaches a TIFF output as its Exif IFD, entry by
// entry; the block's main entries (a camera's make) are said to be left
// out. --quality and --compression-level where they do nothing earn a note.
TEST_F(RenderToolTest, JpegExifReachesATiffAndIgnoredOptionsAreNoted) {
    if (!velliq::io::TiffSupported() || !velliq::io::JpegSupported())
        GTEST_SKIP() << "no TIFF or JPEG in this build";
    // Little-endian TIFF structure: IFD0 (Make, ExifIFD) at 8, the Exif IFD
    // (ExposureTime 1/125) at 38, its rational at 56, "Cam" at 64.
    const std::vector<uint8_t> exif = {
        'I',  'I',  42,  0, 8, 0, 0, 0,                // header
        2,    0,                                       // IFD0: 2 entries
        0x0F, 0x01, 2,   0, 4, 0, 0, 0, 64,  0, 0, 0,  // Make, ASCII, 4 at 64
        0x69, 0x87, 4,   0, 1, 0, 0, 0, 38,  0, 0, 0,  // ExifIFD, LONG, 38
        0,    0,    0,   0,                            // no next IFD
        1,    0,                                       // Exif IFD: 1 entry
        0x9A, 0x82, 5,   0, 1, 0, 0, 0, 56,  0, 0, 0,  // ExposureTime, RATIONAL
        0,    0,    0,   0, 1, 0, 0, 0, 125, 0, 0, 0,  // 1/125
        'C',  'a',  'm', 0};
    velliq::io::Metadata meta;
    meta.exif = exif;
    velliq::io::WriteOptions options;
    options.metadata = &meta;
    const FileLayout jpeg = Layout(FileLayout::Format::JPEG, 3, 8);
    ASSERT_EQ(velliq::io::WriteImage(At("in.jpg"), ToFrame(RandomWorld({64, 48}, 8), jpeg), jpeg,
                                     options),
              "");
    const Outcome o = Run({At("in.jpg"), At("out.tif"), "-r", "1", "--quality", "50"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("main entries"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--quality 50 has no effect: a TIFF output is lossless"),
              std::string::npos)
        << o.err;
    const velliq::io::Frame out = ReadFrame(At("out.tif"));
    ASSERT_EQ(out.metadata.exif_ifd.size(), 1u);
    EXPECT_EQ(out.metadata.exif_ifd[0].tag, 33434);
    EXPECT_EQ(out.metadata.exif_ifd[0].type, 5);
    EXPECT_EQ(out.metadata.exif_ifd[0].value, (std::vector<uint8_t>{1, 0, 0, 0, 125, 0, 0, 0}));

    const Outcome j = Run({At("in.jpg"), At("out.jpg"), "-r", "1", "--compression-level", "3"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(j.err.find("--compression-level 3 has no effect: a JPEG output is not deflated"),
              std::string::npos)
        << j.err;
    const Outcome p = Run({At("in.jpg"), At("out.png"), "-r", "1", "--compression-level", "3"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err.find("has no effect"), std::string::npos) << p.err;
}

// Associated (premultiplied) alpha is kept as it is; written to a format
// that cannot say so, the frame's line warns that it is still premultiplied.
TEST_F(RenderToolTest, AssociatedAlphaOutsideTiffIsNoted) {
    if (!velliq::io::TiffSupported()) GTEST_SKIP() << "no TIFF in this build";
    FileLayout premultiplied = Layout(FileLayout::Format::TIFF, 4, 8);
    premultiplied.tiff_alpha = 1;  // EXTRASAMPLE_ASSOCALPHA
    ASSERT_EQ(
        velliq::io::WriteImage(At("assoc.tif"), ToFrame(RandomWorld({12, 9}, 6, 7), premultiplied),
                               premultiplied),
        "");
    const struct {
        const char* output;
        bool noted;
    } cases[] = {{"out.png", true}, {"out.pam", true}, {"out.tif", false}};
    for (const auto& c : cases) {
        const Outcome o = Run({At("assoc.tif"), At(c.output), "-r", "0"});
        ASSERT_EQ(o.status, 0) << c.output << ": " << o.err;
        EXPECT_EQ(o.err.find("alpha is associated (premultiplied colour)") != std::string::npos,
                  c.noted)
            << c.output << ": " << o.err;
    }
    EXPECT_EQ(ReadFrame(At("out.tif")).layout.tiff_alpha, 1);
}

// --max-pixels bounds what a reader accepts, and the refusal says how to
// raise it.
TEST_F(RenderToolTest, MaxPixelsBoundsTheInput) {
    WriteWorld(At("in.png"), RandomWorld({12, 10}, 7), kPngRgba8);
    const Outcome refused = Run({At("in.png"), At("out.png"), "--max-pixels", "119", "-q"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Lines(refused.err), 1) << refused.err;
    EXPECT_NE(refused.err.find("--max-pixels"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(At("out.png")));
    EXPECT_EQ(Run({At("in.png"), At("out.png"), "--max-pixels", "120", "-q"}).status, 0);
    // A sequence reads its first frame under the same limit.
    for (int f : {1, 2})
        WriteWorld(At("seq." + std::to_string(f) + ".png"), RandomWorld({12, 10}, f), kPngRgba8);
    const Outcome seq = Run(
        {At("seq.%d.png"), At("seqout.%d.png"), "--frames", "1-2", "--max-pixels", "119", "-q"});
    EXPECT_EQ(seq.status, 1);
    EXPECT_NE(seq.err.find("--max-pixels"), std::string::npos) << seq.err;
    EXPECT_FALSE(fs::exists(At("seqout.1.png")));
    EXPECT_EQ(
        Run({At("seq.%d.png"), At("seqout.%d.png"), "--frames", "1-2", "--max-pixels", "120", "-q"})
            .status,
        0);
    for (const char* bad : {"0", "-5", "many", "2199023255553"}) {
        const Outcome o = Run({At("in.png"), At("out.png"), "--max-pixels", bad});
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find("--max-pixels: expected a number of pixels from 1 to"),
                  std::string::npos)
            << o.err;
    }
}

struct OverwriteCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

// An OUTPUT that is INPUT itself, by any name, is refused unless asked for;
// so is a sequence that would write a frame over its own input.
TEST_F(RenderToolTest, OutputOverItsOwnInputIsRefused) {
    const vxhost::World world = RandomWorld({12, 10}, 4);
    auto reset = [&]() {
        for (const char* n : {"a.png", "in.0001.png", "in.0002.png", "in.1000.png"})
            WriteWorld(At(n), world, kPngRgba8);
        std::error_code ec;
        for (const char* n : {"hard.png", "soft.png", "in.1.png", "in.2.png"})
            fs::remove(At(n), ec);
        fs::create_hard_link(At("a.png"), At("hard.png"));
        fs::create_symlink(At("a.png"), At("soft.png"));
    };
    const std::vector<OverwriteCase> cases = {
        {"same name", {At("a.png"), At("a.png")}, 2},
        {"another spelling", {At("a.png"), (dir_ / "." / "a.png").string()}, 2},
        {"hard link", {At("a.png"), At("hard.png")}, 2},
        {"symbolic link", {At("a.png"), At("soft.png")}, 2},
        {"-o", {At("soft.png"), "-o", At("a.png")}, 2},
        {"asked for", {At("a.png"), At("a.png"), "--overwrite-input"}, 0},
        {"sequence", {At("in.%04d.png"), At("in.####.png"), "--frames", "1-2"}, 2},
        {"sequence by another pattern",
         {At("in.%04d.png"), At("in.%d.png"), "--frames", "1,1000"},
         2},
        {"sequence of other names", {At("in.%04d.png"), At("in.%d.png"), "--frames", "1-2"}, 0},
        {"sequence asked for",
         {At("in.%04d.png"), At("in.####.png"), "--frames", "1-2", "--overwrite-input"},
         0},
    };
    for (const OverwriteCase& c : cases) {
        reset();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "2", "-q"});
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        const bool changed = !(ReadFrame(At("a.png")).pixels == ToFrame(world, kPngRgba8).pixels) ||
                             !(ReadFrame(At("in.0001.png")).pixels ==
                               ToFrame(world, kPngRgba8).pixels);
        if (c.status == 2) {
            EXPECT_EQ(Lines(o.err), 1) << c.name << ": " << o.err;
            EXPECT_NE(o.err.find("--overwrite-input"), std::string::npos)
                << c.name << ": " << o.err;
            EXPECT_FALSE(changed) << c.name << ": an input was written";
        }
        if (std::string(c.name).find("asked") != std::string::npos) {
            EXPECT_TRUE(changed) << c.name << ": the input was not rendered over";
        }
    }
    // The symbolic link is still a link: the file it names was written.
    EXPECT_TRUE(fs::is_symlink(At("soft.png")));
}

// ---- Bad files: one line, exit 1, nothing written or changed ----------------

struct BadFileCase {
    const char* name;  // the input
    std::string output;
    std::vector<std::string> extra;
};

TEST_F(RenderToolTest, BadFilesFailInOneLineAndLeaveOutputAlone) {
    WriteWorld(At("good.png"), RandomWorld({16, 12}, 3), kPngRgba8);
    const std::string png = ReadText(At("good.png"));
    WriteText(At("empty.png"), "");
    WriteText(At("garbage.png"), "this is not an image file at all");
    WriteText(At("truncated.png"), png.substr(0, png.size() / 2));
    std::string corrupt = png;
    for (size_t i = 40; i < corrupt.size() - 20; i += 7) corrupt[i] = char(corrupt[i] ^ 0x5A);
    WriteText(At("corrupt.png"), corrupt);
    // A PAM whose header claims a frame far larger than memory allows.
    WriteText(At("huge.pam"),
              "P7\nWIDTH 900000\nHEIGHT 900000\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n");

    const std::vector<BadFileCase> cases = {
        {"missing.png", "out.png", {}},
        {"empty.png", "out.png", {}},
        {"garbage.png", "out.png", {}},
        {"truncated.png", "out.png", {}},
        {"corrupt.png", "out.png", {}},
        {"huge.pam", "out.png", {}},
        {"good.png", "out.gif", {}},  // an output extension no format has
        {"good.png", "out.png", {"--module", At("no-such-module.vxx")}},
    };
    for (bool existing : {false, true}) {
        for (const BadFileCase& c : cases) {
            const std::string shown = std::string(c.name) + " -> " + c.output +
                                      (existing ? " (existing)" : "");
            if (existing) WriteText(At(c.output), "previous contents");
            std::vector<std::string> args = {At(c.name), At(c.output)};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const Outcome o = Run(args);
            EXPECT_EQ(o.status, 1) << shown;
            EXPECT_EQ(Lines(o.err), 1) << shown << ": " << o.err;
            if (existing)
                EXPECT_EQ(ReadText(At(c.output)), "previous contents") << shown;
            else
                EXPECT_FALSE(fs::exists(At(c.output))) << shown;
            fs::remove(At(c.output));
        }
    }
    // Nothing but what the test made is left behind: no temporary files.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 6);
}

}  // namespace
}  // namespace velliq_test
