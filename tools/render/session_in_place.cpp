// Session::RenderInPlace: a frame rendered over itself through the host's
// band stream, rather than into a second frame.
#include <new>
#include <stdexcept>

#include "tools/render/in_place.h"
#include "tools/render/interrupt.h"
#include "tools/render/session.h"

namespace velliq::render {

namespace {

// Only two codes have words of their own; any other reads "error", so the caller appends the
// number to tell them apart.
std::string Describe(VxErr err) {
    switch (err) {
        case ERR_OUT_OF_MEMORY: return "out of memory";
        case ERR_BAD_CALLBACK_PARAM: return "bad callback parameter";
        default: return "error";
    }
}

}  // namespace

// Needs a session whose host_ is already set, since it is used here without a check. One band
// height is worked out first and then given to the stream's plan, the preparation and the render,
// so that all three cut the frame alike.
RenderResult Session::RenderInPlace(io::Frame* frame,
                                    const std::function<void(int32_t, int32_t)>& progress) {
    RenderResult result;
    // Multiplied in 64 bits so that the test below sees the true size: at 8 bytes a pixel,
    // 268435455 pixels make 2147483640 bytes and pass, while one more makes 2147483648 and is
    // refused.
    const int64_t row_bytes = int64_t(frame->width) * int64_t(io::FrameBytesPerPixel(frame->depth));
    if (frame->width < 0 || frame->height < 0 || row_bytes > INT32_MAX) {
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "frame too wide for the effect (" + std::to_string(frame->width) +
                         " pixels per row)";
        return result;
    }
    vxhost::RenderParams params;
    params.radius = settings_.radius;
    params.threshold = settings_.threshold;
    params.alpha = settings_.alpha;
    params.downsample_x = settings_.downsample_x;
    params.downsample_y = settings_.downsample_y;
    params.threads = ThreadsFor(settings_);
    const bool deep = frame->depth == io::Depth::k16;
    // With radius 10 and downsample factors 1/1 and 1/2, the mean factor 0.75 gives 7.5, rounded
    // up to 8, plus one row: a halo of 9.
    const int32_t halo = vxhost::BandHalo(params);
    const int32_t band_rows = InPlaceBandRows(frame->width, frame->height, halo, params.threads);
    try {
        InPlaceStream stream(frame, vxhost::PlanStream(frame->width, frame->height, halo, band_rows),
                             /*samples_only=*/true);
        // Ctrl-C is looked at before the report is passed on, so the row that stops the render
        // never reaches `progress`.
        host_->on_progress = [&](int32_t current, int32_t total) -> VxErr {
            if (Interrupted()) return kStopCode;
            if (progress) progress(current, total);
            return ERR_NONE;
        };
        // The views' scratch is taken and its pages touched before the render.
        host_->PrepareStream(params, frame->width, frame->height, deep, band_rows);
        host_->ClearRecords();
        const size_t handles_before = host_->live_handles();  // the effect's global data
        result.err = host_->RenderStream(params, frame->width, frame->height, deep, stream, band_rows);
        // The callback refers to this call's `progress`, so it must not outlive the call; both
        // handlers below clear it too, as an exception skips this line.
        host_->on_progress = nullptr;
        result.ms = host_->last_render().wall_ms;
        result.bands = host_->last_render().bands;
        result.threads = host_->last_render().threads;
        if ((host_->out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) != 0 && host_->out.message[0] != 0)
            result.warning = host_->out.message;
        // The code alone does not prove a Ctrl-C: without the interrupt it is reported as an
        // ordinary failure.
        if (result.err == kStopCode && Interrupted()) {
            result.interrupted = true;
        } else if (result.err != ERR_NONE) {
            result.failure =
                "render failed: " + Describe(result.err) + " (" + std::to_string(result.err) + ")";
        } else if (!stream.Complete()) {
            // Here err stays ERR_NONE, and only the failure text marks the frame as bad.
            result.failure = "render failed: a band's rows were not all written back";
        } else if (host_->live_handles() != handles_before || !host_->faults_seen.empty()) {
            // The pixels are complete by now, so this only adds to the effect's own message; a
            // recorded fault takes precedence over the handle count.
            if (!result.warning.empty()) result.warning += "; ";
            result.warning += host_->faults_seen.empty()
                                  ? "the render left " +
                                        std::to_string(host_->live_handles() - handles_before) +
                                        " handle(s) alive"
                                  : "the effect misused its host: " + host_->faults_seen.front();
        }
    } catch (const std::bad_alloc&) {
        host_->on_progress = nullptr;
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "not enough memory for the render's bands";
    } catch (const std::exception& e) {
        host_->on_progress = nullptr;
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = std::string("render failed: ") + e.what();
    }
    return result;
}

}  // namespace velliq::render
