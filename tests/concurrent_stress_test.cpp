// The module under concurrent load: several hosts, each on its own thread
// and each rendering in bands on threads of its own, run a mixed list of
// renders (both depths, every kernel, cancels and refused memory among them)
// at once. Every render must give exactly what it gives when it runs alone.
// Built with ThreadSanitizer (the tsan preset), this is also the race test of
// the effect and of our host.
#include <atomic>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/frames.h"

namespace velliq_test {
namespace {

using vxhost::CpuAnswer;
using vxhost::RenderParams;
using vxhost::World;

constexpr uint8_t kFill = 0xEE;
constexpr VxErr kStop = 777;
constexpr int kHosts = 4;
constexpr int kJobs = 160;

// One render of the mix, with what it must give.
struct Job {
    FrameShape shape;
    int levels;
    uint32_t seed;
    RenderParams params;
    CpuAnswer cpu;
    int64_t cancel_at;    // frame progress row whose report answers stop; -1: none
    int32_t refuse_band;  // with refuse_nth: that band's n-th handle request fails
    int64_t refuse_nth;
    // Filled by running the job alone.
    VxErr result = ERR_NONE;
    std::vector<uint8_t> output;
    uint32_t out_flags = 0;

    std::string Describe() const {
        std::ostringstream o;
        o << shape.width << "x" << shape.height << (shape.deep ? " 16-bit" : " 8-bit") << " radius "
          << params.radius << " threshold " << params.threshold << (params.alpha ? " alpha" : "")
          << (cpu == CpuAnswer::kYes ? " vector" : "") << " downsample " << params.downsample_x.num
          << "/" << params.downsample_x.den << " threads " << params.threads << " cancel "
          << cancel_at << " refuse band " << refuse_band << " #" << refuse_nth;
        return o.str();
    }
};

std::vector<Job> MakeJobs() {
    std::mt19937 rng(20261224);
    auto pick = [&](int n) {
        return static_cast<int>(rng() % static_cast<unsigned>(n));
    };
    const int32_t radii[] = {0, 1, 1, 2, 3, 5, 25};
    const int32_t thresholds[] = {0, 0, 4000, 30000, 65536};
    std::vector<Job> jobs;
    for (int i = 0; i < kJobs; ++i) {
        Job j;
        j.shape.width = 1 + pick(70);
        j.shape.height = 1 + pick(90);
        j.shape.deep = pick(2) == 1;
        j.shape.pad_bytes = pick(3) == 0 ? 8 : 0;
        j.shape.bottom_up = pick(4) == 0;
        j.levels = pick(2) == 0 ? 0 : 3;
        j.seed = static_cast<uint32_t>(i + 1);
        j.params.radius = radii[pick(7)];
        j.params.threshold = thresholds[pick(5)];
        j.params.alpha = pick(2) == 1;
        if (pick(5) == 0) j.params.downsample_x = j.params.downsample_y = {1, 2};
        j.params.threads = 1 + pick(5);
        j.cpu = pick(2) == 0 ? CpuAnswer::kYes : CpuAnswer::kNo;
        const int fault = pick(6);
        j.cancel_at = fault == 0 ? pick(j.shape.height * 2) : -1;
        j.refuse_band = fault == 1 ? pick(j.params.threads) : -1;
        j.refuse_nth = fault == 1 ? 1 + pick(3) : 0;
        jobs.push_back(j);
    }
    return jobs;
}

// A host on the module, set up, with bands as small as one row.
std::unique_ptr<vxhost::RecordingHost> SetUpHost() {
    std::unique_ptr<vxhost::RecordingHost> host(
        new vxhost::RecordingHost(vxhost::ModuleBesideExecutableOnce()));
    host->band_limits = {1, 1, false};
    if (host->GlobalSetup() != ERR_NONE || host->ParamsSetup() != ERR_NONE) return nullptr;
    return host;
}

struct Outcome {
    VxErr result;
    std::vector<uint8_t> output;
    uint32_t out_flags;
};

Outcome RunJob(vxhost::RecordingHost& host, const Job& j) {
    host.faults = vxhost::Faults{};
    host.faults.cpu = j.cpu;
    host.faults.refuse_handle_band = j.refuse_band;
    host.faults.refuse_handle = j.refuse_nth;
    host.on_progress = [&j](int32_t current, int32_t) -> VxErr {
        return current == j.cancel_at ? kStop : ERR_NONE;
    };
    const World input = RandomWorld(j.shape, j.seed, j.levels);
    World output = BlankLike(j.shape, kFill);
    const VxErr result = host.Render(j.params, input.world(), &output.world());
    host.on_progress = nullptr;
    return {result, output.storage(), host.out.out_flags};
}

TEST(ConcurrentStress, EveryRenderGivesWhatItGivesAlone) {
    std::vector<Job> jobs = MakeJobs();
    {
        std::unique_ptr<vxhost::RecordingHost> host = SetUpHost();
        ASSERT_NE(host, nullptr);
        for (Job& j : jobs) {
            Outcome o = RunJob(*host, j);
            j.result = o.result;
            j.output = std::move(o.output);
            j.out_flags = o.out_flags;
        }
        // The mix holds cancels and refusals that took effect, and successes.
        int stopped = 0, refused = 0, rendered = 0;
        for (const Job& j : jobs) {
            stopped += j.result == kStop;
            refused += j.result == ERR_OUT_OF_MEMORY;
            rendered += j.result == ERR_NONE;
        }
        EXPECT_GT(stopped, 0);
        EXPECT_GT(refused, 0);
        EXPECT_GT(rendered, kJobs / 2);
        host->faults = vxhost::Faults{};
        EXPECT_EQ(host->GlobalSetdown(), ERR_NONE);
        EXPECT_EQ(host->live_handles(), 0u);
    }

    // Every host takes the next job until none is left, all at once.
    std::atomic<size_t> next{0};
    std::vector<std::vector<std::string>> failures(kHosts);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h)
        threads.emplace_back([&, h] {
            std::unique_ptr<vxhost::RecordingHost> host = SetUpHost();
            if (host == nullptr) {
                failures[h].push_back("host " + std::to_string(h) + ": set-up failed");
                return;
            }
            for (size_t i = next++; i < jobs.size(); i = next++) {
                const Job& j = jobs[i];
                const Outcome o = RunJob(*host, j);
                if (o.result != j.result)
                    failures[h].push_back(j.Describe() + ": result " + std::to_string(o.result) +
                                          ", alone " + std::to_string(j.result));
                else if (o.output != j.output)
                    failures[h].push_back(j.Describe() + ": other pixels than alone");
                else if (o.out_flags != j.out_flags)
                    failures[h].push_back(j.Describe() + ": other out flags than alone");
                if (host->live_handles() != 1)
                    failures[h].push_back(j.Describe() + ": " +
                                          std::to_string(host->live_handles()) + " handles alive");
            }
            host->faults = vxhost::Faults{};
            if (host->GlobalSetdown() != ERR_NONE) failures[h].push_back("global setdown failed");
            if (!host->faults_seen.empty())
                failures[h].push_back("callback misuse: " + host->faults_seen.front());
        });
    for (std::thread& t : threads) t.join();
    for (const auto& list : failures)
        for (const std::string& f : list) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace velliq_test
