// The HTTP client's request task. Each turn runs one step of the request's state machine; every
// wait is a non-blocking read or write that may move nothing, and the inactivity time-out and
// the request's deadline end any step that stays without progress. The response is framed by
// Content-Length, by chunked coding, or, when it has neither, by the server closing the
// connection; a body is never cut short and reported as complete. The callback runs exactly
// once, in the request's own turn, and the client is freed on the turn after it, so a callback
// may start new requests freely. A redirect retargets the same client: a new transport and a new
// request, the same callback, deadline and limits.
#include "com/SimpleHTTPClient.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/TCPClient.h"
#include "com/TLSClient.h"
#include "core/VexaCore.h"

namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {1, "Timeout"}, {2, "Connection failed"}, {3, "Write failed"}, {4, "Read failed"},
    {5, "Out of memory"}, {6, "Invalid code"}, {7, "Invalid header"}, {9, "Invalid content type"},
    {10, "Invalid JSON"}, {11, "Failed on save"}, {12, "Local file not exists"},
    {13, "Deadline passed"}, {14, "Body too large"}, {15, "Unsupported transfer coding"},
    {16, "Too many redirects"}, {17, "Redirect refused"}, {18, "Not enough free space"},
    {19, "Unrequested content coding"},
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
constexpr int kOwnCodes = 18;
static_assert(sizeof(kCodeTexts) / sizeof(kCodeTexts[0]) == 80, "18 own codes and 62 HTTP statuses");

// ---- small helpers -------------------------------------------------------------------------

// The URL as it may be logged: without user information and query, which can carry keys.
struct LoggableUrl {
  char text[SIMPLEHTTPCLIENT_URL_CAPACITY];
  explicit LoggableUrl(const char* url) { SimpleHTTPClient_LoggableUrl(url, text, sizeof(text)); }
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

uint64_t AddClamped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A bounded text writer: false once something did not fit.
struct Writer {
  char* out;
  size_t size;
  size_t used = 0;
  bool ok = true;
  Writer(char* o, size_t s) : out(o), size(s) {
    if (size) out[0] = '\0';
    else ok = false;
  }
  void Put(const char* text, size_t n) {
    if (!ok) return;
    if (n >= size - used) {
      ok = false;
      return;
    }
    memcpy(out + used, text, n);
    used += n;
    out[used] = '\0';
  }
  void Put(const char* text) { Put(text, strlen(text)); }
};

// The length of a URL's scheme ("http" of "http://..."), 0 when the text has none.
size_t SchemeLength(const char* url) {
  if (!url || !isalpha((unsigned char)url[0])) return 0;
  size_t n = 1;
  while (isalnum((unsigned char)url[n]) || url[n] == '+' || url[n] == '-' || url[n] == '.') ++n;
  return url[n] == ':' ? n : 0;
}

bool SchemeIs(const char* scheme, const char* name) { return scheme && strcasecmp(scheme, name) == 0; }

// Percent-decodes text into out (at most size - 1 bytes); false when it does not fit.
bool PercentDecode(const char* text, char* out, size_t size) {
  size_t o = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    char c = *p;
    if (c == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
      char hex[3] = {p[1], p[2], 0};
      c = (char)strtol(hex, nullptr, 16);
      p += 2;
    }
    if (o + 1 >= size) return false;
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

void Base64(const uint8_t* data, size_t length, Writer* w) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16;
    if (i + 1 < length) v |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < length) v |= data[i + 2];
    char quad[4] = {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], i + 1 < length ? kDigits[(v >> 6) & 63] : '=',
                    i + 2 < length ? kDigits[v & 63] : '='};
    w->Put(quad, 4);
  }
}

