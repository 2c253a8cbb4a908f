#include "tools/render/interrupt.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace velliq::render {

namespace {

// Set from a signal handler and read by the render's threads (a threaded
// render asks from whichever band thread reports a row): a lock-free atomic
// is safe in both places, where a volatile flag is a data race between
// threads.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be lock-free");

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
}

}  // namespace

void InstallInterruptHandler() {
#if defined(_WIN32)
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGBREAK, OnStopSignal);
#else
    // No SA_RESTART: a blocking read or poll returns early so the flag is seen.
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

bool Interrupted() { return g_signal != 0; }

int InterruptSignal() { return g_signal; }

const char* InterruptName() {
    switch (g_signal.load()) {
#if defined(_WIN32)
        case SIGINT: return "Ctrl-C";
        case SIGBREAK: return "Ctrl-Break";
#else
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
#endif
        default: return "a signal";
    }
}

int InterruptedExitStatus() {
    const int signal = g_signal.load();
    return 128 + (signal != 0 ? signal : SIGINT);
}

bool StopWithParent(long parent_pid) {
#if defined(__linux__)
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return true;  // then the pipe's end stops it
    // The parent may have died before the request: then we were reparented.
    return static_cast<long>(getppid()) == parent_pid;
#else
    (void)parent_pid;
    return true;
#endif
}

}  // namespace velliq::render
