// A frame rendered over itself through the band stream (velliq-render's
// render) must give what a whole-frame render into a second frame gives:
// the same pixels and, for a file whose samples are kept, the samples
// io::SamplesToWrite makes, whether the frame keeps its pixels or renders
// from its samples alone; at several radii, band sizes, thread counts and
// channel counts. A stop in mid-frame leaves the frame marked incomplete.
// Large windows in strips go as tiles of chunks (in_place_tiles.h), whose
// rows may go back over the frame only once no tile still reads them.
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/rendered_rows.h"
#include "tests/support/fixture.h"
#include "session/frame_session.h"
#include "session/in_place.h"
#include "session/in_place_tiles.h"
#include "vxhost/locate.h"

namespace velliq_test {
namespace {

using velliq::io::Depth;
using velliq::io::Frame;
using velliq::session::InPlaceBandRows;
using velliq::session::InPlaceStream;

// A frame as the readers make it from a file of `channels` channels and
// `file_max` (65535 keeps the samples beside a 16-bit frame), its samples
// drawn from `levels` values (0: any value) so that ties and unchanged
// samples are common.
Frame FileFrame(int32_t width, int32_t height, bool deep, int channels, uint32_t seed, int levels) {
    Frame f;
    f.width = width;
    f.height = height;
    f.depth = deep ? Depth::k16 : Depth::k8;
    const uint32_t file_max = deep ? 65535u : 255u;
    const uint32_t frame_max = velliq::io::FrameMax(f.depth);
    std::mt19937 rng(seed);
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint16_t> samples(pixels * size_t(channels));
    for (uint16_t& s : samples) {
        const uint32_t r = rng();
        s = static_cast<uint16_t>(levels > 0 ? (r % levels) * file_max / (levels - 1)
                                             : r % (file_max + 1));
    }
    const size_t bpp = velliq::io::FrameBytesPerPixel(f.depth);
    f.pixels.resize(pixels * bpp);
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t argb[4] = {frame_max, 0, 0, 0};
        const uint16_t* s = &samples[i * size_t(channels)];
        auto to_frame = [&](uint32_t v) {
            return velliq::io::RescaleSample(v, file_max, frame_max);
        };
        if (channels <= 2) {
            argb[1] = argb[2] = argb[3] = to_frame(s[0]);
            if (channels == 2) argb[0] = to_frame(s[1]);
        } else {
            for (int c = 0; c < 3; ++c) argb[c + 1] = to_frame(s[c]);
            if (channels == 4) argb[0] = to_frame(s[3]);
        }
        for (int slot = 0; slot < 4; ++slot) {
            if (deep) {
                const uint16_t v = static_cast<uint16_t>(argb[slot]);
                std::memcpy(&f.pixels[i * bpp + 2 * size_t(slot)], &v, 2);
            } else {
                f.pixels[i * bpp + size_t(slot)] = static_cast<uint8_t>(argb[slot]);
            }
        }
    }
    if (deep) {
        f.file_samples.channels = channels;
        f.file_samples.maxval = file_max;
        f.file_samples.values = std::move(samples);
    }
    return f;
}

EffectWorld WorldOf(const Frame& f) {
    EffectWorld w{};
    w.flags = f.depth == Depth::k16 ? WORLD_FLAG_DEEP : 0;
    w.width = f.width;
    w.height = f.height;
    w.row_bytes = f.width * int32_t(velliq::io::FrameBytesPerPixel(f.depth));
    w.data = const_cast<uint8_t*>(f.pixels.data());
    return w;
}

class InPlaceRender : public EffectTest {};

TEST_F(InPlaceRender, MatchesAWholeFrameRenderIntoASecondFrame) {
    struct Case {
        bool deep;
        int channels;
        int32_t radius;
        bool alpha;
    };
    const Case cases[] = {
        {false, 4, 1, false},  {false, 3, 2, true},  {false, 1, 3, false}, {false, 4, 6, true},
        {false, 2, 10, false}, {true, 4, 1, true},   {true, 3, 2, false},  {true, 1, 3, true},
        {true, 2, 5, false},   {true, 4, 10, false},
    };
    uint32_t seed = 1;
    for (const Case& c : cases)
        for (const int32_t threads : {1, 3})
            for (const bool samples_only : {false, true}) {
                ++seed;
                const Frame input = FileFrame(53, 47 + c.radius, c.deep, c.channels, seed,
                                              seed % 2 ? 0 : 4);
                vxhost::RenderParams p;
                p.radius = c.radius;
                p.alpha = c.alpha;
                p.threshold = 3277;
                const int32_t halo = vxhost::BandHalo(p);
                for (const int32_t band_rows :
                     {2 * halo, 2 * halo + 3,
                      InPlaceBandRows(input.width, input.height, halo, threads)}) {
                    const std::string what = std::string(c.deep ? "16" : "8") + "-bit, " +
                                             std::to_string(c.channels) + " channels, radius " +
                                             std::to_string(c.radius) + ", " +
                                             std::to_string(threads) + " threads, bands of " +
                                             std::to_string(band_rows) +
                                             (samples_only ? ", from the samples" : "");
                    // The whole frame in one command into a second frame.
                    Frame whole = input;
                    p.threads = 1;
                    EffectWorld out_world = WorldOf(whole);
                    ASSERT_EQ(host().Render(p, WorldOf(input), &out_world), ERR_NONE) << what;
                    const velliq::io::Samples want = velliq::io::SamplesToWrite(input, whole);

                    Frame over = input;
                    p.threads = threads;
                    InPlaceStream stream(
                        &over, vxhost::PlanStream(input.width, input.height, halo, band_rows),
                        samples_only);
                    ASSERT_EQ(host().RenderStream(p, input.width, input.height, c.deep, stream,
                                                  band_rows),
                              ERR_NONE)
                        << what;
                    EXPECT_TRUE(stream.Complete()) << what;
                    if (c.deep && samples_only) {
                        EXPECT_TRUE(over.pixels.empty()) << what;
                    } else {
                        EXPECT_TRUE(over.pixels == whole.pixels) << what;
                    }
                    EXPECT_TRUE(over.file_samples.values == want.values) << what;
                    if (c.deep) {
                        EXPECT_FALSE(want.values == input.file_samples.values) << what;
                    }
                }
            }
}

TEST_F(InPlaceRender, AStopLeavesTheFrameIncomplete) {
    for (const bool deep : {false, true}) {
        Frame frame = FileFrame(40, 90, deep, 4, 9, 0);
        vxhost::RenderParams p;
        p.radius = 2;
        p.threads = 2;
        const int32_t halo = vxhost::BandHalo(p);
        InPlaceStream stream(&frame, vxhost::PlanStream(40, 90, halo, 2 * halo), true);
        host().faults.stop_after_row = 30;
        EXPECT_EQ(host().RenderStream(p, 40, 90, deep, stream, 2 * halo), host().faults.stop_code);
        EXPECT_FALSE(stream.Complete());
        host().faults.stop_after_row = -1;
    }
}

// A frame wider than tall, rendered over itself by a session: a window the
// sorting networks serve goes in bands of whole rows (as many as the band
// stream's plan), one the histograms serve from the strips' halo on in
// chunks of strips (velliq-render's --timings counts every chunk's strips);
// either way the pixels are a one-thread render's.
TEST(InPlaceSplit, NetworksTakeBandsOfRowsAndHistogramsStrips) {
    struct Case {
        int32_t radius;
        bool no_vector;
    };
    // 5: the networks in every instruction set; 6: the networks from AVX2
    // on, which the host's refusal of vector code rules out, otherwise the
    // column histograms; 8: the column histograms.
    const Case cases[] = {{5, false}, {6, false}, {6, true}, {8, false}};
    const int32_t width = 1024, height = 300, threads = 4;
    uint32_t seed = 40;
    for (const Case& c : cases) {
        velliq::session::EffectSettings settings;
        settings.radius = c.radius;
        settings.no_vector = c.no_vector;
        settings.threshold = 3277;
        const Frame input = FileFrame(width, height, false, 4, ++seed, 0);
        const std::string what = "radius " + std::to_string(c.radius) +
                                 (c.no_vector ? ", no vector code" : "");

        settings.threads = 1;
        velliq::session::FrameSession one;
        ASSERT_EQ(one.Open(vxhost::ModuleBesideExecutable(), settings), "") << what;
        Frame want;
        const velliq::session::FrameResult single = one.Render(input, &want, nullptr);
        ASSERT_TRUE(single.failure.empty()) << what << ": " << single.failure;

        settings.threads = threads;
        velliq::session::FrameSession many;
        ASSERT_EQ(many.Open(vxhost::ModuleBesideExecutable(), settings), "") << what;
        Frame over = input;
        const velliq::session::FrameResult r = many.RenderInPlace(&over, nullptr);
        ASSERT_TRUE(r.failure.empty()) << what << ": " << r.failure;
        EXPECT_TRUE(over.pixels == want.pixels) << what;

        vxhost::RenderParams p;
        p.radius = c.radius;
        const int32_t halo = vxhost::BandHalo(p);
        const size_t stream_bands =
            vxhost::PlanStream(width, height, halo, InPlaceBandRows(width, height, halo, threads))
                .size();
        ASSERT_GT(stream_bands, 1u) << what;
        if (r.plan.find(" networks ") != std::string::npos) {
            EXPECT_EQ(size_t(r.bands), stream_bands) << what << ": " << r.plan;
        } else {
            EXPECT_GE(halo, vxhost::BandLimits{}.strip_halo) << what;
            EXPECT_NE(size_t(r.bands), stream_bands) << what << ": " << r.plan;
        }
        if (c.radius == 5) {
            EXPECT_NE(r.plan.find(" networks "), std::string::npos) << what << ": " << r.plan;
        }
        if (c.radius == 8 || c.no_vector) {
            EXPECT_EQ(r.plan.find(" networks "), std::string::npos) << what << ": " << r.plan;
        }
    }
}

TEST(InPlaceBands, BandsShorterThanTwiceTheHaloAreRefused) {
    Frame frame = FileFrame(16, 60, false, 3, 2, 0);
    EXPECT_THROW(InPlaceStream(&frame, vxhost::PlanStream(16, 60, 4, 7), false),
                 std::invalid_argument);
    EXPECT_NO_THROW(InPlaceStream(&frame, vxhost::PlanStream(16, 60, 4, 8), false));
    // Band rows: about four a thread, none under 64 Ki pixels nor under
    // twice the halo.
    EXPECT_EQ(InPlaceBandRows(3840, 2160, 3, 15), 36);
    EXPECT_EQ(InPlaceBandRows(3840, 2160, 30, 15), 60);
    EXPECT_EQ(InPlaceBandRows(1024, 2160, 3, 15), 64);
    EXPECT_EQ(InPlaceBandRows(97, 61, 2, 8), 676);
}

// The tiles of chunks of strips: each pixel the own pixel of exactly one
// tile, chunk by chunk from the top, each view its own rows and columns
// with the halo (clipped at the frame's edges), chunks of at least twice
// the halo but the last; on the 2160p frame the strips the host cuts a
// chunk into (at radius 10 on 15 threads the 90 that velliq-render's
// --timings counted as its chunks' strips), and a chunk too small for
// strips one tile.
TEST(InPlaceTiles, TheTilesCoverEveryPixelOnceInChunksOfStrips) {
    struct Case {
        int32_t width, height, radius, threads;
        bool deep;
        size_t tiles;
    };
    const Case cases[] = {
        {3840, 2160, 10, 15, false, 90}, {3840, 2160, 30, 15, false, 90},
        {3840, 2160, 11, 8, true, 48},   {1024, 300, 8, 4, false, 6},
        {640, 100, 11, 3, true, 5},      {900, 61, 7, 2, false, 4},
    };
    for (const Case& c : cases) {
        vxhost::RenderParams p;
        p.radius = c.radius;
        p.threads = c.threads;
        const int32_t halo = vxhost::BandHalo(p);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 ", radius " + std::to_string(c.radius) + ", " +
                                 std::to_string(c.threads) + " threads";
        const std::vector<vxhost::BandReport> tiles = velliq::session::PlanInPlaceTiles(
            p, c.width, c.height, c.deep ? WORLD_FLAG_DEEP : 0, vxhost::TaperedBands());
        EXPECT_EQ(tiles.size(), c.tiles) << what;
        std::vector<int> owners(size_t(c.width) * size_t(c.height), 0);
        int32_t chunk_first = 0, chunk_rows = 0;
        for (size_t i = 0; i < tiles.size(); ++i) {
            const vxhost::BandReport& t = tiles[i];
            if (t.first_row != chunk_first) {
                EXPECT_EQ(t.first_row, chunk_first + chunk_rows) << what << ", tile " << i;
                EXPECT_EQ(t.first_col, 0) << what << ", tile " << i;
                chunk_first = t.first_row;
            }
            chunk_rows = t.rows;
            if (t.first_row + t.rows < c.height) {
                EXPECT_GE(t.rows, 2 * halo) << what << ", tile " << i;
            }
            EXPECT_EQ(t.view_top, std::max(t.first_row - halo, 0)) << what << ", tile " << i;
            EXPECT_EQ(t.view_top + t.view_rows, std::min(t.first_row + t.rows + halo, c.height))
                << what << ", tile " << i;
            EXPECT_EQ(t.view_left, std::max(t.first_col - halo, 0)) << what << ", tile " << i;
            EXPECT_EQ(t.view_left + t.view_cols, std::min(t.first_col + t.cols + halo, c.width))
                << what << ", tile " << i;
            for (int32_t y = t.first_row; y < t.first_row + t.rows; ++y)
                for (int32_t x = t.first_col; x < t.first_col + t.cols; ++x)
                    ++owners[size_t(y) * size_t(c.width) + size_t(x)];
        }
        EXPECT_EQ(chunk_first + chunk_rows, c.height) << what;
        EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](int n) { return n == 1; }))
            << what;
    }
}

