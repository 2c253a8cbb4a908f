// The command handlers behind EffectMain.
#pragma once

#include "effect/boundary/vx_effect.h"

namespace velliq {

VxErr About(InData* in, OutData* out);
VxErr GlobalSetup(InData* in, OutData* out);
VxErr GlobalSetdown(InData* in, OutData* out);
VxErr ParamsSetup(InData* in, OutData* out);
VxErr Render(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);
// The full-precision extension (host/vx_precision.h): `extra` is the
// command's record, checked before it is read or written.
VxErr ExtendedFormats(void* extra);
VxErr RenderExtended(InData* in, OutData* out, ParamDef* params[], EffectWorld* output,
                     void* extra);

}  // namespace velliq
