// The bus link's steps: connection, reading and parsing, flow control, heartbeat and writing.
//
// Every way the carrier goes away (a receive time-out, a failed Connect, both directions
// disabled) also forgets the half-written transmit frame and the half-parsed receive frame, so
// that a reconnected peer never gets the tail of a frame or feeds the head of one.
#include "com/wComLink.h"

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Hex.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

static void _ResetCounters(wComLink_Buffer* b) {
  memset(b->counters, 0, sizeof(b->counters));
  memset(b->lastCounters, 0, sizeof(b->lastCounters));
}

int wComLink_Initialize(wComLink* link, void* context, ComCarrier_ConnectFunc connect, ComCarrier_ReadFunc read,
                        ComCarrier_WriteFunc write, ComCarrier_DisconnectFunc disconnect) {
  if (!link) return -1;
  memset((void*)link, 0, sizeof(*link));
  uint64_t now = SystemMonotonicMS(nullptr);
  link->context = context;
  link->Connect = connect;
  link->Read = read;
  link->Write = write;
  link->Disconnect = disconnect;
  link->maxSize = LinkFrame_MAX_BODY;
  for (wComLink_Buffer* b : {&link->rx, &link->tx}) {
    wComLink_ResetBuffer(b);
    _ResetCounters(b);
    b->enabled = 1;
  }
  LinkFrame_Parser_Setup(&link->parser, link->rx.frame, (uint16_t)link->maxSize);
  link->connected = connect ? 0 : 1;
  link->receiveTimeout = link->connected ? now + wComLink_RECEIVE_TIMEOUT_MS : 0;
  link->heartbeatDue = now;
  link->statisticsDue = 1;
  return 0;
}

int wComLink_InitializePtr(void* context, ComCarrier_ConnectFunc connect, ComCarrier_ReadFunc read,
                           ComCarrier_WriteFunc write, ComCarrier_DisconnectFunc disconnect, wComLink** out) {
  return WAllocator_InitializePtr(out, [&](wComLink* link) {
    return wComLink_Initialize(link, context, connect, read, write, disconnect);
  });
}

uint32_t wComLink_GetMaxSize(void* context, ComMessage* message) {
  auto* link = (wComLink*)context;
  if (!link) return LinkFrame_MAX_BODY;
  if (link->funcIn.getMaxSize) return link->funcIn.getMaxSize(link->funcIn.context, message);
  return link->maxSize;
}

void wComLink_ResetBuffer(wComLink_Buffer* b) {
  if (!b) return;
  b->pending = 0;
  b->type = 0;
  b->position = b->frame;
  b->length = 0;
}

void wComLink_PrepareBuffer(wComLink_Buffer* b, uint8_t type) {
  if (!b) return;
  uint16_t body = b->length > LinkFrame_MAX_BODY ? (uint16_t)LinkFrame_MAX_BODY : b->length;
  b->type = type;
  b->length = (uint16_t)LinkFrame_Seal(b->frame, type, body);
  b->position = b->frame;
  b->pending = 1;
}

// ---- Connection ------------------------------------------------------------------------------

static void _Tell(wComLink* link, int state, uint64_t now) {
  if (link->stateCallback) link->stateCallback(link->stateUser, state, now);
}

static void _ForgetFrames(wComLink* link) {
  wComLink_ResetBuffer(&link->tx);
  wComLink_ResetBuffer(&link->rx);
  LinkFrame_Parser_Reset(&link->parser);
  link->readState = wComLink_ReadState_Idle;
}

static void _Drop(wComLink* link, uint64_t now) {
  if (link->Disconnect) link->Disconnect(link->context);
  link->connected = 0;
  _ForgetFrames(link);
  link->receiveTimeout = now + wComLink_RECEIVE_TIMEOUT_MS;
  _Tell(link, wComLink_STATE_DISCONNECTED, now);
}

static void _Up(wComLink* link, uint64_t now) {
  link->receiveTimeout = now + wComLink_RECEIVE_TIMEOUT_MS;
  link->connected = 1;
  _Tell(link, wComLink_STATE_CONNECTED, now);
}

static void _ReceiveTimeout(wComLink* link, uint64_t now) {
  link->rtsSent = 0;
  link->dtrReceived = 0;
  link->rtsReceived = 0;
  if (link->connected) {
    if (link->debug) wrintf("WCTO!\r\n");
    _Drop(link, now);
    return;
  }
  if (!link->Connect) {
    _Up(link, now);
    return;
  }
  int rc = link->Connect(link->context);
  if (rc == ComCarrier_State_Connected) {
    if (link->debug) wrintf("ComCarrier_State_Connected\r\n");
    _ForgetFrames(link);
    _Up(link, now);
  } else if (rc != ComCarrier_State_Pending) {
    if (link->debug) wrintf("_wComLink->m_Connect: %i\r\n", rc);
    _Drop(link, now);
  }
}

// ---- Reading ---------------------------------------------------------------------------------

