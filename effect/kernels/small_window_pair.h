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

#include "effect/kernels/small_window_net.h"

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

// The median from the candidates of a Kr x 5 window.
template <class Ops, int Kr, class V>
VELLIQ_ALWAYS_INLINE inline V MedianOfCandidates(V* cand) {
    using M = CandidateMerge<Kr, 5>;
    Apply<Ops, M>(cand);
    return cand[M::kPlan.median_slot];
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

// A full 5 x 5 window takes MedianOf25's minima and maxima, each output
// gathering them row by row so that few values stay live: the largest of
// the anti-diagonal i + j = 3 so far (low), the smallest of i + j = 5 (high),
// and for the median of five on i + j = 4 the smaller and larger of (0, 4)
// and (1, 3) (lo, hi), with (2, 2) held (mid) until row 3 pairs it with
// (3, 1); row 4 brings the fifth, (4, 0). Slots of an array rather than a
// struct's members: vector types lose their alignment attributes as
// template arguments.
enum Fold25 { kLow, kHigh, kLo, kHi, kMid, kFold25 };

// Row I of one output's matrix, from the four shared sorted values and the
// output's own fifth value.
template <class Ops, int I, class V>
VELLIQ_ALWAYS_INLINE inline void FoldRow25(const V (&s)[4], const V& v, V (&m)[kFold25]) {
    if constexpr (I == 0) {
        m[kLow] = RankWithOne<Ops, 3>(s, v);
        m[kHi] = RankWithOne<Ops, 4>(s, v);
    } else if constexpr (I == 1) {
        m[kLow] = Ops::Max(m[kLow], RankWithOne<Ops, 2>(s, v));
        const V b = RankWithOne<Ops, 3>(s, v);
        m[kLo] = Ops::Min(m[kHi], b);
        m[kHi] = Ops::Max(m[kHi], b);
        m[kHigh] = RankWithOne<Ops, 4>(s, v);
    } else if constexpr (I == 2) {
        m[kLow] = Ops::Max(m[kLow], RankWithOne<Ops, 1>(s, v));
        m[kMid] = RankWithOne<Ops, 2>(s, v);
        m[kHigh] = Ops::Min(m[kHigh], RankWithOne<Ops, 3>(s, v));
    } else if constexpr (I == 3) {
        m[kLow] = Ops::Max(m[kLow], RankWithOne<Ops, 0>(s, v));
        const V d = RankWithOne<Ops, 1>(s, v);
        m[kLo] = Ops::Max(m[kLo], Ops::Min(m[kMid], d));
        m[kHi] = Ops::Min(m[kHi], Ops::Max(m[kMid], d));
        m[kHigh] = Ops::Min(m[kHigh], RankWithOne<Ops, 2>(s, v));
    } else {
        const V e = RankWithOne<Ops, 0>(s, v);
        m[kHigh] = Ops::Min(m[kHigh], RankWithOne<Ops, 1>(s, v));
        m[kMid] = Ops::Max(Ops::Min(e, m[kLo]), Ops::Min(Ops::Max(e, m[kLo]), m[kHi]));
        m[kLow] = Ops::Max(Ops::Min(m[kLow], m[kMid]),
                           Ops::Min(Ops::Max(m[kLow], m[kMid]), m[kHigh]));
    }
}

// Row I of both outputs' full 5 x 5 matrices, folded in.
template <class Ops, int NV, int I, class V>
VELLIQ_ALWAYS_INLINE inline void PairFoldRow(const V (&cols)[NV][5], V (&even)[kFold25],
                                             V (&odd)[kFold25]) {
    V c[NV];
    for (int m = 0; m < NV; ++m) c[m] = cols[m][I];
    V ev[3], od[3];
    Ops::Planes(c, ev, od);
    V s[4] = {od[0], ev[1], od[1], ev[2]};
    Sort<Ops, 4>(s);
    FoldRow25<Ops, I>(s, ev[0], even);
    FoldRow25<Ops, I>(s, od[2], odd);
}

template <class Ops, int NV, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void PairFoldRows(const V (&cols)[NV][5], V (&even)[kFold25],
                                              V (&odd)[kFold25], std::index_sequence<I...>) {
    (PairFoldRow<Ops, NV, static_cast<int>(I)>(cols, even, odd), ...);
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
        V lo, hi;
        if constexpr (Kr == 5) {
            V even[kFold25], odd[kFold25];
            PairFoldRows<Ops, NV>(cols, even, odd, std::make_index_sequence<5>{});
            Ops::Join(even[kLow], odd[kLow], lo, hi);
        } else {
            V even[C::kCount], odd[C::kCount];
            PairCandidateRows<Ops, Kr, NV>(cols, even, odd, std::make_index_sequence<Kr>{});
            Ops::Join(MedianOfCandidates<Ops, Kr>(even), MedianOfCandidates<Ops, Kr>(odd), lo, hi);
        }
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
