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
//
// Room for a new client is made by closing the oldest connection still waiting for its request;
// the walk that picks it runs before the accepted one joins the array, and at most a table's
// worth are closed per Work, so a client accepted in this Work is never closed by it.
#include "com/SimpleHTTPServer.h"

#include <arpa/inet.h>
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
  c->accepted = SystemMonotonicMS(nullptr);
  c->deadline = c->accepted + SIMPLEHTTPSERVER_DEADLINE_MS;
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
    case 501: return "Not Implemented";
    default: return "Bad Request";
  }
}

// Closes the oldest connection whose request has not arrived whole. false when every open
// connection is answering.
bool EvictOldestWaiting(SimpleHTTPServer* server) {
  uint32_t oldest = server->connectionCount;
  for (uint32_t i = 0; i < server->connectionCount; ++i) {
    const SimpleHTTPServer_Connection* c = server->connections[i];
    if (!c->done && (oldest == server->connectionCount || c->accepted < server->connections[oldest]->accepted))
      oldest = i;
  }
  if (oldest == server->connectionCount) return false;
  FreeConnection(server->connections[oldest]);
  for (uint32_t i = oldest + 1; i < server->connectionCount; ++i) server->connections[i - 1] = server->connections[i];
  server->connectionCount--;
  return true;
}

int ListenerFd(const SimpleHTTPServer* server) {
  if (server->useTLS) return server->tls ? server->tls->fd : -1;
  return server->tcp ? server->tcp->fd : -1;
}

