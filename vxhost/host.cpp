/*
 * Sends commands to an effect module's entry point and answers the callbacks the module makes
 * while it runs. Free functions with the interface's signatures find the host through the
 * thread-local context Send sets around the entry call, or through the list of live hosts, and
 * forward to the Host methods. GlobalSetup goes before the other commands, since its success
 * supplies the global data they pass back, and ParamsSetup before Render, which starts from the
 * registered definitions. Render plans the frame, then sends one command or leaves the bands to
 * RenderBands. Handle memory, string tables and misuse notes share mutex_, which is not recursive,
 * so code holding it must call the Locked variants.
 */
#include "vxhost/host.h"

#include "effect/kernels/cpu_features.h"
#include "vxhost/band.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>

namespace vxhost {

namespace {

// The context of the command the calling thread is in (null outside any).
thread_local Host::CallContext* t_call = nullptr;

// The hosts alive in the process; callbacks that arrive outside any command
// reach the only one.
std::mutex g_hosts_mutex;
std::vector<Host*> g_hosts;

// String tokens we hand out: a tag in the top bits, the table's slot below.
constexpr uint64_t kTokenTag = 0x5658530000000000ull;  // "VXS"
// The tag fills the top 24 bits, which leaves the low 40 for the slot; its complement extracts the
// slot.
constexpr uint64_t kTokenTagMask = 0xFFFFFF0000000000ull;
// Bounds the walk over a module's string table; the count includes the terminator.
constexpr uint64_t kMaxEntries = 4096;
// Disposed memory beyond this total (8 GiB) goes back to the system instead of into the cache.
constexpr uint64_t kMaxCachedBytes = uint64_t(8) << 30;
constexpr unsigned char kPoison = 0xA5;

// Checks the effect reference against the command the thread is in: the
// host's own for one command, the band's in a threaded render.
Host* FromRef(void* ref) {
    Host* host = Host::Active();
    const void* expected = host;
    if (t_call != nullptr && t_call->band != nullptr) expected = t_call->band;
    if (ref != expected) host->NoteFault("callback called with a foreign effect reference");
    return host;
}

VxErr CbAddParam(void* ref, int32_t index, const ParamDef* def) {
    return FromRef(ref)->AddParam(index, def);
}
VxErr CbProgress(void* ref, int32_t current, int32_t total) {
    return FromRef(ref)->Progress(current, total);
}
VxHandle CbNewHandle(uint64_t size) { return Host::Active()->NewHandle(size); }
void* CbLockHandle(VxHandle h) { return Host::Active()->LockHandle(h); }
void CbDisposeHandle(VxHandle h) { Host::Active()->DisposeHandle(h); }
VxErr CbCopyWorld(void* ref, const EffectWorld* s, EffectWorld* d, const VxRect* sr,
                  const VxRect* dr) {
    return FromRef(ref)->CopyWorld(s, d, sr, dr);
}
// The buffer must hold VX_TEXT_SIZE bytes. Longer text is cut to fit and still reports success, as
// vsnprintf then returns the full length, which is not negative.
VxErr CbFormatText(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, VX_TEXT_SIZE, format, args);
    va_end(args);
    return n < 0 ? ERR_BAD_CALLBACK_PARAM : ERR_NONE;
}
// The text goes through "%s" so that percent signs in it are copied, not read as format
// directives; null gives an empty string.
void CbCopyText(char* buffer, const char* text) {
    std::snprintf(buffer, VX_TEXT_SIZE, "%s", text != nullptr ? text : "");
}
VxErr CbStringOpen(uint64_t* token, int32_t code) {
    return Host::Active()->StringOpen(token, code);
}
const char* CbStringFetch(uint64_t token, int32_t index, int32_t a, int32_t b) {
    return Host::Active()->StringFetch(token, index, a, b);
}
void CbStringClose(uint64_t* token) { Host::Active()->StringClose(token); }
VxErr CbAcquireSuite(const char* name, int32_t version, const void** suite) {
    return Host::Active()->AcquireSuite(name, version, suite);
}
VxErr CbReleaseSuite(const char* name, int32_t version) {
    return Host::Active()->ReleaseSuite(name, version);
}
VxErr CbLogicalCores(int32_t* count) {
    *count = static_cast<int32_t>(std::thread::hardware_concurrency());
    return ERR_NONE;
}
VxErr CbCacheLine(int32_t* bytes) {
    *bytes = 64;
    return ERR_NONE;
}
VxErr CbVectorUnits(uint8_t* permitted) { return Host::Active()->VectorUnits(permitted); }

// One constant table serves all hosts. The vector query finds its host when called, so the pointer
// stays usable whichever host handed it out.
const VxCpuDataSuite1 kCpuSuite = {CbLogicalCores, CbCacheLine, CbVectorUnits};

// The end entry has a null text and all three service constants; a null text by itself does not
// count.
bool IsTerminator(const VxStringEntry& e) {
    return e.text == nullptr && e.service_a == VX_STRING_TERMINATOR_A &&
           e.service_b == VX_STRING_TERMINATOR_B && e.service_c == VX_STRING_TERMINATOR_C;
}

}  // namespace

