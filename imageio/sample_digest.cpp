#include "imageio/sample_digest.h"

#include <cstring>

#include "imageio/float_frame.h"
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
        case FileLayout::Format::TIFF: return layout.file_bits >= 16 ? 65535u : 255u;
        case FileLayout::Format::JPEG:
        case FileLayout::Format::WEBP: return 255u;
        default:
            return layout.pam_maxval != 0  ? layout.pam_maxval
                   : layout.file_bits == 8 ? 255u
                                           : 32768u;
    }
}

}  // namespace

uint64_t FileSampleDigest(uint64_t h, const Frame& given, const FileLayout& given_layout,
                          const Samples* samples) {
    const FileLayout layout = detail::WritableLayout(given_layout);
    Frame scratch;
    const Frame& frame = detail::FrameForLayout(given, layout, samples, &scratch);
    if (&frame != &given) samples = nullptr;
    if (frame.depth == Depth::kFloat) {
        // The bits each sample is stored as: a half or a float.
        const int channels = layout.format == FileLayout::Format::PFM
                                 ? (layout.channels <= 2 ? 1 : 3)
                                 : layout.channels;
        const bool half = layout.format != FileLayout::Format::PFM && layout.file_bits == 16;
        const size_t pixels = size_t(uint32_t(frame.width)) * size_t(uint32_t(frame.height));
        if (frame.pixels.size() < pixels * 16 || channels < 1 || channels > 4) return h ^ 1;
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < channels; ++c) {
                float v;
                std::memcpy(
                    &v, frame.pixels.data() + i * 16 + 4 * size_t(detail::FrameSlot(channels, c)),
                    4);
                uint32_t bits;
                if (half) {
                    bits = FloatToHalf(v);
                } else {
                    std::memcpy(&bits, &v, 4);
                }
                for (int b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211ull;
            }
        return h;
    }
    const int channels = FileChannels(layout);
    const size_t pixels = size_t(uint32_t(frame.width)) * size_t(uint32_t(frame.height));
    // A frame that dropped its pixels is read from its samples alone.
    const bool samples_alone = samples != nullptr && samples->channels >= 1 &&
                               samples->values.size() == pixels * size_t(samples->channels);
    if ((frame.pixels.size() < pixels * FrameBytesPerPixel(frame.depth) && !samples_alone) ||
        channels < 1 || channels > 4)
        return h ^ 1;  // nothing that a well-formed frame could give
    const bool kept = samples != nullptr && !samples->empty();
    if (!kept && frame.depth == Depth::k8 && FileMax(layout) == 255u) {
        // An 8-bit file of an 8-bit frame: the high byte of every sample is 0,
        // so its step, h * prime, folds into the low byte's as one multiply by
        // prime squared. The same digest as the loop below, at twice its pace
        // on a chain of multiplies that cannot be split.
        constexpr uint64_t kPrime = 1099511628211ull, kPrime2 = kPrime * kPrime;
        const uint8_t* px = frame.pixels.data();
        static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
        const int* slots = kSlots[channels];
        if (channels == 3) {
            for (size_t i = 0; i < pixels; ++i, px += 4) {
                h = (h ^ px[1]) * kPrime2;
                h = (h ^ px[2]) * kPrime2;
                h = (h ^ px[3]) * kPrime2;
            }
        } else {
            for (size_t i = 0; i < pixels; ++i, px += 4)
                for (int c = 0; c < channels; ++c) h = (h ^ px[slots[c]]) * kPrime2;
        }
        return h;
    }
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

uint64_t DigestSamples8(uint64_t h, const uint8_t* samples, size_t count) {
    // Each sample's high byte is 0: its two steps are one multiply by the
    // prime squared, as in FileSampleDigest.
    constexpr uint64_t kPrime2 = 1099511628211ull * 1099511628211ull;
    for (size_t i = 0; i < count; ++i) h = (h ^ samples[i]) * kPrime2;
    return h;
}

}  // namespace velliq::io
