// Lightweight HTTP client. The task owns the client's lifetime: users never free it directly,
// they mark it (wHTTPClient_Dispose, or 1 from the callback) and the next turn releases it, so
// a callback may safely run while the client is still in use further up the stack.
#include "com/wHTTPClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

namespace {

// Largest read of one turn while headers arrive. The buffer lives on the stack of ReceiveHeaders,
// so raising this raises the stack need of the worker that runs Work.
constexpr uint32_t kHeaderRead = 2048;
constexpr uint32_t kBodyRead = 2047;

// Keeps a text from breaking the line it is written into: a CR or LF inside it would end the line
// and start another header. Null is refused, an empty text passes. Paths and header names go
// without blanks, header values may hold spaces and tabs. The bytes are read as unsigned so that
// those from 0x80 up are not negative and taken for control characters.
bool SafeToken(const char* text, bool allowSpace) {
  if (!text) return false;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == 0x7F || *p == '\r' || *p == '\n') return false;
    if (*p < 0x20 && *p != '\t') return false;
    if (!allowSpace && (*p == ' ' || *p == '\t')) return false;
  }
  return true;
}

// Adds in 64 bits and saturates, so a huge time-out cannot wrap round to a moment already past.
// 100 and 10 give 110; zero or negative seconds give now itself, which the tests "now >= deadline"
// already count as expired.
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

// The state is IDLE and the connection down before the callback runs, so the callback may start
// the next request on the same client. Returning 1 sets the dispose mark; any other result leaves
// it as it is, so a wHTTPClient_Dispose made inside the callback still holds.
void Finish(wHTTPClient* c, wHTTPClient_STATUS event) {
  c->state = wHTTPClient_STATE_IDLE;
  TCPClient_Disconnect(c->tcp);
  int keep = c->callback ? c->callback(c, event, c->user) : 0;
  if (keep == 1) c->dispose = 1;
}

// Ends the request without a response: the reason is kept, logged, and reported as FAILED.
void Fail(wHTTPClient* c, wHTTPClient_FAILURE failure, int error = 0) {
  // Stored before the log line and the callback, since both may read the reason through
  // wHTTPClient_FailureText.
  c->failure = failure;
  c->failureErrno = error;
  if (error)
    wrintf("wHTTPClient: request to %s:%d failed: %s (%s)\r\n", c->host.str, (int)c->port, wHTTPClient_FailureText(c),
           strerror(error));
  else
    wrintf("wHTTPClient: request to %s:%d failed: %s\r\n", c->host.str, (int)c->port, wHTTPClient_FailureText(c));
  // The callback may already have started a new request when this returns. Callers therefore leave
  // at once and do not touch the request's state after Fail.
  Finish(c, wHTTPClient_STATUS_FAILED);
}

// Both failures have already been reported through Fail when this returns -2. The value differs
// from -1 because FeedChunks calls Fail on -1, and a request must report its end once.
int AppendBody(wHTTPClient* c, const uint8_t* data, uint32_t length) {
  if (c->response.length + length > WHTTPCLIENT_MAX_BODY) {
    Fail(c, wHTTPClient_FAILURE_TOO_LARGE);
    return -2;
  }
  if (wString_Append(&c->response, data, length) != 0) {
    Fail(c, wHTTPClient_FAILURE_MEMORY);
    return -2;
  }
  return 0;
}

// Adapts AppendBody to the decoder's callback: the context is the client that FeedChunks hands in.
int ChunkSink(void* context, const uint8_t* data, uint32_t length) {
  return AppendBody((wHTTPClient*)context, data, length);
}

// Decodes received chunked bytes into the body; false when the request ended.
bool FeedChunks(wHTTPClient* c, const uint8_t* data, uint32_t length) {
  uint32_t used = 0;
  // The decoder passes decoded bytes to ChunkSink, so c->response grows during this call. 1 marks
  // the end of the body, -1 malformed coding that is still to be reported; other negative results
  // just stop the caller.
  int rc = SimpleHTTPClient_ChunkDecoder_Feed(&c->chunk, data, length, &used, ChunkSink, c);
  if (rc == 1) c->bodyDone = 1;
  if (rc == -1) Fail(c, wHTTPClient_FAILURE_INVALID);
  return rc >= 0;
}

