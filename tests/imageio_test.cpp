// Tests of the image file library used by the command-line tools.
//
// Files are made and checked with libpng / libtiff directly (or, for PAM, by
// a few lines here), so the library's reader and writer are each checked
// against an independent implementation, not only against each other.
// Expected values are computed from the conversion rule with floating point
// rounding, independent of the library's integer arithmetic.
#include "tools/imageio/image_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#ifdef VELLIQ_IMAGEIO_PNG
#include <png.h>

#include <csetjmp>
#endif
#ifdef VELLIQ_IMAGEIO_TIFF
#include <tiffio.h>
#endif
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using velliq::io::Depth;
using velliq::io::FileLayout;
using velliq::io::Frame;
using velliq::io::FrameMax;
using Format = velliq::io::FileLayout::Format;

namespace {

// ---------------------------------------------------------------------------
// Helpers: files, frames, and expected values.

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("velliq-imageio-" + std::to_string(rd()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
#ifndef _WIN32
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
#endif
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }
  // Names of everything in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Rounded rescale computed in floating point.
uint32_t Scale(uint32_t v, uint32_t from_max, uint32_t to_max) {
  return static_cast<uint32_t>(std::lround(static_cast<double>(v) * to_max / from_max));
}

// Reads and writes frame channel values regardless of depth. Slot 0..3 = A,R,G,B.
uint32_t Px(const Frame& f, size_t index, int slot) {
  if (f.depth == Depth::k8) return f.pixels[index * 4 + slot];
  uint16_t v;
  std::memcpy(&v, &f.pixels[index * 8 + slot * 2], 2);
  return v;
}
void SetPx(Frame* f, size_t index, int slot, uint32_t v) {
  if (f->depth == Depth::k8) {
    f->pixels[index * 4 + slot] = static_cast<uint8_t>(v);
  } else {
    const uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(&f->pixels[index * 8 + slot * 2], &s, 2);
  }
}

Frame MakeFrame(int32_t w, int32_t h, Depth depth) {
  Frame f;
  f.width = w;
  f.height = h;
  f.depth = depth;
  f.pixels.assign(size_t(w) * h * velliq::io::FrameBytesPerPixel(depth), 0);
  return f;
}

Frame RandomFrame(int32_t w, int32_t h, Depth depth, uint32_t seed) {
  Frame f = MakeFrame(w, h, depth);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, FrameMax(depth));
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int s = 0; s < 4; ++s) SetPx(&f, i, s, dist(rng));
  return f;
}

// What a frame looks like after a trip through a file with `channels`
// channels: gray keeps red, no-alpha files come back opaque.
Frame AfterChannels(const Frame& in, int channels) {
  Frame out = in;
  for (size_t i = 0; i < size_t(in.width) * in.height; ++i) {
    if (channels <= 2) {
      SetPx(&out, i, 2, Px(in, i, 1));
      SetPx(&out, i, 3, Px(in, i, 1));
    }
    if (channels == 1 || channels == 3) SetPx(&out, i, 0, FrameMax(in.depth));
  }
  return out;
}

// First pixel at which two frames differ, described; "" when equal.
std::string FrameDiff(const Frame& a, const Frame& b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth)
    return "size/depth differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) +
           " vs " + std::to_string(b.width) + "x" + std::to_string(b.height);
  if (a.pixels.size() != b.pixels.size()) return "pixel buffers differ in size";
  for (size_t i = 0; i < size_t(a.width) * a.height; ++i)
    for (int s = 0; s < 4; ++s)
      if (Px(a, i, s) != Px(b, i, s))
        return "pixel " + std::to_string(i) + " slot " + std::to_string(s) + ": " +
               std::to_string(Px(a, i, s)) + " vs " + std::to_string(Px(b, i, s));
  return "";
}

// File samples in file order (gray[,alpha] or R,G,B[,A]), interleaved.
struct Raw {
  uint32_t width = 0, height = 0;
  int channels = 0;
  uint32_t maxval = 255;
  std::vector<uint32_t> samples;
  uint32_t& at(size_t i, int c) { return samples[i * channels + c]; }
  uint32_t at(size_t i, int c) const { return samples[i * channels + c]; }
};

Raw RandomRaw(uint32_t w, uint32_t h, int channels, uint32_t maxval, uint32_t seed) {
  Raw r{w, h, channels, maxval, {}};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> dist(0, maxval);
  r.samples.resize(size_t(w) * h * channels);
  for (auto& s : r.samples) s = dist(rng);
  return r;
}

// The frame a reader must produce from `raw`.
Frame FrameFromRaw(const Raw& raw) {
  const Depth depth = raw.maxval <= 255 ? Depth::k8 : Depth::k16;
  const uint32_t fmax = FrameMax(depth);
  Frame f = MakeFrame(int32_t(raw.width), int32_t(raw.height), depth);
  for (size_t i = 0; i < size_t(raw.width) * raw.height; ++i) {
    auto v = [&](int c) { return Scale(raw.at(i, c), raw.maxval, fmax); };
    if (raw.channels <= 2) {
      SetPx(&f, i, 1, v(0));
      SetPx(&f, i, 2, v(0));
      SetPx(&f, i, 3, v(0));
      SetPx(&f, i, 0, raw.channels == 2 ? v(1) : fmax);
    } else {
      SetPx(&f, i, 1, v(0));
      SetPx(&f, i, 2, v(1));
      SetPx(&f, i, 3, v(2));
      SetPx(&f, i, 0, raw.channels == 4 ? v(3) : fmax);
    }
  }
  return f;
}

// The samples a writer must store for `frame` in a `channels`/`maxval` file.
Raw RawFromFrame(const Frame& f, int channels, uint32_t maxval) {
  Raw r{uint32_t(f.width), uint32_t(f.height), channels, maxval, {}};
  r.samples.resize(size_t(f.width) * f.height * channels);
  const uint32_t fmax = FrameMax(f.depth);
  static const int kSlots[5][4] = {{}, {1}, {1, 0}, {1, 2, 3}, {1, 2, 3, 0}};
  for (size_t i = 0; i < size_t(f.width) * f.height; ++i)
    for (int c = 0; c < channels; ++c)
      r.at(i, c) = Scale(std::min(Px(f, i, kSlots[channels][c]), fmax), fmax, maxval);
  return r;
}

std::string RawDiff(const Raw& a, const Raw& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels)
    return "shape differs: " + std::to_string(a.width) + "x" + std::to_string(a.height) + "x" +
           std::to_string(a.channels) + " vs " + std::to_string(b.width) + "x" +
           std::to_string(b.height) + "x" + std::to_string(b.channels);
  for (size_t i = 0; i < a.samples.size(); ++i)
    if (a.samples[i] != b.samples[i])
      return "sample " + std::to_string(i) + ": " + std::to_string(a.samples[i]) + " vs " +
             std::to_string(b.samples[i]);
  return "";
}

bool OneLine(const std::string& s) { return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos; }

const char* FormatName(Format f) {
  return f == Format::PNG ? "PNG" : f == Format::PAM ? "PAM" : "TIFF";
}

bool Supported(Format f) {
  return f == Format::PAM || (f == Format::PNG && velliq::io::PngSupported()) ||
         (f == Format::TIFF && velliq::io::TiffSupported());
}

const char* Extension(Format f) { return f == Format::PNG ? ".png" : f == Format::PAM ? ".pam" : ".tif"; }

FileLayout LayoutOf(Format format, int channels, int bits) {
  FileLayout l;
  l.format = format;
  l.channels = channels;
  l.file_bits = bits;
  if (format == Format::PAM) l.pam_maxval = bits == 8 ? 255 : 32768;
  return l;
}

// ---------------------------------------------------------------------------
// Independent PAM writer/reader.

