// The rank tiles of the full-precision frames where they cannot rank: a float
// region with more distinct numbers than its ranks hold has that channel's
// medians of the tile gathered (shown with the limit lowered to a few dozen,
// which the float form takes as its one parameter, so that small frames reach
// it), and a host that refuses the tiles' memory gets the same output from
// the method they fall back to. Both against the plain gather.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "effect/kernels/deep_rank_tiles_body.h"
#include "effect/kernels/median_full_precision.h"
#include "effect/kernels/precise_methods.h"
#include "effect/kernels/precise_rank_tiles.h"
#include "vxhost/world.h"

namespace {

using velliq::PreciseFormat;
using velliq::PreciseMethod;
using velliq::VectorIsa;
using vxhost::Format;
using vxhost::World;

// Handles from the heap; a request of `refused` bytes is refused.
uint64_t g_refused = 0;
int g_refusals = 0;
VxHandle NewHandle(uint64_t size) {
    if (size == g_refused) {
        ++g_refusals;
        return nullptr;
    }
    void** h = static_cast<void**>(std::malloc(sizeof(void*)));
    *h = std::malloc(size == 0 ? 1 : size);
    return h;
}
void* LockHandle(VxHandle h) { return *h; }
void DisposeHandle(VxHandle h) {
    std::free(*h);
    std::free(h);
}
VxErr NoProgress(void*, int32_t, int32_t) { return ERR_NONE; }

struct Args {
    VxCallbacks cb{};
    velliq::KernelArgs a{};
    Args(const World& in, World* out, int32_t radius, bool alpha) {
        cb.new_handle = NewHandle;
        cb.lock_handle = LockHandle;
        cb.dispose_handle = DisposeHandle;
        cb.progress = NoProgress;
        a.width = in.width();
        a.height = in.height();
        a.in_base = static_cast<uint8_t*>(const_cast<void*>(in.world().data));
        a.in_row_bytes = in.world().row_bytes;
        a.out_base = static_cast<uint8_t*>(out->world().data);
        a.out_row_bytes = out->world().row_bytes;
        a.radius = radius;
        a.alpha = alpha;
        a.vector_permission = 1;
        a.cb = &cb;
        const velliq::PreciseThresholds t = velliq::PreciseThresholdsOf(0x1000);
        a.thr_full16 = t.full16;
        a.thr_float = t.value;
    }
};

World Gathered(const World& in, int32_t radius, bool alpha) {
    World out(in.width(), in.height(), in.format());
    Args args(in, &out, radius, alpha);
    const PreciseFormat format = in.format() == Format::kFloat ? PreciseFormat::kFloat
                                                               : PreciseFormat::kFull16;
    EXPECT_EQ(velliq::PreciseRender(args.a, format, PreciseMethod::kGather, VectorIsa::kScalar),
              ERR_NONE);
    return out;
}

// Noise of many distinct values, with NaN, infinities and signed zeros
// sprinkled in; every sample of one channel NaN in the top left corner.
World FloatFrame(int32_t w, int32_t h, uint32_t seed) {
    World world(w, h, Format::kFloat);
    std::mt19937 rng(seed);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              std::numeric_limits<float>::denorm_min()};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const uint32_t r = rng();
                float v = float(int32_t(r % 200001) - 100000) / 65536.0f;
                if (r % 17 == 0) v = specials[(r >> 8) % 6];
                if (c == 2 && x < 9 && y < 9) v = std::numeric_limits<float>::quiet_NaN();
                (&world.pxf(x, y).alpha)[c] = v;
            }
    return world;
}

// The float form with room for only a few dozen distinct numbers a region.
struct FewRanks : velliq::rank_tiles::FloatSamples {
    static constexpr int32_t kMostRanks = 40;
};

TEST(PreciseRankTiles, RegionsPastTheirRanksGatherTheirMedians) {
    struct Shape {
        int32_t radius, width, height;
    };
    // Regions of fewer samples than the limit rank as always; larger ones
    // (all but the smallest frames) gather.
    for (const Shape& s : {Shape{1, 5, 4}, Shape{2, 70, 9}, Shape{3, 131, 67}, Shape{6, 67, 130}})
        for (bool alpha : {false, true}) {
            const World in = FloatFrame(s.width, s.height, uint32_t(s.width + s.radius));
            World out(s.width, s.height, Format::kFloat);
            Args args(in, &out, s.radius, alpha);
            std::vector<uint8_t*> in_rows, out_rows;
            for (int32_t y = 0; y < s.height; ++y) {
                in_rows.push_back(const_cast<uint8_t*>(in.row(y)));
                out_rows.push_back(out.row(y));
            }
            const velliq::rank_tiles::Layout layout(s.width, s.height, s.radius, 65536, 4, true);
            std::vector<uint8_t> memory(size_t(layout.bytes), 0xA5);
            velliq::rank_tiles::RankTiles<FewRanks> tiles(args.a, alpha, in_rows.data(),
                                                          out_rows.data(), memory.data());
            ASSERT_EQ(tiles.Render(), ERR_NONE);
            const World want = Gathered(in, s.radius, alpha);
            EXPECT_TRUE(want.storage() == out.storage())
                << s.width << "x" << s.height << " radius " << s.radius << (alpha ? " alpha" : "");
        }
}

// A host that refuses the tiles' memory: full 16 falls back to the sliding
// histograms, float to the frame-wide ranks or, where those cannot rank the
// frame, the gather; each the gather's output.
TEST(PreciseRankTiles, RefusedMemoryFallsBackToTheSameOutput) {
    const int32_t w = 97, h = 70, radius = 12;
    World full16(w, h, Format::kFull16);
    std::mt19937 rng(7);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            full16.px16(x, y) = Pixel16{uint16_t(rng()), uint16_t(rng()),
                                        uint16_t(rng() % 5 * 16383), uint16_t(rng())};
    // 97 x 70 float noise holds fewer than 65,536 distinct values a channel:
    // the frame-wide ranks serve.
    const World floats = FloatFrame(w, h, 3);
    for (const World* in : std::vector<const World*>{&full16, &floats})
        for (bool alpha : {false, true}) {
            const bool is_float = in->format() == Format::kFloat;
            World out(w, h, in->format());
            Args args(*in, &out, radius, alpha);
            g_refused = uint64_t(velliq::PreciseRankTilesBytes(is_float, w, h, radius));
            g_refusals = 0;
            EXPECT_EQ(velliq::PreciseRender(
                          args.a, is_float ? PreciseFormat::kFloat : PreciseFormat::kFull16,
                          PreciseMethod::kRankTiles, VectorIsa::kSse2),
                      ERR_NONE);
            g_refused = 0;
            EXPECT_EQ(g_refusals, 1);
            const World want = Gathered(*in, radius, alpha);
            EXPECT_TRUE(want.storage() == out.storage())
                << (is_float ? "float" : "full16") << (alpha ? " alpha" : "");
        }
}

}  // namespace
