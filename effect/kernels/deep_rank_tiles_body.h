// The body of the rank tiles (deep_rank_tiles.h), written once in plain loops
// over 16-bit counters and compiled by each instruction set's unit, whose
// compiler turns those loops into its own vector code: deep_rank_tiles.cpp
// for SSE2, deep_rank_tiles_avx2.cpp and deep_rank_tiles_avx512.cpp for the
// wider forms. Everything here has internal linkage, so that no unit's form
// can stand in for another's.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/deep_walk.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/precise_rules.h"

namespace velliq {
namespace rank_tiles {
namespace {

constexpr int32_t kStale = INT_MIN;  // a run not yet summed in this row

template <class T>
T* At(uint8_t* start, int64_t offset) {
    return reinterpret_cast<T*>(start + offset);
}

// In the kN counters h (kN a multiple of 32, at most kMost), the bin of
// sorted position *rest (0 .. their sum - 1), and *rest made relative to
// it: the number of bins whose running sum is at most *rest, found from the
// running sums of all kN at once, without a branch on the counts. The
// counters must sum to more than *rest and at most 65535; the bin is held to
// kN - 1 whatever they hold.
#if defined(__AVX512BW__)
// The running sums of the 32 counters in x: inside each 128-bit lane, then
// each lane's carry from the lane before (twice: one lane, then two lanes
// back).
VELLIQ_ALWAYS_INLINE inline __m512i RunningSums(__m512i x) {
    const __m512i back1 = _mm512_set_epi16(23, 23, 23, 23, 23, 23, 23, 23, 15, 15, 15, 15, 15, 15,
                                           15, 15, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i back2 = _mm512_set_epi16(15, 15, 15, 15, 15, 15, 15, 15, 7, 7, 7, 7, 7, 7, 7, 7,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 2));
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 4));
    x = _mm512_add_epi16(x, _mm512_bslli_epi128(x, 8));
    x = _mm512_mask_add_epi16(x, 0xFFFFFF00u, x, _mm512_permutexvar_epi16(back1, x));
    return _mm512_mask_add_epi16(x, 0xFFFF0000u, x, _mm512_permutexvar_epi16(back2, x));
}

// Locate (below) over the 32 counters held in h.
VELLIQ_ALWAYS_INLINE inline int32_t LocateOne(__m512i h, int32_t* rest) {
    const __m512i x = RunningSums(h);
    const __mmask32 at_most = _mm512_cmple_epu16_mask(
        x, _mm512_set1_epi16(static_cast<int16_t>(*rest)));
    const int32_t n = __builtin_popcount(at_most);
    // The running sum before the bin found: the lane below it, read back
    // from the register (0 where no lane is at most rest).
    const __m512i picked = _mm512_maskz_permutexvar_epi16(
        at_most != 0 ? 1u : 0u, _mm512_set1_epi16(static_cast<int16_t>(n - 1)), x);
    *rest -= _mm_extract_epi16(_mm512_castsi512_si128(picked), 0);
    return n > 31 ? 31 : n;
}

// Locate (below) over the kV * 32 counters held in w[0 .. kV - 1].
template <int kV>
VELLIQ_ALWAYS_INLINE inline int32_t LocateRegs(const __m512i* w, int32_t* rest) {
    const __m512i last = _mm512_set1_epi16(31);
    const __m512i r = _mm512_set1_epi16(static_cast<int16_t>(*rest));
    __m512i carry = _mm512_setzero_si512();
    __m512i chosen = carry;
    int32_t k = 0, lane = -1;
#pragma GCC unroll 16
    for (int v = 0; v < kV; ++v) {
        const __m512i own = RunningSums(w[v]);
        const __m512i x = _mm512_add_epi16(own, carry);
        carry = _mm512_add_epi16(carry, _mm512_permutexvar_epi16(last, own));
        const int32_t n = __builtin_popcount(_mm512_cmple_epu16_mask(x, r));
        const __mmask32 here = n > 0 ? 0xFFFFFFFFu : 0u;
        chosen = _mm512_mask_mov_epi16(chosen, here, x);
        lane = n > 0 ? n - 1 : lane;
        k += n;
    }
    if (k > kV * 32 - 1) k = kV * 32 - 1;
    if (lane >= 0) {
        const __m512i picked = _mm512_permutexvar_epi16(
            _mm512_set1_epi16(static_cast<int16_t>(lane)), chosen);
        *rest -= _mm_extract_epi16(_mm512_castsi512_si128(picked), 0);
    }
    return k;
}
#endif

template <int kMost>
VELLIQ_ALWAYS_INLINE inline int32_t Locate(const uint16_t* h, int32_t kN, int32_t* rest) {
#if defined(__AVX512BW__)
    // Running sums of each vector (RunningSums), each raised by the total
    // of the vectors before it: the totals are taken from each vector's own
    // running sums, so that the carry from one vector to the next is a
    // single add, not a shuffle of the sum before. The running sum before
    // the bin found is read back from its register: a narrow load from the
    // wide store would wait for the store to drain.
    const __m512i last = _mm512_set1_epi16(31);
    const __m512i r = _mm512_set1_epi16(static_cast<int16_t>(*rest));
    __m512i carry = _mm512_setzero_si512();
    __m512i chosen = carry;  // the vector holding the last running sum at most rest
    int32_t k = 0, lane = -1;
    for (int32_t i = 0; i < kN; i += 32) {
        const __m512i own = RunningSums(_mm512_loadu_si512(h + i));
        const __m512i x = _mm512_add_epi16(own, carry);
        carry = _mm512_add_epi16(carry, _mm512_permutexvar_epi16(last, own));
        const int32_t n = __builtin_popcount(_mm512_cmple_epu16_mask(x, r));
        // Running sums never fall, so the lanes at most rest come first.
        const __mmask32 here = n > 0 ? 0xFFFFFFFFu : 0u;
        chosen = _mm512_mask_mov_epi16(chosen, here, x);
        lane = n > 0 ? n - 1 : lane;
        k += n;
    }
    if (k > kN - 1) k = kN - 1;
    if (lane >= 0) {
        const __m512i picked = _mm512_permutexvar_epi16(
            _mm512_set1_epi16(static_cast<int16_t>(lane)), chosen);
        *rest -= _mm_extract_epi16(_mm512_castsi512_si128(picked), 0);
    }
    return k;
#else
    alignas(64) uint16_t running[kMost];
    int32_t k = 0;
    const __m128i r = _mm_set1_epi16(static_cast<int16_t>(*rest));
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = zero;
    for (int32_t i = 0; i < kN; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi16(x, carry);
        _mm_store_si128(reinterpret_cast<__m128i*>(running + i), x);
        // Lanes at most rest: unsigned, as the sums may pass 32767.
        const __m128i at_most = _mm_cmpeq_epi16(_mm_subs_epu16(x, r), zero);
        k += __builtin_popcount(uint32_t(_mm_movemask_epi8(at_most))) >> 1;
        const __m128i top = _mm_shufflehi_epi16(x, 0xFF);
        carry = _mm_unpackhi_epi64(top, top);
    }
    if (k > kN - 1) k = kN - 1;
    if (k > 0) *rest -= running[k - 1];
    return k;
#endif
}

// What the forms of the rank tiles differ in. The host's 16-bit frames:
// 32769 levels, larger values held to 32768 in the windows, the 16-bit
// kernels' replacement rule.
struct DeepSamples {
    static constexpr int32_t kLevels = kDeepMaxValue + 1;
    static constexpr bool kFloat = false;
    using Value = uint16_t;
    static void Decide(const KernelArgs& f, bool alpha, const uint8_t* in, uint8_t* out,
                       int32_t width, const Value* m) {
        for (int32_t x = 0; x < width; ++x, m += 4) {
            Pixel16 p = LoadPixel16(in, x);
            if (alpha)
                ReplaceOrKeep<true>(&p, m[1], m[2], m[3], m[0], f.thr16);
            else
                ReplaceOrKeep<false>(&p, m[1], m[2], m[3], m[0], f.thr16);
            StorePixel16(out, x, p);
        }
    }
};

// Full-range 16-bit frames: every value as it is, 65536 levels, the
// full-precision rule (precise_rules.h).
struct Full16Samples {
    static constexpr int32_t kLevels = 65536;
    static constexpr bool kFloat = false;
    using Value = uint16_t;
    static void Decide(const KernelArgs& f, bool alpha, const uint8_t* in, uint8_t* out,
                       int32_t width, const Value* m) {
        for (int32_t x = 0; x < width; ++x, m += 4) {
            uint16_t px[4], median[4], result[4];
            std::memcpy(px, in + int64_t(x) * 8, sizeof px);
            std::memcpy(median, m, sizeof median);
            precise::DecidePrecise<precise::Full16>(px, median, f.thr_full16, alpha, result);
            std::memcpy(out + int64_t(x) * 8, result, sizeof result);
        }
    }
};

// Float frames: each region's keys (precise_rules.h's FloatKey) sorted and
// numbered, at most kMostRanks distinct ones and NaN above them; a region
// with more has its medians gathered.
struct FloatSamples {
    static constexpr int32_t kLevels = 65536;
    static constexpr bool kFloat = true;
    static constexpr int32_t kMostRanks = kMostFloatRanks;
    using Value = float;
    static void Decide(const KernelArgs& f, bool alpha, const uint8_t* in, uint8_t* out,
                       int32_t width, const Value* m) {
        for (int32_t x = 0; x < width; ++x, m += 4) {
            float px[4], median[4], result[4];
            std::memcpy(px, in + int64_t(x) * 16, sizeof px);
            std::memcpy(median, m, sizeof median);
            precise::DecidePrecise<precise::Float32>(px, median, f.thr_float, alpha, result);
            std::memcpy(out + int64_t(x) * 16, result, sizeof result);
        }
    }
};

// One render of the rank tiles over frames of S::kLevels possible values
// (0 .. kLevels - 1, larger values held to the last), or of float samples.
template <class S>
class RankTiles {
    static constexpr int32_t kLevels = S::kLevels;
    static constexpr int32_t kPixelBytes = S::kFloat ? 16 : 8;
    static constexpr int32_t kSampleBytes = S::kFloat ? 4 : 2;
    using Value = typename S::Value;

public:
    RankTiles(const KernelArgs& f, bool alpha, uint8_t* const* in_rows, uint8_t* const* out_rows,
              void* memory)
        : W_(f.width),
          H_(f.height),
          R_(f.radius),
          alpha_(alpha),
          in_rows_(in_rows),
          out_rows_(out_rows),
          f_(f),
          layout_(f.width, f.height, f.radius, kLevels, kSampleBytes, S::kFloat) {
        uint8_t* start = static_cast<uint8_t*>(memory);
        start += (64 - reinterpret_cast<uintptr_t>(start) % 64) % 64;
        bitmap_ = At<uint64_t>(start, layout_.bitmap);
        base_ = At<uint32_t>(start, layout_.base);
        value_of_ = At<Value>(start, layout_.value_of);
        ranks_ = At<uint16_t>(start, layout_.ranks);
        col_coarse_ = At<uint16_t>(start, layout_.col_coarse);
        col_fine_ = At<uint8_t>(start, layout_.col_fine);
        block_fine_ = At<uint16_t>(start, layout_.block_fine);
        win_coarse_ = At<uint16_t>(start, layout_.win_coarse);
        win_fine_ = At<uint16_t>(start, layout_.win_fine);
        stamp_ = At<int32_t>(start, layout_.stamp);
        medians_ = At<Value>(start, layout_.medians);
        sort_a_ = At<uint64_t>(start, layout_.sort_a);
        sort_b_ = At<uint64_t>(start, layout_.sort_b);
        radix_ = At<uint32_t>(start, layout_.radix);
        // The column histograms start empty and every tile leaves them so.
        std::memset(col_coarse_, 0, size_t(layout_.cols * layout_.coarse_bins * 2));
        std::memset(col_fine_, 0, size_t(layout_.fine_bins * layout_.cols * kRun));
        std::memset(block_fine_, 0, size_t(layout_.fine_bins * layout_.blocks * kRun * 2));
    }

