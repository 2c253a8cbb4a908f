// PNG and TIFF files made and taken apart byte by byte, for tests that need
// what libpng and libtiff will not write (an empty tEXt keyword, a palette
// index past PLTE, old-style JPEG, a rational as given) or a look at what
// a file holds without either library's conversions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velliq::testio {

using Bytes = std::vector<uint8_t>;

#ifdef VELLIQ_IMAGEIO_PNG
// One PNG chunk: length, type, data, CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);
// A PNG of `rows` (each row's samples, without the filter byte), with
// `before` chunks after IHDR (and PLTE when `plte` is not empty) and
// `after` chunks after IDAT.
Bytes PngFile(uint32_t width, uint32_t height, int bit_depth, int color_type,
              const std::vector<Bytes>& rows, const Bytes& before = {}, const Bytes& after = {},
              const Bytes& plte = {});
// The chunks of a PNG file, type and data, in order.
std::vector<std::pair<std::string, Bytes>> PngChunksOf(const Bytes& file);
#endif

// One TIFF directory entry, its values little-endian.
struct IfdEntry {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    Bytes value;
};
IfdEntry Shorts(uint16_t tag, const std::vector<uint16_t>& v);
IfdEntry Longs(uint16_t tag, const std::vector<uint32_t>& v);
IfdEntry Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v);
IfdEntry Ascii(uint16_t tag, const std::string& text);
IfdEntry Undefined(uint16_t tag, const Bytes& bytes);
// The numerator/denominator pairs of a RATIONAL entry.
std::vector<std::pair<uint32_t, uint32_t>> RationalsOf(const IfdEntry& e);

// A one-page classic TIFF (little- or big-endian): `entries`, one strip
// holding `strip` (StripOffsets and StripByteCounts are added), and Exif
// and GPS IFDs when given (their pointer tags are added).
Bytes TiffFile(std::vector<IfdEntry> entries, const Bytes& strip,
               const std::vector<IfdEntry>& exif = {}, const std::vector<IfdEntry>& gps = {},
               bool big_endian = false);

// The first directory of a classic TIFF, and its Exif and GPS IFDs, by tag.
struct ParsedTiff {
    std::map<uint16_t, IfdEntry> main, exif, gps;
};
bool ParseTiff(const Bytes& file, ParsedTiff* out);

}  // namespace velliq::testio
