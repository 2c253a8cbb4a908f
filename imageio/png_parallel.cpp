// PNG image data deflated on every core.
//
// A PNG's image data is one zlib stream, and zlib (like libpng, which
// drives it) compresses on one thread. Deflate itself allows more: a stream
// may be any run of blocks, and a block ended by a sync flush leaves the
// bits on a byte boundary, so pieces deflated independently and ended that
// way join by plain concatenation into one valid stream (only the last
// piece is finished). The Adler-32 of the whole follows from the pieces'
// (zlib's adler32_combine). Each piece loses the previous piece's 32 KiB
// window at its start, which costs well under 1 % of the size for pieces of
// a megabyte.
//
// The coder: ISA-L's igzip when built in, zlib otherwise. Measured on a
// 3840 x 2160 photograph (filtered rows, 15 threads; bench/png_write_bench):
// igzip's levels compress the pieces several times faster than zlib's
// fastest level at about the same size, and libdeflate, though the best
// whole-buffer coder, cannot end a stream on a byte boundary without
// finishing it, so its pieces do not join; it is not used for writing.
// Levels: 0 stores, 1-3 are igzip's levels 1-3 (zlib 1-3 without ISA-L),
// 4-9 are zlib's own, for when size matters more than time.
//
// Row filters: each row takes the filter whose output has the smallest sum
// of absolute values (as signed bytes), the rule libpng uses by default,
// judged on a sample of the row (FilterRow). Every 32nd row chooses only
// between None and Sub, which do not use the row above: a reader can then
// undo the filters of each run of 32 rows on a thread of its own (ours
// does), at a cost of well under 1 % of the size.
#ifdef VELLIQ_IMAGEIO_PNG

#include "imageio/png_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#ifdef VELLIQ_IMAGEIO_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#if defined(__linux__)
#include <sched.h>
#endif

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

std::atomic<int> g_refuse_piece{-1};
std::atomic<int> g_fail_write_piece{-1};


uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
#ifdef VELLIQ_IMAGEIO_ISAL
    return crc32_gzip_refl(crc, p, n);
#else
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, p, step));
        p += step;
        n -= step;
    }
    return crc;
#endif
}

uint32_t Adler32(uint32_t adler, const uint8_t* p, size_t n) {
#ifdef VELLIQ_IMAGEIO_ISAL
    return isal_adler32(adler, p, n);
#else
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        adler = static_cast<uint32_t>(adler32(adler, p, step));
        p += step;
        n -= step;
    }
    return adler;
#endif
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The prediction of each filter for byte i > bpp, in forms the compiler
// turns into vector code (16-bit lanes, selects rather than branches).
template <int kFilter>
inline uint8_t Residual(const uint8_t* row, const uint8_t* prev, size_t i, size_t bpp) {
    const int16_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
    if (kFilter == 0) return static_cast<uint8_t>(x);
    if (kFilter == 1) return static_cast<uint8_t>(x - a);
    if (kFilter == 2) return static_cast<uint8_t>(x - b);
    if (kFilter == 3) return static_cast<uint8_t>(x - ((a + b) >> 1));
    const int16_t pa = static_cast<int16_t>(std::abs(b - c));
    const int16_t pb = static_cast<int16_t>(std::abs(a - c));
    const int16_t pc = static_cast<int16_t>(std::abs(a + b - 2 * c));
    const int16_t pred = ((pa <= pb) & (pa <= pc)) ? a : pb <= pc ? b : c;
    return static_cast<uint8_t>(x - pred);
}

// Sum of absolute values (as signed bytes) of filter kFilter's output over
// a quarter of the row: 32 bytes in every 128.
template <int kFilter>
uint32_t SampledCost(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
    uint32_t sum = 0;
    for (size_t block = bpp; block < n; block += 128) {
        const size_t end = std::min(n, block + 32);
        for (size_t i = block; i < end; ++i) {
            const int8_t r = static_cast<int8_t>(Residual<kFilter>(row, prev, i, bpp));
            sum += static_cast<uint32_t>(r < 0 ? -r : r);
        }
    }
    return sum;
}

