// Devices: identity, sessions, routing of received messages, the "Discover" and "Sign"
// services, message creation and sending.
//
// Staying correct while sessions change the session list: a session's work step may dispose the
// session itself or other sessions (an expired encrypted session disposes itself, a disposed
// session destroys its encrypted sessions). The walk in wComDevice_Work therefore stamps each
// session it has worked with the round number and, whenever the list changed during a step,
// starts again from the head and skips the stamped ones, so no session is worked twice, none is
// skipped and no freed node is followed. Every removal resets the round-robin cursor.
#include "com/wComDevice.h"

#include <cstring>
#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "com/wComSegment.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "core/VexaCore.h"

static bool _Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }
static bool _Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }
static ComValue _ValueOrNone(const ComValue* v) {
  ComValue out;
  ComValue_Clear(&out);
  if (v) out = *v;
  return out;
}

static bool _IsMethod(const ComMessage* m, const char* text) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, text) == 0;
}

static bool _IsServiceType(uint32_t t) {
  return t == ComMessage_Type_Service || t == ComMessage_Type_ServiceRequest || t == ComMessage_Type_ServiceResponse ||
         t == ComMessage_Type_ConfirmServiceResponse;
}

// The key records of a UUID id, from its key files: the cloud client's networks, the file-transfer
// client's among them, get the device's own pair this way and sign their "Encrypt". A record that
// holds no key (no file for that id, as for a random id) is released, so that such a device keeps
// sending unsigned and answers "Sign" with "no key", as it would without records.
static void _wComDevice_LoadKeys(wComDevice* device) {
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(device->id.payload.UUID, text);
  int rc = ComPrivateKey_InitializePtr(text, &device->ownPrivateKey);
  wrintf("ComPrivateKey_InitializePtr: %i\r\n", rc);
  if (rc != 1) ComPrivateKey_DisposePtr(&device->ownPrivateKey);
  rc = ComPublicKey_InitializePtr(text, &device->ownPublicKey);
  wrintf("ComPublicKey_InitializePtr: %i\r\n", rc);
  if (rc != 1) ComPublicKey_DisposePtr(&device->ownPublicKey);
  wComDevice_SetKey(device, device->ownPrivateKey, device->ownPublicKey);
}

int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* id, const ComValue* network) {
  if (!device) return -1;
  memset((void*)device, 0, sizeof(*device));
  device->transport = transport;
  if (id) {
    device->id = *id;
  } else {
    uuid generated;
    uuid_Generate(&generated);
    ComValue_Clear(&device->id);
    device->id.type = ComValue_Type_UUID;
    memcpy(device->id.payload.UUID, generated.bytes, sizeof(generated.bytes));
    ComValue_GetSize(&device->id);
  }
  device->network = _ValueOrNone(network);
  LinkedList_Initialize(&device->sessions);
  LinkedList_Initialize(&device->receivingSegments);
  LinkedList_Initialize(&device->sendingSegments);
  if (device->id.type == ComValue_Type_UUID) _wComDevice_LoadKeys(device);
  return 0;
}

int wComDevice_InitializePtr(wComTransport* transport, const ComValue* id, const ComValue* network, wComDevice** out) {
  return WAllocator_InitializePtr(
      out, [&](wComDevice* device) { return wComDevice_Initialize(device, transport, id, network); });
}

void wComDevice_SetKey(wComDevice* device, ComPrivateKey* privateKey, ComPublicKey* publicKey) {
  if (!device) return;
  device->privateKey = privateKey;
  device->publicKey = publicKey;
}

void wComDevice_SetNetworkID(wComDevice* device, const ComValue* network) {
  if (!device) return;
  device->network = _ValueOrNone(network);
  for (wComSession* s : LinkedList_Items<wComSession>(device->sessions)) s->nextKeepAlive = 0;
}

// ---- Sessions ------------------------------------------------------------------------------------

