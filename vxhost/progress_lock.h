// The lock a threaded render's progress reports are taken under, one band at
// a time. Its holder only counts the report and asks the caller's progress
// function, which usually answers at once; but every band reports every row,
// so on many threads the reports come a few microseconds apart. A plain
// mutex then puts each waiting band to sleep and wakes it again (two system
// calls and a reschedule, longer than the report itself), and the bands
// queue behind those wake-ups instead of rendering. This lock first retries
// for a few microseconds, which a report's holder has usually left by then,
// and only then sleeps on the mutex, so that a slow progress function (one
// that waits for a user interface or an interpreter) costs no spinning.
#pragma once

#include <mutex>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace vxhost {

class ProgressLock {
public:
    void lock() {
        // try_lock neither sleeps nor marks the mutex as waited on, so an
        // unlock while bands only retry costs no wake-up.
        for (int i = 0; i < kTries; ++i) {
            if (mutex_.try_lock()) return;
            for (int k = 0; k < kPausesBetweenTries; ++k) Pause();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    // About 2,000 pauses: a few microseconds on current processors.
    static constexpr int kTries = 64, kPausesBetweenTries = 32;

    static void Pause() {
#if defined(__SSE2__) || defined(_M_X64)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }

    std::mutex mutex_;
};

}  // namespace vxhost
