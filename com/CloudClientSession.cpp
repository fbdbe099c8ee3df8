#include "com/CloudClientSession.h"

#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/CloudClientNetwork.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"

int CloudClientSession_Initialize(CloudClientSession* cs, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remote) {
  if (!cs) return -1;
  memset(cs, 0, sizeof(*cs));
  cs->network = network;
  int rc = network ? wComDevice_CreateSession(network->device, nullptr, function, channel, remote, &cs->session) : -1;
  if (rc != 0) {
    wrintf("wComDevice_CreateSession: %i", rc);
    cs->session = nullptr;
    return -1;
  }
  wrintf("CloudClientSession_Initialize(%p): %s", (void*)cs, ComValue_ToString(&network->networkId));
  cs->initialized = 1;
  return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out) {
  return WAllocator_InitializePtr(out, [&](CloudClientSession* cs) {
    int rc = CloudClientSession_Initialize(cs, network, function, channel, remote);
    if (rc != 0) wrintf("CloudClientSession_Initialize: %i\r\n", rc);
    return rc;
  });
}

int CloudClientSession_CreateMessage(CloudClientSession* cs, ComMessage_Type type, const char* method, int32_t bodySize,
                                     ComMessage** out) {
  if (out) *out = nullptr;
  int rc = cs && cs->session ? wComSession_CreateMessage(cs->session, nullptr, type, method, bodySize, out) : -2;
  if (rc != 0) {
    wrintf("wComSession_CreateMessage: %i", rc);
    return -1;
  }
  return 0;
}

int CloudClientSession_SendMessage(CloudClientSession* cs, ComMessage* message, uint64_t timeoutMs, int32_t retries,
                                   ComMessage_Callback callback, void* user) {
  int rc = cs && cs->session ? wComSession_SendMessage(cs->session, message, timeoutMs, retries, callback, user)
                             : wComSession_SEND_NO_DEVICE;
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i", rc);
    return -1;
  }
  return 0;
}

int CloudClientSession_SetUtilizer(CloudClientSession* cs, const char* uuidText) {
  if (!cs || !cs->session) return 1;
  uuid name;
  if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&name, uuidText) != 0) return -1;
  cs->session->name = name;
  return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* cs, void* context, wComSession_JSONHandler handler) {
  if (!cs || !cs->session) return;
  ComMessage_FuncOut_Set(&cs->session->funcOut, context, nullptr, nullptr, (void*)handler);
}

int CloudClientSession_Work(CloudClientSession* cs, uint64_t nowMs) {
  (void)cs;
  (void)nowMs;
  return 0;
}

void CloudClientSession_Dispose(CloudClientSession* cs) {
  if (!cs || !cs->session) {
    if (cs) cs->initialized = 0;
    return;
  }
  wrintf("CloudClientSession_Dispose(%p)", (void*)cs);
  wComDevice* device = cs->network ? cs->network->device : nullptr;
  if (device)
    wComDevice_DestroySession(device, cs->session);
  else
    wComSession_Dispose(cs->session);
  cs->session = nullptr;
  cs->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** cs) { WAllocator_DisposePtr(cs, CloudClientSession_Dispose); }
