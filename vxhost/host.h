// Our own host: plays the host application's side of the effect interface
// for tests and command-line tools. Every callback is real (handles own their
// memory, the string service reads the module's table) and every one can be
// told to fail, so that tests can walk each failure path of the effect.
//
// One Host is active in a process at a time (the callbacks that carry no
// effect reference find it through a process-wide pointer), and it sends one
// command at a time. The effect's 16-bit kernels count into process-wide
// static storage, so two 16-bit renders must never run at once in one
// process: tools scale out with processes, never threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/vx_effect.h"
#include "host/vx_strings.h"
#include "vxhost/module.h"

namespace vxhost {

// What the CPU-data suite's vector query answers.
enum class CpuAnswer {
    kProcessor,  // yes when the processor has SSE2, result 0
    kYes,        // byte 1, result 0
    kNo,         // byte 0, result 0
    kFail,       // byte 1 but a non-zero result: the effect must not use it
};

// Fault injection. Counts are 1-based; 0 means never.
struct Faults {
    int64_t refuse_handle = 0;          // refuse the n-th new-handle request
    bool refuse_handles_after = false;  // ... and every request after it
    uint64_t handle_size_limit = uint64_t(16) << 30;  // refuse any larger request
    int fail_param = 0;                 // fail the n-th add-parameter call
    VxErr param_error = 1201;
    int64_t stop_after_row = -1;        // progress answers stop for this row
    VxErr stop_code = 1313;
    VxErr string_open_error = 0;        // the string service refuses to open
    bool string_open_nulls_token = false;  // ... and leaves a null token
    bool no_basic_suite = false;        // InData carries no basic suite
    bool no_cpu_suite = false;          // the basic suite has no CPU-data suite
    CpuAnswer cpu = CpuAnswer::kProcessor;
    VxErr cpu_error = 1414;             // result of a failing vector query
    VxErr copy_world_error = 0;
};

struct RenderParams {
    int32_t radius = 1;
    int32_t threshold = 0;  // raw 16.16, 0..65536
    bool alpha = false;
    VxRatio downsample_x = {1, 1};
    VxRatio downsample_y = {1, 1};
};

// One handle operation, naming the handle by the order it was requested in
// (0 for the first request since ClearRecords; refused requests count too).
struct HandleEvent {
    enum Kind { kRequest, kRefuse, kLock, kDispose } kind;
    int64_t handle;
    bool operator==(const HandleEvent& o) const { return kind == o.kind && handle == o.handle; }
};

struct ProgressCall {
    int32_t current;
    int32_t total;
};

class Host {
public:
    explicit Host(const Module& module);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Sends one command as it stands, touching nothing else.
    VxErr Call(int32_t command, ParamDef* params[] = nullptr, EffectWorld* output = nullptr);

    // The commands as a host sends them: each clears the message buffer and
    // the out flags first.
    VxErr GlobalSetup();
    VxErr ParamsSetup();
    VxErr About();
    VxErr GlobalSetdown();
    VxErr Render(const RenderParams& params, const EffectWorld& input, EffectWorld* output);

    // The records passed with every command.
    InData in{};
    OutData out{};
    Faults faults;

    // Called on every progress report; a non-zero answer asks the effect to stop.
    std::function<VxErr(int32_t current, int32_t total)> on_progress;

    // What the effect did through the callbacks.
    std::vector<ParamDef> registered;          // successful registrations, in order
    std::vector<int32_t> registered_indexes;   // the index each was added at
    std::vector<ProgressCall> progress_calls;
    std::vector<std::string> faults_seen;      // misuse: double dispose, foreign handle, ...
    int64_t handle_requests = 0;
    int string_opens = 0;
    int string_closes = 0;
    int suite_acquires = 0;
    int suite_releases = 0;
    int cpu_queries = 0;
    int world_copies = 0;
    std::vector<uint64_t> handle_request_sizes;
    std::vector<HandleEvent> handle_events;     // requests, locks and disposals in order
    std::vector<const char*> fetched_texts;     // every text the string service returned

    size_t live_handles() const { return live_.size(); }
    uint64_t live_bytes() const { return live_bytes_; }
    uint64_t peak_bytes() const { return peak_bytes_; }
    void ResetPeak() { peak_bytes_ = live_bytes_; }
    // Whether freed handle memory is kept for later requests, as a host's
    // memory manager does (on by default), and whether fresh or reused memory
    // is filled with a pattern first so that nothing relies on its contents.
    bool reuse_memory = true;
    bool poison_memory = true;
    void ReleaseCachedMemory();

    // Clears the records of what the effect did (not the live handles).
    void ClearRecords();

    const Module& module() const { return module_; }

    // --- Callback implementations (public for the C trampolines) ---
    VxErr AddParam(int32_t index, const ParamDef* def);
    VxErr Progress(int32_t current, int32_t total);
    VxHandle NewHandle(uint64_t size);
    void* LockHandle(VxHandle handle);
    void DisposeHandle(VxHandle handle);
    VxErr CopyWorld(const EffectWorld* src, EffectWorld* dst, const VxRect* sr, const VxRect* dr);
    VxErr StringOpen(uint64_t* token, int32_t code);
    const char* StringFetch(uint64_t token, int32_t index, int32_t a, int32_t b);
    void StringClose(uint64_t* token);
    VxErr AcquireSuite(const char* name, int32_t version, const void** suite);
    VxErr ReleaseSuite(const char* name, int32_t version);
    VxErr VectorUnits(uint8_t* permitted);

    static Host* Active();

private:
    struct Block {
        void* memory;  // first word: the handle points here
        uint64_t size;
        bool live;
        int64_t request;  // its place in handle_events' numbering
    };
    struct OpenTable {
        const VxStringTable* table;
        bool open;
    };
    Block* FindBlock(VxHandle handle, const char* what);
    void* TakeMemory(uint64_t size);
    const OpenTable* FindTable(uint64_t token);

    const Module& module_;
    VxCallbacks callbacks_{};
    VxBasicSuite basic_suite_{};
    std::vector<std::unique_ptr<Block>> blocks_;  // kept until the host ends
    std::map<VxHandle, Block*> live_;
    std::multimap<uint64_t, void*> cache_;        // freed memory by size
    uint64_t cached_bytes_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t peak_bytes_ = 0;
    std::vector<OpenTable> tables_;
    std::vector<ParamDef> render_params_;
};

// Whether this processor can run the effect's SSE2 kernels.
bool ProcessorHasSse2();

}  // namespace vxhost
