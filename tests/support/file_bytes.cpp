// PNG and TIFF files made and taken apart byte by byte: see file_bytes.h.
#include "tests/support/file_bytes.h"

#include <algorithm>

#ifdef VELLIQ_IMAGEIO_PNG
#include <zlib.h>
#endif

namespace velliq::testio {
namespace {

// The shift runs from 24 down to 0, so the high byte goes first as PNG wants: 258 becomes 00 00 01
// 02.
[[maybe_unused]] void Be32(Bytes* out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out->push_back(uint8_t(v >> (8 * i)));
}
// Widening before the shift matters: a byte of 0x80 or more, promoted to int, would run into the
// sign bit when shifted by 24. Four bytes must be readable at p.
[[maybe_unused]] uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Appends the low `bytes` bytes of v, lowest first, and drops what lies above them. The entry
// builders below use it, so their values are little-endian whatever order the file will have.
void Le(Bytes* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
// Size of one element of a TIFF field type; a type not listed counts as single bytes. A rational
// counts as 8 here, but code that turns bytes round must treat it as two 4-byte numbers.
int TypeBytes(uint16_t type) {
    switch (type) {
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 1;
    }
}

}  // namespace

#ifdef VELLIQ_IMAGEIO_PNG
// `type` has to be four characters, because the length field counts the data alone and PngChunksOf
// steps over a fixed 12 bytes besides it. The CRC covers type and data but not the length, hence
// the separate `body`.
Bytes PngChunk(const std::string& type, const Bytes& data) {
    Bytes out;
    Be32(&out, uint32_t(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Be32(&out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
    return out;
}

// Nothing checks the header values against `rows` or `plte`, so a test can make a file that
// contradicts itself. `before` and `after` are copied as they stand and must already be whole
// chunks, as PngChunk gives them.
Bytes PngFile(uint32_t width, uint32_t height, int bit_depth, int color_type,
              const std::vector<Bytes>& rows, const Bytes& before, const Bytes& after,
              const Bytes& plte) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    Be32(&ihdr, width);
    Be32(&ihdr, height);
    // The three zeros choose deflate, the standard filter set and no interlacing.
    ihdr.insert(ihdr.end(), {uint8_t(bit_depth), uint8_t(color_type), 0, 0, 0});
    auto add = [&](const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
    };
    add(PngChunk("IHDR", ihdr));
    if (!plte.empty()) add(PngChunk("PLTE", plte));
    add(before);
    Bytes raw;
    for (const Bytes& r : rows) {
        // Filter type 0 leaves the row's bytes as given, so no row depends on the one above.
        raw.push_back(0);
        raw.insert(raw.end(), r.begin(), r.end());
    }
    // `size` goes in as the room available and comes back as the length written, so the buffer is
    // cut to it before it becomes chunk data.
    uLongf size = compressBound(uLong(raw.size()));
    Bytes z(size);
    compress(z.data(), &size, raw.data(), uLong(raw.size()));
    z.resize(size);
    add(PngChunk("IDAT", z));
    add(after);
    add(PngChunk("IEND", {}));
    return out;
}

// Starts past the 8-byte signature without checking it, and leaves the CRCs out. An IHDR with 13
// data bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
std::vector<std::pair<std::string, Bytes>> PngChunksOf(const Bytes& file) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = GetBe32(&file[at]);
        // A chunk that claims more than the file holds ends the walk; the chunks before it are
        // still returned.
        if (at + 12 + length > file.size()) break;
        out.emplace_back(std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8),
                         Bytes(file.begin() + long(at) + 8, file.begin() + long(at) + 8 + length));
        at += 12 + length;
    }
    return out;
}

#endif  // VELLIQ_IMAGEIO_PNG

// The count is in elements, not bytes: three values give count 3 and six bytes.
IfdEntry Shorts(uint16_t tag, const std::vector<uint16_t>& v) {
    IfdEntry e{tag, 3, uint32_t(v.size()), {}};
    for (uint16_t x : v) Le(&e.value, x, 2);
    return e;
}
IfdEntry Longs(uint16_t tag, const std::vector<uint32_t>& v) {
    IfdEntry e{tag, 4, uint32_t(v.size()), {}};
    for (uint32_t x : v) Le(&e.value, x, 4);
    return e;
}
// Each pair is one element of eight bytes, numerator first. Nothing is reduced, so 2/4 stays 2/4
// and a zero denominator is kept.
IfdEntry Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v) {
    IfdEntry e{tag, 5, uint32_t(v.size()), {}};
    for (const auto& [n, d] : v) {
        Le(&e.value, n, 4);
        Le(&e.value, d, 4);
    }
    return e;
}
// TIFF counts the closing NUL, so "ab" has count 3.
IfdEntry Ascii(uint16_t tag, const std::string& text) {
    IfdEntry e{tag, 2, uint32_t(text.size() + 1), Bytes(text.begin(), text.end())};
    e.value.push_back(0);
    return e;
}
IfdEntry Undefined(uint16_t tag, const Bytes& bytes) {
    return IfdEntry{tag, 7, uint32_t(bytes.size()), bytes};
}

