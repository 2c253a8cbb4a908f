// The render dispatcher: which kernel runs for each checkbox, radius, depth
// and vector permission, the CPU-data suite query behind the permission, and
// results handed back unchanged. Kernels are told apart by the handles they
// request, the copy by the host's world copies, and every output is checked
// against the reference.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "effect/shell/dispatch.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/plan_cases.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using velliq::KernelId;
using vxhost::CpuAnswer;
using vxhost::RenderParams;
using vxhost::World;

constexpr int32_t kW = 9;
constexpr int32_t kH = 6;
constexpr uint64_t kTable = uint64_t(kH) * 8;

// What each kernel asks the host for, in order, before any method's own; the
// copy and the full-precision kernels ask for nothing. Every kernel is
// listed (no default: a kernel added to the plan does not compile here until
// its requests are), and EveryKernelRowRequestsItsHandles holds the count to
// the plan's row.
std::vector<uint64_t> Requests(KernelId id) {
    switch (id) {
        case KernelId::kCopy: return {};
        case KernelId::kMedianRadiusOne: return {kTable + 16, kTable, kW * 4, kW * 4};
        case KernelId::kMedianRGBVector:
        case KernelId::kMedianRGBAVector: return {kTable, kTable, 4 * kW * kH};
        case KernelId::kMedianRGB:
        case KernelId::kMedianRGBA:
        case KernelId::kMedianDeepRGB:
        case KernelId::kMedianDeepRGBA:
        // The full-precision kernels (reached through the extended render
        // only) take the same row tables before their method's handles.
        case KernelId::kMedianFull16RGBA:
        case KernelId::kMedianFull16RGB:
        case KernelId::kMedianFloatRGBA:
        case KernelId::kMedianFloatRGB: return {kTable, kTable};
    }
    return {};
}

FrameShape Shape(bool deep, int32_t pad = 0, bool bottom_up = false) {
    return FrameShape{kW, kH, deep, pad, bottom_up};
}

class DispatchTest : public EffectTest {
protected:
    // Renders a noise frame and expects the reference's output from the
    // kernel `expected`, with the result code `expected_err` and, for a
    // successful render, every byte outside the image untouched.
    void ExpectKernel(const RenderParams& p, bool deep, KernelId expected,
                      VxErr expected_err = ERR_NONE) {
        const World input = RandomWorld(Shape(deep, 8, false), 555);
        World want = BlankLike(Shape(deep, 4, true));
        ReferenceRender(input, p, &want);
        World got = BlankLike(Shape(deep, 4, true));
        EXPECT_EQ(host().Render(p, input.world(), &got.world()), expected_err);
        EXPECT_EQ(FirstRequests(host().handle_request_sizes, Requests(expected).size()),
                  Requests(expected))
            << "not the handles of " << velliq::KernelName(expected);
        EXPECT_EQ(host().world_copies, expected == KernelId::kCopy ? 1 : 0);
        if (expected_err == ERR_NONE) {
            EXPECT_EQ(CompareImages(want, got), "");
            EXPECT_TRUE(want.storage() == got.storage()) << "bytes outside the image written";
        }
        EXPECT_EQ(host().live_handles(), 1u) << "only the global data may stay";
    }
    // No message, no flag: the suite query went through.
    void ExpectQuiet() {
        EXPECT_EQ(host().out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE, 0u);
        EXPECT_STREQ(host().out.message, "");
    }
    void ExpectLoadMessage() {
        EXPECT_NE(host().out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE, 0u);
        EXPECT_STREQ(host().out.message, "Couldn't load suite.");
    }
};

struct Row {
    bool alpha;
    int32_t radius;
    bool deep;
    CpuAnswer cpu;
    KernelId expected;
    VxRatio downsample = {1, 1};
};

std::string Describe(const Row& r) {
    static const char* kCpu[] = {"processor", "yes", "no", "fail"};
    std::ostringstream s;
    s << "alpha " << r.alpha << " radius " << r.radius << " deep " << r.deep << " cpu "
      << kCpu[int(r.cpu)] << " downsample " << r.downsample.num << "/" << r.downsample.den << " -> "
      << velliq::KernelName(r.expected);
    return s.str();
}

