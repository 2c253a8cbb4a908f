// Our own host: plays the host application's side of the effect interface
// for the command-line tools and the Python package. Every callback is real
// (handles own their memory, the string service reads the module's table).
// The recording, fault-injecting layer the tests use is RecordingHost
// (vxhost/recording_host.h): it records what the effect did through the
// callbacks and can make each of them fail, so that tests can walk each
// failure path of the effect; this runtime host keeps no records.
//
// A command's callbacks find the host (and, in a band of a threaded render,
// the band) that sent it through the sending thread's own context; outside
// any command they reach the process's only host. Every callback is safe to
// call from several threads at once: the memory manager, the records and the
// string service sit under one lock. A host sends one command at a time from
// the caller's thread, except that a threaded render (RenderParams::threads)
// sends one render command per band, several at once: on the caller's thread
// and on threads the host keeps for its threaded renders until it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effect/boundary/vx_effect.h"
#include "effect/boundary/vx_precision.h"
#include "effect/boundary/vx_strings.h"
#include "vxhost/module.h"
#include "vxhost/progress_lock.h"

namespace vxhost {

// What the CPU-data suite's vector query answers.
enum class CpuAnswer {
    kProcessor,  // yes when the processor has SSE2, result 0
    kYes,        // byte 1, result 0
    kNo,         // byte 0, result 0
    kFail,       // byte 1 but a non-zero result: the effect must not use it
};

// Fault injection (RecordingHost, or AttachFaults). Counts are 1-based; 0
// means never. Handle requests are counted from the start of each render.
struct Faults {
    int64_t refuse_handle = 0;                        // refuse the n-th new-handle request
    bool refuse_handles_after = false;                // ... and every request after it
    int32_t refuse_handle_band = -1;                  // count only this band's requests (0: the
                                                      // first band, or the one render command)
    uint64_t handle_size_limit = uint64_t(16) << 30;  // refuse any larger request
    int fail_param = 0;                               // fail the n-th add-parameter call
    VxErr param_error = 1201;
    int64_t stop_after_row = -1;  // progress answers stop for this row (of
                                  // the whole frame in a threaded render)
    VxErr stop_code = 1313;
    VxErr string_open_error = 0;            // the string service refuses to open
    bool string_open_nulls_token = false;   // ... and leaves a null token
    bool no_basic_suite = false;            // InData carries no basic suite
    bool no_cpu_suite = false;              // the basic suite has no CPU-data suite
    CpuAnswer cpu = CpuAnswer::kProcessor;  // kProcessor: the host's own answer
    VxErr cpu_error = 1414;                 // result of a failing vector query
    VxErr copy_world_error = 0;
};

// Bytes of one pixel of a world with these flags: 4 for 8-bit, 8 for the
// deep and the full 16-bit formats, 16 for float (host/vx_precision.h).
constexpr int64_t WorldPixelBytes(int32_t flags) {
    return (flags & WORLD_FLAG_FLOAT)                        ? 16
           : (flags & (WORLD_FLAG_DEEP | WORLD_FLAG_FULL16)) ? 8
                                                             : 4;
}

// Whether a world holds one of the full-precision formats, which render
// through the extended command.
constexpr bool IsPreciseWorld(int32_t flags) {
    return (flags & (WORLD_FLAG_FULL16 | WORLD_FLAG_FLOAT)) != 0;
}

// What a module answers when a full-precision frame's render command was
// not taken (a module without the extension, or a format it lacks).
constexpr VxErr kFormatRefused = ERR_BAD_CALLBACK_PARAM;

struct RenderParams {
    int32_t radius = 1;
    int32_t threshold = 0;  // raw 16.16, 0..65536
    bool alpha = false;
    VxRatio downsample_x = {1, 1};
    VxRatio downsample_y = {1, 1};
    // Threads for the render: 1 sends one render command for the whole frame;
    // more split the frame into horizontal bands, one command per band, which
    // that many threads take from a queue.
    int32_t threads = 1;
};

// How a threaded render split the frame. Band b renders output rows
// first_row .. first_row + rows - 1 on an input view of rows view_top ..
// view_top + view_rows - 1 (its rows and the halo its windows reach), and
// likewise columns first_col .. and view_left ..: a horizontal band spans
// every column, a strip (a band of columns) every row.
struct BandReport {
    int32_t first_row;
    int32_t rows;
    int32_t view_top;
    int32_t view_rows;
    int64_t handle_requests;  // new-handle requests the band's command made
    VxErr result;
    int32_t first_col;
    int32_t cols;
    int32_t view_left;
    int32_t view_cols;
};

// What the last Render did: how many bands on how many threads, and its wall
// time (the render commands, the band threads and the copy of the bands'
// rows into the output).
struct RenderReport {
    int32_t bands = 0;
    int32_t threads = 0;
    double wall_ms = 0;
    std::vector<BandReport> band_list;  // one entry per band; empty for one command
};

// The smallest band worth a command of its own, and how finely a frame is
// queued. A band's command renders its halo rows as well as its own, so a
// band holds at least `min_rows` rows, at least `min_pixels` pixels and, when
// `cover_halo`, at least as many rows as its halo (whose rows every band
// renders again). The threads take bands from a queue in order; with
// `bands_per_thread` above 1, a frame that fills one band a thread is split
// further, into up to that many bands a thread and always a whole number a
// thread, so that a thread whose bands render faster takes more of them, as
// long as each band still holds `rows_per_halo` times its halo (equal bands
// in a queue: on the 2160p photograph their halos cost more than the balance
// they bought). A host renders with tapering bands instead (TaperedBands).
struct BandLimits {
    int32_t min_rows = 8;
    int64_t min_pixels = int64_t(1) << 16;
    bool cover_halo = true;
    int32_t bands_per_thread = 1;
    int32_t rows_per_halo = 16;
    // From this halo on (`deep_strip_halo` for 16-bit frames), a frame wider
    // than tall is split into strips of columns rather than bands of rows:
    // its halos then repeat fewer pixels, and the large windows' kernels,
    // whose working set and start-up grow with a view's width, work on
    // narrow views. Below it the small windows' kernels run faster on wide
    // views (measured on the 2160p photograph: 8-bit strips pay from radius
    // 4 on, 16-bit ones from radius 11). 0: never.
    int32_t strip_halo = 6;
    int32_t deep_strip_halo = 12;
    // Above 0, with `bands_per_thread` 1, a frame that fills one band a
    // thread and at least two this deep (this many times the halo) is split
    // into tapering bands, in rounds of one band a thread: each band of a
    // round holds half a thread's share of the rows left, down to this many
    // times the halo, so that the last, small bands even out threads that
    // ran slower or met slower rows. 0: one equal band a thread.
    int32_t taper_rows_per_halo = 0;
};

// The limits a host renders with unless told otherwise: tapering bands, each
// at least 24 halos deep (measured on the 2160p photograph at 6 threads:
// 1.1x-1.6x the frame rate of one equal band a thread at radii 2 to 5; 16
// halos cost the 16-bit radius 10 bands more than they gained).
constexpr BandLimits TaperedBands() {
    BandLimits limits;
    limits.taper_rows_per_halo = 24;
    return limits;
}

// The bands a frame of this size is split into for `threads` threads, with a
// halo of `halo` rows above and below each band (clipped at the frame's
// edges), in equal shares to one row: none below the limits, so a small
// frame renders as one band. Handle counts and results are left 0.
std::vector<BandReport> PlanBands(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                  const BandLimits& limits = BandLimits{});

// The same split made across the columns: strips of columns, each spanning
// every row, with a halo of `halo` columns left and right (the limits' rows
// are then columns).
std::vector<BandReport> PlanStrips(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                   const BandLimits& limits = BandLimits{});

// What a threaded render splits the frame into: strips where the limits'
// strip halo for the frame's depth says so, otherwise bands.
std::vector<BandReport> PlanFrame(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                  const BandLimits& limits = BandLimits{}, bool deep = false);

struct RenderParams;
// The bands Host::Render splits a width x height frame into for these
// parameters: empty when it sends one command (one thread, a degenerate
// radius, rows too wide for a band's scratch), else PlanFrame's. The
// output world's flags say its sample format.
std::vector<BandReport> PlanRender(const RenderParams& params, int32_t width, int32_t height,
                                   int32_t world_flags, const BandLimits& limits);

// A frame a render takes band by band instead of as whole input and output
// worlds (Host::RenderStream): the host asks for each band's input rows, its
// own and its halo, just before the band renders, and hands over the band's
// own finished rows just after, so that a caller keeping its frames in
// another form (the Python package's numpy arrays) converts every band while
// its rows are still in the cache and never holds either whole frame in the
// host's form. With several threads the calls come from the render's
// threads, several at once for different bands.
class BandStream {
public:
    virtual ~BandStream() = default;
    // Writes frame rows top .. top + rows.height - 1 into `rows`: a world of
    // the frame's width and depth, its rows packed.
    virtual void Fill(int32_t top, const EffectWorld& rows) = 0;
    // Takes frame rows first .. first + rows.height - 1 as rendered.
    virtual void Take(int32_t first, const EffectWorld& rows) = 0;
};

// Where a tiled render (Host::RenderTiles) hands each tile's own pixels as
// soon as the tile has rendered. With several threads the calls come from
// the render's threads, several at once for different tiles.
class TileSink {
public:
    virtual ~TileSink() = default;
    // Takes tile `index` of the plan as rendered: `own` spans the tile's own
    // rows and columns (its row_bytes those of the tile's view).
    virtual void Take(size_t index, const EffectWorld& own) = 0;
};

// The bands a streamed render splits a frame of `height` rows into: bands
// of `band_rows` own rows (the last one the rest), each with a halo of
// `halo` rows above and below clipped at the frame's edges; one band of the
// whole frame when the halo is degenerate (-1) or band_rows < 1.
std::vector<BandReport> PlanStream(int32_t width, int32_t height, int32_t halo, int32_t band_rows);

// The rows above and below a band that its windows can reach, for these
// parameters: the effective radius plus one (the 3 x 3 kernel reaches one
// row at any downsample), or -1 when the radius is degenerate (negative or
// not finite) and the frame must render as one command.
int32_t BandHalo(const RenderParams& params);

// The CPUs this process may run on (its affinity mask), at least 1.
int32_t UsableCpus();

// One handle operation, naming the handle by the order it was requested in
// (0 for the first request since the render began; refused requests count too).
struct HandleEvent {
    enum Kind { kRequest, kRefuse, kLock, kDispose } kind;
    int64_t handle;
    bool operator==(const HandleEvent& o) const { return kind == o.kind && handle == o.handle; }
};

struct ProgressCall {
    int32_t current;
    int32_t total;
};

// What the effect did through the callbacks, as a recording host keeps it.
struct HostRecords {
    std::vector<int32_t> registered_indexes;   // the index each registration was added at
    std::vector<ProgressCall> progress_calls;  // of the last render (and commands since)
    std::vector<std::string> faults_seen;      // misuse: double dispose, foreign handle, ...
    int64_t handle_requests = 0;
    int string_opens = 0;
    int string_closes = 0;
    int suite_acquires = 0;
    int suite_releases = 0;
    int cpu_queries = 0;
    int world_copies = 0;
    std::vector<uint64_t> handle_request_sizes;
    std::vector<HandleEvent> handle_events;  // requests, locks and disposals in order
    std::vector<const char*> fetched_texts;  // every text the string service returned
    // Everything but faults_seen, which lasts until ClearRecords.
    void ClearForRender();
};

class Host {
public:
    explicit Host(const Module& module);
    ~Host();
    Host(const Host&) = delete;
    // (Several hosts may live in one process, each sending its commands from
    // its own thread.)
    Host& operator=(const Host&) = delete;

