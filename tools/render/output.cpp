#include "tools/render/output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <map>
#include <memory>
#include <algorithm>

#include "imageio/sample_digest.h"
#include "velliq_version.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <sys/stat.h>
#endif

namespace velliq::render {

namespace {

const char kExtensions[] = ".png, .pam, .tif, .tiff, .ppm, .pgm, .jpg, .jpeg, .webp, .exr, .pfm";

// Whether two paths name one file: the same inode through any spelling,
// link or symlink. A path that does not exist is no file.
bool SameFile(const std::string& a, const std::string& b) {
    // With an error_code, a missing path is reported here instead of thrown, and any error counts
    // as two different files.
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

// What tells one file from another however it is named: its device and
// inode where it exists, otherwise its path with every link that exists
// resolved.
std::string FileKey(const std::string& path) {
#if !defined(_WIN32)
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return "i" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
#endif
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return "n" + p.string();
}

constexpr char kDigestMark[] = "; samples fnv1a64 ";
// Before the digest of a lossy output: the quality it was coded at.
constexpr char kQualityMark[] = "; quality ";

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Whether `name` (a file name, no folder) is `prefix` NUMBER `suffix` where
// NUMBER is written as ExpandPattern writes it; its frame number in *frame.
bool MatchesName(const std::string& prefix, const std::string& suffix, int digits,
                 const std::string& name, int64_t* frame) {
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string number = name.substr(prefix.size(),
                                           name.size() - prefix.size() - suffix.size());
    if (number.size() > 18 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int64_t n = std::stoll(number);
    FramePattern p;
    p.digits = digits;
    if (ExpandPattern(p, n) != number) return false;
    *frame = n;
    return true;
}

// Whether `path` is a file `pattern` names for some frame number: the same
// folder (by identity) and a name of the pattern's form. A frame number in
// a folder's name is matched on the whole path as written.
bool NamedByPattern(const FramePattern& pattern, const std::string& path, int64_t* frame) {
    namespace fs = std::filesystem;
    if (pattern.suffix.find('/') != std::string::npos
#if defined(_WIN32)
        || pattern.suffix.find('\\') != std::string::npos
#endif
    ) {
        std::error_code ec;
        const std::string a = fs::absolute(path, ec).lexically_normal().string();
        FramePattern whole = pattern;
        whole.prefix = fs::absolute(pattern.prefix + "0", ec).lexically_normal().string();
        whole.prefix.pop_back();
        return MatchesName(whole.prefix, pattern.suffix, pattern.digits, a, frame);
    }
    const fs::path in_prefix(pattern.prefix + "0");  // the folder, then the name's start
    const std::string in_start = in_prefix.filename().string();
    const fs::path out(path);
    if (!MatchesName(in_start.substr(0, in_start.size() - 1), pattern.suffix, pattern.digits,
                     out.filename().string(), frame))
        return false;
    auto folder = [](const fs::path& p) {
        return p.has_parent_path() ? p.parent_path().string() : std::string(".");
    };
    return FileKey(folder(in_prefix)) == FileKey(folder(out));
}

// FNV-1a, 64 bits: enough to tell one version of an input from another when
// resuming. Written here because the Windows build has no zlib or other
// hashing library to take it from.
constexpr uint64_t kFnvStart = 14695981039346656037ull;
// Takes the running hash, so data may come in pieces: "ab" and then "cd" gives the same result as
// "abcd" at once. The product wraps modulo 2^64, which unsigned arithmetic allows.
uint64_t Fnv1a(uint64_t h, const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        // The xor comes before the multiplication; swapping them would change the hashes and make
        // existing outputs look as if they came from another input.
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. `*hash` is set only on
// success.
bool HashFile(const std::string& path, uint64_t* hash) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    uint64_t h = kFnvStart;
    std::vector<char> buffer(1 << 16);
    while (in) {
        // The last read comes up short and ends the loop, yet gcount() still tells what it got:
        // 70000 bytes are hashed as 65536 and then 4464.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        h = Fnv1a(h, reinterpret_cast<const unsigned char*>(buffer.data()),
                  static_cast<size_t>(in.gcount()));
    }
    // End of file sets failbit too, so only badbit can tell a read error from a normal end.
    if (in.bad()) return false;
    *hash = h;
    return true;
}

// Image bytes on a standard stream must go out as they are: no CR LF on Windows.
void SetBinary(std::FILE* stream) {
#if defined(_WIN32)
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

std::string Upper(std::string s) {
    if (s == "tif") return "TIFF";
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool IsRegular(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);  // links followed
}

// The settings without the input's name and hash, which follow the first ';'. A text without ';'
// comes back whole, since substr takes npos as "to the end".
std::string RenderPart(const std::string& text) { return text.substr(0, text.find(';')); }

}  // namespace

// Starts from the same value as HashFile, so the same bytes give the same hash whether they came
// from a file or from memory.
uint64_t HashBytes(const void* data, size_t size) {
    return Fnv1a(kFnvStart, static_cast<const unsigned char*>(data), size);
}

// Only the file name goes into the text, not its directory, so moving an input elsewhere does not
// make its outputs stale.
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
                  "radius %d, threshold %d/65536, alpha %s, downsample %d/%u,%d/%u, precision %s; "
                  "from %s, fnv1a64 %016" PRIx64,
                  s.radius, s.threshold, s.alpha ? "on" : "off", s.downsample_x.num,
                  s.downsample_x.den, s.downsample_y.num, s.downsample_y.den,
                  s.host_precision ? "host" : "full", input_name.c_str(), hash);
    return text;
}

std::string PagesRefusal(size_t pages, const std::string& path, io::FileLayout::Format format) {
    if (pages <= 1 || (io::HoldsPages(format) && !IsStandardOutput(path))) return "";
    return "has " + std::to_string(pages) + " pages, and " +
           (IsStandardOutput(path) ? std::string(StandardOutputName(path)) + " takes"
                                   : std::string(io::FormatShortName(format)) + " files hold") +
           " one: write a TIFF file (.tif or --format tif)";
}

namespace {

// `settings` and the digest of the samples the pages are written as.
std::string SettingsWithDigest(const std::string& settings, io::FileLayout::Format format,
                               const std::vector<const io::Frame*>& inputs,
                               const std::vector<const io::Frame*>& rendered,
                               const std::vector<const io::Samples*>& samples, int threads) {
    uint64_t h = io::kSampleDigestStart;
    for (size_t i = 0; i < rendered.size(); ++i) {
        io::FileLayout layout = inputs[i]->layout;
        layout.format = format;
        h = io::FileSampleDigest(h, *rendered[i], layout, samples[i], threads);
    }
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, h);
    return settings + kDigestMark + digest;
}

// `settings` and the digest of the samples a lossy output decodes to
// (`digest`), after the quality it was coded at.
std::string LossySettingsWithDigest(const std::string& settings, int quality, uint64_t digest) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, digest);
    return settings + kQualityMark + std::to_string(quality >= 1 ? quality : io::kDefaultQuality) +
           kDigestMark + text;
}

