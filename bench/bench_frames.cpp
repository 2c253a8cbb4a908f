/*
 * Turns a PNG into packed RGB bytes and builds benchmark frames from that picture or from a seeded
 * generator. The photograph frames are cropped first and then resampled through one table of taps
 * per axis, so the pixel loops only blend four neighbours. Grain goes on top of a finished float
 * frame. Nothing is kept between calls, so equal arguments give equal frames. The picture passed
 * in must have been read successfully, because its rows are indexed unchecked.
 */
#include "bench/bench_frames.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

namespace velliq_bench {

// Decodes into a local picture and moves it to *out only at the end, so a failed read leaves the
// caller's picture untouched.
std::string ReadPngRgb(const std::string& path, RgbImage* out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return path + ": " + image.message;
    image.format = PNG_FORMAT_RGB;  // libpng expands, strips alpha, drops 16 to 8 bits
    RgbImage result;
    result.width = static_cast<int32_t>(image.width);
    result.height = static_cast<int32_t>(image.height);
    // The size macro works from image.format, so it has to come after the format is set: 640 x 480
    // in RGB gives 921,600 bytes.
    result.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, which the width * 3 offsets in the resize
    // loops depend on.
    if (!png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr)) {
        const std::string message = path + ": " + image.message;
        png_image_free(&image);
        return message;
    }
    *out = std::move(result);
    return "";
}

namespace {

// One axis of the resize: for each target coordinate, the two source
// coordinates and the weight of the second.
struct Tap {
    int32_t a, b;
    double w;
};

std::vector<Tap> Taps(int32_t target, int32_t source, int32_t offset) {
    std::vector<Tap> taps(static_cast<size_t>(target));
    for (int32_t i = 0; i < target; ++i) {
        // Aligns sample centres. With target 4 and source 2, f is -0.25, 0.25, 0.75 and 1.25; the
        // clamps turn the ends into 0 and 1, so the taps are (0,1,0), (0,1,0.25), (0,1,0.75) and
        // (1,1,0).
        double f = (i + 0.5) * source / target - 0.5;
        if (f < 0) f = 0;
        if (f > source - 1) f = source - 1;
        const int32_t a = static_cast<int32_t>(std::floor(f));
        // At the last source sample both taps are the same one, so nothing beyond the crop is
        // read.
        const int32_t b = a + 1 < source ? a + 1 : a;
        // The offset moves the taps into the whole picture; the weight is taken from f before that
        // shift.
        taps[i] = Tap{a + offset, b + offset, f - a};
    }
    return taps;
}

}  // namespace

vxhost::World PhotoWorld(const RgbImage& photo, int32_t width, int32_t height, bool deep) {
    // Crop the source's centre to the target's aspect.
    int32_t crop_w = photo.width;
    // Tries the full width first. A 512 x 512 photo for 3840 x 2160 keeps 512 x 288; a 1000 x 400
    // photo for a square would need 1000 rows, so it becomes 400 x 400 with 300 columns skipped at
    // the left.
    int32_t crop_h = static_cast<int32_t>(int64_t(photo.width) * height / width);
    if (crop_h > photo.height) {
        crop_h = photo.height;
        crop_w = static_cast<int32_t>(int64_t(photo.height) * width / height);
    }
    const std::vector<Tap> xs = Taps(width, crop_w, (photo.width - crop_w) / 2);
    const std::vector<Tap> ys = Taps(height, crop_h, (photo.height - crop_h) / 2);
    const double scale = deep ? 32768.0 / 255.0 : 1.0;

    vxhost::World world(width, height, deep);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* top = &photo.rgb[size_t(ys[y].a) * photo.width * 3];
        const uint8_t* bottom = &photo.rgb[size_t(ys[y].b) * photo.width * 3];
        const double wy = ys[y].w;
        for (int32_t x = 0; x < width; ++x) {
            const Tap& t = xs[x];
            uint32_t c[3];
            for (int k = 0; k < 3; ++k) {
                const double upper = (1 - t.w) * top[t.a * 3 + k] + t.w * top[t.b * 3 + k];
                const double lower = (1 - t.w) * bottom[t.a * 3 + k] + t.w * bottom[t.b * 3 + k];
                const double v = ((1 - wy) * upper + wy * lower) * scale;
                // Rounds to nearest. A blend of samples cannot pass the largest of them, so the
                // result stays within 255 or 32768 and the narrowing casts below lose nothing.
                c[k] = static_cast<uint32_t>(std::floor(v + 0.5));
            }
            if (deep) {
                world.px16(x, y) = Pixel16{32768, uint16_t(c[0]), uint16_t(c[1]), uint16_t(c[2])};
            } else {
                world.px8(x, y) = Pixel8{255, uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
            }
        }
    }
    return world;
}

