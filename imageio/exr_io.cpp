// OpenEXR files through the OpenEXR library: one part, scanline or tiled
// (one level), every compression the library decodes. The colour layer
// (R, G, B and A, or Y and A) becomes a float frame; every other channel,
// the header with all its attributes, the data and display windows, the
// tiling and the compression are kept in FileLayout::exr and written back
// as they were.
//
// Half channels are converted with FloatToHalf/HalfToFloat (float_frame.h)
// rather than the library's own conversion, which quiets signalling NaNs:
// so a half sample the render did not replace is written back bit for bit.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/Iex.h>

#include "imageio/exr_header_check.h"
#include "imageio/float_frame.h"
#include "imageio/image_io_internal.h"

namespace velliq::io {

// What an OpenEXR file held beyond its colour layer.
struct ExrKept {
    Imf::Header header;
    // The filtered channels in file channel order: R, G, B[, A] or Y[, A].
    std::vector<std::string> filtered;
    // Every other channel with its samples, as stored (its own pixel type
    // and sampling), row by row over the data window.
    struct Extra {
        std::string name;
        Imf::Channel channel;
        int64_t columns = 0, rows = 0;
        std::vector<char> data;
    };
    std::vector<Extra> extras;
};

namespace {

// The header attribute that holds the settings text.
constexpr char kSettingsAttribute[] = "velliqSettings";

class FileIn : public Imf::IStream {
public:
    explicit FileIn(FILE* f) : Imf::IStream("file"), f_(f) {}
    bool read(char c[], int n) override {
        if (n < 0 || std::fread(c, 1, size_t(n), f_) != size_t(n)) {
            if (std::ferror(f_)) throw Iex::InputExc("cannot read: " + detail::ErrnoText(errno));
            throw Iex::InputExc("file is truncated");
        }
        return true;
    }
    uint64_t tellg() override { return uint64_t(detail::TellFile(f_)); }
    void seekg(uint64_t pos) override {
        if (pos > uint64_t(INT64_MAX) || !detail::SeekFile(f_, int64_t(pos), SEEK_SET))
            throw Iex::InputExc("cannot seek in the file");
    }
    void clear() override { std::clearerr(f_); }

private:
    FILE* f_;
};

class FileOut : public Imf::OStream {
public:
    explicit FileOut(FILE* f) : Imf::OStream("file"), f_(f) {}
    void write(const char c[], int n) override {
        if (n < 0 || std::fwrite(c, 1, size_t(n), f_) != size_t(n))
            throw Iex::IoExc("write failed: " + detail::ErrnoText(errno));
    }
    uint64_t tellp() override { return uint64_t(detail::TellFile(f_)); }
    void seekp(uint64_t pos) override {
        if (pos > uint64_t(INT64_MAX) || !detail::SeekFile(f_, int64_t(pos), SEEK_SET))
            throw Iex::IoExc("cannot seek in the output");
    }

private:
    FILE* f_;
};

// The threads one file is read or written on, from the caller's count (0:
// every CPU this process may use), as OpenEXR's per-file count: 0 for one
// thread (everything on the calling thread). OpenEXR's worker pool is the
// whole process's: it is grown to the largest count any file asked for and
// never shrunk, so a file in progress on another thread keeps its workers;
// each file keeps only its own count of them busy. The calling thread does
// the file's input and output, the workers its (de)compression.
int ExrThreads(int wanted) {
    const int n = std::min(wanted > 0 ? wanted : detail::UsableThreads(), 256);
    if (n < 2) return 0;
    static std::mutex pool_lock;
    std::lock_guard<std::mutex> lock(pool_lock);
    if (Imf::globalThreadCount() < n) Imf::setGlobalThreadCount(n);
    return n;
}

// fn(begin, end) over bands of [0, count) on up to `threads` threads (this
// one among them); a thread that cannot be started leaves its band to this
// one. For the per-sample work around the library (half conversions).
template <typename Fn>
void OverBands(size_t count, int threads, const Fn& fn) {
    const size_t n = std::max<size_t>(
        1, std::min<size_t>(size_t(std::max(1, threads)), count / 65536 + 1));
    const size_t band = (count + n - 1) / n;
    std::vector<std::thread> pool;
    size_t started = 1;
    try {
        for (; started < n; ++started)
            pool.emplace_back(fn, std::min(count, started * band),
                              std::min(count, (started + 1) * band));
    } catch (const std::system_error&) {
    }
    fn(std::min(count, started * band), count);  // the bands no thread took
    fn(size_t{0}, std::min(count, band));
    for (std::thread& t : pool) t.join();
}

// Floor division, for sample counts of subsampled channels whose window
// may start at a negative coordinate.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int64_t SampleCount(int min, int max, int sampling) {
    return FloorDiv(max, sampling) - FloorDiv(min + sampling - 1, sampling) + 1;
}

size_t PixelTypeBytes(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }

const char* CompressionName(Imf::Compression c) {
    switch (c) {
        case Imf::NO_COMPRESSION: return "none";
        case Imf::RLE_COMPRESSION: return "RLE";
        case Imf::ZIPS_COMPRESSION: return "ZIPS";
        case Imf::ZIP_COMPRESSION: return "ZIP";
        case Imf::PIZ_COMPRESSION: return "PIZ";
        case Imf::PXR24_COMPRESSION: return "PXR24";
        case Imf::B44_COMPRESSION: return "B44";
        case Imf::B44A_COMPRESSION: return "B44A";
        case Imf::DWAA_COMPRESSION: return "DWAA";
        case Imf::DWAB_COMPRESSION: return "DWAB";
        default: return "unknown";
    }
}

// Compressions whose encoding loses half samples: a re-encode would lose
// more, so such an input is written back as ZIP. (PXR24 loses only float
// bits below 24, which the decoded samples no longer have: it is kept.)
bool LossyCompression(Imf::Compression c) {
    return c == Imf::B44_COMPRESSION || c == Imf::B44A_COMPRESSION || c == Imf::DWAA_COMPRESSION ||
           c == Imf::DWAB_COMPRESSION;
}

// Frame ARGB slot of the filtered channel `name`.
int SlotOf(const std::string& name) {
    if (name == "A") return 0;
    if (name == "R" || name == "Y") return 1;
    if (name == "G") return 2;
    return 3;
}

// Header attributes that describe the file's own layout, which every
// OpenEXR writer sets; they are not counted as kept or lost metadata.
bool LayoutAttribute(const std::string& name) {
    static const char* const kNames[] = {
        "channels", "compression", "dataWindow", "lineOrder",  "tiles",
        "type",     "name",        "version",    "chunkCount", kSettingsAttribute};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Header attributes with a place in Metadata (so in PNG and TIFF):
// comments (description), owner (copyright), capDate (date and time),
// xDensity (resolution in pixels per inch, with pixelAspectRatio) and
// chromaticities (PNG cHRM).
bool MappedAttribute(const std::string& name) {
    return name == "comments" || name == "owner" || name == "capDate" || name == "xDensity" ||
           name == "chromaticities";
}

uint32_t Chromaticity(float v) {
    return v >= 0 && v < 42949.0f ? uint32_t(std::lround(double(v) * 100000.0)) : 0;
}

// A chromaticity coordinate as the TIFF rational that gives it back as the
// same float: the shortest decimal fraction (0.3127 as 3127/10000) when one
// of up to nine places does, else the first convergent of its continued
// fraction that does. False for what a TIFF RATIONAL cannot hold
// (negative, not finite, or no such fraction of 32-bit terms).
bool ExactRational(float v, Metadata::Rational* q) {
    if (!(v >= 0) || !(v < 4294967296.0f)) return false;
    uint64_t den = 1;
    for (int places = 0; places <= 9; ++places, den *= 10) {
        const double num = std::round(double(v) * double(den));
        if (num <= 4294967295.0 && float(num / double(den)) == v) {
            *q = {uint32_t(num), uint32_t(den)};
            return true;
        }
    }
    // Convergents p/q of v: p[k] = a[k] p[k-1] + p[k-2], likewise q.
    double rest = double(v);
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    for (int k = 0; k < 64; ++k) {
        const double a = std::floor(rest);
        if (a > 4294967295.0) return false;
        const uint64_t p = uint64_t(a) * p1 + p0, d = uint64_t(a) * q1 + q0;
        if (p > 0xFFFFFFFFull || d > 0xFFFFFFFFull) return false;
        if (float(double(p) / double(d)) == v) {
            *q = {uint32_t(p), uint32_t(d)};
            return true;
        }
        p0 = p1, q0 = q1, p1 = p, q1 = d;
        if (rest - a <= 0) return false;
        rest = 1.0 / (rest - a);
    }
    return false;
}

// OpenEXR's chromaticities as TIFF's WhitePoint and PrimaryChromaticities,
// exactly, when every coordinate fits a rational.
void TiffChromaticities(const Imf::Chromaticities& c, Metadata* m) {
    const float white[2] = {c.white.x, c.white.y};
    const float primaries[6] = {c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y};
    Metadata::Rational w[2], p[6];
    for (int i = 0; i < 2; ++i)
        if (!ExactRational(white[i], &w[i])) return;
    for (int i = 0; i < 6; ++i)
        if (!ExactRational(primaries[i], &p[i])) return;
    m->has_white_point = m->has_primaries = true;
    std::copy(w, w + 2, m->white_point);
    std::copy(p, p + 6, m->primaries);
}

void MetadataFromHeader(const Imf::Header& h, Metadata* m) {
    if (Imf::hasComments(h)) m->description = Imf::comments(h);
    if (Imf::hasOwner(h)) m->copyright = Imf::owner(h);
    if (Imf::hasCapDate(h)) m->date_time = Imf::capDate(h);
    if (Imf::hasXDensity(h) && Imf::xDensity(h) > 0 && std::isfinite(Imf::xDensity(h))) {
        const float aspect = h.pixelAspectRatio() > 0 ? h.pixelAspectRatio() : 1.0f;
        m->x_resolution = Imf::xDensity(h);
        m->y_resolution = double(Imf::xDensity(h)) * aspect;
        m->resolution_unit = Metadata::Unit::kInch;
    }
    if (Imf::hasChromaticities(h)) {
        const Imf::Chromaticities& c = Imf::chromaticities(h);
        const float v[8] = {c.white.x, c.white.y, c.red.x,  c.red.y,
                            c.green.x, c.green.y, c.blue.x, c.blue.y};
        m->has_chromaticities = true;
        for (int i = 0; i < 8; ++i) m->chromaticities[i] = Chromaticity(v[i]);
        TiffChromaticities(c, m);
    }
}

// The attributes of a fresh header that carry what `m` holds.
void HeaderFromMetadata(const Metadata& m, Imf::Header* h) {
    if (!m.description.empty()) Imf::addComments(*h, m.description);
    if (!m.copyright.empty()) Imf::addOwner(*h, m.copyright);
    if (m.time[0] > 0) {
        char date[32];
        std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", m.time[0], m.time[1],
                      m.time[2], m.time[3], m.time[4], m.time[5]);
        Imf::addCapDate(*h, date);
    } else if (!m.date_time.empty()) {
        Imf::addCapDate(*h, m.date_time);
    }
    if (m.x_resolution > 0 && m.resolution_unit != Metadata::Unit::kNone) {
        const double per_inch = m.x_resolution *
                                (m.resolution_unit == Metadata::Unit::kCentimetre ? 2.54 : 1.0);
        Imf::addXDensity(*h, float(per_inch));
        if (m.y_resolution > 0) h->pixelAspectRatio() = float(m.y_resolution / m.x_resolution);
    }
    const bool tiff_colour =
        m.has_white_point && m.has_primaries &&
        std::all_of(m.white_point, m.white_point + 2, [](const auto& q) { return q.den != 0; }) &&
        std::all_of(m.primaries, m.primaries + 6, [](const auto& q) { return q.den != 0; });
    if (tiff_colour) {
        // TIFF's WhitePoint and PrimaryChromaticities, exact as stored
        // (those read from OpenEXR give back the same floats).
        auto at = [&](const Metadata::Rational* q) {
            return Imath::V2f(float(double(q[0].num) / q[0].den),
                              float(double(q[1].num) / q[1].den));
        };
        Imf::addChromaticities(*h, Imf::Chromaticities(at(m.primaries), at(m.primaries + 2),
                                                       at(m.primaries + 4), at(m.white_point)));
    } else if (m.has_chromaticities) {
        const uint32_t* c = m.chromaticities;
        auto at = [&](int i) {
            return Imath::V2f(c[2 * i] / 100000.0f, c[2 * i + 1] / 100000.0f);
        };
        Imf::addChromaticities(*h, Imf::Chromaticities(at(1), at(2), at(3), at(0)));
    }
}

std::string ReadExrImpl(FILE* f, const ReadLimits& limits, Frame* out) {
    // Headers that would make the library allocate past what the file
    // holds or the limits allow are refused before it reads them.
    const std::string refused = detail::CheckExrHeaders(f, limits);
    if (!refused.empty()) return refused;
    FileIn in(f);
    const int threads = ExrThreads(limits.threads);
    Imf::MultiPartInputFile file(in, threads);
    if (file.parts() != 1)
        return "the OpenEXR file holds " + std::to_string(file.parts()) +
               " parts; only single-part files are read (split it into one file a part)";
    const Imf::Header& header = file.header(0);
    if (header.hasType() && (Imf::isDeepData(header.type())))
        return "deep OpenEXR data (several samples a pixel) is not supported";
    if (header.hasTileDescription() && header.tileDescription().mode != Imf::ONE_LEVEL)
        return "the tiled OpenEXR file holds mipmap or ripmap levels; only one-level files are "
               "read";
    const Imath::Box2i dw = header.dataWindow();
    const int64_t width = int64_t(dw.max.x) - dw.min.x + 1;
    const int64_t height = int64_t(dw.max.y) - dw.min.y + 1;
    if (width <= 0 || height <= 0) return "the OpenEXR data window is empty";
    std::string err = detail::CheckFrameSize(uint64_t(width), uint64_t(height), limits);
    if (!err.empty()) return err;

    const Imf::ChannelList& channels = header.channels();
    auto has = [&](const char* name) {
        return channels.findChannel(name) != nullptr;
    };
    auto kept = std::make_shared<ExrKept>();
    if (has("R") && has("G") && has("B"))
        kept->filtered = {"R", "G", "B"};
    else if (has("Y"))
        kept->filtered = {"Y"};
    else
        return "the OpenEXR file has no R, G, B or Y channels to filter (its channels: " + [&] {
            std::string names;
            for (auto c = channels.begin(); c != channels.end(); ++c)
                names += (names.empty() ? "" : ", ") + std::string(c.name());
            return names.empty() ? std::string("none") : names;
        }() + ")";
    if (has("A")) kept->filtered.push_back("A");
    for (const std::string& name : kept->filtered) {
        const Imf::Channel& c = *channels.findChannel(name);
        if (c.type != Imf::HALF && c.type != Imf::FLOAT)
            return "OpenEXR channel " + name +
                   " holds unsigned integers; only half and float colour is filtered";
        if (c.xSampling != 1 || c.ySampling != 1)
            return "OpenEXR channel " + name +
                   " is subsampled; only full-resolution colour is filtered";
    }

    Frame frame;
    frame.width = static_cast<int32_t>(width);
    frame.height = static_cast<int32_t>(height);
    frame.depth = Depth::kFloat;
    const size_t count = size_t(width) * size_t(height);
    // The frame's pages are faulted in on the read's threads, band by band,
    // before it is sized: sizing it then only clears memory already there,
    // rather than have the kernel supply and clear every page on this
    // thread. The half channels' buffers are never cleared at all: the
    // decoder writes every sample of them.
    frame.pixels.reserve(count * 16);
    OverBands(count, std::max(1, threads), [&](size_t begin, size_t end) {
        detail::PrefaultPages(frame.pixels.data() + begin * 16, (end - begin) * 16);
    });
    frame.pixels.resize(count * 16);

    Imf::FrameBuffer buffer;
    const size_t frame_row = size_t(width) * 16;
    std::vector<std::unique_ptr<uint16_t[]>> halves(kept->filtered.size());
    bool all_half = true;
    for (size_t i = 0; i < kept->filtered.size(); ++i) {
        const std::string& name = kept->filtered[i];
        const Imf::Channel& c = *channels.findChannel(name);
        if (c.type == Imf::HALF) {
            halves[i].reset(new uint16_t[count]);
            buffer.insert(name,
                          Imf::Slice::Make(Imf::HALF, halves[i].get(), dw, 2, size_t(width) * 2));
        } else {
            all_half = false;
            buffer.insert(name, Imf::Slice::Make(Imf::FLOAT, frame.pixels.data() + 4 * SlotOf(name),
                                                 dw, 16, frame_row));
        }
    }
    for (auto c = channels.begin(); c != channels.end(); ++c) {
        const std::string name = c.name();
        if (std::find(kept->filtered.begin(), kept->filtered.end(), name) != kept->filtered.end())
            continue;
        ExrKept::Extra extra;
        extra.name = name;
        extra.channel = c.channel();
        const int xs = std::max(1, extra.channel.xSampling),
                  ys = std::max(1, extra.channel.ySampling);
        if (dw.min.x % xs != 0 || dw.min.y % ys != 0)
            return "OpenEXR channel " + name +
                   " has a sampling that does not divide the data window";
        extra.columns = SampleCount(dw.min.x, dw.max.x, xs);
        extra.rows = SampleCount(dw.min.y, dw.max.y, ys);
        const size_t bytes = PixelTypeBytes(extra.channel.type);
        extra.data.resize(size_t(extra.columns) * size_t(extra.rows) * bytes);
        kept->extras.push_back(std::move(extra));
    }
    for (ExrKept::Extra& e : kept->extras) {
        const size_t bytes = PixelTypeBytes(e.channel.type);
        buffer.insert(e.name, Imf::Slice::Make(e.channel.type, e.data.data(), dw.min, width, height,
                                               bytes, bytes * size_t(e.columns),
                                               e.channel.xSampling, e.channel.ySampling));
    }

    Imf::InputPart part(file, 0);
    part.setFrameBuffer(buffer);
    part.readPixels(dw.min.y, dw.max.y);

    // Half channels into the frame; gray to red, green and blue; opaque
    // where there is no alpha.
    const bool gray = kept->filtered.front() == "Y";
    const bool alpha = has("A");
    OverBands(count, std::max(1, threads), [&](size_t begin, size_t end) {
        for (size_t i = 0; i < kept->filtered.size(); ++i) {
            if (!halves[i]) continue;
            const size_t slot = size_t(SlotOf(kept->filtered[i]));
            const uint16_t* h = halves[i].get();
            for (size_t p = begin; p < end; ++p) {
                const float v = HalfToFloat(h[p]);
                std::memcpy(frame.pixels.data() + p * 16 + 4 * slot, &v, 4);
            }
        }
        for (size_t p = begin; p < end; ++p) {
            uint8_t* px = frame.pixels.data() + p * 16;
            if (gray) {
                std::memcpy(px + 8, px + 4, 4);
                std::memcpy(px + 12, px + 4, 4);
            }
            if (!alpha) {
                const float one = 1.0f;
                std::memcpy(px, &one, 4);
            }
        }
    });

    frame.layout.format = FileLayout::Format::EXR;
    frame.layout.channels = int(kept->filtered.size());
    frame.layout.float_samples = true;
    frame.layout.file_bits = all_half ? 16 : 32;
    if (LossyCompression(header.compression()))
        frame.layout.lossy_compression = CompressionName(header.compression());
    kept->header = header;
    MetadataFromHeader(header, &frame.metadata);
    if (const auto* s = header.findTypedAttribute<Imf::StringAttribute>(kSettingsAttribute))
        frame.metadata.settings = s->value();
    frame.layout.exr = std::move(kept);
    *out = std::move(frame);
    return std::string();
}

// The header of an OpenEXR file for a frame that came from another format.
Imf::Header FreshHeader(const Frame& frame, const FileLayout& layout, ExrKept* kept) {
    Imf::Header header(frame.width, frame.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    const Imf::PixelType type = layout.float_samples
                                    ? (layout.file_bits == 16 ? Imf::HALF : Imf::FLOAT)
                                    : (layout.file_bits <= 8 ? Imf::HALF : Imf::FLOAT);
    if (layout.channels <= 2)
        kept->filtered = {"Y"};
    else
        kept->filtered = {"R", "G", "B"};
    if (layout.channels == 2 || layout.channels == 4) kept->filtered.push_back("A");
    for (const std::string& name : kept->filtered)
        header.channels().insert(name, Imf::Channel(type));
    return header;
}

std::string WriteExrImpl(FILE* f, const Frame& frame, const FileLayout& layout,
                         const WriteOptions& options) {
    const ExrKept* kept = layout.exr.get();
    ExrKept fresh;
    if (kept != nullptr) {
        const Imath::Box2i dw = kept->header.dataWindow();
        if (int64_t(dw.max.x) - dw.min.x + 1 != frame.width ||
            int64_t(dw.max.y) - dw.min.y + 1 != frame.height)
            kept = nullptr;  // another frame's header: start afresh
    }
    if (kept == nullptr) {
        fresh.header = FreshHeader(frame, layout, &fresh);
        if (options.metadata != nullptr) HeaderFromMetadata(*options.metadata, &fresh.header);
        kept = &fresh;
    }
    // The kept header without its settings, which this write gives anew or
    // leaves out. Built attribute by attribute (each default one replaced)
    // rather than copied and erased: Header::erase of OpenEXR 3.1 drops the
    // attribute without freeing it.
    Imf::Header header;
    for (auto it = kept->header.begin(); it != kept->header.end(); ++it)
        if (std::strcmp(it.name(), kSettingsAttribute) != 0)
            header.insert(it.name(), it.attribute());
    if (LossyCompression(header.compression())) header.compression() = Imf::ZIP_COMPRESSION;
    if (!options.settings.empty())
        header.insert(kSettingsAttribute, Imf::StringAttribute(options.settings));
    const Imath::Box2i dw = header.dataWindow();
    const size_t count = size_t(frame.width) * size_t(frame.height);
    const size_t frame_row = size_t(frame.width) * 16;
    const int threads = ExrThreads(options.threads);

    Imf::FrameBuffer buffer;
    std::vector<std::vector<uint16_t>> halves(kept->filtered.size());
    for (size_t i = 0; i < kept->filtered.size(); ++i) {
        const std::string& name = kept->filtered[i];
        const Imf::Channel* c = header.channels().findChannel(name);
        if (c == nullptr) return "the OpenEXR header has no channel " + name;
        const int slot = SlotOf(name);
        if (c->type == Imf::HALF) {
            halves[i].resize(count);
            uint16_t* h = halves[i].data();
            OverBands(count, std::max(1, threads), [&](size_t begin, size_t end) {
                for (size_t p = begin; p < end; ++p) {
                    float v;
                    std::memcpy(&v, frame.pixels.data() + p * 16 + 4 * size_t(slot), 4);
                    h[p] = FloatToHalf(v);
                }
            });
            buffer.insert(name, Imf::Slice::Make(Imf::HALF, halves[i].data(), dw, 2,
                                                 size_t(frame.width) * 2));
        } else {
            buffer.insert(
                name, Imf::Slice::Make(c->type, frame.pixels.data() + 4 * slot, dw, 16, frame_row));
        }
    }
    for (const ExrKept::Extra& e : kept->extras) {
        const size_t bytes = PixelTypeBytes(e.channel.type);
        buffer.insert(e.name, Imf::Slice::Make(e.channel.type, e.data.data(), dw.min, frame.width,
                                               frame.height, bytes, bytes * size_t(e.columns),
                                               e.channel.xSampling, e.channel.ySampling));
    }
    if (detail::Cancelled(options)) return detail::kCancelled;
    FileOut out(f);
    if (header.hasTileDescription()) {
        Imf::TiledOutputFile file(out, header, threads);
        file.setFrameBuffer(buffer);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(out, header, threads);
        file.setFrameBuffer(buffer);
        file.writePixels(frame.height);
    }
    return std::string();
}

}  // namespace

namespace detail {

std::string ReadExr(FILE* f, const ReadLimits& limits, Frame* out) {
    try {
        return ReadExrImpl(f, limits, out);
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the OpenEXR image";
    } catch (const std::exception& e) {
        return std::string("damaged or truncated OpenEXR file (") + e.what() + ")";
    }
}

std::string WriteExr(FILE* f, const Frame& frame, const FileLayout& layout,
                     const WriteOptions& options) {
    try {
        return WriteExrImpl(f, frame, layout, options);
    } catch (const std::bad_alloc&) {
        return "not enough memory to write the OpenEXR image";
    } catch (const std::exception& e) {
        return std::string("cannot write the OpenEXR image: ") + e.what();
    }
}

std::string ExrDroppedChannels(const FileLayout& layout) {
    if (!layout.exr) return std::string();
    std::string note;
    if (!layout.exr->extras.empty()) {
        std::string names;
        for (const ExrKept::Extra& e : layout.exr->extras)
            names += (names.empty() ? "" : ", ") + e.name;
        note = "the OpenEXR channels " + names +
               " are not written (only an OpenEXR output holds them)";
    }
    // The header's attributes beyond the layout and those Metadata carries;
    // the windows and the screen window only where they say more than the
    // image's own size does.
    const Imf::Header& h = layout.exr->header;
    const Imath::Box2i dw = h.dataWindow();
    std::vector<std::string> lost;
    for (auto a = h.begin(); a != h.end(); ++a) {
        const std::string name = a.name();
        if (LayoutAttribute(name) || MappedAttribute(name)) continue;
        if (name == "displayWindow" && h.displayWindow() == dw && dw.min.x == 0 && dw.min.y == 0)
            continue;
        if (name == "pixelAspectRatio" && (h.pixelAspectRatio() == 1.0f || Imf::hasXDensity(h)))
            continue;
        if (name == "screenWindowCenter" && h.screenWindowCenter() == Imath::V2f(0, 0)) continue;
        if (name == "screenWindowWidth" && h.screenWindowWidth() == 1.0f) continue;
        lost.push_back(name);
    }
    if (!lost.empty()) {
        std::string names;
        for (const std::string& n : lost) names += (names.empty() ? "" : ", ") + n;
        note += std::string(note.empty() ? "" : "; ") + std::to_string(lost.size()) +
                (lost.size() == 1 ? " OpenEXR header attribute is"
                                  : " OpenEXR header attributes are") +
                " not kept (" + names + "): only an OpenEXR output holds them";
    }
    return note;
}

}  // namespace detail

}  // namespace velliq::io