bool ProcessorHasSse2() { return velliq::ProcessorHasSse2(); }

// Inside a command this takes no lock, as the context belongs to the thread. Outside one, exactly
// one live host is required: these callbacks carry nothing that could pick between several, so the
// process aborts instead of guessing.
Host* Host::Active() {
    if (t_call != nullptr) return t_call->host;
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    if (g_hosts.size() != 1) {
        std::fprintf(stderr, g_hosts.empty()
                                 ? "vxhost: a callback arrived with no host alive\n"
                                 : "vxhost: a callback arrived outside a command while several "
                                   "hosts are alive\n");
        std::abort();
    }
    return g_hosts.front();
}

// The tables handed to the module are members of this object and `in` points at them, so the host
// has to stay at one address and outlive its commands.
Host::Host(const Module& module) : module_(module) {
    {
        std::lock_guard<std::mutex> lock(g_hosts_mutex);
        g_hosts.push_back(this);
    }
    callbacks_.add_param = CbAddParam;
    callbacks_.progress = CbProgress;
    callbacks_.new_handle = CbNewHandle;
    callbacks_.lock_handle = CbLockHandle;
    callbacks_.dispose_handle = CbDisposeHandle;
    callbacks_.copy_world = CbCopyWorld;
    callbacks_.format_text = CbFormatText;
    callbacks_.copy_text = CbCopyText;
    callbacks_.string_open = CbStringOpen;
    callbacks_.string_fetch = CbStringFetch;
    callbacks_.string_close = CbStringClose;
    basic_suite_.acquire_suite = CbAcquireSuite;
    basic_suite_.release_suite = CbReleaseSuite;
    in.callbacks = &callbacks_;
    // FromRef expects this very pointer for a command that is not a band's.
    in.effect_ref = this;
    in.downsample_x = {1, 1};
    in.downsample_y = {1, 1};
    in.basic_suite = &basic_suite_;
}

Host::~Host() {
    // Live blocks are freed here and disposed ones through the cache. DisposeHandle moves memory
    // from one set to the other or frees it at once, so nothing is freed twice.
    for (auto& entry : live_) std::free(entry.second->memory);
    live_.clear();
    ReleaseCachedMemory();
    bands_.clear();
    std::lock_guard<std::mutex> lock(g_hosts_mutex);
    g_hosts.erase(std::find(g_hosts.begin(), g_hosts.end(), this));
}

namespace {
const Faults kNoFaults{};
}  // namespace

// Stands in an all-default Faults when none is attached, so callers read the fields without a null
// check.
const Faults& Host::faults() const { return faults_ != nullptr ? *faults_ : kNoFaults; }

// For callers that do not hold mutex_; calling it with the lock held would deadlock.
void Host::NoteFault(const std::string& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteFaultLocked(fault);
}

void Host::NoteFaultLocked(const std::string& fault) {
    // Later misuse does not replace the first, which is usually the cause of the rest; the
    // records, when attached, get them all.
    if (misuse_.empty()) misuse_ = fault;
    if (records_ != nullptr) records_->faults_seen.push_back(fault);
}

