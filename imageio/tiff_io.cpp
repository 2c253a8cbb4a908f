// TIFF reading and writing through libtiff.
//
// libtiff works on the already opened FILE* through client procedures, so
// opening, truncation and write failures are ours to see, and its error and
// warning messages are captured per file instead of going to stderr.
#ifdef VELLIQ_IMAGEIO_TIFF

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "imageio/float_frame.h"
#include "imageio/image_io_internal.h"
#include "imageio/tiff_raw.h"
#include "imageio/xmp.h"
#include "imageio/tiff_parallel.h"

#if defined(TIFFLIB_VERSION) && TIFFLIB_VERSION >= 20221213
#define VELLIQ_TIFF_OPEN_OPTIONS 1  // libtiff 4.5+: per-file message handlers
#endif

namespace velliq::io::detail {
namespace {

struct TiffFile {
    FILE* file = nullptr;
    std::string error;  // first error libtiff reported
    int write_errno = 0;
    // Set when several handles read `file` at once (one per thread): each
    // keeps its own position and reads under the lock.
    std::mutex* shared = nullptr;
    int64_t pos = 0;
};

// libtiff puts the name given at open into many messages; ReadImage already
// names the file, so that name is a marker taken out again.
constexpr char kName[] = "@tiff@";

void Capture(TiffFile* t, const char* module, const char* fmt, va_list ap) {
    if (t == nullptr || !t->error.empty()) return;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = buf;
    for (const std::string& cut : {std::string(kName) + ": ", std::string(kName)}) {
        for (size_t at; (at = text.find(cut)) != std::string::npos;) text.erase(at, cut.size());
    }
    t->error = (module != nullptr && *module != '\0' && std::strcmp(module, kName) != 0)
                   ? std::string(module) + ": " + text
                   : text;
}

#ifdef VELLIQ_TIFF_OPEN_OPTIONS
// Messages go to the handlers given when the file is opened.
struct MessageScope {
    explicit MessageScope(TiffFile*) {}
};

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    Capture(static_cast<TiffFile*>(user), module, fmt, ap);
    return 1;  // handled: nothing reaches the global handler or stderr
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
#else
// Older libtiff only has process-wide handlers: route them to the file
// being worked on by this thread, and never to stderr.
thread_local TiffFile* g_current = nullptr;
struct MessageScope {
    explicit MessageScope(TiffFile* t) : previous(g_current) { g_current = t; }
    ~MessageScope() { g_current = previous; }
    TiffFile* previous;
};
void OnErrorGlobal(thandle_t, const char* module, const char* fmt, va_list ap) {
    Capture(g_current, module, fmt, ap);
}
void InstallGlobalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandlerExt(OnErrorGlobal);
        TIFFSetWarningHandlerExt(nullptr);
    });
}
#endif

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
    auto* t = static_cast<TiffFile*>(h);
    if (n <= 0) return 0;
    if (t->shared != nullptr) {
        std::lock_guard<std::mutex> lock(*t->shared);
        if (!SeekFile(t->file, t->pos, SEEK_SET)) return -1;
        const size_t got = std::fread(buf, 1, static_cast<size_t>(n), t->file);
        t->pos += static_cast<int64_t>(got);
        return static_cast<tmsize_t>(got);
    }
    return static_cast<tmsize_t>(std::fread(buf, 1, static_cast<size_t>(n), t->file));
}

tmsize_t WriteProc(thandle_t h, void* buf, tmsize_t n) {
    auto* t = static_cast<TiffFile*>(h);
    if (n <= 0) return 0;
    const size_t done = std::fwrite(buf, 1, static_cast<size_t>(n), t->file);
    if (done != static_cast<size_t>(n) && t->write_errno == 0) t->write_errno = errno ? errno : EIO;
    return static_cast<tmsize_t>(done);
}

toff_t SizeProc(thandle_t h);

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    auto* t = static_cast<TiffFile*>(h);
    if (t->shared != nullptr) {
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? t->pos
                                                  : static_cast<int64_t>(SizeProc(h));
        const int64_t to = base + static_cast<int64_t>(offset);
        if (to < 0) return static_cast<toff_t>(-1);
        t->pos = to;
        return static_cast<toff_t>(to);
    }
    if (!SeekFile(t->file, static_cast<int64_t>(offset), whence)) return static_cast<toff_t>(-1);
    const int64_t pos = TellFile(t->file);
    return pos < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(pos);
}

int CloseProc(thandle_t) { return 0; }  // the FILE* belongs to the caller

toff_t SizeProc(thandle_t h) {
    auto* t = static_cast<TiffFile*>(h);
    std::unique_lock<std::mutex> lock;
    if (t->shared != nullptr) lock = std::unique_lock<std::mutex>(*t->shared);
    const int64_t here = TellFile(t->file);
    if (here < 0 || !SeekFile(t->file, 0, SEEK_END)) return 0;
    const int64_t end = TellFile(t->file);
    SeekFile(t->file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<toff_t>(end);
}

int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// Velliq 1.0.0 put the settings text in a private ASCII tag, which libtiff
// must know to read it; it is never written any more (other readers warn
// about a tag they do not know): the settings go into the XMP packet.
constexpr ttag_t kSettingsTag = 65111;

TIFFExtendProc g_previous_extender = nullptr;

void ExtendTags(TIFF* tif) {
    static const TIFFFieldInfo kFields[] = {
        {kSettingsTag, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char*>("VelliqSettings")},
    };
    TIFFMergeFieldInfo(tif, kFields, 1);
    if (g_previous_extender != nullptr) g_previous_extender(tif);
}

void InstallTagExtender() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_extender = TIFFSetTagExtender(ExtendTags); });
}

std::string StringTag(TIFF* tif, ttag_t tag) {
    const char* text = nullptr;
    return TIFFGetField(tif, tag, &text) && text != nullptr ? std::string(text) : std::string();
}

// Everything the current directory says about its image.
void ReadTiffMetadata(TIFF* tif, Metadata* m) {
    uint32_t count = 0;
    const void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data != nullptr && count > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m->icc_profile.assign(bytes, bytes + count);
    }
    count = 0;
    data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data != nullptr && count > 0)
        m->xmp.assign(static_cast<const char*>(data), count);
    float x = 0, y = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) &&
        x > 0 && y > 0) {
        uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        m->x_resolution = x;
        m->y_resolution = y;
        m->resolution_unit = unit == RESUNIT_CENTIMETER ? Metadata::Unit::kCentimetre
                             : unit == RESUNIT_INCH     ? Metadata::Unit::kInch
                                                        : Metadata::Unit::kNone;
    }
    m->description = StringTag(tif, TIFFTAG_IMAGEDESCRIPTION);
    m->artist = StringTag(tif, TIFFTAG_ARTIST);
    m->copyright = StringTag(tif, TIFFTAG_COPYRIGHT);
    m->software = StringTag(tif, TIFFTAG_SOFTWARE);
    m->date_time = StringTag(tif, TIFFTAG_DATETIME);
    m->settings = StringTag(tif, kSettingsTag);
    VelliqXmp ours;
    m->xmp = XmpWithoutVelliq(m->xmp, &ours);
    if (!ours.settings.empty()) m->settings = ours.settings;
    m->has_cicp = ours.has_cicp;
    std::copy(ours.cicp, ours.cicp + 4, m->cicp);
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
        orientation <= 8)
        m->orientation = orientation;
}

