// JPEG reading and writing through libjpeg-turbo (its libjpeg API).
//
// Read: 8-bit gray, YCbCr and RGB files, baseline or progressive, decoded
// to gray or RGB; CMYK and YCCK are refused (no colour conversion here).
// The size is checked from the header before any row is decoded, and the
// frame grows as rows arrive. Every libjpeg warning (a truncated file, a
// damaged entropy stream) is an error: libjpeg would otherwise fill the
// missing rows with gray and carry on.
// A baseline file held in memory is decoded in bands of rows on every
// thread (DecodeInBands); the writer encodes bands of MCU rows on every
// thread and joins them with restart markers (WriteJpeg). libjpeg-turbo
// decodes and encodes on one thread only, so the bands are ours.
// A write whose settings name the samples it decodes to
// (WriteOptions::settings_for_digest) decodes its own joined stream band by
// band on every thread to hash them (DecodedDigest), then encodes only its first band again,
// with the settings in its markers.
// Metadata: APP1 "Exif" (the TIFF-structured block, as PNG's eXIf holds
// it), APP1 XMP (its packet; Velliq's settings inside it are taken out into
// Metadata::settings) and APP2 ICC_PROFILE (reassembled from its numbered
// pieces). Written back the same way; the settings go in the XMP packet,
// as in a TIFF.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <cstdlib>
#include <exception>
#include <thread>
#include <cerrno>
#include <csetjmp>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"
#include "imageio/sample_digest.h"
#include "imageio/xmp.h"

#include <jpeglib.h>

namespace velliq::io::detail {

namespace {

constexpr char kExifId[] = "Exif\0\0";  // 6 bytes with its two NULs
constexpr size_t kExifIdSize = 6;
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL
constexpr size_t kXmpIdSize = sizeof kXmpId;               // NUL included
constexpr char kXmpExtId[] = "http://ns.adobe.com/xmp/extension/";
constexpr char kIccId[] = "ICC_PROFILE";  // followed by a NUL, sequence, count
constexpr size_t kIccIdSize = sizeof kIccId;
constexpr size_t kMaxMarker = 65533;  // bytes of a marker's payload

// libjpeg reports errors through a callback that must not return: it jumps
// back to the setjmp of the call that started the work, with the message.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// A warning (level -1) is a damaged file: it fails like an error. Trace
// messages (level >= 0) are ignored.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) ErrorExit(cinfo);
}

// Fails the work in progress with our own message.
[[noreturn]] void FailWith(j_decompress_ptr cinfo, const char* text) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "%s", text);
    std::longjmp(err->jump, 1);
}

void InstallErrors(ErrorManager* err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = EmitMessage;
    err->message[0] = '\0';
}

bool StartsWith(const jpeg_saved_marker_ptr m, const char* id, size_t n) {
    return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// Takes the saved APP1/APP2 markers into `meta`; notes what is dropped.
void KeepMarkers(j_decompress_ptr cinfo, const ReadLimits& limits, Metadata* meta,
                 std::vector<std::string>* notes) {
    struct IccPiece {
        int seq;
        const JOCTET* data;
        size_t size;
    };
    std::vector<IccPiece> icc;
    int icc_count = 0;
    bool icc_bad = false, extended_xmp = false, over = false;
    uint64_t kept = 0;
    auto room = [&](size_t n) {
        if (kept + n > limits.max_metadata_bytes) {
            over = true;
            return false;
        }
        kept += n;
        return true;
    };
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kExifId, kExifIdSize)) {
            if (meta->exif.empty() && room(m->data_length))
                meta->exif.assign(m->data + kExifIdSize, m->data + m->data_length);
        } else if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kXmpId, kXmpIdSize)) {
            if (meta->xmp.empty() && room(m->data_length))
                meta->xmp.assign(reinterpret_cast<const char*>(m->data) + kXmpIdSize,
                                 m->data_length - kXmpIdSize);
        } else if (m->marker == JPEG_APP0 + 1 && StartsWith(m, kXmpExtId, sizeof kXmpExtId)) {
            extended_xmp = true;
        } else if (m->marker == JPEG_APP0 + 2 && StartsWith(m, kIccId, kIccIdSize)) {
            if (m->data_length < kIccIdSize + 2) {
                icc_bad = true;
                continue;
            }
            const int seq = m->data[kIccIdSize], count = m->data[kIccIdSize + 1];
            if (icc_count == 0) icc_count = count;
            if (seq < 1 || count < 1 || seq > count || count != icc_count)
                icc_bad = true;
            else if (room(m->data_length))
                icc.push_back({seq, m->data + kIccIdSize + 2, m->data_length - kIccIdSize - 2});
        }
    }
    if (!icc.empty() && !icc_bad) {
        // Every piece once, in sequence order.
        std::vector<const IccPiece*> by_seq(size_t(icc_count) + 1, nullptr);
        for (const IccPiece& p : icc) {
            if (by_seq[size_t(p.seq)] != nullptr) icc_bad = true;
            by_seq[size_t(p.seq)] = &p;
        }
        for (int s = 1; s <= icc_count && !icc_bad; ++s)
            if (by_seq[size_t(s)] == nullptr) icc_bad = true;
        if (!icc_bad)
            for (int s = 1; s <= icc_count; ++s)
                meta->icc_profile.insert(meta->icc_profile.end(), by_seq[size_t(s)]->data,
                                         by_seq[size_t(s)]->data + by_seq[size_t(s)]->size);
    }
    if (icc_bad)
        notes->push_back(
            "an ICC profile whose APP2 pieces are missing or out of order was dropped");
    if (extended_xmp)
        notes->push_back(
            "extended XMP (APP1 xmp/extension) was dropped; the main XMP packet is kept");
    if (over)
        notes->push_back("metadata past the limit of " + std::to_string(limits.max_metadata_bytes) +
                         " bytes was dropped");
    if (!meta->xmp.empty()) {
        VelliqXmp ours;
        meta->xmp = XmpWithoutVelliq(meta->xmp, &ours);
        meta->settings = ours.settings;
        if (ours.has_cicp) {
            meta->has_cicp = true;
            std::memcpy(meta->cicp, ours.cicp, 4);
        }
    }
}