void Wipe(char* text) {
  if (text) memset(text, 0, strlen(text));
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

uint64_t StatvfsFreeSpace(const char* directory) {
  struct statvfs s;
  if (statvfs(directory, &s) != 0) return 0;
  return (uint64_t)s.f_bavail * (uint64_t)s.f_frsize;
}

SimpleHTTPClient_FreeSpaceProbe g_FreeSpace = StatvfsFreeSpace;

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

const char* SimpleHTTPClient_GetErrorDetail(const SimpleHTTPClient* client) { return client ? client->detail : ""; }

bool SimpleHTTPClient_HTTPStatusValidateCode(int32_t code) {
  for (size_t i = kOwnCodes; i < sizeof(kCodeTexts) / sizeof(kCodeTexts[0]); ++i)
    if (kCodeTexts[i].code == code) return true;
  return false;
}

void SimpleHTTPClient_SetFreeSpaceProbe(SimpleHTTPClient_FreeSpaceProbe probe) {
  g_FreeSpace = probe ? probe : StatvfsFreeSpace;
}

// ---- URL helpers ---------------------------------------------------------------------------

bool SimpleHTTPClient_SchemeAllowed(const char* url) {
  size_t n = SchemeLength(url);
  if (!n || strncmp(url + n, "://", 3) != 0) return false;
  return (n == 4 && strncasecmp(url, "http", 4) == 0) || (n == 5 && strncasecmp(url, "https", 5) == 0);
}

void SimpleHTTPClient_LoggableUrl(const char* url, char* out, size_t size) {
  if (!out || !size) return;
  Writer w(out, size);
  if (!url) return;
  const char* rest = url;
  // The authority runs from "://" to the first '/'; its user information ends at its last '@'
  // (a '?' or '#' of a password written without escapes must not hide it).
  const char* marker = strstr(url, "://");
  if (marker && (size_t)(marker - url) == SchemeLength(url)) {
    const char* authority = marker + 3;
    const char* end = authority + strcspn(authority, "/");
    const char* at = nullptr;
    for (const char* p = authority; p < end; ++p)
      if (*p == '@') at = p;
    w.Put(url, (size_t)(authority - url));
    rest = at ? at + 1 : authority;
  }
  size_t n = strcspn(rest, "?#");
  if (n >= size - w.used) n = size - w.used - 1;
  w.Put(rest, n);
}

namespace {

// The parts of an absolute URL as RFC 3986 splits it; the authority without user information.
struct UrlParts {
  const char* scheme;
  size_t schemeLength;
  const char* authority;  // after "//" and the user information
  size_t authorityLength;
  const char* path;
  size_t pathLength;
  const char* query;  // with its '?', or none
  size_t queryLength;
};

bool SplitUrl(const char* url, UrlParts* p) {
  memset(p, 0, sizeof(*p));
  p->schemeLength = SchemeLength(url);
  if (!p->schemeLength || strncmp(url + p->schemeLength, "://", 3) != 0) return false;
  p->scheme = url;
  const char* a = url + p->schemeLength + 3;
  size_t authorityLength = strcspn(a, "/?#");
  for (size_t i = 0; i < authorityLength; ++i)
    if (a[i] == '@') {
      authorityLength -= i + 1;
      a += i + 1;
      i = (size_t)-1;
    }
  p->authority = a;
  p->authorityLength = authorityLength;
  p->path = a + authorityLength;
  p->pathLength = strcspn(p->path, "?#");
  if (p->path[p->pathLength] == '?') {
    p->query = p->path + p->pathLength;
    p->queryLength = strcspn(p->query, "#");
  }
  return true;
}

// RFC 3986 5.2.4 on path (length n), written to w.
void RemoveDotSegments(const char* path, size_t n, Writer* w) {
  char in[SIMPLEHTTPCLIENT_URL_CAPACITY * 2];
  char out[SIMPLEHTTPCLIENT_URL_CAPACITY * 2];
  if (n >= sizeof(in)) {
    w->ok = false;
    return;
  }
  memcpy(in, path, n);
  in[n] = '\0';
  const char* s = in;
  size_t o = 0;
  auto dropLast = [&] {
    while (o > 0 && out[o - 1] != '/') --o;
    if (o > 0) --o;
  };
  while (*s) {
    if (strncmp(s, "../", 3) == 0) s += 3;
    else if (strncmp(s, "./", 2) == 0) s += 2;
    else if (strncmp(s, "/./", 3) == 0) s += 2;
    else if (strcmp(s, "/.") == 0) s += 1, in[s - in] = '/';  // "/." becomes "/"
    else if (strncmp(s, "/../", 4) == 0) s += 3, dropLast();
    else if (strcmp(s, "/..") == 0) {
      dropLast();
      s += 2;
      in[s - in] = '/';
    } else if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) break;
    else {
      size_t seg = 1 + strcspn(s + 1, "/");
      if (*s != '/') seg = strcspn(s, "/");
      if (o + seg >= sizeof(out)) {
        w->ok = false;
        return;
      }
      memcpy(out + o, s, seg);
      o += seg;
      s += seg;
    }
  }
  w->Put(out, o);
}

}  // namespace

int SimpleHTTPClient_ResolveLocation(const char* base, const char* location, char* out, size_t size) {
  if (!base || !location || !out || !size) return -1;
  Writer w(out, size);
  while (*location == ' ' || *location == '\t') ++location;
  size_t n = strcspn(location, "#");
  while (n && (location[n - 1] == ' ' || location[n - 1] == '\t')) --n;
  UrlParts b;
  if (!SplitUrl(base, &b)) return -1;
  if (SchemeLength(location) && SchemeLength(location) < n) {
    // Absolute: taken as it is, without its user information's reuse of anything of the base.
    UrlParts l;
    char copy[SIMPLEHTTPCLIENT_URL_CAPACITY];
    if (n >= sizeof(copy)) return -1;
    memcpy(copy, location, n);
    copy[n] = '\0';
    if (!SplitUrl(copy, &l)) return -1;
    w.Put(copy, l.schemeLength + 3);
    w.Put(l.authority, l.authorityLength);
    RemoveDotSegments(l.path, l.pathLength, &w);
    if (l.query) w.Put(l.query, l.queryLength);
    return w.ok ? 0 : -1;
  }
  w.Put(b.scheme, b.schemeLength + 3);
  if (n >= 2 && location[0] == '/' && location[1] == '/') {
    // Network-path reference: the base's scheme, the rest from the location.
    char copy[SIMPLEHTTPCLIENT_URL_CAPACITY + 16];
    int m = snprintf(copy, sizeof(copy), "%.*s:%.*s", (int)b.schemeLength, b.scheme, (int)n, location);
    if (m < 0 || (size_t)m >= sizeof(copy)) return -1;
    return SimpleHTTPClient_ResolveLocation(copy, "", out, size);
  }
  w.Put(b.authority, b.authorityLength);
  size_t pathLength = strcspn(location, "?#");
  if (pathLength > n) pathLength = n;
  const char* query = location + pathLength;
  size_t queryLength = n - pathLength;
  if (pathLength == 0) {
    RemoveDotSegments(b.path, b.pathLength, &w);
    if (b.pathLength == 0) w.Put("/");
    if (queryLength) w.Put(query, queryLength);
    else if (b.query) w.Put(b.query, b.queryLength);
    return w.ok ? 0 : -1;
  }
  char merged[SIMPLEHTTPCLIENT_URL_CAPACITY * 2];
  Writer m(merged, sizeof(merged));
  if (location[0] != '/') {
    // Relative path: the base path up to its last '/', or "/" for a base without a path.
    size_t dir = b.pathLength;
    while (dir > 0 && b.path[dir - 1] != '/') --dir;
    if (dir == 0) m.Put("/");
    else m.Put(b.path, dir);
  }
  m.Put(location, pathLength);
  if (!m.ok) return -1;
  RemoveDotSegments(merged, m.used, &w);
  if (queryLength) w.Put(query, queryLength);
  return w.ok ? 0 : -1;
}

// ---- the response parsers ------------------------------------------------------------------

