// The module's registration data: the property list it carries (ELF section
// on Linux, PIPL resource read through the Windows API on Windows), the
// Windows version resource, the reader's refusal of malformed lists and ELF
// files, and velliq-info's listing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "effect/resources/pipl.h"
#include "tests/support/fixture.h"
#include "vxhost/locate.h"
#include "vxhost/registration.h"

namespace velliq_test {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// The property list written out by hand, property by property. Codes appear
// reversed; lengths do not count the padding that follows the data.
const std::string kHandWrittenList =
    // header: 1, list version 0, 11 properties
    "\x01\x00"
    "\x00\x00\x00\x00"
    "\x0b\x00\x00\x00"
    // kind = eFKT
    "QVR4"
    "dnik"
    "\0\0\0\0"
    "\x04\0\0\0"
    "TKFe"
    // name: 1 + 32 characters, 3 zero bytes: length 36
    "QVR4"
    "eman"
    "\0\0\0\0"
    "\x24\0\0\0"
    "\x20"
    "$$$/VX/Effect/Name/Velliq=Velliq"
    "\0\0\0"
    // catg: 1 + 50 characters, 1 zero byte: length 52
    "QVR4"
    "gtac"
    "\0\0\0\0"
    "\x34\0\0\0"
    "\x32"
    "$$$/VX/Effect/Category/NoiseAndGrain=Noise & Grain"
    "\0"
    // 8664: the entry point, zero-terminated, one more zero: length 12
    "QVR4"
    "4668"
    "\0\0\0\0"
    "\x0c\0\0\0"
    "EffectMain"
    "\0\0"
    // ePVR 2.0, eSVR 13.0
    "QVR4"
    "RVPe"
    "\0\0\0\0"
    "\x04\0\0\0"
    "\x02\0\0\0"
    "QVR4"
    "RVSe"
    "\0\0\0\0"
    "\x04\0\0\0"
    "\x0d\0\0\0"
    // eVER 0x80000
    "QVR4"
    "REVe"
    "\0\0\0\0"
    "\x04\0\0\0"
    "\0\0\x08\0"
    // eINF: length 2, then 2 bytes of padding
    "QVR4"
    "FNIe"
    "\0\0\0\0"
    "\x02\0\0\0"
    "\0\0"
    "\0\0"
    // eGLO 0x2000000
    "QVR4"
    "OLGe"
    "\0\0\0\0"
    "\x04\0\0\0"
    "\0\0\0\x02"
    // eMNA: 1 + 11 characters: length 12
    "QVR4"
    "ANMe"
    "\0\0\0\0"
    "\x0c\0\0\0"
    "\x0b"
    "KEVO Velliq"
    // vxFL 0
    "QVR4"
    "LFxv"
    "\0\0\0\0"
    "\x04\0\0\0"
    "\0\0\0\0"s;

// The iterator pair copies the zero bytes inside the list too; building from a C string would stop
// at the first one, at offset 1. The result is a fresh copy, so a test may spoil it freely.
Bytes HandWrittenList() { return Bytes(kHandWrittenList.begin(), kHandWrittenList.end()); }

// Returns the raw bytes, with no line-end translation and no whitespace skipped. A file that
// cannot be opened gives an empty vector rather than an error, so callers notice it through their
// next check.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Stores v low byte first whatever the byte order of the machine: 12 becomes 0C 00 00 00. It
// overwrites in place and does not check the range, so at + 4 must not exceed b.size().
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets in the hand-written list.
constexpr size_t kCountAt = 6;
// The header takes 2 bytes of format, 4 of list version and 4 of count, hence 10.
constexpr size_t kFirstProperty = 10;
// A property head is 16 bytes: vendor, key, a zero word and the length. Skipping the head and 4
// data bytes of 'kind', then the head of 'name', gives 10 + 16 + 4 + 16 = 46, the byte that holds
// the text's length.
constexpr size_t kNameDataAt = kFirstProperty + 16 + 4 + 16;
// The 36 data bytes of 'name' end at 82, where 'catg' starts; its length field is 12 bytes into
// the head, at 94.
constexpr size_t kCategoryLengthAt = kNameDataAt + 36 + 12;
// Returns the offset of the property's head, so +4 is its key, +12 its length and +16 its data.
// The key is given as it lies in the file ("REVe" for eVER) and must exist: find's npos would make
// the callers' sums wrap.
size_t PropertyAt(const std::string& reversed_key) {
    return kHandWrittenList.find("QVR4" + reversed_key);
}

// ---- The bytes the module carries ---------------------------------------

TEST(ModuleRegistration, CarriesTheHandWrittenListExactly) {
    vxhost::ModuleRegistration r;
    ASSERT_EQ(vxhost::ReadModuleRegistration(vxhost::ModuleBesideExecutable(), &r), "");
    EXPECT_EQ(r.property_list, HandWrittenList());
    // And the compile-time builder the module takes its bytes from.
    EXPECT_EQ(Bytes(velliq::kPropertyList.begin(), velliq::kPropertyList.end()), HandWrittenList());
#if defined(_WIN32)
    EXPECT_EQ(r.source, "resource PIPL 16000, language 1033");
#else
    EXPECT_EQ(r.source, "ELF section .pipl");
#endif
}

#if defined(_WIN32)
TEST(ModuleRegistration, VersionResourceValues) {
    vxhost::ModuleRegistration r;
    ASSERT_EQ(vxhost::ReadModuleRegistration(vxhost::ModuleBesideExecutable(), &r), "");
    ASSERT_TRUE(r.has_version);
    const vxhost::VersionResource& v = r.version;
    for (const uint16_t* version : {v.file_version, v.product_version}) {
        EXPECT_EQ(version[0], 10);
        EXPECT_EQ(version[1], 0);
        EXPECT_EQ(version[2], 0);
        EXPECT_EQ(version[3], 458);
    }
    EXPECT_EQ(v.flags_mask, 0x3Fu);
    EXPECT_EQ(v.flags, 0u);
    EXPECT_EQ(v.os, 4u);    // 32-bit Windows
    EXPECT_EQ(v.type, 2u);  // dynamic library
    EXPECT_EQ(v.subtype, 0u);
    EXPECT_EQ(v.date, 0u);
    ASSERT_EQ(v.translations.size(), 1u);
    EXPECT_EQ(v.translations[0].first, 0x0409);
    EXPECT_EQ(v.translations[0].second, 1252);
    EXPECT_EQ(v.string_table, "040904e4");
    const std::pair<const char*, const char*> expected[] = {
        {"CompanyName", "The Velliq developers"},
        {"FileDescription", "Velliq median effect plug-in"},
        {"FileVersion", "10.0"},
        {"InternalName", "Velliq"},
        {"LegalCopyright", "Copyright 2025-2026 The Velliq developers."},
        {"OriginalFilename", "Velliq.vxx"},
        {"ProductName", "Velliq"},
        {"ProductVersion", "10.0"},
    };
    EXPECT_EQ(v.strings.size(), 8u);
    for (const auto& e : expected)
        EXPECT_EQ(vxhost::VersionString(v, e.first), e.second) << e.first;
}
#endif

// The list and global setup declare the same version word and out flags.
class RegistrationAgreesWithSetup : public EffectTest {
protected:
    // googletest constructs the fixture before it calls SetUp, so the flag is in place by then.
    // The test below calls GlobalSetup and GlobalSetdown itself.
    RegistrationAgreesWithSetup() { set_up_effect_ = false; }
};

// Follows the module's own bytes through reader, parser and summary, then compares the result with
// what the effect reports when it runs. A version or flag changed in one place but not in the
// other fails here.
TEST_F(RegistrationAgreesWithSetup, VersionWordAndOutFlags) {
    vxhost::ModuleRegistration r;
    ASSERT_EQ(vxhost::ReadModuleRegistration(vxhost::ModuleBesideExecutable(), &r), "");
    vxhost::PropertyList list;
    ASSERT_EQ(vxhost::ParsePropertyList(r.property_list.data(), r.property_list.size(), &list), "");
    vxhost::EffectSummary s;
    ASSERT_EQ(vxhost::SummarizeEffect(list, &s), "");

    // Cleared first, so that the flags compared below come from GlobalSetup and not from an
    // earlier value.
    host().out.out_flags = 0;
    ASSERT_EQ(host().GlobalSetup(), ERR_NONE);
    EXPECT_EQ(host().out.version, s.version_word);
    EXPECT_EQ(host().out.out_flags, s.out_flags);
    EXPECT_EQ(s.entry_point, VX_ENTRY_POINT_NAME);
    EXPECT_EQ(host().GlobalSetdown(), ERR_NONE);
}

// ---- The parser ------------------------------------------------------------

TEST(PropertyListParser, ReadsEveryPropertyAndThePaddingAfterEinf) {
    const Bytes bytes = HandWrittenList();
    vxhost::PropertyList list;
    ASSERT_EQ(vxhost::ParsePropertyList(bytes.data(), bytes.size(), &list), "");
    const char* keys[] = {"kind", "name", "catg", "8664", "ePVR", "eSVR",
                          "eVER", "eINF", "eGLO", "eMNA", "vxFL"};
    // These are the declared lengths. Zeros that belong to the data count, as in 'name' with 1 +
    // 32 + 3 = 36; eINF declares 2 although 4 bytes follow its head. Were those 2 padding bytes
    // not skipped, eGLO would be read from the wrong offset.
    const size_t lengths[] = {4, 36, 52, 12, 4, 4, 4, 2, 4, 12, 4};
    ASSERT_EQ(list.properties.size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(vxhost::FourCharText(list.properties[i].key), keys[i]);
        EXPECT_EQ(list.properties[i].data.size(), lengths[i]) << keys[i];
        // The file holds "QVR4", since a four-character code is stored as a little-endian number;
        // read back, it is 4RVQ.
        EXPECT_EQ(list.properties[i].vendor, vxhost::FourCharCode("4RVQ"));
    }

    vxhost::EffectSummary s;
    ASSERT_EQ(vxhost::SummarizeEffect(list, &s), "");
    EXPECT_EQ(vxhost::FourCharText(s.kind), "eFKT");
    // The stored text is "$$$/VX/Effect/Name/Velliq=Velliq": the part before '=' becomes the key,
    // the part after it the name shown. The category is split the same way.
    EXPECT_EQ(s.name, "Velliq");
    EXPECT_EQ(s.name_key, "$$$/VX/Effect/Name/Velliq");
    EXPECT_EQ(s.category, "Noise & Grain");
    EXPECT_EQ(s.category_key, "$$$/VX/Effect/Category/NoiseAndGrain");
    EXPECT_EQ(s.match_name, "KEVO Velliq");
    EXPECT_EQ(s.entry_point, "EffectMain");
    // eVER holds 0x80000, which is 1 shifted left by 19, so the one set bit is the lowest bit of
    // the major version.
    EXPECT_EQ(s.major, 1u);
    EXPECT_EQ(s.minor, 0u);
    EXPECT_EQ(s.out_flags, 0x2000000u);
}

// One way to damage good input, shared by the parser's and the summary's tests. The spoiler edits
// a fresh copy in place and may also change its size.
struct Malformed {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* says;  // part of the expected message
};

TEST(PropertyListParser, RefusesMalformedLists) {
    const Malformed cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "truncated"},
        {"header cut", [](Bytes& b) { b.resize(9); }, "truncated"},
        {"inside a property head", [](Bytes& b) { b.resize(kFirstProperty + 8); }, "truncated"},
        {"inside a property's data", [](Bytes& b) { b.resize(kNameDataAt + 10); },
         "runs past the end"},
        {"inside the padding",
         [](Bytes& b) {
             b.resize(PropertyAt("FNIe") + 16 + 2);  // eINF's data, not its padding
             Put32(b, kCountAt, 8);
         },
         "padding"},
        {"format not 1", [](Bytes& b) { b[0] = 2; }, "format"},
        {"count one too many", [](Bytes& b) { Put32(b, kCountAt, 12); }, "declares 12 properties"},
        {"count one too few", [](Bytes& b) { Put32(b, kCountAt, 10); }, "declares 10 properties"},
        {"count huge", [](Bytes& b) { Put32(b, kCountAt, 0xFFFFFFFFu); }, "declares 4294967295"},
        {"count zero", [](Bytes& b) { Put32(b, kCountAt, 0); }, "declares 0 properties"},
        {"length past the end", [](Bytes& b) { Put32(b, kCategoryLengthAt, 4000); },
         "runs past the end"},
        {"length that wraps", [](Bytes& b) { Put32(b, kCategoryLengthAt, 0xFFFFFFF8u); },
         "runs past the end"},
        {"last length one too long", [](Bytes& b) { Put32(b, PropertyAt("LFxv") + 12, 5); },
         "runs past the end"},
        {"non-zero padding", [](Bytes& b) { b[PropertyAt("FNIe") + 16 + 3] = 1; },
         "non-zero padding"},
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, "more bytes"},
    };
    for (const Malformed& c : cases) {
        Bytes bytes = HandWrittenList();
        c.spoil(bytes);
        // An exact-size copy, so that a read past the end is a read out of bounds.
        const Bytes exact(bytes);
        vxhost::PropertyList list;
        const std::string error = vxhost::ParsePropertyList(exact.data(), exact.size(), &list);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
}

