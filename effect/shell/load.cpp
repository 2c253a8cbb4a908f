// The module's load routine. On process attach it turns off the per-thread
// attach and detach notifications: the effect starts no threads and keeps no
// per-thread state, so it has nothing to do when the host's threads come and
// go. It reports success in every case.
#if defined(_WIN32)

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

#endif
