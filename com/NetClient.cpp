// The connect-step model the TCP and the UDP client share: a host name and port, resolved
// through the DNS client on every connect step until a socket exists, and the one socket the
// client owns. A connect step never blocks; a stream connection completes in the background.
#include "com/NetClient.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/Vexa_DNSClient.h"

// Zeroing the record first leaves the socket NULL and the failure text empty, so reads, writes and
// NetClient_FailureText work before any connect step.
int NetClient_Initialize(NetClient* client, const char* host, uint16_t port) {
  if (!client) return -1;
  memset(client, 0, sizeof(*client));
  client->port = port;
  client->state = NETCLIENT_STATE_NEW;
  if (wString_Initialize(&client->host, 8) != 0 || wString_Set(&client->host, host) != 0) {
    wString_Dispose(&client->host);
    return -1;
  }
  return 0;
}

// The created flag must not be null: it is written even when client is null. Until a step returns
// connected, each call resolves the name again; after that, calls return early with the flag false
// until NetClient_Disconnect changes the state.
int NetClient_Connect(NetClient* client, int type, int protocol, bool* created) {
  *created = false;
  if (!client) return ComCarrier_State_Error;
  if (client->state == NETCLIENT_STATE_CONNECTED) return ComCarrier_State_Connected;
  uint32_t ipv4 = 0;
  int resolved = Vexa_DNSClient_Resolve(client->host.str, &ipv4);
  // A pending lookup leaves the state, the socket and the earlier failure text as they were.
  if (resolved == VEXA_DNS_PENDING) return ComCarrier_State_Pending;
  // A stale address is still used for connecting; other results end the step with an error.
  if (resolved != VEXA_DNS_RESOLVED && resolved != VEXA_DNS_STALE) {
    const char* why = Vexa_DNSClient_FailureText(client->host.str);
    if (*why) snprintf(client->lookupFailure, sizeof(client->lookupFailure), "%s", why);
    else
      snprintf(client->lookupFailure, sizeof(client->lookupFailure), "the name \"%s\" does not resolve",
               wrintf_Quote(client->host.str));
    return ComCarrier_State_Error;
  }
  // NetClient_FailureText looks at this text first, so an old lookup failure left here would hide
  // the new socket's error.
  client->lookupFailure[0] = '\0';
  Socket_DisposePtr(&client->socket);
  int rc = Socket_InitializePtr(type, protocol, ipv4, client->port, nullptr, &client->socket);
  // The state is unchanged here, so the next step tries again from the lookup.
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    return ComCarrier_State_Error;
  }
  if (type == SOCK_STREAM) Socket_SetNoDelay(client->socket->fd);
  client->state = NETCLIENT_STATE_CONNECTED;
  *created = true;
  return ComCarrier_State_Connected;
}

int NetClient_Read(NetClient* client, uint8_t* buffer, uint32_t size) {
  return client && client->socket ? Socket_Read(client->socket, buffer, size) : -1;
}

int NetClient_Write(NetClient* client, const uint8_t* data, uint32_t length) {
  return client && client->socket ? Socket_Write(client->socket, data, length) : -1;
}

// Host and port stay, so a later NetClient_Connect can open a new socket.
void NetClient_Disconnect(NetClient* client) {
  if (!client) return;
  Socket_DisposePtr(&client->socket);
  client->state = NETCLIENT_STATE_DISCONNECTED;
}

const char* NetClient_FailureText(const NetClient* client) {
  if (!client) return "";
  if (client->lookupFailure[0]) return client->lookupFailure;
  if (!client->socket) return "";
  // A failed socket whose error is 0 falls through to the empty text.
  if (client->socket->state == SOCKET_STATE_FAILED && client->socket->error) return strerror(client->socket->error);
  if (client->socket->state == SOCKET_STATE_CLOSED) return "closed by the peer";
  return "";
}

// Releases what the record owns, not the record's own memory.
void NetClient_Dispose(NetClient* client) {
  if (!client) return;
  Socket_DisposePtr(&client->socket);
  wString_Dispose(&client->host);
}