int wComDevice_CreateSession(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                             const ComValue* remote, wComSession** out) {
  if (out) *out = nullptr;
  if (!device) return -1;
  wComSession* session = nullptr;
  if (wComSession_InitializePtr(device, name, function, channel, remote, &session) != 0) return -1;
  if (LinkedList_AddLast(&device->sessions, session) != 0) {
    wComSession_Dispose(session);
    return -2;
  }
  if (out) *out = session;
  return 0;
}

int wComDevice_GetSession(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out) {
  if (out) *out = nullptr;
  if (!device) return 1;
  uuid wanted;
  uuid_Clear(&wanted);
  if (name && uuid_Parse(&wanted, name) != 0) return 1;
  ComValue f = _ValueOrNone(function), c = _ValueOrNone(channel), r = _ValueOrNone(remote);
  for (wComSession* s : LinkedList_Items<wComSession>(device->sessions)) {
    if (name && uuid_Compare(&s->name, &wanted) != 0) continue;
    if (_Equal(&s->function, &f) && _Equal(&s->channel, &c) && _Equal(&s->remote, &r)) {
      if (out) *out = s;
      return 0;
    }
  }
  return 1;
}

void wComDevice_RemoveSession(wComDevice* device, wComSession* session) {
  if (!device || !session) return;
  wrintf("wComDevice_RemoveSession(%p)\r\n", (void*)session);
  LinkedList_Remove(&device->sessions, session);
  device->sessionCursor = nullptr;
}

void wComDevice_DestroySession(wComDevice* device, wComSession* session) {
  if (!session) return;
  wrintf("wComDevice_DestroySession(%p)\r\n", (void*)session);
  // Disposal removes the session from this device and from its parent's children.
  if (device && session->device != device) wComDevice_RemoveSession(device, session);
  wComSession_Dispose(session);
}

// ---- Messages ------------------------------------------------------------------------------------

int wComDevice_CreateMessage(wComDevice* device, ComMessage_Type type, int32_t bodySize, ComMessage** out) {
  if (out) *out = nullptr;
  if (!device || !device->transport) return -2;
  ComMessage* message = nullptr;
  if (wComTransport_CreateMessage(device->transport, type, bodySize, &message) != 0) return -1;
  message->proto = ComMessage_ProtoType_WCOM;
  message->src = device->id;
  message->network = device->network;
  if (out) *out = message;
  return 0;
}

int wComDevice_CreateResponseMessage(wComDevice* device, int32_t bodySize, ComMessage* request, ComMessage** out) {
  if (out) *out = nullptr;
  if (!device || !device->transport) return -2;
  ComMessage* answer = nullptr;
  int rc = wComTransport_CreateReponseMessage(device->transport, bodySize, request, &answer);
  if (rc != 0) return rc;
  // Stamped like every message a device creates, so that the peer's transport confirms it.
  answer->proto = ComMessage_ProtoType_WCOM;
  if (out) *out = answer;
  return 0;
}

int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeoutMs, int32_t retries) {
  if (!device || !device->transport) return wComDevice_SEND_NO_TRANSPORT;
  if (!message || message->state != ComMessage_State_INIT) return wComDevice_SEND_NOT_INIT;
  message->src = device->id;
  uint32_t max = wComTransport_GetMaxSize(device->transport, message);
  if (max > wComDevice_SEGMENT_OVERHEAD && message->body.length > max - wComDevice_SEGMENT_OVERHEAD) {
    if (!_Present(&device->id)) return wComDevice_SEND_SEGMENT_NO_ID;
    if (!_Present(&message->dst)) {
      wrintf("No segmented broadcast!\r\n");
      return wComDevice_SEND_SEGMENT_BROADCAST;
    }
    // A segmented message is always acknowledged.
    if (message->type == ComMessage_Type_UnAck) message->type = ComMessage_Type_Ack;
    message->time = SystemMonotonicMS(nullptr);
    message->timeout = timeoutMs < wComTransport_MIN_TIMEOUT_MS ? wComTransport_MIN_TIMEOUT_MS : timeoutMs;
    message->retries = retries > 1 ? retries : 0;
    return wComDevice_CreateSenderSegment(device, nullptr, message, nullptr) == 0 ? 0 : wComDevice_SEND_SEGMENT_FAILED;
  }
  int rc = wComTransport_SendMessage(device->transport, message, timeoutMs, retries);
  if (rc != 0) {
    wrintf("wComTransport_SendMessage: %i\r\n", rc);
    return wComDevice_SEND_TRANSPORT_FAILED;
  }
  return 0;
}

