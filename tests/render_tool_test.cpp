// velliq-render driven as a subprocess, as a user runs it: renders compared
// with the plain reference filter, option errors and --help, the tools'
// versions, the module lookup, --timings and --threads. Its files are
// render_tool_formats_test.cpp, its stops and progress
// render_tool_signals_test.cpp, its sequences render_tool_sequence_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/kernels/plan.h"
#include "effect/shell/params.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"
#include "tests/support/render_tool.h"
#include "tests/support/spawn.h"
#include "imageio/image_io.h"
#include "vxhost/host.h"
#include "velliq_version.h"
#include "vxhost/locate.h"

namespace velliq_test {
namespace {

// ---- One frame against the reference ---------------------------------------

struct RenderCase {
    // Becomes the last part of the GoogleTest test name through the lambda at the end of the
    // suite, so each case needs its own name, made of letters and digits.
    const char* name;
    // True for 16-bit samples. It has to agree with the depth in in_layout, because the input
    // world and the expected world are both built from it.
    bool deep;
    FileLayout in_layout;
    // The extension picks the output format, and the test dereferences the result of
    // FormatFromExtension without a check, so it must be an extension that function knows.
    const char* out_name;
    int32_t radius;
    // In the option's own units, 0 to 1. The reference gets it through RawThreshold.
    double threshold;
    bool alpha;
    // Only changes the command line. The reference is never told of it, since refusing vector code
    // must not change a pixel.
    bool no_vector;
    // Ratios as numerator and denominator, {1, 1} meaning full resolution on that axis.
    VxRatio down_x, down_y;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as RenderCase. Without it, a failing case would be shown as the raw bytes
// of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }


// Joins the fixture that runs the tool with GoogleTest's parameter interface, so the body can use
// At and Run as well as GetParam.
class RenderMatchesReference : public RenderToolTest,
                               public ::testing::WithParamInterface<RenderCase> {};

// Writes a random input, renders it with the tool, then reads both files back and filters the
// input with ReferenceRender. The comparison is made on decoded frames, so the file encoding plays
// no part in it. The layout checks at the end cover what a pixel comparison would miss, such as a
// changed depth or channel count.
TEST_P(RenderMatchesReference, PixelForPixel) {
    const RenderCase& c = GetParam();
    const std::string in_name = c.in_layout.format == FileLayout::Format::PAM    ? "in.pam"
                                : c.in_layout.format == FileLayout::Format::TIFF ? "in.tif"
                                                                                 : "in.png";
    // Few levels: many ties, and many pixels exactly at the threshold.
    WriteWorld(At(in_name), RandomWorld({41, 29, c.deep}, 7, 6), c.in_layout);

    // std::to_string writes six decimals, so 0.05 is passed as "0.050000" and parses to the same
    // number. A case with a finer threshold would be rounded here but not in the reference's
    // parameters, and the two would then filter differently.
    std::vector<std::string> args = {At(in_name),   At(c.out_name),
                                     "--radius",    std::to_string(c.radius),
                                     "--threshold", std::to_string(c.threshold)};
    if (c.alpha) args.push_back("--alpha");
    if (c.no_vector) args.push_back("--no-vector");
    args.push_back("--downsample");
    // Both axes are always spelled out. The Downsampled case passes "1/2,1/4", and the cases at
    // full resolution pass "1/1,1/1".
    args.push_back(std::to_string(c.down_x.num) + "/" + std::to_string(c.down_x.den) + "," +
                   std::to_string(c.down_y.num) + "/" + std::to_string(c.down_y.den));
    const Outcome o = Run(args);
    // Stops here on failure, because the output read below might not exist.
    ASSERT_EQ(o.status, 0) << o.err;
    // Nothing on stderr but the radius-one kernel's note, for the settings it serves.
    EXPECT_EQ(o.err, c.radius == 1 && !c.alpha && !c.deep ? kRadiusOneNote : "");

    // The reference filters what the tool read: the file's own pixels.
    const velliq::io::Frame input = ReadFrame(At(in_name));
    const velliq::io::Frame output = ReadFrame(At(c.out_name));
    // The same settings as on the command line, but set directly, so a mistake in the tool's
    // option parsing shows up as a pixel difference.
    vxhost::RenderParams params;
    params.radius = c.radius;
    params.threshold = RawThreshold(c.threshold);
    params.alpha = c.alpha;
    params.downsample_x = c.down_x;
    params.downsample_y = c.down_y;
    const vxhost::World in_world = ToWorld(input);
    vxhost::World expected(input.width, input.height, c.deep);
    ReferenceRender(in_world, params, &expected);
    EXPECT_EQ(CompareImages(expected, ToWorld(output)), "");

    // The output is laid out like the input, in the format of its extension.
    EXPECT_EQ(output.layout.format, *velliq::io::FormatFromExtension(c.out_name));
    // Depth and channels follow the input even when the format changes: RgbToPpm goes from PNG to
    // PPM and keeps three 8-bit channels.
    EXPECT_EQ(output.depth, input.depth);
    EXPECT_EQ(output.layout.channels, input.layout.channels);
}


// The cases mix sample depth, alpha, radius, vector refusal and file format. Names ending in a
// format, such as Deep16PamToPng, convert between formats. A case's position has no meaning, so
// new ones can go anywhere in the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderMatchesReference,
    ::testing::Values(
        RenderCase{
            "Rgb8AlphaOff", false, kPngRgba8, "out.png", 2, 0.05, false, false, {1, 1}, {1, 1}},
        RenderCase{
            "Rgba8AlphaOn", false, kPngRgba8, "out.png", 3, 0.1, true, false, {1, 1}, {1, 1}},
        RenderCase{
            "RadiusOneRgbToPam", false, kPngRgb8, "out.pam", 1, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16Pam", true, kPamRgba16, "out.pam", 2, 0.02, true, false, {1, 1}, {1, 1}},
        RenderCase{
            "Deep16PamToPng", true, kPamRgba16, "out.png", 3, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{
            "Deep16PngAlphaOn", true, kPngRgba16, "out.png", 2, 0.01, true, false, {1, 1}, {1, 1}},
        RenderCase{
            "Deep16PngRadiusOne", true, kPngRgba16, "out.png", 1, 0, false, false, {1, 1}, {1, 1}},
        RenderCase{
            "Deep16Tiff", true, kTiffRgba16, "out.tif", 2, 0.02, false, false, {1, 1}, {1, 1}},
        RenderCase{
            "Deep16TiffAlphaOn", true, kTiffRgba16, "out.tif", 1, 0, true, false, {1, 1}, {1, 1}},
        RenderCase{
            "Rgba8TiffAlphaOn", false, kTiffRgba8, "out.tif", 2, 0.05, true, false, {1, 1}, {1, 1}},
        RenderCase{"NoVector", false, kPngRgba8, "out.png", 4, 0.03, false, true, {1, 1}, {1, 1}},
        RenderCase{"NoVectorAlpha", false, kPngRgba8, "out.png", 2, 0, true, true, {1, 1}, {1, 1}},
        RenderCase{
            "Downsampled", false, kPngRgba8, "out.png", 5, 0.05, true, false, {1, 2}, {1, 4}},
        RenderCase{
            "RadiusOneAlphaOn", false, kPngRgba8, "out.png", 1, 0.02, true, false, {1, 1}, {1, 1}},
        RenderCase{"RgbToPpm", false, kPngRgb8, "out.ppm", 2, 0.02, false, false, {1, 1}, {1, 1}},
        RenderCase{"Deep16GrayToPgm",
                   true,
                   Layout(FileLayout::Format::PNG, 1, 16),
                   "out.pgm",
                   2,
                   0,
                   false,
                   false,
                   {1, 1},
                   {1, 1}},
        // Large windows on a frame wider than tall: rendered in place in
        // chunks of rows (three, and two with the 16-bit file's samples).
        RenderCase{
            "ChunksOfStrips8", false, kPngRgba8, "out.png", 6, 0.05, true, false, {1, 1}, {1, 1}},
        RenderCase{"ChunksOfStrips16",
                   true,
                   kTiffRgba16,
                   "out.tif",
                   12,
                   0.02,
                   false,
                   false,
                   {1, 1},
                   {1, 1}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// A real photograph (a crop of a sample frame, so the reference stays quick),
// with the vector kernels permitted and refused: the same pixels either way.
TEST_F(RenderToolTest, PhotographMatchesReference) {
    const velliq::io::Frame photo = ReadFrame(std::string(VELLIQ_SOURCE_DIR) +
                                              "/samples/coffee.png");
    // The copy below starts at (250, 150), so the last pixel comes from (345, 213) and the sample
    // has to be at least 346 by 214 pixels.
    vxhost::World crop(96, 64, false);
    const vxhost::World full = ToWorld(photo);
    for (int y = 0; y < crop.height(); ++y)
        for (int x = 0; x < crop.width(); ++x) crop.px8(x, y) = full.px8(x + 250, y + 150);
    WriteWorld(At("photo.png"), crop, Layout(FileLayout::Format::PNG, 4, 8));
    // Two alpha settings, three radii and two vector settings make twelve runs of the tool, each
    // with its own reference render. That is why the crop is small.
    for (const bool alpha : {false, true})
        for (const int radius : {1, 2, 3})
            for (const char* vector : {"", "--no-vector"}) {
                // The threshold is written twice, here as text and below as a number. Both must
                // change together.
                std::vector<std::string> args = {At("photo.png"), At("clean.png"),
                                                 "--radius",      std::to_string(radius),
                                                 "--threshold",   "0.04"};
                if (alpha) args.push_back("--alpha");
                // An empty string stands for no flag. Passing it on would hand the tool an empty
                // argument instead.
                if (*vector) args.push_back(vector);
                const Outcome o = Run(args);
                ASSERT_EQ(o.status, 0) << o.err;
                vxhost::RenderParams params;
                params.radius = radius;
                params.threshold = RawThreshold(0.04);
                params.alpha = alpha;
                vxhost::World expected(crop.width(), crop.height(), false);
                // The reference filters the crop held in memory rather than photo.png read back,
                // so this comparison also needs the PNG to have kept every sample, alpha included.
                ReferenceRender(crop, params, &expected);
                EXPECT_EQ(CompareImages(expected, ToWorld(ReadFrame(At("clean.png")))), "")
                    << "radius " << radius << (alpha ? " alpha" : "") << " " << vector;
            }
}

// ---- Usage errors ------------------------------------------------------------

struct UsageCase {
    std::vector<std::string> args;  // after INPUT OUTPUT
    std::string names;              // the option the message must name
    std::string range;              // and the range it must state, if any
};

// Built from the effect's own parameter row, so the expected message follows a change of limits.
// The rejected values in the cases are literals, though: 256, 300 and -1 must stay outside the
// range for those cases to hold.
std::string RadiusRange() {
    return std::to_string(velliq::kRadiusRow.min) + " to " + std::to_string(velliq::kRadiusRow.max);
}

// Each case adds one bad option to an otherwise valid command and checks four things: exit status
// 2, a single line on stderr, the option's name in it, and no output file.
TEST_F(RenderToolTest, OptionErrorsNameTheOption) {
    // The input is real and readable, so the option is the only thing the tool can object to.
    WriteWorld(At("in.png"), RandomWorld({8, 8}, 1), kPngRgba8);
    // Short forms must be reported by their long name: "-r 256" is answered with "--radius". The
    // --jobs values that are bad in themselves come with --frames, because --jobs without --frames
    // is an error of its own, as the "--jobs 2" case shows.
    const std::vector<UsageCase> cases = {
        {{"--radius", "256"}, "--radius", RadiusRange()},
        {{"--radius", "-1"}, "--radius", RadiusRange()},
        {{"--radius", "2.5"}, "--radius", RadiusRange()},
        {{"--radius"}, "--radius", ""},
        {{"--threshold", "1.01"}, "--threshold", "0 to 1"},
        {{"--threshold", "-0.1"}, "--threshold", "0 to 1"},
        {{"--threshold", "half"}, "--threshold", "0 to 1"},
        {{"--threshold", "nan"}, "--threshold", "0 to 1"},
        {{"--downsample", "1/0"}, "--downsample", ""},
        {{"--downsample", "3/2"}, "--downsample", ""},
        {{"--downsample", "1/2,x"}, "--downsample", ""},
        {{"--jobs", "0", "--frames", "1-2"}, "--jobs", ""},
        {{"--jobs", "2"}, "--jobs", ""},
        {{"--frames", "5-1"}, "--frames", ""},
        {{"--frames", "1,,2"}, "--frames", ""},
        {{"--alpha=1"}, "--alpha", ""},
        {{"--bogus"}, "--bogus", ""},
        {{"--bogus=3"}, "--bogus", ""},
        {{"-x"}, "-x", ""},
        {{"-r", "256"}, "--radius", RadiusRange()},
        {{"--radius=300"}, "--radius", RadiusRange()},
        {{"-t", "2"}, "--threshold", "0 to 1"},
        {{"--threshold=-1"}, "--threshold", "0 to 1"},
        {{"-j", "300", "--frames", "1-2"}, "--jobs", "1 to 256"},
        {{"-o", ""}, "--output", ""},
        {{"-o", "other.png"}, "OUTPUT given twice", ""},
        {{"extra.png"}, "too many arguments", ""},
    };
    for (const UsageCase& c : cases) {
        // INPUT and OUTPUT come first, which is what makes "-o other.png" a second output and
        // "extra.png" one argument too many. It also leaves a lone "--radius" at the end of the
        // command, with no value after it.
        std::vector<std::string> args = {At("in.png"), At("out.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Run(args);
        // A label for failure messages: the option and its first value, such as "--jobs 0",
        // without the arguments that follow.
        const std::string shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(o.status, 2) << shown;
        EXPECT_EQ(Lines(o.err), 1) << shown << ": " << o.err;
        EXPECT_NE(o.err.find(c.names), std::string::npos) << shown << ": " << o.err;
        // An empty range means the message has no range to state, so only the name is checked for
        // those cases.
        if (!c.range.empty()) {
            EXPECT_NE(o.err.find(c.range), std::string::npos) << shown << ": " << o.err;
        }
        // No case may create the file, so nothing has to be removed between rounds, and a file
        // left by one case would fail the later ones too.
        EXPECT_FALSE(fs::exists(At("out.png"))) << shown;
    }
    // A sequence needs a frame number in both names.
    const Outcome o = Run({At("in.png"), At("out.%04d.png"), "--frames", "1-3"});
    // Only OUTPUT has a %04d here, so the message must point at INPUT as the name lacking a
    // number.
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("INPUT"), std::string::npos) << o.err;
}

// Checks the help text for content and shape: it goes to stdout with status 0 and leaves stderr
// empty.
TEST_F(RenderToolTest, HelpExplainsEveryOption) {
    const Outcome o = Run({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // rfind with position 0 can only match at the very start, so this is a prefix test. The same
    // idiom is used for the other outputs below.
    EXPECT_EQ(o.out.rfind("Usage: velliq-render ", 0), 0u) << o.out;
    // Each word is looked for as a plain substring. "-r,--radius" therefore fixes the layout too:
    // a space after the comma in the help would fail it.
    for (const char* word : {"-r,--radius",
                             "-t,--threshold",
                             "-a,--alpha",
                             "--downsample",
                             "--no-vector",
                             "-q,--quiet",
                             "--timings",
                             "--threads",
                             "-h,--help",
                             "--version",
                             "--module",
                             "VELLIQ_MODULE",
                             "../lib/velliq/Velliq.vxx",
                             "-o,--output",
                             "--frames",
                             "-j,--jobs",
                             "--skip-existing",
                             "--format",
                             "--overwrite-input",
                             "-v,--verbose",
                             "PNG",
                             "PAM",
                             "PPM",
                             "PGM",
                             "TIFF",
                             "Exit status",
                             "130",
                             "SIGTERM",
                             "143",
                             "SIGHUP",
                             "Windows",
                             "Examples"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
    // The worker mode is the tool's own business.
    EXPECT_EQ(o.out.find("--worker"), std::string::npos);
    // It fits a terminal of 80 columns.
    std::istringstream lines(o.out);
    // size() counts bytes, so a line with characters outside ASCII would be measured as wider than
    // it looks on a terminal.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Short forms, "--name=value", "-o", a repeated option and "--" all mean
// what the long forms mean: the same output, bit for bit.
TEST_F(RenderToolTest, ConventionalCommandLinesAgree) {
    // Both files are made with the same arguments, because the form that reads "-in.png" is
    // compared with a render of "in.png".
    WriteWorld(At("in.png"), RandomWorld({23, 17}, 8, 6), kPngRgba8);
    WriteWorld(At("-in.png"), RandomWorld({23, 17}, 8, 6), kPngRgba8);
    // The forms use bare names, so the tool has to run in the test's folder. A full path would
    // begin with a slash, and "-in.png" would no longer look like an option.
    cwd_ = dir_.string();
    ASSERT_EQ(Run({"in.png", "long.png", "--radius", "2", "--threshold", "0.05", "--alpha"}).status,
              0);
    const velliq::io::Frame expected = ReadFrame(At("long.png"));
    // Among the less obvious forms are values attached to short options ("-r2"), flags joined
    // together ("-qa"), and "--radius 1 --radius 2", where the last one must win. After "--", a
    // name starting with a dash is a file.
    const std::vector<std::vector<std::string>> forms = {
        {"in.png", "out.png", "-r", "2", "-t", "0.05", "-a"},
        {"in.png", "out.png", "--radius=2", "--threshold=0.05", "--alpha"},
        {"-r2", "-t0.05", "-a", "in.png", "-o", "out.png"},
        {"--output=out.png", "-a", "--radius", "1", "--radius", "2", "-t", "0.05", "in.png"},
        {"-a", "-r", "2", "-t", "0.05", "--", "-in.png", "out.png"},
        {"-qa", "-r", "2", "-t", "0.05", "in.png", "out.png"},
    };
    for (const std::vector<std::string>& form : forms) {
        std::string shown;
        for (const std::string& a : form) shown += a + " ";
        // Removes the previous form's output. Otherwise a form that exited with 0 but wrote
        // nothing would pass on the old file.
        fs::remove(At("out.png"));
        const Outcome o = Run(form);
        ASSERT_EQ(o.status, 0) << shown << ": " << o.err;
        EXPECT_TRUE(ReadFrame(At("out.png")).pixels == expected.pixels) << shown;
    }
}

// Every tool names itself and the project's release.
TEST_F(RenderToolTest, EveryToolHasAVersion) {
    for (const char* tool : {"velliq-render", "velliq-info", "velliq-noise"}) {
        // The third argument chooses the program to run; the empty second one adds nothing to the
        // environment. The tools are expected beside the test executable.
        const Outcome o = Run({"--version"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(o.status, 0) << tool;
        // Takes the first line with its newline. If there is no newline, find returns npos, adding
        // 1 wraps to 0, and the empty string fails the comparison.
        EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1),
                  std::string(tool) + " " + VELLIQ_VERSION_STRING + "\n");
        // The newline in front requires the word to begin a line after the first.
        EXPECT_NE(o.out.find("\nCopyright "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\nMIT License"), std::string::npos) << o.out;
        EXPECT_EQ(o.err, "") << tool;
        const Outcome h = Run({"-h"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(h.status, 0) << tool;
        EXPECT_EQ(h.out.rfind(std::string("Usage: ") + tool, 0), 0u) << h.out;
        // An unknown option gets the same treatment in all three tools: status 2 and one line that
        // quotes the option.
        const Outcome bad = Run({"--bogus"}, {}, vxhost::ExecutableFolder() + tool);
        EXPECT_EQ(bad.status, 2) << tool;
        EXPECT_EQ(Lines(bad.err), 1) << bad.err;
        EXPECT_NE(bad.err.find("'--bogus'"), std::string::npos) << bad.err;
    }
}

// The tools find the module given by --module, else VELLIQ_MODULE, else
// beside themselves (the build tree), else in ../lib/velliq/ (an installed
// tree), and velliq-info says which it read and why.
TEST_F(RenderToolTest, ModuleLookupOrder) {
    // Tool and file names are appended directly, so the folder has to end in a slash, like those
    // the cases build with At.
    const std::string build = vxhost::ExecutableFolder();
    const std::string module = build + VELLIQ_MODULE_FILE;
    // Two extra trees: root is laid out like an installation, with the module in lib/velliq, and
    // lonely holds only the tools, so a lookup there has nowhere to succeed.
    fs::create_directories(dir_ / "root/bin");
    fs::create_directories(dir_ / "root/lib/velliq");
    fs::create_directories(dir_ / "lonely");
    // The tools are copied because they look for the module relative to their own location.
    // Neither copy has a module beside it, which rules out the build-tree answer.
    for (const char* tool : {"velliq-render", "velliq-info"}) {
        fs::copy_file(build + tool, dir_ / "root/bin" / tool);
        fs::copy_file(build + tool, dir_ / "lonely" / tool);
    }
    fs::copy_file(module, dir_ / "root/lib/velliq" / VELLIQ_MODULE_FILE);
    WriteWorld(At("in.png"), RandomWorld({12, 9}, 2), kPngRgba8);
    const std::string installed = At("root/lib/velliq/") + VELLIQ_MODULE_FILE;
    // Never created, so any lookup that settles on this path must fail.
    const std::string missing = At("missing.vxx");

    // One row is run through both tools, velliq-render and velliq-info, which must agree on the
    // outcome.
    struct LookupCase {
        const char* name;
        std::string folder;  // where the tools run from
        std::vector<std::string> env;
        std::vector<std::string> args;  // extra arguments
        int status;
        std::string module;  // the module velliq-info names; "" when it fails
        std::string found;   // and where it says it came from, or what the failure names
    };
    // Most cases offer a second candidate that must lose. "environment" runs where a module lies
    // beside the tool, yet expects the installed one named by VELLIQ_MODULE. "environment first"
    // shows that a bad VELLIQ_MODULE is an error and does not fall back to the installed module.
    // An empty VELLIQ_MODULE counts as unset.
    const std::vector<LookupCase> cases = {
        {"installed tree", At("root/bin/"), {}, {}, 0, installed, "the installed tree"},
        {"build tree", build, {}, {}, 0, module, "beside the executable"},
        {"environment", build, {"VELLIQ_MODULE=" + installed}, {}, 0, installed, "VELLIQ_MODULE"},
        {"environment first",
         At("root/bin/"),
         {"VELLIQ_MODULE=" + missing},
         {},
         1,
         "",
         "missing.vxx"},
        {"--module first",
         At("root/bin/"),
         {"VELLIQ_MODULE=" + missing},
         {"--module", module},
         0,
         module,
         "on the command line"},
        {"empty environment", build, {"VELLIQ_MODULE="}, {}, 0, module, "beside the executable"},
        {"nowhere", At("lonely/"), {}, {}, 1, "", "../lib/velliq/"},
    };
    for (const LookupCase& c : cases) {
        std::vector<std::string> render = {At("in.png"), At("out.png")};
        render.insert(render.end(), c.args.begin(), c.args.end());
        // Cleared for each case, so the existence check after the run speaks for this run alone.
        fs::remove(At("out.png"));
        const Outcome r = Run(render, c.env, c.folder + "velliq-render");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(fs::exists(At("out.png")), c.status == 0) << c.name;

        // velliq-info gets the same extra arguments and environment but no file names, so only the
        // module lookup is being compared.
        const Outcome i = Run(c.args, c.env, c.folder + "velliq-info");
        EXPECT_EQ(i.status, c.status) << c.name << ": " << i.err;
        // On success, velliq-info's first two lines are compared whole, path and reason together.
        // On failure, both tools must mention the text in found: the missing path, or the last
        // folder tried.
        if (c.status == 0) {
            EXPECT_EQ(i.out.rfind("Module: " + c.module + "\nFound:  " + c.found + "\n", 0), 0u)
                << c.name << ": " << i.out;
        } else {
            EXPECT_NE(r.err.find(c.found), std::string::npos) << c.name << ": " << r.err;
            EXPECT_NE(i.err.find(c.found), std::string::npos) << c.name << ": " << i.err;
            EXPECT_EQ(Lines(r.err), 1) << r.err;
        }
    }
}

// ---- --timings ----------------------------------------------------------------

struct TimingCase {
    int32_t radius;
    bool alpha;
    bool deep;
    bool no_vector;
    const char* kernel;  // the kernel the effect picks for these settings
    const char* method;  // and its method (effect/kernels/plan.h); "" for the copy
};

TEST_F(RenderToolTest, TimingsLineNamesTheKernelMethodAndIsa) {
    // Width and height differ, so a timing line that swapped them would fail.
    const int32_t w = 97, h = 61;
    WriteWorld(At("in8.png"), RandomWorld({w, h, false}, 4), kPngRgba8);
    WriteWorld(At("in16.pam"), RandomWorld({w, h, true}, 4), kPamRgba16);
    // The groups are, in order, kernel, method, instruction set, width, height, milliseconds and
    // rate. Method and instruction set are optional as a pair, since a copy prints neither, and an
    // unmatched group reads as an empty string. The thread count is fixed at 1: no --threads is
    // passed, and a frame this small is expected to stay on one thread.
    const std::regex line(
        R"(^render (\w+)(?: ([\w-]+) ([\w-]+))? (\d+)x(\d+) (\d+\.\d{3}) ms )"
        R"((\d+\.\d) Mpix/s, )"
        R"(\d+ bands? on 1 thread\nfiles read \d+\.\d{3} ms, write \d+\.\d{3} ms\n$)");
    // x86-64 processors all have SSE2, so the vectorised kernels are chosen
    // whenever the host permits them.
    ASSERT_TRUE(vxhost::ProcessorHasSse2());
    // The rows sit on both sides of each choice. With vector code refused, 8-bit radius 4 still
    // uses networks and radius 5 goes to column histograms. MedianRadiusOne serves only 8-bit
    // frames without alpha, so the deep radius-one row expects MedianDeepRGB. Radius 0 is a copy
    // at either depth.
    const std::vector<TimingCase> cases = {
        {1, false, false, false, "MedianRadiusOne", "radius-one"},
        {1, false, false, true, "MedianRadiusOne", "radius-one"},
        {3, false, false, false, "MedianRGBVector", "networks"},
        {3, false, false, true, "MedianRGB", "networks"},
        {1, true, false, false, "MedianRGBAVector", "networks"},
        {2, true, false, true, "MedianRGBA", "networks"},
        {2, false, true, false, "MedianDeepRGB", "networks"},
        {2, true, true, false, "MedianDeepRGBA", "networks"},
        {1, false, true, false, "MedianDeepRGB", "networks"},
        {4, false, false, true, "MedianRGB", "networks"},
        {5, false, false, true, "MedianRGB", "column-histograms"},
        {5, true, false, true, "MedianRGBA", "column-histograms"},
        {9, false, false, false, "MedianRGBVector", "column-histograms"},
        {7, true, true, false, "MedianDeepRGBA", "sliding-histograms"},
        {0, false, false, false, "copy", ""},
        {0, true, true, false, "copy", ""},
    };
    for (const TimingCase& c : cases) {
        // The pattern must match all of stderr, and at radius one the tool otherwise prints a note
        // there. --quiet has to silence that note and still leave the timing lines.
        std::vector<std::string> args = {At(c.deep ? "in16.pam" : "in8.png"),
                                         At("out.png"),
                                         "--timings",
                                         "--quiet",
                                         "--radius",
                                         std::to_string(c.radius)};
        if (c.alpha) args.push_back("--alpha");
        if (c.no_vector) args.push_back("--no-vector");
        const Outcome o = Run(args);
        const std::string shown = "radius " + std::to_string(c.radius) + (c.alpha ? " alpha" : "") +
                                  (c.deep ? " deep" : "") + (c.no_vector ? " no-vector" : "");
        ASSERT_EQ(o.status, 0) << shown << ": " << o.err;
        std::smatch m;
        // The match results point into o.err, so o has to live as long as m is read.
        ASSERT_TRUE(std::regex_match(o.err, m, line)) << shown << ": " << o.err;
        EXPECT_EQ(m[1].str(), c.kernel) << shown;
        EXPECT_EQ(m[2].str(), c.method) << shown;
        // The instruction set is the plan's on some processor: the one the
        // host's refusal leaves (SSE2) when vector code is refused.
        std::set<std::string> isas;
        for (velliq::VectorIsa cpu :
             {velliq::VectorIsa::kSse2, velliq::VectorIsa::kAvx2, velliq::VectorIsa::kAvx512}) {
            // No --downsample is passed, so both axes get the same radius. The other values mirror
            // the command line and the frame size.
            const velliq::RenderPlan plan = velliq::PlanRender(
                {c.deep ? velliq::SampleFormat::k16 : velliq::SampleFormat::k8, c.alpha, c.radius,
                 c.radius, w, h, !c.no_vector, cpu});
            // A copy runs no kernel with an instruction set, so the set stays empty at radius 0,
            // which is checked separately below.
            if (plan.kernel != velliq::KernelId::kCopy) isas.insert(velliq::IsaName(plan.isa));
        }
        if (c.radius == 0) {
            EXPECT_EQ(m[3].str(), "") << shown;
        } else {
            // Any name in the set will do, because the test does not ask which processor it is
            // running on.
            EXPECT_EQ(isas.count(m[3].str()), 1u) << shown << ": " << m[3].str();
        }
        EXPECT_EQ(std::stoi(m[4].str()), w);
        EXPECT_EQ(std::stoi(m[5].str()), h);
        // The rate is recomputed from the printed time, which is rounded to 0.001 ms. The frame
        // has 97 x 61 = 5917 pixels, so 0.050 ms gives about 118.3 Mpix/s. At that time the
        // rounding is worth up to 1 percent, well inside the 3 percent allowed; for shorter times
        // it soon grows too large, so they are skipped. The fixed 0.05 covers the rate's own
        // single decimal.
        const double ms = std::stod(m[6].str()), rate = std::stod(m[7].str());
        if (ms >= 0.05) {
            const double expected = w * h / 1e6 / (ms / 1000);
            EXPECT_NEAR(rate, expected, 0.05 + expected * 0.03) << shown;
        }
    }
}

// ---- --threads ---------------------------------------------------------------

TEST_F(RenderToolTest, ThreadsSplitTheFrameAndKeepItsPixels) {
    // Large enough for several bands; 8-bit noise and a 16-bit few-level frame.
    WriteWorld(At("in8.png"), RandomWorld({400, 700}, 21), kPngRgba8);
    WriteWorld(At("in16.pam"), RandomWorld({400, 700, true}, 22, 4), kPamRgba16);
    struct ThreadCase {
        const char* input;
        // The second entry is used in the failure label, so each case needs at least an option and
        // its value.
        std::vector<std::string> settings;
    };
    // The rows reach different kernels: the general 8-bit one, the radius-one one, a large window
    // with vector code refused, and the 16-bit ones with and without alpha.
    const ThreadCase cases[] = {
        {"in8.png", {"--radius", "3"}},
        {"in8.png", {"--radius", "1", "--threshold", "0.1"}},
        {"in8.png", {"--radius", "5", "--alpha", "--no-vector", "--downsample", "1/2"}},
        {"in16.pam", {"--radius", "2", "--threshold", "0.02"}},
        {"in16.pam", {"--radius", "1", "--alpha"}},
    };
    for (const ThreadCase& c : cases) {
        std::vector<std::string> base = {At(c.input), "--timings", "--quiet"};
        base.insert(base.end(), c.settings.begin(), c.settings.end());
        const std::string shown = std::string(c.input) + " " + c.settings[1];
        // Both commands share every setting and differ only in output name and thread count, so a
        // difference in the files can only come from the threads.
        std::vector<std::string> one = base, four = base;
        one.insert(one.end(), {At("one.pam"), "--threads", "1"});
        four.insert(four.end(), {At("four.pam"), "--threads", "4"});
        const Outcome a = Run(one), b = Run(four);
        ASSERT_EQ(a.status, 0) << shown << ": " << a.err;
        ASSERT_EQ(b.status, 0) << shown << ": " << b.err;
        // The frame renders over itself band by band on any number of
        // threads (a render never holds a second frame): several bands on
        // one thread, and on four, at least one band a thread.
        const auto one_split = BandsAndThreads(a.err), four_split = BandsAndThreads(b.err);
        // The split is read back from the --timings text on stderr: first the number of bands,
        // second the number of threads.
        EXPECT_EQ(one_split.second, 1) << a.err;
        EXPECT_GT(one_split.first, 1) << a.err;
        EXPECT_EQ(four_split.second, 4) << b.err;
        EXPECT_GE(four_split.first, 4) << b.err;
        // Compares the files byte for byte, header included. EXPECT_TRUE is used because EXPECT_EQ
        // would print both files in full on a mismatch.
        EXPECT_TRUE(ReadText(At("one.pam")) == ReadText(At("four.pam"))) << shown;
    }
}

// Peak memory of one render, as the child's own maximum resident set: a
// 16-bit frame renders over itself (from its file samples, or at full
// precision from its own pixels), so the command never holds the frame twice
// over. A render into a second frame with a second set of samples to write
// would take about 3.5 times the frame's memory; the bound is 2.6 times,
// which the reader's own peak (the frame and the samples beside it), the
// PNG writer's compressed pieces and the tool's code stay under.
TEST_F(RenderToolTest, PeakMemoryStaysUnderTwiceTheFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the resident set";
#endif
    // Large enough for the frame to dominate the measurement: 4096 x 2048 pixels at 8 bytes each
    // are 64 MiB.
    const int32_t w = 4096, h = 2048;
    FileLayout tiff = Layout(FileLayout::Format::TIFF, 3, 16);
    // The random world is a temporary, gone by the end of this statement, so the test holds no
    // frame of its own when it forks.
    WriteWorld(At("in.tif"), RandomWorld({w, h, true}, 31, 5), tiff);
    // Counts four 16-bit samples a pixel, as the frame is held in memory, although the TIFF stores
    // three.
    const double frame_mib = double(w) * h * 8 / (1 << 20);
    for (const char* out : {"out.tif", "out.png"}) {
        // The program's path comes first because this list is the child's whole argv, unlike the
        // lists given to Run.
        std::vector<std::string> args = {ToolPath(), At("in.tif"), At(out), "--radius",
                                         "2",        "--threads",  "2",     "--quiet"};
        // Built before the fork, so the child has nothing left to do but call execv. The array
        // must end in a null pointer, as execv requires.
        std::vector<char*> argv = Argv(args);
        // Forks by hand instead of using Run because the child's resource usage is needed along
        // with its status.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // execv returns only if it fails. _exit then ends the child at once, without running
            // the test program's exit handlers or flushing its copied output buffers, and status
            // 127 fails the check in the parent.
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        struct rusage usage {};
        // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
        // largest of all children waited for so far, so the first output's peak could hide the
        // second's.
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        const double peak_mib = double(usage.ru_maxrss) / 1024;  // KiB on Linux
        // With a 64 MiB frame the bound is 166.4 MiB; a render that held a second frame and its
        // samples would need about 224.
        EXPECT_LT(peak_mib, 2.6 * frame_mib) << out << ": the frame is " << frame_mib << " MiB";
        // A floor of 32 MiB guards the measurement itself: a peak below that means no frame was
        // loaded, and the upper bound would then prove nothing.
        EXPECT_GT(peak_mib, frame_mib * 0.5) << out << ": the frame was not read";
    }
}

// --compression-level sets the deflate level of a PNG output, for one frame
// and for a sequence's workers alike: stored data is larger than level 9,
// and both hold the same samples.
TEST_F(RenderToolTest, CompressionLevelReachesTheOutput) {
    // The single input and both sequence frames are made with the same arguments, so all the
    // outputs at one level start from the same picture.
    WriteWorld(At("in.png"), RandomWorld({160, 120}, 5, 4), kPngRgba8);
    for (int f : {1, 2})
        WriteWorld(At("seq." + std::to_string(f) + ".png"), RandomWorld({160, 120}, 5, 4),
                   kPngRgba8);
    // Filled in pairs, the single frame and then the sequence's second frame: entries 0 and 1 are
    // level 0, entries 2 and 3 are level 9.
    std::vector<uintmax_t> sizes;
    // Radius 0 makes each render a copy, so the outputs can be compared with the input itself and
    // their sizes differ only through compression.
    for (const char* level : {"0", "9"}) {
        const std::string one = std::string("one") + level + ".png";
        ASSERT_EQ(
            Run({At("in.png"), At(one), "-r", "0", "-q", "--compression-level", level}).status, 0);
        const std::string pattern = std::string("seq") + level + ".%d.png";
        ASSERT_EQ(Run({At("seq.%d.png"), At(pattern), "--frames", "1-2", "-j", "2", "-r", "0", "-q",
                       "--compression-level", level})
                      .status,
                  0);
        sizes.push_back(fs::file_size(At(one)));
        sizes.push_back(fs::file_size(At(std::string("seq") + level + ".2.png")));
    }
    // Each comparison stays within one route, single frame or worker, so a level that failed to
    // reach the workers would fail only the second.
    EXPECT_GT(sizes[0], sizes[2]) << "one frame";
    EXPECT_GT(sizes[1], sizes[3]) << "a sequence's worker";
    EXPECT_TRUE(ReadFrame(At("one0.png")).pixels == ReadFrame(At("one9.png")).pixels);
    // Ties the pair to the input: two outputs that were wrong in the same way would still have
    // passed the line above.
    EXPECT_TRUE(ReadFrame(At("one0.png")).pixels == ReadFrame(At("in.png")).pixels);
    // The values just outside 0 to 9, a word and an empty string must all get the same message.
    for (const char* bad : {"-1", "10", "fast", ""}) {
        const Outcome o = Run({At("in.png"), At("out.png"), "--compression-level", bad});
        EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
        EXPECT_NE(o.err.find("--compression-level: expected a level from 0 to 9"),
                  std::string::npos)
            << o.err;
    }
}

// The thread count is checked while the options are read, so a bad one gives status 2 and no
// output file, like the option errors above.
TEST_F(RenderToolTest, ThreadsOutOfRangeIsAUsageError) {
    WriteWorld(At("in.png"), RandomWorld({8, 8}, 23), kPngRgba8);
    // Covers zero, a negative number, a count that is too large, a word and an empty value.
    for (const char* bad : {"0", "-2", "1025", "many", ""}) {
        const Outcome o = Run({At("in.png"), At("out.png"), "--threads", bad});
        EXPECT_EQ(o.status, 2) << bad << ": " << o.err;
        EXPECT_NE(o.err.find("--threads"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(At("out.png")));
    }
}

}  // namespace
}  // namespace velliq_test
