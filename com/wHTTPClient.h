// The lightweight HTTP client: a reusable plain-TCP HTTP/1.1 client object for one host and
// port. It keeps a list of request headers, sends one request at a time ("Connection: close",
// a new TCP connection per request), reads the status line, the headers and the body, and
// reports sent, progress, response and time-out events to a callback. The body is framed by
// Content-Length, by chunked transfer coding (decoded; any other transfer coding fails the
// request), or by the server closing; interim responses (1xx but 101) are skipped.
//
// Time-outs are whole seconds of the monotonic clock. The inactivity time-out counts from the
// request's start, name resolution and connecting included, and is moved on by every byte that
// goes out or comes in; the deadline (30 s unless set) ends the whole request however much
// moves. Every request that ends without a complete response (the time-out, the deadline, a
// name that does not resolve, a refused or reset connection, a malformed or too large response)
// reports wHTTPClient_STATUS_FAILED, the same value as wHTTPClient_STATUS_TIMEOUT, with its
// reason in client->failure (wHTTPClient_FailureText) and one log line.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"
#include "com/SimpleHTTPClient.h"
#include "com/TCPClient.h"
#include "core/StateMachineWorker.h"

#define WHTTPCLIENT_MAX_BODY (1024u * 1024u)
#define WHTTPCLIENT_MAX_HEADER_BLOCK (16u * 1024u)
#define WHTTPCLIENT_DEFAULT_DEADLINE_S 30
#define WHTTPCLIENT_MAX_INTERIM 8

typedef enum {
  wHTTPClient_STATE_IDLE = 0,
  wHTTPClient_STATE_CONNECTING = 1,
  wHTTPClient_STATE_SENDING = 2,
  wHTTPClient_STATE_RECEIVING_HEADERS = 3,
  wHTTPClient_STATE_RECEIVING_BODY = 4,
  wHTTPClient_STATE_RESPONSE = 5,
  wHTTPClient_STATE_TIMEOUT = 6,
} wHTTPClient_STATE;

typedef enum {
  wHTTPClient_STATUS_SENT = 0,
  wHTTPClient_STATUS_PROGRESS = 1,
  wHTTPClient_STATUS_RESPONSE = 2,
  wHTTPClient_STATUS_TIMEOUT = 3,
  wHTTPClient_STATUS_FAILED = 3,  // the same event: no complete response, client->failure tells why
} wHTTPClient_STATUS;

// Why a request ended without a response.
typedef enum {
  wHTTPClient_FAILURE_NONE = 0,
  wHTTPClient_FAILURE_TIMEOUT = 1,     // nothing moved for the time-out
  wHTTPClient_FAILURE_DEADLINE = 2,    // the whole request passed its deadline
  wHTTPClient_FAILURE_CONNECT = 3,     // the name did not resolve, or the connection was refused or reset
  wHTTPClient_FAILURE_SEND = 4,        // the connection failed while the request went out
  wHTTPClient_FAILURE_RECEIVE = 5,     // a failed read, or the server closed before the response was complete
  wHTTPClient_FAILURE_INVALID = 6,     // a header block too large, malformed chunked coding, endless interim responses
  wHTTPClient_FAILURE_TOO_LARGE = 7,   // a body past WHTTPCLIENT_MAX_BODY
  wHTTPClient_FAILURE_CODING = 8,      // a transfer coding other than chunked
  wHTTPClient_FAILURE_MEMORY = 9,
  wHTTPClient_FAILURE_CONTENT_CODING = 10,  // a success whose body has a content coding nobody asked for
} wHTTPClient_FAILURE;

struct wHTTPClient;
// The result counts for RESPONSE and TIMEOUT only: 1 frees the client, anything else keeps it.
typedef int (*wHTTPClient_Callback)(wHTTPClient* client, wHTTPClient_STATUS event, void* user);

struct wHTTPClient_Header {
  wString name;
  wString value;
};

struct wHTTPClient {
  wString host;
  int32_t port;
  TCPClient* tcp;
  StateMachineTask* task;
  int32_t state;   // wHTTPClient_STATE
  int32_t method;  // 0 GET, 1 POST
  LinkedList requestHeaders;  // wHTTPClient_Header records, owned
  wString request;
  const char* sendPosition;
  uint32_t sendLeft;
  uint32_t sendDeadline;  // monotonic seconds
  LinkedList responseHeaders;
  wString response;  // the header block while it arrives, then only the body
  int32_t status;
  uint32_t contentLength;
  uint8_t hasContentLength;  // without one the body ends when the server closes
  uint32_t receiveDeadline;  // monotonic seconds
  wHTTPClient_Callback callback;
  void* user;
  int32_t timeout;  // seconds
  float progress;   // body bytes / contentLength; 0 without a Content-Length
  uint8_t dispose;
  int32_t deadlineSeconds;   // the whole request; 0 for WHTTPCLIENT_DEFAULT_DEADLINE_S
  uint32_t requestDeadline;  // monotonic seconds
  int32_t failure;           // wHTTPClient_FAILURE of the last request
  int32_t failureErrno;      // the socket's errno with it, 0 for none
  uint8_t chunked;           // the body comes in chunked coding
  uint8_t bodyDone;          // the chunked body's last chunk was read
  uint32_t interim;          // interim responses skipped
  SimpleHTTPClient_ChunkDecoder chunk;
};

// Results: 0; -1 no memory; -2 the TCP client cannot be created; -3 a list cannot be set up;
// -4 a text cannot be created; -5 the task cannot be created. A failure releases everything.
int wHTTPClient_Initialize(const char* host, int32_t port, wHTTPClient** client);
// Results: 0 started; 1 a request is running (nothing changes); -1 a header cannot be set or the
// path holds a space or a control character.
int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     int32_t timeoutSeconds, void* user);
// As POST without a body; a time-out of 0 means 10 s; the response headers are cleared first.
int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int32_t timeoutSeconds,
                    void* user);
// The deadline of the requests that start from now on, in seconds; 0 for 30.
void wHTTPClient_SetDeadline(wHTTPClient* client, int32_t seconds);
// The text of the last request's failure ("" for none).
const char* wHTTPClient_FailureText(const wHTTPClient* client);
// Adds or replaces a request header (names compared exactly). 0; -1 no memory or a name or
// value that would break the header line.
int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** entry);
// 0 found; 1 not found.
int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** entry);
void wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* entry);
void wHTTPClient_ClearHeaders(wHTTPClient* client);
// "Authorization: Basic base64(user:password)". 0; -1.
int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password);
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** entry);
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** entry);
void wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* entry);
void wHTTPClient_Internal_ClearHeaders(LinkedList* list);
// Cuts line at its first ':' and skips the blanks before the value. 0; -1 without ':'.
int wHTTPClient_ParseHeader(char* line, char** name, char** value);
// Marks the client; its task frees it on the next turn, without further callbacks.
void wHTTPClient_Dispose(wHTTPClient* client);
