/*
 * Renders a numbered sequence of frames. RunSequence finds the first input that reads, takes its
 * size as the size for all, settles how many jobs and threads to use, and passes a queue of frame
 * numbers to RunPool, or to RunInProcess on Windows. RunPool starts this same executable as
 * workers and talks to them over pipes: a line "frame width height" goes in, lines that begin with
 * a kind letter come back. RunWorker is the other end of those pipes. A worker has one frame at a
 * time and gets the next when its closing line for the last has arrived; the Tracker, in the
 * parent, turns those lines into counts, messages and the exit status.
 */
#include "tools/render/sequence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/printable.h"
#include "tools/render/interrupt.h"
#include "tools/render/output.h"
#include "tools/render/progress.h"
#include "tools/render/render_file.h"
#include "vxhost/host.h"
#include "vxhost/locate.h"
#include "vxhost/module.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. Spawn passes it on, so a worker runs in the
// parent's environment.
extern char** environ;
#endif

namespace velliq::render {

namespace {

// One frame of a sequence: its names from the patterns, then as any file.
FrameOutcome RenderSequenceFrame(Session& session, const Options& options, int64_t frame,
                                 int32_t expect_width, int32_t expect_height,
                                 const std::function<void(int64_t, int64_t)>& progress) {
    FramePattern in_pattern, out_pattern;
    if (!ParsePattern(options.input, &in_pattern).empty() ||
        !ParsePattern(options.output, &out_pattern).empty()) {
        // A pattern that does not parse costs this frame alone: it becomes a failed outcome,
        // reported like any other failure.
        FrameOutcome o;
        o.kind = FrameOutcome::kFailed;
        o.message = "bad file-name pattern";
        return o;
    }
    // last_in_session stays false, so the session keeps its render memory from one frame to the
    // next.
    FileJob job;
    job.input = ExpandPattern(in_pattern, frame);
    job.output = ExpandPattern(out_pattern, frame);
    job.expect_width = expect_width;
    job.expect_height = expect_height;
    return RenderFile(session, options, job, progress);
}


// The parent's account of a sequence: counts, messages, the progress bar on
// a terminal, and otherwise (a log) one line per finished or failed frame.
class Tracker {
public:
    // bar_ is declared before log_ and so is set first, which log_ relies on. --verbose logs even
    // beside a bar; without it the log stands in for a bar that cannot be drawn, and --quiet turns
    // both off.
    Tracker(const Options& options, const FramePattern& out_pattern, int64_t total)
        : options_(options),
          out_pattern_(out_pattern),
          total_(total),
          bar_(!options.quiet && ProgressBarPossible()),
          log_(options.verbose || (!options.quiet && !bar_.enabled())) {}

    bool bar_enabled() const { return bar_.enabled(); }

