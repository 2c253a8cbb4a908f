// Helpers for the image file library's tests: temporary folders, frames,
// file samples, and expected values computed with floating-point rounding,
// independent of the library's integer arithmetic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::testio {

namespace fs = std::filesystem;
using io::Depth;
using io::FileLayout;
using io::Frame;
using io::FrameMax;
using Format = io::FileLayout::Format;

// Names of everything in a folder, sorted.
std::vector<std::string> EntriesOf(const fs::path& folder);

// A fresh folder under the system's temporary folder, removed with all it
// holds (read-only parts included) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }
    // Names of everything in the folder, sorted.
    std::vector<std::string> Entries() const { return EntriesOf(path_); }

private:
    fs::path path_;
};

std::vector<uint8_t> Slurp(const std::string& path);
void Spit(const std::string& path, const std::vector<uint8_t>& bytes);

// Rounded rescale computed in floating point.
uint32_t Scale(uint32_t v, uint32_t from_max, uint32_t to_max);

// Reads and writes frame channel values regardless of depth. Slot 0..3 = A,R,G,B.
uint32_t Px(const Frame& f, size_t index, int slot);
void SetPx(Frame* f, size_t index, int slot, uint32_t v);

Frame MakeFrame(int32_t w, int32_t h, Depth depth);
Frame RandomFrame(int32_t w, int32_t h, Depth depth, uint32_t seed);

// What a frame looks like after a trip through a file with `channels`
// channels: gray keeps red, no-alpha files come back opaque.
Frame AfterChannels(const Frame& in, int channels);

// First pixel at which two frames differ, described; "" when equal.
std::string FrameDiff(const Frame& a, const Frame& b);

// File samples in file order (gray[,alpha] or R,G,B[,A]), interleaved.
struct Raw {
    uint32_t width = 0, height = 0;
    int channels = 0;
    uint32_t maxval = 255;
    std::vector<uint32_t> samples;
    uint32_t& at(size_t i, int c) { return samples[i * channels + c]; }
    uint32_t at(size_t i, int c) const { return samples[i * channels + c]; }
};

Raw RandomRaw(uint32_t w, uint32_t h, int channels, uint32_t maxval, uint32_t seed);

// The frame a reader must produce from `raw`.
Frame FrameFromRaw(const Raw& raw);

// The samples a writer must store for `frame` in a `channels`/`maxval` file.
Raw RawFromFrame(const Frame& f, int channels, uint32_t maxval);

// First sample at which two sets of samples differ, described; "" when equal.
std::string RawDiff(const Raw& a, const Raw& b);

bool OneLine(const std::string& s);

#ifndef _WIN32
// Runs `body` in a child process as an ordinary user (nobody, when the
// tests run as root, whom file permissions do not bind); true when it
// returned true there.
bool AsOrdinaryUser(const std::function<bool()>& body);
#endif

const char* FormatName(Format f);
bool Supported(Format f);
const char* Extension(Format f);
FileLayout LayoutOf(Format format, int channels, int bits);

}  // namespace velliq::testio
