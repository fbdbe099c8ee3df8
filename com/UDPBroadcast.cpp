// The broadcast datagram link, and the part of its state machine the multicast twin shares:
// receiving and checking one datagram, sending one frame, and the error wait and reconnection.
#include "com/UDPBroadcast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/Buffer.h"
#include "Libs/CRC.h"
#include "Libs/Memory.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/LinkFrame.h"
#include "com/wComLink.h"

// The multicast link runs the same functions, so their log lines take the name from the flag.
static const char* _Name(const UDPBroadcast* link) { return link->multicast ? "UDPMulticast" : "UDPBroadcast"; }

int _UDPDatagram_Initialize(UDPBroadcast* link, const char* host, uint16_t port, uint8_t multicast) {
  if (!link) return -1;
  // After clearing, both sockets become -1, because 0 is a valid descriptor that
  // _UDPDatagram_Close would otherwise shut. Only family and port are filled in here; the caller
  // sets the IP addresses, which is where the two kinds of link differ.
  memset((void*)link, 0, sizeof(*link));
  link->multicast = multicast;
  link->inputSocket = -1;
  link->outputSocket = -1;
  link->port = port;
  if (wString_Initialize(&link->host, 32) != 0 || wString_Set(&link->host, host ? host : "") != 0) return -1;
  link->inputAddressLength = sizeof(link->inputAddress);
  link->outputAddressLength = sizeof(link->outputAddress);
  for (sockaddr_in* a : {&link->inputAddress, &link->outputAddress}) {
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
  }
  link->state = UDPBroadcast_State_Idle;
  return 0;
}

int UDPBroadcast_Initialize(UDPBroadcast* link, const char* host, uint16_t port) {
  if (!link) return -1;
  wrintf("UDPBroadcast_Initialize(%s:%u);\r\n", host ? host : "", (unsigned)port);
  if (_UDPDatagram_Initialize(link, host, port, 0) != 0) return -1;
  link->inputAddress.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  link->outputAddress.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Created last, so the worker cannot step a half-built link. The task holds the link's address,
  // so the record must not move while the task exists.
  link->task = StateMachineWorker_CreateTask(link, UDPBroadcast_WorkTask, "UDPBroadcast", "");
  return link->task ? 0 : -1;
}

int UDPBroadcast_InitializePtr(const char* host, uint16_t port, UDPBroadcast** out) {
  return WAllocator_InitializePtr(out, [&](UDPBroadcast* link) {
    if (UDPBroadcast_Initialize(link, host, port) == 0) return 0;
    // Releases whatever was built before the failure; if not even the host string exists, Dispose
    // returns without touching anything.
    UDPBroadcast_Dispose(link);
    return -1;
  }) == 0
             ? 0
             : -1;
}

int UDPBroadcast_GetMaxSize(UDPBroadcast* link) {
  // The user's limit comes first, since the layer above may accept less than a frame can carry.
  if (link && link->funcIn.getMaxSize) return (int)link->funcIn.getMaxSize(link->funcIn.context, nullptr);
  return UDPBroadcast_MAX_SEND_BODY;
}

uint32_t UDPBroadcast_GetMaxSizeHook(void* link, ComMessage*) {
  int size = UDPBroadcast_GetMaxSize((UDPBroadcast*)link);
  // A negative limit becomes 0; cast directly, -1 would turn into 4294967295.
  return size > 0 ? (uint32_t)size : 0;
}

// ---- Sockets ---------------------------------------------------------------------------------

void _UDPDatagram_Close(UDPBroadcast* link) {
  for (int32_t* fd : {&link->inputSocket, &link->outputSocket}) {
    if (*fd < 0) continue;
    // The watch goes before the descriptor is closed, because the system may give the same number
    // to the next socket opened.
    StateMachineWorker_Unwatch(*fd);
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
  }
  // A new output socket gets a new port, so the old one must not mark datagrams as our own any
  // more.
  link->ownPort = 0;
}

void _UDPDatagram_Fail(UDPBroadcast* link, int32_t reason, bool keepErrno) {
  // Only records the failure. The sockets stay open through the error wait and are closed in the
  // Reconnect step. Without keepErrno the stored errno is 0, so the log does not show an unrelated
  // one.
  link->reason = reason;
  link->savedErrno = keepErrno ? errno : 0;
  link->state = UDPBroadcast_State_Error;
}

