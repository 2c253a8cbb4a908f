#include "python/native/effect.h"

#include <cmath>

#include "python/native/render_hold.h"

namespace velliq::python {

Effect::~Effect() { Close(); }

std::string Effect::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ != nullptr) return path == path_ ? "" : "the effect module " + path_ + " is already loaded";
    std::string err = module_.Load(path);
    if (!err.empty()) return err;
    auto host = std::make_unique<vxhost::Host>(module_);
    host->poison_memory = false;  // speed: renders never read memory they did not write
    // Renders go into frames of our own, dropped when a render fails: each
    // band's rows may go to them as soon as the band is done.
    host->untouched_on_failure = false;
    VxErr code = host->GlobalSetup();
    if (code != ERR_NONE) {
        const std::string message = host->out.message;
        host.reset();
        module_.Unload();
        return "the effect module " + path + " failed its global setup" +
               (message.empty() ? "" : ": " + message) + " (" + std::to_string(code) + ")";
    }
    code = host->ParamsSetup();
    if (code != ERR_NONE) {
        host->GlobalSetdown();
        host.reset();
        module_.Unload();
        return "the effect module " + path + " failed its parameter setup (" +
               std::to_string(code) + ")";
    }
    parameters_.clear();
    for (const ParamDef& def : host->registered) {
        Parameter p;
        p.kind = def.kind;
        if (def.kind == PARAM_KIND_SLIDER) {
            p.name = def.name;
            p.min = def.u.slider.valid_min;
            p.max = def.u.slider.valid_max;
            p.default_value = def.u.slider.default_value;
        } else if (def.kind == PARAM_KIND_FIXED_SLIDER) {
            p.name = def.name;
            p.min = def.u.fixed.valid_min;
            p.max = def.u.fixed.valid_max;
            p.default_value = def.u.fixed.default_value;
        } else if (def.kind == PARAM_KIND_CHECKBOX) {
            // A checkbox shows its side text, not a name.
            p.name = def.u.checkbox.side_text != nullptr ? def.u.checkbox.side_text : "";
            p.min = 0;
            p.max = 1;
            p.default_value = def.u.checkbox.default_value;
        }
        parameters_.push_back(p);
    }
    resident_handles_ = host->live_handles();
    host_ = std::move(host);
    path_ = path;
    return "";
}

void Effect::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ == nullptr) return;
    host_->GlobalSetdown();
    host_.reset();
    module_.Unload();
    parameters_.clear();
}

vxhost::RenderParams Effect::Prepare(const Settings& settings, int64_t rows, RenderWatch* watch) {
    vxhost::RenderParams params;
    const render::RenderSettings& e = settings.effect;
    params.radius = e.radius;
    params.threshold = e.threshold;
    params.alpha = e.alpha;
    params.downsample_x = e.downsample_x;
    params.downsample_y = e.downsample_y;
    host_->faults.cpu = e.no_vector ? vxhost::CpuAnswer::kNo : vxhost::CpuAnswer::kProcessor;
    params.threads = settings.threads == 0 ? vxhost::UsableCpus() : settings.threads;
    // A threaded or streamed render counts the rows of every band, halos
    // included, as one frame: the watch sees them as a share of the frame's
    // own rows.
    const int64_t hold = TakeHold();  // tests' hold at a row (render_hold.h), or -1
    host_->on_progress = [watch, rows, hold](int32_t current, int32_t total) -> VxErr {
        if (total > 0)
            watch->rows_done.store(static_cast<int32_t>((int64_t(current) + 1) * rows / total),
                                   std::memory_order_relaxed);
        WaitIfHeld(hold, watch->rows_done.load(std::memory_order_relaxed), watch->cancel);
        return watch->cancel.load(std::memory_order_relaxed) ? kCancelCode : ERR_NONE;
    };
    host_->ClearRecords();  // the records would otherwise grow with every row
    watch->rows_total.store(static_cast<int32_t>(rows), std::memory_order_relaxed);
    return params;
}

Outcome Effect::Finish(VxErr err, RenderWatch* watch) {
    Outcome outcome;
    outcome.err = err;
    host_->on_progress = nullptr;
    if ((host_->out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) != 0 && host_->out.message[0] != 0)
        outcome.warning = host_->out.message;
    outcome.cancelled = outcome.err == kCancelCode && watch->cancel.load();
    if (outcome.err == ERR_NONE && !host_->faults_seen.empty())
        outcome.warning += (outcome.warning.empty() ? "" : "; ") +
                           std::string("the effect misused its host: ") + host_->faults_seen.front();
    return outcome;
}

Outcome Effect::Render(const Settings& settings, const EffectWorld& input, EffectWorld* output,
                       RenderWatch* watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    const vxhost::RenderParams params = Prepare(settings, output->height, watch);
    return Finish(host_->Render(params, input, output), watch);
}

Outcome Effect::RenderStream(const Settings& settings, int32_t width, int32_t height, bool deep,
                             vxhost::BandStream& stream, int32_t band_rows, RenderWatch* watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    const vxhost::RenderParams params = Prepare(settings, height, watch);
    return Finish(host_->RenderStream(params, width, height, deep, stream, band_rows), watch);
}

void Effect::RefuseMemory(bool refuse, int64_t granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (host_ == nullptr) return;
    host_->faults.refuse_handle = refuse ? granted + 1 : 0;
    host_->faults.refuse_handles_after = refuse;
    host_->handle_requests = 0;  // the count the refusal is measured from
}

size_t Effect::LeakedHandles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_ == nullptr ? 0 : host_->live_handles() - resident_handles_;
}

int32_t EffectiveRadius(const render::RenderSettings& s) {
    if (s.radius == 0) return 0;
    const double sum = double(s.downsample_x.num) / double(s.downsample_x.den) +
                       double(s.downsample_y.num) / double(s.downsample_y.den);
    const double f = double(s.radius) * (sum * 0.5);
    const int32_t r = static_cast<int32_t>(std::floor(f + 0.5));
    return s.radius == 1 && r < 1 ? 1 : r;
}

}  // namespace velliq::python
