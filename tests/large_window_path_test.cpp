// The 8-bit kernels' large-window path (column histograms) through the
// module: at radii where it serves, each kernel requests its own handles,
// then the path's working memory. The output is the reference's whether the
// host grants that memory or refuses it (the kernel then goes on with its own
// method); a refusal never turns into a failure; a stop after any row leaves
// exactly the rows before it written; no handle stays alive.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/plan_cases.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

// Every kernel path with a band whose method has a condition on the frame
// or memory of its own the host may refuse (the column histograms, the rank
// tiles), taken at that band's first radius in the instruction set the case
// renders in: read from the plan's tables.
std::vector<PlanCase> PathCases() {
    std::vector<PlanCase> cases;
    for (const PlanCase& c : PlanCases(Bands::kAll))
        if (c.conditional &&
            velliq::MethodRowOf(c.kernel, c.radius,
                                velliq::RenderIsa(c.cpu == vxhost::CpuAnswer::kYes))
                    ->first_radius == c.radius)
            cases.push_back(c);
    return cases;
}

// The first radius at which the path serves in every kernel that has it.
int32_t FirstServingEverywhere() {
    int32_t first = 0;
    for (const PlanCase& c : PathCases()) first = std::max(first, c.radius);
    return first;
}

class LargeWindowPath : public EffectTest, public ::testing::WithParamInterface<PlanCase> {
protected:
    // Renders into a fresh output of `fill` bytes; returns the result.
    VxErr RenderFresh(const vxhost::World& in, const vxhost::RenderParams& p, vxhost::World* out,
                      uint8_t fill = 0xC3) {
        *out = BlankLike({in.width(), in.height(), GetParam().deep, 12}, fill);
        host().faults.cpu = GetParam().cpu;
        return host().Render(p, in.world(), &out->world());
    }
    // Every refusal of a handle and a stop after every row at `radius`.
    void RefusalsAndStops(int32_t radius);
    void ExpectClean(const std::string& what) {
        EXPECT_EQ(host().live_handles(), 1u) << what << ": only the global data may stay";
        for (const std::string& fault : host().faults_seen) ADD_FAILURE() << what << ": " << fault;
        host().faults_seen.clear();
    }
};

// Noise and few-level frames, widths around the 16-counter vectors, odd
// heights, radii from the kernel's first where the path serves and from the
// first where it serves in every kernel to windows past the frame.
TEST_P(LargeWindowPath, GrantedOrRefusedTheOutputIsTheReference) {
    const PlanCase& c = GetParam();
    const int64_t own_handles = c.handles;
    const int64_t path_handles = c.method_handles;
    ASSERT_GT(path_handles, 0);
    struct Frame {
        int32_t width, height, radius, levels, threshold;
    };
    const int32_t all = FirstServingEverywhere();
    const int32_t own = c.radius;
    const Frame kFrames[] = {
        {35, 17, all, 0, 0},         {33, 9, all + 1, 3, 32768}, {19, 23, all + 2, 0, 129},
        {40, 7, all + 10, 2, 65536}, {1, 13, all, 0, 0},         {13, 1, all, 4, 20000},
        {12, 11, all + 33, 0, 0},    {35, 17, own, 0, 0},        {1, 13, own, 0, 0},
        {13, 1, own, 4, 20000},      {19, 23, own + 1, 0, 129}};
    uint32_t seed = 11;
    for (const Frame& fr : kFrames) {
        const vxhost::World in = RandomWorld({fr.width, fr.height, GetParam().deep}, seed++,
                                             fr.levels);
        vxhost::RenderParams p;
        p.radius = fr.radius;
        p.alpha = c.alpha;
        p.threshold = fr.threshold;
        vxhost::World want = BlankLike({fr.width, fr.height, GetParam().deep, 12}, 0xC3);
        ReferenceRender(in, p, &want);
        const std::string what = std::to_string(fr.width) + "x" + std::to_string(fr.height) + " r" +
                                 std::to_string(fr.radius);
        for (bool refuse : {false, true}) {
            host().faults = vxhost::Faults{};
            if (refuse) host().faults.refuse_handle = own_handles + 1;
            vxhost::World out;
            EXPECT_EQ(RenderFresh(in, p, &out), ERR_NONE) << what << (refuse ? " refused" : "");
            EXPECT_EQ(host().handle_requests, own_handles + path_handles)
                << what << ": the path's memory comes after the kernel's own handles";
            EXPECT_TRUE(want.storage() == out.storage())
                << what << (refuse ? " refused" : "") << ": " << CompareImages(want, out);
            EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(fr.height)) << what;
            ExpectClean(what);
        }
    }
    host().faults = vxhost::Faults{};
}

