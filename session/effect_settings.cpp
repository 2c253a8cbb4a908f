/*
 * Parses option text into EffectSettings, checks settings that were filled in some other way, and
 * formats values back into text. Radius, threshold and alpha take their limits and defaults from
 * the effect's parameter rows. The Parse functions return an empty string on success and otherwise
 * the message, and they store a value only once its whole text is accepted, so a refused option
 * leaves the settings unchanged.
 */
#include "session/effect_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "effect/kernels/filter_model.h"
#include "effect/shell/params.h"
#include "tools/cli/cli.h"

namespace velliq::session {

namespace {

using cli::Quoted;

// Adapts the long long that cli::ParseInteger writes to int64_t, which is a different type on some
// platforms. On failure *value is not written.
bool ParseInteger(const std::string& s, int64_t min, int64_t max, int64_t* value) {
    long long v;
    if (!cli::ParseInteger(s, min, max, &v)) return false;
    *value = v;
    return true;
}

// One factor "N/D": a downsampled frame is at most full size, so 0 <= N <= D.
bool ParseFactor(const std::string& text, VxRatio* r) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    // Both parts stay 64-bit until they are compared, since a denominator may reach 4294967295.
    // "1/2" is stored as 1 and 2; "3/2" fails the comparison.
    int64_t num, den;
    if (!ParseInteger(text.substr(0, slash), 0, INT32_MAX, &num)) return false;
    if (!ParseInteger(text.substr(slash + 1), 1, UINT32_MAX, &den)) return false;
    if (num > den) return false;
    r->num = static_cast<int32_t>(num);
    r->den = static_cast<uint32_t>(den);
    return true;
}

// The sign is tested before the cast: -1 would become 4294967295 and pass against a denominator of
// that size.
bool FactorInRange(const VxRatio& r) { return r.den > 0 && r.num >= 0 && uint32_t(r.num) <= r.den; }

}  // namespace

// Factors are compared by their parts, so 1/2 and 2/4 are different settings. A field added to the
// struct must be added here as well.
bool operator==(const EffectSettings& a, const EffectSettings& b) {
    return a.radius == b.radius && a.threshold == b.threshold && a.alpha == b.alpha &&
           a.downsample_x.num == b.downsample_x.num && a.downsample_x.den == b.downsample_x.den &&
           a.downsample_y.num == b.downsample_y.num && a.downsample_y.den == b.downsample_y.den &&
           a.no_vector == b.no_vector && a.threads == b.threads &&
           a.host_precision == b.host_precision;
}

// Fields without a row keep the struct's initialisers: factors of 1/1 and 0 threads.
EffectSettings DefaultSettings() {
    EffectSettings s;
    s.radius = kRadiusRow.default_value;
    s.threshold = kThresholdRow.default_value;
    s.alpha = kAlphaRow.default_value != 0;
    return s;
}

// Built on the first call and kept for the life of the process, so callers may hold the reference.
// The downsample factors have no row here; their numbers are written out.
const std::vector<ParameterOption>& ParameterOptions() {
    static const std::vector<ParameterOption> options = {
        {"radius", "integer", kRadiusRow.min, kRadiusRow.max, kRadiusRow.default_value},
        {"threshold", "fraction", kThresholdRow.min, kThresholdRow.max,
         kThresholdRow.default_value},
        {"alpha", "flag", kAlphaRow.min, kAlphaRow.max, kAlphaRow.default_value},
        {"downsample", "factors", 0, 1, 1},
    };
    return options;
}

std::string RadiusRange() {
    return std::to_string(kRadiusRow.min) + " to " + std::to_string(kRadiusRow.max);
}

std::string ThresholdRange() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g to %g", kThresholdRow.min / double(kFixedOne),
                  kThresholdRow.max / double(kFixedOne));
    return buffer;
}

std::string ParseRadius(const std::string& v, EffectSettings* s) {
    int64_t r;
    if (!ParseInteger(v, kRadiusRow.min, kRadiusRow.max, &r))
        return "expected an integer from " + RadiusRange() + ", got " + Quoted(v);
    s->radius = static_cast<int32_t>(r);
    return "";
}

