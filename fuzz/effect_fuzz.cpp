// Fuzz target: one input is one render command as a host may send it, through
// our host, on a frame built from the input's bytes. Every output is checked
// against the plain reference filter, every byte the effect may not write
// (other rows after a stop, padding, everything after a refused handle) is
// checked unchanged, and after global setdown no handle may be alive and no
// callback misused. Any mismatch aborts with a description of the input.
//
// Input layout (missing bytes read as 0; pixel bytes are reused cyclically):
//   0 width % 49          1 height % 49
//   2 bit 0 deep, bit 1 alpha checkbox, bit 2 input bottom-up,
//     bit 3 output bottom-up, bits 4..6 permission (see kPermissions),
//     bit 7 16-bit values beyond 32768 (counted as 32768, as the reference
//     counts them)
//   3 low nibble input row padding, high nibble output row padding, in
//     pixel units
//   4 radius 0..255       5..7 threshold, 17 bits, % 65537
//   8, 9 downsample x, y: numerator (low nibble % 8) + 1 over
//     denominator (high nibble % 8) + 1
//   10 fault: 0 none; 1..127 refuse handle (b % 5) + 1 (bit 3: and every
//     later one); 128..255 stop after row b % 64
//   11 levels: 0 raw values, otherwise values drawn from (b % 7) + 2 levels
//   12.. pixel bytes
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "effect/shell/dispatch.h"
#include "tests/support/kernel_paths.h"
#include "tests/support/reference.h"
#include "vxhost/recording_host.h"
#include "vxhost/locate.h"
#include "vxhost/module.h"
#include "vxhost/world.h"

namespace {

// Reference work per input, in window values gathered and sorted: inputs
// beyond it are skipped so that each execution stays in the milliseconds.
constexpr int64_t kReferenceBudget = 2000000;
constexpr VxErr kStopCode = 1717;

struct Permission {
    const char* name;
    vxhost::CpuAnswer cpu;
    bool no_basic_suite;
    bool no_cpu_suite;
};

const Permission kPermissions[8] = {
    {"yes", vxhost::CpuAnswer::kYes, false, false},
    {"no", vxhost::CpuAnswer::kNo, false, false},
    {"fail", vxhost::CpuAnswer::kFail, false, false},
    {"processor", vxhost::CpuAnswer::kProcessor, false, false},
    {"no basic suite", vxhost::CpuAnswer::kYes, true, false},
    {"no cpu suite", vxhost::CpuAnswer::kYes, false, true},
    {"yes", vxhost::CpuAnswer::kYes, false, false},
    {"no", vxhost::CpuAnswer::kNo, false, false},
};

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t At(size_t i) const { return i < size_ ? data_[i] : 0; }
    // Pixel bytes, cyclically from offset 12; zeros when there are none.
    uint8_t Next() {
        if (size_ <= 12) return 0;
        const uint8_t b = data_[12 + cursor_];
        cursor_ = (cursor_ + 1) % (size_ - 12);
        return b;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t cursor_ = 0;
};

struct Case {
    int32_t width, height;
    bool deep, alpha, in_bottom_up, out_bottom_up, wild_values;
    int32_t in_pad, out_pad;
    const Permission* permission;
    vxhost::RenderParams params;
    int64_t refuse_handle;
    bool refuse_later;
    int64_t stop_after_row;
    int levels;

