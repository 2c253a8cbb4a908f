// The render handler: asks the host whether the vectorised kernels may run,
// picks one kernel and hands its result back unchanged.
#include "kernels/kernels.h"
#include "shell/dispatch.h"
#include "shell/handlers.h"
#include "shell/params.h"
#include "shell/suites.h"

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
    return in->callbacks->copy_world(in->effect_ref, &params[PARAM_INPUT]->u.layer, output,
                                     nullptr, nullptr);
}

}  // namespace

VxErr Render(InData* in, OutData* out, ParamDef* params[], EffectWorld* output) {
    const uint8_t permitted = QueryVectorPermission(in, out);
    const KernelId kernel =
        ChooseKernel(params[PARAM_ALPHA]->u.checkbox.value != 0,
                     params[PARAM_RADIUS]->u.slider.value,
                     (output->flags & WORLD_FLAG_DEEP) != 0, permitted != 0);
    switch (kernel) {
        case KernelId::kCopy: return CopyInput(in, params, output);
        case KernelId::kMedianDeepRGBA: return MedianDeepRGBA(in, out, params, output);
        case KernelId::kMedianRGBAVector: return MedianRGBAVector(in, out, params, output);
        case KernelId::kMedianRGBA: return MedianRGBA(in, out, params, output);
        case KernelId::kMedianDeepRGB: return MedianDeepRGB(in, out, params, output);
        case KernelId::kMedianRadiusOne: return MedianRadiusOne(in, out, params, output);
        case KernelId::kMedianRGBVector: return MedianRGBVector(in, out, params, output);
        case KernelId::kMedianRGB: return MedianRGB(in, out, params, output);
    }
    return ERR_NONE;
}

}  // namespace velliq
