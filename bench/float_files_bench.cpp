// Float file reads and writes timed on one thread and on many: a 3840 x
// 2160 float plate made from a sample photograph (tiled, turned to float
// and lifted above 1.0 in its highlights so the values look like a
// renderer's), written and read as OpenEXR (none, ZIP, PIZ; half and
// float) and as float TIFF (Deflate with the floating-point predictor,
// none). Best of a few runs. Not run by the tests; by hand, on a quiet
// machine:
//   float_files_bench [--threads N,M,...] [--repeat R] SAMPLE.png [FOLDER]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io.h"

#ifdef VELLIQ_IMAGEIO_EXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#endif

namespace io = velliq::io;

namespace {

// Milliseconds since t0, on a clock that adjustments of the system time do not move.
double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The sample tiled over width x height as float samples, highlights
// lifted up to 4.0.
io::Frame Plate(const io::Frame& sample, int width, int height) {
    io::Frame f;
    f.width = width;
    f.height = height;
    f.depth = io::Depth::kFloat;
    // Four floats a pixel, alpha first: 3840 x 2160 takes 132,710,400 bytes.
    f.pixels.resize(size_t(width) * size_t(height) * 16);
    const double max = io::FrameMax(sample.depth);
    // Integer samples only: four bytes a pixel at 8 bits, otherwise four 16-bit values. main turns
    // float samples away before calling this.
    const size_t in_bytes = sample.depth == io::Depth::k8 ? 4 : 8;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The remainders wrap both coordinates, so a sample smaller than the plate repeats and
            // a larger one is cut off.
            const uint8_t* in = sample.pixels.data() +
                                (size_t(y % sample.height) * size_t(sample.width) +
                                 size_t(x % sample.width)) *
                                    in_bytes;
            float px[4];
            for (int c = 0; c < 4; ++c) {
                uint32_t v = in[c];
                if (in_bytes == 8) {
                    uint16_t w;
                    // Copied bytewise because the pixel store is a byte array and is not read
                    // through a uint16_t pointer.
                    std::memcpy(&w, in + 2 * c, 2);
                    v = w;
                }
                float s = float(v / max);
                // Stretches the range above 0.8 sixteenfold: 0.8 stays, 0.9 becomes 2.4 and 1.0
                // becomes 4.0, with no jump at the knee. Channel 0 is alpha and is set to 1
                // instead.
                if (c > 0 && s > 0.8f) s = 0.8f + (s - 0.8f) * 16.0f;
                px[c] = c == 0 ? 1.0f : s;
            }
            std::memcpy(f.pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 16, px, 16);
        }
    // A starting layout for the cases in main, which replace the format, the bits and the TIFF
    // fields; the three channels and the float flag carry over to the TIFF files.
    f.layout.format = io::FileLayout::Format::EXR;
    f.layout.channels = 3;
    f.layout.float_samples = true;
    f.layout.file_bits = 32;
    return f;
}

#ifdef VELLIQ_IMAGEIO_EXR
// The plate as an OpenEXR file of the given compression and channel type,
// written by the library itself (a fresh file from WriteImage is ZIP).
void WriteExrFile(const std::string& path, const io::Frame& f, int compression, int bits) {
    Imf::Header header(f.width, f.height);
    // The header must be complete, compression and channels included, before the OutputFile below
    // is built from it.
    header.compression() = Imf::Compression(compression);
    const Imf::PixelType type = bits == 16 ? Imf::HALF : Imf::FLOAT;
    Imf::FrameBuffer buffer;
    // One plane per channel. The slices keep raw pointers into these, which stay valid when the
    // outer vector grows, since moving an inner vector keeps its buffer. The planes must live
    // until writePixels has returned.
    std::vector<std::vector<char>> planes;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        header.channels().insert(names[c], Imf::Channel(type));
        planes.emplace_back(size_t(f.width) * size_t(f.height) * (bits / 8));
        for (size_t p = 0; p < size_t(f.width) * size_t(f.height); ++p) {
            float v;
            // c + 1 steps over alpha, so red, green and blue come from bytes 4, 8 and 12 of each
            // 16-byte pixel.
            std::memcpy(&v, f.pixels.data() + p * 16 + 4 * size_t(c + 1), 4);
            if (bits == 16) {
                // Rounds to a half float; the plate's peak of 4.0 is far inside that range.
                const uint16_t h = half(v).bits();
                std::memcpy(planes.back().data() + p * 2, &h, 2);
            } else {
                std::memcpy(planes.back().data() + p * 4, &v, 4);
            }
        }
        // The last two arguments are strides in bytes, from pixel to pixel and from row to row: 2
        // and 7680 for a half plane 3840 wide.
        buffer.insert(names[c], Imf::Slice(type, planes.back().data(), size_t(bits / 8),
                                           size_t(f.width) * size_t(bits / 8)));
    }
    Imf::OutputFile file(path.c_str(), header, 1);
    file.setFrameBuffer(buffer);
    // Takes all rows from the planes in one call. The file is finished when `file` is destroyed on
    // return, so the caller can read it straight afterwards.
    file.writePixels(f.height);
}
#endif

