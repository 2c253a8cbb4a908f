// The PNG chunk filter: see png_chunks.h.
#ifdef VELLIQ_IMAGEIO_PNG

#include "imageio/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

// Feeds a PNG's chunks to libpng as a byte stream while keeping metadata within a byte budget and
// a text count. Read serves bytes from buffer_, then streams passthrough_ bytes straight from the
// file, and calls Next for another chunk when both are used up. Colour chunks are held back:
// KeepColour validates them into colour_, from where TakeColour copies them once reading is past
// them, and Note words what was left out. A bad length or an early end sets rest_as_is_, which
// turns filtering off. PngImageDataBytes is a separate walk that adds up the image data.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Compares exactly four bytes, so a chunk type needs no terminating zero.
bool Is(const char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Chunks libpng keeps in memory at a length the file chooses.
bool IsStored(const char* t) {
    return Is(t, "tEXt") || Is(t, "zTXt") || Is(t, "iTXt") || Is(t, "iCCP") || Is(t, "eXIf") ||
           Is(t, "sPLT") || Is(t, "pCAL") || Is(t, "sCAL");
}
bool IsText(const char* t) { return Is(t, "tEXt") || Is(t, "zTXt") || Is(t, "iTXt"); }
// iCCP is in this list and in IsStored; Next tests for colour first after reading the data, so a
// profile goes to KeepColour.
bool IsColour(const char* t) {
    return Is(t, "gAMA") || Is(t, "sRGB") || Is(t, "cHRM") || Is(t, "iCCP");
}

// Inflates the zlib stream z[0..n) into `out` (when given), or only counts
// its bytes, stopping once more than `cap` came out. Returns the size (cap + 1
// when over), or -1 when the stream is damaged.
int64_t Inflate(const uint8_t* z, size_t n, uint64_t cap, std::vector<uint8_t>* out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(z);
    s.avail_in = static_cast<uInt>(n);
    uint8_t piece[1 << 16];
    uint64_t total = 0;
    int rc = Z_OK;
    // Output goes through one 64 KiB piece, so just counting needs no more memory however far the
    // stream expands. With a cap of 1 MiB the loop ends by the 17th full piece, the first to pass
    // 16 * 65536.
    while (rc == Z_OK && total <= cap) {
        s.next_out = piece;
        s.avail_out = sizeof piece;
        rc = inflate(&s, Z_NO_FLUSH);
        const size_t got = sizeof piece - s.avail_out;
        total += got;
        if (out != nullptr && total <= cap) out->insert(out->end(), piece, piece + got);
        if (rc == Z_BUF_ERROR && got == 0) break;  // the stream ends early
    }
    inflateEnd(&s);
    // Tested before the return code, so a stream that passed the cap reports cap + 1 even if it is
    // also damaged. In that case `out` holds only part of the data.
    if (total > cap) return static_cast<int64_t>(cap + 1);
    return rc == Z_STREAM_END ? static_cast<int64_t>(total) : -1;
}

// Where the compressed part of a zTXt / iTXt chunk begins, or 0 when the
// text is not compressed (or the chunk is malformed: libpng judges it).
size_t CompressedTextStart(const char* type, const std::vector<uint8_t>& d) {
    // Gives d.size() when no zero byte is left, and clamps a start beyond the end, so the offsets
    // below can be chained and tested once at the end.
    const auto nul = [&](size_t from) {
        const auto it = std::find(d.begin() + static_cast<std::ptrdiff_t>(std::min(from, d.size())),
                                  d.end(), uint8_t{0});
        return it == d.end() ? d.size() : static_cast<size_t>(it - d.begin());
    };
    const size_t key_end = nul(0);
    // Skips the zero after the keyword and the method byte: with the keyword "Title" key_end is 5
    // and the stream starts at 7.
    if (Is(type, "zTXt")) return key_end + 2 <= d.size() ? key_end + 2 : 0;
    if (!Is(type, "iTXt") || key_end + 3 > d.size() || d[key_end + 1] != 1) return 0;
    // After the keyword's zero come a compression flag, which has to be 1, and a method byte, then
    // two zero-terminated strings. "Title" with language "en" and an empty translated keyword
    // gives lang_end 10, translated_end 11 and a start of 12.
    const size_t lang_end = nul(key_end + 3);
    const size_t translated_end = nul(lang_end + 1);
    return translated_end + 1 <= d.size() ? translated_end + 1 : 0;
}

// Whole mebibytes are shortened, so 8388608 gives "8 MiB"; 1000000 stays "1000000 bytes".
std::string MiB(uint64_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string IccProfileProblem(const std::vector<uint8_t>& p, bool gray) {
    // 132 bytes are the 128-byte header and the tag count. This test must come first, as the fixed
    // offsets read below all lie inside that range.
    if (p.size() < 132) return "it is " + std::to_string(p.size()) + " bytes, too short";
    if (Be32(p.data()) != p.size())
        return "its header says " + std::to_string(Be32(p.data())) + " bytes and it holds " +
               std::to_string(p.size());
    if (std::memcmp(p.data() + 36, "acsp", 4) != 0) return "it has no ICC signature";
    if (Be32(p.data() + 64) >= 0xffff) return "its rendering intent is invalid";
    const uint8_t* space = p.data() + 16;
    if (std::memcmp(space, gray ? "GRAY" : "RGB ", 4) != 0)
        return std::string("it is not a ") + (gray ? "gray" : "RGB") + " profile";
    if (std::memcmp(p.data() + 20, "XYZ ", 4) != 0 && std::memcmp(p.data() + 20, "Lab ", 4) != 0)
        return "its connection space is invalid";
    const uint8_t* cls = p.data() + 12;
    if (std::memcmp(cls, "link", 4) == 0 || std::memcmp(cls, "abst", 4) == 0 ||
        std::memcmp(cls, "nmcl", 4) == 0)
        return "it is not an image profile";
    // Held in 64 bits so that the product below cannot wrap: 357913942 tags * 12 is 4294967304,
    // which in 32 bits would be 8 and pass.
    const uint64_t tags = Be32(p.data() + 128);
    if (132 + 12 * tags > p.size()) return "its tag table runs past its end";
    for (uint64_t i = 0; i < tags; ++i) {
        const uint8_t* t = p.data() + 132 + 12 * i;
        // An entry is a signature, an offset and a size of four bytes each. The sum is made in 64
        // bits, so a huge offset cannot wrap back into range.
        if (uint64_t{Be32(t + 4)} + Be32(t + 8) > p.size()) return "a tag lies outside it";
    }
    return std::string();
}

// The file must already be past the eight signature bytes. Next would otherwise take the first
// four, 0x89504e47, for a length above the maximum and turn filtering off.
PngChunkFilter::PngChunkFilter(FILE* f, const ReadLimits& limits, bool gray)
    : f_(f), budget_(limits.max_metadata_bytes), want_text_(limits.read_text), gray_(gray) {}

size_t PngChunkFilter::Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        // The buffer has to be drained first: for a streamed chunk it holds the length and type
        // that precede the data still in the file.
        if (pos_ < buffer_.size()) {
            const size_t k = std::min(n - done, buffer_.size() - pos_);
            std::memcpy(out + done, buffer_.data() + pos_, k);
            pos_ += k;
            done += k;
        } else if (passthrough_ > 0 || rest_as_is_) {
            const size_t k = rest_as_is_
                                 ? n - done
                                 : static_cast<size_t>(std::min<uint64_t>(n - done, passthrough_));
            const size_t got = std::fread(out + done, 1, k, f_);
            done += got;
            if (!rest_as_is_) passthrough_ -= got;
            // A short read is returned as it is, and the caller sees the truncation as fewer bytes
            // than it asked for.
            if (got < k) return done;
        } else if (!Next()) {
            return done;
        }
    }
    return done;
}

