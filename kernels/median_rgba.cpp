// MedianRGBA: the general kernel for 8-bit frames with alpha filtered. It is
// MedianRGB with a fourth ByteHistogram for alpha, counted over the same
// window; alpha is replaced by a test of its own, apart from the colour.
#include <cstring>

#include "kernels/byte_histogram.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

namespace {

class RgbaWindow {
public:
    explicit RgbaWindow(int32_t thr8) : thr8_(thr8) {}

    // Every pixel counts in all four histograms: a transparent pixel's colour
    // takes part in the colour medians like any other.
    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count, ptrdiff_t stride) {
        hist_.Move<kLeave, kEnter>(leaving, entering, count, stride);
    }

    // Colour as in MedianRGB; alpha takes its median when it differs from it
    // by more than thr8, whatever the colour test decided.
    void Produce(const uint8_t* in, uint8_t* out, int32_t n) const {
        uint8_t m[4];
        hist_.Medians(n, m);
        Pixel8 o;
        std::memcpy(&o, in, sizeof o);
        const uint8_t in_alpha = o.alpha;
        if (thr8_ == 0 || ColourDifference(o.red, o.green, o.blue, m[0], m[1], m[2]) > thr8_) {
            o.red = m[0];
            o.green = m[1];
            o.blue = m[2];
        }
        if (ChannelDifference(in_alpha, m[3]) > thr8_) o.alpha = m[3];
        std::memcpy(out, &o, sizeof o);
    }

private:
    ByteWindow<4> hist_;  // red, green, blue, alpha
    int32_t thr8_;
};

}  // namespace

VxErr MedianRGBA(InData* in, OutData*, ParamDef* params[], EffectWorld* output) {
    const FilterFrame f = ReadFrame(in, params, output);
    const int32_t thr8 = Threshold8(f.threshold);
    const int32_t radius = EffectiveRadius(f.radius, f.downsample_x, f.downsample_y);

    RowTables rows(f);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);

    RgbaWindow window(thr8);
    return SerpentineWalk(f, radius, rows.in(), rows.out(), &window);
}

}  // namespace velliq
