/*
 * Reads the registration data embedded in an effect module without running the module, and turns
 * it into a text listing. DescribeModule is the whole path: ReadModuleRegistration copies the raw
 * property list out of the file (a Windows resource, or an ELF section through ReadElfSection),
 * ParsePropertyList cuts it into properties, SummarizeEffect picks the required ones, and
 * DescribeRegistration prints them. On Windows the version resource is read as well. These stages
 * return an empty string on success and otherwise a message, so each runs only if the one before
 * it succeeded.
 */
#include "vxhost/registration.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vxhost {

namespace {

// Format (2 bytes), list version (4) and property count (4), packed without alignment, so the
// count starts at offset 6.
constexpr size_t kHeaderBytes = 10;
constexpr size_t kPropertyHeadBytes = 16;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 does not
// fit a signed int. Reading byte by byte also works at unaligned addresses, which the 10-byte
// header produces.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// True when [offset, offset + length) lies inside [0, total), without overflow.
bool Fits(uint64_t offset, uint64_t length, uint64_t total) {
    // The sum offset + length is never formed, because it could wrap. With offset 8, length 2^64 -
    // 1 and total 16 it would wrap to 7 and seem to fit; here the length is compared with 16 - 8 =
    // 8 and refused.
    return offset <= total && length <= total - offset;
}

// C++ on mingw-w64 formats with its own C99 printf (which knows %zu), not
// the system's, so GCC checks the format as GNU printf on every platform;
// clang knows no gnu_printf, and its printf is the C99 one.
#if defined(__clang__)
#define VXHOST_PRINTF_FORMAT printf
#else
#define VXHOST_PRINTF_FORMAT gnu_printf
#endif
std::string Format(const char* format, ...) __attribute__((format(VXHOST_PRINTF_FORMAT, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ' ';
        text += Format("%02x", bytes[i]);
    }
    return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One byte n, then n characters; the rest of the data must be zero.
bool LengthPrefixedText(const Property& p, std::string* text) {
    // This also keeps size() - 1 below from wrapping. Data 3, 'a', 'b', 'c', 0, 0 gives "abc";
    // with a first byte of 6 it is refused, since only 5 bytes follow.
    if (p.data.empty()) return false;
    const size_t n = p.data[0];
    if (n > p.data.size() - 1) return false;
    text->assign(reinterpret_cast<const char*>(p.data.data()) + 1, n);
    for (size_t i = 1 + n; i < p.data.size(); ++i)
        if (p.data[i] != 0) return false;
    return true;
}

// Characters up to a zero byte inside the data; the rest must be zero.
bool TerminatedText(const Property& p, std::string* text) {
    // Data without a zero byte, empty data included, is refused. A single zero byte gives an empty
    // text and true, so SummarizeEffect tests for an empty name itself.
    const auto zero = std::find(p.data.begin(), p.data.end(), uint8_t{0});
    if (zero == p.data.end()) return false;
    text->assign(p.data.begin(), zero);
    for (auto it = zero; it != p.data.end(); ++it)
        if (*it != 0) return false;
    return true;
}

void SplitKeyText(const std::string& text, std::string* key, std::string* value) {
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". Text without '=' is all
    // value, with an empty key.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        key->clear();
        *value = text;
    } else {
        *key = text.substr(0, eq);
        *value = text.substr(eq + 1);
    }
}

std::string OutFlagsText(uint32_t flags) {
    std::string text = Format("0x%08x", flags);
    std::string names;
    // Each named bit is removed from rest, so what remains is printed as a number and no set bit
    // is lost. 0x02000004 gives "0x02000004 (deep color aware, other bits 0x4)"; zero gives the
    // number alone.
    uint32_t rest = flags;
    if (flags & 0x2000000u) {
        names += "deep color aware";
        rest &= ~0x2000000u;
    }
    if (flags & 0x100u) {
        names += names.empty() ? "" : ", ";
        names += "display error message";
        rest &= ~0x100u;
    }
    if (rest != 0) {
        names += names.empty() ? "" : ", ";
        names += Format("other bits 0x%x", rest);
    }
    if (!names.empty()) text += " (" + names + ")";
    return text;
}

std::string VersionText(const uint16_t v[4]) {
    return Format("%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
}

}  // namespace

// The first character lands in the highest byte, so "kind" becomes 0x6B696E64. Four characters are
// read, so code must hold at least that many. The casts through unsigned char keep a character
// above 0x7F from being sign-extended over the others.
uint32_t FourCharCode(const char* code) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

std::string FourCharText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        // Bytes outside printable ASCII become '?', which keeps control characters out of messages
        // but lets different codes give the same text. Find therefore compares the number.
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// When a key occurs twice the first one wins. The pointer is into the properties vector, so it
// holds only while that vector is unchanged.
const Property* PropertyList::Find(uint32_t key) const {
    for (const Property& p : properties)
        if (p.key == key) return &p;
    return nullptr;
}

std::string ParsePropertyList(const uint8_t* bytes, size_t size, PropertyList* list) {
    *list = PropertyList{};
    if (size < kHeaderBytes)
        return Format("property list is truncated: %zu bytes, its header alone needs %zu", size,
                      kHeaderBytes);
    list->format = Le16(bytes);
    list->list_version = Le32(bytes + 2);
    const uint32_t count = Le32(bytes + 6);
    if (list->format != 1)
        return Format("property list has format %u, not 1: not a property list", list->format);

    size_t at = kHeaderBytes;
    // A huge count cannot keep this loop running: each pass uses at least 16 bytes or returns, and
    // no memory is reserved from count.
    for (uint32_t i = 0; i < count; ++i) {
        // Each advance of at is checked against size first, so this subtraction cannot wrap.
        const size_t left = size - at;
        if (left == 0)
            return Format("property list declares %u properties but ends after %u", count, i);
        if (left < kPropertyHeadBytes)
            return Format(
                "property list is truncated: property %u starts at offset %zu with only "
                "%zu bytes left, its head needs %zu",
                i + 1, at, left, kPropertyHeadBytes);
        Property p;
        p.vendor = Le32(bytes + at);
        p.key = Le32(bytes + at + 4);
        p.id = Le32(bytes + at + 8);
        const uint32_t length = Le32(bytes + at + 12);
        const std::string key = FourCharText(p.key);
        at += kPropertyHeadBytes;
        if (!Fits(at, length, size))
            return Format(
                "property %u ('%s') has length %u, which runs past the end of the list "
                "(%zu bytes left)",
                i + 1, key.c_str(), length, size - at);
        p.data.assign(bytes + at, bytes + at + length);
        at += length;
        // The data is padded to a multiple of four, and length does not include the padding.
        // Length 5 gives (4 - 1) % 4 = 3; length 8 gives 4 % 4 = 0, which is why the outer
        // remainder is needed.
        const size_t padding = (4 - length % 4) % 4;
        if (!Fits(at, padding, size))
            return Format("property %u ('%s') is truncated: the list ends inside its padding",
                          i + 1, key.c_str());
        for (size_t k = 0; k < padding; ++k)
            if (bytes[at + k] != 0)
                return Format("property %u ('%s') has non-zero padding after its %u bytes", i + 1,
                              key.c_str(), length);
        at += padding;
        list->properties.push_back(std::move(p));
    }
    // Count and size must agree both ways: missing bytes fail in the loop, extra ones here. A bare
    // 10-byte header with count 0 passes.
    if (at != size)
        return Format("property list declares %u properties but holds %zu more bytes after them",
                      count, size - at);
    return "";
}

std::string SummarizeEffect(const PropertyList& list, EffectSummary* s) {
    *s = EffectSummary{};
    // Finds a required property; word and text build on it and also check the form of the data
    // before they use it.
    auto need = [&](const char* key, const Property** p) -> std::string {
        *p = list.Find(FourCharCode(key));
        return *p == nullptr ? Format("property list has no '%s' property", key) : "";
    };
    auto word = [&](const char* key, uint32_t* value) -> std::string {
        const Property* p;
        std::string error = need(key, &p);
        if (!error.empty()) return error;
        if (p->data.size() != 4)
            return Format("property '%s' has length %zu, not 4", key, p->data.size());
        *value = Le32(p->data.data());
        return "";
    };
    auto text = [&](const char* key, std::string* value) -> std::string {
        const Property* p;
        std::string error = need(key, &p);
        if (!error.empty()) return error;
        if (!LengthPrefixedText(*p, value))
            return Format("property '%s' is not a length-prefixed text that fits its length", key);
        return "";
    };

    std::string error, name_text, category_text;
    // The checks stop at the first problem, so *s may be partly filled when an error is returned.
    if (!(error = word("kind", &s->kind)).empty()) return error;
    if (!(error = text("name", &name_text)).empty()) return error;
    if (!(error = text("catg", &category_text)).empty()) return error;
    if (!(error = text("eMNA", &s->match_name)).empty()) return error;
    const Property* entry;
    if (!(error = need("8664", &entry)).empty()) return error;
    if (!TerminatedText(*entry, &s->entry_point) || s->entry_point.empty())
        return "property '8664' is not a zero-terminated entry point name";
    if (!(error = word("eVER", &s->version_word)).empty()) return error;
    if (!(error = word("eGLO", &s->out_flags)).empty()) return error;

    SplitKeyText(name_text, &s->name_key, &s->name);
    SplitKeyText(category_text, &s->category_key, &s->category);
    // The major version is the bits from 19 up, the minor the four bits from 15 up. 0x00090000
    // gives 0x90000 >> 19 = 1 and (0x90000 >> 15) & 0xF = 18 & 15 = 2, so 1.2. PropertyValueText
    // repeats these shifts and must stay in step.
    s->major = s->version_word >> 19;
    s->minor = (s->version_word >> 15) & 0xF;
    return "";
}

std::string PropertyValueText(const Property& p) {
    const std::string key = FourCharText(p.key);
    std::string text;
    // A key's own form is used only when its data has the expected shape. Otherwise control falls
    // through to the hex dump at the end, so an odd property is still shown.
    if ((key == "name" || key == "catg" || key == "eMNA") && LengthPrefixedText(p, &text))
        return Quoted(text);
    if (key == "8664" && TerminatedText(p, &text)) return Quoted(text);
    if (key == "kind" && p.data.size() == 4) return FourCharText(Le32(p.data.data()));
    if ((key == "ePVR" || key == "eSVR") && p.data.size() == 4)
        return Format("%u.%u", Le16(p.data.data()), Le16(p.data.data() + 2));
    if (key == "eVER" && p.data.size() == 4) {
        const uint32_t v = Le32(p.data.data());
        return Format("0x%08x (version %u.%u)", v, v >> 19, (v >> 15) & 0xF);
    }
    if (key == "eGLO" && p.data.size() == 4) return OutFlagsText(Le32(p.data.data()));
    if (key == "eINF" && p.data.size() == 2) return Format("0x%04x", Le16(p.data.data()));
    if (key == "vxFL" && p.data.size() == 4) return Format("0x%08x", Le32(p.data.data()));
    return Hex(p.data);
}

std::string ReadElfSection(const uint8_t* file, size_t size, const std::string& name,
                           std::vector<uint8_t>* section) {
    section->clear();
    // 64 bytes is the whole ELF64 header, so the fixed offsets read below, up to the two bytes at
    // 0x3E, lie inside the file. The magic is two literals because in a single one the E would be
    // taken as another hex digit of \x7f.
    if (size < 64 || std::memcmp(file,
                                 "\x7f"
                                 "ELF",
                                 4) != 0)
        return "not an ELF file";
    if (file[4] != 2 || file[5] != 1) return "not a 64-bit little-endian ELF file";
    const uint64_t shoff = Le64(file + 0x28);
    const uint16_t shentsize = Le16(file + 0x3A);
    uint64_t shnum = Le16(file + 0x3C);
    uint32_t shstrndx = Le16(file + 0x3E);
    if (shoff == 0) return "ELF file has no section headers";
    if (shentsize != 64) return Format("ELF section headers are %u bytes, not 64", shentsize);
    if (!Fits(shoff, 64, size)) return "ELF section headers lie past the end of the file";
    // Very many sections: the real count and string-table index sit in
    // section 0.
    if (shnum == 0) shnum = Le64(file + shoff + 0x20);
    if (shstrndx == 0xFFFF) shstrndx = Le32(file + shoff + 0x28);
    // Dividing the room left avoids forming 64 * shnum, which could wrap because shnum may be a
    // 64-bit value from section 0. A 1000-byte file with headers at 800 has room for 200 / 64 = 3.
    if (shnum > (size - shoff) / 64) return "ELF section headers run past the end of the file";
    // Index 0 is ELF's mark for no such table. A count of 0 fails here too, since no index is
    // below it.
    if (shstrndx == 0 || shstrndx >= shnum) return "ELF file has no section name table";

    const uint8_t* names_head = file + shoff + 64 * static_cast<uint64_t>(shstrndx);
    const uint64_t names_at = Le64(names_head + 0x18);
    const uint64_t names_size = Le64(names_head + 0x20);
    if (!Fits(names_at, names_size, size))
        return "ELF section name table runs past the end of the file";
    const char* names = reinterpret_cast<const char*>(file + names_at);

    // Section 0 is ELF's reserved entry, so the search starts at 1. The first section with the
    // wanted name decides the result.
    for (uint64_t i = 1; i < shnum; ++i) {
        const uint8_t* head = file + shoff + 64 * i;
        const uint32_t name_at = Le32(head);
        if (name_at >= names_size)
            return Format("ELF section %llu has a name outside the name table",
                          static_cast<unsigned long long>(i));
        // A zero byte must lie between the name's start and the table's end, or the comparison
        // below would read past the table. Sections before the wanted one are checked too, so a
        // broken name there is an error.
        const void* end = std::memchr(names + name_at, 0, names_size - name_at);
        if (end == nullptr) return "ELF section name table is not terminated";
        if (name != names + name_at) continue;
        const uint32_t type = Le32(head + 4);
        const uint64_t at = Le64(head + 0x18);
        const uint64_t length = Le64(head + 0x20);
        // Type 8 (SHT_NOBITS) has a size but no bytes in the file, so this test comes before its
        // offset and length are used.
        if (type == 8) return "ELF section " + name + " holds no bytes in the file";
        if (!Fits(at, length, size))
            return "ELF section " + name + " runs past the end of the file";
        section->assign(file + at, file + at + length);
        return "";
    }
    return "module has no section " + name + ": no property list";
}

std::string VersionString(const VersionResource& version, const std::string& name) {
    // An absent string and one stored empty both give "", so the result does not tell them apart.
    for (const auto& entry : version.strings)
        if (entry.first == name) return entry.second;
    return "";
}

const std::vector<std::string>& VersionStringNames() {
    static const std::vector<std::string> names = {
        "CompanyName",    "FileDescription",  "FileVersion", "InternalName",
        "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};
    return names;
}

#if defined(_WIN32)

namespace {

std::string WindowsError(const std::string& what) {
    // Call this straight after the failing call, as a later API call can overwrite the thread's
    // last error.
    return what + Format(" (error %lu)", static_cast<unsigned long>(GetLastError()));
}

std::string ReadVersionResource(const std::string& path, VersionResource* v) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return WindowsError("module has no version resource");
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
        return WindowsError("cannot read the module's version resource");

    // VerQueryValueA returns pointers into block, so whatever outlives this function is copied
    // into *v.
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return "the module's version resource has no fixed part";
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BDu)
        return "the module's version resource has a bad signature";
    const uint32_t words[4] = {fixed.dwFileVersionMS, fixed.dwFileVersionLS,
                               fixed.dwProductVersionMS, fixed.dwProductVersionLS};
    // The MS word holds the first two parts and the LS word the last two, high half first:
    // 0x00010002 and 0x00030004 give 1, 2, 3, 4.
    for (int i = 0; i < 2; ++i) {
        v->file_version[2 * i] = static_cast<uint16_t>(words[i] >> 16);
        v->file_version[2 * i + 1] = static_cast<uint16_t>(words[i] & 0xFFFF);
        v->product_version[2 * i] = static_cast<uint16_t>(words[2 + i] >> 16);
        v->product_version[2 * i + 1] = static_cast<uint16_t>(words[2 + i] & 0xFFFF);
    }
    v->flags_mask = fixed.dwFileFlagsMask;
    v->flags = fixed.dwFileFlags;
    v->os = fixed.dwFileOS;
    v->type = fixed.dwFileType;
    v->subtype = fixed.dwFileSubtype;
    v->date = (static_cast<uint64_t>(fixed.dwFileDateMS) << 32) | fixed.dwFileDateLS;

    if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length)) {
        const uint8_t* p = static_cast<const uint8_t*>(value);
        for (UINT at = 0; at + 4 <= length; at += 4)
            v->translations.emplace_back(Le16(p + at), Le16(p + at + 2));
    }
    if (v->translations.empty()) return "the module's version resource has no translation";
    // The string table is named by the first translation's language and code page as eight hex
    // digits: 0x0409 and 0x04B0 give "040904b0". Tables of other translations are not read.
    v->string_table = Format("%04x%04x", v->translations[0].first, v->translations[0].second);
    for (const std::string& name : VersionStringNames()) {
        const std::string query = "\\StringFileInfo\\" + v->string_table + "\\" + name;
        if (VerQueryValueA(block.data(), query.c_str(), &value, &length) && length > 0) {
            const char* text = static_cast<const char*>(value);
            // A string the table lacks is skipped, not an error. strnlen drops the terminator that
            // length counts and never reads beyond length.
            v->strings.emplace_back(name, std::string(text, strnlen(text, length)));
        }
    }
    return "";
}

}  // namespace

