// The full-precision networks' scalar and SSE2 forms, and the walk over a
// whole frame: the networks serve every pixel whose window spans the full
// 2R + 1 rows and columns and, in float frames, holds no NaN; every other
// pixel takes its clipped window's median through the plain gather
// (precise::PrecisePixel), the rules' one statement.
#include "effect/kernels/precise_window.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "effect/kernels/precise_rules.h"
#include "effect/kernels/precise_window_net.h"

namespace velliq {
namespace precise_window {
namespace {

inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Blend(__m128i keep, __m128i in, __m128i m) {
    return _mm_or_si128(_mm_and_si128(keep, in), _mm_andnot_si128(keep, m));
}

// Two full 16-bit pixels a vector. SSE2 has signed 16-bit minima and maxima
// only: x ^ 0x8000 maps 0..65535 in order onto -32768..32767, so the keys
// sort as the values, and the same flip turns a key back into its value.
struct Sse2Full16 {
    using V = __m128i;
    template <int Kr, int Kc>
    static void Narrow(const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                       int32_t x1, int32_t thr, bool alpha) {
        small_window::MedianRow<ScalarFull16, Kr, Kc>(rows, centre, out, x0, x1, thr, alpha);
    }
    static constexpr int kPixels = 2;
    static constexpr int kPixelBytes = 8;
    // Up to 5 x 5 the sorted columns slide through registers.
    template <int Kc>
    static constexpr Method kMethod = Kc <= 5 ? Method::kSlide : Method::kLines;
    // The second pixel of a and the first of b.
    static V Between(V a, V b) {
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
    }
    struct Rule {
        __m128i thr, colour, alpha_test, alpha_copy;
    };
    static Rule MakeRule(int32_t thr, bool alpha) {
        const __m128i alpha_lane = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        return Rule{
            _mm_set1_epi16(static_cast<int16_t>(thr)), _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0),
            alpha ? alpha_lane : _mm_setzero_si128(), alpha ? _mm_setzero_si128() : alpha_lane};
    }
    static V Flip(V v) { return _mm_xor_si128(v, _mm_set1_epi16(-32768)); }
    static V LoadInput(const uint8_t* p) { return Flip(Load(p)); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Store(out, Blend(r.alpha_copy, Load(in), Flip(key)));
    }
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m128i m = Flip(key);
        const __m128i x = Load(in);
        const __m128i zero = _mm_setzero_si128();
        const __m128i diff = _mm_or_si128(_mm_subs_epu16(x, m), _mm_subs_epu16(m, x));
        const __m128i over = _mm_subs_epu16(diff, r.thr);  // non-zero: more than thr
        const __m128i halves = _mm_cmpeq_epi32(_mm_and_si128(over, r.colour), zero);
        const __m128i keep_colour = _mm_and_si128(halves, _mm_shuffle_epi32(halves, 0xB1));
        const __m128i keep_alpha = _mm_and_si128(_mm_cmpeq_epi16(over, zero), r.alpha_test);
        const __m128i keep = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(keep_colour, r.colour), keep_alpha), r.alpha_copy);
        Store(out, Blend(keep, x, m));
    }
};

