// A one-line progress bar on stderr, drawn only when stderr is a terminal,
// redrawn at most about 20 times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velliq::render {

bool StderrIsTerminal();

class ProgressBar {
public:
    // `enabled` false draws nothing at all.
    explicit ProgressBar(bool enabled);
    ~ProgressBar();

    // One frame: `done` of `total` rows.
    void Rows(int64_t done, int64_t total);
    // A sequence: `done` frames (fractional, counting frames in flight) of `total`.
    void Frames(double done, int64_t finished, int64_t total);
    // Removes the bar, so that a message can follow on a clean line.
    void Clear();
    bool enabled() const { return enabled_; }

private:
    bool Due(bool force);
    void Draw(double fraction, const std::string& text);

    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace velliq::render