void WriteRawPam(const std::string& path, const Raw& raw, const std::string& header_extra = "",
                 const std::string& tupltype = "") {
  std::string head = "P7\n" + header_extra + "WIDTH " + std::to_string(raw.width) + "\nHEIGHT " +
                     std::to_string(raw.height) + "\nDEPTH " + std::to_string(raw.channels) +
                     "\nMAXVAL " + std::to_string(raw.maxval) + "\n";
  if (!tupltype.empty()) head += "TUPLTYPE " + tupltype + "\n";
  head += "ENDHDR\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  for (uint32_t s : raw.samples) {
    if (raw.maxval > 255) bytes.push_back(uint8_t(s >> 8));
    bytes.push_back(uint8_t(s));
  }
  Spit(path, bytes);
}

struct PamInfo {
  Raw raw;
  std::string tupltype;
};

// Parses a P7 file as written by any Netpbm-style writer (no comments needed).
bool ReadRawPam(const std::string& path, PamInfo* out) {
  const std::vector<uint8_t> bytes = Slurp(path);
  size_t pos = 0;
  auto line = [&](std::string* l) {
    l->clear();
    while (pos < bytes.size() && bytes[pos] != '\n') l->push_back(char(bytes[pos++]));
    if (pos >= bytes.size()) return false;
    ++pos;
    return true;
  };
  std::string l;
  if (!line(&l) || l != "P7") return false;
  Raw& r = out->raw;
  while (line(&l) && l != "ENDHDR") {
    const size_t sp = l.find(' ');
    const std::string key = l.substr(0, sp), value = sp == std::string::npos ? "" : l.substr(sp + 1);
    if (key == "WIDTH") r.width = uint32_t(std::stoul(value));
    if (key == "HEIGHT") r.height = uint32_t(std::stoul(value));
    if (key == "DEPTH") r.channels = std::stoi(value);
    if (key == "MAXVAL") r.maxval = uint32_t(std::stoul(value));
    if (key == "TUPLTYPE") out->tupltype = value;
  }
  const size_t bytes_per = r.maxval > 255 ? 2 : 1;
  const size_t n = size_t(r.width) * r.height * r.channels;
  if (bytes.size() - pos != n * bytes_per) return false;
  r.samples.resize(n);
  for (size_t i = 0; i < n; ++i)
    r.samples[i] = bytes_per == 2 ? (uint32_t(bytes[pos + 2 * i]) << 8) | bytes[pos + 2 * i + 1]
                                  : bytes[pos + i];
  return true;
}

// ---------------------------------------------------------------------------
// Independent PNG writer/reader (libpng, low-level API).

#ifdef VELLIQ_IMAGEIO_PNG
struct PngShape {
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trns_alpha;  // palette alpha
  int trns_gray = -1;                // gray tRNS value
};

// libpng longjmps here on error; the function keeps no locals that change
// after setjmp, so nothing is clobbered.
bool WritePngBody(png_structp png, png_infop info, FILE* f, uint32_t w, uint32_t h,
                  const PngShape& shape, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, shape.bit_depth, shape.color_type,
               shape.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!shape.palette.empty()) png_set_PLTE(png, info, shape.palette.data(), int(shape.palette.size()));
  if (!shape.trns_alpha.empty())
    png_set_tRNS(png, info, shape.trns_alpha.data(), int(shape.trns_alpha.size()), nullptr);
  if (shape.trns_gray >= 0) {
    png_color_16 c{};
    c.gray = png_uint_16(shape.trns_gray);
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Writes rows already packed as PNG expects (big-endian 16-bit, packed low depths).
bool WritePngRows(const std::string& path, uint32_t w, uint32_t h, const PngShape& shape,
                  std::vector<std::vector<png_byte>>* rows) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> ptrs;
  for (auto& r : *rows) ptrs.push_back(r.data());
  const bool ok = WritePngBody(png, info, f, w, h, shape, ptrs.data());
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 && ok;
}

int PngColorType(int channels) {
  static const int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  return kTypes[channels];
}

bool WriteRawPng(const std::string& path, const Raw& raw, bool interlace = false) {
  PngShape shape;
  shape.color_type = PngColorType(raw.channels);
  shape.bit_depth = raw.maxval == 65535 ? 16 : 8;
  shape.interlace = interlace;
  std::vector<std::vector<png_byte>> rows(raw.height);
  for (uint32_t y = 0; y < raw.height; ++y)
    for (uint32_t x = 0; x < raw.width; ++x)
      for (int c = 0; c < raw.channels; ++c) {
        const uint32_t v = raw.at(size_t(y) * raw.width + x, c);
        if (shape.bit_depth == 16) rows[y].push_back(png_byte(v >> 8));
        rows[y].push_back(png_byte(v));
      }
  return WritePngRows(path, raw.width, raw.height, shape, &rows);
}

struct PngInfo {
  Raw raw;
  int color_type = -1;
  int bit_depth = 0;
};

bool ReadPngBody(png_structp png, png_infop info, FILE* f, PngInfo* out,
                 std::vector<std::vector<png_byte>>* rows, std::vector<png_bytep>* ptrs) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  out->color_type = png_get_color_type(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  Raw& r = out->raw;
  r.width = png_get_image_width(png, info);
  r.height = png_get_image_height(png, info);
  r.channels = png_get_channels(png, info);
  r.maxval = out->bit_depth == 16 ? 65535 : 255;
  rows->assign(r.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
  for (auto& row : *rows) ptrs->push_back(row.data());
  png_read_image(png, ptrs->data());
  png_read_end(png, nullptr);
  return true;
}

// Reads an 8/16-bit non-palette PNG without any transformation.
bool ReadRawPng(const std::string& path, PngInfo* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::vector<png_byte>> rows;
  std::vector<png_bytep> ptrs;
  const bool ok = ReadPngBody(png, info, f, out, &rows, &ptrs);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  if (!ok || out->bit_depth < 8 || out->color_type == PNG_COLOR_TYPE_PALETTE) return false;
  Raw& r = out->raw;
  r.samples.clear();
  for (const auto& row : rows)
    for (size_t i = 0; i < size_t(r.width) * r.channels; ++i)
      r.samples.push_back(out->bit_depth == 16 ? (uint32_t(row[2 * i]) << 8) | row[2 * i + 1] : row[i]);
  return true;
}
#endif  // VELLIQ_IMAGEIO_PNG

// ---------------------------------------------------------------------------
// Independent TIFF writer/reader (libtiff).

#ifdef VELLIQ_IMAGEIO_TIFF
struct TiffShape {
  uint16_t compression = COMPRESSION_NONE;
  bool planar = false;
  uint16_t predictor = PREDICTOR_NONE;
  uint32_t tile = 0;           // tile side; 0 writes strips
  uint32_t rows_per_strip = 3;
  uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA;
  bool big_endian = false;
};

[[maybe_unused]] int QuietTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool WriteRawTiff(const std::string& path, const Raw& raw, const TiffShape& shape) {
  const char* mode = shape.big_endian ? "wb" : "wl";
#if TIFFLIB_VERSION >= 20221213
  // libtiff warns about the legacy Deflate code, which is tested on purpose.
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetWarningHandlerExtR(opts, QuietTiffWarning, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
#else
  TIFF* tif = TIFFOpen(path.c_str(), mode);
#endif
  if (!tif) return false;
  const uint16_t bps = raw.maxval == 65535 ? 16 : 8;
  const int spp = raw.channels;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, raw.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, raw.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, shape.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, shape.compression);
  if (shape.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, shape.predictor);
  if (spp == 2 || spp == 4) {
    uint16_t kind = shape.alpha_kind;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  const int planes = shape.planar ? spp : 1;
  const int per = shape.planar ? 1 : spp;
  const size_t sb = bps / 8;
  auto put = [&](uint8_t* p, uint32_t v) {
    if (bps == 8) {
      *p = uint8_t(v);
    } else {
      const uint16_t s = uint16_t(v);
      std::memcpy(p, &s, 2);
    }
  };
  bool ok = true;
  if (shape.tile) {
    const uint32_t t = shape.tile;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, t);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, t);
    std::vector<uint8_t> buf(size_t(t) * t * per * sb);
    for (int plane = 0; plane < planes; ++plane)
      for (uint32_t ty = 0; ty < raw.height; ty += t)
        for (uint32_t tx = 0; tx < raw.width; tx += t) {
          std::fill(buf.begin(), buf.end(), 0xA5);  // padding the reader must ignore
          for (uint32_t y = ty; y < std::min(ty + t, raw.height); ++y)
            for (uint32_t x = tx; x < std::min(tx + t, raw.width); ++x)
              for (int c = 0; c < per; ++c)
                put(&buf[((size_t(y - ty) * t + (x - tx)) * per + c) * sb],
                    raw.at(size_t(y) * raw.width + x, shape.planar ? plane : c));
          ok = ok && TIFFWriteTile(tif, buf.data(), tx, ty, 0, uint16_t(plane)) >= 0;
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, shape.rows_per_strip);
    std::vector<uint8_t> row(size_t(raw.width) * per * sb);
    for (int plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < raw.height; ++y) {
        for (uint32_t x = 0; x < raw.width; ++x)
          for (int c = 0; c < per; ++c)
            put(&row[(size_t(x) * per + c) * sb], raw.at(size_t(y) * raw.width + x, shape.planar ? plane : c));
        ok = ok && TIFFWriteScanline(tif, row.data(), y, uint16_t(plane)) >= 0;
      }
  }
  TIFFClose(tif);
  return ok;
}

