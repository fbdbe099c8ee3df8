// Text utilities. The case converter walks UTF-8 text byte by byte and replaces the two-byte
// letters of its tables as a whole; other multi-byte sequences pass through unchanged.
#include "Libs/StringUtils.h"

#include <cctype>
#include <cstring>

#include "Libs/WAllocator.h"

char* strdup_(const char* text) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  if (len >= UINT32_MAX) return nullptr;
  char* copy = (char*)WAllocator_Alloc((uint32_t)len + 1);
  if (copy) memcpy(copy, text, len + 1);
  return copy;
}

bool strEndsWith(const char* text, const char* suffix) {
  if (!text || !suffix) return false;
  size_t t = strlen(text), s = strlen(suffix);
  return s <= t && memcmp(text + t - s, suffix, s) == 0;
}

void strToLower(char* text) {
  if (!text) return;
  for (; *text; text++) *text = (char)tolower((unsigned char)*text);
}

void strset(char** owned, const char* text) {
  if (!owned || !text) return;
  char* copy = strdup_(text);
  if (!copy) return;
  WAllocator_Free(*owned);
  *owned = copy;
}

int strcmpi(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; a++, b++) {
    int ca = tolower((unsigned char)*a), cb = tolower((unsigned char)*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int strspl(char* text, const char* separator, LinkedList* list) {
  if (!text || !separator || !*separator || !list) return 0;
  size_t sepLen = strlen(separator);
  int pieces = 0;
  char* piece = text;
  for (;;) {
    LinkedList_AddLast(list, piece);
    pieces++;
    char* hit = strstr(piece, separator);
    if (!hit) break;
    *hit = 0;
    piece = hit + sepLen;
  }
  return pieces;
}

size_t strtrim_all(char* text, const char* token) {
  if (!text) return 0;
  size_t len = strlen(text);
  size_t tokLen = token ? strlen(token) : 0;
  if (tokLen == 0) return len;
  size_t out = 0;
  for (size_t i = 0; i < len;) {
    if (i + tokLen <= len && memcmp(text + i, token, tokLen) == 0) {
      i += tokLen;
    } else {
      text[out++] = text[i++];
    }
  }
  return out;
}

size_t strtrim(char* text, const char* token) {
  if (!text) return 0;
  size_t len = strlen(text);
  size_t tokLen = token ? strlen(token) : 0;
  if (tokLen == 0) return len;
  size_t start = 0;
  while (len - start >= tokLen && memcmp(text + start, token, tokLen) == 0) start += tokLen;
  size_t end = len;
  while (end - start >= tokLen && memcmp(text + end - tokLen, token, tokLen) == 0) end -= tokLen;
  memmove(text, text + start, end - start);
  text[end - start] = 0;
  return end - start;
}

const char* const upperLookupChar[CASE_LOOKUP_COUNT] = {"\xC3\x85", "\xC3\x84", "\xC3\x96"};
const char* const lowerLookupChar[CASE_LOOKUP_COUNT] = {"\xC3\xA5", "\xC3\xA4", "\xC3\xB6"};
const uint8_t upperLookupSize[CASE_LOOKUP_COUNT] = {2, 2, 2};
const uint8_t lowerLookupSize[CASE_LOOKUP_COUNT] = {2, 2, 2};

// One conversion step from the letters of `from` to those of `to`, ASCII by `convert`.
static int _caseLookupChar(char* text, int* changed, const char* const* from, const uint8_t* fromSize,
                           const char* const* to, int (*convert)(int)) {
  *changed = 0;
  for (int i = 0; i < CASE_LOOKUP_COUNT; i++) {
    if (strncmp(text, from[i], fromSize[i]) == 0) {
      memcpy(text, to[i], fromSize[i]);
      *changed = 1;
      return fromSize[i];
    }
  }
  char c = (char)convert((unsigned char)*text);
  if (c != *text) {
    *text = c;
    *changed = 1;
  }
  return 1;
}

int caseLowerLookupChar(char* text, int* changed) {
  return _caseLookupChar(text, changed, upperLookupChar, upperLookupSize, lowerLookupChar, tolower);
}

int caseUpperLookupChar(char* text, int* changed) {
  return _caseLookupChar(text, changed, lowerLookupChar, lowerLookupSize, upperLookupChar, toupper);
}

static int _caseConvert(char* text, int (*step)(char*, int*)) {
  if (!text) return 0;
  int count = 0;
  while (*text) {
    int changed = 0;
    text += step(text, &changed);
    count += changed;
  }
  return count;
}

int toLowerCase(char* text) { return _caseConvert(text, caseLowerLookupChar); }
int toUpperCase(char* text) { return _caseConvert(text, caseUpperLookupChar); }

int strtou32_strict(const char* text, uint32_t* out) {
  if (!text || !*text || !out) return -1;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (uint64_t)(*p - '0');
    if (value > UINT32_MAX) return -1;
  }
  *out = (uint32_t)value;
  return 0;
}
