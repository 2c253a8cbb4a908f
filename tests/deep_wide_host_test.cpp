// The 16-bit kernels through our host at the radii where the rank tiles
// take over (deep_rank_tiles.h), with and without the host's permission for
// vector code: the output against the brute-force reference, the one extra
// handle where the tiles serve, every refusal and every stop.
#include <cstdint>
#include <string>
#include <vector>

#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/filter_model.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using velliq::VectorIsa;

vxhost::RenderParams Params(int32_t radius, int32_t threshold, bool alpha) {
    vxhost::RenderParams p;
    p.radius = radius;
    p.threshold = threshold;
    p.alpha = alpha;
    return p;
}

// Through our host: the 16-bit kernels at the switch radius and either
// side, with and without the host's permission for vector code.
class RankTilesThroughHost : public EffectTest {
protected:
    // The render's handle requests as the kernel must make them: its two row
    // tables, then the tiles' memory where they serve.
    std::vector<uint64_t> Requests(int32_t width, int32_t height, int32_t radius, bool vector) {
        const uint64_t table = uint64_t(height) * 8;
        std::vector<uint64_t> sizes{table, table};
        const int32_t walk = velliq::WalkRadius(radius, width, height);
        if (velliq::DeepWideMethodServes(walk, velliq::RenderIsa(vector)))
            sizes.push_back(uint64_t(velliq::DeepRankTilesBytes(width, height, walk)));
        return sizes;
    }
};

TEST_F(RankTilesThroughHost, SwitchRadiusAndEitherSideMatchTheReference) {
    uint32_t seed = 40;
    for (bool vector : {false, true}) {
        // Where this processor's form switches with the permission; without
        // it (SSE2) at the radius of the widest form, where the tiles must
        // not serve.
        int32_t first = velliq::RankTilesFirstRadius(velliq::RenderIsa(vector));
        if (first > velliq::kRankTilesLastRadius)
            first = velliq::RankTilesFirstRadius(VectorIsa::kAvx512);
        for (int32_t radius : {first - 1, first, first + 1}) {
            for (bool alpha : {false, true}) {
                for (int levels : {0, 3}) {
                    const FrameShape shape{83, 71, true, 24, levels == 3};
                    const vxhost::World in = RandomWorld(shape, seed++, levels);
                    const vxhost::RenderParams p = Params(radius, levels == 3 ? 0x5555 : 0, alpha);
                    vxhost::World expected = BlankLike({83, 71, true});
                    ReferenceRender(in, p, &expected);
                    vxhost::World out = BlankLike({83, 71, true, 24});
                    host().faults.cpu = vector ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo;
                    const std::string what = "r" + std::to_string(radius) +
                                             (vector ? " vector" : " no vector") +
                                             (alpha ? " alpha" : "") + " levels " +
                                             std::to_string(levels);
                    ASSERT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE) << what;
                    EXPECT_EQ(CompareImages(expected, out), "") << what;
                    EXPECT_EQ(host().handle_request_sizes, Requests(83, 71, radius, vector))
                        << what;
                    ASSERT_EQ(host().progress_calls.size(), 71u) << what;
                    for (size_t i = 0; i < 71; ++i)
                        EXPECT_EQ(host().progress_calls[i].current, int32_t(i)) << what;
                }
            }
        }
    }
}

// Every fault at the tiles' request: refused alone or with every later
// request, the kernel renders its own way to the same output; a refused row
// table fails the render before the tiles are asked for; a stop after any
// row leaves the later rows as they were.
TEST_F(RankTilesThroughHost, RefusalsAndStopsAtTheTilesRadius) {
    const int32_t radius = 30;
    const FrameShape shape{70, 9, true, 16, false};
    const vxhost::World in = RandomWorld(shape, 77, 5);
    const vxhost::RenderParams p = Params(radius, 0x3000, true);
    vxhost::World expected = BlankLike(shape, 0);
    ReferenceRender(in, p, &expected);
    const vxhost::World blank = BlankLike(shape, 0xC3);
    const size_t globals = host().live_handles();
    for (bool vector : {false, true}) {
        const std::vector<uint64_t> requests = Requests(70, 9, radius, vector);
        for (int64_t n = 1; n <= int64_t(requests.size()); ++n) {
            for (bool later_too : {false, true}) {
                const std::string what = std::string(vector ? "vector" : "no vector") +
                                         ", refusing handle " + std::to_string(n) +
                                         (later_too ? " and later" : " alone");
                host().faults = vxhost::Faults{};
                host().faults.cpu = vector ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo;
                host().faults.refuse_handle = n;
                host().faults.refuse_handles_after = later_too;
                vxhost::World out = blank;
                const VxErr err = host().Render(p, in.world(), &out.world());
                EXPECT_EQ(host().live_handles(), globals) << what;
                if (n <= 2) {
                    // The row tables: both asked for, neither used.
                    EXPECT_EQ(err, ERR_OUT_OF_MEMORY) << what;
                    EXPECT_EQ(host().handle_requests, 2) << what;
                    EXPECT_EQ(CompareImages(blank, out), "") << what;
                    EXPECT_TRUE(host().progress_calls.empty()) << what;
                } else {
                    EXPECT_EQ(err, ERR_NONE) << what;
                    EXPECT_EQ(CompareImages(expected, out), "") << what;
                    EXPECT_EQ(host().progress_calls.size(), 9u) << what;
                }
            }
        }
        for (int32_t y = 0; y < 9; ++y) {
            host().faults = vxhost::Faults{};
            host().faults.cpu = vector ? vxhost::CpuAnswer::kYes : vxhost::CpuAnswer::kNo;
            host().faults.stop_after_row = y;
            vxhost::World out = blank;
            EXPECT_EQ(host().Render(p, in.world(), &out.world()), host().faults.stop_code);
            EXPECT_EQ(host().progress_calls.size(), size_t(y) + 1);
            vxhost::World want = blank;
            for (int32_t r = 0; r <= y; ++r)
                for (int32_t x = 0; x < 70; ++x) want.px16(x, r) = expected.px16(x, r);
            EXPECT_EQ(CompareImages(want, out), "") << "stop after row " << y;
            EXPECT_EQ(host().live_handles(), globals);
        }
    }
    host().faults = vxhost::Faults{};
}

}  // namespace
}  // namespace velliq_test
