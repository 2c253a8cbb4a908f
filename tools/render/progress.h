// A one-line progress bar on stderr, drawn only when stderr is a terminal
// that can redraw a line (not TERM=dumb), redrawn at most about 20 times a
// second, and as wide as the terminal is at each redraw.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velliq::render {

bool StderrIsTerminal();
// Whether a bar can be drawn on stderr: a terminal, and TERM is not "dumb".
bool ProgressBarPossible();
// The width of the terminal stderr is on; 0 when it is none or unknown.
int TerminalColumns();

class ProgressBar {
public:
    // `enabled` false draws nothing at all.
    explicit ProgressBar(bool enabled);
    ~ProgressBar();

    // One frame: `done` of `total` rows.
    void Rows(int64_t done, int64_t total);
    // A sequence: `done` frames (fractional, counting frames in flight) of
    // `total`, `finished` of them whole. `force` draws even when not due.
    void Frames(double done, int64_t finished, int64_t total, bool force = false);
    // Removes the bar, so that a message can follow on a clean line.
    void Clear();
    // Leaves the bar as drawn last and moves to a new line.
    void Keep();
    bool enabled() const { return enabled_; }

    // The line drawn for `fraction` and `text` in a terminal of `columns`:
    // never wider than columns - 1 (a terminal may wrap at the last column).
    static std::string Line(double fraction, const std::string& text, int columns);

private:
    bool Due(bool force);
    void Draw(double fraction, const std::string& text);

    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// "0.4 s", "2:05", "1:02:03".
std::string Clock(double seconds);
// A frame's time: "0.43 s", then as Clock() from a minute on.
std::string Seconds(double seconds);

}  // namespace velliq::render