// Reached from Work, at the start of a turn when no callback of this client is on the stack, and
// from wHTTPClient_Initialize for a half-built client. In the second case the fields not yet set
// up are still zero from Calloc, hence the test of the task. The header records are freed before
// their lists are disposed because they are reached through the list.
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

// The status of a header block's first line: its number, -100 when it is none.
int StatusOf(const char* line) {
  // Reads the status without writing to the block, so an interim response can be recognised and
  // dropped before its headers are stored. "HTTP/1.1 200 OK" gives 200.
  if (strncmp(line, "HTTP/", 5) != 0) return -100;
  const char* first = strchr(line, ' ');
  if (!first) return -100;
  const char* digits = first + 1;
  size_t n = strcspn(digits, " \r\n");
  int value = 0;
  // Nine digits at most keep the value within an int: 999999999 still fits.
  if (n == 0 || n > 9) return -100;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -100;
    value = value * 10 + (digits[i] - '0');
  }
  return value;
}

// Splits the complete header block (without its empty line) into the status and the headers.
// A Transfer-Encoding decides the framing over a Content-Length.
void ParseHeaderBlock(wHTTPClient* c, char* block) {
  // One record gathers the codings of all Transfer-Encoding lines in the block. The framing is
  // decided after the loop, because the headers may come in any order.
  SimpleHTTPClient_Head codings = {};
  bool transferEncoding = false;
  bool contentCoded = false;
  for (char* line = block; line && *line;) {
    // Lines end in CR LF or in a bare LF.
    char* end = strchr(line, '\n');
    if (end) {
      *end = '\0';
      // The test end > line keeps end[-1] inside the block when the line is empty.
      if (end > line && end[-1] == '\r') end[-1] = '\0';
    }
    if (strncmp(line, "HTTP/", 5) == 0) {
      char* first = strchr(line, ' ');
      char* second = first ? strchr(first + 1, ' ') : nullptr;
      if (first) {
        char* digits = first + 1;
        // The reason phrase may be absent: in "HTTP/1.1 204" there is no second space, and the
        // digits run to the end of the line.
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
        // The name is stored in the server's spelling, and lookups compare exactly. A name that
        // comes twice in the same spelling keeps the last value, since SetHeader replaces it.
        wHTTPClient_Internal_SetHeader(&c->responseHeaders, name, value, nullptr);
        // Header names are case-insensitive; a length that does not parse counts as none.
        if (strcasecmp(name, "Content-Length") == 0) {
          uint32_t n = 0;
          // Without a usable length, and without chunked coding, ReceiveBody takes the server's
          // close as the end of the body.
          c->hasContentLength = strtou32_strict(value, &n) == 0;
          c->contentLength = c->hasContentLength ? n : 0;
        } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
          transferEncoding = true;
          SimpleHTTPClient_ReadTransferCodings(value, &codings);
        } else if (strcasecmp(name, "Content-Encoding") == 0) {
          // Once a real coding was seen, a later "identity" line does not clear the mark.
          contentCoded = contentCoded || (value[0] && strcasecmp(value, "identity") != 0);
        }
      }
    }
    line = end ? end + 1 : nullptr;
  }
  // Every request asks for the identity coding; a coded success body would pass for its content.
  if (contentCoded && c->status >= 200 && c->status <= 299) c->failure = wHTTPClient_FAILURE_CONTENT_CODING;
  // The length is dropped even if it was read after the Transfer-Encoding line. A reason set here
  // is merely recorded; ReceiveHeaders turns it into Fail once the block is taken off the
  // response.
  if (transferEncoding) {
    c->hasContentLength = 0;
    c->contentLength = 0;
    c->chunked = codings.chunked;
    if (codings.unsupportedCoding) c->failure = wHTTPClient_FAILURE_CODING;
  }
}

void UpdateProgress(wHTTPClient* c) {
  // 512 of 2048 bytes give 0.25. The test for a length above 0 avoids a division by zero; an
  // announced empty body counts as complete.
  if (c->hasContentLength && c->contentLength > 0) c->progress = (float)c->response.length / (float)c->contentLength;
  else if (c->hasContentLength) c->progress = 1.0f;
  else c->progress = 0.0f;
}

