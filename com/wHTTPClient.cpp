// Lightweight HTTP client. The task owns the client's lifetime: users never free it directly,
// they mark it (wHTTPClient_Dispose, or 1 from the callback) and the next turn releases it, so
// a callback may safely run while the client is still in use further up the stack.
#include "com/wHTTPClient.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

namespace {

constexpr uint32_t kHeaderRead = 2048;
constexpr uint32_t kBodyRead = 2047;

bool SafeToken(const char* text, bool allowSpace) {
  if (!text) return false;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == 0x7F || *p == '\r' || *p == '\n') return false;
    if (*p < 0x20 && *p != '\t') return false;
    if (!allowSpace && (*p == ' ' || *p == '\t')) return false;
  }
  return true;
}

uint32_t Deadline(uint32_t now, int32_t seconds) {
  uint64_t d = (uint64_t)now + (uint64_t)(seconds > 0 ? seconds : 0);
  return d > UINT32_MAX ? UINT32_MAX : (uint32_t)d;
}

void FreeHeader(wHTTPClient_Header* h) {
  if (!h) return;
  wString_Dispose(&h->name);
  wString_Dispose(&h->value);
  WAllocator_Free(h);
}

void Finish(wHTTPClient* c, wHTTPClient_STATUS event) {
  c->state = wHTTPClient_STATE_IDLE;
  TCPClient_Disconnect(c->tcp);
  int keep = c->callback ? c->callback(c, event, c->user) : 0;
  if (keep == 1) c->dispose = 1;
}

void InternalDispose(wHTTPClient* c) {
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  wHTTPClient_Internal_ClearHeaders(&c->requestHeaders);
  wHTTPClient_Internal_ClearHeaders(&c->responseHeaders);
  LinkedList_Dispose(&c->requestHeaders);
  LinkedList_Dispose(&c->responseHeaders);
  wString_Dispose(&c->request);
  wString_Dispose(&c->response);
  TCPClient_DisposePtr(&c->tcp);
  wString_Dispose(&c->host);
  WAllocator_Free(c);
}

// Splits the complete header block (without its empty line) into the status and the headers.
void ParseHeaderBlock(wHTTPClient* c, char* block) {
  for (char* line = block; line && *line;) {
    char* end = strstr(line, "\r\n");
    if (end) *end = '\0';
    if (strncmp(line, "HTTP/", 5) == 0) {
      char* first = strchr(line, ' ');
      char* second = first ? strchr(first + 1, ' ') : nullptr;
      if (first) {
        char* digits = first + 1;
        size_t n = second ? (size_t)(second - digits) : strlen(digits);
        int value = 0;
        bool numeric = n > 0 && n <= 9;
        for (size_t i = 0; numeric && i < n; ++i) {
          if (digits[i] < '0' || digits[i] > '9') numeric = false;
          else value = value * 10 + (digits[i] - '0');
        }
        c->status = numeric ? value : -100;
      }
    } else {
      char* name = nullptr;
      char* value = nullptr;
      if (wHTTPClient_ParseHeader(line, &name, &value) == 0) {
        wHTTPClient_Internal_SetHeader(&c->responseHeaders, name, value, nullptr);
        // Header names are case-insensitive; a length that does not parse counts as none.
        if (strcasecmp(name, "Content-Length") == 0) {
          uint32_t n = 0;
          c->hasContentLength = strtou32_strict(value, &n) == 0;
          c->contentLength = c->hasContentLength ? n : 0;
        }
      }
    }
    line = end ? end + 2 : nullptr;
  }
}

void UpdateProgress(wHTTPClient* c) {
  if (c->hasContentLength && c->contentLength > 0) c->progress = (float)c->response.length / (float)c->contentLength;
  else if (c->hasContentLength) c->progress = 1.0f;
  else c->progress = 0.0f;
}