vxhost::World PhotoWorldPrecise(const RgbImage& photo, int32_t width, int32_t height,
                                vxhost::Format format) {
    int32_t crop_w = photo.width;
    int32_t crop_h = static_cast<int32_t>(int64_t(photo.width) * height / width);
    if (crop_h > photo.height) {
        crop_h = photo.height;
        crop_w = static_cast<int32_t>(int64_t(photo.height) * width / height);
    }
    const std::vector<Tap> xs = Taps(width, crop_w, (photo.width - crop_w) / 2);
    const std::vector<Tap> ys = Taps(height, crop_h, (photo.height - crop_h) / 2);
    vxhost::World world(width, height, format);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* top = &photo.rgb[size_t(ys[y].a) * photo.width * 3];
        const uint8_t* bottom = &photo.rgb[size_t(ys[y].b) * photo.width * 3];
        const double wy = ys[y].w;
        for (int32_t x = 0; x < width; ++x) {
            const Tap& t = xs[x];
            uint16_t c[3];
            for (int k = 0; k < 3; ++k) {
                const double upper = (1 - t.w) * top[t.a * 3 + k] + t.w * top[t.b * 3 + k];
                const double lower = (1 - t.w) * bottom[t.a * 3 + k] + t.w * bottom[t.b * 3 + k];
                // The factor is exactly 257, so 255 becomes 65535 and 128 becomes 32896. Float
                // frames are also rounded here, before the division.
                c[k] = static_cast<uint16_t>(
                    std::floor(((1 - wy) * upper + wy * lower) * (65535.0 / 255.0) + 0.5));
            }
            if (format == vxhost::Format::kFloat)
                world.pxf(x, y) = PixelF32{1.0f, c[0] / 65535.0f, c[1] / 65535.0f, c[2] / 65535.0f};
            else
                world.px16(x, y) = Pixel16{65535, c[0], c[1], c[2]};
        }
    }
    return world;
}

vxhost::World GrainWorldFloat(const RgbImage& photo, int32_t width, int32_t height, uint32_t seed) {
    vxhost::World world = PhotoWorldPrecise(photo, width, height, vxhost::Format::kFloat);
    std::mt19937 rng(seed);
    // The sum is not clamped, so a black sample can fall to about -1/1024 and a white one can rise
    // above 1.
    std::uniform_real_distribution<float> grain(-1.0f / 1024.0f, 1.0f / 1024.0f);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            PixelF32& p = world.pxf(x, y);
            p.red += grain(rng);
            p.green += grain(rng);
            p.blue += grain(rng);
        }
    return world;
}

vxhost::World NoiseWorld(int32_t width, int32_t height, bool deep, uint32_t seed) {
    vxhost::World world(width, height, deep);
    std::mt19937 rng(seed);
    // One more than the largest value, as the remainder must be able to reach 32768 itself.
    const uint32_t levels = deep ? 32769u : 256u;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // The declarators are evaluated left to right, which fixes the order of the draws and
            // so the frame a seed gives. Colours are drawn independently of alpha and may exceed
            // it.
            const uint32_t a = rng() % levels, r = rng() % levels, g = rng() % levels,
                           b = rng() % levels;
            if (deep) {
                world.px16(x, y) = Pixel16{uint16_t(a), uint16_t(r), uint16_t(g), uint16_t(b)};
            } else {
                world.px8(x, y) = Pixel8{uint8_t(a), uint8_t(r), uint8_t(g), uint8_t(b)};
            }
        }
    return world;
}

}  // namespace velliq_bench
