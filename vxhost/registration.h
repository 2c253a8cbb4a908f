// Reads what a host reads from an effect module before it calls anything:
// the plug-in property list (PIPL) and, on Windows, the version resource.
// Every reader here takes untrusted bytes: it checks each offset and length
// against the end of its input and refuses what does not fit with a one-line
// message, never reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vxhost {

// A four-character code as a number: the first character in the top byte.
uint32_t FourCharCode(const char* code);
// The code's four characters, first character first; a non-printable byte
// shows as '?'.
std::string FourCharText(uint32_t code);

struct Property {
    uint32_t vendor = 0;
    uint32_t key = 0;
    uint32_t id = 0;
    std::vector<uint8_t> data;  // exactly `length` bytes; padding dropped
};

struct PropertyList {
    uint16_t format = 0;        // 1
    uint32_t list_version = 0;  // 0
    std::vector<Property> properties;

    // The first property with this key, or null.
    const Property* Find(uint32_t key) const;
};

// Parses a whole property list: the 10-byte header and exactly the declared
// number of properties, each padded with zero bytes to a multiple of 4 of its
// length, ending exactly at `size`. "" on success, else why it is refused.
std::string ParsePropertyList(const uint8_t* bytes, size_t size, PropertyList* list);

// What the property list says about the effect.
struct EffectSummary {
    uint32_t kind = 0;
    std::string name_key, name;          // "$$$/VX/Effect/Name/Velliq", "Velliq"
    std::string category_key, category;  // the text before and after "="
    std::string match_name;
    std::string entry_point;  // for 64-bit x86 code
    uint32_t version_word = 0;
    uint32_t major = 0, minor = 0;  // major from bit 19, minor bits 15..18
    uint32_t out_flags = 0;
};

// Decodes the properties every effect must carry (kind, name, catg, 8664,
// eVER, eGLO, eMNA). "" on success, else which one is missing or malformed.
std::string SummarizeEffect(const PropertyList& list, EffectSummary* summary);

// The value of one property as text, decoded by its key where the key is
// known, else as hexadecimal bytes.
std::string PropertyValueText(const Property& property);

// The section with this name in an ELF64 little-endian file held in memory.
// "" and the section's bytes on success, else why not.
std::string ReadElfSection(const uint8_t* file, size_t size, const std::string& name,
                           std::vector<uint8_t>* section);

// The Windows version resource's values.
struct VersionResource {
    uint16_t file_version[4] = {0, 0, 0, 0};
    uint16_t product_version[4] = {0, 0, 0, 0};
    uint32_t flags_mask = 0, flags = 0, os = 0, type = 0, subtype = 0;
    uint64_t date = 0;
    std::vector<std::pair<uint16_t, uint16_t>> translations;   // language, code page
    std::string string_table;                                  // e.g. "040904e4"
    std::vector<std::pair<std::string, std::string>> strings;  // name, value
};

// The value of a named string of the version resource, or "" when absent.
std::string VersionString(const VersionResource& version, const std::string& name);

// The names of the version strings this reader looks up, in listing order.
const std::vector<std::string>& VersionStringNames();

struct ModuleRegistration {
    std::string source;  // where the list was found, e.g. "resource PIPL 16000"
    std::vector<uint8_t> property_list;
    bool has_version = false;
    VersionResource version;
};

// Reads a module's registration data without running any of its code: on
// Windows its PIPL 16000 resource (US English) and its version resource
// through the system's resource and version interfaces; elsewhere, its ELF
// section ".pipl". "" on success, else why not.
std::string ReadModuleRegistration(const std::string& path, ModuleRegistration* registration);

// The whole listing velliq-info prints for a module. "" and the listing on
// success, else the one-line reason the module is refused.
std::string DescribeModule(const std::string& path, std::string* listing);

// The listing of already-read registration data.
std::string DescribeRegistration(const ModuleRegistration& registration, std::string* listing);

}  // namespace vxhost