struct TiffInfo {
  Raw raw;
  uint16_t compression = 0, planar = 0, predictor = 0, photometric = 0, bps = 0, alpha_kind = 0;
  int directories = 0;
};

// Reads a strip-organised 8/16-bit TIFF as stored.
bool ReadRawTiff(const std::string& path, TiffInfo* out) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  Raw& r = out->raw;
  uint16_t spp = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &out->planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out->compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out->photometric);
  if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &out->predictor)) out->predictor = PREDICTOR_NONE;
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0) out->alpha_kind = kinds[0];
  r.channels = spp;
  r.maxval = out->bps == 16 ? 65535 : 255;
  r.samples.assign(size_t(r.width) * r.height * spp, 0);
  const bool separate = out->planar == PLANARCONFIG_SEPARATE;
  const int per = separate ? 1 : spp;
  std::vector<uint8_t> row(TIFFScanlineSize(tif));
  bool ok = !TIFFIsTiled(tif);
  for (int plane = 0; ok && plane < (separate ? spp : 1); ++plane)
    for (uint32_t y = 0; ok && y < r.height; ++y) {
      ok = TIFFReadScanline(tif, row.data(), y, uint16_t(plane)) >= 0;
      for (uint32_t x = 0; ok && x < r.width; ++x)
        for (int c = 0; c < per; ++c) {
          uint32_t v;
          if (out->bps == 8) {
            v = row[size_t(x) * per + c];
          } else {
            uint16_t s;
            std::memcpy(&s, &row[(size_t(x) * per + c) * 2], 2);
            v = s;
          }
          r.at(size_t(y) * r.width + x, separate ? plane : c) = v;
        }
    }
  out->directories = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return ok;
}

bool CodecAvailable(uint16_t c) { return c == COMPRESSION_NONE || TIFFIsCODECConfigured(c); }
#endif  // VELLIQ_IMAGEIO_TIFF

// Writes `raw` with the independent writer of `format`.
bool WriteForeign(Format format, const std::string& path, const Raw& raw) {
  switch (format) {
    case Format::PAM:
      WriteRawPam(path, raw);
      return true;
    case Format::PNG:
#ifdef VELLIQ_IMAGEIO_PNG
      return WriteRawPng(path, raw);
#else
      return false;
#endif
    case Format::TIFF:
#ifdef VELLIQ_IMAGEIO_TIFF
      return WriteRawTiff(path, raw, TiffShape{});
#else
      return false;
#endif
  }
  return false;
}

