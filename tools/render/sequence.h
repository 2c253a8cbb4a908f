// Sequences: many frames through one set-up effect per worker. On POSIX the
// frames are spread over worker processes (this program re-executed in its
// hidden worker mode), never threads: the effect's 16-bit kernels count into
// process-wide storage. On Windows the frames run in this process, one job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/render/options.h"
#include "tools/render/session.h"

namespace velliq::render {

// Renders the sequence `options` names; returns the exit status.
int RunSequence(const Options& options);

// The hidden worker mode: reads "FRAME WIDTH HEIGHT" lines on stdin, renders
// each frame, and reports on stdout, one line per event:
//   P FRAME ROWS TOTAL        progress (with --worker-progress)
//   W FRAME TEXT              a message the effect left for the user
//   D FRAME MS KERNEL W H     done and written
//   F FRAME TEXT              failed; nothing written
//   I FRAME                   interrupted; nothing written
//   E TEXT                    the worker could not start
int RunWorker(const Options& options);

struct FrameOutcome {
    enum Kind { kDone, kFailed, kInterrupted } kind = kDone;
    std::string message;  // why it failed
    std::string warning;  // a message the effect left
    double ms = 0;
    const char* kernel = "";
    int32_t width = 0;
    int32_t height = 0;
};

// Reads, renders and writes one frame of a sequence. A frame whose size is
// not `expect_width` x `expect_height` fails.
FrameOutcome RenderSequenceFrame(Session& session, const Options& options, int64_t frame,
                                 int32_t expect_width, int32_t expect_height,
                                 const std::function<void(int32_t, int32_t)>& progress);

}  // namespace velliq::render