// Whether the layout or the metadata of a read keeps what `tag` says (the
// image structure, the codec's own tags, and the metadata listed in
// image_io.h).
bool KeptTiffTag(uint16_t tag) {
    static const uint16_t kKept[] = {
        254, 255, 256, 257, 258, 259, 262, 266, 269,   270,   273,   274,   277,  278,
        279, 282, 283, 284, 285, 286, 287, 296, 297,   305,   306,   315,   317,  318,
        319, 322, 323, 324, 325, 338, 339, 347, 512,   513,   514,   515,   517,  518,
        519, 520, 521, 529, 530, 531, 532, 700, 33432, 34665, 34675, 34853, 65111};
    return std::find(std::begin(kKept), std::end(kKept), tag) != std::end(kKept);
}

// The tags kept beside the usual ones: page and document names, the page
// number, the position, white point and primaries (their exact rationals,
// and the Exif and GPS IFDs, come from the file's bytes: tiff_raw.h).
void ReadMoreTiffMetadata(TIFF* tif, TiffFile* t, Frame* frame) {
    Metadata* m = &frame->metadata;
    m->page_name = StringTag(tif, TIFFTAG_PAGENAME);
    m->document_name = StringTag(tif, TIFFTAG_DOCUMENTNAME);
    uint16_t page = 0, pages = 0;
    if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages)) {
        m->page_number[0] = page;
        m->page_number[1] = pages;
    }
    uint64_t exif = 0, gps = 0;
    if (!TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif)) exif = 0;
    if (!TIFFGetField(tif, TIFFTAG_GPSIFD, &gps)) gps = 0;
    const int64_t here = TellFile(t->file);
    std::vector<uint16_t> tags;
    ReadRawTiffMetadata(t->file, TIFFCurrentDirOffset(tif), exif, gps, m, &frame->notes, &tags);
    if (here >= 0) SeekFile(t->file, here, SEEK_SET);
    // Tags neither the layout nor the metadata keeps, by name, in one note.
    std::string dropped;
    for (uint16_t tag : tags) {
        if (KeptTiffTag(tag)) continue;
        const TIFFField* field = TIFFFieldWithTag(tif, tag);
        const char* name = field != nullptr ? TIFFFieldName(field) : nullptr;
        dropped += (dropped.empty() ? "" : ", ") + std::to_string(tag);
        if (name != nullptr && std::strncmp(name, "Tag ", 4) != 0)
            dropped += std::string(" (") + name + ")";
    }
    if (!dropped.empty()) frame->notes.push_back("TIFF tags not kept: " + dropped);
}

double RationalValue(const Metadata::Rational& q) { return q.den ? double(q.num) / q.den : 0; }

// Sets the tags ReadMoreTiffMetadata reads. Rationals get libtiff's nearest
// value here and their exact one once the file is written; the Exif and GPS
// IFDs a placeholder offset, pointed at the copies appended then.
bool SetMoreTiffMetadata(TIFF* tif, const Metadata& m) {
    bool ok = true;
    if (!m.page_name.empty()) ok = TIFFSetField(tif, TIFFTAG_PAGENAME, m.page_name.c_str());
    if (ok && !m.document_name.empty())
        ok = TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, m.document_name.c_str());
    uint16_t set_page = 0, set_pages = 0;  // a multi-page write numbers its pages itself
    if (ok && m.page_number[0] >= 0 && m.page_number[1] >= 0 &&
        !TIFFGetField(tif, TIFFTAG_PAGENUMBER, &set_page, &set_pages))
        ok = TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(m.page_number[0]),
                          uint16_t(m.page_number[1]));
    if (ok && m.position[0].den != 0 && m.position[1].den != 0)
        ok = TIFFSetField(tif, TIFFTAG_XPOSITION, RationalValue(m.position[0])) &&
             TIFFSetField(tif, TIFFTAG_YPOSITION, RationalValue(m.position[1]));
    if (ok && m.has_white_point) {
        float v[2] = {float(RationalValue(m.white_point[0])),
                      float(RationalValue(m.white_point[1]))};
        ok = TIFFSetField(tif, TIFFTAG_WHITEPOINT, v);
    }
    if (ok && m.has_primaries) {
        float v[6];
        for (int i = 0; i < 6; ++i) v[i] = float(RationalValue(m.primaries[i]));
        ok = TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, v);
    }
    if (ok && !m.exif_ifd.empty()) ok = TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0});
    if (ok && !m.gps_ifd.empty()) ok = TIFFSetField(tif, TIFFTAG_GPSIFD, uint64_t{0});
    return ok;
}

// Sets the metadata tags of the directory being written; false when
// libtiff refuses one.
bool SetTiffMetadata(TIFF* tif, const WriteOptions& o) {
    static const Metadata kEmpty;
    const Metadata& m = o.metadata != nullptr ? *o.metadata : kEmpty;
    bool ok = TIFFSetField(tif, TIFFTAG_ORIENTATION,
                           m.orientation >= 1 && m.orientation <= 8
                               ? uint16_t(m.orientation)
                               : uint16_t(ORIENTATION_TOPLEFT));
    if (ok && !m.icc_profile.empty())
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc_profile.size()),
                          m.icc_profile.data());
    VelliqXmp ours;
    ours.settings = o.settings;
    ours.has_cicp = m.has_cicp;
    std::copy(m.cicp, m.cicp + 4, ours.cicp);
    const std::string xmp = XmpWithVelliq(m.xmp, ours);
    if (ok && !xmp.empty())
        ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(xmp.size()), xmp.data());
    if (ok) ok = SetMoreTiffMetadata(tif, m);
    if (ok && m.x_resolution > 0 && m.y_resolution > 0)
        ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(m.x_resolution)) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(m.y_resolution)) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT,
                          m.resolution_unit == Metadata::Unit::kInch ? uint16_t(RESUNIT_INCH)
                          : m.resolution_unit == Metadata::Unit::kCentimetre
                              ? uint16_t(RESUNIT_CENTIMETER)
                              : uint16_t(RESUNIT_NONE));
    std::string date_time = m.date_time;
    if (date_time.empty() && m.time[0] > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", m.time[0] % 10000,
                      m.time[1] % 100, m.time[2] % 100, m.time[3] % 100, m.time[4] % 100,
                      m.time[5] % 100);
        date_time = buf;
    }
    const std::pair<ttag_t, const std::string*> kStrings[] = {
        {TIFFTAG_IMAGEDESCRIPTION, &m.description},
        {TIFFTAG_ARTIST, &m.artist},
        {TIFFTAG_COPYRIGHT, &m.copyright},
        {TIFFTAG_SOFTWARE, &SoftwareToWrite(o)},
        {TIFFTAG_DATETIME, &date_time},
    };
    for (const auto& [tag, text] : kStrings)
        if (ok && !text->empty()) ok = TIFFSetField(tif, tag, text->c_str());
    return ok;
}

struct TiffCloser {
    void operator()(TIFF* tif) const {
        if (tif) TIFFClose(tif);
    }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TIFF* Open(TiffFile* t, const char* mode, uint64_t max_alloc) {
    InstallTagExtender();
#ifdef VELLIQ_TIFF_OPEN_OPTIONS
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (opts == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, t);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, t);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(max_alloc));
    TIFF* tif = TIFFClientOpenExt(kName, mode, t, ReadProc, WriteProc, SeekProc, CloseProc,
                                  SizeProc, MapProc, UnmapProc, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
#else
    (void)max_alloc;
    (void)t;
    InstallGlobalHandlers();
    return TIFFClientOpen(kName, mode, t, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                          MapProc, UnmapProc);
#endif
}

uint64_t FileSize(TiffFile* t) { return static_cast<uint64_t>(SizeProc(t)); }

// What a look at the first directory, without libtiff, tells.
struct Peek {
    enum Status { kUnknown, kDirectoryPastEnd, kDirectoryTruncated, kSize } status = kUnknown;
    uint64_t width = 0, height = 0;
};

