// Growable byte string. Growth rule: nothing happens while the free room is at least n + 2;
// otherwise the block grows by one growth step, or by as many whole steps as exceed n, into a
// fresh zeroed block. A failed growth leaves the old block, content and capacity in place.
#include "Libs/wString.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Libs/AtomicFile.h"
#include "Libs/Base64.h"
#include "Libs/Folder.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

#define WSTRING_STALL_LIMIT 12

static void _wString_SetBlock(wString* s, char* block) {
  s->buffer = block;
  s->str = block;
  s->data = (uint8_t*)block;
}

static void _wString_SetLength(wString* s, uint32_t length) {
  s->length = length;
  s->len = length;
  if (s->buffer) s->buffer[length] = 0;
}

int wString_Initialize(wString* s, uint32_t capacity) {
  if (!s) return -1;
  memset(s, 0, sizeof(*s));
  if (capacity == 0) capacity = 1;
  if (capacity == UINT32_MAX) return -1;
  char* block = (char*)WAllocator_Calloc(capacity + 1);
  if (!block) return -1;
  _wString_SetBlock(s, block);
  s->size = capacity;
  s->grow = capacity;
  return 0;
}

int wString_ExtendBuffer(wString* s, uint32_t n) {
  if (!s || !s->buffer) return -1;
  if ((uint64_t)s->size - s->length >= (uint64_t)n + 2) return 0;
  uint64_t step = s->grow ? s->grow : 1;
  uint64_t g = n < step ? step : step * (n / step + 1);
  uint64_t newSize = (uint64_t)s->size + g;
  if (newSize + 1 > UINT32_MAX) return -1;
  char* block = (char*)WAllocator_Calloc((uint32_t)newSize + 1);
  if (!block) return -1;
  memcpy(block, s->buffer, s->length);
  WAllocator_Free(s->buffer);
  _wString_SetBlock(s, block);
  s->size = (uint32_t)newSize;
  return 0;
}