    std::string Describe() const {
        char text[512];
        std::snprintf(text, sizeof text,
                      "%dx%d %s alpha=%d in%s pad %d, out%s pad %d, permission %s, radius %d, "
                      "threshold %d, downsample %d/%u %d/%u, refuse %lld%s, stop after %lld, "
                      "levels %d%s",
                      width, height, deep ? "16-bit" : "8-bit", alpha ? 1 : 0,
                      in_bottom_up ? " bottom-up" : "", in_pad, out_bottom_up ? " bottom-up" : "",
                      out_pad, permission->name, params.radius, params.threshold,
                      params.downsample_x.num, params.downsample_x.den, params.downsample_y.num,
                      params.downsample_y.den, static_cast<long long>(refuse_handle),
                      refuse_later ? " and later" : "", static_cast<long long>(stop_after_row),
                      levels, wild_values ? ", 16-bit values beyond 32768" : "");
        return text;
    }
};

[[noreturn]] void Fail(const Case& c, const std::string& what) {
    std::fprintf(stderr, "velliq fuzz: %s\n  input: %s\n", what.c_str(), c.Describe().c_str());
    std::fflush(stderr);
    std::abort();
}

Case Decode(const Bytes& b) {
    Case c{};
    c.width = b.At(0) % 49;
    c.height = b.At(1) % 49;
    const uint8_t flags = b.At(2);
    c.deep = flags & 1;
    c.alpha = (flags >> 1) & 1;
    c.in_bottom_up = (flags >> 2) & 1;
    c.out_bottom_up = (flags >> 3) & 1;
    c.permission = &kPermissions[(flags >> 4) & 7];
    c.wild_values = c.deep && ((flags >> 7) & 1);
    const int32_t pixel = c.deep ? 8 : 4;
    c.in_pad = (b.At(3) & 15) * pixel;
    c.out_pad = (b.At(3) >> 4) * pixel;
    c.params.radius = b.At(4);
    c.params.alpha = c.alpha;
    c.params.threshold = static_cast<int32_t>((b.At(5) | (b.At(6) << 8) | ((b.At(7) & 1) << 16)) %
                                              65537);
    c.params.downsample_x = {(b.At(8) & 15) % 8 + 1, static_cast<uint32_t>((b.At(8) >> 4) % 8 + 1)};
    c.params.downsample_y = {(b.At(9) & 15) % 8 + 1, static_cast<uint32_t>((b.At(9) >> 4) % 8 + 1)};
    const uint8_t fault = b.At(10);
    c.refuse_handle = fault >= 1 && fault < 128 ? fault % 5 + 1 : 0;
    c.refuse_later = fault >= 1 && fault < 128 && ((fault >> 3) & 1);
    c.stop_after_row = fault >= 128 ? fault % 64 : -1;
    c.levels = b.At(11) == 0 ? 0 : b.At(11) % 7 + 2;
    return c;
}

// The largest count of window values the reference gathers, times pixels.
int64_t ReferenceWork(const Case& c) {
    const bool radius_one = c.params.radius == 1 && !c.alpha && !c.deep;
    if (c.params.radius == 0 || radius_one) return int64_t(c.width) * c.height * 9;
    const int64_t R = velliq_test::ReferenceRadius(c.params.radius, c.params.downsample_x,
                                                   c.params.downsample_y);
    const int64_t side = 2 * std::max<int64_t>(R, 0) + 1;
    return int64_t(c.width) * c.height * std::min<int64_t>(side, c.width) *
           std::min<int64_t>(side, c.height);
}

// The handles the chosen kernel requests of its own on every render.
int64_t OwnHandles(const Case& c) {
    const Permission& p = *c.permission;
    const bool vector = !p.no_basic_suite && !p.no_cpu_suite &&
                        (p.cpu == vxhost::CpuAnswer::kYes ||
                         p.cpu == vxhost::CpuAnswer::kProcessor);
    return velliq_test::PathTo(velliq::ChooseKernel(c.alpha, c.params.radius, c.deep, vector))
        .handles;
}

vxhost::World MakeInput(const Case& c, Bytes* bytes) {
    vxhost::World w(c.width, c.height, c.deep, c.in_pad, c.in_bottom_up);
    const int max = c.deep ? 32768 : 255;
    auto value = [&]() -> int {
        if (c.deep) {
            const int raw = bytes->Next() | (bytes->Next() << 8);
            if (c.wild_values) return raw;
            if (c.levels > 0) return (raw % c.levels) * max / (c.levels - 1);
            return raw % (max + 1);
        }
        const int raw = bytes->Next();
        return c.levels > 0 ? (raw % c.levels) * max / (c.levels - 1) : raw;
    };
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
            if (c.deep) {
                Pixel16& p = w.px16(x, y);
                p.alpha = uint16_t(value());
                p.red = uint16_t(value());
                p.green = uint16_t(value());
                p.blue = uint16_t(value());
            } else {
                Pixel8& p = w.px8(x, y);
                p.alpha = uint8_t(value());
                p.red = uint8_t(value());
                p.green = uint8_t(value());
                p.blue = uint8_t(value());
            }
        }
    return w;
}

// `blank` with the expected pixels of rows 0 .. last_row written in.
vxhost::World Wanted(const vxhost::World& blank, const vxhost::World& expected, int32_t last_row) {
    vxhost::World wanted = blank;
    for (int32_t y = 0; y <= last_row && y < wanted.height(); ++y)
        for (int32_t x = 0; x < wanted.width(); ++x) {
            if (wanted.deep())
                wanted.px16(x, y) = expected.px16(x, y);
            else
                wanted.px8(x, y) = expected.px8(x, y);
        }
    return wanted;
}

