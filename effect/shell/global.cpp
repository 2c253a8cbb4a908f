// About, global setup and global setdown: the string service's lifetime and
// the GlobalData record that carries its token between commands.
#include <cstring>

#include "effect/boundary/vx_strings.h"
#include "effect/resources/registration.h"
#include "effect/resources/strings.h"
#include "effect/shell/global_data.h"
#include "effect/shell/handlers.h"

// Setup opens the string service on the exported table, keeps the token in a host handle and
// publishes that handle in both records. About fetches its text with that token, and setdown
// closes the service before disposing the handle. Both dereference the handle untested, so they
// rely on a setup that succeeded.
extern "C" VxStringTable* FX_G_zref;

namespace velliq {

namespace {

GlobalData* Global(VxHandle handle) { return static_cast<GlobalData*>(*handle); }

}  // namespace

VxErr About(InData* in, OutData* out) {
    const VxCallbacks* cb = in->callbacks;
    const char* text = cb->string_fetch(Global(in->global_data)->string_token, kStrAbout, 0, 0);
    // The table's text has two %d, filled with 1 and 0 to read v1.0.
    cb->format_text(out->message, text, static_cast<int>(kMajorVersion),
                    static_cast<int>(kMinorVersion));
    return ERR_NONE;
}

VxErr GlobalSetup(InData* in, OutData* out) {
    const VxCallbacks* cb = in->callbacks;
    uint64_t token = reinterpret_cast<uint64_t>(FX_G_zref);

    // The token goes in as the table's address; whatever the call leaves there is what later calls
    // use.
    VxErr err = cb->string_open(&token, VX_STRING_OPEN_CODE);
    VxHandle handle = nullptr;
    if (err == ERR_NONE) {
        handle = cb->new_handle(sizeof(GlobalData));
        if (handle == nullptr) err = ERR_OUT_OF_MEMORY;
    }
    if (err != ERR_NONE) {
        // A refused handle arrives here with the service already open, hence the close.
        if (token != 0) cb->string_close(&token);
        out->out_flags |= OUT_FLAG_DISPLAY_ERROR_MESSAGE;
        cb->copy_text(out->message, "Velliq could not be initialized.");
        return err;
    }

    GlobalData* global = Global(handle);
    global->string_token = 0;
    global->string_token = token;
    out->global_data = handle;
    in->global_data = handle;
    out->out_flags |= kGlobalOutFlags;
    out->version = kVersionWord;
    return ERR_NONE;
}

VxErr GlobalSetdown(InData* in, OutData* out) {
    const VxCallbacks* cb = in->callbacks;
    uint64_t token = Global(in->global_data)->string_token;
    cb->string_close(&token);
    // Must precede the disposal, which ends the record's life.
    Global(out->global_data)->string_token = 0;
    cb->dispose_handle(in->global_data);
    out->global_data = nullptr;
    in->global_data = nullptr;
    return ERR_NONE;
}

}  // namespace velliq