int wString_Append(wString* s, const void* bytes, uint32_t n) {
  if (!bytes) return 0;
  if (!s || !s->buffer) return -1;
  if (n == 0) {
    size_t len = strlen((const char*)bytes);
    if (len >= UINT32_MAX) return -1;
    n = (uint32_t)len;
  }
  if (n == 0) return 0;
  if (wString_ExtendBuffer(s, n) != 0) return -1;
  memcpy(s->buffer + s->length, bytes, n);
  _wString_SetLength(s, s->length + n);
  return 0;
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Set(wString* s, const char* text) {
  if (!text) return 0;
  wString_Clear(s);
  return wString_Append(s, text, 0);
}

int wString_SetBuffer(wString* s, const void* bytes, uint32_t n) {
  if (!bytes) return 0;
  wString_Clear(s);
  return n ? wString_Append(s, bytes, n) : 0;
}

int wString_Concat(wString* s, const wString* other) {
  if (!other || !other->buffer || other->length == 0) return 0;
  return wString_Append(s, other->buffer, other->length);
}

void wString_Clear(wString* s) {
  if (!s || !s->buffer) return;
  memset(s->buffer, 0, (size_t)s->size + 1);
  _wString_SetLength(s, 0);
}

void wString_TrimStart(wString* s, uint32_t n) {
  if (!s || !s->buffer) return;
  if (n > s->length) n = s->length;
  memmove(s->buffer, s->buffer + n, s->length - n);
  _wString_SetLength(s, s->length - n);
}

void wString_TrimEnd(wString* s, uint32_t n) {
  if (!s || !s->buffer) return;
  if (n > s->length) n = s->length;
  _wString_SetLength(s, s->length - n);
}

int wString_vsprintf(wString* s, const char* format, va_list args) {
  if (!s || !s->buffer || !format) return -1;
  int64_t room = (int64_t)s->size - s->length - 1;
  if (room < 0) room = 0;
  va_list again;
  va_copy(again, args);
  int r = vsnprintf(s->buffer + s->length, (size_t)room, format, args);
  if (r < 0) {
    s->buffer[s->length] = 0;
    va_end(again);
    return -2;
  }
  if (r >= room) {
    if (wString_ExtendBuffer(s, (uint32_t)r) != 0) {
      memset(s->buffer + s->length, 0, (size_t)room);
      s->buffer[s->length] = 0;
      va_end(again);
      return -1;
    }
    vsnprintf(s->buffer + s->length, (size_t)s->size - s->length, format, again);
  }
  va_end(again);
  _wString_SetLength(s, s->length + (uint32_t)r);
  return 0;
}

int wString_sprintf(wString* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = wString_vsprintf(s, format, args);
  va_end(args);
  return r;
}

static uint32_t _wString_Deadline(uint32_t timeoutSeconds) {
  return SystemMonotonic() + (timeoutSeconds ? timeoutSeconds : WSTRING_DEFAULT_TIMEOUT);
}

// Writes the content to f within the time-out: 0, -3 failed or stalled, -4 time-out.
static int _wString_WriteStream(const wString* s, FILE* f, uint32_t timeoutSeconds) {
  uint32_t deadline = _wString_Deadline(timeoutSeconds);
  uint32_t done = 0;
  int stalls = 0;
  while (done < s->length) {
    if (SystemMonotonic() >= deadline) return -4;
    size_t n = fwrite(s->buffer + done, 1, s->length - done, f);
    if (ferror(f)) return -3;
    if (n == 0 && ++stalls >= WSTRING_STALL_LIMIT) return -3;
    done += (uint32_t)n;
  }
  return 0;
}

int wString_AppendToFile(wString* s, const char* path, uint32_t timeoutSeconds) {
  if (!s || !s->buffer) return -3;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  FILE* f = mapped ? fopen(mapped, "a+be") : nullptr;
  if (!f) return -2;
  int r = _wString_WriteStream(s, f, timeoutSeconds);
  if (fflush(f) != 0 && r == 0) r = -3;
  if (fclose(f) != 0 && r == 0) r = -3;
  return r;
}

int wString_SaveToFile(wString* s, const char* path, uint32_t timeoutSeconds) {
  if (!s || !s->buffer) return -3;
  AtomicFile af;
  if (AtomicFile_Open(&af, path, ATOMICFILE_MODE_DEFAULT) != 0) return -2;
  int r = _wString_WriteStream(s, af.file, timeoutSeconds);
  if (r != 0) {
    AtomicFile_Abort(&af);
    return r;
  }
  return AtomicFile_Commit(&af) == 0 ? 0 : -3;
}

int wString_ReadFromFile(wString* s, const char* path, uint32_t timeoutSeconds) {
  if (!s || !s->buffer) return -2;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  FILE* f = mapped ? fopen(mapped, "rbe") : nullptr;
  if (!f) return -1;
  int r = 0;
  off_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  if (size <= 0 || (uint64_t)size >= UINT32_MAX - 2 || fseeko(f, 0, SEEK_SET) != 0) {
    r = size < 0 ? -3 : -2;
  } else {
    wString_Clear(s);
    if (wString_ExtendBuffer(s, (uint32_t)size - 1) != 0) r = -2;
  }
  uint32_t deadline = _wString_Deadline(timeoutSeconds);
  int stalls = 0;
  // Reads only the measured length: the room made above holds it and its NUL.
  while (r == 0 && s->length < (uint64_t)size) {
    if (SystemMonotonic() >= deadline) {
      r = -4;
      break;
    }
    size_t n = fread(s->buffer + s->length, 1, (size_t)size - s->length, f);
    if (ferror(f)) {
      r = -3;
    } else if (n == 0) {
      if (++stalls >= WSTRING_STALL_LIMIT) r = -3;
    } else {
      stalls = 0;
      _wString_SetLength(s, s->length + (uint32_t)n);
    }
  }
  fclose(f);
  _wString_SetLength(s, s->length);
  return r;
}

static int _wString_JoinName(char* out, const char* folder, const char* name) {
  return Folder_JoinChecked(out, FOLDER_BUFFER_SIZE, folder, name, nullptr);
}

int wString_SaveToFilename(wString* s, const char* folder, const char* name, uint32_t timeoutSeconds) {
  char path[FOLDER_BUFFER_SIZE];
  if (_wString_JoinName(path, folder, name) != 0) return -2;
  return wString_SaveToFile(s, path, timeoutSeconds);
}

int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t timeoutSeconds) {
  char path[FOLDER_BUFFER_SIZE];
  if (_wString_JoinName(path, folder, name) != 0) return -1;
  return wString_ReadFromFile(s, path, timeoutSeconds);
}