std::string WriteFrames(const std::string& path, io::FileLayout::Format format,
                        const std::vector<const io::Frame*>& inputs,
                        const std::vector<const io::Frame*>& rendered, const std::string& settings,
                        const std::function<bool()>& cancel, const FileCoding& coding) {
    const std::string refusal = PagesRefusal(inputs.size(), path, format);
    if (!refusal.empty()) return "the input " + refusal;
    // A frame rendered over itself (Session::RenderInPlace) already holds
    // the samples to write: they are used as they are, not copied.
    std::vector<io::Samples> made(inputs.size());
    std::vector<const io::Samples*> samples(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == rendered[i]) {
            samples[i] = &inputs[i]->file_samples;
        } else {
            made[i] = io::SamplesToWrite(*inputs[i], *rendered[i]);
            samples[i] = &made[i];
        }
    }
    io::FileLayout layout = inputs[0]->layout;
    layout.format = format;
    io::WriteOptions write;
    write.software = std::string("velliq-render ") + VELLIQ_VERSION_STRING;
    write.cancel = cancel;
    write.compression_level = coding.compression_level;
    write.threads = coding.threads;
    write.quality = coding.quality;
    if (inputs.size() == 1 && io::WritesLossy(layout, coding.quality)) {
        // The writer encodes the image once and takes the digest of the
        // samples it decodes to from the encoded bytes.
        const int quality = coding.quality;
        write.settings_for_digest = [settings, quality](uint64_t digest) {
            return LossySettingsWithDigest(settings, quality, digest);
        };
    } else {
        write.settings = SettingsWithDigest(settings, format, inputs, rendered, samples,
                                            coding.threads);
    }
    if (inputs.size() == 1) {
        write.samples = samples[0];
        write.metadata = &inputs[0]->metadata;
        if (std::FILE* stream = StandardOutputStream(path)) {
            SetBinary(stream);
            return io::WriteImageToStream(stream, StandardOutputName(path), *rendered[0], layout,
                                          write);
        }
        return io::WriteImage(path, *rendered[0], layout, write);
    }
    std::vector<io::Page> pages;
    for (size_t i = 0; i < inputs.size(); ++i)
        pages.push_back({rendered[i], samples[i], &inputs[i]->metadata, &inputs[i]->layout});
    return io::WriteImagePages(path, pages, layout, write);
}

}  // namespace

