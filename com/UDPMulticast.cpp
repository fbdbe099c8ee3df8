// The multicast twin's own steps: opening its sockets and joining the group; the rest of its
// state machine is the broadcast link's.
#include "com/UDPMulticast.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

// Sets up the multicast record and runs the three states that differ from the broadcast link:
// Idle, ConnectInput and ConnectOutput. A step handles one state and sets the next, so the input
// socket is bound and joined in one turn and the output socket opened in a later one. From then on
// the shared core receives, sends and handles errors on the same record. Failures in the connect
// states go through _UDPDatagram_Fail.
int UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port) {
  if (!link) return -1;
  wrintf("UDPMulticast_Initialize(%s:%u);\r\n", group ? group : "", (unsigned)port);
  in_addr address{};
  if (!group || inet_pton(AF_INET, group, &address) != 1 || !IN_MULTICAST(ntohl(address.s_addr))) {
    wrintf("UDPMulticast_Initialize: %i\r\n", -1);
    return -2;
  }
  if (_UDPDatagram_Initialize(link, group, port, 1) != 0) return -1;
  // The shared initialiser leaves the addresses to the twin, so both are set after it.
  link->inputAddress.sin_addr.s_addr = htonl(INADDR_ANY);
  link->outputAddress.sin_addr = address;
  link->task = StateMachineWorker_CreateTask(link, UDPMulticast_WorkTask, "UDPMulticast", "");
  return link->task ? 0 : -1;
}

int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out) {
  // Stays 0 when the allocation fails and the lambda never runs; that case ends as -1, and only a
  // refused group gives -2.
  int rc = 0;
  int result = WAllocator_InitializePtr(out, [&](UDPMulticast* link) {
    rc = UDPMulticast_Initialize(link, group, port);
    if (rc != 0) UDPMulticast_Dispose(link);
    return rc;
  });
  if (result == 0) return 0;
  return rc == -2 ? -2 : -1;
}

static bool _Reuse(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

static void _ConnectInput(UDPMulticast* link) {
  // A socket still open here would be lost by overwriting its number, so the link goes to
  // Reconnect first.
  if (link->inputSocket >= 0) {
    link->state = UDPBroadcast_State_Reconnect;
    return;
  }
  link->inputSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link->inputSocket < 0) return _UDPDatagram_Fail(link, UDPBroadcast_REASON_INPUT, false);
  // Address reuse counts only when set before bind; it lets several sockets on this host share the
  // port.
  if (!_Reuse(link->inputSocket)) return _UDPDatagram_Fail(link, UDPBroadcast_REASON_OPTION, true);
  if (bind(link->inputSocket, (sockaddr*)&link->inputAddress, link->inputAddressLength) != 0)
    return _UDPDatagram_Fail(link, UDPBroadcast_REASON_BIND, true);
  ip_mreq join{};
  // The group comes from the output address, since the input address is the wildcard.
  join.imr_multiaddr = link->outputAddress.sin_addr;
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(link->inputSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0)
    return _UDPDatagram_Fail(link, UDPBroadcast_REASON_JOIN, true);
  link->state = UDPBroadcast_State_ConnectOutput;
}

static void _ConnectOutput(UDPMulticast* link) {
  if (link->outputSocket >= 0) {
    link->state = UDPBroadcast_State_Reconnect;
    return;
  }
  link->outputSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link->outputSocket < 0) return _UDPDatagram_Fail(link, UDPBroadcast_REASON_OUTPUT, true);
  (void)_Reuse(link->outputSocket);
  // The own port must be known before the link receives, or its looped-back datagrams would not be
  // recognised.
  _UDPDatagram_LearnOwnPort(link);
  _UDPDatagram_Open(link);
}

void UDPMulticast_Work(UDPMulticast* link, uint64_t now) {
  if (!link) return;
  switch (link->state) {
    case UDPBroadcast_State_Idle: link->state = UDPBroadcast_State_ConnectInput; break;
    case UDPBroadcast_State_ConnectInput: _ConnectInput(link); break;
    case UDPBroadcast_State_ConnectOutput: _ConnectOutput(link); break;
    default: _UDPDatagram_Step(link, now); break;
  }
}

void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now) {
  if (!task) return;
  UDPMulticast_Work((UDPMulticast*)task->context, now);
  // Computed after the step, so the due time fits the state just entered.
  StateMachineWorker_RunBy(task, UDPBroadcast_NextDue((UDPMulticast*)task->context, now));
}

int UDPMulticast_GetMaxSize(UDPMulticast* link) { return UDPBroadcast_GetMaxSize(link); }

void UDPMulticast_HandlePacket(UDPMulticast* link, uint8_t* body, uint16_t length, uint64_t now) {
  UDPBroadcast_HandlePacket(link, body, length, now);
}

void UDPMulticast_Dispose(UDPMulticast* link) { UDPBroadcast_Dispose(link); }

void UDPMulticast_DisposePtr(UDPMulticast** link) { WAllocator_DisposePtr(link, UDPMulticast_Dispose); }
