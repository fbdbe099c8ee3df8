// Fuzz target for the URL parser: any text parses or is refused; the parts of a parsed URL lie
// inside the record's own copy, and a port is within 1 to 65535.
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/yuarel.h"

static bool Inside(const yuarel& url, const char* part, size_t length) {
  return !part || (part >= url.copy && part <= url.copy + length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text((const char*)data, size);
  yuarel url;
  int rc = yuarel_init(&url, text.c_str());
  if (rc == 0) {
    size_t length = strlen(text.c_str());
    if (!Inside(url, url.scheme, length) || !Inside(url, url.host, length) || !Inside(url, url.path, length) ||
        !Inside(url, url.query, length) || !Inside(url, url.fragment, length) || !Inside(url, url.username, length) ||
        !Inside(url, url.password, length))
      __builtin_trap();
    if (url.port < 1 || url.port > 65535) __builtin_trap();
    char* parts[8];
    if (url.path) yuarel_split_path(url.path, parts, 8);
    yuarel_param params[8];
    if (url.query) yuarel_parse_query(url.query, '&', params, 8);
  }
  yuarel_dispose(&url);
  return 0;
}