    // Sends one command as it stands, touching nothing else.
    VxErr Call(int32_t command, ParamDef* params[] = nullptr, EffectWorld* output = nullptr);

    // The commands as a host sends them: each clears the message buffer and
    // the out flags first.
    VxErr GlobalSetup();
    VxErr ParamsSetup();
    VxErr About();
    VxErr GlobalSetdown();
    // With params.threads > 1 and a frame large enough for several bands, the
    // bands' commands run at once; the frame succeeds only if every band does,
    // and otherwise the first failure (or the stop code of a cancel) is
    // returned and, with untouched_on_failure, the output is left untouched. Progress then counts the rows
    // of every band's view, halos included, as one frame.
    VxErr Render(const RenderParams& params, const EffectWorld& input, EffectWorld* output);
    // The same render of a width x height frame (16-bit when `deep`) taken
    // from and given back to `stream` in bands of `band_rows` rows
    // (PlanStream with BandHalo's halo), each sent as its own command, on
    // params.threads threads that take the bands in order. The output is the
    // single command's bit for bit. Progress counts the rows of every band's
    // view as one frame. On a failure or a cancel no further band is filled
    // or sent and the first failure (or the stop code) is returned; bands
    // that finished before it have been taken, so the caller drops what it
    // took. The host keeps two views' worth of rows a thread, not a frame.
    // `precise_flags`, when not 0, is the frame's full-precision format
    // (WORLD_FLAG_FULL16 or WORLD_FLAG_FLOAT): its bands go as CMD_EXT_RENDER
    // and `deep` is not read.
    VxErr RenderStream(const RenderParams& params, int32_t width, int32_t height, bool deep,
                       BandStream& stream, int32_t band_rows, int32_t precise_flags = 0);
    // The same render of `input` cut into the tiles of `plan` (BandReports
    // whose own and view rows and columns lie in the input: PlanInPlaceTiles'
    // or PlanFrame's), each sent as its own command on a view of the input,
    // exactly as the band renderer sends it, on params.threads threads that
    // take the tiles in the plan's order. Each tile renders into a thread's
    // own view of scratch and its own pixels go to `sink` at once, so that
    // threads never wait for each other between tiles. Progress counts the
    // rows of every tile's view as one frame. On a failure or a cancel no
    // further tile is sent and the first failure (or the stop code) is
    // returned. The input must not change under a tile that has not yet
    // rendered: the sink writes a tile's pixels over the input only where
    // no tile still to render reads them.
    VxErr RenderTiles(const RenderParams& params, const EffectWorld& input,
                      const std::vector<BandReport>& plan, TileSink& sink);
    // Makes ready, on the render's threads, the scratch RenderTiles takes
    // for this plan (`pixel_bytes` a pixel): its pages touched now.
    void PrepareTiles(const RenderParams& params, const std::vector<BandReport>& plan,
                      int64_t pixel_bytes);
    const RenderReport& last_render() const { return last_render_; }
    // The full-precision formats the module renders (VX_EXT_FORMAT_* bits),
    // asked through CMD_EXT_FORMATS: 0 for a module without the extension.
    // A frame in one of them (its worlds' flags WORLD_FLAG_FULL16 or
    // WORLD_FLAG_FLOAT, input and output alike) goes through Render, whole
    // or in bands, as CMD_EXT_RENDER; a module that does not take it makes
    // Render return kFormatRefused.
    uint32_t ExtendedFormats();
    // Starts the threads a threaded render of `threads` threads sends its
    // bands from, so that their start overlaps the caller's other work (a
    // frame being read) instead of the first render. Sends no command.
    void StartThreads(int32_t threads);
    // Makes ready, on those threads, the band scratch that Render(params, ..)
    // of a width x height frame (16-bit when `deep`) will render into: its
    // memory is taken and its pages touched now, outside the render. Sends
    // no command and records nothing; the render is the same without it.
    void PrepareRender(const RenderParams& params, int32_t width, int32_t height, bool deep);
    // The same for RenderStream(params, width, height, deep, .., band_rows):
    // its views' scratch taken and its pages touched on the render threads.
    void PrepareStream(const RenderParams& params, int32_t width, int32_t height, bool deep,
                       int32_t band_rows, int32_t precise_flags = 0);
    // Frees the band scratch kept for the next frame, for a caller that
    // renders none: what it does next does not hold it too. A later render
    // takes it afresh.
    void ReleaseScratch() { ReleaseBandScratch(); }
    BandLimits band_limits = TaperedBands();
    // Whether a threaded render that fails leaves the output untouched. That
    // needs a frame's worth of scratch that every band renders into, copied
    // out once all have succeeded. Off, each band's rows go to the output as
    // soon as the band has rendered, from a thread's own band of scratch
    // still in the cache: less memory and memory traffic, for callers that
    // drop the output of a failed frame anyway.
    bool untouched_on_failure = true;

