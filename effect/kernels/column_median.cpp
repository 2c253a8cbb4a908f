// Medians of 8-bit frames by column histograms (see
// column_median.h). Written by hand: no packaged library computes this
// thresholded median over clipped windows with the output bit for bit that
// of the sliding kernels.
#include "effect/kernels/column_median.h"

#include <climits>
#include <cstring>

#include "effect/kernels/filter_model.h"

#if defined(__SSE2__) || defined(_M_X64)
#define VELLIQ_COLUMN_SSE2 1
#include <emmintrin.h>

#include "effect/kernels/sixteen_search.h"
#else
#define VELLIQ_COLUMN_SSE2 0
#endif

namespace velliq {

namespace {

// The largest count a column or a window may reach.
constexpr int64_t kMostInColumn = 255;
constexpr int64_t kMostInWindow = 65535;
// How many columns ahead of the window the column histograms move down.
constexpr int32_t kAhead = 8;
// Counters that count no window yet.
constexpr int32_t kNever = INT32_MIN;

// One column's histogram of one channel: 16 coarse byte counters, then 256
// fine ones.
constexpr int32_t kFine = 16;
constexpr int32_t kColumnBytes = kFine + 256;

// Byte of red, green, blue and alpha in a Pixel8.
constexpr int kOffset[4] = {1, 2, 3, 0};

// The fine level of one channel's window: fine[k] counts each of the values
// 16 k .. 16 k + 15 in the window of pixel at[k] of the current row.
struct alignas(16) WindowHistogram {
    uint16_t fine[16][16];
    int32_t at[16];
};

// Sixteen 16-bit counters as a value (V), so that the window's counters
// stay in registers from one step to the next: sums of sixteen byte
// counters into them, and the median search in them, in plain C++ or SSE2.
template <ColumnIsa kIsa>
struct Counters;

template <>
struct Counters<ColumnIsa::kScalar> {
    struct V {
        uint16_t c[16];
    };
    static V Zero() { return V{}; }
    static V Load(const uint16_t* p) {
        V v;
        std::memcpy(v.c, p, sizeof v.c);
        return v;
    }
    static void Store(uint16_t* p, const V& v) { std::memcpy(p, v.c, sizeof v.c); }
    static V Add(V d, const uint8_t* s) {
        for (int i = 0; i < 16; ++i) d.c[i] = static_cast<uint16_t>(d.c[i] + s[i]);
        return d;
    }
    static V Sub(V d, const uint8_t* s) {
        for (int i = 0; i < 16; ++i) d.c[i] = static_cast<uint16_t>(d.c[i] - s[i]);
        return d;
    }
    static void Prefetch(const uint8_t*) {}
    // Of sixteen counters whose sum exceeds `rest`: the first index at which
    // the running sum exceeds it, with `rest` reduced by the counts before.
    static int32_t Find(const V& v, int32_t* rest) {
        int32_t j = 0;
        while (j < 15 && *rest - v.c[j] >= 0) *rest -= v.c[j++];
        return j;
    }
};

#if VELLIQ_COLUMN_SSE2
template <>
struct Counters<ColumnIsa::kSse2> {
    struct V {
        __m128i lo, hi;  // counters 0..7 and 8..15
    };
    static __m128i Bytes(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static V Zero() { return V{_mm_setzero_si128(), _mm_setzero_si128()}; }
    static V Load(const uint16_t* p) { return V{Bytes(p), Bytes(p + 8)}; }
    static void Store(uint16_t* p, const V& v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v.lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), v.hi);
    }
    static V Add(const V& d, const uint8_t* s) {
        const __m128i b = Bytes(s), zero = _mm_setzero_si128();
        return V{_mm_add_epi16(d.lo, _mm_unpacklo_epi8(b, zero)),
                 _mm_add_epi16(d.hi, _mm_unpackhi_epi8(b, zero))};
    }
    static V Sub(const V& d, const uint8_t* s) {
        const __m128i b = Bytes(s), zero = _mm_setzero_si128();
        return V{_mm_sub_epi16(d.lo, _mm_unpacklo_epi8(b, zero)),
                 _mm_sub_epi16(d.hi, _mm_unpackhi_epi8(b, zero))};
    }
    static void Prefetch(const uint8_t* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // The same search: the sixteen running sums at once (they fit 16 bits,
    // since a window holds at most 65535 pixels), compared unsigned with
    // `rest`, the first exceeding lane read from the mask.
    static int32_t Find(const V& v, int32_t* rest) {
        __m128i a = v.lo, b = v.hi;
        RunningSums16(&a, &b);
        const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(*rest));
        const __m128i zero = _mm_setzero_si128();
        // A lane is at most `rest` exactly when the saturated difference is 0.
        const __m128i in_lo = _mm_cmpeq_epi16(_mm_subs_epu16(a, limit), zero);
        const __m128i in_hi = _mm_cmpeq_epi16(_mm_subs_epu16(b, limit), zero);
        const uint32_t within = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(in_lo, in_hi)));
        const int32_t j = static_cast<int32_t>(__builtin_ctz((~within & 0xFFFFu) | 0x8000u));
        // The counts before j are those whose running sum is within `rest`
        // (the sums only grow); their sum is at most rest, below 32768, so it
        // can be formed in signed lanes.
        __m128i before = _mm_add_epi16(_mm_and_si128(v.lo, in_lo), _mm_and_si128(v.hi, in_hi));
        before = _mm_madd_epi16(before, _mm_set1_epi16(1));
        before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0x4E));
        before = _mm_add_epi32(before, _mm_shuffle_epi32(before, 0xB1));
        *rest -= _mm_cvtsi128_si32(before);
        return j;
    }
};
#endif

