// TCP server. Accepted descriptors are non-blocking and close-on-exec from the start, so a
// connection never holds up the one thread and never leaks into a started daemon.
#include "com/TCPServer.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

int TCPServer_Initialize(TCPServer* server, uint8_t reuseAddress, void* user) {
  if (!server) return -1;
  memset(server, 0, sizeof(*server));
  server->user = user;
  server->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->fd < 0) return -1;
  if (reuseAddress == 1) {
    int on = 1;
    setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  return 0;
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
  server->address.sin_family = AF_INET;
  server->address.sin_port = htons(port);
  server->address.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = 0;
  if (bind(server->fd, (const struct sockaddr*)&server->address, sizeof(server->address)) != 0) rc = -1;
  else if (listen(server->fd, TCPSERVER_BACKLOG) != 0) rc = -2;
  if (rc != 0) {
    TCPServer_Disconnect(server);
    return rc;
  }
  struct sockaddr_in bound;
  socklen_t length = sizeof(bound);
  if (getsockname(server->fd, (struct sockaddr*)&bound, &length) == 0) server->address.sin_port = bound.sin_port;
  server->port = ntohs(server->address.sin_port);
  server->onConnection = onConnection;
  return 0;
}

void TCPServer_Work(TCPServer* server) {
  if (!server || server->fd < 0) return;
  struct sockaddr_in peer;
  socklen_t length = sizeof(peer);
  int32_t fd = accept4(server->fd, (struct sockaddr*)&peer, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  wrintf("newFd: %i\r\n", fd);
  Socket_SetNoDelay(fd);
  Socket* socket = nullptr;
  int rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, &fd, &socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  socket->address = peer;
  socket->state = SOCKET_STATE_USABLE;
  if (!server->onConnection || server->onConnection(socket, server->user) != 0) Socket_DisposePtr(&socket);
}

void TCPServer_Disconnect(TCPServer* server) {
  if (!server) return;
  if (server->fd >= 0) close(server->fd);
  server->fd = -1;
}

void TCPServer_Dispose(TCPServer* server) { TCPServer_Disconnect(server); }

void TCPServer_DisposePtr(TCPServer** server) { WAllocator_DisposePtr(server, TCPServer_Dispose); }
