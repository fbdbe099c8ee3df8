// Byte-stream link: connection state machine, frame reception and transmission.
#include "com/DataLink.h"

#include <cstdio>
#include <cstring>

#include "Libs/Random.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

// Empties a frame area and points its message's body at the frame bytes again. The transmit
// frame's body wraps only 5 + 500 bytes so that the layers above cannot overfill it; the body
// check is appended by the link itself.
static void _DataLink_ResetFrame(DataLink_Frame* frame, uint32_t wrapped) {
  frame->type = 0;
  frame->length = 0;
  memset(frame->bytes, 0, sizeof(frame->bytes));
  ComMessage_Clear(&frame->message);
  frame->message.proto = ComMessage_ProtoType_WCOM;
  Buffer_Set(&frame->message.body, frame->bytes, wrapped);
}

static void _DataLink_ResetTx(DataLink* link) {
  _DataLink_ResetFrame(&link->tx, LinkFrame_HEADER_SIZE + LinkFrame_MAX_BODY);
}

static void _DataLink_ResetRx(DataLink* link) {
  _DataLink_ResetFrame(&link->rx, LinkFrame_MAX_SIZE);
  LinkFrame_Parser_Setup(&link->parser, link->rx.bytes, LinkFrame_MAX_BODY);
}

int DataLink_Initialize(DataLink* link) {
  if (!link) return -1;
  memset((void*)link, 0, sizeof(*link));
  _DataLink_ResetRx(link);
  _DataLink_ResetTx(link);
  return 0;
}

int DataLink_InitializePtr(DataLink** out) { return WAllocator_InitializePtr(out, DataLink_Initialize); }

int DataLink_Setup(DataLink* link, const ComCarrier* carrier) {
  if (!link) return -1;
  if (!carrier) return 0;
  link->carrier = *carrier;
  if (!link->carrier.Connect) link->state = DataLink_State_Connected;
  return 0;
}

uint32_t DataLink_GetMaxSize(void*, ComMessage*) { return LinkFrame_MAX_BODY; }

void DataLink_SetBackoff(DataLink* link, uint32_t firstMs, uint32_t maxMs) {
  if (!link) return;
  link->backoffFirstMs = firstMs;
  link->backoffMaxMs = maxMs < firstMs ? firstMs : maxMs;
  link->backoffMs = 0;
}

void DataLink_SetPeer(DataLink* link, const char* peer) {
  if (link) snprintf(link->peer, sizeof(link->peer), "%s", peer ? peer : "");
}

// Why the link goes down: kept for the line that the reconnect writes. A carrier that can say
// more (the socket's error, the name lookup, the TLS failure) says it.
static void _DataLink_Down(DataLink* link, const char* what) {
  const char* detail = link->carrier.Cause ? link->carrier.Cause(link->carrier.context) : nullptr;
  if (detail && *detail) snprintf(link->cause, sizeof(link->cause), "%s (%s)", what, detail);
  else snprintf(link->cause, sizeof(link->cause), "%s", what);
}

// The wait before the next connect: the fixed one, or the back-off's next wait drawn within the
// jitter and the back-off doubled for the one after.
static uint32_t _DataLink_NextWait(DataLink* link) {
  if (link->backoffFirstMs == 0) return DataLink_RECONNECT_MS;
  if (link->backoffMs == 0) link->backoffMs = link->backoffFirstMs;
  uint64_t base = link->backoffMs;
  uint64_t spread = base * DataLink_BACKOFF_JITTER_PERCENT / 100u;
  uint64_t wait = base - spread + (spread * 2u * getRandomUInt16(0, 10001)) / 10000u;
  uint64_t next = base * 2u;
  link->backoffMs = (uint32_t)(next > link->backoffMaxMs ? link->backoffMaxMs : next);
  return (uint32_t)wait;
}

