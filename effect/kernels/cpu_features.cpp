#include "effect/kernels/cpu_features.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define VELLIQ_HAS_CPUID 1
#endif

namespace velliq {

bool ProcessorHasSse2() {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
#else
    return false;
#endif
}

bool ProcessorHasSsse3() {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
#else
    return false;
#endif
}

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

namespace {

#if defined(VELLIQ_HAS_CPUID)
// Asked once: CPUID for the instruction bits, XGETBV for the state the
// operating system saves on a context switch. Written out rather than left
// to __builtin_cpu_supports, whose AVX-512 answer does not say on every
// compiler version whether the opmask and upper register state are saved.
bool ProbeAvx512() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    constexpr unsigned kOsXsave = 1u << 27;  // leaf 1, ecx: XGETBV usable
    if ((c & kOsXsave) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;  // no state bit asked for lies in the upper word
    // XCR0: SSE (1), AVX (2), opmask (5), upper halves of ZMM0-15 (6), ZMM16-31 (7).
    constexpr unsigned kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    if ((lo & kZmmState) != kZmmState) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    // Leaf 7, ebx: AVX2 (5), AVX-512 F (16), BW (30), VL (31).
    constexpr unsigned kWanted = (1u << 5) | (1u << 16) | (1u << 30) | (1u << 31);
    return (b & kWanted) == kWanted;
}
#endif

}  // namespace

bool ProcessorHasAvx512() {
#if defined(VELLIQ_HAS_CPUID)
    static const bool has = ProbeAvx512();
    return has;
#else
    return false;
#endif
}

}  // namespace velliq