// Tiles taken in any order (as threads may finish them): the frame's rows
// change only once every tile whose view reads them has been taken, and
// when the last tile is in, the frame holds every tile's own pixels.
TEST(InPlaceTiles, RowsGoBackOnlyOnceNoTileStillReadsThem) {
    const int32_t width = 40, height = 70;
    vxhost::RenderParams p;
    p.radius = 4;
    p.threads = 3;
    vxhost::BandLimits limits;
    limits.min_rows = 1;
    limits.min_pixels = 1;
    limits.strip_halo = 1;
    const int32_t halo = vxhost::BandHalo(p);
    const std::vector<vxhost::BandReport> tiles = velliq::session::PlanInPlaceTiles(
        p, width, height, 0, limits);
    ASSERT_GT(tiles.size(), 12u);
    ASSERT_EQ(velliq::session::InPlaceChunkRows(height, halo), 12);
    const Frame original = FileFrame(width, height, false, 4, 77, 0);
    // What each pixel renders to: anything but what it was.
    Frame rendered = original;
    for (uint8_t& v : rendered.pixels) v = static_cast<uint8_t>(v ^ 0x5A);

    std::vector<std::vector<size_t>> orders;
    std::vector<size_t> order(tiles.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    orders.push_back(order);
    orders.push_back(std::vector<size_t>(order.rbegin(), order.rend()));
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        std::shuffle(order.begin(), order.end(), rng);
        orders.push_back(order);
    }
    for (size_t o = 0; o < orders.size(); ++o) {
        Frame frame = original;
        velliq::session::InPlaceTiles sink(&frame, tiles);
        std::vector<bool> taken(tiles.size(), false);
        for (size_t step = 0; step < tiles.size(); ++step) {
            const size_t i = orders[o][step];
            const vxhost::BandReport& t = tiles[i];
            EXPECT_FALSE(sink.Complete()) << "order " << o << ", step " << step;
            // The tile's view as the effect renders it: its own pixels the
            // rendered ones, the halo anything.
            std::vector<uint8_t> view(size_t(t.view_rows) * size_t(t.view_cols) * 4, 0xEE);
            for (int32_t y = t.first_row; y < t.first_row + t.rows; ++y)
                std::memcpy(&view[(size_t(y - t.view_top) * size_t(t.view_cols) +
                                   size_t(t.first_col - t.view_left)) *
                                  4],
                            &rendered.pixels[(size_t(y) * width + size_t(t.first_col)) * 4],
                            size_t(t.cols) * 4);
            EffectWorld own{};
            own.width = t.cols;
            own.height = t.rows;
            own.row_bytes = t.view_cols * 4;
            own.data = &view[(size_t(t.first_row - t.view_top) * size_t(t.view_cols) +
                              size_t(t.first_col - t.view_left)) *
                             4];
            sink.Take(i, own);
            taken[i] = true;
            // Every view still to render reads the frame as it was.
            for (size_t k = 0; k < tiles.size(); ++k) {
                if (taken[k]) continue;
                const vxhost::BandReport& r = tiles[k];
                for (int32_t y = r.view_top; y < r.view_top + r.view_rows; ++y) {
                    const size_t at = (size_t(y) * width + size_t(r.view_left)) * 4;
                    ASSERT_EQ(std::memcmp(&frame.pixels[at], &original.pixels[at],
                                          size_t(r.view_cols) * 4),
                              0)
                        << "order " << o << ", step " << step << ": row " << y
                        << " changed under tile " << k;
                }
            }
        }
        EXPECT_TRUE(sink.Complete()) << "order " << o;
        EXPECT_TRUE(frame.pixels == rendered.pixels) << "order " << o;
    }
}

