// Sockets: a thin, never-blocking IPv4 socket under the TCP and UDP clients, the TCP server, the
// TLS client and server and the HTTP server. Descriptors are close-on-exec and non-blocking from
// the moment they exist. Data transfer: a positive count of bytes moved, 0 when nothing can be
// moved now, -1 when the operation failed or there is no descriptor.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#define SOCKET_STATE_FAILED -1
#define SOCKET_STATE_CLOSED 0      // disconnected, or the peer closed the connection
#define SOCKET_STATE_CONNECTING 1  // created, connection started
#define SOCKET_STATE_USABLE 2

struct Socket {
  int32_t fd;     // descriptor, -1 when there is none
  int32_t state;  // SOCKET_STATE_*
  struct sockaddr_in address;  // the peer, port and address in network byte order
  int32_t error;               // errno of the last failed transfer (state -1); 0 for none
};

// existingFd not NULL: adopts that descriptor (state 2, the address is left zero for the caller).
// Otherwise creates an AF_INET socket of type (SOCK_STREAM or SOCK_DGRAM) and protocol and starts
// a connection to ipv4 (host byte order) and port without waiting (state 1).
// Results: 0; -1 the socket was not created.
int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t ipv4, uint16_t port,
                      const int32_t* existingFd);
// Allocates a record and initialises it; a failure is logged "Socket_Initialize: %i".
// Results: 0; -1 no memory; -2 initialisation failed.
int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, const int32_t* existingFd,
                         Socket** socket);
// One recv: bytes received; 0 when nothing is waiting, and 0 when the peer of a stream socket
// has closed the connection, which also sets the state to 0; -1 on any other error (state -1)
// or when there is no descriptor. Data, or nothing waiting, sets the state to 2.
int Socket_Read(Socket* socket, uint8_t* buffer, uint32_t size);
// One send that never raises SIGPIPE: bytes sent; 0 when it would block; -1 on any other error
// (state -1) or when there is no descriptor.
int Socket_Write(Socket* socket, const uint8_t* data, uint32_t length);
// Closes the descriptor if there is one, state 0. Always 1.
int Socket_Disconnect(Socket* socket);
void Socket_Dispose(Socket* socket);
// Disposes and frees the record and sets *socket to NULL.
void Socket_DisposePtr(Socket** socket);
// A non-blocking, close-on-exec TCP socket for a listener (SO_REUSEADDR when reuseAddress is
// 1): the descriptor, or -1.
int Socket_CreateListener(uint8_t reuseAddress);
// Closes a listening descriptor and ends its watch.
void Socket_CloseListener(int fd);
// Binds the listening descriptor to 0.0.0.0:port and listens with the backlog; *address gets the
// bound address, with the port the system chose for port 0. Results: 0; -1 bind failed;
// -2 listen failed.
int Socket_Listen(int fd, uint16_t port, int backlog, struct sockaddr_in* address);
// As Socket_Listen on one IPv4 address (network byte order; INADDR_ANY for every interface).
int Socket_ListenOn(int fd, uint32_t ipv4, uint16_t port, int backlog, struct sockaddr_in* address);
// Accepts one waiting connection as a non-blocking, close-on-exec socket record (state 2, the
// peer's address filled). Nothing is logged for it: any client can connect as often as it likes.
// Results: 0 and *socket; 1 nothing waiting (or accept failed); -1 no record (the descriptor is
// closed, logged).
int Socket_Accept(int listenFd, Socket** socket);
// Adds O_NONBLOCK to the descriptor's status flags.
void Socket_SetNonBlocking(int fd);
// Turns off Nagle's algorithm on a TCP descriptor: the protocol writes small frames and waits
// for their answers, which would otherwise wait for the peer's delayed acknowledgement.
// 0; -1 when the option could not be set.
int Socket_SetNoDelay(int fd);
