// Medians of 8-bit frames by column histograms (see
// column_median.h): the plain C++ and SSE2 forms of the counters, and the
// choice among the forms. The method itself is column_median_render.h; the
// AVX2 form is column_median_avx2.cpp. Written by hand: no packaged library
// computes this thresholded median over clipped windows with the output bit
// for bit that of the sliding kernels.
#include "effect/kernels/column_median.h"

#include <emmintrin.h>

#include <climits>
#include <cstring>

#include "effect/kernels/column_median_render.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/sixteen_search.h"

namespace velliq {

using column_median::kColumnBytes;
using column_median::kMostInColumn;
using column_median::kMostInWindow;
using column_median::RenderColumns;

namespace {

// Sixteen 16-bit counters as a value (V), so that the window's counters
// stay in registers from one step to the next: sums of sixteen byte
// counters into them, and the median search in them.
struct ScalarCounters {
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
    static void Step(uint8_t* p, const uint8_t* plus, const uint8_t* minus) {
        for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(p[i] + plus[i] - minus[i]);
    }
    static void Plus(uint8_t* p, const uint8_t* plus) {
        for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(p[i] + plus[i]);
    }
    static void Minus(uint8_t* p, const uint8_t* minus) {
        for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(p[i] - minus[i]);
    }
    static void Prefetch(const uint8_t*) {}
    static int32_t Before(const V& v, int32_t k) { return k > 0 ? v.c[k - 1] : 0; }
    static int32_t Within(const V& v, int32_t rest) {
        int32_t n = 0;
        for (int i = 0; i < 16; ++i) n += v.c[i] <= rest ? 1 : 0;
        return n;
    }
};

struct Sse2Counters {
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
    static void Step(uint8_t* p, const uint8_t* plus, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q,
                         _mm_sub_epi8(_mm_add_epi8(_mm_loadu_si128(q), Bytes(plus)), Bytes(minus)));
    }
    static void Plus(uint8_t* p, const uint8_t* plus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_add_epi8(_mm_loadu_si128(q), Bytes(plus)));
    }
    static void Minus(uint8_t* p, const uint8_t* minus) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_sub_epi8(_mm_loadu_si128(q), Bytes(minus)));
    }
    static void Prefetch(const uint8_t* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    // Through memory: a store of the counters after a zero, and a load.
    static int32_t Before(const V& v, int32_t k) {
        alignas(16) uint16_t below[24];
        below[7] = 0;
        Store(below + 8, v);
        return below[7 + k];
    }
    // A lane is at most `rest` exactly when the saturated difference is 0.
    // Running counts only grow, so those lanes are the first ones: their
    // number is that of the mask's low set bits.
    static int32_t Within(const V& v, int32_t rest) {
        const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(rest));
        const __m128i zero = _mm_setzero_si128();
        const __m128i in_lo = _mm_cmpeq_epi16(_mm_subs_epu16(v.lo, limit), zero);
        const __m128i in_hi = _mm_cmpeq_epi16(_mm_subs_epu16(v.hi, limit), zero);
        const uint32_t within = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_packs_epi16(in_lo, in_hi)));
        return LowestBit(~within | 0x10000u);
    }
};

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

VxErr ColumnMedian(const ColumnMedianRun& run, VectorIsa isa) {
    switch (isa) {
        case VectorIsa::kAvx512: return ColumnMedianAvx512(run);
        case VectorIsa::kAvx2: return ColumnMedianAvx2(run);
        case VectorIsa::kSse2: return RenderColumns<Sse2Counters>(run);
        case VectorIsa::kScalar: break;
    }
    return RenderColumns<ScalarCounters>(run);
}

bool RenderByColumns(const KernelArgs& args, VectorIsa isa, uint8_t* const* in_rows,
                     uint8_t* const* out_rows, VxErr* result) {
    if (args.width <= 0 || args.height <= 0 ||
        !ColumnMedianServes(args.width, args.height, args.radius))
        return false;
    const int64_t bytes = ColumnMedianBytes(args.width, args.alpha ? 4 : 3);
    if (bytes < 0) return false;
    VxHandle memory = args.cb->new_handle(static_cast<uint64_t>(bytes));
    if (memory == nullptr) return false;
    args.cb->lock_handle(memory);
    const ColumnMedianRun run{args.width,        args.height,    args.radius, args.thr8,
                              args.alpha,        in_rows,        out_rows,    *memory,
                              args.cb->progress, args.effect_ref};
    *result = ColumnMedian(run, isa);
    args.cb->dispose_handle(memory);
    return true;
}

}  // namespace velliq
