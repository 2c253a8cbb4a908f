#include "tools/render/progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velliq::render {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
constexpr int kBarWidth = 30;

std::string Clock(double seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
        return buffer;
    }
    const long s = static_cast<long>(seconds + 0.5);
    char buffer[32];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
    return buffer;
}

}  // namespace

bool StderrIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

ProgressBar::ProgressBar(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_) {}

ProgressBar::~ProgressBar() { Clear(); }

bool ProgressBar::Due(bool force) {
    if (!enabled_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - last_ < kRedrawInterval) return false;
    last_ = now;
    return true;
}

void ProgressBar::Draw(double fraction, const std::string& text) {
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    std::fprintf(stderr, "\r[%s] %s\x1b[K", bar.c_str(), text.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Rows(int64_t done, int64_t total) {
    if (!Due(done >= total)) return;
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char text[128];
    std::snprintf(text, sizeof text, "%lld/%lld rows %3d%% %s", static_cast<long long>(done),
                  static_cast<long long>(total), static_cast<int>(fraction * 100),
                  Clock(elapsed).c_str());
    Draw(fraction, text);
}

void ProgressBar::Frames(double done, int64_t finished, int64_t total) {
    if (!Due(false)) return;
    const double fraction = total > 0 ? done / double(total) : 1.0;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? done / elapsed : 0;
    char text[160];
    if (rate > 0) {
        std::snprintf(text, sizeof text, "%lld/%lld frames %.2f fps %s left",
                      static_cast<long long>(finished), static_cast<long long>(total), rate,
                      Clock((double(total) - done) / rate).c_str());
    } else {
        std::snprintf(text, sizeof text, "%lld/%lld frames", static_cast<long long>(finished),
                      static_cast<long long>(total));
    }
    Draw(fraction, text);
}

void ProgressBar::Clear() {
    if (!enabled_ || !drawn_) return;
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace velliq::render
