// The order in which every kernel requests, locks and disposes its host
// handles, with and without a refused request. A host's memory manager may
// rely on these orders, so they are part of the effect's behaviour.
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/plan_cases.h"

namespace velliq_test {
namespace {

using vxhost::HandleEvent;

// The order a kernel locks and disposes its handles in.
struct Orders {
    std::vector<int> lock_order;
    std::vector<int> dispose_order;
};

using velliq::KernelId;

// Every kernel of the plan's rows must be listed here (no default: a kernel
// added to the plan does not compile here until its orders are).
Orders OrdersOf(KernelId kernel) {
    switch (kernel) {
        case KernelId::kCopy: return {{}, {}};
        case KernelId::kMedianRGB:
        case KernelId::kMedianRGBA:
        case KernelId::kMedianDeepRGB:
        case KernelId::kMedianDeepRGBA: return {{0, 1}, {1, 0}};
        // Input table, output table, zero row above, zero row below.
        case KernelId::kMedianRadiusOne: return {{0, 1, 2, 3}, {1, 0, 2, 3}};
        // Input table, output table, transposed copy.
        case KernelId::kMedianRGBVector: return {{2, 1, 0}, {0, 1, 2}};
        case KernelId::kMedianRGBAVector: return {{0, 1, 2}, {1, 0, 2}};
        // The full-precision kernels request no host handle.
        case KernelId::kMedianFull16RGBA:
        case KernelId::kMedianFull16RGB:
        case KernelId::kMedianFloatRGBA:
        case KernelId::kMedianFloatRGB: return {{}, {}};
    }
    return {{}, {}};
}

// Every kernel path of the plan's rows at every edge of its method bands
// that requests only the kernel's own handles (the column histograms' one
// more is the large-window path test's).
std::vector<PlanCase> OrderCases() {
    std::vector<PlanCase> cases;
    for (const PlanCase& c : PlanCases(Bands::kUnconditional))
        if (c.kernel != KernelId::kCopy) cases.push_back(c);
    return cases;
}

class HandleOrder : public EffectTest, public ::testing::WithParamInterface<PlanCase> {
protected:
    // Renders a small frame and returns the handle events of the render.
    std::vector<HandleEvent> RenderEvents(int64_t refuse) {
        const PlanCase& c = GetParam();
        FrameShape shape{6, 5, c.deep};
        vxhost::World in = RandomWorld(shape, 7);
        vxhost::World out = BlankLike(shape);
        host().faults.cpu = c.cpu;
        host().faults.refuse_handle = refuse;
        vxhost::RenderParams p;
        p.radius = c.radius;
        p.alpha = c.alpha;
        const VxErr err = host().Render(p, in.world(), &out.world());
        EXPECT_EQ(err, refuse == 0 ? ERR_NONE : ERR_OUT_OF_MEMORY);
        host().faults = vxhost::Faults{};
        return host().handle_events;
    }
};

TEST_P(HandleOrder, RequestsAllThenLocksThenDisposesInItsOrder) {
    const PlanCase& c = GetParam();
    const Orders o = OrdersOf(c.kernel);
    ASSERT_EQ(o.lock_order.size(), static_cast<size_t>(c.handles)) << "orders of every handle";
    ASSERT_EQ(o.dispose_order.size(), static_cast<size_t>(c.handles));
    std::vector<HandleEvent> expected;
    for (int i = 0; i < c.handles; ++i) expected.push_back({HandleEvent::kRequest, i});
    for (int i : o.lock_order) expected.push_back({HandleEvent::kLock, i});
    for (int i : o.dispose_order) expected.push_back({HandleEvent::kDispose, i});
    EXPECT_EQ(RenderEvents(0), expected);
}

TEST_P(HandleOrder, RefusedRequestStillRequestsTheRestAndDisposesTheGranted) {
    const PlanCase& c = GetParam();
    ASSERT_GT(c.handles, 0);
    for (int refused = 0; refused < c.handles; ++refused) {
        std::vector<HandleEvent> expected;
        for (int i = 0; i < c.handles; ++i)
            expected.push_back({i == refused ? HandleEvent::kRefuse : HandleEvent::kRequest, i});
        for (int i : OrdersOf(c.kernel).dispose_order)
            if (i != refused) expected.push_back({HandleEvent::kDispose, i});
        EXPECT_EQ(RenderEvents(refused + 1), expected) << "refused handle " << refused;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HandleOrder, ::testing::ValuesIn(OrderCases()),
                         [](const ::testing::TestParamInfo<PlanCase>& i) { return i.param.name; });

}  // namespace
}  // namespace velliq_test

namespace vxhost {
void PrintTo(const HandleEvent& e, std::ostream* os) {
    static const char* kNames[] = {"request", "refuse", "lock", "dispose"};
    *os << kNames[e.kind] << " " << e.handle;
}
}  // namespace vxhost
