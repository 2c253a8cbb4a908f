// FrameSession::RenderInPlace: a frame rendered over itself through the
// host's band stream, rather than into a second frame.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <vector>
#include <stdexcept>

#include "imageio/rendered_rows.h"
#include "session/frame_session.h"
#include "session/in_place.h"
#include "session/in_place_tiles.h"

namespace velliq::session {

namespace {

// Whether the host renders a frame of this shape in strips of columns:
// large windows on a frame wider than tall (vxhost::BandLimits), unless
// the sorting networks serve them (HostSession::Render).
bool TakesStrips(const vxhost::BandLimits& limits, const io::Frame& frame, int32_t halo,
                 bool networks) {
    const int32_t strip_halo = frame.depth != io::Depth::k8 ? limits.deep_strip_halo
                                                            : limits.strip_halo;
    return !networks && strip_halo > 0 && halo >= strip_halo && frame.width > frame.height;
}

}  // namespace

// Large windows render fastest in the host's strips of columns, which the
// band stream (bands of rows) does not cut. The frame is then rendered in
// a few chunks of rows, each cut into strips as the host cuts a frame of
// the chunk's view. On several threads every chunk's strips are tiles of
// one render (InPlaceTiles), taken from one queue. On one thread each
// chunk is one command on its rows and halo, read where they lie in the
// frame and rendered into a chunk's worth of rows, which go back over the
// frame once the next chunk, which reads the last of them, has rendered.
VxErr FrameSession::RenderChunksInPlace(const vxhost::RenderParams& params, io::Frame* frame,
                                        int32_t halo,
                                        const std::function<void(int32_t, int32_t)>& progress,
                                        FrameResult* result) {
    vxhost::Host& host = host_->host();
    constexpr int32_t kSteps = 1000;
    const int64_t row_bytes = int64_t(frame->width) * int64_t(io::FrameBytesPerPixel(frame->depth));
    const int32_t height = frame->height;
    const int32_t chunk = InPlaceChunkRows(height, halo);
    const int32_t chunks = (height + chunk - 1) / chunk;
    io::RenderedRows out(frame);
    const int32_t deepest = static_cast<int32_t>(
        std::min<int64_t>(int64_t(chunk) + 2 * halo, height));
    std::vector<uint8_t> rendered(size_t(deepest) * size_t(row_bytes));
    // The chunks' band scratch is taken and its pages touched on the render
    // threads before the first chunk renders (the deepest chunk's: every
    // other fits in it), not by the first chunk's bands as they render.
    host.PrepareRender(params, frame->width, deepest, frame->depth != io::Depth::k8);
    std::vector<uint8_t> held;  // the last chunk's last rows, which this chunk reads
    int32_t held_first = 0, held_rows = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t c = 0; c < chunks; ++c) {
        const int32_t first = c * chunk, rows = std::min(chunk, height - first);
        const int32_t top = std::max(first - halo, 0);
        const int32_t bottom = std::min(first + rows + halo, height);
        EffectWorld in_world{}, out_world{};
        in_world.flags = WorldFlagsOf(frame->depth);
        in_world.width = frame->width;
        in_world.height = bottom - top;
        in_world.row_bytes = static_cast<int32_t>(row_bytes);
        in_world.data = frame->pixels.data() + int64_t(top) * row_bytes;
        out_world = in_world;
        out_world.data = rendered.data();
        host.on_progress = [&](int32_t current, int32_t total) -> VxErr {
            if (stop_ && stop_()) return stop_code_;
            // Each chunk's rows (0 .. total - 1) as a share of the frame's steps,
            // the last report of the last chunk the frame's last step.
            if (progress && total > 0)
                progress(int32_t(int64_t(c) * kSteps +
                                 (std::min<int64_t>(current, total - 1) + 1) * kSteps / total - 1),
                         chunks * kSteps);
            return ERR_NONE;
        };
        const VxErr err = host.Render(params, in_world, &out_world);
        host.on_progress = nullptr;
        result->bands += std::max(host.last_render().bands, 1);
        result->threads = std::max(result->threads, host.last_render().threads);
        if (err != ERR_NONE) return err;
        // This chunk has read the rows held back: they go over the frame now.
        out.Write(held.data(), held_first, held_rows);
        const uint8_t* own = rendered.data() + int64_t(first - top) * row_bytes;
        const int32_t keep = c + 1 < chunks ? std::min(halo, rows) : 0;
        out.Write(own, first, rows - keep);
        held_first = first + rows - keep;
        held_rows = keep;
        held.assign(own + int64_t(rows - keep) * row_bytes, own + int64_t(rows) * row_bytes);
    }
    result->ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return ERR_NONE;
}

