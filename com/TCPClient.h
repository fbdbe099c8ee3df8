// TCP client: a connection to a host name and port that is set up step by step without ever
// blocking, the carrier under the cloud link, the HTTP clients and the TCP carrier block. The
// host is resolved through the DNS client on every connect step until a socket exists; the
// connection is then started and completes in the background.
#pragma once

#include <cstdint>

#include "com/ComCarrier.h"
#include "com/NetClient.h"

struct TCPClient : NetClient {};

// Fills the record; no network activity. Results: 0; -1 the host string was not created.
int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port);
// Allocates and initialises a client; a failed initialisation is logged "TCPClient_Initialize: %i".
// Results: 0; -1 no memory; -2 initialisation failed.
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** client);
// One connect step. Results (ComCarrier_State): 0 connected, also when the connection has only
// been started (a refused one shows as -1 from the next read or write); 2 pending, the name is
// not resolved yet; 3 error: the name does not resolve or no socket was created. Never 1.
int TCPClient_Connect(TCPClient* client);
// Socket_Read / Socket_Write on the current socket; -1 when there is none.
int TCPClient_Read(TCPClient* client, uint8_t* buffer, uint32_t size);
int TCPClient_Write(TCPClient* client, const uint8_t* data, uint32_t length);
// Disposes the socket, state 3. Always 1.
int TCPClient_Disconnect(TCPClient* client);
// Disconnects and releases the host. Safe on a zeroed record and when called twice.
void TCPClient_Dispose(TCPClient* client);
// Disposes and frees the client and sets *client to NULL.
void TCPClient_DisposePtr(TCPClient** client);
// The carrier set of the client: Connect, Read, Write and Disconnect; no Poll.
void TCPClient_FillCarrier(TCPClient* client, ComCarrier* carrier);
