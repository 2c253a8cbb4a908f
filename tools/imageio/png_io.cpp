// PNG reading and writing through libpng.
//
// libpng reports errors by longjmp()ing back to the setjmp() of the call that
// started the work. Everything that must outlive such a jump lives in a state
// struct owned by the caller and is reached through a pointer that is never
// reassigned, and the png structs are destroyed by the caller, so an error
// anywhere (corrupt data, truncation, failing writes) releases everything.
#ifdef VELLIQ_IMAGEIO_PNG

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

// Signature (8) + IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
constexpr size_t kPrefixBytes = 33;

// Registered with libpng as both the error pointer and the I/O pointer, so the callbacks below
// share it. The prefix fields serve reading only and stay empty when writing.
struct PngIo {
  FILE* file = nullptr;
  unsigned char prefix[kPrefixBytes] = {};
  size_t prefix_len = 0;
  size_t prefix_pos = 0;
  std::string message;  // the first error reported
};

// Jumps to the setjmp in Decode or Encode, since libpng does not allow an error handler to return.
// An earlier message is kept, so the precise text stored by ReadData or WriteData wins over the
// general one they pass to png_error.
[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  if (io != nullptr && io->message.empty())
    io->message = msg != nullptr ? msg : "unknown libpng error";
  png_longjmp(png, 1);
}

// Warnings are dropped. Without a handler libpng would print them to stderr.
void OnWarning(png_structp, png_const_charp) {}

// Serves the bytes already read for the header check, then the file.
void ReadData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  size_t done = 0;
  if (io->prefix_pos < io->prefix_len) {
    // A request may straddle the end of the prefix: with 30 of 33 bytes served, a request for 10
    // copies 3 from the buffer and reads 7 from the file.
    const size_t n = std::min(length, io->prefix_len - io->prefix_pos);
    std::memcpy(data, io->prefix + io->prefix_pos, n);
    io->prefix_pos += n;
    done = n;
  }
  if (done < length) done += std::fread(data + done, 1, length - done, io->file);
  // libpng expects exactly length bytes or an error. A read error is stored first, so OnError does
  // not replace it with the truncation text.
  if (done < length) {
    if (std::ferror(io->file) && io->message.empty())
      io->message = "cannot read: " + ErrnoText(errno);
    png_error(png, "file is truncated (PNG data ends early)");
  }
}

void WriteData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, io->file) != length) {
    if (io->message.empty()) io->message = "write failed: " + ErrnoText(errno);
    png_error(png, "write failed");
  }
}

void FlushData(png_structp) {}  // WriteImage flushes once at the end.

uint32_t Be32(const unsigned char* p) {
  // Each byte is widened before shifting, since a promoted int could overflow at << 24. The bytes
  // 00 00 07 80 give 1920.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Lives in ReadPng, outside the reach of the longjmp, so a failed decode still frees the pixels
// and rows normally. A non-empty refusal tells ReadPng that Decode stopped by its own choice.
struct ReadState {
  PngIo io;
  const ReadLimits* limits = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Frame frame;
  std::vector<png_bytep> rows;
  std::string refusal;  // our own reason to stop, as opposed to libpng's
};

// Decodes into s->frame.pixels as file-order RGBA (8-bit, or 16-bit
// big-endian), which has exactly the size of the ARGB frame.
bool Decode(ReadState* s) {
  // Any libpng error below resumes here and returns false. The jump skips destructors, so no local
  // with a destructor may be alive in this function during a libpng call. That is why the vectors
  // and strings sit in ReadState.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_read_fn(s->png, &s->io, ReadData);
  // Replaces the width and height caps built into libpng, so that ReadLimits decides.
  png_set_user_limits(s->png, s->limits->max_dimension, s->limits->max_dimension);
  png_read_info(s->png, s->info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &width, &height, &bit_depth, &color_type, &interlace,
               nullptr, nullptr);
  const Depth depth = bit_depth == 16 ? Depth::k16 : Depth::k8;
  // Repeats the early check of ReadPng on the values libpng parsed, and still comes before the
  // pixel memory is allocated.
  s->refusal = CheckFrameSize(width, height, depth, *s->limits);
  if (!s->refusal.empty()) return false;

  const bool trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
  // Describes the file, not the decoder output, which is forced to four channels below. It is kept
  // in the layout so a gray file can be written back as gray.
  int channels = 0;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = trns ? 2 : 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      channels = trns ? 4 : 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      s->refusal = "unsupported PNG colour type " + std::to_string(color_type);
      return false;
  }

  // From here the transforms bring each colour type to RGBA. A 4-bit gray sample of 9 expands to
  // 153, is copied to red, green and blue, and gets alpha 255. They must all be set before
  // png_read_update_info.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (trns) png_set_tRNS_to_alpha(s->png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(s->png);
  // Adds an opaque alpha where the file has none. At 8 bits only the low byte, 0xff, is used.
  if (channels == 1 || channels == 3) png_set_filler(s->png, 0xffff, PNG_FILLER_AFTER);
  // Lets png_read_image assemble the passes of an interlaced file into full rows.
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);

  const size_t bpp = FrameBytesPerPixel(depth);
  const int out_bits = depth == Depth::k16 ? 16 : 8;
  // libpng writes rows straight into the pixel buffer, so a row of any other size would miss or
  // overrun its slot. A row of 100 pixels has to be 400 bytes at 8 bits and 800 at 16.
  if (png_get_channels(s->png, s->info) != 4 || png_get_bit_depth(s->png, s->info) != out_bits ||
      png_get_rowbytes(s->png, s->info) != size_t{width} * bpp) {
    s->refusal = "unsupported PNG layout";
    return false;
  }

  // PNG limits both sides to 2^31 - 1, so the casts keep the value.
  s->frame.width = static_cast<int32_t>(width);
  s->frame.height = static_cast<int32_t>(height);
  s->frame.depth = depth;
  s->frame.layout.format = FileLayout::Format::PNG;
  s->frame.layout.channels = channels;
  s->frame.layout.file_bits = out_bits;
  s->frame.pixels.resize(size_t{width} * height * bpp);
  // The row pointers point into pixels, so that vector must not be resized from here until the
  // image is read.
  s->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    s->rows[y] = s->frame.pixels.data() + size_t{y} * width * bpp;
  png_read_image(s->png, s->rows.data());
  return true;
}

