// The column-histogram median (see column_median.h) written once over an
// `Ops` type that says what sixteen 16-bit counters are: plain C++ values,
// two SSE2 registers or one AVX2 register. Each instruction set's unit
// includes this file and instantiates RenderColumns with its own Ops, which
// has internal linkage there, so every function here is compiled separately
// for each instruction set and the forms are the same method step for step.
//
// Every level of every histogram is kept as running counts: coarse counter k
// counts the values below 16 (k + 1), and fine counter j of run k the values
// 16 k .. 16 k + j. Sums of columns are then running counts too, and the
// search for a median's place is a comparison of all sixteen counters with
// the rank at once, without a running sum of its own. A pixel entering or
// leaving a column changes a tail of each level's sixteen counters by one.
//
// An Ops type has a value type V of sixteen 16-bit counters and:
//   Zero()           sixteen zeros
//   Load(p), Store(p, v)  from and to sixteen uint16_t
//   Add(v, s), Sub(v, s)  v plus or minus sixteen byte counters at s
//   Step(p, plus, minus)  sixteen bytes at p plus those at `plus`, minus
//                    those at `minus`, modulo 256; Plus(p, plus) and
//                    Minus(p, minus) the one or the other
//   Prefetch(p)      a hint that p is read soon (may do nothing)
//   Within(v, rest)  how many of the sixteen counters are at most rest
//                    (rest < 32768; the counters are read unsigned)
//   Before(v, k)     counter k - 1, or 0 where k is 0
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "effect/kernels/column_median.h"
#include "effect/kernels/filter_model.h"

namespace velliq {
namespace column_median {

// The largest count a column or a window may reach.
constexpr int64_t kMostInColumn = 255;
constexpr int64_t kMostInWindow = 65535;
// How many columns ahead of the window the column histograms move down.
constexpr int32_t kAhead = 8;
// Counters that count no window yet.
constexpr int32_t kNever = INT32_MIN;

// One column's histograms take 272 bytes a channel: the 16 coarse byte
// counters of every channel, then the 256 fine ones of every channel.
constexpr int32_t kCoarseBytes = 16;
constexpr int32_t kFineBytes = 256;
constexpr int32_t kColumnBytes = kCoarseBytes + kFineBytes;

// Row f: a one in each of the sixteen byte lanes from lane f on.
struct TailTable {
    alignas(16) uint8_t row[16][16];
};
constexpr TailTable MakeTails() {
    TailTable t{};
    for (int f = 0; f < 16; ++f)
        for (int i = 0; i < 16; ++i) t.row[f][i] = i >= f ? 1 : 0;
    return t;
}
inline constexpr TailTable kTails = MakeTails();

// Byte of red, green, blue and alpha in a Pixel8.
constexpr int kOffset[4] = {1, 2, 3, 0};

// The fine level of one channel's window: fine[k][j] counts the values
// 16 k .. 16 k + j in the window of pixel at[k] of the current row.
struct alignas(16) WindowHistogram {
    uint16_t fine[16][16];
    int32_t at[16];
};

template <int kChannels, class Ops>
class ColumnRender {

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
            for (int32_t x = 0; x < W_; ++x) Count<false, true>(nullptr, run_.in_rows[r], x);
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
    uint8_t* Coarse(int32_t x, int c) const {
        return columns_ + static_cast<int64_t>(x) * kChannels * kColumnBytes + kCoarseBytes * c;
    }
    // The fine counters of channel c of column x; run k starts 16 k on.
    uint8_t* Fine(int32_t x, int c) const {
        return columns_ + static_cast<int64_t>(x) * kChannels * kColumnBytes +
               kCoarseBytes * kChannels + kFineBytes * c;
    }

    // Column x loses its pixel of row `leaving` (with kLeave) and gains
    // that of row `entering` (with kEnter).
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Count(const uint8_t* leaving, const uint8_t* entering, int32_t x) {
        const int64_t at = 4 * static_cast<int64_t>(x);
        for (int c = 0; c < kChannels; ++c) {
            const int o = kLeave ? leaving[at + kOffset[c]] : 0;
            const int e = kEnter ? entering[at + kOffset[c]] : 0;
            uint8_t* coarse = Coarse(x, c);
            if (kLeave && kEnter) {
                Ops::Step(coarse, kTails.row[e >> 4], kTails.row[o >> 4]);
            } else if (kEnter) {
                Ops::Plus(coarse, kTails.row[e >> 4]);
            } else {
                Ops::Minus(coarse, kTails.row[o >> 4]);
            }
            uint8_t* fine = Fine(x, c);
            if (kLeave) Ops::Minus(fine + (o & 0xF0), kTails.row[o & 15]);
            if (kEnter) Ops::Plus(fine + (e & 0xF0), kTails.row[e & 15]);
        }
    }

