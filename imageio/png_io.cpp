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
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"
#include "imageio/png_chunks.h"
#include "imageio/png_scan.h"
#include "imageio/png_fast_read.h"
#include "imageio/png_parallel.h"

namespace velliq::io::detail {
namespace {

// Signature (8) + IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
constexpr size_t kPrefixBytes = 33;

struct PngIo {
    FILE* file = nullptr;
    unsigned char prefix[kPrefixBytes] = {};
    size_t prefix_len = 0;
    size_t prefix_pos = 0;
    std::string message;               // the first error reported
    PngChunkFilter* chunks = nullptr;  // serves what follows the prefix, when set
};

[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
    auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
    if (io != nullptr && io->message.empty())
        io->message = msg != nullptr ? msg : "unknown libpng error";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Serves the bytes already read for the header check, then the file.
void ReadData(png_structp png, png_bytep data, size_t length) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    size_t done = 0;
    if (io->prefix_pos < io->prefix_len) {
        const size_t n = std::min(length, io->prefix_len - io->prefix_pos);
        std::memcpy(data, io->prefix + io->prefix_pos, n);
        io->prefix_pos += n;
        done = n;
    }
    if (done < length)
        done += io->chunks != nullptr ? io->chunks->Read(data + done, length - done)
                                      : std::fread(data + done, 1, length - done, io->file);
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
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct ReadState {
    PngIo io;
    const ReadLimits* limits = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Frame frame;
    std::vector<png_bytep> rows;
    std::string refusal;                     // our own reason to stop, as opposed to libpng's
    uint64_t image_data_bytes = UINT64_MAX;  // IDAT bytes in the file, when known
};

// Raises libpng's own limits on kept chunks to ours, which PngChunkFilter
// applies over the whole file.
void SetChunkLimits(png_structp png, const ReadLimits& limits) {
    png_set_chunk_cache_max(png, static_cast<png_uint_32>(kMaxTextChunks + 2));
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(
                                      std::min<uint64_t>(limits.max_metadata_bytes, PNG_SIZE_MAX)));
}

// Refuses an interlaced image whose data cannot inflate to the rows it
// declares (deflate gives at most 1032 bytes a byte), before its frame,
// which every pass reaches, is allocated whole.
std::string InterlacedDataRefusal(const ReadState& s, png_uint_32 width, png_uint_32 height,
                                  int bit_depth, int color_type) {
    static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t bits = uint64_t(bit_depth) * uint64_t(kChannels[color_type & 7]);
    uint64_t need = 0;
    for (int pass = 0; pass < 7; ++pass) {
        const uint64_t cols = PNG_PASS_COLS(width, pass), rows = PNG_PASS_ROWS(height, pass);
        if (cols > 0) need += rows * (1 + (cols * bits + 7) / 8);
    }
    if (s.image_data_bytes == UINT64_MAX || need <= s.image_data_bytes * 1032 + 1032)
        return std::string();
    return "corrupt PNG (its " + std::to_string(s.image_data_bytes) +
           " bytes of image data cannot hold the " + std::to_string(width) + " x " +
           std::to_string(height) + " interlaced image it declares)";
}

// Decodes into s->frame.pixels as file-order RGBA (8-bit, or 16-bit
// big-endian), which has exactly the size of the ARGB frame.
bool Decode(ReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_read_fn(s->png, &s->io, ReadData);
    png_set_user_limits(s->png, s->limits->max_dimension, s->limits->max_dimension);
    SetChunkLimits(s->png, *s->limits);
    png_read_info(s->png, s->info);

    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(s->png, s->info, &width, &height, &bit_depth, &color_type, &interlace, nullptr,
                 nullptr);
    const Depth depth = bit_depth == 16 ? Depth::k16 : Depth::k8;
    s->refusal = CheckFrameSize(width, height, *s->limits);
    if (!s->refusal.empty()) return false;

    const bool trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
    int channels = 0;
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY: channels = trns ? 2 : 1; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_PALETTE:
        case PNG_COLOR_TYPE_RGB: channels = trns ? 4 : 3; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
        default:
            s->refusal = "unsupported PNG colour type " + std::to_string(color_type);
            return false;
    }

    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
    if (trns) png_set_tRNS_to_alpha(s->png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(s->png);
    if (channels == 1 || channels == 3) png_set_filler(s->png, 0xffff, PNG_FILLER_AFTER);
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);

