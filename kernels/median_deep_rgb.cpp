// MedianDeepRGB: the thresholded median on 16-bit worlds with alpha passed
// through. Red, green and blue each keep a two-level histogram of the window,
// which slides over the image in serpentine order.
#include "kernels/deep_histogram.h"
#include "kernels/kernels.h"

namespace velliq {

VxErr MedianDeepRGB(InData* in, OutData*, ParamDef* params[], EffectWorld* output) {
    const FilterFrame f = ReadFrame(in, params, output);
    const int32_t thr16 = Threshold16(f.threshold);
    const int32_t radius = EffectiveRadius(f.radius, f.downsample_x, f.downsample_y);

    int32_t* const fine[3] = {DeepFineRed, DeepFineGreen, DeepFineBlue};
    return RenderDeep<3>(f, radius, fine, [thr16](const Pixel16& p, const uint16_t (&m)[3]) {
        Pixel16 out;
        out.alpha = p.alpha;
        DecideDeepColour(p, m[0], m[1], m[2], thr16, &out);
        return out;
    });
}

}  // namespace velliq