std::string Host::misuse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return misuse_;
}

void HostRecords::ClearForRender() {
    registered_indexes.clear();
    progress_calls.clear();
    handle_requests = 0;
    string_opens = string_closes = 0;
    suite_acquires = suite_releases = cpu_queries = world_copies = 0;
    handle_request_sizes.clear();
    handle_events.clear();
    fetched_texts.clear();
}

void Host::RestartRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_ = 0;
}

void Host::StartRecording() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Injected refusals count requests from here, so each render meets the same n-th request.
    requests_ = 0;
    misuse_.clear();
    if (records_ != nullptr) records_->ClearForRender();
}

VxErr Host::Call(int32_t command, ParamDef* params[], EffectWorld* output) {
    // Decided anew for each command, because faults may be attached or changed between two of
    // them.
    in.basic_suite = faults().no_basic_suite ? nullptr : &basic_suite_;
    CallContext context{this, nullptr};
    return Send(context, &in, &out, command, params, output);
}

VxErr Host::Send(CallContext& context, InData* in_data, OutData* out_data, int32_t command,
                 ParamDef* params[], EffectWorld* output, void* extra) {
    // The previous context is put back afterwards, so a command sent from within another on the
    // same thread leaves the outer one's callbacks with their own host and band.
    CallContext* const outer = t_call;
    t_call = &context;
    const VxErr err = module_.entry()(command, in_data, out_data, params, output, extra);
    t_call = outer;
    return err;
}

VxErr Host::SendRender(CallContext& context, InData* in_data, OutData* out_data, ParamDef* params[],
                       EffectWorld* output) {
    if (!IsPreciseWorld(output->flags))
        return Send(context, in_data, out_data, CMD_RENDER, params, output);
    // `accepted` starts at 0, so a module that does not know the command leaves it so. The result
    // is then kFormatRefused whatever the module returned, even ERR_NONE.
    VxExtRender record{VX_EXT_MAGIC, sizeof(VxExtRender), 0};
    const VxErr err = Send(context, in_data, out_data, CMD_EXT_RENDER, params, output, &record);
    return record.accepted == 1 ? err : kFormatRefused;
}

uint32_t Host::ExtendedFormats() {
    VxExtFormats record{VX_EXT_MAGIC, sizeof(VxExtFormats), 0};
    in.basic_suite = faults().no_basic_suite ? nullptr : &basic_suite_;
    CallContext context{this, nullptr};
    // The command's result is not needed: `formats` starts at 0, which a module that does not
    // answer leaves in place.
    Send(context, &in, &out, CMD_EXT_FORMATS, nullptr, nullptr, &record);
    return record.formats;
}

// Resets just the flags and the message; global_data and the other fields keep their values.
static void ClearOut(OutData* out) {
    out->out_flags = 0;
    std::memset(out->message, 0, sizeof out->message);
}

VxErr Host::GlobalSetup() {
    ClearOut(&out);
    const VxErr err = Call(CMD_GLOBAL_SETUP);
    // Taken over only on success. Later commands copy it from `in` back to `out`, so a failed
    // setup leaves the earlier value in use.
    if (err == ERR_NONE) in.global_data = out.global_data;
    return err;
}

VxErr Host::ParamsSetup() {
    ClearOut(&out);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // AddParam derives its call number from this list's size, so clearing it also restarts the
        // count that fail_param is compared with.
        registered.clear();  // the effect registers its parameters anew
        if (records_ != nullptr) records_->registered_indexes.clear();
    }
    out.global_data = in.global_data;
    return Call(CMD_PARAMS_SETUP);
}

VxErr Host::About() {
    ClearOut(&out);
    out.global_data = in.global_data;
    return Call(CMD_ABOUT);
}

VxErr Host::GlobalSetdown() {
    ClearOut(&out);
    out.global_data = in.global_data;
    return Call(CMD_GLOBAL_SETDOWN);
}

