// Exact samples through a render: a file is read, rendered by the real module
// through our host, and written with SamplesToWrite(). Every sample the
// effect returned unchanged must come back exactly as the file held it, at
// every depth and in every format, even where the frame's 0..32768 cannot
// tell neighbouring 16-bit values apart; every replaced sample is the
// rendered value converted to the file's range, rounded to nearest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/independent_codec.h"
#include "imageio/image_io.h"
#include "imageio/sample_digest.h"
#include "vxhost/world.h"

namespace {

using namespace velliq::testio;

struct FileCase {
    Format format;
    int channels;
    uint32_t maxval;  // 65535 is 16-bit PNG/TIFF; 255 is 8-bit
};

// What the render does to the frame.
enum class Render { kRadiusZero, kReplacesNothing, kReplacesSome };

struct SamplesCase {
    FileCase file;
    Render render;
};

std::string CaseName(const ::testing::TestParamInfo<SamplesCase>& info) {
    static const char* const kRender[] = {"RadiusZero", "ReplacesNothing", "ReplacesSome"};
    const FileCase& f = info.param.file;
    return std::string(FormatName(f.format)) + "_" + std::to_string(f.channels) + "ch_max" +
           std::to_string(f.maxval) + "_" + kRender[int(info.param.render)];
}

// Smooth samples near the middle of the range, odd and even values mixed so
// the frame's halved range loses a bit in about half of them, with one
// sample in 16 a spike to 0 or the maximum: the defects a median removes.
Raw Plate(const FileCase& f, uint32_t seed) {
    Raw raw{23, 11, f.channels, f.maxval, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> band(f.maxval / 2 - f.maxval / 64, f.maxval / 2);
    raw.samples.resize(size_t(raw.width) * raw.height * size_t(f.channels));
    for (size_t i = 0; i < raw.samples.size(); ++i) {
        const uint32_t r = rng();
        raw.samples[i] = r % 16 == 0 ? ((r >> 8) % 2 ? f.maxval : 0) : band(rng);
    }
    // Opaque or nearly so, never a spike: the alpha channel is not filtered.
    if (f.channels == 2 || f.channels == 4)
        for (size_t i = 0; i < size_t(raw.width) * raw.height; ++i)
            raw.at(i, f.channels - 1) = f.maxval - (rng() % 2);
    return raw;
}

vxhost::World WorldOf(const Frame& f) {
    vxhost::World w(f.width, f.height, f.depth == Depth::k16);
    const size_t row = size_t(f.width) * velliq::io::FrameBytesPerPixel(f.depth);
    for (int32_t y = 0; y < f.height; ++y) std::memcpy(w.row(y), f.pixels.data() + row * y, row);
    return w;
}

Frame FrameOf(const vxhost::World& w, const Frame& like) {
    Frame f = MakeFrame(like.width, like.height, like.depth);
    f.layout = like.layout;
    const size_t row = size_t(f.width) * velliq::io::FrameBytesPerPixel(f.depth);
    for (int32_t y = 0; y < f.height; ++y) std::memcpy(f.pixels.data() + row * y, w.row(y), row);
    return f;
}

class ImageIoExactSamples : public velliq_test::EffectTest,
                            public ::testing::WithParamInterface<SamplesCase> {
protected:
    void SetUp() override {
        EffectTest::SetUp();  // first: its tear-down runs after a skip too
        if (!Supported(GetParam().file.format))
            GTEST_SKIP() << FormatName(GetParam().file.format) << " is not built in";
    }

    // Renders `input` through the module with the case's settings.
    Frame Rendered(const Frame& input) {
        vxhost::RenderParams params;
        switch (GetParam().render) {
            case Render::kRadiusZero: params.radius = 0; break;
            case Render::kReplacesNothing:
                params.radius = 2;
                params.threshold = 65536;  // 1.0: no difference exceeds it
                break;
            case Render::kReplacesSome:
                params.radius = 2;
                params.threshold = 1311;  // 0.02: spikes go, the smooth band stays
                break;
        }
        const vxhost::World in = WorldOf(input);
        vxhost::World out(input.width, input.height, input.depth == Depth::k16);
        EXPECT_EQ(host().Render(params, in.world(), &out.world()), ERR_NONE);
        return FrameOf(out, input);
    }

    // The case's plate written by the independent writer, read, and rendered.
    void ReadAndRender(uint32_t seed) {
        const FileCase& f = GetParam().file;
        raw_ = Plate(f, seed);
        const std::string in_path = dir_.File(std::string("in") + Extension(f.format));
        ASSERT_TRUE(WriteForeign(f.format, in_path, raw_));
        ASSERT_EQ(velliq::io::ReadImage(in_path, &input_), "");
        output_ = Rendered(input_);
        samples_ = velliq::io::SamplesToWrite(input_, output_);
        options_.samples = &samples_;
    }

    TempDir dir_;
    Raw raw_;
    Frame input_, output_;
    velliq::io::Samples samples_;
    velliq::io::WriteOptions options_;
};

TEST_P(ImageIoExactSamples, KeptSamplesComeBackExactly) {
    const FileCase& f = GetParam().file;
    ASSERT_NO_FATAL_FAILURE(ReadAndRender(97u * f.channels + f.maxval));
    const Raw& raw = raw_;
    const Frame& input = input_;
    const Frame& output = output_;
    const std::string out_path = dir_.File(std::string("out") + Extension(f.format));
    ASSERT_EQ(velliq::io::WriteImage(out_path, output, input.layout, options_), "");
    Raw written;
    ASSERT_TRUE(ReadForeign(f.format, out_path, &written));
    ASSERT_EQ(written.maxval, f.maxval);
    ASSERT_EQ(written.samples.size(), raw.samples.size());

    // Which frame slot each file channel lives in.
    static const int kSlot[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
    const uint32_t frame_max = FrameMax(input.depth);
    size_t kept = 0, replaced = 0, lossy = 0;
    for (size_t i = 0; i < size_t(raw.width) * raw.height; ++i) {
        for (int c = 0; c < f.channels; ++c) {
            const uint32_t given = Px(input, i, kSlot[f.channels][c]);
            const uint32_t got = Px(output, i, kSlot[f.channels][c]);
            const uint32_t want = got == given ? raw.at(i, c) : Scale(got, frame_max, f.maxval);
            ASSERT_EQ(written.at(i, c), want)
                << "pixel " << i << " channel " << c << ": original " << raw.at(i, c) << ", given "
                << given << ", rendered " << got;
            if (got == given) {
                ++kept;
                lossy += Scale(given, frame_max, f.maxval) != raw.at(i, c);
            } else {
                ++replaced;
            }
        }
    }
    if (GetParam().render == Render::kReplacesSome) {
        EXPECT_GT(replaced, 0u) << "the plate's spikes should have been replaced";
        EXPECT_GT(kept, replaced) << "the smooth band should have been kept";
    } else {
        EXPECT_EQ(replaced, 0u);
        EXPECT_EQ(written.samples, raw.samples);
    }
    // Only files wider than the frame's range need their samples kept; for
    // them the plate must exercise values the frame alone cannot give back.
    if (f.maxval > frame_max) {
        EXPECT_GT(lossy, 0u) << "the plate should hold samples the frame cannot give back";
        EXPECT_FALSE(samples_.empty());
    } else {
        EXPECT_TRUE(samples_.empty()) << "the frame converts back exactly; no copy needed";
    }
}

// A format change keeps the samples too where both formats hold the range:
// 16-bit PNG, TIFF and PAM (MAXVAL 65535) into each other.
class ImageIoExactSamplesAcrossFormats : public ImageIoExactSamples {};

TEST_P(ImageIoExactSamplesAcrossFormats, KeptSamplesSurviveAFormatChange) {
    const FileCase& f = GetParam().file;
    ASSERT_NO_FATAL_FAILURE(ReadAndRender(31u * f.channels));
    for (Format target : {Format::PNG, Format::TIFF, Format::PAM}) {
        if (target == f.format || !Supported(target)) continue;
        SCOPED_TRACE(std::string("to ") + FormatName(target));
        FileLayout layout = input_.layout;
        layout.format = target;
        const std::string out_path = dir_.File(std::string("to") + Extension(target));
        ASSERT_EQ(velliq::io::WriteImage(out_path, output_, layout, options_), "");
        Raw written;
        ASSERT_TRUE(ReadForeign(target, out_path, &written));
        ASSERT_EQ(written.maxval, 65535u);
        // Exactly the samples a write in the file's own format gets.
        const Raw expected{raw_.width, raw_.height, samples_.channels, samples_.maxval,
                           std::vector<uint32_t>(samples_.values.begin(), samples_.values.end())};
        EXPECT_EQ(RawDiff(written, expected), "");
        if (GetParam().render != Render::kReplacesSome) {
            EXPECT_EQ(RawDiff(written, raw_), "");
        }
    }
}

std::vector<SamplesCase> WithEveryRender(const std::vector<FileCase>& files) {
    std::vector<SamplesCase> cases;
    for (const FileCase& f : files)
        for (Render r : {Render::kRadiusZero, Render::kReplacesNothing, Render::kReplacesSome})
            cases.push_back({f, r});
    return cases;
}

std::vector<SamplesCase> AllCases() {
    return WithEveryRender({
        {Format::PNG, 1, 65535},
        {Format::PNG, 2, 65535},
        {Format::PNG, 3, 65535},
        {Format::PNG, 4, 65535},
        {Format::TIFF, 1, 65535},
        {Format::TIFF, 2, 65535},
        {Format::TIFF, 3, 65535},
        {Format::TIFF, 4, 65535},
        {Format::PAM, 1, 65535},
        {Format::PAM, 3, 65535},
        {Format::PAM, 4, 65535},
        {Format::PAM, 4, 40000},
        {Format::PPM, 3, 65535},
        {Format::PGM, 1, 65535},
        {Format::PAM, 3, 1000},
        {Format::PNG, 4, 255},
        {Format::TIFF, 3, 255},
        {Format::PPM, 3, 255},
    });
}

INSTANTIATE_TEST_SUITE_P(Files, ImageIoExactSamples, ::testing::ValuesIn(AllCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Files, ImageIoExactSamplesAcrossFormats,
                         ::testing::ValuesIn(WithEveryRender({{Format::PNG, 1, 65535},
                                                              {Format::PNG, 4, 65535},
                                                              {Format::TIFF, 2, 65535},
                                                              {Format::TIFF, 3, 65535},
                                                              {Format::PAM, 4, 65535}})),
                         CaseName);

// The rule for one sample, at its edges.
TEST(ImageIoRestoredSample, OriginalWhereUnchangedRoundedWhereReplaced) {
    using velliq::io::RestoredSample;
    // 65535 and 65534 both read as 32768: either comes back as it was.
    EXPECT_EQ(RestoredSample(65534, 32768, 32768, 32768, 65535), 65534u);
    EXPECT_EQ(RestoredSample(65535, 32768, 32768, 32768, 65535), 65535u);
    // A replaced value is converted, rounding to nearest.
    EXPECT_EQ(RestoredSample(65534, 32768, 1, 32768, 65535), 2u);
    EXPECT_EQ(RestoredSample(7, 4, 32768, 32768, 65535), 65535u);
    EXPECT_EQ(RestoredSample(7, 4, 0, 32768, 65535), 0u);
    // Values above the frame's maximum are written as the maximum.
    EXPECT_EQ(RestoredSample(7, 4, 40000, 32768, 65535), 65535u);
}

TEST(ImageIoRestoredSample, MismatchedFramesAreRefused) {
    Frame input = MakeFrame(2, 2, Depth::k16);
    input.file_samples.channels = 3;
    input.file_samples.maxval = 65535;
    input.file_samples.values.assign(12, 1);
    const Frame smaller = MakeFrame(2, 1, Depth::k16);
    EXPECT_THROW(velliq::io::SamplesToWrite(input, smaller), std::invalid_argument);
    // Samples that do not fit the frame are refused by the writer, which
    // creates nothing.
    TempDir dir;
    velliq::io::Samples wrong = input.file_samples;
    wrong.values.resize(9);
    velliq::io::WriteOptions options;
    options.samples = &wrong;
    const std::string err = velliq::io::WriteImage(dir.File("x.pam"), input,
                                                   LayoutOf(Format::PAM, 3, 16), options);
    EXPECT_NE(err.find("do not match"), std::string::npos) << err;
    EXPECT_TRUE(dir.Entries().empty());
}

// The sample digest is 64-bit FNV-1a over each sample as two little-endian
// bytes, in file channel order, for every channel count (8-bit frames take
// a shorter road to it).
TEST(ImageIoSampleDigest, IsFnv1aOverEverySampleAsTwoBytes) {
    for (int channels = 1; channels <= 4; ++channels) {
        for (int bits : {8, 16}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
            const velliq::io::Frame frame = RandomFrame(37, 11, velliq::io::Depth::k8,
                                                        uint32_t(channels));
            const velliq::io::FileLayout layout = LayoutOf(Format::PNG, channels, bits);
            uint64_t want = velliq::io::kSampleDigestStart;
            const size_t pixels = 37 * 11;
            for (size_t i = 0; i < pixels; ++i)
                for (int c = 0; c < channels; ++c) {
                    const int slot = channels <= 2 ? (c == 0 ? 1 : 0) : (c == 3 ? 0 : c + 1);
                    const uint32_t v = bits == 8 ? Px(frame, i, slot) : Px(frame, i, slot) * 257u;
                    want = (want ^ (v & 0xFF)) * 1099511628211ull;
                    want = (want ^ (v >> 8)) * 1099511628211ull;
                }
            EXPECT_EQ(velliq::io::FileSampleDigest(velliq::io::kSampleDigestStart, frame, layout,
                                                   nullptr),
                      want);
        }
    }
}

// A large frame is hashed in pieces on several threads, to the digest one
// thread gives, which is FNV-1a over every sample, step by step: 8-bit and
// 16-bit files, frames and kept samples, gray to RGBA, float halves and
// floats; sizes that cut the pieces unevenly, and a start whose low byte is
// not the usual one.
TEST(ImageIoSampleDigest, PiecesOnThreadsGiveTheOneThreadDigest) {
    struct Case {
        const char* name;
        int32_t w, h;
        velliq::io::Depth depth;
        Format format;
        int channels, bits;
        bool samples;
    };
    for (const Case& c : {
             Case{"8-bit RGB", 1001, 333, velliq::io::Depth::k8, Format::PNG, 3, 8, false},
             Case{"8-bit gray", 1997, 301, velliq::io::Depth::k8, Format::PNG, 1, 8, false},
             Case{"8-bit RGBA in 16", 513, 257, velliq::io::Depth::k8, Format::PNG, 4, 16, false},
             Case{"16-bit RGB", 641, 211, velliq::io::Depth::k16, Format::PNG, 3, 16, false},
             Case{"16-bit kept", 641, 211, velliq::io::Depth::k16, Format::TIFF, 2, 16, true},
             Case{"float halves", 301, 207, velliq::io::Depth::kFloat, Format::EXR, 4, 16, false},
             Case{"floats", 301, 207, velliq::io::Depth::kFloat, Format::PFM, 3, 32, false},
         }) {
        SCOPED_TRACE(c.name);
        velliq::io::Frame frame = RandomFrame(
            c.w, c.h, c.depth == velliq::io::Depth::kFloat ? velliq::io::Depth::k16 : c.depth,
            uint32_t(c.w));
        if (c.depth == velliq::io::Depth::kFloat) {
            // Floats of every kind of bit pattern, the frame's four a pixel.
            frame.depth = velliq::io::Depth::kFloat;
            frame.pixels.resize(size_t(c.w) * size_t(c.h) * 16);
            std::mt19937 rng(7);
            for (size_t i = 0; i < frame.pixels.size(); i += 4) {
                const float v = float(int(rng() % 20001) - 10000) / 997.0f;
                std::memcpy(frame.pixels.data() + i, &v, 4);
            }
        }
        velliq::io::FileLayout layout = LayoutOf(c.format, c.channels, c.bits);
        velliq::io::Samples kept;
        if (c.samples) {
            kept.channels = c.channels;
            kept.maxval = 65535;
            std::mt19937 rng(3);
            kept.values.resize(size_t(c.w) * size_t(c.h) * size_t(c.channels));
            for (uint16_t& v : kept.values) v = static_cast<uint16_t>(rng());
        }
        const velliq::io::Samples* samples = c.samples ? &kept : nullptr;
        for (const uint64_t start :
             {velliq::io::kSampleDigestStart, uint64_t{0x1234567890abcd7e}}) {
            const uint64_t one = velliq::io::FileSampleDigest(start, frame, layout, samples, 1);
            for (int threads : {2, 3, 7, 0})
                EXPECT_EQ(velliq::io::FileSampleDigest(start, frame, layout, samples, threads), one)
                    << threads << " threads";
            if (c.depth == velliq::io::Depth::k16 && !c.samples) {
                // Step by step, for one case: each sample as two bytes.
                uint64_t want = start;
                for (size_t i = 0; i < size_t(c.w) * size_t(c.h); ++i)
                    for (int ch = 0; ch < c.channels; ++ch) {
                        const uint32_t v = Scale(Px(frame, i, ch + 1), 32768, 65535);
                        want = (want ^ (v & 0xFF)) * 1099511628211ull;
                        want = (want ^ (v >> 8)) * 1099511628211ull;
                    }
                EXPECT_EQ(one, want);
            }
        }
    }
}

// A run of 8-bit samples cut into pieces (empty ones, ones shorter than a
// piece's parts, uneven ones), each step taken on the pieces in reverse
// order as threads may take them, joined in order: DigestSamples8's digest
// of the whole run, and a step-by-step FNV-1a's of its samples.
TEST(ImageIoSampleDigest, PiecesHashedOutOfOrderJoinToTheWholeRunsDigest) {
    std::vector<uint8_t> run(100003);
    std::mt19937 rng(11);
    for (uint8_t& b : run) b = static_cast<uint8_t>(rng());
    struct Case {
        const char* name;
        std::vector<size_t> cuts;  // where the pieces after the first start
    };
    for (const Case& c : {
             Case{"whole", {}},
             Case{"empty and tiny pieces", {0, 1, 3, 3, 7, 50000}},
             Case{"uneven", {4097, 9999, 10000, 65537, 100002}},
             Case{"an empty last piece", {33333, 100003}},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> at{0};
        at.insert(at.end(), c.cuts.begin(), c.cuts.end());
        at.push_back(run.size());
        const size_t n = at.size() - 1;
        for (const uint64_t start :
             {velliq::io::kSampleDigestStart, uint64_t{0x1234567890abcd7e}}) {
            std::vector<velliq::io::DigestPiece8> piece(n);
            for (size_t k = n; k-- > 0;) piece[k].Map(run.data() + at[k], at[k + 1] - at[k]);
            std::vector<unsigned> nibble(n + 1), byte(n + 1);
            nibble[0] = unsigned(start & 0xF);
            for (size_t k = 0; k < n; ++k) nibble[k + 1] = piece[k].EndNibble(nibble[k]);
            for (size_t k = n; k-- > 0;) piece[k].MapBytes(nibble[k]);
            byte[0] = unsigned(start & 0xFF);
            for (size_t k = 0; k < n; ++k) byte[k + 1] = piece[k].EndByte(byte[k]);
            for (size_t k = n; k-- > 0;) piece[k].Hash(byte[k]);
            uint64_t joined = start;
            for (size_t k = 0; k < n; ++k) joined = piece[k].Join(joined);
            uint64_t want = start;
            for (const uint8_t b : run) {
                want = (want ^ b) * 1099511628211ull;
                want *= 1099511628211ull;  // the sample's high byte, 0
            }
            EXPECT_EQ(velliq::io::DigestSamples8(start, run.data(), run.size()), want);
            EXPECT_EQ(joined, want);
            EXPECT_EQ(unsigned(joined & 0xFF), byte[n]);
        }
    }
}

}  // namespace