template <int kFilter>
void ApplyFilter(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n,
                 size_t bpp, uint8_t* __restrict out) {
    // The first pixel has no left neighbour (a = c = 0): Sub and None keep
    // it, Up, and Paeth (which then predicts b), take prev, Avg half of it.
    const size_t head = std::min(bpp, n);
    for (size_t i = 0; i < head; ++i)
        out[i] = static_cast<uint8_t>(kFilter == 2 || kFilter == 4 ? row[i] - prev[i]
                                      : kFilter == 3               ? row[i] - (prev[i] >> 1)
                                                                   : row[i]);
    for (size_t i = head; i < n; ++i) out[i] = Residual<kFilter>(row, prev, i, bpp);
}

// Filters `row` (above it `prev`, zeros for the first row) into `out`: the
// filter type byte, then the filtered bytes. The filter is the one whose
// output has the smallest sum of absolute values, the rule libpng uses,
// judged on a sample of the row so that only the chosen filter runs over
// all of it.
constexpr size_t kRunRows = 32;  // rows from one filtered without the row above to the next
void FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, bool run_start,
               uint8_t* out) {
    const uint32_t cost[5] = {SampledCost<0>(row, prev, n, bpp), SampledCost<1>(row, prev, n, bpp),
                              run_start ? 0 : SampledCost<2>(row, prev, n, bpp),
                              run_start ? 0 : SampledCost<3>(row, prev, n, bpp),
                              run_start ? 0 : SampledCost<4>(row, prev, n, bpp)};
    int best = 0;
    for (int f = 1; f < (run_start ? 2 : 5); ++f)
        if (cost[f] < cost[best]) best = f;
    out[0] = static_cast<uint8_t>(best);
    uint8_t* o = out + 1;
    switch (best) {
        case 0: std::memcpy(o, row, n); break;
        case 1: ApplyFilter<1>(row, prev, n, bpp, o); break;
        case 2: ApplyFilter<2>(row, prev, n, bpp, o); break;
        case 3: ApplyFilter<3>(row, prev, n, bpp, o); break;
        default: ApplyFilter<4>(row, prev, n, bpp, o);
    }
}

struct Piece {
    size_t y0 = 0, y1 = 0;
    std::vector<uint8_t> out;  // the deflated piece (the zlib header before piece 0)
    uint32_t adler = 1;        // of the piece's filtered bytes alone
    size_t in_bytes = 0;
    uint32_t crc = 0;  // of "IDAT" and `out`
    bool done = false;
};

// What one thread keeps between its pieces.
struct Scratch {
    // `deflated` takes a piece as it is coded, at room for the worst case;
    // the piece keeps only the bytes it came to until it is written.
    std::vector<uint8_t> prev, row, in, deflated;
#ifdef VELLIQ_IMAGEIO_ISAL
    std::vector<uint8_t> level_buf;
#endif
};

uint8_t ZlibHeaderFlags(int level) {
    // FLEVEL 0..3 with FCHECK making the 16-bit header a multiple of 31.
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78, flg = static_cast<unsigned>(flevel) << 6;
    return static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31));
}

// Deflates in[0, n) onto the end of `out`; `last` finishes the stream,
// otherwise it ends with a sync flush. "" or the reason.
std::string DeflateZlib(const uint8_t* in, size_t n, bool last, int level,
                        std::vector<uint8_t>* out) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "cannot start the deflate coder";
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};
    const size_t start = out->size();
    out->resize(start + deflateBound(&z, static_cast<uLong>(n)) + 64);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    size_t used = start;
    for (;;) {
        z.next_out = out->data() + used;
        z.avail_out = static_cast<uInt>(out->size() - used);
        const int ret = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        used = out->size() - z.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) return "deflate failed";
        if (!last && z.avail_in == 0 && z.avail_out > 0) break;
        out->resize(out->size() * 2);
    }
    out->resize(used);
    return std::string();
}

