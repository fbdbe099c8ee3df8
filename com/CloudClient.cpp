/*
 * Builds the stack that links the controller to the cloud and keeps the central conversation going
 * over it. A TCP or TLS client carries a DataLink, above it sits a network layer, and on top an
 * interface on the main bus; hooks pass received messages up and let the link pull queued ones
 * down. The worker task calls CloudClient_Work, which drives the link on each run and the
 * networks, heartbeats and uploads once per work period. A heartbeat answer can set sendData, and
 * a later period then uploads the central data. BridgeHandler_Initialize must have run before,
 * because building needs its main bus.
 */
#include "com/CloudClient.h"

#include <cstdlib>
#include <cstring>

#include "Libs/Hex.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/Bridge.h"
#include "com/BridgeHandler.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/DataLink.h"
#include "com/CloudEndpoint.h"
#include "com/TCPClient.h"
#include "com/TLSClient.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

CloudClient* g_CloudClient = nullptr;

// Lets callers pass null for the global client. The result is still null when there is no global
// client, so it has to be checked again.
static CloudClient* _Client(CloudClient* client) { return client ? client : g_CloudClient; }

// Texts dumped by the JSON library go back through its own release hook.
static ComValue _Value(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

wComTransport* CloudClient_GetTransport(CloudClient* client) {
  client = _Client(client);
  // Each step is tested because _TakeDown also asks for the transport of a client whose building
  // stopped before the interface existed.
  if (!client || !client->busInterface || !client->busInterface->bus) return nullptr;
  return client->busInterface->bus->transport;
}

// ---- Building and taking down ------------------------------------------------------------------

// Everything the client built, in the reverse order of building; safe on a partial client. The
// bus registry is not the client's until it has been built completely, so it stays.
static void _TakeDown(CloudClient* client) {
  // Heartbeat requests register this client as callback context. They are removed first, so that a
  // late answer cannot call into a client being taken down.
  if (wComTransport* transport = CloudClient_GetTransport(client)) wComTransport_RemoveCallbacks(transport, client);
  if (client->centralNetwork) {
    // The session is closed while its network still exists, because closing goes through the
    // network.
    if (client->centralSession) CloudClientNetwork_CloseSession(client->centralNetwork, client->centralSession);
    client->centralSession = nullptr;
    CloudClient_RemoveNetwork(client, &client->centralNetwork);
  }
  // The task goes before the link and the network layer that CloudClient_Work drives.
  if (client->task) StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  // CloudClient_RemoveNetwork has already unlinked the central network, so this loop does not
  // dispose it twice.
  while (auto* network = (CloudClientNetwork*)LinkedList_RemoveFirst(&client->networks))
    CloudClientNetwork_DisposePtr(&network);
  LinkedList_Clear(&client->networks);
  // The main network lives on the same bus transport and refers to this client.
  if (g_CloudNetwork && g_CloudNetwork->client == client) CloudClientNetwork_DisposeGlobal();

  // From here the order follows the references: the network layer holds hooks into the bus
  // interface and goes before it, and the link uses the TCP or TLS client as its carrier and goes
  // before that.
  wComNetwork_DisposePtr(&client->netLayer);
  if (client->busInterface) Bridge_DestroyInterface(client->busInterface->bus, &client->busInterface);
  DataLink_DisposePtr(&client->dataLink);
  TCPClient_DisposePtr(&client->tcp);
  TLSClient_DisposePtr(&client->tls);
  if (client->centralData) json_decref(client->centralData);
  client->centralData = nullptr;
  // With this at 0, CloudClient_Work returns at once and CloudClient_NextDue reports no deadline.
  client->initialized = 0;
}

// ---- The link inside TLS: the carrier set over the TLS client ----------------------------------

static int _Tls_Connect(void* context) {
  auto* client = (CloudClient*)context;
  // A flag left from the previous connection would report the new one as ended, so it is cleared
  // before connecting.
  client->tlsDead = 0;
  return TLSClient_Connect(client->tls);  // its 0, 2 and 3 are the carrier's states
}
// A negative result is the end of the stream or a failure: the link is told so at once.
static int _Tls_Read(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* client = (CloudClient*)context;
  int n = TLSClient_Read(client->tls, buffer, capacity);
  // Only a negative result marks the stream as ended; 0 leaves the connection alive. The flag
  // stays set until the next connect or disconnect, and the link reads it through _Tls_Dead.
  if (n < 0) client->tlsDead = 1;
  return n;
}
static int _Tls_Write(void* context, const uint8_t* bytes, uint32_t count) {
  auto* client = (CloudClient*)context;
  int n = TLSClient_Write(client->tls, bytes, count);
  if (n < 0) client->tlsDead = 1;
  return n;
}
static int _Tls_Disconnect(void* context) {
  auto* client = (CloudClient*)context;
  client->tlsDead = 0;
  return TLSClient_Disconnect(client->tls);
}
static int _Tls_Dead(void* context) { return ((CloudClient*)context)->tlsDead; }
static const char* _Tls_Cause(void* context) { return TLSClient_FailureText(((CloudClient*)context)->tls); }

static int _Build(CloudClient* client, const char* host, uint16_t port, uint8_t tls) {
  // A null or empty host makes an offline client. The layers above are still built, but the link
  // gets no carrier and is never driven.
  client->offline = !host || !*host;
  // At most one of tcp and tls is created. Failure of either one gives the same code,
  // CloudClient_INIT_TCP.
  if (!client->offline && !tls && TCPClient_InitializePtr(host, port, &client->tcp) != 0) return CloudClient_INIT_TCP;
  if (!client->offline && tls) {
    if (TLSClient_InitializePtr(host, port, &client->tls) != 0) return CloudClient_INIT_TCP;
    // Set while building, before the link can make its first connection, so that already the first
    // handshake has it.
    TLSClient_SetCABundle(client->tls, TLSClient_GetDefaultCABundle());
  }
  if (DataLink_InitializePtr(&client->dataLink) != 0) return CloudClient_INIT_LINK;
  if (client->tcp) {
    ComCarrier carrier;
    TCPClient_FillCarrier(client->tcp, &carrier);
    DataLink_Setup(client->dataLink, &carrier);
  } else if (client->tls) {
    ComCarrier carrier;
    // Zeroing leaves any hook not assigned below as null instead of a random address.
    memset(&carrier, 0, sizeof(carrier));
    // The context is the client and not the TLS client, because the hooks also need tlsDead, which
    // lives in the client.
    carrier.context = client;
    carrier.Connect = _Tls_Connect;
    carrier.Read = _Tls_Read;
    carrier.Write = _Tls_Write;
    carrier.Disconnect = _Tls_Disconnect;
    carrier.Dead = _Tls_Dead;
    carrier.Cause = _Tls_Cause;
    DataLink_Setup(client->dataLink, &carrier);
  }
  if (!client->offline) {
    // Thousands of controllers that lose the cloud together must not come back together every
    // second: the link waits longer after each failure, each wait drawn apart by the jitter.
    char peer[CloudEndpoint_HOST_MAX + 16];
    // snprintf cuts a text that is too long, so an overlong host shortens the peer's description
    // but cannot overrun the buffer.
    snprintf(peer, sizeof(peer), "the cloud %s%s:%u", tls ? CloudEndpoint_TLS_PREFIX : "", host, (unsigned)port);
    DataLink_SetBackoff(client->dataLink, DataLink_BACKOFF_FIRST_MS, DataLink_BACKOFF_MAX_MS);
    DataLink_SetPeer(client->dataLink, peer);
  }

  // Only the cloud's network layer lets "UTC" messages set the wall clock.
  if (wComNetwork_InitializePtr(&client->netLayer, 1) != 0) return CloudClient_INIT_NETWORK;
  // The link pulls outgoing messages from the network layer and hands received ones to it. The
  // funcIn set next runs the other way and only answers how large a message may be.
  ComMessage_FuncOut_Set(&client->dataLink->funcOut, client->netLayer, wComNetwork_NextMessage,
                         wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&client->netLayer->funcIn, client->dataLink, DataLink_GetMaxSize);

  // A missing registry, a missing main bus and a failed creation all end in
  // CloudClient_INIT_INTERFACE.
  Bridge* bus = g_BusHandler ? g_BusHandler->mainBus : nullptr;
  if (!bus || Bridge_CreateInterface(bus, CloudClient_INTERFACE_NAME, 0, &client->busInterface) != 0)
    return CloudClient_INIT_INTERFACE;
  // The network layer now feeds the bus interface and drains its queue. The interface's own
  // funcOut stays empty, which is why floods from the bus are queued there and not delivered
  // directly.
  ComMessage_FuncOut_Set(&client->netLayer->funcOut, client->busInterface, BridgeInterface_NextMessage,
                         BridgeInterface_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&client->busInterface->funcIn, client->netLayer, wComNetwork_GetMaxSize);

  client->centralData = json_object();
  if (!client->centralData) return CloudClient_INIT_DATA;
  // The task exists before the client is finished, but CloudClient_Work does nothing until
  // _Initialize sets initialized.
  client->task = StateMachineWorker_CreatePrio(client, CloudClient_Work);
  if (!client->task) return CloudClient_INIT_TASK;
  return 0;
}

static int _Initialize(CloudClient* client, const char* host, uint16_t port, uint8_t tls, const ComValue* id) {
  if (!client) return CloudClient_INIT_NO_CLIENT;
  // Overwrites the record without releasing anything, so a client already in use must be disposed
  // before it is initialised again.
  memset(client, 0, sizeof(*client));
  LinkedList_Initialize(&client->networks);
  if (id) client->id = *id;
  int rc = _Build(client, host, port, tls);
  // Whatever _Build had created up to the failing step is released here, and the caller gets the
  // code of that step.
  if (rc != 0) {
    _TakeDown(client);
    return rc;
  }

  ComValue centralId = _Value(CloudClient_CENTRAL_NETWORK);
  // From here on failures are only logged. The client still starts, but without a central session
  // it sends neither heartbeats nor central data.
  rc = CloudClient_NewNetwork(client, &centralId, &client->centralNetwork);
  if (rc != 0) {
    wrintf("CloudClient_NewNetwork: %i", rc);
  } else {
    ComValue function = _Value(CloudClient_CENTRAL_FUNCTION);
    ComValue channel = _Value(CloudClient_CENTRAL_CHANNEL);
    ComValue remote = _Value(CloudClient_CENTRAL_REMOTE);
    rc = CloudClientNetwork_OpenSession(client->centralNetwork, &function, &channel, &remote, &client->centralSession);
    if (rc != 0) wrintf("CloudClientNetwork_OpenSession: %i", rc);
  }
  // A value of 0 makes the first run of the task do the periodic work at once.
  client->nextWork = 0;
  client->initialized = 1;
  return 0;
}

// The networks list outlives CloudClient_Dispose (a re-initialised record keeps its storage),
// so the allocated record releases it last.
static void _CloudClient_ReleaseList(CloudClient* client) { LinkedList_Dispose(&client->networks); }

int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* id) {
  return _Initialize(client, host, port, 0, id);
}

