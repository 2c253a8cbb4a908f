// Shared pieces of the image file readers and writers. Not part of the API.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace velliq::io::detail {

// The CPUs this process may run on (its affinity mask where the system has
// one): the coders' default thread count when the caller gives none.
int UsableThreads();

// Has the kernel back the bytes [begin, begin + bytes) of an allocation
// with zeroed pages, on the calling thread (Linux; elsewhere nothing): a
// frame's pages faulted in by the threads that will fill them, rather than
// all on the one thread that sizes the frame. The pages that hold the
// range, from the one its first byte is in up to (not including) the one
// its end is in, are faulted in; what they hold stays as it was.
void PrefaultPages(const void* begin, size_t bytes);

// The eight hex digits that name this machine in a writer's named
// temporaries (FNV-1a of its host name), so that writers on other machines
// sharing a folder are told apart.
unsigned TemporaryHostTag();

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// fopen() that takes a UTF-8 path on every platform.
FILE* OpenFile(const std::string& path, const char* mode);

// 64-bit file positioning.
bool SeekFile(FILE* f, int64_t offset, int whence);
int64_t TellFile(FILE* f);

// Refuses zero-sized and oversized frames. Returns "" when a frame of
// width x height may be allocated after `pixels_before` pixels of earlier
// pages.
std::string CheckFrameSize(uint64_t width, uint64_t height, const ReadLimits& limits,
                           uint64_t pixels_before = 0);

// Text of errno for messages.
std::string ErrnoText(int err);

// Replaces line breaks and trims, so library messages fit on one line.
std::string OneLine(std::string s);

// Frame ARGB slot that file channel `c` (file order R,G,B,A or gray,alpha)
// of a `channels`-channel file belongs to. Gray channel 0 maps to red.
inline int FrameSlot(int channels, int c) {
    if (channels <= 2) return c == 0 ? 1 : 0;
    return c == 3 ? 0 : c + 1;
}

// File channel of a `channels`-channel file that frame ARGB slot `slot`
// comes from; -1 for the alpha of a file without alpha (opaque).
inline int FileChannel(int channels, int slot) {
    if (slot == 0) return channels == 2 ? 1 : channels == 4 ? 3 : -1;
    return channels <= 2 ? 0 : slot - 1;
}

// Stores file samples into a frame, converting the file's range
// (0..file_max) to the frame's with a lookup table. When the file's range is
// wider than the frame's, the samples themselves are kept too
// (Frame::file_samples), sized by the caller through Reserve().
class PixelSink {
public:
    PixelSink(Frame* frame, int channels, uint32_t file_max)
        : frame_(frame),
          is16_(frame->depth != Depth::k8),
          bpp_(FrameBytesPerPixel(frame->depth)),
          channels_(channels),
          gray_(channels <= 2),
          has_alpha_(channels == 2 || channels == 4),
          keep_(file_max > FrameMax(frame->depth)),
          frame_max_(static_cast<uint16_t>(FrameMax(frame->depth))),
          file_max_(file_max),
          lut_(file_max + 1) {
        for (uint32_t v = 0; v <= file_max; ++v)
            lut_[v] = static_cast<uint16_t>(RescaleSample(v, file_max, frame_max_));
        if (keep_) {
            frame->file_samples.channels = channels;
            frame->file_samples.maxval = file_max;
        }
    }

    // Makes room for `pixels` pixels of the frame (and of the kept samples).
    void Resize(size_t pixels) {
        frame_->pixels.resize(pixels * bpp_);
        if (keep_) frame_->file_samples.values.resize(pixels * size_t(channels_));
    }

    // Stores sample `v` of file channel `c` for pixel `index`. For files
    // without alpha, storing channel 0 also makes the pixel opaque. Returns
    // false when v is above the file's maximum.
    bool Put(size_t index, int c, uint32_t v) {
        if (v > file_max_) return false;
        uint8_t* px = frame_->pixels.data() + index * bpp_;
        if (keep_) frame_->file_samples.values[index * size_t(channels_) + size_t(c)] = uint16_t(v);
        const uint16_t f = lut_[v];
        if (gray_) {
            if (c == 0) {
                Store(px, 1, f);
                Store(px, 2, f);
                Store(px, 3, f);
                if (!has_alpha_) Store(px, 0, frame_max_);
            } else {
                Store(px, 0, f);
            }
        } else if (c == 3) {
            Store(px, 0, f);
        } else {
            Store(px, c + 1, f);
            if (c == 0 && !has_alpha_) Store(px, 0, frame_max_);
        }
        return true;
    }

private:
    void Store(uint8_t* px, int slot, uint16_t v) const {
        if (is16_)
            std::memcpy(px + 2 * slot, &v, 2);
        else
            px[slot] = static_cast<uint8_t>(v);
    }

    Frame* frame_;
    bool is16_;
    size_t bpp_;
    int channels_;
    bool gray_;
    bool has_alpha_;
    bool keep_;
    uint16_t frame_max_;
    uint32_t file_max_;
    std::vector<uint16_t> lut_;
};

// Reads the samples to write, in the range 0..file_max: from the frame, or
// from file samples (WriteOptions::samples) when they are given.
class PixelSource {
public:
    PixelSource(const Frame& frame, int channels, uint32_t file_max,
                const Samples* samples = nullptr)
        : base_(frame.pixels.data()),
          is16_(frame.depth != Depth::k8),
          bpp_(FrameBytesPerPixel(frame.depth)),
          channels_(channels),
          samples_(samples != nullptr && !samples->empty() ? samples : nullptr),
          source_max_(samples_ ? samples_->maxval : FrameMax(frame.depth)),
          lut_(source_max_ + 1) {
        for (uint32_t v = 0; v <= source_max_; ++v)
            lut_[v] = static_cast<uint16_t>(RescaleSample(v, source_max_, file_max));
        if (samples_)
            for (int slot = 0; slot < 4; ++slot)
                from_channel_[slot] = FileChannel(samples_->channels, slot);
    }

