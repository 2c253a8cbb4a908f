#include "imageio/sample_digest.h"

#include "imageio/image_io_internal.h"

namespace velliq::io {

namespace {

// The channels a file of `layout` holds: PPM always RGB, PGM always gray.
int FileChannels(const FileLayout& layout) {
  switch (layout.format) {
    case FileLayout::Format::PPM: return 3;
    case FileLayout::Format::PGM: return 1;
    // JPEG drops alpha; WebP writes gray as RGB.
    case FileLayout::Format::JPEG: return layout.channels <= 2 ? 1 : 3;
    case FileLayout::Format::WEBP: return layout.channels == 2 || layout.channels == 4 ? 4 : 3;
    default: return layout.channels;
  }
}

// The largest sample a file of `layout` holds, as each writer chooses it.
uint32_t FileMax(const FileLayout& layout) {
  switch (layout.format) {
    case FileLayout::Format::PNG:
    case FileLayout::Format::TIFF: return layout.file_bits == 16 ? 65535u : 255u;
    case FileLayout::Format::JPEG:
    case FileLayout::Format::WEBP: return 255u;
    default:
      return layout.pam_maxval != 0 ? layout.pam_maxval : layout.file_bits == 8 ? 255u : 32768u;
  }
}

}  // namespace

uint64_t FileSampleDigest(uint64_t h, const Frame& frame, const FileLayout& layout,
                          const Samples* samples) {
  const int channels = FileChannels(layout);
  const size_t pixels = size_t(uint32_t(frame.width)) * size_t(uint32_t(frame.height));
  // A frame that dropped its pixels is read from its samples alone.
  const bool samples_alone = samples != nullptr && samples->channels >= 1 &&
                             samples->values.size() == pixels * size_t(samples->channels);
  if ((frame.pixels.size() < pixels * FrameBytesPerPixel(frame.depth) && !samples_alone) ||
      channels < 1 || channels > 4)
    return h ^ 1;  // nothing that a well-formed frame could give
  const detail::PixelSource source(frame, channels, FileMax(layout), samples);
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < channels; ++c) {
      const uint32_t v = source.Get(i, c);
      h = (h ^ (v & 0xFF)) * 1099511628211ull;
      h = (h ^ (v >> 8)) * 1099511628211ull;
    }
  }
  return h;
}

}  // namespace velliq::io
