// The connect-step model the TCP and the UDP client share: the record both extend, and the
// steps and lifecycle they build on. A client holds a host name (or dotted IPv4 address) and a
// port and owns at most one socket; a connect step resolves the host through the DNS client
// and makes a new socket, and never blocks.
#pragma once

#include <cstdint>

#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "Libs/wrintf.h"
#include "com/ComCarrier.h"
#include "core/Socket.h"

#define NETCLIENT_STATE_NEW 0
#define NETCLIENT_STATE_CONNECTED 2  // a socket was created; the handshake may still be running
#define NETCLIENT_STATE_DISCONNECTED 3

// The fields the TCP and the UDP client share.
struct NetClient {
  wString host;    // host name or dotted IPv4 address as passed
  uint16_t port;   // destination port
  int32_t state;   // NETCLIENT_STATE_*
  Socket* socket;  // the current socket, owned; NULL when there is none
  char lookupFailure[384];  // why the last connect step found no address; "" when it did
};

// Fills the record; no network activity. Results: 0; -1 the host string was not created.
int NetClient_Initialize(NetClient* client, const char* host, uint16_t port);
// The connect step with a socket of type and protocol (a stream socket sends without Nagle's
// delay). Results (ComCarrier_State): connected, pending or error; *created tells whether it
// made a socket.
int NetClient_Connect(NetClient* client, int type, int protocol, bool* created);
int NetClient_Read(NetClient* client, uint8_t* buffer, uint32_t size);
int NetClient_Write(NetClient* client, const uint8_t* data, uint32_t length);
void NetClient_Disconnect(NetClient* client);
// The last failure in words: the name lookup's, the socket's error, or "closed by the peer";
// "" when there was none.
const char* NetClient_FailureText(const NetClient* client);
void NetClient_Dispose(NetClient* client);

// Allocates and initialises a client of a type that extends NetClient; a failed initialisation
// is logged "<kind>_Initialize: %i". Results: 0; -1 no memory; -2 initialisation failed.
template <typename Client>
int NetClient_InitializePtr(const char* host, uint16_t port, Client** client, const char* kind) {
  return WAllocator_InitializePtr(
      client,
      [&](Client* c) {
        int rc = NetClient_Initialize(c, host, port);
        if (rc != 0) wrintf("%s_Initialize: %i\r\n", kind, rc);
        return rc;
      },
      [](Client* c) { NetClient_Dispose(c); });
}
