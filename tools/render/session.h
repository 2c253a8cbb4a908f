// velliq-render's session of the effect: the shared frame session
// (session/frame_session.h), stopped by the tool's stop signals.
#pragma once

#include <cstdint>
#include <string>

#include "session/frame_session.h"
#include "session/host_session.h"
#include "tools/render/interrupt.h"
#include "tools/render/options.h"

namespace velliq::render {

using RenderResult = session::FrameResult;
using session::FileTimingLine;
using session::ThreadsFor;
using session::TimingLine;

// A frame session that the stop signals (Interrupted()) stop at the end of
// the row, answered with kStopCode.
class Session : public session::FrameSession {
public:
    Session() : session::FrameSession(Interrupted, kStopCode) {}
};

// The module path from --module, VELLIQ_MODULE, beside the executable or the
// installed tree, in that order.
std::string ModulePath(const Options& options);

}  // namespace velliq::render
