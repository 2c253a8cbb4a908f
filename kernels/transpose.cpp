// PLACEHOLDER
#include "kernels/kernels.h"
namespace velliq {
void TransposePixels(const void*, int32_t, int32_t, int32_t, void*, int32_t) {}
}
