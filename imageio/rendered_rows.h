// Rendered rows written back over the frame they were rendered from, so a
// render needs no second frame: the frame's pixels become the rendered ones
// and, where the frame keeps its file's own samples (Frame::file_samples),
// those become the samples SamplesToWrite() would give for the same rows.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io {

class RenderedRows {
public:
    // `frame` must outlive this and keep its size.
    explicit RenderedRows(Frame* frame);

    // Writes `rows` rendered rows, packed at the frame's own row bytes, over
    // the frame's rows first .. first + rows - 1: each file sample the render
    // kept stays as the file had it, each one it changed is the rendered value
    // rescaled (RestoredSample), and the pixels take the rendered values.
    // Calls for distinct rows may run on several threads at once.
    void Write(const uint8_t* rendered, int32_t first, int32_t rows) const;

    // Writes the frame's rows first .. first + rows - 1, packed, into `out`:
    // its pixels, or, for a frame that keeps only its file samples (its
    // pixels dropped: DropPixels), the pixels the readers make of them.
    void Read(uint8_t* out, int32_t first, int32_t rows) const;

    // Frees the pixels of a frame that keeps its file samples, which then
    // stand for them: Read rebuilds them, Write keeps only the samples, and
    // the writers write the samples. A 16-bit frame so holds its file's
    // samples alone. False (and nothing freed) for a frame without samples.
    bool DropPixels();

    // Bytes of one frame row.
    int64_t row_bytes() const { return row_bytes_; }

private:
    Frame* frame_;
    int64_t row_bytes_ = 0;
    int slot_of_[4] = {};
    std::vector<uint16_t> rescaled_;          // frame value -> file sample; empty: no samples kept
    std::vector<uint16_t> to_frame_;          // file sample -> frame value (as PixelSink)
    int from_channel_[4] = {-1, -1, -1, -1};  // frame slot -> file channel, -1: opaque alpha
    bool dropped_ = false;
};

}  // namespace velliq::io
