// Velliq's properties in an XMP packet: see xmp.h.
#include "imageio/xmp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velliq::io::detail {
namespace {

// Puts a settings text and four cicp numbers into an XMP packet and takes them out again, by
// searching the text rather than parsing the XML. XmpWithoutVelliq cuts the properties out through
// TakeProperty, which decodes them with Unescape, and then drops the description left empty.
// XmpWithVelliq runs that removal first, then inserts a newly escaped description before the
// closing RDF tag, or wraps it in a new packet when nothing is left. Both directions share these
// constants, so the removal recognises what the insertion wrote.
constexpr char kPacketStart[] =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n";
constexpr char kPacketEnd[] = "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>";
// XmpWithoutVelliq looks for this text byte for byte, so changing it would leave empty
// descriptions behind in packets written with the old form.
constexpr char kDescriptionStart[] =
    "<rdf:Description rdf:about='' xmlns:velliq='http://velliq.dev/ns/1.0/'>";
constexpr char kDescriptionEnd[] = "</rdf:Description>\n";
// Used by position: XmpWithoutVelliq takes index 0 as the settings and index 1 as the cicp
// numbers.
constexpr const char* kProperties[] = {"settings", "cicp"};

// Text as XML character data: markup characters as entities, tab and line
// breaks as character references (kept exactly). Other control characters
// cannot appear in XML 1.0 at all and become spaces.
std::string Escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would
        // turn into spaces; the cast prevents that.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out.push_back(c < 0x20 || c == 0x7f ? ' ' : ch);
        }
    }
    return out;
}

// Picks the sequence length from the size of the code point: 0xE9 falls in the two-byte range and
// gives C3 A9. Values from 0x110000 up append nothing.
void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". A reference that is unknown
// or malformed stays in the text as it was.
std::string Unescape(const std::string& text) {
    static const std::pair<const char*, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        // The longest references needed, such as "&#x10FFFF;", have the semicolon 9 places after
        // the ampersand; one further off than 10 belongs to other text.
        if (semi == std::string::npos || semi - i > 10) {
            out.push_back(text[i]);
            continue;
        }
        const std::string name = text.substr(i + 1, semi - i - 1);
        bool done = false;
        for (const auto& [n, c] : kNamed)
            if (name == n) {
                out.push_back(c);
                done = true;
            }
        if (!done && name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            char* end = nullptr;
            const unsigned long cp = std::strtoul(name.c_str() + (hex ? 2 : 1), &end,
                                                  hex ? 16 : 10);
            // The whole name must be digits, and zero is refused.
            if (end != nullptr && *end == '\0' && cp > 0 && cp < 0x110000) {
                AppendUtf8(static_cast<uint32_t>(cp), &out);
                done = true;
            }
        }
        if (done)
            i = semi;
        else
            out.push_back(text[i]);
    }
    return out;
}

// Takes the property `velliq:<name>` out of `*xmp`, as an element or as an
// attribute; true and its text in `*value` when it was there.
bool TakeProperty(std::string* xmp, const std::string& name, std::string* value) {
    const std::string open = "<velliq:" + name + ">";
    const std::string close = "</velliq:" + name + ">";
    const size_t at = xmp->find(open);
    if (at != std::string::npos) {
        const size_t end = xmp->find(close, at);
        // An element that is never closed leaves the packet untouched, and the attribute form is
        // not tried.
        if (end == std::string::npos) return false;
        *value = Unescape(xmp->substr(at + open.size(), end - at - open.size()));
        xmp->erase(at, end + close.size() - at);
        return true;
    }
    const std::string attribute = "velliq:" + name + "=";
    const size_t a = xmp->find(attribute);
    if (a == std::string::npos || a == 0) return false;
    const size_t q = a + attribute.size();
    if (q >= xmp->size() || ((*xmp)[q] != '"' && (*xmp)[q] != '\'')) return false;
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside.
    const size_t e = xmp->find((*xmp)[q], q + 1);
    if (e == std::string::npos) return false;
    *value = Unescape(xmp->substr(q + 1, e - q - 1));
    // The white space before the attribute goes with it, so the tag keeps no gap where it stood.
    size_t from = a;
    while (from > 0 && ((*xmp)[from - 1] == ' ' || (*xmp)[from - 1] == '\n' ||
                        (*xmp)[from - 1] == '\t' || (*xmp)[from - 1] == '\r'))
        --from;
    xmp->erase(from, e + 1 - from);
    return true;
}

