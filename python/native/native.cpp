// velliq._native: the binding under the velliq package. The package's Python
// side checks the arguments and documents them; this side turns numpy arrays
// into the effect's frames and back, and sends the render command through
// our host with the GIL released, watching it from the calling thread so
// that Ctrl-C and the progress callback are served there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python/native/convert.h"
#include "python/native/effect.h"
#include "python/native/render_hold.h"
#include "python/native/settings.h"
#include "imageio/image_io.h"
#include "tools/render/options.h"
#include "tools/render/output.h"
#include "tools/render/render_file.h"
#include "tools/render/session.h"
#include "vxhost/registration.h"

namespace py = pybind11;

namespace velliq::python {

namespace {

// One effect module per process, played through as many sessions as renders
// run at once.
Effect& TheEffect() {
    static Effect* effect = new Effect();  // never destroyed: close() sets it down
    return *effect;
}

Effect& OpenEffect() {
    Effect& effect = TheEffect();
    if (!effect.open()) throw std::runtime_error("velliq: the effect module is not loaded");
    return effect;
}

[[noreturn]] void Raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// The layout of a numpy image whose shape and dtype the package has checked;
// checked again here so that no call can reach memory it should not.
ImageLayout LayoutOf(const py::array& a, const char* name) {
    ImageLayout l;
    // Native byte order: the package refuses swapped samples before this.
    const py::dtype t = a.dtype();
    const bool u8 = t.kind() == 'u' && t.itemsize() == 1;
    const bool u16 = t.kind() == 'u' && t.itemsize() == 2;
    if (!u8 && !u16)
        Raise(PyExc_TypeError, std::string(name) + ": expected uint8 or uint16 samples");
    if (a.ndim() != 2 && a.ndim() != 3)
        Raise(PyExc_ValueError, std::string(name) + ": expected shape (H, W) or (H, W, C)");
    l.deep = u16;
    l.height = a.shape(0);
    l.width = a.shape(1);
    l.channels = a.ndim() == 3 ? a.shape(2) : 1;
    l.row_stride = a.strides(0);
    l.column_stride = a.strides(1);
    l.channel_stride = a.ndim() == 3 ? a.strides(2) : 0;
    if (l.channels < 1 || l.channels > 4)
        Raise(PyExc_ValueError, std::string(name) + ": expected 1 to 4 channels");
    if (l.height < 1 || l.width < 1) Raise(PyExc_ValueError, std::string(name) + ": empty image");
    if (l.height > INT32_MAX || l.width * FramePixelBytes(l.deep) > INT32_MAX)
        Raise(PyExc_ValueError, std::string(name) + ": too large for the effect (rows of at most " +
                                    std::to_string(INT32_MAX / FramePixelBytes(l.deep)) +
                                    " pixels, at most 2147483647 rows)");
    return l;
}

// Frame memory kept from one render to the next on the same thread: fresh
// memory of a large frame costs a page fault per 4 KiB on every render,
// about as long as converting the frame. Frames above kKeptFrameBytes are
// let go after their render.
constexpr size_t kKeptFrameBytes = size_t(256) << 20;

class FrameBuffer {
public:
    uint8_t* Get(size_t bytes) {
        if (bytes > size_) {
            memory_.reset();
            size_ = 0;
            memory_.reset(new uint8_t[bytes]);
            size_ = bytes;
        }
        return memory_.get();
    }
    void ReleaseIfAbove(size_t bytes) {
        if (size_ > bytes) {
            memory_.reset();
            size_ = 0;
        }
    }

private:
    std::unique_ptr<uint8_t[]> memory_;
    size_t size_ = 0;
};

struct FrameBuffers {
    FrameBuffer given, rendered;
    bool busy = false;  // a render on this thread holds them (a progress callback may render)
};

// The two buffers of one render (the frames given to and rendered by the
// effect, or the result of a streamed render and nothing): the thread's kept
// ones, or fresh ones while an outer render on the same thread holds those.
class FrameLease {
public:
    FrameLease(size_t given_bytes, size_t rendered_bytes) {
        thread_local FrameBuffers kept;
        if (!kept.busy) {
            kept_ = &kept;
            kept.busy = true;
            given = kept.given.Get(given_bytes);
            rendered = kept.rendered.Get(rendered_bytes);
        } else {
            own_given_.reset(new uint8_t[given_bytes]);
            own_rendered_.reset(new uint8_t[rendered_bytes]);
            given = own_given_.get();
            rendered = own_rendered_.get();
        }
    }
    ~FrameLease() {
        if (kept_ == nullptr) return;
        kept_->given.ReleaseIfAbove(kKeptFrameBytes);
        kept_->rendered.ReleaseIfAbove(kKeptFrameBytes);
        kept_->busy = false;
    }
    FrameLease(const FrameLease&) = delete;
    FrameLease& operator=(const FrameLease&) = delete;

