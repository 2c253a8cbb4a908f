// The module's entry point: one switch from a host command to its handler.
// The effect is built without exceptions, so nothing but a result code can
// leave this function.
#include "effect/boundary/vx_effect.h"
#include "effect/boundary/vx_precision.h"
#include "effect/shell/export.h"
#include "effect/shell/handlers.h"

extern "C" VX_EXPORT VxErr EffectMain(int32_t command, InData* in, OutData* out, ParamDef* params[],
                                      EffectWorld* output, void* extra) {
    switch (command) {
        case CMD_ABOUT: return velliq::About(in, out);
        case CMD_GLOBAL_SETUP: return velliq::GlobalSetup(in, out);
        case CMD_GLOBAL_SETDOWN: return velliq::GlobalSetdown(in, out);
        case CMD_PARAMS_SETUP: return velliq::ParamsSetup(in, out);
        case CMD_RENDER: return velliq::Render(in, out, params, output);
        // Only a host of full-precision frames sends these; `extra` is read
        // for them alone.
        case CMD_EXT_FORMATS: return velliq::ExtendedFormats(extra);
        case CMD_EXT_RENDER: return velliq::RenderExtended(in, out, params, output, extra);
        default: return ERR_NONE;
    }
}
