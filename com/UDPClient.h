// UDP client: the TCP client's connect-step model over a connected datagram socket, so reads
// take datagrams from that peer only and every write sends one datagram. The SNTP client uses it.
#pragma once

#include <cstdint>

#include "com/TCPClient.h"

struct UDPClient : NetClient {};

// Results as the TCP client's; failures of UDPClient_InitializePtr are logged
// "UDPClient_Initialize: %i".
int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port);
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** client);
// One connect step; logs "UDPClient_Connect(host:port);" each time it creates a socket.
// Results: 0 connected; 2 pending; 3 error.
int UDPClient_Connect(UDPClient* client);
int UDPClient_Read(UDPClient* client, uint8_t* buffer, uint32_t size);
int UDPClient_Write(UDPClient* client, const uint8_t* data, uint32_t length);
// Logs "UDPClient_Disconnect(host:port);", disposes the socket, state 3. Always 1.
int UDPClient_Disconnect(UDPClient* client);
// Logs "UDPClient_Dispose(%p)", disconnects and forgets the host.
void UDPClient_Dispose(UDPClient* client);
void UDPClient_DisposePtr(UDPClient** client);