void ReceiveHeaders(wHTTPClient* c, uint32_t now) {
  uint8_t block[kHeaderRead];
  int n = TCPClient_Read(c->tcp, block, sizeof(block));
  // Copied at once, because later calls may overwrite errno before Fail reports it.
  int error = errno;
  if (n > 0) {
    c->receiveDeadline = Deadline(now, c->timeout);
    if (wString_Append(&c->response, block, (uint32_t)n) != 0) return Fail(c, wHTTPClient_FAILURE_MEMORY);
  } else if (n < 0) {
    // Refused or reset before anything came: the connection's failure.
    return Fail(c, c->response.length ? wHTTPClient_FAILURE_RECEIVE : wHTTPClient_FAILURE_CONNECT, error);
  } else if (c->tcp->socket && c->tcp->socket->state == SOCKET_STATE_CLOSED) {
    // A server that closed before its header block was complete: there is no response.
    return Fail(c, wHTTPClient_FAILURE_RECEIVE);
  } else if (now >= c->receiveDeadline) {
    return Fail(c, wHTTPClient_FAILURE_TIMEOUT);
  }
  // One read may bring several header blocks, or a block together with the start of the body. The
  // loop drops interim blocks from the front until the real one is found or more bytes are needed.
  for (;;) {
    uint32_t headLength = SimpleHTTPClient_HeadLength((const uint8_t*)c->response.str, c->response.length);
    if (!headLength) {
      // Tested on incomplete blocks. With reads of up to 2048 bytes the buffer can reach 18432
      // bytes before the request is given up.
      if (c->response.length > WHTTPCLIENT_MAX_HEADER_BLOCK) Fail(c, wHTTPClient_FAILURE_INVALID);
      return;
    }
    int status = StatusOf(c->response.str);
    if (status >= 100 && status <= 199 && status != 101) {
      // An interim response (100 Continue, 103 Early Hints): the real one follows.
      if (++c->interim > WHTTPCLIENT_MAX_INTERIM) return Fail(c, wHTTPClient_FAILURE_INVALID);
      wString_TrimStart(&c->response, headLength);
      continue;
    }
    c->response.str[headLength - 1] = '\0';  // cut the empty line's LF: the block ends there
    // Names and values point into the response buffer while this runs, so the block is trimmed off
    // afterwards. What then remains in c->response is the beginning of the body. The CR left from
    // the empty line holds no colon and is passed over as no header.
    ParseHeaderBlock(c, c->response.str);
    wString_TrimStart(&c->response, headLength);
    break;
  }
  if (c->failure == wHTTPClient_FAILURE_CODING || c->failure == wHTTPClient_FAILURE_CONTENT_CODING)
    return Fail(c, (wHTTPClient_FAILURE)c->failure);
  c->progress = 0;
  c->state = wHTTPClient_STATE_RECEIVING_BODY;
  if (c->chunked) {
    // The bytes that came with the header block are chunked coding too.
    SimpleHTTPClient_ChunkDecoder_Reset(&c->chunk);
    // The decoder's sink appends to c->response, the very buffer these bytes lie in. They are
    // moved to a copy and the buffer is emptied first; otherwise the coded bytes would stay in
    // front of the decoded ones.
    uint32_t rest = c->response.length;
    if (!rest) return;
    auto* raw = (uint8_t*)WAllocator_Alloc(rest);
    if (!raw) return Fail(c, wHTTPClient_FAILURE_MEMORY);
    memcpy(raw, c->response.str, rest);
    wString_Clear(&c->response);
    bool going = FeedChunks(c, raw, rest);
    WAllocator_Free(raw);
    // When going is false, Fail has already ended the request and its callback may have started
    // another, so the state must not be overwritten.
    if (going && c->bodyDone) c->state = wHTTPClient_STATE_RESPONSE;
  }
}