bool IsBlank(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') return false;
    return true;
}

bool ParseCicp(const std::string& text, uint8_t cicp[4]) {
    unsigned v[4];
    char tail;
    // The extra %c catches trailing text: "1 13 0 1" converts four items and passes, "1 13 0 1x"
    // converts five and is refused.
    if (std::sscanf(text.c_str(), "%u %u %u %u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255) return false;
        cicp[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

}  // namespace

// A packet without the namespace comes back unchanged, and *found is then not written.
std::string XmpWithoutVelliq(const std::string& xmp, VelliqXmp* found) {
    if (xmp.find(kVelliqXmpNamespace) == std::string::npos) return xmp;
    std::string out = xmp;
    VelliqXmp ours;
    std::string value;
    if (TakeProperty(&out, kProperties[0], &value)) ours.settings = value;
    // A value that does not parse is still removed from the packet; has_cicp just stays false.
    if (TakeProperty(&out, kProperties[1], &value)) ours.has_cicp = ParseCicp(value, ours.cicp);
    // Our description, now empty, goes too.
    for (size_t at; (at = out.find(kDescriptionStart)) != std::string::npos;) {
        const size_t inner = at + sizeof kDescriptionStart - 1;
        const size_t end = out.find("</rdf:Description>", inner);
        // A description that still holds something is kept. The loop has to stop here, since the
        // next search would find the same one again.
        if (end == std::string::npos || !IsBlank(out, inner, end)) break;
        size_t stop = end + sizeof "</rdf:Description>" - 1;
        // The line break written after the description goes too, or the comparison with the bare
        // packet below would fail.
        if (stop < out.size() && out[stop] == '\n') ++stop;
        out.erase(at, stop - at);
    }
    if (found != nullptr) *found = ours;
    // A packet that held nothing but our description is now just the wrapper, and counts as no
    // packet at all.
    if (out == std::string(kPacketStart) + kPacketEnd) return std::string();
    return out;
}

std::string XmpWithVelliq(const std::string& xmp, const VelliqXmp& ours) {
    // Removing the old properties first means a rewrite replaces them instead of adding a second
    // set.
    std::string out = XmpWithoutVelliq(xmp, nullptr);
    if (ours.settings.empty() && !ours.has_cicp) return out;
    std::string description = kDescriptionStart;
    description += "\n";
    if (!ours.settings.empty())
        description += " <velliq:settings>" + Escape(ours.settings) + "</velliq:settings>\n";
    if (ours.has_cicp) {
        // Four numbers of at most 255 need 15 characters and the terminator.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%u %u %u %u", ours.cicp[0], ours.cicp[1], ours.cicp[2],
                      ours.cicp[3]);
        description += std::string(" <velliq:cicp>") + buf + "</velliq:cicp>\n";
    }
    description += kDescriptionEnd;
    if (out.empty()) return kPacketStart + description + kPacketEnd;
    // The end of the packet's rdf:RDF element, whatever its prefix.
    size_t at = out.rfind("RDF>");
    while (at != std::string::npos) {
        size_t lt = at;
        while (lt > 0 && out[lt - 1] != '<' && out[lt - 1] != '>' && out[lt - 1] != ' ') --lt;
        // Only a closing tag counts. In "</rdf:RDF>" the match is at 6, lt walks back to the slash
        // at 1, and the description goes in at 0, before the "<".
        if (lt > 0 && out[lt - 1] == '<' && lt < at && out[lt] == '/') {
            out.insert(lt - 1, description);
            return out;
        }
        // At 0 the search must end: at - 1 would wrap round and start again from the end of the
        // packet.
        at = at == 0 ? std::string::npos : out.rfind("RDF>", at - 1);
    }
    return out;
}

}  // namespace velliq::io::detail
