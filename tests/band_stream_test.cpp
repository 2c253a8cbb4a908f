// The streamed render: a frame filled and taken band by band through a
// BandStream must give the single command's output bit for bit for every
// kernel, band size and radius; each band is filled with exactly its view
// and each row taken once; and a failure or a cancel in one band stops the
// bands after it, which are then neither filled nor taken.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"

namespace velliq_test {
namespace {

using vxhost::BandReport;
using vxhost::RenderParams;
using vxhost::World;

// Given to BlankLike for each output world in these tests, so two worlds of one layout can be
// compared by their whole storage: a byte that neither render writes is equal in both.
constexpr uint8_t kFill = 0xEE;
// Returned by the progress callback and then expected back unchanged, both from RenderStream and
// as a band's result, so it has to differ from ERR_NONE and from ERR_OUT_OF_MEMORY.
constexpr VxErr kStop = 4343;

// A run of rows as its first row and its count. The order is by first row, then by count, which is
// also the top-to-bottom order of a plan, so sorted records can be compared with a plan directly.
struct Span {
    int32_t first, rows;
    bool operator<(const Span& o) const {
        return first < o.first || (first == o.first && rows < o.rows);
    }
    bool operator==(const Span& o) const { return first == o.first && rows == o.rows; }
};

// A stream over test worlds: fills each view from `input`'s rows, copies
// each finished band into `output`'s, and records what it was asked for.
class WorldStream : public vxhost::BandStream {
public:
    // Keeps a reference and a pointer, not copies, so both worlds must outlive the stream.
    WorldStream(const World& input, World* output) : input_(input), output_(output) {}

    // Row 0 of the view is frame row `top`, and the view includes the halo. With 100 rows, bands
    // of 16 and a halo of 2, the second band asks for top 14 and 20 rows, which are frame rows 14
    // to 33.
    void Fill(int32_t top, const EffectWorld& rows) override {
        Check(rows);
        for (int32_t y = 0; y < rows.height; ++y)
            std::memcpy(Row(rows, y), Row(input_.world(), top + y), RowBytes());
        // Bands may call in from several threads. The lock covers the shared record but not the
        // copy above, which only reads the input and writes the view it was handed.
        std::lock_guard<std::mutex> lock(mutex_);
        fills.push_back({top, rows.height});
    }
    // Receives a band's own rows without its halo, so bands write separate rows of the output and
    // the copy needs no lock.
    void Take(int32_t first, const EffectWorld& rows) override {
        Check(rows);
        for (int32_t y = 0; y < rows.height; ++y)
            std::memcpy(Row(output_->world(), first + y), Row(rows, y), RowBytes());
        std::lock_guard<std::mutex> lock(mutex_);
        takes.push_back({first, rows.height});
    }