void PrintTo(const Row& r, std::ostream* os) { *os << Describe(r); }

class DispatchRow : public DispatchTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DispatchRow, RunsItsKernel) {
    const Row& r = GetParam();
    SCOPED_TRACE(Describe(r));
    host().faults.cpu = r.cpu;
    RenderParams p;
    p.alpha = r.alpha;
    p.radius = r.radius;
    p.threshold = 9000;
    p.downsample_x = p.downsample_y = r.downsample;
    ExpectKernel(p, r.deep, r.expected);
    EXPECT_EQ(host().suite_acquires, 1);
    EXPECT_EQ(host().suite_releases, 1);
    EXPECT_EQ(host().cpu_queries, 1);
    ExpectQuiet();
}

constexpr CpuAnswer kYes = CpuAnswer::kYes;
constexpr CpuAnswer kNo = CpuAnswer::kNo;
constexpr CpuAnswer kFail = CpuAnswer::kFail;

// Every kernel row of the plan with every checkbox state, depth and
// permission it admits, at every edge of its kernel's method bands (radius 0
// copies, whatever the rest).
std::vector<Row> PlanRows() {
    std::vector<Row> rows;
    for (const PlanCase& c : PlanCases(Bands::kAll))
        rows.push_back(Row{c.alpha, c.radius, c.deep, c.cpu, c.kernel});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Plan, DispatchRow, ::testing::ValuesIn(PlanRows()));

INSTANTIATE_TEST_SUITE_P(Rules, DispatchRow,
                         ::testing::Values(
                             // A failing query permits nothing.
                             Row{true, 255, false, kFail, KernelId::kMedianRGBA},
                             Row{false, 7, false, kFail, KernelId::kMedianRGB},
                             // The radius as set decides, not the effective radius.
                             Row{false, 1, false, kNo, KernelId::kMedianRadiusOne, {1, 4}},
                             Row{false, 2, false, kNo, KernelId::kMedianRGB, {1, 2}},
                             Row{true, 1, false, kNo, KernelId::kMedianRGBA, {1, 4}}));

// Every kernel's requests, as this test knows them, are as many as its row
// in the plan says.
TEST(DispatchRequests, EveryKernelRowRequestsItsHandles) {
    for (const velliq::KernelRow& row : velliq::kKernelRows)
        EXPECT_EQ(static_cast<int64_t>(Requests(row.id).size()), row.handles) << row.name;
}

// Every path of the tests' kernel table reaches the kernel it names, which
// asks for as many handles as the table says.
TEST_F(DispatchTest, EveryKernelPathReachesItsKernel) {
    for (const KernelPath& k : kKernelPaths) {
        SCOPED_TRACE(k.name);
        host().faults.cpu = k.cpu;
        RenderParams p;
        p.alpha = k.alpha;
        p.radius = k.radius;
        p.threshold = 9000;
        ExpectKernel(p, k.deep, k.kernel);
        EXPECT_EQ(static_cast<int64_t>(Requests(k.kernel).size()), k.handles);
        EXPECT_EQ(host().handle_requests, k.handles);
    }
}

// ---- The CPU-data suite query ---------------------------------------------

// Without the suite the render still filters, through the general kernels,
// and leaves the message and the flag.
TEST_F(DispatchTest, MissingSuiteStillFiltersWithGeneralKernels) {
    struct Case {
        const char* name;
        bool no_basic_suite;
        int acquires;  // as our host counts them
    };
    const Case cases[] = {{"no basic suite", true, 0}, {"no CPU-data suite", false, 1}};
    for (const Case& c : cases) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (alpha ? " alpha" : ""));
            host().faults.no_basic_suite = c.no_basic_suite;
            host().faults.no_cpu_suite = !c.no_basic_suite;
            host().faults.cpu = kYes;  // would permit, were it asked
            RenderParams p;
            p.alpha = alpha;
            p.radius = 2;
            p.threshold = 3000;
            ExpectKernel(p, false, alpha ? KernelId::kMedianRGBA : KernelId::kMedianRGB);
            ExpectLoadMessage();
            EXPECT_EQ(host().suite_acquires, c.acquires);
            EXPECT_EQ(host().suite_releases, 0) << "released without an acquisition";
            EXPECT_EQ(host().cpu_queries, 0);
        }
    }
}