void ReceiveBody(wHTTPClient* c, uint32_t now) {
  uint8_t block[kBodyRead];
  int n = TCPClient_Read(c->tcp, block, sizeof(block));
  int error = errno;
  // A close counts after a read that returned nothing; as long as reads bring bytes, they are
  // taken first.
  bool closed = n == 0 && c->tcp->socket && c->tcp->socket->state == SOCKET_STATE_CLOSED;
  if (n > 0) {
    if (c->chunked) {
      if (!FeedChunks(c, block, (uint32_t)n)) return;
    } else if (AppendBody(c, block, (uint32_t)n) != 0) {
      return;
    }
    // Moved on by received bytes, not by decoded ones: a read that holds nothing but chunk framing
    // also counts as activity.
    c->receiveDeadline = Deadline(now, c->timeout);
    UpdateProgress(c);
    // The result is ignored here. A callback that wants to be rid of the client calls
    // wHTTPClient_Dispose, which leaves it valid until the next turn.
    if (c->callback) c->callback(c, wHTTPClient_STATUS_PROGRESS, c->user);
    if (c->state != wHTTPClient_STATE_RECEIVING_BODY) return;  // the callback ended it
  } else if (n < 0) {
    return Fail(c, wHTTPClient_FAILURE_RECEIVE, error);
  } else if (closed && (c->chunked ? !c->bodyDone : (c->hasContentLength && c->response.length < c->contentLength))) {
    // The server closed too early: before the last chunk, or short of the announced length. With
    // neither kind of framing the close is the regular end and is handled below.
    return Fail(c, wHTTPClient_FAILURE_RECEIVE);
  } else if (now >= c->receiveDeadline) {
    return Fail(c, wHTTPClient_FAILURE_TIMEOUT);
  }
  // Also reached when nothing was read, which completes a body that came whole with the header
  // block.
  bool complete = c->chunked ? c->bodyDone : (c->hasContentLength ? c->response.length >= c->contentLength : closed);
  if (complete) {
    // Bytes past the announced length are cut off: with a length of 10 and 12 bytes received, the
    // last 2 go.
    if (!c->chunked && c->hasContentLength && c->response.length > c->contentLength)
      wString_TrimEnd(&c->response, c->response.length - c->contentLength);
    c->state = wHTTPClient_STATE_RESPONSE;
  }
}

void Send(wHTTPClient* c, uint32_t now) {
  // The socket may take part of the request. Of 300 bytes with 200 written, the position moves by
  // 200 and 100 are left for a later turn. The position points into c->request, so that text must
  // not change while the state is SENDING.
  if (c->sendLeft) {
    int n = TCPClient_Write(c->tcp, (const uint8_t*)c->sendPosition, c->sendLeft);
    int error = errno;
    if (n > 0) {
      c->sendPosition += n;
      c->sendLeft -= (uint32_t)n;
      c->sendDeadline = Deadline(now, c->timeout);
    } else if (n < 0) {
      // Before the first byte went out the failure is the connection's (refused, reset).
      bool nothingSent = c->sendPosition == c->request.str;
      return Fail(c, nothingSent ? wHTTPClient_FAILURE_CONNECT : wHTTPClient_FAILURE_SEND, error);
    } else if (now >= c->sendDeadline) {
      return Fail(c, wHTTPClient_FAILURE_TIMEOUT);
    }
  }
  if (c->sendLeft) return;
  // Called once, when the last byte has been handed to the socket. The fields describing the
  // response are reset afterwards, so during SENT they may still show the previous request.
  if (c->callback) c->callback(c, wHTTPClient_STATUS_SENT, c->user);
  c->status = 0;
  c->contentLength = 0;
  c->hasContentLength = 0;
  c->chunked = 0;
  c->bodyDone = 0;
  c->interim = 0;
  c->receiveDeadline = Deadline(now, c->timeout);
  c->state = wHTTPClient_STATE_RECEIVING_HEADERS;
}

