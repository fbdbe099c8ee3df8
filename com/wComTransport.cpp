// The transport: queue, message ids, send schedule, matching, confirmations and its Work.
//
// Staying correct while callbacks run: callbacks are raised from NextMessage, MessageReceived
// and Work, and may create, send and destroy messages on this same transport. Only Work ever
// unlinks a queued message (and Dispose, which raises nothing), and "destroying" a message only
// marks it REMOVE, so no walk can find its current node freed under it. Work reads the next node
// before it raises an event on the current one; a message appended by a callback is either seen
// later in the same walk or on the next turn, and a message moved to the end for its
// retransmission is met once more at the end of the walk, where nothing is due for it.
// Devices are released only by Work, at most one per turn, and the device cursor is reset when
// the device it stands on goes.
#include "com/wComTransport.h"

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/wComDevice.h"
#include "core/StateMachineWorker.h"

static bool _Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }
static bool _Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static bool _IsRequestType(uint32_t t) {
  return t == ComMessage_Type_Request || t == ComMessage_Type_SegmentRequest || t == ComMessage_Type_ServiceRequest;
}
static bool _IsAnswerType(uint32_t t) {
  return t == ComMessage_Type_Response || t == ComMessage_Type_SegmentResponse || t == ComMessage_Type_ServiceResponse;
}
static bool _IsConfirmType(uint32_t t) {
  return t == ComMessage_Type_ConfirmAck || t == ComMessage_Type_ConfirmResponse ||
         t == ComMessage_Type_ConfirmSegmentResponse || t == ComMessage_Type_ConfirmServiceResponse;
}
// Types that stay queued after their first transmission even without retries.
static bool _IsWaitingType(uint32_t t) {
  return t == ComMessage_Type_Ack || _IsRequestType(t) || _IsAnswerType(t);
}
// Types whose expiry is a TIMEOUT whatever their retries.
static bool _TimesOut(uint32_t t) { return _IsWaitingType(t); }

static ComMessage_Type _AnswerTypeFor(uint32_t request) {
  switch (request) {
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    default: return ComMessage_Type_NONE;
  }
}
static ComMessage_Type _ConfirmTypeFor(uint32_t answer) {
  switch (answer) {
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    default: return ComMessage_Type_NONE;
  }
}

// The header an answer or a confirmation takes from the message it answers: addresses swapped.
static void _TakeAnswerHeader(ComMessage* out, const ComMessage* from, bool withSegment) {
  out->id = from->id;
  out->sequence = from->sequence;
  out->network = from->network;
  out->function = from->function;
  out->channel = from->channel;
  out->method = from->method;
  if (withSegment) {
    out->segment.id = from->segment.id;
    out->segment.size = from->segment.size;
    out->segment.address = from->segment.address;
  }
  out->src = from->dst;
  out->dst = from->src;
}

int wComTransport_Initialize(wComTransport* transport) {
  if (!transport) return -1;
  wrintf("wComTransport_Initialize: %p\r\n", (void*)transport);
  memset((void*)transport, 0, sizeof(*transport));
  transport->queueLimit = wComTransport_QUEUE_LIMIT;
  LinkedList_Initialize(&transport->queue);
  LinkedList_Initialize(&transport->devices);
  transport->segmentId.type = ComValue_Type_UI16;
  transport->segmentId.payload.UI16 = 0;
  return 0;
}

int wComTransport_InitializePtr(wComTransport** out) {
  return WAllocator_InitializePtr(out, wComTransport_Initialize);
}

uint32_t wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message) {
  if (!transport || !transport->funcIn.getMaxSize) return wComTransport_DEFAULT_MAX_SIZE;
  return transport->funcIn.getMaxSize(transport->funcIn.context, message);
}

uint16_t wComTransport_GetNextMessageID(wComTransport* transport) { return transport->messageId++; }

void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out) {
  transport->segmentId.type = ComValue_Type_UI16;
  transport->segmentId.payload.UI16++;
  if (out) *out = transport->segmentId;
}

