// What every test program shares: the module under test, loaded once, and a
// fresh host for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "vxhost/host.h"
#include "vxhost/locate.h"
#include "vxhost/module.h"

namespace velliq_test {

// The first `n` handle requests of a render. A kernel requests its own
// handles first, in its order; a large-window path may request its working
// memory after them.
inline std::vector<uint64_t> FirstRequests(const std::vector<uint64_t>& sizes, size_t n) {
    return std::vector<uint64_t>(sizes.begin(), sizes.begin() + (sizes.size() < n ? sizes.size() : n));
}

// One way through the dispatcher to a kernel: the checkbox, the depth and
// what the CPU-data suite answers, taken at `radius`; the kernel it reaches;
// and the host handles that kernel requests on every render at radius 1 to 3
// (its row tables, and the vector kernels' transposed copy or the radius-one
// kernel's zero rows).
struct KernelPath {
    const char* name;
    bool alpha;
    bool deep;
    vxhost::CpuAnswer cpu;
    int32_t radius = 2;
    velliq::KernelId kernel = velliq::KernelId::kCopy;
    int64_t handles = 0;
};
inline void PrintTo(const KernelPath& p, std::ostream* os) { *os << p.name; }
inline std::string KernelPathName(const ::testing::TestParamInfo<KernelPath>& i) {
    return i.param.name;
}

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

// The six histogram kernels (radius 2 and up): every kernel but the 3 x 3 one.
std::vector<KernelPath> HistogramKernelPaths();

// A host on the module under test. Set-up runs global setup and parameter
// setup; tear-down runs global setdown and checks that the effect misused no
// callback and left no handle alive.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    vxhost::Host& host() { return *host_; }
    // Set false in a test that drives the commands itself.
    bool set_up_effect_ = true;

private:
    std::unique_ptr<vxhost::Host> host_;
    bool effect_is_set_up_ = false;
};

}  // namespace velliq_test