void Step(wHTTPClient* c, uint32_t now) {
  // RESPONSE is left out on purpose: a response that is already complete is delivered even if the
  // deadline passes before the turn that reports it.
  bool active = c->state == wHTTPClient_STATE_CONNECTING || c->state == wHTTPClient_STATE_SENDING ||
                c->state == wHTTPClient_STATE_RECEIVING_HEADERS || c->state == wHTTPClient_STATE_RECEIVING_BODY;
  if (active && now >= c->requestDeadline) return Fail(c, wHTTPClient_FAILURE_DEADLINE);
  switch (c->state) {
    case wHTTPClient_STATE_CONNECTING: {
      // The time-out set by the request covers name resolution and the connection.
      if (now >= c->sendDeadline) return Fail(c, wHTTPClient_FAILURE_TIMEOUT);
      int rc = TCPClient_Connect(c->tcp);
      // Connecting does not block: 2 leaves the state as it is and the call is repeated on a later
      // turn, until the time-out tested above ends it.
      if (rc == 0) c->state = wHTTPClient_STATE_SENDING;
      else if (rc != 2) Fail(c, wHTTPClient_FAILURE_CONNECT);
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
      Fail(c, wHTTPClient_FAILURE_TIMEOUT);
      break;
    default:
      break;
  }
}

// The deadline of the phase the request is in, or the request's own when that is sooner, in
// monotonic seconds.
uint32_t PhaseDeadline(const wHTTPClient* c) {
  // With a phase deadline of 110 and a request deadline of 105 the result is 105. Work calls this
  // for SENDING and the two receiving states, the ones these two fields cover.
  uint32_t phase = c->state == wHTTPClient_STATE_SENDING ? c->sendDeadline : c->receiveDeadline;
  return c->requestDeadline < phase ? c->requestDeadline : phase;
}

// A step that moved the request on is followed by the next one without a wait; a request that
// waits for its socket needs its turn again only at its deadline (whole seconds: the step's
// test "now >= deadline" holds from the deadline's first millisecond), and an idle client only
// when a request starts. A connection being set up may wait for a name, whose resolver reports
// to nobody: it keeps the worker's safety interval.
void Work(StateMachineTask* task, uint64_t) {
  auto* c = (wHTTPClient*)task->context;
  // Freeing waits for the start of a turn, so c stays valid through Step and its callbacks, and
  // can still be read after Step below.
  if (c->dispose) return InternalDispose(c);
  uint32_t now = SystemMonotonic();
  // Snapshot taken before the step; a difference afterwards means that the request moved on.
  int32_t state = c->state;
  uint32_t sendLeft = c->sendLeft, received = c->response.length;
  Step(c, now);
  if (c->dispose || c->state != state || c->sendLeft != sendLeft || c->response.length != received) {
    StateMachineWorker_MoreWork(task);
  } else if (c->state == wHTTPClient_STATE_IDLE) {
    StateMachineWorker_RunBy(task, STATEMACHINE_RUN_NEVER);
  } else if (c->state == wHTTPClient_STATE_SENDING || c->state == wHTTPClient_STATE_RECEIVING_HEADERS ||
             c->state == wHTTPClient_STATE_RECEIVING_BODY) {
    // Seconds become milliseconds for the worker. The cast comes before the multiplication because
    // 5000000 s times 1000 would no longer fit in 32 bits.
    StateMachineWorker_RunBy(task, (uint64_t)PhaseDeadline(c) * 1000u);
  }
}

int StartRequest(wHTTPClient* c, const char* method, const char* path, const char* body, wHTTPClient_Callback callback,
                 int32_t timeoutSeconds, void* user) {
  if (!c) return -1;
  // Tested before anything is changed, so a refused call leaves the running request's texts,
  // callback and deadlines alone.
  if (c->state != wHTTPClient_STATE_IDLE) return 1;
  if (!path || !*path || !SafeToken(path, false)) {
    wrintf("wHTTPClient: refusing a path with spaces or control characters\r\n");
    return -1;
  }
  if (body) {
    char number[16];
    // The body is a C string: its length runs to the first NUL, and "hello" is announced as 5.
    snprintf(number, sizeof(number), "%u", (unsigned)strlen(body));
    if (wHTTPClient_SetHeader(c, "Content-Length", number, nullptr) != 0) return -1;
  }
  c->callback = callback;
  c->user = user;
  c->timeout = timeoutSeconds;
  c->method = body ? 1 : 0;
  uint32_t now = SystemMonotonic();
  c->sendDeadline = Deadline(now, timeoutSeconds);
  // Fixed here for the whole request. Sending and receiving move their own deadlines on, but not
  // this one.
  c->requestDeadline = Deadline(now, c->deadlineSeconds > 0 ? c->deadlineSeconds : WHTTPCLIENT_DEFAULT_DEADLINE_S);
  c->failure = wHTTPClient_FAILURE_NONE;
  c->failureErrno = 0;
  wString_Clear(&c->request);
  // The first failed append stops the rest through ok. The state is set last, so a return of -1
  // leaves the client idle and the callback is not called for this attempt.
  bool ok = wString_sprintf(&c->request, "%s %s HTTP/1.1\r\n", method, path) == 0;
  for (LinkedListNode* n = c->requestHeaders.first; ok && n; n = n->next) {
    auto* h = (wHTTPClient_Header*)n->item;
    ok = wString_sprintf(&c->request, "%s: %s\r\n", h->name.str, h->value.str) == 0;
  }
  ok = ok && wString_Put(&c->request, "\r\n") == 0 && (!body || wString_Put(&c->request, body) == 0);
  if (!ok) return -1;
  // Taken after the last append, since a growing text may move its buffer.
  c->sendPosition = c->request.str;
  c->sendLeft = c->request.length;
  // The body of the previous response stays readable until this point.
  wString_Clear(&c->response);
  c->progress = 0;
  c->state = wHTTPClient_STATE_CONNECTING;
  StateMachineWorker_MoreWork(nullptr);  // the client's task may sleep as an idle one
  return 0;
}

}  // namespace

