// Helpers for the image file library's tests.
#include "tests/support/image_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velliq::testio {

// The random number keeps processes apart, and the counter keeps directories within one process
// apart.
TempDir::TempDir() {
    static int counter = 0;
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("velliq-imageio-" + std::to_string(rd()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
}

// A test may have taken permissions away, which would stop the removal. Each entry gets its owner
// rights back before the iterator steps into it, so locked subfolders can be entered too.
TempDir::~TempDir() {
    std::error_code ec;
#ifndef _WIN32
    for (const auto& e : fs::recursive_directory_iterator(path_, ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
#endif
    fs::remove_all(path_, ec);
}

// Sorted because directory iteration has no fixed order. Subfolders are listed by name but not
// entered, and an unreadable folder throws.
std::vector<std::string> EntriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty vector,
// just like an empty file.
std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// ASSERT_TRUE leaves only this function, so a caller that must stop on failure has to check for
// it.
void Spit(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Rounds to nearest, where integer division would cut: 1 of 255 scaled to 32768 is 128.5, giving
// 129. `from_max` must not be zero.
uint32_t Scale(uint32_t v, uint32_t from_max, uint32_t to_max) {
    return static_cast<uint32_t>(std::lround(static_cast<double>(v) * to_max / from_max));
}

// `index` counts pixels row by row with no padding, and slots run alpha, red, green, blue. The
// copy avoids reading a uint16_t through a byte buffer that need not be aligned for it; samples
// are in the machine's own byte order.
uint32_t Px(const Frame& f, size_t index, int slot) {
    if (f.depth == Depth::k8) return f.pixels[index * 4 + slot];
    uint16_t v;
    std::memcpy(&v, &f.pixels[index * 8 + slot * 2], 2);
    return v;
}
// Narrows without clamping: in an 8-bit frame 256 is stored as 0.
void SetPx(Frame* f, size_t index, int slot, uint32_t v) {
    if (f->depth == Depth::k8) {
        f->pixels[index * 4 + slot] = static_cast<uint8_t>(v);
    } else {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(&f->pixels[index * 8 + slot * 2], &s, 2);
    }
}

// Every slot starts at zero, alpha included. Widening `w` first keeps the size from overflowing 32
// bits.
Frame MakeFrame(int32_t w, int32_t h, Depth depth) {
    Frame f;
    f.width = w;
    f.height = h;
    f.depth = depth;
    f.pixels.assign(size_t(w) * h * velliq::io::FrameBytesPerPixel(depth), 0);
    return f;
}

// A seed repeats its frame with the same standard library only, since the standard leaves the
// distribution's algorithm open.
Frame RandomFrame(int32_t w, int32_t h, Depth depth, uint32_t seed) {
    Frame f = MakeFrame(w, h, depth);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> dist(0, FrameMax(depth));
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int s = 0; s < 4; ++s) SetPx(&f, i, s, dist(rng));
    return f;
}

// Predicts what is left of a frame stored with that many channels. One or two channels keep red as
// the gray value, and one or three lose alpha, which returns as opaque. A pixel of alpha 10 and
// colours 20, 30, 40 becomes 10, 20, 20, 20 with two channels, and opaque 20, 30, 40 with three.
Frame AfterChannels(const Frame& in, int channels) {
    Frame out = in;
    for (size_t i = 0; i < size_t(in.width) * in.height; ++i) {
        if (channels <= 2) {
            SetPx(&out, i, 2, Px(in, i, 1));
            SetPx(&out, i, 3, Px(in, i, 1));
        }
        if (channels == 1 || channels == 3) SetPx(&out, i, 0, FrameMax(in.depth));
    }
    return out;
}

// Empty means equal. Shape and buffer size are compared first, so that the pixel loop stays inside
// both buffers; the pixel number reported is y * width + x.
std::string FrameDiff(const Frame& a, const Frame& b) {
    if (a.width != b.width || a.height != b.height || a.depth != b.depth)
        return "size/depth differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) +
               " vs " + std::to_string(b.width) + "x" + std::to_string(b.height);
    if (a.pixels.size() != b.pixels.size()) return "pixel buffers differ in size";
    for (size_t i = 0; i < size_t(a.width) * a.height; ++i)
        for (int s = 0; s < 4; ++s)
            if (Px(a, i, s) != Px(b, i, s))
                return "pixel " + std::to_string(i) + " slot " + std::to_string(s) + ": " +
                       std::to_string(Px(a, i, s)) + " vs " + std::to_string(Px(b, i, s));
    return "";
}


// The range includes `maxval` itself.
Raw RandomRaw(uint32_t w, uint32_t h, int channels, uint32_t maxval, uint32_t seed) {
    Raw r{w, h, channels, maxval, {}};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> dist(0, maxval);
    r.samples.resize(size_t(w) * h * channels);
    for (auto& s : r.samples) s = dist(rng);
    return r;
}

// A maxval up to 255 gives an 8-bit frame, a larger one 16 bits, with samples stretched to that
// depth's full range. Gray is copied into all three colour slots, and alpha is opaque when the raw
// has none.
Frame FrameFromRaw(const Raw& raw) {
    const Depth depth = raw.maxval <= 255 ? Depth::k8 : Depth::k16;
    const uint32_t fmax = FrameMax(depth);
    Frame f = MakeFrame(int32_t(raw.width), int32_t(raw.height), depth);
    for (size_t i = 0; i < size_t(raw.width) * raw.height; ++i) {
        auto v = [&](int c) {
            return Scale(raw.at(i, c), raw.maxval, fmax);
        };
        if (raw.channels <= 2) {
            SetPx(&f, i, 1, v(0));
            SetPx(&f, i, 2, v(0));
            SetPx(&f, i, 3, v(0));
            SetPx(&f, i, 0, raw.channels == 2 ? v(1) : fmax);
        } else {
            SetPx(&f, i, 1, v(0));
            SetPx(&f, i, 2, v(1));
            SetPx(&f, i, 3, v(2));
            SetPx(&f, i, 0, raw.channels == 4 ? v(3) : fmax);
        }
    }
    return f;
}

// The way back from FrameFromRaw. Gray is taken from the red slot alone, not mixed from the
// colours, so it is exact only for frames that are already gray.
Raw RawFromFrame(const Frame& f, int channels, uint32_t maxval) {
    Raw r{uint32_t(f.width), uint32_t(f.height), channels, maxval, {}};
    r.samples.resize(size_t(f.width) * f.height * channels);
    const uint32_t fmax = FrameMax(f.depth);
    // Indexed by channel count, 1 to 4; the empty first row stands for the unused 0. Two channels
    // read red, then alpha.
    static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
    for (size_t i = 0; i < size_t(f.width) * f.height; ++i)
        for (int c = 0; c < channels; ++c)
            r.at(i, c) = Scale(std::min(Px(f, i, kSlots[channels][c]), fmax), fmax, maxval);
    return r;
}

// `maxval` is not compared, so equal samples on different scales count as equal. The number
// reported counts samples: with three channels, sample 7 is pixel 2, green.
std::string RawDiff(const Raw& a, const Raw& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels)
        return "shape differs: " + std::to_string(a.width) + "x" + std::to_string(a.height) + "x" +
               std::to_string(a.channels) + " vs " + std::to_string(b.width) + "x" +
               std::to_string(b.height) + "x" + std::to_string(b.channels);
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i] != b.samples[i])
            return "sample " + std::to_string(i) + ": " + std::to_string(a.samples[i]) + " vs " +
                   std::to_string(b.samples[i]);
    return "";
}

// An empty string passes; a line end at the very end fails.
bool OneLine(const std::string& s) {
    return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

const char* FormatName(Format f) {
    switch (f) {
        case Format::PNG: return "PNG";
        case Format::PAM: return "PAM";
        case Format::TIFF: return "TIFF";
        case Format::PPM: return "PPM";
        case Format::PGM: return "PGM";
        case Format::JPEG: return "JPEG";
        case Format::WEBP: return "WebP";
        case Format::EXR: return "OpenEXR";
        case Format::PFM: return "PFM";
    }
    return "?";
}

// The five formats with a query follow its answer, and the rest always count as supported. A new
// optional format needs adding to both halves, or it would pass without being asked about.
bool Supported(Format f) {
    return (f == Format::PNG && velliq::io::PngSupported()) ||
           (f == Format::TIFF && velliq::io::TiffSupported()) ||
           (f == Format::JPEG && velliq::io::JpegSupported()) ||
           (f == Format::WEBP && velliq::io::WebpSupported()) ||
           (f == Format::EXR && velliq::io::ExrSupported()) ||
           (f != Format::PNG && f != Format::TIFF && f != Format::JPEG && f != Format::WEBP &&
            f != Format::EXR);
}

const char* Extension(Format f) {
    switch (f) {
        case Format::PNG: return ".png";
        case Format::PAM: return ".pam";
        case Format::TIFF: return ".tif";
        case Format::PPM: return ".ppm";
        case Format::PGM: return ".pgm";
        case Format::JPEG: return ".jpg";
        case Format::WEBP: return ".webp";
        case Format::EXR: return ".exr";
        case Format::PFM: return ".pfm";
    }
    return ".?";
}

// Only formats other than PNG and TIFF get a maxval: 255 for 8 bits, 32768 for any other depth.
// Those two keep the field's default.
FileLayout LayoutOf(Format format, int channels, int bits) {
    FileLayout l;
    l.format = format;
    l.channels = channels;
    l.file_bits = bits;
    if (format != Format::PNG && format != Format::TIFF) l.pam_maxval = bits == 8 ? 255 : 32768;
    return l;
}

#ifndef _WIN32
// Root ignores permission bits, so `body` runs in a child that gives root up first. Only its yes
// or no comes back: changes to memory, GoogleTest failures among them, stay in the child. Flushing
// before the fork keeps buffered output from being written by both processes.
bool AsOrdinaryUser(const std::function<bool()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because once the user is changed there is no right left to change
        // it. Failure exits with 3, which the caller sees as false.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        // _exit skips the exit handlers and static destructors inherited from the test program.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal also counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace velliq::testio
