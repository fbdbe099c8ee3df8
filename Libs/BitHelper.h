// Single-bit access to flag bytes and 16-bit words: the network header's flag bytes, the
// packed identifier's flag byte, the presence bits of the time-series store and the bit-state
// logic blocks. Bit 0 is the least significant bit. Bit numbers beyond the width read as 0 and
// are ignored by the setters.
#pragma once

#include <cstdint>

uint8_t BitHelper_GetBit(uint8_t byte, uint8_t n);
// Sets bit n when v is exactly 1 and clears it for any other v.
void BitHelper_SetBit(uint8_t* byte, uint8_t n, uint8_t v);
uint8_t BitHelper_GetBit16(uint16_t word, uint8_t n);
void BitHelper_SetBit16(uint16_t* word, uint8_t n, uint8_t v);
// Logs every bit of len bytes, least significant bit of each byte first, one line per bit.
void BitHelper_printfBits(const uint8_t* data, int32_t len);
