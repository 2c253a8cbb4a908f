// The full-precision formats' sliding histograms: 65,536 levels, one coarse
// bin per 128 of them, searched as the 16-bit kernels search theirs
// (DeepSearchBin), and for float frames the rank transform around them.
#include "effect/kernels/precise_histogram.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "effect/kernels/deep_histogram.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/precise_rules.h"
#include "effect/kernels/serpentine.h"

namespace velliq {
namespace {

constexpr int32_t kWideLevels = 65536;
constexpr int32_t kWideCoarseShift = 7;
constexpr int32_t kWideCoarseBins = kWideLevels >> kWideCoarseShift;  // 512
// Float frames: the level of NaN, above every rank.
constexpr int32_t kNaNLevel = kWideLevels - 1;
// Ranks run from 0 to 65,534, so this is the most values that leave the top level free for NaN.
constexpr int32_t kMostRanks = kNaNLevel;  // 65,535 distinct values a channel

// One channel: fine[v] the window's values v, coarse[k] the sum of fine[128 k
// .. 128 k + 127]; bin, start and below the search state of DeepHistogram.
struct WideHistogram {
    int32_t* fine;
    alignas(16) int32_t coarse[kWideCoarseBins];
    int32_t bin;
    int32_t start;
    int32_t below;
    bool narrow = false;

    void Clear() {
        std::memset(fine, 0, sizeof(int32_t) * kWideLevels);
        std::memset(coarse, 0, sizeof coarse);
        bin = 0;
        start = 0;
        below = 0;
    }
    // The smallest value with more than `half` window values at or below it;
    // 0 <= half < the window's count of values.
    uint16_t Median(int32_t half) {
        int32_t k = bin, b = below;
        int32_t j0 = k - 3;
        // The eight bins read must lie inside the 512, so j0 is held to 0 .. 504. From bin 200
        // they are 197 .. 204, and from bin 511 they are 504 .. 511.
        j0 = j0 < 0 ? 0 : j0 > kWideCoarseBins - 8 ? kWideCoarseBins - 8 : j0;
        const __m128i low = PrefixSums4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0)));
        // The second four sums start again from zero, so the total of the first four is added to
        // carry them on.
        const __m128i high = _mm_add_epi32(
            PrefixSums4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + j0 + 4))),
            _mm_shuffle_epi32(low, 0xFF));
        alignas(16) int32_t running[9];
        running[0] = 0;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 1), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(running + 5), high);
        // The count of window values under bin j0. With bin 200, below 40 and 12 values in bins
        // 197 .. 199, base is 28.
        const int32_t base = b - running[k - j0];
        const int32_t mask = AboveMask8(low, high, half - base);
        // The first bin whose running sum passes half - base holds the median. With half 45 and
        // base 28 the target is 17: sums of 5, 9, 12 and 20 pass it at the fourth, so k is 200 and
        // b is 28 + 12 = 40.
        if (base <= half && mask != 0) {
            const int32_t i = LowestBit(uint32_t(mask));
            k = j0 + i;
            b = base + running[i];
        } else if (b > half) {
            // Only base > half leads here, since an empty mask with base <= half means b <= half
            // too. Values therefore exist under j0, k is above 0 and the first step down stays in
            // range.
            do b -= coarse[--k];
            while (b > half && k > 0);
        } else {
            while (k < kWideCoarseBins - 1 && b + coarse[k] <= half) b += coarse[k++];
        }
        // The state must be saved as a set: the next pixels to enter or leave are compared with
        // this start to keep below right.
        bin = k;
        start = k << kWideCoarseShift;
        below = b;
        // The place found in the bin becomes a level by adding start: place 37 of bin 200 is
        // 25,637.
        return static_cast<uint16_t>(DeepSearchBin(fine + start, half - b, narrow) + start);
    }
};

// The window: one histogram per filtered channel (red, green, blue, alpha)
// over pixels of four 16-bit lanes (alpha, red, green, blue), moved a row or
// a column at a time as DeepWindow moves its own.
template <int kChannels>
struct WideWindow {
    WideHistogram hist[kChannels];
    int32_t count = 0;

