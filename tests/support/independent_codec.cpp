// Independent writers and readers for the image library's tests.
#include "tests/support/independent_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef VELLIQ_IMAGEIO_PNG
#include <csetjmp>
#endif

namespace velliq::testio {

// ---------------------------------------------------------------------------
// Independent PAM writer/reader.

void WriteRawPam(const std::string& path, const Raw& raw, const std::string& header_extra,
                 const std::string& tupltype) {
    // header_extra lands directly in front of WIDTH, so it must bring its own closing newline. A
    // test can use it to slip comment lines or extra keys into the header.
    std::string head = "P7\n" + header_extra + "WIDTH " + std::to_string(raw.width) + "\nHEIGHT " +
                       std::to_string(raw.height) + "\nDEPTH " + std::to_string(raw.channels) +
                       "\nMAXVAL " + std::to_string(raw.maxval) + "\n";
    // An empty tupltype leaves the line out altogether, so default files carry no TUPLTYPE key.
    if (!tupltype.empty()) head += "TUPLTYPE " + tupltype + "\n";
    head += "ENDHDR\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (uint32_t s : raw.samples) {
        // The sample width follows maxval, not the sample itself, and the high byte goes first:
        // with maxval 1023 the value 5 is stored as 00 05.
        if (raw.maxval > 255) bytes.push_back(uint8_t(s >> 8));
        bytes.push_back(uint8_t(s));
    }
    Spit(path, bytes);
}


namespace {
// The samples after a header that ends at `pos`.
bool ReadSamples(const std::vector<uint8_t>& bytes, size_t pos, Raw* r) {
    const size_t bytes_per = r->maxval > 255 ? 2 : 1;
    const size_t n = size_t(r->width) * r->height * r->channels;
    // The data must fill the rest of the file exactly, so both a short file and trailing bytes
    // fail. Testing pos first keeps the unsigned subtraction from wrapping. A 2 x 3 RGB image with
    // maxval 65535 needs 18 samples, hence 36 bytes.
    if (pos > bytes.size() || bytes.size() - pos != n * bytes_per) return false;
    r->samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        r->samples[i] = bytes_per == 2
                            ? (uint32_t(bytes[pos + 2 * i]) << 8) | bytes[pos + 2 * i + 1]
                            : bytes[pos + i];
    return true;
}

// P5/P6: three numbers after the magic, comments from '#' to the line's end,
// then exactly one whitespace byte before the samples.
bool ReadRawPnm(const std::vector<uint8_t>& bytes, PamInfo* out) {
    // The caller has already checked the two magic bytes.
    size_t pos = 2;
    uint32_t values[3];
    for (uint32_t& v : values) {
        // Whitespace and comments may alternate before a number. A comment stops on its newline,
        // which the next round skips as whitespace before looking for another '#'.
        for (;;) {
            while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
            if (pos < bytes.size() && bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        std::string digits;
        while (pos < bytes.size() && std::isdigit(bytes[pos])) digits.push_back(char(bytes[pos++]));
        // Running out of bytes here is a failure because the check after the loop reads bytes[pos]
        // as the separator.
        if (digits.empty() || pos >= bytes.size()) return false;
        v = uint32_t(std::stoul(digits));
    }
    // Only one separator byte is consumed. Skipping a run of whitespace would swallow leading
    // samples whose values happen to be 10 or 32.
    if (!std::isspace(bytes[pos])) return false;
    Raw& r = out->raw;
    r.width = values[0];
    r.height = values[1];
    r.maxval = values[2];
    r.channels = out->magic == "P5" ? 1 : 3;
    return ReadSamples(bytes, pos + 1, &r);
}
}  // namespace

// Loads the whole file, then chooses the parser by magic: P5 and P6 go to ReadRawPnm, while
// anything else must have the exact first line "P7" and a keyed header. Both ways end in
// ReadSamples, which does the length check.
bool ReadRawPam(const std::string& path, PamInfo* out) {
    const std::vector<uint8_t> bytes = Slurp(path);
    if (bytes.size() < 3 || bytes[0] != 'P') return false;
    out->magic = std::string(bytes.begin(), bytes.begin() + 2);
    if (out->magic == "P5" || out->magic == "P6") return ReadRawPnm(bytes, out);
    size_t pos = 0;
    // Yields the next line without its newline and leaves pos on the byte after it. A line that
    // the file ends before closing counts as missing, so ENDHDR needs its newline too. After
    // ENDHDR pos therefore stands on the first sample byte.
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
        if (!l.empty() && l[0] == '#') continue;
        // Only the first space separates key from value, so a TUPLTYPE value may itself contain
        // spaces. A line without a space becomes a key with an empty value, and unknown keys are
        // passed over.
        const size_t sp = l.find(' ');
        const std::string key = l.substr(0, sp),
                          value = sp == std::string::npos ? "" : l.substr(sp + 1);
        if (key == "WIDTH") r.width = uint32_t(std::stoul(value));
        if (key == "HEIGHT") r.height = uint32_t(std::stoul(value));
        if (key == "DEPTH") r.channels = std::stoi(value);
        if (key == "MAXVAL") r.maxval = uint32_t(std::stoul(value));
        if (key == "TUPLTYPE") out->tupltype = value;
    }
    return ReadSamples(bytes, pos, &r);
}

void WriteRawPnm(const std::string& path, const Raw& raw) {
    // Any channel count but one is labelled P6, so callers must pass one or three channels;
    // WriteForeign checks this before calling. The comment line makes the reader under test handle
    // '#' inside a header.
    std::string head = std::string(raw.channels == 1 ? "P5" : "P6") + "\n# made by the tests\n" +
                       std::to_string(raw.width) + " " + std::to_string(raw.height) + "\n" +
                       std::to_string(raw.maxval) + "\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (uint32_t s : raw.samples) {
        if (raw.maxval > 255) bytes.push_back(uint8_t(s >> 8));
        bytes.push_back(uint8_t(s));
    }
    Spit(path, bytes);
}

