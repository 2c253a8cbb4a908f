// The render plan's tables (effect/kernels/plan.h): every input reaches
// exactly one kernel and, at every walk radius, exactly one method; each
// kernel's bands cover every radius without a gap; and through the module,
// every method band runs what its row says (its handles, the reference's
// output) at its first and its last radius.
#include <set>
#include <string>
#include <vector>

#include "effect/kernels/column_median.h"
#include "effect/kernels/plan.h"
#include "tests/support/fixture.h"
#include "tests/support/frames.h"
#include "tests/support/reference.h"

namespace velliq_test {
namespace {

using velliq::KernelId;
using velliq::KernelRow;
using velliq::Match;
using velliq::Method;
using velliq::MethodRow;
using velliq::SampleFormat;
using velliq::VectorIsa;

constexpr SampleFormat kFormats[] = {SampleFormat::k8, SampleFormat::k16, SampleFormat::kFull16,
                                     SampleFormat::kFloat};
constexpr VectorIsa kIsas[] = {VectorIsa::kSse2, VectorIsa::kAvx2, VectorIsa::kAvx512};

std::string Shown(SampleFormat f, bool alpha, int32_t radius, bool vector) {
    return "format " + std::to_string(int(f)) + (alpha ? " alpha" : "") + " radius " +
           std::to_string(radius) + (vector ? " vector" : "");
}

std::vector<const MethodRow*> RowsOf(KernelId kernel) {
    std::vector<const MethodRow*> rows;
    for (const MethodRow& row : velliq::kMethodRows)
        if (row.kernel == kernel) rows.push_back(&row);
    return rows;
}

// Every (format, checkbox, permission, radius parameter 0..255) matches
// exactly one kernel row, and the plan names that row's kernel.
TEST(PlanTables, EveryInputReachesExactlyOneKernel) {
    for (SampleFormat format : kFormats)
        for (bool alpha : {false, true})
            for (bool vector : {false, true})
                for (int32_t radius = 0; radius <= 255; ++radius) {
                    int matches = 0;
                    const KernelRow* match = nullptr;
                    for (const KernelRow& row : velliq::kKernelRows)
                        if (row.format == format && velliq::Matches(row.alpha, alpha) &&
                            velliq::Matches(row.vector, vector) && radius >= row.first_radius &&
                            radius <= row.last_radius) {
                            ++matches;
                            match = &row;
                        }
                    const std::string shown = Shown(format, alpha, radius, vector);
                    ASSERT_EQ(matches, 1) << shown;
                    EXPECT_EQ(velliq::PlanKernel(format, alpha, radius, vector), match->id)
                        << shown;
                    EXPECT_EQ(radius == 0, match->id == KernelId::kCopy) << shown;
                }
}

// A kernel's method rows cover the walk radii 0 .. kMaxWalkRadius, each band
// contiguous, in order, with no gap and no overlap; a method with a
// condition on the frame falls back to one of the kernel's own methods.
TEST(PlanTables, EachKernelsBandsCoverEveryRadius) {
    std::set<KernelId> kernels;
    for (const KernelRow& row : velliq::kKernelRows) kernels.insert(row.id);
    for (KernelId kernel : kernels) {
        const std::string name = velliq::KernelName(kernel);
        const std::vector<const MethodRow*> rows = RowsOf(kernel);
        ASSERT_FALSE(rows.empty()) << name << " has no method";
        int64_t next = 0;
        std::set<Method> methods;
        // The rows every instruction set reaches tile the radii; a row that
        // needs a wider one stands before such a row of its band.
        for (const MethodRow* row : rows) {
            if (row->narrowest != VectorIsa::kScalar) {
                EXPECT_GE(row->first_radius, next) << name << ": an alternative out of order";
                EXPECT_LE(row->first_radius, row->last_radius) << name;
                methods.insert(row->method);
                continue;
            }
            EXPECT_EQ(row->first_radius, next) << name << ": a gap or an overlap";
            EXPECT_LE(row->first_radius, row->last_radius) << name;
            EXPECT_NE(row->method, Method::kUnplanned) << name;
            next = int64_t(row->last_radius) + 1;
            methods.insert(row->method);
        }
        EXPECT_EQ(next, int64_t(velliq::kMaxWalkRadius) + 1) << name << " stops short";
        for (const MethodRow* row : rows) {
            if (row->otherwise != Method::kUnplanned) {
                EXPECT_EQ(methods.count(row->otherwise), 1u)
                    << name << ": falls back to a method it has no band of";
            }
        }
        // Every radius 0..255 lands on exactly one row every instruction set
        // reaches, and in each instruction set on a row.
        for (int32_t r = 0; r <= 255; ++r) {
            int hits = 0;
            for (const MethodRow* row : rows)
                hits += r >= row->first_radius && r <= row->last_radius &&
                                row->narrowest == VectorIsa::kScalar
                            ? 1
                            : 0;
            EXPECT_EQ(hits, 1) << name << " at radius " << r;
            for (VectorIsa isa :
                 {VectorIsa::kScalar, VectorIsa::kSse2, VectorIsa::kAvx2, VectorIsa::kAvx512})
                EXPECT_NE(velliq::MethodRowOf(kernel, r, isa), nullptr) << name << " at " << r;
        }
    }
}

// The plan for every format, checkbox, permission, processor and radius is
// what the rows say: the kernel's band at the walk radius, the column
// histograms only where their counts fit (else the row's fallback), and the
// narrower of the render's and the row's instruction sets.
TEST(PlanTables, ThePlanIsWhatTheRowsSay) {
    struct Frame {
        int32_t width, height;
    };
    const Frame kFrames[] = {{1920, 1080}, {40, 30}, {1, 1}, {0, 9}, {300, 300}};
    for (SampleFormat format : kFormats)
        for (bool alpha : {false, true})
            for (bool vector : {false, true})
                for (VectorIsa cpu : kIsas)
                    for (const Frame& fr : kFrames)
                        for (int32_t radius = 0; radius <= 255; ++radius) {
                            const int32_t side = fr.width > fr.height ? fr.width : fr.height;
                            const int32_t walk = radius < side ? radius : side;
                            const velliq::RenderPlan plan = velliq::PlanRender(
                                {format, alpha, radius, walk, fr.width, fr.height, vector, cpu});
                            const std::string shown = Shown(format, alpha, radius, vector) + " " +
                                                      std::to_string(fr.width) + "x" +
                                                      std::to_string(fr.height);
                            ASSERT_EQ(plan.kernel,
                                      velliq::PlanKernel(format, alpha, radius, vector));
                            const VectorIsa render = vector ? cpu : VectorIsa::kSse2;
                            const MethodRow* row = velliq::MethodRowOf(plan.kernel, walk, render);
                            ASSERT_NE(row, nullptr) << shown;
                            const bool fits = velliq::ColumnCountsFit(fr.width, fr.height, walk);
                            const Method want = row->method == Method::kColumns && !fits
                                                    ? row->otherwise
                                                    : row->method;
                            EXPECT_EQ(plan.method, want) << shown;
                            EXPECT_LE(int(plan.isa), int(render)) << shown;
                            if (plan.method == row->method) {
                                EXPECT_EQ(plan.isa, render < row->widest ? render : row->widest)
                                    << shown;
                            }
                            if (plan.method == Method::kNetworks) {
                                EXPECT_NE(plan.isa, VectorIsa::kScalar) << shown;
                            }
                        }
}

// Names are unique: --timings and the benchmarks tell the kernels apart by them.
TEST(PlanTables, KernelNamesAreUnique) {
    std::set<std::string> names;
    std::set<KernelId> ids;
    for (const KernelRow& row : velliq::kKernelRows) {
        if (ids.insert(row.id).second) {
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
        }
    }
}

// Through the module: each method band of each 8-bit and 16-bit kernel, at
// its first and its last radius (within what a frame of 40 x 30 and the
// radius parameter reach), requests the kernel's handles and the method's,
// and renders the reference's output.
class PlanThroughTheModule : public EffectTest {};

TEST_F(PlanThroughTheModule, EveryBandRunsItsRow) {
    constexpr int32_t kW = 40, kH = 30;
    size_t bands_run = 0;
    for (const KernelPath& path : kKernelPaths) {
        const KernelRow& kernel = *velliq::KernelRowOf(path.kernel);
        for (const MethodRow* row : RowsOf(path.kernel)) {
            for (int32_t radius : {row->first_radius, row->last_radius}) {
                if (radius > kW) radius = kW;
                if (radius < kernel.first_radius) radius = kernel.first_radius;
                if (radius > kernel.last_radius) radius = kernel.last_radius;
                const velliq::RenderPlan plan = velliq::PlanRender(
                    {path.deep ? SampleFormat::k16 : SampleFormat::k8, path.alpha, radius, radius,
                     kW, kH, path.cpu == vxhost::CpuAnswer::kYes, VectorIsa::kSse2});
                if (plan.kernel != path.kernel || plan.method != row->method) continue;
                const std::string what = std::string(path.name) + " " +
                                         velliq::MethodName(row->method) + " r" +
                                         std::to_string(radius);
                const vxhost::World in = RandomWorld({kW, kH, path.deep}, 31u + uint32_t(radius));
                vxhost::RenderParams p;
                p.radius = radius;
                p.alpha = path.alpha;
                p.threshold = 9000;
                vxhost::World want = BlankLike({kW, kH, path.deep, 4});
                ReferenceRender(in, p, &want);
                vxhost::World out = BlankLike({kW, kH, path.deep, 4});
                host().faults = vxhost::Faults{};
                host().faults.cpu = path.cpu;
                ASSERT_EQ(host().Render(p, in.world(), &out.world()), ERR_NONE) << what;
                ++bands_run;
                EXPECT_EQ(host().handle_requests, int64_t(kernel.handles) + row->handles) << what;
                EXPECT_TRUE(want.storage() == out.storage())
                    << what << ": " << CompareImages(want, out);
            }
        }
    }
    // Every kernel's bands past radius 0 (which only a downsample reaches):
    // at least one a kernel, two for every histogram kernel.
    EXPECT_GE(bands_run, 2 * kKernelPaths.size() - 1);
}

}  // namespace
}  // namespace velliq_test
