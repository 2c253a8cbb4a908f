// Stop requests. SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and
// Ctrl-Break) only raise a flag; the progress callback reads it and asks the
// effect to stop at the end of its row, and nothing is written for a frame
// whose render or write saw it.
#pragma once

#include <string>

namespace velliq::render {

// Result code the progress callback answers with once interrupted.
constexpr int kStopCode = 130;

void InstallInterruptHandler();
bool Interrupted();
// The first stop signal received, 0 when none was.
int InterruptSignal();
// "SIGTERM", "Ctrl-C", ...: the stop signal received, for messages.
const char* InterruptName();
// The exit status after a stop: 128 + the signal's number (130 for SIGINT).
int InterruptedExitStatus();

// Whether a failed write was stopped by a signal: cancelled through its
// hook, or cut short by the signal itself (a write to a pipe returns early
// with EINTR). Either way nothing was written, and the stop is the news.
inline bool StoppedWhileWriting(const std::string& write_error) {
    return Interrupted() && !write_error.empty();
}
// For a write's cancel hook.
inline bool StopRequested() { return Interrupted(); }

// A sequence's worker: asks to receive SIGTERM when its parent dies. False
// when the parent `parent_pid` is gone already (the worker then stops).
// Always true where the platform has no such request.
bool StopWithParent(long parent_pid);

}  // namespace velliq::render
