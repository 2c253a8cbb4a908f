// The render handler: asks the host whether the vectorised kernels may run,
// settles the kernels' arguments once, picks one kernel and hands its result
// back unchanged.
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/filter_model.h"
#include "effect/kernels/kernels.h"
#include "effect/kernels/median_full_precision.h"
#include "effect/kernels/plan.h"
#include "effect/shell/handlers.h"
#include "effect/shell/params.h"
#include "effect/shell/suites.h"
#include "effect/boundary/vx_precision.h"

namespace velliq {

namespace {

// The permission byte: non-zero only when the CPU-data suite answers with a
// non-zero byte and a zero result.
uint8_t QueryVectorPermission(InData* in, OutData* out) {
    uint8_t permitted = 0;
    const void* suite = nullptr;
    if (VXFX_AcquireSuite(in, out, VX_CPU_DATA_SUITE_NAME, VX_CPU_DATA_SUITE_VERSION,
                          "Couldn't load suite.", &suite) == ERR_NONE) {
        const VxErr err = static_cast<const VxCpuDataSuite1*>(suite)->vector_units(&permitted);
        VXFX_ReleaseSuite(in, out, VX_CPU_DATA_SUITE_NAME, VX_CPU_DATA_SUITE_VERSION,
                          "Couldn't release suite.");
        if (err != ERR_NONE) permitted = 0;
    }
    return permitted;
}

VxErr CopyInput(InData* in, ParamDef* params[], EffectWorld* output) {
    return in->callbacks->copy_world(in->effect_ref, &params[PARAM_INPUT]->u.layer, output, nullptr,
                                     nullptr);
}

// The one place where the parameters, the worlds and the downsample factors
// become a kernel's arguments and the render's plan: the radius, the
// threshold and the frame's size normalised once (filter_model.h), and the
// kernel, its method and instruction set from the plan's tables (plan.h).
KernelArgs MakeKernelArgs(const InData* in, ParamDef* params[], const EffectWorld* output,
                          uint8_t vector_permission, SampleFormat format, RenderPlan* plan) {
    const EffectWorld& input = params[PARAM_INPUT]->u.layer;
    const int32_t threshold = params[PARAM_THRESHOLD]->u.fixed.value;
    KernelArgs a;
    a.width = output->width;
    a.height = output->height;
    a.in_base = static_cast<uint8_t*>(input.data);
    a.in_row_bytes = input.row_bytes;
    a.out_base = static_cast<uint8_t*>(output->data);
    a.out_row_bytes = output->row_bytes;
    a.radius = WalkRadius(
        EffectiveRadius(params[PARAM_RADIUS]->u.slider.value, in->downsample_x, in->downsample_y),
        a.width, a.height);
    const ChannelThresholds thresholds = ThresholdsOf(threshold);
    a.thr8 = thresholds.thr8;
    a.thr16 = thresholds.thr16;
    a.alpha = params[PARAM_ALPHA]->u.checkbox.value != 0;
    a.vector_permission = vector_permission;
    a.effect_ref = in->effect_ref;
    a.cb = in->callbacks;
    *plan = PlanRender(PlanInputs{format, a.alpha, params[PARAM_RADIUS]->u.slider.value, a.radius,
                                  a.width, a.height, vector_permission != 0, RenderIsa(true)});
    a.method = plan->method;
    a.isa = plan->isa;
    return a;
}

}  // namespace

VxErr Render(InData* in, OutData* out, ParamDef* params[], EffectWorld* output) {
    const uint8_t permitted = QueryVectorPermission(in, out);
    const SampleFormat format = (output->flags & WORLD_FLAG_DEEP) != 0 ? SampleFormat::k16
                                                                       : SampleFormat::k8;
    RenderPlan plan;
    const KernelArgs args = MakeKernelArgs(in, params, output, permitted, format, &plan);
    if (plan.kernel == KernelId::kCopy) return CopyInput(in, params, output);
    switch (plan.kernel) {
        case KernelId::kCopy: break;
        case KernelId::kMedianDeepRGBA: return MedianDeepRGBA(args);
        case KernelId::kMedianRGBAVector: return MedianRGBAVector(args);
        case KernelId::kMedianRGBA: return MedianRGBA(args);
        case KernelId::kMedianDeepRGB: return MedianDeepRGB(args);
        case KernelId::kMedianRadiusOne: return MedianRadiusOne(args);
        case KernelId::kMedianRGBVector: return MedianRGBVector(args);
        case KernelId::kMedianRGB: return MedianRGB(args);
        default: break;  // full-precision kernels: RenderExtended only
    }
    return ERR_NONE;
}

VxErr ExtendedFormats(void* extra) {
    VxExtFormats* record = static_cast<VxExtFormats*>(extra);
    if (record == nullptr || record->magic != VX_EXT_MAGIC || record->size < sizeof *record)
        return ERR_NONE;
    record->formats = VX_EXT_FORMAT_FULL16 | VX_EXT_FORMAT_FLOAT;
    return ERR_NONE;
}

// A full-precision frame: the kernel from the world's format flag, and the
// CPU-data suite asked, as for every other render, whether vector code may
// run. A world of neither format is left to
// the host: the record stays unaccepted.
VxErr RenderExtended(InData* in, OutData* out, ParamDef* params[], EffectWorld* output,
                     void* extra) {
    VxExtRender* record = static_cast<VxExtRender*>(extra);
    if (record == nullptr || record->magic != VX_EXT_MAGIC || record->size < sizeof *record)
        return ERR_NONE;
    const int32_t format = output->flags & WORLD_FLAG_FORMAT_MASK;
    if (format != WORLD_FLAG_FULL16 && format != WORLD_FLAG_FLOAT) return ERR_NONE;
    record->accepted = 1;
    RenderPlan plan;
    KernelArgs args = MakeKernelArgs(
        in, params, output, QueryVectorPermission(in, out),
        format == WORLD_FLAG_FLOAT ? SampleFormat::kFloat : SampleFormat::kFull16, &plan);
    if (plan.kernel == KernelId::kCopy) return CopyInput(in, params, output);
    const PreciseThresholds thresholds = PreciseThresholdsOf(
        params[PARAM_THRESHOLD]->u.fixed.value);
    args.thr_full16 = thresholds.full16;
    args.thr_float = thresholds.value;
    switch (plan.kernel) {
        case KernelId::kMedianFull16RGBA: return MedianFull16RGBA(args);
        case KernelId::kMedianFull16RGB: return MedianFull16RGB(args);
        case KernelId::kMedianFloatRGBA: return MedianFloatRGBA(args);
        case KernelId::kMedianFloatRGB: return MedianFloatRGB(args);
        default: break;
    }
    return ERR_NONE;
}

}  // namespace velliq
