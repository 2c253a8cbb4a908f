// Format detection, size limits, and the atomic file replacement shared by
// all formats.
#include "imageio/image_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imageio/image_io_internal.h"
#include "imageio/printable.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace velliq::io {
namespace detail {

#ifdef _WIN32
namespace {
std::wstring Widen(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}
}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
    const std::wstring wmode(mode, mode + std::strlen(mode));
    return _wfopen(Widen(path).c_str(), wmode.c_str());
}

bool SeekFile(FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence) == 0; }
int64_t TellFile(FILE* f) { return _ftelli64(f); }
#else
FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekFile(FILE* f, int64_t offset, int whence) {
    return fseeko(f, static_cast<off_t>(offset), whence) == 0;
}
int64_t TellFile(FILE* f) { return static_cast<int64_t>(ftello(f)); }
#endif

std::string ErrnoText(int err) {
    const char* s = std::strerror(err);
    return s ? std::string(s) : "error " + std::to_string(err);
}

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string CheckFrameSize(uint64_t width, uint64_t height, const ReadLimits& limits,
                           uint64_t pixels_before) {
    const std::string dims = std::to_string(width) + " x " + std::to_string(height);
    if (width == 0 || height == 0) return "image is zero-sized (" + dims + ")";
    if (width > limits.max_dimension || height > limits.max_dimension)
        return "image is too large (" + dims + "; at most " + std::to_string(limits.max_dimension) +
               " pixels per side)";
    // width, height <= 2^32, so the pixel count fits.
    const uint64_t pixels = width * height;
    if (pixels > limits.max_pixels || pixels_before > limits.max_pixels - pixels)
        return "image is too large (" + dims + " is " + std::to_string(pixels) + " pixels" +
               (pixels_before > 0 ? " after " + std::to_string(pixels_before) + " on earlier pages"
                                  : std::string()) +
               "; the limit is " + std::to_string(limits.max_pixels) + ")";
    return std::string();
}

}  // namespace detail

using detail::FilePtr;

