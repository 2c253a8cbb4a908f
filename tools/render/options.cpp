#include "tools/render/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "shell/params.h"

namespace velliq::render {

namespace {

constexpr double kFixedOne = 65536.0;  // 1.0 in 16.16

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal integer in min..max, digits only (no sign, no spaces).
bool ParseInteger(const std::string& s, int64_t min, int64_t max, int64_t* value) {
    if (!AllDigits(s) || s.size() > 18) return false;
    const int64_t v = std::strtoll(s.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    *value = v;
    return true;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

std::string RadiusRange() {
    return std::to_string(kRadiusRow.min) + " to " + std::to_string(kRadiusRow.max);
}

std::string ThresholdRange() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g to %g", kThresholdRow.min / kFixedOne,
                  kThresholdRow.max / kFixedOne);
    return buffer;
}

std::string ParseRadius(const std::string& v, RenderSettings* s) {
    int64_t r;
    if (!ParseInteger(v, kRadiusRow.min, kRadiusRow.max, &r))
        return "--radius: expected an integer from " + RadiusRange() + ", got " + Quoted(v);
    s->radius = static_cast<int32_t>(r);
    return "";
}

std::string ParseThreshold(const std::string& v, RenderSettings* s) {
    const std::string error =
        "--threshold: expected a fraction from " + ThresholdRange() + ", got " + Quoted(v);
    if (v.empty() || std::strspn(v.c_str(), "0123456789.eE+-") != v.size()) return error;
    char* end = nullptr;
    errno = 0;
    const double x = std::strtod(v.c_str(), &end);
    if (errno != 0 || end != v.c_str() + v.size() || !std::isfinite(x)) return error;
    if (x < kThresholdRow.min / kFixedOne || x > kThresholdRow.max / kFixedOne) return error;
    const long raw = std::lround(x * kFixedOne);
    s->threshold = static_cast<int32_t>(raw < kThresholdRow.min   ? kThresholdRow.min
                                        : raw > kThresholdRow.max ? kThresholdRow.max
                                                                  : raw);
    return "";
}

// One factor "N/D": a downsampled frame is at most full size, so 0 <= N <= D.
bool ParseFactor(const std::string& text, VxRatio* r) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    int64_t num, den;
    if (!ParseInteger(text.substr(0, slash), 0, INT32_MAX, &num)) return false;
    if (!ParseInteger(text.substr(slash + 1), 1, UINT32_MAX, &den)) return false;
    if (num > den) return false;
    r->num = static_cast<int32_t>(num);
    r->den = static_cast<uint32_t>(den);
    return true;
}

std::string ParseDownsample(const std::string& v, RenderSettings* s) {
    const std::string error =
        "--downsample: expected XN/XD[,YN/YD], each factor N/D with D > 0 and 0 <= N <= D "
        "(from 0 to 1), got " + Quoted(v);
    const size_t comma = v.find(',');
    VxRatio x, y;
    if (comma == std::string::npos) {
        if (!ParseFactor(v, &x)) return error;
        y = x;
    } else if (!ParseFactor(v.substr(0, comma), &x) || !ParseFactor(v.substr(comma + 1), &y)) {
        return error;
    }
    s->downsample_x = x;
    s->downsample_y = y;
    return "";
}

std::string ParseJobs(const std::string& v, Options* o) {
    int64_t n;
    if (!ParseInteger(v, 1, kMaxJobs, &n))
        return "--jobs: expected a number of processes from 1 to " + std::to_string(kMaxJobs) +
               ", got " + Quoted(v);
    o->jobs = static_cast<int>(n);
    return "";
}

enum class Kind { kFlag, kValue };

struct OptionDef {
    const char* name;
    Kind kind;
};

const OptionDef kOptionDefs[] = {
    {"--radius", Kind::kValue},     {"--threshold", Kind::kValue},
    {"--alpha", Kind::kFlag},       {"--downsample", Kind::kValue},
    {"--no-vector", Kind::kFlag},   {"--quiet", Kind::kFlag},
    {"--timings", Kind::kFlag},     {"--help", Kind::kFlag},
    {"--module", Kind::kValue},     {"--frames", Kind::kValue},
    {"--jobs", Kind::kValue},       {"--skip-existing", Kind::kFlag},
    {"--worker", Kind::kFlag},      {"--worker-progress", Kind::kFlag},
};

const OptionDef* FindOption(const std::string& name) {
    for (const OptionDef& d : kOptionDefs)
        if (name == d.name) return &d;
    return nullptr;
}

std::string Apply(const std::string& name, const std::string& value, Options* o) {
    if (name == "--radius") return ParseRadius(value, &o->settings);
    if (name == "--threshold") return ParseThreshold(value, &o->settings);
    if (name == "--downsample") return ParseDownsample(value, &o->settings);
    if (name == "--jobs") return ParseJobs(value, o);
    if (name == "--module") {
        if (value.empty()) return "--module: expected the path of an effect module";
        o->module = value;
        return "";
    }
    if (name == "--frames") {
        const std::string err = ParseFrameList(value, &o->frames);
        if (!err.empty()) return "--frames: " + err;
        o->sequence = true;
        return "";
    }
    if (name == "--alpha") o->settings.alpha = true;
    if (name == "--no-vector") o->settings.no_vector = true;
    if (name == "--quiet") o->quiet = true;
    if (name == "--timings") o->timings = true;
    if (name == "--help") o->help = true;
    if (name == "--skip-existing") o->skip_existing = true;
    if (name == "--worker") o->worker = true;
    if (name == "--worker-progress") o->worker_progress = true;
    return "";
}

}  // namespace

