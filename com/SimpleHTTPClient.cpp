// The HTTP client's request task. Each turn runs one step of the request's state machine; every
// wait is a non-blocking read or write that may move nothing, and the inactivity time-out ends
// any step that stays without progress. The response is framed by Content-Length, by chunked
// coding, or, when it has neither, by the server closing the connection; a body is never cut
// short and reported as complete. The callback runs exactly once, in the request's own turn, and
// the client is freed on the turn after it, so a callback may start new requests freely.
#include "com/SimpleHTTPClient.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/TCPClient.h"
#include "com/TLSClient.h"

namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {1, "Timeout"}, {2, "Connection failed"}, {3, "Write failed"}, {4, "Read failed"},
    {5, "Out of memory"}, {6, "Invalid code"}, {7, "Invalid header"}, {9, "Invalid content type"},
    {10, "Invalid JSON"}, {11, "Failed on save"}, {12, "Local file not exists"},
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
    {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};
constexpr int kOwnCodes = 11;
static_assert(sizeof(kCodeTexts) / sizeof(kCodeTexts[0]) == 73, "11 own codes and 62 HTTP statuses");

// ---- small helpers -------------------------------------------------------------------------

// The URL as it may be logged: without its query, which can carry keys.
struct LoggableUrl {
  char text[SIMPLEHTTPCLIENT_URL_CAPACITY];
  explicit LoggableUrl(const char* url) {
    size_t n = url ? strcspn(url, "?") : 0;
    if (n >= sizeof(text)) n = sizeof(text) - 1;
    if (n) memcpy(text, url, n);
    text[n] = '\0';
  }
};

// Text that goes on the request line or into a header must not end the line or the token.
bool SafeRequestText(const char* text) {
  if (!text) return true;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
    if (*p <= 0x20 || *p == 0x7F) return false;
  return true;
}

bool SafeHeaderText(const char* text) {
  if (!text) return false;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
    if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return false;
  return true;
}

// Appends bytes to a growing buffer and keeps a NUL behind them (not counted), so the content
// can always be read as a C string.
int AppendTerminated(Buffer* buffer, const void* data, uint32_t length) {
  if (length > UINT32_MAX - buffer->length - 1) return -1;
  if (Buffer_ExpandTo(buffer, buffer->length + length + 1) != 0) return -1;
  if (length && Buffer_AddBuffer(buffer, data, length) != 0) return -1;
  *buffer->writePtr = 0;
  return 0;
}

// ---- transports ----------------------------------------------------------------------------

int TcpConnect(void* c) { return TCPClient_Connect((TCPClient*)c); }
int TcpRead(void* c, uint8_t* b, uint32_t n) {
  auto* client = (TCPClient*)c;
  int r = TCPClient_Read(client, b, n);
  if (r == 0 && client->socket && client->socket->state == SOCKET_STATE_CLOSED) return SIMPLEHTTPCLIENT_READ_END;
  return r;
}
int TcpWrite(void* c, const uint8_t* d, uint32_t n) { return TCPClient_Write((TCPClient*)c, d, n); }
int TcpDisconnect(void* c) { return TCPClient_Disconnect((TCPClient*)c); }

int TlsConnect(void* c) { return TLSClient_Connect((TLSClient*)c); }
int TlsRead(void* c, uint8_t* b, uint32_t n) {
  int r = TLSClient_Read((TLSClient*)c, b, n);
  if (r == MBEDTLS_ERR_SSL_CONN_EOF || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return SIMPLEHTTPCLIENT_READ_END;
  return r < 0 ? -1 : r;
}
int TlsWrite(void* c, const uint8_t* d, uint32_t n) {
  int r = TLSClient_Write((TLSClient*)c, d, n);
  return r < 0 ? -1 : r;
}
int TlsDisconnect(void* c) { return TLSClient_Disconnect((TLSClient*)c); }

}  // namespace

void TCPClient_Interface_DisposePtr(void** transport) { TCPClient_DisposePtr((TCPClient**)transport); }
void TLSClient_Interface_DisposePtr(void** transport) { TLSClient_DisposePtr((TLSClient**)transport); }

const char* SimpleHTTPClient_CodeText(int32_t code) {
  for (const CodeText& e : kCodeTexts)
    if (e.code == code) return e.text;
  return "Unknown error";
}

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client) {
  return client ? SimpleHTTPClient_CodeText(client->code) : "Unknown error";
}

