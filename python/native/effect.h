// The effect as the Python module plays it: one module loaded into the
// process, set up once through our host (global setup, parameter setup), then
// any number of render commands, exactly as velliq-render sends them. Nothing
// here knows about Python: the binding (native.cpp) adds numpy and the GIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/vx_effect.h"
#include "tools/render/options.h"
#include "vxhost/host.h"
#include "vxhost/module.h"

namespace velliq::python {

// The effect's parameters as velliq-render takes them, and the threads.
struct Settings {
    render::RenderSettings effect;
    int threads = 1;  // render threads (horizontal bands); 0: every usable CPU
};

// One registered parameter, as the effect declared it.
struct Parameter {
    std::string name;
    int32_t kind = 0;  // PARAM_KIND_*
    int32_t min = 0, max = 0, default_value = 0;
};

// What became of one render command.
struct Outcome {
    VxErr err = ERR_NONE;
    bool cancelled = false;  // stopped through the cancel flag
    std::string warning;     // a message the effect left for the user
};

// Rows finished and the request to stop, shared between the render and
// whoever watches it from another thread.
struct RenderWatch {
    std::atomic<int32_t> rows_done{0};
    std::atomic<int32_t> rows_total{0};
    std::atomic<bool> cancel{false};
};

class Effect {
public:
    Effect() = default;
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    // Loads the module at `path` and sets the effect up. "" on success,
    // otherwise one line naming the module.
    std::string Open(const std::string& path);
    // Sets the effect down and unloads the module.
    void Close();
    bool open() const { return host_ != nullptr; }
    const std::string& path() const { return path_; }
    const std::vector<Parameter>& parameters() const { return parameters_; }

    // Sends one render command over `input` into `output`; both worlds are
    // the caller's. One render at a time: a second caller waits. A threaded
    // render that fails may have written some of `output`'s rows.
    Outcome Render(const Settings& settings, const EffectWorld& input, EffectWorld* output,
                   RenderWatch* watch);
    // The same render of a width x height frame taken from and given back
    // to `stream` band by band, in bands of `band_rows` rows (the host's
    // RenderStream). On a failure some bands may have been taken.
    Outcome RenderStream(const Settings& settings, int32_t width, int32_t height, bool deep,
                         vxhost::BandStream& stream, int32_t band_rows, RenderWatch* watch);

    // Makes the host refuse every memory request from now on, after the
    // first `granted` of them (for tests of the refusal path), or grant them
    // again.
    void RefuseMemory(bool refuse, int64_t granted = 0);

    // Handles alive beyond the effect's global data (0 between renders
    // unless the effect leaked one).
    size_t LeakedHandles();

private:
    // The host set for one render of `rows` rows watched by `watch`, and
    // what became of it.
    vxhost::RenderParams Prepare(const Settings& settings, int64_t rows, RenderWatch* watch);
    Outcome Finish(VxErr err, RenderWatch* watch);

    std::mutex mutex_;
    vxhost::Module module_;
    std::unique_ptr<vxhost::Host> host_;
    std::string path_;
    std::vector<Parameter> parameters_;
    size_t resident_handles_ = 0;  // alive after setup: the global data
};

// The result code our watch answers progress with once asked to stop.
constexpr VxErr kCancelCode = 130;

// The radius the effect's windows reach at these settings: the radius scaled
// by the mean of the downsample factors, rounded half up; 1 for the 3 x 3
// kernel the effect picks for radius 1, whatever the downsampling.
int32_t EffectiveRadius(const render::RenderSettings& settings);

}  // namespace velliq::python
