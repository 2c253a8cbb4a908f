// A PNG held whole in memory, decoded at the speed of its inflate.
//
// libpng inflates the image data through zlib a row at a time and on one
// thread. With the whole file at hand, the image data can instead be
// inflated in one call by libdeflate (two to three times zlib's speed on
// image data), then unfiltered in place in independent runs of rows and
// turned into the frame on every core.
//
// Only plain files take this path: 8- or 16-bit gray, gray+alpha, RGB or
// RGBA, not interlaced, without tRNS, with well-formed chunks whose CRCs
// (image data and header included) all check, one zlib stream whose
// Adler-32 checks and which fills the image exactly. Anything else, a
// damaged file above all, goes to the libpng reader, which reports it in
// its own words: this path never accepts a file libpng refuses.
//
// Everything but the image data is still read by libpng: it is handed the
// file with the image cut to a single pixel (IHDR made 1 x 1, the image
// data replaced by one row of zeros, every other chunk as it was, in
// place), and its metadata and checks are the same as for the whole file.
#if defined(VELLIQ_IMAGEIO_PNG) && defined(VELLIQ_IMAGEIO_LIBDEFLATE) && !defined(_WIN32)

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imageio/image_io_internal.h"
#include "imageio/png_fast_read.h"

namespace velliq::io::detail {
namespace {

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t Crc(const uint8_t* p, size_t n) {
    uLong crc = crc32(0, nullptr, 0);
    while (n > 0) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc = crc32(crc, p, step);
        p += step;
        n -= step;
    }
    return static_cast<uint32_t>(crc);
}


void AppendChunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t n) {
    uint8_t head[8];
    PutBe32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    out->insert(out->end(), head, head + 8);
    const size_t start = out->size() - 4;
    out->insert(out->end(), data, data + n);
    uint8_t crc[4];
    PutBe32(crc, Crc(out->data() + start, n + 4));
    out->insert(out->end(), crc, crc + 4);
}

