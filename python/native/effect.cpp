/*
 * Keeps one effect module loaded and runs renders on it from many threads, each on a host session
 * taken from a pool. Open loads the module and sets up the first session; a render then borrows an
 * idle session or sets up a new one, runs it without holding the pool's lock, and gives it back
 * through a lease when it leaves scope. The count of lent sessions ties this together: Close
 * refuses to unload while it is not zero. A separate mutex and condition variable let tests line
 * up several renders before they start.
 */
#include "python/native/effect.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "python/native/render_hold.h"

namespace velliq::python {

Effect::~Effect() { Close(); }

// Takes no lock itself. Open calls it holding mutex_, Borrow without it; there the raised lent_
// keeps module_ and path_ unchanged, since Close refuses and Open returns early while the module
// is open.
std::unique_ptr<Effect::Session> Effect::SetUp(std::string* error) {
    auto session = std::make_unique<Session>(module_);
    session::SetupFailure failure;
    if (!session->SetUp(&failure)) {
        if (failure.stage == session::SetupFailure::kGlobalSetup)
            *error = "the effect module " + path_ + " failed its global setup" +
                     (failure.message.empty() ? "" : ": " + failure.message) + " (" +
                     std::to_string(failure.code) + ")";
        else
            *error = "the effect module " + path_ + " failed its parameter setup (" +
                     std::to_string(failure.code) + ")";
        return nullptr;
    }
    return session;
}

std::string Effect::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Paths are compared as text, so a second spelling of the loaded file's path is answered as a
    // different module.
    if (open_) return path == path_ ? "" : "the effect module " + path_ + " is already loaded";
    std::string err = module_.Load(path);
    if (!err.empty()) return err;
    path_ = path;
    std::unique_ptr<Session> first = SetUp(&err);
    if (first == nullptr) {
        // SetUp has already destroyed the failed session by now, so none refers to the module when
        // it is unloaded.
        module_.Unload();
        path_.clear();
        return err;
    }
    parameters_.clear();
    for (const ParamDef& def : first->host().registered) {
        // Each registered parameter gets an entry, in order of registration. A kind not handled
        // below keeps an empty name and a zero range, so later entries do not shift position.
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
    // Sessions beyond this many are set down when their render ends: a
    // burst of calls from many threads leaves no more hosts (and their
    // cached memory) behind than the machine can keep busy.
    most_idle_ = std::max<size_t>(2 * size_t(vxhost::UsableCpus()), 8);
    idle_.push_back(std::move(first));
    // open() reads this flag without the lock, so it is raised only after the parameters and the
    // first session are in place.
    open_ = true;
    return "";
}

std::string Effect::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return "";
    if (lent_ != 0)
        return lent_ == 1 ? "a render is running" : std::to_string(lent_) + " renders are running";
    idle_.clear();  // each session sets the effect down as it ends
    open_ = false;
    module_.Unload();
    parameters_.clear();
    return "";
}

std::unique_ptr<Effect::Session> Effect::Borrow(std::string* error) {
    std::unique_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            *error = "the effect module is not loaded";
            return nullptr;
        }
        if (!idle_.empty()) {
            // The session given back last is lent first.
            session = std::move(idle_.back());
            idle_.pop_back();
        }
        // Raised before the lock is released, because the setup below uses the module unlocked. A
        // failed setup takes it back.
        ++lent_;  // from here Close waits for this render
    }
    // A new session is set up outside the lock: renders already running on
    // the others go on meanwhile.
    if (session == nullptr) session = SetUp(error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (session == nullptr) {
        --lent_;
        return nullptr;
    }
    // Set at each loan, not only for new sessions, so a reused session also drops a refusal that
    // has since been lifted.
    session->RefuseHandles(refuse_handle_, refuse_handles_after_);
    return session;
}

void Effect::GiveBack(std::unique_ptr<Session> session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --lent_;
        // With a limit of 8 and an empty pool, 40 renders ending together leave 8 sessions idle
        // and the other 32 are ended.
        if (idle_.size() < most_idle_) {
            idle_.push_back(std::move(session));
            return;
        }
    }
    session.reset();  // sets the effect down
}

