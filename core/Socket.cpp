// IPv4 sockets that never block. A connection is only started here; its outcome shows in later
// reads and writes: 0 while it is being set up, -1 once it was refused or failed. A stream peer
// that closes the connection is marked in the state right away, so users that read until the
// close (HTTP bodies) or watch a dead cloud connection need not wait for a time-out.
//
// Every descriptor is watched by the task worker's wait from its creation to its close: for
// reading, and for writing while a connection is being set up or a send would block, so that a
// loop with nothing to do sleeps until one of them can move. A stream whose peer has closed is
// no longer watched: it would end every wait until its owner drops it.
#include "core/Socket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"

namespace {

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A zero-length datagram is data, not an end of stream.
bool IsStream(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// A connection being set up is watched for writing until its first read or write shows its
// outcome; later reads leave the watch to the writes.
void MarkUsable(Socket* socket) {
  if (socket->state == SOCKET_STATE_CONNECTING &&
      (StateMachineWorker_Watched(socket->fd) & STATEMACHINE_WATCH_WRITE))
    StateMachineWorker_Watch(socket->fd, STATEMACHINE_WATCH_READ);
  socket->state = SOCKET_STATE_USABLE;
}

void WatchForRoom(int fd) { StateMachineWorker_Watch(fd, STATEMACHINE_WATCH_READ | STATEMACHINE_WATCH_WRITE); }

}  // namespace

int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t ipv4, uint16_t port,
                      const int32_t* existingFd) {
  if (!socket) return -1;
  memset(socket, 0, sizeof(*socket));
  if (existingFd) {
    socket->fd = *existingFd;
    socket->state = SOCKET_STATE_USABLE;
    StateMachineWorker_Watch(socket->fd, STATEMACHINE_WATCH_READ);
    return 0;
  }
  socket->fd = -1;
  socket->state = SOCKET_STATE_CLOSED;
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  socket->fd = fd;
  socket->address.sin_family = AF_INET;
  socket->address.sin_port = htons(port);
  socket->address.sin_addr.s_addr = htonl(ipv4);
  // The outcome is seen by the first read or write.
  int ignored = connect(fd, (const struct sockaddr*)&socket->address, sizeof(socket->address));
  (void)ignored;
  socket->state = SOCKET_STATE_CONNECTING;
  StateMachineWorker_Watch(fd, STATEMACHINE_WATCH_READ | STATEMACHINE_WATCH_WRITE);
  return 0;
}

int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, const int32_t* existingFd,
                         Socket** socket) {
  return WAllocator_InitializePtr(socket, [&](Socket* s) {
    int rc = Socket_Initialize(s, type, protocol, ipv4, port, existingFd);
    if (rc != 0) wrintf("Socket_Initialize: %i\r\n", rc);
    return rc;
  });
}

int Socket_Read(Socket* socket, uint8_t* buffer, uint32_t size) {
  if (!socket || socket->fd < 0 || (!buffer && size)) return -1;
  if (size == 0) return 0;
  // The last poll said nothing waits: an idle pass does not ask again for each reader.
  if (!StateMachineWorker_Readable(socket->fd)) {
    MarkUsable(socket);
    return 0;
  }
  ssize_t n = recv(socket->fd, buffer, size > INT_MAX ? INT_MAX : size, 0);
  if (n > 0) {
    StateMachineWorker_Serviced(socket->fd);
    MarkUsable(socket);
    return (int)n;
  }
  if (n == 0) {
    if (IsStream(socket->fd)) {
      socket->state = SOCKET_STATE_CLOSED;
      StateMachineWorker_Unwatch(socket->fd);
    } else {
      MarkUsable(socket);
    }
    return 0;
  }
  if (WouldBlock(errno)) {
    StateMachineWorker_Drained(socket->fd);
    MarkUsable(socket);
    return 0;
  }
  socket->error = errno;
  socket->state = SOCKET_STATE_FAILED;
  StateMachineWorker_Unwatch(socket->fd);
  return -1;
}

int Socket_Write(Socket* socket, const uint8_t* data, uint32_t length) {
  if (!socket || socket->fd < 0 || (!data && length)) return -1;
  if (length == 0) return 0;
  ssize_t n = send(socket->fd, data, length > INT_MAX ? INT_MAX : length, MSG_NOSIGNAL);
  if (n >= 0) {
    if (n > 0) StateMachineWorker_Serviced(socket->fd);
    // All of it went: nothing waits for room any more.
    if ((uint32_t)n == length && StateMachineWorker_Watched(socket->fd) & STATEMACHINE_WATCH_WRITE)
      StateMachineWorker_Watch(socket->fd, STATEMACHINE_WATCH_READ);
    else if ((uint32_t)n < length) WatchForRoom(socket->fd);
    return (int)n;
  }
  if (WouldBlock(errno)) {
    WatchForRoom(socket->fd);
    return 0;
  }
  socket->error = errno;
  socket->state = SOCKET_STATE_FAILED;
  StateMachineWorker_Unwatch(socket->fd);
  return -1;
}

int Socket_Disconnect(Socket* socket) {
  if (!socket) return 1;
  if (socket->fd >= 0) {
    StateMachineWorker_Unwatch(socket->fd);
    close(socket->fd);
  }
  socket->fd = -1;
  socket->state = SOCKET_STATE_CLOSED;
  return 1;
}

void Socket_Dispose(Socket* socket) { Socket_Disconnect(socket); }

void Socket_DisposePtr(Socket** socket) { WAllocator_DisposePtr(socket, Socket_Dispose); }

void Socket_SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int Socket_Listen(int fd, uint16_t port, int backlog, struct sockaddr_in* address) {
  return Socket_ListenOn(fd, htonl(INADDR_ANY), port, backlog, address);
}

int Socket_ListenOn(int fd, uint32_t ipv4, uint16_t port, int backlog, struct sockaddr_in* address) {
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  address->sin_addr.s_addr = ipv4;
  if (fd < 0 || bind(fd, (const struct sockaddr*)address, sizeof(*address)) != 0) return -1;
  if (listen(fd, backlog) != 0) return -2;
  StateMachineWorker_Watch(fd, STATEMACHINE_WATCH_READ);
  struct sockaddr_in bound;
  socklen_t length = sizeof(bound);
  if (getsockname(fd, (struct sockaddr*)&bound, &length) == 0) address->sin_port = bound.sin_port;
  return 0;
}

int Socket_Accept(int listenFd, Socket** socket) {
  *socket = nullptr;
  struct sockaddr_in peer;
  socklen_t length = sizeof(peer);
  // An accept that finds nothing still costs the kernel a new file: ask only after the poll
  // saw a connection waiting.
  if (!StateMachineWorker_Readable(listenFd)) return 1;
  int32_t fd = accept4(listenFd, (struct sockaddr*)&peer, &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (WouldBlock(errno)) StateMachineWorker_Drained(listenFd);
    return 1;
  }
  StateMachineWorker_Serviced(listenFd);
  // Answers are small frames; without this each waits for the peer's delayed acknowledgement.
  Socket_SetNoDelay(fd);
  int rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, &fd, socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return -1;
  }
  (*socket)->address = peer;
  (*socket)->state = SOCKET_STATE_USABLE;
  return 0;
}

void Socket_CloseListener(int fd) {
  if (fd < 0) return;
  StateMachineWorker_Unwatch(fd);
  close(fd);
}

int Socket_CreateListener(uint8_t reuseAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && reuseAddress == 1) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  return fd;
}

int Socket_SetNoDelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}