// Reads `length` bytes, growing `data` as they arrive; false when the file
// ends first (`data` then holds what there was).
bool PngChunkFilter::ReadPiece(uint64_t length, std::vector<uint8_t>* data) {
    data->clear();
    while (data->size() < length) {
        const size_t at = data->size();
        // Growing by at most 64 KiB at a time means a false length costs little more memory than
        // the file has data.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(length - at, 1 << 16));
        data->resize(at + k);
        const size_t got = std::fread(data->data() + at, 1, k, f_);
        if (got < k) {
            data->resize(at + got);
            return false;
        }
    }
    return true;
}

void PngChunkFilter::Skip(uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX) ||
        !SeekFile(f_, static_cast<int64_t>(length), SEEK_CUR))
        SeekFile(f_, 0, SEEK_END);  // past the end: libpng then finds the file truncated
}

// Prepares the next chunk to serve, leaving out what is not kept; false at
// the end of the file.
bool PngChunkFilter::Next() {
    for (;;) {
        buffer_.clear();
        pos_ = 0;
        uint8_t head[8];
        const size_t got = std::fread(head, 1, 8, f_);
        // Zero bytes here is the ordinary end and returns false; 1 to 7 bytes are a broken chunk
        // header and are still served.
        if (got < 8) {
            buffer_.assign(head, head + got);  // libpng reports the truncation
            rest_as_is_ = true;
            return got > 0;
        }
        const uint32_t length = Be32(head);
        char type[4];
        std::memcpy(type, head + 4, 4);
        buffer_.assign(head, head + 8);
        // Bit 5 of the first letter is the case bit: 'I' of IDAT is 0x49 and critical, 't' of tEXt
        // is 0x74 and is not.
        const bool critical = (type[0] & 0x20) == 0;
        if (length > 0x7fffffffu || critical || !(IsStored(type) || IsColour(type))) {
            // libpng judges these itself; the image data and the fixed-size
            // chunks hold no more than the file does.
            if (length > 0x7fffffffu) rest_as_is_ = true;
            // The extra 4 bytes are the chunk's CRC, which follows the data and is not part of its
            // length.
            passthrough_ = uint64_t{length} + 4;
            if (Is(type, "IDAT")) seen_image_data_ = true;
            if (Is(type, "IEND")) rest_as_is_ = true, passthrough_ = 0;
            return true;
        }
        const bool text = IsText(type);
        // Unwanted text is dropped without being counted, so Note does not mention it.
        if (text && !want_text_) {
            Skip(uint64_t{length} + 4);
            continue;
        }
        if (text && texts_ >= kMaxTextChunks) {
            ++over_count_;
            Skip(uint64_t{length} + 4);
            continue;
        }
        // The min keeps the subtraction from wrapping below zero. A chunk that fits the remaining
        // budget exactly is accepted.
        if (uint64_t{length} > budget_ - std::min(budget_, used_)) {
            ++over_limit_;
            Skip(uint64_t{length} + 4);
            continue;
        }
        std::vector<uint8_t> data;
        // What could be read is served behind the chunk header, so libpng meets the same truncated
        // chunk that the file has.
        if (!ReadPiece(uint64_t{length} + 4, &data)) {
            buffer_.insert(buffer_.end(), data.begin(), data.end());
            rest_as_is_ = true;
            return true;
        }
        uint8_t crc[4];
        std::memcpy(crc, data.data() + length, 4);
        data.resize(length);
        uint64_t cost = length;
        // Nothing is passed on in this branch; the values reach the caller only through
        // TakeColour.
        if (IsColour(type)) {
            if (!KeepColour(type, data)) ++over_limit_;
            continue;
        }
        // Only counts the inflated size, since libpng will expand the text itself. With a budget
        // of 1048576, nothing used and a chunk of 1000 bytes, the room is 1047576, and text that
        // inflates beyond it is left out.
        if (const size_t start = CompressedTextStart(type, data)) {
            const uint64_t room = budget_ - std::min(budget_, used_ + length);
            const int64_t inflated = Inflate(data.data() + start, data.size() - start, room,
                                             nullptr);
            if (inflated > static_cast<int64_t>(room)) {
                ++over_limit_;
                continue;
            }
            // A damaged stream gives -1 and is charged for its stored length alone; the chunk is
            // still passed on.
            if (inflated > 0) cost += static_cast<uint64_t>(inflated);
        }
        used_ += cost;
        if (text) ++texts_;
        // Header, data and CRC are put together again unchanged, so the checksum still matches for
        // libpng.
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        buffer_.insert(buffer_.end(), crc, crc + 4);
        return true;
    }
}

