// WebP reading and writing through libwebp, libwebpdemux and libwebpmux.
//
// Read: a still image, lossy or lossless, with or without alpha, decoded
// straight into the frame (libwebp's MODE_ARGB is the 8-bit frame's own
// byte order). The size comes from the bitstream header (WebPGetFeatures)
// and is checked against the limits before the frame is allocated. An
// animation is refused. The container's ICCP, EXIF and XMP chunks are kept;
// Velliq's settings are taken out of the XMP packet into
// Metadata::settings, as for TIFF and JPEG.
// Write: RGB, or RGBA when the layout has alpha (gray is written as RGB).
// Lossless (with the exact colour under transparent pixels kept) unless
// WriteOptions::quality is given or the input was lossy
// (FileLayout::lossy_compression): then lossy at that quality, default
// kDefaultQuality. The metadata goes into the container through libwebpmux.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"
#include "imageio/sample_digest.h"
#include "imageio/xmp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace velliq::io::detail {

namespace {

struct DemuxCloser {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct MuxCloser {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

// The payload of the first `fourcc` chunk, or nothing.
std::vector<uint8_t> Chunk(const WebPDemuxer* dmux, const char* fourcc) {
    WebPChunkIterator it;
    std::vector<uint8_t> out;
    if (WebPDemuxGetChunk(dmux, fourcc, 1, &it)) {
        out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    return out;
}

const char* VP8StatusText(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "damaged bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated file (not enough data)";
        default: return "unknown error";
    }
}

const char* EncodeErrorText(WebPEncodingError e) {
    switch (e) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "the image is larger than WebP holds (16383 x 16383)";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than WebP holds (4 GiB)";
        case VP8_ENC_ERROR_USER_ABORT: return kCancelled;
        default: return "encoder error";
    }
}

struct Cancel {
    const WriteOptions* options;
};
int Progress(int /*percent*/, const WebPPicture* picture) {
    const auto* c = static_cast<const Cancel*>(picture->user_data);
    return Cancelled(*c->options) ? 0 : 1;
}

}  // namespace

std::string ReadWebp(FILE* f, const ReadLimits& limits, Frame* out) {
    if (!SeekFile(f, 0, SEEK_END)) return "cannot read: " + ErrnoText(errno);
    const int64_t size = TellFile(f);
    if (size < 0 || !SeekFile(f, 0, SEEK_SET)) return "cannot read: " + ErrnoText(errno);
    if (uint64_t(size) > StreamByteLimit(limits))
        return "file of " + std::to_string(size) +
               " bytes is larger than an image within the limits";
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        return std::ferror(f) ? "cannot read: " + ErrnoText(errno) : "file is truncated";

    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK)
        return std::string("not a readable WebP file: ") + VP8StatusText(status);
    if (features.has_animation) return "animated WebP files are not supported (a still image is)";
    std::string err = CheckFrameSize(uint32_t(features.width), uint32_t(features.height), limits);
    if (!err.empty()) return err;

