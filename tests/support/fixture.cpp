/*
 * Carries a flag from set-up to tear-down, so that global setdown runs only after both setup
 * commands succeeded, and narrows the list of kernel paths to the histogram ones.
 */
#include "tests/support/fixture.h"

#include <cstdlib>

#include "vxhost/locate.h"

namespace velliq_test {

std::vector<KernelPath> HistogramKernelPaths() {
    std::vector<KernelPath> paths;
    for (const KernelPath& p : kKernelPaths)
        if (p.kernel != velliq::KernelId::kMedianRadiusOne) paths.push_back(p);
    return paths;
}

void EffectTest::SetUp() {
    host_.reset(new vxhost::RecordingHost(vxhost::ModuleBesideExecutableOnce()));
    if (!set_up_effect_) return;
    ASSERT_EQ(host_->GlobalSetup(), ERR_NONE);
    ASSERT_EQ(host_->ParamsSetup(), ERR_NONE);
    effect_is_set_up_ = true;
    // A test then sees none of the records set-up made.
    host_->ClearRecords();
}

void EffectTest::TearDown() {
    if (effect_is_set_up_ && host_->in.global_data != nullptr) {
        // Faults a test configured must not carry over into setdown.
        host_->faults = vxhost::Faults{};
        EXPECT_EQ(host_->GlobalSetdown(), ERR_NONE);
    }
    EXPECT_EQ(host_->live_handles(), 0u) << "the effect left handles alive";
    EXPECT_TRUE(host_->faults_seen.empty())
        << "the effect misused a callback: " << host_->faults_seen.front();
    host_.reset();
}

}  // namespace velliq_test