// What lives across libjpeg calls that may jump back to the setjmp: it is
// owned by the function holding the setjmp, so that a jump skips no
// destructor.
struct DecodeState {
    std::vector<JSAMPLE> row;
    std::optional<PixelSink> sink;
    // The file, when it is held in memory, and what a band decoder needs.
    const JOCTET* data = nullptr;
    size_t size = 0;
    bool in_memory = false;
    int threads = 1;
    bool parallel = false;  // set by Decode: decode in bands
    int channels = 0;
    J_COLOR_SPACE out_color_space = JCS_UNKNOWN;
};

// Frames from this size are decoded in bands on every thread.
constexpr uint64_t kParallelPixels = 1 << 18;

// Stores one decoded row (gray or RGB) as frame row y.
void StoreRow(const JSAMPLE* row, size_t y, size_t width, int channels, Frame* out,
              PixelSink* sink) {
    if (channels == 3 && out->depth == Depth::k8) {
        uint8_t* px = out->pixels.data() + y * width * 4;
        for (size_t x = 0; x < width; ++x) {
            px[4 * x] = 255;
            px[4 * x + 1] = row[3 * x];
            px[4 * x + 2] = row[3 * x + 1];
            px[4 * x + 3] = row[3 * x + 2];
        }
        return;
    }
    for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c)
            sink->Put(y * width + x, c, row[x * size_t(channels) + size_t(c)]);
}
struct EncodeState {
    std::vector<JSAMPLE> row;
    std::optional<PixelSource> source;
    std::vector<JOCTET> app;  // one APP marker's payload at a time
    VelliqXmp ours;
    std::string xmp;
};

// The decoding itself; errors jump back to ReadJpeg. Only `cinfo` and
// what `out` and `state` point to are touched after a jump.
void Decode(j_decompress_ptr cinfo, const ReadLimits& limits, Frame* out, std::string* refusal,
            DecodeState* state) {
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    *refusal = CheckFrameSize(cinfo->image_width, cinfo->image_height, limits);
    if (!refusal->empty()) return;
    int channels;
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            channels = 1;
            cinfo->out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            channels = 3;
            cinfo->out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            *refusal = "CMYK JPEG files are not supported (convert it to RGB first)";
            return;
        default:
            *refusal = "JPEG colour space " + std::to_string(int(cinfo->jpeg_color_space)) +
                       " is not supported (gray, YCbCr and RGB are)";
            return;
    }
    if (cinfo->data_precision != 8) {
        *refusal = std::to_string(cinfo->data_precision) + "-bit JPEG is not supported (8-bit is)";
        return;
    }
    KeepMarkers(cinfo, limits, &out->metadata, &out->notes);
    // A file held in memory, baseline, and large enough is decoded in bands
    // on every thread (ReadJpeg); here only its size is taken.
    state->parallel = state->threads > 1 && state->in_memory && !jpeg_has_multiple_scans(cinfo) &&
                      uint64_t(cinfo->image_width) * cinfo->image_height >= kParallelPixels;
    if (state->parallel)
        jpeg_calc_output_dimensions(cinfo);
    else
        jpeg_start_decompress(cinfo);
    const size_t width = cinfo->output_width;
    out->width = static_cast<int32_t>(cinfo->output_width);
    out->height = static_cast<int32_t>(cinfo->output_height);
    out->depth = Depth::k8;
    out->layout.format = FileLayout::Format::JPEG;
    out->layout.channels = channels;
    out->layout.file_bits = 8;
    out->layout.lossy_compression = "JPEG";
    out->layout.tiff_compression = 8;  // Adobe Deflate
    out->layout.tiff_predictor = 2;    // horizontal
    state->sink.emplace(out, channels, 255);
    state->channels = channels;
    state->out_color_space = cinfo->out_color_space;
    PixelSink& sink = *state->sink;
    if (state->parallel) return;  // sized by DecodeInBands
    std::vector<JSAMPLE>& row = state->row;
    row.resize(width * size_t(channels));
    JSAMPROW rows[1] = {row.data()};
    while (cinfo->output_scanline < cinfo->output_height) {
        const size_t y = cinfo->output_scanline;
        // The frame grows with the rows decoded (geometrically, by vector).
        sink.Resize((y + 1) * width);
        jpeg_read_scanlines(cinfo, rows, 1);
        StoreRow(row.data(), y, width, channels, out, &sink);
    }
    jpeg_finish_decompress(cinfo);
}