static int _InitializePtr(const char* host, uint16_t port, uint8_t tls, const ComValue* id, CloudClient** out) {
  return WAllocator_InitializePtr(
      out,
      [&](CloudClient* client) {
        int rc = _Initialize(client, host, port, tls, id);
        if (rc != 0) wrintf("CloudClient_Initialize: %i\r\n", rc);
        return rc;
      },
      _CloudClient_ReleaseList);
}

int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* id, CloudClient** out) {
  return _InitializePtr(host, port, 0, id, out);
}

static int _InitializeGlobal(const char* host, uint16_t port, uint8_t tls, const ComValue* id) {
  // An existing client is left as it is, and the host, port and id of this call are ignored.
  if (g_CloudClient) return 1;
  // The detailed code is only logged; callers see -1 for every failure of the building.
  int rc = _InitializePtr(host, port, tls, id, &g_CloudClient);
  if (rc != 0) {
    wrintf("CloudClient_InitializePtr: %i", rc);
    return -1;
  }
  return 0;
}

int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* id) {
  return _InitializeGlobal(host, port, 0, id);
}

int CloudClient_InitializeGlobalEndpoint(const CloudEndpoint* endpoint, const ComValue* id) {
  // No endpoint means an offline client: the null host makes _Build skip the TCP and TLS clients.
  if (!endpoint) return _InitializeGlobal(nullptr, 0, 0, id);
  return _InitializeGlobal(endpoint->host, endpoint->port, endpoint->tls, id);
}

