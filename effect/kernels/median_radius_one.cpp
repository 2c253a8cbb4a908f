// The default radius on 8-bit frames with alpha passed through: the exact
// median of a fixed 3 x 3 neighbourhood. It uses neither the effective radius
// nor the downsample factors, and pixels outside the image count as four zero bytes,
// so every window holds nine values per channel.
//
// Each column of the neighbourhood is sorted once into a SortedTriple and the
// nine values are merged from three of them. The row body runs four pixels
// (16 bytes) at a time with byte-wise minima and maxima on the sorted
// columns; the border pixels and the tail of a row use the scalar merge.
// Both compute the exact fifth smallest of the nine values, so they agree bit
// for bit. Where AVX2 may run, the small-window sorting networks take the row
// body instead, eight pixels at a time.
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/small_window.h"

namespace velliq {

uint32_t SortThree(uint8_t a, uint8_t b, uint8_t c) {
    if (a > b) std::swap(a, b);
    if (b > c) {
        std::swap(b, c);
        if (a > b) std::swap(a, b);
    }
    return static_cast<uint32_t>(a) * 65536u + static_cast<uint32_t>(b) * 256u + c;
}

namespace {

// Handles in the order they are requested and locked.
enum : int { kInRows, kOutRows, kZeroAbove, kZeroBelow };
constexpr int kDisposeOrder[4] = {kOutRows, kInRows, kZeroAbove, kZeroBelow};

// The median of the nine values held by three sorted triples: five passes,
// each bringing the largest value left to the running word's low byte and
// dropping it before the next. The fifth largest of nine is the median.
uint8_t MergeMedian(uint32_t left, uint32_t centre, uint32_t right) {
    uint32_t run = right;
    for (int pass = 0; pass < 5; ++pass) {
        if (pass > 0) run >>= 8;
        if ((run & 0xFFu) < (centre & 0xFFu)) std::swap(run, centre);
        if ((run & 0xFFu) < (left & 0xFFu)) std::swap(run, left);
    }
    return static_cast<uint8_t>(run & 0xFFu);
}

// Writes one output pixel from the input pixel and the three medians.
inline void WritePixel(const uint8_t* in, uint8_t* out, const uint8_t m[3], int32_t thr8) {
    Pixel8 p;
    std::memcpy(&p, in, sizeof p);
    ReplaceOrKeep<false>(&p, m[0], m[1], m[2], m[0], thr8);
    std::memcpy(out, &p, sizeof p);
}

// The triples of column x for red, green and blue; column -1 and column
// `width` lie outside the image and are 0.
inline void ColumnTriples(const uint8_t* above, const uint8_t* mid, const uint8_t* below, int32_t x,
                          int32_t width, uint32_t t[3]) {
    if (x < 0 || x >= width) {
        t[0] = t[1] = t[2] = 0;
        return;
    }
    for (int c = 0; c < 3; ++c)
        t[c] = SortThree(above[4 * x + 1 + c], mid[4 * x + 1 + c], below[4 * x + 1 + c]);
}

// Pixels first .. last - 1 of one row, by the scalar merge: each column's
// triples are made once and serve as right, centre and left word in turn.
void ScalarSpan(const uint8_t* above, const uint8_t* mid, const uint8_t* below, uint8_t* out,
                int32_t first, int32_t last, int32_t width, int32_t thr8) {
    if (first >= last) return;
    uint32_t left[3], centre[3], right[3];
    ColumnTriples(above, mid, below, first - 1, width, left);
    ColumnTriples(above, mid, below, first, width, centre);
    for (int32_t x = first; x < last; ++x) {
        ColumnTriples(above, mid, below, x + 1, width, right);
        uint8_t m[3];
        for (int c = 0; c < 3; ++c) m[c] = MergeMedian(left[c], centre[c], right[c]);
        WritePixel(mid + 4 * x, out + 4 * x, m, thr8);
        for (int c = 0; c < 3; ++c) {
            left[c] = centre[c];
            centre[c] = right[c];
        }
    }
}

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One sorted column per byte lane: lo <= md <= hi.
struct SortedColumns {
    __m128i lo, md, hi;
};

inline SortedColumns SortColumns(const uint8_t* above, const uint8_t* mid, const uint8_t* below) {
    const __m128i a = Load(above), b = Load(mid), c = Load(below);
    const __m128i ab_lo = _mm_min_epu8(a, b), ab_hi = _mm_max_epu8(a, b);
    const __m128i m = _mm_min_epu8(ab_hi, c);
    return {_mm_min_epu8(ab_lo, m), _mm_max_epu8(ab_lo, m), _mm_max_epu8(ab_hi, c)};
}

inline __m128i Median3(__m128i a, __m128i b, __m128i c) {
    return _mm_max_epu8(_mm_min_epu8(a, b), _mm_min_epu8(_mm_max_epu8(a, b), c));
}

// The sorted columns of a group of four pixels x .. x + 3, moved by one pixel
// with the help of the neighbouring group, by two float shuffles each. Both
// moves start from the same pair (cur[3], cur[3], next[0], next[0]) of a group
// and the next, made once and used by this group's right move and the next
// group's left move.
#define VELLIQ_SHUFPS(a, b, imm) \
    _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), imm))
