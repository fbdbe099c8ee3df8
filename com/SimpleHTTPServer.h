// A minimal HTTP/1.1 server over the TCP or the TLS listener: one request per connection, one
// handler function, JSON helpers for the answer, "Connection: close" on every response. The
// webhook app runs it as its REST interface and calls Work on every turn.
//
// Nothing here waits. Each Work accepts every waiting connection there is room for and then
// gives every open connection one non-blocking step (poll tells which have data): what has
// arrived of a request is read, a request is assembled across turns, answered into the
// connection's output, and the output is written across turns until it is all out. Each
// connection has 5000 ms from its accept for the whole exchange; a client that has not sent its
// request by then is closed. At most SIMPLEHTTPSERVER_MAX_CONNECTIONS are open at once; further
// clients wait in the listener's backlog.
#pragma once
#include <cstdint>
#include <jansson.h>

#include "Libs/Buffer.h"
#include "com/TCPServer.h"
#include "com/TLSServer.h"
#include "core/StateMachineWorker.h"

#define SIMPLEHTTPSERVER_DEADLINE_MS 5000u
#define SIMPLEHTTPSERVER_MAX_CONNECTIONS 16
#define SIMPLEHTTPSERVER_HEADER_CAPACITY 8192  // at most 8191 bytes of header block
#define SIMPLEHTTPSERVER_PATH_CAPACITY 512     // at most 511 characters of target
#define SIMPLEHTTPSERVER_BODY_CAPACITY 4096    // at most 4095 bytes of body
#define SIMPLEHTTPSERVER_MAX_OUTPUT (4u * 1024u * 1024u)

enum {
  SimpleHTTPServer_Method_GET = 0,
  SimpleHTTPServer_Method_PUT = 1,
  SimpleHTTPServer_Method_POST = 2,
  SimpleHTTPServer_Method_DELETE = 3,
};

struct SimpleHTTPServer_Request {
  int32_t method;
  char path[SIMPLEHTTPSERVER_PATH_CAPACITY];  // the target as sent, query included
  char body[SIMPLEHTTPSERVER_BODY_CAPACITY];
  int32_t bodyLength;
  int32_t contentLength;  // the Content-Length header, 0 when absent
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
  Buffer input;       // the request as it arrives (header block and body)
  Buffer output;      // the response not yet written
  uint8_t answered;   // a Send function ran; later ones are ignored
  uint8_t done;       // the request was handled; only the output is left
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
};

struct SimpleHTTPServer {
  uint8_t useTLS;
  TCPServer* tcp;
  TLSServer* tls;
  SimpleHTTPServer_Handler handler;
  void* user;
  uint8_t listening;
  SimpleHTTPServer_Connection* connections[SIMPLEHTTPSERVER_MAX_CONNECTIONS];
  uint32_t connectionCount;
};

// Results: 0; -1 no config or out pointer; -2 no memory; -3 the listener cannot be created;
// -4 the certificate cannot be loaded (both paths given for TLS). Nothing listens yet.
int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** server);
// The listener's result (0 on success); -1 without a server.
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

// Queue the answer on the connection (written completely by the following turns).
void SimpleHTTPServer_SendResponse(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                   const char* contentType, const char* body, int bodyLength);
// Takes over the caller's reference to json.
void SimpleHTTPServer_SendJSON(SimpleHTTPServer_Connection* connection, int status, const char* statusText, json_t* json);
void SimpleHTTPServer_SendError(SimpleHTTPServer_Connection* connection, int status, const char* statusText,
                                const char* message);

// GET 0, PUT 1, POST 2, DELETE 3, or -1: length and letters must match exactly.
int SimpleHTTPServer_ParseMethod(const char* text, uint32_t length);
// Parses what has arrived of a request. Results: 0 complete (request filled); 1 more is wanted;
// otherwise the HTTP status to answer with: 400 malformed (no request line, unknown method, no
// target, header block over 8191 bytes, a Content-Length that is not a number), 413 a body over
// 4095 bytes, 414 a target over 511 characters.
int SimpleHTTPServer_ParseRequest(const uint8_t* data, uint32_t length, SimpleHTTPServer_Request* request);