// Whether the frame the bands fill has been sized: its pages are faulted in
// on every band thread first (having the kernel supply and clear each page
// of a large frame on one thread takes longer than decoding it), then it is
// sized on one, while the bands skip the rows above them; they store rows
// only once it is sized.
class FrameSized {
public:
    // One thread's share of the pages faulted in.
    void Faulted() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++faulted_;
        }
        changed_.notify_all();
    }
    // The threads start faulting pages in once all are made: making one
    // maps its stack, which waits on the pages being faulted in.
    void Start() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started_ = true;
        }
        changed_.notify_all();
    }
    void WaitStarted() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    void WaitFaulted(size_t threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return faulted_ >= threads; });
    }
    // False: it could not be sized, and the band should stop.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return state_ != kPending; });
        return state_ == kSized;
    }
    void Set(bool sized) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = sized ? kSized : kFailed;
        }
        changed_.notify_all();
    }

private:
    enum { kPending, kSized, kFailed } state_ = kPending;
    size_t faulted_ = 0;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Rows y0..y1 of a file in memory decoded on their own decompressor into
// the frame `sink` fills, once `sized` says it is sized. The rows above are
// skipped: libjpeg still decodes their entropy-coded data, but no samples.
// Errors jump back to DecodeBand.
void DecodeRows(j_decompress_ptr cinfo, const DecodeState& plan, size_t y0, size_t y1, Frame* out,
                std::vector<JSAMPLE>* row, FrameSized* sized) {
    jpeg_mem_src(cinfo, plan.data, static_cast<unsigned long>(plan.size));
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = plan.out_color_space;
    jpeg_start_decompress(cinfo);
    const size_t width = cinfo->output_width;
    if (width != size_t(out->width) || cinfo->output_height != JDIMENSION(out->height))
        FailWith(cinfo, "a band decoded to another size");
    if (y0 > 0 && jpeg_skip_scanlines(cinfo, static_cast<JDIMENSION>(y0)) != y0)
        FailWith(cinfo, "rows above a band could not be skipped");
    row->resize(width * size_t(plan.channels));
    JSAMPROW rows[1] = {row->data()};
    if (!sized->Wait()) FailWith(cinfo, "the frame could not be sized");
    for (size_t y = y0; y < y1; ++y) {
        jpeg_read_scanlines(cinfo, rows, 1);
        StoreRow(row->data(), y, width, plan.channels, out, &*const_cast<DecodeState&>(plan).sink);
    }
    // Rows past the band are left alone (no warning about them).
    jpeg_abort_decompress(cinfo);
}

std::string DecodeBand(const DecodeState& plan, size_t y0, size_t y1, Frame* out,
                       std::vector<JSAMPLE>* row, FrameSized* sized) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    InstallErrors(&err);
    cinfo.err = &err.pub;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return std::string("damaged or truncated JPEG: ") + err.message;
    }
    jpeg_create_decompress(&cinfo);
    DecodeRows(&cinfo, plan, y0, y1, out, row, sized);
    jpeg_destroy_decompress(&cinfo);
    return std::string();
}