int wString_OpenFile(wString* s, const char* path) {
  if (!s) return -1;
  if (s->file) return 1;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  s->file = mapped ? fopen(mapped, "rbe") : nullptr;
  return s->file ? 0 : -1;
}

int wString_RewindFile(wString* s) {
  if (!s || !s->file) return -1;
  return fseeko(s->file, -1, SEEK_CUR) == 0 ? 0 : -1;
}

int wString_ReadLine(wString* s) {
  if (!s || !s->file || !s->buffer) return -2;
  int lineLength = 0;
  for (;;) {
    int c = fgetc(s->file);
    if (c == EOF) {
      if (ferror(s->file)) return -2;
      if (lineLength > 0) return lineLength;
      wrintf("FOUND EOF!\r\n");
      return -1;
    }
    if (c == '\r' || c == '\n') {
      int next = fgetc(s->file);
      int partner = c == '\r' ? '\n' : '\r';
      if (next != EOF && next != partner) wString_RewindFile(s);
      return lineLength;
    }
    char byte = (char)c;
    if (wString_Append(s, &byte, 1) != 0) return -2;
    lineLength++;
  }
}

void wString_Dispose(wString* s) {
  if (!s) return;
  if (s->file) {
    fclose(s->file);
    s->file = nullptr;
  }
  WAllocator_Free(s->buffer);
  _wString_SetBlock(s, nullptr);
}

// Next occurrence of needle in the content at or after from; -1 when none.
static int64_t _wString_Find(const wString* s, const char* needle, size_t needleLen, uint32_t from) {
  if (!s->buffer || needleLen == 0 || from > s->length) return -1;
  const void* hit = memmem(s->buffer + from, s->length - from, needle, needleLen);
  return hit ? (const char*)hit - s->buffer : -1;
}

int wString_SplitCount(const wString* s, const char* separator) {
  if (!s || !separator || !*separator) return 1;
  size_t sepLen = strlen(separator);
  int count = 1;
  for (int64_t at = _wString_Find(s, separator, sepLen, 0); at >= 0;
       at = _wString_Find(s, separator, sepLen, (uint32_t)at + 1)) {
    count++;
  }
  return count;
}

int wString_Split(const wString* s, const char* separator, wString** out) {
  if (!out) return -1;
  *out = nullptr;
  int count = wString_SplitCount(s, separator);
  wString* pieces = (wString*)WAllocator_Calloc((uint32_t)(sizeof(wString) * (size_t)count));
  if (!pieces) return -1;
  for (int i = 0; i < count; i++) {
    if (wString_Initialize(&pieces[i], 64) != 0) {
      for (int j = 0; j < i; j++) wString_Dispose(&pieces[j]);
      WAllocator_Free(pieces);
      return -2;
    }
  }
  size_t sepLen = separator ? strlen(separator) : 0;
  uint32_t start = 0;
  for (int i = 0; i < count && s && s->buffer; i++) {
    int64_t at = sepLen ? _wString_Find(s, separator, sepLen, start) : -1;
    uint32_t end = at >= 0 ? (uint32_t)at : s->length;
    if (end > start && wString_Append(&pieces[i], s->buffer + start, end - start) != 0) {
      for (int j = 0; j < count; j++) wString_Dispose(&pieces[j]);
      WAllocator_Free(pieces);
      return -1;
    }
    if (at < 0) break;
    start = end + (uint32_t)sepLen;
  }
  *out = pieces;
  return count;
}