namespace {

// The Host header: the host, with its port where that is not HTTP's 80.
std::string HostValue(const char* host, int32_t port) {
  // "host" with port 8080 gives "host:8080", with port 80 just "host"; a null host gives an empty
  // name.
  std::string value = host ? host : "";
  if (port != 80) value += ":" + std::to_string(port);
  return value;
}

}  // namespace

int wHTTPClient_Initialize(const char* host, int32_t port, wHTTPClient** client) {
  if (!client) return -1;
  *client = nullptr;
  auto* c = (wHTTPClient*)WAllocator_Calloc(sizeof(wHTTPClient));
  if (!c) return -1;
  // The chain below stops at its first failure and leaves that step's code in rc. The order
  // matters: the request list must exist before the default headers are added to it.
  int rc = 0;
  if (wString_Initialize(&c->host, 16) != 0 || wString_Set(&c->host, host) != 0) rc = -4;
  else if (TCPClient_InitializePtr(host, (uint16_t)port, &c->tcp) != 0) rc = -2;
  else if (LinkedList_Initialize(&c->requestHeaders) != 0 || LinkedList_Initialize(&c->responseHeaders) != 0) rc = -3;
  else if (wString_Initialize(&c->request, 256) != 0 || wString_Initialize(&c->response, 256) != 0) rc = -4;
  else if (!(c->task = StateMachineWorker_CreateTask(c, Work, "wHTTPClient", ""))) rc = -5;
  else if (wHTTPClient_SetHeader(c, "Host", HostValue(host, port).c_str(), nullptr) != 0 ||
           wHTTPClient_SetHeader(c, "User-Agent", "KAVR wHTTPClient", nullptr) != 0 ||
           wHTTPClient_SetHeader(c, "Accept-Encoding", "identity", nullptr) != 0 ||
           wHTTPClient_SetHeader(c, "Connection", "close", nullptr) != 0)
    rc = -1;
  // One exit for all failures: whatever was built so far is released, and *client is still null.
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
  // A null body is sent as an empty one, so StartRequest treats it as a body and announces a
  // length of 0. The time-out is passed on unchanged; the default of 10 s belongs to GET.
  return StartRequest(client, "POST", path, body ? body : "", callback, timeoutSeconds, user);
}

int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int32_t timeoutSeconds,
                    void* user) {
  if (!client) return -1;
  // Repeats StartRequest's test because the response headers are cleared before that call, and a
  // running request still needs them.
  if (client->state != wHTTPClient_STATE_IDLE) return 1;
  wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
  return StartRequest(client, "GET", path, nullptr, callback, timeoutSeconds ? timeoutSeconds : 10, user);
}