    VxErr Render() {
        for (int32_t ty0 = 0; ty0 < H_; ty0 += kRankTileSide) {
            const int32_t ty1 = H_ - ty0 > kRankTileSide ? ty0 + kRankTileSide : H_;
            for (int32_t tx0 = 0; tx0 < W_; tx0 += kRankTileSide) {
                const int32_t tx1 = W_ - tx0 > kRankTileSide ? tx0 + kRankTileSide : W_;
                for (int lane = alpha_ ? 0 : 1; lane < 4; ++lane) Channel(lane, tx0, tx1, ty0, ty1);
            }
            for (int32_t y = ty0; y < ty1; ++y) {
                S::Decide(f_, alpha_, in_rows_[y], out_rows_[y], W_,
                          medians_ + int64_t(y - ty0) * W_ * 4);
                const VxErr err = f_.cb->progress(f_.effect_ref, y, H_);
                if (err != ERR_NONE) return err;
            }
        }
        return ERR_NONE;
    }

private:
    // The ranks of one channel (lane 0 alpha .. 3 blue) over the region
    // columns cx0 .. cx0 + cols - 1, rows ry0 .. ry0 + rows - 1, and the
    // value of each rank; returns how many distinct values it holds.
    int32_t Rank(int lane, int32_t cx0, int32_t cols, int32_t ry0, int32_t rows) {
        if constexpr (S::kFloat) {
            return RankSorted(lane, cx0, cols, ry0, rows);
        } else {
            return RankPresent(lane, cx0, cols, ry0, rows);
        }
    }