int wString_FindChar(const wString* s, char c) {
  if (!s || !s->buffer) return -1;
  const void* hit = memchr(s->buffer, c, s->length);
  return hit ? (int)((const char*)hit - s->buffer) : -1;
}

int wString_ReplaceChar(wString* s, char c, char replacement, int n) {
  if (!s || !s->buffer) return -1;
  int seen = 0, last = -1;
  for (uint32_t i = 0; i < s->length; i++) {
    if (s->buffer[i] != c) continue;
    seen++;
    last = (int)i;
    if (n == 0) {
      s->buffer[i] = replacement;
    } else if (n > 0 && seen == n) {
      s->buffer[i] = replacement;
      return (int)i;
    }
  }
  if (n == 0) return seen > 0 ? seen : -1;
  if (n < 0 && last >= 0) {
    s->buffer[last] = replacement;
    return last;
  }
  return -1;
}

// Replaces the content by len bytes of text (growing when needed). 0 or -1.
static int _wString_Replace(wString* s, const char* text, uint32_t len) {
  if (len > s->length && wString_ExtendBuffer(s, len - s->length) != 0) return -1;
  memcpy(s->buffer, text, len);
  _wString_SetLength(s, len);
  return 0;
}

int wString_ReplaceAll(wString* s, const char* text, const char* replacement) {
  if (!s || !s->buffer || !text || !*text) return 0;
  if (!replacement) replacement = "";
  size_t textLen = strlen(text), replLen = strlen(replacement);
  int count = 0;
  for (int64_t at = _wString_Find(s, text, textLen, 0); at >= 0;
       at = _wString_Find(s, text, textLen, (uint32_t)(at + (int64_t)textLen))) {
    count++;
  }
  if (count == 0) return 0;
  uint64_t newLen = (uint64_t)s->length + (uint64_t)count * replLen - (uint64_t)count * textLen;
  if (newLen >= UINT32_MAX - 2) return -1;
  char* out = (char*)WAllocator_Alloc((uint32_t)newLen + 1);
  if (!out) return -1;
  size_t o = 0;
  uint32_t from = 0;
  for (int64_t at = _wString_Find(s, text, textLen, 0); at >= 0; at = _wString_Find(s, text, textLen, from)) {
    memcpy(out + o, s->buffer + from, (size_t)at - from);
    o += (size_t)at - from;
    memcpy(out + o, replacement, replLen);
    o += replLen;
    from = (uint32_t)(at + (int64_t)textLen);
  }
  memcpy(out + o, s->buffer + from, s->length - from);
  int r = _wString_Replace(s, out, (uint32_t)newLen);
  WAllocator_Free(out);
  return r == 0 ? count : -1;
}

int wString_Compare(const wString* s, const char* text) {
  return strcmp(s && s->str ? s->str : "", text ? text : "");
}

int wString_CaseCompare(const wString* s, const char* text) {
  if (!text) return 0;
  const char* mine = s && s->str ? s->str : "";
  for (size_t i = 0; text[i]; i++) {
    int a = toupper((unsigned char)mine[i]);
    if (a != toupper((unsigned char)text[i])) return (int)i + 1;
    if (mine[i] == 0) return (int)i + 1;
  }
  return 0;
}

bool wString_Contains(const wString* s, const char* text) {
  if (!s || !s->buffer || !text) return false;
  return !*text || _wString_Find(s, text, strlen(text), 0) >= 0;
}