// The line of a failed link to a named peer, once per change of its cause.
static void _DataLink_LogDown(DataLink* link, uint32_t waitMs) {
  if (!link->peer[0] || !link->cause[0] || strcmp(link->cause, link->loggedCause) == 0) return;
  char growing[64] = "";
  if (link->backoffFirstMs != 0)
    snprintf(growing, sizeof(growing), ", the waits growing to %u s while it stays down",
             (unsigned)(link->backoffMaxMs / 1000u));
  wrintf("DataLink: the link to %s is down: %s; trying again in %u.%u s%s\r\n", link->peer, link->cause,
         (unsigned)(waitMs / 1000u), (unsigned)(waitMs % 1000u / 100u), growing);
  snprintf(link->loggedCause, sizeof(link->loggedCause), "%s", link->cause);
}

void DataLink_Dispose(DataLink* link) {
  if (!link) return;
  if (link->carrier.Disconnect) link->carrier.Disconnect(link->carrier.context);
  link->state = DataLink_State_Idle;
  link->waitUntil = 0;
  link->watchdog = 0;
  _DataLink_ResetRx(link);
  _DataLink_ResetTx(link);
  link->carrier = ComCarrier{};
}

void DataLink_DisposePtr(DataLink** link) { WAllocator_DisposePtr(link, DataLink_Dispose); }

// ---- Receiving -------------------------------------------------------------------------------

// A complete, valid frame of any type proves the peer alive; only a data frame with a body goes up.
static void _DataLink_HandleFrame(DataLink* link, uint64_t now) {
  link->watchdog = now + DataLink_WATCHDOG_MS;
  if (!link->stands) {
    // The peer answers: the next failure waits the first wait again, and is news.
    link->stands = 1;
    link->backoffMs = 0;
    if (link->peer[0] && link->loggedCause[0]) wrintf("DataLink: the link to %s stands again\r\n", link->peer);
    link->loggedCause[0] = '\0';
    link->cause[0] = '\0';
  }
  const LinkFrame_Parser& p = link->parser;
  if (p.type != LinkFrame_TYPE_DATA || p.length == 0) return;
  DataLink_Frame* rx = &link->rx;
  rx->type = p.type;
  rx->length = p.length;
  ComMessage* message = &rx->message;
  ComMessage_Clear(message);
  message->proto = ComMessage_ProtoType_WCOM;
  message->state = ComMessage_State_RECEIVED;
  Buffer_Set(&message->body, rx->bytes, LinkFrame_MAX_SIZE);
  Buffer_ForwardWrite(&message->body, LinkFrame_HEADER_SIZE + p.length);
  Buffer_SetReadAddress(&message->body, LinkFrame_HEADER_SIZE);
  ComMessage_FuncOut_Received(&link->funcOut, message, now);
}

static void _DataLink_Parse(DataLink* link, int count, uint64_t now) {
  LinkFrame_Parser* p = &link->parser;
  for (int i = 0; i < count; i++) {
    switch (LinkFrame_Parser_Push(p, link->readArea[i])) {
      case LinkFrame_Event_Frame:
        _DataLink_HandleFrame(link, now);
        break;
      case LinkFrame_Event_HeaderCRCFailed:
        wrintf_Limited("DataLink CRC", "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X\r\n", p->crcIn,
                       p->crcCalc);
        break;
      case LinkFrame_Event_TooLong:
        wrintf("Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u\r\n", (int)LinkFrame_MAX_BODY,
               (unsigned)p->length);
        break;
      case LinkFrame_Event_BodyCRCFailed:
        wrintf_Limited("DataLink CRC", "DataLink Body CRC Failed\r\n");
        break;
      default:
        break;
    }
  }
}

// A read that fills the area says more may be waiting: read again, within the step's budget, so
// that a burst of frames is taken up in one step instead of one frame per turn of the loop.
static void _DataLink_Read(DataLink* link, uint64_t now) {
  link->readMore = 0;
  if (!link->carrier.Read) return;
  for (uint32_t reads = 0; reads < DataLink_READS_PER_STEP; reads++) {
    int count = link->carrier.Read(link->carrier.context, link->readArea, sizeof(link->readArea));
    if (count <= 0) return;
    if ((uint32_t)count > sizeof(link->readArea)) count = (int)sizeof(link->readArea);
    _DataLink_Parse(link, count, now);
    // A frame handed up may have taken the link down (its owner disposed the carrier).
    if (!link->carrier.Read || link->state != DataLink_State_Connected) return;
    if ((uint32_t)count < sizeof(link->readArea)) return;
  }
  link->readMore = 1;
}

