// Test cases read from the plan's tables (effect/kernels/plan.h): every way
// through the dispatcher to a kernel of 8-bit and 16-bit frames (the host's
// copy included), each taken at the edges of the kernel's method bands. A
// kernel row or a method band added to the plan is a case here, so that a
// test that walks these cases covers it without being edited.
//
// The radius a case sets is the radius parameter; with no downsampling it is
// also the walk radius, so the band edges of the method rows are radius
// parameters here (a frame smaller than the window caps the walk radius at
// its larger side, as every kernel does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/plan.h"
#include "effect/shell/params.h"
#include "vxhost/host.h"

namespace velliq_test {

// One case: a kernel row taken with one checkbox state and one answer of the
// CPU-data suite, at one radius parameter.
struct PlanCase {
    std::string name;  // unique, usable as a GoogleTest name
    velliq::KernelId kernel;
    bool alpha;
    bool deep;
    vxhost::CpuAnswer cpu;
    int32_t radius;
    // The kernel row's handles (requested on every render, before any of a
    // method's own), and the band's method and its own extra handles.
    int64_t handles;
    velliq::Method method;
    int64_t method_handles;
    // Whether the band's method has a condition on the frame and a method
    // that serves where it fails or its memory is refused.
    bool conditional;
};

inline void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// Which method bands the cases take: all of them, or only those whose method
// has no condition (the renders whose handle requests are exactly the
// kernel row's).
enum class Bands { kAll, kUnconditional };

// The edges of `kernel`'s method bands that lie in lo .. hi: each band's
// first and last radius, clipped to the range (an open band's last is hi).
inline std::vector<int32_t> BandEdges(velliq::KernelId kernel, int32_t lo, int32_t hi,
                                      Bands bands) {
    std::vector<int32_t> radii;
    for (const velliq::MethodRow& m : velliq::kMethodRows) {
        if (m.kernel != kernel) continue;
        if (bands == Bands::kUnconditional && m.otherwise != velliq::Method::kUnplanned) continue;
        if (m.last_radius < lo || m.first_radius > hi) continue;
        radii.push_back(std::max(m.first_radius, lo));
        radii.push_back(std::min(m.last_radius, hi));
    }
    std::sort(radii.begin(), radii.end());
    radii.erase(std::unique(radii.begin(), radii.end()), radii.end());
    return radii;
}

// Each method band's first radius and the one after it, at least 1, over
// every kernel of 8-bit and 16-bit frames: the radii where a method starts
// and where it has just started.
inline std::vector<int32_t> BandStartRadii() {
    std::vector<int32_t> radii;
    for (const velliq::MethodRow& m : velliq::kMethodRows) {
        const velliq::KernelRow* k = velliq::KernelRowOf(m.kernel);
        if (k == nullptr ||
            (k->format != velliq::SampleFormat::k8 && k->format != velliq::SampleFormat::k16))
            continue;
        for (int32_t r : {m.first_radius, m.first_radius + 1})
            if (r >= 1 && r <= m.last_radius && r <= velliq::kRadiusRow.max) radii.push_back(r);
    }
    std::sort(radii.begin(), radii.end());
    radii.erase(std::unique(radii.begin(), radii.end()), radii.end());
    return radii;
}

inline std::vector<bool> AlphaStates(velliq::Match m) {
    if (m == velliq::Match::kAny) return {false, true};
    return {m == velliq::Match::kYes};
}
inline std::vector<vxhost::CpuAnswer> CpuAnswers(velliq::Match m) {
    if (m == velliq::Match::kAny) return {vxhost::CpuAnswer::kNo, vxhost::CpuAnswer::kYes};
    return {m == velliq::Match::kYes ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo};
}

// Every kernel row of 8-bit and 16-bit frames (the copy's too), with every
// checkbox state and suite answer the row admits, at every edge of the
// kernel's method bands within the row's radius parameters (up to the
// parameter's largest). A combination that an earlier row takes is left to
// that row's cases.
inline std::vector<PlanCase> PlanCases(Bands bands) {
    std::vector<PlanCase> cases;
    for (const velliq::KernelRow& row : velliq::kKernelRows) {
        if (row.format != velliq::SampleFormat::k8 && row.format != velliq::SampleFormat::k16)
            continue;
        const bool deep = row.format == velliq::SampleFormat::k16;
        const bool copy = row.id == velliq::KernelId::kCopy;
        const int32_t hi = std::min(row.last_radius, velliq::kRadiusRow.max);
        for (int32_t radius : BandEdges(row.id, row.first_radius, hi, bands)) {
            // The copy's one band ends at the largest radius; its row ends at 0.
            for (bool alpha : AlphaStates(row.alpha)) {
                for (vxhost::CpuAnswer cpu : CpuAnswers(row.vector)) {
                    const bool vector = cpu == vxhost::CpuAnswer::kYes;
                    // The band's row in the instruction set this processor
                    // renders in with this answer.
                    const velliq::MethodRow* m = velliq::MethodRowOf(row.id, radius,
                                                                     velliq::RenderIsa(vector));
                    if (bands == Bands::kUnconditional &&
                        m->otherwise != velliq::Method::kUnplanned)
                        continue;
                    if (velliq::PlanKernel(row.format, alpha, radius, vector) != row.id) continue;
                    std::string name = copy ? std::string("Copy") + (deep ? "16" : "8")
                                            : std::string(row.name);
                    name += "_R" + std::to_string(radius);
                    if (row.alpha == velliq::Match::kAny) name += alpha ? "_Alpha" : "_NoAlpha";
                    name += vector ? "_Vector" : "_NoVector";
                    cases.push_back(PlanCase{name, row.id, alpha, deep, cpu, radius, row.handles,
                                             m->method, m->handles,
                                             m->otherwise != velliq::Method::kUnplanned});
                }
            }
        }
    }
    return cases;
}

}  // namespace velliq_test