void _UDPDatagram_Open(UDPBroadcast* link) {
  // Only the input socket is watched, and only for reading, so arriving datagrams wake the task.
  StateMachineWorker_Watch(link->inputSocket, STATEMACHINE_WATCH_READ);
  link->state = UDPBroadcast_State_Receive;
}

static int _Socket(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

static bool _Enable(int fd, int option) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one)) == 0;
}

// The output socket is bound to an ephemeral port of its own, which tells our datagrams apart
// from those of other programs on this host.
void _UDPDatagram_LearnOwnPort(UDPBroadcast* link) {
  // Port 0 in the bind lets the system choose, and getsockname reads the choice back. If either
  // call fails, ownPort stays 0 and _IsOwn treats every datagram as foreign.
  sockaddr_in self{};
  self.sin_family = AF_INET;
  socklen_t length = sizeof(self);
  if (bind(link->outputSocket, (sockaddr*)&self, sizeof(self)) == 0 &&
      getsockname(link->outputSocket, (sockaddr*)&self, &length) == 0) {
    link->ownPort = ntohs(self.sin_port);
  }
}

static void _ConnectInput(UDPBroadcast* link) {
  wrintf("UDPBroadcast_State_ConnectInput\r\n");
  // A socket left from an earlier round would leak if it were overwritten, so the link goes
  // through Reconnect, which closes both.
  if (link->inputSocket >= 0) {
    link->state = UDPBroadcast_State_Reconnect;
    return;
  }
  link->inputSocket = _Socket();
  if (link->inputSocket < 0) return _UDPDatagram_Fail(link, UDPBroadcast_REASON_INPUT, false);
  // Address reuse lets several stacks of this host listen on one port, as the multicast link does.
  if (!_Enable(link->inputSocket, SO_BROADCAST) || !_Enable(link->inputSocket, SO_REUSEADDR))
    return _UDPDatagram_Fail(link, UDPBroadcast_REASON_OPTION, true);
  // The options have to be set before this: address reuse has no effect on a bind already made.
  if (bind(link->inputSocket, (sockaddr*)&link->inputAddress, link->inputAddressLength) != 0)
    return _UDPDatagram_Fail(link, UDPBroadcast_REASON_BIND, true);
  link->state = UDPBroadcast_State_ConnectOutput;
}

static void _ConnectOutput(UDPBroadcast* link) {
  wrintf("UDPBroadcast_State_ConnectOutput\r\n");
  if (link->outputSocket >= 0) {
    link->state = UDPBroadcast_State_Reconnect;
    return;
  }
  link->outputSocket = _Socket();
  if (link->outputSocket < 0 || !_Enable(link->outputSocket, SO_BROADCAST))
    return _UDPDatagram_Fail(link, UDPBroadcast_REASON_OUTPUT, true);
  // The port is learned before the link starts to receive, so that even the first datagram can be
  // checked against it.
  _UDPDatagram_LearnOwnPort(link);
  _UDPDatagram_Open(link);
}

// ---- Receiving -------------------------------------------------------------------------------

int UDPBroadcast_ValidateDatagram(const uint8_t* d, int size, uint8_t multicast) {
  // Frame layout: type in byte 0, body length in bytes 1 and 2, a CRC of those three in bytes 3
  // and 4, then the body and its own CRC. The size is tested first because it may be larger than
  // the bytes really present in d.
  if (size > (int)LinkFrame_MAX_SIZE) {
    // More than one frame can hold: never truncated into something that looks valid.
    wrintf("Size error!\r\n");
    return -1;
  }
  if ((size >= 1 && size <= 4) || (multicast && size == 0)) {
    wrintf("Read size error (%i)!\r\n", size);
    return -1;
  }
  // An empty datagram on the broadcast link is refused without a log line.
  if (size <= 0) return -1;
  if (d[0] != LinkFrame_TYPE_DATA) {
    wrintf("Preamble error!\r\n");
    return -1;
  }
  uint16_t check = 0, length = 0;
  Memory_ParseUInt16(d + 3, &check);
  // The header CRC is checked before the length is used, so a damaged length is not relied on.
  if (check != crc16(LinkFrame_CRC_SEED, d, 3)) {
    wrintf("CRC_HEADER ERROR!\r\n");
    return -1;
  }
  Memory_ParseUInt16(d + 1, &length);
  // A body of 10 bytes needs the header, 10 and the check; an empty body has no check, so the
  // header alone is the whole frame. The sizes must match exactly: missing and trailing bytes are
  // both refused.
  uint32_t expected = LinkFrame_HEADER_SIZE + length + (length > 0 ? LinkFrame_CHECK_SIZE : 0);
  if ((uint32_t)size != expected) {
    wrintf("Size error!\r\n");
    return -1;
  }
  if (length > 0) {
    Memory_ParseUInt16(d + LinkFrame_HEADER_SIZE + length, &check);
    if (check != crc16(LinkFrame_CRC_SEED, d + LinkFrame_HEADER_SIZE, length)) {
      wrintf("CRC_BODY ERROR!\r\n");
      return -1;
    }
  }
  // 0 is a valid result, a frame without body, so callers must test for negative values.
  return length;
}

