// Segment senders and receivers: the steps, answers and time-outs of a segmented transfer.
//
// Staying correct while callbacks run: a sender's segment messages call back into the sender from
// the transport's dispatch. The sender counts the segment messages it has queued and decrements
// the count on their REMOVED event; it lets go of its carried message and is freed only once the
// count is zero, so no callback can reach a freed sender. An answer that reaches a callback while
// the sender is no longer waiting for that kind of answer (a late duplicate) is ignored. The
// receiver keeps no pointer into the transport queue: it looks the pending request of a segmented
// Response up by id each time it needs it.
#include "com/wComSegment.h"

#include <cinttypes>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/wComDevice.h"
#include "com/wComTransport.h"

const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_COUNT] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done",   "Timeout",    "Error",    "Remove",      "Dispose"};
const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_COUNT] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose"};
const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_COUNT] = {
    "NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

static bool _Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }
static bool _Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static const char* _SenderStateName(uint32_t s) {
  return s < wComSegmentSender_State_COUNT ? wComSegmentSender_State_PRI[s] : "UNKNOWN";
}
static const char* _ReceiverStateName(uint32_t s) {
  return s < wComSegmentReceiver_State_COUNT ? wComSegmentReceiver_State_PRI[s] : "UNKNOWN";
}

static wComTransport* _Transport(const wComDevice* device) { return device ? device->transport : nullptr; }

// The time a step may take: twice the carried message's time-out and two seconds, the receiver's
// time-out as told in the request step.
static uint64_t _Span(const ComMessage* carried) { return 2 * (carried ? carried->timeout : 0) + 2000; }

// ---- Sender ------------------------------------------------------------------------------------

int wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentId,
                                 ComMessage* message) {
  if (!sender || !segmentId || !_Present(segmentId) || !device || !message) return -1;
  memset((void*)sender, 0, sizeof(*sender));
  sender->device = device;
  sender->segmentId = *segmentId;
  sender->message = message;
  message->state = ComMessage_State_SEGMENTED;
  sender->state = wComSegmentSender_State_Initiated;
  return 0;
}

int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                    wComSegmentSender** out) {
  return WAllocator_InitializePtr(out, [&](wComSegmentSender* s) {
    return wComSegmentSender_Initialize(s, device, segmentId, message);
  });
}

static void _Raise(wComSegmentSender* sender, ComMessage_Event event, ComMessage* other, uint64_t now) {
  if (sender->message) ComMessage_EventCallback(sender->message, event, other, now);
}

// The header every segment message takes from the carried message.
static void _FillHeader(wComSegmentSender* sender, ComMessage* step, uint32_t address, uint32_t size) {
  const ComMessage* carried = sender->message;
  step->proto = carried->proto;
  step->content = carried->content;
  step->highSpeed = carried->highSpeed;
  step->sequence = carried->sequence;
  step->network = carried->network;
  step->dst = carried->dst;
  step->function = carried->function;
  step->channel = carried->channel;
  step->method = carried->method;
  step->hops = carried->hops;
  step->retry = carried->retry;
  step->cryptography = carried->cryptography;
  step->src = sender->device->id;
  step->segment.id = sender->segmentId;
  step->segment.address = address;
  step->segment.size = size;
}

// Queues a filled segment message with the sender's callback. Not queued: the print, the message
// destroyed and the next try a second later.
static bool _Queue(wComSegmentSender* sender, ComMessage* step, ComMessage_Callback callback, uint64_t now) {
  wComTransport* transport = _Transport(sender->device);
  const ComMessage* carried = sender->message;
  if (wComTransport_SendMessage(transport, step, carried->timeout, carried->retries) == 0 &&
      ComMessage_SetCallback(step, callback, sender) == 0) {
    sender->outstanding++;
    return true;
  }
  wrintf("wComSegmentSender error! State: %s\r\n", _SenderStateName(sender->state));
  ComMessage_RemoveCallback(step, sender);
  wComTransport_DestroyMessage(transport, step);
  sender->holdUntil = now + wComSegment_RETRY_LONG_MS;
  return false;
}

static ComMessage* _Create(wComSegmentSender* sender, int32_t bodySize, uint64_t now) {
  ComMessage* step = nullptr;
  if (wComTransport_CreateMessage(_Transport(sender->device), ComMessage_Type_SegmentRequest, bodySize, &step) != 0) {
    sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
    return nullptr;
  }
  return step;
}