    // The bar is removed first so that the text starts on a clean line, and comes back with the
    // next Draw(). Messages do not depend on log_: failures show under --quiet too.
    void Message(const std::string& text) {
        bar_.Clear();
        std::fprintf(stderr, "velliq-render: %s\n", io::Printable(text).c_str());
        std::fflush(stderr);
    }
    void Skipped(int64_t frame, const std::string& why) {
        // The in-flight entry goes and finished_ rises before Draw(), or the bar would count the
        // frame as a fraction and as a whole.
        End(frame);
        ++finished_;
        if (log_) Message("frame " + std::to_string(frame) + " skipped: " + why);
        Draw();
    }
    // Said in the frame's line when it ends.
    void Note(int64_t frame, const std::string& text) { notes_[frame] = text; }
    // The clock starts when the frame is handed out, so the time in its line covers reading and
    // writing as well as the render.
    void Started(int64_t frame) {
        in_flight_[frame] = {0.0, std::chrono::steady_clock::now()};
        Draw();
    }
    // Rows for a frame that is not in flight are dropped, and a total of 0 leaves the fraction as
    // it was instead of dividing by it. 270 of 1080 rows make 0.25.
    void Progress(int64_t frame, int64_t rows, int64_t total) {
        auto it = in_flight_.find(frame);
        if (it != in_flight_.end() && total > 0) it->second.fraction = double(rows) / double(total);
        Draw();
    }
    void Warning(int64_t frame, const std::string& text) {
        // The same message for every frame would drown the rest: show it once.
        if (!text.empty() && warnings_.insert(text).second)
            Message("frame " + std::to_string(frame) + ": warning: " + text);
    }
    void Done(int64_t frame, const FrameOutcome& o) {
        const double seconds = End(frame);
        ++finished_;
        // Taken even when nothing is logged, so that notes_ does not grow over a long sequence.
        const std::string note = TakeNote(frame);
        if (log_)
            Message("frame " + std::to_string(frame) +
                    " done: " + ExpandPattern(out_pattern_, frame) + " " + Seconds(seconds) +
                    (note.empty() ? "" : " (" + note + ")"));
        // Printed apart from the log, so --timings works with it off; the bar then has to be
        // cleared here.
        if (options_.timings) {
            bar_.Clear();
            std::fprintf(stderr, "frame %lld: %s\nframe %lld: %s\n", static_cast<long long>(frame),
                         TimingLine(o.plan, o.width, o.height, o.ms, o.bands, o.threads).c_str(),
                         static_cast<long long>(frame),
                         FileTimingLine(o.read_ms, o.write_ms).c_str());
        }
        Draw();
    }
    // A failed frame counts in finished_ as well as failed_. One that never started, such as a
    // missing input, has 0 seconds and gets no "after" text.
    void Failed(int64_t frame, const std::string& text) {
        const double seconds = End(frame);
        ++finished_;
        ++failed_;
        TakeNote(frame);
        Message("frame " + std::to_string(frame) + " failed: " + text +
                (log_ && seconds > 0 ? " (after " + Seconds(seconds) + ")" : ""));
        Draw();
    }
    // The frame leaves in_flight_ without entering finished_, so the closing "N of M frames done"
    // leaves it out.
    void Stopped(int64_t frame) {
        in_flight_.erase(frame);
        TakeNote(frame);
    }

    // Whole frames plus the fractions in flight: 3 finished with two more at 0.5 and 0.25 draw as
    // 3.75.
    void Draw(bool force = false) {
        double done = double(finished_);
        for (const auto& f : in_flight_) done += f.second.fraction;
        bar_.Frames(done, finished_, total_, force);
    }

    // Ends the account and gives the exit status. An interruption outranks failures; otherwise any
    // failed frame makes it 1.
    int Finish(bool interrupted) {
        // The last state stays on the terminal: N/N once every frame is done.
        Draw(true);
        bar_.Keep();
        if (interrupted) {
            // Skipped frames count as done here: with 10 finished, 2 of them failed, out of 20,
            // this says 8 of 20.
            Message(std::string("interrupted (") + InterruptName() +
                    "): " + std::to_string(finished_ - failed_) + " of " + std::to_string(total_) +
                    " frames done");
            return InterruptedExitStatus();
        }
        if (failed_ > 0) {
            Message(std::to_string(failed_) + " of " + std::to_string(total_) + " frames failed");
            return 1;
        }
        return 0;
    }

private:
    struct InFlight {
        double fraction;  // of its rows done
        std::chrono::steady_clock::time_point start;
    };
    std::string TakeNote(int64_t frame) {
        auto it = notes_.find(frame);
        if (it == notes_.end()) return "";
        // Copied before the erase, which ends the life of the string the iterator points to.
        const std::string note = it->second;
        notes_.erase(it);
        return note;
    }
    // Seconds since the frame started; 0 for one that never started.
    double End(int64_t frame) {
        auto it = in_flight_.find(frame);
        if (it == in_flight_.end()) return 0;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       it->second.start)
                             .count();
        in_flight_.erase(it);
        return s;
    }