namespace {

enum class Sniffed { kEmpty, kTruncated, kUnknown, kPng, kPam, kTiff, kJpeg, kWebp, kExr, kPfm };

bool IsPnmSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Identifies the format from the first bytes of the file.
Sniffed Sniff(const unsigned char* b, size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char kTiff[4][4] = {
        {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
    if (n == 0) return Sniffed::kEmpty;
    if (std::memcmp(b, kPng, std::min<size_t>(n, 8)) == 0)
        return n >= 8 ? Sniffed::kPng : Sniffed::kTruncated;
    for (const auto& t : kTiff)
        if (std::memcmp(b, t, std::min<size_t>(n, 4)) == 0)
            return n >= 4 ? Sniffed::kTiff : Sniffed::kTruncated;
    static const unsigned char kJpeg[3] = {0xFF, 0xD8, 0xFF};
    if (std::memcmp(b, kJpeg, std::min<size_t>(n, 3)) == 0)
        return n >= 3 ? Sniffed::kJpeg : Sniffed::kTruncated;
    // WebP: "RIFF", the chunk size, "WEBP".
    if (std::memcmp(b, "RIFF", std::min<size_t>(n, 4)) == 0) {
        if (n < 12) return Sniffed::kTruncated;
        return std::memcmp(b + 8, "WEBP", 4) == 0 ? Sniffed::kWebp : Sniffed::kUnknown;
    }
    // OpenEXR: 0x76 0x2f 0x31 0x01.
    static const unsigned char kExr[4] = {0x76, 0x2f, 0x31, 0x01};
    if (std::memcmp(b, kExr, std::min<size_t>(n, 4)) == 0)
        return n >= 4 ? Sniffed::kExr : Sniffed::kTruncated;
    // PFM: "PF" or "Pf" and a space.
    if (b[0] == 'P' && n >= 2 && (b[1] == 'F' || b[1] == 'f'))
        return n >= 3 ? (IsPnmSpace(b[2]) ? Sniffed::kPfm : Sniffed::kUnknown)
                      : Sniffed::kTruncated;
    // Netpbm: P7 (PAM), P5/P6 (raw PGM/PPM), P1 to P4 (plain PBM, PGM, PPM
    // and raw PBM).
    if (b[0] == 'P' && n >= 2 && b[1] >= '1' && b[1] <= '7')
        return n >= 3 ? (IsPnmSpace(b[2]) ? Sniffed::kPam : Sniffed::kUnknown)
                      : Sniffed::kTruncated;
    return Sniffed::kUnknown;
}

// Whether `f` is a regular file that can seek (not a pipe or a device).
bool IsSeekable(FILE* f) {
    if (!detail::SeekFile(f, 0, SEEK_CUR)) return false;
#ifndef _WIN32
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    // A file opened to append (standard output on `>> file`) writes at its
    // end whatever the position: for a writer that seeks it is a stream.
    const int flags = fcntl(fileno(f), F_GETFL);
    if (flags != -1 && (flags & O_APPEND) != 0) return false;
#else
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK)
        return false;
#endif
    return true;
}

bool IsDirectory(const std::string& path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(detail::Widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

// Decodes the image in `file` (opened for binary reading, at its start,
// able to seek): the first page, or every page when `all_pages`.
std::string ReadOpenFile(FILE* file, const std::string& name, bool all_pages,
                         const ReadLimits& limits, std::vector<Frame>* pages) {
    unsigned char magic[12];
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    if (n < sizeof magic && std::ferror(file))
        return name + ": cannot read: " + detail::ErrnoText(errno);
    if (!detail::SeekFile(file, 0, SEEK_SET))
        return name + ": cannot read: " + detail::ErrnoText(errno);

    std::string err;
    std::vector<Frame> read(1);
    switch (Sniff(magic, n)) {
        case Sniffed::kEmpty: return name + ": file is empty (0 bytes)";
        case Sniffed::kTruncated: return name + ": file is truncated (ends inside its signature)";
        case Sniffed::kUnknown:
            return name +
                   ": not a PNG, TIFF, JPEG, WebP, OpenEXR, PFM or Netpbm (PAM, PBM, PGM, PPM) "
                   "file (unrecognised signature)";
        case Sniffed::kPam: err = detail::ReadPam(file, limits, &read[0]); break;
        case Sniffed::kPfm: err = detail::ReadPfm(file, limits, &read[0]); break;
        case Sniffed::kExr:
#ifdef VELLIQ_IMAGEIO_EXR
            err = detail::ReadExr(file, limits, &read[0]);
#else
            err = "OpenEXR support is not built into this tool";
#endif
            break;
        case Sniffed::kPng:
#ifdef VELLIQ_IMAGEIO_PNG
            err = detail::ReadPng(file, limits, &read[0]);
#else
            err = "PNG support is not built into this tool";
#endif
            break;
        case Sniffed::kTiff:
#ifdef VELLIQ_IMAGEIO_TIFF
            err = detail::ReadTiff(file, limits, all_pages, &read);
#else
            (void)all_pages;  // only a TIFF file has pages
            err = "TIFF support is not built into this tool";
#endif
            break;
        case Sniffed::kJpeg:
#ifdef VELLIQ_IMAGEIO_JPEG
            err = detail::ReadJpeg(file, limits, &read[0]);
#else
            err = "JPEG support is not built into this tool";
#endif
            break;
        case Sniffed::kWebp:
#ifdef VELLIQ_IMAGEIO_WEBP
            err = detail::ReadWebp(file, limits, &read[0]);
#else
            err = "WebP support is not built into this tool";
#endif
            break;
    }
    if (!err.empty()) return name + ": " + detail::OneLine(err);
    *pages = std::move(read);
    return std::string();
}

// Reads a whole stream into memory, within the limits.
std::string ReadStreamBytesImpl(FILE* stream, const std::string& name, const ReadLimits& limits,
                                std::vector<uint8_t>* bytes);
std::string Slurp(FILE* stream, const std::string& name, const ReadLimits& limits,
                  std::vector<uint8_t>* bytes) {
    return ReadStreamBytesImpl(stream, name, limits, bytes);
}

std::string ReadMemory(const void* data, size_t size, const std::string& name, bool all_pages,
                       const ReadLimits& limits, std::vector<Frame>* pages) {
    if (size == 0) return name + ": file is empty (0 bytes)";
#ifdef _WIN32
    // No memory streams here: the bytes go through an anonymous temporary file.
    FilePtr file(std::tmpfile());
    if (!file || std::fwrite(data, 1, size, file.get()) != size || std::fflush(file.get()) != 0 ||
        !detail::SeekFile(file.get(), 0, SEEK_SET))
        return name + ": cannot hold the image in a scratch file: " + detail::ErrnoText(errno);
#else
    FilePtr file(fmemopen(const_cast<void*>(data), size, "rb"));
    if (!file) return name + ": cannot read from memory: " + detail::ErrnoText(errno);
#endif
    return ReadOpenFile(file.get(), name, all_pages, limits, pages);
}

std::string ReadPath(const std::string& path, bool all_pages, const ReadLimits& limits,
                     std::vector<Frame>* pages) {
    if (path.empty()) return "no input file name given";
    if (IsDirectory(path)) return path + ": is a directory, not an image file";
    errno = 0;
    FilePtr file(detail::OpenFile(path, "rb"));
    if (!file) return path + ": cannot open: " + detail::ErrnoText(errno);
    if (!IsSeekable(file.get())) {
        // A FIFO or a device: read it whole, then decode from memory.
        std::vector<uint8_t> bytes;
        const std::string err = Slurp(file.get(), path, limits, &bytes);
        if (!err.empty()) return err;
        return ReadMemory(bytes.data(), bytes.size(), path, all_pages, limits, pages);
    }
    return ReadOpenFile(file.get(), path, all_pages, limits, pages);
}

// Runs a read, turning exceptions into messages.
template <typename Read>
std::string Guarded(const std::string& name, Read read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return name + ": not enough memory to read the image";
    } catch (const std::exception& e) {
        return name + ": " + detail::OneLine(e.what());
    }
}

std::string FormatName(FileLayout::Format f) {
    switch (f) {
        case FileLayout::Format::PNG: return "PNG";
        case FileLayout::Format::PAM: return "PAM";
        case FileLayout::Format::TIFF: return "TIFF";
        case FileLayout::Format::PPM: return "PPM";
        case FileLayout::Format::PGM: return "PGM";
        case FileLayout::Format::JPEG: return "JPEG";
        case FileLayout::Format::WEBP: return "WebP";
        case FileLayout::Format::EXR: return "OpenEXR";
        case FileLayout::Format::PFM: return "PFM";
    }
    return "unknown";
}

const char* ChannelName(int channels) {
    static const char* const kNames[5] = {"", "gray", "gray+alpha", "RGB", "RGBA"};
    return channels >= 1 && channels <= 4 ? kNames[channels] : "unknown";
}

std::string ValidateLayout(const FileLayout& layout);

// Checks everything that can be checked before a temporary file exists.
std::string ValidateWrite(const std::vector<Page>& pages, const FileLayout& layout) {
    if (pages.empty()) return "no page to write";
    if (pages.size() > 1 && !HoldsPages(layout.format))
        return FormatName(layout.format) + " holds one page and this image has " +
               std::to_string(pages.size()) + " (TIFF holds them all)";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].frame == nullptr) return "no frame for page " + std::to_string(i + 1);
        const Frame& frame = *pages[i].frame;
        const Samples* samples = pages[i].samples;
        const std::string page = pages.size() > 1 ? "page " + std::to_string(i + 1) + ": "
                                                  : std::string();
        if (frame.width <= 0 || frame.height <= 0)
            return page + "frame is zero-sized (" + std::to_string(frame.width) + " x " +
                   std::to_string(frame.height) + ")";
        if (frame.depth != Depth::k8 && frame.depth != Depth::k16 &&
            frame.depth != Depth::kFull16 && frame.depth != Depth::kFloat)
            return page + "frame has an unknown depth";
        const uint64_t expected = uint64_t(uint32_t(frame.width)) * uint32_t(frame.height) *
                                  FrameBytesPerPixel(frame.depth);
        // A frame that keeps its file samples may have dropped its pixels
        // (RenderedRows::DropPixels): the samples are then what is written.
        const bool samples_alone = frame.pixels.empty() && samples != nullptr &&
                                   samples->channels >= 1 &&
                                   samples->values.size() == uint64_t(uint32_t(frame.width)) *
                                                                 uint32_t(frame.height) *
                                                                 uint64_t(samples->channels);
        if (frame.pixels.size() != expected && !samples_alone)
            return page + "frame holds " + std::to_string(frame.pixels.size()) +
                   " bytes, expected " + std::to_string(expected) + " for " +
                   std::to_string(frame.width) + " x " + std::to_string(frame.height);
        if (samples != nullptr && !samples->empty()) {
            const uint64_t want = uint64_t(uint32_t(frame.width)) * uint32_t(frame.height) *
                                  uint64_t(samples->channels < 0 ? 0 : samples->channels);
            if (samples->channels < 1 || samples->channels > 4 || samples->maxval < 1 ||
                samples->maxval > 65535 || samples->values.size() != want)
                return page + "the file samples given do not match the " +
                       std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                       " frame";
        }
        if (pages[i].layout != nullptr) {
            // Refused before anything is written, like the layout of the call.
            FileLayout own = layout;
            own.channels = pages[i].layout->channels;
            own.file_bits = pages[i].layout->file_bits;
            const std::string err = ValidateLayout(own);
            if (!err.empty()) return page + err;
        }
    }
    return ValidateLayout(layout);
}