bool SimpleHTTPClient_HTTPStatusValidateCode(int32_t code) {
  for (size_t i = kOwnCodes; i < sizeof(kCodeTexts) / sizeof(kCodeTexts[0]); ++i)
    if (kCodeTexts[i].code == code) return true;
  return false;
}

// ---- the response parsers ------------------------------------------------------------------

namespace {

void TrimEnd(char* text) {
  size_t n = strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

}  // namespace

int SimpleHTTPClient_ParseHead(char* block, uint32_t length, SimpleHTTPClient_Head* head) {
  memset(head, 0, sizeof(*head));
  if (!block || length < 4 || memchr(block, 0, length)) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  // Status line: version, space, code, space, reason phrase, CR LF.
  char* lineEnd = strstr(block, "\r\n");
  if (!lineEnd) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  *lineEnd = '\0';
  char* space = strchr(block, ' ');
  if (!space) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  char* status = space + 1;
  char* second = strchr(status, ' ');
  if (!second) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  *second = '\0';
  head->statusText = status;
  head->reason = second + 1;
  if (strlen(status) != 3 || !isdigit((unsigned char)status[0]) || !isdigit((unsigned char)status[1]) ||
      !isdigit((unsigned char)status[2]))
    return SIMPLEHTTPCLIENT_CODE_INVALID_CODE;
  head->code = atoi(status);
  if (!SimpleHTTPClient_HTTPStatusValidateCode(head->code)) return SIMPLEHTTPCLIENT_CODE_INVALID_CODE;

  char* line = lineEnd + 2;
  while (*line) {
    char* end = strstr(line, "\r\n");
    if (!end || end == line) break;  // the empty line ends the block
    *end = '\0';
    char* colon = strchr(line, ':');
    if (!colon || colon == line) break;
    *colon = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    TrimEnd(value);
    for (char* p = line; *p; ++p) *p = (char)tolower((unsigned char)*p);
    if (head->headerCount >= SIMPLEHTTPCLIENT_RESPONSE_HEADERS) {
      wrintf("SimpleHTTPClient: Too many headers, ignoring: %s: %s\r\n", line, value);
      head->ignoredHeaders++;
    } else {
      head->headers[head->headerCount++] = {line, value};
      if (strcmp(line, "content-length") == 0) {
        uint32_t n = 0;
        if (strtou32_strict(value, &n) != 0) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
        if (head->hasContentLength && head->contentLength != n) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
        head->hasContentLength = 1;
        head->contentLength = n;
      } else if (strcmp(line, "transfer-encoding") == 0 && strcmp(value, "chunked") == 0) {
        head->chunked = 1;
      }
    }
    line = end + 2;
  }
  return 0;
}

void SimpleHTTPClient_ChunkDecoder_Reset(SimpleHTTPClient_ChunkDecoder* decoder) {
  memset(decoder, 0, sizeof(*decoder));
}

namespace {

// The size line without its CR LF: hex digits, optional blanks, optional ";extensions".
int ParseChunkSize(const char* line, uint64_t* size) {
  uint64_t value = 0;
  const char* p = line;
  int digits = 0;
  for (; isxdigit((unsigned char)*p); ++p, ++digits) {
    int d = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
    value = value * 16 + (uint64_t)d;
    if (value > SIMPLEHTTPCLIENT_MAX_CHUNK_SIZE) return -1;
  }
  if (digits == 0) return -1;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p && *p != ';') return -1;
  *size = value;
  return 0;
}

}  // namespace

int SimpleHTTPClient_ChunkDecoder_Feed(SimpleHTTPClient_ChunkDecoder* d, const uint8_t* data, uint32_t length,
                                       uint32_t* used, SimpleHTTPClient_BodySink sink, void* context) {
  uint32_t pos = 0;
  if (used) *used = 0;
  while (pos < length && d->phase != 3) {
    if (d->phase == 0) {
      uint8_t c = data[pos++];
      if (c == '\n') {
        if (d->lineLength == 0 || d->line[d->lineLength - 1] != '\r') return -1;
        d->line[--d->lineLength] = '\0';
        uint64_t size = 0;
        if (ParseChunkSize(d->line, &size) != 0) return -1;
        d->lineLength = 0;
        d->size = size;
        d->done = 0;
        d->phase = size == 0 ? 3 : 1;
        continue;
      }
      if (c == 0 || d->lineLength >= SIMPLEHTTPCLIENT_MAX_CHUNK_LINE) return -1;
      d->line[d->lineLength++] = (char)c;
    } else if (d->phase == 1) {
      uint64_t want = d->size - d->done;
      uint32_t take = (uint32_t)((uint64_t)(length - pos) < want ? (length - pos) : want);
      if (sink) {
        int rc = sink(context, data + pos, take);
        if (rc != 0) return rc;
      }
      pos += take;
      d->done += take;
      if (d->done >= d->size) {
        d->phase = 2;
        d->lineLength = 0;
      }
    } else {  // phase 2: the CR LF behind the data
      uint8_t c = data[pos++];
      if ((d->lineLength == 0 && c != '\r') || (d->lineLength == 1 && c != '\n')) return -1;
      if (++d->lineLength == 2) {
        d->lineLength = 0;
        d->phase = 0;
      }
    }
  }
  if (used) *used = pos;
  return d->phase == 3 ? 1 : 0;
}