    // Held by reference: the options must outlive the tracker.
    const Options& options_;
    FramePattern out_pattern_;
    int64_t total_;
    int64_t finished_ = 0;  // done, failed or skipped
    int64_t failed_ = 0;
    ProgressBar bar_;
    bool log_;
    std::map<int64_t, InFlight> in_flight_;
    std::map<int64_t, std::string> notes_;
    std::set<std::string> warnings_;
};

#if defined(_WIN32)

// Renders the queue through one session, in order. A session that does not open ends the run with
// 1 before a frame is started; a stop signal ends the loop and leaves the remaining frames in the
// queue, uncounted.
int RunInProcess(const Options& options, Tracker* tracker, std::deque<int64_t>* queue,
                 int32_t width, int32_t height) {
    Session session;
    const std::string err = session.Open(ModulePath(options), options.settings);
    if (!err.empty()) {
        tracker->Message(err);
        return 1;
    }
    while (!queue->empty() && !Interrupted()) {
        const int64_t frame = queue->front();
        queue->pop_front();
        tracker->Started(frame);
        const FrameOutcome o = RenderSequenceFrame(
            session, options, frame, width, height,
            [&](int64_t rows, int64_t total) { tracker->Progress(frame, rows, total); });
        // The warning and note go in before the switch, because Done() prints the note with the
        // frame's line and removes it.
        tracker->Warning(frame, o.warning);
        if (!o.note.empty()) tracker->Note(frame, o.note);
        switch (o.kind) {
            case FrameOutcome::kSkipped: tracker->Skipped(frame, o.message); break;
            case FrameOutcome::kDone: tracker->Done(frame, o); break;
            case FrameOutcome::kFailed: tracker->Failed(frame, o.message); break;
            case FrameOutcome::kInterrupted: tracker->Stopped(frame); break;
        }
    }
    return tracker->Finish(Interrupted());
}

#else

// The parent's view of one worker. `running` holds from a successful Spawn() until the process has
// been waited for; `frame` is -1 whenever no frame is owed an answer.
struct Worker {
    pid_t pid = -1;
    int to = -1;         // the worker's stdin
    int from = -1;       // the worker's stdout
    std::string text;    // what arrived after the last complete line
    int64_t frame = -1;  // the frame in flight
    bool running = false;
};

std::string SelfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink() does not end its result with a null, so the length it returns is used. Where the
    // link cannot be read, the name is put together from the executable's folder.
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    return vxhost::ExecutableFolder() + "velliq-render";
}

// The -1 makes a second call do nothing. That matters because a worker's input may be closed by
// dispatch or stop_all and again at its end of output, when the number could already belong to
// another file.
void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Starts one worker with its standard input and output on pipes. Returns "" and fills `w`, or
// returns a message and leaves `w` as it was, with all four pipe ends closed.
std::string Spawn(const std::vector<std::string>& args, Worker* w) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's ends out of workers started later. A sibling holding a copy
    // of this write end would keep the worker from ever seeing the end of its input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::strerror(errno);
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first: the close() calls may change errno.
        const int e = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        return std::strerror(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so they survive into the worker.
    // Standard error is left alone and stays shared with the parent.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // we ignore it; a worker whose parent is gone should die
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag the set of default signals is not applied, and an ignored SIGPIPE would
    // stay ignored across the exec.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must stay unchanged until posix_spawn()
    // returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The worker's ends are closed in the parent. With out_pipe[1] still open here, a dead
    // worker's output would never reach its end and RunPool would wait for it forever.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return "cannot start a worker (" + args[0] + "): " + std::strerror(rc);
    }
    w->pid = pid;
    w->to = in_pipe[1];
    w->from = out_pipe[0];
    w->text.clear();
    w->frame = -1;
    w->running = true;
    return "";
}