// ---------------------------------------------------------------------------
// Independent PNG writer/reader (libpng, low-level API).

#ifdef VELLIQ_IMAGEIO_PNG

namespace {
// libpng longjmps here on error; the function keeps no locals that change
// after setjmp, so nothing is clobbered.
bool WritePngBody(png_structp png, png_infop info, FILE* f, uint32_t w, uint32_t h,
                  const PngShape& shape, png_bytepp rows) {
    // setjmp returns zero on the direct call and nonzero when libpng reports an error from a later
    // call. The png structures, the file and the row storage belong to the caller, which releases
    // them on either outcome.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    // The header comes first because libpng checks the palette and transparency set below against
    // its colour type.
    png_set_IHDR(png, info, w, h, shape.bit_depth, shape.color_type,
                 shape.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!shape.palette.empty())
        png_set_PLTE(png, info, shape.palette.data(), int(shape.palette.size()));
    if (!shape.trns_alpha.empty())
        png_set_tRNS(png, info, shape.trns_alpha.data(), int(shape.trns_alpha.size()), nullptr);
    // Zero is a valid transparent gray (black), so a negative value stands for no tRNS chunk.
    if (shape.trns_gray >= 0) {
        png_color_16 c{};
        c.gray = png_uint_16(shape.trns_gray);
        png_set_tRNS(png, info, nullptr, 0, &c);
    }
    // This writes the chunks set so far that belong before the image data, so palette and
    // transparency must be set by now.
    png_write_info(png, info);
    // png_write_image runs all Adam7 passes itself when interlacing is on, so the rows are
    // full-width either way.
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}
}  // namespace

bool WritePngRows(const std::string& path, uint32_t w, uint32_t h, const PngShape& shape,
                  std::vector<std::vector<png_byte>>* rows) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> ptrs;
    // These pointers refer to the caller's row buffers, which must not be resized until the write
    // is done.
    for (auto& r : *rows) ptrs.push_back(r.data());
    const bool ok = WritePngBody(png, info, f, w, h, shape, ptrs.data());
    png_destroy_write_struct(&png, &info);
    // fclose stands on the left so that the file is closed even when the body failed. Its result
    // counts as well, because buffered bytes may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

int PngColorType(int channels) {
    // Indexed by channel count, 1 to 4; slot 0 is a filler.
    static const int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                  PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    return kTypes[channels];
}

