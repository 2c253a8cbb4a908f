// Which instruction sets a kernel's fast path may use in one render.
//
// SSE2 is part of x86-64 and always there. AVX2 is used only when both the
// processor reports it (and the operating system saves its registers) and the
// host's CPU-data permission byte for this render is non-zero: a host that
// says no to vector code gets no instruction beyond the baseline. AVX-512
// (F, BW and VL) is used on the same terms, where the operating system also
// saves the opmask and 512-bit register state. The scalar
// form exists beside the SIMD forms so that tests can hold them equal.
//
// This is the one place that asks the processor what it runs: the effect,
// our host, the image library and the Python package all ask here (it is
// its own small library, velliq_cpu, which the effect's kernels and the host
// link). Its functions are compiled for the baseline only, so that no unit
// built for a wider instruction set can stand in for them.
#pragma once

namespace velliq {

enum class VectorIsa : int {
    kScalar = 0,  // plain C++, the form the SIMD forms are checked against
    kSse2 = 1,    // 128-bit integer vectors, the x86-64 baseline
    kAvx2 = 2,    // 256-bit integer vectors
    kAvx512 = 3,  // 512-bit integer vectors with opmasks (AVX-512 F, BW, VL)
};

// Whether the processor runs SSE2 code: always on x86-64, asked all the same
// for what a host reports of its processor.
bool ProcessorHasSse2();

// Whether the processor runs SSSE3 code (the byte shuffle of the Python
// package's pixel conversions).
bool ProcessorHasSsse3();

// Whether the processor runs AVX2 code, asked of the processor itself. The
// answer cannot change while the process runs.
bool ProcessorHasAvx2();

// Whether the processor runs AVX-512 F, BW and VL code (and AVX2), and the
// operating system saves the opmask and the full 512-bit registers (XCR0).
bool ProcessorHasAvx512();

// The widest instruction set a render may use: AVX-512 or else AVX2 where the
// processor has it and the host permits vector code, SSE2 otherwise.
inline VectorIsa RenderIsa(bool host_permits_vectors) {
    if (!host_permits_vectors) return VectorIsa::kSse2;
    if (ProcessorHasAvx512()) return VectorIsa::kAvx512;
    return ProcessorHasAvx2() ? VectorIsa::kAvx2 : VectorIsa::kSse2;
}

}  // namespace velliq
