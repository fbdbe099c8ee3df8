// The byte-stream link: turns a byte stream (a TCP connection, a serial line) into link frames
// that carry one message body each, and keeps the connection alive. It connects its carrier,
// reassembles and checks received frames and pushes each data frame's body up, pulls the next
// outgoing message whenever its transmit frame is free, sends a keep-alive frame 2000 ms after
// the last frame it built, and drops and reopens the carrier when no valid frame has arrived
// for 6000 ms. Both frame areas live in the record, so no memory is taken per frame, and no
// step blocks: Reads of at most 507 bytes each, repeated while they come back full (at most
// DataLink_READS_PER_STEP of them), every complete frame handed up at once, and one Write of at
// most 200 bytes per step. DataLink_NextDue tells the task that runs the link when its next step
// has something to do, so that the task can sleep in between.
//
// A link to a peer that many devices share (the cloud) is given a back-off and the peer's name:
// after each failure it waits longer before it connects again (from the first wait doubling up
// to the largest, each wait drawn within +-20 %, so that devices that lost the peer together do
// not come back together), and the waits start again from the first once a valid frame shows
// that the link stands. Its failures are logged once per change of cause, with the peer and the
// cause in words. A link without a back-off reconnects after DataLink_RECONNECT_MS.
#pragma once

#include <cstdint>

#include "com/ComCarrier.h"
#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"
#include "com/LinkFrame.h"

enum DataLink_State : uint32_t {
  DataLink_State_Idle = 0,
  DataLink_State_Connecting = 1,
  DataLink_State_Connected = 2,
  DataLink_State_NothingToDo = 3,
  DataLink_State_Disconnect = 4,
  DataLink_State_Disconnected = 5,
  DataLink_State_Timeout = 6,
  DataLink_State_Error = 7,
};

#define DataLink_WATCHDOG_MS 6000u
#define DataLink_KEEPALIVE_MS 2000u
#define DataLink_RECONNECT_MS 1000u
#define DataLink_RETRY_MS 100u
#define DataLink_WRITE_CHUNK 200u
// Full reads one step makes at most (8 KB): a flood on the stream yields to the rest of the loop.
#define DataLink_READS_PER_STEP 16u
#define DataLink_BACKOFF_FIRST_MS 1000u
#define DataLink_BACKOFF_MAX_MS 300000u
#define DataLink_BACKOFF_JITTER_PERCENT 20u
#define DataLink_PEER_CAPACITY 288u
#define DataLink_CAUSE_CAPACITY 256u

// One frame and the message that wraps its bytes.
struct DataLink_Frame {
  uint8_t type;
  uint16_t length;
  uint8_t bytes[LinkFrame_MAX_SIZE];
  ComMessage message;
};

struct DataLink {
  ComCarrier carrier;          // copy of the set given to DataLink_Setup
  uint32_t state;              // DataLink_State
  uint32_t previousState;      // state of the previous step
  LinkFrame_Parser parser;     // read state and previous read state
  ComMessage_FuncOut funcOut;  // the network layer's next and received
  uint64_t waitUntil;          // no step runs before this time; 0 = no wait
  uint64_t watchdog;           // the connection drops when a step runs at or after it; 0 = not armed
  uint64_t keepAliveDue;       // no keep-alive is sent before this time
  DataLink_Frame rx;           // the frame being received; the message handed up wraps its bytes
  // The frame being sent; its message's body wraps 5 + 500 bytes while the layers above fill it,
  // so a body that would not fit a frame fails there. Unwritten bytes are the body's unread part.
  DataLink_Frame tx;
  uint8_t readArea[LinkFrame_MAX_SIZE];  // where Read puts bytes before they are parsed
  uint8_t missingNextLogged;             // the missing next hook was logged in this state
  uint64_t txStalledSince;               // a frame waits and no byte of it was taken since; 0 = moving
  uint8_t readMore;                      // the last step stopped reading with bytes still coming
  uint32_t backoffFirstMs;               // 0: no back-off, reconnects after DataLink_RECONNECT_MS
  uint32_t backoffMaxMs;
  uint32_t backoffMs;                    // the middle of the next wait; 0 before the first failure
  uint32_t lastWaitMs;                   // the wait drawn for the last reconnect
  uint8_t stands;                        // a valid frame arrived since the carrier connected
  char peer[DataLink_PEER_CAPACITY];     // who the link goes to, for its lines; "" for none
  char cause[DataLink_CAUSE_CAPACITY];   // why the link went down last
  char loggedCause[DataLink_CAUSE_CAPACITY];  // the cause logged last; "" once the link stands
};

// All fields zero: state Idle, read state Idle, no deadlines, empty hooks, both frames reset. 0.
int DataLink_Initialize(DataLink* link);
// Allocates and initialises. Results: 0; -1 out pointer missing or no memory (*out empty).
int DataLink_InitializePtr(DataLink** out);
// Copies the carrier set; a set without Connect puts the link straight into Connected.
// Results: 0 (also without a carrier set, when nothing changes); -1 without a link.
int DataLink_Setup(DataLink* link, const ComCarrier* carrier);
// Waits that grow from firstMs, doubling up to maxMs (each within +-20 %), between reconnects
// after failures. 0 for firstMs turns the back-off off. Safe without a link.
void DataLink_SetBackoff(DataLink* link, uint32_t firstMs, uint32_t maxMs);
// The peer's name in the link's lines ("the cloud host:port"); at most 287 characters kept.
void DataLink_SetPeer(DataLink* link, const char* peer);
// One step of the state machine; a missing link is ignored.
void DataLink_Work(DataLink* link, uint64_t nowMs);
// The largest body a frame carries (500), whatever the arguments: the network layer's
// getMaxSize hook over this link.
uint32_t DataLink_GetMaxSize(void* context, ComMessage* message);
// The earliest monotonic time at which a step has something to do: nowMs while a frame is being
// written, bytes wait to be read or the state machine moves on; else the wait, the watchdog or
// the keep-alive, whichever comes first. Bytes arriving on the carrier are not foreseen here:
// the carrier's descriptor ends the wait for them. A new message from the layers above is
// reported by whoever queued it.
uint64_t DataLink_NextDue(const DataLink* link, uint64_t nowMs);
// Calls Disconnect when present, sets state and read state Idle, clears wait and watchdog,
// resets both frames and empties the carrier set. Safe on a zeroed record and twice.
void DataLink_Dispose(DataLink* link);
// Disposes, frees and sets *link to none; a null address or pointer is ignored.
void DataLink_DisposePtr(DataLink** link);

// Diagnostic names; "Unknown" out of range.
const char* DataLink_StateToString(uint32_t state);
const char* DataLink_ReadStateToString(uint32_t readState);
