// Render speed of every kernel, driven through EffectMain on our host, on
// video-sized frames of a photograph and of uniform noise (float frames: the
// photograph, and the photograph with grain, FRAME "grain").
//
// Case names read KERNEL/SIZE/FRAME/rRADIUS, e.g. MedianRGB/2160p/photo/r5 (the
// label names the method of the plan, effect/kernels/plan.h),
// so that --benchmark_filter='MedianRGB/1080p' picks one kernel at one size.
// A kernel that serves a host whether or not it permits vector code (the
// radius-one and 16-bit kernels) runs both ways; the run on a host that
// permits it carries a last part /vector, e.g. MedianDeepRGB/2160p/photo/r1/vector.
// Each case reports:
//   Mpix/s        steady state: the host hands freed handle memory back, as a
//                 host's memory manager does, so no page is touched first;
//   first_Mpix/s  the first render on a fresh host, whose handles come from
//                 fresh pages (one render, so it is noisier);
//   peak_MiB      the most handle memory the render held at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bench/bench_frames.h"
#include "effect/shell/dispatch.h"
#include "vxhost/recording_host.h"
#include "vxhost/locate.h"
#include "vxhost/module.h"
#include "vxhost/world.h"

namespace velliq_bench {
namespace {

// kGrain: float frames only, the photograph with a little noise added, so
// that each channel holds millions of distinct values as a render does
// (the float photograph holds the 65,536 levels of a 16-bit file).
enum class Content { kPhoto, kNoise, kGrain };

struct FrameSize {
    const char* name;
    int32_t width;
    int32_t height;
};

constexpr FrameSize kSizes[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
constexpr int32_t kRadii[] = {1, 2, 3, 4, 5, 6, 7, 10, 25, 50, 100, 255};

struct Case {
    FrameSize size;
    Content content;
    bool deep;
    bool alpha;
    bool vector;
    int32_t radius;
    int32_t threads = 1;           // more: the band renderer, one command per band
    int32_t bands_per_thread = 1;  // more: the band renderer queues more, smaller bands
    bool equal_bands = false;      // one equal band a thread instead of the host's tapering bands
    // A full-precision frame (kFull16 or kFloat) instead of the host's 8-bit
    // or deep world; photographs only.
    vxhost::Format precise = vxhost::Format::k8;
    bool full_precision() const {
        return precise == vxhost::Format::kFull16 || precise == vxhost::Format::kFloat;
    }
    velliq::KernelId kernel() const {
        if (full_precision())
            return velliq::ChoosePreciseKernel(alpha, radius, precise == vxhost::Format::kFloat);
        return velliq::ChooseKernel(alpha, radius, deep, vector);
    }
};

vxhost::Module* g_module = nullptr;
RgbImage g_photo;
std::string g_photo_error;

// Input frames and output worlds are made once and shared by the cases.
const vxhost::World& Input(const Case& c) {
    if (c.full_precision()) {
        static std::map<std::tuple<int32_t, int32_t, vxhost::Format, Content>,
                        std::unique_ptr<vxhost::World>>
            precise;
        auto& slot = precise[{c.size.width, c.size.height, c.precise, c.content}];
        if (!slot)
            slot.reset(new vxhost::World(
                c.content == Content::kGrain
                    ? GrainWorldFloat(g_photo, c.size.width, c.size.height, 20240601u)
                    : PhotoWorldPrecise(g_photo, c.size.width, c.size.height, c.precise)));
        return *slot;
    }
    static std::map<std::tuple<int32_t, int32_t, Content, bool>, std::unique_ptr<vxhost::World>>
        frames;
    auto& slot = frames[{c.size.width, c.size.height, c.content, c.deep}];
    if (!slot) {
        slot.reset(
            new vxhost::World(c.content == Content::kPhoto
                                  ? PhotoWorld(g_photo, c.size.width, c.size.height, c.deep)
                                  : NoiseWorld(c.size.width, c.size.height, c.deep, 20240601u)));
    }
    return *slot;
}

vxhost::World& Output(const Case& c) {
    if (c.full_precision()) {
        static std::map<std::tuple<int32_t, int32_t, vxhost::Format>,
                        std::unique_ptr<vxhost::World>>
            precise;
        auto& slot = precise[{c.size.width, c.size.height, c.precise}];
        if (!slot) slot.reset(new vxhost::World(c.size.width, c.size.height, c.precise));
        return *slot;
    }
    static std::map<std::tuple<int32_t, int32_t, bool>, std::unique_ptr<vxhost::World>> worlds;
    auto& slot = worlds[{c.size.width, c.size.height, c.deep}];
    if (!slot) slot.reset(new vxhost::World(c.size.width, c.size.height, c.deep));
    return *slot;
}

bool IsVectorKernel(velliq::KernelId id) {
    return id == velliq::KernelId::kMedianRGBAVector || id == velliq::KernelId::kMedianRGBVector;
}

void RunCase(benchmark::State& state, const Case& c) {
    if (c.content != Content::kNoise && !g_photo_error.empty()) {
        state.SkipWithError(g_photo_error.c_str());
        return;
    }
    const vxhost::World& input = Input(c);
    vxhost::World& output = Output(c);

    vxhost::RecordingHost host(*g_module);
    host.poison_memory = false;
    // As velliq-render and the Python module render: they drop a failed frame.
    host.untouched_on_failure = false;
    host.band_limits.bands_per_thread = c.bands_per_thread;
    if (c.equal_bands) host.band_limits.taper_rows_per_halo = 0;
    host.faults.cpu = c.vector ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo;
    if (host.GlobalSetup() != ERR_NONE || host.ParamsSetup() != ERR_NONE) {
        state.SkipWithError("global or parameter setup failed");
        return;
    }
    vxhost::RenderParams params;
    params.radius = c.radius;
    params.alpha = c.alpha;
    params.threads = c.threads;
    const double mpix = double(c.size.width) * c.size.height / 1e6;

    // The first render: every handle is fresh memory.
    host.ClearRecords();
    host.ResetPeak();
    const uint64_t baseline = host.live_bytes();
    const auto start = std::chrono::steady_clock::now();
    VxErr err = host.Render(params, input.world(), &output.world());
    const double first_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t peak = host.peak_bytes() - baseline;
    if (err != ERR_NONE) {
        state.SkipWithError(("render returned " + std::to_string(err)).c_str());
        return;
    }
    if (IsVectorKernel(c.kernel())) {
        // The vector kernels are the only ones that ask for a transposed copy,
        // of W x rows pixels for the frame or for one band of it, W the
        // frame's width or a strip's (row tables are 8 bytes a row): without
        // it the permission was not honoured.
        std::vector<uint64_t> widths = {uint64_t(c.size.width)};
        for (const vxhost::BandReport& b : host.last_render().band_list)
            widths.push_back(uint64_t(b.view_cols));
        bool transposed = false;
        for (uint64_t size : host.handle_request_sizes)
            for (uint64_t width : widths)
                transposed |= size % (width * 4) == 0 && size / (width * 4) > 2;
        if (!transposed) {
            state.SkipWithError("the vector kernel did not run");
            return;
        }
    }

    // Wall-clock time of the renders alone: the rate must not depend on how
    // the process's CPU time books page faults.
    double steady_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        err = host.Render(params, input.world(), &output.world());
        steady_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (err != ERR_NONE) {
            state.SkipWithError(("render returned " + std::to_string(err)).c_str());
            break;
        }
        host.ClearRecords();  // progress records grow by one per row
    }
    benchmark::ClobberMemory();

    state.counters["Mpix/s"] = benchmark::Counter(mpix * double(state.iterations()) / steady_s);
    state.counters["first_Mpix/s"] = benchmark::Counter(mpix / first_s);
    state.counters["first_ms"] = benchmark::Counter(first_s * 1e3);
    state.counters["peak_MiB"] = benchmark::Counter(double(peak) / (1024.0 * 1024.0));
    if (c.threads > 1) {
        state.counters["bands"] = benchmark::Counter(host.last_render().bands);
        state.counters["threads"] = benchmark::Counter(host.last_render().threads);
    }
    // The method of the plan on a frame of this size (plan.h).
    const velliq::RenderPlan plan = velliq::PlanMethod(
        c.kernel(), std::min(c.radius, std::max(c.size.width, c.size.height)), c.size.width,
        c.size.height, c.vector ? velliq::VectorIsa::kAvx512 : velliq::VectorIsa::kSse2);
    const std::string depth = c.precise == vxhost::Format::kFloat    ? "float"
                              : c.precise == vxhost::Format::kFull16 ? "full 16-bit"
                              : c.deep                               ? "16-bit"
                                                                     : "8-bit";
    state.SetLabel(depth + (c.alpha ? " alpha on" : " alpha off") +
                   (c.radius == 0 ? ""
                    : c.vector    ? " vector yes"
                                  : " vector no") +
                   " " + velliq::MethodName(plan.method));
}

// kRadii, and the first radius of each of the kernel's method bands
// (effect/kernels/plan.h) at these settings: a method added to the plan's
// table is measured where it starts.
std::vector<int32_t> CaseRadii(bool deep, bool alpha, bool vector) {
    std::vector<int32_t> radii(std::begin(kRadii), std::end(kRadii));
    // More radii for 16-bit frames, where the methods change between 5 and 25.
    if (deep) radii.insert(radii.end(), {8, 15});
    for (int32_t r = 1; r <= 255; ++r) {
        const velliq::KernelId kernel = velliq::ChooseKernel(alpha, r, deep, vector);
        const velliq::MethodRow* row = velliq::MethodRowOf(kernel, r);
        const velliq::KernelRow* k = velliq::KernelRowOf(kernel);
        if (row != nullptr && (row->first_radius == r || k->first_radius == r)) radii.push_back(r);
    }
    std::sort(radii.begin(), radii.end());
    radii.erase(std::unique(radii.begin(), radii.end()), radii.end());
    return radii;
}

std::string CaseName(const Case& c) {
    std::string name = std::string(velliq::KernelName(c.kernel())) + "/" + c.size.name + "/" +
                       (c.content == Content::kPhoto   ? "photo"
                        : c.content == Content::kGrain ? "grain"
                                                       : "noise") +
                       "/r" + std::to_string(c.radius);
    // The copy serves both depths under one name.
    if (c.kernel() == velliq::KernelId::kCopy) {
        name += c.deep ? "/16bit" : "/8bit";
    } else {
        Case without = c;
        without.vector = false;
        if (c.vector && (c.full_precision() || c.kernel() == without.kernel())) name += "/vector";
    }
    if (c.threads > 1) name += "/threads:" + std::to_string(c.threads);
    if (c.bands_per_thread > 1) name += "/bands_per_thread:" + std::to_string(c.bands_per_thread);
    if (c.equal_bands) name += "/equal_bands";
    return name;
}

void Register(const Case& c) {
    // The run's minimum time is set in main, not here, so that case names
    // stay KERNEL/SIZE/FRAME/rRADIUS. A render longer than it runs once more
    // after the first render.
    benchmark::RegisterBenchmark(CaseName(c).c_str(), [c](benchmark::State& s) {
        RunCase(s, c);
    })->Unit(benchmark::kMillisecond);
}

// A plain copy of the frame's pixels split into as many row ranges as
// threads, one thread each, as the band renderer starts them: the ceiling
// that memory bandwidth puts on a multi-threaded render.
void ParallelCopy(benchmark::State& state, FrameSize size, bool deep, int32_t threads) {
    const vxhost::World input(size.width, size.height, deep);
    vxhost::World output(size.width, size.height, deep);
    const size_t row = size_t(size.width) * (deep ? 8 : 4);
    auto copy = [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) std::memcpy(output.row(y), input.row(y), row);
    };
    copy(0, size.height);  // every page touched once
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int32_t i = 1; i < threads; ++i)
            pool.emplace_back(copy, int32_t(int64_t(i) * size.height / threads),
                              int32_t(int64_t(i + 1) * size.height / threads));
        copy(0, size.height / threads);
        for (std::thread& t : pool) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::ClobberMemory();
    const double mpix = double(size.width) * size.height / 1e6;
    state.counters["Mpix/s"] = benchmark::Counter(mpix * double(state.iterations()) / seconds);
}

