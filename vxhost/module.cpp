#include "vxhost/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vxhost {

Module::~Module() { Unload(); }

#if defined(_WIN32)

static std::string LastErrorText() {
    const DWORD code = GetLastError();
    char buffer[512] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buffer, sizeof buffer, nullptr);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

std::string Module::Load(const std::string& path) {
    Unload();
    HMODULE lib = LoadLibraryA(path.c_str());
    if (lib == nullptr) return "cannot load module " + path + ": " + LastErrorText();
    auto entry = reinterpret_cast<VxEffectMain>(GetProcAddress(lib, VX_ENTRY_POINT_NAME));
    auto zref = reinterpret_cast<VxStringTable* const*>(GetProcAddress(lib, VX_STRING_TABLE_SYMBOL));
    if (entry == nullptr || zref == nullptr) {
        FreeLibrary(lib);
        return "module " + path + " does not export " VX_ENTRY_POINT_NAME " and " VX_STRING_TABLE_SYMBOL;
    }
    library_ = lib;
    entry_ = entry;
    zref_ = zref;
    path_ = path;
    return "";
}

void Module::Unload() {
    if (library_ != nullptr) FreeLibrary(static_cast<HMODULE>(library_));
    library_ = nullptr;
    entry_ = nullptr;
    zref_ = nullptr;
}

#else

std::string Module::Load(const std::string& path) {
    Unload();
    // A path without a slash would make dlopen search the library path.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    void* lib = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
    }
    auto entry = reinterpret_cast<VxEffectMain>(dlsym(lib, VX_ENTRY_POINT_NAME));
    auto zref = reinterpret_cast<VxStringTable* const*>(dlsym(lib, VX_STRING_TABLE_SYMBOL));
    if (entry == nullptr || zref == nullptr) {
        dlclose(lib);
        return "module " + path + " does not export " VX_ENTRY_POINT_NAME " and " VX_STRING_TABLE_SYMBOL;
    }
    library_ = lib;
    entry_ = entry;
    zref_ = zref;
    path_ = path;
    return "";
}

void Module::Unload() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
    entry_ = nullptr;
    zref_ = nullptr;
}

#endif

}  // namespace vxhost
