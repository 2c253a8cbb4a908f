// The SSE2 kernel for 8-bit frames with alpha passed through, at radii other
// than 0 and 1. Its output equals MedianRGB's bit for bit. Radii that the
// small windows or the column histograms serve go to them (see kernels.h);
// every other radius gets there by another organisation of the work:
// - every row runs left to right and builds its first window anew;
// - each colour channel has one flat histogram of 256 counters, cleared per
//   row;
// - window columns are read from the transposed copy, where each input
//   column is contiguous;
// - each median search starts at a per-channel lower bound: no pixel of the
//   window is smaller, so every counter below it is zero.
#include <emmintrin.h>

#include <cstring>

#include "effect/kernels/byte_histogram.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/vector_kernels.h"

namespace velliq {

namespace {

// The order the three handles are locked in (all are requested in, out,
// copy) and the order they are disposed of.
constexpr int kLockOrder[3] = {kCopy, kOutRows, kInRows};
constexpr int kDisposeOrder[3] = {kInRows, kOutRows, kCopy};

// How many steps ahead the copy is fetched.
constexpr int32_t kAhead = 6;

struct alignas(16) FlatHistograms {
    int32_t red[256];
    int32_t green[256];
    int32_t blue[256];
};

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline void Add(FlatHistograms& h, uint32_t pixel) {
    ++h.red[(pixel >> 8) & 0xFFu];
    ++h.green[(pixel >> 16) & 0xFFu];
    ++h.blue[pixel >> 24];
}
inline void Remove(FlatHistograms& h, uint32_t pixel) {
    --h.red[(pixel >> 8) & 0xFFu];
    --h.green[(pixel >> 16) & 0xFFu];
    --h.blue[pixel >> 24];
}

// Counts the four pixels of one 16-byte load.
inline void AddGroup(FlatHistograms& h, __m128i group) {
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(group));
    const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(group, group)));
    Add(h, static_cast<uint32_t>(lo));
    Add(h, static_cast<uint32_t>(lo >> 32));
    Add(h, static_cast<uint32_t>(hi));
    Add(h, static_cast<uint32_t>(hi >> 32));
}

// Folds the byte-wise minima of four pixels into bytes 0 to 3.
inline __m128i Fold(__m128i v) {
    v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
    return _mm_min_epu8(v, _mm_srli_epi64(v, 32));
}

inline int32_t SumOfSixteen(const int32_t* counters) {
    const __m128i* p = reinterpret_cast<const __m128i*>(counters);
    __m128i v = _mm_add_epi32(_mm_add_epi32(_mm_load_si128(p), _mm_load_si128(p + 1)),
                              _mm_add_epi32(_mm_load_si128(p + 2), _mm_load_si128(p + 3)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

// The index in c[0..15] at which the running sum from s on passes half; the
// run is known to hold that index. The same search as the histogram
// kernels' median walk, in 16-bit lanes when no window can pass 32767 pixels.
template <bool kSmall>
inline int32_t Within(const int32_t* c, int32_t s, int32_t half) {
    int32_t rest = half - s;
    return kSmall ? FindInSixteenSmall(c, &rest) : FindInSixteen(c, &rest);
}

// The smallest v >= bound at which the running sum of counters bound .. v
// exceeds half. Every counter below the bound is zero, so the search may start
// at the bound rounded down to a multiple of sixteen. Runs of sixteen
// counters whose counts keep the sum at or below half are passed four runs
// per step (their running sums formed at once, the first run that passes
// half read from the compare mask), the last runs below 256 one at a time;
// in the run where the sum passes half, all sixteen running sums are
// compared at once. The counters sum to the window count, which is more than
// half, so the search ends at or below 255.
template <bool kSmall>
inline int32_t FlatMedian(const int32_t* counters, uint32_t bound, int32_t half) {
    int32_t v = static_cast<int32_t>(bound & ~15u);
    __m128i s = _mm_setzero_si128();  // the count below v in every lane
    const __m128i h = _mm_set1_epi32(half);
    for (; v <= 192; v += 64) {
        __m128i runs = SumsOfFourRuns<true>(counters + v);
        runs = _mm_add_epi32(runs, _mm_slli_si128(runs, 4));
        runs = _mm_add_epi32(runs, _mm_slli_si128(runs, 8));
        runs = _mm_add_epi32(runs, s);
        const int32_t mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(runs, h)));
        if (mask != 0) {
            const int32_t j = LowestBit(static_cast<uint32_t>(mask));
            // The running sum before run j: lane j - 1, or s for j = 0.
            alignas(16) int32_t before[5];
            before[0] = _mm_cvtsi128_si32(s);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(before + 1), runs);
            v += 16 * j;
            return v + Within<kSmall>(counters + v, before[j], half);
        }
        s = _mm_shuffle_epi32(runs, 0xFF);
    }
    int32_t below = _mm_cvtsi128_si32(s);
    for (; v < 240; v += 16) {
        const int32_t sixteen = SumOfSixteen(counters + v);
        if (below + sixteen > half) break;
        below += sixteen;
    }
    return v + Within<kSmall>(counters + v, below, half);
}

}  // namespace