std::string ParseOptions(int argc, char** argv, Options* o) {
    o->settings.radius = kRadiusRow.default_value;
    o->settings.threshold = kThresholdRow.default_value;
    std::vector<std::string> positional;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "-h") {
            o->help = true;
            continue;
        }
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const OptionDef* def = FindOption(name);
        if (def == nullptr) return "unknown option " + Quoted(name);
        std::string value;
        if (def->kind == Kind::kFlag) {
            if (eq != std::string::npos) return name + ": takes no value";
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return name + ": expects a value";
        }
        const std::string err = Apply(name, value, o);
        if (!err.empty()) return err;
    }
    if (o->help) return "";
    if (positional.size() != 2)
        return positional.size() < 2 ? "expected INPUT and OUTPUT files"
                                     : "too many arguments: expected INPUT and OUTPUT only (" +
                                           Quoted(positional[2]) + ")";
    o->input = positional[0];
    o->output = positional[1];
    if (!o->sequence && !o->worker) {
        if (o->jobs != 0) return "--jobs: only applies to a sequence (--frames)";
        if (o->skip_existing) return "--skip-existing: only applies to a sequence (--frames)";
    }
    if (o->sequence || o->worker) {
        FramePattern p;
        std::string err = ParsePattern(o->input, &p);
        if (!err.empty()) return "INPUT " + Quoted(o->input) + ": " + err;
        err = ParsePattern(o->output, &p);
        if (!err.empty()) return "OUTPUT " + Quoted(o->output) + ": " + err;
    }
    return "";
}

std::string ParseFrameList(const std::string& text, std::vector<int64_t>* frames) {
    const std::string bad = "expected frame numbers like 1001-1100, 1001-1100x2 or 1,5,9-12 "
                            "(0 to " + std::to_string(kMaxFrameNumber) + "), got " + Quoted(text);
    std::vector<int64_t> list;
    std::set<int64_t> seen;
    size_t start = 0;
    if (text.empty()) return bad;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        int64_t first, last, step = 1;
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!ParseInteger(item, 0, kMaxFrameNumber, &first)) return bad;
            last = first;
        } else {
            std::string rest = item.substr(dash + 1);
            const size_t x = rest.find('x');
            if (x != std::string::npos) {
                if (!ParseInteger(rest.substr(x + 1), 1, kMaxFrameNumber, &step)) return bad;
                rest = rest.substr(0, x);
            }
            if (!ParseInteger(item.substr(0, dash), 0, kMaxFrameNumber, &first) ||
                !ParseInteger(rest, 0, kMaxFrameNumber, &last))
                return bad;
            if (last < first)
                return "range " + Quoted(item) + " ends before it starts";
        }
        for (int64_t f = first; f <= last; f += step) {
            if (seen.insert(f).second) list.push_back(f);
            if (list.size() > kMaxFrames)
                return "more than " + std::to_string(kMaxFrames) + " frames";
        }
        start = comma + 1;
    }
    *frames = std::move(list);
    return "";
}

std::string ParsePattern(const std::string& text, FramePattern* out) {
    FramePattern p;
    int placeholders = 0;
    std::string* part = &p.prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            size_t n = 0;
            while (i + n < text.size() && text[i + n] == '#') ++n;
            p.digits = static_cast<int>(n);
            i += n - 1;
            ++placeholders;
            part = &p.suffix;
        } else if (c == '%') {
            if (i + 1 < text.size() && text[i + 1] == '%') {
                *part += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            int digits = 0;
            if (j < text.size() && text[j] == '0') {
                size_t k = j + 1;
                while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
                if (k == j + 1 || k - j - 1 > 2) return "use %d, %0Nd (N up to 18) or ####";
                digits = std::atoi(text.substr(j + 1, k - j - 1).c_str());
                j = k;
            }
            if (j >= text.size() || text[j] != 'd' || digits > 18)
                return "use %d, %0Nd (N up to 18) or #### for the frame number";
            p.digits = digits;
            i = j;
            ++placeholders;
            part = &p.suffix;
        } else {
            *part += c;
        }
    }
    if (placeholders != 1)
        return placeholders == 0 ? "a sequence needs a frame number in the name (%04d or ####)"
                                 : "more than one frame number in the name";
    if (p.digits > 18) return "at most 18 '#' digits";
    *out = p;
    return "";
}

