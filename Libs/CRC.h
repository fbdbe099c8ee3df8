// Check values of the controller's formats. crc16 guards link frames, the time-series header,
// the key files and the I/O board's settings image; the seed both starts the register and masks
// the result, and the masked value is what is stored and compared:
//   0xFFFF  CRC-16/X-25 (nothing masked), "123456789" gives 0x906E: frames, time-series header
//   0xFAFA  private-key file ("123456789" gives 0x7012)
//   0xAFAF  public-key file  ("123456789" gives 0xA700)
//   0x0539  I/O board settings image ("123456789" gives 0x0109)
// crc32 is the CRC-32 of zlib (message header fingerprints) with the same chaining rule.
//
// These functions have C++ linkage on purpose: zlib, which libcurl brings into the executable,
// exports a C symbol `crc32`. Our mangled symbol can neither be taken for zlib's by the linker
// nor interpose on zlib's own calls. Do not declare them extern "C".
#pragma once

#include <cstdint>

// Reflected CCITT polynomial 0x8408, register starts at seed, result (~register) & seed.
// An empty input gives 0 for every seed.
uint16_t crc16(uint16_t seed, const uint8_t* data, int32_t len);
// Non-reflected CCITT (0x1021) without a table and without final inversion: seed 0xFFFF gives
// CRC-16/CCITT-FALSE, seed 0 CRC-16/XMODEM.
uint16_t crc16_no_table(uint16_t seed, const uint8_t* data, int32_t len);
// crc32(0, data, len) is the plain CRC-32; passing a previous result continues the checksum
// over concatenated data.
uint32_t crc32(uint32_t previous, const uint8_t* data, uint32_t len);