void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message) {
  if (device && device->transport) wComTransport_DestroyMessage(device->transport, message);
}

void wComDevice_RemoveCallbacks(wComDevice* device, void* user) {
  if (!device) return;
  for (LinkedListNode* n = device->sendingSegments.first; n; n = n->next)
    wComSegmentSender_RemoveCallbacks((wComSegmentSender*)n->item, user);
  for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next)
    wComSegmentReceiver_RemoveCallbacks((wComSegmentReceiver*)n->item, user);
  if (device->transport) wComTransport_RemoveCallbacks(device->transport, user);
}

// ---- Segment transfers ---------------------------------------------------------------------------------

// Receivers that still reassemble a body; finished ones only keep a header for a while.
static uint32_t _wComDevice_OpenReceivers(const wComDevice* device) {
  uint32_t open = 0;
  for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next) {
    auto* r = (wComSegmentReceiver*)n->item;
    if (r->state == wComSegmentReceiver_State_Requested || r->state == wComSegmentReceiver_State_Receiving) open++;
  }
  return open;
}

// The bytes that open transfers from that source hold.
static uint64_t _wComDevice_SourceBytes(const wComDevice* device, const ComValue* src) {
  uint64_t held = 0;
  for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next) {
    auto* r = (wComSegmentReceiver*)n->item;
    if (r->reserved && r->message && ComValue_Compare(&r->message->src, src) == 0) held += r->reserved;
  }
  return held;
}

static bool _wComDevice_Fits(const wComDevice* device, const ComMessage* request) {
  uint64_t size = request->segment.size;
  return _wComDevice_OpenReceivers(device) < wComSegment_MAX_RECEIVERS &&
         wComSegmentReceiver_OpenBytes() + size <= wComSegment_MAX_OPEN_BYTES &&
         _wComDevice_SourceBytes(device, &request->src) + size <= wComSegment_MAX_SOURCE_BYTES;
}

// Before a new transfer is refused for want of room (bytes or receivers), the transfers that lag
// furthest behind the minimum rate are ended: a forger that trickles a few bytes cannot keep out
// a sender that moves its data. False when the source would still hold more than it may; the
// size caps and the budget of the process are the receiver's to refuse.
static bool _wComDevice_MakeRoom(wComDevice* device, const ComMessage* request, uint64_t now) {
  if (request->segment.size > wComSegment_MAX_SIZE) return true;
  while (!_wComDevice_Fits(device, request)) {
    wComSegmentReceiver* worst = nullptr;
    uint64_t worstLag = 0;
    for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next) {
      auto* r = (wComSegmentReceiver*)n->item;
      uint64_t lag = wComSegmentReceiver_Lag(r, now, wComSegment_EVICT_AFTER_MS);
      if (lag > worstLag) {
        worst = r;
        worstLag = lag;
      }
    }
    if (!worst) {
      uint64_t held = _wComDevice_SourceBytes(device, &request->src);
      return held + request->segment.size <= wComSegment_MAX_SOURCE_BYTES;
    }
    wrintf_Limited("wComSegment evicted", "wComDevice: a transfer of %u bytes that lags behind ended for a new one\r\n",
                   (unsigned)worst->message->segment.size);
    wComSegmentReceiver_End(worst);
  }
  return true;
}