static void _StepRequest(wComSegmentSender* sender, uint64_t now) {
  ComMessage* carried = sender->message;
  ComMessage* request = _Create(sender, wComSegment_REQUEST_BODY, now);
  if (!request) return;
  _FillHeader(sender, request, 0, carried->body.length);
  uint64_t span = _Span(carried);
  Buffer* body = &request->body;
  bool written = Buffer_AddUInt8(body, 1) == 0 && Buffer_AddUInt8(body, (uint8_t)carried->type) == 0 &&
                 Buffer_AddComValue(body, &carried->id) == 0 &&
                 Buffer_AddUInt32(body, span > UINT32_MAX ? UINT32_MAX : (uint32_t)span) == 0;
  if (!written) {
    wrintf("wComSegmentSender error! State: %s\r\n", _SenderStateName(sender->state));
    wComTransport_DestroyMessage(_Transport(sender->device), request);
    sender->holdUntil = now + wComSegment_RETRY_LONG_MS;
    return;
  }
  if (!_Queue(sender, request, wComSegmentSender_RequestCallback, now)) return;
  sender->state = wComSegmentSender_State_Requesting;
  _Raise(sender, ComMessage_Event_REQUESTING, request, now);
}

static void _StepTransfer(wComSegmentSender* sender, uint64_t now) {
  ComMessage* carried = sender->message;
  Buffer* source = &carried->body;
  if (source->available == 0) {
    sender->state = wComSegmentSender_State_Confirm;
    return;
  }
  ComMessage* chunk = _Create(sender, -1, now);
  if (!chunk) return;
  _FillHeader(sender, chunk, Buffer_GetReadAddress(source) + 1, 0);
  uint32_t max = wComTransport_GetMaxSize(_Transport(sender->device), chunk);
  uint32_t n = source->available;
  if (max >= 1 && n > max - 1) n = max - 1;
  // The chunk is read straight out of the carried body; its read position moves only when the
  // receiver has acknowledged the bytes.
  bool written = n > 0 && Buffer_ExpandTo(&chunk->body, n + 1) == 0 && Buffer_AddUInt8(&chunk->body, 1) == 0 &&
                 Buffer_AddBuffer(&chunk->body, Buffer_GetReadPtr(source), n) == 0;
  if (!written) {
    wComTransport_DestroyMessage(_Transport(sender->device), chunk);
    sender->holdUntil = now + wComSegment_RETRY_LONG_MS;
    return;
  }
  if (!_Queue(sender, chunk, wComSegmentSender_TransferCallback, now)) return;
  sender->state = wComSegmentSender_State_Transfering;
  _Raise(sender, ComMessage_Event_TRANSFERING, chunk, now);
}

static void _StepConfirm(wComSegmentSender* sender, uint64_t now) {
  ComMessage* confirm = _Create(sender, 1, now);
  if (!confirm) return;
  _FillHeader(sender, confirm, 1, sender->message->body.length);
  Buffer_AddUInt8(&confirm->body, 1);
  if (!_Queue(sender, confirm, wComSegmentSender_ConfirmCallback, now)) return;
  sender->state = wComSegmentSender_State_Confirming;
  _Raise(sender, ComMessage_Event_TRANSFERING, confirm, now);
}

// Hands the carried message back to its transport. A message whose transfer succeeded and that
// expects an answer or a confirmation waits for it from now on, unless it already arrived while
// the message was segmented; everything else, a failed transfer included (its outcome has been
// raised), is removed.
static void _HandBack(wComSegmentSender* sender, bool delivered, uint64_t now) {
  ComMessage* m = sender->message;
  if (!m) return;
  sender->message = nullptr;
  Buffer_ResetRead(&m->body);
  bool waits = m->type == ComMessage_Type_ServiceRequest || m->type == ComMessage_Type_Ack ||
               m->type == ComMessage_Type_Request;
  if (delivered && waits && !sender->answered) {
    m->state = ComMessage_State_WAITING;
    m->time = now;
    m->nextRetry = 0;
  } else {
    m->state = ComMessage_State_REMOVE;
  }
}

static bool _Active(uint32_t state) { return state <= wComSegmentSender_State_Confirming; }