// Creates a message and appends it (the queue limit is the caller's check); the id is left to
// the caller.
static int _wComTransport_Append(wComTransport* transport, ComMessage_Type type, int32_t bodySize, ComMessage** out,
                                 int notAppended, const char* failureText) {
  ComMessage* message = nullptr;
  if (ComMessage_InitializePtr(type, bodySize, &message) != 0) return wComTransport_CREATE_NO_MEMORY;
  message->state = ComMessage_State_INIT;
  if (LinkedList_AddLast(&transport->queue, message) != 0) {
    wrintf("%s", failureText);
    ComMessage_DisposePtr(&message);
    return notAppended;
  }
  *out = message;
  return 0;
}

// Answers queued (waiting to go out or for their confirmation).
static int32_t _wComTransport_Answers(const wComTransport* transport) {
  int32_t answers = 0;
  for (ComMessage* m : LinkedList_Items<ComMessage>(transport->queue)) {
    if (m->type == ComMessage_Type_Response || m->type == ComMessage_Type_SegmentResponse ||
        m->type == ComMessage_Type_ServiceResponse)
      answers++;
  }
  return answers;
}

int wComTransport_CreateMessage(wComTransport* transport, ComMessage_Type type, int32_t bodySize, ComMessage** out) {
  if (!out) return wComTransport_CREATE_NO_MEMORY;
  *out = nullptr;
  if (!transport) return wComTransport_CREATE_NO_MEMORY;
  if (transport->queue.count >= transport->queueLimit) return wComTransport_CREATE_QUEUE_FULL;
  // Reports come at the device's own pace and could take every slot: a quarter is left for the
  // answers to peers' requests. A segment step goes on a transfer already under way (perhaps
  // that of an answer), one step at a time per transfer.
  if (type != ComMessage_Type_SegmentRequest &&
      transport->queue.count - _wComTransport_Answers(transport) >= transport->queueLimit / 4 * 3)
    return wComTransport_CREATE_QUEUE_FULL;
  ComMessage* message = nullptr;
  int rc = _wComTransport_Append(transport, type, bodySize, &message, wComTransport_CREATE_NOT_APPENDED,
                                 "FAILED 1!\r\n");
  if (rc != 0) return rc;
  message->id.type = ComValue_Type_UI16;
  message->id.payload.UI16 = wComTransport_GetNextMessageID(transport);
  *out = message;
  return 0;
}

int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, ComMessage* request,
                                       ComMessage** out) {
  if (!out) return wComTransport_CREATE_NO_MEMORY;
  *out = nullptr;
  if (!transport || !request) return wComTransport_CREATE_NO_MEMORY;
  ComMessage_Type type = _AnswerTypeFor(request->type);
  if (type == ComMessage_Type_NONE) return wComTransport_CREATE_NOT_REQUEST;
  // Answers are made at the peers' pace: they may take three quarters of the queue at most, so
  // the device's own requests (heartbeats, uploads) always find room.
  if (transport->queue.count >= transport->queueLimit ||
      _wComTransport_Answers(transport) >= transport->queueLimit / 4 * 3) {
    wrintf_Limited("wComTransport answers", "Transport queue is full!\r\n");
    return wComTransport_CREATE_QUEUE_FULL;
  }
  ComMessage* answer = nullptr;
  int rc = _wComTransport_Append(transport, type, bodySize, &answer, wComTransport_CREATE_RESPONSE_NOT_APPENDED,
                                 "FAILED 2!\r\n");
  if (rc != 0) return rc;
  _TakeAnswerHeader(answer, request, true);
  *out = answer;
  return 0;
}

int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeoutMs, int32_t retries) {
  (void)transport;
  if (!message) return -1;
  if (message->state != ComMessage_State_INIT) return 1;
  if (timeoutMs < wComTransport_MIN_TIMEOUT_MS) timeoutMs = wComTransport_MIN_TIMEOUT_MS;
  if (retries <= 1) retries = 0;
  message->time = SystemMonotonicMS(nullptr);
  message->timeout = timeoutMs;
  message->retries = retries;
  message->retry = 0;
  message->nextRetry = retries > 0 ? message->time + timeoutMs / (uint64_t)retries : 0;
  message->state = ComMessage_State_ENQUEUED;
  // The layer that takes it below may run from a task that sleeps on an older declaration.
  StateMachineWorker_MoreWork(nullptr);
  return 0;
}

void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message) {
  (void)transport;
  if (!message) return;
  message->state = ComMessage_State_REMOVE;
  // Its REMOVED event may be what a segment sender waits for.
  StateMachineWorker_MoreWork(nullptr);
}