inline __m128i Seam(__m128i cur, __m128i next) {
    return VELLIQ_SHUFPS(cur, next, _MM_SHUFFLE(0, 0, 3, 3));
}
// Columns x - 1 .. x + 2 from the seam with the group before: (prev[3],
// cur[0], cur[1], cur[2]).
inline __m128i FromLeft(__m128i seam_before, __m128i cur) {
    return VELLIQ_SHUFPS(seam_before, cur, _MM_SHUFFLE(2, 1, 2, 0));
}
// Columns x + 1 .. x + 4 from the seam with the group after: (cur[1], cur[2],
// cur[3], next[0]).
inline __m128i FromRight(__m128i cur, __m128i seam_after) {
    return VELLIQ_SHUFPS(cur, seam_after, _MM_SHUFFLE(2, 0, 2, 1));
}
#undef VELLIQ_SHUFPS

// Pixels first .. last - 1 four at a time, where last - first is a multiple
// of 4, first >= 4 and last + 4 <= width: the groups on either side of every
// group lie inside the row. The median of nine values in three
// sorted columns is the median of: the largest of the three smallest, the
// median of the three middles, and the smallest of the three largest.
void VectorSpan(const uint8_t* above, const uint8_t* mid, const uint8_t* below, uint8_t* out,
                int32_t first, int32_t last, int32_t thr8) {
    const __m128i alpha_mask = _mm_set1_epi32(0x000000FF);
    const __m128i colour_mask = _mm_set1_epi32(static_cast<int32_t>(0xFFFFFF00u));
    const __m128i zero = _mm_setzero_si128();
    const __m128i thr = _mm_set1_epi8(static_cast<char>(thr8));
    // Sorted columns of the group before, this group and the group after.
    const SortedColumns prev = SortColumns(above + 4 * (first - 4), mid + 4 * (first - 4),
                                           below + 4 * (first - 4));
    SortedColumns cur = SortColumns(above + 4 * first, mid + 4 * first, below + 4 * first);
    // The seams of the three sorted columns with the group before.
    SortedColumns seam = {Seam(prev.lo, cur.lo), Seam(prev.md, cur.md), Seam(prev.hi, cur.hi)};
    for (int32_t x = first; x < last; x += 4) {
        const SortedColumns next = SortColumns(above + 4 * (x + 4), mid + 4 * (x + 4),
                                               below + 4 * (x + 4));
        const SortedColumns seam_after = {Seam(cur.lo, next.lo), Seam(cur.md, next.md),
                                          Seam(cur.hi, next.hi)};
        const __m128i lo = _mm_max_epu8(_mm_max_epu8(FromLeft(seam.lo, cur.lo), cur.lo),
                                        FromRight(cur.lo, seam_after.lo));
        const __m128i hi = _mm_min_epu8(_mm_min_epu8(FromLeft(seam.hi, cur.hi), cur.hi),
                                        FromRight(cur.hi, seam_after.hi));
        const __m128i md = Median3(FromLeft(seam.md, cur.md), cur.md,
                                   FromRight(cur.md, seam_after.md));
        const __m128i median = Median3(lo, md, hi);

        const __m128i in = Load(mid + 4 * x);
        __m128i result = _mm_or_si128(_mm_and_si128(median, colour_mask),
                                      _mm_and_si128(in, alpha_mask));
        if (thr8 != 0) {
            // A pixel keeps its colour when no colour byte differs from its
            // median by more than the threshold.
            const __m128i diff = _mm_or_si128(_mm_subs_epu8(in, median), _mm_subs_epu8(median, in));
            const __m128i over = _mm_and_si128(_mm_subs_epu8(diff, thr), colour_mask);
            const __m128i keep = _mm_cmpeq_epi32(over, zero);
            result = _mm_or_si128(_mm_and_si128(keep, in), _mm_andnot_si128(keep, result));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), result);
        cur = next;
        seam = seam_after;
    }
}

}  // namespace

