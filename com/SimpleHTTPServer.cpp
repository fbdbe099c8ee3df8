// HTTP server. The open connections live in a small array that Work walks once per call; a
// connection that finished is only marked and the array is compacted after the walk, so the
// handler (called during the walk) never sees the array change under it.
//
// Work never sleeps and never waits for a client, yet it must not cost a wake-up when nothing
// happens: the listener and every connection are watched by the task worker's wait through the
// socket layer, so Work only says by when it must run again (the earliest connection deadline)
// and the wait ends by itself when a client connects or sends. A TLS session may hold decrypted
// bytes that poll cannot see; such a connection is read without being ready and asks for the
// next Work at once.
#include "com/SimpleHTTPServer.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>

#include "Libs/JSON/JSON.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"

namespace {

constexpr int kClosed = -2;  // the peer closed its side
constexpr uint32_t kReadBlock = 4096;
constexpr uint32_t kInputLimit = SIMPLEHTTPSERVER_HEADER_CAPACITY + SIMPLEHTTPSERVER_BODY_CAPACITY;

int TcpRead(void* c, uint8_t* b, uint32_t n) {
  auto* s = (Socket*)c;
  int r = Socket_Read(s, b, n);
  return r == 0 && s->state == SOCKET_STATE_CLOSED ? kClosed : r;
}
int TcpWrite(void* c, const uint8_t* d, uint32_t n) { return Socket_Write((Socket*)c, d, n); }
void TcpDisconnect(void* c) { Socket_Disconnect((Socket*)c); }
void TcpDispose(void** c) { Socket_DisposePtr((Socket**)c); }

int TlsRead(void* c, uint8_t* b, uint32_t n) {
  int r = TLSServer_Connection_Read((TLSServer_Connection*)c, b, n);
  if (r == MBEDTLS_ERR_SSL_CONN_EOF || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return kClosed;
  return r < 0 ? -1 : r;
}
int TlsWrite(void* c, const uint8_t* d, uint32_t n) {
  int r = TLSServer_Connection_Write((TLSServer_Connection*)c, d, n);
  return r < 0 ? -1 : r;
}
void TlsDisconnect(void* c) { TLSServer_Connection_Disconnect((TLSServer_Connection*)c); }
void TlsDispose(void** c) { TLSServer_Connection_DisposePtr((TLSServer_Connection**)c); }

bool HoldsInput(const SimpleHTTPServer_Connection* c) {
  return c->tls && TLSServer_Connection_Pending((const TLSServer_Connection*)c->context);
}

void FreeConnection(SimpleHTTPServer_Connection* c) {
  if (!c) return;
  if (c->context) {
    c->Disconnect(c->context);
    c->Dispose(&c->context);
  }
  Buffer_Free(&c->input);
  Buffer_Free(&c->output);
  WAllocator_Free(c);
}

int Adopt(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c) {
  if (server->connectionCount >= SIMPLEHTTPSERVER_MAX_CONNECTIONS || Buffer_Allocate(&c->input, 1024, 1) != 0 ||
      Buffer_Allocate(&c->output, 512, 1) != 0) {
    c->context = nullptr;  // the listener disposes it
    FreeConnection(c);
    return -1;
  }
  c->deadline = SystemMonotonicMS(nullptr) + SIMPLEHTTPSERVER_DEADLINE_MS;
  server->connections[server->connectionCount++] = c;
  return 0;
}

int OnTCPConnection(Socket* socket, void* user) {
  if (!socket || !user) return -1;
  auto* c = (SimpleHTTPServer_Connection*)WAllocator_Calloc(sizeof(SimpleHTTPServer_Connection));
  if (!c) return -1;
  c->context = socket;
  c->Read = TcpRead;
  c->Write = TcpWrite;
  c->Disconnect = TcpDisconnect;
  c->Dispose = TcpDispose;
  c->fd = socket->fd;
  return Adopt((SimpleHTTPServer*)user, c);
}

int OnTLSConnection(TLSServer_Connection* connection, void* user) {
  if (!connection || !user) return -1;
  auto* c = (SimpleHTTPServer_Connection*)WAllocator_Calloc(sizeof(SimpleHTTPServer_Connection));
  if (!c) return -1;
  c->context = connection;
  c->Read = TlsRead;
  c->Write = TlsWrite;
  c->Disconnect = TlsDisconnect;
  c->Dispose = TlsDispose;
  c->tls = 1;
  c->fd = connection->socket ? connection->socket->fd : -1;
  return Adopt((SimpleHTTPServer*)user, c);
}

bool HeadComplete(const Buffer& input) { return memmem(input.data, input.length, "\r\n\r\n", 4) != nullptr; }

const char* StatusText(int status) {
  switch (status) {
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    default: return "Bad Request";
  }
}

// Answers a request that cannot be handled; the handler is not called.
void Refuse(SimpleHTTPServer_Connection* c, int status, uint64_t now) {
  SimpleHTTPServer_SendError(c, status, StatusText(status), status == 400 ? "Failed to parse HTTP request" : nullptr);
  c->done = 1;
  c->deadline = now + SIMPLEHTTPSERVER_DEADLINE_MS;  // the answer gets its own time to go out
}

void Handle(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now) {
  SimpleHTTPServer_Request request;
  memset(&request, 0, sizeof(request));
  SimpleHTTPServer_ParseRequest(c->input.data, c->input.length, &request);
  if (server->handler) server->handler(&request, c, server->user);
  else SimpleHTTPServer_SendError(c, 500, "Internal Server Error", "No handler configured");
  c->done = 1;
  c->deadline = now + SIMPLEHTTPSERVER_DEADLINE_MS;
}

// Reads what the transport has now, up to the request's limit: 0 when it took all there was,
// negative when the client closed or failed, 1 when memory ran out. A short read ends it: the
// socket is empty then, and a call more would cost a system call for nothing.
int ReadAvailable(SimpleHTTPServer_Connection* c) {
  uint8_t block[kReadBlock];
  for (;;) {
    uint32_t room = kInputLimit - c->input.length;
    uint32_t want = room < sizeof(block) ? room : (uint32_t)sizeof(block);
    if (want == 0) return 0;
    int n = c->Read(c->context, block, want);
    if (n <= 0) return n;
    if (Buffer_AddBuffer(&c->input, block, (uint32_t)n) != 0) return 1;
    if ((uint32_t)n < want) return 0;
  }
}

// One step of a connection; false when it is finished and may be freed.
bool Step(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now, bool ready) {
  if (!c->done) {
    int n = 0;
    if (ready || HoldsInput(c)) n = ReadAvailable(c);
    if (n == 1) return false;
    SimpleHTTPServer_Request probe;
    int rc = SimpleHTTPServer_ParseRequest(c->input.data, c->input.length, &probe);
    if (rc == 0) Handle(server, c, now);
    else if (rc != 1) Refuse(c, rc, now);
    else if (n < 0 || now >= c->deadline) {
      // The client stopped (closed, failed or ran out of time) before its request was whole: a
      // body shorter than announced is answered 400, an incomplete header block is not answered.
      if (!HeadComplete(c->input) || n == -1) return false;
      Refuse(c, 400, now);
    }
    if (!c->done) return true;
  }
  // Write what is left, as far as the transport takes it now.
  while (c->output.available) {
    int n = c->Write(c->context, c->output.readPtr, c->output.available);
    if (n < 0) return false;
    if (n == 0) break;
    Buffer_ForwardRead(&c->output, (uint32_t)n);
  }
  if (!c->output.available) return false;
  return now < c->deadline;
}

}  // namespace

int SimpleHTTPServer_ParseMethod(const char* text, uint32_t length) {
  static const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE"};
  for (int i = 0; i < 4; ++i)
    if (strlen(kMethods[i]) == length && memcmp(kMethods[i], text, length) == 0) return i;
  return -1;
}

int SimpleHTTPServer_ParseRequest(const uint8_t* data, uint32_t length, SimpleHTTPServer_Request* request) {
  memset(request, 0, sizeof(*request));
  const char* text = (const char*)data;
  const char* end = length >= 4 ? (const char*)memmem(text, length, "\r\n\r\n", 4) : nullptr;
  if (!end) return length >= SIMPLEHTTPSERVER_HEADER_CAPACITY ? 400 : 1;
  uint32_t headLength = (uint32_t)(end - text) + 4;
  if (headLength > SIMPLEHTTPSERVER_HEADER_CAPACITY - 1) return 400;
  if (memchr(text, 0, headLength)) return 400;
  const char* lineEnd = (const char*)memmem(text, headLength, "\r\n", 2);
  const char* space = (const char*)memchr(text, ' ', (size_t)(lineEnd - text));
  if (!space) return 400;
  int method = SimpleHTTPServer_ParseMethod(text, (uint32_t)(space - text));
  if (method < 0) return 400;
  const char* target = space + 1;
  const char* targetEnd = (const char*)memchr(target, ' ', (size_t)(lineEnd - target));
  if (!targetEnd || targetEnd == target) return 400;
  size_t targetLength = (size_t)(targetEnd - target);
  if (targetLength > SIMPLEHTTPSERVER_PATH_CAPACITY - 1) return 414;
  request->method = method;
  memcpy(request->path, target, targetLength);
  // Content-Length in any letter case; the first one counts.
  uint32_t contentLength = 0;
  for (const char* line = lineEnd + 2; line < end + 2;) {
    const char* next = (const char*)memmem(line, (size_t)(end + 2 - line), "\r\n", 2);
    if (!next) break;
    const char* colon = (const char*)memchr(line, ':', (size_t)(next - line));
    if (colon && colon - line == 14 && strncasecmp(line, "content-length", 14) == 0) {
      char value[32];
      const char* v = colon + 1;
      while (v < next && (*v == ' ' || *v == '\t')) ++v;
      size_t n = (size_t)(next - v);
      while (n && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
      if (n >= sizeof(value)) return 400;
      memcpy(value, v, n);
      value[n] = '\0';
      if (strtou32_strict(value, &contentLength) != 0) return 400;
      break;
    }
    line = next + 2;
  }
  if (contentLength > SIMPLEHTTPSERVER_BODY_CAPACITY - 1) return 413;
  request->contentLength = (int32_t)contentLength;
  uint32_t have = length - headLength;
  if (have < contentLength) return 1;
  memcpy(request->body, text + headLength, contentLength);
  request->bodyLength = (int32_t)contentLength;
  return 0;
}

int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** server) {
  if (!config || !server) return -1;
  *server = nullptr;
  auto* s = (SimpleHTTPServer*)WAllocator_Calloc(sizeof(SimpleHTTPServer));
  if (!s) return -2;
  s->useTLS = config->useTLS;
  s->handler = config->handler;
  s->user = config->user;
  int rc;
  if (s->useTLS) {
    rc = TLSServer_InitializePtr(1, s, &s->tls);
    if (rc != 0) wrintf("SimpleHTTPServer: TLSServer_InitializePtr failed: %i\r\n", rc);
  } else {
    rc = TCPServer_InitializePtr(1, s, &s->tcp);
    if (rc != 0) wrintf("SimpleHTTPServer: TCPServer_InitializePtr failed: %i\r\n", rc);
  }
  if (rc != 0) {
    WAllocator_Free(s);
    return -3;
  }
  if (s->useTLS && config->certPath && config->keyPath) {
    rc = TLSServer_SetCertificate(s->tls, config->certPath, config->keyPath);
    if (rc != 0) {
      wrintf("SimpleHTTPServer: TLSServer_SetCertificate failed: %i\r\n", rc);
      TLSServer_DisposePtr(&s->tls);
      WAllocator_Free(s);
      return -4;
    }
  }
  *server = s;
  return 0;
}

int SimpleHTTPServer_Listen(SimpleHTTPServer* server, uint16_t port) {
  if (!server) return -1;
  int rc = server->useTLS ? TLSServer_Listen(server->tls, port, OnTLSConnection)
                          : TCPServer_Listen(server->tcp, port, OnTCPConnection);
  if (rc == 0) {
    server->listening = 1;
    wrintf("SimpleHTTPServer: Listening on port %u (%s)\r\n", (unsigned)SimpleHTTPServer_Port(server),
           server->useTLS ? "TLS" : "TCP");
  } else {
    wrintf("SimpleHTTPServer: Listen failed on port %u: %i\r\n", (unsigned)port, rc);
  }
  return rc;
}

uint16_t SimpleHTTPServer_Port(const SimpleHTTPServer* server) {
  if (!server) return 0;
  return server->useTLS ? (server->tls ? server->tls->port : 0) : (server->tcp ? server->tcp->port : 0);
}

uint64_t SimpleHTTPServer_Work(SimpleHTTPServer* server) {
  if (!server || !server->listening) return STATEMACHINE_RUN_NEVER;
  // Every waiting client while there is room; the room bounds one call.
  bool full = false;
  while (!(full = server->connectionCount >= SIMPLEHTTPSERVER_MAX_CONNECTIONS)) {
    int accepted = server->useTLS ? TLSServer_Work(server->tls) : TCPServer_Work(server->tcp);
    if (accepted != 0) break;
  }
  uint64_t now = SystemMonotonicMS(nullptr);
  uint32_t count = server->connectionCount;
  if (count == 0) return STATEMACHINE_RUN_NEVER;
  struct pollfd fds[SIMPLEHTTPSERVER_MAX_CONNECTIONS];
  for (uint32_t i = 0; i < count; ++i)
    fds[i] = {server->connections[i]->fd, (short)(server->connections[i]->done ? POLLOUT : POLLIN), 0};
  poll(fds, count, 0);  // never waits: it only tells which connections can move
  uint32_t kept = 0;
  uint64_t due = STATEMACHINE_RUN_NEVER;
  for (uint32_t i = 0; i < count; ++i) {
    SimpleHTTPServer_Connection* c = server->connections[i];
    bool ready = fds[i].revents != 0;
    if (!Step(server, c, now, ready)) {
      FreeConnection(c);
      continue;
    }
    server->connections[kept++] = c;
    uint64_t own = HoldsInput(c) ? now : c->deadline;
    if (own < due) due = own;
  }
  server->connectionCount = kept;
  // Clients left in the backlog for want of room are taken as soon as there is room again: the
  // listener may have left the wait meanwhile, as it stayed ready while nobody accepted.
  if (full && kept < SIMPLEHTTPSERVER_MAX_CONNECTIONS) due = now;
  return due;
}

void SimpleHTTPServer_Stop(SimpleHTTPServer* server) {
  if (!server) return;
  for (uint32_t i = 0; i < server->connectionCount; ++i) FreeConnection(server->connections[i]);
  server->connectionCount = 0;
  if (server->tls) TLSServer_Disconnect(server->tls);
  if (server->tcp) TCPServer_Disconnect(server->tcp);
  server->listening = 0;
}

void SimpleHTTPServer_Dispose(SimpleHTTPServer* server) {
  if (!server) return;
  SimpleHTTPServer_Stop(server);
  TLSServer_DisposePtr(&server->tls);
  TCPServer_DisposePtr(&server->tcp);
}

void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server) { WAllocator_DisposePtr(server, SimpleHTTPServer_Dispose); }

