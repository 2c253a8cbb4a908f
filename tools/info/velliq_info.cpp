// velliq-info: lists what a host learns about an effect module before it
// calls anything: the effect's name, category, match name, entry point,
// version and out flags from its property list, every property, and for a
// Windows module its version resource. Nothing in the module runs.
#include <cstdio>
#include <cstring>
#include <string>

#include "vxhost/registration.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: velliq-info MODULE\n"
                 "\n"
                 "Lists the registration data of an effect module (e.g. Velliq.vxx) the way a\n"
                 "host reads it before loading the effect: its name, category, match name,\n"
                 "entry point, version and out flags, every property of its property list\n"
                 "with key, length and value, and for a Windows module the version resource.\n"
                 "A Windows module is read through its PIPL 16000 resource, a Linux module\n"
                 "through its ELF section .pipl. The module's code is never run.\n"
                 "\n"
                 "Exit status: 0 when the module was listed, 1 when its registration data is\n"
                 "missing or malformed, 2 on a usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        Usage(stderr);
        return 2;
    }
    std::string listing;
    const std::string error = vxhost::DescribeModule(argv[1], &listing);
    if (!error.empty()) {
        std::fprintf(stderr, "velliq-info: %s\n", error.c_str());
        return 1;
    }
    std::fputs(listing.c_str(), stdout);
    return 0;
}