// Whether the queued message q is the one the received answer or confirmation m belongs to.
static bool _Matches(const ComMessage* q, const ComMessage* m) {
  if (!_Equal(&q->src, &m->dst)) return false;
  uint32_t qt = q->type, mt = m->type;
  bool pair = (qt == ComMessage_Type_Ack && mt == ComMessage_Type_ConfirmAck) ||
              (qt == ComMessage_Type_Request && mt == ComMessage_Type_Response) ||
              (qt == ComMessage_Type_Response && mt == ComMessage_Type_ConfirmResponse) ||
              (qt == ComMessage_Type_ServiceRequest && mt == ComMessage_Type_ServiceResponse) ||
              (qt == ComMessage_Type_ServiceResponse && mt == ComMessage_Type_ConfirmServiceResponse);
  bool segmentPair = (qt == ComMessage_Type_SegmentRequest && mt == ComMessage_Type_SegmentResponse) ||
                     (qt == ComMessage_Type_SegmentResponse && mt == ComMessage_Type_ConfirmSegmentResponse);
  if (segmentPair) {
    pair = _Present(&q->segment.id) && _Present(&m->segment.id) && _Equal(&q->segment.id, &m->segment.id);
  }
  if (!pair) return false;
  if (!_Equal(&q->id, &m->id)) return false;
  return !_Present(&q->dst) || _Equal(&q->dst, &m->src);
}

int wComTransport_GetRequestMessage(wComTransport* transport, ComMessage* answer, ComMessage** out) {
  if (out) *out = nullptr;
  if (!transport || !answer) return 1;
  for (ComMessage* q : LinkedList_Items<ComMessage>(transport->queue)) {
    if (_Matches(q, answer)) {
      if (out) *out = q;
      return 0;
    }
  }
  return 1;
}

void wComTransport_RemoveCallbacks(wComTransport* transport, void* user) {
  if (!transport) return;
  for (ComMessage* m : LinkedList_Items<ComMessage>(transport->queue)) ComMessage_RemoveCallback(m, user);
}

// ---- Sending -----------------------------------------------------------------------------------

// Hands the first due queued message to the layer below.
static int _wComTransport_NextQueued(wComTransport* transport, ComMessage* offered, uint64_t now) {
  for (ComMessage* m : LinkedList_Items<ComMessage>(transport->queue)) {
    if (m->state != ComMessage_State_ENQUEUED || now >= m->time + m->timeout) continue;
    if (ComMessage_Copy(offered, m) != 0) {
      // Sending it without its body would deliver a corrupted message; it fails instead.
      wrintf("wComTransport_NextMessage: message of %u bytes does not fit the frame\r\n", m->body.length);
      m->state = ComMessage_State_ERROR;
      continue;
    }
    offered->timeout = m->timeout;
    m->state = (m->retries > 0 || _IsWaitingType(m->type)) ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
    ComMessage_EventCallback(m, m->retry == 0 ? ComMessage_Event_SENT : ComMessage_Event_RESENT, nullptr, now);
    return 1;
  }
  return 0;
}

// The transport's own message, cleared, offered to the upper hook and the devices.
static ComMessage* _wComTransport_PrepareOffer(wComTransport* transport) {
  ComMessage* offer = &transport->offer;
  ComMessage_Clear(offer);
  Buffer_Set(&offer->body, transport->offerArea, sizeof(transport->offerArea));
  return offer;
}

static int _wComTransport_Deliver(ComMessage* offered, ComMessage* prepared) {
  if (ComMessage_Copy(offered, prepared) != 0) {
    wrintf("wComTransport_NextMessage: message of %u bytes does not fit the frame\r\n", prepared->body.length);
    return 0;
  }
  return 1;
}

