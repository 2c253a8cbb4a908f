// The one-pixel form of the small-window networks: plain C++ on the four
// channels of one pixel. The SIMD forms fall back to it where a strip is
// narrower than one vector, and tests hold every SIMD form equal to it.
//
// Each unit that includes this file gets its own copy (an unnamed
// namespace), so that a unit compiled for a wider instruction set never
// lends its code to one that is not.
#pragma once

#include <cstdint>
#include <cstring>

#include "effect/kernels/filter_model.h"
#include "effect/kernels/small_window_net.h"

namespace velliq {
namespace small_window {
namespace {

template <class T>
struct ScalarPixel {
    T c[4];  // alpha, red, green, blue
};

template <class T>
inline ScalarPixel<T> LaneMin(ScalarPixel<T> a, const ScalarPixel<T>& b) {
    for (int i = 0; i < 4; ++i) a.c[i] = b.c[i] < a.c[i] ? b.c[i] : a.c[i];
    return a;
}
template <class T>
inline ScalarPixel<T> LaneMax(ScalarPixel<T> a, const ScalarPixel<T>& b) {
    for (int i = 0; i < 4; ++i) a.c[i] = b.c[i] > a.c[i] ? b.c[i] : a.c[i];
    return a;
}

// The replacement rule for one pixel: colour from the medians when its
// largest colour difference exceeds thr, alpha by its own test when alpha is
// filtered, else the input's.
template <class T>
inline void DecidePixel(int32_t thr, bool alpha, const ScalarPixel<T>& in, const ScalarPixel<T>& m,
                        ScalarPixel<T>* out) {
    *out = in;
    const int32_t d = ColourDifference(in.c[1], in.c[2], in.c[3], m.c[1], m.c[2], m.c[3]);
    if (Exceeds(d, thr))
        for (int c = 1; c < 4; ++c) out->c[c] = m.c[c];
    if (alpha && Exceeds(ChannelDifference(in.c[0], m.c[0]), thr)) out->c[0] = m.c[0];
}

// 16-bit channels above 32768 count as 32768 in a median.
constexpr uint16_t kTop16 = 32768;

template <class T>
struct ScalarOps {
    using V = ScalarPixel<T>;
    using Scalar = ScalarOps;
    static constexpr int kPixels = 1;
    static constexpr int kPixelBytes = 4 * sizeof(T);
    // The method of each SIMD form of the same depth, so that the scalar form
    // runs it too: 8-bit three wide joins neighbours at seams and five wide
    // shares columns between pairs, 16-bit up to five wide slides its columns.
    template <int Kc>
    static constexpr Method kMethod = sizeof(T) == 1 ? (Kc == 3   ? Method::kSeam
                                                        : Kc == 5 ? Method::kPair
                                                                  : Method::kLines)
                                                     : (Kc <= 5 ? Method::kSlide : Method::kLines);
    struct Rule {
        int32_t thr;
        bool alpha;
    };
    static Rule MakeRule(int32_t thr, bool alpha) { return Rule{thr, alpha}; }
    static V LoadInput(const uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The networks pick values by order alone, so holding 16-bit values to
    // kTop16 on the median gives the median of the held values.
    static V Value(V m) {
        if (sizeof(T) == 2)
            for (int i = 0; i < 4; ++i) m.c[i] = m.c[i] > kTop16 ? T(kTop16) : m.c[i];
        return m;
    }
    static V LoadKeys(const uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void StoreKeys(uint8_t* p, const V& v) { std::memcpy(p, &v, sizeof v); }
    // One pixel a vector: the seam of two is both of them.
    struct Seam2 {
        V left, right;
    };
    static Seam2 Seam(const V& a, const V& b) { return Seam2{a, b}; }
    static V Left(const Seam2& s, const V&) { return s.left; }
    static V Right(const V&, const Seam2& s) { return s.right; }
    // One pixel a vector: a chunk is two outputs over six columns, the
    // even-numbered of them and the odd-numbered.
    static void Planes(const V (&c)[6], V (&ev)[3], V (&od)[3]) {
        for (int j = 0; j < 3; ++j) {
            ev[j] = c[2 * j];
            od[j] = c[2 * j + 1];
        }
    }
    static void Join(const V& e, const V& o, V& lo, V& hi) {
        lo = e;
        hi = o;
    }
    static V Min(const V& a, const V& b) { return LaneMin(a, b); }
    static V Max(const V& a, const V& b) { return LaneMax(a, b); }
    static void Replace(const Rule& r, const uint8_t* in, const V& m, uint8_t* out) {
        V o = Value(m);
        if (!r.alpha) std::memcpy(&o.c[0], in, sizeof(T));
        std::memcpy(out, &o, sizeof o);
    }
    static void Decide(const Rule& r, const uint8_t* in, const V& m, uint8_t* out) {
        V x, o;
        std::memcpy(&x, in, sizeof x);
        DecidePixel(r.thr, r.alpha, x, Value(m), &o);
        std::memcpy(out, &o, sizeof o);
    }
};

using Scalar8 = ScalarOps<uint8_t>;
using Scalar16 = ScalarOps<uint16_t>;

}  // namespace
}  // namespace small_window
}  // namespace velliq
