#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/logics/BlockElement.h"
#include "tests/support/LogicsFixture.h"

namespace {

// ---- Timer: one script per function, Enabled and Reset linked ----

struct TimerStep {
  double now;
  uint8_t trigger;
  uint8_t reset;
  uint8_t active;
  double time;
};

struct TimerScript {
  const char* name;
  int type;
  std::vector<TimerStep> steps;
};

TEST(TimerBlocks, TimerFunctionsFollowTheirScripts) {
  const TimerScript scripts[] = {
      {"1 retriggerable pulse",
       1,
       {{1, 0, 0, 0, 2},
        {2, 1, 0, 1, 2},
        {3, 1, 0, 1, 2},  // the first running turn restarts once (edge memory was clear)
        {4, 0, 0, 1, 1},
        {4.5, 1, 0, 1, 2},  // a new edge restarts the pulse
        {6.5, 1, 0, 1, 0},  // ends strictly after start + duration
        {6.6, 1, 0, 0, 0},
        {7, 1, 0, 0, 0},  // a held trigger starts nothing
        {8, 0, 0, 0, 0},
        {9, 1, 0, 1, 2}}},
      {"1 reset latches until the trigger falls",
       1,
       {{1, 1, 0, 1, 2}, {1.5, 1, 1, 0, 2}, {2, 1, 0, 0, 2}, {3, 0, 0, 0, 2}, {4, 1, 0, 1, 2}}},
      {"1 reset held while idle does not prevent a start",
       1,
       {{1, 0, 1, 0, 2}, {2, 1, 1, 1, 2}, {3, 1, 1, 0, 2}}},
      {"2 on-delay cancels when the trigger falls",
       2,
       {{1, 1, 0, 0, 2},
        {2, 1, 0, 0, 1},
        {2.5, 0, 0, 0, 0},
        {3, 0, 0, 0, 2},
        {4, 1, 0, 0, 2},
        {6, 1, 0, 0, 0},
        {6.1, 1, 0, 1, 0},
        {7, 0, 0, 0, 0}}},
      {"3 stored on-delay completes and holds until reset",
       3,
       {{1, 1, 0, 0, 2}, {2, 0, 0, 0, 1}, {3.1, 0, 0, 1, 0}, {5, 0, 0, 1, 0}, {6, 0, 1, 0, 2}, {7, 0, 0, 0, 2}}},
      {"4 off-delay",
       4,
       {{1, 1, 0, 1, 2},
        {2, 0, 0, 1, 1},
        {3, 0, 0, 0, 0},  // ends at start + duration
        {4, 1, 0, 1, 2},
        {4.5, 1, 1, 0, 2},
        {5, 1, 0, 1, 2}}},
      {"5 minimum on time",
       5,
       {{1, 1, 0, 1, 2}, {1.5, 0, 0, 1, 1.5}, {3, 0, 0, 0, 0}, {4, 1, 0, 1, 2}, {7, 1, 0, 1, 0}, {8, 0, 0, 0, 0}}},
      {"6 minimum off time",
       6,
       {{1, 1, 0, 1, 2},
        {2, 0, 0, 0, 2},  // the off hold begins
        {3, 1, 0, 0, 1},  // a returning trigger waits for the hold
        {4, 1, 0, 1, 2},  // and turns Active on the turn it ends
        {5, 0, 0, 0, 2},
        {7, 0, 0, 0, 2},
        {8, 1, 0, 1, 2}}},
      {"7 maximum on time",
       7,
       {{1, 1, 0, 1, 2}, {2, 1, 0, 1, 1}, {3, 1, 0, 0, 0}, {10, 1, 0, 0, 0}, {11, 0, 0, 0, 0}, {12, 1, 0, 1, 2}}},
      {"0 does nothing", 0, {{1, 1, 0, 0, 0}, {5, 0, 0, 0, 0}}},
      {"8 does nothing", 8, {{1, 1, 0, 0, 0}, {5, 0, 0, 0, 0}}},
  };
  for (const TimerScript& script : scripts) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(601, "{\"Type\":" + std::to_string(script.type) + ",\"Time\":2}").c_str()), 0);
    uint8_t trigger = 0, reset = 0;
    ASSERT_TRUE(bench.Feed("BOOL", "Enabled", &trigger));
    ASSERT_TRUE(bench.Feed("BOOL", "Reset", &reset));
    for (const TimerStep& step : script.steps) {
      SCOPED_TRACE(std::string(script.name) + " at " + std::to_string(step.now));
      trigger = step.trigger;
      reset = step.reset;
      bench.Step({{-1, step.now}});
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), step.active);
      EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), step.time, 1e-9);
    }
  }
}

