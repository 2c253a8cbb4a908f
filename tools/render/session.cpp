/*
 * Holds a loaded effect module and its host open across many frames, so that set-up is paid once.
 * Open must succeed before Render is called, since it creates the host, runs the effect's set-up
 * calls and keeps the settings that later renders read. Render wraps the input and output pixels
 * as worlds, runs the effect over them and turns the outcome into a failure, an interruption or a
 * warning. TakeOutputs and GiveBackOutputs recycle pixel memory between frames, and the remaining
 * functions choose thread counts and format timing text.
 */
#include "tools/render/session.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "effect/shell/dispatch.h"
#include "tools/render/interrupt.h"
#include "vxhost/locate.h"

namespace velliq::render {

namespace {

// Codes without a text of their own become "error"; Render appends the number, so they can still
// be told apart.
std::string DescribeResult(VxErr err) {
    switch (err) {
        case ERR_OUT_OF_MEMORY: return "out of memory";
        case ERR_BAD_CALLBACK_PARAM: return "bad callback parameter";
        default: return "error";
    }
}

// The world flags of a frame's depth: the host's 8-bit and deep worlds, or
// one of the full-precision formats.
int32_t WorldFlagsOf(io::Depth depth) {
    switch (depth) {
        case io::Depth::k16: return WORLD_FLAG_DEEP;
        case io::Depth::kFull16: return WORLD_FLAG_FULL16;
        case io::Depth::kFloat: return WORLD_FLAG_FLOAT;
        // 8-bit has no flag: it leaves the switch and returns 0.
        case io::Depth::k8: break;
    }
    return 0;
}

// Why a full-precision frame did not render: the module lacks the format.
std::string PreciseRefusal(io::Depth depth) {
    return depth == io::Depth::kFloat
               ? "the effect module does not render 32-bit float frames (an older module?)"
               : "the effect module does not render full 16-bit frames (an older module?); "
                 "--precision host renders them through the host's deep world";
}

// The effect's view of a frame: one world over the frame's own pixels.
bool WorldOver(const io::Frame& frame, EffectWorld* world) {
    // The product is taken in 64 bits because the world's row_bytes is 32-bit. At 16 bytes per
    // pixel, a width of 134217728 gives 2147483648, one more than INT32_MAX, and is refused
    // instead of wrapping.
    const int64_t row_bytes = int64_t(frame.width) * int64_t(io::FrameBytesPerPixel(frame.depth));
    if (frame.width < 0 || frame.height < 0 || row_bytes > INT32_MAX) return false;
    world->flags = WorldFlagsOf(frame.depth);
    world->row_bytes = static_cast<int32_t>(row_bytes);
    world->width = frame.width;
    world->height = frame.height;
    // The world borrows the pixels and owns nothing, so the frame must outlive it and its vector
    // must not be resized meanwhile. The cast is needed because input frames arrive const while
    // the world's pointer is not.
    world->data = const_cast<uint8_t*>(frame.pixels.data());
    return true;
}

}  // namespace

// Set-down runs only if global set-up succeeded, and before the host is destroyed. The host goes
// explicitly here, while the module it was built on is still loaded.
Session::~Session() {
    if (set_up_) host_->GlobalSetdown();
    host_.reset();
}

// Returns an empty string on success, otherwise the reason.
std::string Session::Open(const std::string& module_path, const RenderSettings& settings) {
    settings_ = settings;
    std::string err = module_.Load(module_path);
    if (!err.empty()) return err;
    host_.reset(new vxhost::Host(module_));
    host_->poison_memory = false;  // speed: our renders never read unwritten memory
    // A failed frame's output is dropped, never written out: each band's rows
    // may go to it as soon as the band is done.
    host_->untouched_on_failure = false;
    host_->faults.cpu = settings.no_vector ? vxhost::CpuAnswer::kNo : vxhost::CpuAnswer::kProcessor;
    VxErr code = host_->GlobalSetup();
    if (code != ERR_NONE) {
        const std::string message = host_->out.message;
        return "global setup failed" + (message.empty() ? "" : ": " + message) + " (" +
               std::to_string(code) + ")";
    }
    // Set before the parameter set-up, so that a failure there still gets its global set-down from
    // the destructor.
    set_up_ = true;
    code = host_->ParamsSetup();
    if (code != ERR_NONE) return "parameter setup failed (" + std::to_string(code) + ")";
    // The render threads start now, while the first frame is being read.
    host_->StartThreads(ThreadsFor(settings));
    return "";
}

RenderResult Session::Render(const io::Frame& input, io::Frame* output,
                             const std::function<void(int32_t, int32_t)>& progress) {
    RenderResult result;
    EffectWorld in_world, out_world;
    if (!WorldOver(input, &in_world)) {
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "frame too wide for the effect (" + std::to_string(input.width) +
                         " pixels per row)";
        return result;
    }
    try {
        output->width = input.width;
        output->height = input.height;
        output->depth = input.depth;
        output->layout = input.layout;
        // assign can reuse the capacity that TakeOutputs preserved, so a recycled frame of the
        // same size needs no new allocation.
        output->pixels.assign(input.pixels.size(), 0);
    } catch (const std::bad_alloc&) {
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "not enough memory for the output frame";
        return result;
    }
    // The result needs no check: the output has the input's width, height and depth, which passed
    // above.
    WorldOver(*output, &out_world);

    vxhost::RenderParams params;
    params.radius = settings_.radius;
    params.threshold = settings_.threshold;
    params.alpha = settings_.alpha;
    params.downsample_x = settings_.downsample_x;
    params.downsample_y = settings_.downsample_y;
    params.threads = ThreadsFor(settings_);
    // The callback captures this call's locals by reference, so it is cleared right after the
    // render. Returning kStopCode is how an interrupt reaches the effect; it is tested before
    // progress is reported.
    host_->on_progress = [&](int32_t current, int32_t total) -> VxErr {
        if (Interrupted()) return kStopCode;
        if (progress) progress(current, total);
        return ERR_NONE;
    };
    // The band scratch's fresh pages are faulted in before the render starts.
    host_->PrepareRender(params, input.width, input.height, input.depth != io::Depth::k8);
    host_->ClearRecords();
    const size_t handles_before = host_->live_handles();  // the effect's global data
    result.err = host_->Render(params, in_world, &out_world);
    host_->on_progress = nullptr;
    result.ms = host_->last_render().wall_ms;
    result.bands = host_->last_render().bands;
    result.threads = host_->last_render().threads;

    // Taken before the outcome is sorted out, so a failed render can carry a warning too.
    if ((host_->out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) != 0 && host_->out.message[0] != 0)
        result.warning = host_->out.message;
    // Both tests are needed: the same code without an interrupt is reported as an ordinary
    // failure.
    if (result.err == kStopCode && Interrupted()) {
        result.interrupted = true;
    } else if (result.err == vxhost::kFormatRefused && vxhost::IsPreciseWorld(in_world.flags)) {
        result.failure = PreciseRefusal(input.depth);
    } else if (result.err != ERR_NONE) {
        result.failure =
            "render failed: " + DescribeResult(result.err) + " (" + std::to_string(result.err) + ")";
    } else if (host_->live_handles() != handles_before || !host_->faults_seen.empty()) {
        // The pixels are sound, but the effect misused its host: say so.
        if (!result.warning.empty()) result.warning += "; ";
        // If handles leaked and faults were seen, only the first fault is named. result.err stays
        // ERR_NONE, so this is a warning and not a failure.
        result.warning += host_->faults_seen.empty()
                              ? "the render left " +
                                    std::to_string(host_->live_handles() - handles_before) +
                                    " handle(s) alive"
                              : "the effect misused its host: " + host_->faults_seen.front();
    }
    return result;
}

// Hands out exactly count frames: surplus spares are freed, missing ones start empty.
std::vector<io::Frame> Session::TakeOutputs(size_t count) {
    std::vector<io::Frame> outputs = std::move(spare_outputs_);
    spare_outputs_.clear();
    outputs.resize(count);
    // Only the pixels' memory is kept: every other field starts afresh.
    for (io::Frame& frame : outputs) {
        std::vector<uint8_t> pixels = std::move(frame.pixels);
        frame = io::Frame{};
        frame.pixels = std::move(pixels);
        // clear drops the old contents but keeps the capacity, which is the point of recycling.
        frame.pixels.clear();
    }
    return outputs;
}

// Replaces whatever spares were held; they are not added together.
void Session::GiveBackOutputs(std::vector<io::Frame> outputs) { spare_outputs_ = std::move(outputs); }

// The no-vector setting and the SSE2 test affect only the 8-bit and deep choices; the
// full-precision choice ignores them.
const char* Session::KernelFor(io::Depth depth) const {
    const bool vector = !settings_.no_vector && vxhost::ProcessorHasSse2();
    if (depth == io::Depth::kFull16 || depth == io::Depth::kFloat)
        return KernelName(ChoosePreciseKernel(settings_.alpha, settings_.radius,
                                              depth == io::Depth::kFloat));
    return KernelName(
        ChooseKernel(settings_.alpha, settings_.radius, depth == io::Depth::k16, vector));
}

std::string TimingLine(const char* kernel, int32_t width, int32_t height, double ms,
                       int32_t bands, int32_t threads) {
    const double mpix = double(width) * double(height) / 1e6;
    // For example, 1920x1080 is 2.0736 Mpix, and 10 ms gives 207.4 Mpix/s. A time of zero prints a
    // rate of 0 instead of dividing by it.
    const double rate = ms > 0 ? mpix / (ms / 1000.0) : 0.0;
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, "render %s %dx%d %.3f ms %.1f Mpix/s, %d band%s on %d thread%s",
                  kernel, width, height, ms, rate, bands, bands == 1 ? "" : "s", threads,
                  threads == 1 ? "" : "s");
    return buffer;
}

std::string FileTimingLine(double read_ms, double write_ms) {
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, "files read %.3f ms, write %.3f ms", read_ms, write_ms);
    return buffer;
}

// Zero or a negative setting means one thread per usable processor. Open and Render both ask here,
// so the threads started early match the number each render requests.
int32_t ThreadsFor(const RenderSettings& settings) {
    return settings.threads > 0 ? settings.threads : vxhost::UsableCpus();
}

std::string ModulePath(const Options& options) { return vxhost::ChooseModule(options.module).path; }

}  // namespace velliq::render
