// MedianRGB: the general kernel for 8-bit frames with alpha passed through.
// One ByteHistogram per colour channel follows the window along the
// serpentine walk; each pixel reads its three medians from them.
#include "kernels/byte_histogram.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

namespace {

class RgbWindow {
public:
    explicit RgbWindow(int32_t thr8) : thr8_(thr8) {
        red_.Clear();
        green_.Clear();
        blue_.Clear();
    }

    void Add(const Pixel8* p) {
        red_.Add(p->red);
        green_.Add(p->green);
        blue_.Add(p->blue);
    }
    void Remove(const Pixel8* p) {
        red_.Remove(p->red);
        green_.Remove(p->green);
        blue_.Remove(p->blue);
    }

    // Colour: the medians when the largest colour difference exceeds thr8
    // (always at thr8 = 0, where no difference is needed); alpha: the input's.
    void Produce(const Pixel8* in, Pixel8* out, int32_t n) const {
        const int32_t half = n >> 1;
        const uint8_t m_red = red_.Median(half);
        const uint8_t m_green = green_.Median(half);
        const uint8_t m_blue = blue_.Median(half);
        Pixel8 o = *in;
        if (thr8_ == 0 ||
            ColourDifference(in->red, in->green, in->blue, m_red, m_green, m_blue) > thr8_) {
            o.red = m_red;
            o.green = m_green;
            o.blue = m_blue;
        }
        *out = o;
    }

private:
    ByteHistogram red_;
    ByteHistogram green_;
    ByteHistogram blue_;
    int32_t thr8_;
};

}  // namespace

VxErr MedianRGB(InData* in, OutData*, ParamDef* params[], EffectWorld* output) {
    const FilterFrame f = ReadFrame(in, params, output);
    const int32_t thr8 = Threshold8(f.threshold);
    const int32_t radius = EffectiveRadius(f.radius, f.downsample_x, f.downsample_y);

    RowTables rows(f);
    if (!rows.granted()) return ERR_OUT_OF_MEMORY;
    rows.Fill(f);

    RgbWindow window(thr8);
    return SerpentineWalk<Pixel8>(f, radius, rows.in(), rows.out(), &window);
}

}  // namespace velliq