// ---- the client ----------------------------------------------------------------------------

namespace {

void TaskFunc(StateMachineTask* task, uint64_t now);

void Fail(SimpleHTTPClient* c, int32_t code) {
  c->code = code;
  c->state = SimpleHTTPClient_State_Error;
}

void Touch(SimpleHTTPClient* c, uint64_t now) { c->lastActivity = now; }

bool Is2xx(int32_t code) { return code >= 200 && code <= 299; }

// Memory bodies are bounded; file bodies go straight to the file.
int DeliverBody(SimpleHTTPClient* c, const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  if (c->toFile) {
    if (fwrite(data, 1, length, c->file) != length) {
      wrintf("SimpleHTTPClient: Failed to write file: %s\r\n", c->localPath);
      Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
      return -2;
    }
  } else {
    if ((uint64_t)c->response.length + length > SIMPLEHTTPCLIENT_MAX_MEMORY_BODY ||
        AppendTerminated(&c->response, data, length) != 0) {
      wrintf("SimpleHTTPClient: Response body too large\r\n");
      Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
      return -2;
    }
  }
  c->transferred += length;
  return 0;
}

int ChunkSink(void* context, const uint8_t* data, uint32_t length) {
  return DeliverBody((SimpleHTTPClient*)context, data, length);
}

void CloseFile(SimpleHTTPClient* c) {
  if (!c->file) return;
  fflush(c->file);
  fsync(fileno(c->file));
  fclose(c->file);
  c->file = nullptr;
}

void RemovePart(SimpleHTTPClient* c) {
  if (c->file) {
    fclose(c->file);
    c->file = nullptr;
  }
  if (c->partPath) {
    File_Remove(c->partPath);
    WAllocator_Free(c->partPath);
    c->partPath = nullptr;
  }
}

void BodyComplete(SimpleHTTPClient* c) {
  CloseFile(c);
  c->state = Is2xx(c->code) ? SimpleHTTPClient_State_Validate : SimpleHTTPClient_State_Error;
}

// The leftover of the header turn: bytes that came after the empty line.
void StepParseHeader(SimpleHTTPClient* c) {
  uint8_t* start = c->response.data;
  uint8_t* end = (uint8_t*)memmem(start, c->response.length, "\r\n\r\n", 4);
  uint32_t headLength = (uint32_t)(end - start) + 4;
  c->headerBlock = (char*)WAllocator_Alloc(headLength + 1);
  if (!c->headerBlock) return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
  memcpy(c->headerBlock, start, headLength);
  c->headerBlock[headLength] = '\0';
  // The response buffer keeps only the body from here on.
  uint32_t rest = c->response.length - headLength;
  memmove(start, start + headLength, rest);
  Buffer_Reset(&c->response);
  Buffer_ForwardWrite(&c->response, rest);
  *c->response.writePtr = 0;

  SimpleHTTPClient_Head head;
  int rc = SimpleHTTPClient_ParseHead(c->headerBlock, headLength, &head);
  c->statusText = head.statusText;
  c->reasonPhrase = head.reason;
  if (rc != 0) {
    c->code = 0;
    return Fail(c, rc);
  }
  c->code = head.code;
  memcpy(c->headers, head.headers, sizeof(c->headers));
  c->headerCount = head.headerCount;
  c->chunked = head.chunked;
  c->hasContentLength = head.hasContentLength;
  c->contentLength = head.contentLength;
  c->transferred = 0;

  bool noBody = (c->code >= 100 && c->code <= 199) || c->code == 204 || c->code == 304;
  if (noBody) {
    Buffer_Reset(&c->response);
    *c->response.writePtr = 0;
    return BodyComplete(c);
  }
  if (!c->chunked && !c->hasContentLength) {
    // A PUT's answer without framing carries nothing worth waiting for; any other body runs
    // until the server closes the connection.
    if (c->sendingKind == 1) {
      c->contentLength = rest;
      c->hasContentLength = 1;
    } else {
      c->untilClose = 1;
    }
  }
  c->toFile = c->localPath && c->sendingKind == 0 && Is2xx(c->code);
  if (!c->toFile && !c->chunked && c->hasContentLength && c->contentLength > SIMPLEHTTPCLIENT_MAX_MEMORY_BODY) {
    wrintf("SimpleHTTPClient: Response body too large: %" PRIu64 "\r\n", c->contentLength);
    return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
  }
  if (c->chunked || c->toFile) {
    // The bytes that came along are replayed through the file or the chunk decoder.
    Buffer_Reset(&c->pending);
    if (rest && AppendTerminated(&c->pending, c->response.data, rest) != 0)
      return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
    Buffer_Reset(&c->response);
    *c->response.writePtr = 0;
  } else {
    if (c->hasContentLength && rest > c->contentLength) {
      Buffer_ReverseWrite(&c->response, rest - (uint32_t)c->contentLength);
      *c->response.writePtr = 0;
    }
    c->transferred = c->response.length;
  }
  SimpleHTTPClient_ChunkDecoder_Reset(&c->chunk);
  c->state = c->toFile ? SimpleHTTPClient_State_OpenFile
                       : (c->chunked ? SimpleHTTPClient_State_ReceiveChunked : SimpleHTTPClient_State_ReceiveBody);
}

void StepOpenFile(SimpleHTTPClient* c) {
  size_t n = strlen(c->localPath);
  c->partPath = (char*)WAllocator_Alloc((uint32_t)n + 6);
  if (!c->partPath) return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
  memcpy(c->partPath, c->localPath, n);
  memcpy(c->partPath + n, ".part", 6);
  // A part file left by an interrupted run is stale; the new one is created exclusively.
  File_Remove(c->partPath);
  if (File_Open(&c->file, c->partPath, "wbx") != 0) {
    wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, c->partPath);
    WAllocator_Free(c->partPath);
    c->partPath = nullptr;
    return Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
  }
  c->state = c->chunked ? SimpleHTTPClient_State_ReceiveChunked : SimpleHTTPClient_State_ReceiveBody;
}