    uint8_t* given = nullptr;
    uint8_t* rendered = nullptr;

private:
    FrameBuffers* kept_ = nullptr;
    std::unique_ptr<uint8_t[]> own_given_, own_rendered_;
};

EffectWorld WorldOver(uint8_t* frame, const ImageLayout& l) {
    EffectWorld w;
    w.flags = l.deep ? WORLD_FLAG_DEEP : 0;
    w.row_bytes = static_cast<int32_t>(l.width * FramePixelBytes(l.deep));
    w.width = static_cast<int32_t>(l.width);
    w.height = static_cast<int32_t>(l.height);
    w.data = frame;
    return w;
}

// Rows done and rows in all of this thread's last render that ran to its end
// or was stopped: how far an interrupted render got. One pair a thread, so
// that renders on other threads do not change what a thread reads back.
thread_local int64_t g_last_rows_done = 0, g_last_rows_total = 0;

// How often the calling thread looks at Ctrl-C while the render runs.
constexpr std::chrono::milliseconds kWatchInterval(20);

// Runs the render command on its own thread and watches it from this one.
// Progress, when given, is called as progress(0, rows) before the render
// starts and progress(rows, rows) once it has ended whole, whatever the
// machine's speed; between them, every kWatchInterval the watch takes the
// GIL, lets Python handle pending signals (Ctrl-C raises KeyboardInterrupt
// there) and, at most every `progress_interval` seconds, calls
// progress(done, rows). An exception from the first call stops the render
// before it starts; one from a later call, or Ctrl-C, asks the effect to
// stop at the end of its row and is raised once the render has ended.
Outcome WatchedRender(const std::function<Outcome(RenderWatch*)>& render, int64_t rows,
                      const py::object& progress, double progress_interval) {
    RenderWatch watch;
    Outcome outcome;
    std::exception_ptr failure;
    std::optional<py::error_already_set> raised;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    const bool has_progress = !progress.is_none();
    if (has_progress) {
        g_last_rows_done = 0;
        g_last_rows_total = rows;
        progress(0, rows);
    }
    {
        py::gil_scoped_release release;
        std::thread renderer([&] {
            try {
                outcome = render(&watch);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m);
            finished = true;
            cv.notify_all();
        });
        auto last_report = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m);
        while (!finished) {
            cv.wait_for(lock, kWatchInterval);
            if (finished) break;
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                if (!raised && PyErr_CheckSignals() != 0) raised.emplace();
                const auto now = std::chrono::steady_clock::now();
                if (!raised && has_progress && watch.rows_done.load() < rows &&
                    std::chrono::duration<double>(now - last_report).count() >= progress_interval) {
                    last_report = now;
                    try {
                        progress(watch.rows_done.load(), watch.rows_total.load());
                    } catch (py::error_already_set& e) {
                        raised.emplace(std::move(e));
                    }
                }
                if (raised) watch.cancel.store(true);
            }
            lock.lock();
        }
        lock.unlock();
        renderer.join();
        g_last_rows_done = watch.rows_done.load();
        g_last_rows_total = watch.rows_total.load();
    }
    if (failure) std::rethrow_exception(failure);
    if (raised) throw std::move(*raised);
    if (has_progress) progress(rows, rows);
    return outcome;
}

// A render this small ends well within kWatchInterval: see QuickRender.
// Its work is counted as pixels times the window's reach, a pixel's share of
// the sorting networks (up to kQuickNetworkRadius) counted as 1: 2^18 is a
// 512 x 512 frame up to radius 3, 256 x 256 up to radius 4, or 128 x 128 up
// to radius 16, each a few milliseconds at most on one thread at 16 bits.
constexpr int64_t kQuickWork = int64_t(1) << 18;
constexpr int32_t kQuickNetworkRadius = 3;