    const size_t bpp = FrameBytesPerPixel(depth);
    const int out_bits = depth == Depth::k16 ? 16 : 8;
    if (png_get_channels(s->png, s->info) != 4 || png_get_bit_depth(s->png, s->info) != out_bits ||
        png_get_rowbytes(s->png, s->info) != size_t{width} * bpp) {
        s->refusal = "unsupported PNG layout";
        return false;
    }

    s->frame.width = static_cast<int32_t>(width);
    s->frame.height = static_cast<int32_t>(height);
    s->frame.depth = depth;
    s->frame.layout.format = FileLayout::Format::PNG;
    s->frame.layout.channels = channels;
    s->frame.layout.file_bits = out_bits;
    s->frame.layout.pam_maxval = out_bits == 16 ? 65535u : 255u;
    const size_t row_bytes = size_t{width} * bpp;
    if (interlace != PNG_INTERLACE_NONE) {
        s->refusal = InterlacedDataRefusal(*s, width, height, bit_depth, color_type);
        if (!s->refusal.empty()) return false;
        // Every pass reaches every part of the frame: it is allocated whole.
        s->frame.pixels.resize(row_bytes * height);
        s->rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            s->rows[y] = s->frame.pixels.data() + y * row_bytes;
        png_read_image(s->png, s->rows.data());
    } else {
        // The frame's memory is reserved, and filled (so taken) row by row as
        // the data arrives: a small file declaring a huge frame fails early
        // having used little.
        s->frame.pixels.reserve(row_bytes * height);
        for (png_uint_32 y = 0; y < height; ++y) {
            s->frame.pixels.resize(row_bytes * (size_t{y} + 1));
            png_read_row(s->png, s->frame.pixels.data() + y * row_bytes, nullptr);
        }
    }
    // Reads the chunks after the image (text, tIME) and checks the file's end.
    png_read_end(s->png, s->info);
    return true;
}

std::string Latin1ToUtf8(const char* text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Latin-1 when every character of the UTF-8 text has one; false otherwise.
bool Utf8ToLatin1(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out->push_back(static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// Everything the PNG said about its image, after png_read_end().
void ReadPngMetadata(png_structp png, png_infop info, Metadata* m) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_len = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_len) &&
        profile != nullptr) {
        m->icc_profile.assign(profile, profile + profile_len);
        m->icc_name = name != nullptr ? name : "";
    }
    int intent = 0;
    if (png_get_sRGB(png, info, &intent)) m->srgb_intent = intent;
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png, info, &gamma) && gamma > 0) m->gamma = static_cast<uint32_t>(gamma);
    png_fixed_point c[8];
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7])) {
        m->has_chromaticities = true;
        for (int i = 0; i < 8; ++i)
            m->chromaticities[i] = static_cast<uint32_t>(c[i] < 0 ? 0 : c[i]);
    }
    png_uint_32 res_x = 0, res_y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &res_x, &res_y, &unit) && res_x > 0 && res_y > 0) {
        // Pixels per metre become pixels per centimetre, TIFF's metric unit.
        const double scale = unit == PNG_RESOLUTION_METER ? 0.01 : 1.0;
        m->x_resolution = res_x * scale;
        m->y_resolution = res_y * scale;
        m->resolution_unit = unit == PNG_RESOLUTION_METER ? Metadata::Unit::kCentimetre
                                                          : Metadata::Unit::kNone;
    }
    png_bytep exif = nullptr;
    png_uint_32 exif_len = 0;
    if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif != nullptr)
        m->exif.assign(exif, exif + exif_len);
    png_timep time = nullptr;
    if (png_get_tIME(png, info, &time) && time != nullptr && time->year > 0) {
        const int t[6] = {time->year, time->month,  time->day,
                          time->hour, time->minute, time->second};
        std::copy(t, t + 6, m->time);
    }
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (t.key == nullptr) continue;
        const bool international = t.compression == PNG_ITXT_COMPRESSION_NONE ||
                                   t.compression == PNG_ITXT_COMPRESSION_zTXt;
        const size_t len = international ? t.itxt_length : t.text_length;
        const std::string text = t.text == nullptr ? std::string()
                                 : international   ? std::string(t.text, len)
                                                   : Latin1ToUtf8(t.text, len);
        const std::string key = t.key;
        if (key == kXmpKey) {
            m->xmp = text;
            continue;
        }
        if (key == kSettingsKey) {
            m->settings = text;
            continue;
        }
        TextEntry e;
        e.kind = international                                ? TextEntry::Kind::kInternational
                 : t.compression == PNG_TEXT_COMPRESSION_zTXt ? TextEntry::Kind::kCompressed
                                                              : TextEntry::Kind::kText;
        e.key = key;
        // Kept as read: tEXt/zTXt text stays Latin-1 so it is written back as it was.
        e.text = international || t.text == nullptr ? text : std::string(t.text, len);
        if (international) {
            e.language = t.lang != nullptr ? t.lang : "";
            e.translated_key = t.lang_key != nullptr ? t.lang_key : "";
        }
        for (const NamedText& n : kNamedTexts)
            if (key == n.key && (m->*n.field).empty()) m->*n.field = text;
        m->texts.push_back(std::move(e));
    }
}