    // The records passed with every command.
    InData in{};
    OutData out{};
    // Whether the CPU-data suite permits the vectorised kernels (where the
    // processor has them).
    bool vector_permitted = true;
    // What the vector query answers now: whether the effect may use them.
    bool PermitsVector() const;

    // Called on every progress report; a non-zero answer asks the effect to stop.
    std::function<VxErr(int32_t current, int32_t total)> on_progress;
    // For a caller with no progress to show, only a stop to notice (a signal,
    // a cancel flag): asked at every report in place of on_progress, and from
    // any band's thread at once, with no lock. True stops the frame with
    // stop_poll_code. A threaded render's reports then take no turns: on many
    // threads they come a microsecond apart, and handing a lock from band to
    // band for each of them held the render to one core's pace. A stop seen
    // this way lands at the next report of each band, which for a stop from
    // outside the render is as exact as it can be. Ignored while on_progress
    // is set.
    std::function<bool()> stop_poll;
    VxErr stop_poll_code = ERR_NONE;

    // What the effect registered in its last parameter setup, in order.
    std::vector<ParamDef> registered;

    // The first misuse of the host (double dispose, foreign handle, ...)
    // since the last render began, or "".
    std::string misuse() const;

    // Injects `faults` (owned by the caller, who keeps them alive; null:
    // none) into every callback from now on: for tests of the refusal paths.
    void AttachFaults(const Faults* faults) { faults_ = faults; }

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

