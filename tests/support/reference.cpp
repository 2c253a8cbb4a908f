/*
 * Computes expected filter output by brute force and reports where two images differ.
 * ReferenceRender picks a plain copy, the zero-border 3 x 3 window or the general clipped window.
 * Both window paths sort each channel's values, then pass the medians to Decide, which applies the
 * threshold and stores the pixel. Input is only read and output only written, so they must be
 * separate worlds, and pixels can be computed in any order.
 */
#include "tests/support/reference.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "tests/support/frames.h"

namespace velliq_test {

int32_t ReferenceRadius(int32_t radius, VxRatio x, VxRatio y) {
    const double mean = (double(x.num) / double(x.den) + double(y.num) / double(y.den)) / 2.0;
    return static_cast<int32_t>(std::floor(radius * mean + 0.5));
}

namespace {
// The raw value within the parameter's range 0..65536 (0 to 1.0): below it
// every differing pixel is replaced, as at 0; above it, as at 1.0.
double HeldRaw(int32_t raw) { return std::min(std::max(double(raw), 0.0), 65536.0); }
}  // namespace

// Raw 32768 gives 127.5, which becomes 128.
int32_t ReferenceThreshold8(int32_t raw) {
    return static_cast<int32_t>(std::floor(HeldRaw(raw) * 255.0 / 65536.0 + 0.5));
}

// The scale is exactly one half, so odd raw values round up: 9001 gives 4500.5, then 4501.
int32_t ReferenceThreshold16(int32_t raw) {
    return static_cast<int32_t>(std::floor(HeldRaw(raw) * 32768.0 / 65536.0 + 0.5));
}

namespace {

// Channel c of pixel (x, y) as the window counts it: a 16-bit value above
// 32768, outside the channel range, counts as 32768. The replacement tests
// still see the pixel's own value.
int Counted(const vxhost::World& w, int x, int y, int c) {
    const int v = Channel(w, x, y, c);
    return w.deep() ? std::min(v, 32768) : v;
}

void SetPixel(vxhost::World* w, int x, int y, const int v[4]) {
    if (w->deep()) {
        w->px16(x, y) = Pixel16{uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3])};
    } else {
        w->px8(x, y) = Pixel8{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])};
    }
}

// Writes pixel (x, y) from the input and the four window medians.
void Decide(const vxhost::World& in, int x, int y, const int median[4], int thr, bool alpha,
            vxhost::World* out) {
    int v[4];
    for (int c = 0; c < 4; ++c) v[c] = Channel(in, x, y, c);
    int d = 0;
    // The largest colour difference decides for all three colours together. With differences 2, 30
    // and 1 and a threshold of 25, all three take their medians. The test is strict, so a
    // difference equal to the threshold keeps the pixel.
    for (int c = 1; c < 4; ++c) d = std::max(d, std::abs(v[c] - median[c]));
    if (d > thr)
        for (int c = 1; c < 4; ++c) v[c] = median[c];
    // Alpha is judged by its own difference alone and has no say in the colours.
    if (alpha && std::abs(v[0] - median[0]) > thr) v[0] = median[0];
    SetPixel(out, x, y, v);
}

}  // namespace

void ReferenceMedianAt(const vxhost::World& in, const vxhost::RenderParams& p, int x, int y,
                       vxhost::World* out) {
    const int W = in.width(), H = in.height();
    const int R = ReferenceRadius(p.radius, p.downsample_x, p.downsample_y);
    const int thr = in.deep() ? ReferenceThreshold16(p.threshold)
                              : ReferenceThreshold8(p.threshold);
    std::vector<int> values;
    int median[4];
    for (int c = 0; c < 4; ++c) {
        values.clear();
        // Clipping leaves fewer values near the edges: with R = 1 a corner has 4. The pixel must
        // lie in the frame and R must not be negative, or the window would be empty and have no
        // median.
        for (int wy = std::max(0, y - R); wy <= std::min(H - 1, y + R); ++wy)
            for (int wx = std::max(0, x - R); wx <= std::min(W - 1, x + R); ++wx)
                values.push_back(Counted(in, wx, wy, c));
        std::sort(values.begin(), values.end());
        // For an even count this is the upper of the two middle values: index 2, the third
        // smallest, of 4.
        median[c] = values[values.size() / 2];
    }
    Decide(in, x, y, median, thr, p.alpha, out);
}

void ReferenceMedian(const vxhost::World& in, const vxhost::RenderParams& p, vxhost::World* out) {
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < in.width(); ++x) ReferenceMedianAt(in, p, x, y, out);
}

namespace {

// The fixed 3 x 3 window with a zero border.
void ReferenceRadiusOne(const vxhost::World& in, const vxhost::RenderParams& p,
                        vxhost::World* out) {
    const int W = in.width(), H = in.height();
    const int thr = ReferenceThreshold8(p.threshold);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Entry 0 is never filled: Decide is called with alpha off, so the pixel keeps its own
            // alpha.
            int median[4] = {0, 0, 0, 0};
            for (int c = 1; c < 4; ++c) {
                std::vector<int> values;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int wx = x + dx, wy = y + dy;
                        const bool inside = wx >= 0 && wx < W && wy >= 0 && wy < H;
                        // Pushing zeros keeps the count at nine, so index 4 is always the middle.
                        // At a corner at least five of the nine are zeros, which makes the median
                        // 0.
                        values.push_back(inside ? Channel(in, wx, wy, c) : 0);
                    }
                std::sort(values.begin(), values.end());
                median[c] = values[4];
            }
            Decide(in, x, y, median, thr, false, out);
        }
    }
}

}  // namespace

void ReferenceRender(const vxhost::World& in, const vxhost::RenderParams& p, vxhost::World* out) {
    // This tests the radius before downsampling. A larger radius that scales to 0 takes the
    // general path instead, where a 16-bit 40000 counts as 32768 and can be replaced; here it is
    // copied unchanged.
    if (p.radius == 0) {
        for (int y = 0; y < in.height(); ++y)
            for (int x = 0; x < in.width(); ++x) {
                int v[4];
                for (int c = 0; c < 4; ++c) v[c] = Channel(in, x, y, c);
                SetPixel(out, x, y, v);
            }
        return;
    }
    if (p.radius == 1 && !p.alpha && !in.deep()) {
        ReferenceRadiusOne(in, p, out);
        return;
    }
    ReferenceMedian(in, p, out);
}

std::string CompareImages(const vxhost::World& e, const vxhost::World& a) {
    // Checked first because the loops below use the expected image's bounds to read both.
    if (e.width() != a.width() || e.height() != a.height() || e.deep() != a.deep())
        return "the images differ in size or depth";
    static const char* kNames[4] = {"alpha", "red", "green", "blue"};
    for (int y = 0; y < e.height(); ++y)
        for (int x = 0; x < e.width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const int ev = Channel(e, x, y, c), av = Channel(a, x, y, c);
                if (ev != av) {
                    std::ostringstream s;
                    s << "pixel (" << x << ", " << y << ") " << kNames[c] << ": expected " << ev
                      << ", got " << av;
                    return s.str();
                }
            }
    return "";
}

}  // namespace velliq_test