// One float pixel a vector. Without NaN (a window holding one never reaches
// the networks) the float minimum and maximum order samples as the rules
// do: -Inf lowest, +Inf highest, -0 and +0 equal, so either may come out
// where the median is zero, and adding +0 makes it +0 as every method
// writes it. The values are their own keys.
struct Sse2Float {
    using V = __m128i;
    static constexpr int kPixels = 1;
    static constexpr int kPixelBytes = 16;
    template <int Kc>
    static constexpr Method kMethod = Kc == 3 ? Method::kSeam : Method::kLines;
    // One pixel a vector: the seam of two is both of them.
    struct Seam2 {
        V left, right;
    };
    static Seam2 Seam(V a, V b) { return Seam2{a, b}; }
    static V Left(const Seam2& s, V) { return s.left; }
    static V Right(V, const Seam2& s) { return s.right; }
    struct Rule {
        __m128 thr;
        __m128i colour, alpha_test;
    };
    static Rule MakeRule(int32_t thr_bits, bool alpha) {
        const __m128i alpha_lane = _mm_set_epi32(0, 0, 0, -1);
        return Rule{_mm_castsi128_ps(_mm_set1_epi32(thr_bits)), _mm_set_epi32(-1, -1, -1, 0),
                    alpha ? alpha_lane : _mm_setzero_si128()};
    }
    static V Value(V k) {
        return _mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(k), _mm_setzero_ps()));
    }
    static V LoadInput(const uint8_t* p) { return Load(p); }
    static V LoadKeys(const uint8_t* p) { return Load(p); }
    static void StoreKeys(uint8_t* p, V v) { Store(p, v); }
    static V Min(V a, V b) {
        return _mm_castps_si128(_mm_min_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
    }
    static V Max(V a, V b) {
        return _mm_castps_si128(_mm_max_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
    }
    // A sample differs from its median by more than thr when |x - m| > thr
    // and x != m (equal infinities differ by 0, -0 and +0 too). The colour
    // test's answer, the OR of three lanes, is spread over the pixel.
    static void Decide(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        const __m128i m = Value(key);
        const __m128i x = Load(in);
        const __m128 mf = _mm_castsi128_ps(m), xf = _mm_castsi128_ps(x);
        const __m128 d = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(xf, mf));
        const __m128i over = _mm_castps_si128(
            _mm_andnot_ps(_mm_cmpeq_ps(xf, mf), _mm_cmpgt_ps(d, r.thr)));
        const __m128i c = _mm_and_si128(over, r.colour);
        __m128i any = _mm_or_si128(c, _mm_shuffle_epi32(c, 0x4E));
        any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xB1));
        const __m128i take = _mm_or_si128(_mm_and_si128(any, r.colour),
                                          _mm_and_si128(over, r.alpha_test));
        Store(out, Blend(take, m, x));
    }
    static void Replace(const Rule& r, const uint8_t* in, V key, uint8_t* out) {
        Decide(r, in, key, out);
    }
};

// Whether a filtered channel of float pixel x of a row is NaN.
inline bool HasNaN(const uint8_t* row, int32_t x, bool alpha) {
    uint32_t bits[4];
    std::memcpy(bits, row + int64_t(x) * 16, sizeof bits);
    for (int c = alpha ? 0 : 1; c < 4; ++c)
        if ((bits[c] & 0x7FFFFFFFu) > 0x7F800000u) return true;
    return false;
}

}  // namespace

void RowScalar(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
               const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
               bool alpha) {
    Dispatch<ScalarFull16, ScalarFloat>(is_float, radius, window_rows, rows, centre, out, x0, x1,
                                        thr, alpha);
}

void RowSse2(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
             const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr, bool alpha) {
    Dispatch<Sse2Full16, Sse2Float>(is_float, radius, window_rows, rows, centre, out, x0, x1, thr,
                                    alpha);
}

// Four pixels a step, each into its own sum, so that the loads are not
// held behind one chain of ORs.
bool RowHasNaNSse2(const uint8_t* row, int32_t W, bool alpha) {
    const float* p = reinterpret_cast<const float*>(row);
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    int32_t x = 0;
    for (; x + 4 <= W; x += 4, p += 16) {
        const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4);
        const __m128 v2 = _mm_loadu_ps(p + 8), v3 = _mm_loadu_ps(p + 12);
        a0 = _mm_or_ps(a0, _mm_cmpunord_ps(v0, v0));
        a1 = _mm_or_ps(a1, _mm_cmpunord_ps(v1, v1));
        a2 = _mm_or_ps(a2, _mm_cmpunord_ps(v2, v2));
        a3 = _mm_or_ps(a3, _mm_cmpunord_ps(v3, v3));
    }
    for (; x < W; ++x, p += 4) {
        const __m128 v = _mm_loadu_ps(p);
        a0 = _mm_or_ps(a0, _mm_cmpunord_ps(v, v));
    }
    const __m128 any = _mm_or_ps(_mm_or_ps(a0, a1), _mm_or_ps(a2, a3));
    return (_mm_movemask_ps(any) & (alpha ? 0xF : 0xE)) != 0;
}

}  // namespace precise_window