bool IsQuick(const ImageLayout& l, const Settings& settings) {
    const int64_t radius = EffectiveRadius(settings);
    const int64_t reach = std::min<int64_t>(radius, std::max(l.height, l.width));
    const int64_t cost = reach <= kQuickNetworkRadius ? 1 : reach;
    return l.height * l.width <= kQuickWork / cost;
}

// Renders a small frame on the calling thread with the GIL released and no
// watcher: the watcher's thread would cost more than such a render (tiles
// from a thread pool render this way, each in a session of its own). The
// progress schedule is the watched one's without the middle: a call at 0 of
// the rows before the render, one at all of them after it. A Ctrl-C that
// arrived meanwhile is raised when the render has ended, before anything is
// written where the caller keeps it.
Outcome QuickRender(const std::function<Outcome(RenderWatch*)>& render, int64_t rows,
                    const py::object& progress) {
    RenderWatch watch;
    const bool has_progress = !progress.is_none();
    g_last_rows_done = 0;
    g_last_rows_total = rows;
    if (has_progress) progress(0, rows);
    Outcome outcome;
    {
        py::gil_scoped_release release;
        outcome = render(&watch);
    }
    g_last_rows_done = watch.rows_done.load();
    g_last_rows_total = watch.rows_total.load();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (has_progress) progress(rows, rows);
    return outcome;
}

// Python's main thread, the one signal handlers (KeyboardInterrupt) run on:
// set when the module is imported.
unsigned long g_main_thread = 0;

bool OnMainThread() { return PyThread_get_thread_ident() == g_main_thread; }

Outcome RunRender(bool quick, const std::function<Outcome(RenderWatch*)>& render, int64_t rows,
                  const py::object& progress, double progress_interval) {
    return quick ? QuickRender(render, rows, progress)
                 : WatchedRender(render, rows, progress, progress_interval);
}

void CheckOutcome(const Outcome& o, const Effect& effect) {
    if (!o.warning.empty() &&
        PyErr_WarnEx(PyExc_RuntimeWarning, ("velliq: " + o.warning).c_str(), 1) != 0)
        throw py::error_already_set();
    if (o.err == ERR_NONE) return;
    if (o.err == ERR_OUT_OF_MEMORY)
        Raise(PyExc_MemoryError, "velliq: the host refused the memory the render asked for");
    Raise(PyExc_RuntimeError, "velliq: the render failed with result code " +
                                  std::to_string(o.err) + " (module " + effect.path() + ")");
}

// An image rendered band by band: each band's rows (and halo) converted
// into the host's view just before the band renders, and its own rows
// converted into `out` just after, from the band's output and the image's
// samples while both are still in the cache.
class ImageBands : public vxhost::BandStream {
public:
    ImageBands(const uint8_t* image, const ImageLayout& layout, uint8_t* out,
               const ImageLayout& out_layout)
        : image_(image), layout_(layout), out_(out), out_layout_(out_layout) {}

    void Fill(int32_t top, const EffectWorld& rows) override {
        ImageLayout l = layout_;
        l.height = rows.height;
        ImageToFrame(image_ + top * layout_.row_stride, l, static_cast<uint8_t*>(rows.data), 1);
    }
    void Take(int32_t first, const EffectWorld& rows) override {
        ImageLayout l = layout_, o = out_layout_;
        l.height = o.height = rows.height;
        FrameToImage(static_cast<const uint8_t*>(rows.data), image_ + first * layout_.row_stride, l,
                     out_ + first * out_layout_.row_stride, o, 1);
    }

private:
    const uint8_t* image_;
    ImageLayout layout_;
    uint8_t* out_;
    ImageLayout out_layout_;
};

