// Where the cloud client connects: a host and a TCP port. The built-in endpoint is the cloud
// service's host on port 8080; the command-line option `cloud` ("host" or "host:port") replaces
// it, so the controller can be pointed at a local stand-in.
#pragma once

#include <cstdint>

#define CloudEndpoint_DEFAULT_HOST "cloud.vexacontroller.net"
#define CloudEndpoint_DEFAULT_PORT 8080u
// Longest host name (a DNS name has at most 253 characters).
#define CloudEndpoint_HOST_MAX 253u

// CloudEndpoint_Parse results.
#define CloudEndpoint_PARSE_EMPTY_HOST -1  // nothing before the ':'
#define CloudEndpoint_PARSE_BAD_HOST -2    // too long, or a character outside [A-Za-z0-9.-]
#define CloudEndpoint_PARSE_BAD_PORT -3    // not 1 to 65535 in decimal digits

struct CloudEndpoint {
  char host[CloudEndpoint_HOST_MAX + 1];
  uint16_t port;
};

// Fills out from the option text. An absent or empty text gives the built-in host and port 8080;
// "host" keeps port 8080. On any failure out holds the built-in endpoint.
// Results: 0; CloudEndpoint_PARSE_ codes.
int CloudEndpoint_Parse(const char* text, CloudEndpoint* out);
