// UDP client over the connect step shared with the TCP client.
#include "com/UDPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

// Hands its calls on to the shared NetClient steps and adds only the datagram socket type and the
// log lines. A caller repeats the connect step while it returns 2, then reads and writes.
int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port) {
  return NetClient_Initialize(client, host, port);
}

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** client) {
  return NetClient_InitializePtr(host, port, client, "UDPClient");
}

int UDPClient_Connect(UDPClient* client) {
  bool created;
  // The connect step runs repeatedly while pending; created is true only for the step that made a
  // socket, so waiting does not fill the log.
  int rc = NetClient_Connect(client, SOCK_DGRAM, IPPROTO_UDP, &created);
  if (created) wrintf("UDPClient_Connect(%s:%u);\r\n", client->host.str, (unsigned)client->port);
  return rc;
}

int UDPClient_Read(UDPClient* client, uint8_t* buffer, uint32_t size) { return NetClient_Read(client, buffer, size); }

int UDPClient_Write(UDPClient* client, const uint8_t* data, uint32_t length) {
  return NetClient_Write(client, data, length);
}

int UDPClient_Disconnect(UDPClient* client) {
  if (!client) return 1;
  wrintf("UDPClient_Disconnect(%s:%u);\r\n", client->host.str ? client->host.str : "", (unsigned)client->port);
  NetClient_Disconnect(client);
  return 1;
}

void UDPClient_Dispose(UDPClient* client) {
  if (!client) return;
  wrintf("UDPClient_Dispose(%p)", (void*)client);
  // Disconnect logs the host text, so it has to run before NetClient_Dispose forgets it.
  UDPClient_Disconnect(client);
  NetClient_Dispose(client);
}

void UDPClient_DisposePtr(UDPClient** client) { WAllocator_DisposePtr(client, UDPClient_Dispose); }