// Reads up to `size` body bytes. Returns the count, 0 for nothing now, or -1 after it ended the
// request (failure) or completed a close-delimited body.
int ReadBody(SimpleHTTPClient* c, uint8_t* block, uint32_t size, uint64_t now) {
  int n = c->transport.Read(c->transport.context, block, size);
  if (n > 0) {
    Touch(c, now);
    return n;
  }
  if (n == 0) return 0;
  if (n == SIMPLEHTTPCLIENT_READ_END && c->untilClose) {
    BodyComplete(c);
    return -1;
  }
  Fail(c, SIMPLEHTTPCLIENT_CODE_READ_FAILED);
  return -1;
}

void StepReceiveBody(SimpleHTTPClient* c, uint64_t now) {
  if (c->pending.length) {
    uint32_t take = c->pending.length;
    if (c->hasContentLength && take > c->contentLength) take = (uint32_t)c->contentLength;
    int rc = DeliverBody(c, c->pending.data, take);
    Buffer_Reset(&c->pending);
    if (rc != 0) return;
    Touch(c, now);
    return;
  }
  if (!c->untilClose && (uint64_t)c->transferred >= c->contentLength) return BodyComplete(c);
  uint8_t block[SIMPLEHTTPCLIENT_IO_BLOCK];
  uint32_t want = SIMPLEHTTPCLIENT_IO_BLOCK;
  if (!c->untilClose && c->contentLength - (uint64_t)c->transferred < want)
    want = (uint32_t)(c->contentLength - (uint64_t)c->transferred);
  int n = ReadBody(c, block, want, now);
  if (n > 0) DeliverBody(c, block, (uint32_t)n);
}

void FeedChunks(SimpleHTTPClient* c, const uint8_t* data, uint32_t length) {
  uint32_t used = 0;
  int rc = SimpleHTTPClient_ChunkDecoder_Feed(&c->chunk, data, length, &used, ChunkSink, c);
  if (rc == 1) return BodyComplete(c);
  if (rc == -1) {
    wrintf("SimpleHTTPClient: Malformed chunked body\r\n");
    Fail(c, SIMPLEHTTPCLIENT_CODE_INVALID_HEADER);
  }
  // Other negative results: the sink has set the error already.
}

