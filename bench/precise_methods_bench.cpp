// Each method of the full-precision kernels called directly on one thread,
// on the photograph at 3840 x 2160 (bench_frames.h) as full 16-bit, as
// float made from those 16-bit samples (few distinct values a channel) and
// as unquantized float (every sample its bilinear value with a dither of a
// few units in the last place, as a float render's samples are: millions of
// distinct values a channel). Prints Mpix/s a method, format and radius; a
// method that does not serve a frame (the frame-wide ranks of the
// unquantized one, which fall back) is timed as what it falls back to. The
// gather, far slower, is timed on a 480 x 270 crop.
//
//   precise_methods_bench [FRAME] [RADIUS...]   (FRAME: full16, float or
//   float-unquantized; all three when left out)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_frames.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/median_full_precision.h"
#include "effect/kernels/precise_methods.h"
#include "vxhost/world.h"

namespace {

using velliq::PreciseFormat;
using velliq::PreciseMethod;
using velliq::VectorIsa;
using vxhost::Format;
using vxhost::World;

VxHandle NewHandle(uint64_t size) {
    void** h = static_cast<void**>(std::malloc(sizeof(void*)));
    *h = std::malloc(size == 0 ? 1 : size);
    return h;
}
void* LockHandle(VxHandle h) { return *h; }
void DisposeHandle(VxHandle h) {
    std::free(*h);
    std::free(h);
}
VxErr NoProgress(void*, int32_t, int32_t) { return ERR_NONE; }

// Seconds of the faster of two renders.
double Time(const World& in, World* out, PreciseMethod method, VectorIsa isa, int32_t radius) {
    VxCallbacks cb{};
    cb.new_handle = NewHandle;
    cb.lock_handle = LockHandle;
    cb.dispose_handle = DisposeHandle;
    cb.progress = NoProgress;
    velliq::KernelArgs a{};
    a.width = in.width();
    a.height = in.height();
    a.in_base = static_cast<uint8_t*>(const_cast<void*>(in.world().data));
    a.in_row_bytes = in.world().row_bytes;
    a.out_base = static_cast<uint8_t*>(out->world().data);
    a.out_row_bytes = out->world().row_bytes;
    a.radius = radius;
    a.vector_permission = 1;
    a.cb = &cb;
    const velliq::PreciseThresholds t = velliq::PreciseThresholdsOf(0x800);
    a.thr_full16 = t.full16;
    a.thr_float = t.value;
    const PreciseFormat format = in.format() == Format::kFloat ? PreciseFormat::kFloat
                                                               : PreciseFormat::kFull16;
    double best = 1e30;
    for (int i = 0; i < 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        velliq::PreciseRender(a, format, method, isa);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        if (s > 20) break;
    }
    return best;
}

World Unquantized(const World& quantized) {
    World out = quantized;
    uint32_t seed = 12345;
    for (int32_t y = 0; y < out.height(); ++y)
        for (int32_t x = 0; x < out.width(); ++x) {
            float* p = &out.pxf(x, y).alpha;
            for (int c = 1; c < 4; ++c) {
                seed = seed * 1664525u + 1013904223u;
                p[c] = std::nextafter(p[c], 2.0f) + float(seed >> 24) * 1e-7f;
            }
        }
    return out;
}

World Crop(const World& in, int32_t w, int32_t h) {
    World out(w, h, in.format());
    const int32_t bytes = w * World::PixelBytesOf(in.format());
    for (int32_t y = 0; y < h; ++y) std::memcpy(out.row(y), in.row(y), size_t(bytes));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> radii;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] >= '0' && argv[i][0] <= '9')
            radii.push_back(std::atoi(argv[i]));
        else
            only = argv[i];
    }
    if (radii.empty()) radii = {6, 8, 10, 15, 25, 50, 100, 127};
    velliq_bench::RgbImage photo;
    const std::string err = velliq_bench::ReadPngRgb(
        std::string(VELLIQ_BENCH_DATA) + "/astronaut.png", &photo);
    if (!err.empty()) {
        std::fprintf(stderr, "precise_methods_bench: %s\n", err.c_str());
        return 1;
    }
    struct Frame {
        const char* name;
        World world;
    };
    std::vector<Frame> frames;
    frames.push_back(
        {"full16", velliq_bench::PhotoWorldPrecise(photo, 3840, 2160, Format::kFull16)});
    frames.push_back({"float", velliq_bench::PhotoWorldPrecise(photo, 3840, 2160, Format::kFloat)});
    frames.push_back({"float-unquantized", Unquantized(frames.back().world)});
    struct Way {
        const char* name;
        PreciseMethod method;
        VectorIsa isa;
    };
    std::vector<Way> ways = {{"histograms", PreciseMethod::kHistogram, VectorIsa::kSse2},
                             {"tiles-SSE2", PreciseMethod::kRankTiles, VectorIsa::kSse2}};
    if (velliq::ProcessorHasAvx2())
        ways.push_back({"tiles-AVX2", PreciseMethod::kRankTiles, VectorIsa::kAvx2});
    if (velliq::ProcessorHasAvx512())
        ways.push_back({"tiles-AVX-512", PreciseMethod::kRankTiles, VectorIsa::kAvx512});
    ways.push_back({"gather (crop)", PreciseMethod::kGather, VectorIsa::kScalar});
    std::printf("%-18s %6s", "frame", "radius");
    for (const Way& w : ways) std::printf(" %14s", w.name);
    std::printf("   (Mpix/s, one thread)\n");
    for (const Frame& f : frames) {
        if (!only.empty() && only != f.name) continue;
        World out(f.world.width(), f.world.height(), f.world.format());
        const World crop = Crop(f.world, 480, 270);
        World crop_out(480, 270, f.world.format());
        for (int32_t r : radii) {
            std::printf("%-18s %6d", f.name, r);
            for (const Way& w : ways) {
                const bool small = w.method == PreciseMethod::kGather;
                const World& in = small ? crop : f.world;
                const double s = Time(in, small ? &crop_out : &out, w.method, w.isa, r);
                std::printf(" %14.2f", double(in.width()) * in.height() / s / 1e6);
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
    return 0;
}
