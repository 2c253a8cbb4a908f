#include "tests/support/fixture.h"

#include <cstdlib>

#include "vxhost/locate.h"

namespace velliq_test {

const vxhost::Module& TheModule() {
    static vxhost::Module* module = [] {
        auto* m = new vxhost::Module;
        const std::string error = m->Load(vxhost::ModuleBesideExecutable());
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return m;
    }();
    return *module;
}

void EffectTest::SetUp() {
    host_.reset(new vxhost::Host(TheModule()));
    if (!set_up_effect_) return;
    ASSERT_EQ(host_->GlobalSetup(), ERR_NONE);
    ASSERT_EQ(host_->ParamsSetup(), ERR_NONE);
    effect_is_set_up_ = true;
    host_->ClearRecords();
}

void EffectTest::TearDown() {
    if (effect_is_set_up_ && host_->in.global_data != nullptr) {
        host_->faults = vxhost::Faults{};
        EXPECT_EQ(host_->GlobalSetdown(), ERR_NONE);
    }
    EXPECT_EQ(host_->live_handles(), 0u) << "the effect left handles alive";
    EXPECT_TRUE(host_->faults_seen.empty())
        << "the effect misused a callback: " << host_->faults_seen.front();
    host_.reset();
}

}  // namespace velliq_test
