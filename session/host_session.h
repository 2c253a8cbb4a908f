// One effect set up on one of our hosts, the host-side job every caller of
// the effect shares (velliq-render, velliq-farm's files, the Python
// package): global setup and parameter setup once, then render commands
// with settings checked once (EffectSettings), each answered with what a
// caller reports (result, the effect's message, misuse of the host, the
// kernel, timings), and global setdown at the end. Nothing here knows about
// files, signals or Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "effect/boundary/vx_effect.h"
#include "session/effect_settings.h"
#include "vxhost/host.h"
#include "vxhost/module.h"

namespace velliq::session {

// Why setting the effect up failed.
struct SetupFailure {
    enum Stage { kNone, kGlobalSetup, kParamsSetup } stage = kNone;
    VxErr code = ERR_NONE;
    std::string message;  // what the effect left in its message buffer
};

// What became of one render command.
struct RenderOutcome {
    VxErr err = ERR_NONE;
    std::string message;         // a message the effect left for the user
    std::string misuse;          // the first misuse of the host the render made
    int64_t leaked_handles = 0;  // handles the render left alive
    std::string plan;            // the kernel, method and instruction set the effect plans
    double ms = 0;               // the render's wall time for the whole frame
    int32_t bands = 1;           // how many bands it was split into
    int32_t threads = 1;         // and on how many threads they ran
};

// Called on every progress report; a non-zero answer asks the effect to stop.
using ProgressHook = std::function<VxErr(int32_t current, int32_t total)>;

class HostSession {
public:
    explicit HostSession(const vxhost::Module& module);
    ~HostSession();  // sets the effect down if it is set up
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Global setup, then parameter setup. False with `*failure` filled when
    // either fails (after a failed parameter setup the effect is set down).
    bool SetUp(SetupFailure* failure);
    void SetDown();

    // Sends one render command over `input` into `*output` (the caller's
    // worlds). A threaded render that fails may have written some of
    // `output`'s rows.
    RenderOutcome Render(const EffectSettings& settings, const EffectWorld& input,
                         EffectWorld* output, const ProgressHook& progress);
    // The same render taken from and given back to `stream` band by band
    // (vxhost::Host::RenderStream).
    RenderOutcome RenderStream(const EffectSettings& settings, int32_t width, int32_t height,
                               bool deep, vxhost::BandStream& stream, int32_t band_rows,
                               const ProgressHook& progress);

    // Starts the render threads of these settings now (while a frame is read).
    void StartThreads(const EffectSettings& settings);
    // Makes the band scratch of a width x height frame ready, outside the render.
    void PrepareRender(const EffectSettings& settings, int32_t width, int32_t height, bool deep);

    // For tests of the refusal path: from now on every render's `nth`
    // handle request (counted from its start) is refused, and with `after`
    // every one after it too; 0 refuses none.
    void RefuseHandles(int64_t nth, bool after);

    // The full-precision formats the module renders (VX_EXT_FORMAT_* bits).
    uint32_t ExtendedFormats();
    // Handles alive beyond the effect's global data.
    int64_t LeakedHandles() const;

    vxhost::Host& host() { return *host_; }

private:
    vxhost::RenderParams Params(const EffectSettings& settings);
    void Begin(const EffectSettings& settings, const ProgressHook& progress);
    RenderOutcome Finish(const EffectSettings& settings, VxErr err, int32_t flags, int32_t width,
                         int32_t height);

    std::unique_ptr<vxhost::Host> host_;
    vxhost::Faults faults_;  // what RefuseHandles injects
    bool set_up_ = false;
    size_t resident_handles_ = 0;  // alive after setup: the global data
    size_t handles_before_ = 0;
};

// The threads a render of these settings runs on: its own, else every
// usable CPU.
int32_t ThreadsFor(const EffectSettings& settings);

// The plan the effect makes for a frame of these world flags and size at
// these settings, with vector code `vector_permitted` or not: "copy", or the
// kernel, its method and its instruction set as effect/kernels/plan.h names
// them, e.g. "MedianRGBVector networks AVX2".
std::string PlanFor(const EffectSettings& settings, int32_t world_flags, int32_t width,
                    int32_t height, bool vector_permitted);
// Whether that plan computes the medians by sorting networks, whose work
// per pixel does not depend on the view's width: such a frame renders
// fastest in bands of whole rows, whatever its window.
bool PlanTakesNetworks(const EffectSettings& settings, int32_t world_flags, int32_t width,
                       int32_t height, bool vector_permitted);

std::string TimingLine(const std::string& plan, int32_t width, int32_t height, double ms,
                       int32_t bands, int32_t threads);
// "files read MS ms, write MS ms"
std::string FileTimingLine(double read_ms, double write_ms);

}  // namespace velliq::session
