// Image reads timed on a given number of threads: ReadImagePages of each
// file, best of a few runs, one thread against many (the TIFF strips and
// tiles are decoded on ReadLimits::threads). Not run by the tests; by hand,
// on a quiet machine:
//   image_read_bench [--threads N,M,...] [--repeat R] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace {

double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threads = {1, 0};
    int repeat = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                threads.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') break;
            }
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "usage: image_read_bench [--threads N,M,...] [--repeat R] FILE...\n"
                     "(thread count 0 is every usable CPU)\n");
        return 2;
    }
    for (const std::string& file : files) {
        std::printf("%s:", file.c_str());
        for (int n : threads) {
            double best = 1e30;
            for (int r = 0; r < repeat; ++r) {
                velliq::io::ReadLimits limits;
                limits.threads = n;
                std::vector<velliq::io::Frame> pages;
                const auto t0 = std::chrono::steady_clock::now();
                const std::string err = velliq::io::ReadImagePages(file, &pages, limits);
                const double ms = Ms(t0);
                if (!err.empty()) {
                    std::fprintf(stderr, "%s\n", err.c_str());
                    return 1;
                }
                best = std::min(best, ms);
            }
            std::printf("  %d thread%s %.1f ms", n, n == 1 ? "" : "s", best);
        }
        std::printf("\n");
    }
    return 0;
}
