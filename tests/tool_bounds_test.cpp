// velliq-render under hostile input, run as a user runs it: names and
// header lines with terminal codes come out escaped, endless or junk
// streams stop within the limits, and the pages of a mixed TIFF keep their
// own layouts through a render.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/spawn.h"
#include "imageio/image_io.h"
#include "vxhost/locate.h"

namespace {

using namespace velliq::testio;
namespace io = velliq::io;

// What one run of the tool left behind. A status of -1 means it did not exit by itself, for
// instance because a signal killed it, so a crash can't be mistaken for exit status 1.
struct Outcome {
    int status = -1;
    std::string err;
    long peak_mib = -1;
};

// Starts the velliq-render that lies in this test program's own folder and waits for it to end.
// Stderr goes to a file in `dir`, which is read back whole afterwards; the next run in the same
// folder uses the same file name.
Outcome Render(const TempDir& dir, std::vector<std::string> args,
               const std::string& in = "/dev/null") {
    args.insert(args.begin(), vxhost::ExecutableFolder() + "velliq-render");
    velliq_test::SpawnFiles files;
    files.in = in;
    files.err = dir.File("stderr.txt");
    rusage usage{};
    Outcome o;
    const int status = velliq_test::SpawnAndWait(args, files, nullptr, &usage);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Linux counts ru_maxrss in KiB, so 204800 becomes 200 MiB.
    o.peak_mib = usage.ru_maxrss / 1024;
    std::ifstream text(files.err, std::ios::binary);
    std::stringstream s;
    s << text.rdbuf();
    o.err = s.str();
    return o;
}

// Newlines are allowed, since messages are made of lines. The byte is compared as unsigned: as a
// signed char, every byte from 0x80 up would be negative and a UTF-8 name would count as control
// codes.
bool HasRawControl(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    }
    return false;
}

TEST(ToolBounds, FileTextIsEscapedInMessages) {
    TempDir dir;
    // The second header line holds a code that sets the window title and one that clears the
    // screen, where a PAM header expects a keyword.
    const std::string bad = "P7\n\x1b]0;owned\x07\x1b[2J 1\nENDHDR\n";
    Spit(dir.File("evil\x1b[31m.pam"), std::vector<uint8_t>(bad.begin(), bad.end()));
    // `says` is the escaped form, a backslash followed by letters, as it must stand in the
    // message. The first two cases run the same file, one looking for its header text and the
    // other for its name; the third names a file that was never written.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kCases[] = {
        {{dir.File("evil\x1b[31m.pam"), dir.File("o.png")}, "\\x1b]0;owned\\x07\\x1b[2J"},
        {{dir.File("evil\x1b[31m.pam"), dir.File("o.png")}, "evil\\x1b[31m.pam"},
        {{dir.File("missing\n\x1b[2J.png"), dir.File("o.png")}, "missing\\n\\x1b[2J.png"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.says);
        const Outcome o = Render(dir, c.args);
        EXPECT_NE(o.status, 0);
        EXPECT_FALSE(HasRawControl(o.err)) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

// Junk and endless streams stop within the limits, as standard input and
// as a device.
TEST(ToolBounds, StreamsStopWithinTheLimits) {
    TempDir dir;
    // A PAM stream whose pixels never end: 64 MiB behind a 10 x 10 header.
    std::string pam = "P7\nWIDTH 10\nHEIGHT 10\nDEPTH 4\nMAXVAL 255\nENDHDR\n";
    std::vector<uint8_t> endless(pam.begin(), pam.end());
    // The header asks for 10 x 10 x 4 = 400 bytes; 67108864 follow it.
    endless.resize(endless.size() + (size_t{64} << 20), 0);
    Spit(dir.File("long.pam"), endless);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string in;
        const char* says;
    } kCases[] = {
        {"/dev/zero by name",
         {"/dev/zero", dir.File("o.png"), "--max-pixels", "100"},
         "/dev/null",
         "unrecognised signature"},
        {"/dev/zero as standard input",
         {"-", dir.File("o.png"), "--max-pixels", "100"},
         "/dev/zero",
         "unrecognised signature"},
        {"a long PAM as standard input",
         {"-", dir.File("o.png"), "--max-pixels", "100"},
         dir.File("long.pam"),
         "--max-pixels N raises it"},
    };
    // The limit of 100 pixels is just what the PAM header declares, so its 10 x 10 size alone does
    // not exceed it.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Render(dir, c.args, c.in);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        // The memory bound shows that the input was not piled up before the refusal.
        EXPECT_LT(o.peak_mib, 200) << o.err;
        EXPECT_FALSE(fs::exists(dir.File("o.png")));
    }
}

#ifdef VELLIQ_IMAGEIO_TIFF
TEST(ToolBounds, PagesOfAMixedTiffKeepTheirLayouts) {
    TempDir dir;
    // Neighbouring pages differ in channels or depth, and the two four-channel pages also in
    // alpha, so a layout carried over from another page shows up.
    const struct {
        int channels, bits;
        uint16_t alpha;
    } kPages[] = {{1, 8, 2}, {4, 16, 2}, {4, 8, 1}, {3, 16, 2}};
    std::vector<Frame> frames;
    for (size_t i = 0; i < std::size(kPages); ++i) {
        const Depth depth = kPages[i].bits == 16 ? Depth::k16 : Depth::k8;
        // Seeds 3 to 6 give each page its own noise.
        Frame f = RandomFrame(9, 7, depth, uint32_t(i + 3));
        f = AfterChannels(f, kPages[i].channels);
        f.layout = LayoutOf(Format::TIFF, kPages[i].channels, kPages[i].bits);
        f.layout.tiff_alpha = kPages[i].alpha;
        frames.push_back(f);
    }
    std::vector<io::Page> pages;
    // The pages point into `frames`, so this loop starts only once `frames` is complete: a later
    // push_back could move the frames and leave the pointers dangling.
    for (const Frame& f : frames) pages.push_back({&f, nullptr, nullptr, &f.layout});
    ASSERT_EQ(io::WriteImagePages(dir.File("mixed.tif"), pages, frames[0].layout), "");
    const Outcome o = Render(dir, {"--quiet", dir.File("mixed.tif"), dir.File("out.tif")});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<Frame> back;
    ASSERT_EQ(io::ReadImagePages(dir.File("out.tif"), &back), "");
    ASSERT_EQ(back.size(), std::size(kPages));
    for (size_t i = 0; i < back.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(back[i].layout.channels, kPages[i].channels);
        EXPECT_EQ(back[i].layout.file_bits, kPages[i].bits);
        // Alpha is compared only where a fourth channel exists; the table's value for the one- and
        // three-channel pages is not checked.
        if (kPages[i].channels == 4) {
            EXPECT_EQ(back[i].layout.tiff_alpha, kPages[i].alpha);
        }
    }
}
#endif  // VELLIQ_IMAGEIO_TIFF

}  // namespace

#endif  // !_WIN32
