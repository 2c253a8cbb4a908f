// The PNG writer that deflates its image data in pieces on many threads:
// every piece count, thread count, level and shape decodes in an
// independent libpng reader to the samples written, and a failure in one
// piece leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include "imageio/png_parallel.h"

namespace {

using namespace velliq::testio;
using velliq::io::Depth;
using velliq::io::Frame;

// A frame that is smooth in places (so every row filter wins somewhere)
// and noisy in others.
Frame PhotoLikeFrame(int32_t w, int32_t h, Depth depth, uint32_t seed) {
    Frame f = RandomFrame(w, h, depth, seed);
    const uint32_t max = velliq::io::FrameMax(depth);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if ((y / 16) % 3 == 2) continue;  // bands of noise stay
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            for (int slot = 0; slot < 4; ++slot) {
                const uint32_t smooth =
                    (uint32_t(x) * (slot + 1) * 7 + uint32_t(y) * (4 - slot) * 5) % (max + 1);
                SetPx(&f, i, slot, (y / 16) % 3 == 0 ? smooth : (Px(f, i, slot) & 3) + smooth / 2);
            }
        }
    return f;
}

struct Case {
    int32_t width, height;
    int channels, bits;
    int level;
    int threads;
};

std::string Name(const Case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
           std::to_string(c.channels) + "ch " + std::to_string(c.bits) + "-bit level " +
           std::to_string(c.level) + " on " + std::to_string(c.threads) + " threads";
}

// Sizes from one row to many pieces: a 16-bit RGBA 1001-wide row is about
// 8 KiB, so 701 rows make some 22 pieces with an odd last one.
const Case kCases[] = {
    {1, 1, 1, 8, 2, 4},       {3, 2, 2, 16, 1, 4},      {1001, 701, 4, 16, 2, 8},
    {1001, 701, 4, 16, 2, 1}, {1001, 701, 3, 16, 0, 8}, {1001, 701, 3, 16, 9, 8},
    {999, 303, 3, 8, 1, 3},   {999, 303, 3, 8, 3, 16},  {999, 303, 3, 8, 6, 5},
    {2047, 257, 1, 8, 2, 7},  {513, 1025, 2, 8, 2, 2},  {513, 1025, 2, 16, 4, 6},
    {1, 70001, 4, 8, 2, 8},   {70001, 3, 1, 16, 2, 8},
};

TEST(ImageIoPngParallel, EveryShapeDecodesInLibpngToTheSamplesWritten) {
    TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(Name(c));
        const Frame frame = PhotoLikeFrame(c.width, c.height, c.bits == 16 ? Depth::k16 : Depth::k8,
                                           11u + c.width);
        velliq::io::FileLayout layout = LayoutOf(Format::PNG, c.channels, c.bits);
        velliq::io::WriteOptions options;
        options.compression_level = c.level;
        options.threads = c.threads;
        const std::string path = dir.File("out.png");
        ASSERT_EQ(velliq::io::WriteImage(path, frame, layout, options), "");
        PngInfo info;
        ASSERT_TRUE(ReadRawPng(path, &info));
        EXPECT_EQ(info.bit_depth, c.bits);
        EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, c.channels, c.bits == 16 ? 65535 : 255)),
                  "");
    }
}

// The same image on one thread and on many gives the same samples, and a
// higher level never makes a much larger file.
TEST(ImageIoPngParallel, ThreadCountsAgreeAndLevelsOrderSizes) {
    TempDir dir;
    const Frame frame = PhotoLikeFrame(1200, 900, Depth::k8, 5);
    const velliq::io::FileLayout layout = LayoutOf(Format::PNG, 3, 8);
    std::vector<uintmax_t> sizes;
    for (int level : {0, 1, 6, 9}) {
        Raw first;
        for (int threads : {1, 4, 15}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(threads) +
                         " threads");
            velliq::io::WriteOptions options;
            options.compression_level = level;
            options.threads = threads;
            const std::string path = dir.File("t.png");
            ASSERT_EQ(velliq::io::WriteImage(path, frame, layout, options), "");
            PngInfo info;
            ASSERT_TRUE(ReadRawPng(path, &info));
            if (threads == 1) {
                first = info.raw;
                sizes.push_back(fs::file_size(path));
            } else {
                EXPECT_EQ(RawDiff(info.raw, first), "");
            }
        }
    }
    // Stored data is the largest; level 9 is no larger than level 1.
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_LE(sizes[3], sizes[1]);
}

