/*
 * Process-wide atomics join the thread that arms a hold with the render that takes it: the row
 * passes from HoldNextRender through TakeHold, and WaitIfHeld then sleeps in 1 ms steps until
 * cancellation, release or its deadline.
 */
#include "python/native/render_hold.h"

#include <chrono>
#include <thread>

namespace velliq::python {

namespace {
std::atomic<int64_t> g_hold_rows{-1};
std::atomic<bool> g_held{false};
std::atomic<bool> g_released{false};
}  // namespace

void HoldNextRender(int64_t rows) {
    g_released.store(false);
    g_hold_rows.store(rows < 0 ? -1 : rows);
}

bool RenderHeld() { return g_held.load(); }

void ReleaseHold() {
    g_hold_rows.store(-1);
    g_released.store(true);
}

// Reading and disarming are one exchange, so two renders starting together cannot both get the
// row.
int64_t TakeHold() { return g_hold_rows.exchange(-1); }

void WaitIfHeld(int64_t hold, int64_t rows_done, const std::atomic<bool>& cancel) {
    if (hold < 0 || rows_done < hold || g_released.load()) return;
    g_held.store(true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!cancel.load() && !g_released.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_held.store(false);
    g_released.store(true);  // held once: the rows after it run on
}

}  // namespace velliq::python
