// TCP client over the connect-step model of NetClient. A client is reused across reconnects: a
// connect step after a disconnect resolves the host again and makes a new socket.
#include "com/TCPClient.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>


int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port) {
  return NetClient_Initialize(client, host, port);
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** client) {
  return NetClient_InitializePtr(host, port, client, "TCPClient");
}

int TCPClient_Connect(TCPClient* client) {
  bool created;
  return NetClient_Connect(client, SOCK_STREAM, IPPROTO_TCP, &created);
}

int TCPClient_Read(TCPClient* client, uint8_t* buffer, uint32_t size) { return NetClient_Read(client, buffer, size); }

int TCPClient_Write(TCPClient* client, const uint8_t* data, uint32_t length) {
  return NetClient_Write(client, data, length);
}

int TCPClient_Disconnect(TCPClient* client) {
  NetClient_Disconnect(client);
  return 1;
}

void TCPClient_Dispose(TCPClient* client) {
  if (!client) return;
  TCPClient_Disconnect(client);
  NetClient_Dispose(client);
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
// The state the last read or write left on the socket: closed by the peer or failed.
static int _TCPClient_CarrierDead(void* context) {
  auto* client = (TCPClient*)context;
  if (!client || client->state != NETCLIENT_STATE_CONNECTED || !client->socket) return 0;
  return client->socket->state == SOCKET_STATE_CLOSED || client->socket->state == SOCKET_STATE_FAILED;
}

static const char* _TCPClient_CarrierCause(void* context) { return NetClient_FailureText((TCPClient*)context); }

void TCPClient_FillCarrier(TCPClient* client, ComCarrier* carrier) {
  if (!carrier) return;
  memset(carrier, 0, sizeof(*carrier));
  carrier->context = client;
  carrier->Connect = _TCPClient_CarrierConnect;
  carrier->Read = _TCPClient_CarrierRead;
  carrier->Write = _TCPClient_CarrierWrite;
  carrier->Disconnect = _TCPClient_CarrierDisconnect;
  carrier->Dead = _TCPClient_CarrierDead;
  carrier->Cause = _TCPClient_CarrierCause;
}
