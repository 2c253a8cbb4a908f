// Where the tools, tests and benchmarks find the effect module.
#pragma once

#include <string>

namespace vxhost {

// The folder of the running executable, with a trailing separator.
std::string ExecutableFolder();

// The module built beside the running executable (the build tree).
std::string ModuleBesideExecutable();

class Module;

// The module built beside the running executable, loaded on the first call
// and kept for the life of the process: what a test or fuzz program runs on.
// A module that does not load is fatal: the message goes to standard error
// and the process aborts.
const Module& ModuleBesideExecutableOnce();

// The module a tool loads, and where that choice came from.
struct ModuleChoice {
    std::string path;
    std::string origin;  // "--module", "VELLIQ_MODULE", "beside the executable", ...
    bool found = true;   // false: no default place holds one; `origin` says so in a line
};

// The first of: `given` (a tool's --module) when not empty; the VELLIQ_MODULE
// environment variable when set and not empty; Velliq.vxx beside the
// executable (the build tree); ../lib/velliq/Velliq.vxx from the executable's
// folder (the installed tree). The last two are taken only where a file is.
ModuleChoice ChooseModule(const std::string& given);

// The installed module, relative to the executable's folder.
std::string InstalledModuleRelative();

}  // namespace vxhost
