#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Libs/Random.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(RandomTest, IntegersStayInTheirHalfOpenRangeAndAnEmptyRangeGivesMin) {
  EXPECT_EQ(getRandomUInt8(7, 7), 7);
  EXPECT_EQ(getRandomUInt16(300, 300), 300);
  EXPECT_EQ(getRandomUInt8(9, 3), 9);  // reversed bounds never divide by zero
  std::set<int> seen;
  for (int i = 0; i < 2000; i++) {
    uint8_t a = getRandomUInt8(10, 14);
    uint16_t b = getRandomUInt16(0, 65535);
    EXPECT_GE(a, 10);
    EXPECT_LT(a, 14);
    EXPECT_LT(b, 65535);
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(RandomTest, Floats) {
  EXPECT_EQ(getRandomFloat(2, 2), 2.0f);
  EXPECT_EQ(getRandomFloat(3, 2), 0.0f);
  for (int i = 0; i < 2000; i++) {
    float f = getRandomFloat(0, 1);
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
  }
}

// The seed comes from the system's random source, not from the clock: two devices booting at
// the same uptime get different sequences.
TEST(RandomTest, SeededOnceFromARandomSourceNotTheClock) {
  FakeClock::Install(5000);
  g_LastRandomSeedNumber = 0;
  getRandomUInt8(0, 10);
  uint64_t first = g_LastRandomSeedNumber;
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, 5000u);
  getRandomUInt16(0, 10);
  EXPECT_EQ(g_LastRandomSeedNumber, first);  // once only
  g_LastRandomSeedNumber = 0;
  getRandomFloat(0, 1);
  EXPECT_NE(g_LastRandomSeedNumber, 0u);
  EXPECT_NE(g_LastRandomSeedNumber, first);
}

TEST(RandomTest, BulkBytesFillExactlyTheRequestedCount) {
  for (uint32_t n : {0u, 1u, 15u, 16u, 40u}) {
    SCOPED_TRACE(n);
    uint8_t a[48], b[48];
    memset(a, 0xCC, sizeof(a));
    memset(b, 0xCC, sizeof(b));
    generateRandom(a, n);
    Random_Buffer(b, n);
    EXPECT_EQ(a[n], 0xCC);
    EXPECT_EQ(b[n], 0xCC);
  }
  uint8_t x[40] = {}, y[40] = {};
  generateRandom(x, 40);
  generateRandom(y, 40);
  EXPECT_NE(memcmp(x, y, 40), 0);
}

}  // namespace