uint64_t wComSegmentSender_NextDue(const wComSegmentSender* sender, uint64_t now) {
  if (!sender || sender->state == wComSegmentSender_State_Dispose) return UINT64_MAX;
  if (sender->deadline == 0 || now >= sender->deadline) return now;
  switch (sender->state) {
    case wComSegmentSender_State_Requesting:
    case wComSegmentSender_State_Transfering:
    case wComSegmentSender_State_Confirming:
      return sender->deadline;
    case wComSegmentSender_State_Remove:
      return sender->outstanding ? UINT64_MAX : now;
    default:
      break;
  }
  if (sender->holdUntil != 0 && now < sender->holdUntil)
    return sender->holdUntil < sender->deadline ? sender->holdUntil : sender->deadline;
  return now;
}

void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now) {
  if (!sender || sender->state == wComSegmentSender_State_Dispose) return;
  if (sender->deadline == 0) {
    sender->deadline = now + _Span(sender->message);
  } else if (now < sender->deadline) {
    if (sender->holdUntil != 0 && now < sender->holdUntil) return;
  } else if (_Active(sender->state)) {
    sender->state = wComSegmentSender_State_Timeout;
  }
  sender->holdUntil = 0;
  if (!sender->message && sender->state != wComSegmentSender_State_Remove) {
    sender->state = wComSegmentSender_State_Remove;
    return;
  }
  switch (sender->state) {
    case wComSegmentSender_State_Initiated:
      sender->deadline = now + _Span(sender->message);
      _Raise(sender, ComMessage_Event_SEGMENTED, nullptr, now);
      sender->state = wComSegmentSender_State_Request;
      break;
    case wComSegmentSender_State_Request: _StepRequest(sender, now); break;
    case wComSegmentSender_State_Transfer: _StepTransfer(sender, now); break;
    case wComSegmentSender_State_Confirm: _StepConfirm(sender, now); break;
    case wComSegmentSender_State_Done:
      _Raise(sender, ComMessage_Event_CONFIRMED, nullptr, now);
      sender->state = wComSegmentSender_State_Remove;
      sender->delivered = 1;
      break;
    case wComSegmentSender_State_Timeout:
      _Raise(sender, ComMessage_Event_TIMEOUT, nullptr, now);
      sender->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Error:
      _Raise(sender, ComMessage_Event_ERROR, nullptr, now);
      sender->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Remove:
      if (sender->outstanding) break;
      _HandBack(sender, sender->delivered, now);
      sender->state = wComSegmentSender_State_Dispose;
      break;
    default: break;
  }
}

// REMOVED of a segment message: one fewer outstanding. Other events reach the callback only while
// the sender waits for that kind of answer.
static bool _Waiting(wComSegmentSender* sender, ComMessage_Event event, wComSegmentSender_State waiting) {
  if (event == ComMessage_Event_REMOVED) {
    if (sender->outstanding) sender->outstanding--;
    return false;
  }
  return sender->state == waiting;
}

int wComSegmentSender_RequestCallback(void* user, ComMessage_Event event, ComMessage*, ComMessage* answer,
                                      uint64_t now) {
  auto* sender = (wComSegmentSender*)user;
  if (!sender || !_Waiting(sender, event, wComSegmentSender_State_Requesting)) return 0;
  if (event == ComMessage_Event_RESPONSE && answer) {
    uint8_t success = 0, deny = 0, reason = 0;
    if (Buffer_ReadUInt8(&answer->body, &success) != 0) {
      wrintf("wComSegment_RequestCallback: Buffer_Read success error!\r\n");
    } else if (success != 0) {
      wrintf("wComSegment_RequestCallback: success = %i\r\n", (int)success);
    } else if (Buffer_ReadUInt8(&answer->body, &deny) != 0) {
      wrintf("wComSegment_RequestCallback: Buffer_Read allow error!\r\n");
    } else if (deny > 1) {
      wrintf("wComSegment_RequestCallback: allow = %u\r\n", (unsigned)deny);
    } else if (deny == 0) {
      sender->deadline = now + _Span(sender->message);
      sender->state = wComSegmentSender_State_Transfer;
      return 1;
    } else if (Buffer_ReadUInt8(&answer->body, &reason) != 0) {
      wrintf("wComSegment_RequestCallback: Buffer_Read reason error!\r\n");
    } else if (reason >= wComSegmentSender_DeniedReason_COUNT) {
      wrintf("wComSegment_RequestCallback: reason = %u\r\n", (unsigned)reason);
    } else {
      _Raise(sender, ComMessage_Event_ERROR, nullptr, now);
    }
    // Every path but the go-ahead repeats the request a second later, until the deadline.
    sender->state = wComSegmentSender_State_Request;
    sender->holdUntil = now + wComSegment_RETRY_LONG_MS;
    return 0;
  }
  if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT) {
    wrintf(event == ComMessage_Event_ERROR ? "wComSegmentSender_RequestCallback: ComMessage_Event_ERROR\r\n"
                                           : "wComSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT\r\n");
    sender->state = wComSegmentSender_State_Request;
    sender->holdUntil = now + wComSegment_RETRY_LONG_MS;
  }
  return 0;
}

