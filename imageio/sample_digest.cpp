#include "imageio/sample_digest.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io_internal.h"

namespace velliq::io {

namespace {

// The channels a file of `layout` holds: PPM always RGB, PGM always gray.
int FileChannels(const FileLayout& layout) {
    switch (layout.format) {
        case FileLayout::Format::PPM: return 3;
        case FileLayout::Format::PGM: return 1;
        // JPEG drops alpha; WebP writes gray as RGB.
        case FileLayout::Format::JPEG: return layout.channels <= 2 ? 1 : 3;
        case FileLayout::Format::WEBP: return layout.channels == 2 || layout.channels == 4 ? 4 : 3;
        default: return layout.channels;
    }
}

// The largest sample a file of `layout` holds, as each writer chooses it.
uint32_t FileMax(const FileLayout& layout) {
    switch (layout.format) {
        case FileLayout::Format::PNG:
        case FileLayout::Format::TIFF: return layout.file_bits >= 16 ? 65535u : 255u;
        case FileLayout::Format::JPEG:
        case FileLayout::Format::WEBP: return 255u;
        default:
            return layout.pam_maxval != 0  ? layout.pam_maxval
                   : layout.file_bits == 8 ? 255u
                                           : 32768u;
    }
}

constexpr uint64_t kPrime = 1099511628211ull;

// FNV-1a is one chain of multiplies, h = (h ^ byte) * m, which no thread
// count shortens as it stands. But the xor touches only the low byte, and
// the low k bits of a product depend only on the low k bits of its
// factors: the low bits of the hash run through a stretch of bytes on
// their own, and two hashes that start with the same low byte stay m^n
// times their difference apart. So a frame is hashed in pieces on several
// threads, in three passes over each piece:
//  1. for each of the 16 low nibbles a piece may start with, the nibble it
//     ends with (16 lanes side by side, one vector); composed in order,
//     these give each piece's true starting nibble;
//  2. with that nibble, for each of the 16 high nibbles, the low byte the
//     piece ends with; composed in order, each piece's starting low byte;
//  3. each piece hashed from that byte alone; the pieces joined as
//       hash(start) = hash(low byte of start) + (start - low byte) * m^n.
// The digest is the same as one thread's, bit for bit.

// m^n modulo 2^64.
uint64_t Power(uint64_t m, uint64_t n) {
    uint64_t r = 1;
    for (; n != 0; n >>= 1, m *= m)
        if (n & 1) r *= m;
    return r;
}

uint64_t Fnv(uint64_t h, const uint8_t* bytes, size_t n, uint64_t m) {
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * m;
    return h;
}

// A thread takes four neighbouring pieces at once, in step: each piece is
// one chain of dependent steps, and four chains keep the multipliers busy
// where one would wait on each result.
constexpr size_t kWays = 4;

void Fnv4(uint64_t* h, const uint8_t* const* bytes, size_t n, uint64_t m) {
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (size_t i = 0; i < n; ++i) {
        a = (a ^ bytes[0][i]) * m;
        b = (b ^ bytes[1][i]) * m;
        c = (c ^ bytes[2][i]) * m;
        d = (d ^ bytes[3][i]) * m;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
}

// 16 hashes' low bits side by side, in 16-bit lanes, for each of the four
// pieces.
typedef uint16_t Lanes __attribute__((vector_size(32)));

inline __attribute__((always_inline)) void AdvanceIn(Lanes* v, const uint8_t* const* bytes,
                                                     size_t n, uint16_t m) {
    Lanes a = v[0], b = v[1], c = v[2], d = v[3];
    for (size_t i = 0; i < n; ++i) {
        a = (a ^ static_cast<uint16_t>(bytes[0][i])) * m;
        b = (b ^ static_cast<uint16_t>(bytes[1][i])) * m;
        c = (c ^ static_cast<uint16_t>(bytes[2][i])) * m;
        d = (d ^ static_cast<uint16_t>(bytes[3][i])) * m;
    }
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
__attribute__((target("avx2"))) void AdvanceAvx2(Lanes* v, const uint8_t* const* bytes, size_t n,
                                                 uint16_t m) {
    AdvanceIn(v, bytes, n, m);
}
#endif

// The four pieces' lanes moved through `n` bytes each.
void Advance(Lanes* v, const uint8_t* const* bytes, size_t n, uint16_t m) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    static const bool kAvx2 = __builtin_cpu_supports("avx2");
    if (kAvx2) return AdvanceAvx2(v, bytes, n, m);
#endif
    AdvanceIn(v, bytes, n, m);
}

// One piece's lanes moved through `n` bytes (the few a piece has past the
// others of its four).
void AdvanceOne(Lanes* v, const uint8_t* bytes, size_t n, uint16_t m) {
    for (size_t i = 0; i < n; ++i) *v = (*v ^ static_cast<uint16_t>(bytes[i])) * m;
}

// The digest `h` folded over `count` items, each `item_bytes` bytes that
// fill(i0, i1, out) writes for items [i0, i1), every byte one step of
// multiplier `m`; on up to `threads` threads (0: every usable CPU).
template <class Fill>
uint64_t Digest(uint64_t h, size_t count, size_t item_bytes, uint64_t m, int threads,
                const Fill& fill) {
    constexpr size_t kBlock = 2048;  // items a buffer holds
    const size_t workers = size_t(std::max(1, threads > 0 ? threads : detail::UsableThreads()));
    // Groups of four pieces, each group at least 512 KiB, two a thread.
    const size_t groups = workers == 1 ? 0 : std::min(workers * 2, count * item_bytes >> 19);
    if (groups == 0) {
        std::vector<uint8_t> buf(kBlock * item_bytes);
        for (size_t i = 0; i < count; i += kBlock) {
            const size_t end = std::min(count, i + kBlock);
            fill(i, end, buf.data());
            h = Fnv(h, buf.data(), (end - i) * item_bytes, m);
        }
        return h;
    }
    const size_t pieces = groups * kWays;
    auto first = [&](size_t k) {
        return count * k / pieces;
    };
    // The bytes of group g's four pieces, a block of each at a time: as many
    // of each as all four have to `four`, the rest of each to `one`.
    auto in_step = [&](size_t g, std::vector<uint8_t>* buf, const auto& four, const auto& one) {
        buf->resize(kWays * kBlock * item_bytes);
        size_t at[kWays], end[kWays];
        const uint8_t* bytes[kWays];
        for (size_t q = 0; q < kWays; ++q) {
            at[q] = first(g * kWays + q);
            end[q] = first(g * kWays + q + 1);
            bytes[q] = buf->data() + q * kBlock * item_bytes;
        }
        for (;;) {
            size_t n[kWays], common = SIZE_MAX, most = 0;
            for (size_t q = 0; q < kWays; ++q) {
                const size_t take = std::min(kBlock, end[q] - at[q]);
                fill(at[q], at[q] + take, buf->data() + q * kBlock * item_bytes);
                at[q] += take;
                n[q] = take * item_bytes;
                common = std::min(common, n[q]);
                most = std::max(most, n[q]);
            }
            if (most == 0) return;
            four(bytes, common);
            for (size_t q = 0; q < kWays; ++q)
                if (n[q] > common) one(q, bytes[q] + common, n[q] - common);
        }
    };
    auto run = [&](const auto& job) {
        std::atomic<size_t> next{0};
        auto work = [&]() {
            std::vector<uint8_t> buf;
            for (size_t g; (g = next.fetch_add(1)) < groups;) job(g, &buf);
        };
        std::vector<std::thread> pool;
        try {
            for (size_t t = 1; t < std::min(workers, groups); ++t) pool.emplace_back(work);
        } catch (const std::exception&) {
            // Fewer threads: the groups are shared among those that started.
        }
        work();
        for (std::thread& t : pool) t.join();
    };
    std::vector<Lanes> ends(pieces);
    std::vector<uint64_t> low(pieces), hashed(pieces);
    const uint16_t m16 = static_cast<uint16_t>(m);
    // Lane j of piece k starts at `start(k)` + j * `step`.
    auto map_pass = [&](const auto& start, uint16_t step) {
        run([&](size_t g, std::vector<uint8_t>* buf) {
            Lanes v[kWays];
            for (size_t q = 0; q < kWays; ++q)
                for (int j = 0; j < 16; ++j)
                    v[q][j] = static_cast<uint16_t>(start(g * kWays + q) + uint64_t(j) * step);
            in_step(
                g, buf, [&](const uint8_t* const* b, size_t n) { Advance(v, b, n, m16); },
                [&](size_t q, const uint8_t* b, size_t n) { AdvanceOne(&v[q], b, n, m16); });
            for (size_t q = 0; q < kWays; ++q) ends[g * kWays + q] = v[q];
        });
    };
    // 1. Low nibbles.
    map_pass([](size_t) { return uint64_t{0}; }, 1);
    uint64_t l = h & 0xF;
    for (size_t k = 0; k < pieces; ++k) {
        low[k] = l;
        l = ends[k][l] & 0xF;
    }
    // 2. Low bytes, from each piece's low nibble.
    map_pass([&](size_t k) { return low[k]; }, 16);
    l = h & 0xFF;
    for (size_t k = 0; k < pieces; ++k) {
        low[k] = l;
        l = ends[k][l >> 4] & 0xFF;
    }
    // 3. Each piece from its low byte, then joined in order.
    run([&](size_t g, std::vector<uint8_t>* buf) {
        uint64_t* v = hashed.data() + g * kWays;
        for (size_t q = 0; q < kWays; ++q) v[q] = low[g * kWays + q];
        in_step(
            g, buf, [&](const uint8_t* const* b, size_t n) { Fnv4(v, b, n, m); },
            [&](size_t q, const uint8_t* b, size_t n) { v[q] = Fnv(v[q], b, n, m); });
    });
    for (size_t k = 0; k < pieces; ++k)
        h = hashed[k] + (h - low[k]) * Power(m, uint64_t(first(k + 1) - first(k)) * item_bytes);
    return h;
}

}  // namespace

uint64_t FileSampleDigest(uint64_t h, const Frame& given, const FileLayout& given_layout,
                          const Samples* samples, int threads) {
    const FileLayout layout = detail::WritableLayout(given_layout);
    Frame scratch;
    const Frame& frame = detail::FrameForLayout(given, layout, samples, &scratch);
    if (&frame != &given) samples = nullptr;
    const size_t pixels = size_t(uint32_t(frame.width)) * size_t(uint32_t(frame.height));
    if (frame.depth == Depth::kFloat) {
        // The bits each sample is stored as: a half or a float.
        const int channels = layout.format == FileLayout::Format::PFM
                                 ? (layout.channels <= 2 ? 1 : 3)
                                 : layout.channels;
        const bool half = layout.format != FileLayout::Format::PFM && layout.file_bits == 16;
        if (frame.pixels.size() < pixels * 16 || channels < 1 || channels > 4) return h ^ 1;
        const uint8_t* base = frame.pixels.data();
        return Digest(
            h, pixels, size_t(channels) * 4, kPrime, threads,
            [&](size_t i0, size_t i1, uint8_t* out) {
                for (size_t i = i0; i < i1; ++i)
                    for (int c = 0; c < channels; ++c) {
                        float v;
                        std::memcpy(&v, base + i * 16 + 4 * size_t(detail::FrameSlot(channels, c)),
                                    4);
                        uint32_t bits;
                        if (half) {
                            bits = FloatToHalf(v);
                        } else {
                            std::memcpy(&bits, &v, 4);
                        }
                        for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(bits >> (8 * b));
                    }
            });
    }
    const int channels = FileChannels(layout);
    // A frame that dropped its pixels is read from its samples alone.
    const bool samples_alone = samples != nullptr && samples->channels >= 1 &&
                               samples->values.size() == pixels * size_t(samples->channels);
    if ((frame.pixels.size() < pixels * FrameBytesPerPixel(frame.depth) && !samples_alone) ||
        channels < 1 || channels > 4)
        return h ^ 1;  // nothing that a well-formed frame could give
    const bool kept = samples != nullptr && !samples->empty();
    if (!kept && frame.depth == Depth::k8 && FileMax(layout) == 255u) {
        // An 8-bit file of an 8-bit frame: the high byte of every sample is 0,
        // so its step, h * prime, folds into the low byte's as one multiply by
        // prime squared. The same digest as the bytes below, at twice their
        // pace.
        const uint8_t* px = frame.pixels.data();
        static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
        const int* slots = kSlots[channels];
        return Digest(h, pixels, size_t(channels), kPrime * kPrime, threads,
                      [&](size_t i0, size_t i1, uint8_t* out) {
                          const uint8_t* p = px + i0 * 4;
                          if (channels == 3) {
                              for (size_t i = i0; i < i1; ++i, p += 4, out += 3) {
                                  out[0] = p[1];
                                  out[1] = p[2];
                                  out[2] = p[3];
                              }
                          } else {
                              for (size_t i = i0; i < i1; ++i, p += 4)
                                  for (int c = 0; c < channels; ++c) *out++ = p[slots[c]];
                          }
                      });
    }
    if (kept && samples->channels == channels && samples->maxval == 65535u &&
        FileMax(layout) == 65535u) {
        // The file's own 16-bit samples, as they are.
        const uint16_t* values = samples->values.data();
        return Digest(h, pixels, size_t(channels) * 2, kPrime, threads,
                      [&](size_t i0, size_t i1, uint8_t* out) {
                          const size_t n = (i1 - i0) * size_t(channels);
                          const uint16_t* v = values + i0 * size_t(channels);
                          for (size_t i = 0; i < n; ++i) {
                              out[2 * i] = static_cast<uint8_t>(v[i] & 0xFF);
                              out[2 * i + 1] = static_cast<uint8_t>(v[i] >> 8);
                          }
                      });
    }
    const detail::PixelSource source(frame, channels, FileMax(layout), samples);
    return Digest(h, pixels, size_t(channels) * 2, kPrime, threads,
                  [&](size_t i0, size_t i1, uint8_t* out) {
                      for (size_t i = i0; i < i1; ++i)
                          for (int c = 0; c < channels; ++c) {
                              const uint32_t v = source.Get(i, c);
                              *out++ = static_cast<uint8_t>(v & 0xFF);
                              *out++ = static_cast<uint8_t>(v >> 8);
                          }
                  });
}

uint64_t DigestSamples8(uint64_t h, const uint8_t* samples, size_t count) {
    // Each sample's high byte is 0: its two steps are one multiply by the
    // prime squared, as in FileSampleDigest.
    return Fnv(h, samples, count, kPrime * kPrime);
}

// A piece is cut into kParts parts hashed in step (the first ones one byte
// longer where the count does not divide), through the same three passes
// as Digest's pieces, with the multiplier of DigestSamples8.
static_assert(DigestPiece8::kParts == int(kWays), "a piece's parts run four in step");

namespace {

constexpr uint64_t kPrime8 = kPrime * kPrime;

// The parts' lanes, started at `start[q] + j * step`, moved through the
// parts' samples; their ends stored in `ends`.
void MapParts(const uint8_t* samples, const size_t* at, const uint64_t* start, uint16_t step,
              uint16_t (*ends)[16]) {
    const uint16_t m16 = static_cast<uint16_t>(kPrime8);
    Lanes v[kWays];
    const uint8_t* bytes[kWays];
    size_t common = SIZE_MAX;
    for (size_t q = 0; q < kWays; ++q) {
        for (int j = 0; j < 16; ++j) v[q][j] = static_cast<uint16_t>(start[q] + uint64_t(j) * step);
        bytes[q] = samples + at[q];
        common = std::min(common, at[q + 1] - at[q]);
    }
    Advance(v, bytes, common, m16);
    for (size_t q = 0; q < kWays; ++q) {
        AdvanceOne(&v[q], bytes[q] + common, at[q + 1] - at[q] - common, m16);
        for (int j = 0; j < 16; ++j) ends[q][j] = v[q][j];
    }
}

}  // namespace

void DigestPiece8::Map(const uint8_t* samples, size_t count) {
    samples_ = samples;
    for (int q = 0; q <= kParts; ++q) at_[q] = count * size_t(q) / kParts;
    const uint64_t zero[kWays] = {};
    MapParts(samples_, at_, zero, 1, nibble_ends_);
}

unsigned DigestPiece8::EndNibble(unsigned l) const {
    for (int q = 0; q < kParts; ++q) l = nibble_ends_[q][l & 0xF] & 0xFu;
    return l;
}

void DigestPiece8::MapBytes(unsigned l) {
    uint64_t start[kWays];
    for (int q = 0; q < kParts; ++q) {
        start[q] = l & 0xFu;
        l = nibble_ends_[q][l & 0xF] & 0xFu;
    }
    MapParts(samples_, at_, start, 16, byte_ends_);
}

unsigned DigestPiece8::EndByte(unsigned l) const {
    for (int q = 0; q < kParts; ++q) l = byte_ends_[q][(l & 0xFF) >> 4] & 0xFFu;
    return l;
}

void DigestPiece8::Hash(unsigned l) {
    l &= 0xFFu;
    const uint8_t* bytes[kWays];
    size_t common = SIZE_MAX;
    for (int q = 0; q < kParts; ++q) {
        low_[q] = hashed_[q] = l;
        l = byte_ends_[q][l >> 4] & 0xFFu;
        bytes[q] = samples_ + at_[q];
        common = std::min(common, at_[q + 1] - at_[q]);
    }
    Fnv4(hashed_, bytes, common, kPrime8);
    for (int q = 0; q < kParts; ++q)
        hashed_[q] = Fnv(hashed_[q], bytes[q] + common, at_[q + 1] - at_[q] - common, kPrime8);
}

uint64_t DigestPiece8::Join(uint64_t h) const {
    for (int q = 0; q < kParts; ++q)
        h = hashed_[q] + (h - low_[q]) * Power(kPrime8, at_[q + 1] - at_[q]);
    return h;
}

}  // namespace velliq::io