    explicit WideWindow(int32_t* fine) {
        // Only the pointers are set here, so Clear must run before the first pixel is counted.
        for (int c = 0; c < kChannels; ++c) hist[c].fine = fine + int64_t(c) * kWideLevels;
    }
    void Clear() {
        for (int c = 0; c < kChannels; ++c) hist[c].Clear();
        count = 0;
    }
    template <int kSign>
    void Column(uint8_t* const* rows, int32_t r0, int32_t r1, int32_t x) {
        const int64_t offset = static_cast<int64_t>(x) * 8;
        Span<kSign>(r0, r1, [rows, offset](int32_t r) { return rows[r] + offset; });
    }
    void Swap(uint8_t* const* rows, int32_t r0, int32_t r1, int32_t leaving, int32_t entering) {
        Column<-1>(rows, r0, r1, leaving);
        Column<1>(rows, r0, r1, entering);
    }
    template <int kSign>
    void Row(const uint8_t* row, int32_t x0, int32_t x1) {
        Span<kSign>(x0, x1, [row](int32_t x) { return row + static_cast<int64_t>(x) * 8; });
    }

private:
    // The pixel lane of each histogram. Alpha is first in a pixel but last here, so a
    // three-channel window simply leaves it off the end.
    static constexpr int kLane[4] = {1, 2, 3, 0};

    // Starts go in pixel lane order to meet a loaded pixel lane for lane. They reach 65,408, so
    // the casts only carry the bits and Span compares them as unsigned.
    __m128i Starts() const {
        return _mm_setr_epi16(static_cast<int16_t>(kChannels == 4 ? hist[3].start : 0),
                              static_cast<int16_t>(hist[0].start),
                              static_cast<int16_t>(hist[1].start),
                              static_cast<int16_t>(hist[2].start), 0, 0, 0, 0);
    }
    template <int kSign>
    VELLIQ_ALWAYS_INLINE void Count(const uint8_t* p) {
        uint16_t v[4];
        std::memcpy(v, p, sizeof v);
        for (int c = 0; c < kChannels; ++c) {
            const uint32_t value = v[kLane[c]];
            hist[c].fine[value] += kSign;
            hist[c].coarse[value >> kWideCoarseShift] += kSign;
        }
    }
    template <int kSign, class At>
    void Span(int32_t i0, int32_t i1, const At& at) {
        // A value takes at most 1 from its lane, so a lane falls no lower than -16,384 before it
        // is folded into below.
        constexpr int32_t kPiece = 16384;  // 16-bit lane counts
        for (int32_t first = i0; first <= i1;) {
            const int32_t last = i1 - first >= kPiece ? first + kPiece - 1 : i1;
            const int32_t n = last - first + 1;
            const __m128i starts = Starts();
            const __m128i zero = _mm_setzero_si128();
            __m128i at_or_above = zero;  // minus the values at or above each start
            for (int32_t i = first; i <= last; ++i) {
                const uint8_t* p = at(i);
                const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
                // The saturating difference is 0 exactly when the value is at or above the start,
                // and the comparison then adds -1. SSE2 has no unsigned 16-bit comparison to do
                // this directly.
                at_or_above = _mm_add_epi16(at_or_above,
                                            _mm_cmpeq_epi16(_mm_subs_epu16(starts, v), zero));
                Count<kSign>(p);
            }
            int16_t lanes[8];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), at_or_above);
            // n plus the negative lane is the number of values under start. With start 25,600 and
            // values 100, 25,600 and 40,000 the lane is -2, so below moves by 1 in the direction
            // of kSign.
            for (int c = 0; c < kChannels; ++c) hist[c].below += kSign * (n + lanes[kLane[c]]);
            count += kSign * n;
            if (last == i1) break;
            first = last + 1;
        }
    }
};

