// The SSE2 kernel for 8-bit frames with alpha filtered by its own test. Its
// output equals MedianRGBA's bit for bit. Radii that the small windows or the
// column histograms serve go to them (see kernels.h); at every other radius
// it keeps the same four two-level histograms along the same serpentine
// walk. Only the way pixels reach the histograms differs: every segment of a
// step is contiguous in memory and read four pixels per 16-byte load, row
// segments from the input rows and column segments from the transposed copy,
// where each input column is one row.
#include <emmintrin.h>

#include <cstring>

#include "effect/kernels/byte_histogram.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/serpentine.h"
#include "effect/kernels/vector_kernels.h"

namespace velliq {

namespace {

// The order the three handles are locked in (all are requested in, out,
// copy) and the order they are disposed of.
constexpr int kLockOrder[3] = {kInRows, kOutRows, kCopy};
constexpr int kDisposeOrder[3] = {kOutRows, kInRows, kCopy};

// How many steps ahead the copy rows of a column step are fetched.
constexpr int32_t kAhead = 4;

// Asks for the cache lines of `pixels` pixels of the copy from `p` on.
inline void PrefetchSegment(const uint32_t* p, int32_t pixels) {
    const char* first = reinterpret_cast<const char*>(p);
    const char* last = reinterpret_cast<const char*>(p + pixels) - 1;
    for (const char* q = first; q <= last; q += 64) _mm_prefetch(q, _MM_HINT_T0);
    _mm_prefetch(last, _MM_HINT_T0);
}

// The window's four histograms, indexed by the byte's place in the pixel:
// alpha, red, green, blue.
class Window {
public:
    Window() {
        static_assert(sizeof hist_ % 16 == 0, "cleared 16 bytes at a time");
        const __m128i zero = _mm_setzero_si128();
        __m128i* p = reinterpret_cast<__m128i*>(hist_);
        for (size_t i = 0; i < sizeof hist_ / 16; ++i) _mm_store_si128(p + i, zero);
    }

    // Walks a leaving and an entering segment of `length` pixels together:
    // at each position the leaving group (or pixel) goes out first, then the
    // entering one comes in. The side that is not kLeave or not kEnter is
    // absent.
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Step(const uint8_t* leaving, const uint8_t* entering,
                                   int32_t length) {
        Walk<kLeave, kEnter>(leaving, entering, length);
        if (kLeave) n_ -= length;
        if (kEnter) n_ += length;
    }

    // The output pixel: colour replaced together when its largest difference
    // exceeds thr8 (always at thr8 = 0), alpha by its own test.
    void Produce(const uint8_t* in, uint8_t* out, int32_t thr8) const {
        const int32_t half = n_ >> 1;
        const uint8_t m_alpha = hist_[0].Median(half);
        const uint8_t m_red = hist_[1].Median(half);
        const uint8_t m_green = hist_[2].Median(half);
        const uint8_t m_blue = hist_[3].Median(half);
        Pixel8 p;
        std::memcpy(&p, in, sizeof p);
        ReplaceOrKeep<true>(&p, m_red, m_green, m_blue, m_alpha, thr8);
        std::memcpy(out, &p, sizeof p);
    }

private:
    static __m128i Load(const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }

    // The fine counters change pixel by pixel; the coarse changes of up to
    // kChunk pixels are summed in sixteen byte lanes per channel (a lane
    // moves by at most 1 per pixel) and added to the counters once.
    static constexpr int32_t kChunk = 124;

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Walk(const uint8_t* leaving, const uint8_t* entering,
                                   int32_t length) {
        int32_t i = 0;
        while (i < length) {
            const int32_t chunk_end = length - i > kChunk ? i + kChunk : length;
            __m128i d[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                            _mm_setzero_si128()};
            for (; i + 4 <= chunk_end; i += 4) {
                const __m128i o = kLeave ? Load(leaving + 4 * i) : _mm_setzero_si128();
                const __m128i e = kEnter ? Load(entering + 4 * i) : _mm_setzero_si128();
                const uint64_t o_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(o));
                const uint64_t o_hi = static_cast<uint64_t>(
                    _mm_cvtsi128_si64(_mm_unpackhi_epi64(o, o)));
                const uint64_t e_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(e));
                const uint64_t e_hi = static_cast<uint64_t>(
                    _mm_cvtsi128_si64(_mm_unpackhi_epi64(e, e)));
                Count<kLeave, kEnter>(static_cast<uint32_t>(o_lo), static_cast<uint32_t>(e_lo), d);
                Count<kLeave, kEnter>(static_cast<uint32_t>(o_lo >> 32),
                                      static_cast<uint32_t>(e_lo >> 32), d);
                Count<kLeave, kEnter>(static_cast<uint32_t>(o_hi), static_cast<uint32_t>(e_hi), d);
                Count<kLeave, kEnter>(static_cast<uint32_t>(o_hi >> 32),
                                      static_cast<uint32_t>(e_hi >> 32), d);
            }
            for (; i < chunk_end; ++i) {
                uint32_t o = 0, e = 0;
                if (kLeave) std::memcpy(&o, leaving + 4 * i, 4);
                if (kEnter) std::memcpy(&e, entering + 4 * i, 4);
                Count<kLeave, kEnter>(o, e, d);
            }
            for (int c = 0; c < 4; ++c) AddCoarseDeltas(hist_[c].coarse, d[c]);
        }
    }

