// A PNG's chunk list walked beside libpng: see png_scan.h.
#include "imageio/png_scan.h"

#include <algorithm>
#include <cstring>

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

// Walks a PNG's chunk headers and gathers what they tell: bit depth and colour type, cICP values,
// animation, text holding a stray NUL, and ancillary types a read does not keep. The walk stops at
// IEND, an impossible length or a failed read, and returns what it has by then without saying that
// it ended early. The stream is the caller's, so its position is noted first and put back after
// the walk. A separate check tests text keywords against PNG's rules.
uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Chunks whose content a read keeps (in the frame, its layout or its
// metadata), and the animation's, which get a note of their own.
bool Kept(const std::string& type) {
    static const char* const kKept[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "iCCP", "sRGB",
                                        "gAMA", "cHRM", "pHYs", "tEXt", "zTXt", "iTXt", "eXIf",
                                        "tIME", "sBIT", "bKGD", "cICP", "acTL", "fcTL", "fdAT"};
    return std::any_of(std::begin(kKept), std::end(kKept),
                       [&](const char* k) { return type == k; });
}

}  // namespace

PngChunkList ScanPngChunks(FILE* f) {
    PngChunkList list;
    const int64_t here = TellFile(f);
    if (here < 0 || !SeekFile(f, 0, SEEK_END)) return list;
    const int64_t size = TellFile(f);
    // The first chunk follows the 8-byte signature.
    int64_t at = 8;
    unsigned char head[8];
    // A chunk takes 12 bytes besides its data: length, type and CRC. Seeking afresh to `at` lets
    // the branches below leave a body partly read.
    while (size >= 0 && at + 12 <= size && SeekFile(f, at, SEEK_SET) &&
           std::fread(head, 1, 8, f) == 8) {
        const uint32_t length = Be32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (length > 0x7FFFFFFFu || at + 12 + int64_t{length} > size) break;
        if (type == "IHDR" && length == 13) {
            unsigned char ihdr[13];
            if (std::fread(ihdr, 1, 13, f) != 13) break;
            list.bit_depth = ihdr[8];
            list.color_type = ihdr[9];
        } else if (type == "cICP" && length == 4) {
            if (std::fread(list.cicp, 1, 4, f) != 4) break;
            // The fourth byte is the full-range flag, 0 or 1; with another value the bytes stay in
            // `cicp` but do not count.
            list.has_cicp = list.cicp[3] <= 1;
        } else if (type == "acTL" || type == "fcTL" || type == "fdAT") {
            list.animated = true;
        } else if (type == "tEXt") {
            // The keyword ends at the first NUL; another NUL cuts the value.
            std::string key;
            // Both flags outlive a buffer, so a keyword or value may straddle two reads.
            // "Title\0ab\0cd" gives key "Title" and sets `cut` at the second NUL.
            bool in_key = true, cut = false;
            unsigned char buf[4096];
            for (uint32_t left = length; left > 0 && !cut;) {
                const size_t n = std::fread(buf, 1, std::min<size_t>(left, sizeof buf), f);
                if (n == 0) break;
                left -= static_cast<uint32_t>(n);
                for (size_t i = 0; i < n && !cut; ++i) {
                    if (in_key) {
                        if (buf[i] == 0)
                            in_key = false;
                        else if (key.size() < 80)
                            key.push_back(static_cast<char>(buf[i]));
                    } else if (buf[i] == 0) {
                        cut = true;
                    }
                }
            }
            if (cut) list.text_cut_at_nul.push_back(key);
        } else if (!Kept(type) && (head[4] & 0x20) != 0 &&
                   std::find(list.dropped.begin(), list.dropped.end(), type) ==
                       list.dropped.end()) {
            // Bit 0x20 makes the type's first letter lower case, which marks an ancillary chunk;
            // unknown critical ones are not listed.
            list.dropped.push_back(type);
        }
        if (type == "IEND") break;
        // In 64 bits, so a large length cannot wrap. A 13-byte IHDR at 8 leads to 33.
        at += 12 + int64_t{length};
    }
    SeekFile(f, here, SEEK_SET);
    return list;
}

bool IsValidPngKeyword(const std::string& key) {
    if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
    for (size_t i = 0; i < key.size(); ++i) {
        // Plain char may be signed, which would make Latin-1 bytes from 161 up negative and fail
        // the range test.
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (!((c >= 32 && c <= 126) || c >= 161)) return false;
        if (c == ' ' && i > 0 && key[i - 1] == ' ') return false;
    }
    return true;
}

}  // namespace velliq::io::detail