int wComTransport_NextMessage(void* context, ComMessage* offered, uint64_t now) {
  auto* transport = (wComTransport*)context;
  if (!transport || !offered) return 0;
  if (_wComTransport_NextQueued(transport, offered, now)) return 1;

  ComMessage* prepared = _wComTransport_PrepareOffer(transport);
  if (!transport->deviceCursor) {
    if (ComMessage_FuncOut_Next(&transport->funcOut, prepared, now) == 1) return _wComTransport_Deliver(offered, prepared);
    transport->deviceCursor = transport->devices.first;
    return 0;
  }
  while (transport->deviceCursor) {
    auto* device = (wComDevice*)transport->deviceCursor->item;
    transport->deviceCursor = transport->deviceCursor->next;
    if (wComDevice_NextMessage(device, prepared, now) == 1) return _wComTransport_Deliver(offered, prepared);
    prepared = _wComTransport_PrepareOffer(transport);
  }
  return 0;
}

// ---- Receiving ---------------------------------------------------------------------------------

// Sends an automatic confirmation of a received answer or Ack. -1 when it cannot be created.
static int _wComTransport_Confirm(wComTransport* transport, ComMessage* received) {
  ComMessage* confirm = nullptr;
  // A confirmation carries the id of what it confirms and takes no id of its own.
  if (transport->queue.count >= transport->queueLimit) return -1;
  if (_wComTransport_Append(transport, _ConfirmTypeFor(received->type), 0, &confirm, -1, "FAILED 1!\r\n") != 0) return -1;
  _TakeAnswerHeader(confirm, received, received->type != ComMessage_Type_Ack);
  if (wComTransport_SendMessage(transport, confirm, wComTransport_CONFIRM_TIMEOUT_MS, 0) != 0) {
    wComTransport_DestroyMessage(transport, confirm);
  }
  return 0;
}

// An answer or confirmation of a message that is still in a segment sender's hands: the sender
// hands it back as answered rather than leaving it to wait for what was consumed here.
static void _wComTransport_SegmentAnswered(wComTransport* transport, ComMessage* q) {
  for (LinkedListNode* n = transport->devices.first; n; n = n->next)
    if (wComDevice_SegmentAnswered((wComDevice*)n->item, q) == 0) return;
}

static int _wComTransport_AnswerReceived(wComTransport* transport, ComMessage* m, uint64_t now) {
  ComMessage* q = nullptr;
  if (wComTransport_GetRequestMessage(transport, m, &q) != 0) return wComTransport_RX_NOT_TAKEN;
  if (q->state == ComMessage_State_REMOVE) return wComTransport_RX_NOT_TAKEN;
  bool confirmation = _IsConfirmType(m->type);
  // The answer changes what the transport's Work and its senders have to do next.
  StateMachineWorker_MoreWork(nullptr);
  int result = ComMessage_EventCallback(q, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE, m, now);
  bool segmented = q->state == ComMessage_State_SEGMENTED;
  if (confirmation) {
    if (segmented) _wComTransport_SegmentAnswered(transport, q);
    if (!segmented) q->state = ComMessage_State_REMOVE;
    return wComTransport_RX_TAKEN;
  }
  if (m->proto == ComMessage_ProtoType_WCOM) _wComTransport_Confirm(transport, m);
  if (!_Present(&q->dst)) {
    // A broadcast request keeps collecting answers until a callback says it has enough.
    if (result == ComMessage_CALLBACK_ENOUGH) q->state = ComMessage_State_REMOVE;
    return wComTransport_RX_TAKEN;
  }
  if (result == ComMessage_CALLBACK_KEEP) return wComTransport_RX_TAKEN;
  if (result == ComMessage_CALLBACK_WAIT_AGAIN) {
    if (!segmented) q->state = ComMessage_State_WAITING;
    q->nextRetry = 0;
    return wComTransport_RX_TAKEN;
  }
  if (segmented) _wComTransport_SegmentAnswered(transport, q);
  if (!segmented) q->state = ComMessage_State_REMOVE;
  return wComTransport_RX_TAKEN;
}

static bool _IsUTC(const ComMessage* m) {
  return m->type == ComMessage_Type_Service && !_Present(&m->network) && !_Present(&m->src) && !_Present(&m->dst) &&
         m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, "UTC") == 0;
}

static void _wComTransport_ReadUTC(wComTransport* transport, ComMessage* m) {
  uint32_t mark = Buffer_GetReadAddress(&m->body);
  uint8_t kind = 0;
  double value = 0;
  if (Buffer_ReadUInt8(&m->body, &kind) == 0 && kind == 1 && Buffer_ReadDouble(&m->body, &value) == 0) {
    transport->timeValue = value;
    wrintf("wComTransport_MessageReceived: Updated UTC from server to %f\r\n", value);
  }
  Buffer_SetReadAddress(&m->body, mark);
}