void StepReceiveChunked(SimpleHTTPClient* c, uint64_t now) {
  if (c->pending.length) {
    FeedChunks(c, c->pending.data, c->pending.length);
    Buffer_Reset(&c->pending);
    Touch(c, now);
    return;
  }
  uint8_t block[SIMPLEHTTPCLIENT_IO_BLOCK];
  int n = ReadBody(c, block, sizeof(block), now);
  if (n > 0) FeedChunks(c, block, (uint32_t)n);
}

void StepReceiveHeader(SimpleHTTPClient* c, uint64_t now) {
  uint8_t block[SIMPLEHTTPCLIENT_HEADER_READ];
  int n = c->transport.Read(c->transport.context, block, sizeof(block));
  if (n < 0) return Fail(c, SIMPLEHTTPCLIENT_CODE_READ_FAILED);
  if (n == 0) return;
  Touch(c, now);
  uint32_t before = c->response.length;
  if (AppendTerminated(&c->response, block, (uint32_t)n) != 0) return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
  // Only the new bytes and the three before them can complete the empty line.
  uint32_t from = before > 3 ? before - 3 : 0;
  if (memmem(c->response.data + from, c->response.length - from, "\r\n\r\n", 4)) {
    c->state = SimpleHTTPClient_State_ParseHeader;
    return;
  }
  if (c->response.length > SIMPLEHTTPCLIENT_MAX_HEADER_BLOCK) {
    wrintf("SimpleHTTPClient: Header block too large\r\n");
    Fail(c, SIMPLEHTTPCLIENT_CODE_INVALID_HEADER);
  }
}

void StepSend(SimpleHTTPClient* c, uint64_t now) {
  if (c->request.available) {
    int n = c->transport.Write(c->transport.context, c->request.readPtr, c->request.available);
    if (n > 0) {
      Buffer_ForwardRead(&c->request, (uint32_t)n);
      c->transferred += n;
      c->sentAny = 1;
      Touch(c, now);
    } else if (n < 0) {
      // Before the first byte went out the failure is the connection's (refused, reset, or a
      // TLS handshake that did not verify).
      Fail(c, c->sentAny ? SIMPLEHTTPCLIENT_CODE_WRITE_FAILED : SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED);
    }
    return;
  }
  if (c->requestLength) {
    c->transferred = 0;
    c->requestLength = 0;
  }
  if (c->upload) {
    uint8_t block[SIMPLEHTTPCLIENT_IO_BLOCK];
    size_t n = fread(block, 1, sizeof(block), c->upload);
    if (n > 0) {
      Buffer_Reset(&c->request);
      if (Buffer_AddBuffer(&c->request, block, (uint32_t)n) != 0) return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
      return;
    }
    if (ferror(c->upload)) return Fail(c, SIMPLEHTTPCLIENT_CODE_WRITE_FAILED);
    fclose(c->upload);
    c->upload = nullptr;
  }
  c->transferred = 0;
  c->state = SimpleHTTPClient_State_ReceiveHeader;
}

void StepValidate(SimpleHTTPClient* c) {
  static const uint8_t zero[16] = {0};
  if (c->partPath && memcmp(c->md5, zero, 16) != 0) {
    int8_t valid = MD5_ValidateFile(c->partPath, c->md5);
    if (valid < 0) {
      wrintf("SimpleHTTPClient: Failed to validate file integrity for %s\r\n", c->localPath);
      return Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
    }
    if (valid == 0) {
      wrintf("SimpleHTTPClient: File integrity mismatch for %s\r\n", c->localPath);
      return Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
    }
    wrintf("SimpleHTTPClient: Successfully validated file integrity for %s\r\n", c->localPath);
  }
  if (c->partPath) {
    if (File_Rename(c->partPath, c->localPath) != 0) return Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
    WAllocator_Free(c->partPath);
    c->partPath = nullptr;
  }
  c->state = SimpleHTTPClient_State_Done;
}

void Report(SimpleHTTPClient* c, SimpleHTTPClient_Event event) {
  c->state = SimpleHTTPClient_State_Dispose;
  if (c->callbackDone) return;
  c->callbackDone = 1;
  c->transport.Disconnect(c->transport.context);
  if (c->callback) c->callback(c->user, event, c);
}