namespace {

void TrimEnd(char* text) {
  size_t n = strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

}  // namespace

// One Transfer-Encoding value: a list of codings. "chunked" must be the last one and appear
// once; "identity" means nothing; anything else cannot be decoded.
void SimpleHTTPClient_ReadTransferCodings(const char* value, SimpleHTTPClient_Head* head) {
  const char* p = value;
  while (*p) {
    size_t n = strcspn(p, ",");
    const char* token = p;
    p += n;
    if (*p == ',') ++p;
    size_t t = strcspn(token, ";");
    if (t > n) t = n;
    while (t && (*token == ' ' || *token == '\t')) ++token, --t;
    while (t && (token[t - 1] == ' ' || token[t - 1] == '\t')) --t;
    if (t == 0) continue;
    if (t == 8 && strncasecmp(token, "identity", 8) == 0) continue;
    if (t == 7 && strncasecmp(token, "chunked", 7) == 0) {
      if (head->chunked) head->unsupportedCoding = 1;  // chunked twice
      head->chunked = 1;
      continue;
    }
    head->unsupportedCoding = 1;
    head->chunked = 0;  // chunked is not the last coding
  }
}

void SimpleHTTPClient_Head_Dispose(SimpleHTTPClient_Head* head) {
  if (!head) return;
  WAllocator_Free(head->headers);
  head->headers = nullptr;
  head->headerCount = 0;
}

uint32_t SimpleHTTPClient_HeadLength(const uint8_t* data, uint32_t length) {
  // The empty line is a LF followed by LF or by CR LF (a CR LF before the first LF is the end of
  // the line before it).
  for (const uint8_t* p = data; p && (p = (const uint8_t*)memchr(p, '\n', length - (uint32_t)(p - data))) != nullptr; ++p) {
    uint32_t at = (uint32_t)(p - data) + 1;
    if (at < length && data[at] == '\n') return at + 1;
    if (at + 1 < length && data[at] == '\r' && data[at + 1] == '\n') return at + 2;
  }
  return 0;
}

namespace {

// Ends the line that starts at p (at its LF, and a CR before it); the next line, or nullptr
// when the line has no end.
char* CutLine(char* p) {
  char* lf = strchr(p, '\n');
  if (!lf) return nullptr;
  *lf = '\0';
  if (lf > p && lf[-1] == '\r') lf[-1] = '\0';
  return lf + 1;
}

}  // namespace

int SimpleHTTPClient_ParseHead(char* block, uint32_t length, SimpleHTTPClient_Head* head) {
  memset(head, 0, sizeof(*head));
  if (!block || length < 2 || memchr(block, 0, length)) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  // Status line: version, space, code, and a space and a reason phrase, which may be missing.
  char* line = CutLine(block);
  if (!line) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  char* space = strchr(block, ' ');
  if (!space) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
  char* status = space + 1;
  char* second = strchr(status, ' ');
  if (second) *second = '\0';
  head->statusText = status;
  head->reason = second ? second + 1 : status + strlen(status);
  if (strlen(status) != 3 || !isdigit((unsigned char)status[0]) || !isdigit((unsigned char)status[1]) ||
      !isdigit((unsigned char)status[2]))
    return SIMPLEHTTPCLIENT_CODE_INVALID_CODE;
  head->code = atoi(status);
  // Any 2xx is a success, known or not, as other clients take it.
  if (!SimpleHTTPClient_HTTPStatusValidateCode(head->code) && !(head->code >= 200 && head->code <= 299))
    return SIMPLEHTTPCLIENT_CODE_INVALID_CODE;

  // Every line can be a header: room for as many as the block has line ends.
  uint32_t lines = 1;
  for (const char* p = line; (p = strchr(p, '\n')) != nullptr; ++p) ++lines;
  head->headers = (SimpleHTTPClient_Header*)WAllocator_Calloc(lines * (uint32_t)sizeof(SimpleHTTPClient_Header));
  if (!head->headers) return SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY;
  bool transferEncoding = false;
  while (*line) {
    char* next = CutLine(line);
    if (!next || !*line) break;  // the empty line ends the block
    char* colon = strchr(line, ':');
    if (!colon || colon == line) break;
    *colon = '\0';
    char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    TrimEnd(value);
    for (char* p = line; *p; ++p) *p = (char)tolower((unsigned char)*p);
    if (head->headerCount < lines) head->headers[head->headerCount++] = {line, value};
    if (strcmp(line, "content-length") == 0) {
      uint32_t n = 0;
      if (strtou32_strict(value, &n) != 0) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
      if (head->hasContentLength && head->contentLength != n) return SIMPLEHTTPCLIENT_CODE_INVALID_HEADER;
      head->hasContentLength = 1;
      head->contentLength = n;
    } else if (strcmp(line, "transfer-encoding") == 0) {
      transferEncoding = true;
      SimpleHTTPClient_ReadTransferCodings(value, head);
    } else if (strcmp(line, "location") == 0 && !head->location) {
      head->location = value;
    } else if (strcmp(line, "content-encoding") == 0 && value[0] && strcasecmp(value, "identity") != 0) {
      head->contentCoded = 1;
    }
    line = next;
  }
  // A Transfer-Encoding overrides a Content-Length (RFC 9112, 6.3).
  if (transferEncoding) {
    head->hasContentLength = 0;
    head->contentLength = 0;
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
        if (d->lineLength > 0 && d->line[d->lineLength - 1] == '\r') d->lineLength--;
        d->line[d->lineLength] = '\0';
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
    } else {  // phase 2: the line end behind the data, CR LF or a bare LF
      uint8_t c = data[pos++];
      if (c == '\r' && d->lineLength == 0) {
        d->lineLength = 1;
      } else if (c == '\n') {
        d->lineLength = 0;
        d->phase = 0;
      } else {
        return -1;
      }
    }
  }
  if (used) *used = pos;
  return d->phase == 3 ? 1 : 0;
}

// ---- the client ----------------------------------------------------------------------------