// The damage here leaves heads, lengths and count intact, so the parser accepts the list and the
// summary has to refuse it. The name's length byte of 40 needs 41 bytes where 36 exist; offset 34
// is one of the zeros after the 33 bytes of text. Changing one letter of a key makes that property
// unknown, which equals leaving it out.
TEST(PropertyListParser, SummaryRefusesMissingOrMalformedValues) {
    const Malformed cases[] = {
        {"text longer than its length", [](Bytes& b) { b[kNameDataAt] = 40; }, "'name'"},
        {"garbage after a text", [](Bytes& b) { b[kNameDataAt + 34] = 'x'; }, "'name'"},
        {"entry point without terminator",
         [](Bytes& b) {
             const size_t data = PropertyAt("4668") + 16;
             // "EffectMain" fills data bytes 0 to 9; overwriting both zeros after it leaves no
             // terminator within the declared 12 bytes.
             b[data + 10] = b[data + 11] = 'x';
         },
         "'8664'"},
        {"no kind", [](Bytes& b) { b[kFirstProperty + 4] = 'D'; }, "no 'kind'"},
        {"no version word", [](Bytes& b) { b[PropertyAt("REVe") + 4] = 'X'; }, "no 'eVER'"},
    };
    for (const Malformed& c : cases) {
        Bytes bytes = HandWrittenList();
        c.spoil(bytes);
        vxhost::PropertyList list;
        // The parser must accept the list first; otherwise the case would not test the summary at
        // all.
        ASSERT_EQ(vxhost::ParsePropertyList(bytes.data(), bytes.size(), &list), "") << c.name;
        vxhost::EffectSummary s;
        const std::string error = vxhost::SummarizeEffect(list, &s);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

// ---- The ELF reader ------------------------------------------------------

// A minimal ELF64 file: header, the section name table, one ".pipl" section
// holding `payload`, and three section headers (null, names, .pipl).
struct TinyElf {
    // An ELF64 file header is 64 bytes long, so the names follow it directly.
    static constexpr size_t kNamesAt = 64;
    static constexpr char kNames[] = "\0.shstrtab\0.pipl";  // names at 1 and 11
    // sizeof counts the literal's closing zero, which ends ".pipl": 1 + 9 + 1 + 5 + 1 = 17 bytes.
    static constexpr size_t kNamesSize = sizeof kNames;
    // The 17 bytes of names fit in 24, which puts the payload at 88, a multiple of 8.
    static constexpr size_t kPayloadAt = kNamesAt + 24;
    size_t headers_at;
    Bytes file;

    explicit TinyElf(const Bytes& payload) {
        headers_at = kPayloadAt + ((payload.size() + 7) & ~size_t{7});
        file.assign(headers_at + 3 * 64, 0);
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::copy(std::begin(ident), std::end(ident), file.begin());
        Put64(file, 0x28, headers_at);
        file[0x3A] = 64;  // section header size
        file[0x3C] = 3;   // sections
        file[0x3E] = 1;   // the name table's index
        std::copy(kNames, kNames + kNamesSize, file.begin() + kNamesAt);
        std::copy(payload.begin(), payload.end(), file.begin() + kPayloadAt);
        Section(1, 1, 3, kNamesAt, kNamesSize);         // .shstrtab, SHT_STRTAB
        Section(2, 11, 1, kPayloadAt, payload.size());  // .pipl, SHT_PROGBITS
    }
    size_t Header(int index) const { return headers_at + 64 * index; }
    void Section(int index, uint32_t name, uint32_t type, uint64_t at, uint64_t size) {
        Put32(file, Header(index), name);
        Put32(file, Header(index) + 4, type);
        Put64(file, Header(index) + 0x18, at);
        Put64(file, Header(index) + 0x20, size);
    }
};

TEST(ElfReader, FindsTheSectionAndRefusesWhatDoesNotFit) {
    const Bytes payload = HandWrittenList();
    {
        const TinyElf elf(payload);
        Bytes section;
        ASSERT_EQ(vxhost::ReadElfSection(elf.file.data(), elf.file.size(), ".pipl", &section), "");
        EXPECT_EQ(section, payload);
    }
    struct Case {
        const char* name;
        std::function<void(TinyElf&)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"not ELF", [](TinyElf& e) { e.file[1] = 'X'; }, "not an ELF file"},
        {"32-bit", [](TinyElf& e) { e.file[4] = 1; }, "64-bit"},
        {"cut inside the header", [](TinyElf& e) { e.file.resize(40); }, "not an ELF file"},
        {"cut inside the section headers", [](TinyElf& e) { e.file.resize(e.Header(2) + 10); },
         "section headers run past"},
        {"section headers far away", [](TinyElf& e) { Put64(e.file, 0x28, 1ull << 62); },
         "past the end"},
        {"section count huge",
         [](TinyElf& e) {
             e.file[0x3C] = 0xFF;
             e.file[0x3D] = 0xFE;
         },
         "run past the end"},
        {"name table index out of range", [](TinyElf& e) { e.file[0x3E] = 7; },
         "no section name table"},
        {"name table past the end",
         [](TinyElf& e) { e.Section(1, 1, 3, TinyElf::kNamesAt, 1ull << 40); },
         "name table runs past"},
        {"name outside the name table", [](TinyElf& e) { Put32(e.file, e.Header(2), 1000); },
         "outside the name table"},
        {"section past the end",
         [](TinyElf& e) { e.Section(2, 11, 1, TinyElf::kPayloadAt, e.file.size()); },
         ".pipl runs past"},
        {"section offset wraps", [](TinyElf& e) { e.Section(2, 11, 1, ~uint64_t{0} - 4, 16); },
         ".pipl runs past"},
        {"section without file bytes",
         [](TinyElf& e) { e.Section(2, 11, 8, TinyElf::kPayloadAt, 326); }, "holds no bytes"},
        {"no .pipl", [](TinyElf& e) { e.file[TinyElf::kNamesAt + 12] = 'x'; }, "no section .pipl"},
    };
    for (const Case& c : cases) {
        TinyElf elf(payload);
        c.spoil(elf);
        const Bytes exact(elf.file);
        Bytes section;
        const std::string error = vxhost::ReadElfSection(exact.data(), exact.size(), ".pipl",
                                                         &section);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(section.empty()) << c.name;
    }
}

// ---- velliq-info ---------------------------------------------------------

TEST(VelliqInfo, ListsTheEffect) {
    std::string listing;
    ASSERT_EQ(vxhost::DescribeModule(vxhost::ModuleBesideExecutable(), &listing), "");
    for (const char* text : {"Effect:      Velliq", "Category:    Noise & Grain",
                             "Match name:  KEVO Velliq", "Entry point: EffectMain",
                             "Version:     1.0", "Out flags:   0x02000000", "Properties:  11"})
        EXPECT_NE(listing.find(text), std::string::npos) << text << "\n" << listing;
    for (const char* key :
         {"kind", "name", "catg", "8664", "ePVR", "eSVR", "eVER", "eINF", "eGLO", "eMNA", "vxFL"})
        EXPECT_NE(listing.find(std::string("4RVQ    ") + key), std::string::npos) << key;
#if defined(_WIN32)
    EXPECT_NE(listing.find("File version:    10.0.0.458"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"Copyright 2025-2026 The Velliq developers.\""), std::string::npos);
#endif
}

// Runs velliq-info on `module`; its exit status, standard output and error.
int RunTool(const std::string& module, std::string* out, std::string* err) {
#if defined(_WIN32)
    const std::string tool = vxhost::ExecutableFolder() + "velliq-info.exe";
#else
    const std::string tool = vxhost::ExecutableFolder() + "velliq-info";
#endif
    const std::string out_path = ::testing::TempDir() + "velliq_info_out.txt";
    const std::string err_path = ::testing::TempDir() + "velliq_info_err.txt";
    std::string command = "\"" + tool + "\" \"" + module + "\" >\"" + out_path + "\" 2>\"" +
                          err_path + "\"";
#if defined(_WIN32)
    command = "\"" + command + "\"";  // cmd drops the outermost quotes
#endif
    const int status = std::system(command.c_str());
    const Bytes o = ReadFile(out_path), e = ReadFile(err_path);
    // Windows writes text with CR LF line ends.
    out->clear();
    err->clear();
    std::copy_if(o.begin(), o.end(), std::back_inserter(*out), [](char c) { return c != '\r'; });
    std::copy_if(e.begin(), e.end(), std::back_inserter(*err), [](char c) { return c != '\r'; });
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
#if defined(_WIN32)
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Runs the real program twice: on the good module, where its output must equal DescribeModule's
// text plus one line, and on a damaged copy, where it must fail cleanly.
TEST(VelliqInfo, ProgramListsTheModuleAndRefusesABrokenList) {
    const std::string module = vxhost::ModuleBesideExecutable();
    std::string out, err, expected;
    ASSERT_EQ(vxhost::DescribeModule(module, &expected), "");
    // The tool adds, after the first line, where the module's path came from.
    expected.insert(expected.find('\n') + 1, "Found:  on the command line\n");
    EXPECT_EQ(RunTool(module, &out, &err), 0) << err;
    EXPECT_EQ(out, expected);

    // A copy of the module whose list declares one property too many.
    Bytes file = ReadFile(module);
    // A string, because its find takes a whole sequence, zero bytes included, and returns the
    // first match.
    const std::string text(file.begin(), file.end());
    const size_t at = text.find(kHandWrittenList);
    // Debug information may hold a second copy; the loaded one (section or
    // resource) comes first in the file, before any debug sections.
    ASSERT_NE(at, std::string::npos);
    // Changes the count from 11 to 12 in place. The file keeps its size, so the offsets that lead
    // to the list still hold and the parser is what refuses it.
    Put32(file, at + kCountAt, 12);
    const std::string broken = ::testing::TempDir() + "broken_Velliq.vxx";
    WriteFile(broken, file);
    EXPECT_EQ(RunTool(broken, &out, &err), 1);
    // The list is refused before anything is printed, so a script reading standard output does not
    // get half a listing.
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("declares 12 properties but ends after 11"), std::string::npos) << err;
    // One line end means one line of error, which is why the parser's messages may not contain a
    // line break themselves.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::remove(broken.c_str());
}

}  // namespace
}  // namespace velliq_test