// Whether the source is this link's own output socket: one of this host's addresses and its port.
static bool _IsOwn(const UDPBroadcast* link, const sockaddr_in& from) {
  // The port alone is not enough, as another host may use the same number, but it is a cheap test
  // that spares most foreign datagrams the interface list.
  if (link->ownPort == 0 || ntohs(from.sin_port) != link->ownPort) return false;
  if ((ntohl(from.sin_addr.s_addr) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    // An interface without an address has a null entry here.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    own = ((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr == from.sin_addr.s_addr;
  }
  freeifaddrs(list);
  return own;
}

void UDPBroadcast_HandlePacket(UDPBroadcast* link, uint8_t* body, uint16_t length, uint64_t now) {
  if (!link || !link->funcOut.received) return;
  ComMessage m;
  ComMessage_Clear(&m);
  // The body lies in the receive area on _ReceiveOne's stack, so the receiver must not keep a
  // pointer to it. An empty body gets a size of 1, while the written length stays 0.
  Buffer_Set(&m.body, body, length > 0 ? length : 1);
  Buffer_ForwardWrite(&m.body, length);
  int rc = link->funcOut.received(link->funcOut.context, &m, now);
  if (rc < 0) wrintf("%s_HandlePacket->m_FuncOut.received: %i\r\n", _Name(link), rc);
}

// Returns whether a datagram was taken off the socket.
static bool _ReceiveOne(UDPBroadcast* link, uint64_t now) {
  uint8_t area[UDPBroadcast_RECEIVE_AREA];
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  // MSG_TRUNC gives the datagram's real length, so one longer than the area is refused too.
  ssize_t n = recvfrom(link->inputSocket, area, sizeof(area), MSG_TRUNC, (sockaddr*)&from, &fromLength);
  // An empty socket is the normal end of the receive loop and is not logged. Other errors are
  // logged but do not put the link into the error state.
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) wrintf("RX: %i\r\n", (int)n);
    return false;
  }
  StateMachineWorker_Serviced(link->inputSocket);
  // Our own broadcasts come back to us. They are dropped, but count as taken so that the loop goes
  // on to the next datagram.
  if (_IsOwn(link, from)) return true;
  int length = UDPBroadcast_ValidateDatagram(area, n > INT32_MAX ? INT32_MAX : (int)n, link->multicast);
  if (length >= 0) UDPBroadcast_HandlePacket(link, area + LinkFrame_HEADER_SIZE, (uint16_t)length, now);
  return true;
}

// Every datagram that is waiting, within the step's budget; the handler may take the link down.
static void _Receive(UDPBroadcast* link, uint64_t now) {
  link->receiveMore = 0;
  for (uint32_t i = 0; i < UDPBroadcast_RECEIVE_BUDGET; i++) {
    // The descriptor is tested on every round because the handler may have closed the link during
    // the previous one.
    if (link->inputSocket < 0 || !_ReceiveOne(link, now)) return;
  }
  // The budget ran out before the socket was seen empty, so UDPBroadcast_NextDue asks for another
  // run at once instead of waiting for the descriptor.
  link->receiveMore = 1;
}

// ---- Sending ---------------------------------------------------------------------------------

