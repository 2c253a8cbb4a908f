// velliq-render: renders image files through the Velliq effect, playing the
// host's side through our host library. One frame, or a sequence spread over
// worker processes.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/imageio/image_io.h"
#include "tools/render/interrupt.h"
#include "tools/render/options.h"
#include "tools/render/progress.h"
#include "tools/render/sequence.h"
#include "tools/render/session.h"

namespace velliq::render {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Fail(const std::string& text) {
    std::fprintf(stderr, "velliq-render: %s\n", text.c_str());
    return kExitFailure;
}

int RenderOneFrame(const Options& options) {
    const auto format = io::FormatFromExtension(options.output);
    if (!format)
        return Fail(options.output + ": unknown output extension (.png, .pam, .tif, .tiff)");

    io::Frame input;
    std::string err = io::ReadImage(options.input, &input);
    if (!err.empty()) return Fail(err);

    Session session;
    err = session.Open(ModulePath(options), options.settings);
    if (!err.empty()) return Fail(err);
    if (Interrupted()) return kExitInterrupted;

    io::Frame output;
    RenderResult result;
    {
        ProgressBar bar(!options.quiet && StderrIsTerminal());
        result = session.Render(input, &output, [&](int32_t row, int32_t total) {
            bar.Rows(int64_t(row) + 1, total);
        });
    }
    if (!result.warning.empty())
        std::fprintf(stderr, "velliq-render: warning: %s\n", result.warning.c_str());
    if (result.interrupted || Interrupted()) {
        std::fprintf(stderr, "velliq-render: interrupted; %s not written\n",
                     options.output.c_str());
        return kExitInterrupted;
    }
    if (!result.failure.empty()) return Fail(result.failure);
    if (options.timings)
        std::fprintf(stderr, "%s\n",
                     TimingLine(session.KernelFor(input.depth), input.width, input.height,
                                result.ms)
                         .c_str());

    io::FileLayout layout = input.layout;
    layout.format = *format;
    err = io::WriteImage(options.output, output, layout);
    if (!err.empty()) return Fail(err);
    return 0;
}

int Main(int argc, char** argv) {
    Options options;
    const std::string err = ParseOptions(argc, argv, &options);
    if (!err.empty()) {
        std::fprintf(stderr, "velliq-render: %s (see velliq-render --help)\n", err.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    InstallInterruptHandler();
    if (options.worker) return RunWorker(options);
    if (options.sequence) return RunSequence(options);
    return RenderOneFrame(options);
}

}  // namespace
}  // namespace velliq::render

int main(int argc, char** argv) {
    try {
        return velliq::render::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "velliq-render: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velliq-render: %s\n", e.what());
    }
    return 1;
}
