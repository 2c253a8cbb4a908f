// Our host as the tests drive it: the runtime host (vxhost/host.h) with
// every callback recorded and every one able to fail on request, so that a
// test can check what the effect did and walk each of its failure paths.
// The records of a render start afresh when the render starts (Render,
// RenderStream), so that nobody has to clear them before it; the records of
// setup commands and of direct callback calls last until the next render or
// ClearRecords. faults_seen lasts until ClearRecords, so that a test's
// tear-down sees every misuse.
#pragma once

#include "vxhost/host.h"
#include "vxhost/module.h"

namespace vxhost {

class RecordingHost : public Host, public HostRecords {
public:
    explicit RecordingHost(const Module& module) : Host(module) {
        AttachFaults(&faults);
        AttachRecords(this);
    }

    // The faults the callbacks inject.
    Faults faults;

    // Clears every record, the registrations included (not the live handles),
    // and restarts the numbering of handle requests.
    void ClearRecords() {
        ClearForRender();
        faults_seen.clear();
        registered.clear();
        RestartRequests();
    }
};

}  // namespace vxhost