// One step of the request's state machine; false when it freed the client.
bool Step(SimpleHTTPClient* c, uint64_t now) {
  if (c->cancelled && c->state != SimpleHTTPClient_State_Dispose) {
    wrintf("SimpleHTTPClient: request cancelled\r\n");
    RemovePart(c);
    c->callbackDone = 1;
    c->state = SimpleHTTPClient_State_Dispose;
    return true;
  }
  if (c->state != SimpleHTTPClient_State_Error && c->state != SimpleHTTPClient_State_Dispose &&
      c->state != SimpleHTTPClient_State_Done && now >= c->lastActivity + c->timeout)
    Fail(c, SIMPLEHTTPCLIENT_CODE_TIMEOUT);
  switch (c->state) {
    case SimpleHTTPClient_State_Init:
      c->state = SimpleHTTPClient_State_Prepare;
      break;
    case SimpleHTTPClient_State_Prepare:
      c->requestLength = c->request.available;
      c->state = SimpleHTTPClient_State_Connect;
      break;
    case SimpleHTTPClient_State_Connect: {
      int rc = c->transport.Connect(c->transport.context);
      if (rc == 0) c->state = SimpleHTTPClient_State_Connected;
      else if (rc == 3) Fail(c, SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED);
      break;
    }
    case SimpleHTTPClient_State_Connected:
      c->state = SimpleHTTPClient_State_Send;
      break;
    case SimpleHTTPClient_State_Send:
      StepSend(c, now);
      break;
    case SimpleHTTPClient_State_ReceiveHeader:
      StepReceiveHeader(c, now);
      break;
    case SimpleHTTPClient_State_ParseHeader:
      StepParseHeader(c);
      break;
    case SimpleHTTPClient_State_OpenFile:
      StepOpenFile(c);
      break;
    case SimpleHTTPClient_State_ReceiveBody:
      StepReceiveBody(c, now);
      break;
    case SimpleHTTPClient_State_ReceiveChunked:
      StepReceiveChunked(c, now);
      break;
    case SimpleHTTPClient_State_Validate:
      StepValidate(c);
      break;
    case SimpleHTTPClient_State_Done:
      Report(c, SimpleHTTPClient_Event_Done);
      break;
    case SimpleHTTPClient_State_Error:
      RemovePart(c);
      wrintf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", c->code, SimpleHTTPClient_GetErrorString(c));
      Report(c, SimpleHTTPClient_Event_Error);
      break;
    case SimpleHTTPClient_State_Dispose:
    default:
      SimpleHTTPClient_Dispose(c);
      return false;
  }
  return true;
}

// The states in which the request waits for its socket, which ends the worker's wait by itself.
// A connection still being set up may wait for a name, whose resolver reports to nobody: it
// keeps the worker's safety interval.
bool WaitsForSocket(uint32_t state) {
  return state == SimpleHTTPClient_State_Send || state == SimpleHTTPClient_State_ReceiveHeader ||
         state == SimpleHTTPClient_State_ReceiveBody || state == SimpleHTTPClient_State_ReceiveChunked;
}

// Every step that moved the request on is followed by the next one without a wait; a request
// that waits for its socket only needs its turn again at its inactivity time-out.
void TaskFunc(StateMachineTask* task, uint64_t now) {
  auto* c = (SimpleHTTPClient*)task->context;
  uint32_t state = c->state;
  uint64_t activity = c->lastActivity;
  if (!Step(c, now)) return;
  bool moved = c->state != state || c->lastActivity != activity;
  if (moved || !WaitsForSocket(c->state)) {
    if (moved || c->state != SimpleHTTPClient_State_Connect) StateMachineWorker_MoreWork(task);
    return;
  }
  uint64_t at = c->timeout > UINT64_MAX - c->lastActivity ? STATEMACHINE_RUN_NEVER : c->lastActivity + c->timeout;
  StateMachineWorker_RunBy(task, at);
}

// The request line's target parts; false when one of them could break the line.
bool TargetIsSafe(const SimpleHTTPClient* c) {
  return SafeRequestText(c->url.host) && SafeRequestText(c->url.path) && SafeRequestText(c->url.query);
}

int AddRequestLine(SimpleHTTPClient* c, const char* method) {
  if (!TargetIsSafe(c)) {
    wrintf("SimpleHTTPClient: Refusing a URL with spaces or control characters\r\n");
    return -1;
  }
  int n = Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\n", method, c->url.path ? c->url.path : "",
                            c->url.query ? "?" : "", c->url.query ? c->url.query : "", c->url.host);
  return n < 0 ? -1 : 0;
}

