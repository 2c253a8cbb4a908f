// What the two vectorised 8-bit kernels share besides TransposePixels: the
// side and size of the transposed copy, the radius they walk with, and the
// search for a median's position sixteen counters at a time.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

// The three handles of a vectorised kernel, in the order they are requested.
enum : int { kInRows, kOutRows, kCopy };

// The copy is square, its side the larger of width and height.
inline int32_t CopySide(int32_t width, int32_t height) { return height >= width ? height : width; }

// 4 * S * S bytes, formed in 64-bit arithmetic. A side of 0 or less has no
// slots. The largest side, 2^31 - 1, needs just under 2^64 bytes, more than
// any request can name: such a size is refused as too large.
inline int64_t CopyBytes(int32_t side) {
    if (side <= 0) return 0;
    const uint64_t s = static_cast<uint64_t>(side);
    const uint64_t bytes = s * s * 4u;  // at most 2^64 - 2^34 + 4: no wrap
    return bytes > static_cast<uint64_t>(INT64_MAX) ? kSizeTooLarge
                                                    : static_cast<int64_t>(bytes);
}

// The effective radius as the window walk uses it. A negative radius (from a
// negative downsample factor) would leave every window empty and send the
// median search past its counters; it is taken as 0, the pixel itself. A
// radius beyond the image covers the whole image either way, and is cut to
// the larger side so that y + R + 1 and x + R + 1 cannot overflow.
inline int32_t WalkRadius(int32_t radius, int32_t width, int32_t height) {
    if (radius < 0) return 0;
    const int32_t side = CopySide(width, height);
    return side > 0 && radius > side ? side : radius;
}

// What both vectorised kernels read once from their arguments.
struct VectorFrame {
    FilterFrame f;
    int32_t thr8;
    int32_t H;
    int32_t W;  // a width of 0 or less has no pixel (and would overflow W - 1)
    int32_t S;
    int32_t R;
};

inline VectorFrame ReadVectorFrame(InData* in, ParamDef* params[], EffectWorld* output) {
    VectorFrame v;
    v.f = ReadFrame(in, params, output);
    v.thr8 = Threshold8(v.f.threshold);
    v.H = v.f.height;
    v.S = CopySide(v.f.width, v.H);
    v.W = v.f.width > 0 ? v.f.width : 0;
    v.R = WalkRadius(EffectiveRadius(v.f.radius, v.f.downsample_x, v.f.downsample_y), v.W, v.H);
    return v;
}

// Requests the input row table, the output row table and the transposed
// copy, all three before any is tested. When all were granted, locks them in
// the kernel's `lock_order`, fills the copy, then the input and the output
// row tables, and returns true; otherwise returns false, and the handles'
// owner disposes the granted ones.
inline bool SetUpVectorHandles(const VectorFrame& v, const int (&lock_order)[3],
                               HostHandles<3>* handles) {
    handles->Request(kInRows, Bytes32(v.H, 8));
    handles->Request(kOutRows, Bytes32(v.H, 8));
    handles->Request(kCopy, CopyBytes(v.S));
    if (!handles->AllGranted()) return false;
    for (int i : lock_order) handles->Lock(i);
    TransposePixels(v.f.in_base, v.f.in_row_bytes, v.f.width, v.H,
                    handles->Memory<uint32_t>(kCopy), v.S);
    FillRowTable(handles->Memory<uint8_t*>(kInRows), v.f.in_base, v.f.in_row_bytes, v.H);
    FillRowTable(handles->Memory<uint8_t*>(kOutRows), v.f.out_base, v.f.out_row_bytes, v.H);
    return true;
}

// Sixteen consecutive counters c[0..15] and the count s of all values below
// them: the index j of the first counter at which s + c[0] + ... + c[j]
// exceeds half, or 16 when none does. The running sums of all sixteen are
// formed at once (four lanes per vector, each vector carrying its last sum
// into the next), compared with half, and the first exceeding lane read
// from the compare mask. `before` receives the count below c[j].
inline int32_t FirstAbove(const int32_t* c, int32_t s, int32_t half, int32_t* before) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i sums[4];
    __m128i carry = _mm_set1_epi32(s);
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(p + i);
        v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
        sums[i] = _mm_add_epi32(v, carry);
        carry = _mm_shuffle_epi32(sums[i], 0xFF);
    }
    const __m128i h = _mm_set1_epi32(half);
    const __m128i above = _mm_packs_epi16(
        _mm_packs_epi32(_mm_cmpgt_epi32(sums[0], h), _mm_cmpgt_epi32(sums[1], h)),
        _mm_packs_epi32(_mm_cmpgt_epi32(sums[2], h), _mm_cmpgt_epi32(sums[3], h)));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(above)) | 0x10000u;
    const int32_t j = __builtin_ctz(mask);
    int32_t inclusive[4 * 4 + 1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(inclusive + 1), sums[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(inclusive + 5), sums[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(inclusive + 9), sums[2]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(inclusive + 13), sums[3]);
    inclusive[0] = s;
    *before = inclusive[j];
    return j;
}

// FirstAbove for counters whose total, like half, fits 16 bits (a window of
// at most 32767 pixels): the same index, the running sums formed eight
// 16-bit lanes at a time. The count below c[j] is not formed.
inline int32_t FirstAboveSmall(const int32_t* c, int32_t s, int32_t half) {
    const __m128i* p = reinterpret_cast<const __m128i*>(c);
    __m128i a = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    __m128i b = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 2));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    b = _mm_add_epi16(b, _mm_shuffle_epi32(_mm_shufflehi_epi16(a, 0xFF), 0xFF));
    // s + sums > half, with half - s >= 0 because the counters before these
    // did not pass half.
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(half - s));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(
                              _mm_packs_epi16(_mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(b, limit)))) |
                          0x10000u;
    return static_cast<int32_t>(__builtin_ctz(mask));
}

}  // namespace velliq
