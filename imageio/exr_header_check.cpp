// The OpenEXR headers walked before the library reads them. OpenEXR 3.1's
// C++ reader allocates what a header says before it can know whether the
// file holds it: an attribute of a type it does not know at its declared
// size (up to 2 GiB), a preview image at its declared width and height, a
// string of a string list at its declared length, an offset table at the
// chunk count the data window or the chunkCount attribute gives, and line
// and tile buffers at the data window's width (or the tile size) times the
// bytes of all channels times the rows a block holds. Its attributes of a
// fixed type read their own length whatever size the file gives, and the
// channel list reads up to its end marker: a walk that skipped each
// attribute by its declared size would lose step with the library. This
// walk reads every attribute as the library does and insists that the
// declared size is what the library reads, so that each size it checks is
// one the library will see. OpenEXR 3.1's C core (openexr.h) parses
// headers with checks of its own, but the pixels are read through the C++
// library, whose parse would still come after; so the walk is ours.
#include "imageio/exr_header_check.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {

namespace {

// Reads the file forward, counting down the bytes left in it.
class Walk {
public:
    Walk(FILE* f, int64_t left) : f_(f), left_(left) {}
    int64_t left() const { return left_; }
    bool Read(void* to, int64_t n) {
        if (n < 0 || n > left_ || std::fread(to, 1, size_t(n), f_) != size_t(n)) return false;
        left_ -= n;
        return true;
    }
    bool Skip(int64_t n) {
        if (n < 0 || n > left_ || !SeekFile(f_, n, SEEK_CUR)) return false;
        left_ -= n;
        return true;
    }
    bool Int(int32_t* v) {
        uint8_t b[4];
        if (!Read(b, 4)) return false;
        *v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                     uint32_t(b[3]) << 24);
        return true;
    }
    // A name as OpenEXR reads one: up to 255 bytes and a NUL.
    bool Name(std::string* s) {
        s->clear();
        for (int i = 0; i < 256; ++i) {
            char c;
            if (!Read(&c, 1)) return false;
            if (c == 0) return true;
            s->push_back(c);
        }
        return false;
    }

private:
    FILE* f_;
    int64_t left_;
};

int32_t LittleInt(const uint8_t* b) {
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                   uint32_t(b[3]) << 24);
}