// The machine's own ceiling for work on many threads: every thread runs the
// same loop of byte-wise min/max on registers only (no memory, so neither
// caches nor bandwidth count), and the case reports the operations a second
// of all threads together. Its threads:N figure over its threads:1 figure is
// about what a compute-bound render can gain from N threads here: on a
// virtual machine whose CPUs share physical cores, or whose cores lower
// their clock when all are busy, it is well below N.
#if defined(__SSE2__)
__attribute__((noinline)) uint64_t MinMaxLoop(uint64_t rounds) {
    __m128i a = _mm_set1_epi8(1), b = _mm_set1_epi8(2), c = _mm_set1_epi8(3), d = _mm_set1_epi8(4);
    __m128i e = _mm_set1_epi8(5), f = _mm_set1_epi8(6), g = _mm_set1_epi8(7), h = _mm_set1_epi8(8);
    for (uint64_t i = 0; i < rounds; ++i) {
        __m128i t;
        t = _mm_min_epu8(a, b), b = _mm_max_epu8(a, b), a = t;
        t = _mm_min_epu8(c, d), d = _mm_max_epu8(c, d), c = t;
        t = _mm_min_epu8(e, f), f = _mm_max_epu8(e, f), e = t;
        t = _mm_min_epu8(g, h), h = _mm_max_epu8(g, h), g = t;
        // Keeps the compiler from folding the rounds together.
        asm volatile("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d), "+x"(e), "+x"(f), "+x"(g), "+x"(h));
    }
    const __m128i sum = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(a, b), _mm_add_epi8(c, d)),
                                     _mm_add_epi8(_mm_add_epi8(e, f), _mm_add_epi8(g, h)));
    return static_cast<uint64_t>(_mm_cvtsi128_si32(sum));
}
constexpr double kOpsPerRound = 8;

