// The band renderer: one frame split into horizontal bands, each rendered by
// its own render command, several at once. A band's input is a view of the
// frame's rows (no copy): its own rows plus a halo above and below as deep
// as its windows reach, clipped at the frame's edges, so every window of one
// of its own rows sees exactly the pixels it sees in the whole frame, and
// the 3 x 3 kernel's zero border falls on halo rows except at the frame's
// true edges. The effect renders a world of its input's size, halo rows
// included, so each band renders into rows of a scratch kept by the host;
// only when every band has succeeded are the bands' own rows copied into
// the output, so a failed or cancelled frame writes nothing.
//
// The threads (the caller's and the host's pool) take bands from a queue in
// order, and then rows to copy, so that threads whose bands render faster
// render more of them.
#include <algorithm>
#include <atomic>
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vxhost {

namespace {

constexpr unsigned char kPoison = 0xA5;

int64_t PixelBytes(const EffectWorld& world) { return WorldPixelBytes(world.flags); }

// Rows are copied in pieces of about this many bytes, taken from a queue.
constexpr int64_t kCopyPieceBytes = int64_t(64) << 10;

// Copies `bytes` from a row of the scratch into a row of the output. The
// output is not read again by this render, so where the processor allows,
// the bulk goes by streaming stores, which do not first fetch the output's
// lines into the cache.
void CopyRow(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
    if (bytes >= 256) {
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
        std::memcpy(to, from, head);
        to += head;
        from += head;
        bytes -= head;
        for (; bytes >= 64; bytes -= 64, to += 64, from += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
    }
#endif
    std::memcpy(to, from, bytes);
}

// Orders the streaming stores before whatever the thread does next, so that
// the caller, once every copying thread has returned, sees the output whole.
void FinishCopies() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

Host::BandPool::~BandPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void Host::BandPool::Grow(size_t want) {
    try {
        while (threads_.size() < want)
            threads_.emplace_back(&BandPool::Serve, this, threads_.size());
    } catch (const std::system_error&) {
        // Fewer threads: those that did start share the job's work.
    }
}

void Host::BandPool::Start(int helpers) {
    std::lock_guard<std::mutex> lock(mutex_);
    Grow(helpers > 0 ? static_cast<size_t>(helpers) : 0);
}

int Host::BandPool::Run(int helpers, const std::function<void()>& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t want = helpers > 0 ? static_cast<size_t>(helpers) : 0;
        Grow(want);
        wanted_ = std::min(want, threads_.size());
        running_ = wanted_;
        job_ = &job;
        ++generation_;
    }
    wake_.notify_all();
    job();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
    return static_cast<int>(wanted_);
}

void Host::BandPool::Serve(size_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        // A job does not end before every thread it wants has run it, so a
        // wanted thread cannot miss one.
        if (index >= wanted_) continue;
        const std::function<void()>* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        if (--running_ == 0) done_.notify_all();
    }
}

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

namespace {

// The fewest rows a band holds under these limits.
int64_t MinRows(const BandLimits& limits, int32_t halo) {
    return std::max<int64_t>({int64_t(limits.min_rows), limits.cover_halo ? int64_t(halo) : 0, 1});
}

}  // namespace

std::vector<BandReport> PlanBands(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                  const BandLimits& limits) {
    const int64_t t = std::max<int32_t>(threads, 1);
    int64_t count = t;
    if (width <= 0 || height <= 0 || halo < 0) {
        count = 1;
    } else {
        const int64_t min_rows = MinRows(limits, halo);
        const int64_t min_pixels = std::max<int64_t>(limits.min_pixels, 1);
        const int64_t most_by_pixels = int64_t(width) * int64_t(height) / min_pixels;
        count = std::min({count, int64_t(height) / min_rows, most_by_pixels});
        count = std::max<int64_t>(count, 1);
        if (t > 1 && count == t && limits.bands_per_thread > 1) {
            // More bands than threads, a whole number each, while every band
            // stays deep enough that its halo is a small share of its work.
            const int64_t queued_rows = std::max<int64_t>(
                min_rows, int64_t(std::max(limits.rows_per_halo, 0)) * halo);
            int64_t queued = std::min(
                {t * limits.bands_per_thread, int64_t(height) / queued_rows, most_by_pixels});
            queued -= queued % t;
            count = std::max(count, queued);
        }
    }
    // Where each band starts: equal shares, or, tapered, bands that shrink as
    // the frame is used up.
    const int64_t h = std::max<int32_t>(height, 0);
    std::vector<int64_t> starts;
    const int64_t least = std::max<int64_t>(
        {MinRows(limits, halo), int64_t(limits.taper_rows_per_halo) * halo,
         width > 0 ? (std::max<int64_t>(limits.min_pixels, 1) + width - 1) / width : 1});
    if (t > 1 && count == t && limits.bands_per_thread <= 1 && limits.taper_rows_per_halo > 0 &&
        h >= 2 * t * least) {
        // In rounds of one band a thread, each band half a thread's share of
        // the rows still left, but no fewer than `taper_rows_per_halo` times
        // the halo: the bands of a round are equal, and those of the last
        // rounds, small, even out threads that ran slower or had the slower
        // rows.
        for (int64_t first = 0; first < h;) {
            const int64_t share = std::max((h - first + 2 * t - 1) / (2 * t), least);
            for (int64_t k = 0; k < t && first < h; ++k) {
                starts.push_back(first);
                const int64_t left = h - first;
                first += left - share < least ? left : share;
            }
        }
    } else {
        for (int64_t i = 0; i < count; ++i) starts.push_back(i * h / count);
    }
    count = static_cast<int64_t>(starts.size());
    std::vector<BandReport> bands;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t first = starts[size_t(i)], end = i + 1 < count ? starts[size_t(i + 1)] : h;
        const int64_t top = std::max<int64_t>(first - std::max(halo, 0), 0);
        const int64_t bottom = std::min<int64_t>(end + std::max(halo, 0), h);
        bands.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end - first),
                         static_cast<int32_t>(top), static_cast<int32_t>(bottom - top), 0, ERR_NONE,
                         0, width, 0, width});
    }
    return bands;
}