std::string ValidateLayout(const FileLayout& layout) {
    if (layout.channels < 1 || layout.channels > 4)
        return "cannot write " + std::to_string(layout.channels) + " channels (1 to 4)";
    switch (layout.format) {
        case FileLayout::Format::PPM:
        case FileLayout::Format::PGM: {
            const bool gray = layout.format == FileLayout::Format::PGM;
            if (layout.channels == 2 || layout.channels == 4 || (gray && layout.channels == 3))
                return FormatName(layout.format) + " holds " + (gray ? "gray" : "RGB") +
                       " samples only, and this frame is " + ChannelName(layout.channels) +
                       " (use " + (gray ? "PPM, PAM" : "PAM") + ", PNG or TIFF to keep " +
                       (layout.channels == 3 ? "its colour)" : "its alpha)");
        }
            [[fallthrough]];
        case FileLayout::Format::PAM:
            if (layout.pam_maxval > 65535)
                return "PAM MAXVAL " + std::to_string(layout.pam_maxval) + " is above 65535";
            if (layout.pam_maxval == 0 && layout.file_bits != 8 && layout.file_bits != 16)
                return "cannot write " + std::to_string(layout.file_bits) +
                       "-bit samples (8 or 16)";
            return std::string();
        case FileLayout::Format::PNG:
#ifndef VELLIQ_IMAGEIO_PNG
            return "PNG support is not built into this tool";
#else
            if (layout.file_bits != 8 && layout.file_bits != 16)
                return "cannot write " + std::to_string(layout.file_bits) + "-bit PNG (8 or 16)";
            return std::string();
#endif
        case FileLayout::Format::TIFF:
#ifndef VELLIQ_IMAGEIO_TIFF
            return "TIFF support is not built into this tool";
#else
            if (layout.float_samples && layout.file_bits != 16 && layout.file_bits != 32)
                return "cannot write " + std::to_string(layout.file_bits) +
                       "-bit float TIFF (16 or 32)";
            if (!layout.float_samples && layout.file_bits != 8 && layout.file_bits != 16)
                return "cannot write " + std::to_string(layout.file_bits) + "-bit TIFF (8 or 16)";
            return detail::CheckTiffCompression(layout.tiff_compression);
#endif
        case FileLayout::Format::JPEG:
#ifndef VELLIQ_IMAGEIO_JPEG
            return "JPEG support is not built into this tool";
#else
            return std::string();
#endif
        case FileLayout::Format::WEBP:
#ifndef VELLIQ_IMAGEIO_WEBP
            return "WebP support is not built into this tool";
#else
            return std::string();
#endif
        case FileLayout::Format::EXR:
#ifndef VELLIQ_IMAGEIO_EXR
            return "OpenEXR support is not built into this tool";
#else
            return std::string();
#endif
        case FileLayout::Format::PFM: return std::string();
    }
    return "unknown output format";
}

std::string RunWriter(FILE* f, const std::vector<Page>& given, const FileLayout& layout,
                      const WriteOptions& options) {
    // Float frames for integer formats and integer frames for float ones
    // are converted first (float_frame.h); the file samples of an integer
    // frame went into its float values.
    std::vector<Frame> converted(given.size());
    std::vector<Page> pages = given;
    for (size_t i = 0; i < pages.size(); ++i) {
        const Frame* frame = &detail::FrameForLayout(*pages[i].frame, layout, pages[i].samples,
                                                     &converted[i]);
        if (frame != pages[i].frame) {
            pages[i].frame = frame;
            pages[i].samples = nullptr;
        }
    }
    // Single-page writers find the page's samples and metadata in `options`.
    WriteOptions first = options;
    first.samples = pages.front().samples;
    first.metadata = pages.front().metadata;
    const Frame& frame = *pages.front().frame;
    switch (layout.format) {
        case FileLayout::Format::PFM: return detail::WritePfm(f, frame, layout, first);
        case FileLayout::Format::EXR:
#ifdef VELLIQ_IMAGEIO_EXR
            return detail::WriteExr(f, frame, layout, first);
#else
            break;
#endif
        case FileLayout::Format::PAM:
        case FileLayout::Format::PPM:
        case FileLayout::Format::PGM: return detail::WritePam(f, frame, layout, first);
        case FileLayout::Format::PNG:
#ifdef VELLIQ_IMAGEIO_PNG
            return detail::WritePng(f, frame, layout, first);
#else
            break;
#endif
        case FileLayout::Format::TIFF:
#ifdef VELLIQ_IMAGEIO_TIFF
            return detail::WriteTiff(f, pages, layout, options);
#else
            break;
#endif
        case FileLayout::Format::JPEG:
#ifdef VELLIQ_IMAGEIO_JPEG
            return detail::WriteJpeg(f, frame, layout, first);
#else
            break;
#endif
        case FileLayout::Format::WEBP:
#ifdef VELLIQ_IMAGEIO_WEBP
            return detail::WriteWebp(f, frame, layout, first);
#else
            break;
#endif
    }
    return FormatName(layout.format) + " support is not built into this tool";
}

int CurrentProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Eight hex digits naming this machine in temporary names: FNV-1a of its
// host name, so writers on other machines sharing a folder are told apart.
unsigned HostTag() {
    static const unsigned tag = [] {
        char name[256] = "";
#ifdef _WIN32
        DWORD size = sizeof name;
        if (!GetComputerNameA(name, &size)) name[0] = '\0';
#else
        if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        name[sizeof name - 1] = '\0';
#endif
        uint32_t h = 2166136261u;
        for (const char* c = name; *c != '\0'; ++c)
            h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
        return static_cast<unsigned>(h);
    }();
    return tag;
}

// Splits a path into its folder ("" for the current one) and file name.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        "/"
#endif
    );
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest file name the folder's file system takes, in bytes.
size_t NameLimit(const std::string& folder) {
#ifdef _WIN32
    (void)folder;
    return 255;
#else
    errno = 0;
    const long n = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<size_t>(n) : 255;
#endif
}

// The temporary beside `target`: ".<start of its name>.<host>-<pid>-<8 hex>.tmp"
// (the host and process that write it, so that a later run can tell its own
// stale temporaries from another writer's), with
// the name cut so the whole stays within the folder's limit (and never
// longer than the target's name once that is long). Creation is exclusive,
// so a collision is simply retried with another name. "" when the limit is
// too small for any such name; *limit then holds it.
std::string TempNameFor(const std::string& target, unsigned attempt, size_t* limit) {
    static std::atomic<unsigned> counter{0};
    uint64_t x = static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (uint64_t{++counter} << 40) ^ (uint64_t{attempt} << 56) ^
                 (uint64_t(CurrentProcessId()) << 20) ^ reinterpret_cast<uintptr_t>(&target);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%08x-%d-%08x.tmp", HostTag(), CurrentProcessId(),
                  static_cast<unsigned>(x));
    std::string folder, name;
    SplitPath(target, &folder, &name);
    *limit = NameLimit(folder);
    const size_t fixed = 1 + std::strlen(tail);
    if (*limit < fixed) return std::string();
    size_t keep = std::min(name.size(), *limit - fixed);
    // Never cut inside a UTF-8 sequence.
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return folder + "." + name.substr(0, keep) + tail;
}