int StartGet(const SimpleHTTPClient_Config* config, bool download, SimpleHTTPClient** started = nullptr) {
  const char* kind = download ? "DOWNLOAD" : "GET";
  if (!config) return -1;
  char url[SIMPLEHTTPCLIENT_URL_CAPACITY];
  size_t n = strnlen(config->url, sizeof(url) - 1);
  memcpy(url, config->url, n);
  url[n] = '\0';
  LoggableUrl shown(url);
  if (download && !config->localPath[0]) {
    wrintf("SimpleHTTPClient: Failed to initiate %s request for URL: %s\r\n", kind, shown.text);
    return -1;
  }
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(0, url);
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate %s request for URL: %s\r\n", kind, shown.text);
    return -1;
  }
  if (download) {
    char path[SIMPLEHTTPCLIENT_PATH_CAPACITY];
    size_t m = strnlen(config->localPath, sizeof(path) - 1);
    memcpy(path, config->localPath, m);
    path[m] = '\0';
    c->localPath = strdup_(path);
  }
  if ((download && !c->localPath) || AddRequestLine(c, "GET") != 0 || Buffer_Addsprintf(&c->request, "\r\n") < 0) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for %s request\r\n", kind);
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  c->callback = config->callback;
  c->user = config->user;
  c->timeout = config->timeout ? config->timeout : SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  if (download) memcpy(c->md5, config->md5, 16);
  if (started) *started = c;
  if (download) wrintf("SimpleHTTPClient_DOWNLOAD(%s, %s)\r\n", shown.text, c->localPath);
  else wrintf("SimpleHTTPClient_GET(%s)\r\n", shown.text);
  return 0;
}

int StartUpload(const char* method, const char* url, const char* localPath, uint64_t timeoutMs,
                SimpleHTTPClient_Callback callback, void* user, int noClient) {
  LoggableUrl shown(url);
  SimpleHTTPClient* c = url && localPath ? SimpleHTTPClient_Initiate(1, url) : nullptr;
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s\r\n", shown.text);
    return noClient;
  }
  c->localPath = strdup_(localPath);
  int64_t size = 0;
  bool opened = c->localPath && File_Open(&c->upload, c->localPath, "rb") == 0;
  if (opened) {
    size = File_GetSize(c->upload);
    if (size < 0 || size > UINT32_MAX) {
      fclose(c->upload);
      c->upload = nullptr;
      opened = false;
    }
  }
  if (!c->localPath || AddRequestLine(c, method) != 0 ||
      Buffer_Addsprintf(&c->request, "Content-Length: %u\r\n\r\n", (unsigned)(opened ? size : 0)) < 0) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for UPLOAD request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  c->callback = callback;
  c->user = user;
  // A zero time-out would end the request on its first turn; it means the default here too.
  c->timeout = timeoutMs ? timeoutMs : SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  wrintf("SimpleHTTPClient_%s(%s, %s)\r\n", strcmp(method, "PUT") == 0 ? "PUT" : "UPLOAD", shown.text, localPath);
  if (!opened) {
    wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, localPath);
    Fail(c, SIMPLEHTTPCLIENT_CODE_READ_FAILED);
  }
  return 0;
}

}  // namespace

SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t sendingKind, const char* url) {
  auto* c = (SimpleHTTPClient*)WAllocator_Calloc(sizeof(SimpleHTTPClient));
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
    return nullptr;
  }
  c->sendingKind = sendingKind;
  int rc = yuarel_init(&c->url, url);
  if (rc != 0 || !c->url.host) {
    LoggableUrl shown(url);
    wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", rc != 0 ? rc : -4, shown.text);
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
    return nullptr;
  }
  c->lastActivity = SystemMonotonicMS(nullptr);
  c->timeout = SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  uint16_t port = (uint16_t)c->url.port;
  if (c->url.scheme && strcmp(c->url.scheme, "https") == 0) {
    TLSClient* tls = nullptr;
    if (TLSClient_InitializePtr(c->url.host, port, &tls) == 0) {
      TLSClient_SetCABundle(tls, TLSClient_GetDefaultCABundle());
      c->transport = {tls, TlsConnect, TlsRead, TlsWrite, TlsDisconnect, TLSClient_Interface_DisposePtr};
      c->useTLS = 1;
    }
  } else {
    TCPClient* tcp = nullptr;
    if (TCPClient_InitializePtr(c->url.host, port, &tcp) == 0)
      c->transport = {tcp, TcpConnect, TcpRead, TcpWrite, TcpDisconnect, TCPClient_Interface_DisposePtr};
  }
  if (!c->transport.context || Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0 ||
      Buffer_Allocate(&c->pending, 32, 1) != 0) {
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  c->state = SimpleHTTPClient_State_Init;
  LoggableUrl shown(url);
  c->task = StateMachineWorker_CreateTask(c, TaskFunc, "SimpleHTTPClient", shown.text);
  if (!c->task) {
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  return c;
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* c) {
  if (!c) return;
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  RemovePart(c);
  if (c->upload) fclose(c->upload);
  WAllocator_Free(c->localPath);
  WAllocator_Free(c->headerBlock);
  Buffer_Free(&c->request);
  Buffer_Free(&c->response);
  Buffer_Free(&c->pending);
  yuarel_dispose(&c->url);
  if (c->transport.DisposePtr) c->transport.DisposePtr(&c->transport.context);
  WAllocator_Free(c);
}

int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config) { return StartGet(config, false); }
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config) { return StartGet(config, true); }

