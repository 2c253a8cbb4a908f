// The effect as the Python module plays it: one module loaded into the
// process, then any number of render commands, exactly as velliq-render sends
// them, from any number of threads at once. Each render borrows a session of
// its own: the host session velliq-render renders through
// (session/host_session.h), set up once and kept for the next render once
// this one ends, so that renders from several threads run side by side and
// none pays for a setup.
// Nothing here knows about Python: the binding (native.cpp) adds numpy and
// the GIL.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "effect/boundary/vx_effect.h"
#include "session/effect_settings.h"
#include "session/host_session.h"
#include "vxhost/host.h"
#include "vxhost/module.h"

namespace velliq::python {

// The effect's parameters as velliq-render takes them, and the threads
// (horizontal bands; 0: every usable CPU).
using Settings = session::EffectSettings;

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
    // Sets the effect down in every session and unloads the module. "" on
    // success; while a render runs nothing is closed and the answer says so.
    std::string Close();
    bool open() const { return open_; }
    const std::string& path() const { return path_; }
    const std::vector<Parameter>& parameters() const { return parameters_; }

    // Sends one render command over `input` into `output`; both worlds are
    // the caller's. Callers on several threads render at once, each in a
    // session of its own. A threaded render that fails may have written some
    // of `output`'s rows.
    Outcome Render(const Settings& settings, const EffectWorld& input, EffectWorld* output,
                   RenderWatch* watch);
    // The full-precision formats the module renders (VX_EXT_FORMAT_* bits).
    uint32_t ExtendedFormats();
    // The same render of a width x height frame taken from and given back
    // to `stream` band by band, in bands of `band_rows` rows (the host's
    // RenderStream). On a failure some bands may have been taken.
    Outcome RenderStream(const Settings& settings, int32_t width, int32_t height, bool deep,
                         vxhost::BandStream& stream, int32_t band_rows, RenderWatch* watch);

    // Makes the host refuse every memory request of each render from now
    // on, after the first `granted` of them (for tests of the refusal path),
    // or grant them again.
    void RefuseMemory(bool refuse, int64_t granted = 0);

    // Handles alive beyond the effect's global data in the sessions no
    // render holds (0 between renders unless the effect leaked one).
    size_t LeakedHandles();

    // Sessions set up and not set down, and of those the ones renders hold.
    std::pair<size_t, size_t> sessions();

    // For tests of renders at once: from now on each render, holding its
    // session, waits before its render command until `count` renders hold
    // theirs (0: none waits), or `timeout_ms` at most. Returns how many
    // renders gave up waiting since the last call.
    int64_t Rendezvous(int count, int64_t timeout_ms);

private:
    using Session = session::HostSession;
    class Lease;

    // A session set up on a new host, or null with `error` set.
    std::unique_ptr<Session> SetUp(std::string* error);
    // A session no render holds, set up anew when every one is in use; null
    // when the module is not loaded or the setup failed (`error`).
    std::unique_ptr<Session> Borrow(std::string* error);
    void GiveBack(std::unique_ptr<Session> session);
    // The progress hook of one render of `rows` rows watched by `watch`,
    // and what became of it.
    session::ProgressHook Prepare(int64_t rows, RenderWatch* watch);
    Outcome Finish(const session::RenderOutcome& rendered, RenderWatch* watch);
    void Meet();

    std::mutex mutex_;  // guards everything below; never held during a render
    vxhost::Module module_;
    std::atomic<bool> open_{false};
    std::string path_;
    std::vector<Parameter> parameters_;
    std::vector<std::unique_ptr<Session>> idle_;  // sessions no render holds
    size_t lent_ = 0;                             // sessions renders hold
    size_t most_idle_ = 0;                        // idle sessions kept at most
    int64_t refuse_handle_ = 0;                   // the refusal RefuseMemory set
    bool refuse_handles_after_ = false;

    std::mutex meet_mutex_;  // the rendezvous, apart: renders wait there
    std::condition_variable met_;
    int meet_count_ = 0;
    int meet_waiting_ = 0;
    uint64_t meet_round_ = 0;
    int64_t meet_timeout_ms_ = 0;
    int64_t meet_missed_ = 0;
    std::atomic<bool> meeting_{false};
};

// The result code our watch answers progress with once asked to stop.
constexpr VxErr kCancelCode = 130;

using session::EffectiveRadius;

}  // namespace velliq::python
