// TIFF strips encoded on every core.
//
// libtiff encodes strips one after another on the calling thread, though
// each strip is coded on its own (every codec starts afresh at a strip).
// So each strip is encoded here through a small in-memory TIFF that has
// the real file's fields (width, samples, bits, compression, predictor,
// Deflate level), on a thread of its own, and its encoded bytes go into
// the real file with TIFFWriteRawStrip, in order. libtiff still writes the
// container, and the bytes are the ones its own strip encoder makes: the
// file is the same as a one-thread write with these strips.
#ifdef VELLIQ_IMAGEIO_TIFF

#include "imageio/tiff_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "imageio/float_frame.h"
#include "imageio/image_io_internal.h"

#if defined(TIFFLIB_VERSION) && TIFFLIB_VERSION >= 20221213
// EncodeStrip needs TIFFOpenOptions, which gives a handle its own message handlers; with an older
// libtiff ParallelTiffStrips answers false and WriteStripsParallel returns an error.
#define VELLIQ_TIFF_PARALLEL 1
#endif

namespace velliq::io::detail {
namespace {

std::atomic<int64_t> g_refuse_strip{-1};

#ifdef VELLIQ_TIFF_PARALLEL
// A growing buffer that an in-memory TIFF writes into.
struct Memory {
    std::vector<uint8_t> bytes;
    // May lie past the end of `bytes`, since MemSeek does not clamp: MemRead then returns 0, and
    // MemWrite fills the gap with zeros.
    uint64_t pos = 0;
    std::string error;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (m->pos >= m->bytes.size()) return 0;
    const size_t k = std::min<size_t>(static_cast<size_t>(n), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}

// Grows the buffer when the write ends past it, and otherwise overwrites in place, as libtiff may
// seek back. The bad_alloc is caught because an exception must not pass through libtiff's C code;
// -1 reports a failed write.
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    try {
        if (m->pos + static_cast<uint64_t>(n) > m->bytes.size())
            m->bytes.resize(static_cast<size_t>(m->pos + static_cast<uint64_t>(n)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(m->bytes.data() + m->pos, buf, static_cast<size_t>(n));
    m->pos += static_cast<uint64_t>(n);
    return n;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
    m->pos = base + off;
    return m->pos;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message for EncodeStrip to return. The nonzero result tells libtiff that the
// message is dealt with, so the process-wide handler is not called too.
int MemError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* m = static_cast<Memory*>(user);
    if (m->error.empty()) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        m->error = buf;
    }
    return 1;
}

int MemWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Closer {
    void operator()(TIFF* t) const {
        if (t) TIFFClose(t);
    }
};

// The fields a strip encoder needs, read from the real file's directory.
struct Fields {
    uint32_t width = 0, height = 0, rows_per_strip = 0;
    uint16_t bits = 8, spp = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE, sample_format = SAMPLEFORMAT_UINT;
    int zip_quality = -1;
};

// Encodes `raw` (rows of one strip) as the file's codec does; "" or why.
std::string EncodeStrip(const Fields& f, uint32_t rows, const std::vector<uint8_t>& raw,
                        std::vector<uint8_t>* out) {
    if (f.compression == COMPRESSION_NONE) {
        *out = raw;
        return std::string();
    }
    Memory m;
    m.bytes.reserve(raw.size() / 2 + 4096);
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, MemError, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, MemWarning, &m);
    // `t` is declared after `m` and so destroyed first: TIFFClose may still write the directory
    // through MemWrite, and needs `m` alive.
    std::unique_ptr<TIFF, Closer> t(TIFFClientOpenExt("strip", "w", &m, MemRead, MemWrite, MemSeek,
                                                      MemClose, MemSize, MemMap, MemUnmap, opts));
    TIFFOpenOptionsFree(opts);
    if (!t) return "cannot start a strip encoder";
    // A strip of a planar file holds one sample plane. The predictor takes differences between
    // values this many samples apart, so a wrong count would change the encoded bytes.
    const uint16_t spp_in_strip = f.planar == PLANARCONFIG_SEPARATE ? 1 : f.spp;
    // The small image is as high as the strip and has that many rows per strip, so it consists of
    // strip 0 alone.
    bool ok = TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, f.width) &&
              TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, rows) &&
              TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, f.bits) &&
              TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, spp_in_strip) &&
              TIFFSetField(t.get(), TIFFTAG_SAMPLEFORMAT, f.sample_format) &&
              TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, rows) &&
              TIFFSetField(t.get(), TIFFTAG_COMPRESSION, f.compression);
    if (ok && spp_in_strip > 1) {
        std::vector<uint16_t> extra(spp_in_strip - 1u, EXTRASAMPLE_UNSPECIFIED);
        ok = TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
    }
    // libtiff knows the predictor and level tags once their codec has been chosen, so they have to
    // follow TIFFTAG_COMPRESSION.
    if (ok && f.predictor != PREDICTOR_NONE)
        ok = TIFFSetField(t.get(), TIFFTAG_PREDICTOR, f.predictor);
    if (ok && f.zip_quality >= 0) ok = TIFFSetField(t.get(), TIFFTAG_ZIPQUALITY, f.zip_quality);
    if (!ok) return m.error.empty() ? "the strip encoder refused the layout" : m.error;
    if (TIFFWriteEncodedStrip(t.get(), 0, const_cast<uint8_t*>(raw.data()),
                              static_cast<tmsize_t>(raw.size())) < 0)
        return m.error.empty() ? "the strip encoder failed" : m.error;
    // The encoded bytes lie behind the TIFF header in `m`, at the offset the directory records.
    // Both arrays belong to `t`, so the bytes are copied out before it closes.
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    if (!TIFFGetField(t.get(), TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(t.get(), TIFFTAG_STRIPBYTECOUNTS, &counts) || offsets == nullptr ||
        counts == nullptr || offsets[0] + counts[0] > m.bytes.size())
        return "the strip encoder lost its strip";
    out->assign(m.bytes.begin() + static_cast<long>(offsets[0]),
                m.bytes.begin() + static_cast<long>(offsets[0] + counts[0]));
    return std::string();
}
#endif

}  // namespace