// Reads the image size from the first directory of a classic or BigTIFF file,
// so zero-sized and oversized images are refused before libtiff allocates
// anything, and a missing directory is reported as what it is.
Peek PeekFirstDirectory(TiffFile* t) {
    Peek peek;
    const uint64_t size = FileSize(t);
    unsigned char head[16];
    if (!SeekFile(t->file, 0, SEEK_SET)) return peek;
    const size_t n = std::fread(head, 1, sizeof head, t->file);
    const bool little = head[0] == 'I';
    auto get = [little](const unsigned char* p, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{p[little ? i : bytes - 1 - i]} << (8 * i);
        return v;
    };
    if (n < 8) {
        peek.status = Peek::kDirectoryTruncated;
        return peek;
    }
    const bool big = get(head + 2, 2) == 43;
    if (big && n < 16) {
        peek.status = Peek::kDirectoryTruncated;
        return peek;
    }
    const uint64_t offset = big ? get(head + 8, 8) : get(head + 4, 4);
    const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, value_at = big ? 12 : 8;
    if (offset >= size) {
        peek.status = Peek::kDirectoryPastEnd;
        return peek;
    }
    unsigned char buf[20];
    if (!SeekFile(t->file, static_cast<int64_t>(offset), SEEK_SET) ||
        std::fread(buf, 1, static_cast<size_t>(count_bytes), t->file) != size_t(count_bytes)) {
        peek.status = Peek::kDirectoryTruncated;
        return peek;
    }
    const uint64_t entries = get(buf, count_bytes);
    if (entries > (size - offset) / static_cast<uint64_t>(entry_bytes)) {
        peek.status = Peek::kDirectoryTruncated;
        return peek;
    }
    bool has_width = false, has_height = false;
    for (uint64_t i = 0; i < entries && i < 4096; ++i) {
        if (std::fread(buf, 1, static_cast<size_t>(entry_bytes), t->file) != size_t(entry_bytes))
            break;
        const uint64_t tag = get(buf, 2), type = get(buf + 2, 2);
        const uint64_t count = get(buf + 4, big ? 8 : 4);
        if ((tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) || count != 1) continue;
        uint64_t value;
        if (type == TIFF_SHORT)
            value = get(buf + value_at, 2);
        else if (type == TIFF_LONG)
            value = get(buf + value_at, 4);
        else if (type == TIFF_LONG8 && big)
            value = get(buf + value_at, 8);
        else
            continue;
        (tag == TIFFTAG_IMAGEWIDTH ? peek.width : peek.height) = value;
        (tag == TIFFTAG_IMAGEWIDTH ? has_width : has_height) = true;
    }
    if (has_width && has_height) peek.status = Peek::kSize;
    return peek;
}

std::string Failure(const TiffFile& t, const std::string& fallback) {
    if (t.write_errno != 0) return "write failed: " + ErrnoText(t.write_errno);
    return t.error.empty() ? fallback : t.error;
}

// Copies decoded rows (8-bit or native 16-bit samples) into the frame. A
// contiguous block holds `samples` interleaved channels starting at channel
// `first`; a planar block holds one channel (`samples` == 1).
struct BlockCopy {
    PixelSink* sink;
    size_t frame_width;
    int bps;
    void operator()(const uint8_t* block, size_t block_stride, size_t x0, size_t y0, size_t cols,
                    size_t rows, int samples, int first) const {
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* p = block + r * block_stride;
            size_t index = (y0 + r) * frame_width + x0;
            for (size_t x = 0; x < cols; ++x, ++index) {
                for (int c = 0; c < samples; ++c) {
                    uint32_t v;
                    if (bps == 8) {
                        v = *p++;
                    } else {
                        uint16_t s;
                        std::memcpy(&s, p, 2);
                        p += 2;
                        v = s;
                    }
                    sink->Put(index, first + c, v);  // every value fits 0..2^bps-1
                }
            }
        }
    }
};

bool IsWriteOnlyUnsupported(uint16_t c) {
    switch (c) {
        case COMPRESSION_OJPEG:
        case COMPRESSION_NEXT:
        case COMPRESSION_THUNDERSCAN:
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_JBIG:
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24:
            return true;  // decode-only in libtiff, or bilevel/float-only encoders
        default: return false;
    }
}

bool TakesPredictor(uint16_t c) {
    return c == COMPRESSION_LZW || c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_DEFLATE
#ifdef COMPRESSION_ZSTD
           || c == COMPRESSION_ZSTD
#endif
#ifdef COMPRESSION_LZMA
           || c == COMPRESSION_LZMA
#endif
        ;
}

// Why strip or tile `strile` could not be decoded.
std::string BlockFailure(TIFF* tif, TiffFile* t, uint32_t strile, const char* what) {
    const std::string name = std::string(what) + " " + std::to_string(strile);
    const uint64_t size = FileSize(t);
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    const uint64_t count = TIFFGetStrileByteCount(tif, strile);
    if (offset >= size) return "corrupt TIFF (" + name + " starts past the end of the file)";
    if (count > size - offset)
        return "file is truncated (TIFF " + name + " ends past the end of the file)";
    return "corrupt TIFF (" + Failure(*t, name + " cannot be decoded") + ")";
}

// The most libtiff may allocate at once while reading within `limits`.
uint64_t MaxAlloc(const ReadLimits& limits) {
    return std::max<uint64_t>(std::min<uint64_t>(limits.max_pixels, uint64_t{1} << 40) * 8,
                              uint64_t{256} << 20);
}

std::atomic<int64_t> g_refuse_block{-1};
std::atomic<int64_t> g_hold_block{-1};

// Has the kernel back bytes [from, to) of the reserved (not yet resized)
// buffer of `v` with zeroed pages. The frame grows on one thread at a time,
// and its pages faulted in there would make that growth the slowest part
// of the read; faulted in here, on the thread that decoded the rows they
// will hold, they cost that thread alone. Only the pages are touched, not
// the vector's elements (the kernel keeps what present pages hold), and only
// for rows that have decoded, as the frame itself grows.
template <typename T>
void Prefault(const std::vector<T>& v, size_t from, size_t to) {
    to = std::min(to, v.capacity());
    if (from < to) PrefaultPages(v.data() + from, (to - from) * sizeof(T));
}

}  // namespace

void SetTiffReadFaultsForTesting(int64_t refuse_block, int64_t hold_block) {
    g_refuse_block = refuse_block;
    g_hold_block = hold_block;
}

