// Image file reading and writing for Velliq's command-line tools.
//
// The effect works on frames in host pixel order: alpha, red, green, blue,
// either 8 bits per channel (0..255) or 16 bits per channel with the host's
// 16-bit range 0..32768 (not 0..65535). Image files store red, green, blue,
// alpha. This library converts between the two at the file boundary and
// nowhere else.
//
// Formats:
//   PNG  (libpng)  8/16-bit gray, gray+alpha, RGB, RGBA, palette (+tRNS);
//                  bit depths 1/2/4 are expanded to 8 on reading.
//   PAM  (Netpbm P7) DEPTH 1..4, MAXVAL 1..65535. P5 (PGM) and P6 (PPM) are
//                  also read; they are written back as P7.
//   TIFF (libtiff) 8/16-bit unsigned gray, gray+alpha, RGB, RGBA, contiguous
//                  or planar, strips or tiles, any compression libtiff decodes.
//                  Only the first image of a multi-page file is read.
//
// Value conversion (every format, both directions) rounds to nearest:
//     to = (from * to_max + from_max / 2) / from_max
// so a 16-bit file sample v (0..65535) becomes (v * 32768 + 32767) / 65535 in
// the frame, and a frame value f (0..32768) is written as
// (f * 65535 + 16384) / 32768. Every frame value 0..32768 survives a trip to a
// 16-bit file and back unchanged. 8-bit files and PAM files with MAXVAL 255
// map to 8-bit frames exactly; PAM MAXVAL 32768 maps to 16-bit frames exactly.
// Frame depth follows the file: 8-bit PNG/TIFF and PAM MAXVAL <= 255 give an
// 8-bit frame (MAXVAL below 255 is scaled up to 0..255); 16-bit PNG/TIFF and
// PAM MAXVAL 256..65535 give a 16-bit frame.
//
// Channels: a file without alpha reads as opaque (alpha = maximum). Gray reads
// as r = g = b. Gray files are written from the frame's red channel (for a
// frame read from a gray file r = g = b, so nothing is lost); files without
// alpha drop the frame's alpha. TIFF extra samples (associated or unassociated
// alpha) are passed through unchanged: no premultiplying or dividing.
// Colour-management data (PNG gAMA/iCCP, TIFF ICC profiles) and TIFF
// orientation are ignored and not written back.
//
// Errors: every function returns "" on success, otherwise a one-line message
// naming the file and what is wrong. Nothing is ever half-written: WriteImage
// writes a temporary file beside the target and renames it into place only
// after every write, flush and close succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velliq::io {

enum class Depth { k8, k16 };

// Maximum channel value of a frame of the given depth: 255 or 32768.
constexpr uint32_t FrameMax(Depth d) { return d == Depth::k8 ? 255u : 32768u; }
// Bytes per frame pixel: 4 (8-bit ARGB) or 8 (16-bit ARGB).
constexpr size_t FrameBytesPerPixel(Depth d) { return d == Depth::k8 ? 4u : 8u; }

// How a file was stored, kept so an output is written like its input. A tool
// converting between formats may just change `format`: fields belonging to
// other formats are ignored, and the defaults below are used when the values
// came from a different format.
struct FileLayout {
  enum class Format { PNG, PAM, TIFF };
  Format format = Format::PNG;
  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA. Palette PNGs read as 3 (or 4 with
  // tRNS) and are written back as RGB/RGBA. Gray PNGs with tRNS read as 2.
  int channels = 4;
  // Bits per file sample: 8 or 16 (PNG, TIFF). For PAM it is informative
  // (8 when MAXVAL <= 255) and only used when pam_maxval is 0.
  int file_bits = 8;
  // PAM: MAXVAL of the file, 1..65535. 0 means "choose from the frame":
  // 255 when file_bits is 8, otherwise 32768 (the frame's own range, lossless).
  uint32_t pam_maxval = 0;
  // PAM: TUPLTYPE. Empty or a standard name (GRAYSCALE, GRAYSCALE_ALPHA, RGB,
  // RGB_ALPHA, BLACKANDWHITE...) writes the standard name for `channels`;
  // any other name is written as it is.
  std::string pam_tupltype;
  // TIFF: PLANARCONFIG_SEPARATE (one plane per channel) when true.
  bool tiff_planar = false;
  // TIFF: a libtiff COMPRESSION_* value (1 none, 5 LZW, 8 Adobe Deflate,
  // 32773 PackBits, 32946 Deflate, ...). It must be one libtiff can encode.
  uint16_t tiff_compression = 1;
  // TIFF: PREDICTOR_* (1 none, 2 horizontal). Written only with LZW/Deflate.
  uint16_t tiff_predictor = 1;
  // TIFF: EXTRASAMPLE_* kind of the alpha channel (1 associated,
  // 2 unassociated, 0 unspecified). Written as given for 2- and 4-channel.
  uint16_t tiff_alpha = 2;
};

// A frame in host pixel order.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  Depth depth = Depth::k8;
  // Row-major, top row first, no padding: width*height*4 bytes (8-bit, bytes
  // A,R,G,B) or width*height*8 bytes (16-bit, native-endian uint16 A,R,G,B).
  std::vector<uint8_t> pixels;
  // Layout of the file the frame was read from.
  FileLayout layout;
};

// Refusals applied from a file's header, before any pixel memory is allocated.
struct ReadLimits {
  // Largest frame accepted: width * height * FrameBytesPerPixel(depth).
  uint64_t max_frame_bytes = uint64_t{1} << 30;  // 1 GiB
  // Largest width and largest height accepted.
  uint32_t max_dimension = 1000000;
};

// Reads the image at `path` into `*out`. The format is taken from the file's
// signature, not its name. On failure `*out` is left unchanged.
std::string ReadImage(const std::string& path, Frame* out,
                      const ReadLimits& limits = ReadLimits());

// Writes `frame` to `path` in `layout` (layout.format decides the format, not
// the file name). Frame values above FrameMax(depth) are written as the
// maximum. The target is replaced atomically; on failure an existing target
// is left as it was and no temporary file remains.
std::string WriteImage(const std::string& path, const Frame& frame,
                       const FileLayout& layout);

// .png, .pam, .tif, .tiff (any letter case); nullopt for anything else.
std::optional<FileLayout::Format> FormatFromExtension(const std::string& path);

// Whether this build can read and write PNG / TIFF (PAM always works).
bool PngSupported();
bool TiffSupported();

// The rounding conversion described above, for one sample value.
constexpr uint32_t RescaleSample(uint32_t v, uint32_t from_max, uint32_t to_max) {
  return from_max == to_max
             ? v
             : static_cast<uint32_t>((uint64_t{v} * to_max + from_max / 2) / from_max);
}

}  // namespace velliq::io