int wComSegmentSender_TransferCallback(void* user, ComMessage_Event event, ComMessage* chunk, ComMessage* answer,
                                       uint64_t now) {
  auto* sender = (wComSegmentSender*)user;
  if (!sender || !_Waiting(sender, event, wComSegmentSender_State_Transfering)) return 0;
  if (event == ComMessage_Event_RESPONSE && answer) {
    uint8_t success = 0;
    uint32_t bytesWritten = 0;
    // The chunk's own length bounds what the receiver may acknowledge.
    uint32_t sent = chunk && chunk->body.length > 0 ? chunk->body.length - 1 : 0;
    if (Buffer_ReadUInt8(&answer->body, &success) != 0) {
      wrintf("wComSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
    } else if (success != 0) {
      wrintf("wComSegmentSender_TransferCallback: success = %i\r\n", (int)success);
    } else if (Buffer_ReadUInt32(&answer->body, &bytesWritten) != 0) {
      wrintf("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
    } else if (bytesWritten == 0 || bytesWritten > sent) {
      wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", bytesWritten);
    } else if (!sender->message) {
      wrintf("wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
    } else if (Buffer_ForwardRead(&sender->message->body, bytesWritten) == 0) {
      sender->deadline = now + _Span(sender->message);
      sender->state = wComSegmentSender_State_Transfer;
      return 1;
    }
    sender->state = wComSegmentSender_State_Error;
    sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
    return 0;
  }
  if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT) {
    wrintf(event == ComMessage_Event_ERROR ? "wComSegmentSender_TransferCallback: ComMessage_Event_ERROR\r\n"
                                           : "wComSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT\r\n");
    // The read position has not moved: the same chunk goes again.
    sender->state = wComSegmentSender_State_Transfer;
    sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
  }
  return 0;
}

int wComSegmentSender_ConfirmCallback(void* user, ComMessage_Event event, ComMessage*, ComMessage* answer,
                                      uint64_t now) {
  auto* sender = (wComSegmentSender*)user;
  if (!sender || !_Waiting(sender, event, wComSegmentSender_State_Confirming)) return 0;
  if (event == ComMessage_Event_RESPONSE && answer) {
    uint8_t success = 0;
    if (Buffer_ReadUInt8(&answer->body, &success) != 0) {
      wrintf("wComSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
      sender->state = wComSegmentSender_State_Confirm;
      sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
      return 0;
    }
    if (success == 0) {
      sender->state = wComSegmentSender_State_Done;
      return 1;
    }
    wrintf("wComSegmentSender_ConfirmCallback: success = %i\r\n", (int)success);
    // The receiver lacks bytes (it may be a new one after the first timed out): the whole body
    // goes again after a new request, rather than confirming the same gap until the deadline.
    if (sender->message) Buffer_ResetRead(&sender->message->body);
    sender->state = wComSegmentSender_State_Request;
    sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
    return 1;
  }
  if (event == ComMessage_Event_ERROR || event == ComMessage_Event_TIMEOUT) {
    wrintf("wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT\r\n");
    sender->state = wComSegmentSender_State_Confirm;
    sender->holdUntil = now + wComSegment_RETRY_SHORT_MS;
  }
  return 0;
}

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* user) {
  if (sender && sender->message) ComMessage_RemoveCallback(sender->message, user);
}

void wComSegmentSender_Answered(wComSegmentSender* sender) {
  if (sender) sender->answered = 1;
}

void wComSegmentSender_Dispose(wComSegmentSender* sender) {
  if (!sender) return;
  if (sender->message) {
    // Given up before it finished: the transport reports ERROR to the message's sender.
    ComMessage* m = sender->message;
    sender->message = nullptr;
    Buffer_ResetRead(&m->body);
    m->state = ComMessage_State_ERROR;
  }
  if (sender->outstanding && _Transport(sender->device)) {
    wComTransport_RemoveCallbacks(_Transport(sender->device), sender);
    sender->outstanding = 0;
  }
  sender->state = wComSegmentSender_State_Dispose;
}

void wComSegmentSender_DisposePtr(wComSegmentSender** sender) { WAllocator_DisposePtr(sender, wComSegmentSender_Dispose); }

// ---- Receiver ----------------------------------------------------------------------------------

static bool _IsRequestStep(const ComMessage* m) { return m->segment.address == 0 && m->segment.size > 0; }

int wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, ComMessage* segment) {
  if (!receiver || !segment || !_IsRequestStep(segment)) return -1;
  memset((void*)receiver, 0, sizeof(*receiver));
  receiver->device = device;
  receiver->state = wComSegmentReceiver_State_Initiated;
  receiver->timeout = wComSegment_MIN_TIMEOUT_MS;
  return 0;
}

int wComSegmentReceiver_InitializePtr(wComDevice* device, ComMessage* segment, wComSegmentReceiver** out) {
  return WAllocator_InitializePtr(out, [&](wComSegmentReceiver* r) {
    return wComSegmentReceiver_Initialize(r, device, segment);
  });
}

// What a request step announces: its first byte, the carried type, id and time-out. 0, or the
// request result code for a body that cannot be read.
struct _Announce {
  uint8_t type = 0;
  ComValue id{};
  uint32_t timeout = 0;
};
static int _ReadAnnounce(ComMessage* segment, _Announce* out) {
  Buffer* body = &segment->body;
  uint32_t mark = Buffer_GetReadAddress(body);
  uint8_t first = 0;
  int rc = wComSegment_RESULT_OK;
  ComValue_Clear(&out->id);
  if (Buffer_ReadUInt8(body, &first) != 0) {
    rc = wComSegment_REQUEST_EMPTY;
  } else if (first != 1) {
    rc = wComSegment_REQUEST_VERSION;
  } else {
    Buffer_ReadUInt8(body, &out->type);  // a missing type byte counts as 0
    if (out->type > ComMessage_Type_ConfirmSegmentResponse || out->type == ComMessage_Type_SegmentRequest ||
        out->type == ComMessage_Type_SegmentResponse || out->type == ComMessage_Type_ConfirmSegmentResponse) {
      // A reassembled segment step would be routed back into the segment exchange.
      rc = wComSegment_REQUEST_TYPE;
    } else if (Buffer_ReadComValue(body, &out->id) != 0 || Buffer_ReadUInt32(body, &out->timeout) != 0) {
      rc = wComSegment_REQUEST_EMPTY;
    }
  }
  Buffer_SetReadAddress(body, mark);
  return rc;
}

// Bytes of the bodies being reassembled, over every device: a receiver reserves its body's size
// when it accepts a request and gives it back once the body is delivered or dropped.
static uint64_t s_openBytes = 0;

uint64_t wComSegmentReceiver_OpenBytes(void) { return s_openBytes; }

static bool _Reserve(wComSegmentReceiver* r, uint32_t size) {
  if (s_openBytes + size > wComSegment_MAX_OPEN_BYTES) return false;
  s_openBytes += size;
  r->reserved = size;
  return true;
}

static void _Release(wComSegmentReceiver* r) {
  s_openBytes -= r->reserved <= s_openBytes ? r->reserved : s_openBytes;
  r->reserved = 0;
}

static bool _SameRequest(const wComSegmentReceiver* receiver, ComMessage* segment) {
  const ComMessage* m = receiver->message;
  if (!m || segment->segment.size != m->segment.size) return false;
  _Announce announce;
  if (_ReadAnnounce(segment, &announce) != wComSegment_RESULT_OK) return false;
  return announce.type == m->type && _Equal(&announce.id, &m->id);
}

bool wComSegmentReceiver_Matches(const wComSegmentReceiver* receiver, const ComMessage* segment) {
  if (!receiver || !receiver->message || !segment) return false;
  if (receiver->state == wComSegmentReceiver_State_Remove || receiver->state == wComSegmentReceiver_State_Dispose)
    return false;
  return _Equal(&receiver->message->segment.id, &segment->segment.id) && _Equal(&receiver->message->src, &segment->src);
}

bool wComSegmentReceiver_IsSuperseded(const wComSegmentReceiver* receiver, const ComMessage* segment) {
  if (!receiver || !segment || receiver->state != wComSegmentReceiver_State_Done || !_IsRequestStep(segment))
    return false;
  return !_SameRequest(receiver, (ComMessage*)segment);
}

// The request of ours that a segmented Response answers, looked up afresh each time.
static ComMessage* _PendingRequest(wComSegmentReceiver* receiver) {
  ComMessage* m = receiver->message;
  if (!m || m->type != ComMessage_Type_Response) return nullptr;
  ComMessage* request = nullptr;
  if (wComTransport_GetRequestMessage(_Transport(receiver->device), m, &request) != 0) return nullptr;
  if (request->state == ComMessage_State_REMOVE) return nullptr;
  return request;
}

// Keeps the pending request alive while its answer streams in, and stops its retransmissions.
static void _FeedRequest(wComSegmentReceiver* receiver, uint64_t now) {
  ComMessage* request = _PendingRequest(receiver);
  if (!request) return;
  ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, receiver->message, now);
  request->time = now;
  request->nextRetry = 0;
  if (request->state == ComMessage_State_ENQUEUED) request->state = ComMessage_State_WAITING;
}

