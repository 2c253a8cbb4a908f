// The Linux module carries its property list in an ELF section of its own,
// ".pipl", where a reader finds it without loading the module. The Windows
// module carries the same bytes as a resource (resources/velliq.rc).
#include "effect/resources/pipl.h"

#if !defined(_WIN32)

namespace velliq {
namespace {

__attribute__((used, section(".pipl"))) constexpr std::array<uint8_t, kPropertyList.size()>
    kPropertyListSection = kPropertyList;

}  // namespace
}  // namespace velliq

#endif
