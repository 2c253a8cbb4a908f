// Where the tools and tests find the module by default: beside themselves.
#pragma once

#include <string>

namespace vxhost {

// The folder of the running executable, with a trailing separator.
std::string ExecutableFolder();

// The module built beside the running executable.
std::string ModuleBesideExecutable();

}  // namespace vxhost
