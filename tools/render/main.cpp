// velliq-render: renders image files through the Velliq effect, playing the
// host's side through our host library. One frame, or a sequence spread over
// worker processes.
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "imageio/image_io.h"
#include "imageio/printable.h"
#include "tools/render/interrupt.h"
#include "tools/cli/cli.h"
#include "tools/render/options.h"
#include "tools/render/output.h"
#include "tools/render/progress.h"
#include "tools/render/render_file.h"
#include "tools/render/sequence.h"
#include "tools/render/session.h"
#include "vxhost/locate.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velliq::render {
namespace {

constexpr int kExitFailure = 1;

int Fail(const std::string& text) {
    std::fprintf(stderr, "velliq-render: %s\n", io::Printable(text).c_str());
    return kExitFailure;
}

int RenderOneFrame(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    Session session;
    std::string err = session.Open(ModulePath(options), options.settings);
    if (!err.empty()) return Fail(err);
    if (Interrupted()) return InterruptedExitStatus();

    FileJob job;
    job.input = options.input;
    job.output = options.output;
    job.last_in_session = true;
    FrameOutcome o;
    {
        const bool draw = !options.quiet && ProgressBarPossible();
        ProgressBar bar(draw);
        // With no bar to draw the render is given no progress to report.
        std::function<void(int64_t, int64_t)> rows;
        if (draw)
            rows = [&](int64_t done, int64_t total) {
                bar.Rows(done, total);
            };
        o = RenderFile(session, options, job, rows);
    }
    if (!o.warning.empty())
        std::fprintf(stderr, "velliq-render: warning: %s\n", io::Printable(o.warning).c_str());
    if (o.kind == FrameOutcome::kInterrupted) {
        std::fprintf(stderr, "velliq-render: interrupted (%s); %s not written\n", InterruptName(),
                     io::Printable(options.output).c_str());
        return InterruptedExitStatus();
    }
    if (o.kind == FrameOutcome::kFailed) return Fail(o.message);
    const std::string note = RadiusOneNote(options.settings, o.depth);
    if (!note.empty() && !options.quiet) std::fprintf(stderr, "velliq-render: %s\n", note.c_str());
    if (!o.note.empty() && !options.quiet)
        std::fprintf(stderr, "velliq-render: note: %s\n", io::Printable(o.note).c_str());
    if (options.timings) {
        std::fprintf(stderr, "%s\n",
                     TimingLine(o.plan, o.width, o.height, o.ms, o.bands, o.threads).c_str());
        std::fprintf(stderr, "%s\n", FileTimingLine(o.read_ms, o.write_ms).c_str());
    }
    if (options.verbose)
        std::fprintf(
            stderr, "velliq-render: done: %s %s\n", io::Printable(options.output).c_str(),
            Seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
                .c_str());
    return 0;
}

int Main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> done = ParseOptions(argc, argv, &options)) return *done;
    // Both checks run in the process the user started, before the handler is installed or a frame
    // is touched; a worker skips them. A missing module is thus one error and not one per frame.
    if (!options.worker) {
        const std::string refusal = RefuseOverwritingInput(options);
        if (!refusal.empty()) return cli::UsageError("velliq-render", refusal);
        const vxhost::ModuleChoice module = vxhost::ChooseModule(options.module);
        if (!module.found) return Fail(module.origin);
    }
    InstallInterruptHandler();
    // The worker flag is tested first: with --frames also set, the other order would make a worker
    // start a sequence of its own.
    if (options.worker) return RunWorker(options);
    if (options.sequence) return RunSequence(options);
    return RenderOneFrame(options);
}

}  // namespace
}  // namespace velliq::render

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Blocks from 128 KiB up (a coder's strip, a band's rows) are mapped and
    // given back when freed. glibc's default raises that limit as such
    // blocks come and go, and then every coder thread's arena keeps its
    // freed strips: over a dozen MiB of peak memory on many cores.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    try {
        return velliq::render::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "velliq-render: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velliq-render: %s\n", e.what());
    }
    return 1;
}
