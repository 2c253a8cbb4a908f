// One loaded effect played through our host, the way a compositing host
// plays it: global setup and parameter setup once, then any number of render
// commands, and global setdown at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "tools/render/options.h"
#include "vxhost/host.h"
#include "vxhost/module.h"

namespace velliq::render {

struct RenderResult {
    VxErr err = ERR_NONE;
    bool interrupted = false;  // stopped through the progress callback by Ctrl-C
    std::string failure;       // one line when the render failed
    std::string warning;       // a message the effect left for the user
    double ms = 0;             // the render's wall time for the whole frame
    int32_t bands = 1;         // how many bands it was split into
    int32_t threads = 1;       // and on how many threads they ran
};

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the module and sets the effect up. "" on success, otherwise one line.
    std::string Open(const std::string& module_path, const RenderSettings& settings);

    // Renders `input` into `*output` (sized and laid out like the input).
    // `progress` sees every row the effect reports.
    RenderResult Render(const io::Frame& input, io::Frame* output,
                        const std::function<void(int32_t, int32_t)>& progress);

    // Renders `frame` over itself, band by band (in_place.h), so that no
    // second frame is taken: its pixels become the rendered ones and its
    // file samples the ones to write (io::SamplesToWrite's). On a failure
    // or a stop the frame holds some rendered rows and must be dropped.
    // Defined in session_in_place.cpp.
    RenderResult RenderInPlace(io::Frame* frame,
                               const std::function<void(int32_t, int32_t)>& progress);

    // The kernel the effect's dispatcher picks for a frame of this depth.
    const char* KernelFor(io::Depth depth) const;

    // Output frames for a file of `count` pages: those the last file gave
    // back, whose memory (its pages already mapped) Render then refills, so
    // that a sequence's frames after the first fault no fresh pages in.
    std::vector<io::Frame> TakeOutputs(size_t count);
    void GiveBackOutputs(std::vector<io::Frame> outputs);

private:
    // RenderInPlace for the host's strips (large windows): chunks of rows,
    // each a whole threaded render. Defined in session_in_place.cpp.
    VxErr RenderChunksInPlace(const vxhost::RenderParams& params, io::Frame* frame, int32_t halo,
                              const std::function<void(int32_t, int32_t)>& progress,
                              RenderResult* result);

    vxhost::Module module_;
    std::unique_ptr<vxhost::Host> host_;
    RenderSettings settings_;
    bool set_up_ = false;
    std::vector<io::Frame> spare_outputs_;
};

// "render KERNEL WxH MS ms MPIX Mpix/s, B bands on T threads"
std::string TimingLine(const char* kernel, int32_t width, int32_t height, double ms,
                       int32_t bands, int32_t threads);
// "files read MS ms, write MS ms"
std::string FileTimingLine(double read_ms, double write_ms);

// The threads a frame renders on: the settings' own, else every usable CPU.
int32_t ThreadsFor(const RenderSettings& settings);

// The module path from --module, VELLIQ_MODULE, beside the executable or the
// installed tree, in that order.
std::string ModulePath(const Options& options);

}  // namespace velliq::render
