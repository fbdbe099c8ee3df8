// Bringing the controller online: the message bus, the cloud client on the endpoint of the
// option `cloud` (or the built-in one), the main cloud network with the "Core" session, and the
// central data. The core cannot reach the communication layers itself, so main registers these
// steps with it (VexaCore_SetComHooks) and the core runs them at their place in its start-up
// and shutdown.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "core/EventHooks.h"

struct ComMessage;

// Registers CloudStartup_Start, CloudStartup_Stop and the spawning of "Core" children with the
// core.
void CloudStartup_Register(void);
// The start-up steps; every failure is logged and ends the steps that need what failed. 0, or
// the negative result of the step that failed.
int CloudStartup_Start(void);
// Forgets the core session and takes the cloud client and the bus down.
void CloudStartup_Stop(void);

// The event hook on the "Core" session: logs the event's name (and, for NewEncryptSpawn,
// whether the remote was validated). 0.
int VexaCore_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
// The JSON handler of the "Core" session until the core's own service is plugged in: a
// non-text method gets -1 without a reply, every other method -1 with "Unknown method".
int CloudStartup_CoreRequest(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);