inline uint8_t PaethPredict(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Paeth undone a pixel at a time with the pixel's channels side by side in
// 16-bit lanes: each pixel needs the one to its left, so the vector runs
// across the channels, not along the row (libpng's own SSE2 filters do the
// same). Ties go to a, then b, as the PNG rule says.
template <size_t kBpp>
void UnpaethSse2(uint8_t* row, const uint8_t* prev, size_t start, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xff);
    auto load = [&](const uint8_t* p) {
        long long v = 0;
        std::memcpy(&v, p, kBpp);
        return _mm_unpacklo_epi8(_mm_cvtsi64_si128(v), zero);
    };
    auto abs16 = [&](__m128i v) {
        return _mm_max_epi16(v, _mm_sub_epi16(zero, v));
    };
    auto pick = [](__m128i mask, __m128i yes, __m128i no) {
        return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    };
    if (start == 0) {
        for (size_t i = 0; i < kBpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        start = kBpp;
    }
    __m128i a = load(row + start - kBpp), c = load(prev + start - kBpp);
    for (size_t i = start; i < n; i += kBpp) {
        const __m128i b = load(prev + i);
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        __m128i nearest = pick(_mm_cmpeq_epi16(pb, smallest), b, c);
        nearest = pick(_mm_cmpeq_epi16(pa, smallest), a, nearest);
        a = _mm_and_si128(_mm_add_epi16(load(row + i), nearest), low);
        const long long out = _mm_cvtsi128_si64(_mm_packus_epi16(a, zero));
        std::memcpy(row + i, &out, kBpp);
        c = b;
    }
}
#endif

// Undoes one row's filter in place over bytes [start, n), start a multiple
// of kBpp; the bytes before start are done already. `prev` is the row
// above, already unfiltered that far (zeros for the first row).
template <size_t kBpp>
void UnfilterRow(int type, uint8_t* row, const uint8_t* prev, size_t start, size_t n) {
    const size_t head = start == 0 ? std::min(kBpp, n) : start;
    switch (type) {
        case 1:
            for (size_t i = std::max(start, kBpp); i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + row[i - kBpp]);
            break;
        case 2:
            for (size_t i = start; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            break;
        case 3:
            for (size_t i = start; i < head; ++i)
                row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            for (size_t i = head; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
            break;
        case 4:
#if defined(__SSE2__)
            if (kBpp >= 3) {
                UnpaethSse2<kBpp>(row, prev, start, n);
                break;
            }
#endif
            for (size_t i = start; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            for (size_t i = head; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] +
                                              PaethPredict(row[i - kBpp], prev[i], prev[i - kBpp]));
            break;
        default: break;
    }
}

using UnfilterFn = void (*)(int, uint8_t*, const uint8_t*, size_t, size_t);

UnfilterFn UnfilterFor(size_t bpp) {
    switch (bpp) {
        case 1: return UnfilterRow<1>;
        case 2: return UnfilterRow<2>;
        case 3: return UnfilterRow<3>;
        case 4: return UnfilterRow<4>;
        case 6: return UnfilterRow<6>;
        default: return UnfilterRow<8>;
    }
}

}  // namespace

// Turns the unfiltered rows of a 16-bit image in `words` (each row its
// filter byte, then big-endian samples) into the file's samples, in place:
// native 16-bit values, rows packed, `words` cut to their count. Row y moves
// y + 1 bytes down, over the end of row y - 1, so each thread takes a run of
// rows in order, after putting the last row of its run aside: the run after
// it overwrites that row's end. Runs work apart only while a row is longer
// than the rows of a run (true of any image but a very narrow, tall one,
// which is done on one thread).
void TakeSamples(std::vector<uint16_t>* words, size_t width, size_t height, int channels,
                 size_t threads) {
    uint8_t* const raw = reinterpret_cast<uint8_t*>(words->data());
    const size_t row_bytes = width * size_t(channels) * 2;
    const size_t samples = width * size_t(channels);
    auto take_row = [&](size_t y, const uint8_t* from) {
        uint16_t* to = words->data() + y * samples;
        for (size_t i = 0; i < samples; ++i)
            to[i] = static_cast<uint16_t>((from[2 * i] << 8) | from[2 * i + 1]);
    };
    const size_t runs = std::max<size_t>(
        1, std::min({threads, height / 64, height <= row_bytes ? height : size_t{1}}));
    auto run = [&](size_t r) {
        const size_t y0 = height * r / runs, y1 = height * (r + 1) / runs;
        if (y0 >= y1) return;
        std::vector<uint8_t> row(row_bytes);
        for (size_t y = y0; y + 1 < y1; ++y) {
            // Through a row of its own: a row's samples land over its own bytes.
            std::memcpy(row.data(), raw + y * (row_bytes + 1) + 1, row_bytes);
            take_row(y, row.data());
        }
    };
    // Every run's last row first, then the runs.
    std::vector<std::vector<uint8_t>> saved(runs);
    for (size_t r = 0; r < runs; ++r) {
        const size_t y1 = height * (r + 1) / runs;
        if (y1 > height * r / runs)
            saved[r].assign(raw + (y1 - 1) * (row_bytes + 1) + 1, raw + y1 * (row_bytes + 1));
    }
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t r; (r = next.fetch_add(1)) < runs;) run(r);
    };
    try {
        for (size_t t = 1; t < runs; ++t) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads: the runs are shared among those that started.
    }
    work();
    for (std::thread& t : pool) t.join();
    for (size_t r = 0; r < runs; ++r) {
        const size_t y1 = height * (r + 1) / runs;
        if (y1 > height * r / runs) take_row(y1 - 1, saved[r].data());
    }
    words->resize(samples * height);
}

