// Every render path under every fault our host can inject at a given point:
// each handle request refused in turn (alone, and with every later request
// refused too), and a stop answered after each row in turn. Each render must
// return the documented code, write nothing it may not write (the whole
// output storage, padding included, is compared), leave no handle alive and
// misuse no callback.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/plan_cases.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

// Every way through the dispatcher to one kernel (or the host's copy) at
// every edge of its method bands whose method requests nothing beyond the
// kernel's own handles (the column histograms' one more, whose refusal only
// changes the method, is the large-window path test's): read from the
// plan's tables.
using RenderPath = PlanCase;
const std::vector<PlanCase> kPaths = PlanCases(Bands::kUnconditional);

// A frame size and layout; the output is padded and the input may run
// bottom-up, so that a write into padding or a wrong row shows.
struct FrameCase {
    const char* name;
    int32_t width;
    int32_t height;
    bool input_bottom_up;
    int32_t threshold;
};

const FrameCase kFrames[] = {
    {"Frame7x5", 7, 5, false, 0},
    {"Frame7x5BottomUpThreshold", 7, 5, true, 0x3000},
    {"Frame1x3", 1, 3, false, 0},
    {"Frame1x3BottomUp", 1, 3, true, 0x800},
};

void PrintTo(const FrameCase& f, std::ostream* os) { *os << f.name; }

int64_t g_positions = 0;  // fault positions swept in this process

class FaultSweep : public EffectTest,
                   public ::testing::WithParamInterface<std::tuple<RenderPath, FrameCase>> {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        const RenderPath& path = std::get<0>(GetParam());
        const FrameCase& frame = std::get<1>(GetParam());
        params_.radius = path.radius;
        params_.alpha = path.alpha;
        params_.threshold = frame.threshold;
        FrameShape in_shape{frame.width, frame.height, path.deep, 0, frame.input_bottom_up};
        out_shape_ = FrameShape{frame.width, frame.height, path.deep, path.deep ? 24 : 12, false};
        input_ = RandomWorld(in_shape, 1234u + frame.width * 7 + frame.height, 5);
        expected_ = BlankLike(out_shape_, 0);
        ReferenceRender(input_, params_, &expected_);
        global_handles_ = host().live_handles();  // the effect's global data
    }

    // Renders into a fresh output filled with a pattern. Returns the result;
    // `blank` receives the output's prior contents.
    VxErr RenderFresh(vxhost::World* out, vxhost::World* blank) {
        *blank = BlankLike(out_shape_, 0xC3);
        *out = *blank;
        host().faults.cpu = std::get<0>(GetParam()).cpu;
        return host().Render(params_, input_.world(), &out->world());
    }

    // The output as it must be when rows 0 .. last_row are finished and the
    // rest still holds what it held before.
    vxhost::World Wanted(const vxhost::World& blank, int32_t last_row) const {
        vxhost::World wanted = blank;
        for (int32_t y = 0; y <= last_row && y < wanted.height(); ++y)
            for (int32_t x = 0; x < wanted.width(); ++x) {
                if (wanted.deep())
                    wanted.px16(x, y) = expected_.px16(x, y);
                else
                    wanted.px8(x, y) = expected_.px8(x, y);
            }
        return wanted;
    }

    // No handle alive and no callback misused after one render.
    void ExpectClean(const std::string& what) {
        EXPECT_EQ(host().live_handles(), global_handles_) << what << ": handles left alive";
        for (const std::string& fault : host().faults_seen) ADD_FAILURE() << what << ": " << fault;
        host().faults_seen.clear();
    }

    vxhost::RenderParams params_;
    FrameShape out_shape_;
    vxhost::World input_;
    vxhost::World expected_;
    size_t global_handles_ = 0;
};

// First where the two storages differ, as "byte N", or "".
std::string FirstDifference(const vxhost::World& want, const vxhost::World& got) {
    const auto& a = want.storage();
    const auto& b = got.storage();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": expected " + std::to_string(a[i]) + ", got " +
                   std::to_string(b[i]);
    return a.size() == b.size() ? "" : "storage sizes differ";
}

