// One input file through a set-up effect into one output file: read, check,
// render, write, as a single render and every frame of a sequence do it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imageio/image_io.h"
#include "tools/render/options.h"
#include "tools/render/session.h"

namespace velliq::render {

struct FrameOutcome {
    enum Kind { kDone, kFailed, kInterrupted, kSkipped } kind = kDone;
    std::string message;  // why it failed, or why it was skipped
    std::string note;     // for the frame's line: why it was rendered again, a lossy input
    std::string warning;  // a message the effect left
    double ms = 0;        // the render's wall time (all pages)
    std::string plan;     // the plan the effect made for the first page
    int32_t width = 0;
    int32_t height = 0;
    io::Depth depth = io::Depth::k8;
    int pages = 1;  // of a multi-page input (TIFF), each rendered in turn
    int32_t bands = 1;
    int32_t threads = 1;
    double read_ms = 0;   // decoding the input file
    double write_ms = 0;  // encoding and writing the output file
};

struct FileJob {
    std::string input;   // a file, or "-" for standard input
    std::string output;  // a file, or "-" for standard output
    // The size every frame of a sequence must have; 0 takes any.
    int32_t expect_width = 0;
    int32_t expect_height = 0;
    // The session renders nothing after this file: the memory it keeps for
    // the next frame is freed before the file is written.
    bool last_in_session = false;
};

// Whether anything exists at `path` (a file, a FIFO, a device, a folder).
bool FileExists(const std::string& path);

// `s` with its line breaks and other control characters escaped
// (io::Printable), for one-line messages.
std::string OneLine(std::string s);

// What a reader accepts under --max-pixels (the readers' default without it).
io::ReadLimits InputLimits(const Options& options);

// A reader's refusal, with a word on --max-pixels where the frame was over
// the pixel limit.
std::string ReadFailure(const std::string& text);

// Reads job.input, renders it through `session` and writes job.output, with
// options' format, --skip-existing and the stop signals. `progress` sees
// (rows done, rows in all). Every failure is one line in the outcome.
FrameOutcome RenderFile(Session& session, const Options& options, const FileJob& job,
                        const std::function<void(int64_t, int64_t)>& progress);

}  // namespace velliq::render
