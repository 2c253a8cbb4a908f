// What velliq-render does around a render: which format an output takes,
// which paths it refuses, and how a rendered frame is written back so that
// every sample the effect left alone keeps the file's own value. (velliq-farm
// links this unit too: it knows nothing of signals or of main().)
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "tools/render/options.h"

namespace velliq::render {

// The format OUTPUT is written in: --format when given, else OUTPUT's
// extension. For standard output without --format, `*format` is left as it
// is: the caller takes the input's. "" on success, otherwise a one-line message.
std::string OutputFormat(const Options& options, const std::string& output_path,
                         io::FileLayout::Format* format);

// "" when OUTPUT may be written; otherwise why not: it is the same file as
// INPUT and --overwrite-input was not given, or, for a sequence, some
// frame's output is that frame's input (without --overwrite-input) or
// another frame's input (always refused: which frame reads first would
// decide the result). Files are compared by identity (device and inode
// where they exist, the resolved path otherwise), not by spelling.
std::string RefuseOverwritingInput(const Options& options);

// The line an output carries in its metadata to say how it was made: the
// render settings, then the input's name and a hash of its bytes, e.g.
//   radius 2, threshold 3277/65536, alpha off, downsample 1/1,1/1; from
//   in.0001.png, fnv1a64 8a3f...
// "" and `*err` set when the input cannot be read.
std::string SettingsText(const RenderSettings& settings, const std::string& input_path,
                         std::string* err);
// The same for an input held in memory (standard input): its name in the
// text, and HashBytes() of its bytes.
std::string SettingsText(const RenderSettings& settings, const std::string& input_name,
                         uint64_t input_hash);
uint64_t HashBytes(const void* data, size_t size);

// Whether an existing output may stand for a render with `expected` (a
// SettingsText()) into `format`: it is a regular file (a FIFO or device is
// never opened for this), holds that format (by its content, not its name),
// decodes completely under `limits`, says it was made so, and its samples
// are the ones its sample digest recorded when it was written. When not,
// `*why` says why it is rendered again. A lossy output (JPEG, lossy WebP)
// records the quality it was written at, which must be `quality` (-1: the
// default, io::kDefaultQuality); a WebP asked lossy must be lossy and one
// asked lossless, lossless.
bool OutputUpToDate(const std::string& output_path, const std::string& expected,
                    io::FileLayout::Format format, const io::ReadLimits& limits, std::string* why,
                    int quality = -1);
// The same with the format OUTPUT's extension names (PNG without one) and
// the readers' default limits.
bool OutputUpToDate(const std::string& output_path, const std::string& expected, std::string* why);

// How an output's samples are coded: the deflate level (-1: the format's
// default) and the threads a PNG write compresses on (0: every usable CPU;
// a render passes its own thread budget).
struct FileCoding {
    int compression_level = -1;
    int threads = 0;
    int quality = -1;  // lossy JPEG/WebP quality, 1-100; -1: io::kDefaultQuality
};

// The note a write of `input` to `format` at `quality` (-1: none given)
// earns when it loses samples: a lossy output (JPEG, lossy WebP), a 16-bit
// frame rounded to 8 bits, alpha JPEG cannot hold. "" when it loses nothing.
std::string LossyOutputNote(const io::Frame& input, io::FileLayout::Format format, int quality);

// The note --quality (given: 1-100) earns on an output that is not lossy
// (PNG, TIFF, Netpbm), and --compression-level (given: 0-9) on one that is
// not deflated (JPEG, WebP, Netpbm): the option is accepted and has no
// effect, as the note says. "" when both apply.
std::string IgnoredCodingNote(io::FileLayout::Format format, int quality, int compression_level);

// Writes the frame the effect `rendered` from `input` to `path` in `format`,
// laid out like the input, giving back the file's own samples wherever the
// effect kept them, with the input's metadata, this tool as its software and
// `settings` (a SettingsText()) followed by a digest of the samples written
// ("; samples fnv1a64 ..."), which OutputUpToDate() checks. For a lossy
// output (io::WritesLossy) the digest is of the samples as decoded back from
// the encoded image, which the writer encodes once and decodes in memory
// before the file is written (WriteOptions::settings_for_digest). A standard
// stream (StandardOutputStream) is written as the stream it is. `cancel`, when
// given, is asked during the write: true aborts it, removes the temporary and
// keeps the old output. "" on success, otherwise a one-line message.
std::string WriteRendered(const std::string& path, io::FileLayout::Format format,
                          const io::Frame& input, const io::Frame& rendered,
                          const std::string& settings,
                          const std::function<bool()>& cancel = nullptr,
                          const FileCoding& coding = FileCoding());

// The same for every page of a multi-page input (`inputs` and `rendered`
// page by page). One page is written as WriteRendered writes it; several
// only where the format holds pages (TIFF), otherwise refused with the count.
std::string WriteRenderedPages(const std::string& path, io::FileLayout::Format format,
                               const std::vector<io::Frame>& inputs,
                               const std::vector<io::Frame>& rendered, const std::string& settings,
                               const std::function<bool()>& cancel = nullptr,
                               const FileCoding& coding = FileCoding());

// Why `pages` pages cannot go to `path` in `format`, or "" when they can.
std::string PagesRefusal(size_t pages, const std::string& path, io::FileLayout::Format format);

// "-": standard input as INPUT, standard output as OUTPUT.
inline bool IsStandardStream(const std::string& path) { return path == "-"; }

// The standard stream an OUTPUT names, written as the stream it is (a pipe,
// a file open to append): stdout for "-" and, on POSIX, /dev/stdout,
// /dev/fd/1 and /proc/self/fd/1; stderr for /dev/stderr, /dev/fd/2 and
// /proc/self/fd/2. Null for any other path.
std::FILE* StandardOutputStream(const std::string& path);
inline bool IsStandardOutput(const std::string& path) {
    return StandardOutputStream(path) != nullptr;
}
// "standard output" or "standard error", for messages.
const char* StandardOutputName(const std::string& path);

// The one-line note the radius-one kernel earns, or "" when these settings
// on a frame of this depth do not take it.
std::string RadiusOneNote(const RenderSettings& settings, io::Depth depth);

}  // namespace velliq::render
