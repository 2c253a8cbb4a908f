// Sequences: many frames through one set-up effect per worker. On POSIX the
// frames are spread over worker processes (this program re-executed in its
// hidden worker mode), never threads: the effect's 16-bit kernels count into
// process-wide storage. On Windows the frames run in this process, one job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/render/options.h"
#include "tools/render/render_file.h"
#include "tools/render/session.h"

namespace velliq::render {

// Renders the sequence `options` names; returns the exit status.
int RunSequence(const Options& options);

// The hidden worker mode: reads "FRAME WIDTH HEIGHT" lines on stdin, renders
// each frame, and reports on stdout, one line per event:
//   P FRAME ROWS TOTAL        progress (with --worker-progress)
//   W FRAME TEXT              a message the effect left for the user
//   N FRAME TEXT              a note for the frame's line (why it is rendered again)
//   S FRAME TEXT              skipped: its output is up to date (--skip-existing)
//   D FRAME MS KERNEL W H     done and written
//   F FRAME TEXT              failed; nothing written
//   I FRAME                   interrupted; nothing written
//   E TEXT                    the worker could not start
int RunWorker(const Options& options);


}  // namespace velliq::render
