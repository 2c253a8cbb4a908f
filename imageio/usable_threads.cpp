// The coders' default thread count, and pages faulted in on their threads:
// see image_io_internal.h.
#include <cstdint>
#include <thread>

#include "imageio/image_io_internal.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

namespace velliq::io::detail {

// Counts the CPUs the calling thread may run on, falling back to the hardware count and then to 1,
// and asks the kernel to fault in a buffer's pages for writing.
int UsableThreads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void PrefaultPages(const void* at, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const uintptr_t page = 4096;
    const auto from = reinterpret_cast<uintptr_t>(at);
    const uintptr_t begin = from & ~(page - 1);
    // Rounding down leaves out a partial last page: 5000 bytes from 4096 end at 9096, so only 4096
    // to 8192 is populated.
    const uintptr_t end = (from + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)bytes;
#endif
}

}  // namespace velliq::io::detail
