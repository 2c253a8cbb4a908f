// Text from files, made safe to show in a message.
#pragma once

#include <string>

namespace velliq::io {

// `text` with every control character escaped, so a file name, a header
// line or a metadata value cannot move the cursor, retitle or clear the
// terminal, or break a message's line: line feed, carriage return and tab
// become \n, \r, \t; other C0 controls, DEL and the C1 controls (as UTF-8,
// or as single bytes outside UTF-8) become \xNN per byte. Everything else
// (UTF-8 letters, backslashes) is kept as it is, so escaping twice changes
// nothing more.
std::string Printable(const std::string& text);

}  // namespace velliq::io