// Turns decoded RGBA into ARGB in place.
void ToFrameOrder(Frame* frame) {
  const size_t count = frame->pixels.size() / FrameBytesPerPixel(frame->depth);
  uint8_t* p = frame->pixels.data();
  if (frame->depth == Depth::k8) {
    for (size_t i = 0; i < count; ++i, p += 4) {
      // Alpha is saved first, then the colours move up from the last to the first so none is
      // overwritten before it is copied: 10 20 30 255 becomes 255 10 20 30.
      const uint8_t a = p[3];
      p[3] = p[2];
      p[2] = p[1];
      p[1] = p[0];
      p[0] = a;
    }
    return;
  }
  // One table replaces a 64-bit division per sample. It maps 65535 to 32768 and 32768 to 16384.
  std::vector<uint16_t> lut(65536);
  for (uint32_t v = 0; v < 65536; ++v)
    lut[v] = static_cast<uint16_t>(RescaleSample(v, 65535, FrameMax(Depth::k16)));
  for (size_t i = 0; i < count; ++i, p += 8) {
    // All four values are gathered before the memcpy, because source and destination are the same
    // 8 bytes. The shifts read big-endian file samples, and the copy stores them in native order.
    const uint16_t argb[4] = {lut[(p[6] << 8) | p[7]], lut[(p[0] << 8) | p[1]],
                              lut[(p[2] << 8) | p[3]], lut[(p[4] << 8) | p[5]]};
    std::memcpy(p, argb, 8);
  }
}

// Holds what Encode needs across a longjmp. The row buffer is sized by WritePng beforehand, so
// Encode allocates nothing of its own.
struct WriteState {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Frame* frame = nullptr;
  int channels = 0;
  int bits = 0;
  const PixelSource* source = nullptr;
  std::vector<uint8_t> row;
};

bool Encode(WriteState* s) {
  // Works as in Decode: an error, including a failed write, comes back here, and no local below
  // needs a destructor.
  if (setjmp(png_jmpbuf(s->png))) return false;
  // Indexed by channel count. Entry 0 is a filler that is not reached, because ValidateWrite
  // accepts only 1 to 4.
  static const int kColorTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(s->png, &s->io, WriteData, FlushData);
  png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(s->frame->width),
               static_cast<png_uint_32>(s->frame->height), s->bits, kColorTypes[s->channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Batch renders write many large frames: a light zlib level with the Sub
  // and Paeth filters writes a 1080p frame about twice as fast as libpng's
  // defaults, for files some 15 % larger.
  png_set_compression_level(s->png, 2);
  png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_PAETH);
  png_write_info(s->png, s->info);
  const size_t width = static_cast<size_t>(s->frame->width);
  for (size_t y = 0; y < static_cast<size_t>(s->frame->height); ++y) {
    uint8_t* p = s->row.data();
    for (size_t x = 0, index = y * width; x < width; ++x, ++index) {
      for (int c = 0; c < s->channels; ++c) {
        const uint32_t v = s->source->Get(index, c);
        // PNG stores 16-bit samples high byte first, so 0x1234 is written as 12 34. At 8 bits the
        // value is at most 255 and only the low byte is written.
        if (s->bits == 16) *p++ = static_cast<uint8_t>(v >> 8);
        *p++ = static_cast<uint8_t>(v);
      }
    }
    png_write_row(s->png, s->row.data());
  }
  png_write_end(s->png, s->info);
  return true;
}

}  // namespace