// Up to this effective radius a render goes band by band (ImageBands):
// there the kernels are the sorting networks, whose renders take little
// longer than the two conversions of whole frames, bound by memory
// bandwidth, would, and a band's halo, rendered again by the bands on either
// side, is a small share of its rows. The histogram kernels of deeper
// windows render far longer than the conversions take and pay for every halo
// row (8-bit frames from radius 4; measured on the 2160p photograph on 15
// CPUs: 8-bit radius 3 9.5 ms streamed against 14-15 whole, even at 4 and 5;
// 16-bit radius 3, 4, 5 20.7, 35 and 63 ms against 22.5-26, 40-46 and 66-77;
// no slower on one thread). Into a given `out`, whose result is copied in at
// the end, the bands pay only at radius 1 (about even at radius 2).
constexpr int32_t kStreamRadius = 3;
constexpr int32_t kStreamRadiusDeep = 5;
constexpr int32_t kStreamRadiusIntoOut = 1;

// Rows a streamed band holds: its input and output views (about this many
// bytes each) stay in the cache between their conversion and the render, and
// the band is deep enough that its halo, which the bands beside it render
// too, is a small share of its rows. With several threads, a whole number of
// bands a thread, so that they finish together.
constexpr int64_t kStreamViewBytes = int64_t(1) << 20;
constexpr int64_t kStreamRowsPerHalo = 32;
// The fewest pixels a thread's share of a streamed frame holds, as the
// host's threaded renders have it (BandLimits::min_pixels): a smaller frame
// goes on fewer threads, a tile on one, where waking the others would cost
// more than their share of the render.
constexpr int64_t kStreamThreadPixels = int64_t(1) << 16;

int32_t StreamBandRows(const ImageLayout& l, const Settings& settings, int workers) {
    const int64_t row_bytes = l.width * FramePixelBytes(l.deep);
    const int64_t halo = EffectiveRadius(settings) + 1;
    const int64_t rows = std::max<int64_t>(kStreamViewBytes / std::max<int64_t>(row_bytes, 1),
                                           kStreamRowsPerHalo * halo);
    const int64_t threads = std::max<int64_t>(
        1, std::min<int64_t>(workers, l.height * l.width / kStreamThreadPixels));
    const int64_t per_thread = std::max<int64_t>(
        1, (l.height + threads * rows - 1) / (threads * rows));
    const int64_t bands = threads * per_thread;
    return static_cast<int32_t>(std::max<int64_t>(1, (l.height + bands - 1) / bands));
}