    // One leaving pixel o out and one entering pixel e in, byte c of each in
    // histogram c.
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Count(uint32_t o, uint32_t e, __m128i (&d)[4]) {
        // Byte c of `runs`: the run of 16 of the entering value in the high
        // nibble, of the leaving value in the low one.
        const uint32_t runs = (e & 0xF0F0F0F0u) | ((o >> 4) & 0x0F0F0F0Fu);
        for (int c = 0; c < 4; ++c) {
            const int s = 8 * c;
            if (kLeave) --hist_[c].fine[(o >> s) & 0xFFu];
            if (kEnter) ++hist_[c].fine[(e >> s) & 0xFFu];
            if (kLeave && kEnter) {
                d[c] = _mm_add_epi8(d[c], LoadDelta(kCoarseDelta.pair[(runs >> s) & 0xFFu]));
            } else if (kEnter) {
                d[c] = _mm_add_epi8(d[c], LoadDelta(kCoarseDelta.one[(e >> (s + 4)) & 0xFu]));
            } else {
                d[c] = _mm_sub_epi8(d[c], LoadDelta(kCoarseDelta.one[(o >> (s + 4)) & 0xFu]));
            }
        }
    }

    alignas(16) ByteHistogram hist_[4];
    int32_t n_ = 0;
};

// Steps of the serpentine walk (see SerpentineWalk). Where this kernel
// differs from the general ones: row segments are read from the input rows,
// but column segments from the transposed copy, where each input column is
// one contiguous run; and since the copy rows of a column step lie a whole
// copy row apart from those of the step before, each pixel first asks for
// those of a step kAhead pixels further along the row's walk.
class TransposedSteps {
public:
    TransposedSteps(uint8_t* const* in_rows, const uint32_t* copy, int32_t W, int32_t H, int32_t R,
                    int32_t thr8)
        : in_rows_(in_rows), copy_(copy), W_(W), H_(H), R_(R), thr8_(thr8) {}

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Rows(int32_t leaving, int32_t entering, int32_t x0, int32_t x1) {
        window_.Step<kLeave, kEnter>(kLeave ? Row(leaving, x0) : nullptr,
                                     kEnter ? Row(entering, x0) : nullptr, x1 - x0 + 1);
    }
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Columns(const WalkRow& row, int32_t leaving, int32_t entering) {
        window_.Step<kLeave, kEnter>(kLeave ? Column(leaving, row.top) : nullptr,
                                     kEnter ? Column(entering, row.top) : nullptr,
                                     row.bottom - row.top + 1);
    }
    template <int kDx>
    VELLIQ_ALWAYS_INLINE void Produce(const WalkRow& row, int32_t x) {
        const int32_t top = row.top, k = row.bottom - row.top + 1;
        const int32_t W = W_, R = R_;
        if (kDx > 0) {
            if (x + kAhead + R < W) Prefetch(x + kAhead + R, top, k);
            if (x + kAhead - R - 1 >= 0 && x + kAhead < W) Prefetch(x + kAhead - R - 1, top, k);
        } else {
            if (x - kAhead - R >= 0) Prefetch(x - kAhead - R, top, k);
            if (x - kAhead + R + 1 < W && x - kAhead >= 0) Prefetch(x - kAhead + R + 1, top, k);
        }
        window_.Produce(row.in + 4 * x, row.out + 4 * x, thr8_);
    }

private:
    const uint8_t* Row(int32_t r, int32_t c) const { return in_rows_[r] + 4 * c; }
    // Input column j, rows top .. bottom, as one contiguous run of the copy.
    const uint8_t* Column(int32_t j, int32_t top) const {
        return reinterpret_cast<const uint8_t*>(copy_ + static_cast<int64_t>(j) * H_ + top);
    }
    void Prefetch(int32_t j, int32_t top, int32_t k) const {
        PrefetchSegment(copy_ + static_cast<int64_t>(j) * H_ + top, k);
    }

    uint8_t* const* in_rows_;
    const uint32_t* copy_;
    int32_t W_, H_, R_, thr8_;
    Window window_;
};

}  // namespace

VxErr MedianRGBAVector(const KernelArgs& args) {
    const VectorFrame v = ReadVectorFrame(args);
    const int32_t thr8 = v.thr8, H = v.H, W = v.W, R = v.R;
    HostHandles<3> handles(v.f.cb, kDisposeOrder);
    VxErr result;
    if (StartVectorKernel(v, kLockOrder, KernelId::kMedianRGBAVector, &handles, &result))
        return result;
    uint8_t** in_rows = handles.Memory<uint8_t*>(kInRows);
    TransposedSteps steps(in_rows, handles.Memory<uint32_t>(kCopy), W, H, R, thr8);
    return SerpentineWalk(args, in_rows, handles.Memory<uint8_t*>(kOutRows), steps);
}

}  // namespace velliq