// The suite is asked before the choice: radius 0 without it copies and
// still leaves the message.
TEST_F(DispatchTest, CopyWithoutSuiteStillReports) {
    host().faults.no_basic_suite = true;
    for (bool deep : {false, true}) {
        RenderParams p;
        p.radius = 0;
        p.alpha = deep;
        ExpectKernel(p, deep, KernelId::kCopy);
        ExpectLoadMessage();
    }
}

// A failing query that still writes a non-zero byte permits nothing; the
// suite is released all the same and no message is left.
TEST_F(DispatchTest, FailingQueryLeavesPermissionZero) {
    host().faults.cpu = kFail;
    for (bool alpha : {false, true}) {
        RenderParams p;
        p.alpha = alpha;
        p.radius = 4;
        ExpectKernel(p, false, alpha ? KernelId::kMedianRGBA : KernelId::kMedianRGB);
        EXPECT_EQ(host().cpu_queries, 1);
        EXPECT_EQ(host().suite_releases, 1);
        ExpectQuiet();
    }
}

// Flags the host had set stay; the dispatcher only adds its own.
TEST_F(DispatchTest, MessageFlagIsAddedToExistingFlags) {
    host().faults.no_basic_suite = true;
    const World input = RandomWorld(Shape(false), 8);
    World out = BlankLike(Shape(false));
    ParamDef defs[4] = {};
    defs[0].kind = PARAM_KIND_LAYER;
    defs[0].u.layer = input.world();
    defs[1].kind = PARAM_KIND_SLIDER;
    defs[1].u.slider.value = 0;
    defs[2].kind = PARAM_KIND_FIXED_SLIDER;
    defs[3].kind = PARAM_KIND_CHECKBOX;
    ParamDef* params[4] = {&defs[0], &defs[1], &defs[2], &defs[3]};
    host().out.out_flags = 0x10 | OUT_FLAG_DEEP_COLOR_AWARE;
    host().out.message[0] = 0;
    EXPECT_EQ(host().Call(CMD_RENDER, params, &out.world()), ERR_NONE);
    EXPECT_EQ(host().out.out_flags,
              0x10u | OUT_FLAG_DEEP_COLOR_AWARE | OUT_FLAG_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(host().out.message, "Couldn't load suite.");
    EXPECT_EQ(CompareImages(input, out), "");
}

// ---- Results handed back ---------------------------------------------------

TEST_F(DispatchTest, CopyErrorIsReturnedUnchanged) {
    host().faults.copy_world_error = 7777;
    for (bool alpha : {false, true}) {
        RenderParams p;
        p.radius = 0;
        p.alpha = alpha;
        ExpectKernel(p, false, KernelId::kCopy, 7777);
    }
}

// Every kernel's out-of-memory and stop codes come back as they were, on
// every path of the plan's rows at every edge of its bands.
TEST_F(DispatchTest, KernelErrorsAreReturnedUnchanged) {
    for (const Row& r : PlanRows()) {
        if (r.expected == KernelId::kCopy) continue;
        SCOPED_TRACE(Describe(r));
        RenderParams p;
        p.alpha = r.alpha;
        p.radius = r.radius;
        host().faults = vxhost::Faults{};
        host().faults.cpu = r.cpu;
        host().faults.refuse_handle = 2;
        ExpectKernel(p, r.deep, r.expected, ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(host().progress_calls.empty());

        host().faults = vxhost::Faults{};
        host().faults.cpu = r.cpu;
        host().faults.stop_after_row = 1;
        host().faults.stop_code = -31;
        ExpectKernel(p, r.deep, r.expected, -31);
        EXPECT_EQ(host().progress_calls.size(), 2u);
    }
}

}  // namespace
}  // namespace velliq_test