std::string ExpandPattern(const FramePattern& p, int64_t frame) {
    std::string number = std::to_string(frame);
    if (static_cast<int>(number.size()) < p.digits)
        number.insert(0, static_cast<size_t>(p.digits) - number.size(), '0');
    return p.prefix + number + p.suffix;
}

std::string ThresholdText(int32_t raw) {
    // k / 65536 has a finite decimal expansion of at most 16 digits after the point.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", raw / kFixedOne);
    return buffer;
}

std::string HelpText() {
    const std::string r = RadiusRange();
    const std::string t = ThresholdRange();
    return
        "Usage: velliq-render INPUT OUTPUT [options]\n"
        "       velliq-render IN.%04d.png OUT.%04d.png --frames LIST [--jobs N] [options]\n"
        "\n"
        "Renders image files through the Velliq effect (a thresholded median filter),\n"
        "the way a compositing host does: global setup, parameter setup, one render\n"
        "command per frame, global setdown. Each pixel whose colour differs from the\n"
        "median of its neighbourhood by more than the threshold is replaced by it.\n"
        "\n"
        "Effect parameters:\n"
        "  --radius N          neighbourhood radius, an integer from " + r + " (default " +
        std::to_string(kRadiusRow.default_value) + ");\n"
        "                      0 copies the input\n"
        "  --threshold X       a fraction from " + t + " (default 0): a pixel is replaced only\n"
        "                      where it differs from the median by more than X of the\n"
        "                      full channel range (X x 65536, rounded, is the raw value)\n"
        "  --alpha             Operate on Alpha channel: filter alpha by its own test\n"
        "                      (otherwise alpha passes through unchanged)\n"
        "  --downsample XN/XD[,YN/YD]\n"
        "                      the host's downsample factors (default 1/1); one factor\n"
        "                      sets both; D > 0 and 0 <= N <= D. The radius is scaled\n"
        "                      by their mean\n"
        "  --no-vector         the host forbids the vectorised (SSE2) kernels\n"
        "\n"
        "Tool options:\n"
        "  --module PATH       the effect module to load (default: Velliq.vxx beside\n"
        "                      this program)\n"
        "  --quiet             no progress bar (it is only drawn when stderr is a terminal)\n"
        "  --timings           after each render, print on stderr:\n"
        "                        render KERNEL WxH MS ms MPIX Mpix/s\n"
        "                      for the render command alone (no file I/O, no loading)\n"
        "  --help, -h          this text\n"
        "\n"
        "Sequences:\n"
        "  --frames LIST       render a sequence: INPUT and OUTPUT each hold one frame\n"
        "                      number, written %d, %0Nd (zero-padded to N digits) or\n"
        "                      #### (one '#' per digit); %% is a literal '%'. LIST is a\n"
        "                      range 1001-1100, a range with a step 1001-1100x2, or a\n"
        "                      comma list 1,5,9-12\n"
        "  --jobs N            worker processes, 1 to " + std::to_string(kMaxJobs) +
        " (default: one per core); each\n"
        "                      loads the module once and renders its frames in turn\n"
        "  --skip-existing     skip frames whose output exists (resume a batch)\n"
        "  On Windows, sequences run inside this process, with --jobs 1 only.\n"
        "  A missing, unreadable or failing frame, or one whose size differs from the\n"
        "  first frame's, is reported by number; the other frames go on.\n"
        "\n"
        "Files: PNG, PAM (Netpbm P7; P5/P6 are read too) and TIFF, 8-bit or 16-bit,\n"
        "gray, gray+alpha, RGB or RGBA. A 16-bit file renders as a 16-bit (deep) frame.\n"
        "The input format is read from the file itself; the output format follows\n"
        "OUTPUT's extension (.png, .pam, .tif, .tiff) and the output keeps the input's\n"
        "channels, bit depth and compression. OUTPUT is written only when the render\n"
        "succeeded, and atomically: on any failure an existing OUTPUT stays as it was.\n"
        "\n"
        "Ctrl-C stops the render at the end of the current row and writes nothing for\n"
        "the frame in flight; frames already finished stay written.\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    an unreadable or bad file, a module that does not load, a failed\n"
        "       render, or (sequences) one or more failed frames: \"N of M frames failed\"\n"
        "  2    a usage error: unknown option, malformed or out-of-range value\n"
        "  130  interrupted (Ctrl-C)\n"
        "\n"
        "Examples:\n"
        "  velliq-render scan.png clean.png --radius 2 --threshold 0.2\n"
        "  velliq-render plate.tif plate.pam --radius 5 --alpha --timings\n"
        "  velliq-render proxy.png proxy_out.png --radius 4 --downsample 1/2\n"
        "  velliq-render plate.%04d.png clean.%04d.png --frames 1001-1100 --jobs 8\n"
        "  velliq-render plate.####.tif clean.####.tif --frames 1,5,9-12 --skip-existing\n";
}

}  // namespace velliq::render