static void _HandleFrame(wComLink* link, uint64_t now) {
  link->receiveTimeout = now + wComLink_RECEIVE_TIMEOUT_MS;
  uint8_t type = link->parser.type;
  uint16_t length = link->parser.length;
  link->rx.type = type;
  link->rx.length = length;
  switch (type) {
    case LinkFrame_TYPE_KEEPALIVE:
      if (link->debug) wrintf("RX: HEARTBEAT\r\n");
      break;
    case LinkFrame_TYPE_RTS:
      if (link->debug) wrintf("RX: RTS\r\n");
      link->rtsMode = 1;
      link->rtsReceived = 1;
      break;
    case LinkFrame_TYPE_DTR:
      if (link->debug) wrintf("RX: DTR\r\n");
      link->dtrReceived = 1;
      link->flowDeadline = now + wComLink_FLOW_MS;
      break;
    case LinkFrame_TYPE_DATA:
      if (link->debug) {
        wrintf("RX: PREAMBLE (%u) %s\r\n", (unsigned)length,
               hex_toString(link->rx.frame + LinkFrame_HEADER_SIZE, length));
      }
      link->rx.counters[wComLink_Counter_Frames]++;
      if (link->funcOut.received) {
        ComMessage* m = &link->message;
        ComMessage_Clear(m);
        m->state = ComMessage_State_RECEIVED;
        Buffer_Set(&m->body, link->rx.frame + LinkFrame_HEADER_SIZE, LinkFrame_MAX_BODY);
        Buffer_ForwardWrite(&m->body, length);
        link->funcOut.received(link->funcOut.context, m, now);
      }
      wComLink_ResetBuffer(&link->rx);
      break;
    default:
      break;
  }
}

void wComLink_ProcessRead(wComLink* link, uint64_t now) {
  if (!link) return;
  link->rx.counters[wComLink_Counter_Calls]++;
  if (!link->Read) return;
  int n = link->Read(link->context, link->readArea, sizeof(link->readArea));
  if (n < 1) return;
  if ((uint32_t)n > sizeof(link->readArea)) n = (int)sizeof(link->readArea);
  link->rx.counters[wComLink_Counter_Bytes] += (uint32_t)n;
  for (int i = 0; i < n && link->connected; i++) {
    int event = LinkFrame_Parser_Push(&link->parser, link->readArea[i]);
    link->readState = link->parser.readState;
    link->rx.position = link->rx.frame + link->parser.stored;
    if (event == LinkFrame_Event_HeaderCRCFailed || event == LinkFrame_Event_BodyCRCFailed) {
      if (link->debug) wrintf("CRCERR\r\n");
      link->rx.counters[wComLink_Counter_Errors]++;
      LinkFrame_Parser_Reset(&link->parser);
      link->readState = wComLink_ReadState_Idle;
    } else if (event == LinkFrame_Event_TooLong) {
      // Dropped without a log line; the next byte may start a frame.
      link->readState = wComLink_ReadState_Idle;
    } else if (event == LinkFrame_Event_Frame) {
      link->readState = wComLink_ReadState_Complete;
      _HandleFrame(link, now);
      link->readState = wComLink_ReadState_Idle;
    }
  }
}

// ---- Writing ---------------------------------------------------------------------------------

void wComLink_ProcessWrite(wComLink* link, uint64_t now) {
  if (!link) return;
  wComLink_Buffer* tx = &link->tx;
  tx->counters[wComLink_Counter_Calls]++;
  if (!tx->pending) return;
  if (tx->enabled && tx->length > 0) {
    int n = link->Write ? link->Write(link->context, tx->position, tx->length) : 0;
    if (n > 0) {
      if ((uint32_t)n > tx->length) n = tx->length;
      tx->counters[wComLink_Counter_Bytes] += (uint32_t)n;
      if (link->debug) wrintf("TX RAW: %s\r\n", hex_toString(tx->position, (uint32_t)n));
      tx->position += n;
      tx->length = (uint16_t)(tx->length - n);
      // A send-only link stays up while it writes.
      if (!link->rx.enabled) link->receiveTimeout = now + wComLink_RECEIVE_TIMEOUT_MS;
    }
    if (tx->length > 0) return;
    tx->counters[wComLink_Counter_Frames]++;
  }
  wComLink_ResetBuffer(tx);
}

static void _Control(wComLink* link, uint8_t type, const char* text) {
  wComLink_ResetBuffer(&link->tx);
  wComLink_PrepareBuffer(&link->tx, type);
  if (link->debug) wrintf("%s", text);
}

// Whether the link may send a data frame now; builds the RTS or DTR frame flow control needs.
static bool _MaySend(wComLink* link, uint64_t now) {
  if (!link->rtsMode) return true;
  if (link->rtsReceived) {
    link->rtsReceived = 0;
    link->heartbeatDue = now + wComLink_HEARTBEAT_MS;
    _Control(link, LinkFrame_TYPE_DTR, "TX: DTR\r\n");
    return false;
  }
  if (link->dtrReceived) {
    // The permission lasts 1000 ms after the DTR.
    if (now < link->flowDeadline) return true;
    link->rtsSent = 0;
    link->dtrReceived = 0;
    return false;
  }
  if (link->rtsSent) {
    if (now >= link->flowDeadline) link->rtsSent = 0;  // the next step announces again
    return false;
  }
  link->flowDeadline = now + wComLink_FLOW_MS;
  link->rtsSent = 1;
  link->dtrReceived = 0;
  link->heartbeatDue = now + wComLink_HEARTBEAT_MS;
  _Control(link, LinkFrame_TYPE_RTS, "TX: RTS\r\n");
  return false;
}