std::string ReadPng(FILE* f, const ReadLimits& limits, Frame* out) {
  ReadState s;
  s.io.file = f;
  s.limits = &limits;
  // These bytes are consumed from the file, so ReadData later replays them to libpng. A shorter
  // file is not refused here but runs out of data in ReadData.
  s.io.prefix_len = std::fread(s.io.prefix, 1, kPrefixBytes, f);
  // Refuse absurd sizes straight from the IHDR bytes, before libpng starts.
  if (s.io.prefix_len >= 25 && std::memcmp(s.io.prefix + 12, "IHDR", 4) == 0) {
    // The width starts at offset 16, after the 8-byte signature, the 4-byte length and the 4-byte
    // type. The height follows at 20 and the bit depth at 24, hence the need for 25 bytes.
    const uint32_t width = Be32(s.io.prefix + 16);
    const uint32_t height = Be32(s.io.prefix + 20);
    const std::string err = CheckFrameSize(
        width, height, s.io.prefix[24] == 16 ? Depth::k16 : Depth::k8, limits);
    if (!err.empty()) return err;
  }

  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.io, OnError, OnWarning);
  if (s.png == nullptr) return "cannot start the PNG decoder";
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) {
    // The guard does not exist yet, so the read struct is released by hand.
    png_destroy_read_struct(&s.png, nullptr, nullptr);
    return "cannot start the PNG decoder";
  }
  // Declared after s and therefore destroyed before it, while the ReadState that libpng points to
  // still exists. It covers each return below and exceptions such as a failed allocation.
  struct Guard {
    ReadState* s;
    ~Guard() { png_destroy_read_struct(&s->png, &s->info, nullptr); }
  } guard{&s};

  if (!Decode(&s)) {
    if (!s.refusal.empty()) return s.refusal;
    const std::string& m = s.io.message;
    // These prefixes must match the messages produced in ReadData. They already explain
    // themselves, while other libpng texts are wrapped as corruption.
    if (m.rfind("file is truncated", 0) == 0 || m.rfind("cannot read", 0) == 0) return m;
    return "corrupt PNG (" + m + ")";
  }
  // The caller's frame is assigned only after decoding and reordering have both succeeded, so a
  // failure leaves it unchanged.
  ToFrameOrder(&s.frame);
  *out = std::move(s.frame);
  return std::string();
}

std::string WritePng(FILE* f, const Frame& frame, const FileLayout& layout) {
  // The table inside maps frame values to the file's range, and a frame maximum of 32768 becomes
  // 65535 in a 16-bit file. WriteState keeps a pointer to it, so it has to outlive Encode.
  const PixelSource source(frame, layout.channels, layout.file_bits == 16 ? 65535u : 255u);
  WriteState s;
  s.io.file = f;
  s.frame = &frame;
  s.channels = layout.channels;
  s.bits = layout.file_bits;
  s.source = &source;
  // One row is reused for the whole image: 1920 RGBA pixels at 16 bits take 1920 * 4 * 2 = 15360
  // bytes.
  s.row.resize(static_cast<size_t>(frame.width) * static_cast<size_t>(layout.channels) *
               (layout.file_bits == 16 ? 2 : 1));

  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.io, OnError, OnWarning);
  if (s.png == nullptr) return "cannot start the PNG encoder";
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) {
    png_destroy_write_struct(&s.png, nullptr);
    return "cannot start the PNG encoder";
  }
  struct Guard {
    WriteState* s;
    ~Guard() { png_destroy_write_struct(&s->png, &s->info); }
  } guard{&s};

  // The partly written file is left to WriteImage, which closes and removes it.
  if (!Encode(&s)) return "cannot write PNG (" + s.io.message + ")";
  return std::string();
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_PNG
