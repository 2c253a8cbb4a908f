// The PNG image data (IDAT) written on many threads. Not part of the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// The deflate coders the pieces can be compressed with.
enum class DeflateCoder {
    kAuto,  // the one this build prefers (ISA-L when built in, else zlib)
    kZlib,
    kIsal,
};

// Whether this build has ISA-L's igzip.
bool IsalBuiltIn();

// The compression level used when none is given.
constexpr int kDefaultCompressionLevel = 2;

struct IdatOptions {
    // 0 stores the data uncompressed; 1 (fastest) to 9 (smallest).
    int level = kDefaultCompressionLevel;
    // Threads to deflate on, the calling one included; 0: every usable CPU.
    int threads = 0;
    DeflateCoder coder = DeflateCoder::kAuto;
    // Asked on the calling thread between pieces: true stops the write.
    std::function<bool()> cancel;
};

// Fills `out` with row `y` of the image as the PNG holds it before
// filtering (row_bytes bytes, big-endian 16-bit samples). Called from
// several threads at once, for distinct rows.
using RowMaker = std::function<void(size_t y, uint8_t* out)>;

// Writes the IDAT chunks of an image of `height` rows of `row_bytes` bytes,
// `pixel_bytes` bytes a pixel (the filters' unit), to `file`. The rows are
// filtered (a filter chosen per row), cut into pieces of whole rows, each
// piece deflated on its own thread and ended on a byte boundary (a sync
// flush), and the pieces written in order as one zlib stream whose Adler-32
// is combined from the pieces'. Returns "" or the reason; the message is
// kCancelled when `options.cancel` stopped it. Nothing is written after a
// failure, but what was written before stays (the caller removes the file).
std::string WriteIdatParallel(FILE* file, size_t height, size_t row_bytes, size_t pixel_bytes,
                              const RowMaker& make_row, const IdatOptions& options);

// The row maker for `frame` written as a `channels`-channel PNG of `bits`
// bits, from `samples` when they are given (WriteOptions::samples). It
// refers to the frame and the samples, which must outlive it.
RowMaker PngRowMaker(const Frame& frame, int channels, int bits, const Samples* samples);

// Test hooks: the piece (0-based) that fails as if its memory were refused,
// or as if its chunk could not be written; -1 (the default) for none.
void SetIdatFaultsForTesting(int refuse_piece, int fail_write_piece);

}  // namespace velliq::io::detail
