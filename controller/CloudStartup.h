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

// Registers CloudStartup_Start, CloudStartup_Stop, the spawning of "Core" children and the
// delayed refresh of the central data with the core.
void CloudStartup_Register(void);
// The start-up steps; every failure is logged and ends the steps that need what failed. 0, or
// the negative result of the step that failed.
int CloudStartup_Start(void);
// Forgets the core session and takes the cloud client and the bus down.
void CloudStartup_Stop(void);