// A segment step: to the receiver of its transfer, or a new receiver for a request step. 1 or the
// receiver's negative result when handled; 0 when no transfer takes it.
static int _wComDevice_SegmentReceived(wComDevice* device, ComMessage* m, uint64_t now) {
  wComSegmentReceiver* receiver = nullptr;
  if (wComDevice_GetReceiverSegment(device, m, &receiver) == 0) {
    if (!wComSegmentReceiver_IsSuperseded(receiver, m)) return wComSegmentReceiver_MessageReceived(receiver, m, now);
    // A new transfer under the segment id and source of a finished one: the peer started over.
    receiver->state = wComSegmentReceiver_State_Remove;
  }
  if (m->segment.address != 0 || m->segment.size == 0) return 0;
  if (!_wComDevice_MakeRoom(device, m, now)) {
    wrintf_Limited("wComSegment source", "wComDevice: transfer of %u bytes refused: its source holds too much\r\n",
                   (unsigned)m->segment.size);
    return wComSegmentReceiver_Refuse(device, m, wComSegmentSender_DeniedReason_TooLarge);
  }
  if (_wComDevice_OpenReceivers(device) >= wComSegment_MAX_RECEIVERS) {
    return wComSegmentReceiver_Refuse(device, m, wComSegmentSender_DeniedReason_OutOfMemory);
  }
  if (wComDevice_CreateReceiverSegment(device, m, &receiver) != 0) return 0;
  return wComSegmentReceiver_MessageReceived(receiver, m, now);
}

int wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* message, wComSegmentReceiver** out) {
  if (out) *out = nullptr;
  if (!device) return -1;
  wComSegmentReceiver* receiver = nullptr;
  if (wComSegmentReceiver_InitializePtr(device, message, &receiver) != 0) return -1;
  if (LinkedList_AddLast(&device->receivingSegments, receiver) != 0) {
    wComSegmentReceiver_DisposePtr(&receiver);
    return -2;
  }
  if (out) *out = receiver;
  return 0;
}

int wComDevice_GetReceiverSegment(wComDevice* device, ComMessage* message, wComSegmentReceiver** out) {
  if (out) *out = nullptr;
  if (!device || !message) return 1;
  for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next) {
    auto* r = (wComSegmentReceiver*)n->item;
    if (wComSegmentReceiver_Matches(r, message)) {
      if (out) *out = r;
      return 0;
    }
  }
  return 1;
}

int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                   wComSegmentSender** out) {
  if (out) *out = nullptr;
  if (!device || !device->transport) return -2;
  ComValue id;
  if (segmentId) {
    id = *segmentId;
  } else {
    wComTransport_GetNextSegmentID(device->transport, &id);
  }
  wComSegmentSender* sender = nullptr;
  if (wComSegmentSender_InitializePtr(device, &id, message, &sender) != 0) return -1;
  if (LinkedList_AddLast(&device->sendingSegments, sender) != 0) {
    // The message was never sent: it goes back to its caller as created.
    sender->message = nullptr;
    message->state = ComMessage_State_INIT;
    wComSegmentSender_DisposePtr(&sender);
    return -2;
  }
  if (out) *out = sender;
  return 0;
}

int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentId, wComSegmentSender** out) {
  if (out) *out = nullptr;
  if (!device || !segmentId) return 1;
  for (LinkedListNode* n = device->sendingSegments.first; n; n = n->next) {
    auto* s = (wComSegmentSender*)n->item;
    if (_Equal(&s->segmentId, segmentId)) {
      if (out) *out = s;
      return 0;
    }
  }
  return 1;
}

int wComDevice_SegmentAnswered(wComDevice* device, ComMessage* message) {
  if (!device || !message) return 1;
  for (LinkedListNode* n = device->sendingSegments.first; n; n = n->next) {
    auto* s = (wComSegmentSender*)n->item;
    if (s->message == message) {
      wComSegmentSender_Answered(s);
      return 0;
    }
  }
  return 1;
}

// Works each transfer of a list; the first one found finished is unlinked and freed. A step may
// add transfers (a callback sends another large message), never remove one, so the walk reads
// each next node after the step.
template <typename T, typename Work, typename Finished, typename Free>
static void _wComDevice_WorkSegments(LinkedList* list, uint64_t now, Work work, Finished finished, Free release) {
  for (LinkedListNode* n = list->first; n; n = n->next) {
    auto* item = (T*)n->item;
    if (finished(item)) {
      LinkedList_RemoveNode(list, n);
      release(&item);
      return;
    }
    work(item, now);
  }
}

