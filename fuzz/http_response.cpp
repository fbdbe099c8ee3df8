// Fuzz target for the HTTP client's response parsers: the bytes up to the first empty line go
// to the header-block parser, the rest to the chunked decoder in pieces whose sizes come from
// the input. Every header it keeps must lie inside the block, a Location resolves within its
// room, and the decoder must never deliver more bytes than it was given.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "com/SimpleHTTPClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

static int CountSink(void* context, const uint8_t*, uint32_t length) {
  *(uint64_t*)context += length;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const uint8_t* end = (const uint8_t*)memmem(data, size, "\r\n\r\n", 4);
  size_t headLength = end ? (size_t)(end - data) + 4 : 0;
  if (headLength) {
    std::vector<char> block(data, data + headLength);
    block.push_back('\0');
    SimpleHTTPClient_Head head;
    if (SimpleHTTPClient_ParseHead(block.data(), (uint32_t)headLength, &head) == 0) {
      if (head.headerCount > headLength / 2) __builtin_trap();
      for (uint32_t i = 0; i < head.headerCount; ++i) {
        const char* n = head.headers[i].name;
        const char* v = head.headers[i].value;
        if (n < block.data() || n >= block.data() + block.size()) __builtin_trap();
        if (v < block.data() || v >= block.data() + block.size()) __builtin_trap();
      }
      if (head.hasContentLength && head.contentLength > UINT32_MAX) __builtin_trap();
      if (head.location) {
        // A Location resolved against a base never yields more than the room it is given, and
        // what it yields is an absolute URL.
        char out[SIMPLEHTTPCLIENT_URL_CAPACITY];
        if (SimpleHTTPClient_ResolveLocation("https://host.test:8443/a/b/c?q=1", head.location, out, sizeof(out)) == 0 &&
            (strlen(out) >= sizeof(out) || !strstr(out, "://")))
          __builtin_trap();
      }
    }
    SimpleHTTPClient_Head_Dispose(&head);
  }
  SimpleHTTPClient_ChunkDecoder decoder;
  SimpleHTTPClient_ChunkDecoder_Reset(&decoder);
  uint64_t delivered = 0, fed = 0;
  size_t pos = headLength;
  uint32_t piece = size > 0 ? (uint32_t)(data[0] % 17) + 1 : 1;
  while (pos < size) {
    uint32_t n = (uint32_t)(size - pos < piece ? size - pos : piece);
    uint32_t used = 0;
    int rc = SimpleHTTPClient_ChunkDecoder_Feed(&decoder, data + pos, n, &used, CountSink, &delivered);
    fed += n;
    if (delivered > fed) __builtin_trap();
    if (rc != 0) break;
    pos += n;
  }
  return 0;
}