void wHTTPClient_SetDeadline(wHTTPClient* client, int32_t seconds) {
  // A request already running keeps its deadline, which StartRequest worked out at its start.
  if (client) client->deadlineSeconds = seconds > 0 ? seconds : 0;
}

const char* wHTTPClient_FailureText(const wHTTPClient* client) {
  // The result is a constant text, not to be freed. A null client and an unknown reason both give
  // "".
  switch (client ? client->failure : 0) {
    case wHTTPClient_FAILURE_TIMEOUT: return "time-out";
    case wHTTPClient_FAILURE_DEADLINE: return "deadline passed";
    case wHTTPClient_FAILURE_CONNECT: return "connection failed";
    case wHTTPClient_FAILURE_SEND: return "sending failed";
    case wHTTPClient_FAILURE_RECEIVE: return "response incomplete";
    case wHTTPClient_FAILURE_INVALID: return "invalid response";
    case wHTTPClient_FAILURE_TOO_LARGE: return "response too large";
    case wHTTPClient_FAILURE_CODING: return "unsupported transfer coding";
    case wHTTPClient_FAILURE_MEMORY: return "out of memory";
    case wHTTPClient_FAILURE_CONTENT_CODING: return "unrequested content coding";
    default: return "";
  }
}

// The entry found still belongs to the list and stays valid until it is removed or the list is
// cleared. The comparison heeds case, so a response header must be asked for in the server's
// spelling.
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

// An existing entry keeps its record and its place in the list; just the value changes, so
// pointers to the entry stay good. A new record joins the list as the last step, so on failure
// FreeHeader can release it without the list knowing it.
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
  // Freed if the list gave it up. An entry that belongs to another list, such as the response
  // headers, is left alone.
  if (LinkedList_Remove(list, entry)) FreeHeader(entry);
}

void wHTTPClient_Internal_ClearHeaders(LinkedList* list) {
  if (!list) return;
  while (list->count > 0) FreeHeader((wHTTPClient_Header*)LinkedList_RemoveFirst(list));
}

int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** entry) {
  // Checks what callers supply before it becomes part of the request text. Received headers go
  // straight to the internal function, as they are not written to a request.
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
  // This also drops the Host, User-Agent, Accept-Encoding and Connection headers set by
  // wHTTPClient_Initialize. StartRequest does not add them again, so a caller that wants them must
  // set them anew.
  if (client) wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
}

int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password) {
  if (!client || !user || !password) return -1;
  // Zeroed first, because the chain below may stop before header is initialised and the cleanup
  // tests both buffers. "user" and "pass" become "Basic dXNlcjpwYXNz".
  wString plain{}, header{};
  int rc = -1;
  if (wString_Initialize(&plain, 64) == 0 && wString_Initialize(&header, 64) == 0 &&
      wString_sprintf(&plain, "%s:%s", user, password) == 0 && wString_Put(&header, "Basic ") == 0 &&
      wString_AppendAsBase64(&header, plain.data, plain.length) == 0)
    rc = wHTTPClient_SetHeader(client, "Authorization", header.str, nullptr);
  // The credentials do not stay in freed memory.
  if (plain.buffer) memset(plain.buffer, 0, plain.size);
  // Base64 is readable by anyone, so the encoded form is wiped like the plain one.
  if (header.buffer) memset(header.buffer, 0, header.size);
  wString_Dispose(&plain);
  wString_Dispose(&header);
  return rc;
}

int wHTTPClient_ParseHeader(char* line, char** name, char** value) {
  if (!line) return -1;
  // Works in place: the colon is overwritten, and name and value point into line, so they live as
  // long as it does. In "Host: a:80" the first colon separates, and the value keeps "a:80".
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
  // Only marked here, since the caller may be a callback running inside Step. The caller must not
  // use the pointer after its own callback has returned, because the next turn frees it.
  client->dispose = 1;
  StateMachineWorker_MoreWork(nullptr);  // freed on its next turn, which an idle one would not get soon
}