bool ScanIndices(PngIo* io, png_structp png, png_infop info, int* largest) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, io, ReadData);
    png_read_info(png, info);
    png_set_packing(png);  // one byte per index at every bit depth
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // An interlaced pass fills its pixels into the row and leaves the others
    // as they were (zero at first): the whole row is looked at every time.
    std::vector<png_byte> row(png_get_rowbytes(png, info), 0);
    const png_uint_32 height = png_get_image_height(png, info);
    int most = 0;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, row.data(), nullptr);
            for (png_byte v : row) most = std::max<int>(most, v);
        }
    *largest = most;
    return true;
}

// The largest palette index in the image, or -1 when it cannot be told.
// libpng decodes an index past PLTE as black, and its own check (made only
// before indices are expanded into colours, which the frame's decode has it
// do) misses the last pixel of every row in this version: so a palette
// image whose PLTE is shorter than its bit depth allows is decoded once
// more, as indices, one row at a time.
int LargestPaletteIndex(FILE* f) {
    PngIo io;
    io.file = f;
    const int64_t here = TellFile(f);
    if (here < 0 || !SeekFile(f, 0, SEEK_SET)) return -1;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, OnError, OnWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    int largest = -1;
    if (info != nullptr && !ScanIndices(&io, png, info, &largest)) largest = -1;
    png_destroy_read_struct(&png, &info, nullptr);
    SeekFile(f, here, SEEK_SET);
    return largest;
}

