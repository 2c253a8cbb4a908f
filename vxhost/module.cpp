/*
 * Opens a shared library through the platform's loader and keeps its handle together with the
 * addresses of two required exports. Load drops what was held, then stores the new handle and
 * addresses only once both symbols are found; Unload and the destructor close the handle. The
 * addresses point into the library, so they must not be used after it is unloaded.
 */
#include "vxhost/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vxhost {

namespace {

// The platform's dynamic loader: open, find a symbol, close, and its last error.
#if defined(_WIN32)
void* OpenLibrary(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* FindSymbol(void* lib, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void CloseLibrary(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
std::string LoaderError() {
    const DWORD code = GetLastError();
    char buffer[512] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buffer, sizeof buffer, nullptr);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}
#else
void* OpenLibrary(const std::string& path) {
    // A path without a slash would make dlopen search the library path.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here, where Load can report it, and not at its
    // first call.
    return dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* FindSymbol(void* lib, const char* name) { return dlsym(lib, name); }
void CloseLibrary(void* lib) { dlclose(lib); }
std::string LoaderError() {
    const char* why = dlerror();
    return why != nullptr ? why : "unknown error";
}
#endif

}  // namespace

Module::~Module() { Unload(); }

std::string Module::Load(const std::string& path) {
    // Unloading comes first, so a failed Load leaves nothing loaded, not the earlier module.
    Unload();
    void* lib = OpenLibrary(path);
    if (lib == nullptr) return "cannot load module " + path + ": " + LoaderError();
    void* entry = FindSymbol(lib, VX_ENTRY_POINT_NAME);
    void* zref = FindSymbol(lib, VX_STRING_TABLE_SYMBOL);
    if (entry == nullptr || zref == nullptr) {
        CloseLibrary(lib);
        return "module " + path +
               " does not export " VX_ENTRY_POINT_NAME " and " VX_STRING_TABLE_SYMBOL;
    }
    library_ = lib;
    entry_ = reinterpret_cast<VxEffectMain>(entry);
    zref_ = static_cast<VxStringTable* const*>(zref);
    path_ = path;
    return "";
}

// Clearing the handle makes a second call do nothing; path_ keeps the last path that loaded.
void Module::Unload() {
    if (library_ != nullptr) CloseLibrary(library_);
    library_ = nullptr;
    entry_ = nullptr;
    zref_ = nullptr;
}

}  // namespace vxhost