void CloudClient_Dispose(CloudClient* client) {
  // With null, the global client's contents are taken down but its record stays allocated;
  // CloudClient_DisposeGlobal also frees it.
  client = _Client(client);
  if (!client) return;
  _TakeDown(client);
}

void CloudClient_DisposePtr(CloudClient** client) {
  WAllocator_DisposePtr(client, [](CloudClient* c) {
    CloudClient_Dispose(c);
    _CloudClient_ReleaseList(c);
  });
}

void CloudClient_DisposeGlobal(void) { CloudClient_DisposePtr(&g_CloudClient); }

// ---- Networks ----------------------------------------------------------------------------------

int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  if (out) *out = nullptr;
  client = _Client(client);
  if (!client) return -1;
  CloudClientNetwork* network = nullptr;
  int rc = CloudClientNetwork_InitializePtr(client, networkId, &network);
  // A network that cannot be listed is disposed here, since no later clean-up would find it. The
  // caller sees -2 for this as well as for a failed creation.
  if (rc == 0 && LinkedList_AddLast(&client->networks, network) != 0) {
    CloudClientNetwork_DisposePtr(&network);
    rc = -1;
  }
  if (rc != 0) {
    wrintf("CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  if (out) *out = network;
  return 0;
}

void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network) {
  if (!network || !*network) return;
  client = _Client(client);
  // Unlinked before it is disposed, because CloudClient_WorkNetworks would otherwise walk into
  // freed memory.
  if (client) LinkedList_Remove(&client->networks, *network);
  CloudClientNetwork_DisposePtr(network);
}

