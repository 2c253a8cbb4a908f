// Netpbm PAM (P7), PGM (P5) and PPM (P6) reading and writing.
//
// Samples are one byte when MAXVAL <= 255, otherwise two bytes big-endian.
// A sample above MAXVAL makes the file corrupt (it is refused, not clipped).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

// Reads Netpbm rasters into a Frame and writes a Frame back as P7, P5 or P6. ReadPam takes the
// signature, then sends P1 to P4 to ReadPlainOrBitmap, P7 to ReadP7Header and the rest to
// ReadPnmHeader. The FILE position is shared by these steps, so a header parser must stop exactly
// on the first raster byte. The header's size is checked against the limits and the file length
// before the pixels are allocated, and samples then pass one by one through PixelSink. Failures
// come back as text, an empty string meaning success, and a reader assigns the output frame only
// at its end.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Bounds one P7 line and one stored PNM comment. ReadP7Header refuses a longer line, while
// ReadPnmToken reads a longer comment to its end and keeps the first 4096 bytes.
constexpr size_t kMaxHeaderLine = 4096;

// Takes the int that fgetc returns, so EOF is a legal argument and is not a space. The list is
// fixed, unlike std::isspace, which follows the locale.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Parses an unsigned decimal number; false on junk or values above 2^32-1.
bool ParseNumber(const std::string& s, uint64_t* out) {
    // Ten digits is the length of 4294967295, so the sum below stays at or under 9999999999 and
    // cannot overflow 64 bits. Longer numbers padded with zeros are refused too.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still be too many: 4294967295 passes and 4294967296 fails. On failure *out is
    // left untouched.
    if (v > UINT32_MAX) return false;
    *out = v;
    return true;
}

// Any depth other than 1 to 3 gets the four-channel name, so the depth has to be in range before
// the call.
const char* StandardTupleType(int depth) {
    switch (depth) {
        case 1: return "GRAYSCALE";
        case 2: return "GRAYSCALE_ALPHA";
        case 3: return "RGB";
        default: return "RGB_ALPHA";
    }
}

// The two BLACKANDWHITE names count as standard although StandardTupleType does not produce them,
// so WritePam replaces them by a name that fits the channels it writes.
bool IsStandardTupleType(const std::string& t) {
    return t == "GRAYSCALE" || t == "GRAYSCALE_ALPHA" || t == "RGB" || t == "RGB_ALPHA" ||
           t == "BLACKANDWHITE" || t == "BLACKANDWHITE_ALPHA";
}

// Header values as parsed, before any range check. The has_ flags tell an absent field from one
// given as 0: in a P7 file a missing DEPTH is a corrupt header, DEPTH 0 an unsupported layout.
struct Header {
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    bool has_width = false, has_height = false, has_depth = false, has_maxval = false;
    std::string tupltype;
    std::vector<std::string> comments;  // whole lines, from '#' on
};

// The software and settings a Velliq tool wrote as header comments.
void ReadComments(const std::vector<std::string>& comments, Metadata* m) {
    // When several lines carry the same prefix, the last one wins.
    for (const std::string& c : comments) {
        for (const auto& [prefix, field] : {std::make_pair(kSoftwareComment, &m->software),
                                            std::make_pair(kSettingsComment, &m->settings)}) {
            // The comparison starts at the '#' that stored comments keep, so the prefix constants
            // have to begin with it as well. A comment shorter than the prefix simply does not
            // match.
            const size_t n = std::strlen(prefix);
            if (c.compare(0, n, prefix) == 0) *field = c.substr(n);
        }
    }
}

// A header comment line; line breaks and other control characters in the
// text would end the comment early, so they become spaces.
std::string Comment(const char* prefix, const std::string& text) {
    // The cut below leaves at most 4095 bytes before the line break. With a 20-byte prefix, 4096 -
    // 20 - 1 = 4075 bytes of text are kept.
    std::string line = prefix;
    // Readers refuse longer header lines.
    for (char c : text.substr(0, kMaxHeaderLine - line.size() - 1))
        line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    return line + "\n";
}