bool wString_StartsWith(const wString* s, const char* text) {
  if (!s || !s->buffer || !text) return false;
  size_t n = strlen(text);
  return n <= s->length && memcmp(s->buffer, text, n) == 0;
}

bool wString_EndsWith(const wString* s, const char* text) {
  if (!s || !s->buffer || !text) return false;
  size_t n = strlen(text);
  return n <= s->length && memcmp(s->buffer + s->length - n, text, n) == 0;
}

// Position just after the first `<space|tab|newline>var <name><tail>`, or -1.
static int64_t _wString_FindJSVar(const wString* s, const char* name, const char* tail) {
  if (!s || !s->buffer || !name) return -1;
  static const char* const kLead[] = {" var ", "\tvar ", "\nvar "};
  int64_t best = -1;
  size_t bestLen = 0;
  for (const char* lead : kLead) {
    char needle[256];
    int n = snprintf(needle, sizeof(needle), "%s%s%s", lead, name, tail);
    if (n < 0 || (size_t)n >= sizeof(needle)) return -1;
    int64_t at = _wString_Find(s, needle, (size_t)n, 0);
    if (at >= 0 && (best < 0 || at < best)) {
      best = at;
      bestLen = (size_t)n;
    }
  }
  return best < 0 ? -1 : best + (int64_t)bestLen;
}

int wString_GetJSStringValue(const wString* s, const char* name, wString* out) {
  int64_t start = _wString_FindJSVar(s, name, " = \"");
  if (start < 0 || !out) return 1;
  int64_t end = _wString_Find(s, "\";", 2, (uint32_t)start);
  if (end < 0) return 1;
  wString_Clear(out);
  if (end > start && wString_Append(out, s->buffer + start, (uint32_t)(end - start)) != 0) return 1;
  return 0;
}

int wString_GetJSIntValue(const wString* s, const char* name, int* out) {
  int64_t start = _wString_FindJSVar(s, name, " = ");
  if (start < 0 || !out) return 1;
  int64_t end = _wString_Find(s, ";", 1, (uint32_t)start);
  if (end < 0 || end - start > 32) return 1;
  char digits[40];
  memcpy(digits, s->buffer + start, (size_t)(end - start));
  digits[end - start] = 0;
  char* rest = nullptr;
  errno = 0;
  long v = strtol(digits, &rest, 10);
  while (rest && isspace((unsigned char)*rest)) rest++;
  if (rest == digits || (rest && *rest) || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 1;
  *out = (int)v;
  return 0;
}

int wString_ToJSONSafe(wString* s) {
  if (!s || !s->buffer) return -1;
  uint64_t outLen = 0;
  for (uint32_t i = 0; i < s->length; i++) outLen += strchr("\b\t\n\f\r\"/\\", s->buffer[i]) && s->buffer[i] ? 2 : 1;
  if (outLen == s->length) return 0;
  if (outLen >= UINT32_MAX - 2) return -1;
  char* out = (char*)WAllocator_Alloc((uint32_t)outLen + 1);
  if (!out) return -1;
  size_t o = 0;
  for (uint32_t i = 0; i < s->length; i++) {
    char c = s->buffer[i];
    const char* esc = nullptr;
    switch (c) {
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '/': esc = "\\/"; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc) {
      out[o++] = esc[0];
      out[o++] = esc[1];
    } else {
      out[o++] = c;
    }
  }
  int r = _wString_Replace(s, out, (uint32_t)outLen);
  WAllocator_Free(out);
  return r;
}

void wString_RemoveJSONUnsafe(wString* s) {
  if (!s || !s->buffer) return;
  static const char kAllowed[] =
      " !$#%&'()*+'-,./\xC2\xB0" "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x85\xC3\x84\xC3\x96"
      "[]_abcdefghijklmnopqrstuvwxyz\xC3\xA5\xC3\xA4\xC3\xB6{|}~";
  bool keep[256] = {false};
  for (const char* p = kAllowed; *p; p++) keep[(unsigned char)*p] = true;
  uint32_t o = 0;
  for (uint32_t i = 0; i < s->length; i++) {
    if (keep[(unsigned char)s->buffer[i]]) s->buffer[o++] = s->buffer[i];
  }
  _wString_SetLength(s, o);
}

int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n) {
  if (!s || !s->buffer || (!bytes && n)) return -1;
  uint64_t textLen = base64_length(n);
  if (textLen >= UINT32_MAX - 2 || wString_ExtendBuffer(s, (uint32_t)textLen) != 0) return -1;
  int32_t written = base64_encode_s((const uint8_t*)bytes, n, s->buffer + s->length, (int32_t)(s->size - s->length + 1));
  if (written < 0) {
    s->buffer[s->length] = 0;
    return -1;
  }
  _wString_SetLength(s, s->length + (uint32_t)written);
  return 0;
}

