// A digest of the samples an image file holds, so that a tool can record,
// beside its settings, what it wrote and later tell a file it wrote from one
// whose pixels were changed, cut short or replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io {

// The samples `frame` is written as in `layout` (its format, channels, bit
// depth or MAXVAL), from `samples` where given (WriteOptions::samples), as
// the writers make them: file channel order, top row first, each value in
// the file's range. Folded into `digest`, which starts at kSampleDigestStart.
// A frame read back from such a file gives the same digest through
// FileSampleDigest(frame, frame.layout, &frame.file_samples).
//
// The hash is 64-bit FNV-1a over each sample as two little-endian bytes:
// written here because the Windows build has no zlib or other hashing
// library, and because it only has to tell versions of one output apart
// (no one gains by forging it: whoever can write the output can write
// anything there).
constexpr uint64_t kSampleDigestStart = 14695981039346656037ull;
//
// A large frame is hashed in pieces on up to `threads` threads (0: every
// CPU this process may use), to the same digest as on one.
uint64_t FileSampleDigest(uint64_t digest, const Frame& frame, const FileLayout& layout,
                          const Samples* samples, int threads = 1);

// `count` 8-bit file samples, in file order, folded into `digest` as
// FileSampleDigest folds them: a decoder's rows hashed as they come give
// the digest of the frame it decodes to.
uint64_t DigestSamples8(uint64_t digest, const uint8_t* samples, size_t count);

// One piece of a run of 8-bit samples that DigestSamples8 folds in order,
// hashed before the pieces ahead of it are known, so that a decoder's bands
// can be hashed on the threads that decode them. Three steps, each on any
// thread once the pieces before have given what it needs:
//   Map(samples, count)      needs nothing from the pieces before;
//   MapBytes(start nibble)   needs the low nibble the digest has before this
//                            piece: EndNibble composed over the pieces
//                            before, from the start's low nibble;
//   Hash(start byte)         needs its low byte: EndByte composed likewise
//                            (those pieces through MapBytes);
// then Join, in order, gives the digest after the piece from the one
// before. Joined over all pieces, the same digest as DigestSamples8 over
// the whole run. `samples` must stay in place until Hash returns.
class DigestPiece8 {
public:
    void Map(const uint8_t* samples, size_t count);
    unsigned EndNibble(unsigned start_nibble) const;
    void MapBytes(unsigned start_nibble);
    unsigned EndByte(unsigned start_byte) const;
    void Hash(unsigned start_byte);
    // `digest`'s low byte is the start byte given to Hash.
    uint64_t Join(uint64_t digest) const;

    // Parts of the piece hashed side by side on its thread.
    static constexpr int kParts = 4;

private:
    const uint8_t* samples_ = nullptr;
    size_t at_[kParts + 1] = {};
    uint16_t nibble_ends_[kParts][16] = {};
    uint16_t byte_ends_[kParts][16] = {};
    uint64_t low_[kParts] = {};
    uint64_t hashed_[kParts] = {};
};

}  // namespace velliq::io
