// URL parser. Each step cuts the text at the separator it finds, from the end of the URL
// towards its start (fragment, query, then scheme, host and path), so a '?' or '#' inside the
// query or fragment can never be taken for a path or port separator.
#include "Libs/yuarel.h"

#include <cstring>

#include "Libs/WAllocator.h"

namespace {

// Cuts the text at the first c and returns what follows it, or none when c is absent.
char* find_and_terminate(char* text, char c) {
  char* at = strchr(text, c);
  if (!at) return nullptr;
  *at = '\0';
  return at + 1;
}

char* find_fragment(char* text) { return find_and_terminate(text, '#'); }
char* find_query(char* text) { return find_and_terminate(text, '?'); }
char* find_path(char* text) { return find_and_terminate(text, '/'); }

bool is_relative(const char* text) { return *text == '/'; }

// The scheme ends at the first ':' that is followed by "//". Returns the text after "://", or
// none when the text has no such scheme or nothing follows it.
char* parse_scheme(char* text) {
  char* colon = strchr(text, ':');
  if (!colon || colon == text) return nullptr;
  if (colon[1] != '/' || colon[2] != '/') return nullptr;
  *colon = '\0';
  char* rest = colon + 3;
  return *rest ? rest : nullptr;
}

}  // namespace

int32_t yuarel_parse_port(const char* text) {
  if (!text || !*text) return -1;
  int32_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > 65535) return -1;
  }
  return value >= 1 ? value : -1;
}

int yuarel_parse(yuarel* url, char* text) {
  if (!url || !text) return -1;
  url->fragment = find_fragment(text);
  url->query = find_query(text);
  if (is_relative(text)) {
    url->path = text + 1;
    return 0;
  }
  char* rest = parse_scheme(text);
  if (!rest) return -1;
  url->scheme = text;
  url->path = find_path(rest);
  char* at = strchr(rest, '@');
  if (at) {
    if (at == rest) return -1;
    *at = '\0';
    char* colon = strchr(rest, ':');
    if (!colon) return -1;
    *colon = '\0';
    url->username = rest;
    url->password = colon + 1;
    rest = at + 1;
  }
  if (!*rest) return -1;
  url->host = rest;
  char* colon = strchr(rest, ':');
  if (colon) {
    *colon = '\0';
    int32_t port = yuarel_parse_port(colon + 1);
    if (port < 0) return -1;
    url->port = port;
  }
  return *url->host ? 0 : -1;
}

int yuarel_init(yuarel* url, const char* text) {
  if (!url) return -1;
  memset(url, 0, sizeof(*url));
  if (!text) return -1;
  size_t length = strlen(text);
  if (length <= 8) return -2;
  if (length >= UINT32_MAX) return -3;
  url->copy = (char*)WAllocator_Alloc((uint32_t)length + 1);
  if (!url->copy) return -3;
  memcpy(url->copy, text, length + 1);
  if (yuarel_parse(url, url->copy) != 0) return -4;
  if (url->port == 0) url->port = (url->scheme && strcmp(url->scheme, "https") == 0) ? 443 : 80;
  return 0;
}

void yuarel_dispose(yuarel* url) {
  if (!url) return;
  WAllocator_Free(url->copy);
  url->copy = nullptr;
}

int yuarel_split_path(char* path, char** parts, int maximum) {
  if (!path || !*path || !parts) return -1;
  int count = 0;
  char* p = path;
  while (count < maximum && p && *p) {
    while (*p == '/') ++p;
    if (!*p) break;
    parts[count++] = p;
    char* slash = strchr(p, '/');
    if (!slash || count == maximum) break;
    *slash = '\0';
    p = slash + 1;
  }
  return count;
}

int yuarel_parse_query(char* query, char delimiter, yuarel_param* parameters, int maximum) {
  if (!query || !*query || !parameters) return -1;
  int count = 0;
  char* p = query;
  while (count < maximum && p) {
    char* next = find_and_terminate(p, delimiter);
    parameters[count].key = p;
    parameters[count].val = find_and_terminate(p, '=');
    ++count;
    p = next;
  }
  return count;
}