namespace {

// How a read of the blocks on many threads ended.
enum class Spread { kNotTaken, kDone, kFailed };

// The blocks (strips or tiles) of the current directory of `tif`, decoded
// on many threads. libtiff decodes one block at a time on a handle, so each
// thread opens a handle of its own on the same file (reads are positioned
// and locked, decoding is not) at this directory, and calls libtiff's own
// TIFFReadEncodedStrip or TIFFReadEncodedTile: the codec, the predictor and
// every check are the ones a one-thread read runs (a handle a thread, not a
// small in-memory TIFF a block carrying copied fields: no field that bears
// on decoding can be missed). Blocks are taken in
// order, so when some fail, all those before the first failure have been
// decoded and the failure reported is the one a one-thread read meets
// first. `need(b)` is the bytes block b must decode to; `prefault(b)`
// readies the memory block b will be stored in (called beside anything);
// `rows_end(b)` is the frame rows (of `total_rows`; a block holds up to
// `block_rows`) that must exist before block b is stored; `grow(rows)`
// makes them (called alone), and `copy(b, bytes)` stores block b (called
// beside other copies, never beside `grow`). kNotTaken for one
// thread (or one block), or when this thread's handle cannot be opened: the
// caller then reads on one thread.
Spread ReadBlocksSpread(TIFF* tif, TiffFile* t, const ReadLimits& limits, bool tiled,
                        uint32_t count, size_t block_bytes,
                        const std::function<tmsize_t(uint32_t)>& need,
                        const std::function<void(uint32_t)>& prefault,
                        const std::function<size_t(uint32_t)>& rows_end, size_t total_rows,
                        size_t block_rows, const std::function<void(size_t)>& grow,
                        const std::function<void(uint32_t, const uint8_t*)>& copy,
                        std::string* err) {
    const int wanted = limits.threads > 0 ? limits.threads : UsableThreads();
    const uint32_t threads = std::min<uint32_t>(count, static_cast<uint32_t>(std::max(1, wanted)));
    if (threads < 2) return Spread::kNotTaken;
    const int64_t here = TellFile(t->file);
    const uint64_t directory = TIFFCurrentDirOffset(tif);
    const uint64_t max_alloc = MaxAlloc(limits);
    std::mutex file_lock;
    auto open = [&](TiffFile* own) -> TiffPtr {
        own->file = t->file;
        own->shared = &file_lock;
        TiffPtr h(Open(own, "rm", max_alloc));
        if (h && !TIFFSetSubDirectory(h.get(), directory)) h.reset();
        return h;
    };

    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    // The frame grows a block a thread ahead of the block that needs it, so
    // that it grows once per round of blocks, not once per block (each
    // growth waits for every copy in progress).
    std::atomic<size_t> covered{0};
    const size_t ahead_rows = block_rows * threads;
    std::shared_mutex frame_lock;
    std::mutex result_lock;
    uint32_t first_bad = count;
    std::string bad_error;
    std::exception_ptr bad_thrown;
    auto fail = [&](uint32_t b, const std::string& why, std::exception_ptr thrown) {
        std::lock_guard<std::mutex> lock(result_lock);
        if (b < first_bad) {
            first_bad = b;
            bad_error = why;
            bad_thrown = thrown;
        }
        stop = true;
    };
    std::atomic<int> working{0};
    auto work = [&](TIFF* h, TiffFile* own) {
        std::unique_ptr<uint8_t[]> buf;
        working.fetch_add(1);
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { n.fetch_sub(1); }
        } leave{working};
        while (!stop) {
            const uint32_t b = next.fetch_add(1);
            if (b >= count) return;
            try {
                if (int64_t{b} == g_hold_block.load())  // tests: until a later block has failed
                    while (!stop && next.load() < count && working.load() > 1)
                        std::this_thread::yield();
                if (int64_t{b} == g_refuse_block.load()) throw std::bad_alloc();
                if (!buf) buf.reset(new uint8_t[block_bytes]);
                own->error.clear();
                const tmsize_t want = need(b);
                const tmsize_t got = tiled ? TIFFReadEncodedTile(h, b, buf.get(),
                                                                 static_cast<tmsize_t>(block_bytes))
                                           : TIFFReadEncodedStrip(h, b, buf.get(), want);
                if (got < 0 || got < want) {
                    fail(b, own->error, nullptr);
                    return;
                }
                prefault(b);
                const size_t rows = rows_end(b);
                if (rows > covered.load()) {
                    std::unique_lock<std::shared_mutex> lock(frame_lock);
                    if (rows > covered.load()) {
                        const size_t to = std::min(total_rows, rows + ahead_rows);
                        grow(to);
                        covered = to;
                    }
                }
                std::shared_lock<std::shared_mutex> lock(frame_lock);
                copy(b, buf.get());
            } catch (...) {
                fail(b, std::string(), std::current_exception());
                return;
            }
        }
    };

    TiffFile mine;
    Spread result = Spread::kNotTaken;
    {
        const MessageScope scope(&mine);
        TiffPtr h = open(&mine);
        if (h) {
            std::vector<std::thread> pool;
            try {
                for (uint32_t i = 1; i < threads; ++i)
                    pool.emplace_back([&] {
                        TiffFile own;
                        const MessageScope inner(&own);
                        TiffPtr other = open(&own);
                        if (other) work(other.get(), &own);
                    });
            } catch (const std::exception&) {
                // Fewer threads: the blocks are shared among those that started.
            }
            work(h.get(), &mine);
            for (std::thread& th : pool) th.join();
            result = Spread::kDone;
        }
    }
    if (here >= 0) SeekFile(t->file, here, SEEK_SET);
    if (result == Spread::kNotTaken) return result;
    if (first_bad == count) return Spread::kDone;
    if (bad_thrown) std::rethrow_exception(bad_thrown);
    // The message a one-thread read gives: the file's first error, else the
    // one decoding this block raised.
    if (t->error.empty()) t->error = bad_error;
    *err = BlockFailure(tif, t, first_bad, tiled ? "tile" : "strip");
    return Spread::kFailed;
}

}  // namespace

std::string CheckTiffCompression(uint16_t compression) {
    if (compression == COMPRESSION_NONE) return std::string();
    if (IsWriteOnlyUnsupported(compression) || !TIFFIsCODECConfigured(compression)) {
        const TIFFCodec* codec = TIFFFindCODEC(compression);
        return "TIFF compression " + std::to_string(compression) +
               (codec != nullptr && codec->name != nullptr ? std::string(" (") + codec->name + ")"
                                                           : std::string()) +
               " cannot be written by this tool";
    }
    return std::string();
}

namespace {

// The name of a lossy compression, or nullptr for a lossless one.
const char* LossyCompressionName(uint16_t c) {
    switch (c) {
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG: return "JPEG";
#ifdef COMPRESSION_WEBP
        case COMPRESSION_WEBP: return "WebP";
#endif
#ifdef COMPRESSION_JXL
        case COMPRESSION_JXL: return "JPEG XL";
#endif
        default: return nullptr;
    }
}

// Every strip or tile of the directory must have its data inside the file:
// a missing offset would make libtiff read the file's own first bytes as
// pixels. Uncompressed blocks must also hold all their bytes, so nothing
// is allocated for data the file does not have.
// `row_bytes` and `rows_per_strip` give the bytes an uncompressed strip holds
// (the last strip of each plane may hold fewer rows).
std::string CheckBlocks(TIFF* tif, TiffFile* t, bool tiled, uint16_t compression,
                        uint64_t row_bytes, uint32_t rows_per_strip, uint32_t height, int planes) {
    const char* what = tiled ? "tile" : "strip";
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0) return std::string("corrupt TIFF (it lists no ") + what + "s)";
    uint64_t* offsets = nullptr;
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        offsets == nullptr)
        return std::string("corrupt TIFF (its ") + what + " offsets are missing)";
    const uint64_t size = FileSize(t);
    for (uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &err);
        const std::string name = std::string(what) + " " + std::to_string(i + 1) + " of " +
                                 std::to_string(count);
        if (err != 0 || offset == 0 || bytes == 0)
            return "corrupt TIFF (" + name + " has no offset or no data)";
        if (offset >= size)
            return "corrupt TIFF (" + name + " lies outside the file: at byte " +
                   std::to_string(offset) + " of " + std::to_string(size) + ")";
        if (bytes > size - offset)
            return "file is truncated (TIFF " + name +
                   " ends past the end of the file: " + std::to_string(bytes) + " bytes at " +
                   std::to_string(offset) + " of " + std::to_string(size) + ")";
        if (compression == COMPRESSION_NONE && !tiled && planes > 0) {
            const uint32_t per_plane = count / static_cast<uint32_t>(planes);
            const uint64_t first_row = uint64_t{i % (per_plane ? per_plane : 1)} * rows_per_strip;
            const uint64_t rows = first_row >= height
                                      ? 0
                                      : std::min<uint64_t>(rows_per_strip, height - first_row);
            if (bytes < rows * row_bytes)
                return "file is truncated (TIFF " + name + " holds " + std::to_string(bytes) +
                       " bytes of " + std::to_string(rows * row_bytes) + ")";
        }
    }
    return std::string();
}

