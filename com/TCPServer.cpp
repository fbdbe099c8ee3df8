// TCP server. Accepted descriptors are non-blocking and close-on-exec from the start, so a
// connection never holds up the one thread and never leaks into a started daemon.
#include "com/TCPServer.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

// Creates a listening descriptor, binds it in Listen and passes one accepted connection to the
// callback on each Work call. These steps share fd, and a negative value there makes Work return 1
// without touching the socket, as after a failed Listen or a Disconnect.
int TCPServer_Initialize(TCPServer* server, uint8_t reuseAddress, void* user) {
  if (!server) return -1;
  memset(server, 0, sizeof(*server));
  server->user = user;
  server->fd = Socket_CreateListener(reuseAddress);
  return server->fd < 0 ? -1 : 0;
}

int TCPServer_InitializePtr(uint8_t reuseAddress, void* user, TCPServer** server) {
  return WAllocator_InitializePtr(server, [&](TCPServer* s) {
    int rc = TCPServer_Initialize(s, reuseAddress, user);
    if (rc != 0) wrintf("TCPServer_Initialize: %i\r\n", rc);
    return rc;
  });
}

int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_OnConnection onConnection) {
  if (!server) return -1;
  wrintf("TCPServer_Listen(%u);\r\n", (unsigned)port);
  int rc = Socket_Listen(server->fd, port, TCPSERVER_BACKLOG, &server->address);
  if (rc != 0) {
    TCPServer_Disconnect(server);
    return rc;
  }
  server->port = ntohs(server->address.sin_port);
  server->onConnection = onConnection;
  return 0;
}

int TCPServer_Work(TCPServer* server) {
  if (!server || server->fd < 0) return 1;
  Socket* socket = nullptr;
  int accepted = Socket_Accept(server->fd, &socket);
  // A negative accept result returns 0, just as a handled connection does; a positive one returns
  // 1.
  if (accepted != 0) return accepted < 0 ? 0 : 1;
  // With no callback set, the test stops before the call and the new socket is disposed here.
  if (!server->onConnection || server->onConnection(socket, server->user) != 0) Socket_DisposePtr(&socket);
  return 0;
}

void TCPServer_Disconnect(TCPServer* server) {
  if (!server) return;
  if (server->fd >= 0) Socket_CloseListener(server->fd);
  // With fd at -1 a second call skips the close, so it cannot hit a descriptor number reused
  // since.
  server->fd = -1;
}

void TCPServer_Dispose(TCPServer* server) { TCPServer_Disconnect(server); }

void TCPServer_DisposePtr(TCPServer** server) { WAllocator_DisposePtr(server, TCPServer_Dispose); }