// Whether the device may see the message: same network, not its own, addressed to it or to all.
static bool _DeviceMaySee(const wComDevice* device, const ComMessage* m) {
  if (_Present(&device->network) && _Present(&m->network) && !_Equal(&device->network, &m->network)) return false;
  if (_Present(&device->id) && _Equal(&device->id, &m->src)) return false;
  if (_Present(&m->dst) && (!_Present(&device->id) || !_Equal(&m->dst, &device->id))) return false;
  return true;
}

int wComTransport_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  auto* transport = (wComTransport*)context;
  if (!transport || !m) return wComTransport_RX_NOT_TAKEN;
  if (_IsAnswerType(m->type) || _IsConfirmType(m->type)) return _wComTransport_AnswerReceived(transport, m, now);

  if (_IsUTC(m)) _wComTransport_ReadUTC(transport, m);

  uint32_t mark = Buffer_GetReadAddress(&m->body);
  bool taken = false;
  for (wComDevice* device : LinkedList_Items<wComDevice>(transport->devices)) {
    if (!_DeviceMaySee(device, m)) continue;
    if (wComDevice_MessageReceived(device, m, now) == 1) taken = true;
    int rc = Buffer_SetReadAddress(&m->body, mark);
    if (rc != 0) {
      wrintf("TR. Buffer_SetReadPtr: %i\r\n", rc);
      ComMessage_Print("1. Bridge_MessageReceived", m);
    }
  }
  if (!taken && transport->funcOut.received) taken = ComMessage_FuncOut_Received(&transport->funcOut, m, now) == 1;
  if (!taken) return wComTransport_RX_NOBODY;
  if (m->type == ComMessage_Type_Ack && _wComTransport_Confirm(transport, m) != 0) return wComTransport_RX_NOBODY;
  return wComTransport_RX_TAKEN;
}

// ---- Work ----------------------------------------------------------------------------------------

static void _wComTransport_FreeNode(wComTransport* transport, LinkedListNode* node) {
  auto* m = (ComMessage*)LinkedList_RemoveNode(&transport->queue, node);
  ComMessage_DisposePtr(&m);
}

static void _wComTransport_WorkMessage(wComTransport* transport, LinkedListNode* node, uint64_t now) {
  auto* m = (ComMessage*)node->item;
  switch (m->state) {
    case ComMessage_State_INIT:
    case ComMessage_State_SEGMENTED:
      return;
    case ComMessage_State_REMOVE:
      ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
      _wComTransport_FreeNode(transport, node);
      return;
    case ComMessage_State_ERROR:
      ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
      m->state = ComMessage_State_REMOVE;
      return;
    default:
      break;
  }
  if (now >= m->time + m->timeout) {
    bool timeout = _TimesOut(m->type) || m->retries == 0 || (int32_t)m->retry + 1 < m->retries;
    ComMessage_EventCallback(m, timeout ? ComMessage_Event_TIMEOUT : ComMessage_Event_DONE, nullptr, now);
    m->state = ComMessage_State_REMOVE;
    return;
  }
  if (m->state != ComMessage_State_WAITING || m->nextRetry == 0 || now < m->nextRetry) return;
  m->retry++;
  if ((int32_t)m->retry < m->retries) {
    m->nextRetry = now + m->timeout / (uint64_t)m->retries;
    m->state = ComMessage_State_ENQUEUED;
    LinkedList_MoveToEnd(&transport->queue, m);
  } else {
    // All transmissions made: the message waits for its answer or its expiry, which reports
    // the outcome, instead of leaving the queue without one.
    m->nextRetry = 0;
  }
}

static void _wComTransport_ReleaseDevice(wComTransport* transport, LinkedListNode* node) {
  if (transport->deviceCursor == node) transport->deviceCursor = nullptr;
  auto* device = (wComDevice*)LinkedList_RemoveNode(&transport->devices, node);
  wComDevice_DisposePtr(&device);
}

