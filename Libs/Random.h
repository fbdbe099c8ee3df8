// Small random integers and floats for the logic blocks and random delays, and bulk random
// bytes. The C library's generator is seeded once, on first use, from the system's random
// source (arc4random_buf), so sequences differ between devices and between boots.
#pragma once

#include <cstdint>

// 0 until the generator has been seeded; then the seed used.
extern uint64_t g_LastRandomSeedNumber;

// A value in [min, max); min when max <= min.
uint8_t getRandomUInt8(uint8_t min, uint8_t max);
uint16_t getRandomUInt16(uint16_t min, uint16_t max);
// a when a equals b; a value in [a, b) for a < b; otherwise 0.
float getRandomFloat(float a, float b);
// n bytes from successive random UUIDs of the system UUID library (15 bytes of each).
void generateRandom(uint8_t* out, uint32_t n);
// n bytes, each the low byte of a rand() result.
void Random_Buffer(uint8_t* out, uint32_t n);
// An identifier from the monotonic clock and two random 16-bit numbers, mixed bytewise.
void GenerateUniqueID(uint64_t* out);
