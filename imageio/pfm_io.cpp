// PFM, the Portable Float Map: "PF" (RGB) or "Pf" (gray), the width and
// height, a scale whose sign gives the byte order (negative little-endian,
// positive big-endian), then 32-bit float samples, bottom row first. No
// library in Debian reads it and the format is a few lines, so it is done
// here.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io_internal.h"

namespace velliq::io::detail {

namespace {

// Reads a PFM file into a float Frame and writes one back. ReadPfm takes three text tokens after
// the signature, checks the size against the limits and, where the stream can seek, the file
// length, then reads rows from the bottom up, swapping bytes when the file's order differs from
// the host's. In memory a pixel is four floats, a leading one and then three colour values; the
// file holds only colour. WritePfm reverses this path and always writes little-endian.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next whitespace-separated header token (at most 64 characters), and
// the single whitespace character that ends it.
bool Token(FILE* f, std::string* token, int* end) {
    // The stream is left just after one whitespace byte. Skipping more after the scale would be
    // wrong, since a sample byte may itself equal a space or line break.
    token->clear();
    int c = std::fgetc(f);
    while (c != EOF && IsSpace(c)) c = std::fgetc(f);
    while (c != EOF && !IsSpace(c)) {
        if (token->size() >= 64) return false;
        token->push_back(static_cast<char>(c));
        c = std::fgetc(f);
    }
    *end = c;
    return !token->empty();
}

bool ParseCount(const std::string& s, uint64_t* v) {
    // Ten digits cannot overflow 64 bits. Values above 32 bits still pass, so the size must go
    // through CheckFrameSize before it is narrowed.
    if (s.empty() || s.size() > 10) return false;
    *v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        *v = *v * 10 + uint64_t(c - '0');
    }
    return true;
}

bool HostIsLittleEndian() {
    const uint16_t one = 1;
    uint8_t b;
    // The value 1 has its set byte first in memory only on a little-endian host.
    std::memcpy(&b, &one, 1);
    return b == 1;
}

void SwapFloats(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 4) {
        // Reverses each group of four bytes: 3f 80 00 00, which is 1.0 in big-endian order,
        // becomes 00 00 80 3f.
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

}  // namespace

std::string ReadPfm(FILE* f, const ReadLimits& limits, Frame* out) {
    char magic[2];
    if (std::fread(magic, 1, 2, f) != 2) return "file is truncated (ends inside its signature)";
    if (magic[0] != 'P' || (magic[1] != 'F' && magic[1] != 'f')) return "not a PFM file";
    const int channels = magic[1] == 'F' ? 3 : 1;
    std::string w, h, scale;
    int end = 0;
    if (!Token(f, &w, &end) || !Token(f, &h, &end) || !Token(f, &scale, &end))
        return "PFM header is truncated or malformed (want width, height and scale)";
    // The scale may end at the end of the file as far as Token is concerned, so that case is
    // caught here.
    if (end == EOF) return "PFM file is truncated (no samples after its header)";
    uint64_t width = 0, height = 0;
    if (!ParseCount(w, &width) || !ParseCount(h, &height))
        return "PFM header has a bad width or height ('" + OneLine(w) + "', '" + OneLine(h) + "')";
    char* stop = nullptr;
    const double s = std::strtod(scale.c_str(), &stop);
    // The whole token has to be a number, so "1.0x" is refused, as are infinity and NaN. Zero has
    // no usable sign and could not give a byte order.
    if (stop == scale.c_str() || *stop != 0 || !std::isfinite(s) || s == 0.0)
        return "PFM header has a bad scale '" + OneLine(scale) + "' (a non-zero number)";
    std::string err = CheckFrameSize(width, height, limits);
    if (!err.empty()) return err;
    // The samples must be in the file before any memory is taken for them.
    const int64_t start = TellFile(f);
    const uint64_t row_bytes = width * uint64_t(channels) * 4;
    const uint64_t need = row_bytes * height;
    // A stream that cannot tell its position or seek to its end skips this check; the row reads
    // below still catch a short file.
    if (start >= 0 && SeekFile(f, 0, SEEK_END)) {
        const int64_t size = TellFile(f);
        if (size >= start && uint64_t(size - start) < need)
            return "PFM file is truncated (" + std::to_string(size - start) +
                   " bytes of samples, " + std::to_string(need) + " needed)";
        if (!SeekFile(f, start, SEEK_SET)) return "cannot read: " + ErrnoText(errno);
    }
    // With scale -1.0 on a little-endian host both sides are true and nothing is swapped; with 1.0
    // they differ. Only the sign is used, and the samples are not multiplied by the scale.
    const bool swap = (s < 0) != HostIsLittleEndian();

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = Depth::kFloat;
    frame.pixels.resize(size_t(width) * size_t(height) * 16);
    std::vector<uint8_t> row(row_bytes);
    for (uint64_t y = 0; y < height; ++y) {
        if (std::fread(row.data(), 1, row.size(), f) != row.size())
            return std::ferror(f) ? "cannot read: " + ErrnoText(errno)
                                  : std::string("PFM file is truncated (ends inside its samples)");
        if (swap) SwapFloats(row.data(), size_t(width) * size_t(channels));
        // Bottom row first in the file.
        uint8_t* dst = frame.pixels.data() + size_t(height - 1 - y) * size_t(width) * 16;
        const float one = 1.0f;
        for (uint64_t x = 0; x < width; ++x, dst += 16) {
            const uint8_t* src = row.data() + x * uint64_t(channels) * 4;
            // The file has no value for the leading float, so it is set to 1.0. A gray sample is
            // repeated in all three colour places.
            std::memcpy(dst, &one, 4);
            if (channels == 3) {
                std::memcpy(dst + 4, src, 12);
            } else {
                std::memcpy(dst + 4, src, 4);
                std::memcpy(dst + 8, src, 4);
                std::memcpy(dst + 12, src, 4);
            }
        }
    }
    frame.layout.format = FileLayout::Format::PFM;
    frame.layout.channels = channels;
    frame.layout.float_samples = true;
    frame.layout.file_bits = 32;
    *out = std::move(frame);
    return std::string();
}

std::string WritePfm(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options) {
    // One or two channels are written as gray, from the first colour float of each pixel; the
    // leading float is dropped in either case.
    const int channels = layout.channels <= 2 ? 1 : 3;
    // Little-endian, the byte order of the machines that write it most.
    const std::string header = std::string(channels == 3 ? "PF" : "Pf") + "\n" +
                               std::to_string(frame.width) + " " + std::to_string(frame.height) +
                               "\n-1.0\n";
    if (std::fwrite(header.data(), 1, header.size(), f) != header.size())
        return "write failed: " + ErrnoText(errno);
    const size_t width = size_t(frame.width);
    std::vector<uint8_t> row(width * size_t(channels) * 4);
    // The index is signed so that the loop can end at -1 after writing row 0, the top row, last.
    for (int32_t y = frame.height - 1; y >= 0; --y) {
        if (Cancelled(options)) return kCancelled;
        // Relies on the frame already holding 16-byte float pixels; nothing here converts other
        // depths.
        const uint8_t* src = frame.pixels.data() + size_t(y) * width * 16;
        for (size_t x = 0; x < width; ++x, src += 16)
            std::memcpy(row.data() + x * size_t(channels) * 4, src + 4, size_t(channels) * 4);
        // The header's -1.0 promises little-endian samples, so a big-endian host has to swap.
        if (!HostIsLittleEndian()) SwapFloats(row.data(), width * size_t(channels));
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size())
            return "write failed: " + ErrnoText(errno);
    }
    return std::string();
}

}  // namespace velliq::io::detail
