#include "Libs/wrintf.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <strings.h>

#include "Libs/SystemTime.h"

char g_wrintf_buffer[WRINTF_BUFFER_SIZE];

static wrintf_Held* s_held = nullptr;
static uint32_t s_dropping = 0;  // open scopes over their limit: every line is dropped

wrintf_LimitedScope::wrintf_LimitedScope(wrintf_Limit* limit, const char* site)
    : allowed_(s_dropping == 0 && wrintf_LimitAllows(limit, site)) {
  if (!allowed_) s_dropping++;
}

wrintf_LimitedScope::~wrintf_LimitedScope() {
  if (!allowed_ && s_dropping > 0) s_dropping--;
}

static void _wrintf_Hold(const char* text, size_t prefix, bool lineEnd) {
  wrintf_Held* h = s_held;
  for (const char* p = text + prefix; *p; p++) h->digest = (h->digest ^ (uint8_t)*p) * 16777619u;
  h->lines++;
  size_t n = strlen(text);
  size_t room = sizeof(h->text) - 1 - h->length;
  if (n + (lineEnd ? 2 : 0) > room) return;
  memcpy(h->text + h->length, text, n);
  h->length += (uint32_t)n;
  if (lineEnd) {
    memcpy(h->text + h->length, "\r\n", 2);
    h->length += 2;
  }
  h->text[h->length] = 0;
}

void wrintf_Hold(wrintf_Held* held) {
  s_held = held;
  if (!held) return;
  held->length = 0;
  held->text[0] = 0;
  held->digest = 2166136261u;
  held->lines = 0;
}

void wrintf_Release(wrintf_Held* held, bool write) {
  if (s_held == held) s_held = nullptr;
  if (held && write && held->length) printf("%s", held->text);
}

namespace {

constexpr const char* kMask = "***";

// True when a part of the name (parts split at '_', '-', '.' and a lower-case letter followed by
// an upper-case one, "accessToken") is a word for a secret.
bool _IsSecretName(const char* name, size_t n) {
  static const char* const kWords[] = {"token",      "key",           "apikey",     "secret",      "password",
                                       "passwd",     "pwd",           "pass",       "passphrase",  "sig",
                                       "signature",  "auth",          "authorization", "credential", "credentials",
                                       "jwt"};
  size_t i = 0;
  while (i < n) {
    while (i < n && !isalnum((unsigned char)name[i])) i++;
    size_t j = i + 1;
    while (j < n && isalnum((unsigned char)name[j]) &&
           !(islower((unsigned char)name[j - 1]) && isupper((unsigned char)name[j])))
      j++;
    if (j > n) break;
    for (const char* word : kWords)
      if (strlen(word) == j - i && strncasecmp(name + i, word, j - i) == 0) return true;
    i = j;
  }
  return false;
}

bool _IsNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.'; }

// Replaces text[from, to) by the mask; the text's length changes by the difference. Stars alone
// are masked already; a short value without room for the mask becomes stars of its length.
// Counts the masks a pass made.
unsigned s_masked = 0;

void _Mask(char* text, size_t* length, size_t from, size_t to) {
  const size_t m = strlen(kMask);
  if (strspn(text + from, "*") >= to - from) return;
  s_masked++;
  if (to - from < m && *length + (m - (to - from)) >= WRINTF_BUFFER_SIZE) {
    memset(text + from, '*', to - from);
    return;
  }
  memmove(text + from + m, text + to, *length - to + 1);
  memcpy(text + from, kMask, m);
  *length = *length - (to - from) + m;
}

// The end of a value that starts at i: the first character that ends a URL part or a word.
size_t _ValueEnd(const char* text, size_t i, const char* stops) {
  while (text[i] && !isspace((unsigned char)text[i]) && !strchr(stops, text[i])) i++;
  return i;
}

// One pass over the text; wrintf_Redact repeats it while it masks something.
size_t _RedactPass(char* text, size_t length);

}  // namespace

// A mask changes where the quotes and words of the text fall, so what one pass saw as a name
// or a value may read otherwise after it: the passes go on until one masks nothing (a handful
// at most, each only shortens a value to its mask), so a line redacted again stays as it is.
size_t wrintf_Redact(char* text) {
  if (!text) return 0;
  size_t length = strlen(text);
  for (int pass = 0; pass < 8; pass++) {
    s_masked = 0;
    length = _RedactPass(text, length);
    if (s_masked == 0) break;
  }
  return length;
}

