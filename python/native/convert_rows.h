// The vector forms of the packed rows' conversions (convert.h), one table
// of functions per instruction set, each set in a unit of its own compiled
// for it: convert.cpp the baseline SSE2 forms, convert_ssse3.cpp the byte
// shuffles, convert_avx2.cpp 256-bit vectors. Every entry converts a row
// from its start, as many pixels as its vectors take whole, and returns how
// many it did; the caller goes on from there with the next narrower form and
// ends with the plain loop, so every form gives the same samples. A table
// leaves an entry null where that set has no form of its own.
#pragma once

#include <cstdint>

#include "python/native/convert.h"

namespace velliq::python::rows {

// Image row p (packed samples) to frame row f.
using InRow = int64_t (*)(const uint8_t* p, uint8_t* f, int64_t width);
// Frame row f to image row q, for 8-bit samples, which need no original.
using OutRow8 = int64_t (*)(const uint8_t* f, uint8_t* q, int64_t width);
// Rendered frame row r with the original image row p to image row q (which
// may be p itself: each pixel's original is read before it is written).
using OutRow16 = int64_t (*)(const uint8_t* r, const uint8_t* p, uint8_t* q, int64_t width);

struct Forms {
    InRow rgb8_in = nullptr;
    OutRow8 rgb8_out = nullptr;
    InRow rgba16_in = nullptr;
    InRow rgb16_in = nullptr;
    InRow gray16_in = nullptr;
    InRow gray_alpha16_in = nullptr;
    OutRow16 rgba16_out = nullptr;
    OutRow16 rgb16_out = nullptr;
    OutRow16 gray16_out = nullptr;
    OutRow16 gray_alpha16_out = nullptr;
};

extern const Forms kSse2Forms;   // convert.cpp
extern const Forms kSsse3Forms;  // convert_ssse3.cpp, called only where the processor has SSSE3
extern const Forms kAvx2Forms;   // convert_avx2.cpp, called only where the processor has AVX2

// The forms one conversion runs, widest first.
struct Chain {
    const Forms* forms[3] = {};
    int count = 0;
};

// The forms this processor runs (asked of the one probe, once).
const Chain& ProcessorChain();

// ImageToFrame and FrameToImage with the given forms: the tests hold every
// form, alone, equal to the plain loops.
void ImageToFrameWith(const Chain& chain, const uint8_t* image, const ImageLayout& layout,
                      uint8_t* frame, int threads);
void FrameToImageWith(const Chain& chain, const uint8_t* rendered, const uint8_t* image,
                      const ImageLayout& layout, uint8_t* out, const ImageLayout& out_layout,
                      int threads);

}  // namespace velliq::python::rows