// Reads `path` with the independent reader of `format`.
bool ReadForeign(Format format, const std::string& path, Raw* raw) {
  switch (format) {
    case Format::PAM: {
      PamInfo info;
      if (!ReadRawPam(path, &info)) return false;
      *raw = info.raw;
      return true;
    }
    case Format::PNG: {
#ifdef VELLIQ_IMAGEIO_PNG
      PngInfo info;
      if (!ReadRawPng(path, &info)) return false;
      *raw = info.raw;
      return true;
#else
      return false;
#endif
    }
    case Format::TIFF: {
#ifdef VELLIQ_IMAGEIO_TIFF
      TiffInfo info;
      if (!ReadRawTiff(path, &info)) return false;
      *raw = info.raw;
      return true;
#else
      return false;
#endif
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Conversion rule and file names.

TEST(ImageIoScaling, RescaleSampleRoundsToNearest) {
  // Both directions used for 16-bit files, plus the 8-bit <-> 16-bit pairs.
  const std::pair<uint32_t, uint32_t> kPairs[] = {
      {65535, 32768}, {32768, 65535}, {255, 32768}, {32768, 255}, {255, 65535}, {1000, 255}};
  for (const auto& [from, to] : kPairs) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    for (uint32_t v = 0; v <= from; ++v)
      ASSERT_EQ(velliq::io::RescaleSample(v, from, to), Scale(v, from, to)) << "v=" << v;
  }
}

TEST(ImageIoScaling, FrameValuesSurviveSixteenBitFileValues) {
  // frame -> 16-bit file -> frame is the identity for every frame value, and
  // distinct frame values get distinct file values.
  uint32_t previous = 0;
  for (uint32_t v = 0; v <= 32768; ++v) {
    const uint32_t file = velliq::io::RescaleSample(v, 32768, 65535);
    if (v > 0) {
      ASSERT_GT(file, previous);
    }
    previous = file;
    ASSERT_EQ(velliq::io::RescaleSample(file, 65535, 32768), v);
  }
  EXPECT_EQ(velliq::io::RescaleSample(32768, 32768, 65535), 65535u);
  EXPECT_EQ(velliq::io::RescaleSample(65535, 65535, 32768), 32768u);
}

TEST(ImageIoFormat, FormatFromExtension) {
  const struct {
    const char* path;
    std::optional<Format> want;
  } kCases[] = {
      {"a.png", Format::PNG},          {"DIR/B.PNG", Format::PNG},   {"x.Pam", Format::PAM},
      {"c:\\img\\x.tif", Format::TIFF}, {"x.TIFF", Format::TIFF},     {"x.jpg", std::nullopt},
      {"png", std::nullopt},           {"x.png.bak", std::nullopt}, {"dir.png/file", std::nullopt},
      {"x.", std::nullopt},            {"x.tiff2", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(velliq::io::FormatFromExtension(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------------------
// Every format x layout x depth: reading files made elsewhere, writing files
// read elsewhere, and the round trip through the library alone.

using LayoutCase = std::tuple<Format, int /*channels*/, int /*bits*/>;

class ImageIoLayouts : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override {
    std::tie(format_, channels_, bits_) = GetParam();
    if (!Supported(format_)) GTEST_SKIP() << FormatName(format_) << " is not built in";
  }
  uint32_t FileMax() const { return format_ == Format::PAM && bits_ == 16 ? 32768u : bits_ == 16 ? 65535u : 255u; }
  Format format_ = Format::PAM;
  int channels_ = 0, bits_ = 0;
  TempDir dir_;
};

TEST_P(ImageIoLayouts, ReadsFileWrittenElsewhere) {
  const std::string path = dir_.File(std::string("in") + Extension(format_));
  const Raw raw = RandomRaw(13, 7, channels_, FileMax(), 11u * channels_ + bits_);
  ASSERT_TRUE(WriteForeign(format_, path, raw));
  Frame frame;
  ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
  EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
  EXPECT_EQ(frame.layout.format, format_);
  EXPECT_EQ(frame.layout.channels, channels_);
  EXPECT_EQ(frame.layout.file_bits, bits_);
  if (format_ == Format::PAM) {
    EXPECT_EQ(frame.layout.pam_maxval, FileMax());
  }
}

TEST_P(ImageIoLayouts, WritesFileReadElsewhere) {
  const std::string path = dir_.File(std::string("out") + Extension(format_));
  const Frame frame = RandomFrame(17, 5, bits_ == 8 ? Depth::k8 : Depth::k16, 7u * channels_ + bits_);
  ASSERT_EQ(velliq::io::WriteImage(path, frame, LayoutOf(format_, channels_, bits_)), "");
  Raw raw;
  ASSERT_TRUE(ReadForeign(format_, path, &raw));
  EXPECT_EQ(raw.maxval, FileMax());
  EXPECT_EQ(RawDiff(raw, RawFromFrame(frame, channels_, FileMax())), "");
}

TEST_P(ImageIoLayouts, RoundTripKeepsValuesAndLayout) {
  const std::string path = dir_.File(std::string("trip") + Extension(format_));
  const Depth depth = bits_ == 8 ? Depth::k8 : Depth::k16;
  const Frame frame = RandomFrame(31, 9, depth, 5u * channels_ + bits_);
  const FileLayout layout = LayoutOf(format_, channels_, bits_);
  ASSERT_EQ(velliq::io::WriteImage(path, frame, layout), "");
  Frame back;
  ASSERT_EQ(velliq::io::ReadImage(path, &back), "");
  EXPECT_EQ(FrameDiff(back, AfterChannels(frame, channels_)), "");
  EXPECT_EQ(back.layout.format, format_);
  EXPECT_EQ(back.layout.channels, channels_);
  EXPECT_EQ(back.layout.file_bits, bits_);

  // Writing again with the layout that was read gives the same file.
  const std::string again = dir_.File(std::string("again") + Extension(format_));
  ASSERT_EQ(velliq::io::WriteImage(again, back, back.layout), "");
  EXPECT_EQ(Slurp(again), Slurp(path));
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, ImageIoLayouts,
    ::testing::Combine(::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                       ::testing::Values(1, 2, 3, 4), ::testing::Values(8, 16)),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
      return std::string(FormatName(std::get<0>(info.param))) + "_" +
             std::to_string(std::get<1>(info.param)) + "ch_" + std::to_string(std::get<2>(info.param)) +
             "bit";
    });

// ---------------------------------------------------------------------------
// 16-bit values: every frame value survives a 16-bit file, and every 16-bit
// file value reads as the rounded frame value.

class ImageIoSixteenBit : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
  }
  TempDir dir_;
};

TEST_P(ImageIoSixteenBit, EveryFrameValueSurvivesAFile) {
  // One row holding every value 0..32768 in each channel, channels shifted
  // against each other so a channel mix-up shows.
  const int32_t n = 32769;
  Frame frame = MakeFrame(n, 1, Depth::k16);
  for (int32_t v = 0; v < n; ++v) {
    SetPx(&frame, size_t(v), 0, uint32_t(v));
    SetPx(&frame, size_t(v), 1, uint32_t(n - 1 - v));
    SetPx(&frame, size_t(v), 2, uint32_t((v * 7919) % n));
    SetPx(&frame, size_t(v), 3, uint32_t((v + 12345) % n));
  }
  FileLayout layout = LayoutOf(GetParam(), 4, 16);
  if (GetParam() == Format::PAM) layout.pam_maxval = 65535;
  const std::string path = dir_.File(std::string("all") + Extension(GetParam()));
  ASSERT_EQ(velliq::io::WriteImage(path, frame, layout), "");

  Raw raw;
  ASSERT_TRUE(ReadForeign(GetParam(), path, &raw));
  EXPECT_EQ(RawDiff(raw, RawFromFrame(frame, 4, 65535)), "");

  Frame back;
  ASSERT_EQ(velliq::io::ReadImage(path, &back), "");
  EXPECT_EQ(FrameDiff(back, frame), "");
}

TEST_P(ImageIoSixteenBit, EveryFileValueReadsRounded) {
  Raw raw{65536, 1, 2, 65535, {}};
  for (uint32_t v = 0; v < 65536; ++v) {
    raw.samples.push_back(v);
    raw.samples.push_back(65535 - v);
  }
  const std::string path = dir_.File(std::string("file") + Extension(GetParam()));
  ASSERT_TRUE(WriteForeign(GetParam(), path, raw));
  Frame frame;
  ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
  ASSERT_EQ(frame.depth, Depth::k16);
  EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
  EXPECT_EQ(Px(frame, 0, 1), 0u);
  EXPECT_EQ(Px(frame, 65535, 1), 32768u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoSixteenBit,
                         ::testing::Values(Format::PNG, Format::TIFF, Format::PAM),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(FormatName(info.param));
                         });

// ---------------------------------------------------------------------------
// PAM details.

TEST(ImageIoPam, EveryMaxvalScalesBothWays) {
  const uint32_t kMaxvals[] = {1, 2, 15, 100, 254, 255, 256, 1000, 4095, 32767, 32768, 32769, 65535};
  TempDir dir;
  for (uint32_t maxval : kMaxvals) {
    SCOPED_TRACE("MAXVAL " + std::to_string(maxval));
    Raw raw{maxval + 1, 1, 1, maxval, {}};
    for (uint32_t v = 0; v <= maxval; ++v) raw.samples.push_back(v);
    const std::string path = dir.File("m" + std::to_string(maxval) + ".pam");
    WriteRawPam(path, raw, "", "GRAYSCALE");

    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(frame.depth, maxval <= 255 ? Depth::k8 : Depth::k16);
    EXPECT_EQ(frame.layout.pam_maxval, maxval);
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");

    const std::string out = dir.File("w" + std::to_string(maxval) + ".pam");
    ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
    PamInfo info;
    ASSERT_TRUE(ReadRawPam(out, &info));
    EXPECT_EQ(info.raw.maxval, maxval);
    EXPECT_EQ(info.tupltype, "GRAYSCALE");
    // Up to 32768 the frame is at least as fine as the file, so every file
    // value comes back; above it values come back as the frame rounded them.
    EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, 1, maxval)), "");
    if (maxval <= 32768) {
      EXPECT_EQ(RawDiff(info.raw, raw), "");
    }
  }
}