TEST(TimerBlocks, UnlinkedEnabledPulsesOnceAndToggleStopsOrTriggers) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(601, R"({"Time":2})").c_str()), 0);  // type 1 by default
  uint8_t toggle = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "Toggle", &toggle));
  const uint8_t* active = bench.Out<uint8_t>("BOOL", "Active");
  bench.Step({{-1, 1}, {-1, 1.5}});
  EXPECT_EQ(*active, 1);
  toggle = 1;  // an edge during the pulse clears the timer
  bench.Step({{-1, 2}});
  EXPECT_EQ(*active, 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "Time"), 0);
  bench.Step({{-1, 2.5}});  // and a new pulse starts on the next turn
  EXPECT_EQ(*active, 1);
  bench.Step({{-1, 3}, {-1, 5.1}, {-1, 6}});
  EXPECT_EQ(*active, 0);  // the trigger never falls: idle for good
  toggle = 0;
  bench.Step({{-1, 7}});
  toggle = 1;  // an edge after the pulse changes nothing
  bench.Step({{-1, 8}, {-1, 9}});
  EXPECT_EQ(*active, 0);
}

TEST(TimerBlocks, ConnectedTimeChangesARunningTimerAtOnce) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(601, R"({"Type":2,"Time":100})").c_str()), 0);
  double time = 10;
  ASSERT_TRUE(bench.Feed("DEC", "Time", &time));
  bench.Step({{-1, 1}, {-1, 2}});
  EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), 9, 1e-9);
  time = 3;
  bench.Step({{-1, 3}});
  EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), 1, 1e-9);
  bench.Step({{-1, 4.1}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), 1);
}

// ---- Pulser ----

class PulserTest : public ::testing::Test {
 protected:
  void Make(const char* constants) {
    ASSERT_EQ(bench_.Make(BlockElement(602, constants).c_str()), 0);
    state_ = bench_.Out<uint8_t>("BOOL", "State");
    toOn_ = bench_.Out<double>("DEC", "TimeToOn");
    toOff_ = bench_.Out<double>("DEC", "TimeToOff");
  }
  void Expect(double now, uint8_t state, double toOn, double toOff) {
    SCOPED_TRACE(now);
    bench_.Step({{-1, now}});
    EXPECT_EQ(*state_, state);
    EXPECT_NEAR(*toOn_, toOn, 1e-9);
    EXPECT_NEAR(*toOff_, toOff, 1e-9);
  }
  BlockBench bench_;
  const uint8_t* state_ = nullptr;
  const double* toOn_ = nullptr;
  const double* toOff_ = nullptr;
};

TEST_F(PulserTest, SwitchTimesAdvanceByWholePeriods) {
  Make(R"({"OnPeriod":2,"OffPeriod":3})");
  Expect(10, 1, 0, 2);
  Expect(11, 1, 0, 1);
  Expect(12.3, 0, 3, 0);  // late turn: the off phase still ends at 15
  Expect(14, 0, 1, 0);
  Expect(15, 1, 0, 2);
  Expect(17, 0, 3, 0);
}

TEST_F(PulserTest, DisableResetAndShortenedPeriods) {
  Make(R"({"OnPeriod":10,"OffPeriod":0})");  // 0 is raised to 0.001
  uint8_t enabled = 1, reset = 0;
  double on = 10;
  ASSERT_TRUE(bench_.Feed("BOOL", "Enabled", &enabled));
  ASSERT_TRUE(bench_.Feed("BOOL", "Reset", &reset));
  ASSERT_TRUE(bench_.Feed("DEC", "OnPeriod", &on));
  Expect(1, 1, 0, 10);
  on = 1;  // shortened: the rest of the on phase is cut to the new period
  Expect(2, 1, 0, 1);
  Expect(3, 0, 0.001, 0);
  Expect(3.0005, 0, 0.0005, 0);
  Expect(3.01, 1, 0, 1);
  enabled = 0;
  Expect(3.5, 0, 0, 0);
  enabled = 1;
  Expect(3.75, 1, 0, 1);  // a fresh on phase
  Expect(4.75, 0, 0.001, 0);
  reset = 1;
  Expect(4.7505, 1, 0, 1);  // a reset edge starts a fresh on phase at once
  Expect(5, 1, 0, 0.7505);
  Expect(6, 0, 0.001, 0);
  on = NAN;  // not a number counts as the shortest period; the clock keeps running
  Expect(7, 1, 0, 0.001);
  on = 2;
  Expect(8, 0, 0.001, 0);
  Expect(9, 1, 0, 2);
}

// ---- PWM ----

struct PWMCase {
  const char* constants;
  double duty;
  std::vector<std::pair<double, uint8_t>> turns;  // (now, Output)
};

