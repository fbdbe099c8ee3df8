// The cloud client: the controller's one connection to the cloud service. It builds the stack
// TCP client (or TLS client) -> byte-stream link -> network layer -> bridge interface "Cloud" on the main bus,
// so that everything the bus routes to the cloud leaves through this one TCP stream and
// everything from the cloud enters the bus. It runs that stack as a priority task, keeps the
// cloud networks (one device per network id on the bus transport), and runs the "Central"
// conversation: a heartbeat every ten seconds carrying the digest of the central data, and the
// upload of that data when the cloud asks for it. The central conversation travels unencrypted
// and unsigned; sessions that need confidentiality encrypt their bodies themselves.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"

struct TCPClient;
struct TLSClient;
struct CloudEndpoint;
struct DataLink;
struct wComNetwork;
struct wComTransport;
struct BridgeInterface;
struct CloudClientNetwork;
struct CloudClientSession;

#define CloudClient_CENTRAL_NETWORK "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)"
#define CloudClient_CENTRAL_FUNCTION "STRING(Central)"
#define CloudClient_CENTRAL_CHANNEL "UI8(0)"
#define CloudClient_CENTRAL_REMOTE "UUID(53455256-0000-0000-0000-345a606ee010)"
#define CloudClient_PORT 8080u
#define CloudClient_INTERFACE_NAME "Cloud"

#define CloudClient_WORK_MS 100u
#define CloudClient_FIRST_HEARTBEAT_MS 1000u
#define CloudClient_HEARTBEAT_MS 10000u
#define CloudClient_HEARTBEAT_TIMEOUT_MS 5000u
#define CloudClient_DATA_TIMEOUT_MS 10000u
#define CloudClient_HEARTBEAT_SIZE 17

// CloudClient_Initialize results: the part of the stack that could not be created. What was
// built before it is taken down again.
#define CloudClient_INIT_NO_CLIENT -1
#define CloudClient_INIT_TCP -2        // the TCP client (or the TLS client)
#define CloudClient_INIT_LINK -3       // the byte-stream link
#define CloudClient_INIT_NETWORK -4    // the network layer
#define CloudClient_INIT_INTERFACE -5  // the bus interface (also: no main bus)
#define CloudClient_INIT_TASK -6       // the priority task
#define CloudClient_INIT_DATA -7       // the central data object

struct CloudClient {
  uint8_t initialized;
  TCPClient* tcp;
  TLSClient* tls;                 // instead of tcp when the link runs inside TLS
  uint8_t tlsDead;                // the TLS stream failed or was closed by the peer
  DataLink* dataLink;
  wComNetwork* netLayer;
  BridgeInterface* busInterface;  // "Cloud" on the main bus
  ComValue id;                    // the controller's device id; every network device's address
  LinkedList networks;            // CloudClientNetwork*, owned, in creation order
  StateMachineTask* task;         // priority task running CloudClient_Work
  uint64_t nextWork;
  json_t* centralData;            // filled by the core
  uint8_t centralDigest[16];      // MD5 of the central data text; zero until the first update
  CloudClientNetwork* centralNetwork;
  CloudClientSession* centralSession;
  uint64_t nextHeartbeat;         // 0 before the first pass
  uint8_t sendData;               // the cloud asked for the central data
  uint64_t nextDataAttempt;       // a failed upload is tried again no earlier than this
  uint8_t offline;                // no host: the stack exists, but nothing connects or is sent
};

extern CloudClient* g_CloudClient;

// Results: 0 created; 1 g_CloudClient exists; -1 not created (logged "CloudClient_InitializePtr: %i").
int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* id);
// The same for an endpoint, whose link runs inside TLS when it says so: the cloud's certificate
// must then verify against the CA bundle of TLSClient_GetDefaultCABundle (the system bundle
// unless the option ca_bundle names another) and name the host.
int CloudClient_InitializeGlobalEndpoint(const CloudEndpoint* endpoint, const ComValue* id);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed (logged, memory freed).
int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* id, CloudClient** out);
// Builds the stack and the central conversation. 0; a CloudClient_INIT_ code (nothing is left).
// A missing central network or session is only logged. Without a host (none or empty) the client
// is offline: the bus interface, the networks and their sessions exist for the modules that use
// them, but there is no TCP client, the link never connects and no heartbeat is sent.
int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* id);
// Results: 0 with the network appended; -1 no client; -2 not created (logged
// "CloudClientNetwork_InitializePtr: %i").
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Removes, disposes and frees the network and empties the caller's pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
// 0 and the first network with that id; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Passes the id to the bus interface.
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId);
// The transport the client's networks live on (the main bus's); none without a bus interface.
wComTransport* CloudClient_GetTransport(CloudClient* client);
// The task function. Each call declares to the task worker when the client next has work (see
// CloudClient_NextDue), so that an idle online client sleeps between keep-alives.
void CloudClient_Work(StateMachineTask* task, uint64_t nowMs);
// The earliest monotonic time at which the client's task has something to do: the link's next
// step (keep-alive, watchdog, reconnect, a frame being written), copies waiting to go out, the
// heartbeat or the central data's upload. Requests and retries on the bus transport belong to
// the bus's own task. STATEMACHINE_RUN_NEVER for a client that is not initialised.
uint64_t CloudClient_NextDue(const CloudClient* client, uint64_t nowMs);
void CloudClient_WorkNetworks(CloudClient* client, uint64_t nowMs);
// Recomputes the digest of the central data. 0; -1 no client or the dump failed.
int CloudClient_CentralData_Updated(CloudClient* client);
// Takes everything down, g_CloudNetwork included (a client none: the global one); the bus
// registry is left to whoever created it. Safe on a zeroed record and twice.
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal(void);
// The heartbeat's answer: bytes 1, x, 1 ask for the central data. Always 0.
int VexaCentralHeartbeat_Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* answer,
                                  uint64_t nowMs);
