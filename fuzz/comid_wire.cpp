// The ComID wire reader and text parser over arbitrary input. A packed form that unpacks must
// pack back to the very same 16 bytes, and a parsed text must print back in lower case.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Buffer in{};
  if (Buffer_Set(&in, bytes.empty() ? (void*)&in : bytes.data(), (uint32_t)bytes.size())) return 0;
  Buffer_ForwardWrite(&in, (uint32_t)bytes.size());
  for (;;) {
    const uint8_t* at = in.readPtr;
    ComID id;
    int r = Buffer_ReadComID(&in, &id);
    if (r == -1) break;
    if (r == 0) {
      uint8_t packed[16];
      ComID_Pack(&id, packed);
      if (memcmp(packed, at, 16) != 0) __builtin_trap();
    } else if (r != -3) {
      __builtin_trap();
    }
  }

  std::string text((const char*)data, size);
  ComID id;
  if (ComID_Parse(text.c_str(), &id)) {
    std::string printed = ComID_ToString(&id);
    if (printed.size() != 36) __builtin_trap();
    for (size_t i = 0; i < 36; i++)
      if (printed[i] != (char)tolower((unsigned char)text[i])) __builtin_trap();
  }
  return 0;
}
