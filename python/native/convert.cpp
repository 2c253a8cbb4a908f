#include "python/native/convert.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <emmintrin.h>

#include "effect/boundary/vx_effect.h"
#include "effect/kernels/cpu_features.h"
#include "imageio/image_io.h"
#include "python/native/convert_rows.h"
#include "python/native/convert_sse2.h"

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

template <class T>
T In(uint32_t v);
template <>
inline uint8_t In<uint8_t>(uint32_t v) {
    return static_cast<uint8_t>(v);
}
template <>
inline uint16_t In<uint16_t>(uint32_t v) {
    return static_cast<uint16_t>(io::RescaleSample(v, 65535, 32768));
}

// One sample back: the original where the effect kept the value it was given
// (which is In(original): worked out again rather than read back from the
// frame the effect was given, one pass over memory fewer).
template <class T>
T Out(T rendered, T original);
template <>
inline uint8_t Out<uint8_t>(uint8_t rendered, uint8_t) {
    return rendered;
}
template <>
inline uint16_t Out<uint16_t>(uint16_t rendered, uint16_t original) {
    return static_cast<uint16_t>(
        io::RestoredSample(original, In<uint16_t>(original), rendered, 32768, 65535));
}

template <class T>
constexpr uint32_t kOpaque = sizeof(T) == 1 ? 255u : 32768u;

// Whether the image's pixels lie packed, channel after channel: the common
// case, for which the loops below get their strides as constants.
template <class T, int C>
bool Packed(const ImageLayout& l) {
    // A gray image's channel stride is never used (0 for a 2-D array).
    return (C == 1 || l.channel_stride == int64_t(sizeof(T))) &&
           l.column_stride == int64_t(C * sizeof(T));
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
// byte shuffle (SSSE3, where the processor has it: convert_ssse3.cpp) over
// four pixels at once.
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

using rows::Chain;
using rows::Forms;
using namespace rows;  // the SSE2 steps of convert_sse2.h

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

// Packed 16-bit gray, eight pixels at a time: each sample spread into a
// pixel of R = G = B with alpha 32768, and back from R.
int64_t Gray16ToFrame(const uint8_t* p, uint8_t* f, int64_t width) {
    const __m128i opaque = _mm_set1_epi16(-32768);
    int64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i v = In16(Load(p + 2 * x));
        const __m128i av_lo = _mm_unpacklo_epi16(opaque, v), vv_lo = _mm_unpacklo_epi16(v, v);
        const __m128i av_hi = _mm_unpackhi_epi16(opaque, v), vv_hi = _mm_unpackhi_epi16(v, v);
        Put(f + 8 * x, _mm_unpacklo_epi32(av_lo, vv_lo));
        Put(f + 8 * x + 16, _mm_unpackhi_epi32(av_lo, vv_lo));
        Put(f + 8 * x + 32, _mm_unpacklo_epi32(av_hi, vv_hi));
        Put(f + 8 * x + 48, _mm_unpackhi_epi32(av_hi, vv_hi));
    }
    return x;
}

// Packed 16-bit gray + alpha, four pixels at a time: G, A -> A, G, G, G.
int64_t GrayAlpha16ToFrame(const uint8_t* p, uint8_t* f, int64_t width) {
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i ga = In16(Load(p + 4 * x));
        const __m128i ag = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ga, 0xB1), 0xB1);
        const __m128i gg = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ga, 0xA0), 0xA0);
        Put(f + 8 * x, _mm_unpacklo_epi32(ag, gg));
        Put(f + 8 * x + 16, _mm_unpackhi_epi32(ag, gg));
    }
    return x;
}

// The forms a conversion runs through, widest first: each takes the row
// from where the one before stopped, and returns the pixels it did.
template <class F, class Step>
int64_t ThroughForms(const Chain& chain, F Forms::*which, const Step& step) {
    int64_t x = 0;
    for (int i = 0; i < chain.count; ++i)
        if (const F form = chain.forms[i]->*which) x += step(form, x);
    return x;
}

void RgbToFrame(const Chain& chain, const uint8_t* p, uint8_t* f, int64_t width) {
    const int64_t x = ThroughForms(chain, &Forms::rgb8_in, [&](rows::InRow form, int64_t done) {
        return form(p + 3 * done, f + 4 * done, width - done);
    });
    RowToFrame<uint8_t, 3>(p + 3 * x, 3, 1, f + 4 * x, width - x);
}