std::string ExitText(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// Writes the whole text, going on after a partial write or an interrupting signal. False means the
// other end is gone or the write failed.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Turns the options back into a command line for RunWorker. --quiet, --verbose and --timings are
// not passed on: reporting is the parent's work.
std::vector<std::string> WorkerArgs(const Options& o, bool progress) {
    const RenderSettings& s = o.settings;
    std::vector<std::string> args = {
        SelfPath(),
        "--worker",
        "--worker-parent",
        std::to_string(static_cast<long>(getpid())),
        "--module",
        ModulePath(o),
        "--radius",
        std::to_string(s.radius),
        "--threshold",
        ThresholdText(s.threshold),
        "--downsample",
        std::to_string(s.downsample_x.num) + "/" + std::to_string(s.downsample_x.den) + "," +
            std::to_string(s.downsample_y.num) + "/" + std::to_string(s.downsample_y.den),
    };
    if (!o.format.empty()) args.insert(args.end(), {"--format", o.format});
    if (o.max_pixels != 0) args.insert(args.end(), {"--max-pixels", std::to_string(o.max_pixels)});
    // 0 is a level one can ask for, so only negative values mean "not given"; quality starts at 1.
    if (o.compression_level >= 0)
        args.insert(args.end(), {"--compression-level", std::to_string(o.compression_level)});
    if (o.quality >= 1) args.insert(args.end(), {"--quality", std::to_string(o.quality)});
    if (o.skip_existing) args.push_back("--skip-existing");
    if (s.alpha) args.push_back("--alpha");
    if (s.no_vector) args.push_back("--no-vector");
    if (s.host_precision) args.insert(args.end(), {"--precision", "host"});
    // Given every time, so that a worker takes the share of CPUs worked out in RunSequence.
    args.push_back("--threads");
    args.push_back(std::to_string(ThreadsFor(s)));
    if (progress) args.push_back("--worker-progress");
    args.push_back("--");
    args.push_back(o.input);
    args.push_back(o.output);
    return args;
}

// One thread serves all workers with poll(). Frames are handed out singly, so a slow frame holds
// up its own worker and no other.
int RunPool(const Options& options, Tracker* t, std::deque<int64_t>* queue, int jobs, int32_t width,
            int32_t height) {
    std::signal(SIGPIPE, SIG_IGN);  // a dying worker must not take us with it
    const std::vector<std::string> args = WorkerArgs(options, t->bar_enabled());
    std::vector<Worker> workers(static_cast<size_t>(jobs));
    int replacements = jobs;  // workers that die unexpectedly are replaced, this often
    bool stopping = false;

    auto dispatch = [&](Worker& w) {
        if (stopping || queue->empty()) {
            CloseFd(&w.to);  // end of input: the worker sets the effect down and exits
            return;
        }
        // Noted before the write, so that a worker that dies before reading the line still has its
        // frame reported.
        w.frame = queue->front();
        queue->pop_front();
        t->Started(w.frame);
        WriteAll(w.to, std::to_string(w.frame) + " " + std::to_string(width) + " " +
                           std::to_string(height) + "\n");
        // A failed write means the worker is gone; its end of file reports the frame.
    };
    auto stop_all = [&]() {
        // Runs once. Setting `stopping` also keeps dispatch from handing out frames and the loop
        // below from starting replacements.
        if (stopping) return;
        stopping = true;
        for (Worker& w : workers) {
            if (!w.running) continue;
            // Our own stop signal goes on to every worker; we wait for them below.
            kill(w.pid, Interrupted() ? InterruptSignal() : SIGINT);
            CloseFd(&w.to);
        }
    };
    // One line from a worker: a letter, a space, then the frame number and the rest, except for E,
    // which has no number. "P 12 300 1080" gives kind P, frame 12 and tail "300 1080".
    auto handle_line = [&](Worker& w, const std::string& line) {
        if (line.size() < 2) return;
        const char kind = line[0];
        const std::string rest = line.substr(2);
        if (kind == 'E') {
            t->Message("worker: " + rest);
            // The worker is sent its first frame before it has opened its session, so that frame
            // fails with it. Resetting w.frame keeps the end of its output from reporting the
            // frame again.
            if (w.frame >= 0) t->Failed(w.frame, rest);
            w.frame = -1;
            replacements = 0;  // a worker that cannot start will not start again
            return;
        }
        char* end = nullptr;
        const long long frame = std::strtoll(rest.c_str(), &end, 10);
        const std::string tail = *end == ' ' ? std::string(end + 1) : std::string();
        switch (kind) {
            case 'P': {
                long long rows = 0, total = 0;
                if (std::sscanf(tail.c_str(), "%lld %lld", &rows, &total) == 2)
                    t->Progress(frame, rows, total);
                break;
            }
            case 'W': t->Warning(frame, tail); break;
            case 'N': t->Note(frame, tail); break;
            case 'S':
                t->Skipped(frame, tail);
                // Cleared before dispatch, which sets the next frame; the other order would lose
                // track of it. D and F do the same.
                w.frame = -1;
                dispatch(w);
                break;
            case 'D': {
                FrameOutcome o;
                // The plan, several words, comes last.
                int plan_at = 0;
                // %n stores how many characters were read so far, and the space before it skips
                // the gap, so plan_at is where the plan begins: 33 for "12.500 1920 1080 4 8 3.000
                // 5.000 " and then the plan. It stays 0 when an earlier field does not parse.
                std::sscanf(tail.c_str(), "%lf %d %d %d %d %lf %lf %n", &o.ms, &o.width, &o.height,
                            &o.bands, &o.threads, &o.read_ms, &o.write_ms, &plan_at);
                if (plan_at > 0) o.plan = tail.substr(size_t(plan_at));
                t->Done(frame, o);
                w.frame = -1;
                dispatch(w);
                break;
            }
            case 'F':
                t->Failed(frame, tail);
                w.frame = -1;
                dispatch(w);
                break;
            case 'I':
                t->Stopped(frame);
                w.frame = -1;
                stop_all();  // one worker interrupted stops them all
                break;
            default: break;
        }
    };

    // A worker that cannot be started ends this loop, but those already running carry on with the
    // queue.
    for (Worker& w : workers) {
        const std::string err = Spawn(args, &w);
        if (!err.empty()) {
            t->Message(err);
            break;
        }
        dispatch(w);
    }

    // Two parallel lists, rebuilt on each turn: fds[i] is the output of *owners[i].
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    char buffer[4096];
    for (;;) {
        if (Interrupted()) stop_all();
        fds.clear();
        owners.clear();
        for (Worker& w : workers) {
            if (!w.running) continue;
            fds.push_back(pollfd{w.from, POLLIN, 0});
            owners.push_back(&w);
        }
        if (fds.empty()) break;
        // The 50 ms limit lets the loop notice a stop signal and redraw the bar while the workers
        // are silent.
        const int n = poll(fds.data(), fds.size(), 50);
        if (n < 0 && errno != EINTR) {
            t->Message(std::string("poll: ") + std::strerror(errno));
            stop_all();
        }
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            // A closed pipe also shows here, as POLLHUP, though only POLLIN was asked for; read()
            // then returns 0 and the worker is wound up below.
            if (fds[i].revents == 0) continue;
            Worker& w = *owners[i];
            const ssize_t got = read(w.from, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got > 0) {
                // A read may end in the middle of a line. "P 12 3" waits in w.text until "00 1080"
                // and its newline arrive, and one read may just as well bring several lines.
                w.text.append(buffer, static_cast<size_t>(got));
                size_t nl;
                while ((nl = w.text.find('\n')) != std::string::npos) {
                    const std::string line = w.text.substr(0, nl);
                    w.text.erase(0, nl + 1);
                    handle_line(w, line);
                }
                continue;
            }
            // End of its output: the worker has finished or died.
            CloseFd(&w.from);
            CloseFd(&w.to);
            int status = 0;
            // Collects the exit status, without which the worker would remain as a zombie, and
            // tries again when a signal interrupts the wait.
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            w.running = false;
            // A frame still set means no closing line came for it: stopped if the pool is
            // stopping, otherwise a failure with the exit status as its reason.
            if (w.frame >= 0) {
                if (stopping)
                    t->Stopped(w.frame);
                else
                    t->Failed(w.frame,
                              "the worker stopped unexpectedly (" + ExitText(status) + ")");
                w.frame = -1;
            }
            // A worker that left because its input was closed finds the queue empty and is not
            // replaced. Replacements are limited, so a frame or a setup that kills every worker
            // cannot keep the pool starting new ones.
            if (!stopping && !queue->empty() && replacements > 0) {
                --replacements;
                const std::string err = Spawn(args, &w);
                if (err.empty())
                    dispatch(w);
                else
                    t->Message(err);
            }
        }
        t->Draw();
    }
    // With every worker gone and no replacement left, the waiting frames are failed one by one, so
    // that the counts reach the total and the exit status is 1.
    if (!stopping)
        while (!queue->empty()) {
            t->Failed(queue->front(), "not rendered: no worker left");
            queue->pop_front();
        }
    return t->Finish(stopping);
}

