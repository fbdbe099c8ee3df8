// A minimal HTTP/1.1 server over the TCP or the TLS listener: one handler function, JSON helpers
// for the answer. The webhook app runs it as its REST interface and calls Work on every turn.
//
// Nothing here waits. Each Work accepts every waiting connection there is room for and then
// gives every open connection one non-blocking step (poll tells which have data): what has
// arrived of a request is read, a request is assembled across turns, answered into the
// connection's output, and the output is written across turns until it is all out. Each
// connection has 5000 ms from its accept for its whole request; a client that has not sent it
// by then is closed. An HTTP/1.1 connection stays open for further requests unless the client
// says "Connection: close" (an HTTP/1.0 one only when it asks for "keep-alive"): at most
// SIMPLEHTTPSERVER_MAX_REQUESTS of them, each to arrive whole within
// SIMPLEHTTPSERVER_KEEPALIVE_MS of the answer before it; requests sent ahead are answered in
// order. A request that could not be parsed is answered and its connection closed. Each answer
// says which it is ("Connection: keep-alive" or "close"). Nothing is logged per connection or
// per request. At most SIMPLEHTTPSERVER_MAX_CONNECTIONS are open at once. When the table
// is full and another client waits, the oldest connection whose request has not arrived whole
// is closed to make room (at most a table's worth per Work), so slow or silent clients cannot
// hold the server; connections that are writing their answer are never closed for room, and
// while every one is writing further clients wait in the listener's backlog.
//
// The target may come in origin form ("/path?query") or absolute form ("http://host:port/path",
// which becomes its path and query); an HTTP/1.1 request without a Host header is refused.
// Requests: GET, HEAD, PUT, POST, DELETE and OPTIONS; a body by Content-Length or by chunked
// transfer coding (decoded; trailer fields are read and dropped); "Expect: 100-continue" gets
// its interim answer. A HEAD request reaches the handler as HEAD, and whatever it answers goes
// out without its body (the Content-Length stays that of the body).
#pragma once
#include <cstdint>
#include <jansson.h>

#include "Libs/Buffer.h"
#include "com/TCPServer.h"
#include "com/TLSServer.h"
#include "core/StateMachineWorker.h"

#define SIMPLEHTTPSERVER_DEADLINE_MS 5000u
#define SIMPLEHTTPSERVER_KEEPALIVE_MS 5000u   // an open connection's wait for its next request
#define SIMPLEHTTPSERVER_MAX_REQUESTS 100u    // requests on one connection; the last one closes it
#define SIMPLEHTTPSERVER_MAX_CONNECTIONS 64
#define SIMPLEHTTPSERVER_HEADER_CAPACITY 8192  // at most 8191 bytes of header block
#define SIMPLEHTTPSERVER_PATH_CAPACITY 512     // at most 511 characters of target
#define SIMPLEHTTPSERVER_BODY_CAPACITY 4096    // at most 4095 bytes of body
#define SIMPLEHTTPSERVER_MAX_OUTPUT (4u * 1024u * 1024u)

enum {
  SimpleHTTPServer_Method_GET = 0,
  SimpleHTTPServer_Method_PUT = 1,
  SimpleHTTPServer_Method_POST = 2,
  SimpleHTTPServer_Method_DELETE = 3,
  SimpleHTTPServer_Method_HEAD = 4,
  SimpleHTTPServer_Method_OPTIONS = 5,
};

struct SimpleHTTPServer_Request {
  int32_t method;
  // The target as sent, query included; an absolute-form target without its scheme and
  // authority ("/" when it has no path).
  char path[SIMPLEHTTPSERVER_PATH_CAPACITY];
  char body[SIMPLEHTTPSERVER_BODY_CAPACITY];
  int32_t bodyLength;
  int32_t contentLength;  // the Content-Length header, 0 when absent (and for a chunked body)
  uint8_t chunked;        // the body came with "Transfer-Encoding: chunked" (decoded into body)
  uint8_t expectContinue; // "Expect: 100-continue"
  uint8_t keepAlive;      // the client lets the connection stay open after the answer
  uint32_t length;        // the request's bytes: header block and body as framed (once complete)
  // The header block as received, from the request line to its empty line; it points into the
  // received bytes, so it holds during the handler's call only. None before the block is whole.
  const char* head;
  uint32_t headLength;
};

// One accepted connection; handed to the handler, which answers through the Send functions.
struct SimpleHTTPServer_Connection {
  void* context;  // the Socket (TCP) or the TLSServer_Connection
  int (*Read)(void* context, uint8_t* buffer, uint32_t size);
  int (*Write)(void* context, const uint8_t* data, uint32_t length);
  void (*Disconnect)(void* context);
  void (*Dispose)(void** context);
  uint8_t tls;
  // ---- the server's own bookkeeping ----
  uint64_t deadline;  // monotonic ms: the end of this connection's 5000 ms
  uint64_t accepted;  // monotonic ms of the accept: the oldest waiting request makes room first
  Buffer input;       // the request as it arrives (header block and body)
  Buffer output;      // the response not yet written
  uint8_t answered;   // a Send function ran; later ones are ignored
  uint8_t done;       // the request was handled; only the output is left
  uint8_t headOnly;   // a HEAD request: the answer goes out without its body
  uint8_t continued;  // "100 Continue" was queued
  uint8_t keepAlive;  // the answer being sent keeps the connection open for the next request
  uint32_t served;    // requests handled on this connection
  uint32_t consumed;  // bytes of input that the handled request took
  int fd;             // for poll
};

