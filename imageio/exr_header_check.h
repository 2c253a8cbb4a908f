// The walk over an OpenEXR file's headers that comes before the OpenEXR
// library reads them. Not part of the API.
#pragma once

#include <cstdio>
#include <string>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// Reads the headers of the OpenEXR file `f` from its current position the
// way OpenEXR 3.1 does (attribute name, type and size, each part's in
// turn) and refuses, with a message, a file that would make the library
// allocate more than the file holds or `limits` allow: an attribute larger
// than the rest of the file, an attribute whose size does not match what
// its type reads (the library would read on from the wrong place), a
// preview or string list larger than its attribute, more than one part,
// deep data, mipmap or ripmap levels, a data window or a tile past the
// limits, samples of more than 16 bytes a pixel over the limit's pixel
// count, or an offset table longer than the rest of the file. Goes back to
// the position it started from; "" when the file may be handed to OpenEXR.
// A file that is not OpenEXR at all (wrong magic number) is left to the
// library to refuse.
std::string CheckExrHeaders(FILE* f, const ReadLimits& limits);

}  // namespace velliq::io::detail
