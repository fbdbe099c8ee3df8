// The UUID text parser and validator over arbitrary text. A parse that succeeds reads exactly
// 36 characters and caches their lower-case form; a failed parse leaves the record alone.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  uuid id;
  uuid_Clear(&id);
  int r = uuid_ParseL(&id, text.c_str());
  if (r != 36 && r != -1 && r != -2 && r != -3) __builtin_trap();
  if (r == 36) {
    for (size_t i = 0; i < 36; i++)
      if (id.text[i] != (char)tolower((unsigned char)text[i])) __builtin_trap();
    if (!uuid_Validate(id.text)) __builtin_trap();
  } else if (!uuid_IsEmpty(&id)) {
    __builtin_trap();
  }
  bool valid = uuid_Validate(text.c_str());
  if (valid && (r != 36 || strlen(text.c_str()) != 36)) __builtin_trap();
  if (uuid_Parse(&id, text.c_str()) != (r == 36 ? 0 : 1)) __builtin_trap();
  return 0;
}