// ---- Sending ---------------------------------------------------------------------------------

// Marks the first `size` frame bytes as the frame to write: the unread part of the body.
static void _DataLink_Queue(DataLink* link, uint8_t type, uint16_t length, uint32_t size, uint64_t now) {
  DataLink_Frame* tx = &link->tx;
  tx->type = type;
  tx->length = length;
  Buffer_Set(&tx->message.body, tx->bytes, LinkFrame_MAX_SIZE);
  Buffer_ForwardWrite(&tx->message.body, size);
  link->keepAliveDue = now + DataLink_KEEPALIVE_MS;
}

static void _DataLink_Write(DataLink* link, uint64_t now) {
  DataLink_Frame* tx = &link->tx;
  Buffer* body = &tx->message.body;

  // A frame is written over several steps, at most 200 bytes each.
  if (body->available > 0) {
    if (!link->carrier.Write) {
      _DataLink_ResetTx(link);
      return;
    }
    uint32_t offer = body->available < DataLink_WRITE_CHUNK ? body->available : DataLink_WRITE_CHUNK;
    int written = link->carrier.Write(link->carrier.context, body->readPtr, offer);
    if (written >= 1) {
      Buffer_ForwardRead(body, (uint32_t)written < offer ? (uint32_t)written : offer);
      link->txStalledSince = 0;
    } else if (link->txStalledSince == 0) {
      link->txStalledSince = now;
    }
    return;
  }

  _DataLink_ResetTx(link);
  Buffer_ForwardWrite(body, LinkFrame_HEADER_SIZE);
  if (ComMessage_FuncOut_Next(&link->funcOut, &tx->message, now) == 1 && body->data == tx->bytes &&
      body->length >= LinkFrame_HEADER_SIZE) {
    auto length = (uint16_t)(body->length - LinkFrame_HEADER_SIZE);
    uint32_t size = LinkFrame_Seal(tx->bytes, LinkFrame_TYPE_DATA, length);
    _DataLink_Queue(link, LinkFrame_TYPE_DATA, length, size, now);
    return;
  }

  if (!link->funcOut.next && !link->missingNextLogged) {
    wrintf("DataLink: No funcOut.next defined.\r\n");
    link->missingNextLogged = 1;
  }
  _DataLink_ResetTx(link);
  if (now < link->keepAliveDue) return;
  uint32_t size = LinkFrame_Seal(tx->bytes, LinkFrame_TYPE_KEEPALIVE, 0);
  _DataLink_Queue(link, LinkFrame_TYPE_KEEPALIVE, 0, size, now);
}

// ---- State machine ---------------------------------------------------------------------------

static uint32_t _DataLink_Connect(DataLink* link, uint64_t now) {
  if (!link->carrier.Connect) return DataLink_State_Connected;
  switch (link->carrier.Connect(link->carrier.context)) {
    case ComCarrier_State_Connected:
      link->watchdog = now + DataLink_WATCHDOG_MS;
      link->stands = 0;
      LinkFrame_Parser_Reset(&link->parser);
      return DataLink_State_Connected;
    case ComCarrier_State_Failed:
      _DataLink_Down(link, "the connection could not be made");
      return DataLink_State_Disconnect;
    case ComCarrier_State_Pending:
      link->waitUntil = now + DataLink_RETRY_MS;
      return DataLink_State_Connecting;
    default:
      _DataLink_Down(link, "the connection could not be made");
      return DataLink_State_Error;
  }
}

