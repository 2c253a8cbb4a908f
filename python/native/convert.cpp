#include "python/native/convert.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "host/vx_effect.h"
#include "tools/imageio/image_io.h"

namespace velliq::python {

namespace {

// Rows split into at most `threads` runs, each on its own thread; the caller's
// thread takes the first. Below this many samples one thread is faster.
constexpr int64_t kSamplesPerThread = 1 << 18;

template <class Body>
void ForRows(int64_t height, int64_t row_samples, int threads, const Body& body) {
    int64_t runs = std::min<int64_t>(threads, (height * row_samples) / kSamplesPerThread);
    runs = std::max<int64_t>(1, std::min<int64_t>(runs, height));
    if (runs == 1) {
        body(0, height);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(runs - 1));
    for (int64_t i = 1; i < runs; ++i)
        pool.emplace_back([&, i] { body(height * i / runs, height * (i + 1) / runs); });
    body(0, height / runs);
    for (auto& t : pool) t.join();
}

template <class T>
inline T Sample(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T> T In(uint32_t v);
template <> inline uint8_t In<uint8_t>(uint32_t v) { return static_cast<uint8_t>(v); }
template <> inline uint16_t In<uint16_t>(uint32_t v) {
    return static_cast<uint16_t>(io::RescaleSample(v, 65535, 32768));
}

// One sample back: the original where the effect kept the value it was given
// (which is In(original): worked out again rather than read back from the
// frame the effect was given, one pass over memory fewer).
template <class T> T Out(T rendered, T original);
template <> inline uint8_t Out<uint8_t>(uint8_t rendered, uint8_t) { return rendered; }
template <> inline uint16_t Out<uint16_t>(uint16_t rendered, uint16_t original) {
    return static_cast<uint16_t>(
        io::RestoredSample(original, In<uint16_t>(original), rendered, 32768, 65535));
}

template <class T> constexpr uint32_t kOpaque = sizeof(T) == 1 ? 255u : 32768u;

// Whether the image's pixels lie packed, channel after channel: the common
// case, for which the loops below get their strides as constants.
template <class T, int C>
bool Packed(const ImageLayout& l) {
    return l.channel_stride == int64_t(sizeof(T)) && l.column_stride == int64_t(C * sizeof(T));
}

// One row into frame pixels; `column` and `channel` are byte strides.
template <class T, int C>
inline void RowToFrame(const uint8_t* p, int64_t column, int64_t channel, T* f, int64_t width) {
    for (int64_t x = 0; x < width; ++x, p += column, f += 4) {
        const T s0 = In<T>(Sample<T>(p));
        if (C <= 2) {
            f[1] = f[2] = f[3] = s0;
            f[0] = C == 2 ? In<T>(Sample<T>(p + channel)) : T(kOpaque<T>);
        } else {
            f[1] = s0;
            f[2] = In<T>(Sample<T>(p + channel));
            f[3] = In<T>(Sample<T>(p + 2 * channel));
            f[0] = C == 4 ? In<T>(Sample<T>(p + 3 * channel)) : T(kOpaque<T>);
        }
    }
}

// Packed 8-bit RGBA and RGB rows, the most common images, move whole pixels:
// RGBA <-> ARGB is a rotation of each pixel's 32-bit word, and RGB <-> ARGB a
// byte shuffle (SSSE3, where the processor has it) over four pixels at once.
// Five times faster than the loops above on a 3840 x 2160 frame.
inline uint32_t Word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void RgbaToFrame(const uint8_t* p, uint8_t* f, int64_t width) {
    for (int64_t x = 0; x < width; ++x) {
        const uint32_t v = Word(p + 4 * x);  // little-endian: R, G, B, A from the low byte
        const uint32_t argb = (v << 8) | (v >> 24);
        std::memcpy(f + 4 * x, &argb, 4);
    }
}

void FrameToRgba(const uint8_t* f, uint8_t* q, int64_t width) {
    for (int64_t x = 0; x < width; ++x) {
        const uint32_t v = Word(f + 4 * x);
        const uint32_t rgba = (v >> 8) | (v << 24);
        std::memcpy(q + 4 * x, &rgba, 4);
    }
}

bool HasSsse3() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
#else
    return false;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) int64_t RgbToFrameSsse3(const uint8_t* p, uint8_t* f,
                                                          int64_t width) {
    const __m128i shuffle = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i opaque = _mm_set1_epi32(0xFF);
    int64_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {  // reads 16 bytes, uses 12
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f + 4 * x),
                         _mm_or_si128(_mm_shuffle_epi8(rgb, shuffle), opaque));
    }
    return x;
}

__attribute__((target("ssse3"))) int64_t FrameToRgbSsse3(const uint8_t* f, uint8_t* q,
                                                          int64_t width) {
    const __m128i shuffle =
        _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    int64_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4) {  // writes 16 bytes, the last 4 rewritten next
        const __m128i argb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 3 * x), _mm_shuffle_epi8(argb, shuffle));
    }
    return x;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// 16-bit samples eight at a time (SSE2). In(v) = (v * 32768 + 32767) / 65535