// A session borrowed for one render and given back when it ends.
class Effect::Lease {
public:
    explicit Lease(Effect& effect) : effect_(effect), session_(effect.Borrow(&error)) {}
    ~Lease() {
        if (session_ != nullptr) effect_.GiveBack(std::move(session_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Session* session() const { return session_.get(); }
    // Must stay declared before session_: members are initialised in declaration order, and Borrow
    // writes to this string while session_ is being initialised.
    std::string error;

private:
    Effect& effect_;
    std::unique_ptr<Session> session_;
};

session::ProgressHook Effect::Prepare(int64_t rows, RenderWatch* watch) {
    // A threaded or streamed render counts the rows of every band, halos
    // included, as one frame: the watch sees them as a share of the frame's
    // own rows.
    const int64_t hold = TakeHold();  // tests' hold at a row (render_hold.h), or -1
    watch->rows_total.store(static_cast<int32_t>(rows), std::memory_order_relaxed);
    return [watch, rows, hold](int32_t current, int32_t total) -> VxErr {
        // With 1080 frame rows counted as 1200 over all bands, current 599 gives 600 * 1080 / 1200
        // = 540 rows done. The product is taken in 64 bits so it cannot overflow; a total of 0
        // leaves the last count standing.
        if (total > 0)
            watch->rows_done.store(static_cast<int32_t>((int64_t(current) + 1) * rows / total),
                                   std::memory_order_relaxed);
        WaitIfHeld(hold, watch->rows_done.load(std::memory_order_relaxed), watch->cancel);
        return watch->cancel.load(std::memory_order_relaxed) ? kCancelCode : ERR_NONE;
    };
}

Outcome Effect::Finish(const session::RenderOutcome& rendered, RenderWatch* watch) {
    Outcome outcome;
    outcome.err = rendered.err;
    outcome.warning = rendered.message;
    // Both conditions are needed: a cancel request that arrives after the last progress call
    // leaves a successful render, and the code alone could come from the effect itself.
    outcome.cancelled = outcome.err == kCancelCode && watch->cancel.load();
    if (outcome.err == ERR_NONE && !rendered.misuse.empty())
        outcome.warning += (outcome.warning.empty() ? "" : "; ") +
                           std::string("the effect misused its host: ") + rendered.misuse;
    return outcome;
}

Outcome Effect::Render(const Settings& settings, const EffectWorld& input, EffectWorld* output,
                       RenderWatch* watch) {
    Lease lease(*this);
    if (lease.session() == nullptr) throw std::runtime_error("velliq: " + lease.error);
    // Comes after the lease, so a render waiting here already holds its session. The atomic flag
    // spares other renders the rendezvous mutex.
    if (meeting_) Meet();
    const session::ProgressHook hook = Prepare(output->height, watch);
    return Finish(lease.session()->Render(settings, input, output, hook), watch);
}

uint32_t Effect::ExtendedFormats() {
    Lease lease(*this);
    if (lease.session() == nullptr) throw std::runtime_error("velliq: " + lease.error);
    return lease.session()->ExtendedFormats();
}

Outcome Effect::RenderStream(const Settings& settings, int32_t width, int32_t height, bool deep,
                             vxhost::BandStream& stream, int32_t band_rows, RenderWatch* watch) {
    Lease lease(*this);
    if (lease.session() == nullptr) throw std::runtime_error("velliq: " + lease.error);
    if (meeting_) Meet();
    const session::ProgressHook hook = Prepare(height, watch);
    return Finish(
        lease.session()->RenderStream(settings, width, height, deep, stream, band_rows, hook),
        watch);
}

void Effect::RefuseMemory(bool refuse, int64_t granted) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each render counts its requests from its start, so the refusal holds
    // for each render alike.
    refuse_handle_ = refuse ? granted + 1 : 0;
    refuse_handles_after_ = refuse;
}

size_t Effect::LeakedHandles() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t leaked = 0;
    for (const auto& s : idle_) leaked += size_t(s->LeakedHandles());
    return leaked;
}

std::pair<size_t, size_t> Effect::sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {idle_.size() + lent_, lent_};
}

int64_t Effect::Rendezvous(int count, int64_t timeout_ms) {
    std::lock_guard<std::mutex> lock(meet_mutex_);
    meet_count_ = count;
    meet_waiting_ = 0;
    // A new round number releases renders still waiting under the previous setting, without
    // counting them as missed.
    ++meet_round_;
    met_.notify_all();
    meet_timeout_ms_ = timeout_ms;
    meeting_ = count > 0;
    const int64_t missed = meet_missed_;
    meet_missed_ = 0;
    return missed;
}

void Effect::Meet() {
    std::unique_lock<std::mutex> lock(meet_mutex_);
    if (meet_count_ <= 0) return;
    const uint64_t round = meet_round_;
    // With a count of 3, two renders wait on round 7; the third resets the waiting count, moves to
    // round 8 and wakes them. The count stays set, so the next render starts a new group.
    if (++meet_waiting_ >= meet_count_) {
        meet_waiting_ = 0;
        ++meet_round_;
        met_.notify_all();
        return;
    }
    if (!met_.wait_for(lock, std::chrono::milliseconds(meet_timeout_ms_),
                       [&] { return meet_round_ != round; })) {
        ++meet_missed_;
        // A render that gave up leaves the group, so later arrivals still need the full count.
        --meet_waiting_;
    }
}

}  // namespace velliq::python