template <int kChannels, ColumnIsa kIsa>
class ColumnRender {
    using Ops = Counters<kIsa>;

public:
    explicit ColumnRender(const ColumnMedianRun& run)
        : run_(run),
          W_(run.width > 0 ? run.width : 0),
          H_(run.height),
          // A radius past the larger side clips to the same windows.
          R_(run.radius > (W_ > H_ ? W_ : H_) ? (W_ > H_ ? W_ : H_) : run.radius),
          columns_(static_cast<uint8_t*>(run.memory)) {}

    VxErr Render() {
        if (H_ <= 0) return ERR_NONE;
        std::memset(columns_, 0, static_cast<size_t>(W_) * kChannels * kColumnBytes);
        // Every column's histogram of rows 0 .. R: the columns of row 0's
        // windows.
        for (int32_t r = 0; r <= R_ && r < H_; ++r)
            for (int32_t x = 0; x < W_; ++x) Count<1>(run_.in_rows[r], x);
        for (int32_t y = 0; y < H_; ++y) {
            const int32_t top = y - R_ > 0 ? y - R_ : 0;
            const int32_t bottom = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
            FilterRow(y, bottom - top + 1);
            const VxErr err = run_.progress(run_.effect_ref, y, H_);
            if (err != ERR_NONE) return err;
        }
        return ERR_NONE;
    }

private:
    uint8_t* Column(int32_t x, int c) const {
        return columns_ + (static_cast<int64_t>(x) * kChannels + c) * kColumnBytes;
    }

    // Column x gains (kSign = 1) or loses (-1) its pixel of one row.
    template <int kSign>
    void Count(const uint8_t* row, int32_t x) {
        const uint8_t* p = row + 4 * static_cast<int64_t>(x);
        for (int c = 0; c < kChannels; ++c) {
            const uint8_t v = p[kOffset[c]];
            uint8_t* h = Column(x, c);
            h[v >> 4] = static_cast<uint8_t>(h[v >> 4] + kSign);
            h[kFine + v] = static_cast<uint8_t>(h[kFine + v] + kSign);
        }
    }