// One file to time. The name is both the label in the table and the stem of the file written; EXR
// rows leave the TIFF fields at 0, and TIFF rows leave the EXR compression at 0.
struct Case {
    const char* name;
    io::FileLayout::Format format;
    int bits;
    int exr_compression;  // Imf::Compression: 0 none, 3 ZIP, 4 PIZ
    // TIFF tag values: compression 1 is none and 8 is Deflate; predictor 1 is none and 3 is
    // floating point.
    uint16_t tiff_compression, tiff_predictor;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threads = {1, 0};
    int repeat = 5;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads.clear();
            // Splits the list at commas: "1,4,0" gives 1, 4 and 0. Where strtol consumes nothing,
            // p could not advance, so the break is what ends the loop.
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                threads.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                if (end == p) break;
                p = *end == ',' ? end + 1 : end;
            }
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            // At least one run, or the best times would still hold their 1e30 starting value when
            // printed.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: float_files_bench [--threads N,M,...] [--repeat R] SAMPLE.png "
                     "[FOLDER]\n(thread count 0 is every usable CPU)\n");
        return 2;
    }
    const std::string folder = args.size() > 1 ? args[1] : ".";
    io::Frame sample;
    std::string err = io::ReadImage(args[0], &sample);
    // Plate decodes 8-bit and 16-bit integers only. Reusing err sends this case through the same
    // report as a failed read.
    if (err.empty() && sample.depth == io::Depth::kFloat) err = "expected an integer sample";
    if (!err.empty()) {
        std::fprintf(stderr, "%s: %s\n", args[0].c_str(), err.c_str());
        return 1;
    }
    const io::Frame plate = Plate(sample, 3840, 2160);
    const Case cases[] = {
        {"exr-none-half", io::FileLayout::Format::EXR, 16, 0, 0, 0},
        {"exr-zip-half", io::FileLayout::Format::EXR, 16, 3, 0, 0},
        {"exr-piz-half", io::FileLayout::Format::EXR, 16, 4, 0, 0},
        {"exr-none-float", io::FileLayout::Format::EXR, 32, 0, 0, 0},
        {"exr-zip-float", io::FileLayout::Format::EXR, 32, 3, 0, 0},
        {"exr-piz-float", io::FileLayout::Format::EXR, 32, 4, 0, 0},
        {"tiff-deflate-pred3-float", io::FileLayout::Format::TIFF, 32, 0, 8, 3},
        {"tiff-deflate-half", io::FileLayout::Format::TIFF, 16, 0, 8, 1},
        {"tiff-none-float", io::FileLayout::Format::TIFF, 32, 0, 1, 1},
    };
    std::printf("%-26s %8s %12s %12s\n", "file", "threads", "write ms", "read ms");
    for (const Case& c : cases) {
        // Without OpenEXR support these cases are left out and the TIFF ones still run.
        if (c.format == io::FileLayout::Format::EXR && !io::ExrSupported()) continue;
        const std::string path = folder + "/" + c.name +
                                 (c.format == io::FileLayout::Format::EXR ? ".exr" : ".tif");
        io::FileLayout layout = plate.layout;
        layout.format = c.format;
        layout.file_bits = c.bits;
        layout.tiff_compression = c.tiff_compression;
        layout.tiff_predictor = c.tiff_predictor;
        io::Frame frame = plate;
#ifdef VELLIQ_IMAGEIO_EXR
        if (c.format == io::FileLayout::Format::EXR) {
            // Written back as an EXR render writes its input's layout.
            WriteExrFile(path, plate, c.exr_compression, c.bits);
            // The timed writes use the frame and layout as read back from this file, so they keep
            // its compression and channel type, and the half cases start from samples already
            // rounded to half. The runs below then overwrite the same path.
            err = io::ReadImage(path, &frame);
            if (!err.empty()) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
                return 1;
            }
            layout = frame.layout;
        }
#endif
        for (int n : threads) {
            double best_write = 1e30, best_read = 1e30;
            for (int r = 0; r < repeat; ++r) {
                io::WriteOptions options;
                options.threads = n;
                // Only the call itself is timed; the options are set up beforehand.
                auto t0 = std::chrono::steady_clock::now();
                err = io::WriteImage(path, frame, layout, options);
                best_write = std::min(best_write, Ms(t0));
                // Leaves just the repeat loop; the check after it reports the error and ends the
                // program.
                if (!err.empty()) break;
                io::ReadLimits limits;
                limits.threads = n;
                // A new frame for each run, so no read profits from a buffer allocated by an
                // earlier one. The file was written a moment before, so the system's cache will
                // usually supply it and the time is mostly decoding.
                io::Frame back;
                t0 = std::chrono::steady_clock::now();
                err = io::ReadImage(path, &back, limits);
                best_read = std::min(best_read, Ms(t0));
                if (!err.empty()) break;
            }
            if (!err.empty()) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
                return 1;
            }
            std::printf("%-26s %8d %12.1f %12.1f\n", c.name, n, best_write, best_read);
        }
    }
    return 0;
}
