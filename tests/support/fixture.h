// What every test program shares: the module under test, loaded once, and a
// fresh host for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/kernel_paths.h"
#include "vxhost/recording_host.h"
#include "vxhost/locate.h"
#include "vxhost/module.h"

namespace velliq_test {

// The first `n` handle requests of a render. A kernel requests its own
// handles first, in its order; a large-window path may request its working
// memory after them.
inline std::vector<uint64_t> FirstRequests(const std::vector<uint64_t>& sizes, size_t n) {
    return std::vector<uint64_t>(sizes.begin(),
                                 sizes.begin() + (sizes.size() < n ? sizes.size() : n));
}

// A path as GoogleTest prints and names it.
inline void PrintTo(const KernelPath& p, std::ostream* os) { *os << p.name; }
inline std::string KernelPathName(const ::testing::TestParamInfo<KernelPath>& i) {
    return i.param.name;
}

// The six histogram kernels (radius 2 and up): every kernel but the 3 x 3 one.
std::vector<KernelPath> HistogramKernelPaths();

// A host on the module under test. Set-up runs global setup and parameter
// setup; tear-down runs global setdown and checks that the effect misused no
// callback and left no handle alive.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    vxhost::RecordingHost& host() { return *host_; }
    // Set false in a test that drives the commands itself.
    bool set_up_effect_ = true;

private:
    std::unique_ptr<vxhost::RecordingHost> host_;
    bool effect_is_set_up_ = false;
};

}  // namespace velliq_test