namespace {

size_t _RedactPass(char* text, size_t length) {
  // The userinfo of every URL: between "://" and the last '@' of the authority.
  for (const char* found = strstr(text, "://"); found; found = strstr(found + 3, "://")) {
    const size_t start = (size_t)(found - text) + 3;
    const size_t end = _ValueEnd(text, start, "/?#\"'<>\\,;()[]{}");
    size_t user = end;
    for (size_t i = start; i < end; i++)
      if (text[i] == '@') user = i;
    if (user < end && user > start) _Mask(text, &length, start, user);
  }
  // name=value in a query or fragment, and "name":"value" in JSON, for names of secrets.
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '=' && i > 0) {
      size_t n = i;
      while (n > 0 && _IsNameChar(text[n - 1])) n--;
      if (n == i || (n > 0 && !strchr("?&;#", text[n - 1])) || !_IsSecretName(text + n, i - n)) continue;
      const size_t end = _ValueEnd(text, i + 1, "&#\"'<>");
      if (end > i + 1) _Mask(text, &length, i + 1, end);
    } else if (text[i] == '"' && i + 1 < length) {
      size_t close = i + 1;
      while (close < length && text[close] != '"') close++;
      if (close >= length || !_IsSecretName(text + i + 1, close - i - 1)) continue;
      size_t v = close + 1;
      while (text[v] == ' ') v++;
      if (text[v] != ':') continue;  // a value, or text between two strings
      v++;
      while (text[v] == ' ') v++;
      if (text[v] != '"') continue;
      size_t end = v + 1;
      while (end < length && text[end] != '"') end += text[end] == '\\' && end + 1 < length ? 2 : 1;
      if (end > v + 1 && end <= length) _Mask(text, &length, v + 1, end);
      i = v + 1;
    }
  }
  // An authorisation credential: "Bearer x" and "Basic x".
  for (const char* scheme : {"Bearer ", "Basic "}) {
    const size_t w = strlen(scheme);
    for (size_t i = 0; i + w < length; i++) {
      // Every line goes through here: the comparison only where the scheme's letter is.
      if ((text[i] | 0x20) != 'b' || strncasecmp(text + i, scheme, w) != 0) continue;
      const size_t end = _ValueEnd(text, i + w, "\"'<>,;");
      if (end > i + w) _Mask(text, &length, i + w, end);
      i += w;
    }
  }
  return length;
}

}  // namespace

void wrintf(const char* format, ...) {
  if (!format || s_dropping) return;
  memset(g_wrintf_buffer, 0, sizeof(g_wrintf_buffer));

  time_t now = (time_t)SystemTime();
  struct tm tmv;
  gmtime_r(&now, &tmv);
  size_t prefix = strftime(g_wrintf_buffer, sizeof(g_wrintf_buffer), "%Y-%m-%d %H:%M:%S: ", &tmv);

  // The caller's text gets what is left of 2047 bytes, terminator included.
  va_list args;
  va_start(args, format);
  vsnprintf(g_wrintf_buffer + prefix, sizeof(g_wrintf_buffer) - 1 - prefix, format, args);
  va_end(args);
  wrintf_Redact(g_wrintf_buffer + prefix);

  // The line end is decided by the format, not by the produced text: a format that ends in one
  // keeps it, any other gets CR LF.
  size_t len = strlen(format);
  bool lineEnd = len == 0 || format[len - 1] != '\n';
  if (s_held) {
    _wrintf_Hold(g_wrintf_buffer, prefix, lineEnd);
    return;
  }
  printf("%s", g_wrintf_buffer);
  if (lineEnd) printf("\r\n");
}

const char* wrintf_Quote(const char* text) {
  static char slots[WRINTF_QUOTE_SLOTS][WRINTF_QUOTE_SIZE];
  static unsigned next = 0;
  char* out = slots[next];
  next = (next + 1) % WRINTF_QUOTE_SLOTS;
  if (!text) return "(null)";
  size_t o = 0;
  const size_t room = WRINTF_QUOTE_SIZE - 4;  // the longest escape and the terminator
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (o + 4 >= room) {
      memcpy(out + o, "...", 4);
      return out;
    }
    unsigned char c = *p;
    switch (c) {
      case '\r': out[o++] = '\\'; out[o++] = 'r'; break;
      case '\n': out[o++] = '\\'; out[o++] = 'n'; break;
      case '\t': out[o++] = '\\'; out[o++] = 't'; break;
      case '\\': out[o++] = '\\'; out[o++] = '\\'; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          o += (size_t)snprintf(out + o, 5, "\\x%02X", c);
        } else {
          out[o++] = (char)c;
        }
    }
  }
  out[o] = 0;
  return out;
}

bool wrintf_LimitAllows(wrintf_Limit* limit, const char* site) {
  if (!limit) return true;
  uint64_t second = SystemMonotonic();
  if (second != limit->second) {
    if (limit->suppressed)
      wrintf("%s: %u more lines suppressed\r\n", site ? site : "wrintf", (unsigned)limit->suppressed);
    limit->second = second;
    limit->written = 0;
    limit->suppressed = 0;
  }
  if (limit->written < WRINTF_LIMIT_PER_SECOND) {
    limit->written++;
    return true;
  }
  limit->suppressed++;
  return false;
}

static void _wrintf_CountRepeats(wrintf_Repeat* site) {
  if (site->repeats > 0)
    wrintf("Repeated %u more times: %s\r\n", (unsigned)site->repeats, site->head);
  site->repeats = 0;
}

bool wrintf_Changed(wrintf_Repeat* site, const char* outcome) {
  if (!site) return true;
  uint32_t digest = 2166136261u;
  for (const char* p = outcome ? outcome : ""; *p; p++) digest = (digest ^ (uint8_t)*p) * 16777619u;
  if (digest == 0) digest = 1;
  if (digest == site->digest) {
    site->repeats++;
    return false;
  }
  _wrintf_CountRepeats(site);
  site->digest = digest;
  // The head is the line as it reads, without its line end.
  size_t n = strcspn(outcome ? outcome : "", "\r\n");
  if (n >= sizeof(site->head)) n = sizeof(site->head) - 1;
  memcpy(site->head, outcome ? outcome : "", n);
  site->head[n] = 0;
  return true;
}

void wrintf_Settled(wrintf_Repeat* site) {
  if (!site) return;
  _wrintf_CountRepeats(site);
  site->digest = 0;
}

void wrintf_Repeated(wrintf_Repeat* site, const char* format, ...) {
  char text[WRINTF_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // One line end, whatever the format ended in: wrintf completes the bare text.
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  if (wrintf_Changed(site, text)) wrintf("%s", text);
}
