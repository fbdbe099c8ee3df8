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

#include <cstddef>
#include <cstdint>
#include <jansson.h>

struct ComMessage;

// The reply texts of the service.
#define VEXACORE_SERVICE_UNKNOWN_METHOD "Unknown method"
#define VEXACORE_SERVICE_WRITE_FAILED "VexaCore_WriteConfig failed"
// Facts of the "Hardware" answer.
#define VEXACORE_SERVICE_DEVICE_TYPE "50469327-b707-45bf-b54c-c5d8fd31c66c"
#define VEXACORE_SERVICE_DISCOVER_NAME "No name"
#define VEXACORE_SERVICE_HARDWARE_NAME "Vexa Device"
// The local address list of the central data holds at most this many characters.
#define VEXACORE_LOCAL_IPS_MAX 1023

// "Read" and "Write" answer only requests for which App_ArrivedEncrypted holds.

// The JSON handler of the "Core" session (context: the core record, unused).
//   "Discover"  0, {"name", "location"}
//   "Hardware"  0, {"name", "hardware", "firmware", "connection"}
//   "Read"      0 and the live configuration; -1 without a reply when not encrypted
//   "Write"     0 and the live configuration after merging the request into it ("timezone/TZ"
//               is applied at once when it is a POSIX rule); -1 without a reply or change when
//               not encrypted; otherwise the merge's negative result with "VexaCore_WriteConfig
//               failed" (-1 also for a request that is not an object)
//   other       -1 with "Unknown method"
// A method that is not a text gets -1 without a reply.
int VexaCore_JSONMessageReceived(void* core, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);

// The local IPv4 addresses (every interface but "lo") in dotted form, joined by ",", in the
// order the system lists them; an address that would not fit in `capacity - 1` characters is
// left out with the ones after it. The number of addresses taken; 0 also when the list cannot
// be read.
int CoreService_LocalIPs(char* out, size_t capacity);
// Rebuilds `data` as the central data, members in this order: "network", "name", "location",
// "mail", "rights", "firmware", "localIPs" (only when localIPs is not empty), "publicIP".
// Members from before are dropped, so an address list that is gone does not linger.
// 0; -1 no object or out of memory (the object may then be partly filled).
int CoreService_FillCentralData(json_t* data, const char* localIPs);
// Rebuilds the cloud client's central data from the core record and the live configuration
// and recomputes its digest. Nothing without a cloud client.
void VexaCore_UpdateCloudClientData(void);
