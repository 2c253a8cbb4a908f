// velliq-render driven as a subprocess, as a user runs it: renders compared
// with the plain reference filter, option and file errors, --timings, Ctrl-C
// through a pseudo-terminal, and sequences over worker processes.
#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(RenderTool, Subprocess) { GTEST_SKIP() << "the tool tests drive POSIX subprocesses"; }

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/params.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"
#include "tools/imageio/image_io.h"
#include "vxhost/host.h"
#include "vxhost/locate.h"

extern char** environ;

namespace velliq_test {
namespace {

namespace fs = std::filesystem;
using velliq::io::FileLayout;

std::string ToolPath() { return vxhost::ExecutableFolder() + "velliq-render"; }

struct Outcome {
    int status = -1;  // exit status, or kKilledBySignal + signal
    std::string err;  // what it wrote on stderr
};

// Death by a signal is kept apart from an exit status: a tool killed by
// SIGINT has not handled it, even though a shell would show 130 for both.
constexpr int kKilledBySignal = 1000;

int StatusOf(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return kKilledBySignal + WTERMSIG(wait_status);
    return -1;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Each test works in a fresh folder of its own.
class RenderToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ToolPath())) << ToolPath();
        char name[] = "/tmp/velliq-render-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string At(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the tool with these arguments to completion; stdin is empty.
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), ToolPath());
        const std::string err_file = At("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv = Argv(args);
        pid_t pid;
        Outcome o;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        if (rc != 0) return o;
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = StatusOf(status);
        o.err = ReadText(err_file);
        fs::remove(err_file);
        return o;
    }

    // Runs the tool with stderr on a pseudo-terminal, so that it draws its
    // progress bar, and sends SIGINT once the bar shows work under way.
    Outcome RunAndInterrupt(std::vector<std::string> args, const std::string& sign_of_work) {
        Outcome o;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return o;
        }
        const std::string slave = ptsname(master);
        args.insert(args.begin(), ToolPath());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
        std::vector<char*> argv = Argv(args);
        pid_t pid;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            close(master);
            ADD_FAILURE() << "spawn failed";
            return o;
        }
        bool sent = false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) o.err.append(buffer, static_cast<size_t>(n));
            }
            if (!sent && o.err.find(sign_of_work) != std::string::npos) {
                kill(pid, SIGINT);
                sent = true;
            }
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the tool did not finish";
                break;
            }
        }
        close(master);
        EXPECT_TRUE(sent) << "no progress bar seen: " << o.err;
        o.status = StatusOf(status);
        return o;
    }

    fs::path dir_;
};

velliq::io::Frame ToFrame(const vxhost::World& w, const FileLayout& layout) {
    velliq::io::Frame f;
    f.width = w.width();
    f.height = w.height();
    f.depth = w.deep() ? velliq::io::Depth::k16 : velliq::io::Depth::k8;
    const size_t row = size_t(w.width()) * velliq::io::FrameBytesPerPixel(f.depth);
    f.pixels.resize(row * size_t(w.height()));
    for (int32_t y = 0; y < w.height(); ++y)
        std::memcpy(f.pixels.data() + row * size_t(y), w.row(y), row);
    f.layout = layout;
    return f;
}

vxhost::World ToWorld(const velliq::io::Frame& f) {
    vxhost::World w(f.width, f.height, f.depth == velliq::io::Depth::k16);
    const size_t row = size_t(f.width) * velliq::io::FrameBytesPerPixel(f.depth);
    for (int32_t y = 0; y < f.height; ++y)
        std::memcpy(w.row(y), f.pixels.data() + row * size_t(y), row);
    return w;
}

FileLayout Layout(FileLayout::Format format, int channels, int bits) {
    FileLayout l;
    l.format = format;
    l.channels = channels;
    l.file_bits = bits;
    return l;
}

void WriteWorld(const std::string& path, const vxhost::World& w, const FileLayout& layout) {
    ASSERT_EQ(velliq::io::WriteImage(path, ToFrame(w, layout), layout), "");
}

