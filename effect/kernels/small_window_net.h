// The separable sorting-network median of small square windows (3 x 3 to
// 11 x 11, and on 8-bit frames with AVX2 or AVX-512 13 x 13), written once over an `Ops`
// type that says what a vector is: one pixel of plain C++ values, four or
// eight 8-bit pixels in SSE2 or AVX2 registers, or two or four 16-bit pixels. Each instruction set's unit
// includes this file and instantiates it with its own Ops, so the scalar form
// and the SIMD forms are the same network step for step; every function here
// depends on Ops and so is compiled separately for each instruction set.
//
// The method (after Adams, "Fast median filters using separable sorting
// networks", 2021): every column of K = 2R + 1 values is sorted once and its
// sorted values serve the K output pixels whose windows hold that column.
// The K sorted columns of one window form a K x K matrix whose columns are
// sorted; sorting each of its rows keeps the columns sorted. In such a matrix
// the value at (i, j) has at least (i + 1)(j + 1) - 1 values at or below it
// and (K - i)(K - j) - 1 at or above it, so only the values whose two counts
// both leave room for the median's rank can be the median: 3 of 9, 13 of 25,
// 29 of 49, 47 of 81, 73 of 121. The median is the middle one of those
// candidates. Only the comparisons that lead to a candidate, and then to the
// middle candidate, are kept: the networks below are written whole, applied
// with compile-time indices, and the compiler drops every minimum or maximum
// nobody reads.
//
// All lanes of a pixel are filtered, alpha included; Ops::Decide applies the
// replacement rule, which keeps the input's alpha unless alpha is filtered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "effect/kernels/filter_model.h"

