// The kernels as the tests and the fuzz target reach them, read from the
// plan's table (effect/kernels/plan.h). Header-only and free of GoogleTest, so
// that the fuzz target shares it.
#pragma once

#include <array>
#include <cstddef>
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
// Every kernel of 8-bit and 16-bit frames, each reached by its own path,
// read from the plan's kernel rows (effect/kernels/plan.h): a kernel added
// there is a path here. Taken at radius 2, or the kernel's one radius where
// its band is narrower (the 3 x 3 kernel's 1); what the CPU-data suite
// answers is the row's vector condition (no where it takes either).
constexpr bool IsPathRow(const velliq::KernelRow& row) {
    return row.id != velliq::KernelId::kCopy &&
           (row.format == velliq::SampleFormat::k8 || row.format == velliq::SampleFormat::k16);
}
constexpr size_t CountKernelPaths() {
    size_t n = 0;
    for (const velliq::KernelRow& row : velliq::kKernelRows) n += IsPathRow(row) ? 1 : 0;
    return n;
}
constexpr std::array<KernelPath, CountKernelPaths()> MakeKernelPaths() {
    std::array<KernelPath, CountKernelPaths()> paths{};
    size_t n = 0;
    for (const velliq::KernelRow& row : velliq::kKernelRows) {
        if (!IsPathRow(row)) continue;
        int32_t radius = row.first_radius > 2 ? row.first_radius : 2;
        if (radius > row.last_radius) radius = row.last_radius;
        paths[n++] = KernelPath{
            row.name,
            row.alpha == velliq::Match::kYes,
            row.format == velliq::SampleFormat::k16,
            row.vector == velliq::Match::kYes ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo,
            radius,
            row.id,
            row.handles};
    }
    return paths;
}
inline constexpr std::array<KernelPath, CountKernelPaths()> kKernelPaths = MakeKernelPaths();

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