// A chunk's keyword for a message: printable, in quotes.
std::string Quoted(const std::string& key) {
    std::string out = "'";
    for (char ch : key) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 32 && c < 127 && c != '\'') {
            out.push_back(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "'";
}

const char* ChunkName(TextEntry::Kind kind) {
    return kind == TextEntry::Kind::kText         ? "tEXt"
           : kind == TextEntry::Kind::kCompressed ? "zTXt"
                                                  : "iTXt";
}

// What ReadPngMetadata leaves to the chunk list and to libpng's other
// getters: sBIT, bKGD and cICP kept, text chunks the writer would refuse
// dropped, and a note for everything dropped or cut. Refuses (returns the
// reason) a palette index past the palette, which libpng decodes as black.
std::string ReadPngExtras(png_structp png, png_infop info, FILE* f, Frame* frame) {
    Metadata* m = &frame->metadata;
    const PngChunkList list = ScanPngChunks(f);
    png_colorp palette = nullptr;
    int entries = 0;
    if (list.color_type == PNG_COLOR_TYPE_PALETTE && list.bit_depth >= 1 && list.bit_depth <= 8 &&
        png_get_PLTE(png, info, &palette, &entries) && entries < (1 << list.bit_depth)) {
        const int largest = LargestPaletteIndex(f);
        if (largest < 0 || largest >= entries)
            return "corrupt PNG (a pixel's palette index" +
                   (largest >= 0 ? " (" + std::to_string(largest) + ")" : std::string()) +
                   " lies past the " + std::to_string(entries) + " entries of its PLTE chunk)";
    }
    png_color_8p sbit = nullptr;
    if (png_get_sBIT(png, info, &sbit) && sbit != nullptr) {
        const png_byte v[5] = {sbit->red, sbit->green, sbit->blue, sbit->gray, sbit->alpha};
        std::copy(v, v + 5, m->significant_bits);
    }
    png_color_16p bkgd = nullptr;
    if (png_get_bKGD(png, info, &bkgd) && bkgd != nullptr && list.bit_depth > 0) {
        // Palette entries hold 8-bit colours; gray and RGB samples have the
        // file's own bit depth.
        const bool palette = list.color_type == PNG_COLOR_TYPE_PALETTE;
        const bool gray = (list.color_type & PNG_COLOR_MASK_COLOR) == 0;
        m->background_max = palette ? 255u : (1u << list.bit_depth) - 1u;
        const uint16_t v[3] = {gray ? bkgd->gray : bkgd->red, gray ? bkgd->gray : bkgd->green,
                               gray ? bkgd->gray : bkgd->blue};
        std::copy(v, v + 3, m->background);
    }
    m->has_cicp = list.has_cicp;
    std::copy(list.cicp, list.cicp + 4, m->cicp);

    std::string bad;
    int bad_count = 0;
    std::vector<TextEntry> kept;
    for (TextEntry& e : m->texts) {
        if (IsValidPngKeyword(e.key)) {
            kept.push_back(std::move(e));
            continue;
        }
        ++bad_count;
        bad += std::string(bad.empty() ? "" : ", ") + ChunkName(e.kind) +
               (e.key.empty() ? std::string(" with an empty keyword")
                              : " " + Quoted(e.key.substr(0, 80)));
    }
    m->texts = std::move(kept);
    if (bad_count > 0)
        frame->notes.push_back(std::to_string(bad_count) + " text chunk" +
                               (bad_count > 1 ? "s" : "") + " with an invalid keyword dropped (" +
                               bad + ")");
    if (!list.text_cut_at_nul.empty()) {
        std::string keys;
        for (const std::string& k : list.text_cut_at_nul)
            keys += (keys.empty() ? "" : ", ") + Quoted(k);
        frame->notes.push_back("tEXt value cut at a NUL byte, as PNG readers do (" + keys + ")");
    }
    if (list.animated)
        frame->notes.push_back(
            "animated PNG: only its default image is read, the animation is dropped");
    if (!list.dropped.empty()) {
        std::string types;
        for (const std::string& t : list.dropped) types += (types.empty() ? "" : ", ") + t;
        frame->notes.push_back("PNG chunks not kept: " + types);
    }
    return std::string();
}

// Writes sBIT, bKGD and cICP for an output of `channels` channels at `bits`
// bits, adapting them to it (a gray output takes red's, values are scaled
// or capped to the depth), so libpng never refuses them.
void SetPngExtras(png_structp png, png_infop info, const Metadata& m, int channels, int bits) {
    const bool gray = channels <= 2, alpha = channels == 2 || channels == 4;
    const uint8_t* b = m.significant_bits;
    if (std::any_of(b, b + 5, [](uint8_t v) { return v != 0; })) {
        auto fit = [bits](int v) {
            return png_byte(v < 1 || v > bits ? bits : v);
        };
        const int source_gray = b[3] != 0 ? b[3] : std::max({b[0], b[1], b[2]});
        png_color_8 sbit{};
        sbit.gray = fit(source_gray);
        sbit.red = fit(b[0] != 0 ? b[0] : b[3]);
        sbit.green = fit(b[1] != 0 ? b[1] : b[3]);
        sbit.blue = fit(b[2] != 0 ? b[2] : b[3]);
        sbit.alpha = alpha ? fit(b[4]) : 0;
        if (gray) sbit.red = sbit.green = sbit.blue = 0;
        png_set_sBIT(png, info, &sbit);
    }
    if (m.background_max > 0) {
        const uint32_t max = bits == 16 ? 65535u : 255u;
        auto scale = [&](uint16_t v) {
            return png_uint_16(
                RescaleSample(std::min<uint32_t>(v, m.background_max), m.background_max, max));
        };
        png_color_16 bkgd{};
        bkgd.red = scale(m.background[0]);
        bkgd.green = scale(m.background[1]);
        bkgd.blue = scale(m.background[2]);
        bkgd.gray = bkgd.red;
        png_set_bKGD(png, info, &bkgd);
    }
    if (m.has_cicp) {
        // This libpng does not know cICP: it goes out as an unknown chunk,
        // before PLTE and IDAT as it must.
        static const png_byte kName[5] = {'c', 'I', 'C', 'P', 0};
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kName, 1);
        png_unknown_chunk chunk{};
        std::memcpy(chunk.name, kName, 5);
        chunk.data = const_cast<png_bytep>(m.cicp);
        chunk.size = 4;
        chunk.location = PNG_HAVE_IHDR;
        png_set_unknown_chunks(png, info, &chunk, 1);
    }
}

