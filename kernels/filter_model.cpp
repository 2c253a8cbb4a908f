#include "kernels/filter_model.h"

#include <cmath>

#include "shell/params.h"

namespace velliq {

int32_t EffectiveRadius(int32_t radius, VxRatio x, VxRatio y) {
    const double s = static_cast<double>(x.num) / static_cast<double>(x.den) +
                     static_cast<double>(y.num) / static_cast<double>(y.den);
    double f = radius * (s * 0.5);
    // Downsample factors come from the host: a zero denominator or an extreme
    // factor must not turn into a radius outside int32. Any radius past the
    // image's larger side gives the same windows, so clamping changes nothing.
    if (f != f) f = 0;  // NaN
    if (f > kMaxRadius) f = kMaxRadius;
    if (f < -kMaxRadius) f = -kMaxRadius;
    // floor(f + 0.5), formed the way the host's own rounding does it.
    if (f > 0) return static_cast<int32_t>(f + 0.5);
    const double g = f + 0.5;
    if (g == std::trunc(g)) return static_cast<int32_t>(f);
    return static_cast<int32_t>(f - 0.5);
}

int32_t Threshold8(int32_t raw) {
    const int32_t p = raw * 255;
    return static_cast<int32_t>(static_cast<double>(p) * (1.0 / 65536.0) + 0.5);
}

int32_t Threshold16(int32_t raw) {
    return static_cast<int32_t>(static_cast<double>(raw) * (1.0 / 65536.0) * 32768.0 + 0.5);
}

FilterFrame ReadFrame(const InData* in, ParamDef* params[], const EffectWorld* output) {
    const EffectWorld& input = params[PARAM_INPUT]->u.layer;
    FilterFrame f;
    f.width = output->width;
    f.height = output->height;
    f.in_base = static_cast<uint8_t*>(input.data);
    f.in_row_bytes = input.row_bytes;
    f.out_base = static_cast<uint8_t*>(output->data);
    f.out_row_bytes = output->row_bytes;
    f.radius = params[PARAM_RADIUS]->u.slider.value;
    f.threshold = params[PARAM_THRESHOLD]->u.fixed.value;
    f.downsample_x = in->downsample_x;
    f.downsample_y = in->downsample_y;
    f.effect_ref = in->effect_ref;
    f.cb = in->callbacks;
    return f;
}

int64_t Bytes32(int32_t count, int32_t item_bytes, int32_t extra) {
    const int64_t bytes = static_cast<int64_t>(count < 0 ? 0 : count) * item_bytes + extra;
    return bytes > INT32_MAX ? kSizeTooLarge : (bytes < 0 ? 0 : bytes);
}

void FillRowTable(uint8_t** table, uint8_t* base, int32_t row_bytes, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) table[r] = RowAddress(base, row_bytes, r);
}

}  // namespace velliq
