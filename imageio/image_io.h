// Image file reading and writing for Velliq's command-line tools.
//
// The effect works on frames in host pixel order: alpha, red, green, blue,
// either 8 bits per channel (0..255) or 16 bits per channel with the host's
// 16-bit range 0..32768 (not 0..65535). Image files store red, green, blue,
// alpha. This library converts between the two at the file boundary and
// nowhere else.
//
// Formats:
//   PNG  (libpng)  8/16-bit gray, gray+alpha, RGB, RGBA, palette (+tRNS);
//                  bit depths 1/2/4 are expanded to 8 on reading.
//   PAM  (Netpbm P7) DEPTH 1..4, MAXVAL 1..65535.
//   PGM, PPM (Netpbm P5, P6, and plain P2, P3) gray and RGB, MAXVAL 1..65535;
//                  plain ones are written back raw.
//   PBM  (Netpbm P1, P4) read only, as 8-bit gray (black 0, white 255) with
//                  a PGM layout.
//   TIFF (libtiff) 8/16-bit unsigned gray, gray+alpha, RGB, RGBA, contiguous
//                  or planar, strips or tiles, any compression libtiff decodes;
//                  every page of a multi-page file (ReadImagePages). A lossy
//                  compression (JPEG, WebP) is written back as Deflate;
//                  old-style JPEG (compression 6) is decoded through
//                  libtiff's RGBA interface, as 8-bit RGB or gray.
//   JPEG (libjpeg-turbo) 8-bit gray, YCbCr or RGB (CMYK refused); written
//                  as gray or YCbCr 4:2:0 at WriteOptions::quality. EXIF
//                  (APP1), XMP (APP1) and the ICC profile (APP2, in pieces)
//                  are kept; the settings go in the XMP packet.
//   WebP (libwebp) 8-bit RGB or RGBA, lossy or lossless, a still image;
//                  ICCP, EXIF and XMP chunks kept, the settings in the XMP.
//                  Written lossless unless WriteOptions::quality is given or
//                  the input was lossy (WritesLossy).
//   A 16-bit frame written to JPEG or WebP is rounded to 8 bits.
//   A palette PNG with an index past its PLTE entries is refused (libpng
//   would decode those pixels as black).
//
// Value conversion (every format, both directions) rounds to nearest:
//     to = (from * to_max + from_max / 2) / from_max
// so a 16-bit file sample v (0..65535) becomes (v * 32768 + 32767) / 65535 in
// the frame, and a frame value f (0..32768) is written as
// (f * 65535 + 16384) / 32768. Every frame value 0..32768 survives a trip to a
// 16-bit file and back unchanged. 8-bit files and PAM files with MAXVAL 255
// map to 8-bit frames exactly; PAM MAXVAL 32768 maps to 16-bit frames exactly.
// Frame depth follows the file: 8-bit PNG/TIFF and PAM MAXVAL <= 255 give an
// 8-bit frame (MAXVAL below 255 is scaled up to 0..255); 16-bit PNG/TIFF and
// PAM MAXVAL 256..65535 give a 16-bit frame.
//
// Exact samples: a file whose maximum is above the frame's (16-bit PNG and
// TIFF, MAXVAL above 32768) cannot be rebuilt from its frame, so ReadImage
// keeps the file's own samples beside it (Frame::file_samples). After a
// render, SamplesToWrite() gives back the original sample wherever the effect
// returned the value it was given, and the rendered value converted with the
// rule above (rounded to nearest) wherever it replaced one; WriteImage writes
// those samples. So an untouched sample is written exactly as it was read, in
// every format and at every depth. Every other file maps to its frame and
// back exactly, and needs no copy.
//
// Channels: a file without alpha reads as opaque (alpha = maximum). Gray reads
// as r = g = b. Gray files are written from the frame's red channel (for a
// frame read from a gray file r = g = b, so nothing is lost); files without
// alpha drop the frame's alpha. TIFF extra samples (associated or unassociated
// alpha) are passed through unchanged: no premultiplying or dividing.
//
// Metadata (Frame::metadata) is read and, passed as WriteOptions::metadata,
// written back: PNG iCCP, sRGB, gAMA, cHRM, pHYs, tEXt/zTXt/iTXt (XMP
// included), eXIf, tIME, sBIT, bKGD and cICP; TIFF ICC profile,
// X/YResolution (the rationals as stored) and ResolutionUnit,
// ImageDescription, Artist, Copyright, DateTime, Software, Orientation,
// PageName, PageNumber, DocumentName, X/YPosition, WhitePoint,
// PrimaryChromaticities (rationals as stored), XMP, and the Exif and GPS
// IFDs entry by entry (the ExtraSamples meaning travels in the layout).
// Between formats, what the target can hold is carried over: the colour
// profile, the resolution, XMP, cICP (in a TIFF's XMP, as velliq:cicp), and
// description, author, copyright, date and software between PNG text
// entries and TIFF tags. PAM, PPM and PGM hold only the Software entry and
// the settings text, as header comments.
// What a reader cannot keep it drops and says in Frame::notes, one note
// per kind: PNG text chunks whose keyword libpng's writer would refuse
// (empty, over 79 characters, leading, trailing or doubled spaces), a tEXt
// value cut at a NUL byte, an animation (APNG) of which only the default
// image is read, ancillary chunks not listed above, Exif or GPS entries
// that cannot be copied (nested IFDs).
// The settings text lives in a PNG iTXt chunk "Velliq settings", in a
// TIFF's XMP packet (element velliq:settings, namespace
// http://velliq.dev/ns/1.0/, added to the file's own packet) and in a
// Netpbm header comment. Outputs of 1.0.0, which used TIFF tag 65111, still
// read.
// Samples are never changed by metadata: no colour conversion, no rotation.
//
// Errors: every function returns "" on success, otherwise a one-line message
// naming the file and what is wrong. Nothing is ever half-written: WriteImage
// writes a temporary file beside the target (on Linux an unnamed one, which
// no kill can leave behind) and puts it in place only after every write,
// flush and close succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velliq::io {