int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out) {
  if (out) *out = nullptr;
  client = _Client(client);
  if (!client) return -1;
  for (CloudClientNetwork* network : LinkedList_Items<CloudClientNetwork>(client->networks)) {
    // A null id matches nothing, so the search ends with 1.
    if (networkId && ComValue_Compare(&network->networkId, networkId) == 0) {
      if (out) *out = network;
      return 0;
    }
  }
  return 1;
}

void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId) {
  client = _Client(client);
  if (client) BridgeInterface_SetNetworkID(client->busInterface, networkId);
}

void CloudClient_WorkNetworks(CloudClient* client, uint64_t nowMs) {
  // Unlike the functions around it, this one does not fall back to the global client: null simply
  // does nothing.
  if (!client) return;
  for (CloudClientNetwork* network : LinkedList_Items<CloudClientNetwork>(client->networks))
    CloudClientNetwork_Work(network, nowMs);
}

// ---- The central conversation ------------------------------------------------------------------

int CloudClient_CentralData_Updated(CloudClient* client) {
  client = _Client(client);
  if (!client || !client->centralData) return -1;
  JSONText text(client->centralData, JSON_DUMP_LOG);
  if (!text) return -1;
  MD5_CTX md5;
  MD5_Init(&md5);
  // The dump uses the same flags as _SendData, so the digest matches the text that is uploaded.
  // The terminating zero is not part of it.
  MD5_Update(&md5, text.get(), strlen(text.get()));
  MD5_Final(client->centralDigest, &md5);
  return 0;
}

int VexaCentralHeartbeat_Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* answer,
                                  uint64_t nowMs) {
  (void)message;
  (void)nowMs;
  auto* client = (CloudClient*)user;
  // Other events, and a response without a message, leave sendData as it was.
  if (!client || event != ComMessage_Event_RESPONSE || !answer) return 0;
  Buffer* body = &answer->body;
  uint32_t readAt = Buffer_GetReadAddress(body);
  uint8_t first = 0, skipped = 0, wantData = 0;
  // The upload is requested by a first byte of 1 and a third byte of 1; the second is read only to
  // step over it. So 1, 0, 1 sets the flag, while 1, 0, 0 or a body of two bytes does not.
  if (Buffer_ReadUInt8(body, &first) == 0 && first == 1 && Buffer_ReadUInt8(body, &skipped) == 0 &&
      Buffer_ReadUInt8(body, &wantData) == 0 && wantData == 1)
    client->sendData = 1;
  // Puts the read position back, so whoever handles the answer next still finds it unread.
  Buffer_SetReadAddress(body, readAt);
  return 0;
}

// The upload of the central data. The flag stays set until the Ack is queued; a failed upload is
// tried again after a heartbeat period, so that a lasting failure neither floods the log nor
// holds back the heartbeats. Only the size and digest are logged: the central data holds the
// owner's mail and location.
static void _SendData(CloudClient* client, uint64_t now) {
  if (now < client->nextDataAttempt) return;
  // Set before anything is tried, so each early return below waits a full period before the next
  // attempt.
  client->nextDataAttempt = now + CloudClient_HEARTBEAT_MS;
  JSONText text(client->centralData, JSON_DUMP_LOG);
  if (!text) {
    wrintf("Central data not sent: it cannot be written as text\r\n");
    return;
  }
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Ack, "Data", -1, &message) != 0) return;
  uint32_t length = (uint32_t)strlen(text.get());
  // The body is a byte of 1, the digest and the text with its terminating zero. With a 16-byte
  // digest and a text of 200 characters that makes 218 bytes.
  bool written = Buffer_AddUInt8(&message->body, 1) == 0 &&
                 Buffer_AddBuffer(&message->body, client->centralDigest, sizeof(client->centralDigest)) == 0 &&
                 Buffer_AddBuffer(&message->body, text.get(), length + 1) == 0;
  if (!written) {
    wrintf("Central data not sent: the body could not grow\r\n");
    // The message still belongs to this function until sending succeeds, so each failure path from
    // here has to destroy it.
    wComSession_DestroyMessage(client->centralSession->session, message);
    return;
  }
  if (CloudClientSession_SendMessage(client->centralSession, message, CloudClient_DATA_TIMEOUT_MS, 1, nullptr,
                                     nullptr) != 0) {
    wComSession_DestroyMessage(client->centralSession->session, message);
    return;
  }
  wrintf("Central data sent: %u bytes, digest %s\r\n", length,
         hex_toString(client->centralDigest, sizeof(client->centralDigest)));
  client->sendData = 0;
  // Back to 0, so that a new request from the cloud is served in the next work period and not held
  // back by the retry delay.
  client->nextDataAttempt = 0;
}

