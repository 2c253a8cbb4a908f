// Fuzzes the image-file readers (PAM/PPM/PGM, PNG, TIFF) with arbitrary
// bytes. Every input must either be refused with a message or decode into
// frames whose buffers have exactly the sizes their headers declare; a
// decoded page written back in its own format, with the samples the tools
// would write, must read back as the same pixels and samples. Anything else
// aborts, so libFuzzer (or the replay program) reports the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace {

namespace io = velliq::io;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "files fuzz: %s\n", what.c_str());
    std::abort();
}

void CheckShape(const io::Frame& f, size_t page) {
    const std::string at = "page " + std::to_string(page) + ": ";
    if (f.width <= 0 || f.height <= 0) Fail(at + "decoded with an empty size");
    const size_t pixels = size_t(f.width) * size_t(f.height);
    if (f.pixels.size() != pixels * io::FrameBytesPerPixel(f.depth))
        Fail(at + "pixel buffer does not match its size");
    if (f.layout.channels < 1 || f.layout.channels > 4) Fail(at + "channel count out of range");
    if (!f.file_samples.empty() &&
        f.file_samples.values.size() != pixels * size_t(f.file_samples.channels))
        Fail(at + "file samples do not match the size");
    if (f.depth == io::Depth::k16) {
        // The frame's 16-bit range is 0..32768: a reader must never give more.
        for (size_t i = 0; i + 1 < f.pixels.size(); i += 2) {
            uint16_t v;
            std::memcpy(&v, &f.pixels[i], 2);
            if (v > io::FrameMax(io::Depth::k16)) Fail(at + "16-bit value above the frame range");
        }
    }
}

// Writes `page` in its own format to a scratch file and reads it back.
void CheckRoundTrip(const io::Frame& page) {
    if (!page.layout.lossy_compression.empty()) return;  // re-encoded on purpose
    FILE* scratch = std::tmpfile();
    if (scratch == nullptr) return;  // no scratch space: nothing to check here
    const io::Samples samples = io::SamplesToWrite(page, page);
    io::WriteOptions options;
    options.samples = &samples;
    options.metadata = &page.metadata;
    std::string err = io::WriteImageToStream(scratch, "scratch", page, page.layout, options);
    if (!err.empty()) {
        std::fclose(scratch);
        Fail("a decoded page does not write back: " + err);
    }
    std::rewind(scratch);
    std::vector<io::Frame> again;
    err = io::ReadImageFromStream(scratch, "scratch", &again);
    std::fclose(scratch);
    if (!err.empty()) Fail("a page written back does not read: " + err);
    if (again.size() != 1) Fail("a page written back reads as " + std::to_string(again.size()));
    const io::Frame& back = again.front();
    if (back.width != page.width || back.height != page.height || back.depth != page.depth)
        Fail("a page written back changed its size or depth");
    if (back.pixels != page.pixels) Fail("a page written back changed its pixels");
    if (io::SamplesToWrite(back, back).values != samples.values)
        Fail("a page written back changed its file samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small limits keep every execution fast; the limits themselves are
    // tested elsewhere.
    // scripts/fuzz.sh runs this under a memory limit (-malloc_limit_mb,
    // -rss_limit_mb) far above what these limits let a reader take, so an
    // allocation at a file's word fails the run.
    io::ReadLimits limits;
    limits.max_pixels = uint64_t{1} << 18;
    limits.max_dimension = 1 << 14;
    limits.max_metadata_bytes = uint64_t{1} << 20;
    std::vector<io::Frame> pages;
    const std::string err = io::ReadImageFromMemory(data, size, "fuzz input", &pages, limits);
    if (!err.empty()) return 0;
    if (pages.empty()) Fail("decoded without a page and without a message");
    for (size_t i = 0; i < pages.size(); ++i) CheckShape(pages[i], i + 1);
    CheckRoundTrip(pages.front());
    return 0;
}
