// PLACEHOLDER: replaced by the real kernel before any commit lands.
#include "kernels/kernels.h"

namespace velliq {

VxErr MedianRadiusOne(InData*, OutData*, ParamDef*[], EffectWorld*) { return ERR_BAD_CALLBACK_PARAM; }

}  // namespace velliq
namespace velliq {
uint32_t SortThree(uint8_t, uint8_t, uint8_t) { return 0; }
}