static void _wComDevice_DisposeSegments(wComDevice* device) {
  while (device->receivingSegments.first) {
    auto* r = (wComSegmentReceiver*)LinkedList_RemoveNode(&device->receivingSegments, device->receivingSegments.first);
    wComSegmentReceiver_DisposePtr(&r);
  }
  while (device->sendingSegments.first) {
    auto* s = (wComSegmentSender*)LinkedList_RemoveNode(&device->sendingSegments, device->sendingSegments.first);
    wComSegmentSender_DisposePtr(&s);
  }
}

// ---- Pulling ---------------------------------------------------------------------------------------

static int _wComDevice_Stamp(wComDevice* device, ComMessage* m) {
  m->src = device->id;
  m->network = device->network;
  return 1;
}

int wComDevice_NextMessage(wComDevice* device, ComMessage* offered, uint64_t now) {
  if (!device || !offered) return 0;
  if (!device->sessionCursor) {
    device->sessionCursor = device->sessions.first;
    if (device->funcOut.next && device->funcOut.next(device->funcOut.context, offered, now) == 1) {
      return _wComDevice_Stamp(device, offered);
    }
    return 0;
  }
  while (device->sessionCursor) {
    auto* session = (wComSession*)device->sessionCursor->item;
    device->sessionCursor = device->sessionCursor->next;
    if (wComSession_NextMessage(session, offered, now) == 1) return _wComDevice_Stamp(device, offered);
  }
  return 0;
}

// ---- Services --------------------------------------------------------------------------------------

// A member of the core configuration as text; empty when missing or not a text.
static const char* _wComDevice_ConfigText(const char* member) {
  const char* text = json_string_value(json_object_get(g_VexaCore.config, member));
  return text ? text : "";
}

static int _wComDevice_WriteDiscover(wComDevice* device, ComMessage* request, Buffer* out) {
  static const uint8_t reserved[wComDevice_DISCOVER_RESERVED] = {};
  if (Buffer_AddUInt8(out, wComDevice_DISCOVER_VERSION) != 0) return -1;
  if (Buffer_AddBuffer(out, reserved, sizeof(reserved)) != 0) return -1;
  if (Buffer_AddString(out, _wComDevice_ConfigText("name")) != 0) return -1;
  if (Buffer_AddString(out, _wComDevice_ConfigText("area")) != 0) return -1;
  for (wComSession* s : LinkedList_Items<wComSession>(device->sessions)) {
    if (_Present(&s->remote) && !_Equal(&s->remote, &request->src)) continue;
    if (Buffer_AddBuffer(out, s->name.bytes, sizeof(s->name.bytes)) != 0) return -1;
    if (Buffer_AddComValue(out, &s->function) != 0) return -1;
    if (Buffer_AddComValue(out, &s->channel) != 0) return -1;
  }
  return 0;
}

// Sends a service answer; an answer that cannot be sent is destroyed so it cannot fill the queue.
static void _wComDevice_SendAnswer(wComDevice* device, ComMessage* answer, const char* service) {
  int rc = wComDevice_SendMessage(device, answer, wComDevice_SERVICE_TIMEOUT_MS, 0);
  if (rc != 0) {
    wrintf_Limited("wComDevice answers", "wComDevice: %s answer not sent: %i\r\n", service, rc);
    wComDevice_DestroyMessage(device, answer);
  }
}

static void _wComDevice_Discover(wComDevice* device, ComMessage* request) {
  ComMessage* answer = nullptr;
  int rc = wComDevice_CreateResponseMessage(device, -1, request, &answer);
  if (rc != 0) {
    wrintf("wComDevice: Discover answer not created: %i\r\n", rc);
    return;
  }
  if (_wComDevice_WriteDiscover(device, request, &answer->body) != 0) {
    wrintf("wComDevice: Discover answer not written\r\n");
    wComDevice_DestroyMessage(device, answer);
    return;
  }
  _wComDevice_SendAnswer(device, answer, "Discover");
}

