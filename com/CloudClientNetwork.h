// A cloud network: one device on the bus transport, addressed by the controller's own id and
// belonging to one network id, with the sessions opened on it. The main one, g_CloudNetwork,
// carries the "Core" session and the sessions of the modules; the cloud client keeps further
// networks for its own conversations (the central one, the auth and file-transfer services).
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"

struct CloudClient;
struct CloudClientSession;
struct wComDevice;

struct CloudClientNetwork {
  uint8_t initialized;
  CloudClient* client;
  ComValue networkId;
  wComDevice* device;  // on the bus transport: address = the client's id, network = networkId
  LinkedList sessions;  // CloudClientSession*, owned
};

extern CloudClientNetwork* g_CloudNetwork;

// Results: 0 created for g_CloudClient; 1 g_CloudNetwork exists; -1 no g_CloudClient; -2 not
// created (logged "CloudClientNetwork_InitializePtr: %i").
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed (logged, memory freed).
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Results: 0; -1 the device was not created (logged "wComTransport_CreateDevice: %i").
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId);
// Opens a session (function, channel and remote may each be none) and appends it.
// Results: 0; -1 not created (logged "CloudClientSession_InitializePtr: %i").
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out);
// Removes the session from the list, disposes and frees it.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// The wrapped session is on its way out (its Disposed event): removes the wrapper from the list
// and frees it without touching the session; empties the caller's pointer.
void CloudClientNetwork_ForgetSession(CloudClientNetwork* network, CloudClientSession** session);
// Removes the session from the list only.
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
// Stores a new network id and passes it to the device (its sessions send "CF" at once).
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId);
// 0 and the first session with that function (any session for none); else 1.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out);
void CloudClientNetwork_Work(CloudClientNetwork* network, uint64_t nowMs);
// Disposes every session, hands the device to the transport (which reaps it). Safe on a zeroed
// record and twice.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
void CloudClientNetwork_DisposeGlobal(void);