TEST_P(FaultSweep, EveryRefusalAndEveryStop) {
    const RenderPath& path = std::get<0>(GetParam());
    const int32_t H = out_shape_.height;
    const bool is_copy = path.kernel == velliq::KernelId::kCopy;
    vxhost::World out, blank;

    // Unfaulted: the reference image, one progress report per row, and the
    // number of handle requests the sweep walks.
    ASSERT_EQ(RenderFresh(&out, &blank), ERR_NONE);
    EXPECT_EQ(FirstDifference(Wanted(blank, H - 1), out), "") << CompareImages(expected_, out);
    const int64_t requests = host().handle_requests;
    EXPECT_EQ(requests, path.handles);
    const size_t rows_reported = is_copy ? 0u : static_cast<size_t>(H);
    ASSERT_EQ(host().progress_calls.size(), rows_reported);
    for (size_t i = 0; i < host().progress_calls.size(); ++i) {
        EXPECT_EQ(host().progress_calls[i].current, static_cast<int32_t>(i));
        EXPECT_EQ(host().progress_calls[i].total, H);
    }
    ExpectClean("unfaulted render");

    // Each request refused, alone or with all later ones: out of memory, all
    // requests still made before any was tested, nothing written, no progress.
    for (int64_t n = 1; n <= requests; ++n) {
        for (bool later_too : {false, true}) {
            const std::string what = "refusing handle " + std::to_string(n) +
                                     (later_too ? " and later" : " alone");
            host().faults = vxhost::Faults{};
            host().faults.refuse_handle = n;
            host().faults.refuse_handles_after = later_too;
            EXPECT_EQ(RenderFresh(&out, &blank), ERR_OUT_OF_MEMORY) << what;
            EXPECT_EQ(host().handle_requests, requests) << what;
            EXPECT_EQ(FirstDifference(blank, out), "") << what << ": the output was written";
            EXPECT_TRUE(host().progress_calls.empty()) << what << ": progress was reported";
            ExpectClean(what);
            ++g_positions;
        }
    }

    // A stop after each row: the host's code back unchanged, at once, with
    // rows up to it finished and every later byte as it was.
    if (!is_copy) {
        for (int32_t y = 0; y < H; ++y) {
            for (VxErr code : {VxErr(1313), VxErr(-1)}) {
                const std::string what = "stop after row " + std::to_string(y) + " with code " +
                                         std::to_string(code);
                host().faults = vxhost::Faults{};
                host().faults.stop_after_row = y;
                host().faults.stop_code = code;
                EXPECT_EQ(RenderFresh(&out, &blank), code) << what;
                EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(y) + 1) << what;
                EXPECT_EQ(FirstDifference(Wanted(blank, y), out), "") << what;
                ExpectClean(what);
                ++g_positions;
            }
        }
    }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(AllPaths, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::ValuesIn(kFrames)),
                         [](const ::testing::TestParamInfo<FaultSweep::ParamType>& i) {
                             return std::get<0>(i.param).name + "_" + std::get<1>(i.param).name;
                         });

// The host's copy failing: its code comes back unchanged.
class CopyFault : public EffectTest {};

TEST_F(CopyFault, CopyResultPassesThrough) {
    const FrameShape shape{7, 5, false, 8, false};
    const vxhost::World input = RandomWorld(shape, 9);
    vxhost::World out = BlankLike(shape, 0x5A);
    const vxhost::World blank = out;
    host().faults.copy_world_error = 2727;
    vxhost::RenderParams p;
    p.radius = 0;
    EXPECT_EQ(host().Render(p, input.world(), &out.world()), 2727);
    EXPECT_EQ(FirstDifference(blank, out), "");
    EXPECT_EQ(host().world_copies, 1);
    EXPECT_EQ(host().handle_requests, 0);
    ++g_positions;
}

// Prints how many fault positions this process swept.
class SweepCount : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("fault positions swept: %lld\n", static_cast<long long>(g_positions));
    }
};
const auto* const kSweepCount = ::testing::AddGlobalTestEnvironment(new SweepCount);

}  // namespace
}  // namespace velliq_test