TEST(ImageIoPam, HeaderCommentsTupleTypesAndDefaults) {
  TempDir dir;
  const Raw raw = RandomRaw(3, 2, 3, 255, 3);
  const struct {
    const char* name;
    std::string extra;     // lines after P7
    std::string tupltype;  // "" leaves TUPLTYPE out
    std::string written;   // TUPLTYPE the library writes back
  } kCases[] = {
      {"plain", "", "RGB", "RGB"},
      {"comments", "# made by hand\n\n   # indented comment\n", "RGB", "RGB"},
      {"no_tupltype", "", "", "RGB"},
      {"custom", "", "MY_COLOURS", "MY_COLOURS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".pam");
    WriteRawPam(path, raw, c.extra, c.tupltype);
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    const std::string out = dir.File(std::string(c.name) + "_out.pam");
    ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
    PamInfo info;
    ASSERT_TRUE(ReadRawPam(out, &info));
    EXPECT_EQ(info.tupltype, c.written);
    EXPECT_EQ(RawDiff(info.raw, raw), "");
  }
  // A standard tuple type follows the channel count when the layout changes.
  Frame frame;
  const std::string path = dir.File("plain.pam");
  ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
  FileLayout gray = frame.layout;
  gray.channels = 2;
  ASSERT_EQ(velliq::io::WriteImage(dir.File("gray.pam"), frame, gray), "");
  PamInfo info;
  ASSERT_TRUE(ReadRawPam(dir.File("gray.pam"), &info));
  EXPECT_EQ(info.tupltype, "GRAYSCALE_ALPHA");
}

TEST(ImageIoPam, ReadsPgmAndPpm) {
  TempDir dir;
  const struct {
    const char* name;
    const char* header;
    int channels;
    uint32_t maxval;
  } kCases[] = {
      {"gray.pgm", "P5\n# comment\n4 3\n255\n", 1, 255},
      {"gray16.pgm", "P5 4 3 65535\n", 1, 65535},
      {"rgb.ppm", "P6\n4\n3 # trailing comment\n255\n", 3, 255},
      {"rgb100.ppm", "P6 4 3 100\n", 3, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Raw raw = RandomRaw(4, 3, c.channels, c.maxval, 9);
    std::vector<uint8_t> bytes(c.header, c.header + std::strlen(c.header));
    for (uint32_t s : raw.samples) {
      if (c.maxval > 255) bytes.push_back(uint8_t(s >> 8));
      bytes.push_back(uint8_t(s));
    }
    Spit(dir.File(c.name), bytes);
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(dir.File(c.name), &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    EXPECT_EQ(frame.layout.format, Format::PAM);
    EXPECT_EQ(frame.layout.channels, c.channels);
    EXPECT_EQ(frame.layout.pam_maxval, c.maxval);
  }
}

// ---------------------------------------------------------------------------
// PNG details.

#ifdef VELLIQ_IMAGEIO_PNG
// Packs `values` (each < 2^depth) into PNG rows of `width` samples.
std::vector<std::vector<png_byte>> PackRows(const std::vector<uint32_t>& values, uint32_t width,
                                            int depth) {
  std::vector<std::vector<png_byte>> rows(values.size() / width);
  for (size_t y = 0; y < rows.size(); ++y) {
    rows[y].assign((width * depth + 7) / 8, 0);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = values[y * width + x];
      const size_t bit = size_t(x) * depth;
      rows[y][bit / 8] |= png_byte(v << (8 - depth - bit % 8));
    }
  }
  return rows;
}

TEST(ImageIoPng, PaletteImagesExpandToRgbOrRgba) {
  TempDir dir;
  const struct {
    int depth;
    bool trns;
  } kCases[] = {{1, false}, {2, true}, {4, false}, {4, true}, {8, false}, {8, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + (c.trns ? " with tRNS" : ""));
    const uint32_t entries = 1u << c.depth;
    PngShape shape;
    shape.color_type = PNG_COLOR_TYPE_PALETTE;
    shape.bit_depth = c.depth;
    std::mt19937 rng(c.depth);
    for (uint32_t i = 0; i < std::min(entries, 256u); ++i)
      shape.palette.push_back(png_color{png_byte(rng()), png_byte(rng()), png_byte(rng())});
    // tRNS may be shorter than the palette: the rest are opaque.
    if (c.trns)
      for (uint32_t i = 0; i < std::max(1u, entries / 2); ++i) shape.trns_alpha.push_back(png_byte(rng()));
    const uint32_t w = 11, h = 4;
    std::vector<uint32_t> index(w * h);
    for (auto& v : index) v = rng() % entries;
    auto rows = PackRows(index, w, c.depth);
    const std::string path = dir.File("pal" + std::to_string(c.depth) + (c.trns ? "t" : "") + ".png");
    ASSERT_TRUE(WritePngRows(path, w, h, shape, &rows));

    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(frame.depth, Depth::k8);
    EXPECT_EQ(frame.layout.channels, c.trns ? 4 : 3);
    EXPECT_EQ(frame.layout.file_bits, 8);
    Raw want{w, h, 4, 255, {}};
    for (uint32_t i : index) {
      const png_color& p = shape.palette[i];
      want.samples.insert(want.samples.end(),
                          {p.red, p.green, p.blue, i < shape.trns_alpha.size() ? shape.trns_alpha[i] : 255u});
    }
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(want)), "");
  }
}

TEST(ImageIoPng, LowDepthAndTransparentGrayExpand) {
  TempDir dir;
  const struct {
    int depth;
    int trns_gray;  // -1: none
  } kCases[] = {{1, -1}, {2, -1}, {4, -1}, {1, 1}, {4, 9}, {8, 200}, {16, 40000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("gray depth " + std::to_string(c.depth) + " tRNS " + std::to_string(c.trns_gray));
    const uint32_t max = (1u << c.depth) - 1, w = 9, h = 3;
    std::vector<uint32_t> values(w * h);
    for (size_t i = 0; i < values.size(); ++i) values[i] = uint32_t(i * 37) % (max + 1);
    if (c.trns_gray >= 0) values[4] = uint32_t(c.trns_gray);
    PngShape shape;
    shape.color_type = PNG_COLOR_TYPE_GRAY;
    shape.bit_depth = c.depth;
    shape.trns_gray = c.trns_gray;
    std::vector<std::vector<png_byte>> rows;
    if (c.depth == 16) {
      rows.resize(h);
      for (size_t i = 0; i < values.size(); ++i) {
        rows[i / w].push_back(png_byte(values[i] >> 8));
        rows[i / w].push_back(png_byte(values[i]));
      }
    } else {
      rows = PackRows(values, w, c.depth);
    }
    const std::string path = dir.File("g" + std::to_string(c.depth) + "_" + std::to_string(c.trns_gray) + ".png");
    ASSERT_TRUE(WritePngRows(path, w, h, shape, &rows));

    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(frame.layout.channels, c.trns_gray >= 0 ? 2 : 1);
    // Low depths scale to the 8-bit range exactly as the depth's maximum maps to 255.
    const uint32_t file_max = c.depth == 16 ? 65535 : 255;
    Raw want{w, h, 2, file_max, {}};
    for (uint32_t v : values) {
      want.samples.push_back(c.depth == 16 ? v : Scale(v, max, 255));
      want.samples.push_back(int(v) == c.trns_gray ? 0 : file_max);
    }
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(want)), "");
  }
}

TEST(ImageIoPng, InterlacedImagesRead) {
  TempDir dir;
  for (int bits : {8, 16}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit");
    const Raw raw = RandomRaw(19, 13, 4, bits == 8 ? 255 : 65535, 21);
    const std::string path = dir.File("adam7_" + std::to_string(bits) + ".png");
    ASSERT_TRUE(WriteRawPng(path, raw, /*interlace=*/true));
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
  }
}
#endif  // VELLIQ_IMAGEIO_PNG

// ---------------------------------------------------------------------------
// TIFF details: compressions, planar configuration, tiles, byte order.

#ifdef VELLIQ_IMAGEIO_TIFF
using TiffCase = std::tuple<uint16_t /*compression*/, bool /*planar*/, int /*bits*/>;

class ImageIoTiffVariants : public ::testing::TestWithParam<TiffCase> {
 protected:
  void SetUp() override {
    std::tie(compression_, planar_, bits_) = GetParam();
    if (!CodecAvailable(compression_)) GTEST_SKIP() << "libtiff lacks compression " << compression_;
  }
  uint16_t Predictor() const {
    return compression_ == COMPRESSION_LZW || compression_ == COMPRESSION_ADOBE_DEFLATE ||
                   compression_ == COMPRESSION_DEFLATE
               ? PREDICTOR_HORIZONTAL
               : PREDICTOR_NONE;
  }
  uint16_t compression_ = 0;
  bool planar_ = false;
  int bits_ = 8;
  TempDir dir_;
};

