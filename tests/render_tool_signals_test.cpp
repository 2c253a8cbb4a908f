// velliq-render stopped and watched: Ctrl-C and the other stop signals
// through a pseudo-terminal (the held module keeps the render waiting until
// the signal has been sent), and the progress bar on terminals of every width
// and on dumb ones.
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
    std::vector<std::string> args = {ToolPath(), At("in.png"), At("out.png"),
                                     "--quiet",  "--radius",   "3"};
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
    const Outcome o = RunOnTerminalThen(held, "rows",
                                        [&release](pid_t, int terminal) {
                                            winsize size = {};
                                            size.ws_row = 24;
                                            size.ws_col = 40;
                                            ioctl(terminal, TIOCSWINSZ, &size);
                                            WriteText(release, "");
                                        },
                                        200, nullptr,
                                        {"VELLIQ_HOLD_ROW=5", "VELLIQ_HOLD_RELEASE=" + release});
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
    const Outcome o = RunOnTerminal({At("in.png"), At("out.png"), "--radius", "3"}, "", 0, 80,
                                    nullptr, {"TERM=dumb"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Asked for, the one line a finished frame gets.
    const Outcome v = Run({At("in.png"), At("out.png"), "--radius", "3", "-v"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(std::regex_match(
        v.err, std::regex("velliq-render: done: " + At("out.png") + " \\d+\\.\\d\\d s\n")))
        << v.err;
}

}  // namespace
}  // namespace velliq_test