velliq::io::Frame ReadFrame(const std::string& path) {
    velliq::io::Frame f;
    EXPECT_EQ(velliq::io::ReadImage(path, &f), "");
    return f;
}

int32_t RawThreshold(double fraction) { return static_cast<int32_t>(std::lround(fraction * 65536)); }

// ---- One frame against the reference ---------------------------------------

struct RenderCase {
    const char* name;
    bool deep;
    FileLayout in_layout;
    const char* out_name;
    int32_t radius;
    double threshold;
    bool alpha;
    bool no_vector;
    VxRatio down_x, down_y;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderMatchesReference : public RenderToolTest,
                               public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderMatchesReference, PixelForPixel) {
    const RenderCase& c = GetParam();
    const std::string in_name = c.in_layout.format == FileLayout::Format::PAM    ? "in.pam"
                                : c.in_layout.format == FileLayout::Format::TIFF ? "in.tif"
                                                                                 : "in.png";
    // Few levels: many ties, and many pixels exactly at the threshold.
    WriteWorld(At(in_name), RandomWorld({41, 29, c.deep}, 7, 6), c.in_layout);

    std::vector<std::string> args = {At(in_name), At(c.out_name), "--radius",
                                     std::to_string(c.radius), "--threshold",
                                     std::to_string(c.threshold)};
    if (c.alpha) args.push_back("--alpha");
    if (c.no_vector) args.push_back("--no-vector");
    args.push_back("--downsample");
    args.push_back(std::to_string(c.down_x.num) + "/" + std::to_string(c.down_x.den) + "," +
                   std::to_string(c.down_y.num) + "/" + std::to_string(c.down_y.den));
    const Outcome o = Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");

    // The reference filters what the tool read: the file's own pixels.
    const velliq::io::Frame input = ReadFrame(At(in_name));
    const velliq::io::Frame output = ReadFrame(At(c.out_name));
    vxhost::RenderParams params;
    params.radius = c.radius;
    params.threshold = RawThreshold(c.threshold);
    params.alpha = c.alpha;
    params.downsample_x = c.down_x;
    params.downsample_y = c.down_y;
    const vxhost::World in_world = ToWorld(input);
    vxhost::World expected(input.width, input.height, c.deep);
    ReferenceRender(in_world, params, &expected);
    EXPECT_EQ(CompareImages(expected, ToWorld(output)), "");

    // The output is laid out like the input, in the format of its extension.
    EXPECT_EQ(output.layout.format, *velliq::io::FormatFromExtension(c.out_name));
    EXPECT_EQ(output.depth, input.depth);
    EXPECT_EQ(output.layout.channels, input.layout.channels);
}

