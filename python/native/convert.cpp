#include "python/native/convert.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "effect/boundary/vx_effect.h"
#include "imageio/image_io.h"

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

// Back, eight samples at a time: gray from each pixel's R (and alpha from
// its A), gathered by SSSE3's byte shuffle. `q` may be `p` itself.
__attribute__((target("ssse3"))) int64_t FrameToGray16Ssse3(const uint8_t* r, const uint8_t* p,
                                                             uint8_t* q, int64_t width) {
    const __m128i r01 = _mm_setr_epi8(2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r23 = _mm_setr_epi8(-1, -1, -1, -1, 2, 3, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r45 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 10, 11, -1, -1, -1, -1);
    const __m128i r67 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 10, 11);
    int64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i rendered = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x), r01), _mm_shuffle_epi8(Load(r + 8 * x + 16), r23)),
            _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x + 32), r45), _mm_shuffle_epi8(Load(r + 8 * x + 48), r67)));
        Put(q + 2 * x, Out16(rendered, Load(p + 2 * x)));
    }
    return x;
}

__attribute__((target("ssse3"))) int64_t FrameToGrayAlpha16Ssse3(const uint8_t* r, const uint8_t* p,
                                                                  uint8_t* q, int64_t width) {
    const __m128i lo = _mm_setr_epi8(2, 3, 0, 1, 10, 11, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 0, 1, 10, 11, 8, 9);
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i rendered = _mm_or_si128(_mm_shuffle_epi8(Load(r + 8 * x), lo),
                                              _mm_shuffle_epi8(Load(r + 8 * x + 16), hi));
        Put(q + 4 * x, Out16(rendered, Load(p + 4 * x)));
    }
    return x;
}

// The same four pixels at a time (AVX2, where the processor has it): the
// 16-bit conversions cost more than the render's memory traffic at small
// radii, and this halves their instructions.
bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#define VELLIQ_AVX2 __attribute__((target("avx2")))

VELLIQ_AVX2 inline __m256i In16x(__m256i v) { return _mm256_avg_epu16(v, _mm256_setzero_si256()); }

// Out16, 16 samples: min(rendered, 32768) is f; the way back is 2f, less 1
// where f > 16384; a kept sample is the original.
VELLIQ_AVX2 inline __m256i Out16x(__m256i rendered, __m256i original) {
    const __m256i kept = _mm256_cmpeq_epi16(rendered, In16x(original));
    const __m256i f = _mm256_min_epu16(rendered, _mm256_set1_epi16(-32768));
    const __m256i high = _mm256_min_epu16(_mm256_subs_epu16(f, _mm256_set1_epi16(16384)),
                                          _mm256_set1_epi16(1));
    const __m256i back = _mm256_sub_epi16(_mm256_add_epi16(f, f), high);
    return _mm256_blendv_epi8(back, original, kept);
}

VELLIQ_AVX2 inline __m256i Load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VELLIQ_AVX2 inline void Put32(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

VELLIQ_AVX2 int64_t Rgba16ToFrameAvx2(const uint8_t* p, uint8_t* f, int64_t width) {
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i v = Load32(p + 8 * x);
        Put32(f + 8 * x, In16x(_mm256_or_si256(_mm256_slli_epi64(v, 16), _mm256_srli_epi64(v, 48))));
    }
    return x;
}

VELLIQ_AVX2 int64_t FrameToRgba16Avx2(const uint8_t* r, const uint8_t* p, uint8_t* q,
                                      int64_t width) {
    int64_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i v = Load32(r + 8 * x);
        const __m256i rendered = _mm256_or_si256(_mm256_srli_epi64(v, 16), _mm256_slli_epi64(v, 48));
        Put32(q + 8 * x, Out16x(rendered, Load32(p + 8 * x)));
    }
    return x;
}

// 24 bytes of RGB samples (four pixels) spread into four frame pixels: the
// last 12 bytes move to the upper lane, then each lane spreads as Rgb16Spread.
VELLIQ_AVX2 inline __m256i Rgb16Spread4(const uint8_t* p) {
    const __m256i lanes = _mm256_permutevar8x32_epi32(Load32(p), _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
    const __m256i spread = _mm256_setr_epi8(-1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11,
                                            -1, -1, 0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11);
    return _mm256_shuffle_epi8(lanes, spread);
}

VELLIQ_AVX2 int64_t Rgb16ToFrameAvx2(const uint8_t* p, uint8_t* f, int64_t width) {
    const __m256i opaque = _mm256_setr_epi16(-32768, 0, 0, 0, -32768, 0, 0, 0, -32768, 0, 0, 0,
                                             -32768, 0, 0, 0);
    int64_t x = 0;
    for (; 6 * x + 32 <= 6 * width; x += 4)  // reads 32 bytes, uses 24
        Put32(f + 8 * x, _mm256_or_si256(In16x(Rgb16Spread4(p + 6 * x)), opaque));
    return x;
}

// Writes exactly 24 bytes a step, so that `q` may be `p` itself.
VELLIQ_AVX2 int64_t FrameToRgb16Avx2(const uint8_t* r, const uint8_t* p, uint8_t* q,
                                     int64_t width) {
    const __m256i gather = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1,
                                            2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    int64_t x = 0;
    for (; 6 * x + 32 <= 6 * width; x += 4) {
        const __m256i out = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(Out16x(Load32(r + 8 * x), Rgb16Spread4(p + 6 * x)), gather), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 6 * x), _mm256_castsi256_si128(out));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 6 * x + 16), _mm256_extracti128_si256(out, 1));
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
            uint8_t* fb = reinterpret_cast<uint8_t*>(f);
            if (packed && sizeof(T) == 2 && C == 4) {
                if (HasAvx2()) x = Rgba16ToFrameAvx2(p, fb, l.width);
                x += Rgba16ToFrame(p + 8 * x, fb + 8 * x, l.width - x);
            } else if (packed && sizeof(T) == 2 && C == 3 && HasSsse3()) {
                if (HasAvx2()) x = Rgb16ToFrameAvx2(p, fb, l.width);
                x += Rgb16ToFrameSsse3(p + 6 * x, fb + 8 * x, l.width - x);
            } else if (packed && sizeof(T) == 2 && C == 1) {
                x = Gray16ToFrame(p, fb, l.width);
            } else if (packed && sizeof(T) == 2 && C == 2) {
                x = GrayAlpha16ToFrame(p, fb, l.width);
            }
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
            if (packed && sizeof(T) == 2 && C == 4) {
                if (HasAvx2()) x = FrameToRgba16Avx2(rb, p, q, l.width);
                x += FrameToRgba16(rb + 8 * x, p + 8 * x, q + 8 * x, l.width - x);
            } else if (packed && sizeof(T) == 2 && C == 3 && HasSsse3()) {
                if (HasAvx2()) x = FrameToRgb16Avx2(rb, p, q, l.width);
                x += FrameToRgb16Ssse3(rb + 8 * x, p + 6 * x, q + 6 * x, l.width - x);
            } else if (packed && sizeof(T) == 2 && C == 1 && HasSsse3()) {
                x = FrameToGray16Ssse3(rb, p, q, l.width);
            } else if (packed && sizeof(T) == 2 && C == 2 && HasSsse3()) {
                x = FrameToGrayAlpha16Ssse3(rb, p, q, l.width);
            }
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