namespace {

// `file` is released once the image data is inflated: the frame, not the
// file, is what the rest of the decode needs.
FastPngResult ReadPngInMemory(std::vector<uint8_t>* file, const ReadLimits& limits, Frame* out,
                              std::string* error) {
    const uint8_t* data = file->data();
    const size_t size = file->size();
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return FastPngResult::kNotTaken;

    // The chunks, each inside the file and with its CRC checked.
    struct Chunk {
        size_t offset;  // of the length field
        uint32_t length;
        char type[4];
    };
    std::vector<Chunk> chunks;
    size_t first_idat = 0, idat_count = 0, idat_bytes = 0;
    bool ended = false, idat_closed = false;
    for (size_t pos = 8; pos < size && !ended;) {
        if (size - pos < 12) return FastPngResult::kNotTaken;
        const uint32_t length = Be32(data + pos);
        if (length > 0x7fffffffu || size - pos - 12 < length) return FastPngResult::kNotTaken;
        Chunk c{pos, length, {}};
        std::memcpy(c.type, data + pos + 4, 4);
        if (Crc(data + pos + 4, size_t{length} + 4) != Be32(data + pos + 8 + length))
            return FastPngResult::kNotTaken;
        const bool idat = std::memcmp(c.type, "IDAT", 4) == 0;
        if (idat) {
            if (idat_closed) return FastPngResult::kNotTaken;  // image data must be consecutive
            if (idat_count++ == 0) first_idat = chunks.size();
            idat_bytes += length;
        } else if (idat_count > 0) {
            idat_closed = true;
        }
        if (std::memcmp(c.type, "tRNS", 4) == 0 || std::memcmp(c.type, "PLTE", 4) == 0)
            return FastPngResult::kNotTaken;
        ended = std::memcmp(c.type, "IEND", 4) == 0;
        chunks.push_back(c);
        pos += size_t{length} + 12;
    }
    if (!ended || idat_count == 0 || chunks.empty() ||
        std::memcmp(chunks[0].type, "IHDR", 4) != 0 || chunks[0].length != 13)
        return FastPngResult::kNotTaken;

    const uint8_t* ihdr = data + chunks[0].offset + 8;
    const uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
    const int bits = ihdr[8], color = ihdr[9];
    if ((bits != 8 && bits != 16) || (color != 0 && color != 2 && color != 4 && color != 6) ||
        ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0 || width > 0x7fffffffu ||
        height > 0x7fffffffu)
        return FastPngResult::kNotTaken;
    *error = CheckFrameSize(width, height, limits);
    if (!error->empty()) return FastPngResult::kFailed;
    const int channels = color == 0 ? 1 : color == 4 ? 2 : color == 2 ? 3 : 4;
    const size_t bpp = size_t(channels) * size_t(bits / 8);
    const size_t row_bytes = size_t{width} * bpp;
    const size_t raw_bytes = size_t{height} * (row_bytes + 1);
    // Deflate expands at most 1032 times: image data too short for its image
    // is damaged, and is left to libpng before anything image-sized exists.
    if (raw_bytes / 1032 > idat_bytes + 64 || raw_bytes < (size_t{64} << 10))
        return FastPngResult::kNotTaken;

    // Everything but the image, for libpng: the header as a 1 x 1 image and
    // the image data as one row of zeros.
    {
        std::vector<uint8_t> mini(data, data + 8);
        uint8_t header[13];
        std::memcpy(header, ihdr, 13);
        PutBe32(header, 1);
        PutBe32(header + 4, 1);
        AppendChunk(&mini, "IHDR", header, 13);
        for (size_t i = 1; i < chunks.size(); ++i) {
            if (i == first_idat) {
                std::vector<uint8_t> one_row(1 + bpp, 0);
                uLongf n = compressBound(static_cast<uLong>(one_row.size()));
                std::vector<uint8_t> z(n);
                if (compress(z.data(), &n, one_row.data(), static_cast<uLong>(one_row.size())) !=
                    Z_OK)
                    return FastPngResult::kNotTaken;
                AppendChunk(&mini, "IDAT", z.data(), n);
            }
            if (i >= first_idat && i < first_idat + idat_count) continue;
            const Chunk& c = chunks[i];
            mini.insert(mini.end(), data + c.offset, data + c.offset + c.length + 12);
        }
        // A 1 x 1 image never takes this path again.
        Frame small;
        FILE* m = fmemopen(mini.data(), mini.size(), "rb");
        if (m == nullptr) return FastPngResult::kNotTaken;
        const std::string err = ReadPng(m, limits, &small);
        std::fclose(m);
        if (!err.empty() || small.layout.channels != channels || small.layout.file_bits != bits)
            return FastPngResult::kNotTaken;
        out->metadata = std::move(small.metadata);
        out->layout = small.layout;
    }

    // The image data joined, inflated and checked against its Adler-32.
    std::vector<uint8_t> joined;
    const uint8_t* z = data + chunks[first_idat].offset + 8;
    if (idat_count > 1) {
        joined.reserve(idat_bytes);
        for (size_t i = first_idat; i < first_idat + idat_count; ++i)
            joined.insert(joined.end(), data + chunks[i].offset + 8,
                          data + chunks[i].offset + 8 + chunks[i].length);
        z = joined.data();
    }
    // The inflated rows are held as 16-bit words so that, for a 16-bit file,
    // the same memory becomes the file's samples once the frame is made
    // (no second image-sized buffer beside the frame).
    std::vector<uint16_t> raw_words((raw_bytes + 1) / 2);
    uint8_t* const raw = reinterpret_cast<uint8_t*>(raw_words.data());
    {
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!d) throw std::bad_alloc();
        size_t used_in = 0;
        if (libdeflate_zlib_decompress_ex(d.get(), z, idat_bytes, raw, raw_bytes, &used_in,
                                          nullptr) != LIBDEFLATE_SUCCESS ||
            used_in != idat_bytes)
            return FastPngResult::kNotTaken;
    }
    std::vector<uint8_t>().swap(joined);
    std::vector<uint8_t>().swap(*file);

