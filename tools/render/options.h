// The command line of velliq-render: options, frame lists and file-name
// patterns. Ranges and defaults of the effect's parameters come from the
// effect's own parameter rows, so the tool and the effect cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "effect/boundary/vx_effect.h"

namespace velliq::render {

// The render parameters a host passes with every frame.
struct RenderSettings {
    int32_t radius = 1;
    int32_t threshold = 0;  // raw 16.16
    bool alpha = false;
    VxRatio downsample_x = {1, 1};
    VxRatio downsample_y = {1, 1};
    bool no_vector = false;  // the CPU-data suite answers no
    // Threads per frame, each rendering one band of it. 0: the CPUs this
    // process may use, shared among a sequence's worker processes.
    int32_t threads = 0;
    // --precision host: 16-bit files render through the host's deep world
    // (0..32768), as a compositing host renders them. Otherwise (full) they
    // render at their own 16 bits (0..65535). Float files always render as
    // float.
    bool host_precision = false;
};

struct Options {
    std::string input;
    std::string output;
    std::string module;  // empty: VELLIQ_MODULE, beside the executable, installed tree
    RenderSettings settings;
    bool quiet = false;
    bool timings = false;
    bool verbose = false;  // a line per finished frame, even on a terminal
    std::string format;            // --format: the output's format by name; empty: by extension
    bool overwrite_input = false;  // OUTPUT may be INPUT itself
    uint64_t max_pixels = 0;       // --max-pixels: the reader's pixel limit; 0 its default
    int compression_level = -1;    // --compression-level 0-9; -1: each format's default
    int quality = -1;              // --quality 1-100 (JPEG, lossy WebP); -1: the default, 90
    // Sequences: set when --frames is given.
    bool sequence = false;
    std::vector<int64_t> frames;  // in the order given, without repeats
    int jobs = 0;                 // 0: one per processor core
    bool skip_existing = false;
    // The hidden worker mode a sequence runs its frames in.
    bool worker = false;
    bool worker_progress = false;
    long worker_parent = 0;  // the pid of the sequence that started this worker
};

// Fills `out` from the arguments. Returns nullopt when the tool goes on;
// otherwise the exit status, after printing the help, the version or a
// one-line usage error naming the option at fault.
std::optional<int> ParseOptions(int argc, char** argv, Options* out);

// "1001-1100", "1001-1100x2", "1,5,9-12": frame numbers in order, repeats
// dropped. "" on success, otherwise what is wrong.
std::string ParseFrameList(const std::string& text, std::vector<int64_t>* frames);

// A file name with one frame-number placeholder: "%d", "%0Nd" or a run of
// '#' (one digit each); "%%" stands for a literal '%'.
struct FramePattern {
    std::string prefix;
    std::string suffix;
    int digits = 0;  // the zero-padded width; 0 means as many as needed
};
std::string ParsePattern(const std::string& text, FramePattern* out);
std::string ExpandPattern(const FramePattern& pattern, int64_t frame);

// The largest frame number and the most frames one sequence may hold.
constexpr int64_t kMaxFrameNumber = 999999999;
constexpr size_t kMaxFrames = 1000000;
constexpr int kMaxJobs = 256;
constexpr int kMaxThreads = 1024;
// The largest --max-pixels.
constexpr long long kMaxPixelsLimit = 1LL << 40;

// The raw 16.16 threshold as a fraction that parses back to the same value.
std::string ThresholdText(int32_t raw);

// The help text (what --help prints).
std::string HelpText();

}  // namespace velliq::render
