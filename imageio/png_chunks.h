// The chunks of a PNG as libpng is given them, with the file's metadata
// bounded. Not part of the API.
//
// libpng allocates a stored chunk (text, profile, Exif) at the length the
// file declares and inflates compressed text up to a per-chunk limit, with
// no limit over the whole file. The filter here stands between the file and
// libpng: every metadata chunk is read as its bytes arrive (never allocated
// at its word), compressed text and profiles are inflated once to learn
// their size, and chunks past ReadLimits::max_metadata_bytes (or past
// kMaxTextChunks text chunks) are left out with a note. Text chunks are
// skipped unread when the reader is told no text is wanted.
//
// The colour chunks (gAMA, sRGB, cHRM, iCCP) are read here and not passed
// on: libpng merges them into one colour space, so a broken profile made it
// drop the gAMA beside it, and an sRGB chunk made it report a cHRM the file
// did not hold. Here each is kept as the file stored it; a profile that is
// not one is dropped alone, with a note.
#pragma once

#ifdef VELLIQ_IMAGEIO_PNG

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// Text chunks kept at most (libpng's text table grows by eight entries at a
// time, so far more would take quadratic time).
constexpr size_t kMaxTextChunks = 10000;

class PngChunkFilter {
public:
    // `f` stands just after the IHDR chunk; `gray` tells the colour space a
    // profile must describe.
    PngChunkFilter(FILE* f, const ReadLimits& limits, bool gray);

    // Serves up to `n` bytes of the kept chunks; fewer only at the end of the
    // file (or on a read error: ferror(f) tells).
    size_t Read(uint8_t* out, size_t n);

    // Puts the colour chunks read into `*m`.
    void TakeColour(Metadata* m) const;

    // What was left out, one line; "" when nothing was.
    std::string Note() const;

private:
    bool Next();
    bool ReadPiece(uint64_t length, std::vector<uint8_t>* data);
    void Skip(uint64_t length);
    bool KeepColour(const char* type, const std::vector<uint8_t>& data);

    FILE* f_;
    uint64_t budget_;
    bool want_text_;
    bool gray_;
    std::vector<uint8_t> buffer_;  // the chunk being served, header included
    size_t pos_ = 0;
    uint64_t passthrough_ = 0;  // bytes served straight from the file
    bool rest_as_is_ = false;   // past IEND, or past damage libpng reports
    bool seen_image_data_ = false;
    uint64_t used_ = 0;
    size_t texts_ = 0;
    size_t over_limit_ = 0;
    size_t over_count_ = 0;
    std::string bad_profile_;
    Metadata colour_;
    bool has_gamma_ = false, has_srgb_ = false, has_chrm_ = false, has_icc_ = false;
};

// Bytes of image data (IDAT) the file holds, counting only what lies inside
// it; `f` stands after the IHDR chunk and is put back there.
uint64_t PngImageDataBytes(FILE* f);

// Whether `profile` is an ICC profile libpng would take for an image of the
// given colour; "" or why not.
std::string IccProfileProblem(const std::vector<uint8_t>& profile, bool gray);

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_PNG