static void _Heartbeat(CloudClient* client, uint64_t now) {
  if (now < client->nextHeartbeat) return;
  // 0 means that no heartbeat is planned yet. The first call only sets the time of the first one
  // and sends nothing.
  if (client->nextHeartbeat == 0) {
    client->nextHeartbeat = now + CloudClient_FIRST_HEARTBEAT_MS;
    return;
  }
  // Planned before the session check and the sending, so a failure waits for the next period and
  // is not repeated on every run.
  client->nextHeartbeat = now + CloudClient_HEARTBEAT_MS;
  if (!client->centralSession) return;
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Request, "Heartbeat",
                                       CloudClient_HEARTBEAT_SIZE, &message) != 0)
    return;
  Buffer_AddUInt8(&message->body, 1);
  Buffer_AddBuffer(&message->body, client->centralDigest, sizeof(client->centralDigest));
  // The client is handed over as callback context and must outlive the request, or be removed from
  // the transport as _TakeDown does.
  if (CloudClientSession_SendMessage(client->centralSession, message, CloudClient_HEARTBEAT_TIMEOUT_MS, 1,
                                     VexaCentralHeartbeat_Callback, client) != 0)
    wComSession_DestroyMessage(client->centralSession->session, message);
}

// Takes the earlier of two deadlines: the link's own and that of the central conversation, which
// is held back to the work period. If the heartbeat is due at 60000, a data attempt at 20000 and
// the next work period at 21000, the conversation gives 21000; a link deadline of 20500 would
// still come first.
uint64_t CloudClient_NextDue(const CloudClient* client, uint64_t now) {
  // Offline there is neither a link nor a conversation to keep.
  if (!client || !client->initialized || client->offline) return STATEMACHINE_RUN_NEVER;
  uint64_t due = DataLink_NextDue(client->dataLink, now);
  // Copies waiting in the interface go out as soon as the link's transmit frame is free.
  if (client->dataLink && client->dataLink->state == DataLink_State_Connected && client->busInterface &&
      client->busInterface->queue.count > 0)
    due = now;
  uint64_t central = client->nextHeartbeat;
  // The session is part of the test because CloudClient_Work does not upload without one, and a
  // pending flag would then wake the task each period for nothing.
  if (client->sendData && client->centralSession && client->nextDataAttempt < central)
    central = client->nextDataAttempt;
  // The central conversation is only looked at once per work period.
  if (central < client->nextWork) central = client->nextWork;
  if (central < due) due = central;
  // A deadline already past is reported as now, so the result never lies before the given time.
  return due > now ? due : now;
}

void CloudClient_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* client = task ? (CloudClient*)task->context : nullptr;
  if (!client || !client->initialized) return;
  // Offline, the link is never driven: what the bus routes to the cloud waits in the bus
  // interface's bounded queue and nothing is written anywhere.
  if (!client->offline) DataLink_Work(client->dataLink, nowMs);
  // The link is driven on each run, but this part only once per period, however often the link
  // wakes the task.
  if (nowMs >= client->nextWork) {
    client->nextWork = nowMs + CloudClient_WORK_MS;
    CloudClient_WorkNetworks(client, nowMs);
    if (!client->offline) {
      // A pending upload goes before the heartbeat, and both need the link, so an offline client
      // skips them while its networks are still worked.
      if (client->sendData && client->centralSession) _SendData(client, nowMs);
      _Heartbeat(client, nowMs);
    }
  }
  // Asked for last, because the work above moves the deadlines it is computed from.
  StateMachineWorker_RunBy(task, CloudClient_NextDue(client, nowMs));
}