// Reads the P7 header lines after the magic, up to and including ENDHDR.
std::string ReadP7Header(FILE* f, Header* h) {
    // Counts the bytes of all lines, comments and line breaks included, so that a header of many
    // short lines is bounded too.
    size_t total = 0;
    for (;;) {
        std::string line;
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            if (++total > kMaxHeaderBytes) return "PAM header is too long";
            if (line.size() >= kMaxHeaderLine) return "PAM header line is too long";
            line.push_back(static_cast<char>(c));
        }
        // The end of the file inside a line is an error even if that line reads ENDHDR, because
        // the line break that ends the header is missing.
        if (c == EOF) return "file is truncated (PAM header has no ENDHDR)";
        ++total;
        size_t b = 0;
        while (b < line.size() && IsSpace(static_cast<unsigned char>(line[b]))) ++b;
        if (b < line.size() && line[b] == '#') h->comments.push_back(line.substr(b));
        if (b == line.size() || line[b] == '#') continue;
        // Splits the line into a key and the rest, trimmed at both ends, so inner spaces of a
        // value survive. The trim also drops the '\r' of a CRLF line.
        size_t e = b;
        while (e < line.size() && !IsSpace(static_cast<unsigned char>(line[e]))) ++e;
        const std::string key = line.substr(b, e - b);
        while (e < line.size() && IsSpace(static_cast<unsigned char>(line[e]))) ++e;
        size_t ve = line.size();
        while (ve > e && IsSpace(static_cast<unsigned char>(line[ve - 1]))) --ve;
        const std::string value = line.substr(e, ve - e);

        // The line break has been consumed, so the stream now stands on the first raster byte.
        // Missing fields are left for ReadPam to report.
        if (key == "ENDHDR") return std::string();
        if (key == "TUPLTYPE") {
            // Repeated TUPLTYPE lines are joined: "A" and then "B" give "A B". A repeated numeric
            // key overwrites the earlier value instead.
            if (!h->tupltype.empty()) h->tupltype += ' ';
            h->tupltype += value;
            continue;
        }
        // Both pointers are set to the same field, so that one ParseNumber call below serves all
        // four numeric keys.
        uint64_t* target = nullptr;
        bool* seen = nullptr;
        if (key == "WIDTH") {
            target = &h->width;
            seen = &h->has_width;
        } else if (key == "HEIGHT") {
            target = &h->height;
            seen = &h->has_height;
        } else if (key == "DEPTH") {
            target = &h->depth;
            seen = &h->has_depth;
        } else if (key == "MAXVAL") {
            target = &h->maxval;
            seen = &h->has_maxval;
        } else {
            return "corrupt PAM header (unknown line '" + key.substr(0, 40) + "')";
        }
        if (!ParseNumber(value, target))
            return "corrupt PAM header (" + key + " '" + value.substr(0, 40) + "' is not a number)";
        *seen = true;
    }
}

// Reads one whitespace-delimited PNM header token, skipping comments. The
// delimiter after the token is consumed; after the last token (`last`) it
// must be the single whitespace byte that ends the header.
std::string ReadPnmToken(FILE* f, bool last, std::string* token,
                         std::vector<std::string>* comments) {
    token->clear();
    int c = std::fgetc(f);
    // Whitespace and comments may alternate any number of times before the token. A comment stops
    // on its line break, which the next turn skips as whitespace.
    for (;;) {
        while (c != EOF && IsSpace(c)) c = std::fgetc(f);
        if (c != '#') break;
        std::string comment;
        while (c != EOF && c != '\n') {
            if (comment.size() < kMaxHeaderLine) comment.push_back(static_cast<char>(c));
            c = std::fgetc(f);
        }
        comments->push_back(comment);
    }
    // A '#' ends a token just as whitespace does, so "640#wide" yields 640.
    while (c != EOF && !IsSpace(c) && c != '#') {
        // This only bounds what is stored; ParseNumber applies the tighter limit of ten digits.
        if (token->size() >= 16) return "corrupt PNM header (number too long)";
        token->push_back(static_cast<char>(c));
        c = std::fgetc(f);
    }
    // A token that runs into the end of the file is refused even when it has digits, since no
    // raster can follow it.
    if (token->empty() || c == EOF) return "file is truncated (PNM header ends early)";
    if (c == '#') {
        if (last) return "corrupt PNM header (comment directly after MAXVAL)";
        // Given back so that the next call sees the '#' and reads the comment from its start.
        std::ungetc(c, f);
    }
    return std::string();
}

