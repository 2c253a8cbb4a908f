/*
 * Draws a progress line on stderr, rewriting it in place, and formats times. Rows and Frames ask
 * Due whether a redraw is wanted, build their text and pass it to Draw, which fits it to the
 * terminal through Line. `drawn_` tells whether a bar is on the screen: Draw sets it, Clear and
 * Keep reset it, and the destructor removes a bar still standing. Call Clear or Keep before
 * printing anything else, or it lands on the bar's line.
 */
#include "tools/render/progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace velliq::render {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
constexpr int kMinBarWidth = 10;
constexpr int kDefaultColumns = 80;

}  // namespace

std::string Clock(double seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
        return buffer;
    }
    // Rounding comes before the split, so that it carries into the minutes: 119.6 becomes 120 and
    // prints as "2:00", not "1:60". 3723 prints as "1:02:03".
    const long s = static_cast<long>(seconds + 0.5);
    char buffer[32];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
    return buffer;
}

std::string Seconds(double seconds) {
    if (seconds >= 60) return Clock(seconds);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", seconds < 0 ? 0.0 : seconds);
    return buffer;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool ProgressBarPossible() {
    if (!StderrIsTerminal()) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule a bar out; only the value "dumb" does.
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

int TerminalColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    // The visible window counts, not the wider scroll buffer. Its edges are inclusive, hence the +
    // 1: 0 to 79 is 80 columns.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
#else
    winsize size = {};
    // The call can succeed and still give 0 columns; Draw then falls back to its default.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
#endif
}

std::string ProgressBar::Line(double fraction, const std::string& text, int columns) {
    // The clamp keeps `filled` between 0 and `width`; a negative count cast to size_t would ask
    // append for an enormous string.
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int room = columns - 1;
    if (room <= 0) return "";
    // With 80 columns and a text of 20 characters, 79 - 20 - 3 leaves a bar of 56, of which 28 are
    // filled at one half. The cast to int lets a long text make this negative instead of wrapping
    // around.
    const int width = room - static_cast<int>(text.size()) - 3;  // "[", "] "
    // Too little space for a useful bar: the text goes alone, cut to fit.
    if (width < kMinBarWidth) return text.substr(0, static_cast<size_t>(room));
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string line = "[";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(width - filled), '-');
    return line + "] " + text;
}

// `last_` copies `start_`, which works because `start_` is declared before it in the class.
ProgressBar::ProgressBar(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_) {}

ProgressBar::~ProgressBar() { Clear(); }

bool ProgressBar::Due(bool force) {
    if (!enabled_) return false;
    const auto now = std::chrono::steady_clock::now();
    // With no bar on the screen the draw happens at once, so the first call and the one after a
    // Clear do not wait. `last_` moves only when a draw is granted, so frequent refused calls
    // cannot postpone the next one.
    if (!force && drawn_ && now - last_ < kRedrawInterval) return false;
    last_ = now;
    return true;
}

void ProgressBar::Draw(double fraction, const std::string& text) {
    // Asked every time, so that the bar follows a resized terminal.
    int columns = TerminalColumns();
    if (columns <= 0) columns = kDefaultColumns;
    // The carriage return goes back to the first column, and the escape sequence erases what a
    // longer line left behind.
    std::fprintf(stderr, "\r%s\x1b[K", Line(fraction, text, columns).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Rows(int64_t done, int64_t total) {
    // The last row is drawn even when not due, so the bar does not stop short of the end.
    if (!Due(done >= total)) return;
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char text[128];
    // The percentage is cut, not rounded: 999 of 1000 rows show 99%.
    std::snprintf(text, sizeof text, "%lld/%lld rows %3d%% %s", static_cast<long long>(done),
                  static_cast<long long>(total), static_cast<int>(fraction * 100),
                  Clock(elapsed).c_str());
    Draw(fraction, text);
}

void ProgressBar::Frames(double done, int64_t finished, int64_t total, bool force) {
    if (!Due(force)) return;
    const double fraction = total > 0 ? done / double(total) : 1.0;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Uses the fractional count, so frames in flight improve the estimate: 2.5 of 10 frames after
    // 5 s is 0.50 fps, leaving 7.5 / 0.5 = 15 s.
    const double rate = elapsed > 0 ? done / elapsed : 0;
    char text[160];
    if (finished >= total) {
        std::snprintf(text, sizeof text, "%lld/%lld frames %.2f fps %s",
                      static_cast<long long>(finished), static_cast<long long>(total), rate,
                      Clock(elapsed).c_str());
    } else if (rate > 0) {
        std::snprintf(text, sizeof text, "%lld/%lld frames %.2f fps %s left",
                      static_cast<long long>(finished), static_cast<long long>(total), rate,
                      Clock((double(total) - done) / rate).c_str());
    } else {
        std::snprintf(text, sizeof text, "%lld/%lld frames", static_cast<long long>(finished),
                      static_cast<long long>(total));
    }
    Draw(fraction, text);
}

void ProgressBar::Keep() {
    if (!enabled_ || !drawn_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void ProgressBar::Clear() {
    // Does nothing without a bar, so repeated calls and the destructor after Keep write nothing.
    if (!enabled_ || !drawn_) return;
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace velliq::render
