// Shared pieces of the image file readers and writers. Not part of the API.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/imageio/image_io.h"

namespace velliq::io::detail {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// fopen() that takes a UTF-8 path on every platform.
FILE* OpenFile(const std::string& path, const char* mode);

// 64-bit file positioning.
bool SeekFile(FILE* f, int64_t offset, int whence);
int64_t TellFile(FILE* f);

// Refuses zero-sized and oversized frames. Returns "" when a frame of
// width x height at `depth` may be allocated.
std::string CheckFrameSize(uint64_t width, uint64_t height, Depth depth,
                           const ReadLimits& limits);

// Text of errno for messages.
std::string ErrnoText(int err);

// Replaces line breaks and trims, so library messages fit on one line.
std::string OneLine(std::string s);

// Frame ARGB slot that file channel `c` (file order R,G,B,A or gray,alpha)
// of a `channels`-channel file belongs to. Gray channel 0 maps to red.
inline int FrameSlot(int channels, int c) {
  if (channels <= 2) return c == 0 ? 1 : 0;
  return c == 3 ? 0 : c + 1;
}

// Stores file samples into a frame, converting the file's range
// (0..file_max) to the frame's with a lookup table.
class PixelSink {
 public:
  PixelSink(Frame* frame, int channels, uint32_t file_max)
      : base_(frame->pixels.data()),
        is16_(frame->depth == Depth::k16),
        bpp_(FrameBytesPerPixel(frame->depth)),
        gray_(channels <= 2),
        has_alpha_(channels == 2 || channels == 4),
        frame_max_(static_cast<uint16_t>(FrameMax(frame->depth))),
        file_max_(file_max),
        lut_(file_max + 1) {
    for (uint32_t v = 0; v <= file_max; ++v)
      lut_[v] = static_cast<uint16_t>(RescaleSample(v, file_max, frame_max_));
  }

  // Stores sample `v` of file channel `c` for pixel `index`. For files
  // without alpha, storing channel 0 also makes the pixel opaque. Returns
  // false when v is above the file's maximum.
  bool Put(size_t index, int c, uint32_t v) {
    if (v > file_max_) return false;
    uint8_t* px = base_ + index * bpp_;
    const uint16_t f = lut_[v];
    if (gray_) {
      if (c == 0) {
        Store(px, 1, f);
        Store(px, 2, f);
        Store(px, 3, f);
        if (!has_alpha_) Store(px, 0, frame_max_);
      } else {
        Store(px, 0, f);
      }
    } else if (c == 3) {
      Store(px, 0, f);
    } else {
      Store(px, c + 1, f);
      if (c == 0 && !has_alpha_) Store(px, 0, frame_max_);
    }
    return true;
  }

 private:
  void Store(uint8_t* px, int slot, uint16_t v) const {
    if (is16_)
      std::memcpy(px + 2 * slot, &v, 2);
    else
      px[slot] = static_cast<uint8_t>(v);
  }

  uint8_t* base_;
  bool is16_;
  size_t bpp_;
  bool gray_;
  bool has_alpha_;
  uint16_t frame_max_;
  uint32_t file_max_;
  std::vector<uint16_t> lut_;
};

// Reads frame pixels as file samples in the range 0..file_max.
class PixelSource {
 public:
  PixelSource(const Frame& frame, int channels, uint32_t file_max)
      : base_(frame.pixels.data()),
        is16_(frame.depth == Depth::k16),
        bpp_(FrameBytesPerPixel(frame.depth)),
        channels_(channels),
        frame_max_(FrameMax(frame.depth)),
        lut_(frame_max_ + 1) {
    for (uint32_t v = 0; v <= frame_max_; ++v)
      lut_[v] = static_cast<uint16_t>(RescaleSample(v, frame_max_, file_max));
  }

  // Sample of file channel `c` for pixel `index`; frame values above the
  // frame's maximum are treated as the maximum.
  uint32_t Get(size_t index, int c) const {
    const uint8_t* px = base_ + index * bpp_;
    const int slot = FrameSlot(channels_, c);
    uint32_t v;
    if (is16_) {
      uint16_t s;
      std::memcpy(&s, px + 2 * slot, 2);
      v = s;
    } else {
      v = px[slot];
    }
    return lut_[v > frame_max_ ? frame_max_ : v];
  }

 private:
  const uint8_t* base_;
  bool is16_;
  size_t bpp_;
  int channels_;
  uint32_t frame_max_;
  std::vector<uint16_t> lut_;
};

// Format readers take a file opened for binary reading, positioned at its
// start, and return "" or the reason the file cannot be read (without the
// path; ReadImage adds it). `*out` is only written on success.
// Writers take a temporary file opened for binary reading and writing, and
// return "" or the reason. They check every write but leave flushing and
// closing to WriteImage. Frame and layout were validated by WriteImage.
std::string ReadPam(FILE* f, const ReadLimits& limits, Frame* out);
std::string WritePam(FILE* f, const Frame& frame, const FileLayout& layout);

#ifdef VELLIQ_IMAGEIO_PNG
std::string ReadPng(FILE* f, const ReadLimits& limits, Frame* out);
std::string WritePng(FILE* f, const Frame& frame, const FileLayout& layout);
#endif

#ifdef VELLIQ_IMAGEIO_TIFF
std::string ReadTiff(FILE* f, const ReadLimits& limits, Frame* out);
std::string WriteTiff(FILE* f, const Frame& frame, const FileLayout& layout);
// "" when `compression` can be written, else the reason.
std::string CheckTiffCompression(uint16_t compression);
#endif

}  // namespace velliq::io::detail
