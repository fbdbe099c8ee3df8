#include "Libs/Random.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/SystemTime.h"

uint64_t g_LastRandomSeedNumber = 0;

namespace {

void EnsureSeeded() {
  if (g_LastRandomSeedNumber) return;
  uint64_t seed = 0;
  arc4random_buf(&seed, sizeof(seed));
  if (!seed) seed = 1;  // 0 means "not seeded yet"
  g_LastRandomSeedNumber = seed;
  srand((unsigned)(seed & 0xFFFFFFFFu));
}

// rand() spans [0, 2^31 - 1].
uint32_t Below(uint32_t range) { return (uint32_t)rand() % range; }

}  // namespace

uint8_t getRandomUInt8(uint8_t min, uint8_t max) {
  EnsureSeeded();
  if (max <= min) return min;
  return (uint8_t)(min + Below((uint32_t)(max - min)));
}

uint16_t getRandomUInt16(uint16_t min, uint16_t max) {
  EnsureSeeded();
  if (max <= min) return min;
  return (uint16_t)(min + Below((uint32_t)(max - min)));
}

float getRandomFloat(float a, float b) {
  if (a == b) return a;
  if (!(a < b)) return 0;
  EnsureSeeded();
  float r = (float)((double)rand() / 2147483648.0 * ((double)b - (double)a) + (double)a);
  // Rounding to single precision can reach b itself; the range stays half-open.
  return r < b ? r : std::nextafter(b, a);
}

void generateRandom(uint8_t* out, uint32_t n) {
  if (!out) return;
  while (n > 0) {
    uuid_t u;
    uuid_generate_random(u);
    uint32_t take = n < 15 ? n : 15;
    memcpy(out, u, take);
    out += take;
    n -= take;
  }
}

void Random_Buffer(uint8_t* out, uint32_t n) {
  if (!out) return;
  EnsureSeeded();
  for (uint32_t i = 0; i < n; i++) out[i] = (uint8_t)rand();
}

void GenerateUniqueID(uint64_t* out) {
  if (!out) return;
  uint8_t b[8];
  uint32_t clock = (uint32_t)SystemMonotonicMS(nullptr);
  uint16_t r1 = getRandomUInt16(0, 65535), r2 = getRandomUInt16(0, 65535);
  memcpy(b, &clock, 4);
  memcpy(b + 4, &r1, 2);
  memcpy(b + 6, &r2, 2);
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(b[i] * b[7 - i]);
  memcpy(out, b, 8);
}