std::vector<BandReport> PlanStrips(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                   const BandLimits& limits) {
    std::vector<BandReport> strips = PlanBands(height, width, halo, threads, limits);
    for (BandReport& s : strips) {
        std::swap(s.first_row, s.first_col);
        std::swap(s.rows, s.cols);
        std::swap(s.view_top, s.view_left);
        std::swap(s.view_rows, s.view_cols);
    }
    return strips;
}

std::vector<BandReport> PlanFrame(int32_t width, int32_t height, int32_t halo, int32_t threads,
                                  const BandLimits& limits, bool deep) {
    const int32_t strip_halo = deep ? limits.deep_strip_halo : limits.strip_halo;
    if (strip_halo > 0 && halo >= strip_halo && width > height)
        return PlanStrips(width, height, halo, threads, limits);
    return PlanBands(width, height, halo, threads, limits);
}

std::vector<BandReport> PlanRender(const RenderParams& p, int32_t width, int32_t height,
                                   int32_t world_flags, const BandLimits& limits) {
    // Bands need a scratch row of the output's width that row bytes can hold.
    const bool bandable = p.threads > 1 &&
                          int64_t(width) * WorldPixelBytes(world_flags) <= INT32_MAX;
    const int32_t halo = bandable ? BandHalo(p) : -1;
    if (halo < 0) return {};
    const bool wide = (world_flags & (WORLD_FLAG_DEEP | WORLD_FLAG_FULL16 | WORLD_FLAG_FLOAT)) != 0;
    return PlanFrame(width, height, halo, p.threads, limits, wide);
}