    // On one thread this order is the plan's and is compared as it stands; on several threads it
    // can vary, so those comparisons sort first.
    std::vector<Span> fills, takes;  // in the order they came
    // Check notes a mismatch here instead of asserting inside a callback; StreamEquality expects
    // the list to be empty after the render.
    std::vector<std::string> misuse;

private:
    // The bytes of pixels alone, four channels of one or two bytes, without row padding. A row 33
    // pixels wide is 132 bytes, or 264 when deep, so padding in the output is never written by
    // Take.
    size_t RowBytes() const { return size_t(input_.width()) * (input_.deep() ? 8 : 4); }
    static uint8_t* Row(const EffectWorld& w, int32_t y) {
        // The product is signed and 64 bits wide, so a negative row_bytes steps upwards through
        // memory and a large frame does not overflow 32 bits.
        return static_cast<uint8_t*>(w.data) + int64_t(y) * w.row_bytes;
    }
    // Views must be packed even when the frame has padded or bottom-up rows, so row_bytes is
    // compared with the pixel bytes and not with the frame's own row_bytes.
    void Check(const EffectWorld& rows) {
        const bool deep = (rows.flags & WORLD_FLAG_DEEP) != 0;
        if (rows.width != input_.width() || deep != input_.deep() ||
            rows.row_bytes != int32_t(RowBytes())) {
            std::lock_guard<std::mutex> lock(mutex_);
            misuse.push_back("a view not of the frame's width and depth, packed");
        }
    }
    const World& input_;
    World* output_;
    std::mutex mutex_;
};

// Works on a copy, leaving the arrival order intact. Duplicates stay, so a band filled or taken
// twice still makes the comparison with the plan fail.
std::vector<Span> Sorted(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    return spans;
}

// Views and own rows of a plan, in order.
std::vector<Span> Views(const std::vector<BandReport>& plan) {
    std::vector<Span> v;
    for (const BandReport& b : plan) v.push_back({b.view_top, b.view_rows});
    return v;
}
// Covers the bands from `from` up to but not including `to`. The clamp to the plan's size lets the
// default mean "to the end", and Owns(plan, 0, n) gives the bands before band n.
std::vector<Span> Owns(const std::vector<BandReport>& plan, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<Span> v;
    for (size_t i = from; i < std::min(to, plan.size()); ++i)
        v.push_back({plan[i].first_row, plan[i].rows});
    return v;
}

TEST(PlanStream, BandsOfTheGivenRowsTileTheFrameWithClippedHalos) {
    struct Plan {
        int32_t height, halo, band_rows;
        size_t bands;
    };
    // The last number is the expected count of bands: 100 rows in bands of 16 give six full bands
    // and one of 4 rows, so 7. A negative halo or a band size of 0 gives one band for the whole
    // frame.
    const Plan plans[] = {
        {100, 2, 16, 7}, {100, 2, 25, 4}, {9, 30, 1, 9}, {5, 1, 64, 1},   // shorter than a band
        {64, 3, 64, 1},  {65, 3, 64, 2},  {1, 0, 1, 1},  {40, -1, 8, 1},  // degenerate halo
        {40, 4, 0, 1},
    };
    for (const Plan& q : plans) {
        const std::string what = std::to_string(q.height) + " rows, halo " +
                                 std::to_string(q.halo) + ", bands of " +
                                 std::to_string(q.band_rows);
        const std::vector<BandReport> bands = vxhost::PlanStream(37, q.height, q.halo, q.band_rows);
        ASSERT_EQ(bands.size(), q.bands) << what;
        // A single band sees the whole frame, so its halo adds nothing. Using the given value
        // would spoil the formulas below for a halo of -1: view_top would be expected at max(0, 0
        // + 1) = 1.
        const int32_t halo = bands.size() == 1 ? 0 : q.halo;
        int32_t next = 0;
        for (const BandReport& b : bands) {
            EXPECT_EQ(b.first_row, next) << what;
            // The single band is checked against the height because the band size can be 0 there.
            // Otherwise the last band gets what is left: in the first plan, min(16, 100 - 96) = 4.
            EXPECT_EQ(b.rows, bands.size() == 1 ? q.height : std::min(q.band_rows, q.height - next))
                << what;
            EXPECT_EQ(b.view_top, std::max(0, b.first_row - halo)) << what;
            // Compares the view's end, not its length, since either side may be clipped. The last
            // band of the first plan starts at row 96 with its view at 94, and ends at min(100,
            // 102) = 100, so it has 6 view rows.
            EXPECT_EQ(b.view_top + b.view_rows, std::min(q.height, b.first_row + b.rows + halo))
                << what;
            EXPECT_EQ(b.first_col, 0) << what;
            EXPECT_EQ(b.cols, 37) << what;
            EXPECT_EQ(b.view_cols, 37) << what;
            next = b.first_row + b.rows;
        }
        // With each band starting where the one before ended, reaching the height here proves
        // there is no gap, overlap or missing row.
        EXPECT_EQ(next, q.height) << what;
    }
}

struct Shape {
    int32_t width, height, pad_bytes;
    bool bottom_up;
};
// Several bands; padded rows; bottom-up; fewer rows than a band and than
// the halo; one row; one column.
constexpr Shape kShapes[] = {{61, 97, 0, false}, {33, 40, 12, false}, {29, 31, 8, true},
                             {50, 5, 0, false},  {47, 1, 0, false},   {1, 44, 0, false}};
constexpr int32_t kRadii[] = {0, 1, 2, 25};
// At 64 only the 97-row shape is split, into 64 and 33 rows; the other shapes then go through the
// stream as a single band.
constexpr int32_t kBandRows[] = {1, 4, 16, 64};

struct Setting {
    int32_t threshold;
    VxRatio d;
    int32_t threads;
};
constexpr Setting kSettings[] = {{0, {1, 1}, 1}, {9000, {1, 1}, 3}, {0, {1, 2}, 2}};

class StreamEquality : public EffectTest, public ::testing::WithParamInterface<KernelPath> {};

TEST_P(StreamEquality, BandsGiveTheSingleCommandsOutput) {
    const KernelPath& path = GetParam();
    host().faults.cpu = path.cpu;
    uint32_t seed = 11;
    for (const Shape& shape : kShapes)
        for (int32_t radius : kRadii)
            for (const Setting& t : kSettings)
                for (int32_t band_rows : kBandRows) {
                    const FrameShape layout{shape.width, shape.height, path.deep, shape.pad_bytes,
                                            shape.bottom_up};
                    // Reads the seed before the next line advances it, so seed 11 gives noise, 12
                    // few levels, and so on in turn.
                    const int levels = seed % 2 ? 0 : 3;  // noise, or few levels
                    const World input = RandomWorld(layout, seed++, levels);
                    RenderParams p;
                    p.radius = radius;
                    p.threshold = t.threshold;
                    p.alpha = path.alpha;
                    p.downsample_x = p.downsample_y = t.d;
                    const std::string what =
                        std::string(path.name) + " radius " + std::to_string(radius) + " " +
                        std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                        " threshold " + std::to_string(t.threshold) + " downsample 1/" +
                        std::to_string(t.d.den) + " threads " + std::to_string(t.threads) +
                        " bands of " + std::to_string(band_rows);

                    World one = BlankLike(layout, kFill);
                    ASSERT_EQ(host().Render(p, input.world(), &one.world()), ERR_NONE) << what;
                    // Copied now because the streamed render below reports its flags in the same
                    // place.
                    const uint32_t one_flags = host().out.out_flags;

                    // Set only after the single command has run, so the thread count under test
                    // applies to the streamed render alone.
                    p.threads = t.threads;
                    World streamed = BlankLike(layout, kFill);
                    WorldStream stream(input, &streamed);
                    ASSERT_EQ(host().RenderStream(p, shape.width, shape.height, path.deep, stream,
                                                  band_rows),
                              ERR_NONE)
                        << what;
                    const std::vector<BandReport>& plan = host().last_render().band_list;
                    // Ties the bands that were run to a plan worked out separately from the halo
                    // of these parameters, before that band list serves as the expectation for
                    // fills and takes.
                    EXPECT_EQ(plan.size(), Views(vxhost::PlanStream(shape.width, shape.height,
                                                                    vxhost::BandHalo(p), band_rows))
                                               .size())
                        << what;
                    EXPECT_EQ(host().last_render().bands, int32_t(plan.size())) << what;
                    EXPECT_TRUE(streamed.storage() == one.storage()) << what;
                    EXPECT_EQ(host().out.out_flags, one_flags) << what;
                    EXPECT_EQ(Sorted(stream.fills), Views(plan)) << what;
                    EXPECT_EQ(Sorted(stream.takes), Owns(plan)) << what;
                    EXPECT_TRUE(stream.misuse.empty()) << what;
                    ASSERT_EQ(host().live_handles(), 1u) << what;  // the effect's global data
                }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StreamEquality, ::testing::ValuesIn(kKernelPaths),
                         KernelPathName);

// The 16-bit kernels with vector code permitted: at radius 25 the rank tiles
// serve where the processor has AVX-512.
std::vector<KernelPath> DeepVectorPaths() {
    std::vector<KernelPath> paths;
    for (KernelPath p :
         {PathTo(velliq::KernelId::kMedianDeepRGB), PathTo(velliq::KernelId::kMedianDeepRGBA)}) {
        // The loop variable is a copy, so the new name and processor answer leave the paths that
        // PathTo describes as they were.
        p.name = p.alpha ? "MedianDeepRGBAVector" : "MedianDeepRGBVector";
        p.cpu = vxhost::CpuAnswer::kYes;
        paths.push_back(p);
    }
    return paths;
}
INSTANTIATE_TEST_SUITE_P(DeepVector, StreamEquality, ::testing::ValuesIn(DeepVectorPaths()),
                         KernelPathName);

// A frame of several bands at the path's own radius, on one thread (bands
// strictly in order) and on three.
class StreamFailures : public EffectTest, public ::testing::WithParamInterface<KernelPath> {
protected:
    // 70 rows in bands of 16 make five bands, the last of 6 rows.
    static constexpr int32_t kWidth = 90, kHeight = 70, kBandRows = 16;
    FrameShape Layout() const { return FrameShape{kWidth, kHeight, GetParam().deep}; }
    RenderParams Params(int32_t threads) const {
        RenderParams p;
        p.radius = GetParam().radius;
        p.alpha = GetParam().alpha;
        p.threads = threads;
        return p;
    }
};

TEST_P(StreamFailures, ProgressCountsEveryBandsViewAsOneFrame) {
    host().faults.cpu = GetParam().cpu;
    const World input = RandomWorld(Layout(), 21);
    for (int32_t threads : {1, 3}) {
        World output = BlankLike(Layout(), kFill);
        WorldStream stream(input, &output);
        ASSERT_EQ(host().RenderStream(Params(threads), kWidth, kHeight, GetParam().deep, stream,
                                      kBandRows),
                  ERR_NONE);
        int64_t total = 0;
        for (const BandReport& b : host().last_render().band_list) total += b.view_rows;
        // With a halo of 2 the views have 18, 20, 20, 20 and 8 rows, so progress counts 86 rows
        // for a frame of 70.
        ASSERT_GT(total, kHeight);  // halos counted
        ASSERT_EQ(host().progress_calls.size(), size_t(total)) << threads << " threads";
        for (size_t i = 0; i < host().progress_calls.size(); ++i) {
            // The calls must count up by one without gap or repeat in the order they arrive, on
            // three threads as well as on one.
            EXPECT_EQ(host().progress_calls[i].current, int32_t(i));
            EXPECT_EQ(host().progress_calls[i].total, int32_t(total));
        }
    }
}

TEST_P(StreamFailures, CancelStopsTheBandsAfterIt) {
    host().faults.cpu = GetParam().cpu;
    const World input = RandomWorld(Layout(), 22);
    const World untouched = BlankLike(Layout(), kFill);
    for (int32_t threads : {1, 3})
        for (int32_t stop_at : {0, 1, 30, 75}) {
            const std::string what = "cancelled at row " + std::to_string(stop_at) + " on " +
                                     std::to_string(threads) + " threads";
            World output = BlankLike(Layout(), kFill);
            WorldStream stream(input, &output);
            host().on_progress = [&](int32_t current, int32_t) -> VxErr {
                return current == stop_at ? kStop : ERR_NONE;
            };
            EXPECT_EQ(host().RenderStream(Params(threads), kWidth, kHeight, GetParam().deep, stream,
                                          kBandRows),
                      kStop)
                << what;
            // The callback refers to this pass's stop_at, so it must be gone before the loop moves
            // on.
            host().on_progress = nullptr;
            // After the stop no band reports another row.
            EXPECT_EQ(host().progress_calls.size(), size_t(stop_at) + 1) << what;
            EXPECT_EQ(host().live_handles(), 1u) << what;
            const std::vector<BandReport>& plan = host().last_render().band_list;
            EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const BandReport& b) {
                return b.result == kStop;
            })) << what;
            // Only bands that finished are taken.
            for (const Span& s : stream.takes)
                for (const BandReport& b : plan) {
                    if (b.first_row == s.first) {
                        EXPECT_EQ(b.result, ERR_NONE) << what;
                    }
                }
            if (threads == 1) {
                // The band whose row stopped the frame: the bands before it
                // were filled and taken, it was filled, none after it.
                size_t stopped = 0;
                // Finds the band whose view holds progress row stop_at. With views of 18 and 20
                // rows and a stop at 30, band 0 ends at 18 and is passed, while band 1 would end
                // at 38, so `stopped` is 1. The loop stays in range only while stop_at is below
                // the total of view rows.
                for (int64_t rows = 0; rows + plan[stopped].view_rows <= stop_at; ++stopped)
                    rows += plan[stopped].view_rows;
                EXPECT_EQ(plan[stopped].result, kStop) << what;
                const std::vector<Span> views = Views(plan);
                EXPECT_EQ(stream.fills,
                          std::vector<Span>(views.begin(), views.begin() + stopped + 1))
                    << what;
                EXPECT_EQ(stream.takes, Owns(plan, 0, stopped)) << what;
                // Bands that were never started report the stop code too, not ERR_NONE.
                for (size_t i = stopped + 1; i < plan.size(); ++i)
                    EXPECT_EQ(plan[i].result, kStop) << what;
            }
            // The very first reported row stops the frame, so no band can have finished on any
            // thread and the output must keep its fill.
            if (stop_at == 0) {
                EXPECT_TRUE(stream.takes.empty()) << what;
                EXPECT_TRUE(output.storage() == untouched.storage()) << what;
            }
        }
}

