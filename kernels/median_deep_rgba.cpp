// PLACEHOLDER: replaced by the real kernel before any commit lands.
#include "kernels/kernels.h"

namespace velliq {

VxErr MedianDeepRGBA(InData*, OutData*, ParamDef*[], EffectWorld*) { return ERR_BAD_CALLBACK_PARAM; }

}  // namespace velliq
