// Facts the module declares to the host in two places: at global setup and in
// its registration data. Both read them from here so they cannot drift apart.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"

namespace velliq {

// Version 1.0 in the host's packing: major from bit 19, minor in bits 15..18.
constexpr uint32_t kMajorVersion = 1;
constexpr uint32_t kMinorVersion = 0;
constexpr uint32_t kVersionWord = (kMajorVersion << 19) | (kMinorVersion << 15);
static_assert(kVersionWord == 0x80000u, "version 1.0");

// The out flags global setup adds: the effect renders 16-bit worlds.
constexpr uint32_t kGlobalOutFlags = OUT_FLAG_DEEP_COLOR_AWARE;

// The exported entry point, as the registration data names it.
constexpr char kEntryPointName[] = VX_ENTRY_POINT_NAME;

}  // namespace velliq
