/*
 * Drives time-related logic blocks and a preheat planner on a bench under a fake clock, so that
 * published times can be compared with exact numbers. A test builds a block from JSON, steps it
 * with pairs of a pulse and a time in seconds, and reads its outputs through pointers. The step
 * times differ from the fake wall and monotonic clocks, which shows the source each block takes
 * its time from. State kept on disk is checked through the files the blocks leave behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "Libs/File.h"
#include "logics/LogicsBlock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

#define U1 "61111111-2222-4333-8444-555555555555"

// The constants are the inside of the JSON object, without its braces, so Element(611) gives an
// empty object and the block runs on its defaults.
std::string Element(int type, const std::string& constants = "") {
  return "{\"id\":1,\"type\":" + std::to_string(type) + ",\"uuid\":\"" U1 "\",\"constant\":{" + constants + "}}";
}

class ClockBlocksTest : public testing::Test {
 protected:
  // Both values are in milliseconds. The monotonic clock starts at 5000 s, hence the expected
  // 7000.5 - 5000 for type 613, and the wall clock reads 1767225600.123 s.
  void SetUp() override { FakeClock::Install(5000000, 1767225600123ull); }
  void TearDown() override { FakeClock::Uninstall(); }
};

TEST_F(ClockBlocksTest, TheClockBlocksPublishTheirClocks) {
  struct Case {
    int type;
    const char* output;
    double expected;  // with now = 7000.5 and the fake clocks above
  };
  const Case cases[] = {
      {603, "Time", 1767225600.123},
      {604, "Monotonic", 7000.5},
      {612, "Time", 7000.5},
      {613, "Time", 7000.5 - 5000},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(c.type).c_str()), 0);
    EXPECT_EQ(bench.block()->workDivider, 0);
    double* out = bench.Out<double>("DEC", c.output);
    ASSERT_NE(out, nullptr) << c.type;
    void* slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "DEC", c.output, &slot), 0);
    bench.Step({{-1, 7000.5}});
    EXPECT_DOUBLE_EQ(*out, c.expected) << c.type;
  }
}

TEST_F(ClockBlocksTest, SystemTimeShowsAnUnsetClockAsTheSystemReportsIt) {
  FakeClock::SetWall(0);
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(603).c_str()), 0);
  bench.Step({{-1, 1}});
  EXPECT_EQ(*bench.Out<double>("DEC", "Time"), 0);
  FakeClock::SetWall(1500);
  bench.Step({{-1, 2}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Time"), 1.5);
}

TEST_F(ClockBlocksTest, TimeSinceStartRestartsWithANewBlockWhileBootTimeGoesOn) {
  BlockBench boot;
  ASSERT_EQ(boot.Make(Element(612).c_str()), 0);
  FakeClock::Advance(60000);
  BlockBench start;
  ASSERT_EQ(start.Make(Element(613).c_str()), 0);
  // The advance added 60 s to the 5000 s start, so now is 5060. Block 613 was made after the
  // advance and counts from there, which gives 0.
  const double now = FakeClock::Monotonic() / 1000.0;
  boot.Step({{-1, now}});
  start.Step({{-1, now}});
  EXPECT_DOUBLE_EQ(*boot.Out<double>("DEC", "Time"), 5060);
  EXPECT_DOUBLE_EQ(*start.Out<double>("DEC", "Time"), 0);
}

TEST_F(ClockBlocksTest, TimeCounterCountsActivePeriodsFromTheirFirstTurn) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(611, R"("Persistent":true)").c_str()), 0);
    double* out = bench.Out<double>("DEC", "Time");
    bench.Step({{-1, 1}, {0, 5}});
    EXPECT_EQ(*out, 0) << "Active unconnected never counts";
    uint8_t active = 1, reset = 0;
    ASSERT_TRUE(bench.Feed("BOOL", "Active", &active));
    ASSERT_TRUE(bench.Feed("BOOL", "Reset", &reset));
    // The first active turn only sets the starting point, so 10 to 20 adds 10, and 26 to 36 adds
    // another 10. The second from 20 to 21 is not counted, because Active is already false at 21.
    for (int t = 10; t <= 20; t++) bench.Step({{-1, (double)t}});  // active 10..20
    active = 0;
    for (int t = 21; t <= 25; t++) bench.Step({{-1, (double)t}});
    active = 1;
    for (int t = 26; t <= 36; t++) bench.Step({{-1, (double)t}});
    EXPECT_DOUBLE_EQ(*out, 20);
    reset = 1;
    bench.Step({{-1, 37}, {-1, 38}});
    EXPECT_EQ(*out, 0) << "held Reset keeps the count at 0";
    reset = 0;
    bench.Step({{-1, 39}});
    EXPECT_EQ(*out, 0) << "released: the clock starts again on this turn";
    bench.Step({{-1, 41}});
    EXPECT_EQ(*out, 2);
    // The last turn was at 41, so 59 s are added to the 2 already counted. The next bench must
    // load 61.
    bench.Step({{0, 100}});  // stored on the pulse, written at the storage time
    EXPECT_NE(bench.StorageFile().find("\"time\""), std::string::npos);
  }
  BlockBench again;
  ASSERT_EQ(again.Make(Element(611).c_str()), 0);
  EXPECT_DOUBLE_EQ(*again.Out<double>("DEC", "Time"), 61) << "the count survives the restart";
}

TEST_F(ClockBlocksTest, PreheatPlannerOpensItsFileAndComputesNothing) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(615, R"("LeadTime":100,"UseWeatherForecast":true)").c_str()), 0);
  struct stat st {};
  EXPECT_EQ(stat("PH/" U1 ".ph", &st), 0);
  double indoor = 15, setpoint = 21, outdoor = -10, lead = 7200;
  EXPECT_TRUE(bench.Feed("DEC", "IndoorTemp", &indoor));
  EXPECT_TRUE(bench.Feed("DEC", "Setpoint", &setpoint));
  EXPECT_TRUE(bench.Feed("DEC", "OutdoorTemp", &outdoor));
  EXPECT_TRUE(bench.Feed("DEC", "LeadTime", &lead));
  bench.Step({{0, 1}, {-1, 2}, {1, 3}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "TimeToOn"), 0);
}

TEST_F(ClockBlocksTest, PreheatPlannerWhoseFileCannotBeOpenedFailsToLoad) {
  // The PH folder must not exist yet, or this mkdir fails.
  ASSERT_EQ(mkdir("PH", 0755), 0);
  ASSERT_EQ(mkdir("PH/" U1 ".ph", 0755), 0);  // a folder where the file should be
  BlockBench bench;
  EXPECT_EQ(bench.Make(Element(615).c_str()), -2);
}

}  // namespace