void ExpectStorage(const Case& c, const vxhost::World& want, const vxhost::World& got,
                   const char* what) {
    const auto& a = want.storage();
    const auto& b = got.storage();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            const std::string detail = velliq_test::CompareImages(want, got);
            Fail(c, std::string(what) + ": output byte " + std::to_string(i) + " is " +
                        std::to_string(b[i]) + ", expected " + std::to_string(a[i]) +
                        (detail.empty() ? " (outside the image)" : " (" + detail + ")"));
        }
}

void Run(const Case& c, Bytes* bytes) {
    const vxhost::World input = MakeInput(c, bytes);
    const vxhost::World pristine = input;
    vxhost::World out(c.width, c.height, c.deep, c.out_pad, c.out_bottom_up);
    out.Fill(0xD4);
    const vxhost::World blank = out;

    vxhost::RecordingHost host(vxhost::ModuleBesideExecutableOnce());
    if (host.GlobalSetup() != ERR_NONE) Fail(c, "global setup failed");
    if (host.ParamsSetup() != ERR_NONE) Fail(c, "parameter setup failed");
    host.ClearRecords();
    host.faults.cpu = c.permission->cpu;
    host.faults.no_basic_suite = c.permission->no_basic_suite;
    host.faults.no_cpu_suite = c.permission->no_cpu_suite;
    host.faults.refuse_handle = c.refuse_handle;
    host.faults.refuse_handles_after = c.refuse_later;
    host.faults.stop_after_row = c.stop_after_row;
    host.faults.stop_code = kStopCode;
    const size_t global_handles = host.live_handles();

    const VxErr err = host.Render(c.params, input.world(), &out.world());

    if (host.live_handles() != global_handles) Fail(c, "handles left alive after the render");
    if (!host.faults_seen.empty()) Fail(c, "callback misused: " + host.faults_seen.front());
    ExpectStorage(c, pristine, input, "the input was written");

    // A refusal of one of the kernel's own handles fails the render; a fast
    // path's request after them falls back to the kernel's own method.
    const bool refused = c.refuse_handle != 0 && c.refuse_handle <= OwnHandles(c) &&
                         host.handle_requests >= c.refuse_handle;
    const bool stopped = !refused && c.params.radius != 0 && c.stop_after_row >= 0 &&
                         c.stop_after_row < c.height;
    if (refused) {
        if (err != ERR_OUT_OF_MEMORY)
            Fail(c, "a refused handle gave " + std::to_string(err) + ", not out of memory");
        if (!host.progress_calls.empty()) Fail(c, "progress reported after a refused handle");
        ExpectStorage(c, blank, out, "written after a refused handle");
    } else if (stopped) {
        if (err != kStopCode) Fail(c, "a stop gave " + std::to_string(err));
        if (host.progress_calls.size() != static_cast<size_t>(c.stop_after_row) + 1)
            Fail(c, "rows went on after a stop");
    } else if (err != ERR_NONE) {
        Fail(c, "render failed with " + std::to_string(err));
    }

    const bool expect_suite_message = c.permission->no_basic_suite || c.permission->no_cpu_suite;
    if (expect_suite_message && (std::strcmp(host.out.message, "Couldn't load suite.") != 0 ||
                                 (host.out.out_flags & OUT_FLAG_DISPLAY_ERROR_MESSAGE) == 0))
        Fail(c, "a missing suite left no message");

    if (!refused) {
        vxhost::World expected(c.width, c.height, c.deep);
        velliq_test::ReferenceRender(input, c.params, &expected);
        const int32_t last_row = stopped ? static_cast<int32_t>(c.stop_after_row) : c.height - 1;
        ExpectStorage(c, Wanted(blank, expected, last_row), out, "differs from the reference");
    }

    host.faults = vxhost::Faults{};
    if (host.GlobalSetdown() != ERR_NONE) Fail(c, "global setdown failed");
    if (host.live_handles() != 0) Fail(c, "handles left alive after global setdown");
    if (!host.faults_seen.empty()) Fail(c, "callback misused: " + host.faults_seen.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    const Case c = Decode(bytes);
    if (ReferenceWork(c) > kReferenceBudget) return 0;
    Run(c, &bytes);
    return 0;
}