static void _Send(UDPBroadcast* link, uint64_t now) {
  if (!link->funcOut.next) return;
  wComLink_Buffer frame;
  wComLink_ResetBuffer(&frame);
  ComMessage m;
  ComMessage_Clear(&m);
  m.proto = ComMessage_ProtoType_WCOM;
  // The user writes the body directly into the frame, behind the room left for the header, so
  // nothing is copied before sending.
  Buffer_Set(&m.body, frame.frame + LinkFrame_HEADER_SIZE, LinkFrame_MAX_BODY);
  if (link->funcOut.next(link->funcOut.context, &m, now) != 1) return;
  // The body length must be set before wComLink_PrepareBuffer; afterwards frame.length is used as
  // the size of the whole frame.
  frame.length = (uint16_t)m.body.length;
  wComLink_PrepareBuffer(&frame, LinkFrame_TYPE_DATA);
  ssize_t sent = sendto(link->outputSocket, frame.frame, frame.length, MSG_NOSIGNAL, (sockaddr*)&link->outputAddress,
                        link->outputAddressLength);
  if (sent < 0) {
    // A full send buffer is no link failure: the state stays Receive and the sockets stay open.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    wrintf("%s TX: %i\r\n", _Name(link), (int)sent);
    _UDPDatagram_Fail(link, UDPBroadcast_REASON_SEND, true);
    return;
  }
  if (sent < (ssize_t)frame.length) link->state = UDPBroadcast_State_Error;
}

// ---- Steps -----------------------------------------------------------------------------------

void _UDPDatagram_Step(UDPBroadcast* link, uint64_t now) {
  // Opening differs between the links, so each handles its connect states in its own Work
  // function. A state unknown here ends in the default branch, which closes everything and starts
  // over.
  switch (link->state) {
    case UDPBroadcast_State_Receive:
      _Receive(link, now);
      link->state = UDPBroadcast_State_Send;
      break;
    case UDPBroadcast_State_Send:
      // Set before sending, because _Send may change the state to Error, and a later assignment
      // would hide that.
      link->state = UDPBroadcast_State_Receive;
      _Send(link, now);
      break;
    case UDPBroadcast_State_Error:
      wrintf("%s_State_Error: %i (%s)\r\n", _Name(link), (int)link->reason, strerror(link->savedErrno));
      link->errorWait = now + (link->multicast ? UDPMulticast_ERROR_WAIT_MS : UDPBroadcast_ERROR_WAIT_MS);
      link->state = UDPBroadcast_State_ErrorWait;
      break;
    case UDPBroadcast_State_ErrorWait:
      if (now >= link->errorWait) link->state = UDPBroadcast_State_Reconnect;
      break;
    case UDPBroadcast_State_Reconnect:
      _UDPDatagram_Close(link);
      link->state = UDPBroadcast_State_Idle;
      break;
    default:
      link->state = UDPBroadcast_State_Reconnect;
      break;
  }
}

// Each call takes one step: from Idle, three calls lead through ConnectInput and ConnectOutput to
// Receive.
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now) {
  if (!link) return;
  switch (link->state) {
    case UDPBroadcast_State_Idle:
      wrintf("UDPBroadcast_State_Idle\r\n");
      link->state = UDPBroadcast_State_ConnectInput;
      break;
    case UDPBroadcast_State_ConnectInput: _ConnectInput(link); break;
    case UDPBroadcast_State_ConnectOutput: _ConnectOutput(link); break;
    default: _UDPDatagram_Step(link, now); break;
  }
}

void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (!task) return;
  UDPBroadcast_Work((UDPBroadcast*)task->context, now);
  // Asked after the step, so the next run follows from the state the step left behind.
  StateMachineWorker_RunBy(task, UDPBroadcast_NextDue((UDPBroadcast*)task->context, now));
}

uint64_t UDPBroadcast_NextDue(const UDPBroadcast* link, uint64_t now) {
  if (!link) return STATEMACHINE_RUN_NEVER;
  switch (link->state) {
    case UDPBroadcast_State_Receive:
      // With the socket drained there is no time to wait for; the watch on the input socket wakes
      // the task.
      return link->receiveMore ? now : STATEMACHINE_RUN_NEVER;
    case UDPBroadcast_State_ErrorWait:
      // With errorWait 5000, a call at 4200 gives 5000 and a call at 5300 gives 5300, so the
      // result is not in the past.
      return link->errorWait > now ? link->errorWait : now;
    default:
      return now;
  }
}

void UDPBroadcast_Dispose(UDPBroadcast* link) {
  if (!link) return;
  // Only an initialised record holds sockets: a zeroed one must not close descriptor 0.
  if (!link->host.str) return;
  wrintf("%s_Dispose();\r\n", _Name(link));
  _UDPDatagram_Close(link);
  // The task holds a pointer to this link, so it must be gone before the record is released.
  if (link->task) StateMachineWorker_DeleteTask(link->task);
  link->task = nullptr;
  wString_Dispose(&link->host);
}

void UDPBroadcast_DisposePtr(UDPBroadcast** link) { WAllocator_DisposePtr(link, UDPBroadcast_Dispose); }