// A client waits in the backlog: the wait's poll saw the listener ready, and it still is.
bool ClientWaiting(const SimpleHTTPServer* server) {
  int fd = ListenerFd(server);
  if (fd < 0 || !StateMachineWorker_Readable(fd)) return false;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int AcceptOne(SimpleHTTPServer* server) {
  return server->useTLS ? TLSServer_Work(server->tls) : TCPServer_Work(server->tcp);
}

// Answers a request that cannot be handled; the handler is not called. Where such a request
// ends is not known, so its connection ends with the answer.
void Refuse(SimpleHTTPServer_Connection* c, int status, uint64_t now) {
  c->keepAlive = 0;
  SimpleHTTPServer_SendError(c, status, StatusText(status), status == 400 ? "Failed to parse HTTP request" : nullptr);
  c->done = 1;
  c->deadline = now + SIMPLEHTTPSERVER_DEADLINE_MS;  // the answer gets its own time to go out
}

void Handle(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now) {
  SimpleHTTPServer_Request request;
  memset(&request, 0, sizeof(request));
  SimpleHTTPServer_ParseRequest(c->input.data, c->input.length, &request);
  c->headOnly = request.method == SimpleHTTPServer_Method_HEAD;
  c->served++;
  c->keepAlive = request.keepAlive && c->served < SIMPLEHTTPSERVER_MAX_REQUESTS;
  c->consumed = request.length;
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

// One step of a connection's current request; false when the connection is to be freed. A
// request that was handled and whose answer is out is left to Step.
bool StepRequest(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now, bool ready) {
  if (!c->done) {
    int n = 0;
    if (ready || HoldsInput(c)) n = ReadAvailable(c);
    if (n == 1) return false;
    SimpleHTTPServer_Request probe;
    int rc = SimpleHTTPServer_ParseRequest(c->input.data, c->input.length, &probe);
    if (rc == 0) Handle(server, c, now);
    else if (rc != 1) Refuse(c, rc, now);
    else if (c->input.length >= kInputLimit) Refuse(c, 413, now);  // chunk framing beyond the body's room
    else if (n < 0 || now >= c->deadline) {
      // The client stopped (closed, failed or ran out of time) before its request was whole: a
      // body shorter than announced is answered 400, an incomplete header block is not answered.
      if (!HeadComplete(c->input) || n == -1) return false;
      Refuse(c, 400, now);
    } else if (probe.expectContinue && !c->continued) {
      // The client holds its body back until it hears from us (curl waits a second otherwise).
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      c->continued = 1;
      if (Buffer_AddBuffer(&c->output, kContinue, sizeof(kContinue) - 1) != 0) return false;
    }
  }
  // Write what is left, as far as the transport takes it now.
  while (c->output.available) {
    int n = c->Write(c->context, c->output.readPtr, c->output.available);
    if (n < 0) return false;
    if (n == 0) break;
    Buffer_ForwardRead(&c->output, (uint32_t)n);
  }
  if (!c->done || !c->output.available) return true;
  return now < c->deadline;
}

// A kept connection starts over with the bytes that came after the request it answered.
void NextRequest(SimpleHTTPServer_Connection* c, uint64_t now) {
  uint32_t rest = c->consumed < c->input.length ? c->input.length - c->consumed : 0;
  if (rest) memmove(c->input.data, c->input.data + c->consumed, rest);
  Buffer_Reset(&c->input);
  Buffer_ForwardWrite(&c->input, rest);
  Buffer_Reset(&c->output);
  c->answered = c->done = c->headOnly = c->continued = c->keepAlive = 0;
  c->consumed = 0;
  // An idle connection is the first to make room for a new client, after older waiting ones.
  c->accepted = now;
  c->deadline = now + SIMPLEHTTPSERVER_KEEPALIVE_MS;
}

// One step of a connection; false when it is finished and may be freed. Requests a client sent
// ahead are taken one after the other, each once the answer before it is out; the number of
// requests per connection bounds the loop.
bool Step(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now, bool ready) {
  for (;;) {
    if (!StepRequest(server, c, now, ready)) return false;
    if (!c->done || c->output.available) return true;
    // A handler that answered nothing leaves the client a closed connection.
    if (!c->keepAlive || !c->answered) return false;
    NextRequest(c, now);
    if (c->input.length == 0) return true;
  }
}

// The value of a header line without the blanks around it.
void TrimValue(const char* colon, const char* lineEnd, const char** value, uint32_t* length) {
  const char* v = colon + 1;
  while (v < lineEnd && (*v == ' ' || *v == '\t')) ++v;
  const char* e = lineEnd;
  while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
  *value = v;
  *length = (uint32_t)(e - v);
}

bool ValueIs(const char* value, uint32_t length, const char* word) {
  return strlen(word) == length && strncasecmp(value, word, length) == 0;
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes a chunked body that starts at p (have bytes so far) into request->body; *used is its
// length on the wire, trailer included. 0 whole; 1 more is wanted; 400 the coding is broken;
// 413 the body would not fit.
int DecodeChunked(const char* p, uint32_t have, SimpleHTTPServer_Request* request, uint32_t* used) {
  const uint32_t room = SIMPLEHTTPSERVER_BODY_CAPACITY - 1;
  uint32_t at = 0, total = 0;
  for (;;) {
    const char* line = p + at;
    const char* end = (const char*)memmem(line, have - at, "\r\n", 2);
    if (!end) return have - at > 64 ? 400 : 1;  // a size line is a few hex digits and an extension
    uint32_t size = 0, digits = 0;
    const char* q = line;
    for (int d; q < end && (d = HexDigit(*q)) >= 0; ++q) {
      if (++digits > 8) return 413;
      size = size * 16 + (uint32_t)d;
    }
    if (digits == 0) return 400;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    if (q < end && *q != ';') return 400;
    at = (uint32_t)(end - p) + 2;
    if (size == 0) {
      // The trailer: header lines, dropped, up to the empty line.
      if (have - at >= 2 && p[at] == '\r' && p[at + 1] == '\n') {
        at += 2;
        break;
      }
      const char* trailerEnd = (const char*)memmem(p + at, have - at, "\r\n\r\n", 4);
      if (!trailerEnd) return 1;
      at = (uint32_t)(trailerEnd - p) + 4;
      break;
    }
    if (size > room - total) return 413;
    if (have - at < size + 2) return 1;
    if (p[at + size] != '\r' || p[at + size + 1] != '\n') return 400;
    memcpy(request->body + total, p + at, size);
    total += size;
    at += size + 2;
  }
  request->bodyLength = (int32_t)total;
  *used = at;
  return 0;
}

// Whether a comma-separated header value holds the token (any letter case).
bool HasToken(const char* value, uint32_t length, const char* token) {
  for (uint32_t at = 0; at < length;) {
    uint32_t end = at;
    while (end < length && value[end] != ',') ++end;
    uint32_t from = at, to = end;
    while (from < to && (value[from] == ' ' || value[from] == '\t')) ++from;
    while (to > from && (value[to - 1] == ' ' || value[to - 1] == '\t')) --to;
    if (ValueIs(value + from, to - from, token)) return true;
    at = end + 1;
  }
  return false;
}

// Where the path of a target starts: an absolute-form target ("http://host:port/path?query",
// scheme in any letter case) without its scheme and authority. nullptr for an absolute form
// without a host.
const char* OriginOf(const char* target, const char* end) {
  size_t n = (size_t)(end - target);
  size_t scheme = 0;
  if (n >= 7 && strncasecmp(target, "http://", 7) == 0) scheme = 7;
  else if (n >= 8 && strncasecmp(target, "https://", 8) == 0) scheme = 8;
  if (!scheme) return target;
  const char* authority = target + scheme;
  const char* path = authority;
  while (path < end && *path != '/' && *path != '?') ++path;
  return path == authority ? nullptr : path;
}

}  // namespace

int SimpleHTTPServer_ParseMethod(const char* text, uint32_t length) {
  static const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS"};
  for (int i = 0; i < 6; ++i)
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
  // HTTP/1.1 and later 1.x need a Host and keep the connection by default; anything else is
  // taken as HTTP/1.0.
  const char* version = targetEnd + 1;
  bool http11 = lineEnd - version == 8 && memcmp(version, "HTTP/1.", 7) == 0 && version[7] >= '1' && version[7] <= '9';
  const char* origin = OriginOf(target, targetEnd);
  if (!origin) return 400;
  // An absolute form without a path asks for "/".
  bool root = origin == targetEnd || *origin == '?';
  size_t targetLength = (size_t)(targetEnd - origin) + (root ? 1 : 0);
  if (targetLength > SIMPLEHTTPSERVER_PATH_CAPACITY - 1) return 414;
  request->method = method;
  if (root) request->path[0] = '/';
  memcpy(request->path + (root ? 1 : 0), origin, (size_t)(targetEnd - origin));
  request->head = text;
  request->headLength = headLength;
  // Content-Length and Transfer-Encoding in any letter case. Two lengths that differ, or a length
  // beside chunked coding, leave it open where the request ends: refused, as a proxy in front of
  // us might read them otherwise.
  uint32_t contentLength = 0;
  bool hasLength = false, hasHost = false, close = false, keep = false;
  for (const char* line = lineEnd + 2; line < end + 2;) {
    const char* next = (const char*)memmem(line, (size_t)(end + 2 - line), "\r\n", 2);
    if (!next) break;
    const char* colon = (const char*)memchr(line, ':', (size_t)(next - line));
    size_t nameLength = colon ? (size_t)(colon - line) : 0;
    const char* value = nullptr;
    uint32_t valueLength = 0;
    if (colon) TrimValue(colon, next, &value, &valueLength);
    if (nameLength == 14 && strncasecmp(line, "content-length", 14) == 0) {
      char number[32];
      if (valueLength >= sizeof(number)) return 400;
      memcpy(number, value, valueLength);
      number[valueLength] = '\0';
      uint32_t n = 0;
      if (strtou32_strict(number, &n) != 0 || (hasLength && n != contentLength)) return 400;
      contentLength = n;
      hasLength = true;
    } else if (nameLength == 17 && strncasecmp(line, "transfer-encoding", 17) == 0) {
      if (!ValueIs(value, valueLength, "chunked")) return 501;
      request->chunked = 1;
    } else if (nameLength == 6 && strncasecmp(line, "expect", 6) == 0) {
      request->expectContinue = ValueIs(value, valueLength, "100-continue");
    } else if (nameLength == 4 && strncasecmp(line, "host", 4) == 0) {
      hasHost = true;
    } else if (nameLength == 10 && strncasecmp(line, "connection", 10) == 0) {
      close = close || HasToken(value, valueLength, "close");
      keep = keep || HasToken(value, valueLength, "keep-alive");
    }
    line = next + 2;
  }
  if (request->chunked && hasLength) return 400;
  if (http11 && !hasHost) return 400;
  request->keepAlive = !close && (http11 || keep);
  uint32_t have = length - headLength;
  if (request->chunked) {
    uint32_t used = 0;
    int rc = DecodeChunked(text + headLength, have, request, &used);
    if (rc == 0) request->length = headLength + used;
    return rc;
  }
  if (contentLength > SIMPLEHTTPSERVER_BODY_CAPACITY - 1) return 413;
  request->contentLength = (int32_t)contentLength;
  if (have < contentLength) return 1;
  memcpy(request->body, text + headLength, contentLength);
  request->bodyLength = (int32_t)contentLength;
  request->length = headLength + contentLength;
  return 0;
}

bool SimpleHTTPServer_GetHeader(const SimpleHTTPServer_Request* request, const char* name, const char** value,
                                uint32_t* length) {
  if (!request || !request->head || !name || !value || !length) return false;
  size_t nameLength = strlen(name);
  const char* end = request->head + request->headLength;
  const char* line = (const char*)memmem(request->head, request->headLength, "\r\n", 2);
  for (line = line ? line + 2 : end; line < end;) {
    const char* next = (const char*)memmem(line, (size_t)(end - line), "\r\n", 2);
    if (!next || next == line) break;
    const char* colon = (const char*)memchr(line, ':', (size_t)(next - line));
    if (colon && (size_t)(colon - line) == nameLength && strncasecmp(line, name, nameLength) == 0) {
      TrimValue(colon, next, value, length);
      return true;
    }
    line = next + 2;
  }
  return false;
}

uint32_t SimpleHTTPServer_PathLength(const char* target) { return target ? (uint32_t)strcspn(target, "?#") : 0; }

int SimpleHTTPServer_PercentDecode(const char* text, uint32_t length, char* out, uint32_t size) {
  if (!out || size == 0) return -1;
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    char ch = text[i];
    int high = 0, low = 0;
    if (ch == '%' && length - i > 2 && (high = HexDigit(text[i + 1])) >= 0 && (low = HexDigit(text[i + 2])) >= 0) {
      ch = (char)(high * 16 + low);
      if (ch == '\0') return -2;
      i += 2;
    }
    if (n + 1 >= size) return -1;
    out[n++] = ch;
  }
  out[n] = '\0';
  return (int)n;
}

int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** server) {
  if (!config || !server) return -1;
  *server = nullptr;
  struct in_addr address = {htonl(INADDR_ANY)};
  if (config->bindAddress && config->bindAddress[0] && inet_pton(AF_INET, config->bindAddress, &address) != 1) {
    if (!config->quiet) wrintf("SimpleHTTPServer: not an IPv4 address: %s\r\n", config->bindAddress);
    return -5;
  }
  auto* s = (SimpleHTTPServer*)WAllocator_Calloc(sizeof(SimpleHTTPServer));
  if (!s) return -2;
  s->useTLS = config->useTLS;
  s->handler = config->handler;
  s->user = config->user;
  s->quiet = config->quiet;
  s->bindAddress = address.s_addr;
  int rc;
  if (s->useTLS) {
    rc = TLSServer_InitializePtr(1, s, &s->tls);
    if (rc != 0) wrintf("SimpleHTTPServer: TLSServer_InitializePtr failed: %i\r\n", rc);
    if (s->tls) s->tls->quiet = s->quiet;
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
      if (!s->quiet) wrintf("SimpleHTTPServer: TLSServer_SetCertificate failed: %i\r\n", rc);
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
  int rc;
  if (server->useTLS) {
    rc = TLSServer_ListenOn(server->tls, server->bindAddress, port, OnTLSConnection);
  } else {
    // The plain listener binds here rather than in TCPServer_Listen, which knows every
    // interface only; the record is filled as that would fill it.
    TCPServer* tcp = server->tcp;
    rc = Socket_ListenOn(tcp->fd, server->bindAddress, port, TCPSERVER_BACKLOG, &tcp->address);
    if (rc == 0) {
      tcp->port = ntohs(tcp->address.sin_port);
      tcp->onConnection = OnTCPConnection;
    } else {
      TCPServer_Disconnect(tcp);
      rc = rc == -1 ? -5 : -6;
    }
  }
  char address[INET_ADDRSTRLEN] = "?";
  struct in_addr bound = {server->bindAddress};
  inet_ntop(AF_INET, &bound, address, sizeof(address));
  if (rc == 0) {
    server->listening = 1;
    wrintf("SimpleHTTPServer: Listening on port %u (%s, %s)\r\n", (unsigned)SimpleHTTPServer_Port(server),
           server->useTLS ? "TLS" : "TCP", address);
  } else if (!server->quiet) {
    wrintf("SimpleHTTPServer: Listen failed on %s port %u: %i\r\n", address, (unsigned)port, rc);
  }
  return rc;
}

uint16_t SimpleHTTPServer_Port(const SimpleHTTPServer* server) {
  if (!server) return 0;
  return server->useTLS ? (server->tls ? server->tls->port : 0) : (server->tcp ? server->tcp->port : 0);
}

uint64_t SimpleHTTPServer_Work(SimpleHTTPServer* server) {
  if (!server || !server->listening) return STATEMACHINE_RUN_NEVER;
  // Every waiting client; a full table makes room by its oldest waiting request, a table's worth
  // per call at most, which bounds the call.
  bool roomLacked = false;
  uint32_t evicted = 0;
  for (;;) {
    if (server->connectionCount >= SIMPLEHTTPSERVER_MAX_CONNECTIONS) {
      if (!ClientWaiting(server)) break;
      if (evicted >= SIMPLEHTTPSERVER_MAX_CONNECTIONS || !EvictOldestWaiting(server)) {
        roomLacked = true;
        break;
      }
      evicted++;
    }
    if (AcceptOne(server) != 0) break;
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
  // Clients left in the backlog are taken at once when room was made or more may be made; the
  // listener may have left the wait meanwhile, as it stayed ready while nobody accepted.
  if (roomLacked && (kept < SIMPLEHTTPSERVER_MAX_CONNECTIONS || evicted >= SIMPLEHTTPSERVER_MAX_CONNECTIONS))
    due = now;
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
  SimpleHTTPServer_SendResponseWith(connection, status, statusText, contentType, nullptr, body, bodyLength);
}

void SimpleHTTPServer_SendResponseWith(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                       const char* contentType, const char* headers, const char* body,
                                       int bodyLength) {
  if (!connection || connection->answered) return;
  if (!body || bodyLength < 0) bodyLength = 0;
  // These answers have no body by definition, and a length would be read as one.
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (bodiless) bodyLength = 0;
  char head[1024];
  int n = snprintf(head, sizeof(head), "HTTP/1.1 %d %s\r\n", status, statusText ? statusText : "");
  if (!bodiless && n > 0 && n < (int)sizeof(head))
    n += snprintf(head + n, sizeof(head) - (size_t)n, "Content-Type: %s\r\nContent-Length: %d\r\n",
                  contentType ? contentType : "text/plain", bodyLength);
  if (n > 0 && n < (int)sizeof(head))
    n += snprintf(head + n, sizeof(head) - (size_t)n, "Connection: %s\r\nAccess-Control-Allow-Origin: *\r\n%s\r\n",
                  connection->keepAlive ? "keep-alive" : "close", headers ? headers : "");
  if (n < 0 || n >= (int)sizeof(head)) {
    wrintf("SimpleHTTPServer: response head too large: %d\r\n", status);
    return;
  }
  // A HEAD request gets the head of the answer a GET would get.
  if (connection->headOnly) bodyLength = 0;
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
