// Five columns wide, two neighbouring output pixels share four of their
// five sorted columns (after Adams' horizontal sharing): in each row of the
// window's matrix the four shared values are sorted once, and each of the
// two outputs puts its own fifth value among them, which takes at most two
// operations per rank it needs. The pixels of a vector are split into the
// even-numbered and the odd-numbered outputs of 2P neighbours, so that each
// vector of shared values serves an even vector and an odd one.
//
// Ops supplies, besides the networks' operations:
//  - Planes(c, ev, od): from the NV = 2 + 4 / P sorted column vectors of one
//    rank, c[m] holding columns x - 2 + mP .. (x the chunk's first output),
//    ev[j] the columns x - 2 + 2j + 2l and od[j] the columns x - 1 + 2j + 2l
//    for the lanes l = 0 .. P - 1, j = 0 .. 2;
//  - Join(e, o, lo, hi): the even and the odd outputs' medians back in pixel
//    order, outputs x .. x + P - 1 in lo and the next P in hi.
// The chunk of 2P outputs moves on by 2P, keeping the sorted columns it
// shares with the next; the last chunk of a row is moved back to end at the
// row's last output, its columns sorted afresh (what it does twice comes
// out the same).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/small_window_net.h"

namespace velliq {
namespace small_window {

// The value at rank K of the five values s[0 .. 3] (sorted) and v.
template <class Ops, int K, class V>
VELLIQ_ALWAYS_INLINE inline V RankWithOne(const V (&s)[4], const V& v) {
    if constexpr (K == 0)
        return Ops::Min(s[0], v);
    else if constexpr (K == 4)
        return Ops::Max(s[3], v);
    else
        return Ops::Max(s[K - 1], Ops::Min(v, s[K]));
}

template <class Ops, int First, int Offset, class V, size_t... J>
VELLIQ_ALWAYS_INLINE inline void TakeRanks(const V (&s)[4], const V& v, V* cand,
                                           std::index_sequence<J...>) {
    ((cand[Offset + J] = RankWithOne<Ops, First + static_cast<int>(J)>(s, v)), ...);
}

// The median of a full 5 x 5 window from the 13 candidates of its matrix
// (sorted columns, rows sorted): they are the matrix's anti-diagonals
// i + j = 3, 4 and 5, and the median is the middle one of the largest of the
// first, the median of the second and the smallest of the third. (Checked
// on every window of zeros and ones, which for a network of minima and
// maxima covers every window.) 20 operations rather than the merge's 46.
template <class Ops, class V>
VELLIQ_ALWAYS_INLINE inline V MedianOf25(const V* cand) {
    using C = Candidates<5, 5>;
    auto at = [&](int i, int j) VELLIQ_ALWAYS_INLINE { return cand[C::RowOffset(i) + j - C::RowFirst(i)]; };
    const V low = Ops::Max(Ops::Max(at(0, 3), at(1, 2)), Ops::Max(at(2, 1), at(3, 0)));
    const V high = Ops::Min(Ops::Min(at(1, 4), at(2, 3)), Ops::Min(at(3, 2), at(4, 1)));
    // The median of five: of two pairs, the larger minimum and the smaller
    // maximum, and the middle of those two and the fifth.
    const V a = at(0, 4), b = at(1, 3), c = at(3, 1), d = at(4, 0), e = at(2, 2);
    const V f = Ops::Max(Ops::Min(a, b), Ops::Min(c, d));
    const V g = Ops::Min(Ops::Max(a, b), Ops::Max(c, d));
    const V mid = Ops::Max(Ops::Min(e, f), Ops::Min(Ops::Max(e, f), g));
    return Ops::Max(Ops::Min(low, mid), Ops::Min(Ops::Max(low, mid), high));
}

// The median from the candidates of a Kr x 5 window.
template <class Ops, int Kr, class V>
VELLIQ_ALWAYS_INLINE inline V MedianOfCandidates(V* cand) {
    if constexpr (Kr == 5) {
        return MedianOf25<Ops>(cand);
    } else {
        using M = CandidateMerge<Kr, 5>;
        Apply<Ops, M>(cand);
        return cand[M::kPlan.median_slot];
    }
}

// Row I of both outputs' matrices: the rank-I values of the chunk's columns
// split into planes, the shared four sorted, and each output's candidates.
template <class Ops, int Kr, int NV, int I, class V>
VELLIQ_ALWAYS_INLINE inline void PairCandidateRow(const V (&cols)[NV][Kr], V* even, V* odd) {
    using C = Candidates<Kr, 5>;
    if constexpr (C::RowCount(I) > 0) {
        V c[NV];
        for (int m = 0; m < NV; ++m) c[m] = cols[m][I];
        V ev[3], od[3];
        Ops::Planes(c, ev, od);
        // Even outputs: ev0 od0 ev1 od1 ev2; odd outputs: od0 ev1 od1 ev2 od2.
        V s[4] = {od[0], ev[1], od[1], ev[2]};
        Sort<Ops, 4>(s);
        constexpr auto kRanks = std::make_index_sequence<static_cast<size_t>(C::RowCount(I))>{};
        TakeRanks<Ops, C::RowFirst(I), C::RowOffset(I)>(s, ev[0], even, kRanks);
        TakeRanks<Ops, C::RowFirst(I), C::RowOffset(I)>(s, od[2], odd, kRanks);
    }
}

template <class Ops, int Kr, int NV, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void PairCandidateRows(const V (&cols)[NV][Kr], V* even, V* odd,
                                                   std::index_sequence<I...>) {
    (PairCandidateRow<Ops, Kr, NV, static_cast<int>(I)>(cols, even, odd), ...);
}

// Output pixels x0 .. x1 - 1 (at least 2P of them) over the Kr rows by five
// columns; columns x0 - 2 .. x1 + 1 lie inside every row.
template <class Ops, int Kr, bool Plain>
void PairRow(const typename Ops::Rule& rule_in, const uint8_t* const* rows, const uint8_t* centre,
             uint8_t* out, int32_t x0, int32_t x1) {
    constexpr int P = Ops::kPixels;
    constexpr int B = Ops::kPixelBytes;
    static_assert(4 % P == 0, "a chunk's columns are whole vectors");
    constexpr int NV = 2 + 4 / P;  // vectors covering the chunk's 2P + 4 columns
    using V = typename Ops::V;
    using C = Candidates<Kr, 5>;
    // Own copies of the rule and the row addresses: the output's stores may
    // alias anything the caller holds, which would be read again after each.
    const typename Ops::Rule rule = rule_in;
    const uint8_t* row[Kr];
    for (int r = 0; r < Kr; ++r) row[r] = rows[r];
    const int32_t n = x1 - x0;
    V cols[NV][Kr];
    auto sort_from = [&](int32_t x, int first) VELLIQ_ALWAYS_INLINE {
        for (int m = first; m < NV; ++m) SortedColumn<Ops, Kr>(row, x - 2 + m * P, cols[m]);
    };
    auto emit = [&](int32_t x) VELLIQ_ALWAYS_INLINE {
        V even[C::kCount], odd[C::kCount];
        PairCandidateRows<Ops, Kr, NV>(cols, even, odd, std::make_index_sequence<Kr>{});
        V lo, hi;
        Ops::Join(MedianOfCandidates<Ops, Kr>(even), MedianOfCandidates<Ops, Kr>(odd), lo, hi);
        const ptrdiff_t at = static_cast<ptrdiff_t>(x) * B;
        if constexpr (Plain) {
            Ops::Replace(rule, centre + at, lo, out + at);
            Ops::Replace(rule, centre + at + P * B, hi, out + at + P * B);
        } else {
            Ops::Decide(rule, centre + at, lo, out + at);
            Ops::Decide(rule, centre + at + P * B, hi, out + at + P * B);
        }
    };
    sort_from(x0, 0);
    int32_t o = 0;
    for (;;) {
        emit(x0 + o);
        o += 2 * P;
        if (o + 2 * P > n) break;
        for (int m = 0; m + 2 < NV; ++m)
            for (int r = 0; r < Kr; ++r) cols[m][r] = cols[m + 2][r];
        sort_from(x0 + o, NV - 2);
    }
    if (o < n) {
        o = n - 2 * P;
        sort_from(x0 + o, 0);
        emit(x0 + o);
    }
}

}  // namespace small_window
}  // namespace velliq