void ReceiveHeaders(wHTTPClient* c, uint32_t now) {
  uint8_t block[kHeaderRead];
  int n = TCPClient_Read(c->tcp, block, sizeof(block));
  if (n > 0) {
    c->receiveDeadline = Deadline(now, c->timeout);
    if (wString_Append(&c->response, block, (uint32_t)n) != 0) return Finish(c, wHTTPClient_STATUS_TIMEOUT);
  } else if (n < 0 || (c->tcp->socket && c->tcp->socket->state == SOCKET_STATE_CLOSED) || now >= c->receiveDeadline) {
    // A failed read, or a server that closed before its header block was complete, ends the
    // request like a time-out: there is no response to report.
    return Finish(c, wHTTPClient_STATUS_TIMEOUT);
  }
  char* end = strstr(c->response.str, "\r\n\r\n");
  if (!end) {
    if (c->response.length > WHTTPCLIENT_MAX_HEADER_BLOCK) Finish(c, wHTTPClient_STATUS_TIMEOUT);
    return;
  }
  uint32_t headLength = (uint32_t)(end - c->response.str) + 4;
  end[2] = '\0';  // keep the last header's CR LF, cut the empty line
  ParseHeaderBlock(c, c->response.str);
  wString_TrimStart(&c->response, headLength);
  c->progress = 0;
  c->state = wHTTPClient_STATE_RECEIVING_BODY;
}

void ReceiveBody(wHTTPClient* c, uint32_t now) {
  uint8_t block[kBodyRead];
  int n = TCPClient_Read(c->tcp, block, sizeof(block));
  bool closed = n == 0 && c->tcp->socket && c->tcp->socket->state == SOCKET_STATE_CLOSED;
  if (n > 0) {
    if (c->response.length + (uint32_t)n > WHTTPCLIENT_MAX_BODY || wString_Append(&c->response, block, (uint32_t)n) != 0) {
      wrintf("wHTTPClient: response body too large\r\n");
      return Finish(c, wHTTPClient_STATUS_TIMEOUT);
    }
    c->receiveDeadline = Deadline(now, c->timeout);
    UpdateProgress(c);
    if (c->callback) c->callback(c, wHTTPClient_STATUS_PROGRESS, c->user);
  } else if (n < 0 || (closed && c->hasContentLength && c->response.length < c->contentLength) ||
             now >= c->receiveDeadline) {
    return Finish(c, wHTTPClient_STATUS_TIMEOUT);
  }
  if (c->hasContentLength ? c->response.length >= c->contentLength : closed) {
    if (c->hasContentLength && c->response.length > c->contentLength)
      wString_TrimEnd(&c->response, c->response.length - c->contentLength);
    c->state = wHTTPClient_STATE_RESPONSE;
  }
}

void Send(wHTTPClient* c, uint32_t now) {
  if (c->sendLeft) {
    int n = TCPClient_Write(c->tcp, (const uint8_t*)c->sendPosition, c->sendLeft);
    if (n > 0) {
      c->sendPosition += n;
      c->sendLeft -= (uint32_t)n;
      c->sendDeadline = Deadline(now, c->timeout);
    } else if (n < 0 || now >= c->sendDeadline) {
      return Finish(c, wHTTPClient_STATUS_TIMEOUT);
    }
  }
  if (c->sendLeft) return;
  if (c->callback) c->callback(c, wHTTPClient_STATUS_SENT, c->user);
  c->status = 0;
  c->contentLength = 0;
  c->hasContentLength = 0;
  c->receiveDeadline = Deadline(now, c->timeout);
  c->state = wHTTPClient_STATE_RECEIVING_HEADERS;
}

void Step(wHTTPClient* c, uint32_t now) {
  switch (c->state) {
    case wHTTPClient_STATE_CONNECTING: {
      // The deadline set by the request covers name resolution and the connection.
      if (now >= c->sendDeadline) return Finish(c, wHTTPClient_STATUS_TIMEOUT);
      int rc = TCPClient_Connect(c->tcp);
      if (rc == 0) c->state = wHTTPClient_STATE_SENDING;
      else if (rc != 2) Finish(c, wHTTPClient_STATUS_TIMEOUT);
      break;
    }
    case wHTTPClient_STATE_SENDING:
      Send(c, now);
      break;
    case wHTTPClient_STATE_RECEIVING_HEADERS:
      ReceiveHeaders(c, now);
      break;
    case wHTTPClient_STATE_RECEIVING_BODY:
      ReceiveBody(c, now);
      break;
    case wHTTPClient_STATE_RESPONSE:
      Finish(c, wHTTPClient_STATUS_RESPONSE);
      break;
    case wHTTPClient_STATE_TIMEOUT:
      Finish(c, wHTTPClient_STATUS_TIMEOUT);
      break;
    default:
      break;
  }
}