void SimpleHTTPServer_SendResponse(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                   const char* contentType, const char* body, int bodyLength) {
  if (!connection || connection->answered) return;
  if (!body || bodyLength < 0) bodyLength = 0;
  char head[512];
  int n = snprintf(head, sizeof(head),
                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                   "Access-Control-Allow-Origin: *\r\n\r\n",
                   status, statusText ? statusText : "", contentType ? contentType : "text/plain", bodyLength);
  if (n < 0) return;
  if (n > (int)sizeof(head) - 1) n = (int)sizeof(head) - 1;
  if ((uint64_t)connection->output.length + (uint64_t)n + (uint64_t)bodyLength > SIMPLEHTTPSERVER_MAX_OUTPUT) {
    wrintf("SimpleHTTPServer: response too large: %d\r\n", bodyLength);
    return;
  }
  connection->answered = 1;
  if (Buffer_AddBuffer(&connection->output, head, (uint32_t)n) != 0 ||
      (bodyLength > 0 && Buffer_AddBuffer(&connection->output, body, (uint32_t)bodyLength) != 0)) {
    wrintf("SimpleHTTPServer: no memory for the response\r\n");
    Buffer_Reset(&connection->output);
  }
}

void SimpleHTTPServer_SendJSON(SimpleHTTPServer_Connection* connection, int status, const char* statusText, json_t* json) {
  JSONRef value(json);
  if (!connection || !json) return;
  JSONText text(json, JSON_COMPACT);
  if (!text.text) {
    SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "JSON serialization failed");
    return;
  }
  SimpleHTTPServer_SendResponse(connection, status, statusText, "application/json", text.text, (int)strlen(text.text));
}

void SimpleHTTPServer_SendError(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                const char* message) {
  if (!connection) return;
  const char* text = message ? message : (statusText ? statusText : "");
  JSONRef error(json_pack("{s:i,s:s}", "error", status, "message", text));
  JSONText body(error.value, JSON_COMPACT);
  if (!body.text) {
    static const char kInternal[] = "{\"error\":\"internal\"}";
    SimpleHTTPServer_SendResponse(connection, 500, "Internal Server Error", "application/json", kInternal,
                                  (int)sizeof(kInternal) - 1);
    return;
  }
  SimpleHTTPServer_SendResponse(connection, status, statusText, "application/json", body.text, (int)strlen(body.text));
}