// Creates and queues the answer of one step. -2 not created, -3 not queued, 1 sent.
static int _Answer(wComDevice* device, ComMessage* segment, const uint8_t* bytes, uint32_t length,
                   const char* createText, const char* queueText) {
  ComMessage* answer = nullptr;
  if (wComDevice_CreateResponseMessage(device, (int32_t)length, segment, &answer) != 0) {
    wrintf("%s", createText);
    return -2;
  }
  Buffer_AddBuffer(&answer->body, bytes, length);
  if (wComDevice_SendMessage(device, answer, wComDevice_SERVICE_TIMEOUT_MS, 1) != 0) {
    wrintf("%s", queueText);
    wComDevice_DestroyMessage(device, answer);
    return -3;
  }
  return 1;
}

static int _AnswerRequest(wComDevice* device, ComMessage* segment, int result, int reason) {
  uint8_t bytes[3] = {(uint8_t)result, 0, 0};
  uint32_t length = result == wComSegment_RESULT_OK ? 2 : 1;
  if (reason >= 0) {
    bytes[1] = 1;
    bytes[2] = (uint8_t)reason;
    length = 3;
  }
  return _Answer(device, segment, bytes, length,
                 "Failed to initialize wComSegment. Failed to create response message!\r\n",
                 "Failed to initialize wComSegment. Failed to add response message to queue!\r\n");
}