bool WriteRawPng(const std::string& path, const Raw& raw, bool interlace) {
    PngShape shape;
    shape.color_type = PngColorType(raw.channels);
    // Only maxval 65535 selects 16 bits. Every other maxval is stored in 8, so its samples must
    // fit in one byte.
    shape.bit_depth = raw.maxval == 65535 ? 16 : 8;
    shape.interlace = interlace;
    std::vector<std::vector<png_byte>> rows(raw.height);
    for (uint32_t y = 0; y < raw.height; ++y)
        for (uint32_t x = 0; x < raw.width; ++x)
            for (int c = 0; c < raw.channels; ++c) {
                const uint32_t v = raw.at(size_t(y) * raw.width + x, c);
                // PNG stores 16-bit samples high byte first, and no swap is requested from libpng,
                // so the bytes are laid out that way here.
                if (shape.bit_depth == 16) rows[y].push_back(png_byte(v >> 8));
                rows[y].push_back(png_byte(v));
            }
    return WritePngRows(path, raw.width, raw.height, shape, &rows);
}


namespace {
// Fills in the header fields of out before decoding, so they are available even if the image data
// fails. The buffers are passed in because a libpng error jumps back to the setjmp; owned by
// ReadRawPng, they are still destroyed normally.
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
    // With no transformation set, the row size is that of the stored data: 5 RGB pixels at 16 bits
    // take 30 bytes.
    rows->assign(r.height, std::vector<png_byte>(png_get_rowbytes(png, info)));
    for (auto& row : *rows) ptrs->push_back(row.data());
    // All rows must exist at once, since an interlaced image is filled in over several passes.
    png_read_image(png, ptrs->data());
    png_read_end(png, nullptr);
    return true;
}
}  // namespace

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
    // Palette indices and samples packed below 8 bits are refused, as the loop below takes whole
    // bytes as samples. The colour type and bit depth in out remain set for such files.
    if (!ok || out->bit_depth < 8 || out->color_type == PNG_COLOR_TYPE_PALETTE) return false;
    Raw& r = out->raw;
    r.samples.clear();
    // Two bytes join high first: 12 34 in hex becomes 0x1234, or 4660.
    for (const auto& row : rows)
        for (size_t i = 0; i < size_t(r.width) * r.channels; ++i)
            r.samples.push_back(out->bit_depth == 16 ? (uint32_t(row[2 * i]) << 8) | row[2 * i + 1]
                                                     : row[i]);
    return true;
}
#endif  // VELLIQ_IMAGEIO_PNG

// ---------------------------------------------------------------------------
// Independent TIFF writer/reader (libtiff).

#ifdef VELLIQ_IMAGEIO_TIFF

namespace {
// A nonzero result tells libtiff the warning is handled, so it does not go on to the global
// handler. The function is unused with older libtiff versions, whose branch below installs no
// handler.
[[maybe_unused]] int QuietTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
}  // namespace

bool WriteRawTiff(const std::string& path, const Raw& raw, const TiffShape& shape) {
    // In libtiff modes 'b' means big-endian, not binary as in fopen, and 'l' means little-endian.
    const char* mode = shape.big_endian ? "wb" : "wl";
#if TIFFLIB_VERSION >= 20221213
    // libtiff warns about the legacy Deflate code, which is tested on purpose.
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetWarningHandlerExtR(opts, QuietTiffWarning, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
    // libtiff copies the settings while opening, so the options can be freed before the file is
    // used, and also when opening failed.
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
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 shape.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, shape.compression);
    // The predictor tag belongs to the codec and is known to libtiff only once a compression that
    // supports it has been set, hence the order.
    if (shape.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, shape.predictor);
    // Two and four channels mean gray or RGB plus one extra sample; alpha_kind sets how that
    // sample is labelled, while its values are written unchanged.
    if (spp == 2 || spp == 4) {
        uint16_t kind = shape.alpha_kind;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // Planar files store each channel by itself, contiguous ones interleave them: RGB gives 3
    // planes of 1 sample per pixel, or 1 plane of 3.
    const int planes = shape.planar ? spp : 1;
    const int per = shape.planar ? 1 : spp;
    const size_t sb = bps / 8;
    auto put = [&](uint8_t* p, uint32_t v) {
        if (bps == 8) {
            *p = uint8_t(v);
        } else {
            // 16-bit samples are handed over in the machine's byte order; libtiff swaps them when
            // the file's order differs.
            const uint16_t s = uint16_t(v);
            std::memcpy(p, &s, 2);
        }
    };
    bool ok = true;
    if (shape.tile) {
        const uint32_t t = shape.tile;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t);
        // Tiles are always written at full size, even where they overhang the image.
        std::vector<uint8_t> buf(size_t(t) * t * per * sb);
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t ty = 0; ty < raw.height; ty += t)
                for (uint32_t tx = 0; tx < raw.width; tx += t) {
                    // The buffer is reused, so it is refilled for each tile. With tile side 16 and
                    // width 20, the second tile holds 4 image columns and 12 of filler.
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
                // Rows go out in ascending order, one whole plane after another, because
                // compressed strips must be written sequentially.
                for (uint32_t x = 0; x < raw.width; ++x)
                    for (int c = 0; c < per; ++c)
                        put(&row[(size_t(x) * per + c) * sb],
                            raw.at(size_t(y) * raw.width + x, shape.planar ? plane : c));
                ok = ok && TIFFWriteScanline(tif, row.data(), y, uint16_t(plane)) >= 0;
            }
    }
    TIFFClose(tif);
    return ok;
}