// k8 and k16 are the host's formats (0..255, 0..32768). kFull16 holds
// unsigned 16-bit samples over the full 0..65535 and kFloat 32-bit floats
// (1.0 the nominal white, any value allowed), the effect's full-precision
// formats (float_frame.h converts between them).
enum class Depth { k8, k16, kFull16, kFloat };

// Maximum channel value of an integer frame of the given depth: 255, 32768
// or 65535. A float frame's nominal white is 1.0; it never goes through
// the integer conversions, and 1 stands for it here.
constexpr uint32_t FrameMax(Depth d) {
    return d == Depth::k8 ? 255u : d == Depth::k16 ? 32768u : d == Depth::kFull16 ? 65535u : 1u;
}
// Bytes per frame pixel: 4 (8-bit ARGB), 8 (16-bit ARGB) or 16 (float ARGB).
constexpr size_t FrameBytesPerPixel(Depth d) {
    return d == Depth::k8 ? 4u : d == Depth::kFloat ? 16u : 8u;
}

struct ExrKept;

// How a file was stored, kept so an output is written like its input. A tool
// converting between formats may just change `format`: fields belonging to
// other formats are ignored, and the defaults below are used when the values
// came from a different format.
struct FileLayout {
    enum class Format { PNG, PAM, TIFF, PPM, PGM, JPEG, WEBP, EXR, PFM };
    Format format = Format::PNG;
    // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA. Palette PNGs read as 3 (or 4 with
    // tRNS) and are written back as RGB/RGBA. Gray PNGs with tRNS read as 2.
    int channels = 4;
    // Bits per file sample: 8 or 16 (PNG, TIFF). For PAM it is informative
    // (8 when MAXVAL <= 255) and only used when pam_maxval is 0. With
    // float_samples: 16 (half) or 32 (float).
    int file_bits = 8;
    // Floating-point samples: a float TIFF (SAMPLEFORMAT_IEEEFP), an
    // OpenEXR or a PFM file. Such files read as Depth::kFloat frames.
    bool float_samples = false;
    // OpenEXR: what the file held beyond the filtered channels (its header
    // with every attribute, the windows, tiling and compression, and the
    // samples of every other channel), written back as it was; null for a
    // file from another format. Defined in exr_io.cpp.
    std::shared_ptr<const ExrKept> exr;
    // PAM, PPM, PGM: MAXVAL of the file, 1..65535. 0 means "choose from the
    // frame": 255 when file_bits is 8, otherwise 32768 (the frame's own range,
    // lossless). 16-bit PNG and TIFF files read as 65535, so a format change
    // keeps their samples.
    uint32_t pam_maxval = 0;
    // PAM: TUPLTYPE. Empty or a standard name (GRAYSCALE, GRAYSCALE_ALPHA, RGB,
    // RGB_ALPHA, BLACKANDWHITE...) writes the standard name for `channels`;
    // any other name is written as it is.
    std::string pam_tupltype;
    // TIFF: PLANARCONFIG_SEPARATE (one plane per channel) when true.
    bool tiff_planar = false;
    // TIFF: a libtiff COMPRESSION_* value (1 none, 5 LZW, 8 Adobe Deflate,
    // 32773 PackBits, 32946 Deflate, ...). It must be one libtiff can encode.
    uint16_t tiff_compression = 1;
    // TIFF: PREDICTOR_* (1 none, 2 horizontal). Written only with LZW/Deflate.
    // Read as the file's, except that an integer LZW or Deflate file without
    // one asks for the horizontal predictor (same samples, smaller file).
    uint16_t tiff_predictor = 1;
    // TIFF: EXTRASAMPLE_* kind of the alpha channel (1 associated,
    // 2 unassociated, 0 unspecified). Written as given for 2- and 4-channel.
    uint16_t tiff_alpha = 2;
    // Pages in the file the frame came from (TIFF directories); 1 otherwise.
    int pages = 1;
    // The lossy compression the file used ("JPEG", "WebP"), or "". The layout
    // then asks for Adobe Deflate with the horizontal predictor instead, so a
    // write loses nothing more; a tool says so.
    std::string lossy_compression;
};

