// Writes the property list to a file, for the Windows resource compiler to
// include as resource PIPL 16000. Built with the build machine's own
// compiler and run during a cross build.
// Usage: pipl_dump OUTPUT
#include <cstdio>

#include "effect/resources/pipl.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pipl_dump OUTPUT\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const size_t written = std::fwrite(velliq::kPropertyList.data(), 1,
                                       velliq::kPropertyList.size(), f);
    if (std::fclose(f) != 0 || written != velliq::kPropertyList.size()) {
        std::fprintf(stderr, "pipl_dump: cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
