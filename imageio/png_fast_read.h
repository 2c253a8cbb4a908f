// The PNG reader's fast path for a file it can hold whole. Not part of the
// API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "imageio/image_io.h"

namespace velliq::io::detail {

enum class FastPngResult {
    kNotTaken,  // not a file for this path: read it with libpng
    kDone,      // *out holds the image
    kFailed,    // refused (*error says why), as libpng's reader would refuse it
};

// Reads the PNG file `f` (at its start) whole and decodes it when it is one
// this path takes; otherwise leaves `f` at its start again and returns
// kNotTaken. Images under 64 KiB of data are always left to libpng.
FastPngResult ReadPngFast(FILE* f, const ReadLimits& limits, Frame* out, std::string* error);

// Test hook: false sends every PNG to libpng's reader.
void SetFastPngReadForTesting(bool enabled);
// How many images the fast path has decoded in this process.
uint64_t FastPngReadsForTesting();

}  // namespace velliq::io::detail