static uint32_t _DataLink_Connected(DataLink* link, uint64_t now) {
  if (link->watchdog == 0) link->watchdog = now + DataLink_WATCHDOG_MS;
  if (now >= link->watchdog) {
    snprintf(link->cause, sizeof(link->cause), "no valid frame arrived for %u ms", (unsigned)DataLink_WATCHDOG_MS);
    return DataLink_State_Timeout;
  }
  // A peer that stops taking bytes is as dead as one that stops sending them.
  if (link->txStalledSince != 0 && now - link->txStalledSince >= DataLink_WATCHDOG_MS) {
    snprintf(link->cause, sizeof(link->cause), "nothing could be written for %u ms", (unsigned)DataLink_WATCHDOG_MS);
    if (!link->peer[0]) wrintf("DataLink: %s\r\n", link->cause);
    return DataLink_State_Timeout;
  }
  _DataLink_Read(link, now);
  _DataLink_Write(link, now);
  // A carrier that knows its connection is gone says so: reconnect on the link's schedule.
  if (link->carrier.Dead && link->carrier.Dead(link->carrier.context)) {
    _DataLink_Down(link, link->stands ? "the connection was closed or failed" : "the connection failed");
    if (!link->peer[0]) wrintf("DataLink: the connection was closed or failed\r\n");
    return DataLink_State_Disconnect;
  }
  return DataLink_State_Connected;
}

// Nothing of the old connection may reach the next one: no half-sent frame, no half-parsed
// frame, no watchdog deadline.
static uint32_t _DataLink_Disconnect(DataLink* link) {
  _DataLink_ResetTx(link);
  link->txStalledSince = 0;
  LinkFrame_Parser_Reset(&link->parser);
  link->watchdog = 0;
  if (link->carrier.Disconnect) link->carrier.Disconnect(link->carrier.context);
  return DataLink_State_Disconnected;
}

void DataLink_Work(DataLink* link, uint64_t now) {
  if (!link) return;
  if (link->waitUntil != 0 && now < link->waitUntil) return;
  link->waitUntil = 0;

  uint32_t next;
  switch (link->state) {
    case DataLink_State_Idle:
      next = link->carrier.Connect ? DataLink_State_Connecting : DataLink_State_Connected;
      break;
    case DataLink_State_Connecting:
      next = _DataLink_Connect(link, now);
      break;
    case DataLink_State_Connected:
      next = _DataLink_Connected(link, now);
      break;
    case DataLink_State_NothingToDo:
      next = DataLink_State_Connected;
      break;
    case DataLink_State_Disconnect:
      next = _DataLink_Disconnect(link);
      break;
    case DataLink_State_Disconnected:
      link->lastWaitMs = _DataLink_NextWait(link);
      _DataLink_LogDown(link, link->lastWaitMs);
      link->waitUntil = now + link->lastWaitMs;
      next = DataLink_State_Idle;
      break;
    case DataLink_State_Timeout:
    case DataLink_State_Error:
      link->waitUntil = now + DataLink_RETRY_MS;
      next = DataLink_State_Disconnect;
      break;
    default:
      next = DataLink_State_Error;
      break;
  }
  link->previousState = link->state;
  link->state = next;
  if (next != link->previousState) link->missingNextLogged = 0;
  if (link->carrier.Poll) link->carrier.Poll(link->carrier.context, now);
}

uint64_t DataLink_NextDue(const DataLink* link, uint64_t now) {
  if (!link) return UINT64_MAX;
  if (link->waitUntil != 0 && now < link->waitUntil) return link->waitUntil;
  if (link->state != DataLink_State_Connected) return now;  // every other state moves on in one step
  if (link->readMore || link->watchdog == 0) return now;
  uint64_t due = link->watchdog;
  if (link->tx.message.body.available > 0) {
    // A carrier that takes nothing now is tried again when its descriptor has room, and every
    // 100 ms in case it has none; the stall limit still holds.
    if (link->txStalledSince == 0) return now;
    uint64_t retry = now + DataLink_RETRY_MS;
    uint64_t limit = link->txStalledSince + DataLink_WATCHDOG_MS;
    if (limit < due) due = limit;
    return retry < due ? retry : due;
  }
  return link->keepAliveDue < due ? link->keepAliveDue : due;
}

const char* DataLink_StateToString(uint32_t state) {
  static constexpr const char* kNames[] = {"Idle",       "Connecting",   "Connected", "NothingToDo",
                                           "Disconnect", "Disconnected", "Timeout",   "Error"};
  return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "Unknown";
}

const char* DataLink_ReadStateToString(uint32_t readState) { return LinkFrame_ReadStateToString(readState); }