// Steps of the serpentine walk over rows of four 16-bit lanes; produce(row,
// x, window) writes output pixel x of the row.
template <int kChannels, class ProduceFn>
class WideSteps {
public:
    WideSteps(uint8_t* const* rows, WideWindow<kChannels>& window, const ProduceFn& produce)
        : rows_(rows), window_(window), produce_(produce) {}
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Rows(int32_t leaving, int32_t entering, int32_t x0, int32_t x1) {
        if (kLeave) window_.template Row<-1>(rows_[leaving], x0, x1);
        if (kEnter) window_.template Row<1>(rows_[entering], x0, x1);
    }
    // At least one flag must be true: the last branch adds the entering column without testing
    // kEnter.
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Columns(const WalkRow& row, int32_t leaving, int32_t entering) {
        if (kLeave && kEnter)
            window_.Swap(rows_, row.top, row.bottom, leaving, entering);
        else if (kLeave)
            window_.template Column<-1>(rows_, row.top, row.bottom, leaving);
        else
            window_.template Column<1>(rows_, row.top, row.bottom, entering);
    }
    template <int kDx>
    VELLIQ_ALWAYS_INLINE void Produce(const WalkRow& row, int32_t x) {
        produce_(row, x, window_);
    }

private:
    uint8_t* const* rows_;
    WideWindow<kChannels>& window_;
    const ProduceFn& produce_;
};

// The walk over rows of counted lanes, from cleared histograms.
template <int kChannels, class ProduceFn>
VxErr WideWalk(const KernelArgs& f, uint8_t* const* counted_rows, uint8_t* const* out_rows,
               int32_t* fine, const ProduceFn& produce) {
    WideWindow<kChannels> window(fine);
    window.Clear();
    const int64_t W = f.width > 0 ? f.width : 0;
    const int64_t H = f.height > 0 ? f.height : 0;
    const int64_t side = 2 * int64_t(f.radius) + 1;
    const int64_t most = std::min<int64_t>(side, W) * std::min<int64_t>(side, H);
    // No count can then pass the signed 16-bit range. On a large frame radius 90 gives 181 x 181 =
    // 32,761 pixels and qualifies; radius 91 gives 33,489 and does not.
    for (auto& h : window.hist) h.narrow = most <= 32767;
    WideSteps<kChannels, ProduceFn> steps(counted_rows, window, produce);
    return SerpentineWalk(f, counted_rows, out_rows, steps);
}

template <bool kAlpha>
VxErr Full16(const KernelArgs& f, uint8_t* const* in_rows, uint8_t* const* out_rows,
             int32_t* fine) {
    constexpr int kChannels = kAlpha ? 4 : 3;
    const int32_t thr = f.thr_full16;
    auto produce = [thr](const WalkRow& row, int32_t x, WideWindow<kChannels>& w)
                       VELLIQ_ALWAYS_INLINE {
                           // An even count takes the upper middle value: 4 pixels give half 2, the
                           // third smallest. Median needs half below the count, so the window must
                           // not be empty.
                           const int32_t half = w.count >> 1;
                           // Medians in pixel lane order. Without alpha lane 0 stays 0, and
                           // DecidePrecise does not use it.
                           uint16_t m[4] = {0, 0, 0, 0};
                           for (int c = 0; c < kChannels; ++c)
                               m[c == 3 ? 0 : c + 1] = w.hist[c].Median(half);
                           uint16_t in[4], out[4];
                           std::memcpy(in, row.in + int64_t(x) * 8, sizeof in);
                           precise::DecidePrecise<precise::Full16>(in, m, thr, kAlpha, out);
                           std::memcpy(row.out + int64_t(x) * 8, out, sizeof out);
                       };
    return WideWalk<kChannels>(f, in_rows, out_rows, fine, produce);
}

// The distinct keys of one channel and their ranks: an open-addressed table
// of 2^17 slots, at most 65,535 of them filled.
constexpr int32_t kSlots = 1 << 17;
constexpr int32_t kEmptyKey = INT32_MIN;  // the key of no number, nor of any NaN's bits above -Inf

// The product wraps modulo 2^32 and its top 17 bits are the slot, so the result is always within
// the table.
inline uint32_t SlotOf(int32_t key) {
    return (static_cast<uint32_t>(key) * 0x9E3779B1u) >> (32 - 17);
}

