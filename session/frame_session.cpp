/*
 * Renders frames through a loaded effect module and sorts each outcome into a FrameResult. Open
 * must succeed before Render, because it loads the module, creates the host and starts its
 * threads. Render lays worlds over the input and output pixels without copying them, runs the
 * host, and lets SortResult decide between interruption, failure and warning. TakeOutputs and
 * GiveBackOutputs pass pixel buffers from one round of frames to the next.
 */
#include "session/frame_session.h"

#include <new>
#include <utility>

namespace velliq::session {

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
    // An 8-bit frame breaks out to the 0 below, as its world carries no depth flag.
    switch (depth) {
        case io::Depth::k16: return WORLD_FLAG_DEEP;
        case io::Depth::kFull16: return WORLD_FLAG_FULL16;
        case io::Depth::kFloat: return WORLD_FLAG_FLOAT;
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


// The world borrows the frame's pixels: the frame must outlive it, and its vector must not be
// resized meanwhile. Input and output share this one struct with a writable pointer, hence the
// const_cast.
bool WorldOver(const io::Frame& frame, EffectWorld* world) {
    // Multiplied in 64 bits because the world's row_bytes is 32-bit. At 16 bytes a pixel,
    // 134217728 pixels would make 2147483648 bytes, one more than fits.
    const int64_t row_bytes = int64_t(frame.width) * int64_t(io::FrameBytesPerPixel(frame.depth));
    if (frame.width < 0 || frame.height < 0 || row_bytes > INT32_MAX) return false;
    world->flags = WorldFlagsOf(frame.depth);
    world->row_bytes = static_cast<int32_t>(row_bytes);
    world->width = frame.width;
    world->height = frame.height;
    world->data = const_cast<uint8_t*>(frame.pixels.data());
    return true;
}

FrameSession::FrameSession(std::function<bool()> stop, VxErr stop_code)
    : stop_(std::move(stop)), stop_code_(stop_code) {}

// The host was built on module_, so it is destroyed first, whatever order the members are declared
// in.
FrameSession::~FrameSession() { host_.reset(); }

void FrameSession::ReleaseRenderMemory() {
    if (host_) host_->host().ReleaseScratch();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<io::Frame>().swap(spare_outputs_);
}

std::string FrameSession::Open(const std::string& module_path, const EffectSettings& settings) {
    settings_ = settings;
    std::string err = module_.Load(module_path);
    if (!err.empty()) return err;
    host_.reset(new HostSession(module_));
    SetupFailure failure;
    // Setup can fail in two stages, and the code is reported for both. Threads start only after
    // both have passed.
    if (!host_->SetUp(&failure)) {
        if (failure.stage == SetupFailure::kGlobalSetup)
            return "global setup failed" + (failure.message.empty() ? "" : ": " + failure.message) +
                   " (" + std::to_string(failure.code) + ")";
        return "parameter setup failed (" + std::to_string(failure.code) + ")";
    }
    // The render threads start now, while the first frame is being read.
    host_->StartThreads(settings);
    return "";
}

FrameResult FrameSession::Render(const io::Frame& input, io::Frame* output,
                                 const std::function<void(int32_t, int32_t)>& progress) {
    FrameResult result;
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
        // Sizes the output like the input and fills it with zeros. A buffer from TakeOutputs that
        // is large enough is reused without a new allocation; a failed one becomes this frame's
        // failure instead of an exception.
        output->pixels.assign(input.pixels.size(), 0);
    } catch (const std::bad_alloc&) {
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "not enough memory for the output frame";
        return result;
    }
    // Must follow the assign, which may move the pixels. The result needs no test: the output has
    // the dimensions and depth already accepted for the input.
    WorldOver(*output, &out_world);

    // The band scratch's fresh pages are faulted in before the render starts.
    host_->PrepareRender(settings_, input.width, input.height, input.depth != io::Depth::k8);
    // A stop request arrives in one of two ways: through the progress hook below when there is
    // one, otherwise through the host's own polling.
    if (!progress) PollStopOnly(host_->host());
    const RenderOutcome r = host_->Render(
        settings_, in_world, &out_world,
        progress ? ProgressHook([&](int32_t current, int32_t total) -> VxErr {
            // Stop is asked before progress is reported, so a stopped render does not announce
            // more rows. The returned code is what SortResult later recognises.
            if (stop_ && stop_()) return stop_code_;
            progress(current, total);
            return ERR_NONE;
        })
                 : ProgressHook());
    // The poll must not outlast this render, since its lambda holds a pointer to this session.
    StopPollOff(host_->host());
    result.err = r.err;
    result.plan = r.plan;
    result.ms = r.ms;
    result.bands = r.bands;
    result.threads = r.threads;
    result.warning = r.message;
    // Nothing is passed as unfinished here, and a leak count of 0 becomes an empty string, which
    // SortResult reads as no leak.
    SortResult(input.depth, "", r.leaked_handles != 0 ? std::to_string(r.leaked_handles) : "",
               r.misuse, &result);
    return result;
}

// Clears both callbacks first, so nothing set on the host earlier remains when the session has no
// stop function.
void FrameSession::PollStopOnly(vxhost::Host& host) const {
    host.on_progress = nullptr;
    host.stop_poll = nullptr;
    if (stop_)
        host.stop_poll = [this] {
            return stop_();
        };
    host.stop_poll_code = stop_code_;
}

void FrameSession::StopPollOff(vxhost::Host& host) { host.stop_poll = nullptr; }

void FrameSession::SortResult(io::Depth depth, const std::string& unfinished,
                              const std::string& leaked, const std::string& misuse,
                              FrameResult* result) const {
    // The code alone does not prove an interruption, as the effect could return the same one, so
    // stop_ is asked again. It must therefore keep answering true once it has done so.
    if (result->err == stop_code_ && stop_ && stop_()) {
        result->interrupted = true;
    } else if (result->err == vxhost::kFormatRefused &&
               vxhost::IsPreciseWorld(WorldFlagsOf(depth))) {
        result->failure = PreciseRefusal(depth);
    } else if (result->err != ERR_NONE) {
        result->failure = "render failed: " + DescribeResult(result->err) + " (" +
                          std::to_string(result->err) + ")";
    } else if (!unfinished.empty()) {
        result->failure = unfinished;
    } else if (!leaked.empty() || !misuse.empty()) {
        // The pixels are sound, but the effect misused its host: say so.
        if (!result->warning.empty()) result->warning += "; ";
        // Misuse takes precedence over leaked handles when both are present. The text is added to
        // an existing warning, and the frame still counts as rendered.
        result->warning += misuse.empty() ? "the render left " + leaked + " handle(s) alive"
                                          : "the effect misused its host: " + misuse;
    }
}

std::vector<io::Frame> FrameSession::TakeOutputs(size_t count) {
    std::vector<io::Frame> outputs = std::move(spare_outputs_);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
    spare_outputs_.clear();
    // Extra frames are dropped along with their memory; missing ones are added empty and allocate
    // when first rendered into.
    outputs.resize(count);
    // Only the pixels' memory is kept: every other field starts afresh.
    for (io::Frame& frame : outputs) {
        // The buffer is moved out before the frame is reset and then moved back. clear() drops the
        // old bytes but keeps the capacity that Render's assign can fill.
        std::vector<uint8_t> pixels = std::move(frame.pixels);
        frame = io::Frame{};
        frame.pixels = std::move(pixels);
        frame.pixels.clear();
    }
    return outputs;
}

// Replaces the whole spare list, so buffers still in it are freed rather than joined with the new
// ones.
void FrameSession::GiveBackOutputs(std::vector<io::Frame> outputs) {
    spare_outputs_ = std::move(outputs);
}

}  // namespace velliq::session
