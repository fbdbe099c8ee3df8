// Where the cloud client connects: a host and a TCP port, from the command-line option `cloud`
// ("host" or "host:port", port 8080 when none is given), and whether the link runs inside TLS
// ("tls://host" or "tls://host:port": the server's certificate must verify against the CA bundle
// and name the host). There is no built-in host: without the option, or with one that does not
// parse, the controller runs offline.
#pragma once

#include <cstdint>

#define CloudEndpoint_DEFAULT_PORT 8080u
// Longest host name (a DNS name has at most 253 characters).
#define CloudEndpoint_HOST_MAX 253u

// CloudEndpoint_Parse results.
#define CloudEndpoint_NOT_CONFIGURED 1     // no text: no cloud
#define CloudEndpoint_PARSE_EMPTY_HOST -1  // nothing before the ':'
#define CloudEndpoint_PARSE_BAD_HOST -2    // too long, or a character outside [A-Za-z0-9.-]
#define CloudEndpoint_PARSE_BAD_PORT -3    // not 1 to 65535 in decimal digits

#define CloudEndpoint_TLS_PREFIX "tls://"

struct CloudEndpoint {
  char host[CloudEndpoint_HOST_MAX + 1];  // empty: no cloud
  uint16_t port;
  uint8_t tls;  // 1: the link runs inside TLS
};

// Fills out from the option text; "host" keeps port 8080. Unless the result is 0, out holds the
// empty host, port 8080 and no TLS.
// Results: 0; CloudEndpoint_NOT_CONFIGURED for an absent or empty text; CloudEndpoint_PARSE_ codes.
int CloudEndpoint_Parse(const char* text, CloudEndpoint* out);
