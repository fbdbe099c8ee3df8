/*
 * Computes CRC-16 and CRC-32 values over a byte range without keeping state between calls. crc16
 * and crc32 step through constant tables one byte at a time, while crc16_no_table folds each byte
 * in with shifts.
 */
#include "Libs/CRC.h"

#include <array>

namespace {

// Both tables are built at compile time from their reflected polynomials.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T polynomial) {
  std::array<T, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    T r = (T)i;
    // Entry 128 shifts plainly seven times, reaches 1, and the eighth round leaves the polynomial
    // itself.
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (T)((r >> 1) ^ polynomial) : (T)(r >> 1);
    table[i] = r;
  }
  return table;
}

constexpr std::array<uint16_t, 256> crc16_table = ReflectedTable<uint16_t>(0x8408);
constexpr std::array<uint32_t, 256> crc32_table = ReflectedTable<uint32_t>(0xEDB88320u);

static_assert(crc16_table[1] == 0x1189 && crc16_table[128] == 0x8408);
static_assert(crc32_table[1] == 0x77073096u && crc32_table[255] == 0x2D02EF8Du);

}  // namespace

uint16_t crc16(uint16_t seed, const uint8_t* data, int32_t len) {
  uint16_t reg = seed;
  if (data)
    for (int32_t i = 0; i < len; i++) reg = (uint16_t)((reg >> 8) ^ crc16_table[(data[i] ^ reg) & 0xFF]);
  // With no bytes fed in, ~seed & seed cancels to 0.
  return (uint16_t)(~reg & seed);
}

uint16_t crc16_no_table(uint16_t seed, const uint8_t* data, int32_t len) {
  uint16_t reg = seed;
  if (data)
    for (int32_t i = 0; i < len; i++) {
      uint16_t x = (uint16_t)(((reg >> 8) ^ data[i]) & 0xFF);
      x = (uint16_t)(x ^ (x >> 4));
      reg = (uint16_t)((reg << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
  return reg;
}

uint32_t crc32(uint32_t previous, const uint8_t* data, uint32_t len) {
  // Undoes the final inversion of the previous result, so the register resumes where it stopped.
  uint32_t reg = ~previous;
  if (data)
    for (uint32_t i = 0; i < len; i++) reg = (reg >> 8) ^ crc32_table[(reg ^ data[i]) & 0xFF];
  return ~reg;
}
