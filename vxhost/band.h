// One band of a threaded render: the records its render command is sent with
// and where in the frame's scratch its view renders; and the threads that
// render a host's bands, kept from frame to frame. Internal to the host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vxhost/host.h"

namespace vxhost {

struct Host::Band {
    int32_t index = 0;
    CallContext context{nullptr, nullptr};  // the host and this band
    InData in{};                            // the host's, with the band as effect reference
    OutData out{};                          // the band's own message buffer and flags
    ParamDef params[4]{};                   // the input layer views the band's rows and halo
    EffectWorld input_view{};
    EffectWorld output_view{};    // rows of the frame's scratch
    int64_t handle_requests = 0;  // under the host's lock
    VxErr result = ERR_NONE;
};

// Threads that run one job at a time beside the caller's thread. They start
// when a job first needs them and wait for the next job until the pool ends,
// so a frame pays no thread start.
class Host::BandPool {
public:
    BandPool() = default;
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;
    ~BandPool();

    // Runs `job` on the calling thread and on up to `helpers` pool threads at
    // once, and returns when every one of them has returned from it: the
    // number of pool threads that ran it (fewer when the system refuses to
    // start more threads).
    int Run(int helpers, const std::function<void()>& job);
    // Starts up to `helpers` pool threads now, which then wait for a job, so
    // that a caller can pay their start while it does other work (reads a
    // frame). Run starts any still missing.
    void Start(int helpers);

private:
    // Starts threads until there are `want`, or the system refuses one.
    // Under mutex_.
    void Grow(size_t want);
    void Serve(size_t index);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    const std::function<void()>* job_ = nullptr;
    uint64_t generation_ = 0;  // one more for every job
    size_t wanted_ = 0;        // pool threads 0 .. wanted_ - 1 run the current job
    size_t running_ = 0;       // of those, the ones not yet returned from it
    bool quit_ = false;
};

}  // namespace vxhost