// Kept 16-bit file samples (WriteOptions::samples) are what is written,
// through the general row maker.
TEST(ImageIoPngParallel, KeptFileSamplesAreWrittenExactly) {
    TempDir dir;
    const Raw raw = RandomRaw(777, 333, 3, 65535, 9);
    ASSERT_TRUE(WriteRawPng(dir.File("in.png"), raw));
    Frame in;
    ASSERT_EQ(velliq::io::ReadImage(dir.File("in.png"), &in), "");
    ASSERT_FALSE(in.file_samples.empty());
    velliq::io::WriteOptions options;
    options.samples = &in.file_samples;
    options.threads = 6;
    ASSERT_EQ(velliq::io::WriteImage(dir.File("out.png"), in, in.layout, options), "");
    PngInfo info;
    ASSERT_TRUE(ReadRawPng(dir.File("out.png"), &info));
    EXPECT_EQ(RawDiff(info.raw, raw), "");
}

// A piece whose memory is refused, or whose chunk cannot be written, fails
// the write with its reason; the old output stays and no temporary remains.
TEST(ImageIoPngParallel, AFailingPieceLeavesTheOldOutputAndNoTemporary) {
    TempDir dir;
    const Frame frame = PhotoLikeFrame(1001, 701, Depth::k16, 3);
    const velliq::io::FileLayout layout = LayoutOf(Format::PNG, 4, 16);
    const std::string target = dir.File("out.png");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    struct Fault {
        int refuse, fail_write;
        const char* expected;
    };
    for (const Fault& f : {Fault{0, -1, "not enough memory"}, Fault{7, -1, "not enough memory"},
                           Fault{-1, 0, "write failed"}, Fault{-1, 5, "write failed"}}) {
        SCOPED_TRACE(std::to_string(f.refuse) + " " + std::to_string(f.fail_write));
        for (bool existing : {true, false}) {
            if (existing) Spit(target, old);
            velliq::io::detail::SetIdatFaultsForTesting(f.refuse, f.fail_write);
            velliq::io::WriteOptions options;
            options.threads = 8;
            const std::string err = velliq::io::WriteImage(target, frame, layout, options);
            velliq::io::detail::SetIdatFaultsForTesting(-1, -1);
            EXPECT_NE(err.find(f.expected), std::string::npos) << err;
            if (existing) {
                EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.png"});
                EXPECT_EQ(Slurp(target), old);
                fs::remove(target);
            } else {
                EXPECT_TRUE(dir.Entries().empty());
            }
        }
    }
    // And with the faults gone the same write succeeds.
    ASSERT_EQ(velliq::io::WriteImage(target, frame, layout), "");
    PngInfo info;
    ASSERT_TRUE(ReadRawPng(target, &info));
    EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, 4, 65535)), "");
}

// Cancelling from the calling thread between pieces stops the write at
// every point, with helpers still at work.
TEST(ImageIoPngParallel, CancelBetweenPiecesStopsCleanly) {
    TempDir dir;
    const Frame frame = PhotoLikeFrame(1001, 701, Depth::k16, 4);
    const velliq::io::FileLayout layout = LayoutOf(Format::PNG, 4, 16);
    int asked = 0;
    velliq::io::WriteOptions count;
    count.threads = 8;
    count.cancel = [&] {
        return ++asked, false;
    };
    ASSERT_EQ(velliq::io::WriteImage(dir.File("c.png"), frame, layout, count), "");
    fs::remove(dir.File("c.png"));
    ASSERT_GT(asked, 10) << "asked between the pieces";
    for (int stop_at = 1; stop_at <= asked; stop_at += 3) {
        int n = 0;
        velliq::io::WriteOptions options;
        options.threads = 8;
        options.cancel = [&] {
            return ++n >= stop_at;
        };
        EXPECT_NE(velliq::io::WriteImage(dir.File("c.png"), frame, layout, options)
                      .find("write cancelled"),
                  std::string::npos);
        EXPECT_TRUE(dir.Entries().empty());
    }
}

}  // namespace

#endif  // VELLIQ_IMAGEIO_PNG
