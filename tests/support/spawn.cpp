/*
 * Launches a child process with its standard streams redirected to files, then blocks until it
 * ends. The redirections are queued as file actions, which take effect in the child, so this
 * process's own streams stay untouched.
 */
#include "tests/support/spawn.h"

#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace velliq_test {

namespace {

// The pointers refer into the given strings, which must outlive the result and stay unmodified. An
// empty list yields just the terminating null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

}  // namespace

int SpawnAndWait(const std::vector<std::string>& args, const SpawnFiles& files,
                 const std::vector<std::string>* env, rusage* usage) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, files.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Added after the opens, since actions run in order: relative stream paths resolve against
    // this process's folder, not the new one.
    if (!files.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, files.cwd.c_str());
    std::vector<std::string> arg_strings = args;
    std::vector<char*> argv = Pointers(arg_strings);
    std::vector<std::string> env_strings = env != nullptr ? *env : std::vector<std::string>{};
    std::vector<char*> envp = Pointers(env_strings);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                               env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code directly, and no child is left to wait for.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        return -1;
    }
    int status = 0;
    rusage ignored = {};
    wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
    return status;
}

}  // namespace velliq_test

#endif  // _WIN32