int wString_AppendBase64(wString* s, const char* text, uint32_t n) {
  if (!s || !s->buffer || (!text && n)) return -1;
  // At most three bytes per four characters, and a final group of k characters gives k - 1.
  uint32_t most = n / 4 * 3 + 3;
  if (wString_ExtendBuffer(s, most) != 0) return -1;
  int32_t got = base64_decode_s(text, n, s->data + s->length, (int32_t)most);
  if (got < 0) {
    s->buffer[s->length] = 0;
    return got;
  }
  _wString_SetLength(s, s->length + (uint32_t)got);
  return 0;
}

int wString_toLower(wString* s) { return s && s->str ? toLowerCase(s->str) : 0; }
int wString_toUpper(wString* s) { return s && s->str ? toUpperCase(s->str) : 0; }

int wString_ConvertEncoding(wString* s, int flag) {
  if (!s || !s->buffer || s->encoding != 1 || flag != 0) return 1;
  size_t textLen = strlen(s->str);
  size_t high = 0;
  for (size_t i = 0; i < textLen; i++) high += (unsigned char)s->str[i] >= 0x80;
  size_t newLen = textLen + high;
  if (newLen > s->size) {
    // One growth for the whole text; the room check below decides whether it fits.
    uint32_t needed = (uint32_t)(newLen - s->length);
    if (newLen > s->length) wString_ExtendBuffer(s, needed);
  }
  if (newLen > s->size) return -1;
  // From the end, so every byte is read before its place is overwritten.
  s->buffer[newLen] = 0;
  size_t o = newLen;
  for (size_t i = textLen; i-- > 0;) {
    unsigned char c = (unsigned char)s->buffer[i];
    if (c >= 0x80) {
      s->buffer[--o] = (char)(0x80 | (c & 0x3F));
      s->buffer[--o] = (char)(0xC0 | (c >> 6));
    } else {
      s->buffer[--o] = (char)c;
    }
  }
  s->encoding = 0;
  _wString_SetLength(s, (uint32_t)strlen(s->str));
  return 0;
}

void wString_Print(const wString* s, const char* label, int dump) {
  const char* text = s && s->str ? s->str : "";
  if (label) {
    wrintf("%s = \"%s\"\r\n", label, text);
  } else {
    wrintf("%s\r\n", text);
  }
  if (dump != 1 || !s) return;
  wrintf("---------------wString data(%u/%u)---------------\r\n", s->length, s->size);
  // The bytes go out in lines of 32 so that no line outgrows the logger's buffer.
  char line[32 * 3 + 1];
  for (uint32_t i = 0; i < s->length; i += 32) {
    int o = 0;
    for (uint32_t j = i; j < s->length && j < i + 32; j++) o += snprintf(line + o, sizeof(line) - (size_t)o, "%2X:", s->data[j]);
    wrintf("%s\r\n", line);
  }
  wrintf("\r\n------------------------------------------\r\n");
}