    WebPData data = {bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxCloser> dmux(WebPDemux(&data));
    Frame frame;
    if (dmux) {
        frame.metadata.icc_profile = Chunk(dmux.get(), "ICCP");
        frame.metadata.exif = Chunk(dmux.get(), "EXIF");
        // Some writers put JPEG's "Exif\0\0" before the TIFF block.
        if (frame.metadata.exif.size() >= 6 &&
            std::memcmp(frame.metadata.exif.data(), "Exif\0\0", 6) == 0)
            frame.metadata.exif.erase(frame.metadata.exif.begin(), frame.metadata.exif.begin() + 6);
        const std::vector<uint8_t> xmp = Chunk(dmux.get(), "XMP ");
        if (!xmp.empty()) {
            VelliqXmp ours;
            frame.metadata.xmp = XmpWithoutVelliq(std::string(xmp.begin(), xmp.end()), &ours);
            frame.metadata.settings = ours.settings;
            if (ours.has_cicp) {
                frame.metadata.has_cicp = true;
                std::memcpy(frame.metadata.cicp, ours.cicp, 4);
            }
        }
        const uint64_t kept = frame.metadata.icc_profile.size() + frame.metadata.exif.size() +
                              frame.metadata.xmp.size();
        if (kept > limits.max_metadata_bytes) {
            frame.metadata = Metadata();
            frame.notes.push_back("metadata past the limit of " +
                                  std::to_string(limits.max_metadata_bytes) + " bytes was dropped");
        }
    }

    const bool alpha = features.has_alpha != 0;
    frame.width = features.width;
    frame.height = features.height;
    frame.depth = Depth::k8;
    frame.pixels.resize(size_t(frame.width) * size_t(frame.height) * 4);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return "libwebp does not match its headers";
    config.output.colorspace = MODE_ARGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = frame.pixels.data();
    config.output.u.RGBA.stride = frame.width * 4;
    config.output.u.RGBA.size = frame.pixels.size();
    status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return std::string("cannot decode the WebP image: ") + VP8StatusText(status);
    // A file that says it has no alpha is opaque, whatever its lossless
    // bitstream carries in the alpha bytes (libwebp hands them over as they
    // are): the frame holds what the file's layout says, as for RGB PNGs.
    if (!alpha)
        for (size_t i = 0; i < frame.pixels.size(); i += 4) frame.pixels[i] = 0xFF;

    frame.layout.format = FileLayout::Format::WEBP;
    frame.layout.channels = alpha ? 4 : 3;
    frame.layout.file_bits = 8;
    // A format change keeps what was decoded: Deflate with the predictor
    // for a TIFF output rather than no compression.
    frame.layout.tiff_compression = 8;
    frame.layout.tiff_predictor = 2;
    if (features.format != 2) frame.layout.lossy_compression = "WebP";  // 2: lossless
    *out = std::move(frame);
    return std::string();
}

std::string WriteWebp(FILE* f, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options) {
    if (frame.width > WEBP_MAX_DIMENSION || frame.height > WEBP_MAX_DIMENSION)
        return "WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " x " +
               std::to_string(WEBP_MAX_DIMENSION) + " pixels, and this image is " +
               std::to_string(frame.width) + " x " + std::to_string(frame.height);
    const bool alpha = layout.channels == 2 || layout.channels == 4;
    const int channels = alpha ? 4 : 3;
    const bool lossless = !WritesLossy(layout, options.quality);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return "libwebp does not match its headers";
    if (lossless) {
        config.lossless = 1;
        config.exact = 1;
        config.quality = 75;  // effort, not fidelity: every level is exact
        config.method = 4;
    } else {
        config.quality = float(options.quality >= 1 ? options.quality : kDefaultQuality);
    }
    if (!WebPValidateConfig(&config)) return "invalid WebP encoder settings";

    // RGB(A) rows from the frame or the file samples. Gray layouts take
    // PixelSource's gray channel (and alpha) and are spread to r = g = b.
    const int src_channels = layout.channels <= 2 ? (alpha ? 2 : 1) : channels;
    const PixelSource source(frame, src_channels, 255, options.samples);
    const size_t pixels = size_t(frame.width) * size_t(frame.height);
    std::vector<uint8_t> rgba(pixels * size_t(channels));
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* p = rgba.data() + i * size_t(channels);
        if (src_channels <= 2) {
            p[0] = p[1] = p[2] = static_cast<uint8_t>(source.Get(i, 0));
            if (alpha) p[3] = static_cast<uint8_t>(source.Get(i, 1));
        } else {
            for (int c = 0; c < channels; ++c) p[c] = static_cast<uint8_t>(source.Get(i, c));
        }
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return "libwebp does not match its headers";
    picture.use_argb = lossless ? 1 : 0;
    picture.width = frame.width;
    picture.height = frame.height;
    const int ok = alpha ? WebPPictureImportRGBA(&picture, rgba.data(), frame.width * 4)
                         : WebPPictureImportRGB(&picture, rgba.data(), frame.width * 3);
    std::vector<uint8_t>().swap(rgba);
    if (!ok) {
        WebPPictureFree(&picture);
        return "not enough memory to encode the WebP image";
    }
    Cancel cancel{&options};
    picture.user_data = &cancel;
    picture.progress_hook = Progress;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int encoded = WebPEncode(&config, &picture);
    const WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    if (!encoded) {
        WebPMemoryWriterClear(&writer);
        return error == VP8_ENC_ERROR_USER_ABORT
                   ? std::string(kCancelled)
                   : std::string("WebP encoding failed: ") + EncodeErrorText(error);
    }

    VelliqXmp ours;
    ours.settings = options.settings;
    if (options.settings_for_digest) {
        // The settings name the samples this image decodes to: the encoded
        // bytes are decoded as a reader decodes the file, once.
        std::string e;
        uint64_t digest = kSampleDigestStart;
        try {
            std::vector<Frame> decoded;
            ReadLimits limits;
            limits.max_pixels = std::max<uint64_t>(limits.max_pixels, pixels);
            limits.threads = options.threads;
            e = ReadImageFromMemory(writer.mem, writer.size, "the encoded WebP image", &decoded,
                                    limits);
            for (const Frame& page : decoded)
                digest = FileSampleDigest(digest, page, page.layout, &page.file_samples,
                                          options.threads);
        } catch (...) {
            WebPMemoryWriterClear(&writer);
            throw;
        }
        if (!e.empty()) {
            WebPMemoryWriterClear(&writer);
            return "WebP encoding failed: its output does not decode: " + e;
        }
        ours.settings = options.settings_for_digest(digest);
    }
    // The container with the metadata chunks.
    WebPData image = {writer.mem, writer.size};
    std::unique_ptr<WebPMux, MuxCloser> mux(WebPMuxCreate(&image, 1));
    WebPMemoryWriterClear(&writer);
    if (!mux) return "cannot build the WebP container";
    const Metadata* meta = options.metadata;
    auto set = [&](const char* fourcc, const void* bytes, size_t n) {
        if (n == 0) return true;
        WebPData chunk = {static_cast<const uint8_t*>(bytes), n};
        return WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1) == WEBP_MUX_OK;
    };
    if (meta != nullptr && meta->has_cicp) {
        ours.has_cicp = true;
        std::memcpy(ours.cicp, meta->cicp, 4);
    }
    const std::string xmp = XmpWithVelliq(meta != nullptr ? meta->xmp : std::string(), ours);
    if ((meta != nullptr && !set("ICCP", meta->icc_profile.data(), meta->icc_profile.size())) ||
        (meta != nullptr && !set("EXIF", meta->exif.data(), meta->exif.size())) ||
        !set("XMP ", xmp.data(), xmp.size()))
        return "cannot add the metadata to the WebP container";
    WebPData assembled = {nullptr, 0};
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        return "cannot assemble the WebP container";
    const bool written = std::fwrite(assembled.bytes, 1, assembled.size, f) == assembled.size;
    const int e = errno;
    WebPDataClear(&assembled);
    if (!written) return "write failed: " + ErrnoText(e);
    return std::string();
}

}  // namespace velliq::io::detail
