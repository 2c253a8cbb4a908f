#include "tools/render/render_file.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>
#include <system_error>

#include "imageio/exif_block.h"
#include "imageio/float_frame.h"
#include "imageio/printable.h"
#include "tools/render/interrupt.h"
#include "tools/render/output.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace velliq::render {

// A path that cannot be examined counts as missing, since the error_code form returns false on an
// error instead of throwing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string OneLine(std::string s) {
    // Line breaks and other control characters, shown escaped (\n, \x1b).
    return io::Printable(s);
}

namespace {

std::string SizeText(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// All of standard input, as it is (binary on Windows), within the limits.
std::string ReadStandardInput(const io::ReadLimits& limits, std::vector<unsigned char>* bytes) {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return io::ReadStreamBytes(stdin, "standard input", limits, bytes);
}

// A FIFO, a device or a process substitution can be read only once, so its
// bytes are taken in whole, then hashed and decoded from memory.
bool IsRegularFile(const std::string& path) {
    // Symbolic links are followed, so a link to a regular file counts as one. An error gives
    // false, and ReadWholeStream then reports why the path does not open.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string ReadWholeStream(const std::string& path, const io::ReadLimits& limits,
                            std::vector<unsigned char>* bytes) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return path + ": cannot open: " + std::strerror(errno);
    const std::string err = io::ReadStreamBytes(f, path, limits, bytes);
    std::fclose(f);
    return err;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

io::ReadLimits InputLimits(const Options& options) {
    io::ReadLimits limits;
    if (options.max_pixels != 0) limits.max_pixels = options.max_pixels;
    limits.threads = ThreadsFor(options.settings);
    return limits;
}

// The limit error is recognised by the reader's wording, so if that phrase changes there, the hint
// about the option no longer appears.
std::string ReadFailure(const std::string& text) {
    // A frame over the pixel limit: say how to raise it.
    return text.find("the limit is") != std::string::npos ? text + "; --max-pixels N raises it"
                                                          : text;
}

FrameOutcome RenderFile(Session& session, const Options& options, const FileJob& job,
                        const std::function<void(int64_t, int64_t)>& progress) {
    FrameOutcome o;
    auto fail = [&](const std::string& text) {
        o.kind = FrameOutcome::kFailed;
        o.message = OneLine(text);
        return o;
    };
    auto stopped = [&]() {
        o.kind = FrameOutcome::kInterrupted;
        return o;
    };
    io::FileLayout::Format format = io::FileLayout::Format::PNG;
    std::string err = OutputFormat(options, job.output, &format);
    if (!err.empty()) return fail(err);
    if (!IsStandardStream(job.input) && !FileExists(job.input))
        return fail("missing input file " + job.input);
    // An output that cannot be written is refused before the frame is
    // decoded and rendered, not after (an up-to-date output is skipped first).
    auto output_refusal = [&]() {
        return IsStandardOutput(job.output) ? std::string() : io::CheckOutputPath(job.output);
    };
    io::ReadLimits limits = InputLimits(options);
    // Netpbm outputs hold no text: the input's is not even read.
    const bool known_format = !(IsStandardStream(job.output) && options.format.empty());
    limits.read_text = !known_format || io::HoldsText(format);
    auto read_failure = [&](const std::string& text) {
        return fail(ReadFailure(text));
    };

    const auto read_start = std::chrono::steady_clock::now();
    std::string settings;
    std::future<std::pair<std::string, std::string>> hashing;
    std::vector<io::Frame> inputs;
    if (IsStandardStream(job.input)) {
        std::vector<unsigned char> bytes;
        err = ReadStandardInput(limits, &bytes);
        if (!err.empty()) return read_failure(err);
        settings = SettingsText(options.settings, "standard input",
                                HashBytes(bytes.data(), bytes.size()));
        err = output_refusal();
        if (!err.empty()) return fail(err);
        err = io::ReadImageFromMemory(bytes.data(), bytes.size(), "standard input", &inputs,
                                      limits);
        if (!err.empty()) return read_failure(err);
    } else {
        std::vector<unsigned char> bytes;
        const bool once = !IsRegularFile(job.input);
        if (once) {
            err = ReadWholeStream(job.input, limits, &bytes);
            if (!err.empty()) return Interrupted() ? stopped() : read_failure(err);
            settings = SettingsText(options.settings,
                                    std::filesystem::path(job.input).filename().string(),
                                    HashBytes(bytes.data(), bytes.size()));
        } else if (options.skip_existing) {
            settings = SettingsText(options.settings, job.input, &err);
            if (!err.empty()) return fail(err);
        } else {
            // The input's hash (a serial FNV-1a over every byte) is taken on
            // a thread of its own while the frame is decoded, not before.
            hashing = std::async(std::launch::async, [&options, &job] {
                std::string why;
                std::string text = SettingsText(options.settings, job.input, &why);
                return std::make_pair(text, why);
            });
        }
        if (options.skip_existing && !IsStandardOutput(job.output) && FileExists(job.output)) {
            std::string why;
            if (OutputUpToDate(job.output, settings, format, limits, &why, options.quality)) {
                o.kind = FrameOutcome::kSkipped;
                o.message = job.output + " is up to date";
                return o;
            }
            o.note = "rendered again: " + OneLine(why);
        }
        err = output_refusal();
        if (!err.empty()) return fail(err);
        err = once ? io::ReadImageFromMemory(bytes.data(), bytes.size(), job.input, &inputs, limits)
                   : io::ReadImagePages(job.input, &inputs, limits);
        if (hashing.valid()) {
            const std::pair<std::string, std::string> hashed = hashing.get();
            if (err.empty() && !hashed.second.empty()) return fail(hashed.second);
            settings = hashed.first;
        }
        if (!err.empty()) return read_failure(err);
    }
    o.read_ms = MsSince(read_start);
    if (Interrupted()) return stopped();
    if (inputs.empty()) return fail(job.input + ": no image in the file");
    // 16-bit files render at their own 16 bits unless --precision host.
    if (!options.settings.host_precision)
        for (io::Frame& page : inputs) io::ToFull16(&page);
    const io::Frame& first = inputs.front();
    if (job.expect_width != 0 &&
        (first.width != job.expect_width || first.height != job.expect_height))
        return fail(job.input + ": size " + SizeText(first.width, first.height) +
                    " differs from the first frame's " +
                    SizeText(job.expect_width, job.expect_height));
    if (IsStandardOutput(job.output) && options.format.empty()) format = first.layout.format;
    const std::string refusal = PagesRefusal(inputs.size(), job.output, format);
    if (!refusal.empty()) return fail(job.input + " " + refusal);
    if (!first.layout.lossy_compression.empty() && format == io::FileLayout::Format::TIFF &&
        first.layout.format != io::FileLayout::Format::EXR) {
        if (!o.note.empty()) o.note += "; ";
        o.note += "the input was " + first.layout.lossy_compression +
                  "-compressed; written losslessly (Deflate), so nothing more is lost";
    }
    // What the reader dropped or changed (a chunk it could not keep, an
    // animation reduced to its first image), once each.
    for (const io::Frame& page : inputs)
        for (const std::string& n : page.notes)
            if (o.note.find(OneLine(n)) == std::string::npos)
                o.note += (o.note.empty() ? "" : "; ") + OneLine(n);
    // A float frame written as integers, integers as float, channels of an
    // OpenEXR input its output cannot hold.
    {
        io::FileLayout target = first.layout;
        target.format = format;
        const std::string converted = io::ConversionNote(first, target);
        if (!converted.empty()) o.note += (o.note.empty() ? "" : "; ") + converted;
    }
    // Premultiplied colour is kept as it is, but only TIFF can say so: in
    // any other format a reader takes it for straight colour.
    const bool alpha = first.layout.channels == 2 || first.layout.channels == 4;
    if (alpha && first.layout.format == io::FileLayout::Format::TIFF &&
        first.layout.tiff_alpha == 1 && format != io::FileLayout::Format::TIFF) {
        if (!o.note.empty()) o.note += "; ";
        o.note += std::string("the input's alpha is associated (premultiplied colour), which ") +
                  io::FormatShortName(format) +
                  " files cannot say: the colour is written premultiplied, as it was; write a "
                  "TIFF to keep its meaning";
    }

    // Every page in turn; progress counts the rows of all of them.
    int64_t total_rows = 0;
    for (const io::Frame& page : inputs) total_rows += page.height;
    // Each page is rendered over itself, band by band: a render holds one
    // frame, not an input and an output frame. Float pages, whose file
    // samples (halves) the writers keep where the render did, render into
    // output frames of their own, whose memory is the session's, kept for
    // its next file however this one ends.
    const bool in_place = std::none_of(inputs.begin(), inputs.end(), [](const io::Frame& page) {
        return page.depth == io::Depth::kFloat;
    });
    struct Outputs {
        Session& session;
        std::vector<io::Frame> frames;
        ~Outputs() { session.GiveBackOutputs(std::move(frames)); }
    } kept{session, in_place ? std::vector<io::Frame>{} : session.TakeOutputs(inputs.size())};
    int64_t rows_before = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int32_t page_height = inputs[i].height;
        // None without a progress to draw: the render then only polls for a
        // stop, from every band at once.
        std::function<void(int32_t, int32_t)> page_progress;
        if (progress)
            page_progress = [&](int32_t row, int32_t page_total) {
                // A threaded render counts the rows of every band's view, halos
                // included, to page_total.
                const int64_t done = page_total > 0 ? (int64_t(row) + 1) * page_height / page_total
                                                    : int64_t(row) + 1;
                progress(rows_before + done, total_rows);
            };
        const RenderResult r = in_place ? session.RenderInPlace(&inputs[i], page_progress)
                                        : session.Render(inputs[i], &kept.frames[i], page_progress);
        if (!r.warning.empty() && o.warning.find(OneLine(r.warning)) == std::string::npos)
            o.warning += (o.warning.empty() ? "" : "; ") + OneLine(r.warning);
        if (r.interrupted) return stopped();
        if (!r.failure.empty())
            return fail(inputs.size() > 1 ? "page " + std::to_string(i + 1) + ": " + r.failure
                                          : r.failure);
        if (Interrupted()) return stopped();  // nothing half-done is written
        o.ms += r.ms;
        if (i == 0) o.plan = r.plan;  // what the dispatcher picked for the first page
        o.bands = r.bands;
        o.threads = r.threads;
        rows_before += page_height;
    }

    if (job.last_in_session) session.ReleaseRenderMemory();
    const auto write_start = std::chrono::steady_clock::now();
    // The file is coded on the render's own threads: in a sequence, the
    // CPUs shared among the jobs.
    // A TIFF holds EXIF as its Exif and GPS IFDs, not as a block: an
    // input's block (JPEG, WebP, PNG) is turned into them.
    if (format == io::FileLayout::Format::TIFF)
        for (io::Frame& page : inputs) {
            std::vector<std::string> exif_notes;
            io::ExifBlockToTiffIfds(&page.metadata, &exif_notes);
            for (const std::string& n : exif_notes)
                if (o.note.find(OneLine(n)) == std::string::npos)
                    o.note += (o.note.empty() ? "" : "; ") + OneLine(n);
        }
    const FileCoding coding{options.compression_level, ThreadsFor(options.settings),
                            options.quality};
    const std::string lossy = LossyOutputNote(first, format, options.quality);
    if (!lossy.empty()) o.note += (o.note.empty() ? "" : "; ") + lossy;
    const std::string ignored = IgnoredCodingNote(format, options.quality,
                                                  options.compression_level);
    if (!ignored.empty()) o.note += (o.note.empty() ? "" : "; ") + ignored;
    err = WriteRenderedPages(job.output, format, inputs, in_place ? inputs : kept.frames, settings,
                             StopRequested, coding);
    if (StoppedWhileWriting(err)) return stopped();
    if (!err.empty()) return fail(err);
    o.write_ms = MsSince(write_start);
    o.kind = FrameOutcome::kDone;
    o.width = first.width;
    o.height = first.height;
    o.depth = first.depth;
    o.pages = static_cast<int>(inputs.size());
    return o;
}

}  // namespace velliq::render