// Builds the four parameters of a render: slot 0 is the input layer, slots 1 to 3 are radius,
// threshold and alpha.
void Host::SetRenderParams(const RenderParams& p, const EffectWorld& input) {
    ClearOut(&out);
    out.global_data = in.global_data;
    in.downsample_x = p.downsample_x;
    in.downsample_y = p.downsample_y;
    // Start from the registered definitions, as a host does, then set values.
    render_params_.assign(4, ParamDef{});
    // Registration i goes to slot i + 1 and those past the third are dropped. With two registered,
    // slot 3 stays zeroed until its kind and value are set below, so a render also works with
    // fewer registrations.
    for (size_t i = 0; i < registered.size() && i < 3; ++i) render_params_[i + 1] = registered[i];
    render_params_[0].kind = PARAM_KIND_LAYER;
    render_params_[0].u.layer = input;
    render_params_[1].kind = PARAM_KIND_SLIDER;
    render_params_[1].u.slider.value = p.radius;
    render_params_[2].kind = PARAM_KIND_FIXED_SLIDER;
    render_params_[2].u.fixed.value = p.threshold;
    render_params_[3].kind = PARAM_KIND_CHECKBOX;
    render_params_[3].u.checkbox.value = p.alpha ? 1 : 0;
}

VxErr Host::Render(const RenderParams& p, const EffectWorld& input, EffectWorld* output) {
    // Must come before any command of the frame, as it clears the misuse note and the request
    // count that the callbacks then fill.
    StartRecording();
    SetRenderParams(p, input);
    const auto start = std::chrono::steady_clock::now();
    last_render_ = RenderReport{};
    if (output != nullptr) {
        last_render_.band_list = PlanRender(p, output->width, output->height, output->flags,
                                            band_limits);
    }
    VxErr err;
    // A plan of one band gains nothing over a plain command, so its list is dropped and the whole
    // frame is sent with the host's own `in` and `out`.
    if (last_render_.band_list.size() > 1) {
        err = RenderBands(input, output, p.threads);
    } else {
        last_render_.band_list.clear();
        ParamDef* array[4] = {&render_params_[0], &render_params_[1], &render_params_[2],
                              &render_params_[3]};
        in.basic_suite = faults().no_basic_suite ? nullptr : &basic_suite_;
        CallContext context{this, nullptr};
        err = SendRender(context, &in, &out, array, output);
        last_render_.bands = last_render_.threads = 1;
    }
    // Covers planning as well as the commands, since the clock starts before PlanRender.
    last_render_.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return err;
}

VxErr Host::AddParam(int32_t index, const ParamDef* def) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts accepted registrations plus this one. A refused call does not grow the list: with
    // fail_param 2 the first call passes, the second fails, and a third is again number 2 and
    // fails too.
    const int call = static_cast<int>(registered.size()) + 1;
    if (faults().fail_param != 0 && call >= faults().fail_param) return faults().param_error;
    // Stores a copy, in call order; `index` is recorded but does not choose the position.
    registered.push_back(*def);
    if (records_ != nullptr) records_->registered_indexes.push_back(index);
    return ERR_NONE;
}

VxErr Host::Progress(int32_t current, int32_t total) {
    // A band's report covers just its own view, so it is turned into frame progress elsewhere,
    // before anything is recorded here.
    if (t_call != nullptr && t_call->band != nullptr) return BandProgress();
    if (records_ != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_->progress_calls.push_back({current, total});
    }
    // An injected stop wins over on_progress, and on_progress over stop_poll. They run without
    // mutex_, so a caller's function may call host methods that take it.
    if (faults().stop_after_row >= 0 && current == faults().stop_after_row)
        return faults().stop_code;
    if (on_progress) return on_progress(current, total);
    if (stop_poll && stop_poll()) return stop_poll_code;
    return ERR_NONE;
}

