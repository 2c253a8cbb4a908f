// A look at a PNG's chunk list beside libpng. Not part of the API.
//
// libpng hands over what it decodes, not what it passed by: a chunk it does
// not know (cICP in this libpng, an animation's acTL/fcTL/fdAT) is skipped
// without a word, and a tEXt value is cut at a NUL byte without one. So the
// chunk list is walked once more here, seeking past every chunk's data
// (tEXt data is read in small blocks, never whole), to say what a read
// drops and to keep the little libpng cannot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velliq::io::detail {

struct PngChunkList {
    int bit_depth = 0, color_type = -1;  // IHDR, as stored
    bool animated = false;               // acTL, fcTL or fdAT present
    bool has_cicp = false;
    uint8_t cicp[4] = {};
    // Keywords of tEXt chunks whose value holds a NUL byte.
    std::vector<std::string> text_cut_at_nul;
    // Ancillary chunk types this library does not keep, each once, in file
    // order.
    std::vector<std::string> dropped;
};

// Walks the chunks of the PNG in `f` (seekable), leaving its position as it
// was. Stops quietly at anything malformed: libpng reports that.
PngChunkList ScanPngChunks(FILE* f);

// Whether libpng's writer takes `key` as it is: 1 to 79 Latin-1 printable
// characters, no leading, trailing or doubled spaces.
bool IsValidPngKeyword(const std::string& key);

}  // namespace velliq::io::detail
