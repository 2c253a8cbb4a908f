/*
 * Turns the arguments of a render into an Options record, and holds the help text that goes with
 * them. ParseOptions sets the effect's defaults, lets the option table write into the record
 * through each row's setter, then settles INPUT and OUTPUT and checks the combinations that no
 * single option can judge. Setters and parsers report by returned text, where an empty string
 * means success, and ParseOptions turns its own findings into a usage error's exit status. Frame
 * lists and numbered file names have small parsers of their own, used here to refuse bad input
 * before any file is opened.
 */
#include "tools/render/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "effect/shell/params.h"
#include "imageio/image_io.h"
#include "tools/cli/cli.h"

namespace velliq::render {

namespace {

using cli::ParseInteger;
using cli::Quoted;

constexpr const char* kTool = "velliq-render";

// int64_t and long long can be different types of the same size, so the result passes through a
// local instead of a cast pointer. `value` is left alone on failure.
bool ParseInt64(const std::string& s, int64_t min, int64_t max, int64_t* value) {
    long long v;
    if (!ParseInteger(s, min, max, &v)) return false;
    *value = v;
    return true;
}

using session::ParseDownsample;
using session::ParseRadius;
using session::ParseThreads;
using session::ParseThreshold;
using session::RadiusRange;
using session::ThresholdRange;

// The lowest accepted count is 1, which leaves 0 to mean "not given"; ParseOptions relies on that
// when it refuses --jobs without a sequence.
std::string ParseJobs(const std::string& v, Options* o) {
    int64_t n;
    if (!ParseInt64(v, 1, kMaxJobs, &n))
        return "expected a number of processes from 1 to " + std::to_string(kMaxJobs) + ", got " +
               Quoted(v);
    o->jobs = static_cast<int>(n);
    return "";
}

// Refuses an empty value instead of storing it, because an empty field stands for an option that
// was not given, as in ParseOptions' test of `output`.
std::string NotEmpty(const std::string& v, const char* what, std::string* to) {
    if (v.empty()) return std::string("expected ") + what;
    *to = v;
    return "";
}

// Every option of velliq-render, once: its names, value, help section, help
// text and what it does to `o`.
std::vector<cli::OptionRow> Rows(Options* o) {
    // The setters below keep raw pointers into *o, so the returned rows must not be used after
    // that object is gone.
    RenderSettings* s = &o->settings;
    const std::string effect = "Effect parameters";
    const std::string files = "Files and progress";
    const std::string sequences = "Sequences";
    // Makes the setter of an option without a value. The pointer is captured by copy because the
    // setter outlives this call; the text handed to it is ignored.
    auto set = [](bool* flag) {
        return [flag](const std::string&) {
            *flag = true;
            return std::string();
        };
    };
    return {
        {"-r,--radius", "N", effect,
         "neighbourhood radius, an integer from " + RadiusRange() + "\n(default " +
             std::to_string(kRadiusRow.default_value) + "); 0 copies the input",
         [s](const std::string& v) {
             return ParseRadius(v, s);
         }},
        {"-t,--threshold", "X", effect,
         "a fraction from " + ThresholdRange() +
             " (default 0): a pixel is\n"
             "replaced only where it differs from the median by\n"
             "more than X of the full channel range (X x 65536,\n"
             "rounded, is the raw value)",
         [s](const std::string& v) {
             return ParseThreshold(v, s);
         }},
        {"-a,--alpha", "", effect,
         "Operate on Alpha channel: filter alpha by its own test\n"
         "(otherwise alpha passes through unchanged)",
         set(&s->alpha)},
        {"--downsample", "XN/XD[,YN/YD]", effect,
         "the host's downsample factors (default 1/1); one\n"
         "factor sets both; D > 0 and 0 <= N <= D. The radius\n"
         "is scaled by their mean",
         [s](const std::string& v) {
             return ParseDownsample(v, s);
         }},
        {"--no-vector", "", effect, "the host forbids the vectorised (SSE2) kernels",
         set(&s->no_vector)},
        {"--precision", "full|host", effect,
         "how 16-bit files are filtered: full (default) at\n"
         "their own 16 bits, 0..65535, so a replaced sample is\n"
         "a sample of its window; host through a compositing\n"
         "host's deep world, 0..32768, as the effect renders\n"
         "in a host. Float files (OpenEXR, PFM, float TIFF)\n"
         "always render as 32-bit float; 8-bit files are the\n"
         "same either way",
         [s](const std::string& v) {
             if (v != "full" && v != "host") return "expected full or host, got " + Quoted(v);
             // Both words assign the flag, so a full that comes after a host undoes it.
             s->host_precision = v == "host";
             return std::string();
         }},
        {"--threads", "N", files,
         "threads per frame, 1 to " + std::to_string(kMaxThreads) +
             " (default: the CPUs\n"
             "this process may use; in a sequence, those CPUs\n"
             "divided among the --jobs). Each renders one\n"
             "horizontal band of the frame; the output is the\n"
             "same for any N",
         [s](const std::string& v) {
             return ParseThreads(v, s);
         }},
        {"-o,--output", "OUTPUT", files, "the output file (instead of the second argument)",
         [o](const std::string& v) {
             // Repeating the same name is harmless; a second, different one is an error rather
             // than a silent replacement of the first.
             if (!o->output.empty() && o->output != v) return std::string("given twice");
             return NotEmpty(v, "a file name", &o->output);
         }},
        {"--format", "png|pam|tif|ppm|pgm|jpg|webp|exr|pfm", files,
         "the output's format, whatever OUTPUT's extension\n"
         "(default: from the extension)",
         [o](const std::string& v) {
             // The name is only checked here. Options keeps the text, not the format it stands
             // for.
             if (!io::FormatFromName(v))
                 return "expected png, pam, tif, ppm, pgm, jpg, webp, exr or pfm, got " + Quoted(v);
             o->format = v;
             return std::string();
         }},
        {"--compression-level", "N", files,
         "deflate level of a PNG or Deflate TIFF output, 0\n"
         "(stored) to 9 (smallest); default 2 for PNG (fast, on\n"
         "every thread), 6 for TIFF. Samples are the same at\n"
         "every level",
         [o](const std::string& v) {
             long long n;
             if (!ParseInteger(v, 0, 9, &n))
                 return "expected a level from 0 to 9, got " + Quoted(v);
             o->compression_level = static_cast<int>(n);
             return std::string();
         }},
        {"--quality", "N", files,
         "quality of a lossy output, 1 (smallest) to 100 (best);\n"
         "default 90. A JPEG output is always lossy; a WebP\n"
         "output is lossless unless --quality is given or the\n"
         "input was lossy (JPEG, lossy WebP)",
         [o](const std::string& v) {
             long long n;
             if (!ParseInteger(v, 1, 100, &n))
                 return "expected a quality from 1 to 100, got " + Quoted(v);
             o->quality = static_cast<int>(n);
             return std::string();
         }},
        {"--overwrite-input", "", files,
         "allow OUTPUT to be INPUT itself (refused otherwise,\n"
         "also for a sequence frame whose output is its input)",
         set(&o->overwrite_input)},
        {"--max-pixels", "N", files,
         "refuse an input of more than N pixels (all pages),\n"
         "1 to " +
             std::to_string(kMaxPixelsLimit) + "; default " +
             std::to_string(io::ReadLimits().max_pixels) +
             ", which a 16-bit\n"
             "render of that size fits in 24 GiB",
         [o](const std::string& v) {
             long long n;
             if (!ParseInteger(v, 1, kMaxPixelsLimit, &n))
                 return "expected a number of pixels from 1 to " + std::to_string(kMaxPixelsLimit) +
                        ", got " + Quoted(v);
             // The lower limit of 1 rules out negative numbers, so the conversion to unsigned
             // keeps the value.
             o->max_pixels = static_cast<uint64_t>(n);
             return std::string();
         }},
        {"--module", "PATH", files,
         "the effect module to load (default: $VELLIQ_MODULE,\n"
         "else Velliq.vxx beside this program, else\n"
         "../lib/velliq/Velliq.vxx from this program's folder)",
         [o](const std::string& v) {
             return NotEmpty(v, "the path of an effect module", &o->module);
         }},
        {"-q,--quiet", "", files, "no progress bar and no notes, only errors", set(&o->quiet)},
        {"-v,--verbose", "", files,
         "a line per finished frame (frame, output, time), also\n"
         "on a terminal and for a single frame",
         set(&o->verbose)},
        {"--timings", "", files,
         "after each render, print on stderr:\n"
         "  render KERNEL WxH MS ms MPIX Mpix/s,\n"
         "    B bands on T threads\n"
         "  files read MS ms, write MS ms\n"
         "the render's wall time for the whole frame (no file\n"
         "I/O, no loading), then the time spent decoding the\n"
         "input and encoding the output",
         set(&o->timings)},
        {"--frames", "LIST", sequences,
         "render a sequence: INPUT and OUTPUT each hold one\n"
         "frame number, written %d, %0Nd (zero-padded to N\n"
         "digits) or #### (one '#' per digit); %% is a\n"
         "literal '%'. LIST is a range 1001-1100, a range\n"
         "with a step 1001-1100x2, or a list 1,5,9-12",
         [o](const std::string& v) {
             const std::string err = ParseFrameList(v, &o->frames);
             // Set only when the list was accepted. ParseFrameList never succeeds with an empty
             // list, so `sequence` also promises at least one frame.
             if (err.empty()) o->sequence = true;
             return err;
         }},
        {"-j,--jobs", "N", sequences,
         "worker processes, 1 to " + std::to_string(kMaxJobs) +
             " (default: one per\nusable CPU, no more than the frames); each loads\n"
             "the module once and renders its frames in turn",
         [o](const std::string& v) {
             return ParseJobs(v, o);
         }},
        {"--skip-existing", "", sequences,
         "resume a batch: skip a frame whose output is a\n"
         "regular file in the format asked for (by content),\n"
         "reads completely, says it was made from the same\n"
         "input with the same settings and holds the samples\n"
         "it recorded; render the others again, saying why",
         set(&o->skip_existing)},
        // The hidden worker mode a sequence runs its frames in.
        {"--worker", "", "", "", set(&o->worker)},
        {"--worker-progress", "", "", "", set(&o->worker_progress)},
        {"--worker-parent", "PID", "", "",
         [o](const std::string& v) {
             long long pid;
             // The limit keeps the number within a long even where long has 32 bits, as on
             // Windows.
             if (!ParseInteger(v, 1, INT32_MAX, &pid))
                 return "expected a process id, got " + Quoted(v);
             o->worker_parent = static_cast<long>(pid);
             return std::string();
         }},
    };
}

// The statuses listed for signals must agree with InterruptedExitStatus, which returns 128 plus
// the signal's number: SIGINT 2 gives 130, SIGTERM 15 gives 143 and SIGHUP 1 gives 129.
std::string Footer() {
    return "Files:\n"
           "  PNG, PAM, PPM, PGM and TIFF, 8-bit or 16-bit, gray, gray+alpha, RGB or\n"
           "  RGBA; JPEG (8-bit gray or colour) and WebP (8-bit RGB or RGBA, lossy or\n"
           "  lossless). A 16-bit file renders as a 16-bit (deep) frame. The input's\n"
           "  format is read from the file itself; the output's follows OUTPUT's\n"
           "  extension (.png, .pam, .tif, .tiff, .ppm, .pgm, .jpg, .jpeg, .webp) or\n"
           "  --format, and the output keeps the input's channels, bit depth,\n"
           "  compression and metadata. Every sample the effect kept is written back\n"
           "  exactly as the input file held it, except in a lossy output (JPEG, lossy\n"
           "  WebP: a note says so; 16-bit input is rounded to 8 bits there, and JPEG\n"
           "  drops alpha). OUTPUT is written only\n"
           "  when the render succeeded, and atomically: on any failure an existing OUTPUT\n"
           "  stays as it was.\n"
           "\n"
           "Sequences:\n"
           "  A missing, unreadable or failing frame, or one whose size differs from the\n"
           "  first frame's, is reported by number; the other frames go on. An OUTPUT\n"
           "  pattern that names another frame's input, or an existing file the INPUT\n"
           "  pattern names, is refused (exit 2) before anything is read. Without a\n"
           "  terminal, each frame gets one line as it ends. On Windows, sequences run\n"
           "  inside this process, with --jobs 1 only.\n"
           "\n"
           "Stopping:\n"
           "  SIGINT (Ctrl-C), SIGTERM and SIGHUP (on Windows Ctrl-C and Ctrl-Break) stop\n"
           "  the render at the end of the current row; nothing is written for a frame in\n"
           "  flight, and frames already finished stay written. Workers stop with their\n"
           "  parent.\n"
           "\n"
           "Exit status:\n"
           "  0    success\n"
           "  1    an unreadable or bad file, a module that does not load, a failed\n"
           "       render, or (sequences) one or more failed frames: \"N of M frames failed\"\n"
           "  2    a usage error: unknown option, malformed or out-of-range value, an\n"
           "       OUTPUT that is INPUT without --overwrite-input\n"
           "  128+N  stopped by signal N: 130 SIGINT, 143 SIGTERM, 129 SIGHUP\n"
           "\n"
           "Examples:\n"
           "  velliq-render scan.png clean.png -r 2 -t 0.2\n"
           "  velliq-render plate.tif plate.pam --radius 5 --alpha --timings\n"
           "  velliq-render proxy.png -o proxy_out.png --radius=4 --downsample 1/2\n"
           "  velliq-render plate.%04d.png clean.%04d.png --frames 1001-1100 -j 8\n"
           "  velliq-render plate.####.tif clean.####.tif --frames 1,5,9-12 --skip-existing\n";
}

// ParseOptions and HelpText both build their command line here, so an option added to Rows is
// parsed and documented together. The result holds pointers into *o through its rows and must not
// outlive it.
cli::CommandLine Line(Options* o) {
    cli::CommandLine line;
    line.tool = kTool;
    line.usage = {"[options] INPUT OUTPUT",
                  "[options] IN.%04d.png OUT.%04d.png --frames LIST [--jobs N]"};
    line.description =
        "Renders image files through the Velliq effect (a thresholded median filter),\n"
        "the way a compositing host does: global setup, parameter setup, one render\n"
        "command per frame, global setdown. Each pixel whose colour differs from the\n"
        "median of its neighbourhood by more than the threshold is replaced by it.";
    line.rows = Rows(o);
    line.positional_name = "INPUT OUTPUT";
    line.positional_help =
        "the file to read and the file to write (or OUTPUT\n"
        "from --output); \"-\" is standard input or output (in\n"
        "--format, else the input's format), as are\n"
        "/dev/stdout, /dev/fd/1 (and /dev/stderr) as OUTPUT;\n"
        "a FIFO is written in place; every page of a\n"
        "multi-page TIFF is rendered";
    line.footer = Footer();
    return line;
}

}  // namespace

// Returns nothing when the render should go on, otherwise the status to exit with. In the second
// case *o may be only partly filled and should not be used.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
    // The defaults must be in place before the parse; set afterwards, they would overwrite
    // --radius and --threshold.
    o->settings.radius = kRadiusRow.default_value;
    o->settings.threshold = kThresholdRow.default_value;
    std::vector<std::string> positional;
    const std::optional<int> done = cli::Parse(Line(o), argc, argv, &positional);
    // Parse has already settled the outcome, so none of the checks below may add a second message.
    if (done) return done;
    auto usage = [](const std::string& text) {
        return cli::UsageError(kTool, text);
    };
    // Brings both ways of naming OUTPUT to one form. "in.png -o out.png" leaves one positional and
    // gains the second here; "in.png out.png -o out.png" passes because the names agree. With no
    // positional at all nothing is added, so the count check below reports the missing files.
    if (!o->output.empty()) {
        if (positional.size() == 2 && positional[1] != o->output)
            return usage("OUTPUT given twice: " + Quoted(positional[1]) + " and --output " +
                         Quoted(o->output));
        if (positional.size() == 1) positional.push_back(o->output);
    }
    // The third argument is quoted only in the branch for too many, where it is sure to exist.
    if (positional.size() != 2)
        return usage(positional.size() < 2
                         ? "expected INPUT and OUTPUT files"
                         : "too many arguments: expected INPUT and OUTPUT only (" +
                               Quoted(positional[2]) + ")");
    o->input = positional[0];
    o->output = positional[1];
    // A worker counts as part of a sequence even without --frames, so it may carry these options.
    if (!o->sequence && !o->worker) {
        if (o->jobs != 0) return usage("--jobs: only applies to a sequence (--frames)");
        if (o->skip_existing)
            return usage("--skip-existing: only applies to a sequence (--frames)");
    }
    // A lone "-" has no place for a frame number; testing it first gives a clearer message than
    // the pattern check would.
    if ((o->sequence || o->worker) && (o->input == "-" || o->output == "-"))
        return usage("'-' (standard input or output) takes one frame, not a sequence");
    if (o->sequence || o->worker) {
        // The patterns are parsed only to refuse bad ones early. `p` is dropped, and Options keeps
        // the names as they were typed.
        FramePattern p;
        std::string err = ParsePattern(o->input, &p);
        if (!err.empty()) return usage("INPUT " + Quoted(o->input) + ": " + err);
        err = ParsePattern(o->output, &p);
        if (!err.empty()) return usage("OUTPUT " + Quoted(o->output) + ": " + err);
    }
    return std::nullopt;
}