// is (v + 1) >> 1 for every v, the rounding average with 0. A replaced
// sample f <= 32768 goes back as (f * 65535 + 16384) / 32768, which is 2f,
// less 1 where f > 16384 (2 * 32768 wraps to 0, and 0 - 1 is 65535).
// Both checked against the scalar rule for every value by the tests.
inline __m128i In16(__m128i v) { return _mm_avg_epu16(v, _mm_setzero_si128()); }

inline __m128i Out16(__m128i rendered, __m128i original) {
    const __m128i kept = _mm_cmpeq_epi16(rendered, In16(original));
    // min(rendered, 32768), then the way back
    const __m128i f = _mm_sub_epi16(rendered, _mm_subs_epu16(rendered, _mm_set1_epi16(-32768)));
    const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(f, _mm_set1_epi16(16384)), _mm_setzero_si128());
    const __m128i back = _mm_add_epi16(_mm_add_epi16(f, f), _mm_xor_si128(low, _mm_set1_epi16(-1)));
    return _mm_or_si128(_mm_and_si128(kept, original), _mm_andnot_si128(kept, back));
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Put(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Packed 16-bit RGBA, two pixels at a time: R, G, B, A <-> A, R, G, B is a
// rotation of each pixel's 64-bit word. Returns the pixels done.
int64_t Rgba16ToFrame(const uint8_t* p, uint8_t* f, int64_t width) {
    int64_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i v = Load(p + 8 * x);
        Put(f + 8 * x, In16(_mm_or_si128(_mm_slli_epi64(v, 16), _mm_srli_epi64(v, 48))));
    }
    return x;
}

// `q` may be `p` itself: each pixel's original is read before it is written.
int64_t FrameToRgba16(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width) {
    int64_t x = 0;
    for (; x + 2 <= width; x += 2) {
        const __m128i v = Load(r + 8 * x);
        const __m128i rendered = _mm_or_si128(_mm_srli_epi64(v, 16), _mm_slli_epi64(v, 48));
        Put(q + 8 * x, Out16(rendered, Load(p + 8 * x)));
    }
    return x;
}

// Packed 16-bit RGB, two pixels at a time (SSSE3's byte shuffle): 12 bytes
// of samples spread into two frame pixels, alpha 32768 added, and back.
__attribute__((target("ssse3"))) inline __m128i Rgb16Spread(const uint8_t* p) {
    const __m128i spread = _mm_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11);
    return _mm_shuffle_epi8(Load(p), spread);
}

__attribute__((target("ssse3"))) int64_t Rgb16ToFrameSsse3(const uint8_t* p, uint8_t* f,
                                                            int64_t width) {
    const __m128i opaque = _mm_setr_epi16(-32768, 0, 0, 0, -32768, 0, 0, 0);
    int64_t x = 0;
    for (; 6 * x + 16 <= 6 * width; x += 2)  // reads 16 bytes, uses 12
        Put(f + 8 * x, _mm_or_si128(In16(Rgb16Spread(p + 6 * x)), opaque));
    return x;
}

// Writes exactly 12 bytes a step, so that `q` may be `p` itself.
__attribute__((target("ssse3"))) int64_t FrameToRgb16Ssse3(const uint8_t* r, const uint8_t* p,
                                                            uint8_t* q, int64_t width) {
    const __m128i gather = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1);
    int64_t x = 0;
    for (; 6 * x + 16 <= 6 * width; x += 2) {
        const __m128i out = _mm_shuffle_epi8(Out16(Load(r + 8 * x), Rgb16Spread(p + 6 * x)), gather);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 6 * x), out);
        const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
        std::memcpy(q + 6 * x + 8, &tail, 4);
    }
    return x;
}
#endif

void RgbToFrame(const uint8_t* p, uint8_t* f, int64_t width) {
    int64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (HasSsse3()) x = RgbToFrameSsse3(p, f, width);
#endif
    RowToFrame<uint8_t, 3>(p + 3 * x, 3, 1, f + 4 * x, width - x);
}

void FrameToRgb(const uint8_t* f, uint8_t* q, int64_t width) {
    int64_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (HasSsse3()) x = FrameToRgbSsse3(f, q, width);
#endif
    for (; x < width; ++x) std::memcpy(q + 3 * x, f + 4 * x + 1, 3);
}

template <class T, int C>
void ToFrame(const uint8_t* image, const ImageLayout& l, uint8_t* frame, int threads) {
    const bool packed = Packed<T, C>(l);
    if (packed && sizeof(T) == 1 && C >= 3) {
        ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
            for (int64_t y = first; y < last; ++y) {
                const uint8_t* p = image + y * l.row_stride;
                uint8_t* f = frame + y * l.width * 4;
                if (C == 4)
                    RgbaToFrame(p, f, l.width);
                else
                    RgbToFrame(p, f, l.width);
            }
        });
        return;
    }
    ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
        for (int64_t y = first; y < last; ++y) {
            const uint8_t* p = image + y * l.row_stride;
            T* f = reinterpret_cast<T*>(frame + y * l.width * 4 * int64_t(sizeof(T)));
            int64_t x = 0;  // pixels done four or eight samples at a time
#if defined(__x86_64__) || defined(__i386__)
            if (packed && sizeof(T) == 2 && C == 4)
                x = Rgba16ToFrame(p, reinterpret_cast<uint8_t*>(f), l.width);
            else if (packed && sizeof(T) == 2 && C == 3 && HasSsse3())
                x = Rgb16ToFrameSsse3(p, reinterpret_cast<uint8_t*>(f), l.width);
#endif
            if (packed)
                RowToFrame<T, C>(p + x * C * sizeof(T), C * sizeof(T), sizeof(T), f + 4 * x,
                                 l.width - x);
            else
                RowToFrame<T, C>(p, l.column_stride, l.channel_stride, f, l.width);
        }
    });
}

