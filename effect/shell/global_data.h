// The effect's only state between commands: the string service's token,
// kept in an 8-byte host handle from global setup to global setdown.
#pragma once

#include <cstdint>

namespace velliq {

struct GlobalData {
    uint64_t string_token;
};
static_assert(sizeof(GlobalData) == 8, "the global-data handle is exactly 8 bytes");

}  // namespace velliq