// Frames keep the order in which they were written, and a repeated number counts once, at its
// first place: "5,1-6" gives 5, 1, 2, 3, 4, 6. *frames is assigned only at the end, so an error
// leaves it as it was.
std::string ParseFrameList(const std::string& text, std::vector<int64_t>* frames) {
    // Built up front because every malformed item gets the same message, which quotes the whole
    // list and not the item.
    const std::string bad =
        "expected frame numbers like 1001-1100, 1001-1100x2 or 1,5,9-12 "
        "(0 to " +
        std::to_string(kMaxFrameNumber) + "), got " + Quoted(text);
    std::vector<int64_t> list;
    std::set<int64_t> seen;
    size_t start = 0;
    if (text.empty()) return bad;
    // The test is <= so that a trailing comma is noticed: in "1," the second pass starts at 2, the
    // text's size, and sees an empty item. Without a trailing comma, `start` ends one past the
    // size and the loop stops.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        int64_t first, last, step = 1;
        // Split at the first dash, so a leading minus sign leaves an empty first number instead of
        // making a negative one.
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!ParseInt64(item, 0, kMaxFrameNumber, &first)) return bad;
            last = first;
        } else {
            std::string rest = item.substr(dash + 1);
            // The step is cut off before the last frame is parsed. For 1001-1100x2, `rest` goes
            // from "1100x2" to "1100" and the frames are 1001, 1003 and so on up to 1099. An x is
            // looked for only after a dash, so a single frame takes no step.
            const size_t x = rest.find('x');
            if (x != std::string::npos) {
                // The step must be at least 1; with 0 the loop below would stay on the first frame
                // forever.
                if (!ParseInt64(rest.substr(x + 1), 1, kMaxFrameNumber, &step)) return bad;
                rest = rest.substr(0, x);
            }
            if (!ParseInt64(item.substr(0, dash), 0, kMaxFrameNumber, &first) ||
                !ParseInt64(rest, 0, kMaxFrameNumber, &last))
                return bad;
            // An equal first and last is allowed and gives one frame.
            if (last < first) return "range " + Quoted(item) + " ends before it starts";
        }
        for (int64_t f = first; f <= last; f += step) {
            // The set only answers whether a number was seen before; the vector keeps the order.
            if (seen.insert(f).second) list.push_back(f);
            // Checked after each frame, so that a huge range stops just past the limit instead of
            // filling memory first. Duplicates do not count, as they never enter the list.
            if (list.size() > kMaxFrames)
                return "more than " + std::to_string(kMaxFrames) + " frames";
        }
        start = comma + 1;
    }
    *frames = std::move(list);
    return "";
}