// An old-style JPEG page (compression 6), which only libtiff's RGBA
// interface decodes: as 8-bit RGB (or gray), strip by strip or tile by
// tile, and written back losslessly like a JPEG-in-TIFF page.
std::string ReadRgbaPage(TIFF* tif, TiffFile* t, const ReadLimits& limits, uint64_t pixels_before,
                         uint16_t photometric, Frame* out) {
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return "corrupt TIFF (no image size)";
    std::string err = CheckFrameSize(width, height, limits, pixels_before);
    if (!err.empty()) return err;
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tif, reason))
        return std::string("unsupported TIFF layout (old-style JPEG: ") + reason + ")";
    const int channels =
        photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE ? 1 : 3;
    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = Depth::k8;
    frame.layout.format = FileLayout::Format::TIFF;
    frame.layout.channels = channels;
    frame.layout.file_bits = 8;
    frame.layout.pam_maxval = 255;
    frame.layout.lossy_compression = "JPEG";
    frame.layout.tiff_compression = COMPRESSION_ADOBE_DEFLATE;
    frame.layout.tiff_predictor = PREDICTOR_HORIZONTAL;
    ReadTiffMetadata(tif, &frame.metadata);
    ReadMoreTiffMetadata(tif, t, &frame);

    PixelSink sink(&frame, channels, 255u);
    size_t filled = 0;
    // The RGBA interface fills its raster bottom row first.
    auto copy = [&](const std::vector<uint32_t>& raster, uint32_t raster_w, uint32_t raster_h,
                    uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows) {
        const size_t pixels = size_t{width} * (size_t{y0} + rows);
        if (pixels > filled) sink.Resize(filled = pixels);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* p = raster.data() + size_t{raster_h - 1 - r} * raster_w;
            for (uint32_t x = 0; x < cols; ++x) {
                const uint32_t v = p[x];
                const size_t index = size_t{y0 + r} * width + x0 + x;
                sink.Put(index, 0, TIFFGetR(v));
                if (channels == 3) {
                    sink.Put(index, 1, TIFFGetG(v));
                    sink.Put(index, 2, TIFFGetB(v));
                }
            }
        }
    };
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0 ||
            tw > limits.max_dimension || th > limits.max_dimension ||
            uint64_t{tw} * th > limits.max_pixels)
            return "unsupported TIFF layout (bad tile size)";
        std::vector<uint32_t> raster(size_t{tw} * th);
        for (uint32_t y = 0; y < height; y += th)
            for (uint32_t x = 0; x < width; x += tw) {
                if (!TIFFReadRGBATile(tif, x, y, raster.data()))
                    return "corrupt TIFF (" +
                           Failure(*t, "an old-style JPEG tile cannot be decoded") + ")";
                copy(raster, tw, th, x, y, std::min(tw, width - x), std::min(th, height - y));
            }
    } else {
        uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps == 0 || rps > height) rps = height;
        std::vector<uint32_t> raster(size_t{width} * rps);
        for (uint32_t y = 0; y < height; y += rps) {
            const uint32_t rows = std::min(rps, height - y);
            if (!TIFFReadRGBAStrip(tif, y, raster.data()))
                return "corrupt TIFF (" + Failure(*t, "an old-style JPEG strip cannot be decoded") +
                       ")";
            copy(raster, width, rows, 0, y, width, rows);
        }
    }
    *out = std::move(frame);
    return std::string();
}

