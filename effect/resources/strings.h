// Indexes into the module's localized string table.
#pragma once

namespace velliq {

enum StringIndex : int {
    kStrAbout = 0,      // "Velliq, v%d.%d" + notice + description; formatted by about
    kStrName = 1,       // "Velliq"
    kStrCopyright = 2,  // notice lines
    kStrRadius = 3,     // Radius parameter's name
    kStrThreshold = 4,  // Threshold parameter's name
    kStrAlphaSide = 5,  // the checkbox's side text
};

}  // namespace velliq