// Splits a name around its one frame number: "plate.%04d.png" gives prefix "plate.", 4 digits and
// suffix ".png", and so does "plate.####.png". Plain characters go to whatever `part` points at,
// which moves from prefix to suffix at the placeholder. *out is written only on success.
std::string ParsePattern(const std::string& text, FramePattern* out) {
    FramePattern p;
    int placeholders = 0;
    std::string* part = &p.prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            size_t n = 0;
            while (i + n < text.size() && text[i + n] == '#') ++n;
            // A run of '#' is one placeholder, as wide as the run is long.
            p.digits = static_cast<int>(n);
            // Stops on the last '#', as the loop's own increment then moves past it.
            i += n - 1;
            ++placeholders;
            part = &p.suffix;
        } else if (c == '%') {
            // Must come before the placeholder is read, or "%%" would be refused for lacking a
            // 'd'.
            if (i + 1 < text.size() && text[i + 1] == '%') {
                *part += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            int digits = 0;
            // A width is accepted only after a zero. For "%04d", `k` runs over the "4", `digits`
            // becomes 4 and `j` ends on the 'd'. "%4d" does not enter here and is refused below,
            // as its next character is not 'd'.
            if (j < text.size() && text[j] == '0') {
                size_t k = j + 1;
                while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
                // Refuses "%0d", which has no width, and any width of more than two digits, so the
                // number given to atoi is at most 99.
                if (k == j + 1 || k - j - 1 > 2) return "use %d, %0Nd (N up to 18) or ####";
                digits = std::atoi(text.substr(j + 1, k - j - 1).c_str());
                j = k;
            }
            // The length is tested first because a name may end inside the placeholder, as in
            // "clean.%04".
            if (j >= text.size() || text[j] != 'd' || digits > 18)
                return "use %d, %0Nd (N up to 18) or #### for the frame number";
            // Plain %d stores 0, which ExpandPattern takes as no padding.
            p.digits = digits;
            // Leaves `i` on the 'd' for the loop to step over.
            i = j;
            ++placeholders;
            part = &p.suffix;
        } else {
            *part += c;
        }
    }
    // Judged after the whole scan. A second placeholder has by then replaced the first one's
    // width, so `p` means something only when the count is exactly 1.
    if (placeholders != 1)
        return placeholders == 0 ? "a sequence needs a frame number in the name (%04d or ####)"
                                 : "more than one frame number in the name";
    // Catches long runs of '#'; the % form was already held to 18 above.
    if (p.digits > 18) return "at most 18 '#' digits";
    *out = p;
    return "";
}

// The width is a minimum: with 4 digits, frame 7 becomes "0007" while 12345 stays whole. Frames
// must not be negative, since the zeros would land before the minus sign; ParseFrameList accepts
// none below 0.
std::string ExpandPattern(const FramePattern& p, int64_t frame) {
    std::string number = std::to_string(frame);
    if (static_cast<int>(number.size()) < p.digits)
        number.insert(0, static_cast<size_t>(p.digits) - number.size(), '0');
    return p.prefix + number + p.suffix;
}

std::string HelpText() {
    // The option rows need an object to point into, though no arguments are parsed here.
    Options unused;
    return cli::HelpText(Line(&unused));
}

}  // namespace velliq::render
