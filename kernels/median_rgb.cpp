// PLACEHOLDER: replaced by the real kernel before any commit lands.
#include "kernels/kernels.h"

namespace velliq {

VxErr MedianRGB(InData*, OutData*, ParamDef*[], EffectWorld*) { return ERR_BAD_CALLBACK_PARAM; }

}  // namespace velliq
