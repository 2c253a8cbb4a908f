/*
 * Moves rows between a render's packed buffers and a frame that may hold both pixels and its
 * file's own samples. The constructor builds lookup tables between the two value ranges, and Read
 * and Write then work per row range without changing the object itself. An empty rescaled_ means
 * the frame has no samples and rows are plain copies. Once DropPixels has run, the samples are the
 * only data: Read converts them to pixels and Write compares against that same conversion.
 */
#include "imageio/rendered_rows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "imageio/image_io_internal.h"

namespace velliq::io {

RenderedRows::RenderedRows(Frame* frame) : frame_(frame) {
    // Set before the early return below, since frames without samples still copy rows by this
    // size.
    row_bytes_ = int64_t(std::max(frame->width, 0)) * int64_t(FrameBytesPerPixel(frame->depth));
    const Samples& kept = frame->file_samples;
    if (kept.empty()) return;
    const uint64_t pixels = uint64_t(uint32_t(std::max(frame->width, 0))) *
                            uint32_t(std::max(frame->height, 0));
    // Read and Write index without bounds checks and rely on these sizes. The pixels must still be
    // present here, so they can be dropped only after construction.
    if (kept.channels < 1 || kept.channels > 4 || kept.values.size() != pixels * kept.channels ||
        frame->pixels.size() != pixels * FrameBytesPerPixel(frame->depth))
        throw std::invalid_argument("the frame's file samples do not match its pixels");
    for (int c = 0; c < kept.channels; ++c) slot_of_[c] = detail::FrameSlot(kept.channels, c);
    const uint32_t frame_max = FrameMax(frame->depth);
    rescaled_.resize(frame_max + 1);
    for (uint32_t v = 0; v <= frame_max; ++v)
        rescaled_[v] = static_cast<uint16_t>(RescaleSample(v, frame_max, kept.maxval));
    // Indexed by raw file samples, hence an entry for each value from 0 through maxval.
    to_frame_.resize(size_t(kept.maxval) + 1);
    for (uint32_t v = 0; v <= kept.maxval; ++v)
        to_frame_[v] = static_cast<uint16_t>(RescaleSample(v, kept.maxval, frame_max));
    for (int slot = 0; slot < 4; ++slot)
        from_channel_[slot] = detail::FileChannel(kept.channels, slot);
}

// Must not overlap a Read or Write on another thread: both test dropped_ without a lock.
bool RenderedRows::DropPixels() {
    if (rescaled_.empty()) return false;
    // Swapping with an empty temporary releases the memory, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(frame_->pixels);
    dropped_ = true;
    return true;
}

void RenderedRows::Read(uint8_t* out, int32_t first, int32_t rows) const {
    if (rows <= 0) return;
    if (!dropped_) {
        std::memcpy(out, frame_->pixels.data() + int64_t(first) * row_bytes_,
                    size_t(rows) * size_t(row_bytes_));
        return;
    }
    const int channels = frame_->file_samples.channels;
    const size_t width = size_t(frame_->width);
    const uint16_t* samples = frame_->file_samples.values.data() + size_t(first) * width * channels;
    const uint16_t opaque = static_cast<uint16_t>(FrameMax(frame_->depth));
    const size_t count = size_t(rows) * width;
    if (frame_->depth == Depth::k16) {
        for (size_t i = 0; i < count; ++i, samples += channels, out += 8) {
            // Built in a local array and copied, because out is a byte pointer that need not be
            // aligned for uint16_t.
            uint16_t argb[4];
            for (int slot = 0; slot < 4; ++slot)
                argb[slot] = from_channel_[slot] < 0 ? opaque
                                                     : to_frame_[samples[from_channel_[slot]]];
            std::memcpy(out, argb, 8);
        }
    } else {
        for (size_t i = 0; i < count; ++i, samples += channels, out += 4)
            for (int slot = 0; slot < 4; ++slot)
                out[slot] = static_cast<uint8_t>(
                    from_channel_[slot] < 0 ? opaque : to_frame_[samples[from_channel_[slot]]]);
    }
}

// The samples are settled before the pixels are overwritten, because the old pixels are what shows
// whether the render changed a value.
void RenderedRows::Write(const uint8_t* rendered, int32_t first, int32_t rows) const {
    if (rows <= 0) return;
    uint8_t* pixels = dropped_ ? nullptr : frame_->pixels.data() + int64_t(first) * row_bytes_;
    if (!rescaled_.empty()) {
        // As SamplesToWrite: the file's sample where the render returned the
        // value it was given, else the rendered value rescaled.
        const bool is16 = frame_->depth == Depth::k16;
        const int channels = frame_->file_samples.channels;
        const uint32_t frame_max = FrameMax(frame_->depth);
        const size_t width = size_t(frame_->width);
        uint16_t* samples = frame_->file_samples.values.data() + size_t(first) * width * channels;
        const size_t count = size_t(rows) * width;
        const size_t pixel_bytes = is16 ? 8 : 4;
        // i counts pixels and k counts samples: with 3 channels, pixel 2 starts at k = 6.
        for (size_t i = 0, k = 0; i < count; ++i) {
            const uint8_t* given_px = dropped_ ? nullptr : pixels + i * pixel_bytes;
            const uint8_t* got_px = rendered + i * pixel_bytes;
            for (int c = 0; c < channels; ++c, ++k) {
                uint32_t given, got;
                if (is16) {
                    uint16_t b;
                    std::memcpy(&b, got_px + 2 * slot_of_[c], 2);
                    got = b;
                } else {
                    got = got_px[slot_of_[c]];
                }
                if (dropped_) {
                    // The value the reader made of the sample, which the render was given.
                    given = to_frame_[samples[k]];
                } else if (is16) {
                    uint16_t a;
                    std::memcpy(&a, given_px + 2 * slot_of_[c], 2);
                    given = a;
                } else {
                    given = given_px[slot_of_[c]];
                }
                // Many 16-bit samples can share one 8-bit frame value, so rescaling an unchanged
                // value would lose the exact sample. The clamp keeps a 16-bit result above
                // frame_max inside the table.
                if (got != given) samples[k] = rescaled_[std::min(got, frame_max)];
            }
        }
        // With the pixels dropped, pixels is null and there is nothing left to copy into.
        if (dropped_) return;
    }
    if (pixels != rendered) std::memmove(pixels, rendered, size_t(rows) * size_t(row_bytes_));
}

}  // namespace velliq::io
