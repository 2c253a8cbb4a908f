// One loaded effect played through our host on image frames (io::Frame),
// the way a compositing host plays it: the module loaded and the effect set
// up once (HostSession), then any number of frames rendered into output
// frames of their size, and global setdown at the end. velliq-render and
// the files velliq-farm's workers render go through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "session/effect_settings.h"
#include "session/host_session.h"
#include "vxhost/module.h"

namespace velliq::session {

struct FrameResult {
    VxErr err = ERR_NONE;
    bool interrupted = false;  // stopped through the progress callback by the stop hook
    std::string failure;       // one line when the render failed
    std::string warning;       // a message the effect left for the user, or its misuse
    std::string plan;          // the kernel, method and instruction set the effect plans
    double ms = 0;             // the render's wall time for the whole frame
    int32_t bands = 1;         // how many bands it was split into
    int32_t threads = 1;       // and on how many threads they ran
};

class FrameSession {
public:
    // `stop`, when given, is asked on every progress report: true stops the
    // render at the end of its row, answered with `stop_code`.
    explicit FrameSession(std::function<bool()> stop = nullptr, VxErr stop_code = 130);
    ~FrameSession();
    FrameSession(const FrameSession&) = delete;
    FrameSession& operator=(const FrameSession&) = delete;

    // Loads the module and sets the effect up. "" on success, otherwise one line.
    std::string Open(const std::string& module_path, const EffectSettings& settings);
    const EffectSettings& settings() const { return settings_; }

    // Renders `input` into `*output` (sized and laid out like the input).
    // `progress` sees every row the effect reports.
    FrameResult Render(const io::Frame& input, io::Frame* output,
                       const std::function<void(int32_t, int32_t)>& progress);

    // Output frames for a file of `count` pages: those the last file gave
    // back, whose memory (its pages already mapped) Render then refills, so
    // that a sequence's frames after the first fault no fresh pages in.
    // Renders `frame` over itself, band by band
    // (in_place.h), so that no second frame is taken: its pixels become the
    // rendered ones and its file samples the ones to write
    // (io::SamplesToWrite's). On a failure or a stop the frame holds some
    // rendered rows and must be dropped.
    FrameResult RenderInPlace(io::Frame* frame,
                              const std::function<void(int32_t, int32_t)>& progress);

    std::vector<io::Frame> TakeOutputs(size_t count);
    void GiveBackOutputs(std::vector<io::Frame> outputs);

    // Frees the render memory kept for the next frame (the host's band
    // scratch, the spare outputs), for a caller that renders no more: the
    // frame's write then holds only the frame.
    void ReleaseRenderMemory();

private:
    // RenderInPlace for the host's strips (large windows): chunks of rows,
    // each a whole threaded render.
    VxErr RenderChunksInPlace(const vxhost::RenderParams& params, io::Frame* frame, int32_t halo,
                              const std::function<void(int32_t, int32_t)>& progress,
                              FrameResult* result);

    // What a finished render's result->err means, in words in *result: a
    // stop by the stop hook, the module refusing the full-precision format
    // of a frame of `depth`, a failure, `unfinished` (a failure
    // found with a sound code; "" when none), or sound pixels with a
    // warning for `leaked` handles (their count in words; "" when none) or
    // the effect's `misuse` of its host.
    // For a render with no progress to show: the host polls the stop hook
    // from every band at once instead of asking a progress function in turn
    // (vxhost::Host::stop_poll). StopPollOff undoes it.
    void PollStopOnly(vxhost::Host& host) const;
    static void StopPollOff(vxhost::Host& host);

    void SortResult(io::Depth depth, const std::string& unfinished, const std::string& leaked,
                    const std::string& misuse, FrameResult* result) const;

    std::function<bool()> stop_;
    VxErr stop_code_;
    vxhost::Module module_;
    std::unique_ptr<HostSession> host_;
    EffectSettings settings_;
    std::vector<io::Frame> spare_outputs_;
};

// The effect's view of a frame: one world over the frame's own pixels.
// False when its rows are too wide for a world.
bool WorldOver(const io::Frame& frame, EffectWorld* world);

// The world flags of a frame's depth: the host's 8-bit and deep worlds, or
// one of the full-precision formats.
int32_t WorldFlagsOf(io::Depth depth);

// A render's result code in words, for "render failed: ..." lines.
std::string DescribeResult(VxErr err);

// Why a full-precision frame did not render: the module lacks the format.
std::string PreciseRefusal(io::Depth depth);

}  // namespace velliq::session