// Whole (untouched_on_failure): one scratch for every band's view, copied
// out at the end. Else one view's worth a thread.
uint64_t Host::ScratchBytes(const std::vector<BandReport>& plan, int64_t pixel_bytes,
                            int32_t threads) const {
    const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(threads, int64_t(plan.size())));
    uint64_t all_views = 0, largest_view = 0;
    for (const BandReport& r : plan) {
        const uint64_t bytes = uint64_t(r.view_rows) * uint64_t(r.view_cols) *
                               uint64_t(pixel_bytes);
        all_views += bytes;
        largest_view = std::max(largest_view, bytes);
    }
    return std::max<uint64_t>(untouched_on_failure ? all_views : largest_view * uint64_t(workers),
                              1);
}

void Host::StartThreads(int32_t threads) {
    if (threads <= 1) return;
    if (pool_ == nullptr) pool_.reset(new BandPool);
    pool_->Start(threads - 1);
}

void Host::PrepareRender(const RenderParams& p, int32_t width, int32_t height, bool deep) {
    const std::vector<BandReport> plan = PlanRender(p, width, height, deep ? WORLD_FLAG_DEEP : 0,
                                                    band_limits);
    if (plan.size() <= 1) return;
    const uint64_t bytes = ScratchBytes(plan, deep ? 8 : 4, p.threads);
    if (scratch_bytes_ >= bytes) return;  // kept from an earlier frame, its pages in use
    uint8_t* scratch = BandScratch(bytes);
    if (scratch == nullptr) return;  // the render itself then says so
    // A fresh allocation's pages are faulted in on first write: here, on
    // every render thread at once, a page at a time, rather than by the
    // bands' first rows.
    constexpr uint64_t kPage = 4096, kPiece = uint64_t(1) << 20;
    const uint64_t pieces = (bytes + kPiece - 1) / kPiece;
    std::atomic<uint64_t> next{0};
    const std::function<void()> touch = [&] {
        for (uint64_t i = next++; i < pieces; i = next++) {
            const uint64_t end = std::min(bytes, (i + 1) * kPiece);
            for (uint64_t at = i * kPiece; at < end; at += kPage) scratch[at] = 0;
        }
    };
    if (pool_ == nullptr) pool_.reset(new BandPool);
    const int64_t workers = std::max<int64_t>(1,
                                              std::min<int64_t>(p.threads, int64_t(plan.size())));
    pool_->Run(static_cast<int>(workers) - 1, touch);
}

void Host::StopFrame(VxErr code) {
    VxErr none = ERR_NONE;
    frame_stop_.compare_exchange_strong(none, code);
}

void Host::StartFrame(int64_t rows_total) {
    frame_stop_ = ERR_NONE;
    frame_rows_done_ = 0;
    frame_rows_total_ = std::min<int64_t>(rows_total, INT32_MAX);
    frame_extra_calls_.clear();
    try {
        frame_calls_.resize(static_cast<size_t>(frame_rows_total_));
    } catch (const std::bad_alloc&) {
        frame_calls_.clear();  // the reports are then kept one by one
    }
}