    for (size_t y = 0; y < height; ++y)
        if (raw[y * (row_bytes + 1)] > 4) return FastPngResult::kNotTaken;

    // Into the frame (and the file's own samples, for 16-bit), on every core.
    Frame& f = *out;
    f.width = static_cast<int32_t>(width);
    f.height = static_cast<int32_t>(height);
    f.depth = bits == 16 ? Depth::k16 : Depth::k8;
    f.pixels.resize(size_t{width} * height * FrameBytesPerPixel(f.depth));
    std::vector<uint16_t> lut;
    if (bits == 16) {
        lut.resize(65536);
        for (uint32_t v = 0; v < 65536; ++v)
            lut[v] = static_cast<uint16_t>(RescaleSample(v, 65535, FrameMax(Depth::k16)));
    }
    static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
    const int* slots = kSlots[channels];
    // Rows are unfiltered in place in runs: a row filtered with None or Sub
    // does not need the row above it, so each such row starts a run that
    // needs nothing from the runs before it (our writer starts one every 32
    // rows). The runs are shared among the threads, each undone in order
    // by one thread; then the rows are turned into the frame on every
    // thread. No thread waits for another's row, so a busy machine that
    // preempts a thread slows the work only by that thread's share.
    const UnfilterFn unfilter = UnfilterFor(bpp);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    std::vector<size_t> runs;  // first row of each run
    for (size_t y = 0; y < height; ++y)
        if (y == 0 || raw[y * (row_bytes + 1)] <= 1) runs.push_back(y);
    runs.push_back(height);
    const size_t run_count = runs.size() - 1;
    constexpr size_t kBlock = 16;
    const size_t blocks = (height + kBlock - 1) / kBlock;
    std::atomic<size_t> next_run{0}, runs_done{0}, next_block{0};
    std::mutex mu;
    std::condition_variable cv;
    auto convert = [&](size_t y) {
        {
            const uint8_t* s = raw + y * (row_bytes + 1) + 1;
            if (bits == 8) {
                uint8_t* p = f.pixels.data() + y * size_t{width} * 4;
                for (size_t x = 0; x < width; ++x, p += 4, s += channels) {
                    if (channels <= 2) {
                        p[1] = p[2] = p[3] = s[0];
                        p[0] = channels == 2 ? s[1] : 255;
                    } else {
                        p[1] = s[0];
                        p[2] = s[1];
                        p[3] = s[2];
                        p[0] = channels == 4 ? s[3] : 255;
                    }
                }
            } else {
                uint8_t* p = f.pixels.data() + y * size_t{width} * 8;
                for (size_t x = 0; x < width; ++x, p += 8) {
                    uint16_t argb[4] = {32768, 0, 0, 0};
                    for (int c = 0; c < channels; ++c, s += 2) {
                        const uint16_t v = static_cast<uint16_t>((s[0] << 8) | s[1]);
                        argb[slots[c]] = lut[v];
                    }
                    if (channels <= 2) argb[2] = argb[3] = argb[1];
                    std::memcpy(p, argb, 8);
                }
            }
        }
    };
    auto work = [&]() {
        for (size_t r; (r = next_run.fetch_add(1)) < run_count;) {
            for (size_t y = runs[r]; y < runs[r + 1]; ++y) {
                uint8_t* line = raw + y * (row_bytes + 1);
                const uint8_t* prev = y == 0 ? zeros.data() : line + 1 - (row_bytes + 1);
                unfilter(line[0], line + 1, prev, 0, row_bytes);
            }
            if (runs_done.fetch_add(1, std::memory_order_acq_rel) + 1 == run_count) {
                std::lock_guard<std::mutex> lock(mu);
                cv.notify_all();
            }
        }
        if (runs_done.load(std::memory_order_acquire) < run_count) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return runs_done.load(std::memory_order_acquire) >= run_count; });
        }
        for (size_t k; (k = next_block.fetch_add(1)) < blocks;)
            for (size_t y = k * kBlock; y < std::min<size_t>(height, (k + 1) * kBlock); ++y)
                convert(y);
    };
    const size_t threads = std::min<size_t>(size_t(UsableThreads()), blocks);
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads: the rows are shared among those that started.
    }
    work();
    for (std::thread& t : pool) t.join();
    pool.clear();
    if (bits == 16) {
        TakeSamples(&raw_words, width, height, channels, threads);
        f.file_samples.channels = channels;
        f.file_samples.maxval = 65535;
        f.file_samples.values = std::move(raw_words);
    }
    return FastPngResult::kDone;
}

}  // namespace

