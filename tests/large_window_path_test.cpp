// The 8-bit kernels' large-window path (column histograms) through the
// module: at radii where it serves, each kernel requests its own handles,
// then the path's working memory. The output is the reference's whether the
// host grants that memory or refuses it (the kernel then goes on with its own
// method); a refusal never turns into a failure; a stop after any row leaves
// exactly the rows before it written; no handle stays alive.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

struct PathCase {
    const char* name;
    bool alpha;
    vxhost::CpuAnswer cpu;
    int64_t own_handles;  // the kernel's own requests, before the path's
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kCases[] = {
    {"MedianRGB", false, vxhost::CpuAnswer::kNo, 2},
    {"MedianRGBA", true, vxhost::CpuAnswer::kNo, 2},
    {"MedianRGBVector", false, vxhost::CpuAnswer::kYes, 3},
    {"MedianRGBAVector", true, vxhost::CpuAnswer::kYes, 3},
};

class LargeWindowPath : public EffectTest, public ::testing::WithParamInterface<PathCase> {
protected:
    // Renders into a fresh output of `fill` bytes; returns the result.
    VxErr RenderFresh(const vxhost::World& in, const vxhost::RenderParams& p, vxhost::World* out,
                      uint8_t fill = 0xC3) {
        *out = BlankLike({in.width(), in.height(), false, 12}, fill);
        host().faults.cpu = GetParam().cpu;
        host().ClearRecords();
        return host().Render(p, in.world(), &out->world());
    }
    void ExpectClean(const std::string& what) {
        EXPECT_EQ(host().live_handles(), 1u) << what << ": only the global data may stay";
        for (const std::string& fault : host().faults_seen) ADD_FAILURE() << what << ": " << fault;
        host().faults_seen.clear();
    }
};

// Noise and few-level frames, widths around the 16-counter vectors, odd
// heights, radii from the first the path serves in every kernel (7) to
// windows past the frame.
TEST_P(LargeWindowPath, GrantedOrRefusedTheOutputIsTheReference) {
    const PathCase& c = GetParam();
    struct Frame {
        int32_t width, height, radius, levels, threshold;
    };
    const Frame kFrames[] = {{35, 17, 7, 0, 0},     {33, 9, 8, 3, 32768}, {19, 23, 9, 0, 129},
                             {40, 7, 17, 2, 65536}, {1, 13, 7, 0, 0},     {13, 1, 7, 4, 20000},
                             {12, 11, 40, 0, 0}};
    uint32_t seed = 11;
    for (const Frame& fr : kFrames) {
        const vxhost::World in = RandomWorld({fr.width, fr.height, false}, seed++, fr.levels);
        vxhost::RenderParams p;
        p.radius = fr.radius;
        p.alpha = c.alpha;
        p.threshold = fr.threshold;
        vxhost::World want = BlankLike({fr.width, fr.height, false, 12}, 0xC3);
        ReferenceRender(in, p, &want);
        const std::string what = std::to_string(fr.width) + "x" + std::to_string(fr.height) +
                                 " r" + std::to_string(fr.radius);
        for (bool refuse : {false, true}) {
            host().faults = vxhost::Faults{};
            if (refuse) host().faults.refuse_handle = c.own_handles + 1;
            vxhost::World out;
            EXPECT_EQ(RenderFresh(in, p, &out), ERR_NONE) << what << (refuse ? " refused" : "");
            EXPECT_EQ(host().handle_requests, c.own_handles + 1)
                << what << ": the path's memory comes after the kernel's own handles";
            EXPECT_TRUE(want.storage() == out.storage())
                << what << (refuse ? " refused" : "") << ": " << CompareImages(want, out);
            EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(fr.height)) << what;
            ExpectClean(what);
        }
    }
    host().faults = vxhost::Faults{};
}

TEST_P(LargeWindowPath, EveryRefusalAndEveryStop) {
    const PathCase& c = GetParam();
    const vxhost::World in = RandomWorld({21, 9, false}, 77, 5);
    vxhost::RenderParams p;
    p.radius = 7;
    p.alpha = c.alpha;
    p.threshold = 0x2000;
    vxhost::World want = BlankLike({21, 9, false, 12}, 0xC3);
    ReferenceRender(in, p, &want);
    const vxhost::World blank = BlankLike({21, 9, false, 12}, 0xC3);

    // A refusal of one of the kernel's own handles fails the render as
    // before, and the path asks for nothing; a refusal of the path's memory
    // leaves the render to the kernel's own method.
    for (int64_t n = 1; n <= c.own_handles + 1; ++n) {
        for (bool later_too : {false, true}) {
            const std::string what = "refusing handle " + std::to_string(n) + (later_too ? " and later" : "");
            host().faults = vxhost::Faults{};
            host().faults.refuse_handle = n;
            host().faults.refuse_handles_after = later_too;
            vxhost::World out;
            const VxErr err = RenderFresh(in, p, &out);
            if (n <= c.own_handles) {
                EXPECT_EQ(err, ERR_OUT_OF_MEMORY) << what;
                EXPECT_EQ(host().handle_requests, c.own_handles) << what;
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
            const std::string what = "stop after row " + std::to_string(y) + (refuse ? ", memory refused" : "");
            host().faults = vxhost::Faults{};
            if (refuse) host().faults.refuse_handle = c.own_handles + 1;
            host().faults.stop_after_row = y;
            host().faults.stop_code = 4242;
            vxhost::World out;
            EXPECT_EQ(RenderFresh(in, p, &out), VxErr(4242)) << what;
            EXPECT_EQ(host().progress_calls.size(), static_cast<size_t>(y) + 1) << what;
            vxhost::World partial = blank;
            for (int32_t r = 0; r <= y; ++r) std::memcpy(partial.row(r), want.row(r), 21 * 4);
            EXPECT_TRUE(partial.storage() == out.storage()) << what;
            ExpectClean(what);
        }
    }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(Kernels, LargeWindowPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace velliq_test
