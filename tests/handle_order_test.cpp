// The order in which every kernel requests, locks and disposes its host
// handles, with and without a refused request. A host's memory manager may
// rely on these orders, so they are part of the effect's behaviour.
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"

namespace velliq_test {
namespace {

using vxhost::HandleEvent;

// A kernel's path (kKernelPaths) taken at `radius` with the CPU-data suite
// answering `cpu`, and the order the kernel locks and disposes its handles in.
struct OrderCase {
    velliq::KernelId kernel;
    int32_t radius;
    vxhost::CpuAnswer cpu;
    std::vector<int> lock_order;
    std::vector<int> dispose_order;
    const KernelPath& path() const { return PathTo(kernel); }
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.path().name; }

using velliq::KernelId;
constexpr vxhost::CpuAnswer kYes = vxhost::CpuAnswer::kYes;
constexpr vxhost::CpuAnswer kNo = vxhost::CpuAnswer::kNo;

const OrderCase kCases[] = {
    {KernelId::kMedianRGB, 2, kNo, {0, 1}, {1, 0}},
    {KernelId::kMedianRGBA, 1, kNo, {0, 1}, {1, 0}},
    {KernelId::kMedianDeepRGB, 1, kYes, {0, 1}, {1, 0}},
    {KernelId::kMedianDeepRGBA, 3, kYes, {0, 1}, {1, 0}},
    // Input table, output table, zero row above, zero row below.
    {KernelId::kMedianRadiusOne, 1, kYes, {0, 1, 2, 3}, {1, 0, 2, 3}},
    // Input table, output table, transposed copy.
    {KernelId::kMedianRGBVector, 2, kYes, {2, 1, 0}, {0, 1, 2}},
    {KernelId::kMedianRGBAVector, 2, kYes, {0, 1, 2}, {1, 0, 2}},
};

class HandleOrder : public EffectTest, public ::testing::WithParamInterface<OrderCase> {
protected:
    // Renders a small frame and returns the handle events of the render.
    std::vector<HandleEvent> RenderEvents(int64_t refuse) {
        const OrderCase& c = GetParam();
        FrameShape shape{6, 5, c.path().deep};
        vxhost::World in = RandomWorld(shape, 7);
        vxhost::World out = BlankLike(shape);
        host().ClearRecords();
        host().faults.cpu = c.cpu;
        host().faults.refuse_handle = refuse;
        vxhost::RenderParams p;
        p.radius = c.radius;
        p.alpha = c.path().alpha;
        const VxErr err = host().Render(p, in.world(), &out.world());
        EXPECT_EQ(err, refuse == 0 ? ERR_NONE : ERR_OUT_OF_MEMORY);
        host().faults = vxhost::Faults{};
        return host().handle_events;
    }
};

TEST_P(HandleOrder, RequestsAllThenLocksThenDisposesInItsOrder) {
    const OrderCase& c = GetParam();
    std::vector<HandleEvent> expected;
    for (int i = 0; i < c.path().handles; ++i) expected.push_back({HandleEvent::kRequest, i});
    for (int i : c.lock_order) expected.push_back({HandleEvent::kLock, i});
    for (int i : c.dispose_order) expected.push_back({HandleEvent::kDispose, i});
    EXPECT_EQ(RenderEvents(0), expected);
}

TEST_P(HandleOrder, RefusedRequestStillRequestsTheRestAndDisposesTheGranted) {
    const OrderCase& c = GetParam();
    for (int refused = 0; refused < c.path().handles; ++refused) {
        std::vector<HandleEvent> expected;
        for (int i = 0; i < c.path().handles; ++i)
            expected.push_back({i == refused ? HandleEvent::kRefuse : HandleEvent::kRequest, i});
        for (int i : c.dispose_order)
            if (i != refused) expected.push_back({HandleEvent::kDispose, i});
        EXPECT_EQ(RenderEvents(refused + 1), expected) << "refused handle " << refused;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HandleOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OrderCase>& i) {
                             return std::string(i.param.path().name);
                         });

}  // namespace
}  // namespace velliq_test

namespace vxhost {
void PrintTo(const HandleEvent& e, std::ostream* os) {
    static const char* kNames[] = {"request", "refuse", "lock", "dispose"};
    *os << kNames[e.kind] << " " << e.handle;
}
}  // namespace vxhost