// The deadline of the phase the request is in, in monotonic seconds.
uint32_t PhaseDeadline(const wHTTPClient* c) {
  return c->state == wHTTPClient_STATE_SENDING ? c->sendDeadline : c->receiveDeadline;
}

// A step that moved the request on is followed by the next one without a wait; a request that
// waits for its socket needs its turn again only at its deadline (whole seconds: the step's
// test "now >= deadline" holds from the deadline's first millisecond), and an idle client only
// when a request starts. A connection being set up may wait for a name, whose resolver reports
// to nobody: it keeps the worker's safety interval.
void Work(StateMachineTask* task, uint64_t) {
  auto* c = (wHTTPClient*)task->context;
  if (c->dispose) return InternalDispose(c);
  uint32_t now = SystemMonotonic();
  int32_t state = c->state;
  uint32_t sendLeft = c->sendLeft, received = c->response.length;
  Step(c, now);
  if (c->dispose || c->state != state || c->sendLeft != sendLeft || c->response.length != received) {
    StateMachineWorker_MoreWork(task);
  } else if (c->state == wHTTPClient_STATE_IDLE) {
    StateMachineWorker_RunBy(task, STATEMACHINE_RUN_NEVER);
  } else if (c->state == wHTTPClient_STATE_SENDING || c->state == wHTTPClient_STATE_RECEIVING_HEADERS ||
             c->state == wHTTPClient_STATE_RECEIVING_BODY) {
    StateMachineWorker_RunBy(task, (uint64_t)PhaseDeadline(c) * 1000u);
  }
}

int StartRequest(wHTTPClient* c, const char* method, const char* path, const char* body, wHTTPClient_Callback callback,
                 int32_t timeoutSeconds, void* user) {
  if (!c) return -1;
  if (c->state != wHTTPClient_STATE_IDLE) return 1;
  if (!path || !*path || !SafeToken(path, false)) {
    wrintf("wHTTPClient: refusing a path with spaces or control characters\r\n");
    return -1;
  }
  if (body) {
    char number[16];
    snprintf(number, sizeof(number), "%u", (unsigned)strlen(body));
    if (wHTTPClient_SetHeader(c, "Content-Length", number, nullptr) != 0) return -1;
  }
  c->callback = callback;
  c->user = user;
  c->timeout = timeoutSeconds;
  c->method = body ? 1 : 0;
  c->sendDeadline = Deadline(SystemMonotonic(), timeoutSeconds);
  wString_Clear(&c->request);
  bool ok = wString_sprintf(&c->request, "%s %s HTTP/1.1\r\n", method, path) == 0;
  for (LinkedListNode* n = c->requestHeaders.first; ok && n; n = n->next) {
    auto* h = (wHTTPClient_Header*)n->item;
    ok = wString_sprintf(&c->request, "%s: %s\r\n", h->name.str, h->value.str) == 0;
  }
  ok = ok && wString_Put(&c->request, "\r\n") == 0 && (!body || wString_Put(&c->request, body) == 0);
  if (!ok) return -1;
  c->sendPosition = c->request.str;
  c->sendLeft = c->request.length;
  wString_Clear(&c->response);
  c->progress = 0;
  c->state = wHTTPClient_STATE_CONNECTING;
  StateMachineWorker_MoreWork(nullptr);  // the client's task may sleep as an idle one
  return 0;
}

}  // namespace

int wHTTPClient_Initialize(const char* host, int32_t port, wHTTPClient** client) {
  if (!client) return -1;
  *client = nullptr;
  auto* c = (wHTTPClient*)WAllocator_Calloc(sizeof(wHTTPClient));
  if (!c) return -1;
  int rc = 0;
  if (wString_Initialize(&c->host, 16) != 0 || wString_Set(&c->host, host) != 0) rc = -4;
  else if (TCPClient_InitializePtr(host, (uint16_t)port, &c->tcp) != 0) rc = -2;
  else if (LinkedList_Initialize(&c->requestHeaders) != 0 || LinkedList_Initialize(&c->responseHeaders) != 0) rc = -3;
  else if (wString_Initialize(&c->request, 256) != 0 || wString_Initialize(&c->response, 256) != 0) rc = -4;
  else if (!(c->task = StateMachineWorker_CreateTask(c, Work, "wHTTPClient", ""))) rc = -5;
  else if (wHTTPClient_SetHeader(c, "Host", host, nullptr) != 0 ||
           wHTTPClient_SetHeader(c, "User-Agent", "KAVR wHTTPClient", nullptr) != 0 ||
           wHTTPClient_SetHeader(c, "Connection", "close", nullptr) != 0)
    rc = -1;
  if (rc != 0) {
    InternalDispose(c);
    return rc;
  }
  c->port = port;
  *client = c;
  return 0;
}