#endif

}  // namespace


// Needs at least one frame number in options.frames, as the first one names the output checked
// here. Returns the process's exit status.
int RunSequence(const Options& options) {
    FramePattern in_pattern, out_pattern;
    ParsePattern(options.input, &in_pattern);
    ParsePattern(options.output, &out_pattern);
    io::FileLayout::Format format;
    // Checked on the first output name, to refuse a bad format before any work. The format itself
    // is not used further: RenderFile works it out again for each frame.
    const std::string bad_format = OutputFormat(
        options, ExpandPattern(out_pattern, options.frames.front()), &format);
    if (!bad_format.empty()) {
        std::fprintf(stderr, "velliq-render: %s\n", io::Printable(bad_format).c_str());
        return 1;
    }
#if defined(_WIN32)
    if (options.jobs > 1) {
        std::fprintf(stderr, "velliq-render: --jobs: only 1 on Windows (frames run in-process)\n");
        return 2;
    }
#endif
    {
        // Fail once, here, rather than once per worker.
        vxhost::Module module;
        const std::string err = module.Load(ModulePath(options));
        if (!err.empty()) {
            std::fprintf(stderr, "velliq-render: %s\n", io::Printable(err).c_str());
            return 1;
        }
    }

    std::deque<int64_t> queue;
    Tracker tracker(options, out_pattern, static_cast<int64_t>(options.frames.size()));
    // Existing outputs are checked by whoever renders the frame (--skip-existing).
    for (int64_t f : options.frames) queue.push_back(f);

    // Every frame must match the size of the first one that reads.
    int32_t width = 0, height = 0;
    // Frames that do not read are failed and taken off the queue; the first that reads stays at
    // its front, to be decoded again by whoever renders it. With frame 1 missing from 1, 2, 3,
    // frame 2 sets the size and the queue is 2, 3.
    while (!queue.empty()) {
        const int64_t f = queue.front();
        const std::string path = ExpandPattern(in_pattern, f);
        if (!FileExists(path)) {
            tracker.Failed(f, "missing input file " + path);
            queue.pop_front();
            continue;
        }
        io::Frame probe;
        const std::string err = io::ReadImage(path, &probe, InputLimits(options));
        if (!err.empty()) {
            tracker.Failed(f, OneLine(ReadFailure(err)));
            queue.pop_front();
            continue;
        }
        width = probe.width;
        height = probe.height;
        const std::string note = RadiusOneNote(options.settings, probe.depth);
        if (!note.empty() && !options.quiet) tracker.Message(note);
        break;
    }
    // An empty queue means that no input could be read: each frame has been counted as failed, and
    // Finish() returns 1 unless a stop signal came.
    if (queue.empty() || Interrupted()) return tracker.Finish(Interrupted());

    // Jobs times threads stays within the CPUs this process may use: many
    // frames run one per process, one frame on every CPU in threads, and a
    // few frames both. Either number given on the command line is kept.
    const int cpus = vxhost::UsableCpus();
#if defined(_WIN32)
    const int jobs = 1;
#else
    int jobs = options.jobs;
    if (jobs <= 0) jobs = cpus;
    // A worker beyond the number of frames would have nothing to do, and the cap leaves more
    // threads for each of the others.
    if (static_cast<size_t>(jobs) > queue.size()) jobs = static_cast<int>(queue.size());
#endif
    Options resolved = options;
    // 16 CPUs and 100 frames give 16 jobs of 1 thread; 3 frames give 3 jobs of 16 / 3 = 5 threads.
    // With more jobs than CPUs the division gives 0, which is raised to 1.
    if (resolved.settings.threads <= 0) resolved.settings.threads = std::max(1, cpus / jobs);
#if defined(_WIN32)
    return RunInProcess(resolved, &tracker, &queue, width, height);
#else
    return RunPool(resolved, &tracker, &queue, jobs, width, height);
#endif
}