int wComSegmentReceiver_Refuse(wComDevice* device, ComMessage* segment, wComSegmentSender_DeniedReason reason) {
  if (!device || !segment) return -2;
  return _AnswerRequest(device, segment, wComSegment_RESULT_OK, reason);
}

static uint32_t _Clamp(uint32_t timeout) {
  if (timeout < wComSegment_MIN_TIMEOUT_MS) return wComSegment_MIN_TIMEOUT_MS;
  return timeout > wComSegment_MAX_TIMEOUT_MS ? wComSegment_MAX_TIMEOUT_MS : timeout;
}

static int _RequestStep(wComSegmentReceiver* r, ComMessage* segment, uint64_t now) {
  int reason = -1;
  int result = wComSegment_RESULT_OK;
  if (r->message) {
    // The first answer was lost: the same request is answered the same way.
    result = _SameRequest(r, segment) ? wComSegment_RESULT_OK : wComSegment_REQUEST_BUSY;
  } else {
    _Announce announce;
    result = _ReadAnnounce(segment, &announce);
    if (result == wComSegment_RESULT_OK &&
        (segment->segment.size > wComSegment_MAX_SIZE || !_Reserve(r, segment->segment.size))) {
      wrintf_Limited("wComSegment too large", "wComSegmentReceiver: transfer of %u bytes refused as too large\r\n",
                     (unsigned)segment->segment.size);
      reason = wComSegmentSender_DeniedReason_TooLarge;
    } else if (result == wComSegment_RESULT_OK) {
      ComMessage* m = nullptr;
      if (ComMessage_InitializePtr((ComMessage_Type)announce.type, (int32_t)segment->segment.size, &m) != 0) {
        result = wComSegment_REQUEST_NO_MEMORY;
      } else {
        memset(m->body.data, 0, m->body.size);
        ComMessage_Set(m, segment);
        m->type = (ComMessage_Type)announce.type;
        m->id = announce.id;
        r->timeout = _Clamp(announce.timeout);
        m->timeout = r->timeout;
        r->message = m;
        r->written = 0;
        r->started = now;
        r->state = wComSegmentReceiver_State_Requested;
        if (m->type == ComMessage_Type_Response && !_PendingRequest(r)) {
          result = wComSegment_REQUEST_NO_REQUEST;
          ComMessage_DisposePtr(&r->message);
        } else {
          _FeedRequest(r, now);
        }
      }
    }
    // A refused request leaves a receiver without a message, which the device frees.
    if (!r->message) {
      _Release(r);
      r->state = wComSegmentReceiver_State_Error;
    }
  }
  int rc = _AnswerRequest(r->device, segment, result, reason);
  if (rc != 1) return rc;
  if (r->message) r->deadline = now + r->timeout;
  return 1;
}

