// The command line of velliq-render: options, frame lists and file-name
// patterns. Ranges and defaults of the effect's parameters come from the
// effect's own parameter rows, so the tool and the effect cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "effect/boundary/vx_effect.h"
#include "session/effect_settings.h"

namespace velliq::render {

// The render parameters a host passes with every frame: the session's.
using RenderSettings = session::EffectSettings;

struct Options {
    std::string input;
    std::string output;
    std::string module;  // empty: VELLIQ_MODULE, beside the executable, installed tree
    RenderSettings settings;
    bool quiet = false;
    bool timings = false;
    bool verbose = false;          // a line per finished frame, even on a terminal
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
constexpr int kMaxThreads = session::kMaxThreads;
// The largest --max-pixels.
constexpr long long kMaxPixelsLimit = 1LL << 40;

// The raw 16.16 threshold as a fraction that parses back to the same value.
using session::ThresholdText;

// The help text (what --help prints).
std::string HelpText();

}  // namespace velliq::render
