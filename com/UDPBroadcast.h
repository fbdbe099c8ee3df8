// The broadcast datagram link: the bottom of a message stack that runs over UDP instead of a byte
// stream. Every outgoing message becomes exactly one link frame in one datagram to
// 255.255.255.255 and the port, and every incoming datagram must be exactly one valid data frame.
// The link owns two non-blocking UDP sockets (input and output), runs its own round-robin task
// and talks to the layer above through its hook records; the UDP data-link block of the logic
// engine is its user. The multicast link (UDPMulticast) is its twin and shares the core below.
//
// The link's own datagrams, which the network loops back to its input socket, are recognised by
// their source (one of this host's addresses and the output socket's port) and not handed up.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "Libs/wString.h"
#include "com/ComMessage_Func.h"
#include "core/StateMachineWorker.h"

enum UDPBroadcast_State : int32_t {
  UDPBroadcast_State_Idle = 1,
  UDPBroadcast_State_ConnectInput = 2,
  UDPBroadcast_State_ConnectOutput = 3,
  UDPBroadcast_State_Receive = 4,
  UDPBroadcast_State_Send = 5,
  UDPBroadcast_State_Error = 6,
  UDPBroadcast_State_ErrorWait = 7,
  UDPBroadcast_State_Reconnect = 8,
};

// Error reasons.
#define UDPBroadcast_REASON_OUTPUT 1   // the output socket cannot be created (or given SO_BROADCAST)
#define UDPBroadcast_REASON_SEND 2     // a send failed for another reason than "would block"
#define UDPBroadcast_REASON_JOIN 3     // multicast: joining the group fails
#define UDPBroadcast_REASON_BIND 4     // binding the input socket fails
#define UDPBroadcast_REASON_OPTION 5   // SO_BROADCAST (multicast: SO_REUSEADDR) on the input socket fails
#define UDPBroadcast_REASON_INPUT 6    // the input socket cannot be created

#define UDPBroadcast_MAX_SEND_BODY 200      // bodies the layer above is told to stay within
#define UDPBroadcast_RECEIVE_AREA 512u      // larger than a frame, so an oversized datagram shows
#define UDPBroadcast_ERROR_WAIT_MS 1000u
#define UDPMulticast_ERROR_WAIT_MS 4000u
#define UDPBroadcast_DEFAULT_PORT 47241u
// Datagrams one receive step takes at most: a flood yields to the rest of the loop.
#define UDPBroadcast_RECEIVE_BUDGET 32u

struct UDPBroadcast {
  StateMachineTask* task;
  int32_t state;             // UDPBroadcast_State
  wString host;              // only logged (multicast: the group address)
  uint16_t port;
  uint64_t errorWait;        // monotonic ms
  int32_t inputSocket;       // -1 when closed
  sockaddr_in inputAddress;
  socklen_t inputAddressLength;
  int32_t outputSocket;      // -1 when closed
  sockaddr_in outputAddress;
  socklen_t outputAddressLength;
  ComMessage_FuncOut funcOut;  // the layer above: next, received
  ComMessage_FuncIn funcIn;    // optional size function
  int32_t reason;            // error reason
  int32_t savedErrno;        // the system error number of the last failure
  // Internal: which twin this is, and the output socket's own port for recognising loop-backs.
  uint8_t multicast;
  uint16_t ownPort;
  uint8_t receiveMore;  // the last receive step ended on its budget with datagrams waiting
};

// Allocates and initialises: logs "UDPBroadcast_Initialize(%s:%u);", stores host and port, both
// sockets closed, both addresses 255.255.255.255 and the port, cleared hooks, the task
// "UDPBroadcast", state Idle. 0; -1 no memory.
int UDPBroadcast_InitializePtr(const char* host, uint16_t port, UDPBroadcast** out);
int UDPBroadcast_Initialize(UDPBroadcast* link, const char* host, uint16_t port);
// One state step.
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t nowMs);
// The task function: one state step, then the declaration of UDPBroadcast_NextDue.
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t nowMs);
// When the link's next step has something to do: at once for the steps that move on by
// themselves (connecting, the send step after a receive step, errors), the end of the error
// wait, else only when a datagram arrives (the input socket is watched) or the layer above
// reports a message to send. Both twins use it.
uint64_t UDPBroadcast_NextDue(const UDPBroadcast* link, uint64_t nowMs);
// The funcIn size function when set, else 200. The owner plugs it into the layer above.
int UDPBroadcast_GetMaxSize(UDPBroadcast* link);
uint32_t UDPBroadcast_GetMaxSizeHook(void* link, ComMessage* message);
// Hands one valid frame's body to the received hook.
void UDPBroadcast_HandlePacket(UDPBroadcast* link, uint8_t* body, uint16_t length, uint64_t nowMs);
// Logs "UDPBroadcast_Dispose();", closes both sockets, deletes the task, frees the host text.
// Safe on a zeroed record and twice.
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);

// Checks one received datagram; the body length of a valid data frame, or -1 (logged).
int UDPBroadcast_ValidateDatagram(const uint8_t* datagram, int size, uint8_t multicast);

// ---- The core both twins share ------------------------------------------------------------------
// Closes both sockets (shutdown, close).
void _UDPDatagram_Close(UDPBroadcast* link);
// Receive, Send, Error, ErrorWait and Reconnect, which the twins share.
void _UDPDatagram_Step(UDPBroadcast* link, uint64_t nowMs);
// Saves the reason and (when keepErrno) errno, state Error.
void _UDPDatagram_Fail(UDPBroadcast* link, int32_t reason, bool keepErrno);
// Binds the output socket to an ephemeral port and keeps it, to recognise looped-back datagrams.
void _UDPDatagram_LearnOwnPort(UDPBroadcast* link);
// Both sockets stand: the input socket is watched from now on and the link receives.
void _UDPDatagram_Open(UDPBroadcast* link);
// Fills the common fields; the addresses are the twin's.
int _UDPDatagram_Initialize(UDPBroadcast* link, const char* host, uint16_t port, uint8_t multicast);