// Works on entries from Rationals and from ParseTiff alike, since both hold little-endian values.
// Another type gives an empty list, and a tail shorter than eight bytes is ignored.
std::vector<std::pair<uint32_t, uint32_t>> RationalsOf(const IfdEntry& e) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto get = [&](size_t at) {
        return uint32_t(e.value[at]) | uint32_t(e.value[at + 1]) << 8 |
               uint32_t(e.value[at + 2]) << 16 | uint32_t(e.value[at + 3]) << 24;
    };
    if (e.type != 5) return out;
    for (size_t i = 0; i + 8 <= e.value.size(); i += 8) out.emplace_back(get(i), get(i + 4));
    return out;
}

// The file is laid out as header, strip, Exif directory, GPS directory, main directory. The main
// one comes last because it holds the offsets of all the others, and the header is then patched to
// point at it.
Bytes TiffFile(std::vector<IfdEntry> entries, const Bytes& strip, const std::vector<IfdEntry>& exif,
               const std::vector<IfdEntry>& gps, bool big_endian) {
    // The zero fill supplies the other half of the 42, giving 2A 00 or 00 2A, and reserves bytes 4
    // to 7 for the directory offset.
    Bytes out(8, 0);
    out[0] = out[1] = big_endian ? 'M' : 'I';
    out[big_endian ? 3 : 2] = 42;
    auto put = [&](Bytes* to, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            to->push_back(uint8_t(v >> (8 * (big_endian ? bytes - 1 - i : i))));
    };
    // Overwrites bytes that `put` or the zero fill has already reserved; it never lengthens `out`.
    auto patch = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out[at + size_t(i)] = uint8_t(v >> (8 * (big_endian ? bytes - 1 - i : i)));
    };
    // Writes a directory at the end; gives its offset.
    auto write_ifd = [&](std::vector<IfdEntry> list) {
        // TIFF wants tags in ascending order. The list is a copy, so the caller's order is
        // untouched; entries sharing a tag may come out either way round.
        std::sort(list.begin(), list.end(),
                  [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
        // TIFF directories begin at an even offset.
        if (out.size() & 1) out.push_back(0);
        const size_t at = out.size();
        put(&out, list.size(), 2);
        // Values too long for their entry, each with the position of its offset field. The
        // pointers hold because `list` no longer changes, and positions are used for `out` because
        // it still grows.
        std::vector<std::pair<size_t, const IfdEntry*>> later;
        for (const IfdEntry& e : list) {
            put(&out, e.tag, 2);
            put(&out, e.type, 2);
            put(&out, e.count, 4);
            // Values are given little-endian: turn each element round if needed.
            Bytes v = e.value;
            // Reversing a rational as eight bytes would swap numerator and denominator, so each
            // half is turned alone.
            const int unit = e.type == 5 || e.type == 10 ? 4 : TypeBytes(e.type);
            if (big_endian && unit > 1)
                for (size_t i = 0; i + size_t(unit) <= v.size(); i += size_t(unit))
                    std::reverse(v.begin() + long(i), v.begin() + long(i) + unit);
            // Up to four bytes sit in the entry itself, at its left end. Padding follows the
            // reversal, so a big-endian short of 5 becomes 00 05 00 00.
            if (v.size() <= 4) {
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                later.emplace_back(out.size(), &e);
                put(&out, 0, 4);
            }
        }
        // A next-directory offset of zero ends the chain. The long values must come after it,
        // since entries and this field are contiguous.
        put(&out, 0, 4);
        for (const auto& [field, e] : later) {
            if (out.size() & 1) out.push_back(0);
            patch(field, out.size(), 4);
            Bytes v = e->value;
            const int unit = e->type == 5 || e->type == 10 ? 4 : TypeBytes(e->type);
            if (big_endian && unit > 1)
                for (size_t i = 0; i + size_t(unit) <= v.size(); i += size_t(unit))
                    std::reverse(v.begin() + long(i), v.begin() + long(i) + unit);
            out.insert(out.end(), v.begin(), v.end());
        }
        return at;
    };
    const size_t strip_at = out.size();
    for (uint8_t b : strip) out.push_back(b);
    entries.push_back(Longs(273, {uint32_t(strip_at)}));
    entries.push_back(Longs(279, {uint32_t(strip.size())}));
    if (!exif.empty()) entries.push_back(Longs(34665, {uint32_t(write_ifd(exif))}));
    if (!gps.empty()) entries.push_back(Longs(34853, {uint32_t(write_ifd(gps))}));
    patch(4, write_ifd(entries), 4);
    return out;
}

// False means too short a file, no 42, or a directory or value reaching past the end; `out` may
// then be partly filled.
bool ParseTiff(const Bytes& file, ParsedTiff* out) {
    if (file.size() < 8) return false;
    const bool little = file[0] == 'I';
    auto get = [&](size_t at, int bytes) -> uint64_t {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint64_t(file[at + size_t(little ? i : bytes - 1 - i)]) << (8 * i);
        return v;
    };
    // The maps are keyed by tag, so a repeated tag keeps its last entry. The next-directory offset
    // is not read.
    auto read_ifd = [&](uint64_t at, std::map<uint16_t, IfdEntry>* to) {
        if (at + 2 > file.size()) return false;
        const uint64_t n = get(at, 2);
        if (at + 2 + n * 12 > file.size()) return false;
        for (uint64_t i = 0; i < n; ++i) {
            const size_t e = size_t(at + 2 + i * 12);
            IfdEntry entry{
                uint16_t(get(e, 2)), uint16_t(get(e + 2, 2)), uint32_t(get(e + 4, 4)), {}};
            const int unit = TypeBytes(entry.type);
            // The product is taken in 64 bits, so a huge count cannot wrap and slip past the
            // bounds check below.
            const uint64_t bytes = uint64_t(entry.count) * uint64_t(unit);
            // Two shorts make 4 bytes and are read in place; three make 6, so the field is an
            // offset.
            const uint64_t value_at = bytes <= 4 ? e + 8 : get(e + 8, 4);
            if (value_at + bytes > file.size()) return false;
            // Big-endian elements are turned round here, so parsed values compare directly with
            // those of the builders.
            const int swap = entry.type == 5 || entry.type == 10 ? 4 : unit;
            for (uint64_t k = 0; k < bytes; k += uint64_t(swap))
                for (int b = 0; b < swap; ++b)
                    entry.value.push_back(
                        file[size_t(value_at + k) + size_t(little ? b : swap - 1 - b)]);
            (*to)[entry.tag] = entry;
        }
        return true;
    };
    if (get(2, 2) != 42 || !read_ifd(get(4, 4), &out->main)) return false;
    // Without a pointer tag the matching map is left alone, and parsing still succeeds.
    for (const auto& [tag, to] : {std::make_pair(uint16_t(34665), &out->exif),
                                  std::make_pair(uint16_t(34853), &out->gps)}) {
        auto it = out->main.find(tag);
        if (it == out->main.end()) continue;
        const IfdEntry& e = it->second;
        const uint64_t at = uint64_t(e.value[0]) | uint64_t(e.value[1]) << 8 |
                            uint64_t(e.value[2]) << 16 | uint64_t(e.value[3]) << 24;
        if (!read_ifd(at, to)) return false;
    }
    return true;
}

}  // namespace velliq::testio