// A session's in-place render of a frame in tiles: 16-bit at the radius
// the deep strips start from, its file samples kept, equal to a one-thread
// render's pixels and samples; progress numbered in order up to its total;
// and a stop hook that answers yes at the k-th report ends the reports there
// and marks the render interrupted.
TEST(InPlaceTiles, ASessionRendersTilesInOrderAndStops) {
    velliq::session::EffectSettings settings;
    settings.radius = 11;
    settings.threshold = 3277;
    vxhost::RenderParams p;
    p.radius = settings.radius;
    ASSERT_GE(vxhost::BandHalo(p), vxhost::BandLimits{}.deep_strip_halo);
    const Frame input = FileFrame(1200, 150, true, 3, 91, 0);

    settings.threads = 1;
    velliq::session::FrameSession one;
    ASSERT_EQ(one.Open(vxhost::ModuleBesideExecutable(), settings), "");
    Frame want;
    const velliq::session::FrameResult single = one.Render(input, &want, nullptr);
    ASSERT_TRUE(single.failure.empty()) << single.failure;
    const velliq::io::Samples want_samples = velliq::io::SamplesToWrite(input, want);

    settings.threads = 3;
    velliq::session::FrameSession many;
    ASSERT_EQ(many.Open(vxhost::ModuleBesideExecutable(), settings), "");
    Frame over = input;
    std::vector<std::pair<int32_t, int32_t>> calls;
    const velliq::session::FrameResult r = many.RenderInPlace(
        &over, [&](int32_t current, int32_t total) { calls.emplace_back(current, total); });
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.threads, settings.threads);
    p.threads = settings.threads;
    EXPECT_EQ(size_t(r.bands),
              velliq::session::PlanInPlaceTiles(p, input.width, input.height, WORLD_FLAG_DEEP,
                                                vxhost::TaperedBands())
                  .size());
    EXPECT_TRUE(over.pixels == want.pixels);
    EXPECT_TRUE(over.file_samples.values == want_samples.values);
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].first, int32_t(i));
        ASSERT_EQ(calls[i].second, calls[0].second);
    }
    EXPECT_EQ(calls.back().first + 1, calls.back().second);

    for (const size_t stop_at : {size_t(1), calls.size() / 2}) {
        size_t asked = 0;
        velliq::session::FrameSession stopping([&] { return ++asked > stop_at; }, 130);
        ASSERT_EQ(stopping.Open(vxhost::ModuleBesideExecutable(), settings), "");
        Frame frame = input;
        std::vector<int32_t> seen;
        const velliq::session::FrameResult s = stopping.RenderInPlace(
            &frame, [&](int32_t current, int32_t) { seen.push_back(current); });
        EXPECT_TRUE(s.interrupted) << "stop at " << stop_at;
        EXPECT_EQ(seen.size(), stop_at) << "stop at " << stop_at;
    }
}

}  // namespace
}  // namespace velliq_test