namespace {

void TaskFunc(StateMachineTask* task, uint64_t now);
void RemovePart(SimpleHTTPClient* c);

// The cause of a failure beyond its code, kept for the caller and logged with the URL (without
// its user information and query) once, before the error line.
void SetDetail(SimpleHTTPClient* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetDetail(SimpleHTTPClient* c, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(c->detail, sizeof(c->detail), format, args);
  va_end(args);
  LoggableUrl shown(c->currentUrl);
  wrintf("SimpleHTTPClient: %s: %s\r\n", shown.text, c->detail);
}

// Ends the request with code; a part file goes at once. A connection failure over TLS keeps
// what the TLS client found (the verification result, an alert), so that a certificate problem
// reads differently from a dead port.
void Fail(SimpleHTTPClient* c, int32_t code) {
  c->code = code;
  c->state = SimpleHTTPClient_State_Error;
  if (!c->detail[0] && c->useTLS && c->transport.context &&
      (code == SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED || code == SIMPLEHTTPCLIENT_CODE_READ_FAILED ||
       code == SIMPLEHTTPCLIENT_CODE_WRITE_FAILED))
    // The TLS client has logged it already.
    snprintf(c->detail, sizeof(c->detail), "%s", TLSClient_FailureText((const TLSClient*)c->transport.context));
  // Over plain TCP: the name lookup's cause (logged by the DNS client) or the socket's error.
  if (!c->detail[0] && !c->useTLS && c->transport.context && code == SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED)
    snprintf(c->detail, sizeof(c->detail), "%s", NetClient_FailureText((const NetClient*)c->transport.context));
  RemovePart(c);
}

void Touch(SimpleHTTPClient* c, uint64_t now) { c->lastActivity = now; }

bool Is2xx(int32_t code) { return code >= 200 && code <= 299; }
bool IsRedirect(int32_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The folder that holds path, for the free-space probe.
void FolderOf(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(out, size, ".");
  } else if (slash == path) {
    snprintf(out, size, "/");
  } else {
    snprintf(out, size, "%.*s", (int)(slash - path), path);
  }
}

uint64_t FreeSpaceFor(const SimpleHTTPClient* c) {
  char folder[SIMPLEHTTPCLIENT_PATH_CAPACITY];
  FolderOf(c->localPath, folder, sizeof(folder));
  return g_FreeSpace(folder);
}

// A write to the file failed; a full disk reads as such.
void FailWrite(SimpleHTTPClient* c) {
  int error = errno;
  wrintf("SimpleHTTPClient: Failed to write file: %s\r\n", c->localPath);
  Fail(c, error == ENOSPC ? SIMPLEHTTPCLIENT_CODE_NO_SPACE : SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
}

void FailSync(SimpleHTTPClient* c) {
  wrintf("SimpleHTTPClient: Failed to sync file: %s\r\n", c->partPath);
  Fail(c, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
}

// A big download left in the page cache makes the sync that ends it take as long as writing it
// all. So its write-out is started every MiB (which does not wait), and a data sync of what was
// written is begun on the sync thread whenever the one before has ended: the loop's thread never
// waits for the disk, and the final sync has little left to do. 0, or -1 after it failed the
// request (a sync before failed).
int WriteOut(SimpleHTTPClient* c, uint64_t written) {
  int fd = fileno(c->file);
  if (fflush(c->file) != 0) {
    FailWrite(c);
    return -1;
  }
  sync_file_range(fd, (off64_t)c->writeOutStarted, (off64_t)(written - c->writeOutStarted), SYNC_FILE_RANGE_WRITE);
  c->writeOutStarted = written;
  int rc = FileSync_Poll(&c->sync);
  if (rc < 0) {
    FailSync(c);
    return -1;
  }
  // Without the thread the final sync does it all.
  if (rc == 0 && FileSync_Begin(&c->sync, fd, true) == 0) c->writeOutWaited = written;
  return 0;
}

// Memory bodies and file bodies are bounded by their limits; file bodies also by the free
// space, looked at again after every SIMPLEHTTPCLIENT_SPACE_CHECK_EVERY bytes.
int DeliverBody(SimpleHTTPClient* c, const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  if ((uint64_t)c->transferred + length > c->bodyLimit) {
    wrintf("SimpleHTTPClient: Response body passes its limit of %" PRIu64 " bytes\r\n", c->bodyLimit);
    Fail(c, SIMPLEHTTPCLIENT_CODE_TOO_LARGE);
    return -2;
  }
  if (c->toFile) {
    uint64_t after = (uint64_t)c->transferred + length;
    if (after > c->room || after - c->spaceCheckedAt >= SIMPLEHTTPCLIENT_SPACE_CHECK_EVERY) {
      fflush(c->file);  // what is written counts as used
      c->spaceCheckedAt = (uint64_t)c->transferred;
      uint64_t free = FreeSpaceFor(c);
      uint64_t room = free > SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE ? free - SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE : 0;
      c->room = (uint64_t)c->transferred + room;
      if (after > c->room) {
        wrintf("SimpleHTTPClient: Stopping the download of %s: %" PRIu64 " bytes free, %" PRIu64 " kept in reserve\r\n",
               c->localPath, free, (uint64_t)SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE);
        Fail(c, SIMPLEHTTPCLIENT_CODE_NO_SPACE);
        return -2;
      }
    }
    if (fwrite(data, 1, length, c->file) != length) {
      FailWrite(c);
      return -2;
    }
    if (after - c->writeOutStarted >= SIMPLEHTTPCLIENT_WRITE_OUT_EVERY && WriteOut(c, after) != 0) return -2;
  } else if (AppendTerminated(&c->response, data, length) != 0) {
    wrintf("SimpleHTTPClient: No memory for the response body\r\n");
    Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
    return -2;
  }
  c->transferred += length;
  return 0;
}

int ChunkSink(void* context, const uint8_t* data, uint32_t length) {
  return DeliverBody((SimpleHTTPClient*)context, data, length);
}

// Brings the whole file to the disk before it is closed, its sync (after any begun before)
// running on the sync thread. 0 closed (or no file); 1 a sync runs; -1 after it failed the
// request.
int SyncAndClose(SimpleHTTPClient* c) {
  if (!c->file) return 0;
  int rc = FileSync_Poll(&c->sync);
  if (rc == 0 && !c->finalSync) {
    c->finalSync = 1;
    int fd = fileno(c->file);
    if (fflush(c->file) != 0) {
      FailWrite(c);
      return -1;
    }
    if (FileSync_Begin(&c->sync, fd, false) == 0) rc = 1;
    else rc = fsync(fd) == 0 ? 0 : -1;  // no thread: synced here
  }
  if (rc == 1) {
    c->syncWait = 1;
    return 1;
  }
  if (rc < 0) {
    FailSync(c);
    return -1;
  }
  fclose(c->file);
  c->file = nullptr;
  return 0;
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

// The file is synced and closed in the Validate state.
void BodyComplete(SimpleHTTPClient* c) {
  c->state = Is2xx(c->code) ? SimpleHTTPClient_State_Validate : SimpleHTTPClient_State_Error;
}

void DropHead(SimpleHTTPClient* c) {
  WAllocator_Free(c->headers);
  c->headers = nullptr;
  c->headerCount = 0;
  WAllocator_Free(c->headerBlock);
  c->headerBlock = nullptr;
  c->statusText = nullptr;
  c->reasonPhrase = nullptr;
}

void FreeCredentials(SimpleHTTPClient* c) {
  Wipe(c->authorization);
  WAllocator_Free(c->authorization);
  c->authorization = nullptr;
  WAllocator_Free(c->origin);
  c->origin = nullptr;
}

// "scheme://host:port" of the parsed URL, lower-cased.
void OriginOf(const yuarel* url, char* out, size_t size) {
  snprintf(out, size, "%s://%s:%d", url->scheme ? url->scheme : "", url->host ? url->host : "", (int)url->port);
  for (char* p = out; *p; ++p) *p = (char)tolower((unsigned char)*p);
}

// The Basic authorization of the URL's user information ("user:password", percent-decoded),
// kept for its origin. A URL without user information keeps the credentials only for the same
// origin.
int TakeCredentials(SimpleHTTPClient* c, const char* info, size_t infoLength) {
  char origin[SIMPLEHTTPCLIENT_URL_CAPACITY];
  OriginOf(&c->url, origin, sizeof(origin));
  if (infoLength == 0) {
    if (c->origin && strcmp(c->origin, origin) != 0) FreeCredentials(c);
    return 0;
  }
  FreeCredentials(c);
  char raw[SIMPLEHTTPCLIENT_URL_CAPACITY];
  char user[SIMPLEHTTPCLIENT_URL_CAPACITY], password[SIMPLEHTTPCLIENT_URL_CAPACITY];
  char plain[SIMPLEHTTPCLIENT_URL_CAPACITY * 2 + 2], header[SIMPLEHTTPCLIENT_URL_CAPACITY * 3 + 16];
  int rc = -1;
  if (infoLength < sizeof(raw)) {
    memcpy(raw, info, infoLength);
    raw[infoLength] = '\0';
    char* colon = strchr(raw, ':');
    if (colon) *colon = '\0';
    if (PercentDecode(raw, user, sizeof(user)) && PercentDecode(colon ? colon + 1 : "", password, sizeof(password))) {
      int n = snprintf(plain, sizeof(plain), "%s:%s", user, password);
      Writer w(header, sizeof(header));
      w.Put("Basic ");
      if (n >= 0 && (size_t)n < sizeof(plain)) Base64((const uint8_t*)plain, (size_t)n, &w);
      if (n >= 0 && (size_t)n < sizeof(plain) && w.ok) {
        c->authorization = strdup_(header);
        c->origin = strdup_(origin);
        rc = c->authorization && c->origin ? 0 : -1;
      }
    }
  }
  memset(raw, 0, sizeof(raw));
  memset(user, 0, sizeof(user));
  memset(password, 0, sizeof(password));
  memset(plain, 0, sizeof(plain));
  memset(header, 0, sizeof(header));
  if (rc != 0) FreeCredentials(c);
  return rc;
}

// Points the client at url: parses it and creates the transport (TLS for https). The earlier
// URL's transport, if any, goes. The user information is taken out of the URL before it is
// parsed or kept (the URL parser would also miss a user without a password); the scheme is
// lower-cased. 0; -1 the URL does not parse or has no host, its scheme is neither http nor
// https, or no memory.
int SetTarget(SimpleHTTPClient* c, const char* url) {
  LoggableUrl shown(url);
  if (c->transport.DisposePtr) c->transport.DisposePtr(&c->transport.context);
  c->transport = {};
  c->useTLS = 0;
  yuarel_dispose(&c->url);
  WAllocator_Free(c->currentUrl);
  c->currentUrl = nullptr;
  UrlParts parts;
  if (!SimpleHTTPClient_SchemeAllowed(url) || !SplitUrl(url, &parts)) {
    wrintf("SimpleHTTPClient: Refusing a URL that is neither http nor https: \"%s\"\r\n", shown.text);
    return -1;
  }
  const char* info = url + parts.schemeLength + 3;
  size_t infoLength = parts.authority > info ? (size_t)(parts.authority - info) - 1 : 0;
  char normal[SIMPLEHTTPCLIENT_URL_CAPACITY];
  Writer w(normal, sizeof(normal));
  for (size_t i = 0; i < parts.schemeLength; ++i) {
    char lower = (char)tolower((unsigned char)url[i]);
    w.Put(&lower, 1);
  }
  w.Put("://");
  w.Put(parts.authority);
  int rc = w.ok ? yuarel_init(&c->url, normal) : -3;
  if (rc != 0 || !c->url.host) {
    wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", rc != 0 ? rc : -4, shown.text);
    yuarel_dispose(&c->url);
    return -1;
  }
  c->currentUrl = strdup_(normal);
  if (!c->currentUrl || TakeCredentials(c, info, infoLength) != 0) return -1;
  uint16_t port = (uint16_t)c->url.port;
  if (SchemeIs(c->url.scheme, "https")) {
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
  return c->transport.context ? 0 : -1;
}

// The request line's target parts; false when one of them could break the line.
bool TargetIsSafe(const SimpleHTTPClient* c) {
  return SafeRequestText(c->url.host) && SafeRequestText(c->url.path) && SafeRequestText(c->url.query);
}

// The Host header's value: the host, with its port where that is not the scheme's own.
struct HostText {
  char text[SIMPLEHTTPCLIENT_URL_CAPACITY + 8];
  explicit HostText(const SimpleHTTPClient* c) {
    if (c->url.port == (c->useTLS ? 443 : 80)) snprintf(text, sizeof(text), "%s", c->url.host);
    else snprintf(text, sizeof(text), "%s:%d", c->url.host, c->url.port);
  }
};

const char* UserAgent() {
  static char text[48];
  if (!text[0])
    snprintf(text, sizeof(text), "VexaController/%u.%u.%u", VEXACORE_VERSION_MAJOR, VEXACORE_VERSION_MINOR,
             VEXACORE_VERSION_PATCH);
  return text;
}

// The request line, Host, User-Agent, Accept-Encoding (the client decodes no content coding)
// and, for a URL with user information, Authorization.
int AddRequestLine(SimpleHTTPClient* c, const char* method) {
  if (!TargetIsSafe(c)) {
    wrintf("SimpleHTTPClient: Refusing a URL with spaces or control characters\r\n");
    return -1;
  }
  HostText host(c);
  int n = Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept-Encoding: identity\r\n",
                            method, c->url.path ? c->url.path : "", c->url.query ? "?" : "",
                            c->url.query ? c->url.query : "", host.text, UserAgent());
  if (n >= 0 && c->authorization) n = Buffer_Addsprintf(&c->request, "Authorization: %s\r\n", c->authorization);
  return n < 0 ? -1 : 0;
}

// The deadline in ms from now; 0 for the default.
void SetDeadline(SimpleHTTPClient* c, uint64_t deadlineMs) {
  c->deadline = AddClamped(c->startedAt, deadlineMs ? deadlineMs : SIMPLEHTTPCLIENT_DEFAULT_DEADLINE_MS);
}

// A redirect of a GET or DOWNLOAD: the same client asks the Location anew, on a new connection.
void FollowRedirect(SimpleHTTPClient* c, const char* location) {
  if (c->redirects >= SIMPLEHTTPCLIENT_MAX_REDIRECTS) {
    SetDetail(c, "more than %d redirects", SIMPLEHTTPCLIENT_MAX_REDIRECTS);
    return Fail(c, SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS);
  }
  char next[SIMPLEHTTPCLIENT_URL_CAPACITY];
  if (SimpleHTTPClient_ResolveLocation(c->currentUrl, location, next, sizeof(next)) != 0) {
    SetDetail(c, "redirect refused: a Location that is no URL");
    return Fail(c, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT);
  }
  LoggableUrl shown(next);
  if (!SimpleHTTPClient_SchemeAllowed(next)) {
    SetDetail(c, "redirect refused: to a scheme that is neither http nor https");
    return Fail(c, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT);
  }
  if (c->useTLS && SchemeLength(next) == 4) {
    SetDetail(c, "redirect refused: from https to http (%.200s)", shown.text);
    return Fail(c, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT);
  }
  wrintf("SimpleHTTPClient: %d redirect to %s\r\n", (int)c->code, shown.text);
  if (c->transport.Disconnect) c->transport.Disconnect(c->transport.context);
  c->redirects++;
  DropHead(c);
  Buffer_Reset(&c->request);
  Buffer_Reset(&c->response);
  Buffer_Reset(&c->pending);
  *c->response.writePtr = 0;
  c->code = 0;
  c->chunked = 0;
  c->hasContentLength = 0;
  c->contentLength = 0;
  c->untilClose = 0;
  c->transferred = 0;
  c->sentAny = 0;
  c->interim = 0;
  if (SetTarget(c, next) != 0 || AddRequestLine(c, "GET") != 0 || Buffer_Addsprintf(&c->request, "\r\n") < 0) {
    SetDetail(c, "redirect refused: to %.200s", shown.text);
    return Fail(c, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT);
  }
  c->state = SimpleHTTPClient_State_Prepare;
}

// The leftover of the header turn: bytes that came after the empty line.
void StepParseHeader(SimpleHTTPClient* c) {
  uint8_t* start = c->response.data;
  uint32_t headLength = SimpleHTTPClient_HeadLength(start, c->response.length);
  DropHead(c);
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
  c->headers = head.headers;  // owned by the client from here on
  c->headerCount = head.headerCount;
  if (rc != 0) {
    c->code = 0;
    return Fail(c, rc);
  }
  // An interim response (100 Continue, 103 Early Hints) comes before the real one; 101 would
  // switch to a protocol nobody asked for.
  if (head.code >= 100 && head.code <= 199 && head.code != 101) {
    if (++c->interim > SIMPLEHTTPCLIENT_MAX_INTERIM) {
      SetDetail(c, "too many interim responses");
      return Fail(c, SIMPLEHTTPCLIENT_CODE_INVALID_HEADER);
    }
    DropHead(c);
    c->state = SimpleHTTPClient_HeadLength(c->response.data, c->response.length) ? SimpleHTTPClient_State_ParseHeader
                                                                                 : SimpleHTTPClient_State_ReceiveHeader;
    return;
  }
  c->code = head.code;
  c->chunked = head.chunked;
  c->hasContentLength = head.hasContentLength;
  c->contentLength = head.contentLength;
  c->transferred = 0;

  if (head.unsupportedCoding) {
    SetDetail(c, "cannot decode the transfer coding \"%.200s\"",
              wrintf_Quote(SimpleHTTPClient_GetHeader(c, "transfer-encoding")));
    return Fail(c, SIMPLEHTTPCLIENT_CODE_UNSUPPORTED_CODING);
  }
  if (c->sendingKind == 0 && IsRedirect(c->code) && head.location && head.location[0])
    return FollowRedirect(c, head.location);

  bool noBody = (c->code >= 100 && c->code <= 199) || c->code == 204 || c->code == 304;
  if (noBody) {
    Buffer_Reset(&c->response);
    *c->response.writePtr = 0;
    return BodyComplete(c);
  }
  // Every request asks for the identity coding: a coded success body would be passed on as if
  // it were the content. An error keeps its status.
  if (head.contentCoded && Is2xx(c->code)) {
    SetDetail(c, "the body has the content coding \"%.200s\", not asked for",
              wrintf_Quote(SimpleHTTPClient_GetHeader(c, "content-encoding")));
    return Fail(c, SIMPLEHTTPCLIENT_CODE_CONTENT_CODING);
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
  // A DOWNLOAD's limit is for its file; an answer kept in memory (an error page) has the
  // memory default.
  if (c->toFile) c->bodyLimit = c->maxBytes ? c->maxBytes : SIMPLEHTTPCLIENT_DEFAULT_FILE_LIMIT;
  else if (c->localPath || !c->maxBytes) c->bodyLimit = SIMPLEHTTPCLIENT_MAX_MEMORY_BODY;
  else c->bodyLimit = c->maxBytes < SIMPLEHTTPCLIENT_MEMORY_BODY_CAP ? c->maxBytes : SIMPLEHTTPCLIENT_MEMORY_BODY_CAP;
  if (c->hasContentLength && c->contentLength > c->bodyLimit) {
    wrintf("SimpleHTTPClient: Response body of %" PRIu64 " bytes passes its limit of %" PRIu64 "\r\n", c->contentLength,
           c->bodyLimit);
    return Fail(c, SIMPLEHTTPCLIENT_CODE_TOO_LARGE);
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
    if (c->response.length > c->bodyLimit) {
      wrintf("SimpleHTTPClient: Response body passes its limit of %" PRIu64 " bytes\r\n", c->bodyLimit);
      return Fail(c, SIMPLEHTTPCLIENT_CODE_TOO_LARGE);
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
  // The file system keeps its reserve: a body that would eat into it is not started.
  uint64_t free = FreeSpaceFor(c);
  uint64_t room = free > SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE ? free - SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE : 0;
  if (room == 0 || (c->hasContentLength && c->contentLength > room)) {
    wrintf("SimpleHTTPClient: Not downloading %s: %" PRIu64 " bytes free, %" PRIu64 " kept in reserve\r\n",
           c->localPath, free, (uint64_t)SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE);
    WAllocator_Free(c->partPath);
    c->partPath = nullptr;
    return Fail(c, SIMPLEHTTPCLIENT_CODE_NO_SPACE);
  }
  c->spaceCheckedAt = 0;
  c->room = room;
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
  if (SimpleHTTPClient_HeadLength(c->response.data + from, c->response.length - from)) {
    c->state = SimpleHTTPClient_State_ParseHeader;
    return;
  }
  if (c->response.length > SIMPLEHTTPCLIENT_MAX_HEADER_BLOCK) {
    wrintf("SimpleHTTPClient: Header block too large\r\n");
    Fail(c, SIMPLEHTTPCLIENT_CODE_INVALID_HEADER);
  }
}

// Sends while the socket takes bytes: the rest of the request's head, then the file block by
// block, each block read once the one before is out. The step ends when the socket would block
// (its watch for room then ends the worker's wait), when the request is out, or after a turn's
// budget, so that a big upload leaves the other tasks their turns; sendBlocked tells the task
// which of them it was.
void StepSend(SimpleHTTPClient* c, uint64_t now) {
  c->sendBlocked = 0;
  uint32_t sent = 0;
  for (;;) {
    if (c->request.available) {
      if (sent >= SIMPLEHTTPCLIENT_SEND_BUDGET) return;
      int n = c->transport.Write(c->transport.context, c->request.readPtr, c->request.available);
      if (n > 0) {
        Buffer_ForwardRead(&c->request, (uint32_t)n);
        c->transferred += n;
        c->sentAny = 1;
        sent += (uint32_t)n;
        Touch(c, now);
        continue;
      }
      // Before the first byte went out the failure is the connection's (refused, reset, or a
      // TLS handshake that did not verify).
      if (n < 0) return Fail(c, c->sentAny ? SIMPLEHTTPCLIENT_CODE_WRITE_FAILED : SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED);
      c->sendBlocked = 1;
      return;
    }
    if (c->requestLength) {
      c->transferred = 0;
      c->requestLength = 0;
    }
    if (!c->upload) break;
    uint8_t block[SIMPLEHTTPCLIENT_IO_BLOCK];
    size_t n = fread(block, 1, sizeof(block), c->upload);
    if (n == 0) {
      if (ferror(c->upload)) return Fail(c, SIMPLEHTTPCLIENT_CODE_WRITE_FAILED);
      fclose(c->upload);
      c->upload = nullptr;
      break;
    }
    Buffer_Reset(&c->request);
    if (Buffer_AddBuffer(&c->request, block, (uint32_t)n) != 0) return Fail(c, SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY);
  }
  c->transferred = 0;
  c->state = SimpleHTTPClient_State_ReceiveHeader;
}

void StepValidate(SimpleHTTPClient* c) {
  static const uint8_t zero[16] = {0};
  // Nothing is renamed into place (nor reported done) before the file's final sync succeeded.
  if (SyncAndClose(c) != 0) return;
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
  if (c->transport.Disconnect) c->transport.Disconnect(c->transport.context);
  if (c->callback) c->callback(c->user, event, c);
}

bool Finished(uint32_t state) {
  return state == SimpleHTTPClient_State_Error || state == SimpleHTTPClient_State_Dispose ||
         state == SimpleHTTPClient_State_Done;
}

// One step of the request's state machine; false when it freed the client.
bool Step(SimpleHTTPClient* c, uint64_t now) {
  c->syncWait = 0;
  if (c->cancelled && c->state != SimpleHTTPClient_State_Dispose) {
    wrintf("SimpleHTTPClient: request cancelled\r\n");
    RemovePart(c);
    c->callbackDone = 1;
    c->state = SimpleHTTPClient_State_Dispose;
    return true;
  }
  if (!Finished(c->state) && now >= c->deadline) {
    SetDetail(c, "deadline of %" PRIu64 " ms passed", c->deadline - c->startedAt);
    Fail(c, SIMPLEHTTPCLIENT_CODE_DEADLINE);
  } else if (!Finished(c->state) && now >= c->lastActivity + c->timeout) {
    Fail(c, SIMPLEHTTPCLIENT_CODE_TIMEOUT);
  }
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
      if (c->syncWait) Touch(c, now);  // a sync that runs is no silence of the server's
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
      // The sync thread may still sync the file's duplicate: the record stays until it ended.
      if (FileSync_Poll(&c->sync) == 1) {
        c->syncWait = 1;
        break;
      }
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
// that waits for its socket only needs its turn again at its inactivity time-out or its
// deadline, whichever comes first.
void TaskFunc(StateMachineTask* task, uint64_t now) {
  auto* c = (SimpleHTTPClient*)task->context;
  uint32_t state = c->state;
  uint64_t activity = c->lastActivity;
  if (!Step(c, now)) return;
  if (c->syncWait) {
    StateMachineWorker_RunBy(task, now + SIMPLEHTTPCLIENT_SYNC_POLL_MS);
    return;
  }
  bool moved = c->state != state || c->lastActivity != activity;
  // A send that stopped for its budget goes on in the next pass; one that would block waits for
  // room like any other wait for the socket.
  if (c->state == SimpleHTTPClient_State_Send && !c->sendBlocked) {
    StateMachineWorker_MoreWork(task);
    return;
  }
  if ((moved && c->state != SimpleHTTPClient_State_Send) || !WaitsForSocket(c->state)) {
    if (moved || c->state != SimpleHTTPClient_State_Connect) StateMachineWorker_MoreWork(task);
    return;
  }
  uint64_t at = AddClamped(c->lastActivity, c->timeout);
  if (c->deadline < at) at = c->deadline;
  StateMachineWorker_RunBy(task, at == UINT64_MAX ? STATEMACHINE_RUN_NEVER : at);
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
  if (!SimpleHTTPClient_SchemeAllowed(url)) {
    wrintf("SimpleHTTPClient: Refusing the %s of a URL that is neither http nor https: %s\r\n", kind, shown.text);
    return -2;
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
  SetDeadline(c, config->deadlineMs);
  c->maxBytes = config->maxBytes;
  if (download) memcpy(c->md5, config->md5, 16);
  if (started) *started = c;
  if (download) wrintf("SimpleHTTPClient_DOWNLOAD(%s, %s)\r\n", shown.text, c->localPath);
  else wrintf("SimpleHTTPClient_GET(%s)\r\n", shown.text);
  return 0;
}

int StartUpload(const char* method, const char* url, const char* localPath, uint64_t timeoutMs,
                SimpleHTTPClient_Callback callback, void* user, int noClient) {
  LoggableUrl shown(url);
  if (url && !SimpleHTTPClient_SchemeAllowed(url)) {
    wrintf("SimpleHTTPClient: Refusing the UPLOAD to a URL that is neither http nor https: %s\r\n", shown.text);
    return -2;
  }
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
  SetDeadline(c, SIMPLEHTTPCLIENT_DEFAULT_DEADLINE_MS +
                     (uint64_t)(opened ? size : 0) * 1000u / SIMPLEHTTPCLIENT_UPLOAD_BYTES_PER_SECOND);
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
  FileSync_Initialize(&c->sync);
  if (SetTarget(c, url) != 0 || Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0 ||
      Buffer_Allocate(&c->pending, 32, 1) != 0) {
    SimpleHTTPClient_Dispose(c);
    return nullptr;
  }
  c->lastActivity = SystemMonotonicMS(nullptr);
  c->startedAt = c->lastActivity;
  c->timeout = SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  SetDeadline(c, 0);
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
  FileSync_Dispose(&c->sync);  // waits only for a sync still running when the client goes at once
  if (c->upload) fclose(c->upload);
  WAllocator_Free(c->localPath);
  DropHead(c);
  FreeCredentials(c);
  WAllocator_Free(c->currentUrl);
  // The request may hold the Authorization line.
  if (c->request.data) memset(c->request.data, 0, c->request.size);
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

namespace {

// A header of the client's own, unless the caller gave one of that name.
bool AddUnlessGiven(SimpleHTTPClient_Config* config, const char* name, const char* value) {
  for (const SimpleHTTPClient_HeaderPair& pair : config->headers)
    if (pair.name && strcasecmp(pair.name, name) == 0) return true;
  return SimpleHTTPClient_Config_AddHeader(config, name, value) == 0;
}

}  // namespace

int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const uint8_t* body, uint32_t length) {
  if (!config || (!body && length)) return -1;
  LoggableUrl shown(config->url);
  if (!SimpleHTTPClient_SchemeAllowed(config->url)) {
    wrintf("SimpleHTTPClient: Refusing the POST to a URL that is neither http nor https: %s\r\n", shown.text);
    return -2;
  }
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config->url);
  if (!c) {
    wrintf("SimpleHTTPClient: Failed to initiate POST request for URL: %s\r\n", shown.text);
    return -1;
  }
  char number[16];
  snprintf(number, sizeof(number), "%u", (unsigned)length);
  HostText host(c);
  bool ok = TargetIsSafe(c) && SimpleHTTPClient_Config_AddHeader(config, "Host", host.text) == 0 &&
            AddUnlessGiven(config, "User-Agent", UserAgent()) && AddUnlessGiven(config, "Accept-Encoding", "identity") &&
            SimpleHTTPClient_Config_AddHeader(config, "Content-Length", number) == 0;
  ok = ok && Buffer_Addsprintf(&c->request, "POST /%s%s%s HTTP/1.1\r\n", c->url.path ? c->url.path : "",
                               c->url.query ? "?" : "", c->url.query ? c->url.query : "") >= 0;
  bool ownAuthorization = false;
  for (const SimpleHTTPClient_HeaderPair& pair : config->headers) {
    if (!ok || !pair.name) continue;
    if (strcasecmp(pair.name, "Authorization") == 0) ownAuthorization = true;
    ok = SafeRequestText(pair.name) && SafeHeaderText(pair.value) &&
         Buffer_Addsprintf(&c->request, "%s: %s\r\n", pair.name, pair.value) >= 0;
  }
  // The caller's own Authorization wins over the URL's user information.
  if (ok && c->authorization && !ownAuthorization)
    ok = Buffer_Addsprintf(&c->request, "Authorization: %s\r\n", c->authorization) >= 0;
  ok = ok && Buffer_Addsprintf(&c->request, "\r\n") >= 0 &&
       (length == 0 || Buffer_AddBuffer(&c->request, body, length) == 0);
  if (!ok) {
    wrintf("SimpleHTTPClient: Failed to create request buffer for POST request\r\n");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  c->callback = config->callback;
  c->user = config->user;
  c->timeout = config->timeout ? config->timeout : SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
  SetDeadline(c, config->deadlineMs);
  c->maxBytes = config->maxBytes;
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