// "YYYY:MM:DD HH:MM:SS" into year..second; false when it is not one.
bool ParseDateTime(const std::string& s, int t[6]) {
    int v[6];
    char tail;
    if (std::sscanf(s.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6)
        return false;
    if (v[0] < 1 || v[0] > 65535 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 ||
        v[3] > 23 || v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 60)
        return false;
    std::copy(v, v + 6, t);
    return true;
}

// Turns decoded RGBA into ARGB in place. A 16-bit file's samples are kept
// first, in its own channels (gray files were expanded to RGB, so gray is
// the red and alpha the fourth sample).
void ToFrameOrder(Frame* frame) {
    const size_t count = frame->pixels.size() / FrameBytesPerPixel(frame->depth);
    uint8_t* p = frame->pixels.data();
    if (frame->depth == Depth::k8) {
        for (size_t i = 0; i < count; ++i, p += 4) {
            const uint8_t a = p[3];
            p[3] = p[2];
            p[2] = p[1];
            p[1] = p[0];
            p[0] = a;
        }
        return;
    }
    const int channels = frame->layout.channels;
    static const int kFrom[5][4] = {{}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    Samples& kept = frame->file_samples;
    kept.channels = channels;
    kept.maxval = 65535;
    kept.values.resize(count * size_t(channels));
    uint16_t* k = kept.values.data();
    for (size_t i = 0; i < count; ++i, p += 8)
        for (int c = 0; c < channels; ++c) {
            const uint8_t* s = p + 2 * kFrom[channels][c];
            *k++ = static_cast<uint16_t>((s[0] << 8) | s[1]);
        }
    p = frame->pixels.data();
    std::vector<uint16_t> lut(65536);
    for (uint32_t v = 0; v < 65536; ++v)
        lut[v] = static_cast<uint16_t>(RescaleSample(v, 65535, FrameMax(Depth::k16)));
    for (size_t i = 0; i < count; ++i, p += 8) {
        const uint16_t argb[4] = {lut[(p[6] << 8) | p[7]], lut[(p[0] << 8) | p[1]],
                                  lut[(p[2] << 8) | p[3]], lut[(p[4] << 8) | p[5]]};
        std::memcpy(p, argb, 8);
    }
}

struct WriteState {
    PngIo io;
    const WriteOptions* options = nullptr;
    // Text chunk storage that outlives png_set_text's copy.
    std::vector<std::string> strings;
    std::vector<png_text> texts;
    png_structp png = nullptr;
    png_infop info = nullptr;
    const Frame* frame = nullptr;
    int channels = 0;
    int bits = 0;
    const PixelSource* source = nullptr;
    std::vector<uint8_t> row;
    bool parallel = false;
    RowMaker make_row;
    IdatOptions idat;
};

// Adds one text chunk (`text` in Latin-1 for tEXt/zTXt, UTF-8 for iTXt);
// the strings are kept in `s` until the write ends.
void AddText(WriteState* s, TextEntry::Kind kind, const std::string& key, const std::string& text,
             const std::string& language = "", const std::string& translated_key = "") {
    png_text t{};
    t.compression = kind == TextEntry::Kind::kInternational ? PNG_ITXT_COMPRESSION_NONE
                    : kind == TextEntry::Kind::kCompressed  ? PNG_TEXT_COMPRESSION_zTXt
                                                            : PNG_TEXT_COMPRESSION_NONE;
    s->strings.push_back(key.substr(0, 79));
    s->strings.push_back(text);
    s->strings.push_back(language);
    s->strings.push_back(translated_key);
    s->texts.push_back(t);
}

// A named field (UTF-8) as tEXt when Latin-1 can spell it, else as iTXt.
void AddNamedText(WriteState* s, const char* key, const std::string& utf8) {
    std::string latin1;
    if (Utf8ToLatin1(utf8, &latin1))
        AddText(s, TextEntry::Kind::kText, key, latin1);
    else
        AddText(s, TextEntry::Kind::kInternational, key, utf8);
}

void SetMetadata(WriteState* s) {
    static const Metadata kEmpty;
    const WriteOptions& o = *s->options;
    const Metadata& m = o.metadata != nullptr ? *o.metadata : kEmpty;
    if (!m.icc_profile.empty()) {
        const std::string name = m.icc_name.empty() ? "ICC profile" : m.icc_name.substr(0, 79);
        png_set_iCCP(s->png, s->info, name.c_str(), PNG_COMPRESSION_TYPE_BASE, m.icc_profile.data(),
                     static_cast<png_uint_32>(m.icc_profile.size()));
    }
    if (m.srgb_intent >= 0 && m.srgb_intent <= 3) png_set_sRGB(s->png, s->info, m.srgb_intent);
    if (m.gamma > 0) png_set_gAMA_fixed(s->png, s->info, static_cast<png_fixed_point>(m.gamma));
    if (m.has_chromaticities) {
        const uint32_t* c = m.chromaticities;
        png_set_cHRM_fixed(s->png, s->info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    }
    if (m.x_resolution > 0 && m.y_resolution > 0) {
        const double per_metre = m.resolution_unit == Metadata::Unit::kInch         ? 1 / 0.0254
                                 : m.resolution_unit == Metadata::Unit::kCentimetre ? 100.0
                                                                                    : 1.0;
        const double x = std::round(m.x_resolution * per_metre);
        const double y = std::round(m.y_resolution * per_metre);
        if (x >= 1 && y >= 1 && x <= 2147483647.0 && y <= 2147483647.0)
            png_set_pHYs(s->png, s->info, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y),
                         m.resolution_unit == Metadata::Unit::kNone ? PNG_RESOLUTION_UNKNOWN
                                                                    : PNG_RESOLUTION_METER);
    }
    if (!m.exif.empty())
        png_set_eXIf_1(s->png, s->info, static_cast<png_uint_32>(m.exif.size()),
                       const_cast<png_bytep>(m.exif.data()));
    int t[6];
    const bool has_time = m.time[0] > 0 ? (std::copy(m.time, m.time + 6, t), true)
                                        : ParseDateTime(m.date_time, t);
    if (has_time) {
        png_time time{};
        time.year = static_cast<png_uint_16>(t[0]);
        time.month = static_cast<png_byte>(t[1]);
        time.day = static_cast<png_byte>(t[2]);
        time.hour = static_cast<png_byte>(t[3]);
        time.minute = static_cast<png_byte>(t[4]);
        time.second = static_cast<png_byte>(t[5]);
        png_set_tIME(s->png, s->info, &time);
    }

    // The file's own text chunks as they were, except the software entry,
    // which the writing tool states afresh; then named fields that came from
    // another format; then XMP and the settings.
    const std::string& software = SoftwareToWrite(o);
    for (const TextEntry& e : m.texts) {
        if (e.key == "Software" && !o.software.empty()) continue;
        if (!IsValidPngKeyword(e.key)) continue;  // libpng would fail the write
        AddText(s, e.kind, e.key, e.text, e.language, e.translated_key);
    }
    for (const NamedText& n : kNamedTexts) {
        const std::string& value = n.field == &Metadata::software ? software : m.*n.field;
        if (value.empty()) continue;
        const bool present = std::any_of(m.texts.begin(), m.texts.end(), [&](const TextEntry& e) {
            return e.key == n.key && !(n.field == &Metadata::software && !o.software.empty());
        });
        if (!present) AddNamedText(s, n.key, value);
    }
    if (!m.xmp.empty()) AddText(s, TextEntry::Kind::kInternational, kXmpKey, m.xmp);
    if (!o.settings.empty()) AddText(s, TextEntry::Kind::kInternational, kSettingsKey, o.settings);
    SetPngExtras(s->png, s->info, m, s->channels, s->bits);
    // png_text points into `strings`, which no longer moves.
    for (size_t i = 0; i < s->texts.size(); ++i) {
        png_text& t = s->texts[i];
        t.key = &s->strings[4 * i][0];
        t.text = &s->strings[4 * i + 1][0];
        if (t.compression == PNG_ITXT_COMPRESSION_NONE) {
            t.lang = &s->strings[4 * i + 2][0];
            t.lang_key = &s->strings[4 * i + 3][0];
        }
    }
    if (!s->texts.empty())
        png_set_text(s->png, s->info, s->texts.data(), static_cast<int>(s->texts.size()));
}

bool Encode(WriteState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    static const int kColorTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                       PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(s->png, &s->io, WriteData, FlushData);
    // A colour profile libpng finds unfit for the image (say an RGB profile on
    // a gray frame) is left out with a warning, instead of failing the write.
    png_set_benign_errors(s->png, 1);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(s->frame->width),
                 static_cast<png_uint_32>(s->frame->height), s->bits, kColorTypes[s->channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Batch renders write many large frames: a light zlib level with the Sub
    // and Paeth filters writes a 1080p frame about twice as fast as libpng's
    // defaults, for files some 15 % larger.
    png_set_compression_level(s->png, 2);
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_PAETH);
    SetMetadata(s);
    png_write_info(s->png, s->info);
    if (s->parallel) {
        // The image data on every core (png_parallel.cpp); every chunk before
        // it is libpng's, and the image is all that follows but IEND.
        const std::string err = WriteIdatParallel(
            s->io.file, static_cast<size_t>(s->frame->height), s->row.size(),
            size_t(s->channels) * (s->bits / 8), s->make_row, s->idat);
        if (!err.empty()) {
            s->io.message = err;
            return false;
        }
        png_write_chunk(s->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        return true;
    }
    const size_t width = static_cast<size_t>(s->frame->width);
    for (size_t y = 0; y < static_cast<size_t>(s->frame->height); ++y) {
        if (Cancelled(*s->options)) {
            s->io.message = kCancelled;
            return false;
        }
        uint8_t* p = s->row.data();
        for (size_t x = 0, index = y * width; x < width; ++x, ++index) {
            for (int c = 0; c < s->channels; ++c) {
                const uint32_t v = s->source->Get(index, c);
                if (s->bits == 16) *p++ = static_cast<uint8_t>(v >> 8);
                *p++ = static_cast<uint8_t>(v);
            }
        }
        png_write_row(s->png, s->row.data());
    }
    // png_write_info wrote the eXIf chunk already; libpng 1.6.39 would write
    // it a second time after the image.
    png_free_data(s->png, s->info, PNG_FREE_EXIF, -1);
    png_write_end(s->png, s->info);
    return true;
}

}  // namespace

std::string ReadPng(FILE* f, const ReadLimits& limits, Frame* out) {
#ifdef VELLIQ_IMAGEIO_FAST_PNG
    {
        // A plain file it can hold is decoded without libpng's row loop
        // (png_fast_read.cpp); the rest come back here, at their start.
        std::string err;
        const FastPngResult r = ReadPngFast(f, limits, out, &err);
        if (r == FastPngResult::kDone) return std::string();
        if (r == FastPngResult::kFailed) return err;
    }
#endif
    ReadState s;
    s.io.file = f;
    s.limits = &limits;
    s.io.prefix_len = std::fread(s.io.prefix, 1, kPrefixBytes, f);
    // Refuse absurd sizes straight from the IHDR bytes, before libpng starts.
    if (s.io.prefix_len >= 25 && std::memcmp(s.io.prefix + 12, "IHDR", 4) == 0) {
        const uint32_t width = Be32(s.io.prefix + 16);
        const uint32_t height = Be32(s.io.prefix + 20);
        const std::string err = CheckFrameSize(width, height, limits);
        if (!err.empty()) return err;
    }
    // What follows a well-formed header goes through the chunk filter.
    std::unique_ptr<PngChunkFilter> chunks;
    if (s.io.prefix_len == kPrefixBytes && Be32(s.io.prefix + 8) == 13 &&
        std::memcmp(s.io.prefix + 12, "IHDR", 4) == 0) {
        s.image_data_bytes = PngImageDataBytes(f);
        const uint8_t color_type = s.io.prefix[25];
        chunks = std::make_unique<PngChunkFilter>(f, limits, (color_type & 2) == 0);
        s.io.chunks = chunks.get();
    }

    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.io, OnError, OnWarning);
    if (s.png == nullptr) return "cannot start the PNG decoder";
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) {
        png_destroy_read_struct(&s.png, nullptr, nullptr);
        return "cannot start the PNG decoder";
    }
    struct Guard {
        ReadState* s;
        ~Guard() { png_destroy_read_struct(&s->png, &s->info, nullptr); }
    } guard{&s};

    if (!Decode(&s)) {
        if (!s.refusal.empty()) return s.refusal;
        const std::string& m = s.io.message;
        if (m.rfind("file is truncated", 0) == 0 || m.rfind("cannot read", 0) == 0) return m;
        return "corrupt PNG (" + m + ")";
    }
    ReadPngMetadata(s.png, s.info, &s.frame.metadata);
    if (chunks) {
        chunks->TakeColour(&s.frame.metadata);
        const std::string note = chunks->Note();
        if (!note.empty()) s.frame.notes.push_back(note);
    }
    const std::string refusal = ReadPngExtras(s.png, s.info, f, &s.frame);
    if (!refusal.empty()) return refusal;
    ToFrameOrder(&s.frame);
    *out = std::move(s.frame);
    return std::string();
}

std::string WritePng(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options) {
    const PixelSource source(frame, layout.channels, layout.file_bits == 16 ? 65535u : 255u,
                             options.samples);
    WriteState s;
    s.options = &options;
    s.io.file = f;
    s.frame = &frame;
    s.channels = layout.channels;
    s.bits = layout.file_bits;
    s.source = &source;
    s.row.resize(static_cast<size_t>(frame.width) * static_cast<size_t>(layout.channels) *
                 (layout.file_bits == 16 ? 2 : 1));
    s.parallel = true;
    s.make_row = PngRowMaker(frame, layout.channels, layout.file_bits, options.samples);
    s.idat.level = options.compression_level < 0 ? kDefaultCompressionLevel
                                                 : options.compression_level;
    s.idat.threads = options.threads;
    s.idat.cancel = options.cancel;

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

    if (!Encode(&s))
        return s.io.message == kCancelled ? std::string(kCancelled)
                                          : "cannot write PNG (" + s.io.message + ")";
    return std::string();
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_PNG