// A page of float samples (SAMPLEFORMAT_IEEEFP, 16-bit half or 32-bit),
// gray, gray+alpha, RGB or RGBA, into a float frame: strips or tiles
// decoded on limits.threads threads as integer pages are (ReadBlocksSpread),
// else one by one on this thread.
std::string ReadFloatPage(TIFF* tif, TiffFile* t, const ReadLimits& limits, uint64_t pixels_before,
                          uint32_t width, uint32_t height, uint16_t bps, uint16_t spp,
                          uint16_t planar, uint16_t compression, uint16_t predictor,
                          uint16_t photometric, Frame* out) {
    if (bps != 16 && bps != 32)
        return "unsupported TIFF layout (" + std::to_string(bps) + "-bit float samples; 16 or 32)";
    const bool gray_ok = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    const bool rgb_ok = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    if (!gray_ok && !rgb_ok)
        return "unsupported TIFF layout (photometric " + std::to_string(photometric) + " with " +
               std::to_string(spp) + " float samples; gray, gray+alpha, RGB or RGBA)";
    if (LossyCompressionName(compression) != nullptr)
        return "unsupported TIFF layout (lossy compression of float samples)";
    std::string err = CheckFrameSize(width, height, limits, pixels_before);
    if (!err.empty()) return err;
    uint16_t alpha_kind = EXTRASAMPLE_UNSPECIFIED;
    uint16_t extra_count = 0;
    uint16_t* extra_types = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) && extra_count > 0 &&
        extra_types != nullptr)
        alpha_kind = extra_types[0];
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    const int block_samples = separate ? 1 : spp;
    const int planes = separate ? spp : 1;
    const size_t sample_bytes = bps / 8;
    const size_t pixel_bytes = sample_bytes * size_t(block_samples);

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = Depth::kFloat;
    frame.layout.format = FileLayout::Format::TIFF;
    frame.layout.channels = spp;
    frame.layout.file_bits = bps;
    frame.layout.float_samples = true;
    frame.layout.tiff_planar = planar == PLANARCONFIG_SEPARATE;
    frame.layout.tiff_compression = compression;
    frame.layout.tiff_predictor = predictor;
    frame.layout.tiff_alpha = alpha_kind;
    ReadTiffMetadata(tif, &frame.metadata);
    ReadMoreTiffMetadata(tif, t, &frame);

    const bool alpha = spp == 2 || spp == 4;
    // The frame grows band by band as blocks decode, in memory reserved for
    // it whole (no reallocation while other blocks are copied in); pages are
    // touched only as rows arrive, so a damaged file declaring a huge frame
    // takes little memory.
    frame.pixels.reserve(size_t{width} * height * 16);
    size_t filled_rows = 0;
    auto grow = [&](size_t rows) {
        if (rows > filled_rows) frame.pixels.resize(size_t{width} * (filled_rows = rows) * 16);
    };
    auto prefault = [&](size_t y0, size_t y1) {
        Prefault(frame.pixels, y0 * width * 16, y1 * width * 16);
    };
    // Rows of samples [x0, x0 + w) x [y0, y0 + h) of one block, whose rows
    // are `stride` bytes apart, into the frame (grown to hold them). Blocks
    // write disjoint samples, so several may be copied at once.
    auto copy = [&](const uint8_t* block, size_t stride, uint32_t x0, uint32_t y0, uint32_t w,
                    uint32_t h, int plane) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* src = block + size_t{y} * stride;
            uint8_t* dst = frame.pixels.data() + (size_t{y0 + y} * width + x0) * 16;
            for (uint32_t x = 0; x < w; ++x, dst += 16) {
                for (int s = 0; s < block_samples; ++s, src += sample_bytes) {
                    const int c = separate ? plane : s;
                    float v;
                    if (bps == 16) {
                        uint16_t hbits;
                        std::memcpy(&hbits, src, 2);
                        v = HalfToFloat(hbits);
                    } else {
                        std::memcpy(&v, src, 4);
                    }
                    const int slot = FrameSlot(spp, c);
                    std::memcpy(dst + 4 * slot, &v, 4);
                    if (spp <= 2 && c == 0) {
                        std::memcpy(dst + 8, &v, 4);
                        std::memcpy(dst + 12, &v, 4);
                    }
                    if (!alpha && c == 0) {
                        const float one = 1.0f;
                        std::memcpy(dst, &one, 4);
                    }
                }
            }
        }
    };
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
            return "corrupt TIFF (bad tile size)";
        const uint64_t tile_bytes = uint64_t{tw} * th * pixel_bytes;
        if (tw > limits.max_dimension || th > limits.max_dimension ||
            uint64_t{tw} * th > limits.max_pixels)
            return "unsupported TIFF layout (tiles of " + std::to_string(tw) + " x " +
                   std::to_string(th) + " are too large)";
        if (static_cast<uint64_t>(TIFFTileSize64(tif)) != tile_bytes)
            return "unsupported TIFF layout (unexpected tile size)";
        err = CheckBlocks(tif, t, true, compression, 0, 0, height, planes);
        if (!err.empty()) return err;
        bool done = false;
        if (ParallelTiffStrips(compression)) {
            const uint32_t across = (width + tw - 1) / tw, down = (height + th - 1) / th;
            const uint32_t per_plane = across * down;
            auto at = [&](uint32_t b, uint32_t* x, uint32_t* y) {
                const uint32_t r = b % per_plane;
                *x = (r % across) * tw;
                *y = (r / across) * th;
            };
            auto rows_end = [&](uint32_t b) {
                uint32_t x, y;
                at(b, &x, &y);
                return std::min<size_t>(size_t{y} + th, height);
            };
            const Spread spread = ReadBlocksSpread(
                tif, t, limits, true, per_plane * static_cast<uint32_t>(planes),
                static_cast<size_t>(tile_bytes),
                [&](uint32_t) { return static_cast<tmsize_t>(tile_bytes); },
                [&](uint32_t b) {
                    uint32_t x, y;
                    at(b, &x, &y);
                    prefault(y, rows_end(b));
                },
                rows_end, height, th, grow,
                [&](uint32_t b, const uint8_t* bytes) {
                    uint32_t x, y;
                    at(b, &x, &y);
                    copy(bytes, size_t{tw} * pixel_bytes, x, y, std::min(tw, width - x),
                         std::min(th, height - y), separate ? static_cast<int>(b / per_plane) : 0);
                },
                &err);
            if (spread == Spread::kFailed) return err;
            done = spread == Spread::kDone;
        }
        std::unique_ptr<uint8_t[]> buf(done ? nullptr
                                            : new uint8_t[static_cast<size_t>(tile_bytes)]);
        for (int plane = 0; !done && plane < planes; ++plane)
            for (uint32_t y = 0; y < height; y += th)
                for (uint32_t x = 0; x < width; x += tw) {
                    const uint32_t tile = TIFFComputeTile(tif, x, y, 0,
                                                          static_cast<uint16_t>(plane));
                    const tmsize_t got = TIFFReadEncodedTile(tif, tile, buf.get(),
                                                             static_cast<tmsize_t>(tile_bytes));
                    if (got < 0 || static_cast<uint64_t>(got) < tile_bytes)
                        return BlockFailure(tif, t, tile, "tile");
                    grow(std::min<size_t>(size_t{y} + th, height));
                    copy(buf.get(), size_t{tw} * pixel_bytes, x, y, std::min(tw, width - x),
                         std::min(th, height - y), plane);
                }
    } else {
        uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps == 0 || rps > height) rps = height;
        const size_t row_bytes = size_t{width} * pixel_bytes;
        if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != row_bytes)
            return "unsupported TIFF layout (unexpected row size)";
        err = CheckBlocks(tif, t, false, compression, row_bytes, rps, height, planes);
        if (!err.empty()) return err;
        bool done = false;
        if (ParallelTiffStrips(compression)) {
            const uint32_t per_plane = (height + rps - 1) / rps;
            auto rows_of = [&](uint32_t b) {
                return std::min(rps, height - (b % per_plane) * rps);
            };
            const Spread spread = ReadBlocksSpread(
                tif, t, limits, false, per_plane * static_cast<uint32_t>(planes), row_bytes * rps,
                [&](uint32_t b) { return static_cast<tmsize_t>(row_bytes * rows_of(b)); },
                [&](uint32_t b) {
                    const size_t y = size_t{b % per_plane} * rps;
                    prefault(y, y + rows_of(b));
                },
                [&](uint32_t b) { return size_t{b % per_plane} * rps + rows_of(b); }, height, rps,
                grow,
                [&](uint32_t b, const uint8_t* bytes) {
                    copy(bytes, row_bytes, 0, (b % per_plane) * rps, width, rows_of(b),
                         separate ? static_cast<int>(b / per_plane) : 0);
                },
                &err);
            if (spread == Spread::kFailed) return err;
            done = spread == Spread::kDone;
        }
        std::unique_ptr<uint8_t[]> buf(done ? nullptr : new uint8_t[row_bytes * rps]);
        for (int plane = 0; !done && plane < planes; ++plane)
            for (uint32_t y = 0; y < height; y += rps) {
                const uint32_t rows = std::min(rps, height - y);
                const uint32_t strip = TIFFComputeStrip(tif, y, static_cast<uint16_t>(plane));
                const tmsize_t need = static_cast<tmsize_t>(row_bytes * rows);
                if (TIFFReadEncodedStrip(tif, strip, buf.get(), need) < need)
                    return BlockFailure(tif, t, strip, "strip");
                grow(size_t{y} + rows);
                copy(buf.get(), row_bytes, 0, y, width, rows, plane);
            }
    }
    if (filled_rows != height) return "corrupt TIFF (rows are missing)";
    *out = std::move(frame);
    return std::string();
}