// The bytes OpenEXR reads for an attribute of `type` whatever size the file
// declares; 0 for the types it reads at their declared size (strings, lists,
// previews, manifests, and the types it does not know, kept opaque).
int FixedSize(const std::string& type) {
    static const struct {
        const char* type;
        int size;
    } kTypes[] = {{"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
                  {"compression", 1}, {"double", 8},   {"envmap", 1},
                  {"float", 4},       {"int", 4},      {"keycode", 28},
                  {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
                  {"m44f", 64},       {"m44d", 128},   {"rational", 8},
                  {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
                  {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
                  {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1}};
    for (const auto& t : kTypes)
        if (type == t.type) return t.size;
    return 0;
}

// Rows of one block of scan lines under OpenEXR compression `c`; 0 for a
// compression OpenEXR 3.1 does not know.
int64_t RowsPerBlock(int c) {
    static const int64_t kRows[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return c >= 0 && c < 10 ? kRows[c] : 0;
}

// What one part's header says about its layout.
struct Part {
    int32_t window[4] = {0, 0, 63, 63};  // OpenEXR's default data window
    int compression = 3;                 // and compression (ZIP)
    bool tiled = false, has_tiles = false;
    uint32_t tile_x = 0, tile_y = 0;
    int tile_mode = 0;
    std::string type;
    int64_t chunk_count = -1;
    int64_t pixel_bytes = 0;  // of one pixel over every channel
};

std::string Damaged(const std::string& what) {
    return "the OpenEXR header is damaged (" + what + ")";
}

// A channel list, read up to its end marker; `size` is its declared size.
std::string ReadChannels(Walk* w, int64_t size, Part* part) {
    int64_t used = 0;
    for (;;) {
        std::string name;
        if (!w->Name(&name)) return Damaged("the channel list is cut short");
        used += int64_t(name.size()) + 1;
        if (name.empty()) break;
        uint8_t b[16];
        if (!w->Read(b, 16)) return Damaged("the channel list is cut short");
        used += 16;
        if (used > size) break;
        const int32_t type = LittleInt(b);
        if (type < 0 || type > 2)
            return Damaged("channel " + name + " has unknown pixel type " + std::to_string(type));
        part->pixel_bytes += type == 1 ? 2 : 4;
    }
    if (used != size)
        return Damaged("the channel list takes " + std::to_string(used) + " bytes, not the " +
                       std::to_string(size) + " it declares");
    return std::string();
}

// The value of one attribute, read as OpenEXR reads it; what the layout
// needs goes into `part`.
std::string ReadValue(Walk* w, const std::string& name, const std::string& type, int64_t size,
                      Part* part) {
    const int fixed = FixedSize(type);
    if (fixed > 0) {
        if (size != fixed)
            return Damaged("attribute " + name + " of type " + type + " declares " +
                           std::to_string(size) + " bytes, not " + std::to_string(fixed));
        uint8_t b[128];
        if (!w->Read(b, fixed)) return Damaged("attribute " + name + " is cut short");
        if (name == "dataWindow" && type == "box2i") {
            for (int i = 0; i < 4; ++i) part->window[i] = LittleInt(b + 4 * i);
        } else if (name == "compression" && type == "compression") {
            part->compression = b[0];
        } else if (name == "tiles" && type == "tiledesc") {
            part->has_tiles = true;
            part->tile_x = uint32_t(LittleInt(b));
            part->tile_y = uint32_t(LittleInt(b + 4));
            part->tile_mode = b[8] & 0x0f;
        } else if (name == "chunkCount" && type == "int") {
            part->chunk_count = LittleInt(b);
        }
        return std::string();
    }
    if (type == "chlist") return ReadChannels(w, size, part);
    if (type == "preview") {
        uint8_t b[8];
        if (size < 8 || !w->Read(b, 8)) return Damaged("preview " + name + " is cut short");
        const uint64_t pixels = uint64_t(uint32_t(LittleInt(b))) * uint32_t(LittleInt(b + 4));
        if (pixels > uint64_t(size - 8) / 4 || pixels * 4 != uint64_t(size - 8))
            return Damaged("preview " + name + " declares more pixels than it holds");
        return w->Skip(size - 8) ? std::string() : Damaged("preview " + name + " is cut short");
    }
    if (type == "stringvector") {
        for (int64_t used = 0; used < size;) {
            int32_t n;
            if (size - used < 4 || !w->Int(&n) || n < 0 || n > size - used - 4)
                return Damaged("a string of list " + name + " is longer than the list");
            if (!w->Skip(n)) return Damaged("attribute " + name + " is cut short");
            used += 4 + int64_t(n);
        }
        return std::string();
    }
    if (type == "string" && name == "type" && size <= 64) {
        char b[64];
        if (!w->Read(b, size)) return Damaged("attribute type is cut short");
        part->type.assign(b, size_t(size));
        return std::string();
    }
    if (type == "floatvector" && size % 4 != 0)
        return Damaged("float list " + name + " declares " + std::to_string(size) +
                       " bytes, not a whole number of floats");
    // A string, a float list, a manifest or an unknown type: read at its size.
    return w->Skip(size) ? std::string() : Damaged("attribute " + name + " is cut short");
}

// One part's layout against the limits and the bytes left for its offsets.
std::string CheckPart(const Part& p, bool multipart, int64_t left, const ReadLimits& limits) {
    if (p.type.rfind("deep", 0) == 0)
        return "deep OpenEXR data (several samples a pixel) is not supported";
    if (p.tiled && p.tile_mode != 0)
        return "the tiled OpenEXR file holds mipmap or ripmap levels; only one-level files are "
               "read";
    const int64_t width = int64_t(p.window[2]) - p.window[0] + 1;
    const int64_t height = int64_t(p.window[3]) - p.window[1] + 1;
    if (width <= 0 || height <= 0) return "the OpenEXR data window is empty";
    std::string err = CheckFrameSize(uint64_t(width), uint64_t(height), limits);
    if (!err.empty()) return err;
    // Every allocation the library makes for the pixels is at most the
    // samples of max_pixels pixels at 16 bytes each (the frame's own size).
    const uint64_t budget = limits.max_pixels * 16;
    const uint64_t pixel_bytes = uint64_t(p.pixel_bytes);
    if (pixel_bytes > 0 && uint64_t(width) * uint64_t(height) > budget / pixel_bytes)
        return "the OpenEXR image is too large (" + std::to_string(width) + " x " +
               std::to_string(height) + " pixels of " + std::to_string(pixel_bytes) +
               " bytes; the limit is " + std::to_string(budget) + " bytes of samples)";
    int64_t chunks;
    if (p.tiled) {
        if (!p.has_tiles) return Damaged("a tiled image has no tile description");
        if (p.tile_x == 0 || p.tile_y == 0) return Damaged("a tile size is 0");
        const uint64_t tile = uint64_t(p.tile_x) * p.tile_y;
        if (pixel_bytes > 0 && tile > budget / pixel_bytes)
            return "the OpenEXR tiles are too large (" + std::to_string(p.tile_x) + " x " +
                   std::to_string(p.tile_y) + " pixels of " + std::to_string(pixel_bytes) +
                   " bytes; the limit is " + std::to_string(budget) + " bytes of samples)";
        chunks = (width + p.tile_x - 1) / p.tile_x * ((height + p.tile_y - 1) / p.tile_y);
    } else {
        const int64_t rows = RowsPerBlock(p.compression);
        if (rows == 0) return Damaged("unknown compression " + std::to_string(p.compression));
        // The library sizes its buffers for a whole block, however few rows
        // the image has.
        if (pixel_bytes > 0 && uint64_t(width) * uint64_t(rows) > budget / pixel_bytes)
            return "the OpenEXR image is too wide for its compression (blocks of " +
                   std::to_string(rows) + " rows of " + std::to_string(width) + " pixels of " +
                   std::to_string(pixel_bytes) + " bytes; the limit is " + std::to_string(budget) +
                   " bytes of samples)";
        chunks = (height + rows - 1) / rows;
    }
    // A multi-part file's offset table has the length chunkCount gives.
    if (multipart && p.chunk_count >= 0) chunks = p.chunk_count;
    if (chunks > left / 8)
        return "the OpenEXR file is truncated (its offset table of " + std::to_string(chunks) +
               " blocks is longer than the rest of the file)";
    return std::string();
}

std::string WalkHeaders(Walk* w, const ReadLimits& limits) {
    uint8_t lead[8];
    if (!w->Read(lead, 8)) return std::string();  // the library says how it is short
    static const uint8_t kMagic[4] = {0x76, 0x2f, 0x31, 0x01};
    if (std::memcmp(lead, kMagic, 4) != 0) return std::string();
    const bool multipart = (lead[5] & 0x10) != 0;
    const bool deep = (lead[5] & 0x08) != 0;
    const bool tiled_flag = (lead[5] & 0x02) != 0;
    std::vector<Part> parts;
    uint64_t attribute_bytes = 0;
    for (;;) {
        std::string name;
        if (!w->Name(&name)) return Damaged("the header is cut short");
        if (name.empty()) {
            // The end of the list of a multi-part file's headers.
            if (multipart && !parts.empty()) break;
            return Damaged("a header is empty");
        }
        Part part;
        for (; !name.empty();) {
            std::string type;
            int32_t size;
            if (!w->Name(&type) || !w->Int(&size)) return Damaged("the header is cut short");
            if (size < 0 || size > w->left())
                return Damaged("attribute " + name + " is larger than the file");
            // The channel list is the layout, not metadata: the limit on
            // samples bounds it.
            if (type != "chlist") attribute_bytes += uint64_t(size);
            if (attribute_bytes > limits.max_metadata_bytes)
                return "the OpenEXR header holds more than " +
                       std::to_string(limits.max_metadata_bytes) +
                       " bytes of attributes (the limit)";
            const std::string err = ReadValue(w, name, type, size, &part);
            if (!err.empty()) return err;
            if (!w->Name(&name)) return Damaged("the header is cut short");
        }
        // A single-part file is tiled by its version field, a part of a
        // multi-part file by its type; deep data is refused either way.
        part.tiled = multipart ? part.type == "tiledimage" : tiled_flag;
        if (deep && part.type.rfind("deep", 0) != 0) part.type = "deep";
        parts.push_back(part);
        if (!multipart) break;
    }
    if (parts.size() != 1)
        return "the OpenEXR file holds " + std::to_string(parts.size()) +
               " parts; only single-part files are read (split it into one file a part)";
    return CheckPart(parts[0], multipart, w->left(), limits);
}

}  // namespace

std::string CheckExrHeaders(FILE* f, const ReadLimits& limits) {
    const int64_t start = TellFile(f);
    if (start < 0) return std::string();
    int64_t left = INT64_MAX;  // a stream of unknown length: the limits bound it
    if (SeekFile(f, 0, SEEK_END)) {
        const int64_t end = TellFile(f);
        if (end >= start) left = end - start;
    }
    if (!SeekFile(f, start, SEEK_SET)) return std::string();
    Walk w(f, left);
    const std::string err = WalkHeaders(&w, limits);
    SeekFile(f, start, SEEK_SET);
    return err;
}

}  // namespace velliq::io::detail
