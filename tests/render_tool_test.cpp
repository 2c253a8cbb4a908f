// velliq-render driven as a subprocess, as a user runs it: renders compared
// with the plain reference filter, option and file errors, --timings, Ctrl-C
// through a pseudo-terminal, and sequences over worker processes.
#include <gtest/gtest.h>

#if defined(_WIN32)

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
        for (int32_t y = 0; y < w.height(); ++y) std::memcpy(f.pixels.data() + row * y, w.row(y), row);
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
        for (int32_t y = 0; y < f.height; ++y) std::memcpy(w.row(y), f.pixels.data() + row * y, row);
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
    for (int f = 1; f <= 3; ++f) WritePam("in." + std::to_string(f) + ".pam", RandomWorld({16, 9}, f));
    const std::vector<std::string> args = {At("in.%d.pam"), At("out.%d.pam"), "--frames", "1-3",
                                           "-r", "2", "--skip-existing"};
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

#else

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
#include "tests/support/spawn.h"
#include "imageio/image_io.h"
#include "vxhost/host.h"
#include "velliq_version.h"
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
    std::string out;  // and on stdout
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

// This process's environment without VELLIQ_MODULE, plus `extra` ("NAME=VALUE"
// replaces a variable of the same name).
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = name(entry) == "VELLIQ_MODULE=";
        for (const std::string& x : extra) replaced = replaced || name(x) == name(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The names in a folder.
std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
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

    // Runs the tool (or `program`) with these arguments to completion; stdin
    // is empty. The environment is this one without VELLIQ_MODULE, plus `env`.
    Outcome Run(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::string& program = ToolPath()) {
        args.insert(args.begin(), program);
        const std::string err_file = At("stderr.txt"), out_file = At("stdout.txt");
        SpawnFiles files;
        if (!stdin_.empty()) files.in = stdin_;
        files.out = out_file;
        files.err = err_file;
        files.cwd = cwd_;
        const std::vector<std::string> environment = Environment(env);
        Outcome o;
        const int status = SpawnAndWait(args, files, &environment);
        if (status == -1) return o;
        o.status = StatusOf(status);
        o.err = ReadText(err_file);
        o.out = ReadText(out_file);
        fs::remove(err_file);
        fs::remove(out_file);
        return o;
    }

    // Runs the tool with stderr on a pseudo-terminal of `columns` columns, so
    // that it draws its progress bar (0 columns: on a pipe). Once stderr shows
    // `sign_of_work`, sends
    // `signal` (0: none); `at_end` runs the moment the tool has been reaped.
    Outcome RunOnTerminal(std::vector<std::string> args, const std::string& sign_of_work,
                          int signal, int columns = 80,
                          const std::function<void()>& at_end = nullptr,
                          const std::vector<std::string>& env = {}) {
        return RunOnTerminalThen(
            args, sign_of_work, [signal](pid_t pid, int) { if (signal != 0) kill(pid, signal); },
            columns, at_end, env);
    }
    // The same, with `on_work(pid, terminal)` run once `sign_of_work` shows.
    Outcome RunOnTerminalThen(std::vector<std::string> args, const std::string& sign_of_work,
                              const std::function<void(pid_t, int)>& on_work, int columns,
                              const std::function<void()>& at_end,
                              const std::vector<std::string>& env) {
        Outcome o;
        int master = -1, slave_fd = -1;
        if (columns == 0) {
            // No terminal: stderr is a pipe, as in a render farm's log.
            int fds[2];
            if (pipe(fds) != 0) {
                ADD_FAILURE() << "no pipe";
                return o;
            }
            master = fds[0];
            slave_fd = fds[1];
        } else {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                ADD_FAILURE() << "no pseudo-terminal";
                return o;
            }
            slave_fd = open(ptsname(master), O_RDWR | O_NOCTTY);
            winsize size = {};
            size.ws_row = 24;
            size.ws_col = static_cast<unsigned short>(columns);
            ioctl(slave_fd, TIOCSWINSZ, &size);
        }
        args.insert(args.begin(), ToolPath());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, slave_fd, 2);
        std::vector<char*> argv = Argv(args);
        std::vector<std::string> environment = Environment(env);
        std::vector<char*> envp = Argv(environment);
        pid_t pid;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(slave_fd);
        if (rc != 0) {
            close(master);
            ADD_FAILURE() << "spawn failed";
            return o;
        }
        bool sent = sign_of_work.empty();
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto drain = [&](int wait_ms) {
            pollfd p{master, POLLIN, 0};
            while (poll(&p, 1, wait_ms) > 0) {
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                o.err.append(buffer, static_cast<size_t>(n));
                wait_ms = 0;
            }
        };
        for (;;) {
            drain(20);
            if (!sent && o.err.find(sign_of_work) != std::string::npos) {
                on_work(pid, master);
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
        if (at_end) at_end();
        drain(0);
        close(master);
        EXPECT_TRUE(sent) << "no progress bar seen: " << o.err;
        o.status = StatusOf(status);
        return o;
    }

    fs::path dir_;
    std::string cwd_;    // the folder Run starts the tool in; empty: this one
    std::string stdin_;  // the file Run gives the tool as standard input; empty: none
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

const std::string kRadiusOneNote =
    "velliq-render: note: radius 1 with alpha off takes the 3 x 3 kernel that counts pixels "
    "beyond the edge as black, so the one-pixel border darkens (corners turn black at threshold "
    "0); --alpha (which also filters alpha) or --radius 2 avoid it (--quiet hides this)\n";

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
    // Nothing on stderr but the radius-one kernel's note, for the settings it serves.
    EXPECT_EQ(o.err, c.radius == 1 && !c.alpha && !c.deep ? kRadiusOneNote : "");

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
        RenderCase{"Downsampled", false, kPngRgba8, "out.png", 5, 0.05, true, false, {1, 2}, {1, 4}},
        RenderCase{"RadiusOneAlphaOn", false, kPngRgba8, "out.png", 1, 0.02, true, false, {1, 1}, {1, 1}},
        RenderCase{"RgbToPpm", false, kPngRgb8, "out.ppm", 2, 0.02, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16GrayToPgm", true, Layout(FileLayout::Format::PNG, 1, 16), "out.pgm", 2, 0,
                   false, false, {1, 1}, {1, 1}},
        // Large windows on a frame wider than tall: rendered in place in
        // chunks of rows (three, and two with the 16-bit file's samples).
        RenderCase{"ChunksOfStrips8", false, kPngRgba8, "out.png", 6, 0.05, true, false, {1, 1}, {1, 1}},
        RenderCase{"ChunksOfStrips16", true, kTiffRgba16, "out.tif", 12, 0.02, false, false, {1, 1},
                   {1, 1}}),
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
        {{"--bogus=3"}, "--bogus", ""},
        {{"-x"}, "-x", ""},
        {{"-r", "256"}, "--radius", RadiusRange()},
        {{"--radius=300"}, "--radius", RadiusRange()},
        {{"-t", "2"}, "--threshold", "0 to 1"},
        {{"--threshold=-1"}, "--threshold", "0 to 1"},
        {{"-j", "300", "--frames", "1-2"}, "--jobs", "1 to 256"},
        {{"-o", ""}, "--output", ""},
        {{"-o", "other.png"}, "OUTPUT given twice", ""},
        {{"extra.png"}, "too many arguments", ""},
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
    const Outcome o = Run({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("Usage: velliq-render ", 0), 0u) << o.out;
    for (const char* word :
         {"-r,--radius", "-t,--threshold", "-a,--alpha", "--downsample", "--no-vector",
          "-q,--quiet", "--timings", "--threads", "-h,--help", "--version", "--module", "VELLIQ_MODULE",
          "../lib/velliq/Velliq.vxx", "-o,--output", "--frames", "-j,--jobs", "--skip-existing",
          "--format", "--overwrite-input", "-v,--verbose", "PNG", "PAM", "PPM", "PGM", "TIFF",
          "Exit status", "130", "SIGTERM", "143", "SIGHUP", "Windows", "Examples"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
    // The worker mode is the tool's own business.
    EXPECT_EQ(o.out.find("--worker"), std::string::npos);
    // It fits a terminal of 80 columns.
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Short forms, "--name=value", "-o", a repeated option and "--" all mean
// what the long forms mean: the same output, bit for bit.
TEST_F(RenderToolTest, ConventionalCommandLinesAgree) {
    WriteWorld(At("in.png"), RandomWorld({23, 17}, 8, 6), kPngRgba8);
    WriteWorld(At("-in.png"), RandomWorld({23, 17}, 8, 6), kPngRgba8);
    cwd_ = dir_.string();
    ASSERT_EQ(Run({"in.png", "long.png", "--radius", "2", "--threshold", "0.05", "--alpha"}).status, 0);
    const velliq::io::Frame expected = ReadFrame(At("long.png"));
    const std::vector<std::vector<std::string>> forms = {
        {"in.png", "out.png", "-r", "2", "-t", "0.05", "-a"},
        {"in.png", "out.png", "--radius=2", "--threshold=0.05", "--alpha"},
        {"-r2", "-t0.05", "-a", "in.png", "-o", "out.png"},
        {"--output=out.png", "-a", "--radius", "1", "--radius", "2", "-t", "0.05", "in.png"},
        {"-a", "-r", "2", "-t", "0.05", "--", "-in.png", "out.png"},
        {"-qa", "-r", "2", "-t", "0.05", "in.png", "out.png"},
    };
    for (const std::vector<std::string>& form : forms) {
        std::string shown;
        for (const std::string& a : form) shown += a + " ";
        fs::remove(At("out.png"));
        const Outcome o = Run(form);
        ASSERT_EQ(o.status, 0) << shown << ": " << o.err;
        EXPECT_TRUE(ReadFrame(At("out.png")).pixels == expected.pixels) << shown;
    }
}

// Every tool names itself and the project's release.
TEST_F(RenderToolTest, EveryToolHasAVersion) {
    for (const char* tool : {"velliq-render", "velliq-info", "velliq-noise"}) {
        const Outcome o = Run({"--version"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(o.status, 0) << tool;
        EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1),
                  std::string(tool) + " " + VELLIQ_VERSION_STRING + "\n");
        EXPECT_NE(o.out.find("\nCopyright "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\nMIT License"), std::string::npos) << o.out;
        EXPECT_EQ(o.err, "") << tool;
        const Outcome h = Run({"-h"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(h.status, 0) << tool;
        EXPECT_EQ(h.out.rfind(std::string("Usage: ") + tool, 0), 0u) << h.out;
        const Outcome bad = Run({"--bogus"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(bad.status, 2) << tool;
        EXPECT_EQ(Lines(bad.err), 1) << bad.err;
        EXPECT_NE(bad.err.find("'--bogus'"), std::string::npos) << bad.err;
    }
}

// The tools find the module given by --module, else VELLIQ_MODULE, else
// beside themselves (the build tree), else in ../lib/velliq/ (an installed
// tree), and velliq-info says which it read and why.
TEST_F(RenderToolTest, ModuleLookupOrder) {
    const std::string build = vxhost::ExecutableFolder();
    const std::string module = build + VELLIQ_MODULE_FILE;
    fs::create_directories(dir_ / "root/bin");
    fs::create_directories(dir_ / "root/lib/velliq");
    fs::create_directories(dir_ / "lonely");
    for (const char* tool : {"velliq-render", "velliq-info"}) {
        fs::copy_file(build + tool, dir_ / "root/bin" / tool);
        fs::copy_file(build + tool, dir_ / "lonely" / tool);
    }
    fs::copy_file(module, dir_ / "root/lib/velliq" / VELLIQ_MODULE_FILE);
    WriteWorld(At("in.png"), RandomWorld({12, 9}, 2), kPngRgba8);
    const std::string installed = At("root/lib/velliq/") + VELLIQ_MODULE_FILE;
    const std::string missing = At("missing.vxx");

    struct LookupCase {
        const char* name;
        std::string folder;  // where the tools run from
        std::vector<std::string> env;
        std::vector<std::string> args;  // extra arguments
        int status;
        std::string module;  // the module velliq-info names; "" when it fails
        std::string found;   // and where it says it came from, or what the failure names
    };
    const std::vector<LookupCase> cases = {
        {"installed tree", At("root/bin/"), {}, {}, 0, installed, "the installed tree"},
        {"build tree", build, {}, {}, 0, module, "beside the executable"},
        {"environment", build, {"VELLIQ_MODULE=" + installed}, {}, 0, installed, "VELLIQ_MODULE"},
        {"environment first", At("root/bin/"), {"VELLIQ_MODULE=" + missing}, {}, 1, "", "missing.vxx"},
        {"--module first", At("root/bin/"), {"VELLIQ_MODULE=" + missing}, {"--module", module}, 0,
         module, "on the command line"},
        {"empty environment", build, {"VELLIQ_MODULE="}, {}, 0, module, "beside the executable"},
        {"nowhere", At("lonely/"), {}, {}, 1, "", "../lib/velliq/"},
    };
    for (const LookupCase& c : cases) {
        std::vector<std::string> render = {At("in.png"), At("out.png")};
        render.insert(render.end(), c.args.begin(), c.args.end());
        fs::remove(At("out.png"));
        const Outcome r = Run(render, c.env, c.folder + "velliq-render");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(fs::exists(At("out.png")), c.status == 0) << c.name;

        const Outcome i = Run(c.args, c.env, c.folder + "velliq-info");
        EXPECT_EQ(i.status, c.status) << c.name << ": " << i.err;
        if (c.status == 0) {
            EXPECT_EQ(i.out.rfind("Module: " + c.module + "\nFound:  " + c.found + "\n", 0), 0u)
                << c.name << ": " << i.out;
        } else {
            EXPECT_NE(r.err.find(c.found), std::string::npos) << c.name << ": " << r.err;
            EXPECT_NE(i.err.find(c.found), std::string::npos) << c.name << ": " << i.err;
            EXPECT_EQ(Lines(r.err), 1) << r.err;
        }
    }
}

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
    const std::vector<std::vector<std::string>> settings = {{"-r", "0"}, {"-r", "2", "-t", "1"},
                                                            {"-r", "1", "-a", "-t", "1"}};
    uint32_t seed = 1;
    for (const ExactCase& c : cases) {
        FileLayout layout = Layout(c.format, c.channels, 16);
        layout.pam_maxval = 65535;
        velliq::io::Frame frame = ToFrame(RandomWorld({w, h, true}, 3), layout);
        velliq::io::Samples samples;
        samples.channels = c.channels;
        samples.maxval = 65535;
        for (size_t i = 0; i < size_t(w) * h * size_t(c.channels); ++i)
            samples.values.push_back(static_cast<uint16_t>((seed = seed * 1103515245u + 12345u) >> 16));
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
        EXPECT_EQ(ReadFrame(At("out.dat")).layout.format, *velliq::io::FormatFromName(name)) << name;
    }
    const Outcome bad = Run({At("in.png"), At("out.png"), "--format", "gif"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--format: expected png, pam, tif, ppm, pgm, jpg or webp, got 'gif'"),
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
        EXPECT_EQ(piped.layout.format, *format ? *velliq::io::FormatFromName(format)
                                               : FileLayout::Format::PNG)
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
    std::vector<std::string> args = {ToolPath(), At("big.pam"), At("fifo.png"), "-r", "0",
                                     "--format", "pam", "-q"};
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
    for (int p = 0; p < 3; ++p) frames.push_back(ToFrame(RandomWorld({21 + p, 14}, 30 + p, 6), tiff));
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
        'I', 'I', 42, 0, 8, 0, 0, 0,                       // header
        2, 0,                                              // IFD0: 2 entries
        0x0F, 0x01, 2, 0, 4, 0, 0, 0, 64, 0, 0, 0,         // Make, ASCII, 4 at 64
        0x69, 0x87, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,         // ExifIFD, LONG, 38
        0, 0, 0, 0,                                        // no next IFD
        1, 0,                                              // Exif IFD: 1 entry
        0x9A, 0x82, 5, 0, 1, 0, 0, 0, 56, 0, 0, 0,         // ExposureTime, RATIONAL
        0, 0, 0, 0,
        1, 0, 0, 0, 125, 0, 0, 0,                          // 1/125
        'C', 'a', 'm', 0};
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
    EXPECT_NE(o.err.find("--quality 50 has no effect: a TIFF output is lossless"), std::string::npos)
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
    ASSERT_EQ(velliq::io::WriteImage(At("assoc.tif"),
                                     ToFrame(RandomWorld({12, 9}, 6, 7), premultiplied),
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
    const Outcome seq = Run({At("seq.%d.png"), At("seqout.%d.png"), "--frames", "1-2",
                             "--max-pixels", "119", "-q"});
    EXPECT_EQ(seq.status, 1);
    EXPECT_NE(seq.err.find("--max-pixels"), std::string::npos) << seq.err;
    EXPECT_FALSE(fs::exists(At("seqout.1.png")));
    EXPECT_EQ(Run({At("seq.%d.png"), At("seqout.%d.png"), "--frames", "1-2", "--max-pixels", "120",
                   "-q"}).status, 0);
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
        for (const char* n : {"hard.png", "soft.png", "in.1.png", "in.2.png"}) fs::remove(At(n), ec);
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
        {"sequence by another pattern", {At("in.%04d.png"), At("in.%d.png"), "--frames", "1,1000"}, 2},
        {"sequence of other names", {At("in.%04d.png"), At("in.%d.png"), "--frames", "1-2"}, 0},
        {"sequence asked for", {At("in.%04d.png"), At("in.####.png"), "--frames", "1-2",
                                "--overwrite-input"}, 0},
    };
    for (const OverwriteCase& c : cases) {
        reset();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "2", "-q"});
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        const bool changed = !(ReadFrame(At("a.png")).pixels == ToFrame(world, kPngRgba8).pixels) ||
                             !(ReadFrame(At("in.0001.png")).pixels == ToFrame(world, kPngRgba8).pixels);
        if (c.status == 2) {
            EXPECT_EQ(Lines(o.err), 1) << c.name << ": " << o.err;
            EXPECT_NE(o.err.find("--overwrite-input"), std::string::npos) << c.name << ": " << o.err;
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
    const char* kernel;  // the kernel the effect picks for these settings
};

TEST_F(RenderToolTest, TimingsLineNamesTheKernel) {
    const int32_t w = 97, h = 61;
    WriteWorld(At("in8.png"), RandomWorld({w, h, false}, 4), kPngRgba8);
    WriteWorld(At("in16.pam"), RandomWorld({w, h, true}, 4), kPamRgba16);
    const std::regex line(R"(^render (\w+) (\d+)x(\d+) (\d+\.\d{3}) ms (\d+\.\d) Mpix/s, )"
                          R"(1 band on 1 thread\nfiles read \d+\.\d{3} ms, write \d+\.\d{3} ms\n$)");
    // x86-64 processors all have SSE2, so the vectorised kernels are chosen
    // whenever the host permits them.
    ASSERT_TRUE(vxhost::ProcessorHasSse2());
    const std::vector<TimingCase> cases = {
        {1, false, false, false, "MedianRadiusOne"}, {1, false, false, true, "MedianRadiusOne"},
        {3, false, false, false, "MedianRGBVector"}, {3, false, false, true, "MedianRGB"},
        {1, true, false, false, "MedianRGBAVector"}, {2, true, false, true, "MedianRGBA"},
        {2, false, true, false, "MedianDeepRGB"},    {2, true, true, false, "MedianDeepRGBA"},
        {1, false, true, false, "MedianDeepRGB"},    {0, false, false, false, "copy"},
        {0, true, true, false, "copy"},
    };
    for (const TimingCase& c : cases) {
        std::vector<std::string> args = {At(c.deep ? "in16.pam" : "in8.png"), At("out.png"),
                                         "--timings", "--quiet", "--radius", std::to_string(c.radius)};
        if (c.alpha) args.push_back("--alpha");
        if (c.no_vector) args.push_back("--no-vector");
        const Outcome o = Run(args);
        const std::string shown = "radius " + std::to_string(c.radius) +
                                  (c.alpha ? " alpha" : "") + (c.deep ? " deep" : "") +
                                  (c.no_vector ? " no-vector" : "");
        ASSERT_EQ(o.status, 0) << shown << ": " << o.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(o.err, m, line)) << shown << ": " << o.err;
        EXPECT_EQ(m[1].str(), c.kernel) << shown;
        EXPECT_EQ(std::stoi(m[2].str()), w);
        EXPECT_EQ(std::stoi(m[3].str()), h);
        const double ms = std::stod(m[4].str()), rate = std::stod(m[5].str());
        if (ms >= 0.05) {
            const double expected = w * h / 1e6 / (ms / 1000);
            EXPECT_NEAR(rate, expected, 0.05 + expected * 0.03) << shown;
        }
    }
}

// ---- --threads ---------------------------------------------------------------

// "render ... Mpix/s, B bands on T threads": B and T.
std::pair<int, int> BandsAndThreads(const std::string& err) {
    std::smatch m;
    static const std::regex tail(R"(Mpix/s, (\d+) bands? on (\d+) threads?\n)");
    if (!std::regex_search(err, m, tail)) return {-1, -1};
    return {std::stoi(m[1].str()), std::stoi(m[2].str())};
}

TEST_F(RenderToolTest, ThreadsSplitTheFrameAndKeepItsPixels) {
    // Large enough for several bands; 8-bit noise and a 16-bit few-level frame.
    WriteWorld(At("in8.png"), RandomWorld({400, 700}, 21), kPngRgba8);
    WriteWorld(At("in16.pam"), RandomWorld({400, 700, true}, 22, 4), kPamRgba16);
    struct ThreadCase {
        const char* input;
        std::vector<std::string> settings;
    };
    const ThreadCase cases[] = {
        {"in8.png", {"--radius", "3"}},
        {"in8.png", {"--radius", "1", "--threshold", "0.1"}},
        {"in8.png", {"--radius", "5", "--alpha", "--no-vector", "--downsample", "1/2"}},
        {"in16.pam", {"--radius", "2", "--threshold", "0.02"}},
        {"in16.pam", {"--radius", "1", "--alpha"}},
    };
    for (const ThreadCase& c : cases) {
        std::vector<std::string> base = {At(c.input), "--timings", "--quiet"};
        base.insert(base.end(), c.settings.begin(), c.settings.end());
        const std::string shown = std::string(c.input) + " " + c.settings[1];
        std::vector<std::string> one = base, four = base;
        one.insert(one.end(), {At("one.pam"), "--threads", "1"});
        four.insert(four.end(), {At("four.pam"), "--threads", "4"});
        const Outcome a = Run(one), b = Run(four);
        ASSERT_EQ(a.status, 0) << shown << ": " << a.err;
        ASSERT_EQ(b.status, 0) << shown << ": " << b.err;
        // The frame renders over itself band by band on any number of
        // threads (a render never holds a second frame): several bands on
        // one thread, and on four, at least one band a thread.
        const auto one_split = BandsAndThreads(a.err), four_split = BandsAndThreads(b.err);
        EXPECT_EQ(one_split.second, 1) << a.err;
        EXPECT_GT(one_split.first, 1) << a.err;
        EXPECT_EQ(four_split.second, 4) << b.err;
        EXPECT_GE(four_split.first, 4) << b.err;
        EXPECT_TRUE(ReadText(At("one.pam")) == ReadText(At("four.pam"))) << shown;
    }
}

// Peak memory of one render, as the child's own maximum resident set: a
// 16-bit frame whose file samples are kept renders over itself from those
// samples, so the command never holds the frame twice over. A render into a
// second frame with a second set of samples to write would take about 3.5
// times the frame's memory; the bound is 2.2 times, which the reader's own
// peak (the frame and the samples beside it) and the tool's code stay under.
TEST_F(RenderToolTest, PeakMemoryStaysUnderTwiceTheFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the resident set";
#endif
    const int32_t w = 4096, h = 2048;
    FileLayout tiff = Layout(FileLayout::Format::TIFF, 3, 16);
    WriteWorld(At("in.tif"), RandomWorld({w, h, true}, 31, 5), tiff);
    const double frame_mib = double(w) * h * 8 / (1 << 20);
    for (const char* out : {"out.tif", "out.png"}) {
        std::vector<std::string> args = {ToolPath(), At("in.tif"), At(out), "--radius", "2",
                                         "--threads", "2", "--quiet"};
        std::vector<char*> argv = Argv(args);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        const double peak_mib = double(usage.ru_maxrss) / 1024;  // KiB on Linux
        EXPECT_LT(peak_mib, 2.2 * frame_mib) << out << ": the frame is " << frame_mib << " MiB";
        EXPECT_GT(peak_mib, frame_mib * 0.5) << out << ": the frame was not read";
    }
}

// --compression-level sets the deflate level of a PNG output, for one frame
// and for a sequence's workers alike: stored data is larger than level 9,
// and both hold the same samples.
TEST_F(RenderToolTest, CompressionLevelReachesTheOutput) {
    WriteWorld(At("in.png"), RandomWorld({160, 120}, 5, 4), kPngRgba8);
    for (int f : {1, 2})
        WriteWorld(At("seq." + std::to_string(f) + ".png"), RandomWorld({160, 120}, 5, 4),
                   kPngRgba8);
    std::vector<uintmax_t> sizes;
    for (const char* level : {"0", "9"}) {
        const std::string one = std::string("one") + level + ".png";
        ASSERT_EQ(Run({At("in.png"), At(one), "-r", "0", "-q", "--compression-level", level}).status,
                  0);
        const std::string pattern = std::string("seq") + level + ".%d.png";
        ASSERT_EQ(Run({At("seq.%d.png"), At(pattern), "--frames", "1-2", "-j", "2", "-r", "0", "-q",
                       "--compression-level", level})
                      .status,
                  0);
        sizes.push_back(fs::file_size(At(one)));
        sizes.push_back(fs::file_size(At(std::string("seq") + level + ".2.png")));
    }
    EXPECT_GT(sizes[0], sizes[2]) << "one frame";
    EXPECT_GT(sizes[1], sizes[3]) << "a sequence's worker";
    EXPECT_TRUE(ReadFrame(At("one0.png")).pixels == ReadFrame(At("one9.png")).pixels);
    EXPECT_TRUE(ReadFrame(At("one0.png")).pixels == ReadFrame(At("in.png")).pixels);
    for (const char* bad : {"-1", "10", "fast", ""}) {
        const Outcome o = Run({At("in.png"), At("out.png"), "--compression-level", bad});
        EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
        EXPECT_NE(o.err.find("--compression-level: expected a level from 0 to 9"), std::string::npos)
            << o.err;
    }
}

TEST_F(RenderToolTest, ThreadsOutOfRangeIsAUsageError) {
    WriteWorld(At("in.png"), RandomWorld({8, 8}, 23), kPngRgba8);
    for (const char* bad : {"0", "-2", "1025", "many", ""}) {
        const Outcome o = Run({At("in.png"), At("out.png"), "--threads", bad});
        EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
        EXPECT_NE(o.err.find("--threads"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(At("out.png")));
    }
}

// ---- Ctrl-C -------------------------------------------------------------------

// Every stop signal stops the render at the end of a row: the old output
// stays as it was, no temporary is left, and the exit status is 128 + the
// signal's number.
TEST_F(RenderToolTest, StopSignalsStopTheRenderAndWriteNothing) {
    // The held module keeps every band of the render waiting at its row 5
    // until the signal's stop reaches it, so the render is under way when
    // the signal comes, however fast the machine.
    // The 16-bit TIFF keeps its file samples, which the frame then renders
    // over in place.
    WriteWorld(At("big.pam"), RandomWorld({300, 200}, 5), Layout(FileLayout::Format::PAM, 4, 8));
    WriteWorld(At("big16.tif"), RandomWorld({300, 200, true}, 6),
               Layout(FileLayout::Format::TIFF, 3, 16));
    for (const char* input : {"big.pam", "big16.tif"})
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            WriteText(At("out.png"), "previous contents");
            const Outcome o = RunOnTerminal(
                {At(input), At("out.png"), "--radius", "20", "--module", VELLIQ_HELD_MODULE},
                "rows", signal, 80, nullptr, {"VELLIQ_HOLD_ROW=5"});
            EXPECT_EQ(o.status, 128 + signal) << input << " " << strsignal(signal) << ": " << o.err;
            EXPECT_NE(o.err.find("not written"), std::string::npos) << o.err;
            EXPECT_EQ(ReadText(At("out.png")), "previous contents") << strsignal(signal);
            EXPECT_EQ(Entries(dir_), (std::set<std::string>{"big.pam", "big16.tif", "out.png"}))
                << input << " " << strsignal(signal) << ": a temporary file was left behind";
        }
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

// ---- Progress ------------------------------------------------------------------

// What a terminal shows: the pieces of output between carriage returns and
// line ends, with the erase-line sequence taken out.
std::vector<std::string> Screens(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\x1b[K") == 0) {
            i += 2;
        } else if (text[i] == '\r' || text[i] == '\n') {
            if (text.compare(i, 2, "\r\n") == 0) ++i;  // a terminal's line end
            pieces.emplace_back();
        } else {
            pieces.back() += text[i];
        }
    }
    return pieces;
}

size_t WidestBar(const std::string& text, const std::string& sign) {
    size_t widest = 0;
    for (const std::string& p : Screens(text))
        if (p.find(sign) != std::string::npos) widest = std::max(widest, p.size());
    return widest;
}

// The bar fits the terminal's width, whatever it is, and follows a resize.
TEST_F(RenderToolTest, ProgressBarFitsTheTerminal) {
    WriteWorld(At("big.pam"), RandomWorld({600, 400}, 5), Layout(FileLayout::Format::PAM, 4, 8));
    const std::vector<std::string> args = {At("big.pam"), At("out.png"), "--radius", "200",
                                           "--no-vector"};
    for (const int columns : {40, 200}) {
        const Outcome o = RunOnTerminal(args, "", 0, columns);
        ASSERT_EQ(o.status, 0) << o.err;
        const size_t widest = WidestBar(o.err, "rows");
        EXPECT_GT(widest, size_t(columns) * 3 / 4) << columns << ": " << o.err;
        EXPECT_LT(widest, size_t(columns)) << columns << ": " << o.err;
        // Nothing but the bar, and it is removed at the end.
        EXPECT_EQ(Screens(o.err).back(), "") << o.err;
    }
    // Narrowed from 200 to 40 columns while drawing: the last bar, drawn when
    // the render ends, is as wide as the terminal is then. The held module
    // keeps the render at its row 5 until the terminal has been narrowed.
    std::vector<std::string> held = args;
    held.insert(held.end(), {"--module", VELLIQ_HELD_MODULE});
    const std::string release = At("release");
    const Outcome o = RunOnTerminalThen(
        held, "rows",
        [&release](pid_t, int terminal) {
            winsize size = {};
            size.ws_row = 24;
            size.ws_col = 40;
            ioctl(terminal, TIOCSWINSZ, &size);
            WriteText(release, "");
        },
        200, nullptr, {"VELLIQ_HOLD_ROW=5", "VELLIQ_HOLD_RELEASE=" + release});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string last;
    for (const std::string& p : Screens(o.err))
        if (p.find("rows") != std::string::npos) last = p;
    EXPECT_NE(last.find("100%"), std::string::npos) << last;
    EXPECT_LT(last.size(), 40u) << last;
    EXPECT_GT(WidestBar(o.err, "rows"), 100u) << "it began wide";
}

// TERM=dumb cannot redraw a line: no bar; a single render says nothing.
TEST_F(RenderToolTest, DumbTerminalGetsNoBar) {
    WriteWorld(At("in.png"), RandomWorld({64, 48}, 6), kPngRgba8);
    const Outcome o =
        RunOnTerminal({At("in.png"), At("out.png"), "--radius", "3"}, "", 0, 80, nullptr,
                      {"TERM=dumb"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Asked for, the one line a finished frame gets.
    const Outcome v = Run({At("in.png"), At("out.png"), "--radius", "3", "-v"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(std::regex_match(v.err, std::regex("velliq-render: done: " + At("out.png") +
                                                   " \\d+\\.\\d\\d s\n")))
        << v.err;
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
        // stderr is no terminal: a log line per frame, and nothing else.
        EXPECT_EQ(Lines(o.err), 6) << o.err;
        for (int f = 1; f <= 6; ++f) {
            const std::regex done("(^|\n)velliq-render: frame " + std::to_string(f) + " done: " +
                                  OutFrame(f) + " \\d+\\.\\d\\d s\n");
            EXPECT_TRUE(std::regex_search(o.err, done)) << f << ": " << o.err;
        }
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

// One worker renders every frame into the memory of the frame before: each
// output must still be its own frame's, after a deeper frame, a shallower
// one and a frame that failed to read.
TEST_F(SequenceTest, OneWorkersFramesEachMatchTheirSingleRender) {
    const int32_t w = 600, h = 450;  // four bands a frame
    WriteWorld(InFrame(1), RandomWorld({w, h}, 11, 5), kPngRgba8);
    WriteWorld(InFrame(2), RandomWorld({w, h, true}, 12), kPngRgba16);
    WriteText(InFrame(3), "not an image");
    WriteWorld(InFrame(4), RandomWorld({w, h}, 14), kPngRgba8);
    WriteWorld(InFrame(5), RandomWorld({w, h}, 15, 3), kPngRgba8);
    const Outcome o = RunSequence("1-5", {"--jobs", "1", "--threads", "4"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("frame 3 failed: "), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(OutFrame(3)));
    for (int f : {1, 2, 4, 5}) {
        ASSERT_EQ(Run({InFrame(f), At("single.png"), "--radius", "2", "--threshold", "0.05",
                       "--threads", "1"})
                      .status,
                  0);
        const velliq::io::Frame a = ReadFrame(At("single.png")), b = ReadFrame(OutFrame(f));
        EXPECT_EQ(a.depth, b.depth) << f;
        EXPECT_EQ(a.width, b.width) << f;
        EXPECT_TRUE(a.pixels == b.pixels) << "frame " << f;
    }
}

TEST_F(SequenceTest, JobsTimesThreadsStaysWithinTheCpus) {
    // Four usable CPUs: two frames run as two processes of two threads each;
    // with --jobs 1, one process takes all four; an explicit --threads stays.
    // The threads may take more bands than there are threads from the queue.
    cpu_set_t saved, four;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 4) GTEST_SKIP() << "needs four usable CPUs";
    CPU_ZERO(&four);
    for (int cpu = 0, taken = 0; taken < 4; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &four);
            ++taken;
        }
    MakeFrames(1, 2, 400, 700);
    struct JobCase {
        std::vector<std::string> extra;
        int bands, threads;
    };
    const JobCase cases[] = {{{}, 2, 2}, {{"--jobs", "1"}, 4, 4}, {{"--threads", "3"}, 3, 3}};
    ASSERT_EQ(sched_setaffinity(0, sizeof four, &four), 0);  // the tool inherits it
    for (const JobCase& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.push_back("--timings");
        const Outcome o = RunSequence("1-2", extra);
        EXPECT_EQ(o.status, 0) << o.err;
        for (int f = 1; f <= 2; ++f) {
            const std::string frame = "frame " + std::to_string(f) + ": ";
            const size_t at = o.err.find(frame + "render ");
            ASSERT_NE(at, std::string::npos) << o.err;
            const std::pair<int, int> split = BandsAndThreads(o.err.substr(at));
            EXPECT_EQ(split.second, c.threads) << o.err;
            EXPECT_GE(split.first, c.bands) << o.err;
            EXPECT_NE(o.err.find(frame + "files read "), std::string::npos) << o.err;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST_F(SequenceTest, FailedFramesAreReportedByNumberAndTheRestGoOn) {
    MakeFrames(1, 6);
    fs::remove(InFrame(3));                                             // missing
    WriteWorld(InFrame(5), RandomWorld({20, 21}, 99), kPngRgba8);      // another size
    WriteText(InFrame(6), "not an image");                             // unreadable
    const Outcome o = RunSequence("1-6", {"--jobs", "2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("frame 3 failed: missing input file"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("frame 5 failed: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("frame 6 failed: "), std::string::npos) << o.err;
    for (int f : {1, 2, 4})
        EXPECT_NE(o.err.find("frame " + std::to_string(f) + " done: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("3 of 6 frames failed"), std::string::npos) << o.err;
    for (int f : {1, 2, 4}) EXPECT_TRUE(fs::exists(OutFrame(f))) << f;
    for (int f : {3, 5, 6}) EXPECT_FALSE(fs::exists(OutFrame(f))) << f;

    // The size check holds against the first frame that reads, even when the
    // list's first frame is missing.
    const Outcome later = RunSequence("3-5", {"--jobs", "1"});
    EXPECT_EQ(later.status, 1);
    EXPECT_NE(later.err.find("2 of 3 frames failed"), std::string::npos) << later.err;
}

// What a sequence's log says about frame `f`: "done", "skipped", "failed"
// or "" when it says nothing, and the rest of its line.
std::pair<std::string, std::string> FrameLine(const std::string& log, int f) {
    const std::string head = "velliq-render: frame " + std::to_string(f) + " ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) continue;
        const std::string rest = line.substr(head.size());
        const size_t colon = rest.find(':');
        return {rest.substr(0, colon), rest.substr(colon + 1)};
    }
    return {"", ""};
}

// --skip-existing skips only outputs that read completely and were made from
// the same input with the same settings; the rest are rendered again, and
// each frame's line says which and why.
TEST_F(SequenceTest, SkipExistingSkipsOnlyWhatIsUpToDate) {
    MakeFrames(1, 6);
    ASSERT_EQ(RunSequence("1-6", {"-j", "2"}).status, 0);
    std::vector<std::string> made;
    for (int f = 1; f <= 6; ++f) made.push_back(ReadText(OutFrame(f)));

    // The same settings: nothing to do.
    const Outcome again = RunSequence("1-6", {"--skip-existing", "-j", "2"});
    ASSERT_EQ(again.status, 0) << again.err;
    for (int f = 1; f <= 6; ++f) {
        EXPECT_EQ(FrameLine(again.err, f).first, "skipped") << f << ": " << again.err;
        EXPECT_EQ(ReadText(OutFrame(f)), made[size_t(f - 1)]) << f;
    }

    // Damaged, foreign and stale outputs are rendered again.
    WriteText(OutFrame(2), made[1].substr(0, made[1].size() / 2));        // truncated
    WriteText(OutFrame(3), "done before");                                 // not an image
    WriteWorld(OutFrame(4), RandomWorld({33, 21}, 4, 5), kPngRgba8);      // made by another tool
    WriteWorld(InFrame(5), RandomWorld({33, 21}, 55, 5), kPngRgba8);      // a new input
    struct Expect {
        int frame;
        const char* kind;
        const char* why;
    };
    const Outcome resumed = RunSequence("1-6", {"--skip-existing", "-j", "2"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    for (const Expect& e : std::vector<Expect>{{1, "skipped", ""},
                                               {2, "done", "does not read"},
                                               {3, "done", "does not read"},
                                               {4, "done", "does not say how it was made"},
                                               {5, "done", "made from another input"},
                                               {6, "skipped", ""}}) {
        const auto line = FrameLine(resumed.err, e.frame);
        EXPECT_EQ(line.first, e.kind) << e.frame << ": " << resumed.err;
        EXPECT_NE(line.second.find(e.why), std::string::npos) << e.frame << ": " << line.second;
        if (std::string(e.kind) == "done") {
            EXPECT_NE(line.second.find("rendered again"), std::string::npos) << line.second;
        }
    }
    for (int f : {2, 3, 4}) EXPECT_EQ(ReadText(OutFrame(f)), made[size_t(f - 1)]) << f;
    EXPECT_NE(ReadText(OutFrame(5)), made[4]);

    // Other settings: every frame again, and the line names what they were.
    const Outcome changed = Run({At("in.%04d.png"), At("out.####.png"), "--frames", "1-6",
                                 "--radius", "3", "--threshold", "0.05", "--skip-existing"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    for (int f = 1; f <= 6; ++f) {
        const auto line = FrameLine(changed.err, f);
        EXPECT_EQ(line.first, "done") << f << ": " << changed.err;
        EXPECT_NE(line.second.find("made with other settings (radius 2, threshold 3277/65536"),
                  std::string::npos)
            << line.second;
    }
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

// The processes whose command line holds `marker` (a test's own folder), as
// a sequence's workers' do: their input pattern lies in it.
std::vector<pid_t> ProcessesNaming(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadText(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("--worker") != std::string::npos && cmdline.find(marker) != std::string::npos) {
            // A zombie has ended; only its parent's wait is missing.
            const std::string stat = ReadText(e.path() / "stat");
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
                continue;
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Every file in a folder with its size and change time.
std::map<std::string, std::pair<uintmax_t, int64_t>> Snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = {
            e.is_regular_file() ? e.file_size() : 0,
            static_cast<int64_t>(e.last_write_time().time_since_epoch().count())};
    return files;
}

// The radius-one kernel's note comes once per run, not once per frame.
TEST_F(SequenceTest, RadiusOneNoteComesOnce) {
    MakeFrames(1, 4);
    const Outcome o = Run({At("in.%04d.png"), At("out.####.png"), "--frames", "1-4", "-j", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    size_t notes = 0;
    for (size_t at = o.err.find(kRadiusOneNote); at != std::string::npos;
         at = o.err.find(kRadiusOneNote, at + 1))
        ++notes;
    EXPECT_EQ(notes, 1u) << o.err;
    const Outcome quiet = Run({At("in.%04d.png"), At("out.####.png"), "--frames", "1-4", "-q"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

// The bar of a sequence ends at N/N and stays; it fits a narrow terminal.
TEST_F(SequenceTest, ProgressEndsAtTheLastFrame) {
    MakeFrames(1, 6, 90, 70);
    for (const int columns : {40, 200}) {
        const Outcome o = RunOnTerminal({At("in.%04d.png"), At("out.####.png"), "--frames", "1-6",
                                         "--jobs", "2", "--radius", "20"},
                                        "", 0, columns);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<std::string> screens = Screens(o.err);
        ASSERT_GE(screens.size(), 2u);
        EXPECT_NE(screens[screens.size() - 2].find("6/6 frames"), std::string::npos) << o.err;
        EXPECT_EQ(screens.back(), "") << "the last line is ended";
        EXPECT_LT(WidestBar(o.err, "frames"), size_t(columns)) << o.err;
        EXPECT_EQ(o.err.find(" done: "), std::string::npos) << "no log lines on a terminal";
    }
}

// A stop signal to a sequence reaches every worker: finished frames stay
// whole, the frames in flight leave nothing, and no worker outlives the
// parent or writes after it ended, even when the parent was killed outright.
TEST_F(SequenceTest, StopSignalsReachEveryWorker) {
    // The held module keeps every frame's render waiting at its row 5 until
    // the stop reaches it, but for the first frame to get there (one ticket),
    // which a log needs to see done: the signal comes while the other frames
    // are under way, however fast the machine.
    for (int f = 1; f <= 6; ++f) WriteWorld(InFrame(f), RandomWorld({70, 50}, f), kPngRgba8);
    const fs::path tickets = fs::path(::testing::TempDir()) /
                             ("velliq-hold-tickets-" + std::to_string(getpid()));
    struct Mode {
        int columns;       // of the terminal stderr is on; 0: a pipe
        const char* sign;  // of frames under way
    };
    // On a pipe, the workers send no progress: only the signal can stop them.
    for (const Mode mode : {Mode{80, "[#"}, Mode{0, " done: "}})
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        // In a log, the signal comes as a frame ends, so the other workers are
        // often writing theirs: those writes must stop too.
        const std::string shown =
            std::string(strsignal(signal)) + (mode.columns == 0 ? " (log)" : " (terminal)");
        for (int f = 1; f <= 6; ++f) fs::remove(OutFrame(f));
        fs::remove_all(tickets);
        fs::create_directories(tickets);
        std::vector<pid_t> alive_at_end;
        std::map<std::string, std::pair<uintmax_t, int64_t>> at_end;
        const Outcome o = RunOnTerminal(
            {At("in.%04d.png"), At("out.####.png"), "--frames", "1-6", "--jobs", "3", "--threads",
             "1", "--radius", "2", "--module", VELLIQ_HELD_MODULE},
            mode.sign, signal, mode.columns,
            [&]() {
                alive_at_end = ProcessesNaming(dir_.string());
                at_end = Snapshot(dir_);
            },
            {"VELLIQ_HOLD_ROW=5", "VELLIQ_HOLD_TICKETS=" + tickets.string(),
             "VELLIQ_HOLD_PASSES=1"});
        if (signal == SIGKILL) {
            EXPECT_EQ(o.status, kKilledBySignal + SIGKILL) << o.err;
            // The workers learn of it and stop at their next row.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ProcessesNaming(dir_.string()).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            EXPECT_EQ(o.status, 128 + signal) << shown << ": " << o.err;
            // The parent waited for its workers before it ended.
            EXPECT_EQ(alive_at_end, std::vector<pid_t>{}) << shown;
        }
        EXPECT_EQ(ProcessesNaming(dir_.string()), std::vector<pid_t>{}) << shown << ": a worker lives";
        EXPECT_EQ(Snapshot(dir_), at_end) << shown << ": written after the parent ended";
        int written = 0;
        for (int f = 1; f <= 6; ++f) {
            if (!fs::exists(OutFrame(f))) continue;
            ++written;
            EXPECT_EQ(ReadFrame(OutFrame(f)).width, 70) << shown << " frame " << f;
        }
        EXPECT_LE(written, 1) << shown << ": a held frame was written";
        EXPECT_EQ(Entries(dir_).size(), size_t(6 + written))
            << shown << ": a temporary file was left behind";
    }
    fs::remove_all(tickets);
}

}  // namespace
}  // namespace velliq_test

#endif
