// What every test program shares: the module under test, loaded once, and a
// fresh host for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vxhost/host.h"
#include "vxhost/module.h"

namespace velliq_test {

// The module built beside the test program, loaded once per process.
const vxhost::Module& TheModule();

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