// A file's own samples as stored: interleaved in file channel order
// (gray[, alpha] or red, green, blue[, alpha]), top row first.
struct Samples {
    int channels = 0;              // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    uint32_t maxval = 0;           // the file's largest sample value: 65535, a MAXVAL
    std::vector<uint16_t> values;  // width * height * channels
    bool empty() const { return values.empty(); }
};

// One PNG text chunk.
struct TextEntry {
    enum class Kind { kText, kCompressed, kInternational };  // tEXt, zTXt, iTXt
    Kind kind = Kind::kText;
    std::string key;
    std::string text;            // Latin-1 for tEXt/zTXt, UTF-8 for iTXt
    std::string language;        // iTXt only
    std::string translated_key;  // iTXt only
};

// What a file says about its image beyond the samples. Empty fields are
// absent from the file.
struct Metadata {
    std::vector<uint8_t> icc_profile;  // ICC colour profile, as stored
    std::string icc_name;              // PNG iCCP profile name
    int srgb_intent = -1;              // PNG sRGB rendering intent 0..3; -1 absent
    uint32_t gamma = 0;                // PNG gAMA, times 100000; 0 absent
    // PNG cHRM, times 100000: white x, y, red x, y, green x, y, blue x, y.
    bool has_chromaticities = false;
    uint32_t chromaticities[8] = {};
    // Resolution in pixels per unit. kNone with non-zero values gives only
    // the aspect ratio (PNG unit "unknown", TIFF ResolutionUnit 1).
    enum class Unit { kNone, kInch, kCentimetre };
    double x_resolution = 0, y_resolution = 0;
    Unit resolution_unit = Unit::kNone;
    // TIFF tags; PNG text entries Description, Author, Copyright, Software
    // and Creation Time are the same facts when a format changes.
    std::string description, artist, copyright, software;
    std::string date_time;      // TIFF DateTime, "YYYY:MM:DD HH:MM:SS"
    int orientation = 0;        // TIFF Orientation 1..8; 0 absent
    std::string xmp;            // XMP packet (PNG iTXt XML:com.adobe.xmp, TIFF XMLPacket)
    std::vector<uint8_t> exif;  // PNG eXIf: a TIFF-structured Exif block
    // PNG tIME: year, month 1..12, day 1..31, hour, minute, second; absent
    // when year is 0.
    int time[6] = {};
    // PNG text chunks other than XMP, in file order.
    std::vector<TextEntry> texts;
    // The settings a Velliq tool rendered with, as it wrote them (read back
    // from PNG iTXt "Velliq settings", the TIFF XMP packet's velliq:settings,
    // a Netpbm comment; also TIFF tag 65111, where 1.0.0 put them). Only
    // WriteOptions::settings is ever written: a re-render does not carry the
    // old settings on, and `xmp` never holds them.
    std::string settings;

