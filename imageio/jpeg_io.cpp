// JPEG reading and writing through libjpeg-turbo (its libjpeg API).
//
// Read: 8-bit gray, YCbCr and RGB files, baseline or progressive, decoded
// to gray or RGB; CMYK and YCCK are refused (no colour conversion here).
// The size is checked from the header before any row is decoded, and the
// frame grows as rows arrive. Every libjpeg warning (a truncated file, a
// damaged entropy stream) is an error: libjpeg would otherwise fill the
// missing rows with gray and carry on.
// Metadata: APP1 "Exif" (the TIFF-structured block, as PNG's eXIf holds
// it), APP1 XMP (its packet; Velliq's settings inside it are taken out into
// Metadata::settings) and APP2 ICC_PROFILE (reassembled from its numbered
// pieces). Written back the same way; the settings go in the XMP packet,
// as in a TIFF.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"
#include "imageio/xmp.h"

#include <jpeglib.h>

namespace velliq::io::detail {

namespace {

constexpr char kExifId[] = "Exif\0\0";  // 6 bytes with its two NULs
constexpr size_t kExifIdSize = 6;
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL
constexpr size_t kXmpIdSize = sizeof kXmpId;               // NUL included
constexpr char kXmpExtId[] = "http://ns.adobe.com/xmp/extension/";
constexpr char kIccId[] = "ICC_PROFILE";  // followed by a NUL, sequence, count
constexpr size_t kIccIdSize = sizeof kIccId;
constexpr size_t kMaxMarker = 65533;  // bytes of a marker's payload

// libjpeg reports errors through a callback that must not return: it jumps
// back to the setjmp of the call that started the work, with the message.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// A warning (level -1) is a damaged file: it fails like an error. Trace
// messages (level >= 0) are ignored.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ErrorExit(cinfo);
}

void InstallErrors(ErrorManager* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ErrorExit;
  err->pub.emit_message = EmitMessage;
  err->message[0] = '\0';
}

bool StartsWith(const jpeg_saved_marker_ptr m, const char* id, size_t n) {
  return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// Takes the saved APP1/APP2 markers into `meta`; notes what is dropped.
void KeepMarkers(j_decompress_ptr cinfo, const ReadLimits& limits, Metadata* meta,
                 std::vector<std::string>* notes) {
  struct IccPiece {
    int seq;
    const JOCTET* data;
    size_t size;
  };
  std::vector<IccPiece> icc;
  int icc_count = 0;
  bool icc_bad = false, extended_xmp = false, over = false;
  uint64_t kept = 0;
  auto room = [&](size_t n) {
    if (kept + n > limits.max_metadata_bytes) {
      over = true;
      return false;
    }
    kept += n;
    return true;
  };
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kExifId, kExifIdSize)) {
      if (meta->exif.empty() && room(m->data_length))
        meta->exif.assign(m->data + kExifIdSize, m->data + m->data_length);
    } else if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kXmpId, kXmpIdSize)) {
      if (meta->xmp.empty() && room(m->data_length))
        meta->xmp.assign(reinterpret_cast<const char*>(m->data) + kXmpIdSize,
                         m->data_length - kXmpIdSize);
    } else if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kXmpExtId, sizeof kXmpExtId)) {
      extended_xmp = true;
    } else if (m->marker == JPEG_APP0 + 2 && StartsWith(m, kIccId, kIccIdSize)) {
      if (m->data_length < kIccIdSize + 2) {
        icc_bad = true;
        continue;
      }
      const int seq = m->data[kIccIdSize], count = m->data[kIccIdSize + 1];
      if (icc_count == 0) icc_count = count;
      if (seq < 1 || count < 1 || seq > count || count != icc_count) icc_bad = true;
      else if (room(m->data_length))
        icc.push_back({seq, m->data + kIccIdSize + 2, m->data_length - kIccIdSize - 2});
    }
  }
  if (!icc.empty() && !icc_bad) {
    // Every piece once, in sequence order.
    std::vector<const IccPiece*> by_seq(size_t(icc_count) + 1, nullptr);
    for (const IccPiece& p : icc) {
      if (by_seq[size_t(p.seq)] != nullptr) icc_bad = true;
      by_seq[size_t(p.seq)] = &p;
    }
    for (int s = 1; s <= icc_count && !icc_bad; ++s)
      if (by_seq[size_t(s)] == nullptr) icc_bad = true;
    if (!icc_bad)
      for (int s = 1; s <= icc_count; ++s)
        meta->icc_profile.insert(meta->icc_profile.end(), by_seq[size_t(s)]->data,
                                 by_seq[size_t(s)]->data + by_seq[size_t(s)]->size);
  }
  if (icc_bad) notes->push_back("an ICC profile whose APP2 pieces are missing or out of order was dropped");
  if (extended_xmp)
    notes->push_back("extended XMP (APP1 xmp/extension) was dropped; the main XMP packet is kept");
  if (over)
    notes->push_back("metadata past the limit of " + std::to_string(limits.max_metadata_bytes) +
                     " bytes was dropped");
  if (!meta->xmp.empty()) {
    VelliqXmp ours;
    meta->xmp = XmpWithoutVelliq(meta->xmp, &ours);
    meta->settings = ours.settings;
    if (ours.has_cicp) {
      meta->has_cicp = true;
      std::memcpy(meta->cicp, ours.cicp, 4);
    }
  }
}

