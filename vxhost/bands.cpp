// The band renderer: one frame split into horizontal bands, each rendered by
// its own render command on its own thread. A band's input is a view of the
// frame's rows (no copy): its own rows plus a halo above and below as deep
// as its windows reach, clipped at the frame's edges, so every window of one
// of its own rows sees exactly the pixels it sees in the whole frame, and
// the 3 x 3 kernel's zero border falls on halo rows except at the frame's
// true edges. Each band renders into a scratch output of its view's size;
// only when every band has succeeded are the bands' own rows copied into
// the output, so a failed or cancelled frame writes nothing.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "vxhost/band.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace vxhost {

namespace {

constexpr unsigned char kPoison = 0xA5;

int64_t PixelBytes(const EffectWorld& world) { return (world.flags & WORLD_FLAG_DEEP) ? 8 : 4; }

// Lets every worker of a frame finish its bands before any copies rows.
class Barrier {
public:
    void SetWorkers(int workers) {
        std::lock_guard<std::mutex> lock(mutex_);
        workers_ = workers;
        done_.notify_all();
    }
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        done_.notify_all();
        done_.wait(lock, [this] { return workers_ >= 0 && arrived_ >= workers_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int workers_ = -1;  // unknown until every thread that could start has
    int arrived_ = 0;
};

}  // namespace

int32_t UsableCpus() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int32_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

int32_t BandHalo(const RenderParams& p) {
    // The effective radius as the effect derives it: the radius scaled by the
    // mean downsample factor, rounded half up. One row more covers any
    // difference in rounding and the 3 x 3 kernel, which the radius
    // parameter 1 selects at any downsample; a wider halo is just as exact.
    const double s = double(p.downsample_x.num) / double(p.downsample_x.den) +
                     double(p.downsample_y.num) / double(p.downsample_y.den);
    const double f = double(p.radius) * (s * 0.5);
    if (!std::isfinite(f) || f < 0 || f > 1e9) return -1;
    return static_cast<int32_t>(std::floor(f + 0.5)) + 1;
}

std::vector<BandReport> PlanBands(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                  const BandLimits& limits) {
    int64_t count = std::max<int32_t>(threads, 1);
    if (width <= 0 || height <= 0 || halo < 0) {
        count = 1;
    } else {
        const int64_t min_rows =
            std::max<int64_t>({int64_t(limits.min_rows), limits.cover_halo ? int64_t(halo) : 0, 1});
        const int64_t min_pixels = std::max<int64_t>(limits.min_pixels, 1);
        count = std::min({count, int64_t(height) / min_rows,
                          int64_t(width) * int64_t(height) / min_pixels});
        count = std::max<int64_t>(count, 1);
    }
    std::vector<BandReport> bands;
    const int64_t h = std::max<int32_t>(height, 0);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t first = i * h / count, end = (i + 1) * h / count;
        const int64_t top = std::max<int64_t>(first - std::max(halo, 0), 0);
        const int64_t bottom = std::min<int64_t>(end + std::max(halo, 0), h);
        bands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end - first),
                         static_cast<int32_t>(top), static_cast<int32_t>(bottom - top), 0,
                         ERR_NONE});
    }
    return bands;
}

void Host::StopFrame(VxErr code) {
    VxErr none = ERR_NONE;
    frame_stop_.compare_exchange_strong(none, code);
}

VxErr Host::BandProgress() {
    std::lock_guard<std::mutex> serial(progress_mutex_);
    const VxErr stop = frame_stop_.load();
    if (stop != ERR_NONE) return stop;
    const int32_t current = static_cast<int32_t>(frame_rows_done_++);
    const int32_t total = static_cast<int32_t>(frame_rows_total_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_calls.push_back({current, total});
    }
    VxErr answer = ERR_NONE;
    if (faults.stop_after_row >= 0 && current == faults.stop_after_row)
        answer = faults.stop_code;
    else if (on_progress)
        answer = on_progress(current, total);
    if (answer != ERR_NONE) StopFrame(answer);
    return answer;
}

