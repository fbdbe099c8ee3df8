// Fuzz target for the DNS client's reply decoder: any datagram either decodes into a reply whose
// texts are terminated and bounded, or is refused, without reading past the datagram.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/Vexa_DNSClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refusal; the log is not what is being tested.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Vexa_DNSClient_Response* r = nullptr;
  if (Vexa_DNSClient_ParseResponse(data, (uint32_t)size, &r) == 0) {
    for (uint32_t i = 0; i < r->header.QDCOUNT; i++)
      if (strlen(r->questions[i].name) >= VEXA_DNSCLIENT_NAME_CAPACITY) __builtin_trap();
    if (r->hasAnswer && strlen(r->answer.name) >= VEXA_DNSCLIENT_NAME_CAPACITY) __builtin_trap();
    Vexa_DNSClient_DisposeResponse(&r);
  }
  // Names may start anywhere in a datagram.
  char name[VEXA_DNSCLIENT_NAME_CAPACITY];
  for (uint32_t start = 0; start < size && start < 64; start++) {
    uint32_t pos = start;
    if (Vexa_DNSClient_ParseName(data, (uint32_t)size, &pos, name) == 0 && (pos > size || pos <= start))
      __builtin_trap();
  }
  return 0;
}