namespace {
std::atomic<bool> g_fast_enabled{true};
std::atomic<uint64_t> g_fast_reads{0};
}  // namespace

uint64_t FastPngReadsForTesting() { return g_fast_reads.load(); }

void SetFastPngReadForTesting(bool enabled) { g_fast_enabled = enabled; }

FastPngResult ReadPngFast(FILE* f, const ReadLimits& limits, Frame* out, std::string* error) {
    if (!g_fast_enabled) return FastPngResult::kNotTaken;
    // The file's size bounds what is read; a file that cannot seek (or is
    // too short for a PNG worth this path) is libpng's.
    if (!SeekFile(f, 0, SEEK_END)) return FastPngResult::kNotTaken;
    const int64_t size = TellFile(f);
    if (!SeekFile(f, 0, SEEK_SET) || size < 8 + 25 + 12 || static_cast<uint64_t>(size) > SIZE_MAX)
        return FastPngResult::kNotTaken;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    Frame frame;
    const FastPngResult r = read ? ReadPngInMemory(&bytes, limits, &frame, error)
                                 : FastPngResult::kNotTaken;
    if (r == FastPngResult::kDone) {
        *out = std::move(frame);
        ++g_fast_reads;
    }
    if (r == FastPngResult::kNotTaken && !SeekFile(f, 0, SEEK_SET)) {
        *error = "cannot read: cannot return to the start of the file";
        return FastPngResult::kFailed;
    }
    return r;
}

}  // namespace velliq::io::detail

#endif