#ifdef VELLIQ_IMAGEIO_ISAL
std::string DeflateIsal(const uint8_t* in, size_t n, bool last, int level, Scratch* scratch,
                        std::vector<uint8_t>* out) {
    static const uint32_t kLevelBuf[4] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                          ISAL_DEF_LVL3_DEFAULT};
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = static_cast<uint32_t>(level);
    if (level > 0) {
        scratch->level_buf.resize(kLevelBuf[level]);
        s.level_buf = scratch->level_buf.data();
        s.level_buf_size = kLevelBuf[level];
    }
    s.gzip_flag = IGZIP_DEFLATE;
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    s.next_in = const_cast<uint8_t*>(in);
    s.avail_in = static_cast<uint32_t>(n);
    const size_t start = out->size();
    out->resize(start + n + n / 16 + 65536);
    size_t used = start;
    for (;;) {
        s.next_out = out->data() + used;
        s.avail_out = static_cast<uint32_t>(std::min<size_t>(out->size() - used, 1u << 31));
        if (isal_deflate(&s) != COMP_OK) return "deflate failed";
        used = static_cast<size_t>(s.next_out - out->data());
        const bool flushed = s.avail_in == 0 && s.avail_out > 0;
        if (flushed && (!last || s.internal_state.state == ZSTATE_END)) break;
        out->resize(out->size() * 2);
    }
    out->resize(used);
    return std::string();
}
#endif

}  // namespace

bool IsalBuiltIn() {
#ifdef VELLIQ_IMAGEIO_ISAL
    return true;
#else
    return false;
#endif
}

void SetIdatFaultsForTesting(int refuse_piece, int fail_write_piece) {
    g_refuse_piece = refuse_piece;
    g_fail_write_piece = fail_write_piece;
}