    const Module& module() const { return module_; }

    // Notes a misuse of the host, from any thread.
    void NoteFault(const std::string& fault);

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

    // The host of the command the calling thread is in, else the process's
    // only host.
    static Host* Active();

    // The context a thread's callbacks run in: the host, and the band when
    // the command is one band of a threaded render (null otherwise).
    struct Band;
    struct CallContext {
        Host* host;
        Band* band;
    };

protected:
    // The recording layer's records, filled from now on (null: none).
    void AttachRecords(HostRecords* records) { records_ = records; }
    // Restarts the numbering of handle requests, as a render does.
    void RestartRequests();

private:
    const Faults& faults() const;
    void StartRecording();                           // at the start of a render
    void NoteFaultLocked(const std::string& fault);  // with mutex_ held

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
    bool RefusesRequest(const Band* band, int64_t band_request) const;
    VxErr Send(CallContext& context, InData* in, OutData* out, int32_t command, ParamDef* params[],
               EffectWorld* output, void* extra = nullptr);
    // CMD_RENDER, or CMD_EXT_RENDER for a full-precision output world.
    VxErr SendRender(CallContext& context, InData* in, OutData* out, ParamDef* params[],
                     EffectWorld* output);
    class BandPool;
    VxErr RenderBands(const EffectWorld& input, EffectWorld* output, int32_t threads);
    void ReleaseBandScratch();
    uint64_t ScratchBytes(const std::vector<BandReport>& plan, int64_t pixel_bytes,
                          int32_t threads) const;
    void SetRenderParams(const RenderParams& params, const EffectWorld& input);
    void StartBand(Band& band, int32_t index);
    uint8_t* BandScratch(uint64_t bytes);
    // Takes `bytes` of band scratch and touches its pages on `workers` threads.
    void TouchScratch(uint64_t bytes, int64_t workers);
    VxErr RenderBand(Band& band);
    VxErr BandProgress();
    void StartFrame(int64_t rows_total);
    void RecordFrameCall(int64_t current);
    void GatherBands(size_t count, int helpers);
    void StopFrame(VxErr code);

