// Fuzz target for the HTTP server's request parser: every prefix of the input either asks for
// more, parses into a request whose texts are terminated and within their limits (a chunked
// body decoded into its room, the header block inside the input, the request's framed length
// within the input and past its header block, so the next request on a kept connection starts
// inside what arrived; an absolute-form target becomes a path), or is refused with one of the
// four statuses.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "com/SimpleHTTPServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static SimpleHTTPServer_Request request;
  for (size_t cut : {size / 3, size / 2, size}) {
    int rc = SimpleHTTPServer_ParseRequest(data, (uint32_t)cut, &request);
    if (rc != 0 && rc != 1 && rc != 400 && rc != 413 && rc != 414 && rc != 501) __builtin_trap();
    if (rc == 0) {
      if (strnlen(request.path, sizeof(request.path)) >= sizeof(request.path)) __builtin_trap();
      if (request.bodyLength < 0 || request.bodyLength >= SIMPLEHTTPSERVER_BODY_CAPACITY) __builtin_trap();
      if (request.method < 0 || request.method > SimpleHTTPServer_Method_OPTIONS) __builtin_trap();
      if ((const uint8_t*)request.head != data || request.headLength > cut) __builtin_trap();
      if (request.length < request.headLength || request.length > cut) __builtin_trap();
      if ((uint32_t)request.bodyLength > request.length - request.headLength) __builtin_trap();
      if (strncasecmp(request.path, "http://", 7) == 0 || strncasecmp(request.path, "https://", 8) == 0) __builtin_trap();
      const char* value = nullptr;
      uint32_t length = 0;
      if (SimpleHTTPServer_GetHeader(&request, "content-length", &value, &length) &&
          (value < request.head || value + length > request.head + request.headLength))
        __builtin_trap();
    }
  }
  return 0;
}
