// MedianRGB: the general kernel for 8-bit frames with alpha passed through.
// One ByteHistogram per colour channel follows the window along the
// serpentine walk; each pixel reads its three medians from them.
#include <cstring>

#include "kernels/byte_histogram.h"
#include "kernels/filter_model.h"
#include "kernels/kernels.h"

namespace velliq {

namespace {

class RgbWindow {
public:
    explicit RgbWindow(int32_t thr8) : thr8_(thr8) {}

    template <bool kLeave, bool kEnter>
    VELLIQ_ALWAYS_INLINE void Move(const uint8_t* leaving, const uint8_t* entering, int32_t count, ptrdiff_t stride) {
        hist_.Move<kLeave, kEnter>(leaving, entering, count, stride);
    }

    // Colour: the medians when the largest colour difference exceeds thr8
    // (always at thr8 = 0, where no difference is needed); alpha: the input's.
    void Produce(const uint8_t* in, uint8_t* out, int32_t n) const {
        uint8_t m[3];
        hist_.Medians(n, m);
        Pixel8 o;
        std::memcpy(&o, in, sizeof o);
        if (thr8_ == 0 || ColourDifference(o.red, o.green, o.blue, m[0], m[1], m[2]) > thr8_) {
            o.red = m[0];
            o.green = m[1];
            o.blue = m[2];
        }
        std::memcpy(out, &o, sizeof o);
    }

private:
    ByteWindow<3> hist_;  // red, green, blue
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
    return SerpentineWalk(f, radius, rows.in(), rows.out(), &window);
}

}  // namespace velliq