    // Sample of file channel `c` for pixel `index`; values above the source's
    // maximum are treated as the maximum.
    uint32_t Get(size_t index, int c) const {
        const int slot = FrameSlot(channels_, c);
        uint32_t v;
        if (samples_) {
            const int from = from_channel_[slot];
            if (from < 0) return lut_[source_max_];
            v = samples_->values[index * size_t(samples_->channels) + size_t(from)];
        } else if (is16_) {
            uint16_t s;
            std::memcpy(&s, base_ + index * bpp_ + 2 * slot, 2);
            v = s;
        } else {
            v = base_[index * bpp_ + size_t(slot)];
        }
        return lut_[v > source_max_ ? source_max_ : v];
    }

private:
    const uint8_t* base_;
    bool is16_;
    size_t bpp_;
    int channels_;
    const Samples* samples_;
    uint32_t source_max_;
    int from_channel_[4] = {-1, 0, 0, 0};
    std::vector<uint16_t> lut_;
};

// PNG text keys that stand for named metadata fields, so the facts travel
// between PNG text entries and TIFF tags.
struct NamedText {
    const char* key;
    std::string Metadata::*field;
};
inline const NamedText kNamedTexts[] = {
    {"Description", &Metadata::description},
    {"Author", &Metadata::artist},
    {"Copyright", &Metadata::copyright},
    {"Software", &Metadata::software},
};
// Where the settings text and XMP live in a PNG.
constexpr char kSettingsKey[] = "Velliq settings";
constexpr char kXmpKey[] = "XML:com.adobe.xmp";
// Netpbm header comments carrying the software and the settings text.
constexpr char kSoftwareComment[] = "# Software: ";
constexpr char kSettingsComment[] = "# Velliq settings: ";

// The software entry a write records: the writing tool, else the input's.
inline const std::string& SoftwareToWrite(const WriteOptions& options) {
    static const std::string kNone;
    if (!options.software.empty()) return options.software;
    return options.metadata != nullptr ? options.metadata->software : kNone;
}

// What a write stopped through WriteOptions::cancel reports.
constexpr char kCancelled[] = "write cancelled";
inline bool Cancelled(const WriteOptions& options) { return options.cancel && options.cancel(); }

// Format readers take a file opened for binary reading, positioned at its
// start, and return "" or the reason the file cannot be read (without the
// path; ReadImage adds it). `*out` is only written on success.
// Writers take a temporary file opened for binary reading and writing, and
// return "" or the reason. They check every write but leave flushing and
// closing to WriteImage. Frame and layout were validated by WriteImage.
std::string ReadPam(FILE* f, const ReadLimits& limits, Frame* out);
// Writes P7, or P5/P6 for layout.format PGM/PPM.
std::string WritePam(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options);

#ifdef VELLIQ_IMAGEIO_PNG
std::string ReadPng(FILE* f, const ReadLimits& limits, Frame* out);
std::string WritePng(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options);
#endif

#ifdef VELLIQ_IMAGEIO_TIFF
// Reads the first page, or every page when `all_pages`, into `*pages`.
std::string ReadTiff(FILE* f, const ReadLimits& limits, bool all_pages, std::vector<Frame>* pages);
// Writes every page, each as one directory.
std::string WriteTiff(FILE* f, const std::vector<Page>& pages, const FileLayout& layout,
                      const WriteOptions& options);
// "" when `compression` can be written, else the reason.
std::string CheckTiffCompression(uint16_t compression);
#endif

#ifdef VELLIQ_IMAGEIO_JPEG
std::string ReadJpeg(FILE* f, const ReadLimits& limits, Frame* out);
std::string WriteJpeg(FILE* f, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options);
#endif

#ifdef VELLIQ_IMAGEIO_WEBP
std::string ReadWebp(FILE* f, const ReadLimits& limits, Frame* out);
std::string WriteWebp(FILE* f, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options);
#endif

// PFM (Pf gray, PF RGB; 32-bit float, either byte order): always built.
std::string ReadPfm(FILE* f, const ReadLimits& limits, Frame* out);
std::string WritePfm(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options);

// What an output that is not OpenEXR loses of an OpenEXR input (its other
// channels, the header attributes Metadata has no place for, by name), as
// a note; "" when nothing. Built everywhere.
std::string ExrDroppedChannels(const FileLayout& layout);

#ifdef VELLIQ_IMAGEIO_EXR
// A single-part OpenEXR file, scanline or tiled, its filtered channels
// (R, G, B[, A] or Y[, A]) as a float frame and everything else in
// FileLayout::exr.
std::string ReadExr(FILE* f, const ReadLimits& limits, Frame* out);
std::string WriteExr(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options);
#endif

// The frame a writer of `layout` takes: `frame` itself, or its conversion
// (float to integer, integer to float) held in `*scratch`.
// `layout` made fit for its format's writer: float samples for a format
// that holds only integers become 16-bit integers (MAXVAL 65535).
FileLayout WritableLayout(const FileLayout& layout);

const Frame& FrameForLayout(const Frame& frame, const FileLayout& layout, const Samples* samples,
                            Frame* scratch);

}  // namespace velliq::io::detail
