/*
 * Escapes control characters in one pass over the bytes, judging each by its own value and its
 * neighbours in the input, never by the output built so far.
 */
#include "imageio/printable.h"

namespace velliq::io {

std::string Printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Taking an unsigned char keeps c >> 4 within 0 to 15, so 0x1b comes out as \x1b.
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Past the end this is 0, which is no C1 byte, so a final 0xc2 is copied through.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1])
                                                       : 0;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080..U+009F, the C1 controls (CSI among them).
            hex(c);
            hex(next);
            ++i;
        } else if (c >= 0x80 && c <= 0x9f) {
            // A lone C1 byte: not part of a UTF-8 letter begun before it.
            const bool continues = i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0xc0;
            // Looks back up to three bytes for a lead byte: in e2 80 99, 80 follows e2 directly
            // and 99 finds it two back, so both stay.
            if (continues || (i > 1 && static_cast<unsigned char>(text[i - 2]) >= 0xe0) ||
                (i > 2 && static_cast<unsigned char>(text[i - 3]) >= 0xf0))
                out.push_back(static_cast<char>(c));
            else
                hex(c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace velliq::io
