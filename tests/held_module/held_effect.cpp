// An effect module for the tools' tests: it loads the real module and passes
// every command through, but holds a render at a row until the test's event
// has happened, so that "the render is still running when the event comes"
// holds on a machine of any speed.
//
//   VELLIQ_HOLD_ROW      the row of each render command at which it waits
//                        (default 0, its first)
//   VELLIQ_HOLD_RELEASE  a file: wait until it exists, then go on. Without
//                        it, wait until the host's progress answers stop
//                        (a stop signal to the tool), and return that.
//   VELLIQ_HOLD_TICKETS  a folder, and VELLIQ_HOLD_PASSES=N: the first N
//                        render commands to reach the row, in any process,
//                        go on without waiting (each takes a ticket by making
//                        a folder in it, which only one process can do).
//
// The wait gives up after a minute, so that a broken test ends.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "effect/boundary/vx_effect.h"
#include "effect/boundary/vx_strings.h"

namespace {

VxEffectMain g_inner = nullptr;

struct Inner {
    Inner() {
        void* lib = dlopen(VELLIQ_INNER_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        g_inner = reinterpret_cast<VxEffectMain>(dlsym(lib, VX_ENTRY_POINT_NAME));
        auto* table = static_cast<VxStringTable**>(dlsym(lib, VX_STRING_TABLE_SYMBOL));
        if (table != nullptr) zref = *table;
    }
    VxStringTable* zref = nullptr;
};
Inner& TheInner() {
    static Inner inner;
    return inner;
}

int32_t HoldRow() {
    const char* v = std::getenv("VELLIQ_HOLD_ROW");
    return v != nullptr ? std::atoi(v) : 0;
}

thread_local const VxCallbacks* t_host = nullptr;  // the host's callbacks, per render command

// Whether this render command takes one of the tickets that let it pass.
bool TakeTicket() {
    const char* folder = std::getenv("VELLIQ_HOLD_TICKETS");
    const char* passes = std::getenv("VELLIQ_HOLD_PASSES");
    if (folder == nullptr || passes == nullptr) return false;
    for (int k = 0; k < std::atoi(passes); ++k) {
        const std::string ticket = std::string(folder) + "/" + std::to_string(k);
        if (mkdir(ticket.c_str(), 0700) == 0) return true;
    }
    return false;
}

VxErr HeldProgress(void* ref, int32_t current, int32_t total) {
    VxErr answer = t_host->progress(ref, current, total);
    if (answer != ERR_NONE || current != HoldRow()) return answer;
    if (TakeTicket()) return answer;
    const char* release = std::getenv("VELLIQ_HOLD_RELEASE");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int wait_ms = 1;
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (release != nullptr) {
            struct stat s;
            if (stat(release, &s) == 0) return ERR_NONE;
        } else {
            // Each call counts as a report, so ask ever less often.
            answer = t_host->progress(ref, current, total);
            if (answer != ERR_NONE) return answer;
            wait_ms = wait_ms < 64 ? wait_ms * 2 : 64;
        }
    }
    return ERR_NONE;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) VxStringTable* FX_G_zref = TheInner().zref;
}

extern "C" __attribute__((visibility("default"))) VxErr EffectMain(int32_t command, InData* in,
                                                                   OutData* out, ParamDef* params[],
                                                                   EffectWorld* output,
                                                                   void* extra) {
    if (g_inner == nullptr) return ERR_BAD_CALLBACK_PARAM;
    if (command != CMD_RENDER || in == nullptr || in->callbacks == nullptr)
        return g_inner(command, in, out, params, output, extra);
    VxCallbacks held = *in->callbacks;
    held.progress = HeldProgress;
    const VxCallbacks* host = in->callbacks;
    t_host = host;
    in->callbacks = &held;
    const VxErr err = g_inner(command, in, out, params, output, extra);
    in->callbacks = host;
    return err;
}
