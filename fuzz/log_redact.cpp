// wrintf_Redact over arbitrary text, as every log line passes through it: it stays within the
// text's buffer, keeps it terminated, reports the length it leaves, and a second pass changes
// nothing.
#include <cstdint>
#include <cstring>

#include "Libs/wrintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[WRINTF_BUFFER_SIZE];
  size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
  memcpy(text, data, n);
  text[n] = 0;
  size_t length = wrintf_Redact(text);
  if (length != strlen(text) || length >= sizeof(text)) __builtin_trap();
  char again[WRINTF_BUFFER_SIZE];
  memcpy(again, text, length + 1);
  if (wrintf_Redact(again) != length || memcmp(again, text, length + 1) != 0) __builtin_trap();
  return 0;
}
