// An independent writer and reader for each file format the image library
// handles: PAM, PPM and PGM by a few lines here, PNG and TIFF through
// libpng's and libtiff's own low-level calls. The library's reader and writer
// are each checked against these, not only against each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_files.h"

#ifdef VELLIQ_IMAGEIO_PNG
#include <png.h>
#endif
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>
#endif

namespace velliq::testio {

// PAM (P7). `header_extra` goes right after the magic line.
void WriteRawPam(const std::string& path, const Raw& raw, const std::string& header_extra = "",
                 const std::string& tupltype = "");

// PGM (P5) for one channel, PPM (P6) for three, with a comment line.
void WriteRawPnm(const std::string& path, const Raw& raw);

struct PamInfo {
    Raw raw;
    std::string tupltype;
    std::string magic;  // "P7", "P6" or "P5"
};

// Parses a P7 file as written by any Netpbm-style writer, or a P5/P6 file
// (comments are skipped in both).
bool ReadRawPam(const std::string& path, PamInfo* out);

#ifdef VELLIQ_IMAGEIO_PNG
struct PngShape {
    int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    bool interlace = false;
    std::vector<png_color> palette;
    std::vector<png_byte> trns_alpha;  // palette alpha
    int trns_gray = -1;                // gray tRNS value
};

// Writes rows already packed as PNG expects (big-endian 16-bit, packed low depths).
bool WritePngRows(const std::string& path, uint32_t w, uint32_t h, const PngShape& shape,
                  std::vector<std::vector<png_byte>>* rows);
int PngColorType(int channels);
bool WriteRawPng(const std::string& path, const Raw& raw, bool interlace = false);

struct PngInfo {
    Raw raw;
    int color_type = -1;
    int bit_depth = 0;
};

// Reads an 8/16-bit non-palette PNG without any transformation.
bool ReadRawPng(const std::string& path, PngInfo* out);
#endif  // VELLIQ_IMAGEIO_PNG

#ifdef VELLIQ_IMAGEIO_TIFF
struct TiffShape {
    uint16_t compression = COMPRESSION_NONE;
    bool planar = false;
    uint16_t predictor = PREDICTOR_NONE;
    uint32_t tile = 0;  // tile side; 0 writes strips
    uint32_t rows_per_strip = 3;
    uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA;
    bool big_endian = false;
};

bool WriteRawTiff(const std::string& path, const Raw& raw, const TiffShape& shape);

struct TiffInfo {
    Raw raw;
    uint16_t compression = 0, planar = 0, predictor = 0, photometric = 0, bps = 0, alpha_kind = 0;
    int directories = 0;
};

// Reads a strip-organised 8/16-bit TIFF as stored (its first page).
bool ReadRawTiff(const std::string& path, TiffInfo* out);

bool CodecAvailable(uint16_t c);
#endif  // VELLIQ_IMAGEIO_TIFF

// Writes `raw` with the independent writer of `format`.
bool WriteForeign(Format format, const std::string& path, const Raw& raw);
// Reads `path` with the independent reader of `format`.
bool ReadForeign(Format format, const std::string& path, Raw* raw);

}  // namespace velliq::testio