// Sizes the frame `plan` was made for and decodes it in bands of rows on
// up to plan.threads threads; "" or the first band's error. The frame is
// sized (FrameSized) while the bands skip to their rows.
std::string DecodeInBands(DecodeState& plan, Frame* out) {
    const size_t height = size_t(out->height);
    // Two bands a thread, taken in order, so that the later bands, which
    // skip more rows, even out with the earlier ones. Cuts on MCU rows.
    const size_t bands = std::min<size_t>(size_t(plan.threads) * 2,
                                          std::max<size_t>(1, height / 16));
    std::vector<size_t> cut(bands + 1, height);
    for (size_t k = 0; k < bands; ++k) cut[k] = std::min(height, (height * k / bands) / 16 * 16);
    std::vector<std::string> errors(bands);
    std::vector<std::vector<JSAMPLE>> rows(std::min(bands, size_t(plan.threads)));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    FrameSized sized;
    const size_t frame_bytes = size_t(uint32_t(out->width)) * height *
                               FrameBytesPerPixel(out->depth);
    out->pixels.reserve(frame_bytes);
    auto fault = [&](size_t t) {
        const size_t b0 = frame_bytes * t / rows.size(), b1 = frame_bytes * (t + 1) / rows.size();
        PrefaultPages(out->pixels.data() + b0, b1 - b0);
    };
    auto work = [&](size_t t) {
        if (t > 0) {
            sized.WaitStarted();
            fault(t);
            sized.Faulted();
        }
        for (size_t k; !failed && (k = next.fetch_add(1)) < bands;) {
            if (cut[k] >= cut[k + 1]) continue;
            errors[k] = DecodeBand(plan, cut[k], cut[k + 1], out, &rows[t], &sized);
            if (!errors[k].empty()) failed = true;
        }
    };
    std::vector<std::thread> workers;
    try {
        for (size_t i = 1; i < rows.size(); ++i) workers.emplace_back(work, i);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started do the work.
    }
    sized.Start();
    for (size_t t = workers.size() + 1; t < rows.size(); ++t) fault(t);  // threads not started
    fault(0);
    sized.WaitFaulted(workers.size());
    try {
        plan.sink->Resize(size_t(uint32_t(out->width)) * height);
    } catch (...) {
        // A frame too large for memory: the bands stop, and the caller hears.
        failed = true;
        sized.Set(false);
        for (std::thread& t : workers) t.join();
        throw;
    }
    sized.Set(true);
    work(0);
    for (std::thread& t : workers) t.join();
    for (const std::string& e : errors)
        if (!e.empty()) return e;
    return std::string();
}

// Writes the APP markers of `meta` and the settings; errors jump.
void WriteMarkers(j_compress_ptr cinfo, const WriteOptions& options, EncodeState* state) {
    const Metadata* meta = options.metadata;
    std::vector<JOCTET>& app = state->app;
    if (meta != nullptr && !meta->exif.empty() && meta->exif.size() + kExifIdSize <= kMaxMarker) {
        app.assign(kExifId, kExifId + kExifIdSize);
        app.insert(app.end(), meta->exif.begin(), meta->exif.end());
        jpeg_write_marker(cinfo, JPEG_APP0 + 1, app.data(), static_cast<unsigned>(app.size()));
    }
    VelliqXmp& ours = state->ours;
    ours.settings = options.settings;
    if (meta != nullptr && meta->has_cicp) {
        ours.has_cicp = true;
        std::memcpy(ours.cicp, meta->cicp, 4);
    }
    state->xmp = XmpWithVelliq(meta != nullptr ? meta->xmp : std::string(), ours);
    const std::string& xmp = state->xmp;
    if (!xmp.empty() && xmp.size() + kXmpIdSize <= kMaxMarker) {
        app.assign(kXmpId, kXmpId + kXmpIdSize);
        app.insert(app.end(), xmp.begin(), xmp.end());
        jpeg_write_marker(cinfo, JPEG_APP0 + 1, app.data(), static_cast<unsigned>(app.size()));
    }
    if (meta != nullptr && !meta->icc_profile.empty()) {
        constexpr size_t kPiece = kMaxMarker - kIccIdSize - 2;
        const size_t count = (meta->icc_profile.size() + kPiece - 1) / kPiece;
        if (count <= 255) {
            for (size_t i = 0; i < count; ++i) {
                const size_t at = i * kPiece;
                const size_t n = std::min(kPiece, meta->icc_profile.size() - at);
                app.assign(kIccId, kIccId + kIccIdSize);
                app.push_back(static_cast<JOCTET>(i + 1));
                app.push_back(static_cast<JOCTET>(count));
                app.insert(app.end(), meta->icc_profile.begin() + long(at),
                           meta->icc_profile.begin() + long(at + n));
                jpeg_write_marker(cinfo, JPEG_APP0 + 2, app.data(),
                                  static_cast<unsigned>(app.size()));
            }
        }
    }
}

// The encoder's settings, the same for every band of a frame: libjpeg's
// defaults (4:2:0 for colour) at the quality asked, its standard Huffman
// tables (tables optimised per band would differ between bands) and a
// restart marker after every MCU row, so that bands of MCU rows encoded
// apart join into one scan.
void SetUp(j_compress_ptr cinfo, JDIMENSION width, JDIMENSION height, int channels,
           const WriteOptions& options) {
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = channels;
    cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, options.quality >= 1 ? options.quality : kDefaultQuality, TRUE);
    cinfo->optimize_coding = FALSE;
    cinfo->restart_in_rows = 1;
}