typedef void (*SimpleHTTPServer_Handler)(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection,
                                         void* user);

struct SimpleHTTPServer_Config {
  uint8_t useTLS;
  const char* certPath;
  const char* keyPath;
  SimpleHTTPServer_Handler handler;
  void* user;
  // The local IPv4 address to listen on, as text ("127.0.0.1"); none or empty: every interface.
  const char* bindAddress;
  // Failures are only returned, not logged: for a caller that retries and logs once itself.
  uint8_t quiet;
};

struct SimpleHTTPServer {
  uint8_t useTLS;
  TCPServer* tcp;
  TLSServer* tls;
  SimpleHTTPServer_Handler handler;
  void* user;
  uint8_t listening;
  uint8_t quiet;
  uint32_t bindAddress;  // network byte order; INADDR_ANY for every interface
  SimpleHTTPServer_Connection* connections[SIMPLEHTTPSERVER_MAX_CONNECTIONS];
  uint32_t connectionCount;
};

// Results: 0; -1 no config or out pointer; -2 no memory; -3 the listener cannot be created;
// -4 the certificate cannot be loaded (both paths given for TLS); -5 bindAddress is not an IPv4
// address. Nothing listens yet.
int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** server);
// Binds the configured address and port and listens. 0; -1 without a server; -5 bind failed
// (the port is taken, or the address is not this machine's); -6 listen failed; for TLS also
// TLSServer_Listen's -1..-4. A failed server cannot listen again: dispose it and make another.
int SimpleHTTPServer_Listen(SimpleHTTPServer* server, uint16_t port);
// The port listened on (the one the system chose for port 0), or 0.
uint16_t SimpleHTTPServer_Port(const SimpleHTTPServer* server);
// Accepts every waiting connection there is room for and steps every open one; never waits.
// Result: the monotonic ms by which it wants its next Work, for its task to declare: the
// earliest connection deadline; the present when work is left over (a TLS session holds input,
// or clients wait in the backlog and room was made); STATEMACHINE_RUN_NEVER when no connection
// is open (or nothing listens), as the sockets end the task worker's wait by themselves.
uint64_t SimpleHTTPServer_Work(SimpleHTTPServer* server);
// Closes the listener and every open connection.
void SimpleHTTPServer_Stop(SimpleHTTPServer* server);
void SimpleHTTPServer_Dispose(SimpleHTTPServer* server);
void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server);

// Queue the answer on the connection (written completely by the following turns). A 1xx, 204 or
// 304 answer goes out without Content-Type, Content-Length and body.
void SimpleHTTPServer_SendResponse(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                   const char* contentType, const char* body, int bodyLength);
// As SendResponse with more header lines: headers is their text, each "Name: value\r\n" (none or
// empty for no more). The whole head must fit 1023 bytes, else nothing is queued (logged).
void SimpleHTTPServer_SendResponseWith(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                       const char* contentType, const char* headers, const char* body,
                                       int bodyLength);
// Takes over the caller's reference to json.
void SimpleHTTPServer_SendJSON(SimpleHTTPServer_Connection* connection, int status, const char* statusText, json_t* json);
void SimpleHTTPServer_SendError(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                const char* message);

// GET 0, PUT 1, POST 2, DELETE 3, HEAD 4, OPTIONS 5, or -1: length and letters must match
// exactly.
int SimpleHTTPServer_ParseMethod(const char* text, uint32_t length);
// Parses what has arrived of a request. Results: 0 complete (request filled); 1 more is wanted
// (once the header block is whole, request has everything but the body); otherwise the HTTP
// status to answer with: 400 malformed (no request line, unknown method, no target, an
// absolute-form target without a host, HTTP/1.1 without Host, header block over 8191 bytes, a
// Content-Length that is not a number or two that differ, Content-Length beside chunked
// transfer coding, a chunk that breaks the coding), 413 a body over 4095 bytes,
// 414 a target over 511 characters, 501 a transfer coding other than chunked.
int SimpleHTTPServer_ParseRequest(const uint8_t* data, uint32_t length, SimpleHTTPServer_Request* request);
// The first header field of that name (any letter case) of a request whose header block is
// whole: *value points at its value without the blanks around it, *length is its length.
// true when found.
bool SimpleHTTPServer_GetHeader(const SimpleHTTPServer_Request* request, const char* name, const char** value,
                                uint32_t* length);
// The length of a target's path: up to its query ("?") or fragment ("#"), or the whole text.
uint32_t SimpleHTTPServer_PathLength(const char* target);
// Decodes length bytes of a path segment into out (NUL-terminated): each "%" with two hex
// digits becomes its byte, any other "%" stays as it is, "+" stays "+". The decoded length; -1
// it does not fit size (with its NUL); -2 it would hold a NUL byte ("%00").
int SimpleHTTPServer_PercentDecode(const char* text, uint32_t length, char* out, uint32_t size);