// `settings` were checked against the effect's ranges when they were made
// (velliq._native.Settings, settings.cpp): a render takes them as they are.
void Render(const py::array& image, py::array& out, const Settings& settings,
            const py::object& progress, double progress_interval, bool fresh) {
    Effect& effect = OpenEffect();
    const ImageLayout in = LayoutOf(image, "image");
    const ImageLayout ol = LayoutOf(out, "out");
    if (ol.height != in.height || ol.width != in.width || ol.channels != in.channels ||
        ol.deep != in.deep)
        Raise(PyExc_ValueError, "out: expected the image's shape and dtype");
    if (!out.writeable()) Raise(PyExc_ValueError, "out: the array is read-only");
    const int workers = settings.threads == 0 ? vxhost::UsableCpus() : settings.threads;
    const size_t frame_bytes = size_t(in.height * in.width * FramePixelBytes(in.deep));
    const uint8_t* source = static_cast<const uint8_t*>(image.data());
    uint8_t* target = static_cast<uint8_t*>(out.mutable_data());
    // A quick render takes the GIL off once, for the conversions and the
    // render together: with calls from several threads each hand-over of
    // the GIL costs about as much as a tile's render. It always renders band
    // by band where a fresh result would, its packed result small enough to
    // stay in the cache until it is copied. On the main thread, where Ctrl-C
    // arrives, its result goes into a given `out` with the GIL held once a
    // Ctrl-C has had its say; on any other thread with the rest.
    const bool quick = IsQuick(in, settings);
    const bool out_last = quick && !fresh && OnMainThread();

    const int32_t stream_radius = fresh || quick ? (in.deep ? kStreamRadiusDeep : kStreamRadius)
                                                 : kStreamRadiusIntoOut;
    if (EffectiveRadius(settings) <= stream_radius) {
        // A failed render leaves `out` as it was: the bands go straight into
        // it only when it is a fresh array the caller drops on failure, or
        // when one band takes the whole frame (taken only once it has
        // rendered) and no Ctrl-C is to be heard first; otherwise into a
        // packed result copied into it once every band has succeeded.
        const int32_t band_rows = StreamBandRows(in, settings, workers);
        const bool into_out = fresh || (quick && !out_last && band_rows >= in.height);
        const ImageLayout packed = PackedLayout(ol);
        FrameLease result(into_out ? 0 : size_t(packed.row_stride * packed.height), 0);
        ImageBands bands(source, in, into_out ? target : result.given, into_out ? ol : packed);
        const Outcome outcome = RunRender(
            quick,
            [&](RenderWatch* watch) {
                Outcome o = effect.RenderStream(settings, int32_t(in.width), int32_t(in.height),
                                                in.deep, bands, band_rows, watch);
                if (quick && !into_out && !out_last && o.err == ERR_NONE)
                    CopyImage(result.given, packed, target, ol, 1);
                return o;
            },
            in.height, progress, progress_interval);
        CheckOutcome(outcome, effect);
        if (out_last) {
            CopyImage(result.given, packed, target, ol, 1);
        } else if (!into_out && !quick) {
            py::gil_scoped_release release;
            CopyImage(result.given, packed, target, ol, workers);
        }
        return;
    }

    // Not cleared: the conversion writes every byte of the one, the effect
    // every pixel of the other.
    FrameLease frames(frame_bytes, frame_bytes);
    uint8_t* const given = frames.given;
    uint8_t* const rendered = frames.rendered;
    if (!quick) {
        py::gil_scoped_release release;
        ImageToFrame(source, in, given, workers);
    }
    EffectWorld input = WorldOver(given, in);
    EffectWorld output = WorldOver(rendered, in);
    const Outcome outcome = RunRender(
        quick,
        [&](RenderWatch* watch) {
            if (!quick) return effect.Render(settings, input, &output, watch);
            ImageToFrame(source, in, given, 1);
            Outcome o = effect.Render(settings, input, &output, watch);
            if (!out_last && o.err == ERR_NONE) FrameToImage(rendered, source, in, target, ol, 1);
            return o;
        },
        output.height, progress, progress_interval);
    CheckOutcome(outcome, effect);
    if (out_last) {
        FrameToImage(rendered, source, in, target, ol, 1);
    } else if (!quick) {
        py::gil_scoped_release release;
        FrameToImage(rendered, source, in, target, ol, workers);
    }
}

// A full-precision frame (full-range 16-bit or 32-bit float) as the package
// hands it over: C-contiguous (H, W, 4) samples in the host's channel order
// (alpha, red, green, blue), which the package forms with numpy. Rendered
// as one frame through the extended command into `out`, of the same shape;
// on a failure `out` holds what the effect wrote so far, which the package
// drops.
// The vector setting is not the full-precision command's: it always takes
// the effect's own choice.
void RenderPrecise(const py::array& frame, py::array& out, bool float_samples,
                   const Settings& given, const py::object& progress, double progress_interval) {
    Effect& effect = OpenEffect();
    const int64_t item = float_samples ? 4 : 2;
    for (const py::array* a : {&frame, static_cast<const py::array*>(&out)}) {
        if (a->ndim() != 3 || a->shape(2) != 4 || a->itemsize() != item ||
            !(a->flags() & py::array::c_style))
            Raise(PyExc_ValueError, "velliq: expected a C-contiguous (H, W, 4) frame");
    }
    if (out.shape(0) != frame.shape(0) || out.shape(1) != frame.shape(1))
        Raise(PyExc_ValueError, "out: expected the frame's shape");
    if (!out.writeable()) Raise(PyExc_ValueError, "out: the array is read-only");
    const int64_t height = frame.shape(0), width = frame.shape(1);
    if (height < 1 || width < 1) Raise(PyExc_ValueError, "image: empty image");
    if (height > INT32_MAX || width * 4 * item > INT32_MAX)
        Raise(PyExc_ValueError, "image: too large for the effect (rows of at most " +
                                    std::to_string(INT32_MAX / (4 * item)) + " pixels)");
    Settings settings = given;
    settings.no_vector = false;
    EffectWorld input;
    input.flags = float_samples ? WORLD_FLAG_FLOAT : WORLD_FLAG_FULL16;
    input.row_bytes = static_cast<int32_t>(width * 4 * item);
    input.width = static_cast<int32_t>(width);
    input.height = static_cast<int32_t>(height);
    input.data = const_cast<void*>(frame.data());
    EffectWorld output = input;
    output.data = out.mutable_data();
    ImageLayout layout;
    layout.height = height;
    layout.width = width;
    layout.channels = 4;
    layout.deep = true;
    const Outcome outcome = RunRender(
        IsQuick(layout, settings),
        [&](RenderWatch* watch) { return effect.Render(settings, input, &output, watch); }, height,
        progress, progress_interval);
    CheckOutcome(outcome, effect);
}

