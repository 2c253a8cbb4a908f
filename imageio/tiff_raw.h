// TIFF directory entries read and written byte by byte, beside libtiff. Not
// part of the API.
//
// Two things libtiff cannot do for us are done here, on the file itself:
//  - Rationals exactly as stored. libtiff hands RATIONAL values over as
//    float and writes them back through its own fraction search, so 364/5
//    comes back as 4771021/65536. They are read from the directory's bytes,
//    and after libtiff has written a file, the values it wrote for those
//    tags are overwritten in place with the original numerator and
//    denominator (same tag, type and count: nothing moves).
//  - The Exif and GPS IFDs copied entry by entry, whatever their tags and
//    types. libtiff's custom-directory interface converts their rationals
//    through floating point too, knows only the tags of its own tables, and
//    writes a sub-directory only by going back to a directory already
//    written. Here the entries are read with their types and values, and
//    appended after the image as a new directory that the page's
//    ExifIFD/GPSInfo tag (written by libtiff with a placeholder offset) is
//    then pointed at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// Reads, from the directory at `dir_offset`, the rationals Metadata keeps
// exactly (resolution, position, white point, primaries) and the entries of
// the Exif and GPS IFDs it points to. What cannot be kept is said in
// `*notes`. The file position is left anywhere: libtiff seeks before every
// read.
// `*tags` gets the tags of the directory, in file order.
void ReadRawTiffMetadata(FILE* f, uint64_t dir_offset, uint64_t exif_offset, uint64_t gps_offset,
                         Metadata* m, std::vector<std::string>* notes, std::vector<uint16_t>* tags);

// After libtiff has written and closed the file: for page i (the i-th
// directory of the chain), writes `pages[i]`'s exact rationals over
// libtiff's and appends its Exif and GPS IFDs. "" or the reason it failed.
std::string FinishRawTiffMetadata(FILE* f, const std::vector<const Metadata*>& pages);

// Whether a write has anything for FinishRawTiffMetadata to do.
bool NeedsRawTiffMetadata(const Metadata& m);

}  // namespace velliq::io::detail