// Rows y0..y1 of the frame as one JPEG in memory (`state->out`, malloc'd by
// libjpeg); the first band also carries the APP markers. Errors jump.
struct BandState {
    EncodeState enc;
    unsigned char* out = nullptr;
    unsigned long size = 0;
};
void EncodeBand(j_compress_ptr cinfo, const Frame& frame, int channels, const WriteOptions& options,
                const PixelSource& source, size_t y0, size_t y1, BandState* state) {
    jpeg_mem_dest(cinfo, &state->out, &state->size);
    SetUp(cinfo, static_cast<JDIMENSION>(frame.width), static_cast<JDIMENSION>(y1 - y0), channels,
          options);
    cinfo->write_JFIF_header = y0 == 0 ? TRUE : FALSE;
    jpeg_start_compress(cinfo, TRUE);
    if (y0 == 0) WriteMarkers(cinfo, options, &state->enc);
    const size_t width = size_t(frame.width);
    std::vector<JSAMPLE>& row = state->enc.row;
    row.resize(width * size_t(channels));
    JSAMPROW rows[1] = {row.data()};
    for (size_t y = y0; y < y1; ++y) {
        if (channels == 3 && frame.depth == Depth::k8 && options.samples == nullptr) {
            // Frame bytes A, R, G, B: the colour bytes in file order.
            const uint8_t* px = frame.pixels.data() + y * width * 4;
            for (size_t x = 0; x < width; ++x) {
                row[3 * x] = px[4 * x + 1];
                row[3 * x + 1] = px[4 * x + 2];
                row[3 * x + 2] = px[4 * x + 3];
            }
        } else {
            for (size_t x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c)
                    row[x * size_t(channels) + size_t(c)] = static_cast<JSAMPLE>(
                        source.Get(y * width + x, c));
        }
        jpeg_write_scanlines(cinfo, rows, 1);
    }
    jpeg_finish_compress(cinfo);
}

// One band on its own compressor; "" or the reason it failed.
std::string RunBand(const Frame& frame, int channels, const WriteOptions& options,
                    const PixelSource& source, size_t y0, size_t y1, BandState* state) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    InstallErrors(&err);
    cinfo.err = &err.pub;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return std::string("JPEG encoding failed: ") + err.message;
    }
    jpeg_create_compress(&cinfo);
    try {
        EncodeBand(&cinfo, frame, channels, options, source, y0, y1, state);
    } catch (const std::exception& e) {
        jpeg_destroy_compress(&cinfo);
        return std::string("JPEG encoding failed: ") + e.what();
    }
    jpeg_destroy_compress(&cinfo);
    return std::string();
}

// Where a band's entropy-coded data lies in its JPEG: after the SOS header,
// before the closing EOI. `sof_height` is set to the offset of the frame
// header's height field. False when the stream is not laid out so.
bool FindScan(const unsigned char* b, size_t n, size_t* data_begin, size_t* sof_height) {
    size_t i = 2;
    while (i + 4 <= n) {
        if (b[i] != 0xFF) return false;
        const unsigned m = b[i + 1];
        const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
        if (m >= 0xC0 && m <= 0xC2) *sof_height = i + 5;
        if (m == 0xDA) {
            *data_begin = i + 2 + len;
            return *data_begin + 2 <= n && b[n - 2] == 0xFF && b[n - 1] == 0xD9;
        }
        i += 2 + len;
    }
    return false;
}

// The bands' streams joined into one JPEG, given to `put` in pieces (false:
// the write failed): the first band's headers, its height set to the
// frame's, then every band's scan, their restarts renumbered in sequence
// (RST0 to RST7 in turn) with one between bands, then EOI. Joining again
// gives the same bytes.
template <class Put>
std::string JoinBands(std::vector<BandState>* bands, size_t height, const Put& put) {
    unsigned rst = 0;  // the next restart marker's number
    bool ok = true;
    for (size_t k = 0; k < bands->size() && ok; ++k) {
        unsigned char* b = (*bands)[k].out;
        const size_t n = (*bands)[k].size;
        size_t data = 0, sof = 0;
        if (b == nullptr || !FindScan(b, n, &data, &sof) || sof == 0)
            return "JPEG encoding failed: a band's stream is not laid out as expected";
        if (k == 0) {
            b[sof] = static_cast<unsigned char>(height >> 8);
            b[sof + 1] = static_cast<unsigned char>(height & 0xFF);
            ok = put(b, data);
        } else {
            const unsigned char marker[2] = {0xFF, static_cast<unsigned char>(0xD0 + rst++ % 8)};
            ok = put(marker, 2);
        }
        // The band's own restarts, renumbered to follow the frame's count;
        // 0xFF in the entropy data is always followed by a stuffed 0 or a
        // marker.
        const size_t end = n - 2;
        for (size_t i = data; i + 1 < end; ++i)
            if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7)
                b[++i] = static_cast<unsigned char>(0xD0 + rst++ % 8);
        if (ok) ok = put(b + data, end - data);
    }
    static const unsigned char kEoi[2] = {0xFF, 0xD9};
    if (ok) ok = put(kEoi, 2);
    if (!ok) return "write failed: " + ErrnoText(errno);
    return std::string();
}

