// TIFF strips encoded on many threads (and decoded: tiff_io.cpp). Not part
// of the API.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// Whether strips of `compression` are encoded on many threads: none,
// PackBits, LZW and Deflate, whose strips hold all they need (JPEG's
// strips share tables in the directory, so JPEG and the rest stay on one
// thread), with a libtiff that gives each handle its own message handlers.
bool ParallelTiffStrips(uint16_t compression);

// Rows per strip for strips of about 256 KiB (at least one row): large
// enough that a strip is worth a thread, small enough for a few per thread.
uint32_t ParallelRowsPerStrip(uint32_t width, uint32_t height, int samples_per_block, int bits);

// Writes every strip of the current directory of `tif`, whose fields
// (size, samples, planar layout, compression, predictor, rows per strip)
// are set: each strip's rows are encoded on a thread of their own, through
// an in-memory TIFF with the same fields and so the same codec, and the
// encoded bytes written in order with TIFFWriteRawStrip. `tif` holds
// `samples_per_block` samples a pixel per strip (1 for planar files).
// "" or the reason; kCancelled when options.cancel stopped it.
std::string WriteStripsParallel(TIFF* tif, const Frame& frame, const FileLayout& layout,
                                const WriteOptions& options);

// For tests: a read on many threads refuses the memory of block (strip or
// tile) `refuse_block` as if it had run out, and decodes block `hold_block`
// only once another block has failed (or every block has been taken, or
// no other thread is at work); -1 for none.
void SetTiffReadFaultsForTesting(int64_t refuse_block, int64_t hold_block = -1);

}  // namespace velliq::io::detail
