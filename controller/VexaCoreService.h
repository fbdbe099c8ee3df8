// The "Core" service and the central data. The cloud talks to the controller's core through
// the JSON handler of the "Core" session: it discovers the device, reads its hardware and
// firmware facts and reads or changes the core configuration. The central data is the short
// description of the controller that the cloud client keeps in sync with the cloud (its digest
// travels in every heartbeat); the core builds it at start-up and once more 30 s later.
//
// Reading and changing the configuration is only for requests that arrived encrypted. Which
// requests count as such is decided by the session encryption, which registers its check here;
// until one is registered, "Read" and "Write" refuse every request.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "core/EventHooks.h"

struct ComMessage;

// The reply texts of the service.
#define VEXACORE_SERVICE_UNKNOWN_METHOD "Unknown method"
#define VEXACORE_SERVICE_WRITE_FAILED "VexaCore_WriteConfig failed"
// The answer to a "Write" while config.json is held (it could not be read): nothing was saved.
#define VEXACORE_SERVICE_WRITE_HELD "VexaCore_WriteConfig refused: config.json could not be read"
// Facts of the "Hardware" answer.
#define VEXACORE_SERVICE_DEVICE_TYPE "50469327-b707-45bf-b54c-c5d8fd31c66c"
#define VEXACORE_SERVICE_DISCOVER_NAME "No name"
#define VEXACORE_SERVICE_HARDWARE_NAME "Vexa Device"

// "Read" and "Write" answer only requests for which App_ArrivedEncrypted holds.

// The JSON handler of the "Core" session (context: the core record, unused).
//   "Discover"  0, {"name", "location"}
//   "Hardware"  0, {"name", "hardware", "firmware", "connection"}
//   "Read"      0 and the live configuration; -1 without a reply when not encrypted
//   "Write"     0 and the live configuration after merging the request into it ("timezone/TZ"
//               is applied at once when it is a POSIX rule); -1 without a reply or change when
//               not encrypted; otherwise the merge's negative result with "VexaCore_WriteConfig
//               failed" (-1 also for a request that is not an object); VEXACORE_CONFIG_HELD
//               (-3) with VEXACORE_SERVICE_WRITE_HELD while config.json is held, nothing changed
//   other       -1 with "Unknown method"
// A method that is not a text gets -1 without a reply.
int VexaCore_JSONMessageReceived(void* core, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);

// Rebuilds the cloud client's central data from the core record and the live configuration
// and recomputes its digest. Nothing without a cloud client.
void VexaCore_UpdateCloudClientData(void);

// The event hook on the "Core" session: logs the event's name (and, for NewEncryptSpawn,
// whether the remote was validated). 0.
int VexaCore_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