void ComputeCeiling(benchmark::State& state, int32_t threads) {
    constexpr uint64_t kRounds = uint64_t(1) << 24;
    std::atomic<uint64_t> sink{0};
    // Each thread's own rate, summed: what the CPUs do together however
    // unevenly the system shares them out.
    std::vector<double> seconds(size_t(threads), 0.0);
    auto run = [&](int32_t i) {
        const auto t0 = std::chrono::steady_clock::now();
        sink += MinMaxLoop(kRounds);
        seconds[size_t(i)] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int32_t i = 1; i < threads; ++i) pool.emplace_back(run, i);
        run(0);
        for (std::thread& t : pool) t.join();
    }
    benchmark::DoNotOptimize(sink.load());
    double rate = 0;
    for (double s : seconds)
        rate += kOpsPerRound * double(kRounds) * double(state.iterations()) / s;
    state.counters["Gop/s"] = benchmark::Counter(rate / 1e9);
}
#endif

void RegisterAll() {
    for (const FrameSize& size : kSizes)
        for (Content content : {Content::kPhoto, Content::kNoise}) {
            // The host's copy: the floor under every kernel.
            Register(Case{size, content, false, false, false, 0});
            Register(Case{size, content, true, false, false, 0});
            for (bool deep : {false, true})
                for (bool alpha : {false, true})
                    for (bool vector : {false, true})
                        for (int32_t radius : CaseRadii(deep, alpha, vector))
                            Register(Case{size, content, deep, alpha, vector, radius});
        }
    // Full-precision frames of the photograph through the extended command,
    // alpha off, the host permitting vector code and not.
    for (const FrameSize& size : kSizes)
        for (vxhost::Format format : {vxhost::Format::kFull16, vxhost::Format::kFloat})
            for (bool vector : {false, true})
                for (int32_t radius : kRadii) {
                    Case c{size, Content::kPhoto, false, false, vector, radius};
                    c.precise = format;
                    Register(c);
                }
    // The unquantized float frame, vector code permitted.
    for (const FrameSize& size : kSizes)
        for (int32_t radius : kRadii) {
            Case c{size, Content::kGrain, false, false, true, radius};
            c.precise = vxhost::Format::kFloat;
            Register(c);
        }
    // The band renderer on every CPU this process may use, for the kernels a
    // host that permits vector code runs with alpha off, and the copy.
    const int32_t cpus = vxhost::UsableCpus();
#if defined(__SSE2__)
    if (cpus > 1)
        for (int32_t threads : {1, cpus}) {
            const std::string name = "ComputeCeiling/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
                ComputeCeiling(s, threads);
            })->Unit(benchmark::kMillisecond);
        }
