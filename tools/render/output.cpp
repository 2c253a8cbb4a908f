#include "tools/render/output.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "velliq_version.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace velliq::render {

namespace {

const char kExtensions[] = ".png, .pam, .tif, .tiff, .ppm, .pgm";

// Whether two paths name one file: the same inode through any spelling,
// link or symlink. A path that does not exist is no file.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

// FNV-1a, 64 bits: enough to tell one version of an input from another when
// resuming. Written here because the Windows build has no zlib or other
// hashing library to take it from.
constexpr uint64_t kFnvStart = 14695981039346656037ull;
uint64_t Fnv1a(uint64_t h, const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

bool HashFile(const std::string& path, uint64_t* hash) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    uint64_t h = kFnvStart;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        h = Fnv1a(h, reinterpret_cast<const unsigned char*>(buffer.data()),
                  static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return false;
    *hash = h;
    return true;
}

// Image bytes on standard output must go out as they are: no CR LF on Windows.
void SetBinaryStandardOutput() {
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

std::string RenderPart(const std::string& text) { return text.substr(0, text.find(';')); }

}  // namespace

uint64_t HashBytes(const void* data, size_t size) {
    return Fnv1a(kFnvStart, static_cast<const unsigned char*>(data), size);
}

std::string SettingsText(const RenderSettings& s, const std::string& input_path, std::string* err) {
    uint64_t hash = 0;
    if (!HashFile(input_path, &hash)) {
        *err = input_path + ": cannot be read";
        return "";
    }
    return SettingsText(s, std::filesystem::path(input_path).filename().string(), hash);
}

std::string SettingsText(const RenderSettings& s, const std::string& input_name, uint64_t hash) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "radius %d, threshold %d/65536, alpha %s, downsample %d/%u,%d/%u; from %s, "
                  "fnv1a64 %016" PRIx64,
                  s.radius, s.threshold, s.alpha ? "on" : "off", s.downsample_x.num,
                  s.downsample_x.den, s.downsample_y.num, s.downsample_y.den,
                  input_name.c_str(), hash);
    return text;
}

std::string PagesRefusal(size_t pages, const std::string& path, io::FileLayout::Format format) {
    if (pages <= 1 || (io::HoldsPages(format) && !IsStandardStream(path))) return "";
    return "has " + std::to_string(pages) + " pages, and " +
           (IsStandardStream(path) ? std::string("standard output takes")
                                   : std::string(io::FormatShortName(format)) + " files hold") +
           " one: write a TIFF file (.tif or --format tif)";
}

std::string WriteRenderedPages(const std::string& path, io::FileLayout::Format format,
                               const std::vector<io::Frame>& inputs,
                               const std::vector<io::Frame>& rendered, const std::string& settings,
                               const std::function<bool()>& cancel, const FileCoding& coding) {
    if (inputs.size() == 1)
        return WriteRendered(path, format, inputs[0], rendered[0], settings, cancel, coding);
    const std::string refusal = PagesRefusal(inputs.size(), path, format);
    if (!refusal.empty()) return "the input " + refusal;
    std::vector<io::Samples> samples;
    samples.reserve(inputs.size());
    std::vector<io::Page> pages;
    for (size_t i = 0; i < inputs.size(); ++i) {
        samples.push_back(io::SamplesToWrite(inputs[i], rendered[i]));
        pages.push_back({&rendered[i], &samples.back(), &inputs[i].metadata});
    }
    io::FileLayout layout = inputs[0].layout;
    layout.format = format;
    io::WriteOptions write;
    write.software = std::string("velliq-render ") + VELLIQ_VERSION_STRING;
    write.settings = settings;
    write.cancel = cancel;
    write.compression_level = coding.compression_level;
    write.threads = coding.threads;
    return io::WriteImagePages(path, pages, layout, write);
}

bool OutputUpToDate(const std::string& output_path, const std::string& expected, std::string* why) {
    std::string found;
    const std::string err = io::ReadSettingsText(output_path, &found);
    if (!err.empty()) {
        *why = "the existing output does not read (" + err + ")";
        return false;
    }
    if (found == expected) return true;
    if (found.empty())
        *why = "the existing output does not say how it was made";
    else if (RenderPart(found) != RenderPart(expected))
        *why = "the existing output was made with other settings (" + RenderPart(found) + ")";
    else
        *why = "the existing output was made from another input";
    return false;
}

std::string OutputFormat(const Options& options, const std::string& output_path,
                         io::FileLayout::Format* format) {
    if (!options.format.empty() || IsStandardStream(output_path)) {
        if (options.format.empty()) return "";  // standard output: the input's format
        const auto named = io::FormatFromName(options.format);
        if (!named) return "unknown format '" + options.format + "'";
        *format = *named;
        return "";
    }
    const auto from_name = io::FormatFromExtension(output_path);
    if (!from_name)
        return output_path + ": unknown output extension (" + kExtensions +
               "); or give --format";
    *format = *from_name;
    return "";
}

std::string RefuseOverwritingInput(const Options& options) {
    if (options.overwrite_input) return "";
    const std::string advice =
        ": the render would replace its own input; give --overwrite-input to allow it";
    if (!options.sequence) {
        if (IsStandardStream(options.input) || IsStandardStream(options.output)) return "";
        if (SameFile(options.input, options.output))
            return "OUTPUT '" + options.output + "' is the same file as INPUT" + advice;
        return "";
    }
    FramePattern in, out;
    if (!ParsePattern(options.input, &in).empty() || !ParsePattern(options.output, &out).empty())
        return "";
    for (const int64_t f : options.frames) {
        const std::string in_path = ExpandPattern(in, f), out_path = ExpandPattern(out, f);
        // The same name is refused even before the input exists.
        if (in_path == out_path || SameFile(in_path, out_path))
            return "frame " + std::to_string(f) + ": OUTPUT '" + out_path +
                   "' is the same file as INPUT" + advice;
    }
    return "";
}

std::string WriteRendered(const std::string& path, io::FileLayout::Format format,
                          const io::Frame& input, const io::Frame& rendered,
                          const std::string& settings, const std::function<bool()>& cancel,
                          const FileCoding& coding) {
    io::FileLayout layout = input.layout;
    layout.format = format;
    const io::Samples samples = io::SamplesToWrite(input, rendered);
    io::WriteOptions write;
    write.samples = &samples;
    write.metadata = &input.metadata;
    write.software = std::string("velliq-render ") + VELLIQ_VERSION_STRING;
    write.settings = settings;
    write.cancel = cancel;
    write.compression_level = coding.compression_level;
    write.threads = coding.threads;
    if (IsStandardStream(path)) {
        SetBinaryStandardOutput();
        return io::WriteImageToStream(stdout, "standard output", rendered, layout, write);
    }
    return io::WriteImage(path, rendered, layout, write);
}

std::string RadiusOneNote(const RenderSettings& s, io::Depth depth) {
    if (s.radius != 1 || s.alpha || depth != io::Depth::k8) return "";
    return "note: radius 1 with alpha off takes the 3 x 3 kernel that counts pixels beyond the "
           "edge as black, so the one-pixel border darkens (corners turn black at threshold 0); "
           "--alpha (which also filters alpha) or --radius 2 avoid it (--quiet hides this)";
}

}  // namespace velliq::render