// One row of frame pixels back into image samples; strides in bytes.
template <class T, int C>
inline void RowToImage(const T* r, const uint8_t* p, int64_t column, int64_t channel,
                       uint8_t* q, int64_t out_column, int64_t out_channel, int64_t width) {
    // Frame channel of each image channel: gray from red, then alpha; RGB(A).
    constexpr int kFrom[4] = {1, C <= 2 ? 0 : 2, 3, 0};
    for (int64_t x = 0; x < width; ++x, r += 4, p += column, q += out_column) {
        for (int c = 0; c < C; ++c) {
            const int k = kFrom[c];
            Store<T>(q + c * out_channel, Out<T>(r[k], Sample<T>(p + c * channel)));
        }
    }
}

template <class T, int C>
void ToImage(const uint8_t* rendered, const uint8_t* image, const ImageLayout& l, uint8_t* out,
             const ImageLayout& o, int threads) {
    const bool packed = Packed<T, C>(l) && Packed<T, C>(o);
    if (Packed<T, C>(o) && sizeof(T) == 1 && C >= 3) {  // 8-bit samples need no original
        ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
            for (int64_t y = first; y < last; ++y) {
                const uint8_t* f = rendered + y * l.width * 4;
                uint8_t* q = out + y * o.row_stride;
                if (C == 4)
                    FrameToRgba(f, q, l.width);
                else
                    FrameToRgb(f, q, l.width);
            }
        });
        return;
    }
    ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
        for (int64_t y = first; y < last; ++y) {
            const T* r = reinterpret_cast<const T*>(rendered) + y * l.width * 4;
            const uint8_t* p = image + y * l.row_stride;
            uint8_t* q = out + y * o.row_stride;
            int64_t x = 0;  // pixels done eight samples at a time
#if defined(__x86_64__) || defined(__i386__)
            const uint8_t* rb = reinterpret_cast<const uint8_t*>(r);
            if (packed && sizeof(T) == 2 && C == 4)
                x = FrameToRgba16(rb, p, q, l.width);
            else if (packed && sizeof(T) == 2 && C == 3 && HasSsse3())
                x = FrameToRgb16Ssse3(rb, p, q, l.width);
#endif
            const int64_t step = C * sizeof(T);
            if (packed)
                RowToImage<T, C>(r + 4 * x, p + x * step, step, sizeof(T), q + x * step, step,
                                 sizeof(T), l.width - x);
            else
                RowToImage<T, C>(r, p, l.column_stride, l.channel_stride, q, o.column_stride,
                                 o.channel_stride, l.width);
        }
    });
}

template <class T>
void ToFrameAny(const uint8_t* image, const ImageLayout& l, uint8_t* frame, int threads) {
    switch (l.channels) {
        case 1: ToFrame<T, 1>(image, l, frame, threads); break;
        case 2: ToFrame<T, 2>(image, l, frame, threads); break;
        case 3: ToFrame<T, 3>(image, l, frame, threads); break;
        default: ToFrame<T, 4>(image, l, frame, threads); break;
    }
}

template <class T>
void ToImageAny(const uint8_t* rendered, const uint8_t* image, const ImageLayout& l, uint8_t* out,
                const ImageLayout& o, int threads) {
    switch (l.channels) {
        case 1: ToImage<T, 1>(rendered, image, l, out, o, threads); break;
        case 2: ToImage<T, 2>(rendered, image, l, out, o, threads); break;
        case 3: ToImage<T, 3>(rendered, image, l, out, o, threads); break;
        default: ToImage<T, 4>(rendered, image, l, out, o, threads); break;
    }
}

}  // namespace

void ImageToFrame(const uint8_t* image, const ImageLayout& layout, uint8_t* frame, int threads) {
    if (layout.deep)
        ToFrameAny<uint16_t>(image, layout, frame, threads);
    else
        ToFrameAny<uint8_t>(image, layout, frame, threads);
}

void FrameToImage(const uint8_t* rendered, const uint8_t* image, const ImageLayout& layout,
                  uint8_t* out, const ImageLayout& out_layout, int threads) {
    if (layout.deep)
        ToImageAny<uint16_t>(rendered, image, layout, out, out_layout, threads);
    else
        ToImageAny<uint8_t>(rendered, image, layout, out, out_layout, threads);
}

}  // namespace velliq::python
