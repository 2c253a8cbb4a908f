#include "effect/kernels/deep_histogram.h"

namespace velliq {

// One set per thread (about 512 KiB), reached through this function so that
// every call resolves the thread's address once rather than at each count.
DeepFineCounts& ThreadDeepFineCounts() {
    static thread_local DeepFineCounts counts;
    return counts;
}

}  // namespace velliq
