// MedianDeepRGBA: the thresholded median on 16-bit worlds with alpha filtered
// too. Alpha keeps a fourth histogram and is decided by its own test, apart
// from the colour: a pixel may take the median colour and keep its alpha, or
// the reverse.
#include "kernels/deep_histogram.h"
#include "kernels/kernels.h"

namespace velliq {

VxErr MedianDeepRGBA(InData* in, OutData*, ParamDef* params[], EffectWorld* output) {
    const FilterFrame f = ReadFrame(in, params, output);
    const int32_t thr16 = Threshold16(f.threshold);
    const int32_t radius = EffectiveRadius(f.radius, f.downsample_x, f.downsample_y);

    int32_t* const fine[4] = {DeepFineRed, DeepFineGreen, DeepFineBlue, DeepFineAlpha};
    return RenderDeep<4>(f, radius, fine, [thr16](const Pixel16& p, const uint16_t (&m)[4]) {
        Pixel16 out;
        DecideDeepColour(p, m[0], m[1], m[2], thr16, &out);
        // Alpha by its own test, at every threshold: a signed difference.
        int32_t d_alpha = static_cast<int32_t>(p.alpha) - static_cast<int32_t>(m[3]);
        if (d_alpha < 0) d_alpha = -d_alpha;
        out.alpha = d_alpha > thr16 ? m[3] : p.alpha;
        return out;
    });
}

}  // namespace velliq