void* Host::TakeMemory(uint64_t size) {
    // A zero-byte request takes one byte, so that a null result means failure and not an empty
    // block. DisposeHandle applies the same rule to the cache key.
    const uint64_t want = size == 0 ? 1 : size;
    void* memory = nullptr;
    if (reuse_memory) {
        // The smallest cached block that fits, if it is not wastefully large.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cache_.lower_bound(want);
        // For a request of 1000 bytes a cached block of 1000 to 2000 is taken; one of 2400 stays
        // for a larger request and fresh memory is allocated.
        if (it != cache_.end() && it->first <= want * 2) {
            memory = it->second;
            cached_bytes_ -= it->first;
            cache_.erase(it);
        }
    }
    // Fresh memory and the poison are found and written outside the lock, so
    // that bands allocating at once do not wait for each other.
    if (memory == nullptr) {
        // Matters where size_t is narrower than 64 bits: the cast below would otherwise shrink the
        // request without notice.
        if (want > SIZE_MAX) return nullptr;
        memory = std::malloc(static_cast<size_t>(want));
    }
    if (memory != nullptr && poison_memory) std::memset(memory, kPoison, want);
    return memory;
}

// Needs mutex_ held, and the counters already raised for this request, so that they read 1 for the
// first. With refuse_handle 3, the third request is refused, and with refuse_handles_after the
// fourth and later ones too. When refuse_handle_band is set, the band's own count is compared; a
// command that is not a band's passes as band 0.
bool Host::RefusesRequest(const Band* band, int64_t band_request) const {
    const Faults& f = faults();
    if (f.refuse_handle == 0) return false;
    int64_t nth = requests_;
    if (f.refuse_handle_band >= 0) {
        const int32_t index = band != nullptr ? band->index : 0;
        if (index != f.refuse_handle_band) return false;
        nth = band != nullptr ? band_request : requests_;
    }
    return nth == f.refuse_handle || (f.refuse_handles_after && nth > f.refuse_handle);
}

// Works in two locked steps with TakeMemory between them, which takes mutex_ itself and so must be
// called without it. Other threads may get in between, so events of different requests can be
// recorded out of number order.
VxHandle Host::NewHandle(uint64_t size) {
    Band* const band = t_call != nullptr ? t_call->band : nullptr;
    int64_t request;
    bool refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The number kept is the old value, so events count from 0 while RefusesRequest sees the
        // count from 1.
        request = requests_++;
        if (records_ != nullptr) {
            ++records_->handle_requests;
            records_->handle_request_sizes.push_back(size);
        }
        const int64_t band_request = band != nullptr ? ++band->handle_requests : 0;
        // A refused request still used up its number above, so later requests keep their place.
        refused = RefusesRequest(band, band_request) || size > faults().handle_size_limit;
    }
    void* memory = refused ? nullptr : TakeMemory(size);
    std::lock_guard<std::mutex> lock(mutex_);
    if (memory == nullptr) {
        if (records_ != nullptr) records_->handle_events.push_back({HandleEvent::kRefuse, request});
        return nullptr;
    }
    if (records_ != nullptr) records_->handle_events.push_back({HandleEvent::kRequest, request});
    // Each Block has its own heap allocation, so the handle, the address of its `memory` field,
    // holds as the vector grows. Blocks are kept after disposal, so no later handle reuses that
    // address and a stale one can be recognised.
    blocks_.push_back(std::unique_ptr<Block>(new Block{memory, size, true, request}));
    Block* block = blocks_.back().get();
    VxHandle handle = &block->memory;
    live_[handle] = block;
    live_bytes_ += size;
    if (live_bytes_ > peak_bytes_) peak_bytes_ = live_bytes_;
    return handle;
}

// Call with mutex_ held. The handle is compared as an address and not read through, so a wild
// value does no harm here. The linear search runs only after a miss in live_, to tell a disposed
// handle from a foreign one; a null handle counts as foreign.
Host::Block* Host::FindBlock(VxHandle handle, const char* what) {
    auto it = live_.find(handle);
    if (it != live_.end()) return it->second;
    for (auto& b : blocks_) {
        if (&b->memory == handle) {
            NoteFaultLocked(std::string(what) + " of a disposed handle");
            return nullptr;
        }
    }
    NoteFaultLocked(std::string(what) + " of a handle this host never made");
    return nullptr;
}

// No lock count is kept: locking again returns the same address, which holds until the handle is
// disposed.
void* Host::LockHandle(VxHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Block* block = FindBlock(handle, "lock");
    if (block == nullptr) return nullptr;
    if (records_ != nullptr)
        records_->handle_events.push_back({HandleEvent::kLock, block->request});
    return block->memory;
}