std::string WriteIdatParallel(FILE* file, size_t height, size_t row_bytes, size_t pixel_bytes,
                              const RowMaker& make_row, const IdatOptions& options) {
    const int level = std::clamp(options.level, 0, 9);
    DeflateCoder coder = options.coder;
    if (coder == DeflateCoder::kAuto)
        coder = IsalBuiltIn() ? DeflateCoder::kIsal : DeflateCoder::kZlib;
    if (coder == DeflateCoder::kIsal && (!IsalBuiltIn() || level == 0 || level > 3))
        coder = DeflateCoder::kZlib;
    const int threads = std::max(1, options.threads > 0 ? options.threads : UsableThreads());

    // Pieces of whole rows: a few per thread so that uneven pieces even out,
    // none so small that the lost window shows in the size nor so large that
    // a chunk nears PNG's 2^31 limit.
    const size_t line = row_bytes + 1;
    const size_t total = height * line;
    const size_t target = std::clamp<size_t>(total / (size_t(threads) * 3), size_t{256} << 10,
                                             size_t{8} << 20);
    const size_t rows_per_piece = std::max<size_t>(1, target / line);
    std::vector<Piece> pieces((height + rows_per_piece - 1) / rows_per_piece);
    for (size_t k = 0; k < pieces.size(); ++k) {
        pieces[k].y0 = k * rows_per_piece;
        pieces[k].y1 = std::min(height, pieces[k].y0 + rows_per_piece);
    }
    const int refuse = g_refuse_piece.load();
    const int fail_write = g_fail_write_piece.load();

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string error;  // guarded by mu

    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        if (error.empty()) error = why;
        failed = true;
        cv.notify_all();
    };

    // Deflates piece k; false when it failed.
    auto run_piece = [&](size_t k, Scratch* sc) -> bool {
        Piece& p = pieces[k];
        try {
            if (static_cast<int>(k) == refuse) throw std::bad_alloc();
            sc->prev.assign(row_bytes, 0);
            sc->row.resize(row_bytes);
            sc->in.resize((p.y1 - p.y0) * line);
            if (p.y0 > 0) make_row(p.y0 - 1, sc->prev.data());
            for (size_t y = p.y0; y < p.y1; ++y) {
                make_row(y, sc->row.data());
                FilterRow(sc->row.data(), sc->prev.data(), row_bytes, pixel_bytes,
                          y % kRunRows == 0, sc->in.data() + (y - p.y0) * line);
                sc->prev.swap(sc->row);
            }
            p.in_bytes = sc->in.size();
            p.adler = Adler32(1, sc->in.data(), sc->in.size());
            std::vector<uint8_t>& out = sc->deflated;
            out.clear();
            out.insert(out.end(), {'I', 'D', 'A', 'T'});
            if (k == 0) out.insert(out.end(), {0x78, ZlibHeaderFlags(level)});
            const bool last = k + 1 == pieces.size();
            std::string err;
#ifdef VELLIQ_IMAGEIO_ISAL
            if (coder == DeflateCoder::kIsal)
                err = DeflateIsal(sc->in.data(), sc->in.size(), last, level, sc, &out);
            else
#endif
                err = DeflateZlib(sc->in.data(), sc->in.size(), last, level, &out);
            if (!err.empty()) {
                fail(err);
                return false;
            }
            p.out.assign(out.begin(), out.end());
            p.crc = Crc32(0, p.out.data(), p.out.size());
        } catch (const std::bad_alloc&) {
            fail("not enough memory to compress the image");
            return false;
        }
        std::lock_guard<std::mutex> lock(mu);
        p.done = true;
        cv.notify_all();
        return true;
    };

    // The helpers deflate no further than a few pieces past the last one
    // written, so that a slow write does not gather the whole coded image.
    const size_t ahead = size_t(threads) + 2;
    size_t written_count = 0;  // guarded by mu
    auto work = [&]() {
        Scratch sc;
        while (!failed) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] {
                    return failed.load() || next.load() >= pieces.size() ||
                           next.load() < written_count + ahead;
                });
            }
            const size_t k = next.fetch_add(1);
            if (k >= pieces.size() || !run_piece(k, &sc)) break;
        }
    };

    std::vector<std::thread> workers;
    const size_t helpers = std::min(pieces.size(), size_t(threads)) - 1;
    try {
        for (size_t i = 0; i < helpers; ++i) workers.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started do the work.
    }

    // This thread writes the pieces in order, and deflates pieces itself
    // while the next one to write is not ready.
    Scratch sc;
    uint32_t adler = 1;
    auto write_piece = [&](size_t k) -> bool {
        Piece& p = pieces[k];
        const bool last = k + 1 == pieces.size();
        uint8_t tail[8];
        size_t tail_len = 0;
        uint32_t crc = p.crc;
        adler = k == 0 ? p.adler
                       : static_cast<uint32_t>(
                             adler32_combine(adler, p.adler, static_cast<z_off_t>(p.in_bytes)));
        if (last) {
            PutBe32(tail, adler);
            crc = Crc32(crc, tail, 4);
            tail_len = 4;
        }
        PutBe32(tail + tail_len, crc);
        uint8_t head[4];
        PutBe32(head, static_cast<uint32_t>(p.out.size() - 4 + (last ? 4 : 0)));
        const bool ok = static_cast<int>(k) != fail_write && std::fwrite(head, 1, 4, file) == 4 &&
                        std::fwrite(p.out.data(), 1, p.out.size(), file) == p.out.size() &&
                        std::fwrite(tail, 1, tail_len + 4, file) == tail_len + 4;
        std::vector<uint8_t>().swap(p.out);
        if (!ok)
            fail("write failed: " + ErrnoText(static_cast<int>(k) == fail_write ? EIO : errno));
        return ok;
    };

    for (size_t written = 0; written < pieces.size() && !failed;) {
        bool ready;
        {
            std::lock_guard<std::mutex> lock(mu);
            ready = pieces[written].done;
        }
        if (ready) {
            // Asked once before each piece is written: as many times as there
            // are pieces, however the threads ran.
            if (options.cancel && options.cancel()) {
                fail(kCancelled);
                break;
            }
            if (!write_piece(written)) break;
            ++written;
            {
                std::lock_guard<std::mutex> lock(mu);
                written_count = written;
            }
            cv.notify_all();
            continue;
        }
        const size_t k = next.fetch_add(1);
        if (k < pieces.size()) {
            run_piece(k, &sc);
            continue;
        }
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return pieces[written].done || failed.load(); });
    }
    // Stops the helpers' claims after a failure, and waits for them.
    if (failed) next = pieces.size();
    for (std::thread& t : workers) t.join();
    return error;
}

