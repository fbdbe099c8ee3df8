#include "com/CloudClientNetwork.h"

#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/CloudClient.h"
#include "com/CloudClientSession.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

CloudClientNetwork* g_CloudNetwork = nullptr;

int CloudClientNetwork_InitializeGlobal(const ComValue* networkId) {
  wrintf("CloudClientNetwork_InitializeGlobal: %s", ComValue_ToString(networkId));
  if (!g_CloudClient) return -1;
  if (g_CloudNetwork) return 1;
  int rc = CloudClientNetwork_InitializePtr(g_CloudClient, networkId, &g_CloudNetwork);
  if (rc != 0) {
    wrintf("CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  return WAllocator_InitializePtr(
      out,
      [&](CloudClientNetwork* network) {
        int rc = CloudClientNetwork_Initialize(network, client, networkId);
        if (rc != 0) wrintf("CloudClientNetwork_Initialize: %i\r\n", rc);
        return rc;
      },
      CloudClientNetwork_Dispose);
}

int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId) {
  if (!network) return -1;
  memset(network, 0, sizeof(*network));
  network->client = client;
  if (networkId) network->networkId = *networkId;
  LinkedList_Initialize(&network->sessions);
  wComTransport* transport = CloudClient_GetTransport(client);
  int rc = transport ? wComTransport_CreateDevice(transport, &client->id, &network->networkId, &network->device) : -1;
  if (rc != 0) {
    wrintf("wComTransport_CreateDevice: %i", rc);
    network->device = nullptr;
    return -1;
  }
  wrintf("CloudClientNetwork_Initialize(%p): %s", (void*)network, ComValue_ToString(&network->networkId));
  network->initialized = 1;
  return 0;
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out) {
  if (out) *out = nullptr;
  if (!network) return -1;
  CloudClientSession* cs = nullptr;
  int rc = CloudClientSession_InitializePtr(network, function, channel, remote, &cs);
  if (rc == 0 && LinkedList_AddLast(&network->sessions, cs) != 0) {
    CloudClientSession_DisposePtr(&cs);
    rc = -1;
  }
  if (rc != 0) {
    wrintf("CloudClientSession_InitializePtr: %i", rc);
    return -1;
  }
  wrintf("CloudClientNetwork_OpenSession(%p): %p", (void*)network, (void*)cs);
  if (out) *out = cs;
  return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (!network || !session) return;
  wrintf("CloudClientNetwork_CloseSession(%p): %p", (void*)network, (void*)session);
  LinkedList_Remove(&network->sessions, session);
  CloudClientSession_DisposePtr(&session);
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session) {
  if (!network || !session) return;
  LinkedList_Remove(&network->sessions, session);
}

void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId) {
  if (!network || !networkId) return;
  network->networkId = *networkId;
  if (network->device) wComDevice_SetNetworkID(network->device, networkId);
}

int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out) {
  if (out) *out = nullptr;
  if (!network) return 1;
  for (CloudClientSession* cs : LinkedList_Items<CloudClientSession>(network->sessions)) {
    if (function && (!cs->session || ComValue_Compare(&cs->session->function, function) != 0)) continue;
    if (out) *out = cs;
    return 0;
  }
  return 1;
}

void CloudClientNetwork_Work(CloudClientNetwork* network, uint64_t nowMs) {
  if (!network) return;
  for (CloudClientSession* cs : LinkedList_Items<CloudClientSession>(network->sessions))
    CloudClientSession_Work(cs, nowMs);
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network) {
  if (!network) return;
  while (auto* cs = (CloudClientSession*)LinkedList_RemoveFirst(&network->sessions)) CloudClientSession_DisposePtr(&cs);
  LinkedList_Clear(&network->sessions);
  if (network->initialized || network->device) wrintf("CloudClientNetwork_Dispose(%p)", (void*)network);
  if (network->device) wComTransport_RemoveDevice(network->device->transport, &network->device);
  network->device = nullptr;
  network->initialized = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network) {
  WAllocator_DisposePtr(network, [](CloudClientNetwork* n) {
    CloudClientNetwork_Dispose(n);
    LinkedList_Dispose(&n->sessions);
  });
}

void CloudClientNetwork_DisposeGlobal(void) { CloudClientNetwork_DisposePtr(&g_CloudNetwork); }

void CloudClientNetwork_ForgetSession(CloudClientNetwork* network, CloudClientSession** session) {
  if (!session || !*session) return;
  if (network) CloudClientNetwork_RemoveSession(network, *session);
  (*session)->session = nullptr;
  CloudClientSession_DisposePtr(session);
}
