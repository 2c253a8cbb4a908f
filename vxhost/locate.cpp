/*
 * Decides which effect module file a program loads, based on where the running executable lies.
 * ChooseModule tries an explicit path, then the environment, then two default places built from
 * ExecutableFolder, and reports where its choice came from. ModuleBesideExecutableOnce skips that
 * search and loads the neighbouring module through Module, once per process.
 */
#include "vxhost/locate.h"

#include "vxhost/module.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace vxhost {

namespace {

bool IsFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined simply counts as
    // no file.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string ExecutableFolder() {
#if defined(_WIN32)
    char buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string path(buffer, n);
    const size_t cut = path.find_last_of("\\/");
#else
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminator, so the length comes from n; a failure (-1) gives an empty path
    // and so an empty folder.
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t cut = path.find_last_of('/');
#endif
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string ModuleBesideExecutable() { return ExecutableFolder() + VELLIQ_MODULE_FILE; }

const Module& ModuleBesideExecutableOnce() {
    // Never freed: the module stays loaded while any static of the process
    // may still call into it.
    static const Module* module = [] {
        auto* m = new Module;
        const std::string error = m->Load(ModuleBesideExecutable());
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return m;
    }();
    return *module;
}

std::string InstalledModuleRelative() {
#if defined(_WIN32)
    return std::string("..\\lib\\velliq\\") + VELLIQ_MODULE_FILE;
#else
    return std::string("../lib/velliq/") + VELLIQ_MODULE_FILE;
#endif
}

ModuleChoice ChooseModule(const std::string& given) {
    // An explicit choice is returned without checking that the file exists, so a wrong path fails
    // at load time and no default silently replaces it.
    if (!given.empty()) return {given, "--module", true};
    const char* env = std::getenv("VELLIQ_MODULE");
    if (env != nullptr && *env != 0) return {env, "VELLIQ_MODULE", true};
    const std::string beside = ModuleBesideExecutable();
    if (IsFile(beside)) return {beside, "beside the executable", true};
    const std::string installed = ExecutableFolder() + InstalledModuleRelative();
    if (IsFile(installed)) {
        std::error_code ec;
        // Folds the ".." away, so /opt/bin/../lib becomes /opt/lib when bin is a plain folder; on
        // error the unresolved path is kept.
        const std::filesystem::path clean = std::filesystem::weakly_canonical(installed, ec);
        return {ec ? installed : clean.string(), "the installed tree", true};
    }
    return {beside,
            "no effect module: none beside the executable nor at " + InstalledModuleRelative() +
                " from its folder; give one with --module PATH or set VELLIQ_MODULE",
            false};
}

}  // namespace vxhost
