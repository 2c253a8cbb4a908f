// Helpers around the host's named suites.
#pragma once

#include "effect/boundary/vx_effect.h"

// Asks the basic suite for a suite. On failure adds the display flag and
// formats `message` (or a default text) into the message buffer.
VxErr VXFX_AcquireSuite(InData* in, OutData* out, const char* name, int32_t version,
                        const char* message, const void** suite);

// Releases a suite acquired with VXFX_AcquireSuite.
VxErr VXFX_ReleaseSuite(InData* in, OutData* out, const char* name, int32_t version,
                        const char* message);