// velliq-render's own session of the effect, for the files a farm worker
// renders: opened for one module and one set of settings, and opened again
// when either changes. One file at a time.
struct ToolSession {
    std::mutex mutex;
    std::unique_ptr<render::Session> session;
    std::string module;
    render::RenderSettings settings;
};

ToolSession& TheToolSession() {
    static ToolSession* s = new ToolSession();  // never destroyed, like the effect
    return *s;
}

// Reads, renders and writes one frame of a sequence through velliq-render's
// own RenderFile: every page of a multi-page TIFF, the same refusals, notes
// and warnings, the reader's pixel limit (`max_pixels`, 0 its default), the
// settings recorded in the file, written atomically to `written` (a path
// with the name of `target`, which decides the format). With
// `skip_existing`, a `target` that says it was made from this input with
// these settings is left as it is. `expect_width` 0 takes any size. Returns
// a dict: "ok", "skipped", "error", "note" (why an existing target is
// rendered again, a lossy input), "warning", "width", "height", "pages",
// "ms". The settings' host_precision renders 16-bit files through the
// host's deep world (velliq-render's --precision host) instead of at their
// full 16 bits.
py::dict RenderFile(const std::string& module, const std::string& input_path,
                    const std::string& written, const std::string& target, bool skip_existing,
                    int32_t expect_width, int32_t expect_height, uint64_t max_pixels,
                    const Settings& settings) {
    render::Options options;
    options.settings = settings;
    options.max_pixels = max_pixels;
    render::FrameOutcome o;
    std::string note;
    {
        py::gil_scoped_release release;
        ToolSession& tool = TheToolSession();
        std::lock_guard<std::mutex> lock(tool.mutex);
        std::string error;
        if (!tool.session || tool.module != module || tool.settings != options.settings) {
            tool.session.reset();
            auto session = std::make_unique<render::Session>();
            error = session->Open(module, options.settings);
            if (error.empty()) {
                tool.session = std::move(session);
                tool.module = module;
                tool.settings = options.settings;
            }
        }
        // The up-to-date test looks at the target, not at the scratch file
        // the render writes.
        std::error_code ec;
        if (error.empty() && skip_existing && std::filesystem::exists(target, ec)) {
            const std::string text = render::SettingsText(options.settings, input_path, &error);
            std::string why;
            if (error.empty() && render::OutputUpToDate(target, text, &why)) {
                o.kind = render::FrameOutcome::kSkipped;
                o.message = target + " is up to date";
            } else if (error.empty()) {
                note = "rendered again: " + render::OneLine(why);
            }
        }
        if (!error.empty()) {
            o.kind = render::FrameOutcome::kFailed;
            o.message = render::OneLine(error);
        } else if (o.kind != render::FrameOutcome::kSkipped) {
            render::FileJob job;
            job.input = input_path;
            job.output = written;
            job.expect_width = expect_width;
            job.expect_height = expect_height;
            o = render::RenderFile(*tool.session, options, job, nullptr);
        }
    }
    if (!o.note.empty()) note += (note.empty() ? "" : "; ") + o.note;
    py::dict d;
    d["ok"] = o.kind == render::FrameOutcome::kDone || o.kind == render::FrameOutcome::kSkipped;
    d["skipped"] = o.kind == render::FrameOutcome::kSkipped;
    d["error"] = o.kind == render::FrameOutcome::kInterrupted ? std::string("interrupted")
                 : o.kind == render::FrameOutcome::kFailed    ? o.message
                                                              : std::string();
    d["note"] = note;
    d["warning"] = o.warning;
    d["width"] = o.width;
    d["height"] = o.height;
    d["pages"] = o.pages;
    d["ms"] = o.ms;
    return d;
}