int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     int32_t timeoutSeconds, void* user) {
  return StartRequest(client, "POST", path, body ? body : "", callback, timeoutSeconds, user);
}

int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int32_t timeoutSeconds,
                    void* user) {
  if (!client) return -1;
  if (client->state != wHTTPClient_STATE_IDLE) return 1;
  wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
  return StartRequest(client, "GET", path, nullptr, callback, timeoutSeconds ? timeoutSeconds : 10, user);
}

int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** entry) {
  if (entry) *entry = nullptr;
  if (!list || !name) return 1;
  for (LinkedListNode* n = list->first; n; n = n->next) {
    auto* h = (wHTTPClient_Header*)n->item;
    if (strcmp(h->name.str, name) == 0) {
      if (entry) *entry = h;
      return 0;
    }
  }
  return 1;
}

int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** entry) {
  if (entry) *entry = nullptr;
  if (!list || !name || !value) return -1;
  wHTTPClient_Header* h = nullptr;
  if (wHTTPClient_Internal_GetHeader(list, name, &h) == 0) {
    if (wString_Set(&h->value, value) != 0) return -1;
  } else {
    h = (wHTTPClient_Header*)WAllocator_Calloc(sizeof(wHTTPClient_Header));
    if (!h) return -1;
    if (wString_Initialize(&h->name, 16) != 0 || wString_Initialize(&h->value, 16) != 0 ||
        wString_Set(&h->name, name) != 0 || wString_Set(&h->value, value) != 0 || LinkedList_AddLast(list, h) != 0) {
      FreeHeader(h);
      return -1;
    }
  }
  if (entry) *entry = h;
  return 0;
}

void wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* entry) {
  if (!list || !entry) return;
  if (LinkedList_Remove(list, entry)) FreeHeader(entry);
}

void wHTTPClient_Internal_ClearHeaders(LinkedList* list) {
  if (!list) return;
  while (list->count > 0) FreeHeader((wHTTPClient_Header*)LinkedList_RemoveFirst(list));
}

int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** entry) {
  if (!client || !SafeToken(name, false) || !SafeToken(value, true)) return -1;
  return wHTTPClient_Internal_SetHeader(&client->requestHeaders, name, value, entry);
}

int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** entry) {
  return client ? wHTTPClient_Internal_GetHeader(&client->requestHeaders, name, entry) : 1;
}

void wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* entry) {
  if (client) wHTTPClient_Internal_RemoveHeader(&client->requestHeaders, entry);
}

void wHTTPClient_ClearHeaders(wHTTPClient* client) {
  if (client) wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
}

int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password) {
  if (!client || !user || !password) return -1;
  wString plain{}, header{};
  int rc = -1;
  if (wString_Initialize(&plain, 64) == 0 && wString_Initialize(&header, 64) == 0 &&
      wString_sprintf(&plain, "%s:%s", user, password) == 0 && wString_Put(&header, "Basic ") == 0 &&
      wString_AppendAsBase64(&header, plain.data, plain.length) == 0)
    rc = wHTTPClient_SetHeader(client, "Authorization", header.str, nullptr);
  // The credentials do not stay in freed memory.
  if (plain.buffer) memset(plain.buffer, 0, plain.size);
  if (header.buffer) memset(header.buffer, 0, header.size);
  wString_Dispose(&plain);
  wString_Dispose(&header);
  return rc;
}

int wHTTPClient_ParseHeader(char* line, char** name, char** value) {
  if (!line) return -1;
  char* colon = strchr(line, ':');
  if (!colon) return -1;
  *colon = '\0';
  char* v = colon + 1;
  while (*v == ' ') ++v;
  if (name) *name = line;
  if (value) *value = v;
  return 0;
}

void wHTTPClient_Dispose(wHTTPClient* client) {
  if (!client) return;
  client->dispose = 1;
  StateMachineWorker_MoreWork(nullptr);  // freed on its next turn, which an idle one would not get soon
}