// At the kernel's first radius where the path serves and at the first where
// it serves in every kernel.
TEST_P(LargeWindowPath, EveryRefusalAndEveryStop) {
    std::vector<int32_t> radii = {GetParam().radius, FirstServingEverywhere()};
    radii.erase(std::unique(radii.begin(), radii.end()), radii.end());
    for (int32_t radius : radii) {
        SCOPED_TRACE("radius " + std::to_string(radius));
        RefusalsAndStops(radius);
    }
}

// Just below the band the path serves: only the kernel's own handles are
// requested, and the output is the reference.
TEST_P(LargeWindowPath, NothingMoreBelowItsBand) {
    const PlanCase& c = GetParam();
    const int32_t below = c.radius - 1;
    const velliq::KernelRow* row = velliq::KernelRowOf(c.kernel);
    if (below < row->first_radius) GTEST_SKIP() << "the band starts with the kernel's radii";
    const vxhost::World in = RandomWorld({21, 17, GetParam().deep}, 78, 5);
    vxhost::RenderParams p;
    p.radius = below;
    p.alpha = c.alpha;
    p.threshold = 0x2000;
    vxhost::World want = BlankLike({21, 17, GetParam().deep, 12}, 0xC3);
    ReferenceRender(in, p, &want);
    host().faults = vxhost::Faults{};
    vxhost::World out;
    EXPECT_EQ(RenderFresh(in, p, &out), ERR_NONE);
    EXPECT_EQ(host().handle_requests, c.handles) << "radius " << below;
    EXPECT_TRUE(want.storage() == out.storage()) << CompareImages(want, out);
    ExpectClean("radius " + std::to_string(below));
}

void LargeWindowPath::RefusalsAndStops(int32_t radius) {
    const PlanCase& c = GetParam();
    const int64_t own_handles = c.handles;
    const vxhost::World in = RandomWorld({21, 9, GetParam().deep}, 77, 5);
    vxhost::RenderParams p;
    p.radius = radius;
    p.alpha = c.alpha;
    p.threshold = 0x2000;
    vxhost::World want = BlankLike({21, 9, GetParam().deep, 12}, 0xC3);
    ReferenceRender(in, p, &want);
    const vxhost::World blank = BlankLike({21, 9, GetParam().deep, 12}, 0xC3);

    // A refusal of one of the kernel's own handles fails the render as
    // before, and the path asks for nothing; a refusal of the path's memory
    // leaves the render to the kernel's own method.
    for (int64_t n = 1; n <= own_handles + c.method_handles; ++n) {
        for (bool later_too : {false, true}) {
            const std::string what = "refusing handle " + std::to_string(n) +
                                     (later_too ? " and later" : "");
            host().faults = vxhost::Faults{};
            host().faults.refuse_handle = n;
            host().faults.refuse_handles_after = later_too;
            vxhost::World out;
            const VxErr err = RenderFresh(in, p, &out);
            if (n <= own_handles) {
                EXPECT_EQ(err, ERR_OUT_OF_MEMORY) << what;
                EXPECT_EQ(host().handle_requests, own_handles) << what;
                EXPECT_TRUE(blank.storage() == out.storage()) << what << ": the output was written";
                EXPECT_TRUE(host().progress_calls.empty()) << what;
            } else {
                EXPECT_EQ(err, ERR_NONE) << what;
                EXPECT_TRUE(want.storage() == out.storage()) << what;
            }
            ExpectClean(what);
        }
    }

    // A stop after each row, with the path's memory granted and refused.
    for (bool refuse : {false, true}) {
        for (int32_t y = 0; y < 9; ++y) {
            const std::string what = "stop after row " + std::to_string(y) +
                                     (refuse ? ", memory refused" : "");
            host().faults = vxhost::Faults{};
            if (refuse) host().faults.refuse_handle = own_handles + 1;
            host().faults.stop_after_row = y;
            host().faults.stop_code = 4242;
            vxhost::World out;
            EXPECT_EQ(RenderFresh(in, p, &out), VxErr(4242)) << what;
            EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(y) + 1) << what;
            vxhost::World partial = blank;
            for (int32_t r = 0; r <= y; ++r)
                std::memcpy(partial.row(r), want.row(r), 21 * (c.deep ? 8 : 4));
            EXPECT_TRUE(partial.storage() == out.storage()) << what;
            ExpectClean(what);
        }
    }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(Kernels, LargeWindowPath, ::testing::ValuesIn(PathCases()),
                         [](const ::testing::TestParamInfo<PlanCase>& i) { return i.param.name; });

}  // namespace
}  // namespace velliq_test