// About 3 MiB, which is why it is placed in a host handle and not on the stack.
struct RankTables {
    int32_t fine[4 * kWideLevels];
    float values[4][kWideLevels];
    int32_t keys[kSlots];
    uint16_t ranks[kSlots];
    int32_t sorted[kMostRanks];
};

// Ranks channel `lane` of every pixel into the ranked frame; false when it
// holds more than kMostRanks distinct values.
bool RankChannel(const KernelArgs& f, uint8_t* const* in_rows, uint16_t* ranked, int lane,
                 RankTables& t, float* values) {
    const int32_t W = f.width, H = f.height;
    // The table is shared by the channels in turn, so the last one's keys must go. Old ranks may
    // stay, as a rank is read only through a key found again.
    std::fill(t.keys, t.keys + kSlots, kEmptyKey);
    int32_t distinct = 0;
    int32_t last = kEmptyKey;
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* row = in_rows[y];
        for (int32_t x = 0; x < W; ++x) {
            uint32_t bits;
            std::memcpy(&bits, row + int64_t(x) * 16 + lane * 4, sizeof bits);
            if ((bits & 0x7FFFFFFFu) > 0x7F800000u) continue;
            const int32_t key = precise::FloatKey(bits);
            // Runs of equal samples skip the probe. The empty key matches no sample, so the first
            // one is always looked up.
            if (key == last) continue;
            last = key;
            uint32_t s = SlotOf(key);
            while (t.keys[s] != key && t.keys[s] != kEmptyKey) s = (s + 1) & (kSlots - 1);
            if (t.keys[s] == kEmptyKey) {
                // Refused only when one more new value turns up; exactly 65,535 still fit. The
                // table is thus never more than half full and every probe ends.
                if (distinct == kMostRanks) return false;
                t.keys[s] = key;
                t.sorted[distinct++] = key;
            }
        }
    }
    // Signed order of the keys is the order of the floats. Samples 2.5, -1, 2.5, 0 sort to -1, 0,
    // 2.5 and are rewritten as ranks 2, 0, 2, 1.
    std::sort(t.sorted, t.sorted + distinct);
    for (int32_t i = 0; i < distinct; ++i) {
        uint32_t s = SlotOf(t.sorted[i]);
        while (t.keys[s] != t.sorted[i]) s = (s + 1) & (kSlots - 1);
        t.ranks[s] = static_cast<uint16_t>(i);
        // Key 0 comes back as +0, so a zero median has the same bits here as from
        // Float32::Canonical.
        const uint32_t bits = precise::FloatOfKey(t.sorted[i]);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    uint16_t* out = ranked;
    last = kEmptyKey;
    uint16_t last_rank = 0;
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* row = in_rows[y];
        for (int32_t x = 0; x < W; ++x, out += 4) {
            uint32_t bits;
            std::memcpy(&bits, row + int64_t(x) * 16 + lane * 4, sizeof bits);
            if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
                out[lane] = static_cast<uint16_t>(kNaNLevel);
                continue;
            }
            const int32_t key = precise::FloatKey(bits);
            if (key != last) {
                uint32_t s = SlotOf(key);
                while (t.keys[s] != key) s = (s + 1) & (kSlots - 1);
                last = key;
                last_rank = t.ranks[s];
            }
            out[lane] = last_rank;
        }
    }
    return true;
}