namespace {

bool RowHasNaN(VectorIsa isa, const uint8_t* row, int32_t W, bool alpha) {
    using namespace precise_window;
    switch (isa) {
        case VectorIsa::kAvx512: return RowHasNaNAvx512(row, W, alpha);
        case VectorIsa::kAvx2: return RowHasNaNAvx2(row, W, alpha);
        case VectorIsa::kSse2:
        case VectorIsa::kScalar: break;
    }
    return RowHasNaNSse2(row, W, alpha);
}

void NetworkRow(VectorIsa isa, bool is_float, int32_t radius, int32_t window_rows,
                const uint8_t* const* rows, const uint8_t* centre, uint8_t* out, int32_t x0,
                int32_t x1, int32_t thr, bool alpha) {
    using namespace precise_window;
    switch (isa) {
        case VectorIsa::kAvx512:
            RowAvx512(is_float, radius, window_rows, rows, centre, out, x0, x1, thr, alpha);
            break;
        case VectorIsa::kAvx2:
            RowAvx2(is_float, radius, window_rows, rows, centre, out, x0, x1, thr, alpha);
            break;
        case VectorIsa::kSse2:
            RowSse2(is_float, radius, window_rows, rows, centre, out, x0, x1, thr, alpha);
            break;
        case VectorIsa::kScalar:
            RowScalar(is_float, radius, window_rows, rows, centre, out, x0, x1, thr, alpha);
            break;
    }
}

constexpr int32_t kStrip = kPreciseNetworkStrip;

// Asks for the cache lines of pixels x0 .. x1 - 1 of the rows `in` and
// `out` (either may be null).
inline void Prefetch(const uint8_t* in, const uint8_t* out, int32_t x0, int32_t x1,
                     int32_t pixel_bytes) {
    const int64_t first = int64_t(x0) * pixel_bytes, end = int64_t(x1) * pixel_bytes;
    for (int64_t b = first & ~int64_t(63); b < end; b += 64) {
        if (in != nullptr) _mm_prefetch(reinterpret_cast<const char*>(in + b), _MM_HINT_T0);
        if (out != nullptr) _mm_prefetch(reinterpret_cast<const char*>(out + b), _MM_HINT_T0);
    }
}

template <class S>
VxErr NetworkRender(const KernelArgs& f, VectorIsa isa, uint8_t* const* in_rows,
                    uint8_t* const* out_rows, int32_t* nan_rows, uint8_t* row_has_nan) {
    constexpr bool kFloat = sizeof(typename S::Sample) == 4;
    const int32_t W = f.width > 0 ? f.width : 0;
    const int32_t H = f.height;
    const int32_t R = f.radius;
    const int64_t window = int64_t(2 * R + 1) * (2 * R + 1);
    typename S::Sample
        buffer[4 * (2 * kPreciseNetworkMaxRadius + 1) * (2 * kPreciseNetworkMaxRadius + 1)];
    const typename S::Difference thr = S::Threshold(f);
    int32_t thr_lane = 0;
    if constexpr (kFloat)
        std::memcpy(&thr_lane, &f.thr_float, sizeof thr_lane);
    else
        thr_lane = f.thr_full16;
    const bool full_width = W >= 2 * R + 1;
    // Float frames: nan_rows[x], the window rows with a NaN at column x, and
    // their total, kept as the window moves down.
    int64_t nan_total = 0;
    auto count_row = [&](int32_t r, int32_t sign) {
        // Most rows hold no NaN: each is scanned once as it enters.
        if (sign > 0) row_has_nan[r] = RowHasNaN(isa, in_rows[r], W, f.alpha) ? 1 : 0;
        if (row_has_nan[r] == 0) return;
        for (int32_t x = 0; x < W; ++x)
            if (precise_window::HasNaN(in_rows[r], x, f.alpha)) {
                nan_rows[x] += sign;
                nan_total += sign;
            }
    };
    auto gather = [&](int32_t x, int32_t y) {
        precise::PrecisePixel<S>(in_rows, W, H, R, x, y, buffer, window, thr, f.alpha, out_rows[y]);
    };
    if constexpr (kFloat) std::memset(nan_rows, 0, sizeof(int32_t) * size_t(W));
    for (int32_t y = 0; y < H; ++y) {
        const int32_t r0 = y - R > 0 ? y - R : 0;
        const int32_t r1 = y + R < H - 1 ? y + R : H - 1;
        const int32_t window_rows = r1 - r0 + 1;
        if constexpr (kFloat) {
            // The window's rows are now r0 .. r1.
            if (y == 0) {
                for (int32_t r = 0; r <= r1; ++r) count_row(r, 1);
            } else {
                if (y - R - 1 >= 0) count_row(y - R - 1, -1);
                if (y + R < H) count_row(y + R, 1);
            }
        }
        // The networks need the window's full width and at least R + 1 rows.
        if (full_width && window_rows >= R + 1) {
            // In strips, each asking for its columns of the next row's
            // entering input row and of its output row: the lines come from
            // memory while the networks work, rather than in one burst
            // ahead of them.
            const uint8_t* next_in = y + R + 1 < H ? in_rows[y + R + 1] : nullptr;
            uint8_t* next_out = y + 1 < H ? out_rows[y + 1] : nullptr;
            for (int32_t x = R; x < W - R; x += kStrip) {
                const int32_t end = W - R - x > kStrip + kStrip / 4 ? x + kStrip : W - R;
                Prefetch(next_in, next_out, x == R ? 0 : x, end == W - R ? W : end,
                         int32_t(sizeof(typename S::Sample)) * 4);
                NetworkRow(isa, kFloat, R, window_rows, in_rows + r0, in_rows[y], out_rows[y], x,
                           end, thr_lane, f.alpha);
                x = end - kStrip;
            }
            for (int32_t x = 0; x < R; ++x) gather(x, y);
            for (int32_t x = W - R; x < W; ++x) gather(x, y);
            if constexpr (kFloat) {
                if (nan_total > 0) {
                    // Columns with a NaN among the 2R + 1 around x.
                    int32_t near = 0;
                    for (int32_t x = 0; x < 2 * R; ++x) near += nan_rows[x] > 0;
                    for (int32_t x = R; x < W - R; ++x) {
                        near += nan_rows[x + R] > 0;
                        if (near > 0) gather(x, y);
                        near -= nan_rows[x - R] > 0;
                    }
                }
            }
        } else {
            for (int32_t x = 0; x < W; ++x) gather(x, y);
        }
        const VxErr err = f.cb->progress(f.effect_ref, y, H);
        if (err != ERR_NONE) return err;
    }
    return ERR_NONE;
}

}  // namespace

VxErr PreciseNetworkRender(const KernelArgs& f, bool is_float, VectorIsa isa,
                           uint8_t* const* in_rows, uint8_t* const* out_rows, uint8_t* work) {
    const int32_t W = f.width > 0 ? f.width : 0;
    if (is_float)
        return NetworkRender<precise::Float32>(
            f, isa, in_rows, out_rows, reinterpret_cast<int32_t*>(work), work + int64_t(W) * 4);
    return NetworkRender<precise::Full16>(f, isa, in_rows, out_rows, nullptr, nullptr);
}

}  // namespace velliq
