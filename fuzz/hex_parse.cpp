// The strict hex parsers over arbitrary text with an output of exactly maxBytes bytes (taken
// from the first input byte), so that any write past the output is caught.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Libs/Hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t maxBytes = data[0] % 40;
  std::string text((const char*)data + 1, size - 1);
  std::vector<uint8_t> out(maxBytes);
  uint8_t* o = out.empty() ? nullptr : out.data();

  uint32_t consumed = 0;
  int r = hex_parse_string(text.c_str(), o, maxBytes, &consumed);
  if (r > (int)maxBytes || r < -1) __builtin_trap();
  if (r >= 0) {
    if (consumed > text.size()) __builtin_trap();
    // Every byte came from two hex digits, so at least 2 r characters were read.
    if (consumed < 2 * (uint32_t)r) __builtin_trap();
    // A full success over digits only prints back the same text in lower case.
    std::string digits;
    for (uint32_t i = 0; i < consumed; i++)
      if (text[i] != ':') digits += (char)tolower((unsigned char)text[i]);
    const char* printed = hex_toString(o, (uint32_t)r);
    if (!printed || digits != printed) __builtin_trap();
  }
  int a = hex_parse(text.c_str(), (uint32_t)text.size(), o, maxBytes);
  int b = hex_parse_ex(text.c_str(), (uint32_t)text.size(), o, maxBytes);
  if (a > (int)maxBytes || b > (int)maxBytes || a < -1 || b < -1) __builtin_trap();
  return 0;
}