TEST_P(ImageIoTiffVariants, ReadsAndWritesBackKeepingTheLayout) {
  const uint32_t max = bits_ == 16 ? 65535 : 255;
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const Raw raw = RandomRaw(23, 10, channels, max, 100u + channels);
    TiffShape shape;
    shape.compression = compression_;
    shape.planar = planar_;
    shape.predictor = Predictor();
    shape.alpha_kind = channels == 4 ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    const std::string in = dir_.File("in" + std::to_string(channels) + ".tif");
    ASSERT_TRUE(WriteRawTiff(in, raw, shape));

    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(in, &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    EXPECT_EQ(frame.layout.tiff_compression, compression_);
    EXPECT_EQ(frame.layout.tiff_planar, planar_);
    EXPECT_EQ(frame.layout.tiff_predictor, Predictor());

    const std::string out = dir_.File("out" + std::to_string(channels) + ".tif");
    ASSERT_EQ(velliq::io::WriteImage(out, frame, frame.layout), "");
    TiffInfo info;
    ASSERT_TRUE(ReadRawTiff(out, &info));
    // 16-bit file values pass through the frame's 0..32768 and come back
    // rounded; 8-bit ones come back exactly.
    EXPECT_EQ(RawDiff(info.raw, RawFromFrame(frame, channels, max)), "");
    if (bits_ == 8) {
      EXPECT_EQ(RawDiff(info.raw, raw), "");
    }
    EXPECT_EQ(info.compression, compression_);
    EXPECT_EQ(info.planar, planar_ && channels > 1 ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    EXPECT_EQ(info.predictor, Predictor());
    EXPECT_EQ(info.bps, bits_);
    EXPECT_EQ(info.photometric, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (channels == 2 || channels == 4) {
      EXPECT_EQ(info.alpha_kind, shape.alpha_kind);
    }
    EXPECT_EQ(info.directories, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, ImageIoTiffVariants,
    ::testing::Combine(::testing::Values(uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_LZW),
                                         uint16_t(COMPRESSION_ADOBE_DEFLATE),
                                         uint16_t(COMPRESSION_DEFLATE), uint16_t(COMPRESSION_PACKBITS),
                                         uint16_t(COMPRESSION_ZSTD), uint16_t(COMPRESSION_LZMA)),
                       ::testing::Bool(), ::testing::Values(8, 16)),
    [](const ::testing::TestParamInfo<TiffCase>& info) {
      return "c" + std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_planar_" : "_contig_") + std::to_string(std::get<2>(info.param)) +
             "bit";
    });

TEST(ImageIoTiff, ReadsTilesAndBigEndianFiles) {
  TempDir dir;
  const struct {
    const char* name;
    int channels;
    uint32_t max;
    TiffShape shape;
  } kCases[] = {
      {"tiled_rgba8", 4, 255, {COMPRESSION_NONE, false, PREDICTOR_NONE, 16, 0, 2, false}},
      {"tiled_planar_rgb16", 3, 65535, {COMPRESSION_LZW, true, PREDICTOR_HORIZONTAL, 16, 0, 2, false}},
      {"tiled_gray_alpha16_deflate", 2, 65535, {COMPRESSION_ADOBE_DEFLATE, false, PREDICTOR_NONE, 32, 0, 2, false}},
      {"big_endian_rgba16", 4, 65535, {COMPRESSION_NONE, false, PREDICTOR_NONE, 0, 4, 2, true}},
      {"big_endian_planar_gray16", 1, 65535, {COMPRESSION_PACKBITS, true, PREDICTOR_NONE, 0, 1, 2, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Not a multiple of the tile size, so edge tiles carry padding.
    const Raw raw = RandomRaw(37, 21, c.channels, c.max, 55);
    const std::string path = dir.File(std::string(c.name) + ".tif");
    ASSERT_TRUE(WriteRawTiff(path, raw, c.shape));
    Frame frame;
    ASSERT_EQ(velliq::io::ReadImage(path, &frame), "");
    EXPECT_EQ(FrameDiff(frame, FrameFromRaw(raw)), "");
    EXPECT_EQ(frame.layout.tiff_planar, c.shape.planar);
  }
}

TEST(ImageIoTiff, CompressionsThatCannotBeWrittenAreRefusedUpFront) {
  TempDir dir;
  const Frame frame = RandomFrame(4, 4, Depth::k8, 1);
  for (uint16_t compression : {uint16_t(COMPRESSION_OJPEG), uint16_t(COMPRESSION_CCITTFAX4), uint16_t(12345)}) {
    FileLayout layout = LayoutOf(Format::TIFF, 3, 8);
    layout.tiff_compression = compression;
    const std::string path = dir.File("c" + std::to_string(compression) + ".tif");
    ::testing::internal::CaptureStderr();
    const std::string err = velliq::io::WriteImage(path, frame, layout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(err.find("compression " + std::to_string(compression)), std::string::npos) << err;
    EXPECT_TRUE(OneLine(err)) << err;
  }
  EXPECT_TRUE(dir.Entries().empty());
}
#endif  // VELLIQ_IMAGEIO_TIFF

// Gray and RGB files are made from the frame's red channel / drop alpha.
TEST(ImageIoChannels, FewerChannelsTakeRedAndDropAlpha) {
  TempDir dir;
  Frame frame = MakeFrame(2, 1, Depth::k8);
  const uint32_t kArgb[2][4] = {{10, 200, 50, 60}, {255, 1, 2, 3}};
  for (size_t i = 0; i < 2; ++i)
    for (int s = 0; s < 4; ++s) SetPx(&frame, i, s, kArgb[i][s]);
  const struct {
    int channels;
    std::vector<uint32_t> samples;
  } kCases[] = {
      {1, {200, 1}}, {2, {200, 10, 1, 255}}, {3, {200, 50, 60, 1, 2, 3}}, {4, {200, 50, 60, 10, 1, 2, 3, 255}}};
  for (Format format : {Format::PNG, Format::PAM, Format::TIFF}) {
    if (!Supported(format)) continue;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(c.channels) + " channels");
      const std::string path = dir.File("ch" + std::to_string(c.channels) + Extension(format));
      ASSERT_EQ(velliq::io::WriteImage(path, frame, LayoutOf(format, c.channels, 8)), "");
      Raw raw;
      ASSERT_TRUE(ReadForeign(format, path, &raw));
      EXPECT_EQ(raw.samples, c.samples);
    }
  }
}

// ---------------------------------------------------------------------------
// Bad files: each gives a one-line error naming the file, and no crash.

fs::path BadCorpus() {
#ifdef VELLIQ_TEST_DATA
  return fs::path(VELLIQ_TEST_DATA) / "bad";
#else
  return fs::path(__FILE__).parent_path() / "data" / "bad";
#endif
}

struct BadFile {
  const char* name;
  Format format;
  const char* keyword;  // part of the message that says what is wrong
};

const BadFile kBadFiles[] = {
    {"empty.png", Format::PNG, "empty"},
    {"wrong_magic.png", Format::PNG, "unrecognised signature"},
    {"truncated.png", Format::PNG, "truncated"},
    {"corrupt_crc.png", Format::PNG, "corrupt"},
    {"corrupt_zlib.png", Format::PNG, "corrupt"},
    {"corrupt_rows.png", Format::PNG, "corrupt"},
    {"zero_size.png", Format::PNG, "zero-sized"},
    {"huge.png", Format::PNG, "too large"},
    {"corrupt_depth.png", Format::PNG, "corrupt"},
    {"empty.pam", Format::PAM, "empty"},
    {"wrong_magic.pam", Format::PAM, "unrecognised signature"},
    {"truncated.pam", Format::PAM, "truncated"},
    {"truncated_header.pam", Format::PAM, "truncated"},
    {"truncated.pgm", Format::PAM, "truncated"},
    {"corrupt_maxval.pam", Format::PAM, "corrupt"},
    {"corrupt_sample.pam", Format::PAM, "corrupt"},
    {"corrupt_header.pam", Format::PAM, "corrupt"},
    {"unsupported_depth.pam", Format::PAM, "unsupported"},
    {"zero_size.pam", Format::PAM, "zero-sized"},
    {"huge.pam", Format::PAM, "too large"},
    {"huge.ppm", Format::PAM, "too large"},
    {"empty.tif", Format::TIFF, "empty"},
    {"wrong_magic.tif", Format::TIFF, "unrecognised signature"},
    {"truncated.tif", Format::TIFF, "truncated"},
    {"truncated_header.tif", Format::TIFF, "truncated"},
    {"corrupt_strip.tif", Format::TIFF, "corrupt"},
    {"corrupt_ifd.tif", Format::TIFF, "corrupt"},
    {"zero_size.tif", Format::TIFF, "zero-sized"},
    {"huge.tif", Format::TIFF, "too large"},
    {"unsupported_float.tif", Format::TIFF, "unsupported"},
    {"unsupported_bits.tif", Format::TIFF, "unsupported"},
};

class ImageIoBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(ImageIoBadFiles, GiveOneLineErrorAndLeaveTheFrameAlone) {
  const BadFile& bad = GetParam();
  const std::string path = (BadCorpus() / bad.name).string();
  ASSERT_TRUE(fs::exists(path)) << "missing corpus file " << path;
  Frame frame = MakeFrame(1, 1, Depth::k8);
  frame.pixels = {1, 2, 3, 4};

  ::testing::internal::CaptureStderr();
  const std::string err = velliq::io::ReadImage(path, &frame);
  const std::string printed = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(OneLine(err)) << err;
  EXPECT_EQ(err.rfind(path, 0), 0u) << err;
  const std::string keyword = (Supported(bad.format) || std::strcmp(bad.keyword, "empty") == 0 ||
                               std::strstr(bad.keyword, "unrecognised") != nullptr)
                                  ? bad.keyword
                                  : "not built into this tool";
  EXPECT_NE(err.find(keyword, path.size()), std::string::npos) << err;
  EXPECT_EQ(printed, "") << "libraries must not print";
  EXPECT_EQ(frame.width, 1);
  EXPECT_EQ(frame.pixels, (std::vector<uint8_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Corpus, ImageIoBadFiles, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(ImageIoBadPaths, MissingFilesAndFoldersAreErrors) {
  TempDir dir;
  const std::string kPaths[] = {dir.File("missing.png"), dir.path().string(), ""};
  for (const std::string& path : kPaths) {
    Frame frame;
    const std::string err = velliq::io::ReadImage(path, &frame);
    EXPECT_FALSE(err.empty()) << path;
    EXPECT_TRUE(OneLine(err)) << err;
    EXPECT_EQ(err.rfind(path, 0), 0u) << err;
  }
}

// Every cut of a valid file is refused (or, cut only inside the closing
// bytes a reader need not look at, reads the full image).
class ImageIoDamage : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
    original_ = RandomFrame(6, 5, Depth::k16, 77);
    FileLayout layout = LayoutOf(GetParam(), 4, 16);
    layout.tiff_compression = 5;  // LZW: corrupt data hits the decoder too
    ASSERT_EQ(velliq::io::WriteImage(good_, original_, layout), "");
    bytes_ = Slurp(good_);
    ASSERT_FALSE(bytes_.empty());
  }
  // Bytes at the end that a reader may skip: PNG's IEND chunk, the TIFF
  // directory's next-directory offset.
  size_t Optional() const { return GetParam() == Format::PNG ? 12 : GetParam() == Format::TIFF ? 4 : 0; }
  TempDir dir_;
  std::string good_ = dir_.File(std::string("good") + Extension(GetParam()));
  std::string cut_ = dir_.File(std::string("cut") + Extension(GetParam()));
  Frame original_;
  std::vector<uint8_t> bytes_;
};

TEST_P(ImageIoDamage, EveryTruncationIsRefused) {
  for (size_t n = 0; n < bytes_.size(); ++n) {
    Spit(cut_, std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + long(n)));
    Frame frame;
    const std::string err = velliq::io::ReadImage(cut_, &frame);
    if (n + Optional() < bytes_.size()) {
      ASSERT_FALSE(err.empty()) << "cut at " << n << " of " << bytes_.size();
      ASSERT_TRUE(OneLine(err)) << err;
    } else if (err.empty()) {
      ASSERT_EQ(FrameDiff(frame, original_), "") << "cut at " << n;
    }
  }
}

TEST_P(ImageIoDamage, CorruptBytesNeverYieldABrokenFrame) {
  std::mt19937 rng(5);
  for (size_t pos = 0; pos < bytes_.size(); ++pos) {
    for (uint8_t flip : {uint8_t(0xFF), uint8_t(1u << (rng() % 8))}) {
      std::vector<uint8_t> bad = bytes_;
      bad[pos] ^= flip;
      Spit(cut_, bad);
      Frame frame;
      const std::string err = velliq::io::ReadImage(cut_, &frame);
      if (!err.empty()) {
        ASSERT_TRUE(OneLine(err)) << err;
        continue;
      }
      // Damage the format cannot notice (pixel bytes) still gives a whole frame.
      ASSERT_GT(frame.width, 0);
      ASSERT_GT(frame.height, 0);
      ASSERT_EQ(frame.pixels.size(),
                size_t(frame.width) * frame.height * velliq::io::FrameBytesPerPixel(frame.depth));
      for (size_t i = 0; i < size_t(frame.width) * frame.height; ++i)
        for (int s = 0; s < 4; ++s) ASSERT_LE(Px(frame, i, s), FrameMax(frame.depth));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoDamage, ::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(FormatName(info.param));
                         });

// ---------------------------------------------------------------------------
// Size limits are applied from the header, per bytes of frame memory.

TEST(ImageIoLimits, FrameMemoryAndSideLimits) {
  TempDir dir;
  const struct {
    int bits;
    uint64_t max_bytes;
    uint32_t max_side;
    bool ok;
  } kCases[] = {
      {8, 64 * 32 * 4, 64, true},       // exactly at both limits
      {8, 64 * 32 * 4 - 1, 64, false},  // one byte over
      {8, 64 * 32 * 4, 63, false},      // width over
      {16, 64 * 32 * 8, 64, true},      // 16-bit frames take 8 bytes a pixel
      {16, 64 * 32 * 4, 64, false},
  };
  for (Format format : {Format::PNG, Format::PAM, Format::TIFF}) {
    if (!Supported(format)) continue;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(c.bits) + "-bit, " +
                   std::to_string(c.max_bytes) + " bytes, side " + std::to_string(c.max_side));
      const std::string path = dir.File(std::to_string(c.bits) + Extension(format));
      ASSERT_EQ(velliq::io::WriteImage(path, RandomFrame(64, 32, c.bits == 8 ? Depth::k8 : Depth::k16, 3),
                                       LayoutOf(format, 4, c.bits)),
                "");
      velliq::io::ReadLimits limits;
      limits.max_frame_bytes = c.max_bytes;
      limits.max_dimension = c.max_side;
      Frame frame;
      const std::string err = velliq::io::ReadImage(path, &frame, limits);
      if (c.ok) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find("too large"), std::string::npos) << err;
      }
    }
  }
  // The defaults: 1 GiB of frame memory and 1,000,000 pixels a side.
  const velliq::io::ReadLimits defaults;
  EXPECT_EQ(defaults.max_frame_bytes, uint64_t{1} << 30);
  EXPECT_EQ(defaults.max_dimension, 1000000u);
}

// ---------------------------------------------------------------------------
// Writing never leaves a half-written file.

class ImageIoWriteFailures : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    if (!Supported(GetParam())) GTEST_SKIP() << FormatName(GetParam()) << " is not built in";
    layout_ = LayoutOf(GetParam(), 4, 16);
  }
  // An existing target with known contents.
  std::string ExistingTarget(const TempDir& dir) {
    const std::string path = dir.File(std::string("target") + Extension(GetParam()));
    Spit(path, original_);
    return path;
  }
  FileLayout layout_;
  const std::vector<uint8_t> original_{'k', 'e', 'e', 'p', ' ', 'm', 'e', 0, 1, 2};
};