    // Rank through the bitmap of the values present.
    [[gnu::noinline]] int32_t RankPresent(int lane, int32_t cx0, int32_t cols, int32_t ry0,
                                          int32_t rows) {
        constexpr uint32_t kTop = uint32_t(kLevels - 1);
        const int64_t words = layout_.bitmap_words;
        std::memset(bitmap_, 0, size_t(words) * 8);
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* p = in_rows_[ry0 + r] + int64_t(cx0) * 8 + lane * 2;
            for (int32_t c = 0; c < cols; ++c) {
                uint16_t v;
                std::memcpy(&v, p + int64_t(c) * 8, 2);
                const uint32_t h = v < kTop ? v : kTop;
                bitmap_[h >> 6] |= uint64_t(1) << (h & 63);
            }
        }
        uint32_t d = 0;
        for (int64_t w = 0; w < words; ++w) {
            base_[w] = d;
            for (uint64_t bits = bitmap_[w]; bits != 0; bits &= bits - 1)
                value_of_[d++] = static_cast<uint16_t>(w * 64 + __builtin_ctzll(bits));
        }
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* p = in_rows_[ry0 + r] + int64_t(cx0) * 8 + lane * 2;
            uint16_t* out = ranks_ + int64_t(r) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                uint16_t v;
                std::memcpy(&v, p + int64_t(c) * 8, 2);
                const uint32_t h = v < kTop ? v : kTop;
                const uint64_t below = bitmap_[h >> 6] & ((uint64_t(1) << (h & 63)) - 1);
                out[c] = static_cast<uint16_t>(base_[h >> 6] +
                                               uint32_t(__builtin_popcountll(below)));
            }
        }
        return static_cast<int32_t>(d);
    }

    // Rank of float samples: the region's keys, made unsigned (NaN the
    // largest, apart from every number's), radix sorted with their places
    // and numbered in order; a NaN's rank is the first of a coarse bin of its
    // own, above every number's, so that the window's coarse level counts its
    // NaNs apart (nan_bin_). Returns the ranks in use, or -1 when the region
    // holds more than S::kMostRanks distinct numbers.
    int32_t RankSorted(int lane, int32_t cx0, int32_t cols, int32_t ry0, int32_t rows) {
        const int64_t n = int64_t(cols) * rows;
        uint32_t* count = radix_;
        std::memset(count, 0, sizeof(uint32_t) * kRadixPasses * kRadixBuckets);
        uint64_t* a = sort_a_;
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* p = in_rows_[ry0 + r] + int64_t(cx0) * kPixelBytes + lane * 4;
            const int64_t at = int64_t(r) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                uint32_t bits;
                std::memcpy(&bits, p + int64_t(c) * kPixelBytes, 4);
                const uint32_t key = (bits & 0x7FFFFFFFu) > 0x7F800000u
                                         ? 0xFFFFFFFFu
                                         : static_cast<uint32_t>(precise::FloatKey(bits)) ^
                                               0x80000000u;
                count[key & (kRadixBuckets - 1)]++;
                count[kRadixBuckets + ((key >> kRadixBits) & (kRadixBuckets - 1))]++;
                count[2 * kRadixBuckets + (key >> (2 * kRadixBits))]++;
                a[at + c] = uint64_t(key) << 32 | uint64_t(at + c);
            }
        }
        uint64_t* b = sort_b_;
        for (int pass = 0; pass < kRadixPasses; ++pass) {
            uint32_t* h = count + pass * kRadixBuckets;
            const int shift = 32 + pass * kRadixBits;
            // A pass whose digit is the same in every key moves nothing.
            if (h[(a[0] >> shift) & (kRadixBuckets - 1)] == uint32_t(n)) continue;
            uint32_t sum = 0;
            for (int32_t i = 0; i < kRadixBuckets; ++i) {
                const uint32_t here = h[i];
                h[i] = sum;
                sum += here;
            }
            for (int64_t i = 0; i < n; ++i) b[h[(a[i] >> shift) & (kRadixBuckets - 1)]++] = a[i];
            std::swap(a, b);
        }
        int32_t d = -1;
        uint32_t last = 0;
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t key = uint32_t(a[i] >> 32);
            if (key == 0xFFFFFFFFu) {
                // The NaNs, last: one rank at the start of the next coarse bin.
                const int32_t nan_rank = static_cast<int32_t>(RoundUp(d + 1, kRun));
                nan_bin_ = nan_rank / kRun;
                for (int64_t j = i; j < n; ++j) ranks_[uint32_t(a[j])] = uint16_t(nan_rank);
                return nan_rank + 1;
            }
            if (d < 0 || key != last) {
                if (++d >= S::kMostRanks) return -1;
                last = key;
                const uint32_t value = precise::FloatOfKey(static_cast<int32_t>(key ^ 0x80000000u));
                std::memcpy(&value_of_[d], &value, 4);
            }
            ranks_[uint32_t(a[i])] = static_cast<uint16_t>(d);
        }
        return d + 1;
    }

    // One channel's medians over the tile's output pixels gathered window by
    // window, for a region with too many distinct numbers to rank.
    void GatherChannel(int lane, int32_t tx0, int32_t tx1, int32_t ty0, int32_t ty1) {
        int32_t* keys = reinterpret_cast<int32_t*>(sort_a_);
        for (int32_t y = ty0; y < ty1; ++y) {
            const int32_t top = y - R_ > 0 ? y - R_ : 0;
            const int32_t bottom = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
            Value* m = medians_ + (int64_t(y - ty0) * W_ + tx0) * 4 + lane;
            for (int32_t x = tx0; x < tx1; ++x, m += 4) {
                const int32_t left = x - R_ > 0 ? x - R_ : 0;
                const int32_t right = x + R_ < W_ - 1 ? x + R_ : W_ - 1;
                int64_t n = 0;
                for (int32_t wy = top; wy <= bottom; ++wy) {
                    const uint8_t* p = in_rows_[wy] + lane * 4;
                    for (int32_t wx = left; wx <= right; ++wx) {
                        uint32_t bits;
                        std::memcpy(&bits, p + int64_t(wx) * kPixelBytes, 4);
                        if ((bits & 0x7FFFFFFFu) <= 0x7F800000u)
                            keys[n++] = precise::FloatKey(bits);
                    }
                }
                uint32_t value = 0x7FC00000u;  // a window of NaN only
                if (n > 0) {
                    std::nth_element(keys, keys + n / 2, keys + n);
                    value = precise::FloatOfKey(keys[n / 2]);
                }
                std::memcpy(m, &value, 4);
            }
        }
    }

    // Region row rr into (kSign 1) or out of (-1) every column histogram:
    // its coarse bin, its fine counter, and its block's fine counter. Kept
    // out of line, so that its strides stay in registers rather than being
    // read back from the stack of the long function around it.
    template <int kSign>
    [[gnu::noinline]] void MoveRow(int32_t rr) {
        const int64_t cols = cols_, coarse = coarse_;
        const int64_t fine_stride = cols * kRun;               // a coarse bin's fine runs
        const int64_t block_stride = int64_t(blocks_) * kRun;  // and its blocks' runs
        const uint16_t* rank = ranks_ + rr * cols;
        uint16_t* coarse_at = col_coarse_;
        uint8_t* fine_at = col_fine_;
        for (int64_t c = 0; c < cols; ++c, coarse_at += coarse, fine_at += kRun) {
            const uint32_t k = rank[c], bin = k >> 5, lane = k & 31;
            coarse_at[bin] = static_cast<uint16_t>(coarse_at[bin] + kSign);
            uint8_t& fine = fine_at[bin * fine_stride + lane];
            fine = static_cast<uint8_t>(fine + kSign);
            uint16_t& block = block_fine_[(c / kBlock) * kRun + bin * block_stride + lane];
            block = static_cast<uint16_t>(block + kSign);
        }
    }

    // acc (kSign 1) plus or (-1) minus the kRun counters at src.
    template <int kSign, class Count>
    static VELLIQ_ALWAYS_INLINE void Sum(uint16_t* __restrict acc, const Count* __restrict src) {
        for (int32_t i = 0; i < kRun; ++i)
            acc[i] = static_cast<uint16_t>(kSign > 0 ? acc[i] + src[i] : acc[i] - src[i]);
    }

    // Into acc, the fine run of coarse bin k over region columns lo .. hi
    // (lo <= hi), from whole blocks where they fit and single columns at the
    // ends: a block and the columns it holds beyond the range where that
    // takes fewer sums.
    VELLIQ_ALWAYS_INLINE void SumColumns(uint16_t* acc, int32_t k, int32_t lo, int32_t hi) {
        const uint8_t* col = col_fine_ + int64_t(k) * cols_ * kRun;
        const uint16_t* blk = block_fine_ + int64_t(k) * blocks_ * kRun;
        for (int32_t i = 0; i < kRun; ++i) acc[i] = 0;
        int32_t b0 = (lo + kBlock - 1) / kBlock;  // first block inside
        int32_t b1 = (hi + 1) / kBlock;           // blocks b0 .. b1 - 1 inside
        if (b0 >= b1) {
            for (int32_t c = lo; c <= hi; ++c) Sum<1>(acc, col + int64_t(c) * kRun);
            return;
        }
        for (int32_t b = b0; b < b1; ++b) Sum<1>(acc, blk + int64_t(b) * kRun);
        // Left end: columns lo .. b0 * kBlock - 1.
        const int32_t left = b0 * kBlock - lo;
        if (2 * left > kBlock) {
            Sum<1>(acc, blk + int64_t(b0 - 1) * kRun);
            for (int32_t c = (b0 - 1) * kBlock; c < lo; ++c) Sum<-1>(acc, col + int64_t(c) * kRun);
        } else {
            for (int32_t c = lo; c < b0 * kBlock; ++c) Sum<1>(acc, col + int64_t(c) * kRun);
        }
        // Right end: columns b1 * kBlock .. hi; the block beyond holds
        // columns up to the region's last.
        const int32_t right = hi - b1 * kBlock + 1;
        const int32_t block_end = b1 * kBlock + kBlock < cols_ ? b1 * kBlock + kBlock : cols_;
        if (2 * right > kBlock && b1 < blocks_) {
            Sum<1>(acc, blk + int64_t(b1) * kRun);
            for (int32_t c = hi + 1; c < block_end; ++c) Sum<-1>(acc, col + int64_t(c) * kRun);
        } else {
            for (int32_t c = b1 * kBlock; c <= hi; ++c) Sum<1>(acc, col + int64_t(c) * kRun);
        }
    }

    // The window's fine run of coarse bin k, brought up to date for the
    // output pixel x, whose window holds region columns lo .. hi: from the
    // columns that entered and left since it was last brought up to date in
    // this row, or summed afresh when that is cheaper. Summed in registers:
    // added to one in memory column after column, each sum would wait on the
    // last one's store.
    VELLIQ_ALWAYS_INLINE const uint16_t* Bring(int32_t k, int32_t x, int32_t lo, int32_t hi,
                                               int32_t cx0) {
        uint16_t* run = win_fine_ + int64_t(k) * kRun;
        const int32_t last = stamp_[k];
        if (last == x) return run;
        alignas(64) uint16_t acc[kRun];
        // Sums a fresh total takes: whole blocks and at most half a block at
        // each end.
        const int32_t fresh = (hi - lo + 1) / kBlock + kBlock;
        if (last == kStale || 2 * int64_t(x - last) >= fresh) {
            SumColumns(acc, k, lo, hi);
        } else {
            const uint8_t* col = col_fine_ + int64_t(k) * cols_ * kRun;
            for (int32_t i = 0; i < kRun; ++i) acc[i] = run[i];
            for (int32_t xx = last + 1; xx <= x; ++xx) {
                if (xx + R_ <= W_ - 1) Sum<1>(acc, col + int64_t(xx + R_ - cx0) * kRun);
                if (xx - R_ - 1 >= 0) Sum<-1>(acc, col + int64_t(xx - R_ - 1 - cx0) * kRun);
            }
        }
        for (int32_t i = 0; i < kRun; ++i) run[i] = acc[i];
        stamp_[k] = x;
        return run;
    }