// Reads the current directory into `*out`; `pixels_before` counts the
// pixels of the pages read before it, against the limit.
std::string ReadPage(TIFF* tif, TiffFile* t, const ReadLimits& limits, uint64_t pixels_before,
                     Frame* out) {
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return "corrupt TIFF (no image size)";
    uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    uint16_t sample_format = SAMPLEFORMAT_UINT, photometric = 0, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor)) predictor = PREDICTOR_NONE;
    if (compression == COMPRESSION_OJPEG)
        return ReadRgbaPage(tif, t, limits, pixels_before, photometric, out);
    // JPEG data stored as YCbCr is handed over as RGB by libtiff's codec.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR && spp == 3 &&
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        photometric = PHOTOMETRIC_RGB;

    if (sample_format == SAMPLEFORMAT_IEEEFP)
        return ReadFloatPage(tif, t, limits, pixels_before, width, height, bps, spp, planar,
                             compression, predictor, photometric, out);
    if (bps != 8 && bps != 16)
        return "unsupported TIFF layout (" + std::to_string(bps) + " bits per sample; 8 or 16)";
    if (sample_format != SAMPLEFORMAT_UINT)
        return "unsupported TIFF layout (samples are not unsigned integers)";
    const bool gray_ok = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    const bool rgb_ok = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    if (!gray_ok && !rgb_ok)
        return "unsupported TIFF layout (photometric " + std::to_string(photometric) + " with " +
               std::to_string(spp) + " samples; gray, gray+alpha, RGB or RGBA)";

    const Depth depth = bps == 16 ? Depth::k16 : Depth::k8;
    std::string err = CheckFrameSize(width, height, limits, pixels_before);
    if (!err.empty()) return err;

    uint16_t alpha_kind = EXTRASAMPLE_UNSPECIFIED;
    uint16_t extra_count = 0;
    uint16_t* extra_types = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) && extra_count > 0 &&
        extra_types != nullptr)
        alpha_kind = extra_types[0];

    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    const int block_samples = separate ? 1 : spp;
    const size_t sample_bytes = bps / 8;
    const size_t pixel_bytes = sample_bytes * static_cast<size_t>(block_samples);
    const int planes = separate ? spp : 1;

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = depth;
    frame.layout.format = FileLayout::Format::TIFF;
    frame.layout.channels = spp;
    frame.layout.file_bits = bps;
    frame.layout.pam_maxval = bps == 16 ? 65535u : 255u;
    frame.layout.tiff_planar = planar == PLANARCONFIG_SEPARATE;
    frame.layout.tiff_compression = compression;
    frame.layout.tiff_predictor = predictor;
    // Integer LZW or Deflate without a predictor is written back with the
    // horizontal one: the same samples in a third to two thirds the bytes
    // for a photograph (libvips writes it so too).
    if (predictor == PREDICTOR_NONE &&
        (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
         compression == COMPRESSION_DEFLATE))
        frame.layout.tiff_predictor = PREDICTOR_HORIZONTAL;
    frame.layout.tiff_alpha = alpha_kind;
    if (const char* lossy = LossyCompressionName(compression)) {
        // Written back losslessly: another lossy pass would lose more.
        frame.layout.lossy_compression = lossy;
        frame.layout.tiff_compression = COMPRESSION_ADOBE_DEFLATE;
        frame.layout.tiff_predictor = PREDICTOR_HORIZONTAL;
    }
    ReadTiffMetadata(tif, &frame.metadata);
    ReadMoreTiffMetadata(tif, t, &frame);

    // The frame (and a 16-bit file's samples) grow band by band once the
    // blocks have decoded; block buffers are not cleared, so memory a damaged
    // block never fills is never touched.
    PixelSink sink(&frame, spp, bps == 16 ? 65535u : 255u);
    size_t filled = 0;
    auto grow = [&](size_t rows_done) {
        const size_t pixels = size_t{width} * rows_done;
        if (pixels > filled) sink.Resize(filled = pixels);
    };
    const BlockCopy copy{&sink, width, bps};
    // Rows [y0, y1) of the frame (and of the kept samples) readied in the
    // memory reserved for them.
    auto prefault = [&](size_t y0, size_t y1) {
        const size_t bpp = FrameBytesPerPixel(depth);
        Prefault(frame.pixels, y0 * width * bpp, y1 * width * bpp);
        Prefault(frame.file_samples.values, y0 * width * spp, y1 * width * spp);
    };
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0)
            return "corrupt TIFF (bad tile size)";
        const uint64_t tile_bytes = uint64_t{tw} * th * pixel_bytes;
        if (tw > limits.max_dimension || th > limits.max_dimension ||
            uint64_t{tw} * th > limits.max_pixels)
            return "unsupported TIFF layout (tiles of " + std::to_string(tw) + " x " +
                   std::to_string(th) + " are too large)";
        if (static_cast<uint64_t>(TIFFTileSize64(tif)) != tile_bytes)
            return "unsupported TIFF layout (unexpected tile size)";
        err = CheckBlocks(tif, t, true, compression, 0, 0, height, planes);
        if (!err.empty()) return err;
        frame.pixels.reserve(size_t{width} * height * FrameBytesPerPixel(depth));
        if (ParallelTiffStrips(compression)) {
            // Grown in place while other tiles are copied: no reallocation.
            if (bps == 16) frame.file_samples.values.reserve(size_t{width} * height * spp);
            const uint32_t across = (width + tw - 1) / tw, down = (height + th - 1) / th;
            const uint32_t per_plane = across * down;
            auto at = [&](uint32_t b, uint32_t* x, uint32_t* y) {
                const uint32_t r = b % per_plane;
                *x = (r % across) * tw;
                *y = (r / across) * th;
            };
            const Spread spread = ReadBlocksSpread(
                tif, t, limits, true, per_plane * static_cast<uint32_t>(planes),
                static_cast<size_t>(tile_bytes),
                [&](uint32_t) { return static_cast<tmsize_t>(tile_bytes); },
                [&](uint32_t b) {
                    uint32_t x, y;
                    at(b, &x, &y);
                    prefault(y, std::min<size_t>(size_t{y} + th, height));
                },
                [&](uint32_t b) {
                    uint32_t x, y;
                    at(b, &x, &y);
                    return std::min<size_t>(size_t{y} + th, height);
                },
                height, th, grow,
                [&](uint32_t b, const uint8_t* bytes) {
                    uint32_t x, y;
                    at(b, &x, &y);
                    copy(bytes, size_t{tw} * pixel_bytes, x, y, std::min(tw, width - x),
                         std::min(th, height - y), block_samples,
                         separate ? static_cast<int>(b / per_plane) : 0);
                },
                &err);
            if (spread == Spread::kFailed) return err;
            if (spread == Spread::kDone) {
                *out = std::move(frame);
                return std::string();
            }
        }
        std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(tile_bytes)]);
        for (int plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < height; y += th) {
                for (uint32_t x = 0; x < width; x += tw) {
                    const uint32_t tile = TIFFComputeTile(tif, x, y, 0,
                                                          static_cast<uint16_t>(plane));
                    const tmsize_t got = TIFFReadEncodedTile(tif, tile, buf.get(),
                                                             static_cast<tmsize_t>(tile_bytes));
                    if (got < 0 || static_cast<uint64_t>(got) < tile_bytes)
                        return BlockFailure(tif, t, tile, "tile");
                    grow(std::min<size_t>(size_t{y} + th, height));
                    copy(buf.get(), size_t{tw} * pixel_bytes, x, y, std::min(tw, width - x),
                         std::min(th, height - y), block_samples, separate ? plane : 0);
                }
            }
        }
    } else {
        uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        if (rps == 0 || rps > height) rps = height;
        const size_t row_bytes = size_t{width} * pixel_bytes;
        if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != row_bytes)
            return "unsupported TIFF layout (unexpected row size)";
        err = CheckBlocks(tif, t, false, compression, row_bytes, rps, height, planes);
        if (!err.empty()) return err;
        frame.pixels.reserve(size_t{width} * height * FrameBytesPerPixel(depth));
        if (ParallelTiffStrips(compression)) {
            // Grown in place while other strips are copied: no reallocation.
            if (bps == 16) frame.file_samples.values.reserve(size_t{width} * height * spp);
            const uint32_t per_plane = (height + rps - 1) / rps;
            auto rows_of = [&](uint32_t b) {
                return std::min(rps, height - (b % per_plane) * rps);
            };
            const Spread spread = ReadBlocksSpread(
                tif, t, limits, false, per_plane * static_cast<uint32_t>(planes), row_bytes * rps,
                [&](uint32_t b) { return static_cast<tmsize_t>(row_bytes * rows_of(b)); },
                [&](uint32_t b) {
                    const size_t y = size_t{b % per_plane} * rps;
                    prefault(y, y + rows_of(b));
                },
                [&](uint32_t b) { return size_t{b % per_plane} * rps + rows_of(b); }, height, rps,
                grow,
                [&](uint32_t b, const uint8_t* bytes) {
                    copy(bytes, row_bytes, 0, size_t{b % per_plane} * rps, width, rows_of(b),
                         block_samples, separate ? static_cast<int>(b / per_plane) : 0);
                },
                &err);
            if (spread == Spread::kFailed) return err;
            if (spread == Spread::kDone) {
                *out = std::move(frame);
                return std::string();
            }
        }
        std::unique_ptr<uint8_t[]> buf(new uint8_t[row_bytes * rps]);
        for (int plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < height; y += rps) {
                const uint32_t rows = std::min(rps, height - y);
                const uint32_t strip = TIFFComputeStrip(tif, y, static_cast<uint16_t>(plane));
                const tmsize_t need = static_cast<tmsize_t>(row_bytes * rows);
                const tmsize_t got = TIFFReadEncodedStrip(tif, strip, buf.get(), need);
                if (got < need) return BlockFailure(tif, t, strip, "strip");
                grow(size_t{y} + rows);
                copy(buf.get(), row_bytes, 0, y, width, rows, block_samples, separate ? plane : 0);
            }
        }
    }
    *out = std::move(frame);
    return std::string();
}

}  // namespace

