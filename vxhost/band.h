// One band of a threaded render: the records its render command is sent with
// and the scratch output its view renders into. Internal to the host.
#pragma once

#include <cstdint>
#include <memory>

#include "vxhost/host.h"

namespace vxhost {

struct Host::Band {
    int32_t index = 0;
    CallContext context{nullptr, nullptr};  // the host and this band
    InData in{};                            // the host's, with the band as effect reference
    OutData out{};                          // the band's own message buffer and flags
    ParamDef params[4]{};                   // the input layer views the band's rows and halo
    EffectWorld input_view{};
    EffectWorld output_view{};
    std::unique_ptr<uint8_t[]> scratch;     // the output view's pixels, kept for the next frame
    uint64_t scratch_bytes = 0;
    int64_t handle_requests = 0;            // under the host's lock
    VxErr result = ERR_NONE;
};

}  // namespace vxhost
