// The coders' default thread count: see image_io_internal.h.
#include <thread>

#include "imageio/image_io_internal.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace velliq::io::detail {

int UsableThreads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace velliq::io::detail