FrameResult FrameSession::RenderInPlace(io::Frame* frame,
                                        const std::function<void(int32_t, int32_t)>& progress) {
    FrameResult result;
    const int64_t row_bytes = int64_t(frame->width) * int64_t(io::FrameBytesPerPixel(frame->depth));
    if (frame->width < 0 || frame->height < 0 || row_bytes > INT32_MAX) {
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "frame too wide for the effect (" + std::to_string(frame->width) +
                         " pixels per row)";
        return result;
    }
    vxhost::Host& host = host_->host();
    host.vector_permitted = !settings_.no_vector;
    vxhost::RenderParams params;
    params.radius = settings_.radius;
    params.threshold = settings_.threshold;
    params.alpha = settings_.alpha;
    params.downsample_x = settings_.downsample_x;
    params.downsample_y = settings_.downsample_y;
    params.threads = ThreadsFor(settings_);
    const bool deep = frame->depth != io::Depth::k8;
    // A full-precision frame's format; 0 for the host's own worlds.
    const int32_t precise = vxhost::IsPreciseWorld(WorldFlagsOf(frame->depth))
                                ? WorldFlagsOf(frame->depth)
                                : 0;
    const int32_t halo = vxhost::BandHalo(params);
    const int32_t band_rows = InPlaceBandRows(frame->width, frame->height, halo, params.threads);
    try {
        const bool chunked = TakesStrips(
            host.band_limits, *frame, halo,
            PlanTakesNetworks(settings_, WorldFlagsOf(frame->depth), frame->width, frame->height,
                              host.PermitsVector()));
        InPlaceStream stream(frame,
                             chunked
                                 ? std::vector<vxhost::BandReport>{}
                                 : vxhost::PlanStream(frame->width, frame->height, halo, band_rows),
                             /*samples_only=*/!chunked);
        if (progress) {
            host.on_progress = [&](int32_t current, int32_t total) -> VxErr {
                if (stop_ && stop_()) return stop_code_;
                progress(current, total);
                return ERR_NONE;
            };
        } else {
            PollStopOnly(host);
        }
        // The views' scratch is taken and its pages touched before the render.
        if (!chunked)
            host.PrepareStream(params, frame->width, frame->height, deep, band_rows, precise);
        const size_t handles_before = host.live_handles();  // the effect's global data
        std::unique_ptr<InPlaceTiles> tiles;
        std::vector<vxhost::BandReport> plan;
        vxhost::RenderParams tile_params = params;
        if (chunked && params.threads > 1) {
            plan = PlanInPlaceTiles(params, frame->width, frame->height, WorldFlagsOf(frame->depth),
                                    host.band_limits);
            // As the host's bands: no thread for less than its smallest
            // band's pixels, so a small frame's chunks go one after another.
            int64_t pixels = 0;
            for (const vxhost::BandReport& r : plan) pixels += int64_t(r.view_rows) * r.view_cols;
            tile_params.threads = static_cast<int32_t>(std::min<int64_t>(
                params.threads,
                std::max<int64_t>(pixels / std::max<int64_t>(host.band_limits.min_pixels, 1), 1)));
        }
        if (tile_params.threads > 1 && chunked) {
            tiles.reset(new InPlaceTiles(frame, plan));
            EffectWorld world{};
            if (!WorldOver(*frame, &world)) throw std::length_error("frame too wide for a world");
            host.PrepareTiles(tile_params, plan, int64_t(io::FrameBytesPerPixel(frame->depth)));
            result.err = host.RenderTiles(tile_params, world, plan, *tiles);
            result.ms = host.last_render().wall_ms;
            result.bands = host.last_render().bands;
            result.threads = host.last_render().threads;
        } else if (chunked) {
            result.bands = 0;
            result.threads = 1;
            result.err = RenderChunksInPlace(params, frame, halo, progress, &result);
        } else {
            result.err = host.RenderStream(params, frame->width, frame->height, deep, stream,
                                           band_rows, precise);
            result.ms = host.last_render().wall_ms;
            result.bands = host.last_render().bands;
            result.threads = host.last_render().threads;
        }
        result.plan = PlanFor(settings_, WorldFlagsOf(frame->depth), frame->width, frame->height,
                              host.PermitsVector());
        host.on_progress = nullptr;
        StopPollOff(host);
        if ((host.out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) != 0 && host.out.message[0] != 0)
            result.warning = host.out.message;
        const size_t handles_after = host.live_handles();
        SortResult(
            frame->depth,
            (tiles != nullptr ? !tiles->Complete() : !chunked && !stream.Complete())
                ? "render failed: a band's rows were not all written back"
                : "",
            handles_after != handles_before ? std::to_string(handles_after - handles_before) : "",
            host.misuse(), &result);
    } catch (const std::bad_alloc&) {
        host.on_progress = nullptr;
        StopPollOff(host);
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = "not enough memory for the render's bands";
    } catch (const std::exception& e) {
        host.on_progress = nullptr;
        StopPollOff(host);
        result.err = ERR_OUT_OF_MEMORY;
        result.failure = std::string("render failed: ") + e.what();
    }
    return result;
}

}  // namespace velliq::session