std::string ReadTiff(FILE* f, const ReadLimits& limits, bool all_pages, std::vector<Frame>* pages) {
    TiffFile t;
    t.file = f;
    const MessageScope scope(&t);  // outlives the TIFF handle and its close
    const Peek peek = PeekFirstDirectory(&t);
    switch (peek.status) {
        case Peek::kDirectoryPastEnd:
            return "corrupt TIFF (its first directory lies past the end of the file)";
        case Peek::kDirectoryTruncated: return "file is truncated (TIFF directory ends early)";
        case Peek::kSize: {
            const std::string err = CheckFrameSize(peek.width, peek.height, limits);
            if (!err.empty()) return err;
            break;
        }
        case Peek::kUnknown: break;
    }
    if (!SeekFile(f, 0, SEEK_SET)) return "cannot read: " + ErrnoText(errno);

    TiffPtr tif(Open(&t, "rm", MaxAlloc(limits)));
    if (!tif) return "corrupt TIFF (" + Failure(t, "libtiff cannot read it") + ")";

    // libtiff follows the chain of directories and refuses loops. It counts
    // none when the chain after the first directory is broken, though that
    // first one, read on opening, is a page like any other.
    const int count = std::max(1, static_cast<int>(TIFFNumberOfDirectories(tif.get())));
    std::vector<Frame> read;
    uint64_t pixels = 0;
    for (int page = 0; page < (all_pages ? count : 1); ++page) {
        // The next directory in the chain: reading each from the start would
        // take time quadratic in the pages.
        if (page > 0 && !TIFFReadDirectory(tif.get()))
            return "corrupt TIFF (page " + std::to_string(page + 1) + " of " +
                   std::to_string(count) + " cannot be read: " + Failure(t, "bad directory") + ")";
        Frame frame;
        std::string err = ReadPage(tif.get(), &t, limits, pixels, &frame);
        if (!err.empty())
            return count > 1 ? "page " + std::to_string(page + 1) + " of " + std::to_string(count) +
                                   ": " + err
                             : err;
        pixels += uint64_t(uint32_t(frame.width)) * uint32_t(frame.height);
        frame.layout.pages = count;
        read.push_back(std::move(frame));
    }
    *pages = std::move(read);
    return std::string();
}

namespace {

// Writes one page as the current directory.
std::string WritePage(TIFF* tif, TiffFile& t, const Frame& frame, const FileLayout& layout,
                      const WriteOptions& options) {
    const int channels = layout.channels;
    const int bps = layout.file_bits;
    const uint32_t width = static_cast<uint32_t>(frame.width);
    const uint32_t height = static_cast<uint32_t>(frame.height);

    const bool separate = layout.tiff_planar && channels > 1;
    const uint16_t compression = layout.tiff_compression;
    const bool is_float = frame.depth == Depth::kFloat;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bps)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(channels)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                           is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                           separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) && SetTiffMetadata(tif, options);
    if (ok && (channels == 2 || channels == 4)) {
        uint16_t kind = layout.tiff_alpha;
        if (kind != EXTRASAMPLE_UNSPECIFIED && kind != EXTRASAMPLE_ASSOCALPHA)
            kind = EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (ok && layout.tiff_predictor == PREDICTOR_HORIZONTAL && TakesPredictor(compression))
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (ok && is_float && layout.tiff_predictor == PREDICTOR_FLOATINGPOINT &&
        TakesPredictor(compression))
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    if (ok && options.compression_level >= 0 &&
        (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE))
        ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, std::min(options.compression_level, 9));
    // Strips of about 256 KiB, each encoded on a thread of its own
    // (tiff_parallel.cpp), where this libtiff allows it; integer and float
    // samples alike. Float pages have strips of that size with any codec
    // (rows of float are long: libtiff's 8 KiB strips would hold one row).
    if (ok)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                          ParallelTiffStrips(compression) || is_float
                              ? ParallelRowsPerStrip(width, height, separate ? 1 : channels, bps)
                              : TIFFDefaultStripSize(tif, 0));
    if (!ok) return "cannot write TIFF (" + Failure(t, "libtiff refused the layout") + ")";

    const TiffRows rows(frame, layout, options, separate);
    if (ParallelTiffStrips(compression)) {
        const std::string err = WriteStripsParallel(tif, rows, options);
        if (err == kCancelled) return kCancelled;
        if (!err.empty()) return "cannot write TIFF (" + Failure(t, err) + ")";
        if (!TIFFWriteDirectory(tif) || t.write_errno != 0)
            return "cannot write TIFF (" + Failure(t, "directory failed") + ")";
        return std::string();
    }
    std::vector<uint8_t> row(rows.RowBytes());
    for (int plane = 0; plane < (separate ? channels : 1); ++plane) {
        for (uint32_t y = 0; y < height; ++y) {
            if (Cancelled(options)) return kCancelled;
            rows.Pack(y, 1, plane, row.data());
            if (TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) < 0)
                return "cannot write TIFF (" + Failure(t, "row " + std::to_string(y) + " failed") +
                       ")";
        }
    }
    if (!TIFFWriteDirectory(tif) || t.write_errno != 0)
        return "cannot write TIFF (" + Failure(t, "directory failed") + ")";
    return std::string();
}

// The layout page `p` is written in: its own samples' (channels, depth,
// alpha kind) when it has one, with the file-wide choices of `layout`.
FileLayout PageLayout(const Page& p, const FileLayout& layout) {
    if (p.layout == nullptr) return layout;
    FileLayout own = layout;
    own.channels = p.layout->channels;
    own.file_bits = p.layout->file_bits;
    own.tiff_alpha = p.layout->tiff_alpha;
    if (p.frame != nullptr && p.frame->depth == Depth::kFloat) {
        own.float_samples = true;
        if (own.file_bits != 16) own.file_bits = 32;
    } else if (own.float_samples || own.file_bits > 16) {
        own.float_samples = false;
        own.file_bits = 16;
    }
    return own;
}

}  // namespace

std::string WriteTiff(FILE* f, const std::vector<Page>& pages, const FileLayout& layout,
                      const WriteOptions& options) {
    TiffFile t;
    t.file = f;
    const MessageScope scope(&t);
    uint64_t raw = 0;
    for (const Page& p : pages) {
        const FileLayout& own = PageLayout(p, layout);
        raw += uint64_t(uint32_t(p.frame->width)) * uint32_t(p.frame->height) *
               static_cast<uint64_t>(own.channels) * (own.file_bits / 8);
    }
    // Classic TIFF addresses 4 GiB; leave room for the directories.
    TiffPtr tif(Open(&t, raw > 0xC0000000ull ? "w8" : "w", uint64_t{1} << 30));
    if (!tif) return "cannot start the TIFF writer (" + Failure(t, "libtiff refused") + ")";
    for (size_t i = 0; i < pages.size(); ++i) {
        WriteOptions page = options;
        page.samples = pages[i].samples;
        page.metadata = pages[i].metadata;
        if (pages.size() > 1 &&
            (!TIFFSetField(tif.get(), TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) ||
             !TIFFSetField(tif.get(), TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()))))
            return "cannot write TIFF (" + Failure(t, "libtiff refused the page number") + ")";
        const std::string err = WritePage(tif.get(), t, *pages[i].frame,
                                          PageLayout(pages[i], layout), page);
        if (!err.empty()) return err;
    }
    // Exact rationals and the Exif and GPS IFDs go in once libtiff is done.
    std::vector<const Metadata*> metadata;
    for (const Page& p : pages) metadata.push_back(p.metadata);
    tif.reset();
    if (t.write_errno != 0) return "write failed: " + ErrnoText(t.write_errno);
    return FinishRawTiffMetadata(f, metadata);
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_TIFF