template <bool kAlpha>
VxErr Ranks(const KernelArgs& f, uint8_t* const* ranked_rows, uint8_t* const* in_rows,
            uint8_t* const* out_rows, RankTables& t) {
    constexpr int kChannels = kAlpha ? 4 : 3;
    const float thr = f.thr_float;
    auto produce = [thr, in_rows, &t](const WalkRow& row, int32_t x, WideWindow<kChannels>& w)
                       VELLIQ_ALWAYS_INLINE {
                           float m[4] = {0, 0, 0, 0};
                           for (int c = 0; c < kChannels; ++c) {
                               const int lane = c == 3 ? 0 : c + 1;
                               // NaNs fill the top level, so the n numbers come first in order. Of
                               // 9 pixels with 2 NaNs, n is 7 and half 3, the fourth smallest
                               // number. With no numbers the median is NaN and the sample is kept.
                               const int32_t n = w.count - w.hist[c].fine[kNaNLevel];
                               m[lane] = n == 0 ? NAN : t.values[lane][w.hist[c].Median(n >> 1)];
                           }
                           float in[4], out[4];
                           // The walk runs over the ranked rows, so the original floats are
                           // fetched from in_rows, at 16 bytes a pixel where the ranks take 8.
                           std::memcpy(in, in_rows[row.y] + int64_t(x) * 16, sizeof in);
                           precise::DecidePrecise<precise::Float32>(in, m, thr, kAlpha, out);
                           std::memcpy(row.out + int64_t(x) * 16, out, sizeof out);
                       };
    return WideWalk<kChannels>(f, ranked_rows, out_rows, t.fine, produce);
}

}  // namespace

VxErr PreciseHistogramFull16(const KernelArgs& f) {
    RowTables rows(f);
    static constexpr int kOrder[1] = {0};
    HostHandles<1> counts(f.cb, kOrder);
    counts.Request(0, int64_t(sizeof(int32_t)) * 4 * kWideLevels);
    if (!rows.granted() || !counts.AllGranted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);
    counts.Lock(0);
    int32_t* fine = counts.Memory<int32_t>(0);
    return f.alpha ? Full16<true>(f, rows.in(), rows.out(), fine)
                   : Full16<false>(f, rows.in(), rows.out(), fine);
}

VxErr PreciseRanksFloat(const KernelArgs& f, bool* too_many) {
    *too_many = false;
    RowTables rows(f);
    enum { kTables = 0, kRanked = 1, kRankedRows = 2 };
    static constexpr int kOrder[3] = {kRankedRows, kRanked, kTables};
    HostHandles<3> h(f.cb, kOrder);
    const int64_t pixels = int64_t(f.width > 0 ? f.width : 0) * (f.height > 0 ? f.height : 0);
    const int64_t ranked_bytes = pixels * 8;
    h.Request(kTables, int64_t(sizeof(RankTables)));
    // A frame of 16,384 x 16,384 needs 2^31 bytes, one past INT32_MAX, and asks for kSizeTooLarge.
    // An empty frame still asks for one pixel.
    h.Request(kRanked,
              ranked_bytes > INT32_MAX ? kSizeTooLarge : std::max<int64_t>(ranked_bytes, 8));
    h.Request(kRankedRows, Bytes32(f.height, 8));
    if (!rows.granted() || !h.AllGranted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);
    h.Lock(kTables);
    h.Lock(kRanked);
    h.Lock(kRankedRows);
    RankTables& t = *h.Memory<RankTables>(kTables);
    uint16_t* ranked = h.Memory<uint16_t>(kRanked);
    uint8_t** ranked_rows = h.Memory<uint8_t*>(kRankedRows);
    for (int32_t y = 0; y < f.height; ++y)
        ranked_rows[y] = reinterpret_cast<uint8_t*>(ranked +
                                                    int64_t(y) * (f.width > 0 ? f.width : 0) * 4);
    // All channels are ranked before the walk starts, so a refusal leaves the output untouched.
    for (int lane = f.alpha ? 0 : 1; lane < 4; ++lane) {
        if (!RankChannel(f, rows.in(), ranked, lane, t, t.values[lane])) {
            *too_many = true;
            return ERR_NONE;
        }
    }
    // Lane 0 was not ranked, but the window loads whole pixels, so it is given a defined value.
    if (!f.alpha)
        for (int64_t i = 0; i < pixels; ++i) ranked[i * 4] = 0;
    return f.alpha ? Ranks<true>(f, ranked_rows, rows.in(), rows.out(), t)
                   : Ranks<false>(f, ranked_rows, rows.in(), rows.out(), t);
}

}  // namespace velliq
