// Ctrl-C: the handler only raises a flag; the progress callback reads it and
// asks the effect to stop at the end of its row.
#pragma once

namespace velliq::render {

// Result code the progress callback answers with once interrupted.
constexpr int kStopCode = 130;
// Exit status of an interrupted run.
constexpr int kExitInterrupted = 130;

void InstallInterruptHandler();
bool Interrupted();

}  // namespace velliq::render