void FrameToRgb(const Chain& chain, const uint8_t* f, uint8_t* q, int64_t width) {
    int64_t x = ThroughForms(chain, &Forms::rgb8_out, [&](rows::OutRow8 form, int64_t done) {
        return form(f + 4 * done, q + 3 * done, width - done);
    });
    for (; x < width; ++x) std::memcpy(q + 3 * x, f + 4 * x + 1, 3);
}

// Packed 16-bit image pixels of C channels into frame pixels, through the
// forms: the pixels done.
template <int C>
int64_t DeepToFrame(const Chain& chain, const uint8_t* p, uint8_t* f, int64_t width) {
    constexpr rows::InRow Forms::*kWhich = C == 4   ? &Forms::rgba16_in
                                           : C == 3 ? &Forms::rgb16_in
                                           : C == 2 ? &Forms::gray_alpha16_in
                                                    : &Forms::gray16_in;
    return ThroughForms(chain, kWhich, [&](rows::InRow form, int64_t done) {
        return form(p + 2 * C * done, f + 8 * done, width - done);
    });
}

// And back: rendered frame pixels r with the originals p into q.
template <int C>
int64_t DeepToImage(const Chain& chain, const uint8_t* r, const uint8_t* p, uint8_t* q,
                    int64_t width) {
    constexpr rows::OutRow16 Forms::*kWhich = C == 4   ? &Forms::rgba16_out
                                              : C == 3 ? &Forms::rgb16_out
                                              : C == 2 ? &Forms::gray_alpha16_out
                                                       : &Forms::gray16_out;
    return ThroughForms(chain, kWhich, [&](rows::OutRow16 form, int64_t done) {
        return form(r + 8 * done, p + 2 * C * done, q + 2 * C * done, width - done);
    });
}