// What lives across libjpeg calls that may jump back to the setjmp: it is
// owned by the function holding the setjmp, so that a jump skips no
// destructor.
struct DecodeState {
  std::vector<JSAMPLE> row;
  std::optional<PixelSink> sink;
};
struct EncodeState {
  std::vector<JSAMPLE> row;
  std::optional<PixelSource> source;
  std::vector<JOCTET> app;  // one APP marker's payload at a time
  VelliqXmp ours;
  std::string xmp;
};

// The decoding itself; errors jump back to ReadJpeg. Only `cinfo` and
// what `out` and `state` point to are touched after a jump.
void Decode(j_decompress_ptr cinfo, const ReadLimits& limits, Frame* out, std::string* refusal,
            DecodeState* state) {
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  *refusal = CheckFrameSize(cinfo->image_width, cinfo->image_height, limits);
  if (!refusal->empty()) return;
  int channels;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      channels = 1;
      cinfo->out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      channels = 3;
      cinfo->out_color_space = JCS_RGB;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      *refusal = "CMYK JPEG files are not supported (convert it to RGB first)";
      return;
    default:
      *refusal = "JPEG colour space " + std::to_string(int(cinfo->jpeg_color_space)) +
                 " is not supported (gray, YCbCr and RGB are)";
      return;
  }
  if (cinfo->data_precision != 8) {
    *refusal = std::to_string(cinfo->data_precision) + "-bit JPEG is not supported (8-bit is)";
    return;
  }
  KeepMarkers(cinfo, limits, &out->metadata, &out->notes);
  jpeg_start_decompress(cinfo);
  const size_t width = cinfo->output_width;
  out->width = static_cast<int32_t>(cinfo->output_width);
  out->height = static_cast<int32_t>(cinfo->output_height);
  out->depth = Depth::k8;
  out->layout.format = FileLayout::Format::JPEG;
  out->layout.channels = channels;
  out->layout.file_bits = 8;
  out->layout.lossy_compression = "JPEG";
  out->layout.tiff_compression = 8;  // Adobe Deflate
  out->layout.tiff_predictor = 2;    // horizontal
  state->sink.emplace(out, channels, 255);
  PixelSink& sink = *state->sink;
  std::vector<JSAMPLE>& row = state->row;
  row.resize(width * size_t(channels));
  JSAMPROW rows[1] = {row.data()};
  while (cinfo->output_scanline < cinfo->output_height) {
    const size_t y = cinfo->output_scanline;
    // The frame grows with the rows decoded (geometrically, by vector).
    sink.Resize((y + 1) * width);
    jpeg_read_scanlines(cinfo, rows, 1);
    for (size_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) sink.Put(y * width + x, c, row[x * size_t(channels) + size_t(c)]);
  }
  jpeg_finish_decompress(cinfo);
}