std::string WriteRenderedPages(const std::string& path, io::FileLayout::Format format,
                               const std::vector<io::Frame>& inputs,
                               const std::vector<io::Frame>& rendered, const std::string& settings,
                               const std::function<bool()>& cancel, const FileCoding& coding) {
    std::vector<const io::Frame*> in, out;
    for (size_t i = 0; i < inputs.size() && i < rendered.size(); ++i) {
        in.push_back(&inputs[i]);
        out.push_back(&rendered[i]);
    }
    if (in.empty()) return path + ": no page to write";
    return WriteFrames(path, format, in, out, settings, cancel, coding);
}

bool OutputUpToDate(const std::string& output_path, const std::string& expected,
                    io::FileLayout::Format format, const io::ReadLimits& limits, std::string* why,
                    int quality) {
    // A FIFO or a device would block or never end when read; it is written.
    if (!IsRegular(output_path)) {
        *why =
            "the existing output is not a regular file (a FIFO or device is written, never read "
            "back)";
        return false;
    }
    std::vector<io::Frame> pages;
    const std::string err = io::ReadImagePages(output_path, &pages, limits);
    if (!err.empty() || pages.empty()) {
        *why = "the existing output does not read (" + (err.empty() ? "no image" : err) + ")";
        return false;
    }
    const io::FileLayout::Format found_format = pages[0].layout.format;
    if (found_format != format) {
        *why = std::string("the existing output is not a ") + Upper(io::FormatShortName(format)) +
               " (it holds a " + Upper(io::FormatShortName(found_format)) + " image)";
        return false;
    }
    const std::string& found = pages[0].metadata.settings;
    const size_t mark = found.find(kDigestMark);
    std::string made = found.substr(0, mark);
    // A lossy output records its quality. The same input (checked below)
    // with no --quality gives the same kind of WebP again, lossy at the
    // default quality or lossless; --quality asks for a lossy one at it.
    const size_t quality_at = made.rfind(kQualityMark);
    const std::string found_quality = quality_at == std::string::npos
                                          ? std::string()
                                          : made.substr(quality_at + std::strlen(kQualityMark));
    if (quality_at != std::string::npos) made.erase(quality_at);
    const std::string want_quality = std::to_string(quality >= 1 ? quality : io::kDefaultQuality);
    if (io::WritesLossy(pages[0].layout, -1)) {
        if (found_quality != want_quality) {
            *why = "the existing output was written at quality " +
                   (found_quality.empty() ? std::string("unknown") : found_quality) + ", not " +
                   want_quality;
            return false;
        }
    } else if (format == io::FileLayout::Format::WEBP && quality >= 1) {
        *why = "the existing output is a lossless WebP and --quality asks for a lossy one";
        return false;
    }
    const std::string recorded = mark == std::string::npos
                                     ? std::string()
                                     : found.substr(mark + std::strlen(kDigestMark));
    if (made.empty()) {
        *why = "the existing output does not say how it was made";
        return false;
    }
    if (RenderPart(made) != RenderPart(expected)) {
        *why = "the existing output was made with other settings (" + RenderPart(made) + ")";
        return false;
    }
    if (made != expected) {
        *why = "the existing output was made from another input";
        return false;
    }
    if (recorded.empty()) {
        // Written before outputs recorded their samples (velliq-render
        // 1.0.0): nothing shows its pixels are the ones rendered.
        *why = "the existing output records no digest of its samples (an older version wrote it)";
        return false;
    }
    uint64_t h = io::kSampleDigestStart;
    for (const io::Frame& page : pages)
        h = io::FileSampleDigest(h, page, page.layout, &page.file_samples, limits.threads);
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, h);
    if (recorded != digest) {
        *why = "the existing output's samples differ from the ones it was written with";
        return false;
    }
    return true;
}