// P2, P3, P5 and P6 share these three numbers. The channel count comes from the signature, and
// filling in the depth, flags and tuple type lets ReadPam check the result just like a P7 header.
// Ranges are left to the caller.
std::string ReadPnmHeader(FILE* f, int channels, Header* h) {
    uint64_t* fields[3] = {&h->width, &h->height, &h->maxval};
    const char* names[3] = {"width", "height", "maxval"};
    for (int i = 0; i < 3; ++i) {
        std::string token;
        std::string err = ReadPnmToken(f, i == 2, &token, &h->comments);
        if (!err.empty()) return err;
        if (!ParseNumber(token, fields[i]))
            return std::string("corrupt PNM header (") + names[i] + " '" + token + "')";
    }
    h->depth = static_cast<uint64_t>(channels);
    h->has_width = h->has_height = h->has_depth = h->has_maxval = true;
    h->tupltype = StandardTupleType(channels);
    return std::string();
}

// The next number of a plain (ASCII) raster; comments are skipped as in
// the header. A PBM's digits need no space between them (`one_digit`).
std::string ReadPlainSample(FILE* f, bool one_digit, uint32_t* v) {
    int c = std::fgetc(f);
    for (;;) {
        while (c != EOF && IsSpace(c)) c = std::fgetc(f);
        if (c != '#') break;
        while (c != EOF && c != '\n') c = std::fgetc(f);
    }
    if (c == EOF) return "file is truncated (plain pixel data ends early)";
    uint64_t n = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        n = n * 10 + uint64_t(c - '0');
        // Six digits keep n at or below 999999, which fits uint32_t. Whether the value is within
        // MAXVAL is left to PixelSink.
        if (++digits > 6) return "corrupt pixel data (a number is too long)";
        // Stops without reading another byte, so "101" gives 1, 0 and 1 in three calls.
        if (one_digit) break;
        c = std::fgetc(f);
    }
    if (digits == 0) return "corrupt pixel data (not a number)";
    // The last number may end at the end of the file, and a '#' is given back for the next call to
    // skip. Anything else, as in "12a", makes the data corrupt instead of reading as 12.
    if (!one_digit && c != EOF && !IsSpace(c)) {
        if (c != '#') return "corrupt pixel data (not a number)";
        std::ungetc(c, f);
    }
    *v = static_cast<uint32_t>(n);
    return std::string();
}