// Creates `name` exclusively for reading and writing. When `like` is an
// existing regular file, the new file gets its permission bits.
FILE* CreateExclusive(const std::string& name, const std::string& like) {
#ifdef _WIN32
    (void)like;
    int fd = -1;
    if (_wsopen_s(&fd, detail::Widen(name).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
#else
    int flags = O_RDWR | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    const int fd = open(name.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 07777);
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
#endif
}

void RemoveFile(const std::string& name) {
#ifdef _WIN32
    _wremove(detail::Widen(name).c_str());
#else
    std::remove(name.c_str());
#endif
}

// Moves `from` over `to`, replacing it. Returns 0 or an errno value.
int ReplaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (MoveFileExW(detail::Widen(from).c_str(), detail::Widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
#else
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

// Flushes the file's data to the device so the rename below cannot expose
// an empty or partial file after a crash.
bool SyncFile(FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    if (fsync(fileno(f)) == 0) return true;
    // Some file systems (pipes, certain network mounts) cannot sync; the data
    // was still handed to the kernel.
    return errno == EINVAL || errno == ENOTSUP;
#endif
}

// Follows symbolic links from `path` to the file that is to be written, so
// the temporary goes beside that file and the link stays a link. A dangling
// link gives the file it names.
std::string ResolveLinks(const std::string& path, std::string* resolved) {
    *resolved = path;
#ifndef _WIN32
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(resolved->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(resolved->c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return "cannot read the link: " + detail::ErrnoText(errno);
        const std::string link(buf.data(), static_cast<size_t>(n));
        std::string folder, name;
        SplitPath(*resolved, &folder, &name);
        *resolved = !link.empty() && link[0] == '/' ? link : folder + link;
    }
    return "too many levels of symbolic links";
#else
    return std::string();
#endif
}

enum class TargetKind { kMissing, kRegular, kDirectory, kOther };

TargetKind KindOf(const std::string& path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(detail::Widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return TargetKind::kMissing;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? TargetKind::kDirectory : TargetKind::kRegular;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return TargetKind::kMissing;
    if (S_ISDIR(st.st_mode)) return TargetKind::kDirectory;
    return S_ISREG(st.st_mode) ? TargetKind::kRegular : TargetKind::kOther;
#endif
}

bool MayWrite(const std::string& path) {
#ifdef _WIN32
    return _waccess(detail::Widen(path).c_str(), 2) == 0;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}


// What can be told about writing `path` before any work: the file it ends
// at (links followed) and its kind, or why it cannot be written: a folder,
// a missing folder, a name longer than the file system takes (which would
// fail only at the final rename), or a file the user may not write (refused
// as cp refuses it, though the folder would let it be replaced).
std::string CheckTarget(const std::string& path, std::string* target, TargetKind* kind) {
    std::string err = ResolveLinks(path, target);
    if (!err.empty()) return path + ": " + err;
    *kind = KindOf(*target);
    if (*kind == TargetKind::kDirectory) return path + ": is a directory";
    if (*kind == TargetKind::kOther) return std::string();  // written in place, as a stream
    std::string folder, name;
    SplitPath(*target, &folder, &name);
    if (!folder.empty() && KindOf(folder) != TargetKind::kDirectory)
        return path + ": cannot write: its folder " + folder + " does not exist";
    const size_t limit = NameLimit(folder);
    if (name.size() > limit)
        return path + ": cannot write: its file name is " + std::to_string(name.size()) +
               " bytes and this file system allows names of " + std::to_string(limit) +
               " bytes only";
    if (*kind == TargetKind::kRegular && !MayWrite(*target))
        return path + ": cannot write: " + detail::ErrnoText(EACCES) +
               " (the file is read-only; remove it or change its permissions first)";
    return std::string();
}

// Copies what `from` holds, from its start, to `to`, asking `cancel` between
// pieces.
std::string CopyOut(FILE* from, FILE* to, const WriteOptions& options) {
    if (!detail::SeekFile(from, 0, SEEK_SET))
        return "cannot read back: " + detail::ErrnoText(errno);
    std::vector<char> buf(1 << 20);
    for (;;) {
        if (detail::Cancelled(options)) return detail::kCancelled;
        const size_t n = std::fread(buf.data(), 1, buf.size(), from);
        if (n > 0 && std::fwrite(buf.data(), 1, n, to) != n)
            return "write failed: " + detail::ErrnoText(errno);
        if (n < buf.size()) {
            if (std::ferror(from)) return "cannot read back: " + detail::ErrnoText(errno);
            return std::string();
        }
    }
}

// Writes the image to a stream that is already open, from where it stands.
// TIFF needs to seek while it writes, so on a pipe it is made in an
// anonymous temporary file first and copied out.
std::string WriteToOpenStream(FILE* out, const std::vector<Page>& frame, const FileLayout& layout,
                              const WriteOptions& options) {
    std::string err;
    if ((layout.format == FileLayout::Format::TIFF || layout.format == FileLayout::Format::EXR) &&
        !IsSeekable(out)) {
        FilePtr scratch(std::tmpfile());
        if (!scratch)
            return "cannot make a scratch file for the " + FormatName(layout.format) + ": " +
                   detail::ErrnoText(errno);
        err = RunWriter(scratch.get(), frame, layout, options);
        if (err.empty() && std::fflush(scratch.get()) != 0)
            err = "write failed: " + detail::ErrnoText(errno);
        if (err.empty()) err = CopyOut(scratch.get(), out, options);
    } else {
        err = RunWriter(out, frame, layout, options);
    }
    if (err.empty() && (std::fflush(out) != 0 || std::ferror(out)))
        err = "write failed: " + detail::ErrnoText(errno);
    return err;
}

// The file an output is written to before it takes the output's name.
// On Linux it has no name at all (O_TMPFILE) until it is complete, so a
// writer killed at any moment, even by SIGKILL, leaves nothing behind.
// Where the folder's file system cannot hold such a file, or elsewhere, it
// is a named temporary beside the target (TempNameFor).
struct PendingOutput {
    FILE* file = nullptr;
    std::string name;  // the named temporary; empty for an unnamed file
};

// A test hook: VELLIQ_TEST_WRITE_FAULT=kill ends this process by SIGKILL
// once an output is completely written and flushed but not yet in place, so
// tests can show what a kill at the worst moment leaves.
void WriteFaultPoint() {
#ifndef _WIN32
    const char* fault = std::getenv("VELLIQ_TEST_WRITE_FAULT");
    if (fault == nullptr) return;
    if (std::strcmp(fault, "kill") == 0) raise(SIGKILL);
#endif
}

// Whether the process `pid` of this machine is gone. A process of another
// user still exists (POSIX answers EPERM; Windows opens it or refuses access).
bool ProcessGone(long pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool gone = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return gone;
#else
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Removes, once per folder and process, the temporaries that writers on
// this machine left for `target` when they were killed: names
// ".<start of target's name>.<this host>-<pid>-<8 hex>.tmp" whose process is
// gone. Anything else (another machine's, a live writer's, any other name)
// is left alone.
void RemoveStaleTemporaries(const std::string& target) {
    namespace fs = std::filesystem;
    static std::mutex lock;
    static std::set<std::string> swept;
    std::string folder, name;
    SplitPath(target, &folder, &name);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!swept.insert(folder).second) return;
    }
    std::error_code ec;
    fs::directory_iterator it(fs::u8path(folder.empty() ? "." : folder), ec), end;
    if (ec) return;
    char host[16];
    std::snprintf(host, sizeof host, ".%08x-", HostTag());
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string entry = it->path().filename().u8string();
        // ".<prefix>.<host>-<pid>-<8 hex>.tmp"
        if (entry.size() < 1 + 10 + 2 + 13 || entry[0] != '.' ||
            entry.compare(entry.size() - 4, 4, ".tmp") != 0)
            continue;
        const size_t host_at = entry.rfind(host);
        if (host_at == std::string::npos || host_at == 0) continue;
        const std::string prefix = entry.substr(1, host_at - 1);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;           // another output's
        const std::string rest = entry.substr(host_at + std::strlen(host));  // "<pid>-<8 hex>.tmp"
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() != dash + 1 + 8 + 4) continue;
        if (rest.find_first_not_of("0123456789") != dash) continue;
        if (rest.substr(dash + 1, 8).find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid == static_cast<long>(CurrentProcessId()) || !ProcessGone(pid)) continue;
        std::error_code status_ec;
        if (fs::symlink_status(it->path(), status_ec).type() == fs::file_type::regular) {
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
        }
    }
}

#if defined(__linux__) && defined(O_TMPFILE)
// An unnamed file in the folder of `target`, or null with errno set.
FILE* OpenUnnamed(const std::string& target) {
    if (std::getenv("VELLIQ_TEST_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    // Linking it into place goes through /proc/self/fd.
    if (access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    std::string folder, name;
    SplitPath(target, &folder, &name);
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                        0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 07777);
    FILE* f = fdopen(fd, "w+b");
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}
#endif

// Opens the file that becomes `target` (a regular file or nothing yet;
// links resolved). "" or what is wrong.
std::string OpenPending(const std::string& target, PendingOutput* out) {
    RemoveStaleTemporaries(target);
#if defined(__linux__) && defined(O_TMPFILE)
    errno = 0;
    out->file = OpenUnnamed(target);
    if (out->file != nullptr) return std::string();
    // Only a file system without unnamed files falls back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return "cannot create a temporary file beside it: " + detail::ErrnoText(errno);
#endif
    int open_errno = 0;
    for (unsigned attempt = 0; attempt < 16 && out->file == nullptr; ++attempt) {
        size_t limit = 0;
        out->name = TempNameFor(target, attempt, &limit);
        if (out->name.empty())
            return "cannot name a temporary file beside it: its file system allows names of " +
                   std::to_string(limit) + " bytes only";
        errno = 0;
        out->file = CreateExclusive(out->name, target);
        open_errno = errno;
        if (out->file == nullptr && open_errno != EEXIST) break;
    }
    if (out->file == nullptr) {
        out->name.clear();
        return "cannot create a temporary file beside it: " + detail::ErrnoText(open_errno);
    }
    return std::string();
}

// Closes the finished file and gives it the name `target`, replacing what
// was there. "" or what is wrong (the file is then discarded by the caller).
std::string CommitPending(PendingOutput* p, const std::string& target) {
    if (!p->name.empty()) {
        const int close_result = std::fclose(p->file);
        p->file = nullptr;
        if (close_result != 0) return "write failed on close: " + detail::ErrnoText(errno);
        const int rename_errno = ReplaceFile(p->name, target);
        if (rename_errno != 0)
            return "cannot move the finished file into place: " + detail::ErrnoText(rename_errno);
        p->name.clear();
        return std::string();
    }
#if defined(__linux__) && defined(O_TMPFILE)
    // Closed first, so that a failing close still keeps the old output; a
    // second descriptor keeps the unnamed file alive until it is linked.
    const int fd = dup(fileno(p->file));
    const int close_result = std::fclose(p->file);
    p->file = nullptr;
    if (fd < 0) return "cannot keep the finished file: " + detail::ErrnoText(errno);
    if (close_result != 0) {
        const int e = errno;
        close(fd);
        return "write failed on close: " + detail::ErrnoText(e);
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string err;
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno != EEXIST) {
            err = "cannot move the finished file into place: " + detail::ErrnoText(errno);
        } else {
            // A name cannot be linked over: link a unique name, then rename it
            // over the old output, which replaces it atomically.
            err = "cannot move the finished file into place: no free temporary name";
            for (unsigned attempt = 0; attempt < 16; ++attempt) {
                size_t limit = 0;
                const std::string name = TempNameFor(target, attempt, &limit);
                if (name.empty()) {
                    err =
                        "cannot name a temporary file beside it: its file system allows names of " +
                        std::to_string(limit) + " bytes only";
                    break;
                }
                if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) !=
                    0) {
                    if (errno == EEXIST) continue;
                    err = "cannot move the finished file into place: " + detail::ErrnoText(errno);
                    break;
                }
                const int rename_errno = ReplaceFile(name, target);
                err.clear();
                if (rename_errno != 0) {
                    RemoveFile(name);
                    err = "cannot move the finished file into place: " +
                          detail::ErrnoText(rename_errno);
                }
                break;
            }
        }
    }
    close(fd);
    return err;
#else
    return "no file to move into place";
#endif
}

// Closes and removes an unfinished file.
void DiscardPending(PendingOutput* p) {
    if (p->file != nullptr) std::fclose(p->file);
    p->file = nullptr;
    if (!p->name.empty()) RemoveFile(p->name);
    p->name.clear();
}

std::string CancelledMessage(const std::string& path, bool kept_old) {
    return path + ": " + detail::kCancelled +
           (kept_old ? "; the existing file is unchanged" : "; nothing was written");
}

std::string WriteImageImpl(const std::string& path, const std::vector<Page>& frame,
                           const FileLayout& given_layout, const WriteOptions& options) {
    if (path.empty()) return "no output file name given";
    const FileLayout layout = detail::WritableLayout(given_layout);
    std::string err = ValidateWrite(frame, layout);
    if (!err.empty()) return path + ": " + err;
    std::string target;
    TargetKind kind = TargetKind::kMissing;
    err = CheckTarget(path, &target, &kind);
    if (!err.empty()) return err;
    if (detail::Cancelled(options)) return CancelledMessage(path, kind != TargetKind::kMissing);

    if (kind == TargetKind::kOther) {
        // A FIFO, a terminal, a device: written in place, as a stream.
        errno = 0;
        FilePtr out(detail::OpenFile(target, "wb"));
        if (!out) return path + ": cannot open for writing: " + detail::ErrnoText(errno);
        err = WriteToOpenStream(out.get(), frame, layout, options);
        if (std::fclose(out.release()) != 0 && err.empty())
            err = "write failed on close: " + detail::ErrnoText(errno);
        if (err == detail::kCancelled) return path + ": " + detail::kCancelled;
        return err.empty() ? std::string() : path + ": " + detail::OneLine(err);
    }
    PendingOutput pending;
    err = OpenPending(target, &pending);
    if (!err.empty()) return path + ": " + err;
    try {
        err = RunWriter(pending.file, frame, layout, options);
    } catch (...) {
        DiscardPending(&pending);
        throw;
    }
    if (err.empty() && (std::fflush(pending.file) != 0 || std::ferror(pending.file)))
        err = "write failed: " + detail::ErrnoText(errno);
    if (err.empty() && !SyncFile(pending.file))
        err = "cannot flush to disk: " + detail::ErrnoText(errno);
    if (err.empty()) WriteFaultPoint();
    // The last moment a stop can still keep the old file.
    if (err.empty() && detail::Cancelled(options)) err = detail::kCancelled;
    if (err.empty()) err = CommitPending(&pending, target);
    if (!err.empty()) {
        DiscardPending(&pending);
        if (err == detail::kCancelled) return CancelledMessage(path, kind == TargetKind::kRegular);
        return path + ": " + detail::OneLine(err);
    }
    return std::string();
}

}  // namespace

namespace detail {
unsigned TemporaryHostTag() { return HostTag(); }
}  // namespace detail

uint64_t StreamByteLimit(const ReadLimits& limits) {
    const uint64_t pixels = std::min<uint64_t>(limits.max_pixels, uint64_t{1} << 40);
    const uint64_t metadata = std::min<uint64_t>(limits.max_metadata_bytes, uint64_t{1} << 40);
    return pixels * 16 + metadata + (uint64_t{1} << 20);
}

namespace {
std::string ReadStreamBytesImpl(FILE* stream, const std::string& name, const ReadLimits& limits,
                                std::vector<uint8_t>* bytes) {
    bytes->clear();
    const uint64_t limit = StreamByteLimit(limits);
    size_t piece = 1 << 16;
    bool sniffed = false;
    for (;;) {
        const size_t at = bytes->size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, limit + 1 - at));
        bytes->resize(at + want);
        const size_t n = std::fread(bytes->data() + at, 1, want, stream);
        bytes->resize(at + n);
        if (!sniffed && (bytes->size() >= 8 || n < want)) {
            // Bytes no reader takes end the read: decoding names what they are.
            sniffed = true;
            if (Sniff(bytes->data(), bytes->size()) == Sniffed::kUnknown) break;
        }
        if (n < want) break;
        if (bytes->size() > limit) {
            bytes->clear();
            bytes->shrink_to_fit();
            return name + ": holds more than " + std::to_string(limit) +
                   " bytes, more than an image within the pixel limit can take (the limit is " +
                   std::to_string(limits.max_pixels) + " pixels)";
        }
        piece = std::min<size_t>(piece * 2, size_t{1} << 24);
    }
    if (std::ferror(stream)) return name + ": cannot read: " + detail::ErrnoText(errno);
    return std::string();
}
}  // namespace