    // Moves column x's histogram from row y - 1's window rows to row y's.
    // Each column moves once per row, a few steps before it first enters a
    // window of that row: close enough to be in cache when the window adds
    // it, far enough for its byte stores to have left the store buffer.
    void StepDown(int32_t x, int32_t y) {
        if (y == 0 || x >= W_) return;
        if (y - R_ - 1 >= 0) Count<-1>(run_.in_rows[y - R_ - 1], x);
        if (y + R_ < H_) Count<1>(run_.in_rows[y + R_], x);
    }

    void FilterRow(int32_t y, int32_t rows) {
        if (W_ == 0) return;
        const uint8_t* in_row = run_.in_rows[y];
        uint8_t* out_row = run_.out_rows[y];
        // The window of pixel 0: columns 0 .. min(R, W - 1).
        const int32_t last = R_ < W_ - 1 ? R_ : W_ - 1;
        for (int32_t x = 0; x <= last + kAhead; ++x) StepDown(x, y);
        // The coarse level of each channel's window.
        typename Ops::V coarse[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            coarse[c] = Ops::Zero();
            for (int32_t x = 0; x <= last; ++x) coarse[c] = Ops::Add(coarse[c], Column(x, c));
            for (int j = 0; j < 16; ++j) window_[c].at[j] = kNever;
        }
        int32_t columns = last + 1;
        for (int32_t x = 0; x < W_; ++x) {
            const int32_t half = (rows * columns) >> 1;
            uint8_t m[kChannels];
            for (int c = 0; c < kChannels; ++c) m[c] = Median(c, x, half, coarse[c]);
            Produce(in_row + 4 * static_cast<int64_t>(x), out_row + 4 * static_cast<int64_t>(x), m);
            if (x == W_ - 1) break;
            // Step right: column x + R + 1 enters, column x - R leaves.
            const bool enters = x + R_ + 1 < W_, leaves = x - R_ >= 0;
            StepDown(x + R_ + 1 + kAhead, y);
            // The column entering a few steps on is far from the last one
            // that did in memory: fetch the run of fine counters its median
            // will most likely need, the one the median uses now.
            if (x + R_ + 1 + kAhead < W_)
                for (int c = 0; c < kChannels; ++c)
                    Ops::Prefetch(Column(x + R_ + 1 + kAhead, c) + kFine + 16 * last_bin_[c]);
            for (int c = 0; c < kChannels; ++c) {
                if (enters) coarse[c] = Ops::Add(coarse[c], Column(x + R_ + 1, c));
                if (leaves) coarse[c] = Ops::Sub(coarse[c], Column(x - R_, c));
            }
            columns += (enters ? 1 : 0) - (leaves ? 1 : 0);
        }
    }

    // The value at sorted position `half` of channel c in the window of
    // pixel x, whose coarse level is `coarse`: that gives the run of 16
    // values that holds the median; the run's fine counters are brought to
    // this window, and give the value.
    uint8_t Median(int c, int32_t x, int32_t half, const typename Ops::V& coarse) {
        WindowHistogram& h = window_[c];
        int32_t rest = half;
        const int32_t k = Ops::Find(coarse, &rest);
        const int32_t at = h.at[k];
        const int32_t offset = kFine + 16 * k;
        typename Ops::V fine;
        if (at == x - 1) {
            // The usual case: the run was used at the previous pixel.
            fine = Ops::Load(h.fine[k]);
            if (x + R_ < W_) fine = Ops::Add(fine, Column(x + R_, c) + offset);
            if (x - R_ - 1 >= 0) fine = Ops::Sub(fine, Column(x - R_ - 1, c) + offset);
        } else if (at == kNever || x - at > R_) {
            // Summing the window's columns afresh costs at most 2R + 1
            // additions; catching up from `at` would cost more.
            fine = Ops::Zero();
            const int32_t first = x - R_ > 0 ? x - R_ : 0;
            const int32_t last = x + R_ < W_ - 1 ? x + R_ : W_ - 1;
            for (int32_t i = first; i <= last; ++i) fine = Ops::Add(fine, Column(i, c) + offset);
        } else {
            fine = Ops::Load(h.fine[k]);
            for (int32_t s = at + 1; s <= x; ++s) {
                if (s + R_ < W_) fine = Ops::Add(fine, Column(s + R_, c) + offset);
                if (s - R_ - 1 >= 0) fine = Ops::Sub(fine, Column(s - R_ - 1, c) + offset);
            }
        }
        Ops::Store(h.fine[k], fine);
        h.at[k] = x;
        last_bin_[c] = k;
        return static_cast<uint8_t>(16 * k + Ops::Find(fine, &rest));
    }

