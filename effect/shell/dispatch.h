// Which kernel renders a frame: the plan's kernel rows (kernels/plan.h),
// for the host-side tools and tests that ask by depth and checkbox.
// Header-only, so that a host-side tool can name the kernel the effect will
// choose for the same inputs.
#pragma once

#include <cstdint>

#include "effect/kernels/plan.h"

namespace velliq {

// `radius` is the parameter as set, not the effective radius.
constexpr KernelId ChooseKernel(bool alpha, int32_t radius, bool deep, bool vector_permitted) {
    return PlanKernel(deep ? SampleFormat::k16 : SampleFormat::k8, alpha, radius, vector_permitted);
}

// The kernel of a full-precision frame: `float_samples` for 32-bit float,
// otherwise full-range 16-bit.
constexpr KernelId ChoosePreciseKernel(bool alpha, int32_t radius, bool float_samples) {
    return PlanKernel(float_samples ? SampleFormat::kFloat : SampleFormat::kFull16, alpha, radius,
                      false);
}

}  // namespace velliq