// The size and depth of an image file's first page, read as velliq-render
// reads a sequence's first frame (under `max_pixels`, 0 the reader's
// default), or the reason it cannot be read, in velliq-render's words.
py::tuple ImageSize(const std::string& path, uint64_t max_pixels) {
    io::Frame frame;
    std::string error;
    {
        py::gil_scoped_release release;
        render::Options options;
        options.max_pixels = max_pixels;
        error = io::ReadImage(path, &frame, render::InputLimits(options));
        if (!error.empty()) error = render::OneLine(render::ReadFailure(error));
    }
    return py::make_tuple(error, frame.width, frame.height, frame.depth == io::Depth::k16);
}

// The frame list and file-name patterns of velliq-render's sequences.
std::vector<int64_t> ParseFrames(const std::string& text) {
    std::vector<int64_t> frames;
    const std::string error = render::ParseFrameList(text, &frames);
    if (!error.empty()) Raise(PyExc_ValueError, error);
    return frames;
}

py::tuple ParsePattern(const std::string& text) {
    render::FramePattern p;
    const std::string error = render::ParsePattern(text, &p);
    if (!error.empty()) Raise(PyExc_ValueError, error);
    return py::make_tuple(p.prefix, p.suffix, p.digits);
}

std::string ExpandPattern(const std::string& prefix, const std::string& suffix, int digits,
                          int64_t frame) {
    return render::ExpandPattern(render::FramePattern{prefix, suffix, digits}, frame);
}

// "" when velliq-render can write this output path, else why not.
std::string OutputError(const std::string& path) {
    io::FileLayout::Format format;
    return render::OutputFormat(render::Options(), path, &format);
}

py::dict Describe(const std::string& path) {
    vxhost::ModuleRegistration registration;
    std::string error = vxhost::ReadModuleRegistration(path, &registration);
    vxhost::PropertyList list;
    vxhost::EffectSummary summary;
    if (error.empty())
        error = vxhost::ParsePropertyList(registration.property_list.data(),
                                          registration.property_list.size(), &list);
    if (error.empty()) error = vxhost::SummarizeEffect(list, &summary);
    std::string listing;
    if (error.empty()) error = vxhost::DescribeModule(path, &listing);
    if (!error.empty()) Raise(PyExc_RuntimeError, "velliq: " + path + ": " + error);
    py::dict d;
    d["name"] = summary.name;
    d["category"] = summary.category;
    d["match_name"] = summary.match_name;
    d["entry_point"] = summary.entry_point;
    d["version"] = std::to_string(summary.major) + "." + std::to_string(summary.minor);
    d["listing"] = listing;
    return d;
}

}  // namespace

}  // namespace velliq::python

