// Runs a program to completion for the tests of the command-line tools, with
// its standard streams on files (POSIX only).
#pragma once

#ifndef _WIN32

#include <sys/resource.h>

#include <string>
#include <vector>

namespace velliq_test {

// Where the program's standard streams go, and the folder it starts in.
struct SpawnFiles {
    std::string in = "/dev/null";   // read
    std::string out = "/dev/null";  // created or truncated
    std::string err = "/dev/null";  // created or truncated
    std::string cwd;                // "" keeps this process's folder
};

// Starts args[0] with `args` (args[0] included) and the environment `env`
// ("NAME=VALUE" entries; null keeps this process's), and waits for it. Returns
// its wait status, and its resource usage in *usage when asked; -1, with a
// test failure, when it could not be started.
int SpawnAndWait(const std::vector<std::string>& args, const SpawnFiles& files,
                 const std::vector<std::string>* env = nullptr, rusage* usage = nullptr);

}  // namespace velliq_test

#endif  // _WIN32
