// An EXIF block (Metadata::exif: JPEG APP1, PNG eXIf, WebP EXIF), which is
// itself TIFF-structured, turned into the Exif and GPS IFDs a TIFF output
// copies entry by entry (Metadata::exif_ifd, gps_ifd).
#pragma once

#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io {

// Fills m->exif_ifd and m->gps_ifd from m->exif when the metadata has the
// block and neither IFD yet. What cannot be kept (a damaged block, nested
// IFDs, the block's main entries) is said in `*notes`. True when an IFD
// was filled.
bool ExifBlockToTiffIfds(Metadata* m, std::vector<std::string>* notes);

}  // namespace velliq::io
