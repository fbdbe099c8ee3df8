#include "Libs/BitHelper.h"

#include "Libs/wrintf.h"

uint8_t BitHelper_GetBit(uint8_t byte, uint8_t n) {
  if (n > 7) return 0;
  return (uint8_t)((byte >> n) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, uint8_t n, uint8_t v) {
  if (!byte || n > 7) return;
  if (v == 1) *byte = (uint8_t)(*byte | (1u << n));
  else *byte = (uint8_t)(*byte & ~(1u << n));
}

// Working on the numeric value rather than on the bytes in memory gives bit n of the value on
// hosts of either byte order.
uint8_t BitHelper_GetBit16(uint16_t word, uint8_t n) {
  if (n > 15) return 0;
  return (uint8_t)((word >> n) & 1u);
}

void BitHelper_SetBit16(uint16_t* word, uint8_t n, uint8_t v) {
  if (!word || n > 15) return;
  if (v == 1) *word = (uint16_t)(*word | (1u << n));
  else *word = (uint16_t)(*word & ~(1u << n));
}

void BitHelper_printfBits(const uint8_t* data, int32_t len) {
  if (!data) return;
  for (int32_t i = 0; i < len; i++)
    for (uint8_t b = 0; b < 8; b++) wrintf("%s", BitHelper_GetBit(data[i], b) ? "1" : "0");
}