// The status and signature of a "Sign" answer into the body. A challenge above
// wComDevice_SIGN_MAX_CHALLENGE bytes is refused as one the key cannot sign: an "Encrypt" key
// block is 128 bytes, and signing one would lend the device's identity to whoever sent it.
static int _wComDevice_WriteSignature(wComDevice* device, const uint8_t* challenge, uint8_t n, Buffer* body) {
  if (!device->privateKey) return Buffer_AddUInt8(body, wComDevice_SIGN_NO_KEY);
  ComKey* key = ComPrivateKey_SoftUnlock(device->privateKey, nullptr);
  if (!key) return Buffer_AddUInt8(body, wComDevice_SIGN_LOCKED);
  if (n > wComDevice_SIGN_MAX_CHALLENGE) return Buffer_AddUInt8(body, wComDevice_SIGN_CANNOT_SIGN);
  uint8_t sig[1024];
  uint32_t size = sizeof(sig);
  int rc = ComKey_CreateSignature(key, challenge, n, sig, &size);
  wrintf("ComKey_CreateSignature(%i): size = %i\r\n", rc, rc == 0 ? (int)size : 0);
  if (rc != 0) return Buffer_AddUInt8(body, wComDevice_SIGN_CANNOT_SIGN);
  if (size > 255) return Buffer_AddUInt8(body, wComDevice_SIGN_TOO_LONG);
  if (Buffer_AddUInt8(body, wComDevice_SIGN_OK) != 0 || Buffer_AddUInt8(body, (uint8_t)size) != 0) return -1;
  return Buffer_AddBuffer(body, sig, size);
}

// 0 when the request was read (answered or not); 1 when its version is not ours, which ends
// the routing.
static int _wComDevice_Sign(wComDevice* device, ComMessage* request) {
  uint8_t version = 0, n = 0;
  if (Buffer_ReadUInt8(&request->body, &version) != 0 || version != wComDevice_SIGN_VERSION) return 1;
  if (Buffer_ReadUInt8(&request->body, &n) != 0 || request->body.available < n) return 0;
  ComMessage* answer = nullptr;
  if (wComDevice_CreateResponseMessage(device, -1, request, &answer) != 0) return 0;
  if (_wComDevice_WriteSignature(device, Buffer_GetReadPtr(&request->body), n, &answer->body) != 0) {
    wComDevice_DestroyMessage(device, answer);
    return 0;
  }
  _wComDevice_SendAnswer(device, answer, "Sign");
  return 0;
}

int wComDevice_MessageReceived(wComDevice* device, ComMessage* m, uint64_t now) {
  if (!device || !m) return 0;
  if (m->type == ComMessage_Type_ServiceRequest && m->method.type == ComValue_Type_STRING) {
    uint32_t mark = Buffer_GetReadAddress(&m->body);
    if (_IsMethod(m, "Discover")) _wComDevice_Discover(device, m);
    if (_IsMethod(m, "Sign") && _wComDevice_Sign(device, m) != 0) return 0;
    Buffer_SetReadAddress(&m->body, mark);
  }
  if (m->type == ComMessage_Type_SegmentRequest) {
    int rc = _wComDevice_SegmentReceived(device, m, now);
    if (rc != 0) return rc;
  }
  // Sessions of one function and channel are told apart by their remote: a message goes to the
  // first whose remote is empty or its source. One that only other remotes' sessions match is
  // dropped, never handed to the owner's hook.
  bool otherRemote = false;
  for (LinkedListNode* n = device->sessions.first; n; n = n->next) {
    auto* s = (wComSession*)n->item;
    if (!_Equal(&s->function, &m->function)) continue;
    if (_Equal(&s->channel, &m->channel) || (!_Present(&s->channel) && m->cryptography.AES_Encrypted)) {
      if (_Present(&s->remote) && !_Equal(&s->remote, &m->src)) {
        otherRemote = true;
        continue;
      }
      wComSession_MessageReceived(s, m, now);
      return 1;
    }
  }
  if (otherRemote) return 1;
  if (_IsServiceType(m->type)) return 0;
  return device->funcOut.received ? device->funcOut.received(device->funcOut.context, m, now) : 0;
}