// P1 (plain PBM), P2 (plain PGM), P3 (plain PPM) and P4 (raw PBM). A PBM
// bitmap reads as 8-bit gray, black (1) as 0 and white (0) as 255; its
// layout is PGM's, as this library writes no PBM. Plain PGM and PPM keep
// their MAXVAL and are written back raw (P5, P6).
std::string ReadPlainOrBitmap(FILE* f, char kind, const ReadLimits& limits, Frame* out) {
    const bool bitmap = kind == '1' || kind == '4';
    const int channels = kind == '3' ? 3 : 1;
    const char* name = bitmap ? "PBM" : kind == '2' ? "PGM" : "PPM";
    Header h;
    std::string err;
    if (bitmap) {
        uint64_t* fields[2] = {&h.width, &h.height};
        for (int i = 0; i < 2; ++i) {
            std::string token;
            // A PBM header has no MAXVAL, so the height is its last token and the one whitespace
            // byte after it ends the header.
            err = ReadPnmToken(f, i == 1, &token, &h.comments);
            if (!err.empty()) return err;
            if (!ParseNumber(token, fields[i]))
                return std::string("corrupt PBM header (") + (i == 0 ? "width" : "height") + " '" +
                       token + "')";
        }
        // Selects the 8-bit depth below. The sink and the layout get 255 instead, to match the
        // converted samples.
        h.maxval = 1;
    } else {
        err = ReadPnmHeader(f, channels, &h);
        if (!err.empty()) return err;
        if (h.maxval < 1 || h.maxval > 65535)
            return std::string("corrupt ") + name + " header (MAXVAL " + std::to_string(h.maxval) +
                   "; must be 1 to 65535)";
    }
    err = CheckFrameSize(h.width, h.height, limits);
    if (!err.empty()) return err;
    const size_t width = static_cast<size_t>(h.width), height = static_cast<size_t>(h.height);
    // Every sample takes at least a byte of the file (a raw PBM row a byte
    // per 8 pixels): a file too short is refused before the frame is made.
    const int64_t here = TellFile(f);
    if (here < 0 || !SeekFile(f, 0, SEEK_END)) return "cannot read: " + ErrnoText(errno);
    const int64_t end = TellFile(f);
    if (end < 0 || !SeekFile(f, here, SEEK_SET)) return "cannot read: " + ErrnoText(errno);
    // A P4 row is padded to a whole byte: width 10 gives (10 + 7) / 8 = 2 bytes. For the plain
    // kinds the result is a lower bound, as numbers may have more digits and spaces between them.
    const uint64_t row_bytes = kind == '4' ? (uint64_t{width} + 7) / 8
                                           : uint64_t{width} * uint64_t(channels);
    const uint64_t need = row_bytes * height;
    if (static_cast<uint64_t>(end - here) < need)
        return "file is truncated (" + std::to_string(width) + " x " + std::to_string(height) +
               " needs at least " + std::to_string(need) + " bytes of pixel data; the file holds " +
               std::to_string(end - here) + ")";

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = h.maxval <= 255 ? Depth::k8 : Depth::k16;
    frame.layout.format = channels == 3 ? FileLayout::Format::PPM : FileLayout::Format::PGM;
    frame.layout.channels = channels;
    frame.layout.file_bits = h.maxval <= 255 ? 8 : 16;
    frame.layout.pam_maxval = bitmap ? 255u : static_cast<uint32_t>(h.maxval);
    ReadComments(h.comments, &frame.metadata);
    PixelSink sink(&frame, channels, bitmap ? 255u : static_cast<uint32_t>(h.maxval));
    sink.Resize(width * height);
    // Only P4 is read by rows; the plain kinds leave this empty and take each sample from the
    // stream.
    std::vector<uint8_t> row(kind == '4' ? size_t(row_bytes) : 0);
    for (size_t y = 0; y < height; ++y) {
        if (kind == '4' && std::fread(row.data(), 1, row.size(), f) != row.size())
            return "file is truncated (pixel data ends in row " + std::to_string(y + 1) + " of " +
                   std::to_string(height) + ")";
        for (size_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                uint32_t v = 0;
                if (kind == '4') {
                    // The leftmost pixel is the top bit. For x = 9 this takes byte 1 and shifts it
                    // right by 7 - 1 = 6.
                    v = (row[x / 8] >> (7 - x % 8)) & 1u;
                } else {
                    err = ReadPlainSample(f, kind == '1', &v);
                    if (!err.empty()) return err;
                    // Has to come before the conversion below, which would turn a digit such as 5
                    // into black.
                    if (bitmap && v > 1)
                        return "corrupt pixel data (PBM digit " + std::to_string(v) + ")";
                }
                if (bitmap) v = v ? 0u : 255u;
                if (!sink.Put(y * width + x, c, v))
                    return "corrupt pixel data (sample " + std::to_string(v) + " above MAXVAL " +
                           std::to_string(h.maxval) + " in row " + std::to_string(y + 1) + ")";
            }
        }
    }
    if (bitmap)
        frame.notes.push_back("PBM bitmap read as 8-bit gray (black 0, white 255)");
    else
        frame.notes.push_back(std::string("plain (ASCII) ") + name +
                              " read (Netpbm outputs are written raw, " +
                              (channels == 3 ? "P6" : "P5") + ")");
    *out = std::move(frame);
    return std::string();
}

}  // namespace

