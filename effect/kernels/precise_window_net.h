// What every instruction set's unit of the full-precision networks shares:
// the one-pixel forms (plain C++, the form the SIMD forms are held equal
// to) and the choice of network by radius. Each unit that includes this
// file gets its own copy (an unnamed namespace), so that a unit compiled for
// a wider instruction set never lends its code to one that is not.
#pragma once

#include <cstdint>
#include <cstring>

#include "effect/kernels/precise_rules.h"
#include "effect/kernels/precise_window.h"
#include "effect/kernels/small_window_net.h"

namespace velliq {
namespace precise_window {
namespace {

using small_window::Method;

template <class T>
struct Lanes {
    T c[4];  // alpha, red, green, blue
};

template <class T>
inline Lanes<T> LaneMin(Lanes<T> a, const Lanes<T>& b) {
    for (int i = 0; i < 4; ++i) a.c[i] = b.c[i] < a.c[i] ? b.c[i] : a.c[i];
    return a;
}
template <class T>
inline Lanes<T> LaneMax(Lanes<T> a, const Lanes<T>& b) {
    for (int i = 0; i < 4; ++i) a.c[i] = b.c[i] > a.c[i] ? b.c[i] : a.c[i];
    return a;
}

// One pixel of full 16-bit values: the values are the keys.
struct ScalarFull16 {
    using V = Lanes<uint16_t>;
    static constexpr int kPixels = 1;
    static constexpr int kPixelBytes = 8;
    template <int Kc>
    static constexpr Method kMethod = Method::kLines;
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
    static V LoadKeys(const uint8_t* p) { return LoadInput(p); }
    static void StoreKeys(uint8_t* p, const V& v) { std::memcpy(p, &v, sizeof v); }
    static V Min(const V& a, const V& b) { return LaneMin(a, b); }
    static V Max(const V& a, const V& b) { return LaneMax(a, b); }
    static void Decide(const Rule& r, const uint8_t* in, const V& m, uint8_t* out) {
        uint16_t x[4], o[4];
        std::memcpy(x, in, sizeof x);
        precise::DecidePrecise<precise::Full16>(x, m.c, r.thr, r.alpha, o);
        std::memcpy(out, o, sizeof o);
    }
    // At threshold 0 every filtered channel takes its median: a sample equal
    // to its median is the same bits either way.
    static void Replace(const Rule& r, const uint8_t* in, const V& m, uint8_t* out) {
        V o = m;
        if (!r.alpha) std::memcpy(&o.c[0], in, sizeof(uint16_t));
        std::memcpy(out, &o, sizeof o);
    }
};

// One pixel of float keys (precise::FloatKey).
struct ScalarFloat {
    using V = Lanes<int32_t>;
    static constexpr int kPixels = 1;
    static constexpr int kPixelBytes = 16;
    template <int Kc>
    static constexpr Method kMethod = Method::kLines;
    struct Rule {
        float thr;
        bool alpha;
    };
    static Rule MakeRule(int32_t thr_bits, bool alpha) {
        Rule r{0.0f, alpha};
        std::memcpy(&r.thr, &thr_bits, sizeof r.thr);
        return r;
    }
    static V LoadInput(const uint8_t* p) {
        uint32_t bits[4];
        std::memcpy(bits, p, sizeof bits);
        V v;
        for (int i = 0; i < 4; ++i) v.c[i] = precise::FloatKey(bits[i]);
        return v;
    }
    static V LoadKeys(const uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void StoreKeys(uint8_t* p, const V& v) { std::memcpy(p, &v, sizeof v); }
    static V Min(const V& a, const V& b) { return LaneMin(a, b); }
    static V Max(const V& a, const V& b) { return LaneMax(a, b); }
    static void Decide(const Rule& r, const uint8_t* in, const V& key, uint8_t* out) {
        float x[4], m[4], o[4];
        std::memcpy(x, in, sizeof x);
        for (int i = 0; i < 4; ++i) {
            const uint32_t bits = precise::FloatOfKey(key.c[i]);
            std::memcpy(&m[i], &bits, sizeof bits);
        }
        precise::DecidePrecise<precise::Float32>(x, m, r.thr, r.alpha, o);
        std::memcpy(out, o, sizeof o);
    }
    // A float equal to its median may differ in its bits (-0 and +0), so
    // threshold 0 decides as every other threshold does.
    static void Replace(const Rule& r, const uint8_t* in, const V& key, uint8_t* out) {
        Decide(r, in, key, out);
    }
};

// One row through the networks of its radius: the window's `window_rows`
// rows (radius + 1 .. 2 radius + 1; fewer at the top and bottom of the
// frame) are rows[0 ..], `centre` the row filtered. Float windows of 3 x 3
// may take other Ops than the wider ones.
template <class Full16Ops, class FloatOps, class Float3Ops = FloatOps>
void Dispatch(bool is_float, int32_t radius, int32_t window_rows, const uint8_t* const* rows,
              const uint8_t* centre, uint8_t* out, int32_t x0, int32_t x1, int32_t thr,
              bool alpha) {
    using small_window::RowsOf;
    if (x0 >= x1) return;
    switch (radius * 2 + (is_float ? 1 : 0)) {
        case 2: RowsOf<Full16Ops, 3>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 3: RowsOf<Float3Ops, 3>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 4: RowsOf<Full16Ops, 5>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 5: RowsOf<FloatOps, 5>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 6: RowsOf<Full16Ops, 7>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 7: RowsOf<FloatOps, 7>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 8: RowsOf<Full16Ops, 9>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 9: RowsOf<FloatOps, 9>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 10: RowsOf<Full16Ops, 11>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        case 11: RowsOf<FloatOps, 11>(window_rows, rows, centre, out, x0, x1, thr, alpha); break;
        default: break;
    }
}

}  // namespace
}  // namespace precise_window
}  // namespace velliq