bool OutputUpToDate(const std::string& output_path, const std::string& expected, std::string* why) {
    const auto format = io::FormatFromExtension(output_path);
    return OutputUpToDate(output_path, expected, format ? *format : io::FileLayout::Format::PNG,
                          io::ReadLimits(), why);
}

std::string LossyOutputNote(const io::Frame& input, io::FileLayout::Format format, int quality) {
    io::FileLayout layout = input.layout;
    layout.format = format;
    const bool jpeg = format == io::FileLayout::Format::JPEG;
    if (!jpeg && format != io::FileLayout::Format::WEBP) return "";
    std::vector<std::string> parts;
    if (io::WritesLossy(layout, quality))
        parts.push_back(std::string("the output is lossy (") + (jpeg ? "JPEG" : "WebP") +
                        ", quality " +
                        std::to_string(quality >= 1 ? quality : io::kDefaultQuality) +
                        "): its samples are close to the rendered ones, not equal");
    if (input.depth == io::Depth::k16 || input.depth == io::Depth::kFull16)
        parts.push_back(std::string("the 16-bit frame is written as 8 bits (") +
                        (jpeg ? "JPEG" : "WebP") + " holds 8)");
    const bool alpha = input.layout.channels == 2 || input.layout.channels == 4;
    if (alpha && jpeg) parts.push_back("JPEG holds no alpha: it is dropped");
    std::string note;
    for (const std::string& p : parts) note += (note.empty() ? "" : "; ") + p;
    return note;
}

std::string IgnoredCodingNote(io::FileLayout::Format format, int quality, int compression_level) {
    using F = io::FileLayout::Format;
    const bool lossy_kind = format == F::JPEG || format == F::WEBP;
    const bool deflates = format == F::PNG || format == F::TIFF;
    const std::string name = format == F::JPEG   ? "JPEG"
                             : format == F::WEBP ? "WebP"
                                                 : Upper(io::FormatShortName(format));
    std::vector<std::string> parts;
    if (quality >= 1 && !lossy_kind)
        parts.push_back("--quality " + std::to_string(quality) + " has no effect: a " + name +
                        " output is lossless (it applies to JPEG and WebP)");
    if (compression_level >= 0 && !deflates)
        parts.push_back("--compression-level " + std::to_string(compression_level) +
                        " has no effect: a " + name +
                        " output is not deflated (it applies to PNG and Deflate TIFF)");
    std::string note;
    for (const std::string& p : parts) note += (note.empty() ? "" : "; ") + p;
    return note;
}

