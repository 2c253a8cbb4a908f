#include "kernels/cpu_features.h"

namespace velliq {

bool ProcessorHasAvx2() {
#if defined(__GNUC__) || defined(__clang__)
    // The compiler's own CPUID reader: it checks the processor's AVX2 bit
    // and that the operating system saves the 256-bit registers (XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace velliq