    // PNG sBIT: significant bits of the source data per channel (red, green,
    // blue, gray, alpha); 0 where the chunk gave none. Absent when all are 0.
    uint8_t significant_bits[5] = {};
    // PNG bKGD: the background colour as red, green, blue samples in
    // 0..background_max (gray files give r = g = b; palette files the entry's
    // colour); absent when background_max is 0.
    uint16_t background[3] = {};
    uint32_t background_max = 0;
    // PNG cICP (coding-independent code points): colour primaries, transfer
    // function, matrix coefficients, full-range flag. TIFF has no tag for it:
    // it travels there in the XMP packet as velliq:cicp (read back by this
    // library only).
    bool has_cicp = false;
    uint8_t cicp[4] = {};

    // TIFF tags beyond those above.
    std::string page_name, document_name;
    int page_number[2] = {-1, -1};  // PageNumber: page, pages; -1 absent
    // A TIFF RATIONAL as stored: numerator / denominator.
    struct Rational {
        uint32_t num = 0, den = 0;
        bool operator==(const Rational& o) const { return num == o.num && den == o.den; }
    };
    // XResolution and YResolution as stored (0/0 absent). They are written
    // back exactly while x_resolution and y_resolution still give the same
    // value; libtiff alone would rewrite them through floating point.
    Rational x_resolution_exact, y_resolution_exact;
    // XPosition, YPosition (absent when both den are 0), WhitePoint (x, y),
    // PrimaryChromaticities (red x, y, green x, y, blue x, y); written exactly.
    Rational position[2];
    bool has_white_point = false;
    Rational white_point[2];
    bool has_primaries = false;
    Rational primaries[6];
    // One entry of a TIFF sub-directory (the Exif or GPS IFD), its values in
    // little-endian order whatever the file's was.
    struct TiffEntry {
        uint16_t tag = 0, type = 0;
        uint32_t count = 0;
        std::vector<uint8_t> value;
    };
    // The Exif and GPS IFDs of a TIFF, entry by entry; copied into a TIFF
    // output (other formats do not hold them).
    std::vector<TiffEntry> exif_ifd, gps_ifd;
};