// Rows of `file` (a baseline JPEG with a restart after every MCU row, as
// WriteJpeg makes it) decoded as a reader decodes them, a band of MCU rows
// at a time, and hashed to DigestSamples8's digest. A band is decoded from a
// stream of its own: the file's headers, its height set to the rows taken,
// and the entropy-coded rows from one MCU row above the band to one below,
// each starting at a restart, so that the band's rows see the same
// neighbours (chroma upsampling reaches one row into the MCU rows beside)
// as in the whole file; the rows of those extra MCU rows are dropped. Bands
// are decoded and hashed, as pieces joined in order (DigestPiece8), on up
// to `threads` threads, a few bands ahead of the join, so no more than a
// few bands of decoded rows are held, never a frame.
std::string DecodedDigest(const std::vector<unsigned char>& file, size_t width, size_t height,
                          int channels, size_t threads, uint64_t* digest) {
    const size_t mcu = channels == 1 ? 8 : 16;
    const size_t mcu_rows = (height + mcu - 1) / mcu;
    size_t data = 0, sof = 0;
    if (!FindScan(file.data(), file.size(), &data, &sof) || sof == 0)
        return "JPEG encoding failed: the joined stream is not laid out as expected";
    // Where each MCU row's entropy-coded data starts and ends.
    std::vector<size_t> starts{data}, ends;
    const size_t end = file.size() - 2;
    for (size_t i = data; i + 1 < end; ++i)
        if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) {
            ends.push_back(i);
            starts.push_back(i + 2);
            ++i;
        }
    ends.push_back(end);
    if (starts.size() != mcu_rows)
        return "JPEG encoding failed: the joined stream holds another count of MCU rows";
    // Bands of at least 256 K pixels and 4 MCU rows.
    const size_t band_mcus = std::max<size_t>(
        4, (size_t{1} << 18) / std::max<size_t>(1, width * mcu) + 1);
    const size_t bands = (mcu_rows + band_mcus - 1) / band_mcus;
    const size_t row_bytes = width * size_t(channels);
    const size_t workers = std::max<size_t>(1, std::min({threads, bands, size_t{8}}));
    const size_t ahead = workers + 2;  // bands decoded and not yet joined, at most

    auto decode_band = [&](size_t k, std::vector<unsigned char>* out,
                           std::vector<unsigned char>* stream) {
        const size_t m0 = k * band_mcus, m1 = std::min(mcu_rows, m0 + band_mcus);
        const size_t c0 = m0 > 0 ? m0 - 1 : 0, c1 = std::min(mcu_rows, m1 + 1);
        const size_t y_first = c0 * mcu, y_end = std::min(height, c1 * mcu);
        const size_t keep0 = m0 * mcu, keep1 = std::min(height, m1 * mcu);
        stream->assign(file.begin(), file.begin() + long(data));
        (*stream)[sof] = static_cast<unsigned char>((y_end - y_first) >> 8);
        (*stream)[sof + 1] = static_cast<unsigned char>((y_end - y_first) & 0xFF);
        for (size_t r = c0; r < c1; ++r) {
            if (r > c0) {
                stream->push_back(0xFF);
                stream->push_back(static_cast<unsigned char>(0xD0 + (r - c0 - 1) % 8));
            }
            stream->insert(stream->end(), file.begin() + long(starts[r]),
                           file.begin() + long(ends[r]));
        }
        stream->push_back(0xFF);
        stream->push_back(0xD9);
        out->resize((keep1 - keep0) * row_bytes);
        jpeg_decompress_struct cinfo;
        ErrorManager err;
        InstallErrors(&err);
        cinfo.err = &err.pub;
        if (setjmp(err.jump) != 0) {
            jpeg_destroy_decompress(&cinfo);
            return std::string("JPEG encoding failed: its output does not decode: ") + err.message;
        }
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, stream->data(), static_cast<unsigned long>(stream->size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&cinfo);
        if (cinfo.output_width != width || cinfo.output_components != channels)
            FailWith(&cinfo, "a band decoded to another size");
        // The MCU row above is skipped: libjpeg then makes only the rows of
        // it that upsampling the band's first rows needs.
        if (keep0 > y_first &&
            jpeg_skip_scanlines(&cinfo, JDIMENSION(keep0 - y_first)) != keep0 - y_first)
            FailWith(&cinfo, "rows above a band could not be skipped");
        for (size_t y = keep0; y < keep1; ++y) {
            JSAMPROW rows[1] = {out->data() + (y - keep0) * row_bytes};
            jpeg_read_scanlines(&cinfo, rows, 1);
        }
        jpeg_abort_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return std::string();
    };

    // Each band goes through four steps (DigestPiece8): decoded and mapped
    // as soon as it is taken; its bytes mapped once the bands before it are
    // mapped; hashed once their bytes are mapped; joined into the digest in
    // order. A thread takes the step nearest the join that it can: a band
    // hashed before a band decoded, an earlier band before a later one.
    enum Stage { kWaiting, kMapped, kBytesMapped, kHashed };
    struct Band {
        std::vector<unsigned char> samples;
        DigestPiece8 piece;
        Stage stage = kWaiting;
        bool busy = false;
        unsigned start_nibble = 0, start_byte = 0;
    };
    std::vector<Band> band(bands);
    std::string error;
    uint64_t h = kSampleDigestStart;
    // Bands taken to decode, with start nibbles known, with start bytes
    // known, joined.
    size_t next = 0, nibbles = 1, bytes = 1, joined = 0;
    band[0].start_nibble = unsigned(h & 0xF);
    band[0].start_byte = unsigned(h & 0xFF);
    // Joined bands' buffers, decoded into again: their pages are in place.
    std::vector<std::vector<unsigned char>> spare;
    spare.reserve(ahead);  // never more: no more bands are decoded and not joined
    std::mutex mutex;
    std::condition_variable changed;
    // What the steps done so far make known; under the lock.
    auto compose = [&]() {
        for (; nibbles < bands && band[nibbles - 1].stage >= kMapped; ++nibbles)
            band[nibbles].start_nibble = band[nibbles - 1].piece.EndNibble(
                band[nibbles - 1].start_nibble);
        for (; bytes < bands && band[bytes - 1].stage >= kBytesMapped; ++bytes)
            band[bytes].start_byte = band[bytes - 1].piece.EndByte(band[bytes - 1].start_byte);
        for (; joined < bands && band[joined].stage == kHashed; ++joined) {
            h = band[joined].piece.Join(h);
            spare.emplace_back().swap(band[joined].samples);
        }
    };
    auto work = [&]() {
        std::vector<unsigned char> stream;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            size_t k = bands;
            Stage step = kWaiting;
            changed.wait(lock, [&] {
                if (!error.empty() || joined == bands) return true;
                for (size_t i = joined; i < bytes; ++i)
                    if (!band[i].busy && band[i].stage == kBytesMapped) {
                        k = i, step = kHashed;
                        return true;
                    }
                for (size_t i = joined; i < nibbles; ++i)
                    if (!band[i].busy && band[i].stage == kMapped) {
                        k = i, step = kBytesMapped;
                        return true;
                    }
                if (next < bands && next < joined + ahead) {
                    k = next++, step = kMapped;
                    return true;
                }
                return false;
            });
            if (k == bands) return;
            Band& b = band[k];
            b.busy = true;
            if (step == kMapped && !spare.empty()) {
                b.samples.swap(spare.back());
                spare.pop_back();
            }
            lock.unlock();
            std::string e;
            try {
                if (step == kMapped) {
                    e = decode_band(k, &b.samples, &stream);
                    if (e.empty()) b.piece.Map(b.samples.data(), b.samples.size());
                } else if (step == kBytesMapped) {
                    b.piece.MapBytes(b.start_nibble);
                } else {
                    b.piece.Hash(b.start_byte);
                }
            } catch (const std::bad_alloc&) {
                e = "not enough memory to check the JPEG output's samples";
            }
            lock.lock();
            b.busy = false;
            if (!e.empty()) {
                if (error.empty()) error = e;
            } else {
                b.stage = step;
                compose();
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t i = 1; i < workers; ++i) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started do the work.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (!error.empty()) return error;
    *digest = h;
    return std::string();
}

}  // namespace