    // Moves column x's histogram from row y - 1's window rows to row y's.
    // Each column moves once per row, a few steps before it first enters a
    // window of that row: close enough to be in cache when the window adds
    // it, far enough for its stores to have left the store buffer.
    VELLIQ_ALWAYS_INLINE void StepDown(int32_t x) {
        if (x >= W_) return;
        switch (down_) {
            case Down::kBoth: Count<true, true>(leaving_, entering_, x); break;
            case Down::kLeave: Count<true, false>(leaving_, entering_, x); break;
            case Down::kEnter: Count<false, true>(leaving_, entering_, x); break;
            case Down::kNone: break;
        }
    }

    // The rows that leave and enter the columns' histograms at output row
    // y, as StepDown moves them.
    void SetDown(int32_t y) {
        const bool leave = y > 0 && y - R_ - 1 >= 0, enter = y > 0 && y + R_ < H_;
        leaving_ = leave ? run_.in_rows[y - R_ - 1] : nullptr;
        entering_ = enter ? run_.in_rows[y + R_] : nullptr;
        down_ = leave && enter ? Down::kBoth
                : leave        ? Down::kLeave
                : enter        ? Down::kEnter
                               : Down::kNone;
    }

    // The run of fine counters each channel's median used at the previous
    // pixel (-1: none yet in this row), kept out of the window's histogram
    // while it is used from pixel to pixel.
    struct Held {
        typename Ops::V fine[kChannels];
        int32_t run[kChannels];
    };

    // f(c) for each channel c, c a compile-time constant.
    template <class F>
    VELLIQ_ALWAYS_INLINE static void EachChannel(F&& f) {
        f(std::integral_constant<int, 0>{});
        f(std::integral_constant<int, 1>{});
        f(std::integral_constant<int, 2>{});
        if constexpr (kChannels == 4) f(std::integral_constant<int, 3>{});
    }

    void FilterRow(int32_t y, int32_t rows) {
        if (W_ == 0) return;
        const uint8_t* in_row = run_.in_rows[y];
        uint8_t* out_row = run_.out_rows[y];
        // The window of pixel 0: columns 0 .. min(R, W - 1).
        const int32_t last = R_ < W_ - 1 ? R_ : W_ - 1;
        SetDown(y);
        for (int32_t x = 0; x <= last + kAhead; ++x) StepDown(x);
        // The coarse level of each channel's window.
        typename Ops::V coarse[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            coarse[c] = Ops::Zero();
            for (int32_t x = 0; x <= last; ++x) coarse[c] = Ops::Add(coarse[c], Coarse(x, c));
            for (int j = 0; j < 16; ++j) window_[c].at[j] = kNever;
        }
        // Each channel's run of the previous pixel, held in registers.
        Held held;
        for (int c = 0; c < kChannels; ++c) {
            held.fine[c] = Ops::Zero();
            held.run[c] = -1;
        }
        int32_t columns = last + 1;
        // The inner pixels: windows that neither start nor end at the
        // frame's edge, whose column steps lie ahead within the row.
        const int32_t inner_first = R_ + 1, inner_last = W_ - R_ - 2 - kAhead;
        int32_t x = 0;
        while (x < W_) {
            const int32_t half = (rows * columns) >> 1;
            if (x >= inner_first && x <= inner_last) {
                // Most rows move both a leaving and an entering row down.
                if (down_ == Down::kBoth) {
                    for (; x <= inner_last; ++x)
                        Pixel<true, true>(x, half, in_row, out_row, coarse, held);
                } else {
                    for (; x <= inner_last; ++x)
                        Pixel<true>(x, half, in_row, out_row, coarse, held);
                }
                continue;
            }
            Pixel<false>(x, half, in_row, out_row, coarse, held);
            if (x == W_ - 1) break;
            const bool enters = x + R_ + 1 < W_, leaves = x - R_ >= 0;
            columns += (enters ? 1 : 0) - (leaves ? 1 : 0);
            ++x;
        }
    }