namespace velliq {
namespace small_window {

struct Comparator {
    int a, b;  // after it, slot a holds the smaller value and slot b the larger
};

// Batcher's odd-even merge sort for the next power of two at or above n,
// with every comparator that touches a slot at or above n left out: those
// slots would hold values above all others, which no comparator moves.
constexpr int BatcherPairs(int n, Comparator* out) {
    int p = 1;
    while (p < n) p *= 2;
    int count = 0;
    for (int t = 1; t < p; t *= 2) {
        for (int k = t; k >= 1; k /= 2) {
            for (int j = k % t; j < p - k; j += 2 * k) {
                for (int i = 0; i < k && i < p - j - k; ++i) {
                    const int a = i + j, b = i + j + k;
                    if (a / (2 * t) == b / (2 * t) && b < n) {
                        if (out != nullptr) out[count] = Comparator{a, b};
                        ++count;
                    }
                }
            }
        }
    }
    return count;
}

template <int N>
struct SortNet {
    static constexpr int kSize = BatcherPairs(N, nullptr);
    static constexpr std::array<Comparator, kSize> Make() {
        std::array<Comparator, kSize> pairs{};
        BatcherPairs(N, pairs.data());
        return pairs;
    }
    static constexpr std::array<Comparator, kSize> kPairs = Make();
};

// Which values of the row-sorted Kr x Kc matrix (Kr sorted columns of Kr
// values, Kc columns) can be the median, and where the median falls among
// them. The median is the value at rank n div 2 of the n = Kr * Kc values.
// The value at (i, j) has rank at least (i + 1)(j + 1) - 1 and at most
// n - (Kr - i)(Kc - j); the values whose ranges miss the median's rank lie
// wholly below or wholly above it.
template <int Kr, int Kc>
struct Candidates {
    static constexpr int kN = Kr * Kc;
    static constexpr int kRank = kN / 2;  // the median's rank in the window
    static constexpr bool Keep(int i, int j) {
        return (i + 1) * (j + 1) <= kRank + 1 && (Kr - i) * (Kc - j) <= kN - kRank;
    }
    static constexpr int Count() {
        int c = 0;
        for (int i = 0; i < Kr; ++i)
            for (int j = 0; j < Kc; ++j) c += Keep(i, j) ? 1 : 0;
        return c;
    }
    // The candidates' median rank is the window's less the values known to
    // lie below it.
    static constexpr int Below() {
        int c = 0;
        for (int i = 0; i < Kr; ++i)
            for (int j = 0; j < Kc; ++j) c += (Kr - i) * (Kc - j) > kN - kRank ? 1 : 0;
        return c;
    }
    static constexpr int kCount = Count();
    static constexpr int kMedian = kRank - Below();
    // The candidates of row i are slots first(i) .. first(i) + count(i) - 1
    // of that row once sorted.
    static constexpr int RowFirst(int i) {
        for (int j = 0; j < Kc; ++j)
            if (Keep(i, j)) return j;
        return Kc;
    }
    static constexpr int RowCount(int i) {
        int c = 0;
        for (int j = 0; j < Kc; ++j) c += Keep(i, j) ? 1 : 0;
        return c;
    }
    static constexpr int RowOffset(int i) {
        int c = 0;
        for (int r = 0; r < i; ++r) c += RowCount(r);
        return c;
    }
};

// A comparator network held as a list, built at compile time.
struct Network {
    static constexpr int kMost = 2048;
    Comparator pairs[kMost] = {};
    int size = 0;
    constexpr void Add(int a, int b) { pairs[size++] = Comparator{a, b}; }
};

// Batcher's odd-even merge of two sorted runs of any lengths, held in the
// slots a[0 .. na - 1] and b[0 .. nb - 1]: adds its comparators to `net`
// and writes to `order` the slots that hold the merged run, smallest first.
// The even-numbered values of both runs are merged, then the odd-numbered,
// and one last row of comparators between neighbours finishes the merge.
constexpr void OddEvenMerge(const int* a, int na, const int* b, int nb, Network& net, int* order) {
    if (na == 0 || nb == 0) {
        for (int i = 0; i < na; ++i) order[i] = a[i];
        for (int i = 0; i < nb; ++i) order[i] = b[i];
        return;
    }
    if (na == 1 && nb == 1) {
        net.Add(a[0], b[0]);
        order[0] = a[0];
        order[1] = b[0];
        return;
    }
    int ae[64] = {}, ao[64] = {}, be[64] = {}, bo[64] = {};
    int nae = 0, nao = 0, nbe = 0, nbo = 0;
    for (int i = 0; i < na; ++i) (i % 2 == 0 ? ae[nae++] : ao[nao++]) = a[i];
    for (int i = 0; i < nb; ++i) (i % 2 == 0 ? be[nbe++] : bo[nbo++]) = b[i];
    int even[128] = {}, odd[128] = {};
    OddEvenMerge(ae, nae, be, nbe, net, even);
    OddEvenMerge(ao, nao, bo, nbo, net, odd);
    const int ne = nae + nbe, no = nao + nbo;
    int n = 0;
    for (int i = 0; i < ne || i < no; ++i) {
        if (i < ne) order[n++] = even[i];
        if (i < no) order[n++] = odd[i];
    }
    for (int i = 1; i + 1 < n; i += 2) net.Add(order[i], order[i + 1]);
}

template <class Ops, class V>
VELLIQ_ALWAYS_INLINE inline void CompareSwap(V& a, V& b) {
    const V lo = Ops::Min(a, b);
    b = Ops::Max(a, b);
    a = lo;
}

// A network is applied comparator by comparator with compile-time slots, so
// that the values stay in registers and unread results are dropped. The
// sanitizer builds compile this same form (see effect/CMakeLists.txt for
// what keeps their compile time and stack in bounds).

template <class Ops, int N, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void ApplySort(V* v, std::index_sequence<I...>) {
    (CompareSwap<Ops>(v[SortNet<N>::kPairs[I].a], v[SortNet<N>::kPairs[I].b]), ...);
}

// Sorts v[0 .. N - 1] in ascending order.
template <class Ops, int N, class V>
VELLIQ_ALWAYS_INLINE inline void Sort(V* v) {
#if defined(VELLIQ_LOOPED_NETWORKS)
    for (const Comparator& c : SortNet<N>::kPairs) CompareSwap<Ops>(v[c.a], v[c.b]);
#else
    ApplySort<Ops, N>(v, std::make_index_sequence<SortNet<N>::kSize>{});
#endif
}

// The candidates come as one sorted run per row of the matrix. They are
// merged two runs at a time, the two shortest first, down to one run; only
// the comparisons that lead to its middle slot are kept.
template <int Kr, int Kc>
struct CandidateMerge {
    using C = Candidates<Kr, Kc>;
    struct Plan {
        Network net;
        int median_slot = 0;
    };
    static constexpr Plan Make() {
        Plan plan;
        int runs[Kr][128] = {};
        int lengths[Kr] = {};
        int count = 0;
        for (int i = 0; i < Kr; ++i) {
            if (C::RowCount(i) == 0) continue;
            for (int j = 0; j < C::RowCount(i); ++j) runs[count][j] = C::RowOffset(i) + j;
            lengths[count++] = C::RowCount(i);
        }
        while (count > 1) {
            // The two shortest runs, merged into the first one's place.
            int s0 = 0, s1 = 1;
            if (lengths[s1] < lengths[s0]) s0 = 1, s1 = 0;
            for (int r = 2; r < count; ++r) {
                if (lengths[r] < lengths[s0]) {
                    s1 = s0;
                    s0 = r;
                } else if (lengths[r] < lengths[s1]) {
                    s1 = r;
                }
            }
            int merged[128] = {};
            OddEvenMerge(runs[s0], lengths[s0], runs[s1], lengths[s1], plan.net, merged);
            const int n = lengths[s0] + lengths[s1];
            for (int j = 0; j < n; ++j) runs[s0][j] = merged[j];
            lengths[s0] = n;
            for (int j = 0; j < lengths[count - 1]; ++j) runs[s1][j] = runs[count - 1][j];
            lengths[s1] = lengths[count - 1];
            --count;
        }
        plan.median_slot = runs[0][C::kMedian];
        return plan;
    }
    static constexpr Plan kPlan = Make();
    static constexpr Network kNet = kPlan.net;
};

// Applies the network T::kNet to v.
template <class Ops, class T, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void ApplyEach(V* v, std::index_sequence<I...>) {
    (CompareSwap<Ops>(v[T::kNet.pairs[I].a], v[T::kNet.pairs[I].b]), ...);
}
// The libFuzzer build (VELLIQ_LOOPED_NETWORKS) applies the same comparators
// in a loop: with its coverage counters on every comparator the unrolled
// units take clang over 4 GB each. The sanitizer builds keep the form that
// ships.
template <class Ops, class T, class V>
VELLIQ_ALWAYS_INLINE inline void Apply(V* v) {
#if defined(VELLIQ_LOOPED_NETWORKS)
    for (int i = 0; i < T::kNet.size; ++i)
        CompareSwap<Ops>(v[T::kNet.pairs[i].a], v[T::kNet.pairs[i].b]);
#else
    ApplyEach<Ops, T>(v, std::make_index_sequence<static_cast<size_t>(T::kNet.size)>{});
#endif
}

// How many minima and maxima of a network lead to its slots first ..
// first + count - 1: the work that is left once nothing unread is computed.
constexpr int LiveCost(const Network& net, int first, int count) {
    bool needed[64] = {};
    for (int j = 0; j < count; ++j) needed[first + j] = true;
    int cost = 0;
    for (int i = net.size - 1; i >= 0; --i) {
        const int a = net.pairs[i].a, b = net.pairs[i].b;
        if (needed[a] || needed[b]) {
            cost += (needed[a] ? 1 : 0) + (needed[b] ? 1 : 0);
            needed[a] = needed[b] = true;
        }
    }
    return cost;
}

// Of Batcher's network for N values and its mirror image, the one that
// reaches slots First .. First + Count - 1 with the least work: a row of the
// matrix needs only its candidates. (Bubble networks need fewer minima and
// maxima for a row's extremes, but their long chains measured slower.)
template <int N, int First, int Count>
struct RowSelect {
    static constexpr Network Make(int which) {
        Network net;
        for (const Comparator& c : SortNet<N>::kPairs) {
            if (which == 0)
                net.Add(c.a, c.b);
            else
                net.Add(N - 1 - c.b, N - 1 - c.a);
        }
        return net;
    }
    static constexpr Network Best() {
        Network best = Make(0);
        for (int which = 1; which < 2; ++which) {
            const Network net = Make(which);
            if (LiveCost(net, First, Count) < LiveCost(best, First, Count)) best = net;
        }
        return best;
    }
    static constexpr Network kNet = Best();
};

// Copies slots first .. first + count - 1 of a sorted row to the candidates.
template <class V, int First, int Offset, size_t... J>
VELLIQ_ALWAYS_INLINE inline void TakeRow(const V* row, V* cand, std::index_sequence<J...>) {
    ((cand[Offset + J] = row[First + J]), ...);
}

// Row i of the matrix for the output pixels starting at pixel `at` of the
// strip: the rank-i values of columns at .. at + Kc - 1 of `rank_line`,
// sorted, of which the candidates are kept.
template <class Ops, int Kr, int Kc, int I, class V>
VELLIQ_ALWAYS_INLINE inline void CandidateRow(const uint8_t* rank_line, int32_t at, V* cand) {
    using C = Candidates<Kr, Kc>;
    V row[Kc];
    for (int j = 0; j < Kc; ++j)
        row[j] = Ops::LoadKeys(rank_line + static_cast<ptrdiff_t>(at + j) * Ops::kPixelBytes);
    Apply<Ops, RowSelect<Kc, C::RowFirst(I), C::RowCount(I)>>(row);
    TakeRow<V, C::RowFirst(I), C::RowOffset(I)>(
        row, cand, std::make_index_sequence<static_cast<size_t>(C::RowCount(I))>{});
}

template <class Ops, int Kr, int Kc, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void AllCandidateRows(const uint8_t* lines, ptrdiff_t line_bytes,
                                                  int32_t at, V* cand, std::index_sequence<I...>) {
    (CandidateRow<Ops, Kr, Kc, static_cast<int>(I)>(lines + static_cast<ptrdiff_t>(I) * line_bytes,
                                                    at, cand),
     ...);
}

// Row i of the matrix from the window's Kc sorted columns held in registers:
// the same row network and the same candidates as CandidateRow.
template <class Ops, int Kr, int Kc, int I, class V>
VELLIQ_ALWAYS_INLINE inline void CandidateRowOf(const V (&cols)[Kc][Kr], V* cand) {
    using C = Candidates<Kr, Kc>;
    V row[Kc];
    for (int j = 0; j < Kc; ++j) row[j] = cols[j][I];
    Apply<Ops, RowSelect<Kc, C::RowFirst(I), C::RowCount(I)>>(row);
    TakeRow<V, C::RowFirst(I), C::RowOffset(I)>(
        row, cand, std::make_index_sequence<static_cast<size_t>(C::RowCount(I))>{});
}

template <class Ops, int Kr, int Kc, class V, size_t... I>
VELLIQ_ALWAYS_INLINE inline void AllCandidateRowsOf(const V (&cols)[Kc][Kr], V* cand,
                                                    std::index_sequence<I...>) {
    (CandidateRowOf<Ops, Kr, Kc, static_cast<int>(I)>(cols, cand), ...);
}

// The median of a full 5 x 5 window from its 13 candidates, without their
// merge: they are the matrix's anti-diagonals i + j = 3, 4 and 5, and the
// median is the middle one of the largest of the first, the median of the
// second and the smallest of the third (checked on every window of zeros and
// ones, which for a network of minima and maxima covers every window): 20
// minima and maxima rather than the merge's 46. The median of five: of two
// pairs the larger minimum and the smaller maximum, and the middle of those
// two and the fifth value.
template <class Ops, class V>
VELLIQ_ALWAYS_INLINE inline V MedianOf25(const V* cand) {
    using C = Candidates<5, 5>;
    auto at = [&](int i, int j) VELLIQ_ALWAYS_INLINE {
        return cand[C::RowOffset(i) + j - C::RowFirst(i)];
    };
    const V low = Ops::Max(Ops::Max(at(0, 3), at(1, 2)), Ops::Max(at(2, 1), at(3, 0)));
    const V high = Ops::Min(Ops::Min(at(1, 4), at(2, 3)), Ops::Min(at(3, 2), at(4, 1)));
    const V a = at(0, 4), b = at(1, 3), c = at(3, 1), d = at(4, 0), e = at(2, 2);
    const V f = Ops::Max(Ops::Min(a, b), Ops::Min(c, d));
    const V g = Ops::Min(Ops::Max(a, b), Ops::Max(c, d));
    const V mid = Ops::Max(Ops::Min(e, f), Ops::Min(Ops::Max(e, f), g));
    return Ops::Max(Ops::Min(low, mid), Ops::Min(Ops::Max(low, mid), high));
}

// Output pixels per strip of a row: the sorted columns of one strip stay in
// the first-level cache. The last strip of a row takes up to twice as many,
// so that no strip is too narrow for a whole vector.
constexpr int32_t kStripPixels = 96;

// Output pixels x0 .. x1 - 1 of the row `centre`, each over the window of
// the Kr rows rows[0 .. Kr - 1] (top first) by the Kc columns centred on the
// pixel (Kc odd); every column x0 - Kc / 2 .. x1 - 1 + Kc / 2 lies inside
// all of those rows. thr is in channel units; `alpha` filters alpha by its
// own test, otherwise alpha is copied.
template <class Ops, int Kr, int Kc>
void LineRow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
             int32_t x1, int32_t thr, bool alpha) {
    static_assert(Kc % 2 == 1, "a window centred on its pixel");
    constexpr int Rc = Kc / 2;
    constexpr int P = Ops::kPixels;
    constexpr int B = Ops::kPixelBytes;
    constexpr ptrdiff_t kLineBytes = (2 * kStripPixels + 2 * Rc) * B;
    using V = typename Ops::V;
    using C = Candidates<Kr, Kc>;
    // Line i holds, for every column of the strip, its i-th smallest value
    // over the window's rows, in the Ops' key form.
    alignas(32) uint8_t lines[Kr * kLineBytes];

    const typename Ops::Rule rule = Ops::MakeRule(thr, alpha);
    using M = CandidateMerge<Kr, Kc>;
    for (int32_t xs = x0; xs < x1;) {
        const int32_t xe = x1 - xs >= 2 * kStripPixels ? xs + kStripPixels : x1;
        const int32_t n = xe - xs;           // output pixels of the strip
        const int32_t columns = n + 2 * Rc;  // columns xs - Rc .. xe - 1 + Rc
        if constexpr (P > 1) {
            if (n < P) {
                // Too narrow for one vector: a narrower form of the same network.
                Ops::template Narrow<Kr, Kc>(rows, centre, out, xs, xe, thr, alpha);
                xs = xe;
                continue;
            }
        }
        // Sorted columns. The last vector is moved back to end at the last
        // column; the columns it does twice come out the same.
        const ptrdiff_t first_byte = static_cast<ptrdiff_t>(xs - Rc) * B;
        for (int32_t c = 0;; c += P) {
            if (c > columns - P) c = columns - P;
            V v[Kr];
            for (int r = 0; r < Kr; ++r) v[r] = Ops::LoadInput(rows[r] + first_byte + c * B);
            Sort<Ops, Kr>(v);
            for (int r = 0; r < Kr; ++r) Ops::StoreKeys(lines + r * kLineBytes + c * B, v[r]);
            if (c == columns - P) break;
        }
        // Medians, P output pixels at a time, the last vector moved back. At
        // threshold 0 every filtered channel takes its median (a pixel equal
        // to its medians is unchanged either way), so no difference is formed.
        auto medians = [&](auto plain) VELLIQ_ALWAYS_INLINE {
            for (int32_t o = 0;; o += P) {
                if (o > n - P) o = n - P;
                V cand[C::kCount];
                AllCandidateRows<Ops, Kr, Kc>(lines, kLineBytes, o, cand,
                                              std::make_index_sequence<Kr>{});
                V m;
                if constexpr (Kr == 5 && Kc == 5) {
                    m = MedianOf25<Ops>(cand);
                } else {
                    Apply<Ops, M>(cand);
                    m = cand[M::kPlan.median_slot];
                }
                const ptrdiff_t at = static_cast<ptrdiff_t>(xs + o) * B;
                if constexpr (decltype(plain)::value)
                    Ops::Replace(rule, centre + at, m, out + at);
                else
                    Ops::Decide(rule, centre + at, m, out + at);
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

// The median of one window from its Kc sorted columns (cols[j][i] the
// rank-i value of column j), through the candidates, and the replacement
// rule applied to the input at `in`.
template <class Ops, int Kr, int Kc, bool Plain, class V>
VELLIQ_ALWAYS_INLINE inline void FinishWindow(const typename Ops::Rule& rule,
                                              const V (&cols)[Kc][Kr], const uint8_t* in,
                                              uint8_t* out) {
    using M = CandidateMerge<Kr, Kc>;
    V cand[Candidates<Kr, Kc>::kCount];
    AllCandidateRowsOf<Ops, Kr, Kc>(cols, cand, std::make_index_sequence<Kr>{});
    Apply<Ops, M>(cand);
    if constexpr (Plain)
        Ops::Replace(rule, in, cand[M::kPlan.median_slot], out);
    else
        Ops::Decide(rule, in, cand[M::kPlan.median_slot], out);
}

// Column `pixel` (P columns from it) over the window's Kr rows, sorted.
template <class Ops, int Kr, class V>
VELLIQ_ALWAYS_INLINE inline void SortedColumn(const uint8_t* const (&rows)[Kr], int32_t pixel,
                                              V (&c)[Kr]) {
    for (int r = 0; r < Kr; ++r)
        c[r] = Ops::LoadInput(rows[r] + static_cast<ptrdiff_t>(pixel) * Ops::kPixelBytes);
    Sort<Ops, Kr>(c);
}

// Two pixels a vector (SSE2 at 16 bits), the sorted columns slide through
// registers: the vectors of columns x - Rc, x - Rc + 2, .. are each sorted
// once, and the columns between two of them are one shuffle
// (Ops::Between, the second pixel of one and the first of the next). The
// scalar form slides one column at a time.
template <class Ops, int Kr, int Kc, bool Plain>
void SlideRow(const typename Ops::Rule& rule_in, const uint8_t* const* rows, const uint8_t* centre,
              uint8_t* out, int32_t x0, int32_t x1) {
    constexpr int P = Ops::kPixels;
    constexpr int B = Ops::kPixelBytes;
    constexpr int Rc = Kc / 2;
    static_assert(P <= 2 && (Kc - 1) % P == 0, "columns between two vectors are one shuffle");
    constexpr int NV = (Kc - 1) / P + 1;  // vectors covering the Kc + P - 1 columns
    using V = typename Ops::V;
    // Own copies of the rule and the row addresses: the output's stores may
    // alias anything the caller holds, which would be read again after each.
    const typename Ops::Rule rule = rule_in;
    const uint8_t* row[Kr];
    for (int r = 0; r < Kr; ++r) row[r] = rows[r];
    const int32_t n = x1 - x0;  // at least P
    V win[NV][Kr];
    auto emit = [&](int32_t x) VELLIQ_ALWAYS_INLINE {
        V cols[Kc][Kr];
        for (int j = 0; j < Kc; ++j)
            for (int r = 0; r < Kr; ++r) {
                if constexpr (P == 1)
                    cols[j][r] = win[j][r];
                else
                    cols[j][r] = j % P == 0 ? win[j / P][r]
                                            : Ops::Between(win[j / P][r], win[j / P + 1][r]);
            }
        const ptrdiff_t at = static_cast<ptrdiff_t>(x) * B;
        FinishWindow<Ops, Kr, Kc, Plain>(rule, cols, centre + at, out + at);
    };
    for (int m = 0; m + 1 < NV; ++m) SortedColumn<Ops, Kr>(row, x0 - Rc + m * P, win[m]);
    int32_t o = 0;
    for (; o + P <= n; o += P) {
        SortedColumn<Ops, Kr>(row, x0 - Rc + o + (NV - 1) * P, win[NV - 1]);
        emit(x0 + o);
        for (int m = 0; m + 1 < NV; ++m)
            for (int r = 0; r < Kr; ++r) win[m][r] = win[m + 1][r];
    }
    if (o < n) {
        // The last P outputs, moved back to end at x1: their columns afresh.
        o = n - P;
        for (int m = 0; m < NV; ++m) SortedColumn<Ops, Kr>(row, x0 - Rc + o + m * P, win[m]);
        emit(x0 + o);
    }
}

// Three columns wide, each output vector's sorted columns x .. x + P - 1 are
// sorted once, and its neighbours x - 1 .. and x + 1 .. are put together from
// it and the vectors on either side: Ops::Seam(a, b) holds what one vector
// needs of the next and the next of it (a's last pixel, b's first), made once
// for both; Ops::Left(seam, cur) and Ops::Right(cur, seam) are the columns
// one pixel left and right of cur. The first vector's left neighbour and the
// last one's right neighbour are sorted from the rows, as they may lie one
// vector beyond the columns given; a last vector moved back sorts all three.
template <class Ops, int Kr, bool Plain>
void SeamRow(const typename Ops::Rule& rule_in, const uint8_t* const* rows, const uint8_t* centre,
             uint8_t* out, int32_t x0, int32_t x1) {
    constexpr int P = Ops::kPixels;
    constexpr int B = Ops::kPixelBytes;
    using V = typename Ops::V;
    using S = decltype(Ops::Seam(V{}, V{}));
    const typename Ops::Rule rule = rule_in;
    const uint8_t* row[Kr];
    for (int r = 0; r < Kr; ++r) row[r] = rows[r];
    const int32_t n = x1 - x0;  // at least P
    V cur[Kr];
    S seam[Kr]{};  // set before its first use, at the second vector
    SortedColumn<Ops, Kr>(row, x0, cur);
    int32_t o = 0;
    for (; o + P <= n; o += P) {
        const int32_t x = x0 + o;
        V cols[3][Kr];
        if (o == 0) {
            SortedColumn<Ops, Kr>(row, x - 1, cols[0]);
        } else {
            for (int r = 0; r < Kr; ++r) cols[0][r] = Ops::Left(seam[r], cur[r]);
        }
        for (int r = 0; r < Kr; ++r) cols[1][r] = cur[r];
        // Set below when more columns follow; zeroed so that gcc sees every
        // path set them before the copy into cur.
        V next[Kr]{};
        S after[Kr]{};
        const bool more = o + 2 * P <= n + 1;  // columns x + P .. x + 2P - 1 given
        if (more) {
            SortedColumn<Ops, Kr>(row, x + P, next);
            for (int r = 0; r < Kr; ++r) {
                after[r] = Ops::Seam(cur[r], next[r]);
                cols[2][r] = Ops::Right(cur[r], after[r]);
            }
        } else {
            SortedColumn<Ops, Kr>(row, x + 1, cols[2]);
        }
        const ptrdiff_t at = static_cast<ptrdiff_t>(x) * B;
        FinishWindow<Ops, Kr, 3, Plain>(rule, cols, centre + at, out + at);
        if (!more) {
            o += P;
            break;
        }
        for (int r = 0; r < Kr; ++r) {
            cur[r] = next[r];
            seam[r] = after[r];
        }
    }
    if (o < n) {
        o = n - P;
        const int32_t x = x0 + o;
        V cols[3][Kr];
        for (int j = 0; j < 3; ++j) SortedColumn<Ops, Kr>(row, x - 1 + j, cols[j]);
        const ptrdiff_t at = static_cast<ptrdiff_t>(x) * B;
        FinishWindow<Ops, Kr, 3, Plain>(rule, cols, centre + at, out + at);
    }
}

// How a row's sorted columns are shared out: through lines in memory (any
// width), slid through registers (two pixels a vector or one), joined at
// seams (three wide), or between pairs of neighbouring outputs split into
// even and odd vectors (five wide, kernels/small_window_pair.h).
enum class Method { kLines, kSlide, kSeam, kPair };

template <class Ops, int Kr, bool Plain>
void PairRow(const typename Ops::Rule& rule_in, const uint8_t* const* rows, const uint8_t* centre,
             uint8_t* out, int32_t x0, int32_t x1);

template <class Ops, int Kr, int Kc>
void MedianRow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
               int32_t x1, int32_t thr, bool alpha) {
    constexpr Method method = Ops::template kMethod<Kc>;
    if constexpr (method == Method::kLines) {
        LineRow<Ops, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
    } else if constexpr (method == Method::kPair) {
        static_assert(Kc == 5, "pairs share four of five columns");
        // A chunk is two vectors of outputs; a narrower strip takes a
        // narrower form, and a single pixel the lines.
        if (x1 - x0 < 2 * Ops::kPixels) {
            if constexpr (Ops::kPixels > 1)
                Ops::template Narrow<Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
            else
                LineRow<Ops, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
            return;
        }
        const typename Ops::Rule rule = Ops::MakeRule(thr, alpha);
        if (thr == 0)
            PairRow<Ops, Kr, true>(rule, rows, centre, out, x0, x1);
        else
            PairRow<Ops, Kr, false>(rule, rows, centre, out, x0, x1);
    } else {
        if constexpr (Ops::kPixels > 1) {
            if (x1 - x0 < Ops::kPixels) {
                // Too narrow for one vector: a narrower form of the same network.
                Ops::template Narrow<Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
                return;
            }
        }
        if (x0 >= x1) return;
        const typename Ops::Rule rule = Ops::MakeRule(thr, alpha);
        if constexpr (method == Method::kSeam) {
            static_assert(Kc == 3, "seams join neighbours one pixel apart");
            if (thr == 0)
                SeamRow<Ops, Kr, true>(rule, rows, centre, out, x0, x1);
            else
                SeamRow<Ops, Kr, false>(rule, rows, centre, out, x0, x1);
        } else {
            if (thr == 0)
                SlideRow<Ops, Kr, Kc, true>(rule, rows, centre, out, x0, x1);
            else
                SlideRow<Ops, Kr, Kc, false>(rule, rows, centre, out, x0, x1);
        }
    }
}

// The rows of a window clipped at the top or bottom of the frame hold
// Kc / 2 + 1 .. Kc rows; picks the instantiation for `window_rows` of them.
template <class Ops, int Kc, int Kr = Kc>
void RowsOf(int32_t window_rows, const uint8_t* const* rows, const uint8_t* centre, uint8_t* out,
            int32_t x0, int32_t x1, int32_t thr, bool alpha) {
    if (window_rows == Kr) {
        MedianRow<Ops, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
    } else if constexpr (Kr > Kc / 2 + 1) {
        RowsOf<Ops, Kc, Kr - 1>(window_rows, rows, centre, out, x0, x1, thr, alpha);
    }
}

// The 8-bit radius whose networks only the AVX2 and AVX-512 forms compile
// (13 x 13): the narrower forms gather such windows directly, for strips
// narrower than a vector and for the tests (small_window.cpp).
constexpr int32_t kWideOnlyRadius = 6;

// One row through the Ops of its depth and the networks of its radius.
template <class Ops8, class Ops16>
void DispatchRow(bool deep, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
                 const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
                 bool alpha) {
    switch (radius * 2 + (deep ? 1 : 0)) {
        case 2: RowsOf<Ops8, 3>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 3: RowsOf<Ops16, 3>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 4: RowsOf<Ops8, 5>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 5: RowsOf<Ops16, 5>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 6: RowsOf<Ops8, 7>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 7: RowsOf<Ops16, 7>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 8: RowsOf<Ops8, 9>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 10: RowsOf<Ops8, 11>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 9: RowsOf<Ops16, 9>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 11: RowsOf<Ops16, 11>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        default: break;
    }
}

}  // namespace small_window
}  // namespace velliq

#include "effect/kernels/small_window_pair.h"