// Reads a colour chunk into colour_: the first of each kind before the image
// data, as libpng takes them. False when a profile is over the limit.
bool PngChunkFilter::KeepColour(const char* type, const std::vector<uint8_t>& d) {
    // A colour chunk after the first IDAT is ignored, and returning true keeps it from being
    // counted as over the limit.
    if (seen_image_data_) return true;
    if (Is(type, "gAMA")) {
        if (!has_gamma_ && d.size() == 4 && Be32(d.data()) > 0 && Be32(d.data()) <= 0x7fffffffu) {
            colour_.gamma = Be32(d.data());
            has_gamma_ = true;
        }
    } else if (Is(type, "sRGB")) {
        if (!has_srgb_ && d.size() == 1 && d[0] <= 3) {
            colour_.srgb_intent = d[0];
            has_srgb_ = true;
        }
    } else if (Is(type, "cHRM")) {
        if (!has_chrm_ && d.size() == 32) {
            bool ok = true;
            for (int i = 0; i < 8; ++i) ok = ok && Be32(d.data() + 4 * i) <= 0x7fffffffu;
            // All eight values are checked before any is stored, so a bad chunk leaves no partial
            // set and a later good one can still be taken.
            if (ok) {
                for (int i = 0; i < 8; ++i) colour_.chromaticities[i] = Be32(d.data() + 4 * i);
                colour_.has_chromaticities = has_chrm_ = true;
            }
        }
    } else if (Is(type, "iCCP") && !has_icc_) {
        has_icc_ = true;  // libpng, too, reads only the first
        const size_t key_end = static_cast<size_t>(std::find(d.begin(), d.end(), uint8_t{0}) -
                                                   d.begin());
        // The name must be 1 to 79 bytes long, followed by its zero and a method byte of 0.
        if (key_end == 0 || key_end > 79 || key_end + 2 > d.size() || d[key_end + 1] != 0) {
            bad_profile_ = "its iCCP chunk is malformed";
            return true;
        }
        const uint64_t room = budget_ - std::min(budget_, used_ + d.size());
        std::vector<uint8_t> profile;
        const int64_t n = Inflate(d.data() + key_end + 2, d.size() - key_end - 2, room, &profile);
        // has_icc_ is already set, so a profile over the limit is not replaced by a later one.
        if (n > static_cast<int64_t>(room)) return false;
        if (n < 0) {
            bad_profile_ = "its compressed data is damaged";
            return true;
        }
        const std::string problem = IccProfileProblem(profile, gray_);
        if (!problem.empty()) {
            bad_profile_ = problem;
            return true;
        }
        // Only a profile that is kept is charged, for both its compressed and its inflated size.
        used_ += d.size() + profile.size();
        colour_.icc_profile = std::move(profile);
        colour_.icc_name.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(key_end));
    }
    return true;
}