static int _TransferStep(wComSegmentReceiver* r, ComMessage* segment, uint64_t now) {
  if (r->state != wComSegmentReceiver_State_Requested && r->state != wComSegmentReceiver_State_Receiving) {
    wrintf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
           _ReceiverStateName(r->state));
    return 1;
  }
  r->state = wComSegmentReceiver_State_Receiving;
  Buffer* in = &segment->body;
  uint32_t mark = Buffer_GetReadAddress(in);
  uint8_t first = 0;
  int result = wComSegment_RESULT_OK;
  uint32_t n = 0;
  if (Buffer_ReadUInt8(in, &first) != 0) {
    result = wComSegment_TRANSFER_EMPTY;
  } else if (first != 1) {
    result = wComSegment_TRANSFER_VERSION;
  } else {
    n = in->available;
    uint64_t offset = (uint64_t)segment->segment.address - 1;
    uint64_t total = r->message->segment.size;
    // Within T, and no gap before it: the receiver can then tell when every byte was written.
    int written = -1;
    if (n >= 1 && offset + n <= total && offset <= r->written) {
      written = Buffer_WriteBuffer(&r->message->body, (uint32_t)offset, Buffer_GetReadPtr(in), n);
    }
    if (written < 1) {
      wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", written);
      result = wComSegment_TRANSFER_STORE;
    } else if (offset + n > r->written) {
      r->written = (uint32_t)(offset + n);
    }
  }
  Buffer_SetReadAddress(in, mark);
  uint8_t bytes[5] = {(uint8_t)result, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  int rc = _Answer(r->device, segment, bytes, result == wComSegment_RESULT_OK ? 5 : 1,
                   "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!\r\n",
                   "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!\r\n");
  if (rc != 1) return rc;
  r->deadline = now + r->timeout;
  _FeedRequest(r, now);
  return 1;
}

static int _ConfirmStep(wComSegmentReceiver* r, ComMessage* segment, uint64_t now) {
  bool repeat = r->state == wComSegmentReceiver_State_Done;
  if (!repeat && r->state != wComSegmentReceiver_State_Requested && r->state != wComSegmentReceiver_State_Receiving)
    return 1;
  uint8_t first = 0;
  uint32_t mark = Buffer_GetReadAddress(&segment->body);
  int result = wComSegment_RESULT_OK;
  if (Buffer_ReadUInt8(&segment->body, &first) != 0) {
    result = wComSegment_CONFIRM_EMPTY;
  } else if (first != 1) {
    result = wComSegment_CONFIRM_VERSION;
  } else if (!repeat && (r->written != r->message->segment.size || segment->segment.size != r->written)) {
    result = wComSegment_CONFIRM_INCOMPLETE;
  }
  Buffer_SetReadAddress(&segment->body, mark);
  if (result == wComSegment_RESULT_OK && !repeat) {
    ComMessage* m = r->message;
    Buffer_Reset(&m->body);
    Buffer_ForwardWrite(&m->body, m->segment.size);
    m->state = ComMessage_State_RECEIVED;
    wComTransport_MessageReceived(_Transport(r->device), m, now);
    // Delivered: only the header is kept, to recognise repeats.
    Buffer_Free(&m->body);
    _Release(r);
    r->state = wComSegmentReceiver_State_Done;
    r->deadline = now + r->timeout;
  }
  uint8_t byte = (uint8_t)result;
  return _Answer(r->device, segment, &byte, 1, "Failed to initialize wComSegment. Failed to create confirm message!\r\n",
                 "Failed to initialize wComSegment. Failed to add confirm message to queue!\r\n");
}