    const Module& module_;
    const Faults* faults_ = nullptr;
    HostRecords* records_ = nullptr;
    int64_t requests_ = 0;  // handle requests since the render began
    std::string misuse_;    // the first misuse since the render began
    VxCallbacks callbacks_{};
    VxBasicSuite basic_suite_{};
    std::vector<std::unique_ptr<Block>> blocks_;  // kept until the host ends
    std::map<VxHandle, Block*> live_;
    std::multimap<uint64_t, void*> cache_;  // freed memory by size
    uint64_t cached_bytes_ = 0;
    uint64_t live_bytes_ = 0;
    uint64_t peak_bytes_ = 0;
    std::vector<OpenTable> tables_;
    std::vector<ParamDef> render_params_;
    RenderReport last_render_;
    // Guards the memory manager, the records and the string service.
    mutable std::mutex mutex_;
    // Serialises on_progress and the frame's progress count in a threaded render.
    ProgressLock progress_mutex_;
    std::vector<std::unique_ptr<Band>> bands_;
    std::unique_ptr<BandPool> pool_;
    // The bands' views render into this, kept for the next frame.
    std::unique_ptr<uint8_t[]> scratch_;
    uint64_t scratch_bytes_ = 0;
    // Rows reported so far in a threaded render, and each report's record,
    // gathered into progress_calls when the frame ends.
    std::atomic<int64_t> frame_rows_done_{0};
    int64_t frame_rows_total_ = 0;
    std::vector<ProgressCall> frame_calls_;
    std::vector<ProgressCall> frame_extra_calls_;  // reports past the frame's rows
    std::atomic<VxErr> frame_stop_{ERR_NONE};      // non-zero: every band stops with it
};

// Whether this processor can run the effect's SSE2 kernels (the one probe,
// velliq::ProcessorHasSse2, asked for the host's answer).
bool ProcessorHasSse2();

}  // namespace vxhost