bool ParallelTiffStrips(uint16_t compression) {
#ifdef VELLIQ_TIFF_PARALLEL
    return compression == COMPRESSION_NONE || compression == COMPRESSION_PACKBITS ||
           compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
           compression == COMPRESSION_DEFLATE;
#else
    (void)compression;
    return false;
#endif
}

uint32_t ParallelRowsPerStrip(uint32_t width, uint32_t height, int samples_per_block, int bits) {
    // 1000 pixels of 3 samples at 8 bits make 3000 bytes, so 262144 / 3000 gives 87 rows; a row of
    // 800000 bytes gives 0, raised to 1. The inner max keeps an empty row from dividing by zero.
    const uint64_t row = uint64_t{width} * uint64_t(samples_per_block) * uint64_t(bits / 8);
    const uint64_t rows = std::max<uint64_t>(1, (uint64_t{256} << 10) / std::max<uint64_t>(1, row));
    return static_cast<uint32_t>(std::min<uint64_t>(rows, std::max<uint32_t>(1, height)));
}

// Keeps a reference to `frame`, which must outlive this object. Members are initialised in the
// order the class declares them, and row_bytes_ is computed from per_block_ and width_, so those
// two must stay declared before it.
TiffRows::TiffRows(const Frame& frame, const FileLayout& layout, const WriteOptions& options,
                   bool separate)
    : frame_(frame),
      channels_(layout.channels),
      bits_(layout.file_bits),
      per_block_(separate ? 1 : layout.channels),
      separate_(separate),
      float_(frame.depth == Depth::kFloat),
      width_(size_t(uint32_t(frame.width))),
      row_bytes_(width_ * size_t(per_block_) * size_t(layout.file_bits / 8)) {
    if (!float_)
        source_ = std::make_unique<PixelSource>(frame, channels_, bits_ == 16 ? 65535u : 255u,
                                                options.samples);
}

