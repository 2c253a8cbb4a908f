/*
 * Acquires and releases the host's named suites through its basic suite, sending failures of
 * either through one shared report.
 */
#include "effect/shell/suites.h"

namespace {

VxErr Report(InData* in, OutData* out, const char* message, const char* fallback) {
    out->out_flags |= OUT_FLAG_DISPLAY_ERROR_MESSAGE;
    in->callbacks->format_text(out->message, message != nullptr ? message : fallback);
    return ERR_BAD_CALLBACK_PARAM;
}

}  // namespace

VxErr VXFX_AcquireSuite(InData* in, OutData* out, const char* name, int32_t version,
                        const char* message, const void** suite) {
    if (in->basic_suite != nullptr) in->basic_suite->acquire_suite(name, version, suite);
    // The pointer alone decides success, so the caller must set `*suite` to null first.
    if (*suite != nullptr) return ERR_NONE;
    return Report(in, out, message, "Not able to acquire VXFX Suite.");
}

VxErr VXFX_ReleaseSuite(InData* in, OutData* out, const char* name, int32_t version,
                        const char* message) {
    if (in->basic_suite != nullptr) {
        // The host's result is not examined; only a missing basic suite makes a release fail.
        in->basic_suite->release_suite(name, version);
        return ERR_NONE;
    }
    return Report(in, out, message, "Not able to release VXFX Suite.");
}