template <class T, int C>
void ToFrame(const Chain& chain, const uint8_t* image, const ImageLayout& l, uint8_t* frame,
             int threads) {
    const bool packed = Packed<T, C>(l);
    if (packed && sizeof(T) == 1 && C >= 3) {
        ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
            for (int64_t y = first; y < last; ++y) {
                const uint8_t* p = image + y * l.row_stride;
                uint8_t* f = frame + y * l.width * 4;
                if (C == 4)
                    RgbaToFrame(p, f, l.width);
                else
                    RgbToFrame(chain, p, f, l.width);
            }
        });
        return;
    }
    ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
        for (int64_t y = first; y < last; ++y) {
            const uint8_t* p = image + y * l.row_stride;
            T* f = reinterpret_cast<T*>(frame + y * l.width * 4 * int64_t(sizeof(T)));
            // Pixels done by the vector forms.
            const int64_t x = packed && sizeof(T) == 2
                                  ? DeepToFrame<C>(chain, p, reinterpret_cast<uint8_t*>(f), l.width)
                                  : 0;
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
inline void RowToImage(const T* r, const uint8_t* p, int64_t column, int64_t channel, uint8_t* q,
                       int64_t out_column, int64_t out_channel, int64_t width) {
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
void ToImage(const Chain& chain, const uint8_t* rendered, const uint8_t* image,
             const ImageLayout& l, uint8_t* out, const ImageLayout& o, int threads) {
    const bool packed = Packed<T, C>(l) && Packed<T, C>(o);
    if (Packed<T, C>(o) && sizeof(T) == 1 && C >= 3) {  // 8-bit samples need no original
        ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
            for (int64_t y = first; y < last; ++y) {
                const uint8_t* f = rendered + y * l.width * 4;
                uint8_t* q = out + y * o.row_stride;
                if (C == 4)
                    FrameToRgba(f, q, l.width);
                else
                    FrameToRgb(chain, f, q, l.width);
            }
        });
        return;
    }
    ForRows(l.height, l.width * C, threads, [&](int64_t first, int64_t last) {
        for (int64_t y = first; y < last; ++y) {
            const T* r = reinterpret_cast<const T*>(rendered) + y * l.width * 4;
            const uint8_t* p = image + y * l.row_stride;
            uint8_t* q = out + y * o.row_stride;
            // Pixels done by the vector forms.
            const int64_t x = packed && sizeof(T) == 2
                                  ? DeepToImage<C>(chain, reinterpret_cast<const uint8_t*>(r), p, q,
                                                   l.width)
                                  : 0;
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
void ToFrameAny(const Chain& chain, const uint8_t* image, const ImageLayout& l, uint8_t* frame,
                int threads) {
    switch (l.channels) {
        case 1: ToFrame<T, 1>(chain, image, l, frame, threads); break;
        case 2: ToFrame<T, 2>(chain, image, l, frame, threads); break;
        case 3: ToFrame<T, 3>(chain, image, l, frame, threads); break;
        default: ToFrame<T, 4>(chain, image, l, frame, threads); break;
    }
}

template <class T>
void ToImageAny(const Chain& chain, const uint8_t* rendered, const uint8_t* image,
                const ImageLayout& l, uint8_t* out, const ImageLayout& o, int threads) {
    switch (l.channels) {
        case 1: ToImage<T, 1>(chain, rendered, image, l, out, o, threads); break;
        case 2: ToImage<T, 2>(chain, rendered, image, l, out, o, threads); break;
        case 3: ToImage<T, 3>(chain, rendered, image, l, out, o, threads); break;
        default: ToImage<T, 4>(chain, rendered, image, l, out, o, threads); break;
    }
}

template <class T>
void CopySamples(const uint8_t* from, const ImageLayout& f, uint8_t* to, const ImageLayout& t,
                 int threads) {
    const int64_t row_bytes = f.width * f.channels * int64_t(sizeof(T));
    const bool rows_whole = (f.channels == 1 || (f.channel_stride == int64_t(sizeof(T)) &&
                                                 t.channel_stride == int64_t(sizeof(T)))) &&
                            f.column_stride == f.channels * int64_t(sizeof(T)) &&
                            t.column_stride == t.channels * int64_t(sizeof(T));
    ForRows(f.height, f.width * f.channels, threads, [&](int64_t first, int64_t last) {
        for (int64_t y = first; y < last; ++y) {
            const uint8_t* p = from + y * f.row_stride;
            uint8_t* q = to + y * t.row_stride;
            if (rows_whole) {
                std::memcpy(q, p, static_cast<size_t>(row_bytes));
                continue;
            }
            for (int64_t x = 0; x < f.width; ++x)
                for (int64_t c = 0; c < f.channels; ++c)
                    Store<T>(q + x * t.column_stride + c * t.channel_stride,
                             Sample<T>(p + x * f.column_stride + c * f.channel_stride));
        }
    });
}

}  // namespace

ImageLayout PackedLayout(const ImageLayout& l) {
    ImageLayout p = l;
    p.channel_stride = l.deep ? 2 : 1;
    p.column_stride = l.channels * p.channel_stride;
    p.row_stride = l.width * p.column_stride;
    return p;
}

void CopyImage(const uint8_t* from, const ImageLayout& from_layout, uint8_t* to,
               const ImageLayout& to_layout, int threads) {
    if (from_layout.deep)
        CopySamples<uint16_t>(from, from_layout, to, to_layout, threads);
    else
        CopySamples<uint8_t>(from, from_layout, to, to_layout, threads);
}

void ImageToFrame(const uint8_t* image, const ImageLayout& layout, uint8_t* frame, int threads) {
    rows::ImageToFrameWith(rows::ProcessorChain(), image, layout, frame, threads);
}

void FrameToImage(const uint8_t* rendered, const uint8_t* image, const ImageLayout& layout,
                  uint8_t* out, const ImageLayout& out_layout, int threads) {
    rows::FrameToImageWith(rows::ProcessorChain(), rendered, image, layout, out, out_layout,
                           threads);
}

namespace rows {

const Forms kSse2Forms = [] {
    Forms f;
    f.rgba16_in = Rgba16ToFrame;
    f.gray16_in = Gray16ToFrame;
    f.gray_alpha16_in = GrayAlpha16ToFrame;
    f.rgba16_out = FrameToRgba16;
    return f;
}();

const Chain& ProcessorChain() {
    static const Chain chain = [] {
        Chain c;
        if (ProcessorHasAvx2()) c.forms[c.count++] = &kAvx2Forms;
        if (ProcessorHasSsse3()) c.forms[c.count++] = &kSsse3Forms;
        c.forms[c.count++] = &kSse2Forms;
        return c;
    }();
    return chain;
}

void ImageToFrameWith(const Chain& chain, const uint8_t* image, const ImageLayout& layout,
                      uint8_t* frame, int threads) {
    if (layout.deep)
        ToFrameAny<uint16_t>(chain, image, layout, frame, threads);
    else
        ToFrameAny<uint8_t>(chain, image, layout, frame, threads);
}

void FrameToImageWith(const Chain& chain, const uint8_t* rendered, const uint8_t* image,
                      const ImageLayout& layout, uint8_t* out, const ImageLayout& out_layout,
                      int threads) {
    if (layout.deep)
        ToImageAny<uint16_t>(chain, rendered, image, layout, out, out_layout, threads);
    else
        ToImageAny<uint8_t>(chain, rendered, image, layout, out, out_layout, threads);
}

}  // namespace rows

}  // namespace velliq::python
