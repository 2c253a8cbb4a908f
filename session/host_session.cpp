/*
 * Takes one effect through a host from setup to setdown and turns each render into a
 * RenderOutcome. SetUp comes first, and SetDown closes the session, from the destructor if no
 * caller did it. Render and RenderStream share one path: Begin sets the host's per-render state
 * and counts the live handles, the host renders, and Finish clears the progress hook and collects
 * the results. The functions outside the class work out thread counts and plans from the settings
 * and a frame's shape, and word the timing lines.
 */
#include "session/host_session.h"

#include <cstdio>
#include <utility>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/plan.h"

namespace velliq::session {

HostSession::HostSession(const vxhost::Module& module) : host_(new vxhost::Host(module)) {
    host_->poison_memory = false;  // speed: renders never read memory they did not write
    // A failed frame's output is dropped by every caller, never used: each
    // band's rows may go to it as soon as the band is done.
    host_->untouched_on_failure = false;
}

HostSession::~HostSession() { SetDown(); }

bool HostSession::SetUp(SetupFailure* failure) {
    VxErr code = host_->GlobalSetup();
    // set_up_ is still false here, so neither this path nor the destructor sends a global setdown
    // for a setup that failed.
    if (code != ERR_NONE) {
        *failure = {SetupFailure::kGlobalSetup, code, host_->out.message};
        return false;
    }
    // Set before parameter setup, because SetDown does nothing while the flag is false and the
    // failure path below relies on it.
    set_up_ = true;
    code = host_->ParamsSetup();
    if (code != ERR_NONE) {
        *failure = {SetupFailure::kParamsSetup, code, ""};
        SetDown();
        return false;
    }
    // Counted after both setups, so that LeakedHandles leaves out what the effect holds for the
    // whole session.
    resident_handles_ = host_->live_handles();
    return true;
}

void HostSession::SetDown() {
    if (!set_up_) return;
    // Cleared first, so the destructor's call after an explicit SetDown sends no second global
    // setdown.
    set_up_ = false;
    host_->GlobalSetdown();
}

vxhost::RenderParams HostSession::Params(const EffectSettings& s) {
    vxhost::RenderParams params;
    params.radius = s.radius;
    params.threshold = s.threshold;
    params.alpha = s.alpha;
    params.downsample_x = s.downsample_x;
    params.downsample_y = s.downsample_y;
    params.threads = ThreadsFor(s);
    return params;
}

void HostSession::StartThreads(const EffectSettings& s) { host_->StartThreads(ThreadsFor(s)); }

void HostSession::PrepareRender(const EffectSettings& s, int32_t width, int32_t height, bool deep) {
    host_->PrepareRender(Params(s), width, height, deep);
}

// Everything set here stays on the host until it is changed, so each render path calls this before
// its command and Finish after it.
void HostSession::Begin(const EffectSettings& s, const ProgressHook& progress) {
    host_->vector_permitted = !s.no_vector;
    host_->on_progress = progress;
    handles_before_ = host_->live_handles();
}

// `flags`, `width` and `height` must be those of the frame just rendered: the plan is computed
// again from them, not read back from the host.
RenderOutcome HostSession::Finish(const EffectSettings& s, VxErr err, int32_t flags, int32_t width,
                                  int32_t height) {
    RenderOutcome o;
    o.err = err;
    // The hook may refer to the caller's locals, so it must not stay on the host past this render.
    host_->on_progress = nullptr;
    const vxhost::RenderReport& report = host_->last_render();
    o.ms = report.wall_ms;
    o.bands = report.bands;
    o.threads = report.threads;
    if ((host_->out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) != 0 && host_->out.message[0] != 0)
        o.message = host_->out.message;
    o.misuse = host_->misuse();
    // Both counts are made signed before subtracting: 5 handles before and 4 after give -1, not a
    // huge unsigned number.
    o.leaked_handles = int64_t(host_->live_handles()) - int64_t(handles_before_);
    // The permission the host's CPU-data suite gave the effect for this render.
    o.plan = PlanFor(s, flags, width, height, host_->PermitsVector());
    return o;
}

RenderOutcome HostSession::Render(const EffectSettings& s, const EffectWorld& input,
                                  EffectWorld* output, const ProgressHook& progress) {
    Begin(s, progress);
    // Strips of columns pay for the histograms, whose work and working set
    // grow with a view's width; the sorting networks' do not, and they
    // render wide frames fastest in bands of whole rows: a strip's view
    // renders its halo columns again, at the networks' slower edge pixels,
    // and reports every row of every strip (measured on the 2160p
    // photograph on 15 CPUs: 8-bit radius 5 and 6 take about 2.5x longer in
    // strips).
    struct KeptLimits {
        // Copies the host's limits and puts them back when Render returns or throws, so one
        // frame's choice does not change how the next is split. `host` must stay declared before
        // `limits`, which is initialised from it.
        vxhost::Host& host;
        const vxhost::BandLimits limits = host.band_limits;
        ~KeptLimits() { host.band_limits = limits; }
    } kept{*host_};
    // Both limits are zeroed because 8-bit and deep frames go by different ones.
    if (PlanTakesNetworks(s, output->flags, output->width, output->height, host_->PermitsVector()))
        host_->band_limits.strip_halo = host_->band_limits.deep_strip_halo = 0;
    const VxErr err = host_->Render(Params(s), input, output);
    return Finish(s, err, output->flags, output->width, output->height);
}

RenderOutcome HostSession::RenderStream(const EffectSettings& s, int32_t width, int32_t height,
                                        bool deep, vxhost::BandStream& stream, int32_t band_rows,
                                        const ProgressHook& progress) {
    Begin(s, progress);
    const VxErr err = host_->RenderStream(Params(s), width, height, deep, stream, band_rows);
    // A stream has no output world to take flags from, so `deep` alone picks the format the plan
    // is made for.
    return Finish(s, err, deep ? WORLD_FLAG_DEEP : 0, width, height);
}

// The host is handed the address of faults_, a member, so that the faults last beyond this call.
// An `nth` of 0 detaches them with a null pointer.
void HostSession::RefuseHandles(int64_t nth, bool after) {
    faults_.refuse_handle = nth;
    faults_.refuse_handles_after = after;
    host_->AttachFaults(nth != 0 ? &faults_ : nullptr);
}

uint32_t HostSession::ExtendedFormats() { return host_->ExtendedFormats(); }

// Measured from the end of SetUp, across all renders since, where RenderOutcome::leaked_handles
// covers a single render. Negative if handles from setup have been freed.
int64_t HostSession::LeakedHandles() const {
    return int64_t(host_->live_handles()) - int64_t(resident_handles_);
}

// Zero or a negative setting means the choice is left to the machine.
int32_t ThreadsFor(const EffectSettings& s) {
    return s.threads > 0 ? s.threads : vxhost::UsableCpus();
}

namespace {

RenderPlan PlanOf(const EffectSettings& s, int32_t flags, int32_t width, int32_t height,
                  bool vector_permitted) {
    // The first matching flag wins, so the full-precision flags are tested before the deep one: a
    // world with both FLOAT and DEEP set is planned as float.
    const SampleFormat format = (flags & WORLD_FLAG_FLOAT) != 0    ? SampleFormat::kFloat
                                : (flags & WORLD_FLAG_FULL16) != 0 ? SampleFormat::kFull16
                                : (flags & WORLD_FLAG_DEEP) != 0   ? SampleFormat::k16
                                                                   : SampleFormat::k8;
    // The walk radius starts from the radius after downsampling, while PlanInputs also gets the
    // radius as set.
    const int32_t walk = WalkRadius(
        velliq::EffectiveRadius(s.radius, s.downsample_x, s.downsample_y), width, height);
    return PlanRender(PlanInputs{format, s.alpha, s.radius, walk, width, height, vector_permitted,
                                 RenderIsa(true)});
}

}  // namespace

bool PlanTakesNetworks(const EffectSettings& s, int32_t flags, int32_t width, int32_t height,
                       bool vector_permitted) {
    return PlanOf(s, flags, width, height, vector_permitted).method == Method::kNetworks;
}

std::string PlanFor(const EffectSettings& s, int32_t flags, int32_t width, int32_t height,
                    bool vector_permitted) {
    const RenderPlan plan = PlanOf(s, flags, width, height, vector_permitted);
    // A copy is named by its kernel alone, without method or instruction set.
    if (plan.kernel == KernelId::kCopy) return KernelName(plan.kernel);
    return std::string(KernelName(plan.kernel)) + " " + MethodName(plan.method) + " " +
           IsaName(plan.isa);
}

std::string TimingLine(const std::string& plan, int32_t width, int32_t height, double ms,
                       int32_t bands, int32_t threads) {
    // A 3840x2160 frame is 8.2944 Mpix, so 20 ms gives 414.7 Mpix/s. A time of zero reports a rate
    // of 0 instead of dividing by it.
    const double mpix = double(width) * double(height) / 1e6;
    const double rate = ms > 0 ? mpix / (ms / 1000.0) : 0.0;
    char buffer[200];
    // snprintf cuts a line that outgrows the buffer, and still ends it with a null.
    std::snprintf(buffer, sizeof buffer,
                  "render %s %dx%d %.3f ms %.1f Mpix/s, %d band%s on %d thread%s", plan.c_str(),
                  width, height, ms, rate, bands, bands == 1 ? "" : "s", threads,
                  threads == 1 ? "" : "s");
    return buffer;
}

std::string FileTimingLine(double read_ms, double write_ms) {
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, "files read %.3f ms, write %.3f ms", read_ms, write_ms);
    return buffer;
}

}  // namespace velliq::session