const FileLayout kPngRgba8 = Layout(FileLayout::Format::PNG, 4, 8);
const FileLayout kPngRgb8 = Layout(FileLayout::Format::PNG, 3, 8);
const FileLayout kPamRgba16 = Layout(FileLayout::Format::PAM, 4, 16);
const FileLayout kPngRgba16 = Layout(FileLayout::Format::PNG, 4, 16);
const FileLayout kTiffRgba16 = Layout(FileLayout::Format::TIFF, 4, 16);
const FileLayout kTiffRgba8 = Layout(FileLayout::Format::TIFF, 4, 8);

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderMatchesReference,
    ::testing::Values(
        RenderCase{"Rgb8AlphaOff", false, kPngRgba8, "out.png", 2, 0.05, false, false, {1, 1}, {1, 1}},
        RenderCase{"Rgba8AlphaOn", false, kPngRgba8, "out.png", 3, 0.1, true, false, {1, 1}, {1, 1}},
        RenderCase{"RadiusOneRgbToPam", false, kPngRgb8, "out.pam", 1, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16Pam", true, kPamRgba16, "out.pam", 2, 0.02, true, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16PamToPng", true, kPamRgba16, "out.png", 3, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16PngAlphaOn", true, kPngRgba16, "out.png", 2, 0.01, true, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16PngRadiusOne", true, kPngRgba16, "out.png", 1, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16Tiff", true, kTiffRgba16, "out.tif", 2, 0.02, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16TiffAlphaOn", true, kTiffRgba16, "out.tif", 1, 0, true, false, {1, 1}, {1, 1}},
        RenderCase{"Rgba8TiffAlphaOn", false, kTiffRgba8, "out.tif", 2, 0.05, true, false, {1, 1}, {1, 1}},
        RenderCase{"NoVector", false, kPngRgba8, "out.png", 4, 0.03, false, true, {1, 1}, {1, 1}},
        RenderCase{"NoVectorAlpha", false, kPngRgba8, "out.png", 2, 0, true, true, {1, 1}, {1, 1}},
        RenderCase{"Downsampled", false, kPngRgba8, "out.png", 5, 0.05, true, false, {1, 2}, {1, 4}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// A real photograph (a crop of a sample frame, so the reference stays quick),
// with the vector kernels permitted and refused: the same pixels either way.
TEST_F(RenderToolTest, PhotographMatchesReference) {
    const velliq::io::Frame photo = ReadFrame(std::string(VELLIQ_SOURCE_DIR) + "/samples/coffee.png");
    vxhost::World crop(96, 64, false);
    const vxhost::World full = ToWorld(photo);
    for (int y = 0; y < crop.height(); ++y)
        for (int x = 0; x < crop.width(); ++x) crop.px8(x, y) = full.px8(x + 250, y + 150);
    WriteWorld(At("photo.png"), crop, Layout(FileLayout::Format::PNG, 4, 8));
    for (const bool alpha : {false, true})
        for (const int radius : {1, 2, 3})
            for (const char* vector : {"", "--no-vector"}) {
                std::vector<std::string> args = {At("photo.png"), At("clean.png"), "--radius",
                                                 std::to_string(radius), "--threshold", "0.04"};
                if (alpha) args.push_back("--alpha");
                if (*vector) args.push_back(vector);
                const Outcome o = Run(args);
                ASSERT_EQ(o.status, 0) << o.err;
                vxhost::RenderParams params;
                params.radius = radius;
                params.threshold = RawThreshold(0.04);
                params.alpha = alpha;
                vxhost::World expected(crop.width(), crop.height(), false);
                ReferenceRender(crop, params, &expected);
                EXPECT_EQ(CompareImages(expected, ToWorld(ReadFrame(At("clean.png")))), "")
                    << "radius " << radius << (alpha ? " alpha" : "") << " " << vector;
            }
}

// ---- Usage errors ------------------------------------------------------------

struct UsageCase {
    std::vector<std::string> args;  // after INPUT OUTPUT
    std::string names;              // the option the message must name
    std::string range;              // and the range it must state, if any
};

std::string RadiusRange() {
    return std::to_string(velliq::kRadiusRow.min) + " to " + std::to_string(velliq::kRadiusRow.max);
}

TEST_F(RenderToolTest, OptionErrorsNameTheOption) {
    WriteWorld(At("in.png"), RandomWorld({8, 8}, 1), kPngRgba8);
    const std::vector<UsageCase> cases = {
        {{"--radius", "256"}, "--radius", RadiusRange()},
        {{"--radius", "-1"}, "--radius", RadiusRange()},
        {{"--radius", "2.5"}, "--radius", RadiusRange()},
        {{"--radius"}, "--radius", ""},
        {{"--threshold", "1.01"}, "--threshold", "0 to 1"},
        {{"--threshold", "-0.1"}, "--threshold", "0 to 1"},
        {{"--threshold", "half"}, "--threshold", "0 to 1"},
        {{"--threshold", "nan"}, "--threshold", "0 to 1"},
        {{"--downsample", "1/0"}, "--downsample", ""},
        {{"--downsample", "3/2"}, "--downsample", ""},
        {{"--downsample", "1/2,x"}, "--downsample", ""},
        {{"--jobs", "0", "--frames", "1-2"}, "--jobs", ""},
        {{"--jobs", "2"}, "--jobs", ""},
        {{"--frames", "5-1"}, "--frames", ""},
        {{"--frames", "1,,2"}, "--frames", ""},
        {{"--alpha=1"}, "--alpha", ""},
        {{"--bogus"}, "--bogus", ""},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> args = {At("in.png"), At("out.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Run(args);
        const std::string shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(o.status, 2) << shown;
        EXPECT_EQ(Lines(o.err), 1) << shown << ": " << o.err;
        EXPECT_NE(o.err.find(c.names), std::string::npos) << shown << ": " << o.err;
        if (!c.range.empty()) {
            EXPECT_NE(o.err.find(c.range), std::string::npos) << shown << ": " << o.err;
        }
        EXPECT_FALSE(fs::exists(At("out.png"))) << shown;
    }
    // A sequence needs a frame number in both names.
    const Outcome o = Run({At("in.png"), At("out.%04d.png"), "--frames", "1-3"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("INPUT"), std::string::npos) << o.err;
}

TEST_F(RenderToolTest, HelpExplainsEveryOption) {
    std::vector<std::string> args = {ToolPath(), "--help"};
    const std::string out_file = At("help.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char*> argv = Argv(args);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(StatusOf(status), 0);
    const std::string help = ReadText(out_file);
    for (const char* word : {"--radius", "--threshold", "--alpha", "--downsample", "--no-vector",
                             "--quiet", "--timings", "--help", "--module", "--frames", "--jobs",
                             "--skip-existing", "PNG", "PAM", "TIFF", "Exit status", "130",
                             "Windows", "Examples"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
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
        {"good.png", "out.jpg", {}},  // an output extension no format has
        {"good.png", "out.png", {"--module", At("no-such-module.vxx")}},
    };
    for (bool existing : {false, true}) {
        for (const BadFileCase& c : cases) {
            const std::string shown =
                std::string(c.name) + " -> " + c.output + (existing ? " (existing)" : "");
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

// ---- --timings ----------------------------------------------------------------

struct TimingCase {
    int32_t radius;
    bool alpha;
    bool deep;
    bool no_vector;
};

TEST_F(RenderToolTest, TimingsLineNamesTheDispatchersKernel) {
    const int32_t w = 97, h = 61;
    WriteWorld(At("in8.png"), RandomWorld({w, h, false}, 4), kPngRgba8);
    WriteWorld(At("in16.pam"), RandomWorld({w, h, true}, 4), kPamRgba16);
    const std::regex line(R"(^render (\w+) (\d+)x(\d+) (\d+\.\d{3}) ms (\d+\.\d) Mpix/s\n$)");
    const std::vector<TimingCase> cases = {
        {1, false, false, false}, {1, false, false, true}, {3, false, false, false},
        {3, false, false, true},  {1, true, false, false}, {2, true, false, true},
        {2, false, true, false},  {2, true, true, false},  {0, false, false, false},
        {0, true, true, false},
    };
    for (const TimingCase& c : cases) {
        std::vector<std::string> args = {At(c.deep ? "in16.pam" : "in8.png"), At("out.png"),
                                         "--timings", "--radius", std::to_string(c.radius)};
        if (c.alpha) args.push_back("--alpha");
        if (c.no_vector) args.push_back("--no-vector");
        const Outcome o = Run(args);
        const std::string shown = "radius " + std::to_string(c.radius) +
                                  (c.alpha ? " alpha" : "") + (c.deep ? " deep" : "") +
                                  (c.no_vector ? " no-vector" : "");
        ASSERT_EQ(o.status, 0) << shown << ": " << o.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(o.err, m, line)) << shown << ": " << o.err;
        const bool vector = !c.no_vector && vxhost::ProcessorHasSse2();
        EXPECT_EQ(m[1].str(),
                  velliq::KernelName(velliq::ChooseKernel(c.alpha, c.radius, c.deep, vector)))
            << shown;
        EXPECT_EQ(std::stoi(m[2].str()), w);
        EXPECT_EQ(std::stoi(m[3].str()), h);
        const double ms = std::stod(m[4].str()), rate = std::stod(m[5].str());
        if (ms >= 0.05) {
            const double expected = w * h / 1e6 / (ms / 1000);
            EXPECT_NEAR(rate, expected, 0.05 + expected * 0.03) << shown;
        }
    }
}

// ---- Ctrl-C -------------------------------------------------------------------

TEST_F(RenderToolTest, InterruptStopsTheRenderAndWritesNothing) {
    // Large enough at this radius that the render is far from done when the
    // signal arrives right after the first progress rows.
    WriteWorld(At("big.pam"), RandomWorld({900, 700}, 5), Layout(FileLayout::Format::PAM, 4, 8));
    WriteText(At("out.png"), "previous contents");
    const Outcome o =
        RunAndInterrupt({At("big.pam"), At("out.png"), "--radius", "255", "--no-vector"}, "rows");
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_EQ(ReadText(At("out.png")), "previous contents");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2) << "a temporary file was left behind";
}

TEST_F(RenderToolTest, QuietDrawsNoProgressOnATerminal) {
    // stderr is a terminal, yet --quiet keeps it silent.
    WriteWorld(At("in.png"), RandomWorld({64, 48}, 6), kPngRgba8);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::vector<std::string> args = {ToolPath(), At("in.png"), At("out.png"), "--quiet",
                                     "--radius", "3"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, ptsname(master), O_RDWR | O_NOCTTY, 0);
    std::vector<char*> argv = Argv(args);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string shown;
    pollfd p{master, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    EXPECT_EQ(StatusOf(status), 0);
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(fs::exists(At("out.png")));
}

// ---- Sequences ------------------------------------------------------------------

class SequenceTest : public RenderToolTest {
protected:
    // Frames first..last as in.NNNN.png, each its own noise.
    void MakeFrames(int first, int last, int32_t w = 33, int32_t h = 21) {
        for (int f = first; f <= last; ++f) WriteWorld(InFrame(f), RandomWorld({w, h}, f, 5), kPngRgba8);
    }
    std::string InFrame(int f) const { return At(Numbered("in.", f, ".png")); }
    std::string OutFrame(int f) const { return At(Numbered("out.", f, ".png")); }
    static std::string Numbered(const char* prefix, int f, const char* suffix) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s%04d%s", prefix, f, suffix);
        return buffer;
    }
    Outcome RunSequence(const std::string& frames, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {At("in.%04d.png"), At("out.####.png"), "--frames",
                                         frames, "--radius", "2", "--threshold", "0.05"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }
};

TEST_F(SequenceTest, WorkersMatchSingleFrameRenders) {
    MakeFrames(1, 6);
    // Every render setting must reach the workers.
    const std::vector<std::vector<std::string>> settings = {
        {"--radius", "2", "--threshold", "0.05"},
        {"--radius", "3", "--threshold", "0.1", "--alpha", "--no-vector", "--downsample",
         "1/2,3/4"},
    };
    for (const std::vector<std::string>& s : settings) {
        std::vector<std::string> args = {At("in.%04d.png"), At("out.####.png"), "--frames", "1-6",
                                         "--jobs", "3"};
        args.insert(args.end(), s.begin(), s.end());
        const Outcome o = Run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        for (int f = 1; f <= 6; ++f) {
            std::vector<std::string> single = {InFrame(f), At("single.png")};
            single.insert(single.end(), s.begin(), s.end());
            ASSERT_EQ(Run(single).status, 0);
            const velliq::io::Frame a = ReadFrame(At("single.png")), b = ReadFrame(OutFrame(f));
            EXPECT_EQ(a.width, b.width);
            EXPECT_EQ(a.height, b.height);
            EXPECT_TRUE(a.pixels == b.pixels) << s[1] << ", frame " << f;
        }
    }
}

TEST_F(SequenceTest, FailedFramesAreReportedByNumberAndTheRestGoOn) {
    MakeFrames(1, 6);
    fs::remove(InFrame(3));                                             // missing
    WriteWorld(InFrame(5), RandomWorld({20, 21}, 99), kPngRgba8);      // another size
    WriteText(InFrame(6), "not an image");                             // unreadable
    const Outcome o = RunSequence("1-6", {"--jobs", "2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("frame 3:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("frame 5:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("frame 6:"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("3 of 6 frames failed"), std::string::npos) << o.err;
    for (int f : {1, 2, 4}) EXPECT_TRUE(fs::exists(OutFrame(f))) << f;
    for (int f : {3, 5, 6}) EXPECT_FALSE(fs::exists(OutFrame(f))) << f;

    // The size check holds against the first frame that reads, even when the
    // list's first frame is missing.
    const Outcome later = RunSequence("3-5", {"--jobs", "1"});
    EXPECT_EQ(later.status, 1);
    EXPECT_NE(later.err.find("2 of 3 frames failed"), std::string::npos) << later.err;
}

TEST_F(SequenceTest, SkipExistingResumes) {
    MakeFrames(1, 6);
    WriteText(OutFrame(2), "done before");
    WriteText(OutFrame(5), "done before");
    const Outcome o = RunSequence("1-6", {"--skip-existing", "--jobs", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadText(OutFrame(2)), "done before");
    EXPECT_EQ(ReadText(OutFrame(5)), "done before");
    for (int f : {1, 3, 4, 6}) EXPECT_EQ(ReadFrame(OutFrame(f)).width, 33) << f;
    // Without it every frame is rendered again.
    ASSERT_EQ(RunSequence("1-6", {"--jobs", "2"}).status, 0);
    EXPECT_EQ(ReadFrame(OutFrame(2)).width, 33);
}

TEST_F(SequenceTest, FrameListsPickExactlyTheirFrames) {
    MakeFrames(1, 12, 8, 6);
    struct ListCase {
        const char* list;
        std::vector<int> frames;
    };
    for (const ListCase& c : std::vector<ListCase>{{"2-10x4,7", {2, 6, 7, 10}},
                                                   {"1,5,9-12", {1, 5, 9, 10, 11, 12}},
                                                   {"3-3", {3}},
                                                   {"4,4,4", {4}}}) {
        for (int f = 1; f <= 12; ++f) fs::remove(OutFrame(f));
        const Outcome o = RunSequence(c.list, {"--jobs", "3"});
        ASSERT_EQ(o.status, 0) << c.list << ": " << o.err;
        std::vector<int> written;
        for (int f = 1; f <= 12; ++f)
            if (fs::exists(OutFrame(f))) written.push_back(f);
        EXPECT_EQ(written, c.frames) << c.list;
    }
}

TEST_F(SequenceTest, InterruptKeepsFinishedFramesWhole) {
    for (int f = 1; f <= 4; ++f)
        WriteWorld(InFrame(f), RandomWorld({700, 500}, f), kPngRgba8);
    const Outcome o = RunAndInterrupt({At("in.%04d.png"), At("out.####.png"), "--frames", "1-4",
                                       "--jobs", "2", "--radius", "255", "--no-vector"},
                                      "[#");  // frames part-way rendered
    EXPECT_EQ(o.status, 130) << o.err;
    int written = 0;
    for (int f = 1; f <= 4; ++f) {
        if (!fs::exists(OutFrame(f))) continue;
        ++written;
        EXPECT_EQ(ReadFrame(OutFrame(f)).width, 700) << f;
    }
    EXPECT_LT(written, 4);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 4 + written) << "a temporary file was left behind";
}

}  // namespace
}  // namespace velliq_test

#endif