void Host::RecordFrameCall(int64_t current) {
    const ProgressCall call{static_cast<int32_t>(current), static_cast<int32_t>(frame_rows_total_)};
    if (current >= 0 && current < int64_t(frame_calls_.size())) {
        frame_calls_[size_t(current)] = call;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    frame_extra_calls_.push_back(call);
}

VxErr Host::BandProgress() {
    const VxErr stopped = frame_stop_.load();
    if (stopped != ERR_NONE) return stopped;
    if (!on_progress && faults().stop_after_row < 0) {
        // Nothing to ask: every band counts its rows at once, without a lock,
        // each report kept in the slot its number gives it.
        if (stop_poll && stop_poll()) {
            StopFrame(stop_poll_code);
            return frame_stop_.load();
        }
        RecordFrameCall(frame_rows_done_++);
        return ERR_NONE;
    }
    // A caller to ask, or a fault to inject at an exact row: one band at a
    // time, so that after a stop no band reports another row.
    std::lock_guard<ProgressLock> serial(progress_mutex_);
    const VxErr stop = frame_stop_.load();
    if (stop != ERR_NONE) return stop;
    const int64_t current = frame_rows_done_++;
    RecordFrameCall(current);
    const int32_t total = static_cast<int32_t>(frame_rows_total_);
    VxErr answer = ERR_NONE;
    if (faults().stop_after_row >= 0 && current == faults().stop_after_row)
        answer = faults().stop_code;
    else if (on_progress)
        answer = on_progress(static_cast<int32_t>(current), total);
    if (answer != ERR_NONE) StopFrame(answer);
    return answer;
}

VxErr Host::RenderBand(Band& band) {
    // A band not yet started when the frame has failed is not sent at all.
    if (frame_stop_.load() != ERR_NONE) return frame_stop_.load();
    if (poison_memory) {
        const uint64_t bytes = uint64_t(band.output_view.row_bytes) *
                               uint64_t(band.output_view.height);
        std::memset(band.output_view.data, kPoison, static_cast<size_t>(bytes));
    }
    ParamDef* array[4] = {&band.params[0], &band.params[1], &band.params[2], &band.params[3]};
    const VxErr err = SendRender(band.context, &band.in, &band.out, array, &band.output_view);
    if (err != ERR_NONE) StopFrame(err);
    return err;
}

namespace {

// Copies rows from_row .. to_row - 1 of the band `r`'s own columns from its
// rendered view into the output.
void CopyBandRows(const BandReport& r, const EffectWorld& view, EffectWorld* output,
                  int64_t from_row, int64_t to_row, int64_t pixel_bytes) {
    for (int64_t y = from_row; y < to_row; ++y) {
        const uint8_t* from = static_cast<const uint8_t*>(view.data) +
                              (y - r.view_top) * view.row_bytes +
                              int64_t(r.first_col - r.view_left) * pixel_bytes;
        uint8_t* to = static_cast<uint8_t*>(output->data) + y * output->row_bytes +
                      int64_t(r.first_col) * pixel_bytes;
        CopyRow(to, from, static_cast<size_t>(int64_t(r.cols) * pixel_bytes));
    }
}

}  // namespace

VxErr Host::RenderBands(const EffectWorld& input, EffectWorld* output, int32_t threads) {
    std::vector<BandReport>& plan = last_render_.band_list;
    const size_t count = plan.size();
    const int64_t pixel_bytes = PixelBytes(*output);
    while (bands_.size() < count) bands_.emplace_back(new Band);

    int64_t total = 0;
    for (const BandReport& r : plan) total += r.view_rows;
    StartFrame(total);

    // Whole: one scratch for every band's view, copied out at the end. Else
    // one view's worth a thread, each band copied out as soon as it is done.
    const bool whole = untouched_on_failure;
    const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(threads, int64_t(count)));
    uint64_t largest_view = 0;
    for (const BandReport& r : plan)
        largest_view = std::max(
            largest_view, uint64_t(r.view_rows) * uint64_t(r.view_cols) * uint64_t(pixel_bytes));
    uint8_t* scratch = BandScratch(ScratchBytes(plan, pixel_bytes, threads));
    if (scratch == nullptr) {
        for (BandReport& r : plan) r.result = ERR_OUT_OF_MEMORY;
        last_render_.bands = static_cast<int32_t>(count);
        last_render_.threads = 1;
        return ERR_OUT_OF_MEMORY;
    }

    uint8_t* view_rows = scratch;
    for (size_t i = 0; i < count; ++i) {
        Band& b = *bands_[i];
        const BandReport& r = plan[i];
        StartBand(b, static_cast<int32_t>(i));
        const int64_t view_row_bytes = int64_t(r.view_cols) * pixel_bytes;
        b.input_view = input;
        b.input_view.data = static_cast<uint8_t*>(input.data) +
                            int64_t(r.view_top) * input.row_bytes +
                            int64_t(r.view_left) * pixel_bytes;
        b.input_view.width = r.view_cols;
        b.input_view.height = r.view_rows;
        b.params[0].u.layer = b.input_view;
        b.output_view = *output;
        b.output_view.row_bytes = static_cast<int32_t>(view_row_bytes);
        b.output_view.width = r.view_cols;
        b.output_view.height = r.view_rows;
        b.output_view.data = whole ? view_rows : nullptr;  // else the thread's own view
        if (whole) view_rows += int64_t(r.view_rows) * view_row_bytes;
    }

    // The threads take bands in order until none is left. Whole, they wait
    // until every band has returned; then, if every band succeeded, they take
    // pieces of the frame's rows to copy from the bands' views into the output.
    const int64_t frame_row_bytes = int64_t(output->width) * pixel_bytes;
    const int64_t piece_rows = std::max<int64_t>(
        1, kCopyPieceBytes / std::max<int64_t>(frame_row_bytes, 1));
    const int64_t pieces = (int64_t(output->height) + piece_rows - 1) / piece_rows;
    std::atomic<size_t> next_band{0};
    std::atomic<int64_t> next_piece{0};
    std::atomic<int64_t> next_view{0};
    std::mutex finished_mutex;
    std::condition_variable all_finished;
    size_t finished = 0;
    const std::function<void()> work = [&] {
        // Every thread that runs this takes one view: no more than `workers` do.
        uint8_t* own_view = whole ? nullptr : scratch + uint64_t(next_view++) * largest_view;
        for (size_t i = next_band++; i < count; i = next_band++) {
            Band& b = *bands_[i];
            if (!whole) b.output_view.data = own_view;
            b.result = RenderBand(b);
            if (!whole && b.result == ERR_NONE && frame_stop_.load() == ERR_NONE) {
                const BandReport& r = plan[i];
                CopyBandRows(r, b.output_view, output, r.first_row, int64_t(r.first_row) + r.rows,
                             pixel_bytes);
            }
            if (whole) {
                std::lock_guard<std::mutex> lock(finished_mutex);
                if (++finished == count) all_finished.notify_all();
            }
        }
        if (whole) {
            // Every band was taken by a thread that is running it, so this
            // wait ends however many threads started.
            std::unique_lock<std::mutex> lock(finished_mutex);
            all_finished.wait(lock, [&] { return finished == count; });
        }
        if (whole && frame_stop_.load() == ERR_NONE) {
            for (int64_t p = next_piece++; p < pieces; p = next_piece++) {
                const int64_t first = p * piece_rows;
                const int64_t end = std::min<int64_t>(first + piece_rows, output->height);
                for (size_t i = 0; i < count; ++i) {
                    const BandReport& r = plan[i];
                    CopyBandRows(
                        r, bands_[i]->output_view, output, std::max<int64_t>(first, r.first_row),
                        std::min<int64_t>(end, int64_t(r.first_row) + r.rows), pixel_bytes);
                }
            }
        }
        FinishCopies();
    };
    if (pool_ == nullptr) pool_.reset(new BandPool);
    const int helpers = pool_->Run(static_cast<int>(workers) - 1, work);

    GatherBands(count, helpers);
    return frame_stop_.load();
}