VxErr MedianRadiusOne(const KernelArgs& f) {
    const int32_t thr8 = f.thr8;
    const int32_t W = f.width;
    const int32_t H = f.height;

    HostHandles<4> handles(f.cb, kDisposeOrder);
    handles.Request(kInRows, Bytes32(H, 8, 16));
    handles.Request(kOutRows, Bytes32(H, 8));
    handles.Request(kZeroAbove, Bytes32(W, 4));
    handles.Request(kZeroBelow, Bytes32(W, 4));
    if (!handles.AllGranted()) return ERR_OUT_OF_MEMORY;
    for (int i : {kInRows, kOutRows, kZeroAbove, kZeroBelow}) handles.Lock(i);

    // Entry 0 and entry rows + 1 are the zero rows around the image. A height
    // of 0 or less has no image rows, and its table just the two zero rows.
    const int32_t rows = H > 0 ? H : 0;
    uint8_t** in_rows = handles.Memory<uint8_t*>(kInRows);
    uint8_t** out_rows = handles.Memory<uint8_t*>(kOutRows);
    uint8_t* zero_above = handles.Memory<uint8_t>(kZeroAbove);
    uint8_t* zero_below = handles.Memory<uint8_t>(kZeroBelow);
    in_rows[0] = zero_above;
    FillRowTable(in_rows + 1, f.in_base, f.in_row_bytes, rows);
    in_rows[rows + 1] = zero_below;
    FillRowTable(out_rows, f.out_base, f.out_row_bytes, rows);
    const size_t zero_bytes = static_cast<size_t>(W > 0 ? W : 0) * 4;
    std::memset(zero_above, 0, zero_bytes);
    std::memset(zero_below, 0, zero_bytes);
    if (H <= 0) return ERR_NONE;

    // The vector body needs a whole group on each side of its pixels: it
    // covers pixels 4 .. body_end - 1 with body_end + 4 <= W.
    const int32_t groups = W >= 12 ? (W - 8) / 4 : 0;
    const int32_t body_end = 4 + 4 * groups;
    // Where the host permits vector code and the processor has AVX2, the
    // sorting networks take every pixel but the first and the last of a row,
    // eight at a time (sixteen with AVX-512): the same median of the same nine
    // values, the zero rows standing above the first row and below the last.
    const VectorIsa isa = MethodOf(f, KernelId::kMedianRadiusOne).isa;
    const bool networks = (isa == VectorIsa::kAvx2 || isa == VectorIsa::kAvx512) && W >= 3;
    for (int32_t y = 0; y < H; ++y) {
        if (W > 0) {
            const uint8_t* above = in_rows[y];
            const uint8_t* mid = in_rows[y + 1];
            const uint8_t* below = in_rows[y + 2];
            uint8_t* out = out_rows[y];
            if (networks) {
                ScalarSpan(above, mid, below, out, 0, 1, W, thr8);
                SmallWindowRow(isa, false, 1, in_rows + y, out, 1, W - 1, thr8, false);
                ScalarSpan(above, mid, below, out, W - 1, W, W, thr8);
            } else if (groups > 0) {
                ScalarSpan(above, mid, below, out, 0, 4, W, thr8);
                VectorSpan(above, mid, below, out, 4, body_end, thr8);
                ScalarSpan(above, mid, below, out, body_end, W, W, thr8);
            } else {
                ScalarSpan(above, mid, below, out, 0, W, W, thr8);
            }
        }
        const VxErr err = f.cb->progress(f.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

}  // namespace velliq
