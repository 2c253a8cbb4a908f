// A render held at a row until someone stops or releases it: for tests that
// need a render still running when their event (Ctrl-C, an exception from
// progress, another Python thread) happens, on a machine of any speed. The
// hold waits in the render's own progress report, so the render thread and
// nothing else waits; the watching thread goes on as always.
#pragma once

#include <atomic>
#include <cstdint>

namespace velliq::python {

// The next render, once `rows` of its rows are done, waits there until it is
// asked to stop (its cancel flag) or ReleaseHold is called; at most a
// minute, so that a broken test ends. A negative `rows` holds nothing.
void HoldNextRender(int64_t rows);
// Whether a render waits so now.
bool RenderHeld();
// Lets a held render, and the next one to be held, go on.
void ReleaseHold();

// For the render's own use: the row the render about to start is held at
// (taking it, so that only that render is held), or -1.
int64_t TakeHold();
// Called with the rows done in each progress report: waits while held.
void WaitIfHeld(int64_t hold, int64_t rows_done, const std::atomic<bool>& cancel);

}  // namespace velliq::python