// Writes the APP markers of `meta` and the settings; errors jump.
void WriteMarkers(j_compress_ptr cinfo, const WriteOptions& options, EncodeState* state) {
  const Metadata* meta = options.metadata;
  std::vector<JOCTET>& app = state->app;
  if (meta != nullptr && !meta->exif.empty() && meta->exif.size() + kExifIdSize <= kMaxMarker) {
    app.assign(kExifId, kExifId + kExifIdSize);
    app.insert(app.end(), meta->exif.begin(), meta->exif.end());
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, app.data(), static_cast<unsigned>(app.size()));
  }
  VelliqXmp& ours = state->ours;
  ours.settings = options.settings;
  if (meta != nullptr && meta->has_cicp) {
    ours.has_cicp = true;
    std::memcpy(ours.cicp, meta->cicp, 4);
  }
  state->xmp = XmpWithVelliq(meta != nullptr ? meta->xmp : std::string(), ours);
  const std::string& xmp = state->xmp;
  if (!xmp.empty() && xmp.size() + kXmpIdSize <= kMaxMarker) {
    app.assign(kXmpId, kXmpId + kXmpIdSize);
    app.insert(app.end(), xmp.begin(), xmp.end());
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, app.data(), static_cast<unsigned>(app.size()));
  }
  if (meta != nullptr && !meta->icc_profile.empty()) {
    constexpr size_t kPiece = kMaxMarker - kIccIdSize - 2;
    const size_t count = (meta->icc_profile.size() + kPiece - 1) / kPiece;
    if (count <= 255) {
      for (size_t i = 0; i < count; ++i) {
        const size_t at = i * kPiece;
        const size_t n = std::min(kPiece, meta->icc_profile.size() - at);
        app.assign(kIccId, kIccId + kIccIdSize);
        app.push_back(static_cast<JOCTET>(i + 1));
        app.push_back(static_cast<JOCTET>(count));
        app.insert(app.end(), meta->icc_profile.begin() + long(at),
                   meta->icc_profile.begin() + long(at + n));
        jpeg_write_marker(cinfo, JPEG_APP0 + 2, app.data(), static_cast<unsigned>(app.size()));
      }
    }
  }
}

void Encode(j_compress_ptr cinfo, FILE* f, const Frame& frame, int channels,
            const WriteOptions& options, bool* cancelled, EncodeState* state) {
  jpeg_stdio_dest(cinfo, f);
  cinfo->image_width = static_cast<JDIMENSION>(frame.width);
  cinfo->image_height = static_cast<JDIMENSION>(frame.height);
  cinfo->input_components = channels;
  cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, options.quality >= 1 ? options.quality : kDefaultQuality, TRUE);
  cinfo->optimize_coding = TRUE;
  jpeg_start_compress(cinfo, TRUE);
  WriteMarkers(cinfo, options, state);
  state->source.emplace(frame, channels, 255, options.samples);
  const PixelSource& source = *state->source;
  const size_t width = size_t(frame.width);
  std::vector<JSAMPLE>& row = state->row;
  row.resize(width * size_t(channels));
  JSAMPROW rows[1] = {row.data()};
  while (cinfo->next_scanline < cinfo->image_height) {
    if ((cinfo->next_scanline & 63) == 0 && Cancelled(options)) {
      *cancelled = true;
      return;
    }
    const size_t y = cinfo->next_scanline;
    for (size_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        row[x * size_t(channels) + size_t(c)] =
            static_cast<JSAMPLE>(source.Get(y * width + x, c));
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
}

}  // namespace

std::string ReadJpeg(FILE* f, const ReadLimits& limits, Frame* out) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  InstallErrors(&err);
  cinfo.err = &err.pub;
  Frame frame;
  std::string refusal;
  DecodeState state;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return std::string("damaged or truncated JPEG: ") + err.message;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  try {  // a frame too large for memory throws between libjpeg calls
    Decode(&cinfo, limits, &frame, &refusal, &state);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (!refusal.empty()) return refusal;
  *out = std::move(frame);
  return std::string();
}

std::string WriteJpeg(FILE* f, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options) {
  const int channels = layout.channels <= 2 ? 1 : 3;
  jpeg_compress_struct cinfo;
  ErrorManager err;
  InstallErrors(&err);
  cinfo.err = &err.pub;
  bool cancelled = false;
  EncodeState state;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return std::string("JPEG encoding failed: ") + err.message;
  }
  jpeg_create_compress(&cinfo);
  try {
    Encode(&cinfo, f, frame, channels, options, &cancelled, &state);
  } catch (...) {
    jpeg_destroy_compress(&cinfo);
    throw;
  }
  jpeg_destroy_compress(&cinfo);
  if (cancelled) return kCancelled;
  if (std::ferror(f)) return "write failed: " + ErrnoText(errno);
  return std::string();
}

}  // namespace velliq::io::detail
