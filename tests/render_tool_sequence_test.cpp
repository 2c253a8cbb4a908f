// velliq-render's sequences over worker processes: frames equal to their
// single renders, jobs times threads within the processors, failed frames,
// skipping what is up to date, frame lists, progress, and stop signals that
// reach every worker (through the held module).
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

// ---- Sequences ------------------------------------------------------------------

class SequenceTest : public RenderToolTest {
protected:
    // Frames first..last as in.NNNN.png, each its own noise.
    void MakeFrames(int first, int last, int32_t w = 33, int32_t h = 21) {
        for (int f = first; f <= last; ++f)
            WriteWorld(InFrame(f), RandomWorld({w, h}, f, 5), kPngRgba8);
    }
    std::string InFrame(int f) const { return At(Numbered("in.", f, ".png")); }
    std::string OutFrame(int f) const { return At(Numbered("out.", f, ".png")); }
    static std::string Numbered(const char* prefix, int f, const char* suffix) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s%04d%s", prefix, f, suffix);
        return buffer;
    }
    Outcome RunSequence(const std::string& frames, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {At("in.%04d.png"), At("out.####.png"),
                                         "--frames",        frames,
                                         "--radius",        "2",
                                         "--threshold",     "0.05"};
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
        std::vector<std::string> args = {
            At("in.%04d.png"), At("out.####.png"), "--frames", "1-6", "--jobs", "3"};
        args.insert(args.end(), s.begin(), s.end());
        const Outcome o = Run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        // stderr is no terminal: a log line per frame, and nothing else.
        EXPECT_EQ(Lines(o.err), 6) << o.err;
        for (int f = 1; f <= 6; ++f) {
            const std::regex done("(^|\n)velliq-render: frame " + std::to_string(f) +
                                  " done: " + OutFrame(f) + " \\d+\\.\\d\\d s\n");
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
    fs::remove(InFrame(3));                                        // missing
    WriteWorld(InFrame(5), RandomWorld({20, 21}, 99), kPngRgba8);  // another size
    WriteText(InFrame(6), "not an image");                         // unreadable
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
    WriteText(OutFrame(2), made[1].substr(0, made[1].size() / 2));    // truncated
    WriteText(OutFrame(3), "done before");                            // not an image
    WriteWorld(OutFrame(4), RandomWorld({33, 21}, 4, 5), kPngRgba8);  // made by another tool
    WriteWorld(InFrame(5), RandomWorld({33, 21}, 55, 5), kPngRgba8);  // a new input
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
        if (cmdline.find("--worker") != std::string::npos &&
            cmdline.find(marker) != std::string::npos) {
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
            const std::string shown = std::string(strsignal(signal)) +
                                      (mode.columns == 0 ? " (log)" : " (terminal)");
            for (int f = 1; f <= 6; ++f) fs::remove(OutFrame(f));
            fs::remove_all(tickets);
            fs::create_directories(tickets);
            std::vector<pid_t> alive_at_end;
            std::map<std::string, std::pair<uintmax_t, int64_t>> at_end;
            const Outcome o = RunOnTerminal(
                {At("in.%04d.png"), At("out.####.png"), "--frames", "1-6", "--jobs", "3",
                 "--threads", "1", "--radius", "2", "--module", VELLIQ_HELD_MODULE},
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
            EXPECT_EQ(ProcessesNaming(dir_.string()), std::vector<pid_t>{})
                << shown << ": a worker lives";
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