std::string ReadJpeg(FILE* f, const ReadLimits& limits, Frame* out) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    InstallErrors(&err);
    cinfo.err = &err.pub;
    Frame frame;
    std::string refusal;
    DecodeState state;
    // A file that can be held whole (up to 1 GiB) is read into memory, where
    // bands of it can be decoded apart; a stream is decoded as it comes.
    std::vector<JOCTET> whole;
    state.threads = limits.threads > 0 ? limits.threads : UsableThreads();
    if (state.threads > 1 && SeekFile(f, 0, SEEK_END)) {
        const int64_t size = TellFile(f);
        if (size > 0 && size <= (int64_t{1} << 30) && SeekFile(f, 0, SEEK_SET)) {
            whole.resize(size_t(size));
            if (std::fread(whole.data(), 1, whole.size(), f) == whole.size()) {
                state.data = whole.data();
                state.size = whole.size();
                state.in_memory = true;
            }
        }
        if (!state.in_memory) {
            std::vector<JOCTET>().swap(whole);
            if (!SeekFile(f, 0, SEEK_SET)) return "cannot seek back to the start of the JPEG file";
        }
    } else {
        SeekFile(f, 0, SEEK_SET);
        std::clearerr(f);
    }
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return std::string("damaged or truncated JPEG: ") + err.message;
    }
    jpeg_create_decompress(&cinfo);
    if (state.in_memory)
        jpeg_mem_src(&cinfo, state.data, static_cast<unsigned long>(state.size));
    else
        jpeg_stdio_src(&cinfo, f);
    try {  // a frame too large for memory throws between libjpeg calls
        Decode(&cinfo, limits, &frame, &refusal, &state);
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        throw;
    }
    jpeg_destroy_decompress(&cinfo);
    if (!refusal.empty()) return refusal;
    if (state.parallel) {
        std::string error = DecodeInBands(state, &frame);
        if (!error.empty()) return error;
    }
    *out = std::move(frame);
    return std::string();
}