bool ReadRawTiff(const std::string& path, TiffInfo* out) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    Raw& r = out->raw;
    uint16_t spp = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
    // The defaulted getter supplies the TIFF standard's value when a tag is absent, such as one
    // sample per pixel.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out->bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &out->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out->compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out->photometric);
    // Codecs without predictor support do not know this tag, so the lookup fails and counts as no
    // predictor.
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &out->predictor)) out->predictor = PREDICTOR_NONE;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // The array belongs to libtiff and goes away with the handle, so the first entry is copied out
    // now.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0)
        out->alpha_kind = kinds[0];
    r.channels = spp;
    r.maxval = out->bps == 16 ? 65535 : 255;
    // Sized up front because separate planes fill every spp-th sample in turn rather than
    // appending.
    r.samples.assign(size_t(r.width) * r.height * spp, 0);
    const bool separate = out->planar == PLANARCONFIG_SEPARATE;
    const int per = separate ? 1 : spp;
    std::vector<uint8_t> row(TIFFScanlineSize(tif));
    // Scanline reading does not work on tiled files, so these return false, though the tags
    // gathered above and the directory count are still filled in.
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
                        // libtiff has already converted the sample to the machine's byte order, so
                        // a plain copy gives its value.
                        std::memcpy(&s, &row[(size_t(x) * per + c) * 2], 2);
                        v = s;
                    }
                    // With separate planes c stays 0 and the plane number is the channel.
                    r.at(size_t(y) * r.width + x, separate ? plane : c) = v;
                }
        }
    out->directories = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return ok;
}

// Uncompressed data needs no codec; the others depend on how the linked libtiff was built.
bool CodecAvailable(uint16_t c) { return c == COMPRESSION_NONE || TIFFIsCODECConfigured(c); }
#endif  // VELLIQ_IMAGEIO_TIFF

bool WriteForeign(Format format, const std::string& path, const Raw& raw) {
    switch (format) {
        case Format::PAM: WriteRawPam(path, raw); return true;
        case Format::PPM:
        case Format::PGM:
            // WriteRawPnm would label any other channel count P6, so a mismatch is refused before
            // a file is made.
            if (raw.channels != (format == Format::PGM ? 1 : 3)) return false;
            WriteRawPnm(path, raw);
            return true;
        case Format::PNG:
#ifdef VELLIQ_IMAGEIO_PNG
            return WriteRawPng(path, raw);
#else
            return false;
#endif
        case Format::TIFF:
#ifdef VELLIQ_IMAGEIO_TIFF
            // The default shape is uncompressed, interleaved, little-endian, in strips of 3 rows.
            return WriteRawTiff(path, raw, TiffShape{});
#else
            return false;
#endif
        case Format::JPEG:
        case Format::WEBP:
            return false;  // lossy or not independent here: tests/imageio_jpeg_webp_test.cpp
        case Format::EXR:
        case Format::PFM: return false;  // float files: tests/imageio_float_files_test.cpp
    }
    // The switch has no default, so a compiler can warn when a format is added without a case.
    return false;
}

// On failure raw is left untouched, since each case parses into a local and copies only at the
// end.
bool ReadForeign(Format format, const std::string& path, Raw* raw) {
    switch (format) {
        case Format::PAM:
        case Format::PPM:
        case Format::PGM: {
            PamInfo info;
            if (!ReadRawPam(path, &info)) return false;
            // ReadRawPam accepts all three magics, so the one found must match the requested
            // format: a P6 file read as PGM fails.
            if (info.magic != (format == Format::PAM ? "P7" : format == Format::PPM ? "P6" : "P5"))
                return false;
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
        case Format::JPEG:
        case Format::WEBP:
        case Format::EXR:
        case Format::PFM: return false;
    }
    return false;
}

}  // namespace velliq::testio
