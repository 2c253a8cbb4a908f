// The command handlers behind EffectMain.
#pragma once

#include "host/vx_effect.h"

namespace velliq {

VxErr About(InData* in, OutData* out);
VxErr GlobalSetup(InData* in, OutData* out);
VxErr GlobalSetdown(InData* in, OutData* out);
VxErr ParamsSetup(InData* in, OutData* out);
VxErr Render(InData* in, OutData* out, ParamDef* params[], EffectWorld* output);

}  // namespace velliq