// Call it once reading has reached the image data; earlier, colour chunks may still be ahead.
// Fields with no accepted chunk are left as they were in `m`.
void PngChunkFilter::TakeColour(Metadata* m) const {
    if (has_gamma_) m->gamma = colour_.gamma;
    if (has_srgb_) m->srgb_intent = colour_.srgb_intent;
    if (has_chrm_) {
        m->has_chromaticities = true;
        std::copy(colour_.chromaticities, colour_.chromaticities + 8, m->chromaticities);
    }
    // An empty vector can mean "no profile", because IccProfileProblem refuses anything under 132
    // bytes.
    if (!colour_.icc_profile.empty()) {
        m->icc_profile = colour_.icc_profile;
        m->icc_name = colour_.icc_name;
    }
}

// Joins up to three parts with "; " and is empty when there is nothing to tell. Two dropped chunks
// under an 8 MiB budget read "2 metadata chunks left out: over the 8 MiB metadata limit".
std::string PngChunkFilter::Note() const {
    std::string note;
    auto add = [&](const std::string& s) {
        note += (note.empty() ? "" : "; ") + s;
    };
    if (over_limit_ > 0)
        add(std::to_string(over_limit_) + " metadata chunk" + (over_limit_ > 1 ? "s" : "") +
            " left out: over the " + MiB(budget_) + " metadata limit");
    if (over_count_ > 0)
        add(std::to_string(over_count_) + " text chunk" + (over_count_ > 1 ? "s" : "") +
            " left out: over " + std::to_string(kMaxTextChunks) + " text chunks");
    if (!bad_profile_.empty()) add("colour profile left out: " + bad_profile_);
    return note;
}

// Expects the stream at a chunk boundary and puts it back there afterwards. A stream that cannot
// seek gives 0, so 0 does not prove that there is no image data.
uint64_t PngImageDataBytes(FILE* f) {
    const int64_t start = TellFile(f);
    if (start < 0 || !SeekFile(f, 0, SEEK_END)) return 0;
    const int64_t end = TellFile(f);
    if (!SeekFile(f, start, SEEK_SET)) return 0;
    uint64_t total = 0;
    uint8_t head[8];
    while (std::fread(head, 1, 8, f) == 8) {
        const uint32_t length = Be32(head);
        const int64_t here = TellFile(f);
        if (length > 0x7fffffffu || here < 0) break;
        if (Is(reinterpret_cast<const char*>(head + 4), "IEND")) break;
        // Counts what the file really holds, not what the header claims: an IDAT of 1000000 bytes
        // with 400 left adds 400, and the walk then stops.
        const uint64_t present = end > here ? std::min<uint64_t>(length, uint64_t(end - here)) : 0;
        if (Is(reinterpret_cast<const char*>(head + 4), "IDAT")) total += present;
        if (present < length || !SeekFile(f, here + int64_t{length} + 4, SEEK_SET)) break;
    }
    SeekFile(f, start, SEEK_SET);
    return total;
}

}  // namespace velliq::io::detail

#endif  // VELLIQ_IMAGEIO_PNG