    // Colour: the medians when the largest colour difference exceeds thr8
    // (always at thr8 = 0). Alpha: the input's, or, when filtered, its median
    // when it differs from it by more than thr8.
    void Produce(const uint8_t* in, uint8_t* out, const uint8_t (&m)[kChannels]) const {
        Pixel8 o;
        std::memcpy(&o, in, sizeof o);
        ReplaceOrKeep<kChannels == 4>(&o, m[0], m[1], m[2], m[kChannels - 1], run_.thr8);
        std::memcpy(out, &o, sizeof o);
    }

    const ColumnMedianRun& run_;
    const int32_t W_;
    const int32_t H_;
    const int32_t R_;
    uint8_t* const columns_;
    WindowHistogram window_[kChannels];
    int32_t last_bin_[kChannels] = {};  // coarse bin of each channel's last median
};

template <ColumnIsa kIsa>
VxErr RenderWith(const ColumnMedianRun& run) {
    if (run.alpha) {
        ColumnRender<4, kIsa> render(run);
        return render.Render();
    }
    ColumnRender<3, kIsa> render(run);
    return render.Render();
}

}  // namespace

bool ColumnMedianServes(int32_t width, int32_t height, int32_t radius) {
    if (radius < 0) return false;
    if (width <= 0 || height <= 0) return true;
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    const int64_t across = side < width ? side : width;
    const int64_t down = side < height ? side : height;
    return down <= kMostInColumn && across * down <= kMostInWindow;
}

int64_t ColumnMedianBytes(int32_t width, int channels) {
    const int64_t bytes = width <= 0 ? 0 : static_cast<int64_t>(width) * channels * kColumnBytes;
    return bytes > INT32_MAX ? kSizeTooLarge : bytes;
}

VxErr ColumnMedian(const ColumnMedianRun& run, ColumnIsa isa) {
#if VELLIQ_COLUMN_SSE2
    if (isa == ColumnIsa::kSse2) return RenderWith<ColumnIsa::kSse2>(run);
#else
    (void)isa;
#endif
    return RenderWith<ColumnIsa::kScalar>(run);
}

bool RenderByColumns(const KernelArgs& args, uint8_t* const* in_rows, uint8_t* const* out_rows,
                     VxErr* result) {
    if (args.width <= 0 || args.height <= 0 ||
        !ColumnMedianServes(args.width, args.height, args.radius))
        return false;
    const int64_t bytes = ColumnMedianBytes(args.width, args.alpha ? 4 : 3);
    if (bytes < 0) return false;
    VxHandle memory = args.cb->new_handle(static_cast<uint64_t>(bytes));
    if (memory == nullptr) return false;
    args.cb->lock_handle(memory);
    const ColumnMedianRun run{args.width, args.height, args.radius, args.thr8,
                              args.alpha, in_rows,     out_rows,    *memory,
                              args.cb->progress,       args.effect_ref};
    *result = ColumnMedian(run, ColumnIsa::kSse2);
    args.cb->dispose_handle(memory);
    return true;
}

}  // namespace velliq
