// Format detection, size limits, and the atomic file replacement shared by
// all formats.
#include "tools/imageio/image_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tools/imageio/image_io_internal.h"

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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace velliq::io {
namespace detail {

#ifdef _WIN32
namespace {
// Converts UTF-8 to UTF-16 in two calls, the first of which only measures. The byte length is
// passed explicitly, so no terminator is counted: a two-byte letter followed by ".png" is 6 bytes
// in and 5 wide characters out. Text that cannot be converted comes back as an empty string.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                    nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}
}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
  // Mode strings are plain ASCII, so widening them character by character is enough.
  const std::wstring wmode(mode, mode + std::strlen(mode));
  return _wfopen(Widen(path).c_str(), wmode.c_str());
}

// long is 32 bits on Windows, so plain fseek could not reach past 2 GiB.
bool SeekFile(FILE* f, int64_t offset, int whence) {
  return _fseeki64(f, offset, whence) == 0;
}
// Returns -1 on failure, as ftell does.
int64_t TellFile(FILE* f) { return _ftelli64(f); }
#else
FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool SeekFile(FILE* f, int64_t offset, int whence) {
  return fseeko(f, static_cast<off_t>(offset), whence) == 0;
}
int64_t TellFile(FILE* f) { return static_cast<int64_t>(ftello(f)); }
#endif

std::string ErrnoText(int err) {
  // strerror may hand out a shared buffer that a later call overwrites, so the text is copied into
  // a string at once.
  const char* s = std::strerror(err);
  return s ? std::string(s) : "error " + std::to_string(err);
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // Each control character became one space, so runs inside the text keep their length and only
  // the ends are trimmed: "bad\r\ndata\n" becomes "bad  data" with two spaces.
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string CheckFrameSize(uint64_t width, uint64_t height, Depth depth,
                           const ReadLimits& limits) {
  const std::string dims = std::to_string(width) + " x " + std::to_string(height);
  if (width == 0 || height == 0) return "image is zero-sized (" + dims + ")";
  if (width > limits.max_dimension || height > limits.max_dimension)
    return "image is too large (" + dims + "; at most " +
           std::to_string(limits.max_dimension) + " pixels per side)";
  // width, height <= 2^32, so the pixel count fits; the byte count is
  // compared by division so it cannot overflow either.
  const uint64_t pixels = width * height;
  const uint64_t bpp = FrameBytesPerPixel(depth);
  // With the default limit of 2^30 bytes, a 16-bit frame may hold 2^30 / 8 = 134217728 pixels:
  // 11585 x 11585 passes and 11586 x 11586 is refused. The message below saturates at UINT64_MAX
  // when the byte count itself would not fit.
  if (pixels > limits.max_frame_bytes / bpp)
    return "image is too large (" + dims + " needs " +
           std::to_string(pixels > UINT64_MAX / bpp ? UINT64_MAX : pixels * bpp) +
           " bytes of frame memory; the limit is " +
           std::to_string(limits.max_frame_bytes) + ")";
  return std::string();
}

}  // namespace detail

using detail::FilePtr;

namespace {

// kTruncated means that the bytes present agree with a signature but stop before its end, which
// earns a clearer message than kUnknown. kPam covers P5, P6 and P7, since ReadPam handles all
// three.
enum class Sniffed { kEmpty, kTruncated, kUnknown, kPng, kPam, kTiff };

// Whitespace must follow the two-character PNM magic number. The set is spelled out so that the
// locale cannot change it, as it could with isspace.
bool IsPnmSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Identifies the format from the first bytes of the file.
Sniffed Sniff(const unsigned char* b, size_t n) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static const unsigned char kTiff[4][4] = {
      {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
  // This test has to come first: a memcmp over zero bytes reports equality, so an empty file would
  // otherwise pass for a truncated PNG.
  if (n == 0) return Sniffed::kEmpty;
  // Only the bytes that were read are compared. A 5-byte file that agrees with the PNG signature
  // so far is truncated, while one wrong byte sends it on to the next tests.
  if (std::memcmp(b, kPng, std::min<size_t>(n, 8)) == 0)
    return n >= 8 ? Sniffed::kPng : Sniffed::kTruncated;
  for (const auto& t : kTiff)
    if (std::memcmp(b, t, std::min<size_t>(n, 4)) == 0)
      return n >= 4 ? Sniffed::kTiff : Sniffed::kTruncated;
  // "P6" alone is truncated, "P6\n" is a PNM file, and "P6x" is unknown, because text that merely
  // starts with those letters must not reach ReadPam.
  if (b[0] == 'P' && n >= 2 && (b[1] == '7' || b[1] == '5' || b[1] == '6'))
    return n >= 3 ? (IsPnmSpace(b[2]) ? Sniffed::kPam : Sniffed::kUnknown)
                  : Sniffed::kTruncated;
  return Sniffed::kUnknown;
}

// A path that does not exist or cannot be examined counts as no directory, so the open or create
// that follows reports the real reason.
bool IsDirectory(const std::string& path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(detail::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

std::string ReadImageImpl(const std::string& path, Frame* out, const ReadLimits& limits) {
  if (path.empty()) return "no input file name given";
  if (out == nullptr) return path + ": no frame to read into";
  if (IsDirectory(path)) return path + ": is a directory, not an image file";
  // Cleared so that the message below cannot show a value left over from an earlier call.
  errno = 0;
  FilePtr file(detail::OpenFile(path, "rb"));
  if (!file) return path + ": cannot open: " + detail::ErrnoText(errno);

  unsigned char magic[8];
  // A short count is not an error in itself, since small files end early. Only ferror tells a
  // failed read from a short file, and Sniff then judges the n bytes that arrived.
  const size_t n = std::fread(magic, 1, sizeof magic, file.get());
  if (n < sizeof magic && std::ferror(file.get()))
    return path + ": cannot read: " + detail::ErrnoText(errno);
  // The readers expect the file at its start, so the signature bytes are given back before one is
  // chosen.
  if (!detail::SeekFile(file.get(), 0, SEEK_SET))
    return path + ": cannot read: " + detail::ErrnoText(errno);

  std::string err;
  switch (Sniff(magic, n)) {
    case Sniffed::kEmpty:
      return path + ": file is empty (0 bytes)";
    case Sniffed::kTruncated:
      return path + ": file is truncated (ends inside its signature)";
    case Sniffed::kUnknown:
      return path + ": not a PNG, PAM or TIFF file (unrecognised signature)";
    case Sniffed::kPam:
      err = detail::ReadPam(file.get(), limits, out);
      break;
    case Sniffed::kPng:
#ifdef VELLIQ_IMAGEIO_PNG
      err = detail::ReadPng(file.get(), limits, out);
#else
      err = "PNG support is not built into this tool";
#endif
      break;
    case Sniffed::kTiff:
#ifdef VELLIQ_IMAGEIO_TIFF
      err = detail::ReadTiff(file.get(), limits, out);
#else
      err = "TIFF support is not built into this tool";
#endif
      break;
  }
  // Readers report without the path and may quote library text, so the path is added and line
  // breaks are removed here.
  if (!err.empty()) return path + ": " + detail::OneLine(err);
  return std::string();
}

std::string FormatName(FileLayout::Format f) {
  switch (f) {
    case FileLayout::Format::PNG:
      return "PNG";
    case FileLayout::Format::PAM:
      return "PAM";
    case FileLayout::Format::TIFF:
      return "TIFF";
  }
  return "unknown";
}

// Checks everything that can be checked before a temporary file exists.
std::string ValidateWrite(const Frame& frame, const FileLayout& layout) {
  // The dimensions are signed, so negative values are refused here too, before the casts to
  // unsigned below.
  if (frame.width <= 0 || frame.height <= 0)
    return "frame is zero-sized (" + std::to_string(frame.width) + " x " +
           std::to_string(frame.height) + ")";
  if (frame.depth != Depth::k8 && frame.depth != Depth::k16)
    return "frame has an unknown depth";
  // PixelSource::Get indexes the buffer without a bounds check, so the size has to match exactly.
  // A 1920 x 1080 frame takes 8294400 bytes at 8 bits and 16588800 at 16 bits.
  const uint64_t expected = uint64_t(uint32_t(frame.width)) * uint32_t(frame.height) *
                            FrameBytesPerPixel(frame.depth);
  if (frame.pixels.size() != expected)
    return "frame holds " + std::to_string(frame.pixels.size()) + " bytes, expected " +
           std::to_string(expected) + " for " + std::to_string(frame.width) + " x " +
           std::to_string(frame.height);
  // Encode uses the channel count as an index into its colour type table, so the range has to hold
  // before a writer runs.
  if (layout.channels < 1 || layout.channels > 4)
    return "cannot write " + std::to_string(layout.channels) + " channels (1 to 4)";
  switch (layout.format) {
    case FileLayout::Format::PAM:
      if (layout.pam_maxval > 65535)
        return "PAM MAXVAL " + std::to_string(layout.pam_maxval) + " is above 65535";
      // file_bits matters for PAM only when it has to choose the MAXVAL. With an explicit MAXVAL
      // it is not checked.
      if (layout.pam_maxval == 0 && layout.file_bits != 8 && layout.file_bits != 16)
        return "cannot write " + std::to_string(layout.file_bits) + "-bit samples (8 or 16)";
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
      if (layout.file_bits != 8 && layout.file_bits != 16)
        return "cannot write " + std::to_string(layout.file_bits) + "-bit TIFF (8 or 16)";
      // Asking about the compression now turns an unsupported choice into a plain message before
      // anything is created on disk.
      return detail::CheckTiffCompression(layout.tiff_compression);
#endif
  }
  return "unknown output format";
}

// Dispatches to the writer for the format. ValidateWrite has already refused formats that are not
// built in, so the message at the end is a fallback for them.
std::string RunWriter(FILE* f, const Frame& frame, const FileLayout& layout) {
  switch (layout.format) {
    case FileLayout::Format::PAM:
      return detail::WritePam(f, frame, layout);
    case FileLayout::Format::PNG:
#ifdef VELLIQ_IMAGEIO_PNG
      return detail::WritePng(f, frame, layout);
#else
      break;
#endif
    case FileLayout::Format::TIFF:
#ifdef VELLIQ_IMAGEIO_TIFF
      return detail::WriteTiff(f, frame, layout);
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

// A name unlikely to collide; creation is exclusive, so a collision is
// simply retried with another name.
std::string TempNameFor(const std::string& target, unsigned attempt) {
  // Shared by all threads, hence atomic: two threads writing the same target at the same instant
  // still draw different counter values.
  static std::atomic<unsigned> counter{0};
  uint64_t x = static_cast<uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t{++counter} << 40) ^ (uint64_t{attempt} << 56) ^
               reinterpret_cast<uintptr_t>(&target);
  // Only the low 32 bits are printed, while the counter and the attempt sit in the high bits. The
  // first shift folds them down, the multiplication spreads them, and the second shift folds the
  // result down again.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(x));
  // The suffix goes after the full target path, so the temporary file lands in the same directory
  // and the later rename stays within one file system. The process id keeps concurrent tools
  // apart.
  return target + ".tmp-" + std::to_string(CurrentProcessId()) + "-" + buf;
}

// Creates `name` exclusively for reading and writing. When `like` is an
// existing regular file, the new file gets its permission bits.
FILE* CreateExclusive(const std::string& name, const std::string& like) {
#ifdef _WIN32
  (void)like;
  int fd = -1;
  // _O_EXCL makes creation fail if the name exists, and _O_BINARY stops the runtime from expanding
  // newline bytes in the image data.
  if (_wsopen_s(&fd, detail::Widen(name).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
    return nullptr;
  FILE* f = _fdopen(fd, "w+b");
  // Until _fdopen succeeds the descriptor has no other owner, so it is closed here. Afterwards
  // fclose closes both.
  if (!f) _close(fd);
  return f;
#else
  int flags = O_RDWR | O_CREAT | O_EXCL;
#ifdef O_CLOEXEC
  // Keeps the descriptor from leaking into a program started by another thread during the write.
  flags |= O_CLOEXEC;
#endif
  const int fd = open(name.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // open applies the umask but fchmod does not, so a target with mode 0600 is replaced by a 0600
  // file even where the umask would give 0644. This happens before any pixel is written. A failure
  // is ignored because the image itself is unaffected.
  if (stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    (void)fchmod(fd, st.st_mode & 07777);
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    // close may overwrite errno, and WriteImageImpl reads it right after this function returns.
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
  // Write-through makes the call wait until the move has reached the disk.
  if (MoveFileExW(detail::Widen(from).c_str(), detail::Widen(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  // Windows error codes are not errno values, so they are reduced to two that ErrnoText can
  // describe.
  return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
#else
  // rename swaps the directory entry in one step, so other processes see either the old file or
  // the complete new one.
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

std::string WriteImageImpl(const std::string& path, const Frame& frame,
                           const FileLayout& layout) {
  if (path.empty()) return "no output file name given";
  std::string err = ValidateWrite(frame, layout);
  if (!err.empty()) return path + ": " + err;
  if (IsDirectory(path)) return path + ": is a directory";

  std::string temp;
  FILE* f = nullptr;
  int open_errno = 0;
  // Only a name collision is worth another try. Any other error, such as a missing directory or no
  // permission, would repeat with each name, so the loop stops at once.
  for (unsigned attempt = 0; attempt < 16 && f == nullptr; ++attempt) {
    temp = TempNameFor(path, attempt);
    errno = 0;
    f = CreateExclusive(temp, path);
    // Saved at once, because later calls may change errno before the message is built.
    open_errno = errno;
    if (f == nullptr && open_errno != EEXIST) break;
  }
  if (f == nullptr)
    return path + ": cannot create a temporary file beside it: " +
           detail::ErrnoText(open_errno);

  // A writer can throw, for instance when a lookup table cannot be allocated. The file is closed
  // and removed before the exception travels on to WriteImage, which turns it into a message.
  try {
    err = RunWriter(f, frame, layout);
  } catch (...) {
    std::fclose(f);
    RemoveFile(temp);
    throw;
  }
  // fflush must come before SyncFile, which can only push out data the kernel already has. The
  // err.empty() tests keep the first failure as the one reported.
  if (err.empty() && (std::fflush(f) != 0 || std::ferror(f)))
    err = "write failed: " + detail::ErrnoText(errno);
  if (err.empty() && !SyncFile(f)) err = "cannot flush to disk: " + detail::ErrnoText(errno);
  // fclose stands first in the condition so that it runs even after an earlier error. It also has
  // to precede the rename and the removal, since Windows refuses both while the file is open.
  if (std::fclose(f) != 0 && err.empty())
    err = "write failed on close: " + detail::ErrnoText(errno);
  if (err.empty()) {
    const int rename_errno = ReplaceFile(temp, path);
    if (rename_errno != 0)
      err = "cannot move the finished file into place: " + detail::ErrnoText(rename_errno);
  }
  // Reached with the file closed. The target has not been touched on any of these paths, so
  // removing the temporary file restores the starting state.
  if (!err.empty()) {
    RemoveFile(temp);
    return path + ": " + detail::OneLine(err);
  }
  return std::string();
}

}  // namespace

// Turns standard exceptions into messages, so callers only have to test the returned string.
// bad_alloc is caught first because it derives from std::exception.
std::string ReadImage(const std::string& path, Frame* out, const ReadLimits& limits) {
  try {
    return ReadImageImpl(path, out, limits);
  } catch (const std::bad_alloc&) {
    return path + ": not enough memory to read the image";
  } catch (const std::exception& e) {
    return path + ": " + detail::OneLine(e.what());
  }
}

std::string WriteImage(const std::string& path, const Frame& frame,
                       const FileLayout& layout) {
  try {
    return WriteImageImpl(path, frame, layout);
  } catch (const std::bad_alloc&) {
    return path + ": not enough memory to write the image";
  } catch (const std::exception& e) {
    return path + ": " + detail::OneLine(e.what());
  }
}

std::optional<FileLayout::Format> FormatFromExtension(const std::string& path) {
  // Both separators count on every platform, so a dot in a directory name is not taken for an
  // extension: "shots.png/frame" gives nullopt and "shots.v2/frame.TIF" gives TIFF.
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return std::nullopt;
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return FileLayout::Format::PNG;
  if (ext == "pam") return FileLayout::Format::PAM;
  if (ext == "tif" || ext == "tiff") return FileLayout::Format::TIFF;
  return std::nullopt;
}

// Follows the same macro that decides whether ReadPng and WritePng are compiled, so the answer
// matches what ReadImage and WriteImage will do.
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

}  // namespace velliq::io