// Writes the frame as one baseline JPEG. The frame is cut into bands of
// whole MCU rows, each encoded on its own thread as a JPEG of its own with
// the same tables; the bands' scans are joined with restart markers
// (renumbered in sequence, RST0 to RST7 in turn) under the first band's
// headers, its height set to the frame's. Each band starts its DC
// prediction afresh, as a restart does, so the file is the one a single
// encoder writes with a restart after every MCU row, byte for byte,
// whatever the thread count.
std::string WriteJpeg(FILE* f, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options) {
    const int channels = layout.channels <= 2 ? 1 : 3;
    const size_t height = size_t(frame.height);
    const size_t mcu = channels == 1 ? 8 : 16;
    const size_t mcu_rows = (height + mcu - 1) / mcu;
    const size_t threads = size_t(
        std::max(1, options.threads > 0 ? options.threads : UsableThreads()));
    // Bands of at least 64 K pixels, two to three a thread so that uneven
    // ones even out.
    const size_t min_rows = std::max<size_t>(
        1, (size_t{65536} / std::max<size_t>(1, size_t(frame.width)) + mcu - 1) / mcu);
    const size_t bands = std::max<size_t>(1, std::min(mcu_rows / min_rows, threads * 3));
    std::vector<BandState> state(bands);
    std::vector<std::string> errors(bands);
    const PixelSource source(frame, channels, 255, options.samples);
    auto band_rows = [&](size_t k, size_t* y0, size_t* y1) {
        *y0 = std::min(height, mcu * (mcu_rows * k / bands));
        *y1 = std::min(height, mcu * (mcu_rows * (k + 1) / bands));
    };
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&]() {
        for (size_t k; !failed && (k = next.fetch_add(1)) < bands;) {
            size_t y0, y1;
            band_rows(k, &y0, &y1);
            errors[k] = RunBand(frame, channels, options, source, y0, y1, &state[k]);
            if (!errors[k].empty()) failed = true;
        }
    };
    std::vector<std::thread> workers;
    try {
        for (size_t i = 1; i < std::min(bands, threads); ++i) workers.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started do the work.
    }
    work();
    for (std::thread& t : workers) t.join();
    struct Free {
        std::vector<BandState>* s;
        ~Free() {
            for (BandState& b : *s) std::free(b.out);
        }
    } free_bands{&state};
    for (const std::string& e : errors)
        if (!e.empty()) return e;
    if (Cancelled(options)) return kCancelled;

    if (options.settings_for_digest) {
        // The settings name the samples the file decodes to: the joined
        // stream is decoded band by band and hashed, then the first band,
        // which alone carries the markers, is encoded again with them (its
        // coded samples do not change).
        std::vector<unsigned char> joined;
        std::string e = JoinBands(&state, height, [&](const unsigned char* b, size_t n) {
            joined.insert(joined.end(), b, b + n);
            return true;
        });
        uint64_t digest = 0;
        if (e.empty())
            e = DecodedDigest(joined, size_t(frame.width), height, channels, threads, &digest);
        std::vector<unsigned char>().swap(joined);
        if (!e.empty()) return e;
        if (Cancelled(options)) return kCancelled;
        WriteOptions with = options;
        with.settings = options.settings_for_digest(digest);
        with.settings_for_digest = nullptr;
        size_t y0, y1;
        band_rows(0, &y0, &y1);
        BandState first;
        e = RunBand(frame, channels, with, source, y0, y1, &first);
        std::free(state[0].out);
        state[0].out = first.out;
        state[0].size = first.size;
        if (!e.empty()) return e;
    }
    const std::string failure = JoinBands(&state, height, [&](const unsigned char* b, size_t n) {
        return std::fwrite(b, 1, n, f) == n;
    });
    if (!failure.empty()) return failure;
    if (std::ferror(f)) return "write failed: " + ErrnoText(errno);
    return std::string();
}

}  // namespace velliq::io::detail