void Host::DisposeHandle(VxHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Block* block = FindBlock(handle, "dispose");
    if (block == nullptr) return;
    if (records_ != nullptr)
        records_->handle_events.push_back({HandleEvent::kDispose, block->request});
    live_.erase(handle);
    live_bytes_ -= block->size;
    block->live = false;
    // The cache key is the size last requested, which may be less than the block really holds: a
    // 1500-byte block reused for 1000 bytes returns as 1000. The key thus never promises more than
    // is there.
    const uint64_t size = block->size == 0 ? 1 : block->size;
    if (reuse_memory && cached_bytes_ + size <= kMaxCachedBytes) {
        cache_.emplace(size, block->memory);
        cached_bytes_ += size;
    } else {
        std::free(block->memory);
    }
    // The handle points at this field, so an effect that reads through it after disposal finds
    // null and not memory that may belong to another handle.
    block->memory = nullptr;
}

// Live handles are not touched; only disposed memory and the band scratch go.
void Host::ReleaseCachedMemory() {
    ReleaseBandScratch();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : cache_) std::free(entry.second);
    cache_.clear();
    cached_bytes_ = 0;
}

// Copies the area both worlds have in common from the top left corner; anything of the destination
// beyond it keeps its contents. An attempt is counted even when it then fails.
VxErr Host::CopyWorld(const EffectWorld* src, EffectWorld* dst, const VxRect* sr,
                      const VxRect* dr) {
    if (records_ != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++records_->world_copies;
    }
    if (faults().copy_world_error != 0) return faults().copy_world_error;
    if (src == nullptr || dst == nullptr || sr != nullptr || dr != nullptr) {
        NoteFault("copy world: only whole-world copies are supported");
        return ERR_BAD_CALLBACK_PARAM;
    }
    // The pixel size comes from the destination alone, so both worlds must have the same sample
    // format.
    const int64_t pixel_bytes = WorldPixelBytes(dst->flags);
    const int32_t w = dst->width < src->width ? dst->width : src->width;
    const int32_t h = dst->height < src->height ? dst->height : src->height;
    for (int32_t r = 0; r < h; ++r) {
        // The row is widened before the multiplication: at 262144 bytes a row, row 8192 starts at
        // byte 2147483648, past what 32 bits signed can hold.
        const uint8_t* s = static_cast<const uint8_t*>(src->data) + int64_t(r) * src->row_bytes;
        uint8_t* d = static_cast<uint8_t*>(dst->data) + int64_t(r) * dst->row_bytes;
        if (w > 0) std::memmove(d, s, static_cast<size_t>(w * pixel_bytes));
    }
    return ERR_NONE;
}

// On entry *token holds the address of the module's VxStringTable, on success a tagged slot. A
// refused open leaves the address there, unless the injected fault nulls it. The table is not
// copied, so it has to outlive its use through the token.
VxErr Host::StringOpen(uint64_t* token, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_ != nullptr) ++records_->string_opens;
    if (faults().string_open_error != 0) {
        if (faults().string_open_nulls_token) *token = 0;
        return faults().string_open_error;
    }
    if (code != VX_STRING_OPEN_CODE) return 2;
    const auto* table = reinterpret_cast<const VxStringTable*>(*token);
    if (table == nullptr || table->name == nullptr || table->entries == nullptr ||
        table->count < 1 || table->count > kMaxEntries)
        return 3;
    // Checks each entry but the last for a text with '='; StringFetch relies on this and does not
    // test strchr's result.
    for (uint64_t i = 0; i + 1 < table->count; ++i) {
        const VxStringEntry& e = table->entries[i];
        if (e.text == nullptr || std::strchr(e.text, '=') == nullptr) return 3;
    }
    if (!IsTerminator(table->entries[table->count - 1])) return 3;
    // Slots are not reused, so the token of a closed table cannot come to mean a newer one. The
    // third table opened gets slot 2 and the token 0x5658530000000002.
    tables_.push_back({table, true});
    *token = kTokenTag | (tables_.size() - 1);
    return ERR_NONE;
}

