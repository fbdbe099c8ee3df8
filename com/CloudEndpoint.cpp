#include "com/CloudEndpoint.h"

#include <cstring>

#include "Libs/yuarel.h"

static void _SetNone(CloudEndpoint* out) {
  out->host[0] = '\0';
  out->port = CloudEndpoint_DEFAULT_PORT;
  out->tls = 0;
}

static bool _HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

int CloudEndpoint_Parse(const char* text, CloudEndpoint* out) {
  if (!out) return CloudEndpoint_PARSE_EMPTY_HOST;
  _SetNone(out);
  if (!text || !*text) return CloudEndpoint_NOT_CONFIGURED;
  uint8_t tls = 0;
  if (strncmp(text, CloudEndpoint_TLS_PREFIX, strlen(CloudEndpoint_TLS_PREFIX)) == 0) {
    text += strlen(CloudEndpoint_TLS_PREFIX);
    tls = 1;
  }

  const char* colon = strchr(text, ':');
  size_t hostLen = colon ? (size_t)(colon - text) : strlen(text);
  if (hostLen == 0) return CloudEndpoint_PARSE_EMPTY_HOST;
  if (hostLen > CloudEndpoint_HOST_MAX) return CloudEndpoint_PARSE_BAD_HOST;
  for (size_t i = 0; i < hostLen; i++)
    if (!_HostChar(text[i])) return CloudEndpoint_PARSE_BAD_HOST;

  int32_t port = CloudEndpoint_DEFAULT_PORT;
  if (colon) {
    port = yuarel_parse_port(colon + 1);
    if (port < 0) return CloudEndpoint_PARSE_BAD_PORT;
  }
  memcpy(out->host, text, hostLen);
  out->host[hostLen] = '\0';
  out->port = (uint16_t)port;
  out->tls = tls;
  return 0;
}
