// The one table of the kernels as the tests and the fuzz target reach them.
// A new kernel adds its row here. Header-only and free of GoogleTest, so
// that the fuzz target shares it.
#pragma once

#include <cstdint>

#include "effect/shell/dispatch.h"
#include "vxhost/host.h"

namespace velliq_test {

// One way through the dispatcher to a kernel: the checkbox, the depth and
// what the CPU-data suite answers, taken at `radius`; the kernel it reaches;
// and the host handles that kernel requests on every render before it reads
// a pixel, the refusal of any of which fails the render (its row tables, and
// the vector kernels' transposed copy or the radius-one kernel's zero rows;
// at larger radii the column histograms may ask for one more, whose refusal
// only sends the kernel its own way).
struct KernelPath {
    const char* name;
    bool alpha;
    bool deep;
    vxhost::CpuAnswer cpu;
    int32_t radius = 2;
    velliq::KernelId kernel = velliq::KernelId::kCopy;
    int64_t handles = 0;
};
// Every kernel, each reached by its own path: the one table a new kernel joins.
inline const KernelPath kKernelPaths[] = {
    {"MedianRGB", false, false, vxhost::CpuAnswer::kNo, 2, velliq::KernelId::kMedianRGB, 2},
    {"MedianRGBA", true, false, vxhost::CpuAnswer::kNo, 2, velliq::KernelId::kMedianRGBA, 2},
    {"MedianRadiusOne", false, false, vxhost::CpuAnswer::kNo, 1,
     velliq::KernelId::kMedianRadiusOne, 4},
    {"MedianRGBVector", false, false, vxhost::CpuAnswer::kYes, 2,
     velliq::KernelId::kMedianRGBVector, 3},
    {"MedianRGBAVector", true, false, vxhost::CpuAnswer::kYes, 2,
     velliq::KernelId::kMedianRGBAVector, 3},
    {"MedianDeepRGB", false, true, vxhost::CpuAnswer::kNo, 2, velliq::KernelId::kMedianDeepRGB, 2},
    {"MedianDeepRGBA", true, true, vxhost::CpuAnswer::kNo, 2, velliq::KernelId::kMedianDeepRGBA,
     2},
};

// The path to `kernel` in kKernelPaths; for the host's copy, a path at radius
// 0 that requests no handle.
const KernelPath& PathTo(velliq::KernelId kernel);

// The path to `kernel` in kKernelPaths; for the host's copy, a path at radius
// 0 that requests no handle.
inline const KernelPath& PathTo(velliq::KernelId kernel) {
    static const KernelPath kCopy{"Copy", false, false, vxhost::CpuAnswer::kNo, 0};
    for (const KernelPath& p : kKernelPaths)
        if (p.kernel == kernel) return p;
    return kCopy;
}

}  // namespace velliq_test