RowMaker PngRowMaker(const Frame& frame, int channels, int bits, const Samples* samples) {
    const size_t width = static_cast<size_t>(frame.width);
    const uint32_t file_max = bits == 16 ? 65535u : 255u;
    if (samples == nullptr || samples->empty()) {
        if (frame.depth == Depth::k8 && bits == 8) {
            // Frame bytes A, R, G, B; file gray[, alpha] or R, G, B[, A].
            const uint8_t* base = frame.pixels.data();
            return [base, width, channels](size_t y, uint8_t* out) {
                const uint8_t* p = base + y * width * 4;
                switch (channels) {
                    case 1:
                        for (size_t x = 0; x < width; ++x) out[x] = p[4 * x + 1];
                        break;
                    case 2:
                        for (size_t x = 0; x < width; ++x) {
                            out[2 * x] = p[4 * x + 1];
                            out[2 * x + 1] = p[4 * x];
                        }
                        break;
                    case 3:
                        for (size_t x = 0; x < width; ++x) {
                            out[3 * x] = p[4 * x + 1];
                            out[3 * x + 1] = p[4 * x + 2];
                            out[3 * x + 2] = p[4 * x + 3];
                        }
                        break;
                    default:
                        for (size_t x = 0; x < width; ++x) {
                            out[4 * x] = p[4 * x + 1];
                            out[4 * x + 1] = p[4 * x + 2];
                            out[4 * x + 2] = p[4 * x + 3];
                            out[4 * x + 3] = p[4 * x];
                        }
                }
            };
        }
        if (frame.depth == Depth::k16 && bits == 16) {
            // Frame values 0..32768 (above it: the maximum) to big-endian 0..65535.
            auto lut = std::make_shared<std::vector<uint16_t>>(65536);
            for (uint32_t v = 0; v < 65536; ++v)
                (*lut)[v] = static_cast<uint16_t>(
                    RescaleSample(std::min<uint32_t>(v, 32768), 32768, 65535));
            const uint8_t* base = frame.pixels.data();
            return [base, width, channels, lut](size_t y, uint8_t* out) {
                static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
                const uint16_t* l = lut->data();
                const uint8_t* p = base + y * width * 8;
                for (size_t x = 0; x < width; ++x, p += 8) {
                    uint16_t argb[4];
                    std::memcpy(argb, p, 8);
                    for (int c = 0; c < channels; ++c) {
                        const uint16_t v = l[argb[kSlots[channels][c]]];
                        *out++ = static_cast<uint8_t>(v >> 8);
                        *out++ = static_cast<uint8_t>(v);
                    }
                }
            };
        }
    }
    if (samples != nullptr && !samples->empty() && samples->channels == channels &&
        samples->maxval == file_max) {
        // The file's own samples, as they were read.
        const uint16_t* base = samples->values.data();
        const size_t count = width * size_t(channels);
        return [base, count, bits](size_t y, uint8_t* out) {
            const uint16_t* v = base + y * count;
            if (bits == 16) {
                for (size_t i = 0; i < count; ++i) {
                    out[2 * i] = static_cast<uint8_t>(v[i] >> 8);
                    out[2 * i + 1] = static_cast<uint8_t>(v[i]);
                }
            } else {
                for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(v[i]);
            }
        };
    }
    // Everything else (other channels, depth changes) through the general
    // source, a sample at a time.
    auto source = std::make_shared<PixelSource>(frame, channels, file_max, samples);
    return [source, width, channels, bits](size_t y, uint8_t* out) {
        for (size_t x = 0, index = y * width; x < width; ++x, ++index)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = source->Get(index, c);
                if (bits == 16) *out++ = static_cast<uint8_t>(v >> 8);
                *out++ = static_cast<uint8_t>(v);
            }
    };
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_PNG