std::string ReadStreamBytes(FILE* stream, const std::string& name, const ReadLimits& limits,
                            std::vector<uint8_t>* bytes) {
    return Printable(ReadStreamBytesImpl(stream, name, limits, bytes));
}

std::string CheckOutputPath(const std::string& path) {
    if (path.empty()) return "no output file name given";
    std::string target;
    TargetKind kind = TargetKind::kMissing;
    return Printable(CheckTarget(path, &target, &kind));
}

std::string ReadImage(const std::string& path, Frame* out, const ReadLimits& limits) {
    if (out == nullptr) return path + ": no frame to read into";
    return Printable(Guarded(path, [&] {
        std::vector<Frame> pages;
        const std::string err = ReadPath(path, false, limits, &pages);
        if (err.empty()) *out = std::move(pages.front());
        return err;
    }));
}

std::string ReadImagePages(const std::string& path, std::vector<Frame>* pages,
                           const ReadLimits& limits) {
    if (pages == nullptr) return path + ": no frames to read into";
    return Printable(Guarded(path, [&] { return ReadPath(path, true, limits, pages); }));
}

std::string ReadImageFromMemory(const void* data, size_t size, const std::string& name,
                                std::vector<Frame>* pages, const ReadLimits& limits) {
    if (pages == nullptr) return name + ": no frames to read into";
    return Printable(
        Guarded(name, [&] { return ReadMemory(data, size, name, true, limits, pages); }));
}