// A frame in host pixel order.
struct Frame {
    int32_t width = 0;
    int32_t height = 0;
    Depth depth = Depth::k8;
    // Row-major, top row first, no padding: width*height*4 bytes (8-bit, bytes
    // A,R,G,B) or width*height*8 bytes (16-bit, native-endian uint16 A,R,G,B).
    std::vector<uint8_t> pixels;
    // Layout of the file the frame was read from.
    FileLayout layout;
    // The file's samples as read, kept only when `pixels` cannot give them back
    // exactly (file maximum above FrameMax(depth)); empty otherwise. Nothing
    // but SamplesToWrite() reads them: changing `pixels` never makes a writer
    // use stale samples.
    Samples file_samples;
    // What the file said about the image. Written only when passed as
    // WriteOptions::metadata.
    Metadata metadata;
    // What the reader dropped or changed on its way, one sentence each ("a
    // tEXt chunk with an empty keyword was dropped"); a tool shows them as
    // notes. Never errors: the frame is whole.
    std::vector<std::string> notes;
};

// Refusals applied from a file's header, before any pixel memory is
// allocated. Beyond them no reader allocates more than its file can fill:
// uncompressed data is checked against the file's size first, and frames of
// compressed files grow as their rows are decoded, so a small file declaring
// a huge frame fails having taken little memory.
struct ReadLimits {
    // Largest number of pixels accepted, over all pages read. A 16-bit RGBA
    // render holds about 32 bytes a pixel (input and output frames, the
    // file's samples and the samples to write): 2^29 pixels (23170 x 23170)
    // then take 16 GiB, which leaves room on a 24 GiB machine.
    uint64_t max_pixels = uint64_t{1} << 29;
    // Largest width and largest height accepted.
    uint32_t max_dimension = 1000000;
    // Largest total of metadata kept from one file, as stored and, for
    // compressed text and profiles, as inflated. PNG chunks past it are left
    // out (Frame::note says how many); nothing is allocated at the length a
    // chunk declares, only as its bytes arrive.
    uint64_t max_metadata_bytes = uint64_t{16} << 20;
    // False when the output holds no text (PAM, PPM, PGM): PNG text chunks are
    // then skipped unread, and none is inflated.
    bool read_text = true;
    // Threads that decode TIFF strips and tiles: 0 takes every usable CPU,
    // 1 reads on the calling thread alone.
    int threads = 0;
};

// The most bytes a stream (standard input, a FIFO, a device) may send for an
// image within `limits`: 16 bytes a pixel (a 16-bit RGBA sample stored
// twice over, which no format reaches) plus the metadata limit and 1 MiB.
uint64_t StreamByteLimit(const ReadLimits& limits);

// Reads a whole stream into `*bytes`, failing as soon as it is plainly not
// an image (its first bytes are no known signature) or as soon as it passes
// StreamByteLimit(limits): /dev/zero fails at once, /dev/urandom at the
// limit. The message names the stream as `name`.
std::string ReadStreamBytes(FILE* stream, const std::string& name, const ReadLimits& limits,
                            std::vector<uint8_t>* bytes);

// Reads the image at `path` into `*out`: its first page (layout.pages says
// how many there are). The format is taken from the file's signature, not
// its name. A FIFO or device is read whole first, within StreamByteLimit().
// On failure `*out` is left unchanged.
std::string ReadImage(const std::string& path, Frame* out, const ReadLimits& limits = ReadLimits());

// Reads every page of the image at `path` (one for every format but TIFF).
std::string ReadImagePages(const std::string& path, std::vector<Frame>* pages,
                           const ReadLimits& limits = ReadLimits());

// Reads every page of an image held in memory, or of a whole stream such as
// standard input (put into binary mode on Windows); the format is taken from
// the first bytes, `name` is used in messages ("standard input").
std::string ReadImageFromMemory(const void* data, size_t size, const std::string& name,
                                std::vector<Frame>* pages, const ReadLimits& limits = ReadLimits());
std::string ReadImageFromStream(FILE* stream, const std::string& name, std::vector<Frame>* pages,
                                const ReadLimits& limits = ReadLimits());