// Reads the signature itself, so the stream must be at the start of the file. The first byte is
// not looked at, and a second byte other than '1' to '5' or '7' is handled as P6, so the caller
// must have settled the signature.
std::string ReadPam(FILE* f, const ReadLimits& limits, Frame* out) {
    char magic[3];
    if (std::fread(magic, 1, 3, f) != 3) return "file is truncated";
    if (magic[1] >= '1' && magic[1] <= '4') return ReadPlainOrBitmap(f, magic[1], limits, out);
    Header h;
    std::string err;
    const char* kind = "PAM";
    if (magic[1] == '7') {
        err = ReadP7Header(f, &h);
    } else {
        // The byte after the magic is whitespace (checked by the caller); it may
        // also begin a comment's line, so push nothing back.
        kind = magic[1] == '5' ? "PGM" : "PPM";
        err = ReadPnmHeader(f, magic[1] == '5' ? 1 : 3, &h);
    }
    if (!err.empty()) return err;
    // ReadPnmHeader sets all four flags, so only a P7 header can fail here. The first missing
    // field is the one named.
    if (!h.has_width || !h.has_height || !h.has_depth || !h.has_maxval)
        return std::string("corrupt PAM header (missing ") +
               (!h.has_width    ? "WIDTH"
                : !h.has_height ? "HEIGHT"
                : !h.has_depth  ? "DEPTH"
                                : "MAXVAL") +
               ")";
    if (h.depth < 1 || h.depth > 4)
        return "unsupported PAM layout (DEPTH " + std::to_string(h.depth) + "; 1 to 4 channels)";
    if (h.maxval < 1 || h.maxval > 65535)
        return std::string("corrupt ") + kind + " header (MAXVAL " + std::to_string(h.maxval) +
               "; must be 1 to 65535)";

    const Depth depth = h.maxval <= 255 ? Depth::k8 : Depth::k16;
    // Has to stay ahead of the narrowing casts and the size products below, which have no overflow
    // test of their own.
    err = CheckFrameSize(h.width, h.height, limits);
    if (!err.empty()) return err;

    const int channels = static_cast<int>(h.depth);
    const size_t sample_bytes = h.maxval <= 255 ? 1 : 2;
    const size_t width = static_cast<size_t>(h.width);
    const size_t height = static_cast<size_t>(h.height);
    // For example, 100 RGB pixels with MAXVAL 65535 take 100 * 3 * 2 = 600 bytes.
    const size_t row_bytes = width * static_cast<size_t>(channels) * sample_bytes;

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = depth;
    frame.layout.format = magic[1] == '7'   ? FileLayout::Format::PAM
                          : magic[1] == '5' ? FileLayout::Format::PGM
                                            : FileLayout::Format::PPM;
    frame.layout.channels = channels;
    frame.layout.file_bits = sample_bytes == 1 ? 8 : 16;
    frame.layout.pam_maxval = static_cast<uint32_t>(h.maxval);
    // Kept so that WritePam can give a custom tuple type back.
    frame.layout.pam_tupltype = h.tupltype;
    ReadComments(h.comments, &frame.metadata);

    // The pixel data is stored as it is: a file too short to hold it is
    // refused before the frame is allocated.
    const int64_t here = TellFile(f);
    if (here < 0 || !SeekFile(f, 0, SEEK_END)) return "cannot read: " + ErrnoText(errno);
    const int64_t end = TellFile(f);
    if (end < 0 || !SeekFile(f, here, SEEK_SET)) return "cannot read: " + ErrnoText(errno);
    const uint64_t need = uint64_t{row_bytes} * height;
    // Only a shortage is an error; bytes after the raster are left unread.
    if (static_cast<uint64_t>(end - here) < need)
        return "file is truncated (" + std::to_string(width) + " x " + std::to_string(height) +
               " needs " + std::to_string(need) + " bytes of pixel data; the file holds " +
               std::to_string(end - here) + ")";

    PixelSink sink(&frame, channels, static_cast<uint32_t>(h.maxval));
    sink.Resize(width * height);
    std::vector<uint8_t> row(row_bytes);
    for (size_t y = 0; y < height; ++y) {
        if (std::fread(row.data(), 1, row_bytes, f) != row_bytes)
            return "file is truncated (pixel data ends in row " + std::to_string(y + 1) + " of " +
                   std::to_string(height) + ")";
        const uint8_t* p = row.data();
        size_t index = y * width;
        for (size_t x = 0; x < width; ++x, ++index) {
            for (int c = 0; c < channels; ++c) {
                uint32_t v = *p++;
                // The high byte comes first: 0x01 and then 0x2c give 300.
                if (sample_bytes == 2) v = (v << 8) | *p++;
                if (!sink.Put(index, c, v))
                    return "corrupt pixel data (sample " + std::to_string(v) + " above MAXVAL " +
                           std::to_string(h.maxval) + " in row " + std::to_string(y + 1) + ")";
            }
        }
    }
    *out = std::move(frame);
    return std::string();
}

