// World sizes at the edge of the arithmetic the kernels size their handles
// in: row tables of H x 8 (and H x 8 + 16) bytes and zero rows of W x 4
// bytes, all formed in signed 32-bit arithmetic, and the transposed copy of
// 4 x W x H bytes. A size that does not fit must be refused as out of memory,
// never requested wrapped; one that fits but that the host cannot grant is
// the host's refusal. These worlds have no real pixels: every kernel must
// fail at allocation, before it reads or writes one, so data points at a
// small buffer.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "tests/support/fixture.h"

namespace velliq_test {
namespace {

using vxhost::CpuAnswer;

// What a host with this much memory to give grants; larger requests fail.
constexpr uint64_t kHostGrants = uint64_t(64) << 20;

// The sizes a kernel may rightly ask for on a W x H world: each 32-bit size
// only where it fits (a negative count asks for none), and the copy's
// 4 x W x H exactly (0 bytes when either is not positive).
std::set<uint64_t> RightfulSizes(int32_t W, int32_t H) {
    std::set<uint64_t> sizes;
    const int64_t h = std::max<int64_t>(H, 0), w = std::max<int64_t>(W, 0);
    for (int64_t s32 : {h * 8, h * 8 + 16, w * 4})
        if (s32 <= INT32_MAX) sizes.insert(static_cast<uint64_t>(s32));
    sizes.insert(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4);  // below 2^64
    sizes.insert(0);
    return sizes;
}

class EdgeSizes : public EffectTest {
protected:
    // Renders a W x H world whose rows all alias one small buffer.
    VxErr RenderHuge(const KernelPath& k, int32_t W, int32_t H) {
        std::memset(in_pixels_, 0x11, sizeof in_pixels_);
        std::memset(out_pixels_, 0x77, sizeof out_pixels_);
        const int32_t flags = k.deep ? WORLD_FLAG_DEEP : 0;
        const EffectWorld input = {flags, 0, W, H, in_pixels_};
        output_ = EffectWorld{flags, 0, W, H, out_pixels_};
        host().faults = vxhost::Faults{};
        host().faults.cpu = k.cpu;
        host().faults.handle_size_limit = kHostGrants;
        vxhost::RenderParams p;
        p.radius = k.radius;
        p.alpha = k.alpha;
        return host().Render(p, input, &output_);
    }

    // No request was a wrapped or negative-turned-huge size.
    void ExpectRightfulRequests(const std::string& what, int32_t W, int32_t H) {
        const std::set<uint64_t> rightful = RightfulSizes(W, H);
        for (uint64_t size : host().handle_request_sizes)
            EXPECT_TRUE(rightful.count(size) != 0) << what << ": requested " << size << " bytes";
    }

    bool OutputUntouched() const {
        for (uint8_t b : out_pixels_)
            if (b != 0x77) return false;
        return true;
    }

    alignas(16) uint8_t in_pixels_[256];
    alignas(16) uint8_t out_pixels_[256];
    EffectWorld output_{};
};

struct HugeCase {
    const char* name;
    int32_t width;
    int32_t height;
    // Which kernels fail at allocation on this world. The others would
    // rightly be granted their handles and read W pixels a row.
    enum { kAllKernels, kVectorAndRadiusOne, kVectorOnly } kernels;
};

const HugeCase kHugeCases[] = {
    // H x 8 no longer fits: 2^28 x 8 = 2^31.
    {"RowTablesOverflow", 1, 1 << 28, HugeCase::kAllKernels},
    {"RowTablesOverflowMaxHeight", 3, INT32_MAX, HugeCase::kAllKernels},
    // H x 8 fits (just under 2 GiB) but H x 8 + 16 does not; the host
    // cannot grant the former.
    {"InputTableWithZeroRowsOverflows", 1, 268435455, HugeCase::kAllKernels},
    {"InputTableWithZeroRowsOverflowsBy8", 2, 268435454, HugeCase::kAllKernels},
    // Beyond what the host grants, every size fitting.
    {"RowTablesBeyondHost", 1, 100000000, HugeCase::kAllKernels},
    // W x 4 no longer fits (zero rows), and 4 x W x H is far beyond the host.
    {"ZeroRowsOverflow", 1 << 29, 1, HugeCase::kVectorAndRadiusOne},
    {"MaxWidth", INT32_MAX, 2, HugeCase::kVectorAndRadiusOne},
    // 4 x W x H is exactly 2^32, 0 if it wrapped in 32 bits.
    {"CopyOf2To32Bytes", 32768, 32768, HugeCase::kVectorOnly},
    {"CopyOf2To32BytesWide", 1 << 20, 1 << 10, HugeCase::kVectorOnly},
    // 4 x W x H beyond the host, wrapping to 2 GiB in 32 bits.
    {"CopyBeyondHost", 40000, 40000, HugeCase::kVectorOnly},
};

TEST_F(EdgeSizes, RefusedAsOutOfMemoryWithRightfulRequests) {
    for (const HugeCase& c : kHugeCases) {
        for (const KernelPath& k : kKernelPaths) {
            const bool vector = k.cpu == CpuAnswer::kYes;
            const bool radius_one = k.kernel == velliq::KernelId::kMedianRadiusOne;
            if (c.kernels == HugeCase::kVectorOnly && !vector) continue;
            if (c.kernels == HugeCase::kVectorAndRadiusOne && !vector && !radius_one) continue;
            const std::string what = std::string(c.name) + " on " + k.name;
            EXPECT_EQ(RenderHuge(k, c.width, c.height), ERR_OUT_OF_MEMORY) << what;
            ExpectRightfulRequests(what, c.width, c.height);
            EXPECT_TRUE(host().progress_calls.empty()) << what << ": progress reported";
            EXPECT_TRUE(OutputUntouched()) << what << ": output written";
            EXPECT_EQ(host().live_handles(), 1u) << what << ": handles left (besides global data)";
            for (const std::string& f : host().faults_seen) ADD_FAILURE() << what << ": " << f;
            host().faults_seen.clear();
        }
    }
}

// Negative sizes ask for no rows: no request grows from them, nothing is
// written, and rows are reported only where the height is positive.
struct NegativeCase {
    const char* name;
    int32_t width;
    int32_t height;
};

const NegativeCase kNegativeCases[] = {
    {"NegativeBoth", -3, -5}, {"NegativeHeight", 4, -1},  {"MinHeight", 2, INT32_MIN},
    {"NegativeWidth", -2, 3}, {"MinWidth", INT32_MIN, 2}, {"ZeroWidth", 0, 3},
    {"ZeroHeight", 5, 0},
};

TEST_F(EdgeSizes, NegativeAndZeroSizesRenderNothing) {
    for (const NegativeCase& c : kNegativeCases) {
        for (const KernelPath& k : kKernelPaths) {
            const std::string what = std::string(c.name) + " on " + k.name;
            EXPECT_EQ(RenderHuge(k, c.width, c.height), ERR_NONE) << what;
            ExpectRightfulRequests(what, c.width, c.height);
            const size_t rows = c.height > 0 ? static_cast<size_t>(c.height) : 0u;
            EXPECT_EQ(host().progress_calls.size(), rows) << what;
            EXPECT_TRUE(OutputUntouched()) << what << ": output written";
            EXPECT_EQ(host().live_handles(), 1u) << what;
            for (const std::string& f : host().faults_seen) ADD_FAILURE() << what << ": " << f;
            host().faults_seen.clear();
        }
    }
}

}  // namespace
}  // namespace velliq_test
