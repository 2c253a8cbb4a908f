// MedianRGBA: the general kernel for 8-bit frames with alpha filtered. It is
// MedianRGB with a fourth ByteHistogram for alpha, counted over the same
// window; alpha is replaced by a test of its own, apart from the colour.
#include "kernels/byte_histogram.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

namespace {

class RgbaWindow {
public:
    explicit RgbaWindow(int32_t thr8) : thr8_(thr8) {
        red_.Clear();
        green_.Clear();
        blue_.Clear();
        alpha_.Clear();
    }

    // Every pixel counts in all four histograms: a transparent pixel's colour
    // takes part in the colour medians like any other.
    void Add(const Pixel8* p) {
        red_.Add(p->red);
        green_.Add(p->green);
        blue_.Add(p->blue);
        alpha_.Add(p->alpha);
    }
    void Remove(const Pixel8* p) {
        red_.Remove(p->red);
        green_.Remove(p->green);
        blue_.Remove(p->blue);
        alpha_.Remove(p->alpha);
    }

    // Colour as in MedianRGB; alpha takes its median when it differs from it
    // by more than thr8, whatever the colour test decided.
    void Produce(const Pixel8* in, Pixel8* out, int32_t n) const {
        const int32_t half = n >> 1;
        const uint8_t m_red = red_.Median(half);
        const uint8_t m_green = green_.Median(half);
        const uint8_t m_blue = blue_.Median(half);
        const uint8_t m_alpha = alpha_.Median(half);
        Pixel8 o = *in;
        if (thr8_ == 0 ||
            ColourDifference(in->red, in->green, in->blue, m_red, m_green, m_blue) > thr8_) {
            o.red = m_red;
            o.green = m_green;
            o.blue = m_blue;
        }
        if (ChannelDifference(in->alpha, m_alpha) > thr8_) o.alpha = m_alpha;
        *out = o;
    }

private:
    ByteHistogram red_;
    ByteHistogram green_;
    ByteHistogram blue_;
    ByteHistogram alpha_;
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
    return SerpentineWalk<Pixel8>(f, radius, rows.in(), rows.out(), &window);
}

}  // namespace velliq