std::string OutputFormat(const Options& options, const std::string& output_path,
                         io::FileLayout::Format* format) {
    if (!options.format.empty() || IsStandardOutput(output_path)) {
        if (options.format.empty()) return "";  // standard output: the input's format
        const auto named = io::FormatFromName(options.format);
        if (!named) return "unknown format '" + options.format + "'";
        *format = *named;
        return "";
    }
    const auto from_name = io::FormatFromExtension(output_path);
    if (!from_name)
        return output_path + ": unknown output extension (" + kExtensions + "); or give --format";
    *format = *from_name;
    return "";
}

std::string RefuseOverwritingInput(const Options& options) {
    const std::string advice =
        ": the render would replace its own input; give --overwrite-input to allow it";
    if (!options.sequence) {
        if (options.overwrite_input) return "";
        if (IsStandardStream(options.input) || IsStandardOutput(options.output)) return "";
        if (SameFile(options.input, options.output))
            return "OUTPUT '" + options.output + "' is the same file as INPUT" + advice;
        return "";
    }
    FramePattern in, out;
    if (!ParsePattern(options.input, &in).empty() || !ParsePattern(options.output, &out).empty())
        return "";
    // Every input of the run by identity, then every output against them,
    // and against every file the INPUT pattern names, in the run or not.
    std::multimap<std::string, int64_t> input_of;
    for (const int64_t f : options.frames) input_of.emplace(FileKey(ExpandPattern(in, f)), f);
    for (const int64_t f : options.frames) {
        const std::string in_path = ExpandPattern(in, f), out_path = ExpandPattern(out, f);
        const auto range = input_of.equal_range(FileKey(out_path));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second != f)
                return "frame " + std::to_string(f) + ": OUTPUT '" + out_path +
                       "' is the input of frame " + std::to_string(it->second) + " ('" +
                       ExpandPattern(in, it->second) +
                       "'): a sequence never writes over another frame's input";
        }
        int64_t named = 0;
        if (range.first == range.second && FileExists(out_path) &&
            NamedByPattern(in, out_path, &named))
            return "frame " + std::to_string(f) + ": OUTPUT '" + out_path + "' is frame " +
                   std::to_string(named) + " of INPUT '" + options.input +
                   "': a sequence never writes over a file its INPUT pattern names";
        // The same name is refused even before the input exists.
        if (!options.overwrite_input && (in_path == out_path || range.first != range.second))
            return "frame " + std::to_string(f) + ": OUTPUT '" + out_path +
                   "' is the same file as INPUT" + advice;
    }
    return "";
}

std::string WriteRendered(const std::string& path, io::FileLayout::Format format,
                          const io::Frame& input, const io::Frame& rendered,
                          const std::string& settings, const std::function<bool()>& cancel,
                          const FileCoding& coding) {
    return WriteFrames(path, format, {&input}, {&rendered}, settings, cancel, coding);
}

std::FILE* StandardOutputStream(const std::string& path) {
    if (path == "-") return stdout;
#if !defined(_WIN32)
    if (path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1") return stdout;
    if (path == "/dev/stderr" || path == "/dev/fd/2" || path == "/proc/self/fd/2") return stderr;
#endif
    return nullptr;
}

const char* StandardOutputName(const std::string& path) {
    return StandardOutputStream(path) == stderr ? "standard error" : "standard output";
}

std::string RadiusOneNote(const RenderSettings& s, io::Depth depth) {
    // All three conditions must hold for the note: radius 1, alpha off and 8-bit samples.
    if (s.radius != 1 || s.alpha || depth != io::Depth::k8) return "";
    return "note: radius 1 with alpha off takes the 3 x 3 kernel that counts pixels beyond the "
           "edge as black, so the one-pixel border darkens (corners turn black at threshold 0); "
           "--alpha (which also filters alpha) or --radius 2 avoid it (--quiet hides this)";
}

}  // namespace velliq::render
