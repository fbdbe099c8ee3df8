// The ComValue wire reader over arbitrary bytes, value after value as a message header holds
// them. Every value read must be sound, print, and survive the wire and storage writers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Buffer in{};
  if (Buffer_Set(&in, bytes.empty() ? (void*)&in : bytes.data(), (uint32_t)bytes.size())) return 0;
  Buffer_ForwardWrite(&in, (uint32_t)bytes.size());
  Buffer out{};
  if (Buffer_Allocate(&out, 16, 1)) return 0;

  for (;;) {
    uint32_t before = in.available;
    ComValue v;
    int r = Buffer_ReadComValue(&in, &v);
    if (r != 0) {
      if (in.available != before) __builtin_trap();  // a failed read consumes nothing
      break;
    }
    if (v.type == ComValue_Type_BOOL && v.payload.BOOL > 1) __builtin_trap();
    if (v.type == ComValue_Type_STRING && !memchr(v.payload.STRING, 0, COMVALUE_PAYLOAD_SIZE)) __builtin_trap();
    if (v.size > COMVALUE_PAYLOAD_SIZE) __builtin_trap();
    ComValue_ToString(&v);
    if (Buffer_AddComValue(&out, &v) != 0) __builtin_trap();
    uint8_t stored[COMVALUE_PAYLOAD_SIZE];
    int n = ComValue_WriteToBuffer(&v, stored, sizeof(stored));
    ComValue back = v;
    if (n < 0 || ComValue_ReadFromBuffer(&back, stored, (uint32_t)n) != n) __builtin_trap();
    if (in.available >= before) __builtin_trap();  // every value consumes at least its type byte
  }
  Buffer_Free(&out);
  return 0;
}