    // Pixel x's medians and output, then the step right to pixel x + 1's
    // window (none after the row's last pixel). With kInner, x is an inner
    // pixel, and the tests of the frame's edges fall away; with kBoth too,
    // the row's column steps move a leaving and an entering row.
    template <bool kInner, bool kBoth = false>
    VELLIQ_ALWAYS_INLINE void Pixel(int32_t x, int32_t half, const uint8_t* in_row,
                                    uint8_t* out_row, typename Ops::V (&coarse)[kChannels],
                                    Held& held) {
        uint8_t m[kChannels];
        // Each channel's work written out, so that the channels' window
        // counters stay in registers and their searches interleave.
        EachChannel([&](auto c) VELLIQ_ALWAYS_INLINE {
            m[c] = Median<c, kInner>(x, half, coarse[c], held);
        });
        Produce(in_row + 4 * static_cast<int64_t>(x), out_row + 4 * static_cast<int64_t>(x), m);
        if (!kInner && x == W_ - 1) return;
        // Step right: column x + R + 1 enters, column x - R leaves.
        const bool enters = kInner || x + R_ + 1 < W_, leaves = kInner || x - R_ >= 0;
        if (kBoth) {
            Count<true, true>(leaving_, entering_, x + R_ + 1 + kAhead);
        } else {
            StepDown(x + R_ + 1 + kAhead);
        }
        // The column entering a few steps on is far from the last one
        // that did in memory: fetch the run of fine counters its median
        // will most likely need, the one the median uses now.
        if (kInner || x + R_ + 1 + kAhead < W_)
            EachChannel(
                [&](auto c) { Ops::Prefetch(Fine(x + R_ + 1 + kAhead, c) + 16 * last_bin_[c]); });
        EachChannel([&](auto c) VELLIQ_ALWAYS_INLINE {
            if (enters) coarse[c] = Ops::Add(coarse[c], Coarse(x + R_ + 1, c));
            if (leaves) coarse[c] = Ops::Sub(coarse[c], Coarse(x - R_, c));
        });
    }

    // The value at sorted position `half` of channel c in the window of
    // pixel x, whose coarse level is `coarse`: that gives the run of 16
    // values that holds the median; the run's fine counters are brought to
    // this window, and give the value.
    template <int c, bool kInner>
    VELLIQ_ALWAYS_INLINE uint8_t Median(int32_t x, int32_t half, const typename Ops::V& coarse,
                                        Held& held) {
        WindowHistogram& h = window_[c];
        // The run k holds the median where k coarse counters are at most
        // `half`; the values before the run are the last of them.
        const int32_t k = Ops::Within(coarse, half);
        const int32_t rest = half - Ops::Before(coarse, k);
        const int32_t offset = 16 * k;
        typename Ops::V fine;
        if (k == held.run[c]) {
            // The usual case: the run the previous pixel used, held.
            fine = held.fine[c];
            if (kInner || x + R_ < W_) fine = Ops::Add(fine, Fine(x + R_, c) + offset);
            if (kInner || x - R_ - 1 >= 0) fine = Ops::Sub(fine, Fine(x - R_ - 1, c) + offset);
            held.fine[c] = fine;
            last_bin_[c] = k;
            return static_cast<uint8_t>(16 * k + Ops::Within(fine, rest));
        }
        // The held run goes back to the window's histogram, counting the
        // window of the previous pixel.
        if (held.run[c] >= 0) {
            Ops::Store(h.fine[held.run[c]], held.fine[c]);
            h.at[held.run[c]] = x - 1;
        }
        const int32_t at = h.at[k];
        if (at == kNever || x - at > R_) {
            // Summing the window's columns afresh costs at most 2R + 1
            // additions; catching up from `at` would cost more.
            fine = Ops::Zero();
            const int32_t first = x - R_ > 0 ? x - R_ : 0;
            const int32_t last = x + R_ < W_ - 1 ? x + R_ : W_ - 1;
            for (int32_t i = first; i <= last; ++i) fine = Ops::Add(fine, Fine(i, c) + offset);
        } else {
            fine = Ops::Load(h.fine[k]);
            for (int32_t s = at + 1; s <= x; ++s) {
                if (s + R_ < W_) fine = Ops::Add(fine, Fine(s + R_, c) + offset);
                if (s - R_ - 1 >= 0) fine = Ops::Sub(fine, Fine(s - R_ - 1, c) + offset);
            }
        }
        held.fine[c] = fine;
        held.run[c] = k;
        last_bin_[c] = k;
        return static_cast<uint8_t>(16 * k + Ops::Within(fine, rest));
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
    enum class Down { kNone, kLeave, kEnter, kBoth };
    Down down_ = Down::kNone;
    const uint8_t* leaving_ = nullptr;
    const uint8_t* entering_ = nullptr;
    WindowHistogram window_[kChannels];
    int32_t last_bin_[kChannels] = {};  // coarse bin of each channel's last median
};

template <class Ops>
VxErr RenderColumns(const ColumnMedianRun& run) {
    if (run.alpha) {
        ColumnRender<4, Ops> render(run);
        return render.Render();
    }
    ColumnRender<3, Ops> render(run);
    return render.Render();
}

}  // namespace column_median
}  // namespace velliq