// How one write is done, beyond the frame and its layout.
struct WriteOptions {
    // File samples to write instead of the frame's values, as SamplesToWrite()
    // makes them; null (or empty samples) writes the frame. They are converted
    // to the layout's channels and range like frame values are.
    const Samples* samples = nullptr;
    // Metadata to write (usually the input's Frame::metadata); null writes
    // none beyond `software` and `settings`.
    const Metadata* metadata = nullptr;
    // The writing tool and its version ("velliq-render 1.0.0"); replaces the
    // metadata's software when not empty.
    std::string software;
    // The settings the frame was rendered with, one line, read back by
    // ReadSettingsText(). Not written when empty.
    std::string settings;
    // For a lossy write (WritesLossy, one page): when set, the settings
    // written are settings_for_digest(d) instead of `settings`, where d is
    // FileSampleDigest (from kSampleDigestStart) of the samples a reader
    // decodes the written file to. The image is encoded once; the digest is
    // taken from its encoded bytes before the file is written.
    std::function<std::string(uint64_t)> settings_for_digest;
    // Asked between rows (PNG and TIFF: between pieces of rows, a few MiB of
    // PNG image data or a TIFF strip of about 256 KiB each) and before the
    // finished file replaces the old one:
    // true stops the write, removes the temporary and keeps an existing
    // output as it was; the message then contains "write cancelled". (A
    // stream or FIFO keeps what was already sent.)
    std::function<bool()> cancel;
    // Deflate level for PNG and Deflate-compressed TIFF: 0 stores, 1
    // (fastest) to 9 (smallest); -1 takes each format's default (PNG 2,
    // TIFF 6, zlib's own).
    int compression_level = -1;
    // Threads a PNG or TIFF write compresses on; 0: every CPU this process
    // may use.
    int threads = 0;
    // Quality of a lossy JPEG or WebP write, 1 to 100; -1 takes
    // kDefaultQuality. Given for WebP, it makes the write lossy.
    int quality = -1;
};

// The quality a lossy JPEG or WebP write uses when none is given.
constexpr int kDefaultQuality = 90;

// Whether writing `layout` loses samples: JPEG always; WebP when a
// `quality` is given (>= 1) or the layout's input was lossy
// (lossy_compression), so a lossless WebP, PNG or TIFF input stays exact.
bool WritesLossy(const FileLayout& layout, int quality);

// Writes `frame` to `path` in `layout` (layout.format decides the format, not
// the file name). Frame values above FrameMax(depth) are written as the
// maximum.
//  - A regular file is replaced atomically: the image is written to a
//    temporary beside it and put in place after every write, flush and
//    close succeeded. On Linux the temporary has no name (O_TMPFILE) until
//    it is linked into place, so even SIGKILL leaves nothing; where the file
//    system has no unnamed files, and elsewhere, it is a hidden name
//    ".<name>.<host>-<pid>-<8 hex>.tmp" no longer than the file system
//    allows, renamed into place, and a later write beside it removes such
//    names this machine's dead processes left (POSIX). On failure or
//    cancel an existing file is left as it was and no temporary remains. A
//    new file gets the old one's permissions.
//  - A symbolic link is followed: its target is replaced, atomically, and
//    the link stays.
//  - An existing file the user may not write is refused, as cp refuses it.
//  - A FIFO, a character device or any other non-regular file is written in
//    place, as a stream.
std::string WriteImage(const std::string& path, const Frame& frame, const FileLayout& layout,
                       const WriteOptions& options = WriteOptions());

// Refuses, before any work, an output that WriteImage would refuse for its
// path alone: a folder, a missing folder, a file name longer than the file
// system takes, a read-only file. "" when nothing is known against it (a
// write can still fail later: a full disk, a folder made read-only).
std::string CheckOutputPath(const std::string& path);

// One page of a multi-page write: its frame and what WriteOptions::samples
// and ::metadata give for a single page.
struct Page {
    const Frame* frame = nullptr;
    const Samples* samples = nullptr;
    const Metadata* metadata = nullptr;
    // The page's own layout (usually its input's): a TIFF page is written
    // with its channels, file_bits and tiff_alpha, the rest coming from the
    // layout of the call. Null writes the call's layout.
    const FileLayout* layout = nullptr;
};