void wComTransport_Work(wComTransport* transport, uint64_t now) {
  if (!transport) return;
  for (LinkedListNode* n = transport->queue.first; n;) {
    LinkedListNode* next = n->next;
    _wComTransport_WorkMessage(transport, n, now);
    n = next;
  }
  for (LinkedListNode* n = transport->devices.first; n; n = n->next) {
    auto* device = (wComDevice*)n->item;
    if (device->disposed) {
      _wComTransport_ReleaseDevice(transport, n);
      break;
    }
    wComDevice_Work(device, now);
  }
}

uint64_t wComTransport_NextDue(const wComTransport* transport, uint64_t now, uint8_t belowTakes) {
  if (!transport) return UINT64_MAX;
  uint64_t due = UINT64_MAX;
  for (const ComMessage* m : LinkedList_Items<ComMessage>(transport->queue)) {
    switch (m->state) {
      case ComMessage_State_INIT:
      case ComMessage_State_SEGMENTED:
        continue;  // not the queue's to time: its sender moves it on
      case ComMessage_State_ENQUEUED:
        if (belowTakes) return now;
        break;
      case ComMessage_State_REMOVE:
      case ComMessage_State_ERROR:
        return now;
      default:
        break;
    }
    uint64_t expiry = m->timeout > UINT64_MAX - m->time ? UINT64_MAX : m->time + m->timeout;
    if (expiry < due) due = expiry;
    if (m->state == ComMessage_State_WAITING && m->nextRetry != 0 && m->nextRetry < due) due = m->nextRetry;
  }
  for (const wComDevice* device : LinkedList_Items<wComDevice>(transport->devices)) {
    uint64_t t = wComDevice_NextDue(device, now);
    if (t < due) due = t;
  }
  return due > now ? due : now;
}

// ---- Devices -------------------------------------------------------------------------------------

int wComTransport_CreateDevice(wComTransport* transport, const ComValue* id, const ComValue* network,
                               wComDevice** out) {
  if (out) *out = nullptr;
  if (!transport) return -1;
  wComDevice* device = nullptr;
  if (wComDevice_InitializePtr(transport, id, network, &device) != 0) return -1;
  wrintf("wComTransport_CreateDevice: %p > %p\r\n", (void*)transport, (void*)device);
  if (LinkedList_AddLast(&transport->devices, device) != 0) {
    wComDevice_DisposePtr(&device);
    return -2;
  }
  if (out) *out = device;
  return 0;
}

void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device) {
  if (!device || !*device) return;
  wrintf("wComTransport_RemoveDevice: %p > %p\r\n", (void*)transport, (void*)*device);
  wComDevice_Dispose(*device);
  *device = nullptr;
}

int wComTransport_GetDevice(wComTransport* transport, const ComValue* id, const ComValue* network, wComDevice** out) {
  if (out) *out = nullptr;
  if (!transport || !id || !network) return 1;
  for (wComDevice* device : LinkedList_Items<wComDevice>(transport->devices)) {
    if (_Equal(&device->id, id) && _Equal(&device->network, network)) {
      if (out) *out = device;
      return 0;
    }
  }
  return 1;
}

int wComTransport_CopyMessage(wComTransport* transport, ComMessage* source, ComMessage** out) {
  if (out) *out = nullptr;
  if (!source || !out) return -1;
  ComMessage* copy = nullptr;
  int32_t size = source->body.length > 0 ? (int32_t)source->body.length : 0;
  if (wComTransport_CreateMessage(transport, source->type, size, &copy) != 0) return -1;
  if (ComMessage_Copy(copy, source) != 0) {
    wComTransport_DestroyMessage(transport, copy);
    return -1;
  }
  *out = copy;
  return 0;
}

// ---- Disposal ------------------------------------------------------------------------------------

void wComTransport_Dispose(wComTransport* transport) {
  if (!transport) return;
  wrintf("wComTransport_Dispose: %p\r\n", (void*)transport);
  while (transport->devices.first) {
    auto* device = (wComDevice*)LinkedList_RemoveNode(&transport->devices, transport->devices.first);
    wComDevice_DisposePtr(&device);
  }
  transport->deviceCursor = nullptr;
  while (transport->queue.first) _wComTransport_FreeNode(transport, transport->queue.first);
  LinkedList_Clear(&transport->devices);
  LinkedList_Clear(&transport->queue);
}

void wComTransport_DisposePtr(wComTransport** transport) { WAllocator_DisposePtr(transport, wComTransport_Dispose); }