// ---- Work --------------------------------------------------------------------------------------------

static void _wComDevice_WorkSessions(wComDevice* device, uint64_t now) {
  uint32_t round = ++device->workRound;
  LinkedListNode* n = device->sessions.first;
  while (n) {
    auto* s = (wComSession*)n->item;
    if (s->workRound == round) {
      n = n->next;
      continue;
    }
    s->workRound = round;
    device->sessions.changed = 0;
    wComSession_Work(s, now);
    n = device->sessions.changed ? device->sessions.first : n->next;
  }
}

void wComDevice_Work(wComDevice* device, uint64_t now) {
  if (!device) return;
  if (now >= device->nextSessionTurn) {
    device->nextSessionTurn = now + wComDevice_SESSION_TURN_MS;
    _wComDevice_WorkSessions(device, now);
  }
  _wComDevice_WorkSegments<wComSegmentReceiver>(
      &device->receivingSegments, now, wComSegmentReceiver_Work,
      [](wComSegmentReceiver* r) { return r->state == wComSegmentReceiver_State_Dispose; },
      wComSegmentReceiver_DisposePtr);
  _wComDevice_WorkSegments<wComSegmentSender>(
      &device->sendingSegments, now, wComSegmentSender_Work,
      [](wComSegmentSender* s) { return s->state == wComSegmentSender_State_Dispose; }, wComSegmentSender_DisposePtr);
}

uint64_t wComDevice_NextDue(const wComDevice* device, uint64_t now) {
  if (!device) return UINT64_MAX;
  if (device->disposed) return now;
  uint64_t sessions = UINT64_MAX;
  for (const wComSession* s : LinkedList_Items<wComSession>(device->sessions)) {
    uint64_t t = wComSession_NextDue(s, now);
    if (t < sessions) sessions = t;
  }
  // Sessions are only worked on their turns.
  uint64_t due = sessions != UINT64_MAX && sessions < device->nextSessionTurn ? device->nextSessionTurn : sessions;
  for (const wComSegmentReceiver* r : LinkedList_Items<wComSegmentReceiver>(device->receivingSegments)) {
    uint64_t t = wComSegmentReceiver_NextDue(r, now);
    if (t < due) due = t;
  }
  for (const wComSegmentSender* s : LinkedList_Items<wComSegmentSender>(device->sendingSegments)) {
    uint64_t t = wComSegmentSender_NextDue(s, now);
    if (t < due) due = t;
  }
  return due > now ? due : now;
}

// ---- Disposal ----------------------------------------------------------------------------------------------

void wComDevice_Dispose(wComDevice* device) {
  if (device) device->disposed = 1;
}

void wComDevice_Cleanup(wComDevice* device) {
  if (!device) return;
  wrintf("wComDevice_Dispose(%p): %s\r\n", (void*)device, ComValue_ToString(&device->id));
  while (device->sessions.first) {
    auto* s = (wComSession*)LinkedList_RemoveNode(&device->sessions, device->sessions.first);
    s->device = nullptr;
  }
  device->sessionCursor = nullptr;
  LinkedList_Clear(&device->sessions);
  _wComDevice_DisposeSegments(device);
  LinkedList_Clear(&device->receivingSegments);
  LinkedList_Clear(&device->sendingSegments);
  if (device->privateKey == device->ownPrivateKey) device->privateKey = nullptr;
  if (device->publicKey == device->ownPublicKey) device->publicKey = nullptr;
  ComPrivateKey_DisposePtr(&device->ownPrivateKey);
  ComPublicKey_DisposePtr(&device->ownPublicKey);
  device->disposed = 0;
}

void wComDevice_DisposePtr(wComDevice** device) { WAllocator_DisposePtr(device, wComDevice_Cleanup); }