// Pixel indices run through the whole frame without row padding: with a width of 100, y0 = 2 and
// rows = 3 cover indices 200 to 499. Samples come out in the machine's own byte order.
void TiffRows::Pack(uint32_t y0, uint32_t rows, int plane, uint8_t* p) const {
    const size_t begin = size_t{y0} * width_, end = begin + size_t{rows} * width_;
    if (float_) {
        int slots[4];
        // FrameSlot tells which of the four floats of a 16-byte frame pixel holds a file channel;
        // looked up once here rather than per pixel.
        for (int c = 0; c < per_block_; ++c) slots[c] = FrameSlot(channels_, separate_ ? plane : c);
        const uint8_t* px = frame_.pixels.data() + begin * 16;
        for (size_t index = begin; index < end; ++index, px += 16)
            for (int c = 0; c < per_block_; ++c) {
                if (bits_ == 16) {
                    float v;
                    std::memcpy(&v, px + 4 * slots[c], 4);
                    const uint16_t h = FloatToHalf(v);
                    std::memcpy(p, &h, 2);
                    p += 2;
                } else {
                    std::memcpy(p, px + 4 * slots[c], 4);
                    p += 4;
                }
            }
        return;
    }
    for (size_t index = begin; index < end; ++index)
        for (int c = 0; c < per_block_; ++c) {
            const uint32_t v = source_->Get(index, separate_ ? plane : c);
            if (bits_ == 8) {
                *p++ = static_cast<uint8_t>(v);
            } else {
                const uint16_t w = static_cast<uint16_t>(v);
                std::memcpy(p, &w, 2);
                p += 2;
            }
        }
}

void SetTiffWriteFaultsForTesting(int64_t refuse_strip) { g_refuse_strip = refuse_strip; }

