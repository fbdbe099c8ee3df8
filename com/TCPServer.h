// TCP server: a non-blocking listening socket on all local addresses that hands each accepted
// connection to a callback, one connection per Work call. The HTTP server runs on it.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/Socket.h"

#define TCPSERVER_BACKLOG 4096

// Receives an accepted connection. 0: the callback keeps the socket and disposes it later
// (Socket_DisposePtr); anything else: the server disposes it right after the call.
typedef int (*TCPServer_OnConnection)(Socket* socket, void* user);

struct TCPServer {
  uint16_t port;                 // the listening port (the one the system chose for port 0)
  int32_t fd;                    // listening descriptor, -1 when closed
  struct sockaddr_in address;    // 0.0.0.0 and the port, network byte order
  TCPServer_OnConnection onConnection;
  void* user;                    // passed to onConnection
};

// Creates the non-blocking, close-on-exec stream socket; SO_REUSEADDR when reuseAddress is 1.
// Results: 0; -1 no socket.
int TCPServer_Initialize(TCPServer* server, uint8_t reuseAddress, void* user);
// Allocates and initialises; a failure is logged "TCPServer_Initialize: %i".
// Results: 0; -1 no memory; -2 initialisation failed.
int TCPServer_InitializePtr(uint8_t reuseAddress, void* user, TCPServer** server);
// Logs "TCPServer_Listen(port);", binds 0.0.0.0:port and listens. Results: 0; -1 bind failed;
// -2 listen failed. On a failure the listening descriptor is closed and fd is -1.
int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_OnConnection onConnection);
// Accepts at most one waiting connection and hands it to onConnection. Results: 0 a connection
// was accepted (whatever became of it); 1 nothing was waiting.
int TCPServer_Work(TCPServer* server);
// Closes the listening descriptor.
void TCPServer_Disconnect(TCPServer* server);
void TCPServer_Dispose(TCPServer* server);
// Disposes and frees the server and sets *server to NULL.
void TCPServer_DisposePtr(TCPServer** server);