PYBIND11_MODULE(_native, m) {
    using namespace velliq::python;
    m.doc() = "The binding under the velliq package; use velliq's functions instead.";
    g_main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    m.def("open", [](const std::string& path) {
        std::string error;
        {
            py::gil_scoped_release release;
            error = TheEffect().Open(path);
        }
        if (!error.empty()) Raise(PyExc_RuntimeError, "velliq: " + error);
    });
    m.def("close", [] {
        std::string error;
        {
            py::gil_scoped_release release;
            error = TheEffect().Close();
        }
        if (!error.empty()) Raise(PyExc_RuntimeError, "velliq: the module stays loaded: " + error);
    });
    m.def("sessions", [] { return TheEffect().sessions(); });
    m.def(
        "rendezvous",
        [](int count, int64_t timeout_ms) {
            py::gil_scoped_release release;
            return TheEffect().Rendezvous(count, timeout_ms);
        },
        py::arg("count"), py::arg("timeout_ms") = 60000);
    m.def("limits", [] {
        py::dict d;
        d["threads"] = velliq::session::kMaxThreads;
        d["factor_numerator"] = INT32_MAX;  // a downsample factor's VxRatio
        d["factor_denominator"] = UINT32_MAX;
        d["fixed_one"] = 65536;  // 1.0 in the effect's 16.16 fixed point
        return d;
    });
    // The effect's parameters as its own rows give them (no module loaded),
    // and velliq-render's parser of their option texts, for velliq-farm.
    m.def("parameter_options", [] {
        py::list rows;
        for (const velliq::session::ParameterOption& p : velliq::session::ParameterOptions()) {
            py::dict d;
            d["name"] = p.name;
            d["kind"] = p.kind;
            d["min"] = p.min;
            d["max"] = p.max;
            d["default"] = p.default_value;
            rows.append(d);
        }
        return rows;
    });
    m.def(
        "parse_parameter",
        [](const std::string& name, const std::string& text) -> py::object {
            velliq::session::EffectSettings s;
            const std::string error = velliq::session::ParseParameter(name, text, &s);
            if (!error.empty()) Raise(PyExc_ValueError, error);
            if (name == "radius") return py::int_(s.radius);
            if (name == "threshold") return py::int_(s.threshold);  // raw 16.16
            if (name == "threads") return py::int_(s.threads);
            return py::make_tuple(py::make_tuple(s.downsample_x.num, s.downsample_x.den),
                                  py::make_tuple(s.downsample_y.num, s.downsample_y.den));
        },
        py::arg("name"), py::arg("text"));
    m.def("threshold_text", &velliq::session::ThresholdText, py::arg("raw"));
    m.def("is_open", [] { return TheEffect().open(); });
    m.def("module_path", [] { return OpenEffect().path(); });
    m.def("parameters", [] {
        py::list rows;
        for (const Parameter& p : OpenEffect().parameters()) {
            py::dict d;
            d["name"] = p.name;
            d["kind"] = p.kind == PARAM_KIND_SLIDER         ? "integer"
                        : p.kind == PARAM_KIND_FIXED_SLIDER ? "fixed"
                                                            : "checkbox";
            d["min"] = p.min;
            d["max"] = p.max;
            d["default"] = p.default_value;
            rows.append(d);
        }
        return rows;
    });
    BindSettings(m);
    m.def("render", &Render, py::arg("image"), py::arg("out"), py::arg("settings"),
          py::arg("progress"), py::arg("progress_interval"), py::arg("fresh") = false);
    m.def("render_precise", &RenderPrecise, py::arg("frame"), py::arg("out"),
          py::arg("float_samples"), py::arg("settings"), py::arg("progress"),
          py::arg("progress_interval"));
    m.def("precise_formats", [] {
        Effect& effect = OpenEffect();
        return effect.ExtendedFormats();
    });
    m.def("render_file", &RenderFile, py::arg("module"), py::arg("input"), py::arg("written"),
          py::arg("target"), py::arg("skip_existing"), py::arg("expect_width"),
          py::arg("expect_height"), py::arg("max_pixels"), py::arg("settings"));
    m.def("image_size", &ImageSize);
    m.def("parse_frames", &ParseFrames);
    m.def("parse_pattern", &ParsePattern);
    m.def("expand_pattern", &ExpandPattern);
    m.def("output_error", &OutputError);
    m.def("radius_one_note", [](int32_t radius, bool alpha, bool deep) {
        velliq::render::RenderSettings s;
        s.radius = radius;
        s.alpha = alpha;
        return velliq::render::RadiusOneNote(s,
                                             deep ? velliq::io::Depth::k16 : velliq::io::Depth::k8);
    });
    m.def("max_pixels", [] {
        return py::make_tuple(velliq::io::ReadLimits().max_pixels, velliq::render::kMaxPixelsLimit);
    });
    m.def("describe", &Describe);
    m.def("usable_cpus", &vxhost::UsableCpus);
    m.def("last_rows", [] { return py::make_tuple(g_last_rows_done, g_last_rows_total); });
    m.def(
        "refuse_memory",
        [](bool refuse, int64_t granted) { OpenEffect().RefuseMemory(refuse, granted); },
        py::arg("refuse"), py::arg("granted") = 0);
    m.def("leaked_handles", [] { return TheEffect().LeakedHandles(); });
    // Tests only: hold the next render at a row until stopped (render_hold.h).
    m.def("hold_next_render", &HoldNextRender, py::arg("rows"));
    m.def("render_held", &RenderHeld);
    m.def("release_hold", &ReleaseHold);
}