VxErr MedianRGBVector(const KernelArgs& args) {
    const VectorFrame v = ReadVectorFrame(args);
    const int32_t thr8 = v.thr8, H = v.H, W = v.W, R = v.R;
    HostHandles<3> handles(v.f.cb, kDisposeOrder);
    VxErr result;
    if (StartVectorKernel(v, kLockOrder, KernelId::kMedianRGBVector, &handles, &result))
        return result;
    const uint32_t* copy = handles.Memory<uint32_t>(kCopy);
    uint8_t** in_rows = handles.Memory<uint8_t*>(kInRows);
    uint8_t** out_rows = handles.Memory<uint8_t*>(kOutRows);
    if (H <= 0) return ERR_NONE;

    const __m128i zero = _mm_setzero_si128();
    const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
    // Bytes 0 to 3 zero, bytes 4 to 15 at 255: one pixel enters the minimum
    // without disturbing the other lanes.
    const __m128i single_mask = _mm_slli_si128(all_ones, 4);
    FlatHistograms h;

    // No window holds more pixels than this; up to 32767 the search within a
    // run of sixteen counters adds in 16-bit lanes.
    const int64_t side = 2 * static_cast<int64_t>(R) + 1;
    const int64_t most = (H < side ? H : side) * (W < side ? W : side);
    const bool small = most <= 32767;
    auto median = [small](const int32_t* counters, uint32_t bound, int32_t half) {
        return static_cast<uint8_t>(small ? FlatMedian<true>(counters, bound, half)
                                          : FlatMedian<false>(counters, bound, half));
    };

    for (int32_t y = 0; y < H; ++y) {
        __m128i* cleared = reinterpret_cast<__m128i*>(&h);
        for (size_t i = 0; i < sizeof h / 16; ++i) _mm_store_si128(cleared + i, zero);

        const int32_t top = y - R > 0 ? y - R : 0;
        const int32_t bottom = y + R < H - 1 ? y + R : H - 1;
        const int32_t right = R < W - 1 ? R : W - 1;
        const int32_t k = bottom - top + 1;
        int32_t n = k * (right + 1);

        // The first window of the row, from the input rows.
        __m128i bounds = all_ones;
        for (int32_t r = top; r <= bottom; ++r) {
            const uint8_t* row = in_rows[r];
            int32_t c = 0;
            for (; c + 3 <= right; c += 4) {
                const __m128i group = Load(row + 4 * c);
                bounds = _mm_min_epu8(bounds, group);
                AddGroup(h, group);
            }
            for (; c <= right; ++c) {
                uint32_t pixel;
                std::memcpy(&pixel, row + 4 * c, 4);
                bounds = _mm_min_epu8(
                    bounds,
                    _mm_or_si128(_mm_cvtsi32_si128(static_cast<int32_t>(pixel)), single_mask));
                Add(h, pixel);
            }
        }
        bounds = Fold(bounds);

        for (int32_t x = 0; x < W; ++x) {
            const int32_t half = n / 2;
            const uint32_t b = static_cast<uint32_t>(_mm_cvtsi128_si32(bounds));
            const uint8_t m_red = median(h.red, (b >> 8) & 0xFFu, half);
            const uint8_t m_green = median(h.green, (b >> 16) & 0xFFu, half);
            const uint8_t m_blue = median(h.blue, b >> 24, half);

            const uint8_t* src = in_rows[y] + 4 * x;
            uint8_t* dst = out_rows[y] + 4 * x;
            Pixel8 p;
            std::memcpy(&p, src, sizeof p);
            ReplaceOrKeep<false>(&p, m_red, m_green, m_blue, m_red, thr8);
            std::memcpy(dst, &p, sizeof p);

            if (x == W - 1) break;
            // The copy rows of later steps lie a whole row of the copy apart:
            // ask for the entering one a few steps ahead.
            if (x + R + 1 + kAhead < W)
                _mm_prefetch(reinterpret_cast<const char*>(
                                 copy + static_cast<int64_t>(x + R + 1 + kAhead) * H + top),
                             _MM_HINT_T0);
            // Step right: column x - R leaves, column x + R + 1 enters.
            if (x - R >= 0) {
                const uint32_t* leaving = copy + static_cast<int64_t>(x - R) * H + top;
                for (int32_t i = 0; i < k; ++i) Remove(h, leaving[i]);
                n -= k;
            }
            if (x + R + 1 < W) {
                const uint32_t* entering = copy + static_cast<int64_t>(x + R + 1) * H + top;
                int32_t i = 0;
                for (; i + 3 < k; i += 4) {
                    const __m128i group = Load(entering + i);
                    bounds = _mm_min_epu8(bounds, Fold(group));
                    AddGroup(h, group);
                }
                for (; i < k; ++i) {
                    bounds = _mm_min_epu8(bounds,
                                          _mm_cvtsi32_si128(static_cast<int32_t>(entering[i])));
                    Add(h, entering[i]);
                }
                n += k;
            }
        }

        const VxErr err = v.f.cb->progress(v.f.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

}  // namespace velliq