VxErr Host::RenderBand(Band& band) {
    // A band not yet started when the frame has failed is not sent at all.
    if (frame_stop_.load() != ERR_NONE) return frame_stop_.load();
    const uint64_t bytes = uint64_t(band.output_view.row_bytes) * uint64_t(band.output_view.height);
    if (band.scratch_bytes < bytes) {
        band.scratch.reset();
        band.scratch_bytes = 0;
        band.scratch.reset(new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]);
        if (band.scratch == nullptr) {
            StopFrame(ERR_OUT_OF_MEMORY);
            return ERR_OUT_OF_MEMORY;
        }
        band.scratch_bytes = bytes;
    }
    if (poison_memory) std::memset(band.scratch.get(), kPoison, bytes);
    band.output_view.data = band.scratch.get();

    ParamDef* array[4] = {&band.params[0], &band.params[1], &band.params[2], &band.params[3]};
    const VxErr err = Send(band.context, &band.in, &band.out, CMD_RENDER, array, &band.output_view);
    if (err != ERR_NONE) StopFrame(err);
    return err;
}

VxErr Host::RenderBands(const EffectWorld& input, EffectWorld* output) {
    std::vector<BandReport>& plan = last_render_.band_list;
    const size_t count = plan.size();
    const int64_t row_bytes = int64_t(output->width) * PixelBytes(*output);
    while (bands_.size() < count) bands_.emplace_back(new Band);

    frame_stop_ = ERR_NONE;
    frame_rows_done_ = 0;
    int64_t total = 0;
    for (const BandReport& r : plan) total += r.view_rows;
    frame_rows_total_ = std::min<int64_t>(total, INT32_MAX);

    for (size_t i = 0; i < count; ++i) {
        Band& b = *bands_[i];
        const BandReport& r = plan[i];
        b.index = static_cast<int32_t>(i);
        b.context = CallContext{this, &b};
        b.in = in;
        b.in.effect_ref = &b;
        b.in.basic_suite = faults.no_basic_suite ? nullptr : &basic_suite_;
        b.out = OutData{};
        b.out.global_data = in.global_data;
        for (int k = 0; k < 4; ++k) b.params[k] = render_params_[k];
        b.input_view = input;
        b.input_view.data = static_cast<uint8_t*>(input.data) + int64_t(r.view_top) * input.row_bytes;
        b.input_view.height = r.view_rows;
        b.params[0].u.layer = b.input_view;
        b.output_view = *output;
        b.output_view.row_bytes = static_cast<int32_t>(row_bytes);
        b.output_view.height = r.view_rows;
        b.output_view.data = nullptr;
        b.handle_requests = 0;
        b.result = ERR_NONE;
    }

    // Workers take bands in order until none is left; then, once every
    // worker is done and every band succeeded, they copy the bands' own rows.
    std::atomic<size_t> next_band{0}, next_copy{0};
    Barrier rendered;
    auto work = [&] {
        for (size_t i = next_band++; i < count; i = next_band++)
            bands_[i]->result = RenderBand(*bands_[i]);
        rendered.ArriveAndWait();
        if (frame_stop_.load() != ERR_NONE) return;
        for (size_t i = next_copy++; i < count; i = next_copy++) {
            const Band& b = *bands_[i];
            const BandReport& r = plan[i];
            for (int32_t y = r.first_row; y < r.first_row + r.rows; ++y) {
                const uint8_t* from = b.scratch.get() + int64_t(y - r.view_top) * row_bytes;
                uint8_t* to = static_cast<uint8_t*>(output->data) + int64_t(y) * output->row_bytes;
                std::memcpy(to, from, static_cast<size_t>(row_bytes));
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    try {
        for (size_t i = 1; i < count; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than bands: the workers that did start share them.
    }
    rendered.SetWorkers(static_cast<int>(threads.size()) + 1);
    work();
    for (std::thread& t : threads) t.join();

    for (size_t i = 0; i < count; ++i) {
        const Band& b = *bands_[i];
        plan[i].handle_requests = b.handle_requests;
        plan[i].result = b.result;
        out.out_flags |= b.out.out_flags;
        if (out.message[0] == 0 && b.out.message[0] != 0)
            std::memcpy(out.message, b.out.message, sizeof out.message);
    }
    last_render_.bands = static_cast<int32_t>(count);
    last_render_.threads = static_cast<int32_t>(threads.size()) + 1;
    return frame_stop_.load();
}

void Host::ReleaseBandScratch() {
    for (auto& b : bands_) {
        b->scratch.reset();
        b->scratch_bytes = 0;
    }
}

}  // namespace vxhost