TEST(TimerBlocks, PWMHoldsOnAndOffForTheirShareWithTheMinimumWidth) {
  const PWMCase cases[] = {
      {"{}", 25, {{1, 1}, {60, 1}, {61, 0}, {240, 0}, {241, 1}, {300, 1}, {301, 0}}},
      {"{}", 0.1, {{1, 1}, {2, 0}, {240, 0}, {241, 1}}},
      {"{}", 99.9, {{1, 1}, {239, 1}, {240, 0}, {241, 1}}},
      {"{}", 100, {{1, 1}, {1000, 1}}},
      {"{}", 0, {{1, 0}, {1000, 0}}},
      {R"({"Interval":10,"MinWidth":3})", 50, {{1, 1}, {6, 0}, {11, 1}}},
      {R"({"StartMode":true})", 25, {{1, 0}, {180, 0}, {181, 1}, {241, 0}}},
  };
  for (const PWMCase& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(606, c.constants).c_str()), 0);
    double duty = c.duty;
    bench.Step({{-1, 0.5}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 0);  // Duty unlinked: nothing happens
    ASSERT_TRUE(bench.Feed("DEC", "Duty", &duty));
    for (const auto& [now, output] : c.turns) {
      SCOPED_TRACE(std::string(c.constants) + " duty " + std::to_string(c.duty) + " at " + std::to_string(now));
      bench.Step({{-1, now}});
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), output);
    }
  }
}

TEST(TimerBlocks, PWMTimeToNextCountsDownAndFollowsTheIntervalInput) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(606).c_str()), 0);
  double duty = 25, interval = 100;
  ASSERT_TRUE(bench.Feed("DEC", "Duty", &duty));
  ASSERT_TRUE(bench.Feed("DEC", "Interval", &interval));
  const double* next = bench.Out<double>("DEC", "TimeToNext");
  bench.Step({{-1, 1}});
  EXPECT_EQ(*next, 0);
  bench.Step({{-1, 11}});
  EXPECT_NEAR(*next, 15, 1e-9);
  bench.Step({{-1, 26}, {-1, 27}});
  EXPECT_NEAR(*next, 74, 1e-9);
  duty = 100;
  bench.Step({{-1, 28}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 1);
  EXPECT_EQ(*next, 0);
}

// ---- MinOnMinOff: the wall clock and storage ----

class MinOnMinOffTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kT = 1767225600000ull;
  void SetUp() override { FakeClock::Install(1000000, kT); }
  void TearDown() override { FakeClock::Uninstall(); }
  // Turns at wall offsets in seconds from kT.
  void At(BlockBench& bench, double seconds) {
    FakeClock::SetWall(kT + (uint64_t)(seconds * 1000));
    now_ += 0.5;
    bench.Step({{-1, now_}});
  }
  double now_ = 1;
};

TEST_F(MinOnMinOffTest, EveryChangeIsHeldForItsMinimumTime) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(614, R"({"MinOn":60,"MinOff":30})").c_str()), 0);
  uint8_t in = 0;
  const uint8_t* out = bench.Out<uint8_t>("BOOL", "Output");
  const uint8_t* blocked = bench.Out<uint8_t>("BOOL", "Blocked");
  At(bench, 0);  // Input unlinked
  EXPECT_EQ(*out, 0);
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
  in = 1;
  At(bench, 0);  // the first linked turn only marks itself
  EXPECT_EQ(*out, 0);
  At(bench, 1);
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(*blocked, 1);
  EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), 60, 1e-6);
  in = 0;
  At(bench, 11);
  EXPECT_EQ(*out, 1);
  EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), 50, 1e-6);
  At(bench, 61);  // the hold ends; the input counts again on the next turn
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(*blocked, 0);
  At(bench, 62);
  EXPECT_EQ(*out, 0);
  EXPECT_EQ(*blocked, 1);
  in = 1;
  At(bench, 91);
  EXPECT_EQ(*out, 0);
  At(bench, 92);  // hold over
  At(bench, 93);
  EXPECT_EQ(*out, 1);
}

TEST_F(MinOnMinOffTest, AHoldSurvivesARestartAndFollowsWallClockSteps) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(614, R"({"MinOn":60})").c_str()), 0);
    uint8_t in = 1;
    ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
    At(bench, 0);
    At(bench, 1);  // hold until 61, written at once
    At(bench, 2);
    EXPECT_NE(bench.StorageFile().find("\"currentOutput\": true"), std::string::npos) << bench.StorageFile();
  }
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(614, R"({"MinOn":60})").c_str()), 0);
  const uint8_t* out = bench.Out<uint8_t>("BOOL", "Output");
  EXPECT_EQ(*out, 1);
  uint8_t in = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
  At(bench, 10);
  At(bench, 20);
  EXPECT_EQ(*out, 1);  // still within the stored hold
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Blocked"), 1);
  At(bench, 5);  // the clock set back extends the hold by the step
  EXPECT_NEAR(*bench.Out<double>("DEC", "Time"), 56, 1e-6);
  At(bench, 61);
  At(bench, 62);
  EXPECT_EQ(*out, 0);
}

TEST_F(MinOnMinOffTest, NoStorageStartsFalseWithoutAHold) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(614).c_str()), 0);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 0);
  uint8_t in = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
  At(bench, 0);
  At(bench, 1);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Blocked"), 0);
  EXPECT_EQ(bench.StorageFile(), "");
}

}  // namespace
