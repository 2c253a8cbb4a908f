// TIFF directory entries read and written byte by byte: see tiff_raw.h.
#include "imageio/tiff_raw.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io_internal.h"

namespace velliq::io::detail {
namespace {

constexpr uint16_t kXResolution = 282, kYResolution = 283, kXPosition = 286, kYPosition = 287;
constexpr uint16_t kWhitePoint = 318, kPrimaries = 319;
constexpr uint16_t kExifIfd = 34665, kGpsIfd = 34853, kInteroperabilityIfd = 40965;
constexpr uint16_t kRational = 5;
// Bounds on what a sub-directory may bring along.
constexpr uint64_t kMaxEntries = 4096;
constexpr uint64_t kMaxIfdBytes = 16u << 20;

// A view of an open TIFF: the stream, which it does not own, with the byte order, the layout
// (classic or BigTIFF) and the length that OpenRaw found. Reads and writes move the stream's
// position.
struct RawFile {
    FILE* f = nullptr;
    bool little = true;
    bool big = false;
    uint64_t size = 0;

    // Comparing `n` with `size - at` instead of adding keeps an offset near 2^64 from wrapping
    // round into the file. Seeking before the transfer also gives C what it asks for between
    // writing and reading one stream.
    bool Read(uint64_t at, void* out, size_t n) const {
        return at <= size && n <= size - at && SeekFile(f, static_cast<int64_t>(at), SEEK_SET) &&
               std::fread(out, 1, n, f) == n;
    }
    bool Write(uint64_t at, const void* data, size_t n) const {
        return SeekFile(f, static_cast<int64_t>(at), SEEK_SET) && std::fwrite(data, 1, n, f) == n;
    }
    // The bytes 01 02 give 0x0201 in a little-endian file and 0x0102 in a big-endian one, whatever
    // the machine's own order.
    uint64_t Get(const unsigned char* p, int bytes) const {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{p[little ? i : bytes - 1 - i]} << (8 * i);
        return v;
    }
    void Put(unsigned char* p, uint64_t v, int bytes) const {
        for (int i = 0; i < bytes; ++i)
            p[little ? i : bytes - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
    int CountBytes() const { return big ? 8 : 2; }
    int EntryBytes() const { return big ? 20 : 12; }
    int InlineBytes() const { return big ? 8 : 4; }
};

bool OpenRaw(FILE* f, RawFile* r, uint64_t* first_ifd) {
    r->f = f;
    if (!SeekFile(f, 0, SEEK_END)) return false;
    const int64_t end = TellFile(f);
    if (end < 0) return false;
    r->size = static_cast<uint64_t>(end);
    unsigned char head[16];
    if (!r->Read(0, head, 8)) return false;
    r->little = head[0] == 'I';
    const uint64_t version = r->Get(head + 2, 2);
    r->big = version == 43;
    // Eight bytes are enough to tell the two layouts apart; BigTIFF's header goes on to 16, with
    // the first directory's offset in bytes 8 to 15 instead of 4 to 7.
    if (r->big && !r->Read(0, head, 16)) return false;
    *first_ifd = r->big ? r->Get(head + 8, 8) : r->Get(head + 4, 4);
    return version == 42 || version == 43;
}

// Bytes of one value of a TIFF type (rationals count as two 4-byte halves
// when swapped), 0 for a type unknown here.
int ElementBytes(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10: return 8;
        case 12:
        case 16:
        case 17:
        case 18: return 8;
        default: return 0;
    }
}
// The unit a value's bytes are swapped in.
int SwapBytes(uint16_t type) { return type == 5 || type == 10 ? 4 : ElementBytes(type); }

// Reorders `bytes` between the file's byte order and little-endian.
void Swap(std::vector<uint8_t>* bytes, uint16_t type, bool file_little) {
    // The same call serves both directions, since reversing twice restores the bytes. In a
    // big-endian file the rational 72/1, 00 00 00 48 00 00 00 01, turns into 48 00 00 00 01 00 00
    // 00: the halves are reversed apart and keep their order.
    const int unit = SwapBytes(type);
    if (file_little || unit <= 1) return;
    for (size_t i = 0; i + size_t(unit) <= bytes->size(); i += size_t(unit))
        std::reverse(bytes->begin() + static_cast<std::ptrdiff_t>(i),
                     bytes->begin() + static_cast<std::ptrdiff_t>(i) + unit);
}

struct Entry {
    uint16_t tag, type;
    uint64_t count;
    uint64_t entry_at;  // where the entry lies in the file
    uint64_t value_at;  // where its value lies (inline or out of line)
};

// The entries of the directory at `offset`; false when it is not inside the
// file.
bool ReadEntries(const RawFile& r, uint64_t offset, std::vector<Entry>* out, uint64_t* next) {
    unsigned char buf[20];
    if (!r.Read(offset, buf, size_t(r.CountBytes()))) return false;
    const uint64_t n = r.Get(buf, r.CountBytes());
    // Stops a damaged count from driving a long loop and a large vector.
    if (n > kMaxEntries) return false;
    out->clear();
    uint64_t at = offset + uint64_t(r.CountBytes());
    for (uint64_t i = 0; i < n; ++i, at += uint64_t(r.EntryBytes())) {
        if (!r.Read(at, buf, size_t(r.EntryBytes()))) return false;
        Entry e;
        e.tag = static_cast<uint16_t>(r.Get(buf, 2));
        e.type = static_cast<uint16_t>(r.Get(buf + 2, 2));
        e.count = r.Get(buf + 4, r.big ? 8 : 4);
        e.entry_at = at;
        // A count no file can hold is kept from overflowing; its value is then
        // out of line, and refused by every reader below.
        const uint64_t bytes = e.count > (uint64_t{1} << 40)
                                   ? ~uint64_t{0}
                                   : e.count * uint64_t(ElementBytes(e.type));
        // In a classic file two 2-byte values fit the 4-byte field, so value_at points into the
        // entry, at `at` + 8; a rational needs 8 bytes, so the field holds an offset. In BigTIFF
        // the field starts at 12 and a rational fits inline.
        e.value_at = bytes <= uint64_t(r.InlineBytes())
                         ? at + (r.big ? 12 : 8)
                         : r.Get(buf + (r.big ? 12 : 8), r.InlineBytes());
        out->push_back(e);
    }
    // The link to the next directory follows the last entry, and 0 ends the chain. Sub-directories
    // are read without it.
    if (next != nullptr) {
        if (!r.Read(at, buf, size_t(r.InlineBytes()))) return false;
        *next = r.Get(buf, r.InlineBytes());
    }
    return true;
}

// Takes the first entry with the tag and wants exactly `count` rationals, at most 6 because of the
// 48-byte buffer. A zero denominator makes the result false, and `out` may then be partly filled,
// so callers must go by the return value.
bool ReadRationals(const RawFile& r, const std::vector<Entry>& entries, uint16_t tag,
                   Metadata::Rational* out, uint64_t count) {
    for (const Entry& e : entries) {
        if (e.tag != tag) continue;
        if (e.type != kRational || e.count != count) return false;
        unsigned char buf[48];
        if (!r.Read(e.value_at, buf, size_t(count * 8))) return false;
        for (uint64_t i = 0; i < count; ++i) {
            out[i].num = static_cast<uint32_t>(r.Get(buf + 8 * i, 4));
            out[i].den = static_cast<uint32_t>(r.Get(buf + 8 * i + 4, 4));
            if (out[i].den == 0) return false;
        }
        return true;
    }
    return false;
}

void ReadSubIfd(const RawFile& r, uint64_t offset, const char* name,
                std::vector<Metadata::TiffEntry>* out, std::vector<std::string>* notes) {
    std::vector<Entry> entries;
    if (offset == 0) return;
    if (!ReadEntries(r, offset, &entries, nullptr)) {
        notes->push_back(std::string("the ") + name + " IFD could not be read and was dropped");
        return;
    }
    uint64_t total = 0;
    std::vector<std::string> dropped;
    for (const Entry& e : entries) {
        const int unit = ElementBytes(e.type);
        // Such a value is an offset into this file and would mean nothing once copied to another.
        if (e.tag == kInteroperabilityIfd || e.type == 13 || e.type == 18) {
            dropped.push_back(std::to_string(e.tag) + " (a nested IFD)");
            continue;
        }
        // The product may wrap for a huge count, but then the test of the count itself refuses the
        // entry. `total` grows by accepted sizes alone, so it never passes kMaxIfdBytes and the
        // subtraction cannot go below zero.
        const uint64_t bytes = e.count * uint64_t(unit);
        if (unit == 0 || e.count > kMaxIfdBytes || bytes > kMaxIfdBytes - total) {
            dropped.push_back(std::to_string(e.tag));
            continue;
        }
        Metadata::TiffEntry t;
        t.tag = e.tag;
        t.type = e.type;
        t.count = static_cast<uint32_t>(e.count);
        t.value.resize(size_t(bytes));
        if (!r.Read(e.value_at, t.value.data(), t.value.size())) {
            dropped.push_back(std::to_string(e.tag) + " (its value lies outside the file)");
            continue;
        }
        // Metadata keeps these values in little-endian order whatever the file used; AppendIfd
        // swaps them again for the file it writes.
        Swap(&t.value, t.type, r.little);
        total += bytes;
        out->push_back(std::move(t));
    }
    if (!dropped.empty()) {
        std::string list;
        for (const std::string& d : dropped) list += (list.empty() ? "" : ", ") + d;
        notes->push_back(std::string("tags of the ") + name +
                         " IFD that cannot be copied were dropped: " + list);
    }
}

// Appends a directory of `entries` at the end of the file; its offset in
// `*offset`, or 0 when the file cannot address it.
bool AppendIfd(RawFile* r, const std::vector<Metadata::TiffEntry>& in, uint64_t* offset) {
    std::vector<const Metadata::TiffEntry*> entries;
    // The 8-byte integer and offset types are unknown to classic TIFF, so they are left out there.
    for (const auto& e : in)
        if (r->big || (e.type != 16 && e.type != 17 && e.type != 18)) entries.push_back(&e);
    // TIFF wants a directory's entries in ascending order of tag; entries with the same tag keep
    // the order they came in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->tag < b->tag; });
    // A directory has to begin at an even offset: with 101 bytes in the file it starts at 102.
    uint64_t start = r->size + (r->size & 1);
    const uint64_t table = uint64_t(r->CountBytes()) + entries.size() * uint64_t(r->EntryBytes()) +
                           uint64_t(r->InlineBytes());
    // Three entries of a classic file take 2 + 3 * 12 + 4 = 42 bytes. The zeros matter: the last
    // field, left as it is, ends the chain of directories, and inline values shorter than their
    // field are padded.
    std::vector<unsigned char> out(size_t(table), 0);
    r->Put(out.data(), entries.size(), r->CountBytes());
    size_t at = size_t(r->CountBytes());
    for (const auto* e : entries) {
        std::vector<uint8_t> value = e->value;
        Swap(&value, e->type, r->little);
        r->Put(out.data() + at, e->tag, 2);
        r->Put(out.data() + at + 2, e->type, 2);
        r->Put(out.data() + at + 4, e->count, r->big ? 4 * 2 : 4);
        unsigned char* field = out.data() + at + (r->big ? 12 : 8);
        if (value.size() <= size_t(r->InlineBytes())) {
            std::memcpy(field, value.data(), value.size());
        } else {
            if (out.size() & 1) out.push_back(0);  // values start on a word boundary
            r->Put(field, start + out.size(), r->InlineBytes());
            out.insert(out.end(), value.begin(), value.end());
        }
        at += size_t(r->EntryBytes());
    }
    // Classic offsets have 32 bits. The test comes before the first write, so a refused directory
    // leaves the file as it was.
    if (!r->big && start + out.size() > 0xFFFFFFFFull) return false;
    if (start > r->size) {
        const unsigned char pad = 0;
        if (!r->Write(r->size, &pad, 1)) return false;
    }
    if (!r->Write(start, out.data(), out.size())) return false;
    // Needed by the next call: the GPS directory is placed behind the Exif one by this size.
    r->size = start + out.size();
    *offset = start;
    return true;
}

// Overwrites the rationals in place and at the same length, so no offset in the file changes. A
// tag that is absent, or has another type or count, counts as success; false means a failed write.
bool PatchRationals(const RawFile& r, const std::vector<Entry>& entries, uint16_t tag,
                    const Metadata::Rational* values, uint64_t count) {
    for (const Entry& e : entries) {
        if (e.tag != tag) continue;
        if (e.type != kRational || e.count != count) return true;  // not ours to change
        unsigned char buf[48];
        for (uint64_t i = 0; i < count; ++i) {
            r.Put(buf + 8 * i, values[i].num, 4);
            r.Put(buf + 8 * i + 4, values[i].den, 4);
        }
        return r.Write(e.value_at, buf, size_t(count * 8));
    }
    return true;
}

// Unlike PatchRationals, an absent tag is a failure here: nothing would point at the directory
// just appended. The page must therefore have been written with the tag already in it.
bool PatchOffset(const RawFile& r, const std::vector<Entry>& entries, uint16_t tag,
                 uint64_t value) {
    for (const Entry& e : entries) {
        if (e.tag != tag) continue;
        unsigned char buf[8];
        const int bytes = e.type == 16 || e.type == 18 ? 8 : 4;
        r.Put(buf, value, bytes);
        return r.Write(e.value_at, buf, size_t(bytes));
    }
    return false;
}

double Value(const Metadata::Rational& q) { return q.den ? double(q.num) / q.den : 0; }

}  // namespace

// Rereads the main directory for the exact rationals and the list of tags, then follows the two
// offsets. An unreadable header ends it with nothing changed; an unreadable main directory still
// lets the Exif and GPS directories be read.
void ReadRawTiffMetadata(FILE* f, uint64_t dir_offset, uint64_t exif_offset, uint64_t gps_offset,
                         Metadata* m, std::vector<std::string>* notes,
                         std::vector<uint16_t>* tags) {
    RawFile r;
    uint64_t first = 0;
    if (!OpenRaw(f, &r, &first)) return;
    std::vector<Entry> entries;
    if (ReadEntries(r, dir_offset, &entries, nullptr)) {
        for (const Entry& e : entries) tags->push_back(e.tag);
        Metadata::Rational q[6];
        if (ReadRationals(r, entries, kXResolution, q, 1)) m->x_resolution_exact = q[0];
        if (ReadRationals(r, entries, kYResolution, q, 1)) m->y_resolution_exact = q[0];
        if (ReadRationals(r, entries, kXPosition, q, 1)) m->position[0] = q[0];
        if (ReadRationals(r, entries, kYPosition, q, 1)) m->position[1] = q[0];
        // A position needs both coordinates, so when one is missing or unusable the other is
        // cleared too.
        if (m->position[0].den == 0 || m->position[1].den == 0)
            m->position[0] = m->position[1] = {};
        if (ReadRationals(r, entries, kWhitePoint, m->white_point, 2)) m->has_white_point = true;
        if (ReadRationals(r, entries, kPrimaries, m->primaries, 6)) m->has_primaries = true;
    }
    ReadSubIfd(r, exif_offset, "Exif", &m->exif_ifd, notes);
    ReadSubIfd(r, gps_offset, "GPS", &m->gps_ifd, notes);
}

bool NeedsRawTiffMetadata(const Metadata& m) {
    return m.x_resolution_exact.den != 0 || m.y_resolution_exact.den != 0 ||
           m.position[0].den != 0 || m.has_white_point || m.has_primaries || !m.exif_ifd.empty() ||
           !m.gps_ifd.empty();
}

// Walks the chain of directories along with `pages`, pages[i] going with the i-th directory; a
// null page is passed over. Rationals are patched where they stand, and Exif and GPS directories
// are appended at the end, which moves nothing already in the file, so `next` stays valid.
std::string FinishRawTiffMetadata(FILE* f, const std::vector<const Metadata*>& pages) {
    bool any = false;
    for (const Metadata* m : pages) any = any || (m != nullptr && NeedsRawTiffMetadata(*m));
    if (!any) return std::string();
    if (std::fflush(f) != 0) return "write failed: " + ErrnoText(errno);
    RawFile r;
    uint64_t dir = 0;
    if (!OpenRaw(f, &r, &dir)) return "cannot read the TIFF back to finish its metadata";
    // Cleared so that, on failure, a value other than 0 points to a failed write and 0 to a
    // missing tag.
    errno = 0;
    for (size_t i = 0; i < pages.size() && dir != 0; ++i) {
        std::vector<Entry> entries;
        uint64_t next = 0;
        if (!ReadEntries(r, dir, &entries, &next)) return "cannot read the TIFF's directory back";
        if (pages[i] != nullptr) {
            const Metadata& m = *pages[i];
            // The resolution libtiff was given came from these rationals: write
            // them as they were, unless the value has been changed since.
            const auto same = [](double v, const Metadata::Rational& q) {
                // Compared as floats, so that the rounding of a quotient such as 1/3 does not
                // count as a change. With 300/1 and a resolution still 300 the exact pair is
                // written; after a change to 150 libtiff's own value stays.
                return q.den != 0 && static_cast<float>(v) == static_cast<float>(Value(q));
            };
            bool ok = true;
            if (same(m.x_resolution, m.x_resolution_exact) &&
                same(m.y_resolution, m.y_resolution_exact))
                ok = PatchRationals(r, entries, kXResolution, &m.x_resolution_exact, 1) &&
                     PatchRationals(r, entries, kYResolution, &m.y_resolution_exact, 1);
            if (ok && m.position[0].den != 0)
                ok = PatchRationals(r, entries, kXPosition, &m.position[0], 1) &&
                     PatchRationals(r, entries, kYPosition, &m.position[1], 1);
            if (ok && m.has_white_point)
                ok = PatchRationals(r, entries, kWhitePoint, m.white_point, 2);
            if (ok && m.has_primaries) ok = PatchRationals(r, entries, kPrimaries, m.primaries, 6);
            for (const auto& [tag, ifd] :
                 {std::make_pair(kExifIfd, &m.exif_ifd), std::make_pair(kGpsIfd, &m.gps_ifd)}) {
                if (!ok || ifd->empty()) continue;
                uint64_t at = 0;
                // Appended first, linked second: should the append fail, the page does not point
                // at a half-written directory.
                ok = AppendIfd(&r, *ifd, &at) && PatchOffset(r, entries, tag, at);
            }
            if (!ok)
                return "cannot finish the TIFF's metadata" +
                       (errno != 0 ? ": write failed: " + ErrnoText(errno)
                                   : std::string(" (a tag libtiff wrote is missing)"));
        }
        dir = next;
    }
    if (std::fflush(f) != 0) return "write failed: " + ErrnoText(errno);
    return std::string();
}

}  // namespace velliq::io::detail

namespace velliq::io {

bool ExifBlockToTiffIfds(Metadata* m, std::vector<std::string>* notes) {
    using namespace detail;
    if (m->exif.empty() || !m->exif_ifd.empty() || !m->gps_ifd.empty()) return false;
    // The block is a little TIFF file of its own: read through the same raw
    // reader, from a scratch file (every platform has tmpfile).
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), &std::fclose);
    // Offsets inside the block count from its first byte, so it is written at position 0 of the
    // scratch file, where RawFile can follow them unchanged. The flush separates writing from
    // reading back.
    if (!f || std::fwrite(m->exif.data(), 1, m->exif.size(), f.get()) != m->exif.size() ||
        std::fflush(f.get()) != 0) {
        notes->push_back("the EXIF block could not be read and was not copied into the TIFF");
        return false;
    }
    RawFile r;
    uint64_t first = 0;
    std::vector<Entry> entries;
    if (!OpenRaw(f.get(), &r, &first) || !ReadEntries(r, first, &entries, nullptr)) {
        notes->push_back("the EXIF block is not a readable TIFF structure and was not copied");
        return false;
    }
    uint64_t exif = 0, gps = 0;
    size_t others = 0;
    for (const Entry& e : entries) {
        const bool pointer = (e.tag == kExifIfd || e.tag == kGpsIfd) && e.count == 1 &&
                             (e.type == 4 || e.type == 13);
        if (!pointer) {
            ++others;
            continue;
        }
        unsigned char buf[4];
        // If the read fails the offset stays 0, which ReadSubIfd takes as no directory.
        if (r.Read(e.value_at, buf, 4)) (e.tag == kExifIfd ? exif : gps) = r.Get(buf, 4);
    }
    ReadSubIfd(r, exif, "Exif", &m->exif_ifd, notes);
    ReadSubIfd(r, gps, "GPS", &m->gps_ifd, notes);
    if (others > 0)
        notes->push_back("of the EXIF block, the Exif and GPS IFDs are kept in the TIFF; its " +
                         std::to_string(others) +
                         " main entries (camera make, model and the like) are not");
    return !m->exif_ifd.empty() || !m->gps_ifd.empty();
}

}  // namespace velliq::io