std::string ReadModuleRegistration(const std::string& path, ModuleRegistration* r) {
    *r = ModuleRegistration{};
    // As data only: nothing in the module runs, not even its load routine.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return WindowsError("cannot open module " + path);
    std::string error;
    // Only this language is accepted. MAKELANGID puts the sublanguage above bit 9, so 1 * 1024 + 9
    // = 1033, the number given in source below.
    HRSRC found = FindResourceExA(module, "PIPL", MAKEINTRESOURCEA(16000),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (found == nullptr) {
        error = "module has no resource PIPL 16000 in US English: no property list";
    } else {
        const DWORD size = SizeofResource(module, found);
        HGLOBAL loaded = LoadResource(module, found);
        const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
        if (bytes == nullptr) {
            error = WindowsError("cannot load resource PIPL 16000");
        } else {
            const uint8_t* begin = static_cast<const uint8_t*>(bytes);
            // Copied, because the locked bytes belong to the module and go away with FreeLibrary
            // below.
            r->property_list.assign(begin, begin + size);
            r->source = "resource PIPL 16000, language 1033";
        }
    }
    // Failures above only set error, so that the handle is released here on each path once it was
    // opened.
    FreeLibrary(module);
    if (!error.empty()) return error;
    error = ReadVersionResource(path, &r->version);
    if (!error.empty()) return error;
    r->has_version = true;
    return "";
}

#else

std::string ReadModuleRegistration(const std::string& path, ModuleRegistration* r) {
    *r = ModuleRegistration{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot open module " + path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read module " + path;
    const std::string error = ReadElfSection(file.data(), file.size(), ".pipl", &r->property_list);
    if (!error.empty()) return path + ": " + error;
    r->source = "ELF section .pipl";
    return "";
}

#endif

std::string DescribeRegistration(const ModuleRegistration& r, std::string* listing) {
    listing->clear();
    PropertyList list;
    // Parsing and summarizing both come before the first output, so a failure in either leaves the
    // listing empty.
    std::string error = ParsePropertyList(r.property_list.data(), r.property_list.size(), &list);
    if (!error.empty()) return error;
    EffectSummary s;
    error = SummarizeEffect(list, &s);
    if (!error.empty()) return error;

    std::string& out = *listing;
    out += "Property list: " + r.source + Format(", %zu bytes\n", r.property_list.size());
    out += "  Effect:      " + s.name + (s.name_key.empty() ? "" : "  (key " + s.name_key + ")") +
           "\n";
    out += "  Category:    " + s.category +
           (s.category_key.empty() ? "" : "  (key " + s.category_key + ")") + "\n";
    out += "  Match name:  " + s.match_name + "\n";
    out += "  Kind:        " + FourCharText(s.kind) + "\n";
    out += "  Entry point: " + s.entry_point + " (x86-64)\n";
    out += Format("  Version:     %u.%u (version word 0x%08x)\n", s.major, s.minor, s.version_word);
    out += "  Out flags:   " + OutFlagsText(s.out_flags) + "\n";
    out += Format("  Properties:  %zu (list format %u, version %u)\n", list.properties.size(),
                  list.format, list.list_version);
    out += "     #  vendor  key   id  length  value\n";
    for (size_t i = 0; i < list.properties.size(); ++i) {
        const Property& p = list.properties[i];
        // Numbered from 1, as in ParsePropertyList's messages, and covering the properties that
        // SummarizeEffect does not use too.
        out += Format("    %2zu  %s    %s  %2u  %6zu  %s\n", i + 1, FourCharText(p.vendor).c_str(),
                      FourCharText(p.key).c_str(), p.id, p.data.size(),
                      PropertyValueText(p).c_str());
    }
    if (r.has_version) {
        const VersionResource& v = r.version;
        out += "Version resource:\n";
        out += "  File version:    " + VersionText(v.file_version) + "\n";
        out += "  Product version: " + VersionText(v.product_version) + "\n";
        out += Format("  Flags:           0x%x (mask 0x%x)\n", v.flags, v.flags_mask);
        out += Format("  OS, type, subtype: %u, %u, %u\n", v.os, v.type, v.subtype);
        out += Format("  Date:            %llu\n", static_cast<unsigned long long>(v.date));
        for (const auto& t : v.translations)
            out += Format("  Translation:     0x%04x, %u\n", t.first, t.second);
        out += "  String table:    " + v.string_table + "\n";
        for (const auto& entry : v.strings)
            out += Format("    %-17s %s\n", entry.first.c_str(), Quoted(entry.second).c_str());
    }
    return "";
}

std::string DescribeModule(const std::string& path, std::string* listing) {
    listing->clear();
    ModuleRegistration r;
    std::string error = ReadModuleRegistration(path, &r);
    if (!error.empty()) return error;
    // DescribeRegistration does not know the path, so it is added here: before the error, or as a
    // first line above the finished listing.
    error = DescribeRegistration(r, listing);
    if (!error.empty()) return path + ": " + error;
    *listing = "Module: " + path + "\n" + *listing;
    return "";
}

}  // namespace vxhost
