#include "com/CloudEndpoint.h"

#include <cstring>

static void _SetDefault(CloudEndpoint* out) {
  memcpy(out->host, CloudEndpoint_DEFAULT_HOST, sizeof(CloudEndpoint_DEFAULT_HOST));
  out->port = CloudEndpoint_DEFAULT_PORT;
}

static bool _HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

int CloudEndpoint_Parse(const char* text, CloudEndpoint* out) {
  if (!out) return CloudEndpoint_PARSE_EMPTY_HOST;
  _SetDefault(out);
  if (!text || !*text) return 0;

  const char* colon = strchr(text, ':');
  size_t hostLen = colon ? (size_t)(colon - text) : strlen(text);
  if (hostLen == 0) return CloudEndpoint_PARSE_EMPTY_HOST;
  if (hostLen > CloudEndpoint_HOST_MAX) return CloudEndpoint_PARSE_BAD_HOST;
  for (size_t i = 0; i < hostLen; i++)
    if (!_HostChar(text[i])) return CloudEndpoint_PARSE_BAD_HOST;

  uint32_t port = CloudEndpoint_DEFAULT_PORT;
  if (colon) {
    const char* p = colon + 1;
    if (!*p) return CloudEndpoint_PARSE_BAD_PORT;
    port = 0;
    for (; *p; p++) {
      if (*p < '0' || *p > '9') return CloudEndpoint_PARSE_BAD_PORT;
      port = port * 10u + (uint32_t)(*p - '0');
      if (port > 65535u) return CloudEndpoint_PARSE_BAD_PORT;
    }
    if (port == 0) return CloudEndpoint_PARSE_BAD_PORT;
  }
  memcpy(out->host, text, hostLen);
  out->host[hostLen] = '\0';
  out->port = (uint16_t)port;
  return 0;
}
