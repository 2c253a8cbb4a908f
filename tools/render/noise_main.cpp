// velliq-noise: the sample render's helper. Adds dust and impulse noise to a
// frame, deterministically from a seed, or puts two frames side by side.
//
//   velliq-noise INPUT OUTPUT [--seed N] [--dust COUNT] [--impulse FRACTION]
//   velliq-noise --side-by-side LEFT RIGHT OUTPUT
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <optional>
#include <vector>

#include "tools/cli/cli.h"
#include "imageio/image_io.h"
#include "imageio/printable.h"

namespace {

using velliq::io::Depth;
using velliq::io::Frame;

constexpr int kExitFailure = 1;

// Draws from the generator directly, so that every platform draws the same.
struct Draw {
    explicit Draw(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1. An n of 0 gives 0 without advancing the generator.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng() % n); }
    // A 32-bit draw divided by 2^32: from 0 up to, but never reaching, 1.
    double Unit() { return rng() / 4294967296.0; }
    // The standard fixes the number sequence of mt19937 but not the results of its distribution
    // classes, so those would break the same-seed promise across platforms.
    std::mt19937 rng;
};

// `i` counts samples, not bytes: at width 10, pixel (3, 2) starts at sample (2 * 10 + 3) * 4 = 92,
// which is byte 92 at 8 bits and byte 184 at 16. Nothing is range-checked, so callers must pass a
// position inside the frame.
void SetPixel(Frame* f, int32_t x, int32_t y, const uint32_t v[4]) {
    const size_t i = (size_t(y) * size_t(f->width) + size_t(x)) * 4;
    if (f->depth == Depth::k8) {
        for (int c = 0; c < 4; ++c) f->pixels[i + c] = static_cast<uint8_t>(v[c]);
    } else {
        // The cast comes before the addition, so that `i` steps over 16-bit samples.
        uint16_t* p = reinterpret_cast<uint16_t*>(f->pixels.data()) + i;
        for (int c = 0; c < 4; ++c) p[c] = static_cast<uint16_t>(v[c]);
    }
}

// Alpha is the first of a pixel's four samples. AddNoise reads it back and passes it as v[0], so
// noise changes colour only.
uint32_t Alpha(const Frame& f, int32_t x, int32_t y) {
    const size_t i = (size_t(y) * size_t(f.width) + size_t(x)) * 4;
    if (f.depth == Depth::k8) return f.pixels[i];
    return reinterpret_cast<const uint16_t*>(f.pixels.data())[i];
}

// Each draw depends on how many came before it. Adding, dropping or reordering one changes all
// later noise for the same seed, so the dust must stay ahead of the impulses.
void AddNoise(Frame* f, uint32_t seed, int64_t dust, double impulse) {
    Draw draw(seed);
    const uint32_t max = velliq::io::FrameMax(f->depth);
    // Dust: a speck of one tone, a disc of radius 0.5 to 1.5 pixels.
    for (int64_t k = 0; k < dust; ++k) {
        const int32_t cx = static_cast<int32_t>(draw.Below(uint32_t(f->width)));
        const int32_t cy = static_cast<int32_t>(draw.Below(uint32_t(f->height)));
        const double r = 0.5 + draw.Unit();
        const bool light = draw.Below(2) == 0;
        // Tones stay within a tenth of either end: with a maximum of 255, Below(26) gives 0 to 25,
        // so dark specks are 0 to 25 and light ones 230 to 255.
        const uint32_t tone = light ? max - draw.Below(max / 10 + 1) : draw.Below(max / 10 + 1);
        // One pixel each way is enough, as the radius stays below 1.5.
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t x = cx + dx, y = cy + dy;
                // The centre is always inside the frame, but a speck at the border is cut off
                // there.
                if (x < 0 || y < 0 || x >= f->width || y >= f->height) continue;
                // The squared distance is 0, 1 or 2. A radius below 1 keeps the centre alone, from
                // 1 it adds the four direct neighbours, and from about 1.415 the corners too.
                if (dx * dx + dy * dy > r * r) continue;
                const uint32_t v[4] = {Alpha(*f, x, y), tone, tone, tone};
                SetPixel(f, x, y, v);
            }
    }
    // Impulses: single pixels with every colour channel at 0 or the maximum.
    const uint64_t pixels = uint64_t(f->width) * uint64_t(f->height);
    // Rounded down: 0.5 of 101 pixels gives 50. Positions may repeat, so fewer distinct pixels can
    // be hit.
    const uint64_t count = static_cast<uint64_t>(impulse * double(pixels));
    for (uint64_t k = 0; k < count; ++k) {
        const int32_t x = static_cast<int32_t>(draw.Below(uint32_t(f->width)));
        const int32_t y = static_cast<int32_t>(draw.Below(uint32_t(f->height)));
        // A braced list is evaluated left to right, which fixes the order of the three draws; as
        // function arguments their order would be up to the compiler.
        const uint32_t v[4] = {Alpha(*f, x, y), draw.Below(2) * max, draw.Below(2) * max,
                               draw.Below(2) * max};
        SetPixel(f, x, y, v);
    }
}

