// The effect's parameters on the host's side: one struct, the text parser
// of each parameter and the rules that follow from their values. Ranges and
// defaults come from the effect's own parameter rows (effect/shell/params.h),
// so velliq-render, velliq-farm and the Python package take the same values
// with the same words, and none of them can disagree with the effect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effect/boundary/vx_effect.h"

namespace velliq::session {

// The render parameters a host passes with every frame, and how it renders.
struct EffectSettings {
    int32_t radius = 1;
    int32_t threshold = 0;  // raw 16.16
    bool alpha = false;
    VxRatio downsample_x = {1, 1};
    VxRatio downsample_y = {1, 1};
    bool no_vector = false;  // the CPU-data suite answers no
    // Threads per frame, each rendering one band of it. 0: the CPUs this
    // process may use.
    int32_t threads = 0;
    // 16-bit frames through the host's deep world (0..32768), as a
    // compositing host renders them; otherwise they render at their own 16
    // bits (0..65535). Float frames always render as float.
    bool host_precision = false;
};

bool operator==(const EffectSettings& a, const EffectSettings& b);
inline bool operator!=(const EffectSettings& a, const EffectSettings& b) { return !(a == b); }

// The defaults of the effect's parameter rows.
EffectSettings DefaultSettings();

// 1.0 in the effect's 16.16 fixed point.
constexpr int32_t kFixedOne = 65536;
// The most threads a render takes.
constexpr int32_t kMaxThreads = 1024;

// One of the effect's parameters as a command line takes it.
struct ParameterOption {
    const char* name;                 // "radius", "threshold", "alpha", "downsample"
    const char* kind;                 // "integer", "fraction", "flag", "factors"
    int32_t min, max, default_value;  // the effect's row (raw for the threshold)
};
const std::vector<ParameterOption>& ParameterOptions();

// "0 to 255", "0 to 1": the parameters' ranges as the messages and the
// help texts give them.
std::string RadiusRange();
std::string ThresholdRange();

// Each parses one option's text into `settings`: "" on success, otherwise
// the one-line reason, naming the range ("expected an integer from 0 to
// 255, got 'x'").
std::string ParseRadius(const std::string& text, EffectSettings* settings);
std::string ParseThreshold(const std::string& text, EffectSettings* settings);   // a fraction
std::string ParseDownsample(const std::string& text, EffectSettings* settings);  // XN/XD[,YN/YD]
std::string ParseThreads(const std::string& text, EffectSettings* settings);
// By name ("radius", "threshold", "downsample", "threads"); an unknown name
// is refused.
std::string ParseParameter(const std::string& name, const std::string& text,
                           EffectSettings* settings);

// "" when every value lies in the effect's ranges (settings made by a
// caller that checked them itself), otherwise what is out of range.
std::string CheckSettings(const EffectSettings& settings);

// The raw 16.16 threshold as a fraction that parses back to the same value.
std::string ThresholdText(int32_t raw);

// The downsample factors as the parser takes them: "XN/XD,YN/YD".
std::string DownsampleText(const EffectSettings& settings);

// The radius the effect's windows reach at these settings: the radius
// scaled by the mean of the downsample factors, rounded half up; 1 for the
// 3 x 3 kernel the effect picks for radius 1, whatever the downsampling.
int32_t EffectiveRadius(const EffectSettings& settings);

}  // namespace velliq::session
