#include "Libs/BitHelper.h"

#include "Libs/wrintf.h"

namespace {

// Working on the numeric value rather than on the bytes in memory gives bit n of the value on
// hosts of either byte order.
template <typename T>
uint8_t GetBit(T value, uint8_t n) {
  if (n >= sizeof(T) * 8) return 0;
  return (uint8_t)((value >> n) & 1u);
}

template <typename T>
void SetBit(T* value, uint8_t n, uint8_t v) {
  if (!value || n >= sizeof(T) * 8) return;
  if (v == 1) *value = (T)(*value | (1u << n));
  else *value = (T)(*value & ~(1u << n));
}

}  // namespace

uint8_t BitHelper_GetBit(uint8_t byte, uint8_t n) { return GetBit(byte, n); }
void BitHelper_SetBit(uint8_t* byte, uint8_t n, uint8_t v) { SetBit(byte, n, v); }
uint8_t BitHelper_GetBit16(uint16_t word, uint8_t n) { return GetBit(word, n); }
void BitHelper_SetBit16(uint16_t* word, uint8_t n, uint8_t v) { SetBit(word, n, v); }

void BitHelper_printfBits(const uint8_t* data, int32_t len) {
  if (!data) return;
  for (int32_t i = 0; i < len; i++)
    for (uint8_t b = 0; b < 8; b++) wrintf("%s", BitHelper_GetBit(data[i], b) ? "1" : "0");
}
