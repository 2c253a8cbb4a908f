// Our own host, which every other test relies on to catch the effect's
// misuse: its handles, fault injection, string service and world copy.
#include <cstring>

#include "tests/support/fixture.h"
#include "vxhost/world.h"

namespace velliq_test {
namespace {

// Tests of the host alone. They call its callback table directly through cb(), and a deliberate
// misuse must leave faults_seen empty again before the test ends.
class HostTest : public EffectTest {
protected:
    // The constructor body runs before gtest calls SetUp, so the flag is already false by then.
    HostTest() { set_up_effect_ = false; }
    const VxCallbacks& cb() { return *host().in.callbacks; }
};

TEST_F(HostTest, HandlesOwnTheirMemoryAndCountWhatIsAlive) {
    VxHandle a = cb().new_handle(100);
    // A request for no bytes still gets a real handle. It adds one to the live handles and nothing
    // to the live bytes, hence 2 handles and 100 bytes below.
    VxHandle b = cb().new_handle(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(host().live_handles(), 2u);
    EXPECT_EQ(host().live_bytes(), 100u);
    EXPECT_EQ(cb().lock_handle(a), *a) << "the first word is the memory's address";
    std::memset(*a, 1, 100);
    cb().dispose_handle(a);
    cb().dispose_handle(b);
    EXPECT_EQ(host().live_handles(), 0u);
    // The peak stays at 100 after both disposals, unlike the live count.
    EXPECT_EQ(host().peak_bytes(), 100u);
    EXPECT_TRUE(host().faults_seen.empty());
}

TEST_F(HostTest, ReportsDoubleAndForeignDisposals) {
    VxHandle a = cb().new_handle(16);
    cb().dispose_handle(a);
    cb().dispose_handle(a);
    // The address of a local pointer has the type of a handle, but the host never gave it out.
    void* stranger = nullptr;
    cb().dispose_handle(&stranger);
    // Locking after disposal is the third misuse. The records are checked by index, so these calls
    // must keep their order.
    cb().lock_handle(a);
    ASSERT_EQ(host().faults_seen.size(), 3u);
    EXPECT_NE(host().faults_seen[0].find("disposed"), std::string::npos);
    EXPECT_NE(host().faults_seen[1].find("never made"), std::string::npos);
    EXPECT_NE(host().faults_seen[2].find("lock"), std::string::npos);
    host().faults_seen.clear();  // expected here; the fixture would fail on them
}

TEST_F(HostTest, RefusesTheNthRequestAndLargeOnes) {
    // Requests count from 1, so the first passes and the second gives null.
    host().faults.refuse_handle = 2;
    VxHandle first = cb().new_handle(8);
    EXPECT_EQ(cb().new_handle(8), nullptr);
    VxHandle third = cb().new_handle(8);
    EXPECT_NE(third, nullptr) << "only the second is refused";
    host().faults.refuse_handles_after = true;
    EXPECT_EQ(cb().new_handle(8), nullptr) << "and every later one when asked";
    // Clearing the earlier faults leaves the size limit as the only reason for the next refusals.
    host().faults = vxhost::Faults{};
    host().faults.handle_size_limit = 1000;
    EXPECT_EQ(cb().new_handle(1001), nullptr);
    // The cast comes before the shift because 5 << 30 does not fit a 32-bit int.
    EXPECT_EQ(cb().new_handle(uint64_t(5) << 30), nullptr);
    cb().dispose_handle(first);
    cb().dispose_handle(third);
}

TEST_F(HostTest, ReusedMemoryIsPoisonedNotZeroed) {
    VxHandle a = cb().new_handle(64);
    // The block is zeroed before it is given back, so non-zero bytes later must come from the host
    // and not from this test.
    std::memset(*a, 0, 64);
    void* memory = *a;
    cb().dispose_handle(a);
    VxHandle b = cb().new_handle(64);
    EXPECT_EQ(*b, memory) << "freed memory is kept for the next request";
    const uint8_t* bytes = static_cast<const uint8_t*>(*b);
    for (int i = 0; i < 64; ++i) ASSERT_NE(bytes[i], 0) << "nothing may rely on zeroed memory";
    cb().dispose_handle(b);
}

TEST_F(HostTest, ProgressAnswersStopAtTheChosenRow) {
    host().faults.stop_after_row = 2;
    // Row 1 is before the chosen row and gets ERR_NONE; row 2 gets this code unchanged.
    host().faults.stop_code = 77;
    EXPECT_EQ(cb().progress(host().in.effect_ref, 1, 5), ERR_NONE);
    EXPECT_EQ(cb().progress(host().in.effect_ref, 2, 5), 77);
    ASSERT_EQ(host().progress_calls.size(), 2u);
    EXPECT_EQ(host().progress_calls[1].current, 2);
    EXPECT_EQ(host().progress_calls[1].total, 5);
}

TEST_F(HostTest, FetchWithATokenNotOpenIsReported) {
    EXPECT_STREQ(cb().string_fetch(12345, 0, 0, 0), "");
    ASSERT_EQ(host().faults_seen.size(), 1u);
    host().faults_seen.clear();
}

TEST_F(HostTest, CopyWorldHonoursEachWorldsLayout) {
    vxhost::World src(5, 3, false, 12, false);
    vxhost::World dst(5, 3, false, 0, true);
    // Each pixel carries its own position, (4, 2) giving alpha 4 and red 2, so a row or column
    // read from the wrong place shows up.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) src.px8(x, y) = Pixel8{uint8_t(x), uint8_t(y), 7, 9};
    ASSERT_EQ(cb().copy_world(host().in.effect_ref, &src.world(), &dst.world(), nullptr, nullptr),
              ERR_NONE);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(dst.px8(x, y).alpha, x);
            EXPECT_EQ(dst.px8(x, y).red, y);
        }
}

}  // namespace
}  // namespace velliq_test