TEST_P(ImageIoWriteFailures, MissingOrNonFolderParentIsAnError) {
  TempDir dir;
  const std::string file = ExistingTarget(dir);
  const Frame frame = RandomFrame(8, 8, Depth::k16, 2);
  const std::string kPaths[] = {dir.File("no-such-folder/out") + Extension(GetParam()),
                                file + "/out" + Extension(GetParam())};
  for (const std::string& path : kPaths) {
    const std::string err = velliq::io::WriteImage(path, frame, layout_);
    EXPECT_FALSE(err.empty()) << path;
    EXPECT_TRUE(OneLine(err)) << err;
    EXPECT_EQ(err.rfind(path, 0), 0u) << err;
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(file).filename().string()});
  EXPECT_EQ(Slurp(file), original_);
}

TEST_P(ImageIoWriteFailures, DirectoryTargetIsRefused) {
  TempDir dir;
  const std::string target = dir.File("folder");
  fs::create_directory(target);
  Spit(target + "/inside", original_);
  const std::string err = velliq::io::WriteImage(target, RandomFrame(4, 4, Depth::k16, 2), layout_);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(OneLine(err)) << err;
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
  EXPECT_EQ(Slurp(target + "/inside"), original_);
}

TEST_P(ImageIoWriteFailures, InvalidFramesAndLayoutsCreateNothing) {
  TempDir dir;
  const std::string target = ExistingTarget(dir);
  const Frame good = RandomFrame(4, 3, Depth::k8, 2);
  Frame short_pixels = good;
  short_pixels.pixels.pop_back();
  Frame zero = good;
  zero.width = 0;
  zero.pixels.clear();
  Frame negative = good;
  negative.height = -3;
  FileLayout five_channels = layout_;
  five_channels.channels = 5;
  FileLayout twelve_bits = layout_;
  twelve_bits.file_bits = 12;
  twelve_bits.pam_maxval = 0;
  FileLayout pam_maxval = layout_;
  pam_maxval.pam_maxval = 70000;
  const struct {
    const char* name;
    const Frame* frame;
    FileLayout layout;
  } kCases[] = {
      {"short pixel buffer", &short_pixels, layout_}, {"zero width", &zero, layout_},
      {"negative height", &negative, layout_},        {"five channels", &good, five_channels},
      {"12-bit samples", &good, twelve_bits},         {"PAM MAXVAL 70000", &good, pam_maxval},
  };
  for (const auto& c : kCases) {
    if (std::strcmp(c.name, "PAM MAXVAL 70000") == 0 && GetParam() != Format::PAM) continue;
    SCOPED_TRACE(c.name);
    const std::string err = velliq::io::WriteImage(target, *c.frame, c.layout);
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(OneLine(err)) << err;
    EXPECT_EQ(Slurp(target), original_);
    EXPECT_EQ(dir.Entries().size(), 1u);
  }
}

