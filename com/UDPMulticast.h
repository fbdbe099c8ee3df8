// The multicast datagram link: the twin of UDPBroadcast that joins an IPv4 multicast group on one
// port and sends every frame to the group. Its input socket binds 0.0.0.0 and the port with
// address reuse and joins the group on any interface; its error wait is 4000 ms. A group text
// that is not a dotted IPv4 address inside 224.0.0.0/4 is refused at initialisation.
#pragma once

#include "com/UDPBroadcast.h"

struct UDPMulticast : UDPBroadcast {};

// Allocates and initialises: logs "UDPMulticast_Initialize(%s:%u);", the task "UDPMulticast".
// 0; -1 no memory; -2 the group is not a multicast IPv4 address (logged
// "UDPMulticast_Initialize: %i" with -1; nothing is left allocated).
int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
int UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port);
void UDPMulticast_Work(UDPMulticast* link, uint64_t nowMs);
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t nowMs);
int UDPMulticast_GetMaxSize(UDPMulticast* link);
void UDPMulticast_HandlePacket(UDPMulticast* link, uint8_t* body, uint16_t length, uint64_t nowMs);
// Logs "UDPMulticast_Dispose();", closes both sockets, deletes the task. Safe twice.
void UDPMulticast_Dispose(UDPMulticast* link);
void UDPMulticast_DisposePtr(UDPMulticast** link);
