// velliq-render on Windows (under wine in the test leg), driven as a
// subprocess through the command interpreter: PAM files (the Windows build's
// format), the parser, standard output in binary, refusals, and sequences in
// one process with resume. The POSIX programs are render_tool_*_test.cpp.
#include <gtest/gtest.h>

// On Windows (under wine in the test leg) the tool runs through the command
// interpreter: PAM files (the Windows build's format), the parser, standard
// output in binary, refusals, and sequences in one process with resume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/reference.h"
#include "imageio/image_io.h"
#include "velliq_version.h"
#include "vxhost/host.h"
#include "vxhost/locate.h"

namespace velliq_test {
namespace {

namespace fs = std::filesystem;
using velliq::io::FileLayout;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string WithoutCr(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class WindowsTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velliq-render-win-" + std::to_string(std::rand()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string At(const std::string& name) const { return (dir_ / name).string(); }

    // Runs velliq-render.exe with `args` (quoted here) through cmd.
    Outcome Run(const std::vector<std::string>& args) {
        std::string command = "\"" + vxhost::ExecutableFolder() + "velliq-render.exe\"";
        for (const std::string& a : args) command += " \"" + a + "\"";
        command += " >\"" + At("out.txt") + "\" 2>\"" + At("err.txt") + "\"";
        Outcome o;
        o.status = std::system(("\"" + command + "\"").c_str());  // cmd drops the outer quotes
        o.out = ReadText(At("out.txt"));
        o.err = WithoutCr(ReadText(At("err.txt")));
        return o;
    }

    void WritePam(const std::string& name, const vxhost::World& w) {
        velliq::io::Frame f;
        f.width = w.width();
        f.height = w.height();
        const size_t row = size_t(w.width()) * 4;
        f.pixels.resize(row * size_t(w.height()));
        for (int32_t y = 0; y < w.height(); ++y)
            std::memcpy(f.pixels.data() + row * y, w.row(y), row);
        FileLayout layout;
        layout.format = FileLayout::Format::PAM;
        layout.channels = 4;
        ASSERT_EQ(velliq::io::WriteImage(At(name), f, layout), "");
    }
    vxhost::World ReadWorld(const std::string& path) {
        velliq::io::Frame f;
        EXPECT_EQ(velliq::io::ReadImage(path, &f), "");
        vxhost::World w(f.width, f.height, false);
        const size_t row = size_t(f.width) * 4;
        for (int32_t y = 0; y < f.height; ++y)
            std::memcpy(w.row(y), f.pixels.data() + row * y, row);
        return w;
    }

    fs::path dir_;
};

TEST_F(WindowsTool, VersionHelpAndUsageErrors) {
    const Outcome v = Run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(WithoutCr(v.out).substr(0, WithoutCr(v.out).find('\n')),
              std::string("velliq-render ") + VELLIQ_VERSION_STRING);
    const Outcome h = Run({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Ctrl-Break"), std::string::npos);
    const Outcome bad = Run({"in.pam", "out.pam", "--radius", "300"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--radius: expected an integer from 0 to 255, got '300'"),
              std::string::npos)
        << bad.err;
}

TEST_F(WindowsTool, RendersMatchTheReferenceAndPipeInBinary) {
    const vxhost::World in = RandomWorld({37, 23}, 5, 6);
    WritePam("in.pam", in);
    const Outcome o = Run({At("in.pam"), At("file.pam"), "-r", "2", "-t", "0.05", "-a", "-q"});
    ASSERT_EQ(o.status, 0) << o.err;
    vxhost::RenderParams params;
    params.radius = 2;
    params.threshold = 3277;
    params.alpha = true;
    vxhost::World expected(in.width(), in.height(), false);
    ReferenceRender(in, params, &expected);
    EXPECT_EQ(CompareImages(expected, ReadWorld(At("file.pam"))), "");
    // Standard output carries the same image, byte for byte: no CR LF.
    const Outcome piped = Run({At("in.pam"), "-", "-r", "2", "-t", "0.05", "-a", "-q"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    std::ofstream(At("piped.pam"), std::ios::binary) << piped.out;
    EXPECT_EQ(CompareImages(expected, ReadWorld(At("piped.pam"))), "");
    // Its own input is refused.
    const Outcome same = Run({At("in.pam"), At("in.pam")});
    EXPECT_EQ(same.status, 2) << same.err;
}

TEST_F(WindowsTool, SequencesResumeInOneProcess) {
    for (int f = 1; f <= 3; ++f)
        WritePam("in." + std::to_string(f) + ".pam", RandomWorld({16, 9}, f));
    const std::vector<std::string> args = {
        At("in.%d.pam"), At("out.%d.pam"), "--frames", "1-3", "-r", "2", "--skip-existing"};
    const Outcome first = Run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    for (int f = 1; f <= 3; ++f)
        EXPECT_NE(first.err.find("frame " + std::to_string(f) + " done: "), std::string::npos)
            << first.err;
    std::ofstream(At("out.2.pam"), std::ios::binary) << "P7\nWIDTH";  // truncated
    const Outcome again = Run(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("frame 1 skipped: "), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("frame 2 done: "), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("frame 3 skipped: "), std::string::npos) << again.err;
}

}  // namespace
}  // namespace velliq_test
