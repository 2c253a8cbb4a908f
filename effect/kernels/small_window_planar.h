// The small-window networks on 16-bit frames whose alpha is copied, with the
// red, green and blue channels held apart: with alpha copied, a quarter of
// the lanes of the pixel-interleaved forms filter a channel nobody reads.
// Here the sorted columns are kept as one line per rank and per colour
// channel, each 16-bit value beside the same channel of the next column, so
// that a vector holds one channel of P neighbouring pixels (16 for AVX2, 8 for
// SSE2, 1 for the scalar form) and every lane does useful work: the same
// networks (small_window_net.h), run three times per P pixels instead of once
// per P / 4 (AVX2: 16 pixels in 3 runs rather than 12 in 3).
//
// The `Ops` here add to the network's minimum, maximum and key loads:
//   Planes(p, v)          the P pixels at p split into alpha, red, green,
//                          blue values (v[0 .. 3]);
//   Key(v), Value(key)     the values in the order the minima sort them, and
//                          back, 16-bit values above 32768 held to 32768;
//   Finish<Plain>(thr, in, key, out)  the replacement rule on the P pixels
//                          at in with the three channels' median keys, the
//                          input's alpha kept; Plain: every colour takes its
//                          median (threshold 0).
//   Narrow<Kr, Kc>(...)    a strip narrower than P pixels;
//   kFirstRadius, kLastRadius  the radii it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "effect/kernels/small_window_net.h"

namespace velliq {
namespace small_window {

// The radii the split form serves: Ops::kFirstRadius .. Ops::kLastRadius.
// SSE2 takes it from 5 x 5 to 11 x 11. AVX2 takes it from 7 x 7 to 11 x 11:
// at 5 x 5 the split costs more shuffles than the small network saves. At
// 11 x 11 it runs a fifth fewer instructions than the interleaved form; timed
// against it (best of several renders, the machine shared) it is 1.1-1.2x.
template <class Ops>
constexpr bool PlanarServes(int32_t radius) {
    return radius >= Ops::kFirstRadius && radius <= Ops::kLastRadius;
}

// Output pixels x0 .. x1 - 1 of the row `centre` over the window of the Kr
// rows rows[0 .. Kr - 1] by the Kc columns centred on each pixel, as
// LineRow, with alpha copied from the input.
template <class Ops, int Kr, int Kc>
void PlanarLineRow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                   int32_t x1, int32_t thr) {
    static_assert(Kc % 2 == 1, "a window centred on its pixel");
    constexpr int Rc = Kc / 2;
    constexpr int P = Ops::kPixels;
    constexpr int B = 8;  // bytes of one input pixel
    // One line: one channel's keys of every column of the widest strip.
    constexpr ptrdiff_t kLineBytes = ((2 * kStripPixels + 2 * Rc) * 2 + 31) / 32 * 32;
    constexpr ptrdiff_t kRankBytes = 3 * kLineBytes;  // red, green and blue lines of a rank
    using V = typename Ops::V;
    using C = Candidates<Kr, Kc>;
    using M = CandidateMerge<Kr, Kc>;
    alignas(32) uint8_t lines[Kr * kRankBytes];

    for (int32_t xs = x0; xs < x1;) {
        const int32_t xe = x1 - xs >= 2 * kStripPixels ? xs + kStripPixels : x1;
        const int32_t n = xe - xs;
        const int32_t columns = n + 2 * Rc;
        if constexpr (P > 1) {
            if (n < P) {
                Ops::template Narrow<Kr, Kc>(rows, centre, out, xs, xe, thr);
                xs = xe;
                continue;
            }
        }
        // Sorted columns, P at a time, the last P moved back to end at the
        // last column.
        const ptrdiff_t first_byte = static_cast<ptrdiff_t>(xs - Rc) * B;
        for (int32_t c = 0;; c += P) {
            if (c > columns - P) c = columns - P;
            V v[3][Kr];
            for (int r = 0; r < Kr; ++r) {
                V px[4];
                Ops::Planes(rows[r] + first_byte + static_cast<ptrdiff_t>(c) * B, px);
                for (int ch = 0; ch < 3; ++ch) v[ch][r] = Ops::Key(px[ch + 1]);
            }
            for (int ch = 0; ch < 3; ++ch) {
                Sort<Ops, Kr>(v[ch]);
                for (int r = 0; r < Kr; ++r)
                    Ops::StoreKeys(lines + r * kRankBytes + ch * kLineBytes + c * 2, v[ch][r]);
            }
            if (c == columns - P) break;
        }
        auto medians = [&](auto plain) VELLIQ_ALWAYS_INLINE {
            for (int32_t o = 0;; o += P) {
                if (o > n - P) o = n - P;
                V m[3];
                for (int ch = 0; ch < 3; ++ch) {
                    V cand[C::kCount];
                    AllCandidateRows<Ops, Kr, Kc>(lines + ch * kLineBytes, kRankBytes, o, cand,
                                                  std::make_index_sequence<Kr>{});
                    if constexpr (Kr == 5 && Kc == 5) {
                        m[ch] = MedianOf25<Ops>(cand);
                    } else {
                        Apply<Ops, M>(cand);
                        m[ch] = cand[M::kPlan.median_slot];
                    }
                }
                const ptrdiff_t at = static_cast<ptrdiff_t>(xs + o) * B;
                Ops::template Finish<decltype(plain)::value>(thr, centre + at, m, out + at);
                if (o == n - P) break;
            }
        };
        if (thr == 0)
            medians(std::true_type{});
        else
            medians(std::false_type{});
        xs = xe;
    }
}

// The rows of a window clipped at the top or bottom of the frame hold
// Kc / 2 + 1 .. Kc rows; picks the instantiation for `window_rows` of them.
template <class Ops, int Kc, int Kr = Kc>
void PlanarRowsOf(int32_t window_rows, const uint8_t* const* rows, const uint8_t* centre,
                  uint8_t* out, int32_t x0, int32_t x1, int32_t thr) {
    if (window_rows == Kr) {
        PlanarLineRow<Ops, Kr, Kc>(rows, centre, out, x0, x1, thr);
    } else if constexpr (Kr > Kc / 2 + 1) {
        PlanarRowsOf<Ops, Kc, Kr - 1>(window_rows, rows, centre, out, x0, x1, thr);
    }
}

// Radius R through the split form, if its Ops serve it (so that no other
// radius is compiled for it).
template <class Ops, int R>
void PlanarCase(int32_t window_rows, const uint8_t* const* rows, const uint8_t* centre,
                uint8_t* out, int32_t x0, int32_t x1, int32_t thr) {
    if constexpr (PlanarServes<Ops>(R))
        PlanarRowsOf<Ops, 2 * R + 1>(window_rows, rows, centre, out, x0, x1, thr);
}

// One 16-bit row with alpha copied, at a radius PlanarServes<Ops>.
template <class Ops>
void DispatchPlanarRow(int32_t radius, int32_t window_rows, const uint8_t* const* rows,
                       const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr) {
    if (x0 >= x1) return;
    switch (radius) {
        case 2: PlanarCase<Ops, 2>(window_rows, rows, centre, out, x0, x1, thr); break;
        case 3: PlanarCase<Ops, 3>(window_rows, rows, centre, out, x0, x1, thr); break;
        case 4: PlanarCase<Ops, 4>(window_rows, rows, centre, out, x0, x1, thr); break;
        case 5: PlanarCase<Ops, 5>(window_rows, rows, centre, out, x0, x1, thr); break;
        default: break;
    }
}

}  // namespace small_window
}  // namespace velliq