// Widths may differ: 100 and 60 give 100 + 8 + 60 = 168 columns. On a mismatch `out` is left
// untouched.
std::string SideBySide(const Frame& left, const Frame& right, Frame* out) {
    if (left.height != right.height || left.depth != right.depth)
        return "LEFT and RIGHT differ in height or depth";
    const int32_t gap = 8;
    const size_t bpp = velliq::io::FrameBytesPerPixel(left.depth);
    out->width = left.width + gap + right.width;
    out->height = left.height;
    out->depth = left.depth;
    // The output inherits LEFT's file layout; Write then replaces only its format.
    out->layout = left.layout;
    out->pixels.assign(size_t(out->width) * size_t(out->height) * bpp, 0);
    const uint32_t max = velliq::io::FrameMax(left.depth);
    const uint32_t white[4] = {max, max, max, max};
    for (int32_t y = 0; y < out->height; ++y) {
        uint8_t* row = out->pixels.data() + size_t(y) * size_t(out->width) * bpp;
        std::copy_n(left.pixels.data() + size_t(y) * size_t(left.width) * bpp,
                    size_t(left.width) * bpp, row);
        for (int32_t x = 0; x < gap; ++x) SetPixel(out, left.width + x, y, white);
        // RIGHT's row starts after LEFT's columns and the gap, counted in bytes.
        std::copy_n(right.pixels.data() + size_t(y) * size_t(right.width) * bpp,
                    size_t(right.width) * bpp, row + size_t(left.width + gap) * bpp);
    }
    return "";
}

// Returns the exit status, so a caller can report and leave in one statement.
int Fail(const std::string& text) {
    std::fprintf(stderr, "velliq-noise: %s\n", velliq::io::Printable(text).c_str());
    return kExitFailure;
}

// The frame's own layout is kept except for the format, which the extension of `path` decides.
int Write(const std::string& path, const Frame& frame) {
    const auto format = velliq::io::FormatFromExtension(path);
    if (!format) return Fail(path + ": unknown output extension (.png, .pam, .tif, .tiff)");
    velliq::io::FileLayout layout = frame.layout;
    layout.format = *format;
    const std::string err = velliq::io::WriteImage(path, frame, layout);
    return err.empty() ? 0 : Fail(err);
}

bool ParseNumber(const std::string& text, double min, double max, double* value) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused. Empty
    // text needs its own test because strtod then stops at the terminator, just as after a
    // complete number.
    if (text.empty() || *end != 0 || !(v >= min && v <= max)) return false;
    *value = v;
    return true;
}

constexpr const char* kTool = "velliq-noise";

int Main(int argc, char** argv) {
    // All three are doubles so that one parser serves them; the whole-number limits of seed and
    // dust are small enough for a double to hold exactly.
    double seed = 1, dust = 300, impulse = 0.01;
    bool side_by_side = false;
    // A number from 0 to `max`; a whole one unless `whole` is false.
    auto number = [](double* to, double max, bool whole, const std::string& range) {
        // Captures by value, since the setter outlives this call and its parameters. Only `to`
        // points outside, at a local of Main.
        return [to, max, whole, range](const std::string& v) {
            double integral = 0;
            if (!ParseNumber(v, 0, max, to) || (whole && std::modf(*to, &integral) != 0))
                return (whole ? "expected a whole number from " : "expected a fraction from ") +
                       range + ", got " + velliq::cli::Quoted(v);
            return std::string();
        };
    };
    velliq::cli::CommandLine line;
    line.tool = kTool;
    line.usage = {"[options] INPUT OUTPUT", "--side-by-side LEFT RIGHT OUTPUT"};
    line.description =
        "Adds dust (small dark or light specks, 1 to 3 pixels across) and impulse noise\n"
        "(pixels set to a random extreme colour) to INPUT, for demonstrations and tests.\n"
        "The same seed gives the same noise on every platform. --side-by-side writes\n"
        "LEFT and RIGHT (same height and depth) next to each other, 8 white columns\n"
        "apart. Files: PNG, PAM, TIFF; OUTPUT's format follows its extension.";
    line.rows = {
        {"--seed", "N", "Options", "the noise's seed, 0 to 4294967295 (default 1)",
         number(&seed, 4294967295.0, true, "0 to 4294967295")},
        {"--dust", "COUNT", "Options", "how many specks of dust, 0 to 10000000 (default 300)",
         number(&dust, 1e7, true, "0 to 10000000")},
        {"--impulse", "FRACTION", "Options",
         "the fraction of pixels hit by impulse noise,\n0 to 1 (default 0.01)",
         number(&impulse, 1, false, "0 to 1")},
        {"--side-by-side", "", "Options", "put two frames side by side instead",
         [&side_by_side](const std::string&) {
             side_by_side = true;
             return std::string();
         }},
    };
    line.positional_name = "FILES";
    line.positional_help = "INPUT OUTPUT, or LEFT RIGHT OUTPUT with --side-by-side";
    line.footer =
        "Exit status:\n"
        "  0    success\n"
        "  1    a file cannot be read or written\n"
        "  2    a usage error\n";
    std::vector<std::string> files;
    if (const std::optional<int> done = velliq::cli::Parse(line, argc, argv, &files)) return *done;
    if (files.size() != (side_by_side ? 3u : 2u))
        return velliq::cli::UsageError(
            kTool, side_by_side ? "expected LEFT RIGHT OUTPUT" : "expected INPUT OUTPUT");

    Frame first;
    std::string err = velliq::io::ReadImage(files[0], &first);
    if (!err.empty()) return Fail(err);
    if (side_by_side) {
        Frame second, out;
        err = velliq::io::ReadImage(files[1], &second);
        if (!err.empty()) return Fail(err);
        err = SideBySide(first, second, &out);
        if (!err.empty()) return Fail(err);
        return Write(files[2], out);
    }
    // The option limits keep both casts in range, and the whole-number test means that they drop
    // no fraction.
    AddNoise(&first, static_cast<uint32_t>(seed), static_cast<int64_t>(dust), impulse);
    return Write(files[1], first);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