void Host::ReleaseBandScratch() {
    scratch_.reset();
    scratch_bytes_ = 0;
}

// Takes each band's handle count and result into the frame's band list, and
// the bands' out flags and first message into the host's own.
void Host::GatherBands(size_t count, int helpers) {
    std::vector<BandReport>& plan = last_render_.band_list;
    for (size_t i = 0; i < count; ++i) {
        const Band& b = *bands_[i];
        plan[i].handle_requests = b.handle_requests;
        plan[i].result = b.result;
        out.out_flags |= b.out.out_flags;
        if (out.message[0] == 0 && b.out.message[0] != 0)
            std::memcpy(out.message, b.out.message, sizeof out.message);
    }
    last_render_.bands = static_cast<int32_t>(count);
    last_render_.threads = helpers + 1;
    // The frame's progress reports, in the order of their numbers.
    if (records_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t reported = static_cast<size_t>(
        std::min<int64_t>(frame_rows_done_.load(), int64_t(frame_calls_.size())));
    std::vector<ProgressCall>& calls = records_->progress_calls;
    calls.insert(calls.end(), frame_calls_.begin(),
                 frame_calls_.begin() + static_cast<ptrdiff_t>(reported));
    calls.insert(calls.end(), frame_extra_calls_.begin(), frame_extra_calls_.end());
}

}  // namespace vxhost
