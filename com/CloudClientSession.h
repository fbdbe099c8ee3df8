// One session of the cloud client: a thin wrapper around a wComSession on the device of a cloud
// network. Callers use the wrapped session directly for its JSON handler, event hooks and
// spawning.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "com/ComMessage.h"
#include "com/wComSession.h"

struct CloudClientNetwork;

struct CloudClientSession {
  uint8_t initialized;
  CloudClientNetwork* network;
  wComSession* session;  // created on the network's device without a name
};

// Results: 0; -1 the session was not created (logged "wComDevice_CreateSession: %i").
int CloudClientSession_Initialize(CloudClientSession* cs, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remote);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed (logged, memory freed).
int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out);
// A message in the transport queue for the session's remote. Results: 0; -1 (logged
// "wComSession_CreateMessage: %i").
int CloudClientSession_CreateMessage(CloudClientSession* cs, ComMessage_Type type, const char* method, int32_t bodySize,
                                     ComMessage** out);
// Results: 0 queued; -1 (logged "wComSession_SendMessage: %i"; the message is the caller's to
// destroy).
int CloudClientSession_SendMessage(CloudClientSession* cs, ComMessage* message, uint64_t timeoutMs, int32_t retries,
                                   ComMessage_Callback callback, void* user);
// Names the session after the UUID text of the module using it. Results: 0; 1 no session; -1 the
// text is not a UUID (the name is left as it was).
int CloudClientSession_SetUtilizer(CloudClientSession* cs, const char* uuidText);
// The session's owner hooks become that context with no pull or receive hook and the handler as
// its JSON handler.
void CloudClientSession_OnMessage(CloudClientSession* cs, void* context, wComSession_JSONHandler handler);
// Nothing to do: the device works its sessions. 0.
int CloudClientSession_Work(CloudClientSession* cs, uint64_t nowMs);
// Destroys the wrapped session through the network's device. Safe on a zeroed record and twice.
void CloudClientSession_Dispose(CloudClientSession* cs);
void CloudClientSession_DisposePtr(CloudClientSession** cs);
