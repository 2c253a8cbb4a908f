// The rank tiles (effect/kernels/deep_rank_tiles.h) called directly on one
// thread, on the photograph at 3840 x 2160 (bench_frames.h) as the host's
// 16-bit frame, as full 16-bit and as float made from those samples. Prints
// Mpix/s a frame, form and radius (the faster of `repeats` renders): a
// quick measure of the tiles alone, for comparing two builds side by side.
//
//   rank_tiles_bench [deep|full16|float] [avx512|avx2|sse2] [xN repeats] [RADIUS...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_frames.h"
#include "effect/kernels/cpu_features.h"
#include "effect/kernels/deep_rank_tiles.h"
#include "effect/kernels/precise_rank_tiles.h"
#include "effect/kernels/precise_rules.h"
#include "vxhost/world.h"

namespace {

using velliq::VectorIsa;
using vxhost::Format;
using vxhost::World;

// Reports success on every call, so progress never gives a render a reason to stop.
VxErr NoProgress(void*, int32_t, int32_t) { return ERR_NONE; }

// Seconds of the fastest render. Row tables, scratch memory and arguments are prepared once and
// shared by the repeats, so none of that setup is in the time.
double Time(const World& in, World* out, const std::string& frame, VectorIsa isa, int32_t radius,
            int repeats) {
    // The renderers take one pointer per row. Both tables use the same non-const type, hence the
    // cast on the input rows.
    std::vector<uint8_t*> in_rows, out_rows;
    for (int32_t y = 0; y < in.height(); ++y) {
        in_rows.push_back(const_cast<uint8_t*>(in.row(y)));
        out_rows.push_back(out->row(y));
    }
    const bool deep = frame == "deep", is_float = frame == "float";
    // The scratch size depends on the frame size, the radius and the kind of sample, so it is
    // worked out anew for each call and with the same values as the render gets.
    const int64_t bytes = deep ? velliq::DeepRankTilesBytes(in.width(), in.height(), radius)
                               : velliq::PreciseRankTilesBytes(is_float, in.width(), in.height(),
                                                               radius);
    std::vector<uint8_t> memory(static_cast<size_t>(bytes));
    VxCallbacks cb{};
    cb.progress = NoProgress;
    // Zeroed first, so fields not set below are 0 or null. The pixels are passed through the row
    // tables, not through base pointers in here.
    velliq::KernelArgs a{};
    a.width = in.width();
    a.height = in.height();
    a.radius = radius;
    a.thr16 = 0x400;
    a.alpha = false;
    a.cb = &cb;
    const velliq::PreciseThresholds t = velliq::PreciseThresholdsOf(0x800);
    // The thresholds for every frame kind are filled in, whichever branch below runs.
    a.thr_full16 = t.full16;
    a.thr_float = t.value;
    namespace rt = velliq::rank_tiles;
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The deep frame has one function per instruction set, chosen here, with SSE2 for whatever
        // is neither AVX-512 nor AVX2. The precise tiles take the instruction set as an argument.
        if (deep) {
            if (isa == VectorIsa::kAvx512)
                rt::RenderDeepAvx512(a, false, in_rows.data(), out_rows.data(), memory.data());
            else if (isa == VectorIsa::kAvx2)
                rt::RenderDeepAvx2(a, false, in_rows.data(), out_rows.data(), memory.data());
            else
                rt::RenderDeepSse2(a, false, in_rows.data(), out_rows.data(), memory.data());
        } else {
            velliq::RenderPreciseRankTiles(a, is_float, isa, in_rows.data(), out_rows.data(),
                                           memory.data());
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string frame = "deep";
    VectorIsa isa = VectorIsa::kAvx512;
    int repeats = 2;
    std::vector<int32_t> radii;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Arguments are told apart by their form, so their order is free: "avx2 x5 25 50 float"
        // means AVX2, five repeats, radii 25 and 50, and the float frame. A leading digit always
        // means a radius.
        if (arg[0] >= '0' && arg[0] <= '9')
            radii.push_back(std::atoi(arg.c_str()));
        else if (arg[0] == 'x')
            repeats = std::atoi(arg.c_str() + 1);
        else if (arg == "avx512")
            isa = VectorIsa::kAvx512;
        else if (arg == "avx2")
            isa = VectorIsa::kAvx2;
        else if (arg == "sse2")
            isa = VectorIsa::kSse2;
        else
            frame = arg;
    }
    if (radii.empty()) radii = {6, 8, 10, 15, 25, 50, 100};
    // Steps down to what the processor has. The order matters: a request for AVX-512 on a machine
    // with neither set becomes AVX2 here and then SSE2 on the next line.
    if (isa == VectorIsa::kAvx512 && !velliq::ProcessorHasAvx512()) isa = VectorIsa::kAvx2;
    if (isa == VectorIsa::kAvx2 && !velliq::ProcessorHasAvx2()) isa = VectorIsa::kSse2;
    velliq_bench::RgbImage photo;
    const std::string err = velliq_bench::ReadPngRgb(
        std::string(VELLIQ_BENCH_DATA) + "/astronaut.png", &photo);
    if (!err.empty()) {
        std::fprintf(stderr, "rank_tiles_bench: %s\n", err.c_str());
        return 1;
    }
    // The frame is built once for all radii. "deep" uses the host's 0..32768 range, while the
    // other two start from full-range 16-bit samples.
    const World in = frame == "deep" ? velliq_bench::PhotoWorld(photo, 3840, 2160, true)
                     : frame == "full16"
                         ? velliq_bench::PhotoWorldPrecise(photo, 3840, 2160, Format::kFull16)
                         : velliq_bench::PhotoWorldPrecise(photo, 3840, 2160, Format::kFloat);
    // Same size and format as the input, since rows are paired by index. Every radius overwrites
    // it.
    World out(in.width(), in.height(), in.format());
    for (int32_t r : radii) {
        // Pixels over seconds: 3840 x 2160 is 8,294,400 pixels, so 0.05 s prints as 165.89 Mpix/s.
        const double s = Time(in, &out, frame, isa, r, repeats);
        std::printf("%s r%d %.2f Mpix/s\n", frame.c_str(), r,
                    double(in.width()) * in.height() / s / 1e6);
        // Shows each result as soon as it is measured, even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    }
    return 0;
}