// Writes several pages as one file, like WriteImage (whose samples and
// metadata in `options` are ignored here). Only TIFF holds more than one
// page: other formats are refused with the page count (HoldsPages).
std::string WriteImagePages(const std::string& path, const std::vector<Page>& pages,
                            const FileLayout& layout, const WriteOptions& options = WriteOptions());
bool HoldsPages(FileLayout::Format format);
// Whether the format keeps text beyond the settings (PNG, TIFF): a read for
// any other may set ReadLimits::read_text to false.
bool HoldsText(FileLayout::Format format);

// Writes the image to an open stream (standard output, a pipe; put into
// binary mode on Windows) from where it stands, and flushes it; `name` is
// used in messages ("standard output").
// Nothing is atomic here: on failure part of the image may have been sent.
std::string WriteImageToStream(FILE* stream, const std::string& name, const Frame& frame,
                               const FileLayout& layout,
                               const WriteOptions& options = WriteOptions());

// The sample to write for one channel of a rendered pixel: the file's own
// `original` where the effect returned the value it was `given`, otherwise
// the `rendered` value converted from the frame's range to the file's,
// rounded to nearest (RescaleSample).
constexpr uint32_t RestoredSample(uint32_t original, uint32_t given, uint32_t rendered,
                                  uint32_t frame_max, uint32_t file_max);

// The file samples to write for `rendered`, the frame the effect returned
// for `input` (same size and depth): RestoredSample() for every sample of
// input.file_samples, against the frame `input` was given as. Empty when
// `input` keeps no file samples: its frame converts back exactly, and
// WriteImage writes `rendered` itself. Pass the result as
// WriteOptions::samples. Throws std::invalid_argument when `rendered` does
// not match `input` in size or depth.
Samples SamplesToWrite(const Frame& input, const Frame& rendered);

// Decodes the image at `path` completely and gives the settings text it was
// written with (WriteOptions::settings), or "" when it holds none. Returns ""
// or the reason the file cannot be read, as ReadImage does: a truncated or
// damaged output is an error, not a file with other settings.
std::string ReadSettingsText(const std::string& path, std::string* settings,
                             const ReadLimits& limits = ReadLimits());

// .png, .pam, .tif, .tiff, .ppm, .pgm, .jpg, .jpeg, .webp, .exr, .pfm
// (any letter case); nullopt for anything else.
std::optional<FileLayout::Format> FormatFromExtension(const std::string& path);

// A format by its short name, as a --format option takes it: png, pam, tif
// (or tiff), ppm, pgm, jpg (or jpeg), webp, exr, pfm (any letter case);
// nullopt for anything else.
std::optional<FileLayout::Format> FormatFromName(const std::string& name);
// The short name of a format ("png", "pam", "tif", "ppm", "pgm", "jpg",
// "webp").
const char* FormatShortName(FileLayout::Format format);

// Whether this build can read and write PNG / TIFF (PAM always works).
bool PngSupported();
bool TiffSupported();
// Whether this build can read and write JPEG / WebP.
bool JpegSupported();
bool WebpSupported();
// Whether this build can read and write OpenEXR (PFM always works).
bool ExrSupported();

// The rounding conversion described above, for one sample value.
constexpr uint32_t RescaleSample(uint32_t v, uint32_t from_max, uint32_t to_max) {
    return from_max == to_max
               ? v
               : static_cast<uint32_t>((uint64_t{v} * to_max + from_max / 2) / from_max);
}

constexpr uint32_t RestoredSample(uint32_t original, uint32_t given, uint32_t rendered,
                                  uint32_t frame_max, uint32_t file_max) {
    return rendered == given
               ? original
               : RescaleSample(rendered > frame_max ? frame_max : rendered, frame_max, file_max);
}

}  // namespace velliq::io