int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* r, ComMessage* segment, uint64_t now) {
  if (!r || !segment) return 1;
  uint32_t address = segment->segment.address, size = segment->segment.size;
  if (address == 0 && size == 0) return 1;
  if (address == 0) return _RequestStep(r, segment, now);
  if (!r->message) {
    r->state = wComSegmentReceiver_State_Error;
    return 1;
  }
  return size == 0 ? _TransferStep(r, segment, now) : _ConfirmStep(r, segment, now);
}

static bool _Open(const wComSegmentReceiver* r) {
  return r->message &&
         (r->state == wComSegmentReceiver_State_Requested || r->state == wComSegmentReceiver_State_Receiving);
}

uint64_t wComSegmentReceiver_Lag(const wComSegmentReceiver* r, uint64_t now, uint64_t grace) {
  if (!r || !_Open(r) || now < r->started || now - r->started <= grace) return 0;
  uint64_t due = (now - r->started - grace) * wComSegment_MIN_RATE_BYTES_PER_S / 1000;
  uint64_t total = r->message->segment.size;
  if (due > total) due = total;
  return due > r->written ? due - r->written : 0;
}

// The first time at which an open transfer that writes nothing more lags behind the rate: the
// smallest x past the grace with x * rate / 1000 > written.
static uint64_t _LagsAt(const wComSegmentReceiver* r) {
  uint64_t x = ((uint64_t)r->written + 1) * 1000;
  x = (x + wComSegment_MIN_RATE_BYTES_PER_S - 1) / wComSegment_MIN_RATE_BYTES_PER_S;
  return r->started + wComSegment_PROGRESS_GRACE_MS + x;
}

void wComSegmentReceiver_End(wComSegmentReceiver* r) {
  if (!r || !_Open(r)) return;
  _Release(r);
  r->state = wComSegmentReceiver_State_Timeout;
}

uint64_t wComSegmentReceiver_NextDue(const wComSegmentReceiver* r, uint64_t now) {
  if (!r || r->state == wComSegmentReceiver_State_Dispose) return UINT64_MAX;
  switch (r->state) {
    case wComSegmentReceiver_State_Timeout:
    case wComSegmentReceiver_State_Error:
    case wComSegmentReceiver_State_Remove:
      return now;
    default:
      break;
  }
  uint64_t due = r->deadline;
  if (_Open(r) && r->written < r->message->segment.size) {
    uint64_t lags = _LagsAt(r);
    if (due == 0 || lags < due) due = lags;
  }
  return due > now ? due : now;
}

void wComSegmentReceiver_Work(wComSegmentReceiver* r, uint64_t now) {
  if (!r || r->state == wComSegmentReceiver_State_Dispose) return;
  if (r->deadline == 0) r->deadline = now + r->timeout;
  if (wComSegmentReceiver_Lag(r, now, wComSegment_PROGRESS_GRACE_MS) > 0) {
    // Steps of a few bytes renew the deadline, yet would hold the reserved body for hours.
    wrintf_Limited("wComSegment too slow",
                   "wComSegmentReceiver: transfer of %u bytes ended: %u written in %" PRIu64 " ms\r\n",
                   (unsigned)r->message->segment.size, (unsigned)r->written, now - r->started);
    wComSegmentReceiver_End(r);
  } else if (now >= r->deadline) {
    // A finished transfer was kept this long only to recognise repeats.
    if (r->state == wComSegmentReceiver_State_Done) {
      r->state = wComSegmentReceiver_State_Remove;
    } else if (r->state != wComSegmentReceiver_State_Remove) {
      r->state = wComSegmentReceiver_State_Timeout;
    }
  }
  switch (r->state) {
    case wComSegmentReceiver_State_Timeout:
    case wComSegmentReceiver_State_Error: r->state = wComSegmentReceiver_State_Remove; break;
    case wComSegmentReceiver_State_Remove: r->state = wComSegmentReceiver_State_Dispose; break;
    default: break;
  }
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* r, void* user) {
  if (!r) return;
  ComMessage* request = _PendingRequest(r);
  if (request) ComMessage_RemoveCallback(request, user);
}

void wComSegmentReceiver_Dispose(wComSegmentReceiver* r) {
  if (!r) return;
  _Release(r);
  ComMessage_DisposePtr(&r->message);
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** r) { WAllocator_DisposePtr(r, wComSegmentReceiver_Dispose); }