// Standard input and output start in text mode on Windows, which would turn
// line ends inside the image into other bytes.
void MakeBinary(FILE* stream) {
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

std::string ReadImageFromStream(FILE* stream, const std::string& name, std::vector<Frame>* pages,
                                const ReadLimits& limits) {
    if (pages == nullptr) return name + ": no frames to read into";
    MakeBinary(stream);
    return Printable(Guarded(name, [&] {
        std::vector<uint8_t> bytes;
        const std::string err = Slurp(stream, name, limits, &bytes);
        if (!err.empty()) return err;
        return ReadMemory(bytes.data(), bytes.size(), name, true, limits, pages);
    }));
}

std::string WriteImageToStream(FILE* stream, const std::string& name, const Frame& frame,
                               const FileLayout& given_layout, const WriteOptions& options) {
    MakeBinary(stream);
    const FileLayout layout = detail::WritableLayout(given_layout);
    try {
        const std::vector<Page> pages{{&frame, options.samples, options.metadata}};
        std::string err = ValidateWrite(pages, layout);
        if (err.empty()) err = WriteToOpenStream(stream, pages, layout, options);
        return err.empty() ? std::string() : Printable(name + ": " + detail::OneLine(err));
    } catch (const std::bad_alloc&) {
        return Printable(name) + ": not enough memory to write the image";
    } catch (const std::exception& e) {
        return Printable(name + ": " + detail::OneLine(e.what()));
    }
}

std::string WriteImagePages(const std::string& path, const std::vector<Page>& pages,
                            const FileLayout& layout, const WriteOptions& options) {
    try {
        return Printable(WriteImageImpl(path, pages, layout, options));
    } catch (const std::bad_alloc&) {
        return Printable(path) + ": not enough memory to write the image";
    } catch (const std::exception& e) {
        return Printable(path + ": " + detail::OneLine(e.what()));
    }
}

std::string WriteImage(const std::string& path, const Frame& frame, const FileLayout& layout,
                       const WriteOptions& options) {
    return WriteImagePages(path, {{&frame, options.samples, options.metadata}}, layout, options);
}

bool HoldsPages(FileLayout::Format format) { return format == FileLayout::Format::TIFF; }

bool HoldsText(FileLayout::Format format) {
    // JPEG and WebP hold XMP, which a PNG input keeps among its text chunks.
    return format == FileLayout::Format::PNG || format == FileLayout::Format::TIFF ||
           format == FileLayout::Format::JPEG || format == FileLayout::Format::WEBP;
}

bool WritesLossy(const FileLayout& layout, int quality) {
    if (layout.format == FileLayout::Format::JPEG) return true;
    if (layout.format == FileLayout::Format::WEBP)
        return quality >= 1 || !layout.lossy_compression.empty();
    return false;
}

std::string ReadSettingsText(const std::string& path, std::string* settings,
                             const ReadLimits& limits) {
    Frame frame;
    const std::string err = ReadImage(path, &frame, limits);
    if (err.empty() && settings != nullptr) *settings = frame.metadata.settings;
    return err;
}

std::optional<FileLayout::Format> FormatFromExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "png") return FileLayout::Format::PNG;
    if (ext == "pam") return FileLayout::Format::PAM;
    return FormatFromName(ext);
}