std::string ParseThreshold(const std::string& v, EffectSettings* s) {
    const std::string error = "expected a fraction from " + ThresholdRange() + ", got " + Quoted(v);
    // Admits only the characters of plain decimal numbers, because strtod alone would also take
    // leading blanks, "nan", "inf" and hexadecimal.
    if (v.empty() || std::strspn(v.c_str(), "0123456789.eE+-") != v.size()) return error;
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const double x = std::strtod(v.c_str(), &end);
    // The end test refuses text that is only partly a number: for "1.2.3" strtod stops at the
    // second point.
    if (errno != 0 || end != v.c_str() + v.size() || !std::isfinite(x)) return error;
    if (x < kThresholdRow.min / double(kFixedOne) || x > kThresholdRow.max / double(kFixedOne))
        return error;
    // 0.5 becomes 32768. lround rounds halves away from zero, which for values from zero up
    // matches the Python binding's rounding.
    const long raw = std::lround(x * kFixedOne);
    s->threshold = static_cast<int32_t>(raw < kThresholdRow.min   ? kThresholdRow.min
                                        : raw > kThresholdRow.max ? kThresholdRow.max
                                                                  : raw);
    return "";
}

std::string ParseDownsample(const std::string& v, EffectSettings* s) {
    const std::string error =
        "expected XN/XD[,YN/YD], each factor N/D with D > 0 and 0 <= N <= D "
        "(from 0 to 1), got " +
        Quoted(v);
    const size_t comma = v.find(',');
    // Parsed into locals first, so a bad second factor does not leave the first one stored. A
    // single "1/2" sets both axes.
    VxRatio x, y;
    if (comma == std::string::npos) {
        if (!ParseFactor(v, &x)) return error;
        y = x;
    } else if (!ParseFactor(v.substr(0, comma), &x) || !ParseFactor(v.substr(comma + 1), &y)) {
        return error;
    }
    s->downsample_x = x;
    s->downsample_y = y;
    return "";
}

// 0 is refused as text; every usable CPU is what the settings' default of 0 gives when the option
// is left out.
std::string ParseThreads(const std::string& v, EffectSettings* s) {
    int64_t n;
    if (!ParseInteger(v, 1, kMaxThreads, &n))
        return "expected a number of threads from 1 to " + std::to_string(kMaxThreads) + ", got " +
               Quoted(v);
    s->threads = static_cast<int32_t>(n);
    return "";
}

// "alpha" is a flag with no text to parse, so it gets the same answer as an unknown name.
std::string ParseParameter(const std::string& name, const std::string& text, EffectSettings* s) {
    if (name == "radius") return ParseRadius(text, s);
    if (name == "threshold") return ParseThreshold(text, s);
    if (name == "downsample") return ParseDownsample(text, s);
    if (name == "threads") return ParseThreads(text, s);
    return "no effect parameter " + Quoted(name);
}

// Reports only the first value out of range. 0 threads pass here, since this sees the stored form
// rather than what a user typed.
std::string CheckSettings(const EffectSettings& s) {
    if (s.radius < kRadiusRow.min || s.radius > kRadiusRow.max)
        return "radius: expected an integer from " + RadiusRange() + ", got " +
               std::to_string(s.radius);
    if (s.threshold < kThresholdRow.min || s.threshold > kThresholdRow.max)
        return "threshold: expected a raw value from " + std::to_string(kThresholdRow.min) +
               " to " + std::to_string(kThresholdRow.max) + ", got " + std::to_string(s.threshold);
    if (!FactorInRange(s.downsample_x) || !FactorInRange(s.downsample_y))
        return "downsample: expected factors N/D with D > 0 and 0 <= N <= D";
    if (s.threads < 0 || s.threads > kMaxThreads)
        return "threads: expected 0 (every usable CPU) to " + std::to_string(kMaxThreads);
    return "";
}

std::string ThresholdText(int32_t raw) {
    // k / 65536 has a finite decimal expansion of at most 16 digits after the point.
    char buffer[64];
    // 17 significant digits bring a double back exactly. Raw 1 prints as 1.52587890625e-05, whose
    // exponent ParseThreshold accepts.
    std::snprintf(buffer, sizeof buffer, "%.17g", raw / double(kFixedOne));
    return buffer;
}

std::string DownsampleText(const EffectSettings& s) {
    return std::to_string(s.downsample_x.num) + "/" + std::to_string(s.downsample_x.den) + "," +
           std::to_string(s.downsample_y.num) + "/" + std::to_string(s.downsample_y.den);
}

int32_t EffectiveRadius(const EffectSettings& s) {
    if (s.radius == 0) return 0;
    const int32_t r = velliq::EffectiveRadius(s.radius, s.downsample_x, s.downsample_y);
    // Radius 1 with both factors at 1/4 scales to 0.25, which rounds to 0 and is raised to 1.
    // Radius 2 at 1/8 also rounds to 0 and stays there.
    return s.radius == 1 && r < 1 ? 1 : r;
}

}  // namespace velliq::session