#if defined(__AVX512BW__)
    // Bring and SumColumns with the run in a register, so that the median
    // search reads it there rather than through a store of its halves.
    static VELLIQ_ALWAYS_INLINE __m512i Wide(const uint8_t* p) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static VELLIQ_ALWAYS_INLINE __m512i Load(const uint16_t* p) { return _mm512_loadu_si512(p); }

    VELLIQ_ALWAYS_INLINE __m512i SumColumnsV(int32_t k, int32_t lo, int32_t hi) {
        const uint8_t* col = col_fine_ + int64_t(k) * cols_ * kRun;
        const uint16_t* blk = block_fine_ + int64_t(k) * blocks_ * kRun;
        __m512i acc = _mm512_setzero_si512();
        int32_t b0 = (lo + kBlock - 1) / kBlock;
        int32_t b1 = (hi + 1) / kBlock;
        if (b0 >= b1) {
            for (int32_t c = lo; c <= hi; ++c)
                acc = _mm512_add_epi16(acc, Wide(col + int64_t(c) * kRun));
            return acc;
        }
        // Two sums in flight over the whole blocks.
        __m512i acc2 = _mm512_setzero_si512();
        int32_t b = b0;
        for (; b + 1 < b1; b += 2) {
            acc = _mm512_add_epi16(acc, Load(blk + int64_t(b) * kRun));
            acc2 = _mm512_add_epi16(acc2, Load(blk + int64_t(b + 1) * kRun));
        }
        if (b < b1) acc = _mm512_add_epi16(acc, Load(blk + int64_t(b) * kRun));
        const int32_t left = b0 * kBlock - lo;
        if (2 * left > kBlock) {
            acc2 = _mm512_add_epi16(acc2, Load(blk + int64_t(b0 - 1) * kRun));
            for (int32_t c = (b0 - 1) * kBlock; c < lo; ++c)
                acc2 = _mm512_sub_epi16(acc2, Wide(col + int64_t(c) * kRun));
        } else {
            for (int32_t c = lo; c < b0 * kBlock; ++c)
                acc2 = _mm512_add_epi16(acc2, Wide(col + int64_t(c) * kRun));
        }
        const int32_t right = hi - b1 * kBlock + 1;
        const int32_t block_end = b1 * kBlock + kBlock < cols_ ? b1 * kBlock + kBlock : cols_;
        if (2 * right > kBlock && b1 < blocks_) {
            acc = _mm512_add_epi16(acc, Load(blk + int64_t(b1) * kRun));
            for (int32_t c = hi + 1; c < block_end; ++c)
                acc = _mm512_sub_epi16(acc, Wide(col + int64_t(c) * kRun));
        } else {
            for (int32_t c = b1 * kBlock; c <= hi; ++c)
                acc = _mm512_add_epi16(acc, Wide(col + int64_t(c) * kRun));
        }
        return _mm512_add_epi16(acc, acc2);
    }

    // `held`, `held_k`: the run last brought, of coarse bin held_k (-1:
    // none yet in this row). Both ways are computed and one is taken by a
    // mask, without a branch on the data: the run of the pixel before moved
    // by the column that enters and the one that leaves, where the run was
    // brought at that pixel, else summed afresh (on a photograph each about
    // as often, in no order a branch predictor could follow).
    VELLIQ_ALWAYS_INLINE __m512i BringV(int32_t k, int32_t x, int32_t lo, int32_t hi, int32_t cx0,
                                        __m512i* held, int32_t* held_k) {
        uint16_t* run = win_fine_ + int64_t(k) * kRun;
        const __mmask32 same = static_cast<__mmask32>(0u - static_cast<uint32_t>(k == *held_k));
        const __mmask32 next = static_cast<__mmask32>(0u -
                                                      static_cast<uint32_t>(stamp_[k] == x - 1));
        __m512i moved = _mm512_mask_blend_epi16(same, Load(run), *held);
        const uint8_t* col = col_fine_ + int64_t(k) * cols_ * kRun;
        if (x + R_ <= W_ - 1)
            moved = _mm512_add_epi16(moved, Wide(col + int64_t(x + R_ - cx0) * kRun));
        if (x - R_ - 1 >= 0)
            moved = _mm512_sub_epi16(moved, Wide(col + int64_t(x - R_ - 1 - cx0) * kRun));
        const __m512i acc = _mm512_mask_blend_epi16(next, SumColumnsV(k, lo, hi), moved);
        _mm512_storeu_si512(run, acc);
        stamp_[k] = x;
        *held = acc;
        *held_k = k;
        return acc;
    }