#endif
    if (cpus > 1)
        for (const FrameSize& size : kSizes)
            for (bool deep : {false, true}) {
                for (int32_t threads : {1, cpus}) {
                    const std::string name = std::string("MemoryCopy/") + size.name +
                                             (deep ? "/16bit" : "/8bit") +
                                             "/threads:" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
                        ParallelCopy(s, size, deep, threads);
                    })->Unit(benchmark::kMillisecond);
                }
                Register(Case{size, Content::kPhoto, deep, false, false, 0, cpus});
                for (int32_t radius : kRadii)
                    Register(Case{size, Content::kPhoto, deep, false, true, radius, cpus});
                // Where halos are shallow, more bands than threads from the queue.
                for (int32_t radius : {1, 2, 3})
                    Register(Case{size, Content::kPhoto, deep, false, true, radius, cpus, 2});
                // Where the host tapers its bands, one equal band a thread beside it.
                for (int32_t radius : {2, 3, 5, 10})
                    Register(Case{size, Content::kPhoto, deep, false, true, radius, cpus, 1, true});
            }
}

}  // namespace
}  // namespace velliq_bench

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A fixed threshold keeps glibc from raising it after the first large
    // free: every large handle then comes from, and returns to, the system,
    // so a first render always meets fresh pages.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // Half a second per case unless the command line says otherwise: large
    // windows at 4K take seconds per render.
    std::vector<char*> args(argv, argv + argc);
    std::string min_time = "--benchmark_min_time=0.5";
    bool has_min_time = false;
    for (int i = 1; i < argc; ++i)
        has_min_time |= std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0;
    if (!has_min_time) args.insert(args.begin() + 1, &min_time[0]);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    static vxhost::Module module;
    const std::string error = module.Load(vxhost::ModuleBesideExecutable());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    velliq_bench::g_module = &module;
    const std::string photo = std::string(VELLIQ_BENCH_DATA) + "/astronaut.png";
    velliq_bench::g_photo_error = velliq_bench::ReadPngRgb(photo, &velliq_bench::g_photo);

    velliq_bench::RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