// Call with mutex_ held and use the result under the same lock, as a later open may move the
// vector's elements. Gives null for a wrong tag, an unknown slot or a closed table.
const Host::OpenTable* Host::FindTable(uint64_t token) {
    if ((token & kTokenTagMask) != kTokenTag) return nullptr;
    const uint64_t slot = token & ~kTokenTagMask;
    if (slot >= tables_.size() || !tables_[slot].open) return nullptr;
    return &tables_[slot];
}

const char* Host::StringFetch(uint64_t token, int32_t index, int32_t a, int32_t b) {
    std::lock_guard<std::mutex> lock(mutex_);
    const OpenTable* t = FindTable(token);
    if (t == nullptr) {
        NoteFaultLocked("string fetch with a token that is not open");
        return "";
    }
    // Noted as misuse, but the text is still returned.
    if (a != 0 || b != 0) NoteFaultLocked("string fetch with non-zero arguments");
    // The last entry is the terminator and cannot be fetched: with a count of 5, indexes 0 to 3
    // are valid.
    if (index < 0 || static_cast<uint64_t>(index) + 1 >= t->table->count) {
        NoteFaultLocked("string fetch of index " + std::to_string(index) + " out of range");
        return "";
    }
    // Returns what follows the first '=', so "key=a=b" gives "a=b". The pointer leads into the
    // module's own table.
    const char* text = std::strchr(t->table->entries[index].text, '=') + 1;
    if (records_ != nullptr) records_->fetched_texts.push_back(text);
    return text;
}

void Host::StringClose(uint64_t* token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_ != nullptr) ++records_->string_closes;
    const uint64_t slot = *token & ~kTokenTagMask;
    if (FindTable(*token) == nullptr) {
        // Closing the table's own address after a refused open is allowed.
        if ((*token & kTokenTagMask) == kTokenTag)
            NoteFaultLocked("string close of a token that is not open");
        // The caller's token is not changed by a close, so closing it a second time ends up here
        // and is noted.
        return;
    }
    tables_[slot].open = false;
}

// Name and version must both match; otherwise *suite is left as it was and the caller has only the
// error to go by.
VxErr Host::AcquireSuite(const char* name, int32_t version, const void** suite) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_ != nullptr) ++records_->suite_acquires;
    if (!faults().no_cpu_suite && std::strcmp(name, VX_CPU_DATA_SUITE_NAME) == 0 &&
        version == VX_CPU_DATA_SUITE_VERSION) {
        *suite = &kCpuSuite;
        return ERR_NONE;
    }
    return ERR_BAD_CALLBACK_PARAM;
}

VxErr Host::ReleaseSuite(const char* name, int32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_ != nullptr) ++records_->suite_releases;
    (void)name;
    (void)version;
    return ERR_NONE;
}

// Under kProcessor the byte is 1 only if vector_permitted is set and the processor has SSE2; a 0
// still comes with ERR_NONE, as "no" is an answer and not a failure.
VxErr Host::VectorUnits(uint8_t* permitted) {
    if (records_ != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++records_->cpu_queries;
    }
    switch (faults().cpu) {
        case CpuAnswer::kProcessor:
            *permitted = vector_permitted && ProcessorHasSse2() ? 1 : 0;
            return ERR_NONE;
        case CpuAnswer::kYes: *permitted = 1; return ERR_NONE;
        case CpuAnswer::kNo: *permitted = 0; return ERR_NONE;
        case CpuAnswer::kFail: *permitted = 1; return faults().cpu_error;
    }
    return ERR_NONE;
}

// Gives the host's side the outcome of VectorUnits without counting a query. Keep the two in step:
// kFail is false here although its byte is 1, because its result is meant to be an error.
bool Host::PermitsVector() const {
    switch (faults().cpu) {
        case CpuAnswer::kProcessor: return vector_permitted && ProcessorHasSse2();
        case CpuAnswer::kYes: return true;
        case CpuAnswer::kNo:
        case CpuAnswer::kFail: return false;
    }
    return false;
}

}  // namespace vxhost
