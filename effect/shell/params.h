// The three parameters the effect registers after the input layer: one row
// per parameter, walked by parameter setup and read by tools that set them.
#pragma once

#include <cstdint>

#include "effect/boundary/vx_effect.h"
#include "effect/resources/strings.h"

namespace velliq {

enum ParamIndex : int {
    PARAM_INPUT = 0,
    PARAM_RADIUS = 1,
    PARAM_THRESHOLD = 2,
    PARAM_ALPHA = 3,
    PARAM_COUNT = 4,  // the input layer included
};

struct ParamRow {
    int index;
    int32_t kind;
    int name_string;  // string-table index: the name, or the checkbox's side text
    int32_t min;      // valid and slider range
    int32_t max;
    int32_t default_value;
    int16_t precision;
    int16_t display_flags;
};

// Display flag of a fixed slider shown in pixel-value units.
constexpr int16_t kDisplayPixelValue = 2;

inline constexpr ParamRow kParamRows[] = {
    {PARAM_RADIUS, PARAM_KIND_SLIDER, kStrRadius, 0, 255, 1, 0, 0},
    {PARAM_THRESHOLD, PARAM_KIND_FIXED_SLIDER, kStrThreshold, 0, 0x10000, 0, 1, kDisplayPixelValue},
    {PARAM_ALPHA, PARAM_KIND_CHECKBOX, kStrAlphaSide, 0, 1, 0, 0, 0},
};

inline constexpr const ParamRow& kRadiusRow = kParamRows[0];
inline constexpr const ParamRow& kThresholdRow = kParamRows[1];
inline constexpr const ParamRow& kAlphaRow = kParamRows[2];

}  // namespace velliq
