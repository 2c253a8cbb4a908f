// The PNG image-data coders side by side: each deflate coder and level on
// the rows of one image, on every core, with the time of the best of a few
// runs and the size. Not run by the tests; by hand, on a quiet machine:
//   png_write_bench photo.png [threads [coder name prefix]]
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "imageio/png_parallel.h"

using velliq::io::detail::DeflateCoder;

namespace {

// Elapsed milliseconds as a fraction, from a monotonic clock.
double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Reads the image once, then has each coder write the same rows to a temporary file. A second part
// rebuilds the filtered rows in memory and gives them to libdeflate.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_write_bench IMAGE [threads]\n");
        return 2;
    }
    velliq::io::Frame frame;
    const std::string err = velliq::io::ReadImage(argv[1], &frame);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
    const int channels = frame.layout.channels;
    const int bits = frame.layout.file_bits;
    // The row maker gets the file's own samples when the frame carries them and a null pointer
    // otherwise. It is given a pointer into frame, which lives until main ends.
    const auto make_row = velliq::io::detail::PngRowMaker(
        frame, channels, bits, frame.file_samples.empty() ? nullptr : &frame.file_samples);
    // Bytes of one row without its filter byte: 1920 pixels of 3 channels take 5760 at 8 bits and
    // 11520 at 16.
    const size_t row_bytes = size_t(frame.width) * channels * (bits / 8);
    std::printf("%d x %d, %d channels, %d bits, %d threads\n", frame.width, frame.height, channels,
                bits, threads);
    std::printf("%-24s %10s %12s\n", "coder", "ms", "bytes");
    struct Run {
        const char* name;
        DeflateCoder coder;
        int level;
    };
    const Run runs[] = {
        {"stored", DeflateCoder::kZlib, 0},        {"ISA-L igzip 1", DeflateCoder::kIsal, 1},
        {"ISA-L igzip 2", DeflateCoder::kIsal, 2}, {"ISA-L igzip 3", DeflateCoder::kIsal, 3},
        {"zlib 1", DeflateCoder::kZlib, 1},        {"zlib 2", DeflateCoder::kZlib, 2},
        {"zlib 3", DeflateCoder::kZlib, 3},        {"zlib 6", DeflateCoder::kZlib, 6},
        {"zlib 9", DeflateCoder::kZlib, 9}};
    for (const Run& r : runs) {
        // Skipped rather than reported as an error when ISA-L is not built in.
        if (r.coder == DeflateCoder::kIsal && !velliq::io::detail::IsalBuiltIn()) continue;
        // rfind from position 0 matches only at the start of the name: "zlib" keeps the five zlib
        // rows and drops "stored", although that also uses the zlib coder.
        if (argc > 3 && std::string(r.name).rfind(argv[3], 0) != 0) continue;
        double best = 1e30;
        long size = 0;
        for (int i = 0; i < 5; ++i) {
            // An empty file for each run, so the position after writing is the size of that run
            // alone.
            FILE* f = std::tmpfile();
            velliq::io::detail::IdatOptions o;
            o.level = r.level;
            o.threads = threads;
            o.coder = r.coder;
            const auto t0 = std::chrono::steady_clock::now();
            const std::string e = velliq::io::detail::WriteIdatParallel(
                f, size_t(frame.height), row_bytes, size_t(channels) * (bits / 8), make_row, o);
            // Taken before the error check and before the file is closed, so closing is not
            // counted.
            best = std::min(best, Ms(t0));
            // Counts the chunk framing as well as the compressed data, unlike the libdeflate sizes
            // further down.
            size = std::ftell(f);
            std::fclose(f);
            if (!e.empty()) {
                std::fprintf(stderr, "%s: %s\n", r.name, e.c_str());
                return 1;
            }
        }
        std::printf("%-24s %10.1f %12ld\n", r.name, best, size);
    }
    // libdeflate cannot end a piece on a byte boundary without ending the
    // stream, so it only compresses the whole image on one thread: for size.
    // The filtered rows, from a stored stream inflated again.
    std::vector<uint8_t> rows;
    {
        FILE* f = std::tmpfile();
        velliq::io::detail::IdatOptions o;
        o.level = 0;
        velliq::io::detail::WriteIdatParallel(f, size_t(frame.height), row_bytes,
                                              size_t(channels) * (bits / 8), make_row, o);
        // The write position gives the length, so it must be read before the rewind. The rewind is
        // also what allows reading from a stream that was just written.
        std::vector<uint8_t> file(static_cast<size_t>(std::ftell(f)));
        std::rewind(f);
        if (std::fread(file.data(), 1, file.size(), f) != file.size()) return 1;
        std::fclose(f);
        std::vector<uint8_t> z;
        // Walks the PNG chunks: a 4-byte big-endian length, a 4-byte type, n bytes of data and a
        // 4-byte CRC. With n = 100 the data is at i + 8 to i + 107 and the next chunk starts at i
        // + 112.
        for (size_t i = 0; i + 12 <= file.size();) {
            const size_t n = (size_t(file[i]) << 24) | (size_t(file[i + 1]) << 16) |
                             (size_t(file[i + 2]) << 8) | file[i + 3];
            // Chunks may split the zlib stream anywhere, so their data is joined before inflating.
            z.insert(z.end(), file.begin() + long(i) + 8, file.begin() + long(i + 8 + n));
            i += n + 12;
        }
        // Each row has one filter byte in front, so 5760 bytes of pixels take 5761 here.
        rows.resize(size_t(frame.height) * (row_bytes + 1));
        // Holds the room available going in and the inflated size coming out.
        uLongf len = rows.size();
        if (uncompress(rows.data(), &len, z.data(), z.size()) != Z_OK) return 1;
    }
    for (int level : {1, 6}) {
        // A name prefix selects among the coders above, so these rows are left out then.
        if (argc > 3) break;
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        // Sized for the worst case, so the compressor cannot run out of room.
        std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, rows.size()));
        const auto t0 = std::chrono::steady_clock::now();
        const size_t n = libdeflate_zlib_compress(c, rows.data(), rows.size(), out.data(),
                                                  out.size());
        // A single run, not the best of five; the clock is read here, after the compression has
        // finished.
        std::printf("libdeflate %d, 1 thread %15.1f %12zu\n", level, Ms(t0), n);
        libdeflate_free_compressor(c);
    }
    return 0;
}
