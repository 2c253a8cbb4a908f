// TIFF strips encoded on many threads (and decoded: tiff_io.cpp). Not part
// of the API.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image_io.h"
#include "imageio/image_io_internal.h"

namespace velliq::io::detail {

// Whether strips of `compression` are encoded on many threads: none,
// PackBits, LZW and Deflate, whose strips hold all they need (JPEG's
// strips share tables in the directory, so JPEG and the rest stay on one
// thread), with a libtiff that gives each handle its own message handlers.
bool ParallelTiffStrips(uint16_t compression);

// Rows per strip for strips of about 256 KiB (at least one row): large
// enough that a strip is worth a thread, small enough for a few per thread.
uint32_t ParallelRowsPerStrip(uint32_t width, uint32_t height, int samples_per_block, int bits);

// A frame's samples as a TIFF page stores them: rows of every sample of a
// pixel (contiguous files) or of one sample plane (planar ones), as 8- or
// 16-bit integers (scaled through PixelSource) or 16-bit half and 32-bit
// float (a float frame's values, bit for bit). The one place both the
// strip writer on many threads and the row writer on one get their bytes.
class TiffRows {
public:
    // `layout` gives the channels and file bits; `separate` a planar page.
    TiffRows(const Frame& frame, const FileLayout& layout, const WriteOptions& options,
             bool separate);
    // Bytes of one row of one block plane.
    size_t RowBytes() const { return row_bytes_; }
    // Rows [y0, y0 + rows) of `plane` (0 for contiguous files) into `out`,
    // which holds rows * RowBytes() bytes. Safe on many threads at once.
    void Pack(uint32_t y0, uint32_t rows, int plane, uint8_t* out) const;

private:
    const Frame& frame_;
    int channels_, bits_, per_block_;
    bool separate_, float_;
    size_t width_, row_bytes_;
    std::unique_ptr<PixelSource> source_;  // integer frames only
};

// Writes every strip of the current directory of `tif`, whose fields
// (size, samples, sample format, planar layout, compression, predictor,
// rows per strip) are set: each strip's rows are packed by `rows` and
// encoded on a thread of their own, through an in-memory TIFF with the
// same fields and so the same codec, and the encoded bytes written in
// order with TIFFWriteRawStrip. "" or the reason; kCancelled when
// options.cancel stopped it.
std::string WriteStripsParallel(TIFF* tif, const TiffRows& rows, const WriteOptions& options);

// For tests: a read on many threads refuses the memory of block (strip or
// tile) `refuse_block` as if it had run out, and decodes block `hold_block`
// only once another block has failed (or every block has been taken, or
// no other thread is at work); -1 for none.
void SetTiffReadFaultsForTesting(int64_t refuse_block, int64_t hold_block = -1);
// For tests: a write on many threads refuses the memory of strip
// `refuse_strip` as if it had run out; -1 for none.
void SetTiffWriteFaultsForTesting(int64_t refuse_strip);

}  // namespace velliq::io::detail
