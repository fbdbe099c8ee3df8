// TCP client, and the connect step it shares with the UDP client. A client is reused across
// reconnects: a connect step after a disconnect resolves the host again and makes a new socket.
#include "com/TCPClient.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/Vexa_DNSClient.h"

int _NetClient_Initialize(_NetClient* client, const char* host, uint16_t port) {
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

int _NetClient_Connect(_NetClient* client, int type, int protocol, bool* created) {
  *created = false;
  if (!client) return ComCarrier_State_Error;
  if (client->state == NETCLIENT_STATE_CONNECTED) return ComCarrier_State_Connected;
  uint32_t ipv4 = 0;
  int resolved = Vexa_DNSClient_Resolve(client->host.str, &ipv4);
  if (resolved == VEXA_DNS_PENDING) return ComCarrier_State_Pending;
  if (resolved != VEXA_DNS_RESOLVED && resolved != VEXA_DNS_STALE) return ComCarrier_State_Error;
  Socket_DisposePtr(&client->socket);
  int rc = Socket_InitializePtr(type, protocol, ipv4, client->port, nullptr, &client->socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    return ComCarrier_State_Error;
  }
  if (type == SOCK_STREAM) Socket_SetNoDelay(client->socket->fd);
  client->state = NETCLIENT_STATE_CONNECTED;
  *created = true;
  return ComCarrier_State_Connected;
}

int _NetClient_Read(_NetClient* client, uint8_t* buffer, uint32_t size) {
  return client && client->socket ? Socket_Read(client->socket, buffer, size) : -1;
}

int _NetClient_Write(_NetClient* client, const uint8_t* data, uint32_t length) {
  return client && client->socket ? Socket_Write(client->socket, data, length) : -1;
}

void _NetClient_Disconnect(_NetClient* client) {
  if (!client) return;
  Socket_DisposePtr(&client->socket);
  client->state = NETCLIENT_STATE_DISCONNECTED;
}

void _NetClient_Dispose(_NetClient* client) {
  if (!client) return;
  Socket_DisposePtr(&client->socket);
  wString_Dispose(&client->host);
}

int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port) {
  return _NetClient_Initialize(client, host, port);
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** client) {
  return _NetClient_InitializePtr(host, port, client, "TCPClient");
}

int TCPClient_Connect(TCPClient* client) {
  bool created;
  return _NetClient_Connect(client, SOCK_STREAM, IPPROTO_TCP, &created);
}

int TCPClient_Read(TCPClient* client, uint8_t* buffer, uint32_t size) { return _NetClient_Read(client, buffer, size); }

int TCPClient_Write(TCPClient* client, const uint8_t* data, uint32_t length) {
  return _NetClient_Write(client, data, length);
}

int TCPClient_Disconnect(TCPClient* client) {
  _NetClient_Disconnect(client);
  return 1;
}

void TCPClient_Dispose(TCPClient* client) {
  if (!client) return;
  TCPClient_Disconnect(client);
  _NetClient_Dispose(client);
}

void TCPClient_DisposePtr(TCPClient** client) { WAllocator_DisposePtr(client, TCPClient_Dispose); }

// ---- carrier set: the link calls through void* contexts ---------------------------------------

static int _TCPClient_CarrierConnect(void* context) { return TCPClient_Connect((TCPClient*)context); }
static int _TCPClient_CarrierRead(void* context, uint8_t* buffer, uint32_t capacity) {
  return TCPClient_Read((TCPClient*)context, buffer, capacity);
}
static int _TCPClient_CarrierWrite(void* context, const uint8_t* bytes, uint32_t count) {
  return TCPClient_Write((TCPClient*)context, bytes, count);
}
static int _TCPClient_CarrierDisconnect(void* context) { return TCPClient_Disconnect((TCPClient*)context); }

void TCPClient_FillCarrier(TCPClient* client, ComCarrier* carrier) {
  if (!carrier) return;
  memset(carrier, 0, sizeof(*carrier));
  carrier->context = client;
  carrier->Connect = _TCPClient_CarrierConnect;
  carrier->Read = _TCPClient_CarrierRead;
  carrier->Write = _TCPClient_CarrierWrite;
  carrier->Disconnect = _TCPClient_CarrierDisconnect;
}
