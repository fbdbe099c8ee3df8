// The bus link: the link of the message protocol where the peer is a microcontroller (the I/O
// board on a serial port, the protocol-link blocks of the logic engine on their carrier). It moves
// the link frames of LinkFrame, sends a heartbeat 1000 ms after the last frame it built, drops and
// reopens its carrier after 6000 ms without a valid received frame, tells its owner of connection
// changes through a state callback and keeps per-second traffic counters.
//
// Flow control: a peer that sends RTS switches the link, for good, into RTS mode. From then on the
// link answers each RTS with DTR, announces each of its own data frames with RTS, sends the frame
// only after the peer's DTR (and within 1000 ms of it), repeats the RTS after 1000 ms without DTR,
// and sends no heartbeats.
//
// The frame buffer record and wComLink_ResetBuffer / wComLink_PrepareBuffer are shared with the
// datagram links. No step blocks: one Read into a scratch area of the link's own and one Write
// per step.
#pragma once

#include <cstdint>

#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"
#include "com/ComCarrier.h"
#include "com/LinkFrame.h"

#define wComLink_FRAME_BYTES 509u  // a whole frame (507) and two spare bytes
#define wComLink_READ_AREA 512u
#define wComLink_HEARTBEAT_MS 1000u
#define wComLink_RECEIVE_TIMEOUT_MS 6000u
#define wComLink_FLOW_MS 1000u
#define wComLink_STATISTICS_MS 1000u

// Parser states as reported in the record.
enum wComLink_ReadState : uint32_t {
  wComLink_ReadState_Idle = 0,
  wComLink_ReadState_Preamble = 1,
  wComLink_ReadState_Header = 2,
  wComLink_ReadState_Body = 3,
  wComLink_ReadState_CRC = 4,
  wComLink_ReadState_CheckFailed = 5,
  wComLink_ReadState_Complete = 6,
};

// Counter slots of a direction.
enum wComLink_Counter : uint32_t {
  wComLink_Counter_Calls = 0,
  wComLink_Counter_Bytes = 1,
  wComLink_Counter_Frames = 2,
  wComLink_Counter_Errors = 3,
};
#define wComLink_COUNTERS 4u

// The state callback's states.
#define wComLink_STATE_CONNECTED 0
#define wComLink_STATE_DISCONNECTED 1

// One direction's frame.
struct wComLink_Buffer {
  uint8_t enabled;   // the direction is in use; 1 after Initialize
  uint8_t pending;   // transmit: a prepared frame waits to be written
  uint8_t type;      // frame type of the frame held
  uint8_t frame[wComLink_FRAME_BYTES];  // as on the wire: header, body from the sixth byte
  uint8_t* position;  // receive: where the next byte goes; transmit: the first byte not yet written
  uint16_t length;    // body length while built or parsed; after PrepareBuffer the bytes left to write
  uint32_t counters[wComLink_COUNTERS];      // the current second
  uint32_t lastCounters[wComLink_COUNTERS];  // the previous second
};

typedef void (*wComLink_StateCallback)(void* user, int state, uint64_t nowMs);

struct wComLink {
  uint8_t debug;        // 1: traffic is logged
  uint32_t readState;   // wComLink_ReadState
  void* context;        // the carrier object
  ComCarrier_ConnectFunc Connect;  // may be missing: the carrier is usable from the start
  ComCarrier_ReadFunc Read;
  ComCarrier_WriteFunc Write;
  ComCarrier_DisconnectFunc Disconnect;
  ComMessage_FuncOut funcOut;  // the network layer's next and received
  ComMessage_FuncIn funcIn;    // optional layer below for wComLink_GetMaxSize
  void* stateUser;
  wComLink_StateCallback stateCallback;  // optional
  uint32_t maxSize;     // largest accepted body, 500
  uint8_t connected;    // 1 while the carrier is usable
  uint8_t watched;      // 1: the task worker's wait watches the carrier, so reads need no step of their own
  wComLink_Buffer rx;
  wComLink_Buffer tx;
  uint64_t receiveTimeout;  // the carrier is dropped and reopened when now reaches it
  uint64_t heartbeatDue;
  uint8_t rtsMode;      // the peer has sent RTS: set for the life of the record
  uint8_t rtsSent;      // this side announced a frame and waits for DTR
  uint8_t rtsReceived;  // the peer announced a frame; a DTR is owed
  uint8_t dtrReceived;  // the peer allowed this side to send
  uint64_t flowDeadline;    // end of the wait for DTR, or of the permission after it
  uint64_t statisticsDue;   // next per-second counter rollover
  LinkFrame_Parser parser;  // stores into rx.frame
  uint8_t readArea[wComLink_READ_AREA];  // Read fills this, never the frame buffer
  ComMessage message;       // offered to next, handed to received; its body wraps a frame's bytes
};

// Fills the record: both directions enabled, max size 500, debug 0, no flow-control flags;
// connected with a receive timeout 6000 ms ahead when there is no Connect; the first step sends
// a heartbeat. 0; -1 without a link.
int wComLink_Initialize(wComLink* link, void* context, ComCarrier_ConnectFunc connect, ComCarrier_ReadFunc read,
                        ComCarrier_WriteFunc write, ComCarrier_DisconnectFunc disconnect);
// Allocates and initialises. 0; -1 no memory; -2 initialise failed (storage freed).
int wComLink_InitializePtr(void* context, ComCarrier_ConnectFunc connect, ComCarrier_ReadFunc read,
                           ComCarrier_WriteFunc write, ComCarrier_DisconnectFunc disconnect, wComLink** out);
// getMaxSize hook: the funcIn hook when set, else the link's max size (500).
uint32_t wComLink_GetMaxSize(void* link, ComMessage* message);
// Not pending, type 0, position at the frame start, length 0.
void wComLink_ResetBuffer(wComLink_Buffer* buffer);
// Finishes a frame whose body already lies at frame + 5 with `length` set: type, length, header
// check, body check when length > 0; then length = the frame's full size, position = the frame
// start, pending = 1.
void wComLink_PrepareBuffer(wComLink_Buffer* buffer, uint8_t type);
// One step: counters, connection, reading, flow control, heartbeat and writing.
void wComLink_Work(wComLink* link, uint64_t nowMs);
// When the link next has something to do, for the task that runs it to declare: a link that is
// not connected its reopen attempt. A connected link whose carrier is not watched reads on every
// step, so the answer is then nowMs; a watched one waits for its heartbeat, receive time-out and
// flow-control deadlines, and for nowMs while a frame is left to write or a flow-control frame
// is owed. The statistics rollover waits for the next step. Data from the layers above is the caller's
// to time: see wComLink_Takes. UINT64_MAX for a link that is off.
uint64_t wComLink_NextDue(const wComLink* link, uint64_t nowMs);
// Whether a step at nowMs would ask the layers above for a data frame (connected, nothing left
// to write, no heartbeat due, flow control allowing): then what they have to send is due.
bool wComLink_Takes(const wComLink* link, uint64_t nowMs);
// One Read and the parsing of what it returned.
void wComLink_ProcessRead(wComLink* link, uint64_t nowMs);
// One Write of the pending frame.
void wComLink_ProcessWrite(wComLink* link, uint64_t nowMs);
// Nothing to release. Safe on a zeroed record and twice.
void wComLink_Dispose(wComLink* link);
// Frees the link and sets *link to none; a null address or pointer is ignored.
void wComLink_DisposePtr(wComLink** link);