static void _PullData(wComLink* link, uint64_t now) {
  if (!link->funcOut.next) return;
  wComLink_Buffer* tx = &link->tx;
  wComLink_ResetBuffer(tx);
  ComMessage* m = &link->message;
  ComMessage_Clear(m);
  m->proto = ComMessage_ProtoType_WCOM;
  Buffer_Set(&m->body, tx->frame + LinkFrame_HEADER_SIZE, LinkFrame_MAX_BODY);
  if (link->funcOut.next(link->funcOut.context, m, now) != 1) return;
  if (link->debug) wrintf("SEDNING\r\n");
  link->heartbeatDue = now + wComLink_HEARTBEAT_MS;
  tx->length = (uint16_t)(m->body.length > LinkFrame_MAX_BODY ? LinkFrame_MAX_BODY : m->body.length);
  wComLink_PrepareBuffer(tx, LinkFrame_TYPE_DATA);
  if (link->debug) wrintf("TX(PREAMBLE): %s\r\n", hex_toString(tx->frame, tx->length));
  link->rtsSent = 0;
  link->dtrReceived = 0;
  link->flowDeadline = now + wComLink_FLOW_MS;
}

// ---- Step ------------------------------------------------------------------------------------

static void _RollCounters(wComLink* link, uint64_t now) {
  if (link->statisticsDue == 0 || now < link->statisticsDue) return;
  link->statisticsDue = now + wComLink_STATISTICS_MS;
  for (wComLink_Buffer* b : {&link->rx, &link->tx}) {
    memcpy(b->lastCounters, b->counters, sizeof(b->counters));
    memset(b->counters, 0, sizeof(b->counters));
  }
}

void wComLink_Work(wComLink* link, uint64_t now) {
  if (!link) return;
  _RollCounters(link, now);
  if (!link->rx.enabled && !link->tx.enabled) {
    if (link->connected) {
      if (link->Disconnect) link->Disconnect(link->context);
      link->connected = 0;
      _ForgetFrames(link);
      _Tell(link, wComLink_STATE_DISCONNECTED, now);
    }
    return;
  }
  if (now >= link->receiveTimeout) _ReceiveTimeout(link, now);
  if (!link->connected) return;
  if (link->rx.enabled) wComLink_ProcessRead(link, now);
  if (!link->connected || !link->tx.enabled) return;
  if (!link->tx.pending) {
    if (now >= link->heartbeatDue) {
      link->heartbeatDue = now + wComLink_HEARTBEAT_MS;
      if (link->rtsMode) {
        link->rtsSent = 0;
        link->dtrReceived = 0;
        link->rtsReceived = 0;
      } else {
        _Control(link, LinkFrame_TYPE_KEEPALIVE, "TX: HEARTBEAT\r\n");
      }
    } else if (_MaySend(link, now)) {
      _PullData(link, now);
    }
  }
  wComLink_ProcessWrite(link, now);
}

void wComLink_Dispose(wComLink* link) { (void)link; }

void wComLink_DisposePtr(wComLink** link) { WAllocator_DisposePtr(link, wComLink_Dispose); }

uint64_t wComLink_NextDue(const wComLink* link, uint64_t now) {
  if (!link) return UINT64_MAX;
  if (!link->rx.enabled && !link->tx.enabled) return link->connected ? now : UINT64_MAX;
  // The per-second counters roll on the first step after their second: they never wake the loop
  // by themselves (without a carrier nothing is counted).
  uint64_t due = link->receiveTimeout;
  if (!link->connected) return due;
  if (!link->watched || link->tx.pending) return now;
  if (link->tx.enabled) {
    if (link->heartbeatDue < due) due = link->heartbeatDue;
    if (link->rtsMode) {
      // Flow control: a DTR owed, a permission run out or an RTS to send are steps of their own.
      if (link->rtsReceived) return now;
      if (link->dtrReceived || link->rtsSent) {
        if (now >= link->flowDeadline) return now;
        if (link->flowDeadline < due) due = link->flowDeadline;
      } else {
        return now;
      }
    }
  }
  return due > now ? due : now;
}

bool wComLink_Takes(const wComLink* link, uint64_t now) {
  if (!link || !link->connected || !link->tx.enabled || link->tx.pending || !link->funcOut.next) return false;
  if (now >= link->heartbeatDue || now >= link->receiveTimeout) return false;
  if (!link->rtsMode) return true;
  return !link->rtsReceived && link->dtrReceived && now < link->flowDeadline;
}