#endif

    // win_coarse_ plus (kSign 1) or minus (-1) region column c's coarse level.
    template <int kSign>
    VELLIQ_ALWAYS_INLINE void MoveCoarse(int32_t c) {
        const uint16_t* src = col_coarse_ + int64_t(c) * coarse_;
        for (int32_t v = 0; v < coarse_; v += kRun) Sum<kSign>(win_coarse_ + v, src + v);
    }

#if defined(__AVX512BW__)
    // The most coarse vectors a row holds in registers.
    static constexpr int32_t kMostHeld = 16;

    // One row's medians (the pixels tx0 .. tx1 - 1 of row y, whose windows
    // hold window_rows rows, into m) where the channel's coarse level is kV
    // vectors: the window's coarse level held in registers along the row.
    // Held in memory, each pixel's sums would wait on the stores of the
    // pixel before, a chain from pixel to pixel longer than the search.
    template <int kV>
    void RowHeld(int32_t tx0, int32_t tx1, int32_t cx0, int32_t window_rows, int32_t fine_bins,
                 Value* m) {
        int32_t lo = (tx0 - R_ > 0 ? tx0 - R_ : 0) - cx0;
        int32_t hi = (tx0 + R_ < W_ - 1 ? tx0 + R_ : W_ - 1) - cx0;
        __m512i win[kV];
#pragma GCC unroll 16
        for (int v = 0; v < kV; ++v) win[v] = _mm512_setzero_si512();
        for (int32_t c = lo; c <= hi; ++c) {
            const uint16_t* src = col_coarse_ + int64_t(c) * coarse_;
#pragma GCC unroll 16
            for (int v = 0; v < kV; ++v) win[v] = _mm512_add_epi16(win[v], Load(src + v * kRun));
        }
        __m512i held = _mm512_setzero_si512();
        int32_t held_k = -1;
        for (int32_t x = tx0; x < tx1; ++x, m += 4) {
            if (x > tx0) {
                if (x + R_ <= W_ - 1) {
                    const uint16_t* src = col_coarse_ + int64_t(++hi) * coarse_;
#pragma GCC unroll 16
                    for (int v = 0; v < kV; ++v)
                        win[v] = _mm512_add_epi16(win[v], Load(src + v * kRun));
                }
                if (x - R_ - 1 >= 0) {
                    const uint16_t* src = col_coarse_ + int64_t(lo++) * coarse_;
#pragma GCC unroll 16
                    for (int v = 0; v < kV; ++v)
                        win[v] = _mm512_sub_epi16(win[v], Load(src + v * kRun));
                }
            }
            int32_t samples = window_rows * (hi - lo + 1);
            if constexpr (S::kFloat) {
                if (nan_bin_ >= 0) {
                    __m512i nan_vector = win[0];
#pragma GCC unroll 16
                    for (int v = 1; v < kV; ++v)
                        if (v == nan_bin_ / kRun) nan_vector = win[v];
                    samples -= _mm_extract_epi16(
                        _mm512_castsi512_si128(_mm512_permutexvar_epi16(
                            _mm512_set1_epi16(static_cast<int16_t>(nan_bin_ % kRun)), nan_vector)),
                        0);
                }
                if (samples == 0) {
                    *m = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
            }
            int32_t rest = samples >> 1;
            const int32_t k = std::min(LocateRegs<kV>(win, &rest), fine_bins - 1);
            const int32_t j = LocateOne(BringV(k, x, lo, hi, cx0, &held, &held_k), &rest);
            *m = value_of_[k * kRun + j];
        }
    }

    // RowHeld for this channel's count of coarse vectors; false where it
    // holds more than kMostHeld (32 registers hold the window's vectors and
    // the search's).
    bool RowHeldAny(int32_t tx0, int32_t tx1, int32_t cx0, int32_t window_rows, int32_t fine_bins,
                    Value* m) {
        switch (coarse_ / kRun) {
            case 1: RowHeld<1>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 2: RowHeld<2>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 3: RowHeld<3>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 4: RowHeld<4>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 5: RowHeld<5>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 6: RowHeld<6>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 7: RowHeld<7>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 8: RowHeld<8>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 9: RowHeld<9>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 10: RowHeld<10>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 11: RowHeld<11>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 12: RowHeld<12>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 13: RowHeld<13>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 14: RowHeld<14>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 15: RowHeld<15>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            case 16: RowHeld<16>(tx0, tx1, cx0, window_rows, fine_bins, m); return true;
            default: return false;
        }
    }
#endif

    // The medians of one channel over the tile's output pixels.
    void Channel(int lane, int32_t tx0, int32_t tx1, int32_t ty0, int32_t ty1) {
        const int32_t cx0 = tx0 - R_ > 0 ? tx0 - R_ : 0;
        const int32_t cx1 = tx1 + R_ < W_ ? tx1 + R_ : W_;
        const int32_t ry0 = ty0 - R_ > 0 ? ty0 - R_ : 0;
        const int32_t ry1 = ty1 + R_ < H_ ? ty1 + R_ : H_;
        const int32_t cols = cx1 - cx0, rows = ry1 - ry0;
        cols_ = cols;
        blocks_ = (cols + kBlock - 1) / kBlock;
        nan_bin_ = -1;
        const int32_t distinct = Rank(lane, cx0, cols, ry0, rows);
        if constexpr (S::kFloat) {
            if (distinct < 0) {
                GatherChannel(lane, tx0, tx1, ty0, ty1);
                return;
            }
        }
        const int32_t fine_bins = (distinct + kRun - 1) / kRun;
        coarse_ = (fine_bins + kRun - 1) / kRun * kRun;
        // Coarse counters past the ranks present stay 0 in every column.
        for (int32_t c = 0; c < cols; ++c)
            for (int32_t b = fine_bins; b < coarse_; ++b) col_coarse_[int64_t(c) * coarse_ + b] = 0;

        const int32_t top0 = ty0 - R_ > 0 ? ty0 - R_ : 0;
        const int32_t bottom0 = ty0 + R_ < H_ - 1 ? ty0 + R_ : H_ - 1;
        for (int32_t r = top0; r <= bottom0; ++r) MoveRow<1>(r - ry0);

        for (int32_t y = ty0; y < ty1; ++y) {
            if (y > ty0) {
                if (y - R_ - 1 >= 0) MoveRow<-1>(y - R_ - 1 - ry0);
                if (y + R_ <= H_ - 1) MoveRow<1>(y + R_ - ry0);
            }
            const int32_t top = y - R_ > 0 ? y - R_ : 0;
            const int32_t bottom = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
            const int32_t window_rows = bottom - top + 1;
            for (int32_t b = 0; b < fine_bins; ++b) stamp_[b] = kStale;
            Value* m = medians_ + (int64_t(y - ty0) * W_ + tx0) * 4 + lane;
#if defined(__AVX512BW__)
            if (RowHeldAny(tx0, tx1, cx0, window_rows, fine_bins, m)) continue;
#endif
            // The coarse level of the first pixel's window, from its columns.
            int32_t lo = (tx0 - R_ > 0 ? tx0 - R_ : 0) - cx0;
            int32_t hi = (tx0 + R_ < W_ - 1 ? tx0 + R_ : W_ - 1) - cx0;
            for (int32_t b = 0; b < coarse_; ++b) win_coarse_[b] = 0;
            for (int32_t c = lo; c <= hi; ++c) MoveCoarse<1>(c);
#if defined(__AVX512BW__)
            __m512i held = _mm512_setzero_si512();
            int32_t held_k = -1;
#endif
            for (int32_t x = tx0; x < tx1; ++x, m += 4) {
                if (x > tx0) {
                    if (x + R_ <= W_ - 1) MoveCoarse<1>(++hi);
                    if (x - R_ - 1 >= 0) MoveCoarse<-1>(lo++);
                }
                // The rank at sorted position half: the first whose count of
                // ranks at or below it exceeds half. Window counts fit 16 bits.
                int32_t samples = window_rows * (hi - lo + 1);
                if constexpr (S::kFloat) {
                    // NaNs take no part: the median of the other samples,
                    // NaN where there are none.
                    if (nan_bin_ >= 0) samples -= win_coarse_[nan_bin_];
                    if (samples == 0) {
                        *m = std::numeric_limits<float>::quiet_NaN();
                        continue;
                    }
                }
                int32_t rest = samples >> 1;
                // Inside the bins in use, even if the counts were wrong.
                const int32_t k = std::min(Locate<kMostCoarse>(win_coarse_, coarse_, &rest),
                                           fine_bins - 1);
#if defined(__AVX512BW__)
                const int32_t j = LocateOne(BringV(k, x, lo, hi, cx0, &held, &held_k), &rest);
#else
                const uint16_t* run = Bring(k, x, lo, hi, cx0);
                const int32_t j = Locate<kRun>(run, kRun, &rest);
#endif
                *m = value_of_[k * kRun + j];
            }
        }
        const int32_t top1 = ty1 - 1 - R_ > 0 ? ty1 - 1 - R_ : 0;
        const int32_t bottom1 = ty1 - 1 + R_ < H_ - 1 ? ty1 - 1 + R_ : H_ - 1;
        for (int32_t r = top1; r <= bottom1; ++r) MoveRow<-1>(r - ry0);
    }

    // The most coarse counters: every value a bin of its own run.
    static constexpr int32_t kMostCoarse = (kLevels + kRun - 1) / kRun / kRun * kRun + kRun;

    const int32_t W_, H_, R_;
    const bool alpha_;
    uint8_t* const* in_rows_;
    uint8_t* const* out_rows_;
    const KernelArgs& f_;
    const Layout layout_;
    uint64_t* bitmap_;
    uint32_t* base_;
    Value* value_of_;
    uint16_t* ranks_;
    // Column histograms: the coarse level column by column; the fine level
    // bin by bin, each bin's runs of all cols_ columns side by side (and of
    // all blocks_ blocks of kBlock columns), so that summing one run over
    // the window's columns reads one stretch.
    uint16_t* col_coarse_;
    uint8_t* col_fine_;  // a column holds at most 2R + 1 <= 255 of a rank
    uint16_t* block_fine_;
    uint16_t* win_coarse_;
    uint16_t* win_fine_;
    int32_t* stamp_;
    Value* medians_;
    uint64_t* sort_a_;  // the sorted form's keys and places, and their copy
    uint64_t* sort_b_;
    uint32_t* radix_;       // its digit counts
    int32_t nan_bin_ = -1;  // the coarse bin of NaN's rank in this channel, or -1
    int32_t cols_ = 0;      // columns of the current region
    int32_t blocks_ = 0;    // and its blocks
    int32_t coarse_ = 0;    // coarse counters of the current channel: whole vectors
};

// One render of a 16-bit frame by the rank tiles, into memory of
// DeepRankTilesBytes.
inline VxErr RenderDeepTiles(const KernelArgs& args, bool alpha, uint8_t* const* in_rows,
                             uint8_t* const* out_rows, void* memory) {
    RankTiles<DeepSamples> tiles(args, alpha, in_rows, out_rows, memory);
    return tiles.Render();
}

// One render of a full-precision frame (full 16-bit or float) by the rank
// tiles, into memory of PreciseRankTilesBytes.
inline VxErr RenderPreciseTiles(const KernelArgs& args, bool is_float, uint8_t* const* in_rows,
                                uint8_t* const* out_rows, void* memory) {
    if (is_float) {
        RankTiles<FloatSamples> tiles(args, args.alpha, in_rows, out_rows, memory);
        return tiles.Render();
    }
    RankTiles<Full16Samples> tiles(args, args.alpha, in_rows, out_rows, memory);
    return tiles.Render();
}

}  // namespace
}  // namespace rank_tiles
}  // namespace velliq
