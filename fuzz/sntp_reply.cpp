// Fuzz target for the SNTP reply check: any datagram is accepted with a time not before the build
// date, or refused with one of the listed reasons, without reading past the datagram; a round
// trip taken from its stamps is accepted only within the bound.
#include <cstdint>
#include <cstring>

#include "core/NTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  uint8_t nonce[8] = {0};
  if (size >= 32) memcpy(nonce, data + 24, 8);  // half the inputs echo their own originate field
  if (size > 0 && (data[0] & 1)) nonce[0] ^= 1;
  uint64_t ms = 0, received = 0;
  int rc = NTPClient_ParseReply(data, (uint32_t)size, nonce, &ms);
  if (rc == 0 && ms < NTPClient_BuildTimeMS()) __builtin_trap();
  if (rc != 0 && rc != -1 && rc != -2 && rc != -3 && rc != -4) __builtin_trap();
  // With the receive stamp as well, and the four stamps with the reply's own times as ours.
  int both = NTPClient_ParseReply(data, (uint32_t)size, nonce, &ms, &received);
  if (both == 0 && (rc != 0 || received < NTPClient_BuildTimeMS())) __builtin_trap();
  if (both == 0) {
    uint64_t at = 0;
    int64_t delay = 0;
    if (NTPClient_FromStamps(received, received, ms, ms, &at, &delay) == 0 &&
        (delay > (int64_t)NTPCLIENT_MAX_DELAY_MS || delay < -(int64_t)NTPCLIENT_DELAY_SLACK_MS))
      __builtin_trap();
  }
  return 0;
}