TEST_P(ImageIoWriteFailures, SuccessfulWriteReplacesTheTarget) {
  TempDir dir;
  const std::string target = ExistingTarget(dir);
#ifndef _WIN32
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
#endif
  const Frame frame = RandomFrame(9, 4, Depth::k16, 8);
  ASSERT_EQ(velliq::io::WriteImage(target, frame, layout_), "");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
  Frame back;
  ASSERT_EQ(velliq::io::ReadImage(target, &back), "");
  EXPECT_EQ(FrameDiff(back, frame), "");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "permissions of the replaced file are kept";
#endif
}

#if !defined(_WIN32) && GTEST_HAS_DEATH_TEST
// Runs in a child process: with files limited to 4 KiB, writes fail part of
// the way through, exactly like a full disk.
[[noreturn]] void WriteWithFileSizeLimit(const std::string& path, const Frame& frame,
                                         const FileLayout& layout) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  const std::string err = velliq::io::WriteImage(path, frame, layout);
  std::fprintf(stderr, "%s\n", err.c_str());
  const bool ok = !err.empty() && OneLine(err) && err.rfind(path, 0) == 0;
  std::_Exit(ok ? 0 : 1);
}

TEST_P(ImageIoWriteFailures, FailedWriteLeavesTargetAndNoTemporary) {
  // The child must be forked here, so it works on this test's folder.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  TempDir dir;
  const std::string target = ExistingTarget(dir);
  // Noise does not compress, so every format needs far more than 4 KiB.
  const Frame frame = RandomFrame(96, 96, Depth::k16, 4);
  FileLayout layout = layout_;
  if (GetParam() == Format::TIFF) layout.tiff_compression = 5;
  EXPECT_EXIT(WriteWithFileSizeLimit(target, frame, layout), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Slurp(target), original_);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
}

TEST_P(ImageIoWriteFailures, ReadOnlyFolderLeavesTargetAndNoTemporary) {
  if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  TempDir dir;
  const std::string target = ExistingTarget(dir);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const std::string err = velliq::io::WriteImage(target, RandomFrame(8, 8, Depth::k16, 1), layout_);
  chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(OneLine(err)) << err;
  EXPECT_EQ(Slurp(target), original_);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{fs::path(target).filename().string()});
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, ImageIoWriteFailures,
                         ::testing::Values(Format::PNG, Format::PAM, Format::TIFF),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(FormatName(info.param));
                         });

#ifdef VELLIQ_IMAGEIO_TIFF
// The encoder itself refuses part of the way through (JPEG cannot hold
// 16-bit samples): the temporary is removed and the target kept.
TEST(ImageIoTiff, EncoderFailureLeavesTargetAndNoTemporary) {
  if (!CodecAvailable(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff lacks JPEG";
  TempDir dir;
  const std::string target = dir.File("target.tif");
  const std::vector<uint8_t> original{'o', 'l', 'd'};
  Spit(target, original);
  FileLayout layout = LayoutOf(Format::TIFF, 3, 16);
  layout.tiff_compression = COMPRESSION_JPEG;
  ::testing::internal::CaptureStderr();
  const std::string err = velliq::io::WriteImage(target, RandomFrame(16, 16, Depth::k16, 1), layout);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(OneLine(err)) << err;
  EXPECT_EQ(Slurp(target), original);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target.tif"});
}
#endif

#if !defined(VELLIQ_IMAGEIO_PNG) || !defined(VELLIQ_IMAGEIO_TIFF)
TEST(ImageIoBuild, MissingFormatsSayTheyAreNotBuiltIn) {
  TempDir dir;
  for (Format format : {Format::PNG, Format::TIFF}) {
    if (Supported(format)) continue;
    const std::string err = velliq::io::WriteImage(dir.File(std::string("x") + Extension(format)),
                                                   RandomFrame(2, 2, Depth::k8, 1), LayoutOf(format, 4, 8));
    EXPECT_NE(err.find(std::string(FormatName(format)) + " support is not built into this tool"),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(dir.Entries().empty());
}
#endif

}  // namespace