int SimpleHTTPClient_StartDownload(const SimpleHTTPClient_Config* config, SimpleHTTPClient** started) {
  if (started) *started = nullptr;
  return StartGet(config, true, started);
}

void SimpleHTTPClient_Cancel(SimpleHTTPClient* client) {
  if (!client || client->callbackDone) return;
  client->cancelled = 1;
  client->callback = nullptr;
  StateMachineWorker_MoreWork(nullptr);  // its task may sleep until the time-out
}

int SimpleHTTPClient_PUT(const char* url, const char* localPath, uint64_t timeoutMs,
                         SimpleHTTPClient_Callback callback, void* user) {
  return StartUpload("PUT", url, localPath, timeoutMs, callback, user, -2);
}

int SimpleHTTPClient_UPLOAD(const char* url, const char* localPath, uint64_t timeoutMs,
                            SimpleHTTPClient_Callback callback, void* user) {
  return StartUpload("POST", url, localPath, timeoutMs, callback, user, -1);
}

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value) {
  if (!config || !name || !value) return -1;
  for (SimpleHTTPClient_HeaderPair& pair : config->headers) {
    if (pair.name) continue;
    pair.name = strdup_(name);
    pair.value = strdup_(value);
    if (!pair.name || !pair.value) {
      WAllocator_Free(pair.name);
      WAllocator_Free(pair.value);
      pair = {};
      return -1;
    }
    return 0;
  }
  return -2;
}

void SimpleHTTPClient_Config_Dispose(SimpleHTTPClient_Config* config) {
  if (!config) return;
  for (SimpleHTTPClient_HeaderPair& pair : config->headers) {
    WAllocator_Free(pair.name);
    WAllocator_Free(pair.value);
    pair = {};
  }
}

int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const uint8_t* body, uint32_t length) {
  if (!config || (!body && length)) return -1;
  LoggableUrl shown(config->url);
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config->url);
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate POST request for URL: %s\r\n", shown.text);
    return -1;
  }
  char number[16];
  snprintf(number, sizeof(number), "%u", (unsigned)length);
  bool ok = TargetIsSafe(c) && SimpleHTTPClient_Config_AddHeader(config, "Host", c->url.host) == 0 &&
            SimpleHTTPClient_Config_AddHeader(config, "Content-Length", number) == 0;
  ok = ok && Buffer_Addsprintf(&c->request, "POST /%s%s%s HTTP/1.1\r\n", c->url.path ? c->url.path : "",
                               c->url.query ? "?" : "", c->url.query ? c->url.query : "") >= 0;
  for (const SimpleHTTPClient_HeaderPair& pair : config->headers) {
    if (!ok || !pair.name) continue;
    ok = SafeRequestText(pair.name) && SafeHeaderText(pair.value) &&
         Buffer_Addsprintf(&c->request, "%s: %s\r\n", pair.name, pair.value) >= 0;
  }
  ok = ok && Buffer_Addsprintf(&c->request, "\r\n") >= 0 && (length == 0 || Buffer_AddBuffer(&c->request, body, length) == 0);
  if (!ok) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for POST request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  c->callback = config->callback;
  c->user = config->user;
  c->timeout = config->timeout ? config->timeout : SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  wrintf("SimpleHTTPClient_POST(%s)\r\n", shown.text);
  return 0;
}

char* SimpleHTTPClient_GetResponse(SimpleHTTPClient* client) {
  if (!client || !client->response.data) return nullptr;
  return (char*)client->response.readPtr;
}

uint32_t SimpleHTTPClient_GetResponseLength(const SimpleHTTPClient* client) {
  return client ? client->response.available : 0;
}

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name) {
  if (!client || !name) return nullptr;
  for (uint32_t i = 0; i < client->headerCount; ++i)
    if (strcasecmp(client->headers[i].name, name) == 0) return client->headers[i].value;
  return nullptr;
}
