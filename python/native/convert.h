// numpy images to the effect's frames and back.
//
// An image is H x W x C samples (C = 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA)
// of uint8 or uint16 at any byte strides, as numpy views and slices have
// them. The effect's frame is rows of host pixels, alpha first: A, R, G, B,
// 8 bits (0..255) or 16 bits in the host's range 0..32768. Gray goes in as
// R = G = B and comes back from R; an image without alpha goes in opaque.
//
// 16-bit samples keep their full 0..65535 range by the rule the tools use for
// 16-bit files: a sample v goes in as (v * 32768 + 32767) / 65535; a sample
// the effect left as it was comes back as v itself, exactly; a sample the
// effect replaced by f comes back as (f * 65535 + 16384) / 32768, rounded to
// nearest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velliq::python {

struct ImageLayout {
    int64_t height = 0, width = 0, channels = 0;
    int64_t row_stride = 0, column_stride = 0, channel_stride = 0;  // bytes, any sign
    bool deep = false;                                              // uint16 samples
};

// Bytes of one frame pixel: 4 or 8.
inline int64_t FramePixelBytes(bool deep) { return deep ? 8 : 4; }

// Fills `frame` (height rows of width pixels, no padding) from the image.
void ImageToFrame(const uint8_t* image, const ImageLayout& layout, uint8_t* frame, int threads);

// Writes the rendered frame into `out` (laid out as `out_layout`, same shape
// and depth as the image; it may be the image itself, the same view).
// `image` holds the original samples, for the 16-bit rule above: the frame
// the effect was given is ImageToFrame of them.
void FrameToImage(const uint8_t* rendered, const uint8_t* image, const ImageLayout& layout,
                  uint8_t* out, const ImageLayout& out_layout, int threads);

// The same image laid out packed: rows of width * channels samples.
ImageLayout PackedLayout(const ImageLayout& layout);

// Copies the samples of an image laid out as `from_layout` into `to`, laid
// out as `to_layout` (same shape and depth).
void CopyImage(const uint8_t* from, const ImageLayout& from_layout, uint8_t* to,
               const ImageLayout& to_layout, int threads);

}  // namespace velliq::python
