// What the tests of velliq-render and velliq-noise on POSIX systems share:
// the tool run as a subprocess, as a user runs it (to completion, or with
// stderr on a pseudo-terminal and a signal sent once work shows), each test
// in a fresh folder of its own, and frames to and from image files.
#pragma once

#if !defined(_WIN32)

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


namespace fs = std::filesystem;
using velliq::io::FileLayout;

inline std::string ToolPath() { return vxhost::ExecutableFolder() + "velliq-render"; }

struct Outcome {
    int status = -1;  // exit status, or kKilledBySignal + signal
    std::string err;  // what it wrote on stderr
    std::string out;  // and on stdout
};

// Death by a signal is kept apart from an exit status: a tool killed by
// SIGINT has not handled it, even though a shell would show 130 for both.
inline constexpr int kKilledBySignal = 1000;

inline int StatusOf(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return kKilledBySignal + WTERMSIG(wait_status);
    return -1;
}

inline std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// This process's environment without VELLIQ_MODULE, plus `extra` ("NAME=VALUE"
// replaces a variable of the same name).
inline std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    auto name = [](const std::string& entry) {
        return entry.substr(0, entry.find('=') + 1);
    };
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
inline std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

inline int Lines(const std::string& text) {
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
            args, sign_of_work,
            [signal](pid_t pid, int) {
                if (signal != 0) kill(pid, signal);
            },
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

inline velliq::io::Frame ToFrame(const vxhost::World& w, const FileLayout& layout) {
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

inline vxhost::World ToWorld(const velliq::io::Frame& f) {
    vxhost::World w(f.width, f.height, f.depth == velliq::io::Depth::k16);
    const size_t row = size_t(f.width) * velliq::io::FrameBytesPerPixel(f.depth);
    for (int32_t y = 0; y < f.height; ++y)
        std::memcpy(w.row(y), f.pixels.data() + row * size_t(y), row);
    return w;
}

inline FileLayout Layout(FileLayout::Format format, int channels, int bits) {
    FileLayout l;
    l.format = format;
    l.channels = channels;
    l.file_bits = bits;
    return l;
}

inline void WriteWorld(const std::string& path, const vxhost::World& w, const FileLayout& layout) {
    ASSERT_EQ(velliq::io::WriteImage(path, ToFrame(w, layout), layout), "");
}

inline velliq::io::Frame ReadFrame(const std::string& path) {
    velliq::io::Frame f;
    EXPECT_EQ(velliq::io::ReadImage(path, &f), "");
    return f;
}

inline int32_t RawThreshold(double fraction) {
    return static_cast<int32_t>(std::lround(fraction * 65536));
}

inline const std::string kRadiusOneNote =
    "velliq-render: note: radius 1 with alpha off takes the 3 x 3 kernel that counts pixels "
    "beyond the edge as black, so the one-pixel border darkens (corners turn black at threshold "
    "0); --alpha (which also filters alpha) or --radius 2 avoid it (--quiet hides this)\n";

inline const FileLayout kPngRgba8 = Layout(FileLayout::Format::PNG, 4, 8);
inline const FileLayout kPngRgb8 = Layout(FileLayout::Format::PNG, 3, 8);
inline const FileLayout kPamRgba16 = Layout(FileLayout::Format::PAM, 4, 16);
inline const FileLayout kPngRgba16 = Layout(FileLayout::Format::PNG, 4, 16);
inline const FileLayout kTiffRgba16 = Layout(FileLayout::Format::TIFF, 4, 16);
inline const FileLayout kTiffRgba8 = Layout(FileLayout::Format::TIFF, 4, 8);


// "render ... Mpix/s, B bands on T threads": B and T.
inline std::pair<int, int> BandsAndThreads(const std::string& err) {
    std::smatch m;
    static const std::regex tail(R"(Mpix/s, (\d+) bands? on (\d+) threads?\n)");
    if (!std::regex_search(err, m, tail)) return {-1, -1};
    return {std::stoi(m[1].str()), std::stoi(m[2].str())};
}

// What a terminal shows: the pieces of output between carriage returns and
// line ends, with the erase-line sequence taken out.
inline std::vector<std::string> Screens(const std::string& text) {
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

inline size_t WidestBar(const std::string& text, const std::string& sign) {
    size_t widest = 0;
    for (const std::string& p : Screens(text))
        if (p.find(sign) != std::string::npos) widest = std::max(widest, p.size());
    return widest;
}


}  // namespace velliq_test

#endif