// The layout decides the format, channels and MAXVAL, while the frame supplies size and pixels.
// PixelSource is told the same channels and MAXVAL that the header states, so the two must not
// drift apart.
std::string WritePam(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options) {
    uint32_t maxval = layout.pam_maxval;
    // A MAXVAL of 0 counts as not set. The value settled here also decides the sample size below:
    // 32768 means two bytes per sample.
    if (maxval == 0) maxval = layout.file_bits == 8 ? 255u : 32768u;
    // Each part is either empty or a whole line with its line break, so both can follow the magic
    // directly in any of the three formats.
    const std::string comments =
        (SoftwareToWrite(options).empty() ? ""
                                          : Comment(kSoftwareComment, SoftwareToWrite(options))) +
        (options.settings.empty() ? "" : Comment(kSettingsComment, options.settings));
    std::string header;
    int channels = layout.channels;
    if (layout.format == FileLayout::Format::PAM) {
        std::string tupltype = layout.pam_tupltype;
        // A standard name is replaced to fit the channels being written: a frame read as RGB_ALPHA
        // and saved with 3 channels is labelled RGB. A custom name goes out as stored.
        if (tupltype.empty() || IsStandardTupleType(tupltype))
            tupltype = StandardTupleType(channels);
        header = "P7\n" + comments + "WIDTH " + std::to_string(frame.width) + "\nHEIGHT " +
                 std::to_string(frame.height) + "\nDEPTH " + std::to_string(channels) +
                 "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tupltype + "\nENDHDR\n";
    } else {
        // WriteImage has refused channels these formats cannot hold; a gray
        // frame written as PPM repeats its gray in red, green and blue.
        const bool gray = layout.format == FileLayout::Format::PGM;
        channels = gray ? 1 : 3;
        header = std::string(gray ? "P5\n" : "P6\n") + comments + std::to_string(frame.width) +
                 " " + std::to_string(frame.height) + "\n" + std::to_string(maxval) + "\n";
    }
    if (std::fwrite(header.data(), 1, header.size(), f) != header.size())
        return "write failed: " + ErrnoText(errno);

    const size_t width = static_cast<size_t>(frame.width);
    const size_t sample_bytes = maxval <= 255 ? 1 : 2;
    PixelSource source(frame, channels, maxval, options.samples);
    std::vector<uint8_t> row(width * static_cast<size_t>(channels) * sample_bytes);
    for (size_t y = 0; y < static_cast<size_t>(frame.height); ++y) {
        // Checked once per row. The header and the earlier rows have been written by then, so a
        // cancelled call leaves partial output behind.
        if (Cancelled(options)) return kCancelled;
        uint8_t* p = row.data();
        size_t index = y * width;
        for (size_t x = 0; x < width; ++x, ++index) {
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = source.Get(index, c);
                if (sample_bytes == 2) *p++ = static_cast<uint8_t>(v >> 8);
                *p++ = static_cast<uint8_t>(v);
            }
        }
        // Success here may only mean that stdio has buffered the row; a late error shows when the
        // stream is flushed or closed.
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size())
            return "write failed: " + ErrnoText(errno);
    }
    return std::string();
}

}  // namespace velliq::io::detail