TEST_P(StreamFailures, RefusedHandleInOneBandFailsTheFrameCleanly) {
    host().faults.cpu = GetParam().cpu;
    const World input = RandomWorld(Layout(), 23);
    World output = BlankLike(Layout(), kFill);
    WorldStream plain(input, &output);
    ASSERT_EQ(host().RenderStream(Params(1), kWidth, kHeight, GetParam().deep, plain, kBandRows),
              ERR_NONE);
    // A copy, because the renders in the loops below replace the last render's report.
    const std::vector<BandReport> plan = host().last_render().band_list;
    // Keeps bands 0, 1 and the last distinct, with at least one more between them.
    ASSERT_GE(plan.size(), 4u);
    const int64_t per_band = std::min(plan[0].handle_requests, plan.back().handle_requests);
    // Each refusal below must really come up: if a band made fewer requests than the path's handle
    // count, the nth one would never be refused.
    ASSERT_GE(per_band, GetParam().handles);
    for (int32_t threads : {1, 3})
        for (int32_t band : {0, 1, int32_t(plan.size()) - 1})
            for (int64_t nth = 1; nth <= GetParam().handles; ++nth) {
                const std::string what = "band " + std::to_string(band) + " of " +
                                         std::to_string(plan.size()) + " request " +
                                         std::to_string(nth) + " on " + std::to_string(threads) +
                                         " threads";
                // Clears the previous pass's refusal, which also wipes the processor answer, so
                // that is set again straight after.
                host().faults = vxhost::Faults{};
                host().faults.cpu = GetParam().cpu;
                host().faults.refuse_handle_band = band;
                host().faults.refuse_handle = nth;
                World out = BlankLike(Layout(), kFill);
                WorldStream stream(input, &out);
                const VxErr err = host().RenderStream(Params(threads), kWidth, kHeight,
                                                      GetParam().deep, stream, kBandRows);
                const std::vector<BandReport>& bands = host().last_render().band_list;
                EXPECT_EQ(host().live_handles(), 1u) << what;
                int refused = 0, granted = 0, disposed = 0;
                for (const vxhost::HandleEvent& e : host().handle_events) {
                    refused += e.kind == vxhost::HandleEvent::kRefuse;
                    granted += e.kind == vxhost::HandleEvent::kRequest;
                    disposed += e.kind == vxhost::HandleEvent::kDispose;
                }
                // Whatever was granted before the refusal must be given back, in the failing band
                // and in the others.
                EXPECT_EQ(granted, disposed) << what;
                EXPECT_EQ(refused, 1) << what;
                EXPECT_EQ(err, ERR_OUT_OF_MEMORY) << what;
                EXPECT_EQ(bands[size_t(band)].result, ERR_OUT_OF_MEMORY) << what;
                // This holds on any number of threads. Which other bands finish depends on timing
                // when there are three, so the exact lists are checked on one thread only.
                for (const Span& s : stream.takes)
                    EXPECT_NE(s.first, bands[size_t(band)].first_row) << what;
                if (threads == 1) {
                    EXPECT_EQ(stream.takes, Owns(bands, 0, size_t(band))) << what;
                    // The failing band counts among the fills because its view is filled before
                    // the refusal ends it; the bands after it are not filled.
                    EXPECT_EQ(stream.fills.size(), size_t(band) + 1) << what;
                }
            }
    host().faults = vxhost::Faults{};
}

INSTANTIATE_TEST_SUITE_P(Kernels, StreamFailures, ::testing::ValuesIn(kKernelPaths),
                         KernelPathName);

}  // namespace
}  // namespace velliq_test