// Serves frames from standard input until the parent closes it or a stop signal comes. Standard
// output carries the line protocol read by handle_line in RunPool, so nothing else may be printed
// there.
int RunWorker(const Options& options) {
#if defined(_WIN32)
    (void)options;
    std::fprintf(stderr, "velliq-render: the worker mode is not available on Windows\n");
    return 2;
#else
    // A worker never outlives its parent: its death stops the worker like SIGTERM.
    if (!StopWithParent(options.worker_parent)) return 128 + SIGTERM;
    // Goes straight to the descriptor, past stdio's buffer, so the parent sees each line at once.
    // A line break inside the text would be read as the start of another line.
    auto emit = [](const std::string& line) {
        WriteAll(STDOUT_FILENO, line + "\n");
    };
    Session session;
    const std::string err = session.Open(ModulePath(options), options.settings);
    if (!err.empty()) {
        emit("E " + OneLine(err));
        return 1;
    }
    char line[256];
    while (!Interrupted() && std::fgets(line, sizeof line, stdin) != nullptr) {
        long long frame = 0;
        int width = 0, height = 0;
        if (std::sscanf(line, "%lld %d %d", &frame, &width, &height) != 3) continue;
        const std::string id = std::to_string(frame);
        auto last = std::chrono::steady_clock::now();
        // Without progress lines to send the render is given no progress.
        std::function<void(int64_t, int64_t)> rows_done;
        if (options.worker_progress)
            rows_done = [&](int64_t rows, int64_t total) {
                const auto now = std::chrono::steady_clock::now();
                // At most one progress line every 50 ms, but the one that completes the rows is
                // sent regardless.
                if (now - last < std::chrono::milliseconds(50) && rows < total) return;
                last = now;
                emit("P " + id + " " + std::to_string(rows) + " " + std::to_string(total));
            };
        const FrameOutcome o = RenderSequenceFrame(session, options, frame, width, height,
                                                   rows_done);
        // Warning and note go out ahead of the closing line: on D the parent prints the frame's
        // note, and one arriving later would miss it.
        if (!o.warning.empty()) emit("W " + id + " " + o.warning);
        if (!o.note.empty()) emit("N " + id + " " + o.note);
        if (o.kind == FrameOutcome::kSkipped) {
            emit("S " + id + " " + o.message);
        } else if (o.kind == FrameOutcome::kDone) {
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.3f", o.ms);
            char files[64];
            std::snprintf(files, sizeof files, " %d %d %.3f %.3f", o.bands, o.threads, o.read_ms,
                          o.write_ms);
            // The order of the fields must match the sscanf() in handle_line. The plan comes last
            // because it may contain spaces.
            emit("D " + id + " " + ms + " " + std::to_string(o.width) + " " +
                 std::to_string(o.height) + files + " " + o.plan);
        } else if (o.kind == FrameOutcome::kFailed) {
            emit("F " + id + " " + o.message);
        } else {
            // The parent answers this line by stopping every worker, so no further frame is read.
            emit("I " + id);
            break;
        }
    }
    return Interrupted() ? InterruptedExitStatus() : 0;
#endif
}

}  // namespace velliq::render
