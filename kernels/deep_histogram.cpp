/*
 * Holds the one definition of the header's extern fine counters, each array 64-byte aligned.
 */
#include "kernels/deep_histogram.h"

namespace velliq {

alignas(64) int32_t DeepFineRed[kDeepFineBins];
alignas(64) int32_t DeepFineGreen[kDeepFineBins];
alignas(64) int32_t DeepFineBlue[kDeepFineBins];
alignas(64) int32_t DeepFineAlpha[kDeepFineBins];

}  // namespace velliq