std::optional<FileLayout::Format> FormatFromName(const std::string& name) {
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (n == "png") return FileLayout::Format::PNG;
    if (n == "pam") return FileLayout::Format::PAM;
    if (n == "tif" || n == "tiff") return FileLayout::Format::TIFF;
    if (n == "ppm") return FileLayout::Format::PPM;
    if (n == "pgm") return FileLayout::Format::PGM;
    if (n == "jpg" || n == "jpeg") return FileLayout::Format::JPEG;
    if (n == "webp") return FileLayout::Format::WEBP;
    if (n == "exr") return FileLayout::Format::EXR;
    if (n == "pfm") return FileLayout::Format::PFM;
    return std::nullopt;
}

const char* FormatShortName(FileLayout::Format format) {
    switch (format) {
        case FileLayout::Format::PNG: return "png";
        case FileLayout::Format::PAM: return "pam";
        case FileLayout::Format::TIFF: return "tif";
        case FileLayout::Format::PPM: return "ppm";
        case FileLayout::Format::PGM: return "pgm";
        case FileLayout::Format::JPEG: return "jpg";
        case FileLayout::Format::WEBP: return "webp";
        case FileLayout::Format::EXR: return "exr";
        case FileLayout::Format::PFM: return "pfm";
    }
    return "unknown";
}

Samples SamplesToWrite(const Frame& input, const Frame& rendered) {
    const Samples& original = input.file_samples;
    Samples out;
    if (original.empty()) return out;
    const size_t count = input.pixels.size() / FrameBytesPerPixel(input.depth);
    const int channels = original.channels;
    if (rendered.depth != input.depth || rendered.pixels.size() != input.pixels.size() ||
        channels < 1 || channels > 4 || original.values.size() != count * size_t(channels))
        throw std::invalid_argument("the rendered frame does not match the frame it came from");
    const uint32_t frame_max = FrameMax(input.depth);
    const bool is16 = input.depth == Depth::k16;
    auto value = [is16](const Frame& f, size_t index, int slot) -> uint32_t {
        if (!is16) return f.pixels[index * 4 + size_t(slot)];
        uint16_t v;
        std::memcpy(&v, f.pixels.data() + index * 8 + 2 * size_t(slot), 2);
        return v;
    };
    int slot_of[4];
    for (int c = 0; c < channels; ++c) slot_of[c] = detail::FrameSlot(channels, c);
    out.channels = channels;
    out.maxval = original.maxval;
    out.values.resize(original.values.size());
    // RestoredSample() with its rescaling looked up, over bands of pixels on
    // every core: a 16-bit 4K frame has 25 million samples.
    std::vector<uint16_t> rescaled(frame_max + 1);
    for (uint32_t v = 0; v <= frame_max; ++v)
        rescaled[v] = static_cast<uint16_t>(RescaleSample(v, frame_max, original.maxval));
    auto restore = [&](size_t begin, size_t end) {
        for (size_t i = begin, k = begin * size_t(channels); i < end; ++i)
            for (int c = 0; c < channels; ++c, ++k) {
                const uint32_t given = value(input, i, slot_of[c]);
                const uint32_t got = value(rendered, i, slot_of[c]);
                out.values[k] = got == given ? original.values[k]
                                             : rescaled[std::min(got, frame_max)];
            }
    };
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                            count / 65536 + 1);
    const size_t band = (count + threads - 1) / threads;
    std::vector<std::thread> pool;
    size_t started = 1;
    try {
        for (; started < threads; ++started)
            pool.emplace_back(restore, std::min(count, started * band),
                              std::min(count, (started + 1) * band));
    } catch (const std::system_error&) {
    }
    restore(std::min(count, started * band), count);  // bands no thread took
    restore(0, std::min(count, band));
    for (std::thread& t : pool) t.join();
    return out;
}

bool PngSupported() {
#ifdef VELLIQ_IMAGEIO_PNG
    return true;
#else
    return false;
#endif
}

bool TiffSupported() {
#ifdef VELLIQ_IMAGEIO_TIFF
    return true;
#else
    return false;
#endif
}

bool JpegSupported() {
#ifdef VELLIQ_IMAGEIO_JPEG
    return true;
#else
    return false;
#endif
}

bool WebpSupported() {
#ifdef VELLIQ_IMAGEIO_WEBP
    return true;
#else
    return false;
#endif
}

bool ExrSupported() {
#ifdef VELLIQ_IMAGEIO_EXR
    return true;
#else
    return false;
#endif
}

}  // namespace velliq::io