// The calling thread and a pool of helpers take strip numbers from `next`, and run() leaves the
// encoded bytes in `out`. The calling thread alone writes to `tif`, and encodes strips itself
// while the next one due is not ready. `mu` guards `out`, `error` and `written_count`; `failed`
// stops everyone.
std::string WriteStripsParallel(TIFF* tif, const TiffRows& packer, const WriteOptions& options) {
#ifndef VELLIQ_TIFF_PARALLEL
    (void)tif;
    (void)packer;
    (void)options;
    return "parallel strips are not built in";
#else
    Fields f;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &f.rows_per_strip);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &f.planar);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &f.predictor)) f.predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &f.sample_format);
    // The level is not stored in a TIFF directory, so it has to come from the options; a negative
    // one leaves libtiff's default.
    if ((f.compression == COMPRESSION_ADOBE_DEFLATE || f.compression == COMPRESSION_DEFLATE) &&
        options.compression_level >= 0)
        f.zip_quality = std::min(options.compression_level, 9);
    if (f.rows_per_strip == 0 || f.rows_per_strip > f.height) f.rows_per_strip = f.height;

    const bool separate = f.planar == PLANARCONFIG_SEPARATE && f.spp > 1;
    // Rounds up: 1000 rows at 87 per strip make 12 strips, the last with 43 rows.
    const uint32_t strips_per_plane = (f.height + f.rows_per_strip - 1) / f.rows_per_strip;
    const size_t strips = size_t(strips_per_plane) * (separate ? size_t(f.spp) : 1);

    struct Strip {
        std::vector<uint8_t> bytes;
        bool done = false;
    };
    std::vector<Strip> out(strips);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string error;
    // `failed` changes under `mu`, so a thread that has tested its wait condition but is not
    // asleep yet cannot miss the wake-up. The first reason is the one kept.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        if (error.empty()) error = why;
        failed = true;
        cv.notify_all();
    };
    auto run = [&](size_t s) {
        // Planar files number their strips plane after plane. With 12 strips per plane of 87 rows,
        // strip 14 is in plane 1, strip 2 within it, starting at row 174.
        const int plane = separate ? static_cast<int>(s / strips_per_plane) : 0;
        const uint32_t y0 = static_cast<uint32_t>(s % strips_per_plane) * f.rows_per_strip;
        const uint32_t rows = std::min(f.rows_per_strip, f.height - y0);
        try {
            if (static_cast<int64_t>(s) == g_refuse_strip.load()) throw std::bad_alloc();
            std::vector<uint8_t> raw(size_t{rows} * packer.RowBytes());
            packer.Pack(y0, rows, plane, raw.data());
            std::vector<uint8_t> encoded;
            const std::string err = EncodeStrip(f, rows, raw, &encoded);
            if (!err.empty()) {
                fail(err);
                return;
            }
            std::lock_guard<std::mutex> lock(mu);
            out[s].bytes = std::move(encoded);
            out[s].done = true;
            cv.notify_all();
        } catch (const std::bad_alloc&) {
            // An exception that left a helper's thread function would end the program, so it
            // becomes an ordinary error.
            fail("not enough memory to encode the image");
        }
    };
    const int threads = std::max(1, options.threads > 0 ? options.threads : UsableThreads());
    // Encoded strips wait for their turn to be written: a helper runs at most
    // `window` strips ahead of the last one written, so that a slow write
    // never leaves the whole encoded image in memory.
    const size_t window = 2 * size_t(threads) + 2;
    size_t written_count = 0;  // under mu
    // Takes a strip number first and waits for the window afterwards. With 4 threads the window is
    // 10, so after 5 written strips, strip 15 waits for one more. The strip due next always lies
    // inside the window, so the helper that holds it is not blocked by it.
    auto work = [&]() {
        while (!failed) {
            const size_t s = next.fetch_add(1);
            if (s >= strips) return;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return s < written_count + window || failed.load(); });
            }
            if (failed) return;
            run(s);
        }
    };
    std::vector<std::thread> pool;
    try {
        // Starts at 1 because the calling thread is one of the `threads`; a single strip starts no
        // helper at all.
        for (size_t i = 1; i < std::min(strips, size_t(threads)); ++i) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads: the strips are shared among those that started.
    }
    size_t written = 0;
    for (; written < strips && !failed;) {
        bool ready;
        {
            std::lock_guard<std::mutex> lock(mu);
            ready = out[written].done;
        }
        if (ready) {
            if (options.cancel && options.cancel()) {
                fail(kCancelled);
                break;
            }
            std::vector<uint8_t> bytes;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The buffer is moved out so that the write runs without `mu`, and its memory is
                // freed at the end of this round.
                bytes.swap(out[written].bytes);
            }
            if (TIFFWriteRawStrip(tif, static_cast<uint32_t>(written), bytes.data(),
                                  static_cast<tmsize_t>(bytes.size())) < 0) {
                fail("strip " + std::to_string(written) + " failed");
                break;
            }
            ++written;
            {
                std::lock_guard<std::mutex> lock(mu);
                written_count = written;
            }
            cv.notify_all();
            continue;
        }
        // This thread, which alone writes, never waits for the window.
        const size_t s = next.load() < written + window ? next.fetch_add(1) : strips;
        // Helpers may take numbers between the load and the fetch_add, so `s` can lie a little
        // past the window. It is encoded all the same: a number is handed out once, and no other
        // thread would do it.
        if (s < strips) {
            run(s);
            continue;
        }
        // Reached when the window is full or no numbers are left; either way strip `written` is
        // with a helper or already done, and run() or fail() ends the wait.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return out[written].done || failed.load(); });
    }
    if (failed) next = strips;
    {
        std::lock_guard<std::mutex> lock(mu);
        failed = failed.load() || written < strips;  // a helper still waiting must end
    }
    cv.notify_all();
    // The helpers use this function's locals by reference, so they must have ended before it
    // returns; after the joins `error` can be read without the lock.
    for (std::thread& t : pool) t.join();
    return error;
#endif
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_TIFF
