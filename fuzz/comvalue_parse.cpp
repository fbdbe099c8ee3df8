// ComValue_Parse over arbitrary text. Whatever parses must print and parse back to an equal
// value, and a failed parse must leave its output alone.
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/ComValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);  // NUL-terminated; an inner NUL ends the text early
  ComValue v;
  memset(&v, 0xA5, sizeof(v));
  int r = ComValue_Parse(text.c_str(), &v);
  if (r < 0) {
    if (v.type != 0xA5) __builtin_trap();
    return 0;
  }
  if ((size_t)r > strlen(text.c_str())) __builtin_trap();
  if (v.type == ComValue_Type_BOOL && v.payload.BOOL > 1) __builtin_trap();
  if (v.type == ComValue_Type_BUFFER && (v.size == 0 || v.size > COMVALUE_PAYLOAD_SIZE)) __builtin_trap();
  if (memchr(v.payload.STRING, 0, COMVALUE_PAYLOAD_SIZE) == nullptr && v.type == ComValue_Type_STRING) __builtin_trap();

  std::string printed = ComValue_ToString(&v);
  ComValue back;
  if (ComValue_Parse(printed.c_str(), &back) != (int)printed.size()) __builtin_trap();
  if (ComValue_Compare(&v, &back) != 0) __builtin_trap();
  ComValue_ToString_ex(&v);
  return 0;
}
