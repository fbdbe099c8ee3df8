/*
 * Runs alarm and climate blocks one at a time: Element builds the JSON for a block type and its
 * constants, BlockBench makes the block, Feed links test variables to inputs and Out hands back
 * pointers to outputs. The second number of each Step pair is the block's time in seconds, so
 * windows, delays and sample periods pass without waiting. Linked variables and output pointers
 * stay connected between turns, so a test changes a variable, steps and reads again. Blocks carry
 * state from turn to turn, which makes the order of the steps and table rows part of each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/LogicsFixture.h"

namespace {

#define U1 "81111111-2222-4333-8444-555555555555"
// Serves both as a bad measurement and as the "not linked" mark in a table. NaN compares unequal
// even to itself, so it has to be tested with std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The constants are bare JSON members without braces; an empty string leaves the block on its
// defaults.
std::string Element(int type, const std::string& constants = "") {
  return "{\"id\":1,\"type\":" + std::to_string(type) + ",\"uuid\":\"" U1 "\",\"constant\":{" + constants + "}}";
}

TEST(AlarmBlocks, BinaryAlarmLatchesOnCountedEdgesWithinAWindowUntilReset) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(305, "\"LatchTime\":10,\"LatchCount\":3").c_str()), 0);
  uint8_t input = 1, reset = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &input));
  ASSERT_TRUE(bench.Feed("BOOL", "Reset", &reset));
  uint8_t* status = bench.Out<uint8_t>("BOOL", "Status");
  uint8_t* latch = bench.Out<uint8_t>("BOOL", "Latch");
  double* counter = bench.Out<double>("DEC", "LatchCounter");
  double* timer = bench.Out<double>("DEC", "LatchTimer");
  ASSERT_TRUE(status && latch && counter && timer);

  // The turn that opens a window does not look at the input: Status stays false.
  bench.Step({{-1, 100}});
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(*timer, 10);
  bench.Step({{-1, 100.5}});  // first rising edge
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(*counter, 1);
  EXPECT_EQ(*timer, 9);  // floor(9.5)
  struct Turn {
    uint8_t in;
    double now;
  } turns[] = {{0, 101}, {1, 102}, {0, 103}, {1, 104}};
  // The input drops between the highs, so 102 and 104 are new rising edges. With the one at 100.5
  // that makes 3, the LatchCount, all inside the window from 100 to 110.
  for (const Turn& t : turns) {
    input = t.in;
    bench.Step({{-1, t.now}});
  }
  EXPECT_EQ(*latch, 1);
  EXPECT_EQ(*counter, 3);
  input = 0;
  // Once latched, the block no longer follows the window: at 105 the counter reaches 4 with the
  // input low, and the timer reads the full 10 instead of the 5 seconds left.
  bench.Step({{-1, 105}});
  EXPECT_EQ(*status, 1);  // latched regardless of the input
  EXPECT_EQ(*counter, 4);
  EXPECT_EQ(*timer, 10);

  reset = 1;
  bench.Step({{-1, 106}});
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(*latch, 0);
  EXPECT_EQ(*counter, 0);
  EXPECT_EQ(*timer, 0);
}

TEST(AlarmBlocks, BinaryAlarmEdgesInSeparateWindowsDoNotLatch) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(305, "\"LatchTime\":10,\"LatchCount\":2").c_str()), 0);
  uint8_t input = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &input));
  uint8_t* latch = bench.Out<uint8_t>("BOOL", "Latch");
  bench.Step({{-1, 100}});
  input = 1;
  bench.Step({{-1, 101}});
  input = 0;
  bench.Step({{-1, 102}});
  // Exactly LatchTime after 100 already counts as a new window. The input is low here, so the high
  // at 111 is a fresh edge and the counter reads 1, not 2.
  bench.Step({{-1, 110}});  // a new window: the count restarts
  input = 1;
  bench.Step({{-1, 111}});
  EXPECT_EQ(*bench.Out<double>("DEC", "LatchCounter"), 1);
  EXPECT_EQ(*latch, 0);
}

TEST(AlarmBlocks, BinaryAlarmWithoutWindowOrCountAndWithLinkedLimits) {
  struct Case {
    const char* constants;
    double linkedCount;  // NaN: LatchCount unlinked
    int edgesToLatch;
  } cases[] = {
      {"", kNaN, 1},                         // LatchCount 0: the first edge latches
      {"\"LatchCount\":3", kNaN, 3},         // LatchTime 0: the count never restarts
      {"\"LatchCount\":3", 2, 2},            // a linked LatchCount counts for the turn
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(305, c.constants).c_str()), 0);
    uint8_t input = 0;
    double count = c.linkedCount;
    ASSERT_TRUE(bench.Feed("BOOL", "Input", &input));
    // An unlinked row must not call Feed at all, or the NaN would stand in for the constant.
    if (!std::isnan(count)) {
      ASSERT_TRUE(bench.Feed("DEC", "LatchCount", &count));
    }
    uint8_t* latch = bench.Out<uint8_t>("BOOL", "Latch");
    double now = 1;
    for (int edge = 1; edge <= c.edgesToLatch; edge++) {
      // Checked before every edge, so latching too early fails as well as latching too late.
      EXPECT_EQ(*latch, 0) << c.constants << " edge " << edge;
      input = 0;
      bench.Step({{-1, now++}});
      input = 1;
      // Edges lie 1001 seconds apart (1002, 2003, 3004), so the second row shows that a count
      // without a window survives long gaps.
      bench.Step({{-1, now += 1000}});
    }
    EXPECT_EQ(*latch, 1) << c.constants;
    EXPECT_EQ(*bench.Out<double>("DEC", "LatchTimer"), 0);
  }
}

TEST(AlarmBlocks, AlarmShowsOnlyAZeroDelay) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(502, "\"Title\":\"Door\",\"Description\":\"open\",\"Delay\":5").c_str()), 0);
  uint8_t state = 1;
  double delay = 7;
  ASSERT_TRUE(bench.Feed("BOOL", "State", &state));
  ASSERT_TRUE(bench.Feed("DEC", "Delay", &delay));
  double* delayOut = bench.Out<double>("DEC", "Delay");
  ASSERT_NE(delayOut, nullptr);
  *delayOut = 3;
  // The output was preset to 3, so the 0 below must have been written by this turn, in spite of
  // the constant 5 and the linked 7.
  bench.Step({{1, 1}});
  EXPECT_EQ(*delayOut, 0);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "Counter"), 0);
  for (const char* name : {"Signed", "Blocked"}) EXPECT_NE(bench.Out<uint8_t>("BOOL", name), nullptr);
}

// Type 0 with Reference 20, ReferenceShift 2, Differential 1, DelayTime 5: limit 22.
TEST(AlarmBlocks, AnalogAlarmHighLimitWithDelayAndDifferential) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1303, "\"Reference\":20,\"ReferenceShift\":2,\"Differential\":1,\"DelayTime\":5").c_str()), 0);
  double input = 22.5;
  ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
  uint8_t* status = bench.Out<uint8_t>("BOOL", "Status");
  double* timeToAlarm = bench.Out<double>("DEC", "TimeToAlarm");
  // The input reaches 22 at 100, leaving 5 seconds, then 2 at 103; 21.9 at 104 cancels the wait,
  // so 106 starts again from 5 and the alarm comes at 111. It then holds at 21.5 and clears at
  // 21.0, which is the limit less the Differential. The last row shows that 22.0 itself already
  // counts as reaching the limit.
  struct Step {
    double in, now;
    uint8_t status;
    double timeToAlarm;
  } steps[] = {
      {22.5, 100, 0, 5},   {22.5, 103, 0, 2},  {21.9, 104, 0, 0},  // dropping below the limit restarts
      {22.5, 106, 0, 5},   {22.5, 110, 0, 1},  {22.5, 111, 1, 0},  {21.5, 112, 1, 0},
      {21.0, 113, 0, 0},   {22.0, 114, 0, 5},
  };
  for (const Step& s : steps) {
    input = s.in;
    bench.Step({{-1, s.now}});
    EXPECT_EQ(*status, s.status) << s.now;
    EXPECT_DOUBLE_EQ(*timeToAlarm, s.timeToAlarm) << s.now;
  }
}

TEST(AlarmBlocks, AnalogAlarmTypesDisableAndLinkedReference) {
  // With Reference 20, type 0 alarms at 25, type 1 at 15 and type 2 at neither.
  struct Case {
    uint32_t type;
    double in;
    uint8_t expected;
  } cases[] = {{0, 25, 1}, {0, 15, 0}, {1, 15, 1}, {1, 25, 0}, {2, 25, 0}, {2, 15, 0}};
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1303, "\"Type\":" + std::to_string(c.type) + ",\"Reference\":20").c_str()), 0);
    double input = c.in;
    ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
    bench.Step({{-1, 1}, {-1, 2}});  // the alarm comes no earlier than the second turn
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Status"), c.expected) << c.type << " " << c.in;
  }
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1303, "\"Reference\":20").c_str()), 0);
  double input = 25, reference = 30;
  uint8_t disable = 0;
  ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
  ASSERT_TRUE(bench.Feed("DEC", "Reference", &reference));
  ASSERT_TRUE(bench.Feed("BOOL", "Disable", &disable));
  bench.Step({{-1, 1}, {-1, 2}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Status"), 0);  // 25 is below the linked 30
  // Lowering the linked value puts 25 above it. Two turns follow because the alarm again needs a
  // second one, whereas Disable below clears it in a single turn.
  reference = 20;
  bench.Step({{-1, 3}, {-1, 4}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Status"), 1);
  disable = 1;
  bench.Step({{-1, 5}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Status"), 0);
}

TEST(AlarmBlocks, MoldRiskDefaultsNeverAlarmAndAnyBoolNameIsTheAlarm) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1304).c_str()), 0);
  double t = 25, h = 90;
  ASSERT_TRUE(bench.Feed("DEC", "Temperature", &t));
  ASSERT_TRUE(bench.Feed("DEC", "Humidity", &h));
  uint8_t* alarm = bench.Out<uint8_t>("BOOL", "Anything");
  ASSERT_NE(alarm, nullptr);
  // For BOOL the name is ignored and the same pointer comes back; for DEC an unknown name gives
  // null.
  EXPECT_EQ(bench.Out<uint8_t>("BOOL", "Alarm"), alarm);
  EXPECT_EQ(bench.Out<double>("DEC", "Anything"), nullptr);
  // Ten turns, from 1 to 9001 seconds, so the zeros below are not just a matter of too little
  // time.
  for (double now = 1; now < 10000; now += 1000) bench.Step({{-1, now}});
  EXPECT_EQ(*alarm, 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "Risk"), 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "Cumulative"), 0);
}

TEST(AlarmBlocks, MoldRiskBelowZeroThresholdAlarmsFromTheSecondTurnAndResetClears) {
  BlockBench bench;
  // The previous test gets a risk and a total of 0 from the same climate, and 0 is already above
  // -1, so the alarm needs no build-up.
  ASSERT_EQ(bench.Make(Element(1304, "\"TrigThreshold\":-1").c_str()), 0);
  double t = 25, h = 90;
  uint8_t reset = 0;
  ASSERT_TRUE(bench.Feed("DEC", "Temperature", &t));
  ASSERT_TRUE(bench.Feed("DEC", "Humidity", &h));
  ASSERT_TRUE(bench.Feed("BOOL", "Reset", &reset));
  uint8_t* alarm = bench.Out<uint8_t>("BOOL", "Alarm");
  bench.Step({{-1, 1}});
  EXPECT_EQ(*alarm, 0);  // the first turn only sets the time base
  bench.Step({{-1, 2}});
  EXPECT_EQ(*alarm, 1);
  reset = 1;
  bench.Step({{-1, 3}});
  EXPECT_EQ(*alarm, 0);
  reset = 0;
  // The check waits for two turns, as at the start, so the test does not settle what the first
  // turn after a reset shows.
  bench.Step({{-1, 4}, {-1, 5}});
  EXPECT_EQ(*alarm, 1);
}

TEST(ClimateBlocks, ThermostatHeatingAndCoolingKeepStateBetweenThePoints) {
  // The switching points are 18 and 22. Heating starts at 18 and stops at 22, cooling does the
  // reverse, and both points are inclusive. Between them the last state stays: heating is on at
  // 21.9 after 18 but off at 19 after 22. Reordering the rows therefore changes the expected
  // values.
  struct Case {
    bool cooling;
    double t;
    uint8_t active;  // after the previous rows of the same mode
  } cases[] = {
      {false, 20, 0}, {false, 18, 1}, {false, 21.9, 1}, {false, 22, 0}, {false, 19, 0}, {false, kNaN, 0},
      {true, 20, 0},  {true, 22, 1},  {true, 18.1, 1},  {true, 18, 0},  {true, 21, 0},
  };
  for (bool cooling : {false, true}) {
    // One bench serves all rows of a mode, so the state carries over from row to row but not from
    // heating to cooling.
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1001, cooling ? "\"Cooling\":true" : "").c_str()), 0);
    double t = 0;
    ASSERT_TRUE(bench.Feed("DEC", "Temperature", &t));
    uint8_t* active = bench.Out<uint8_t>("BOOL", "Active");
    uint8_t* error = bench.Out<uint8_t>("BOOL", "Error");
    for (const Case& c : cases) {
      if (c.cooling != cooling) continue;
      t = c.t;
      bench.Step({{-1, 1}});
      EXPECT_EQ(*active, c.active) << cooling << " " << c.t;
      EXPECT_EQ(*error, std::isnan(c.t) ? 1 : 0) << c.t;
    }
  }
}

TEST(ClimateBlocks, ThermostatKeepsTheLastLinkedSetPoint) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1001).c_str()), 0);
  double t = 24, setPoint = 27;
  ASSERT_TRUE(bench.Feed("DEC", "Temperature", &t));
  ASSERT_TRUE(bench.Feed("DEC", "SetPoint", &setPoint));
  bench.Step({{-1, 1}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), 1);
  // A null pointer unlinks the input. The type is spelled out because nullptr gives the template
  // nothing to deduce it from.
  ASSERT_TRUE(bench.Feed<double>("DEC", "SetPoint", nullptr));
  t = 25;
  bench.Step({{-1, 2}});
  // Going back to the default points would stop heating at 22, so staying on at 25 shows that 27
  // was kept.
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Active"), 1);  // 25 is still at or below 27 - 2
}

// The bench is linked to the address of the temperature member, so a Regulator has to stay where
// it was built. The constructor uses EXPECT because gtest's ASSERT macros return from the
// function, which a constructor does not allow.
struct Regulator {
  BlockBench bench;
  double temperature = 20;
  double *output = nullptr, *undamped = nullptr, *error = nullptr, *raw = nullptr;
  explicit Regulator(const std::string& constants) {
    EXPECT_EQ(bench.Make(Element(1003, constants).c_str()), 0);
    EXPECT_TRUE(bench.Feed("DEC", "Temperature", &temperature));
    output = bench.Out<double>("DEC", "Output");
    undamped = bench.Out<double>("DEC", "Undamped");
    error = bench.Out<double>("DEC", "Error");
    raw = bench.Out<double>("DEC", "Raw");
  }
};

TEST(ClimateBlocks, PIDRegulatorRampsTheOutputWithTwoDecimals) {
  // Band 10 over 0..100: error 1 gives P 10, the integral adds 1 per sample second and the
  // derivative 1 on the first computation. Damping 25: 4 units per second.
  Regulator r("\"SetPoint\":21,\"Proportional\":10,\"Integral\":0,\"Damping\":25");
  r.temperature = 20;
  r.bench.Step({{-1, 10}});
  // P 10, I 1 and D 1. The first computation counts as one sample second although the clock
  // already reads 10.
  EXPECT_DOUBLE_EQ(*r.undamped, 12);  // the unconditional first computation
  EXPECT_EQ(*r.output, 0);            // no damping step yet
  // Temperature less set point, 20 - 21, the opposite sign to the error the controller works with.
  EXPECT_DOUBLE_EQ(*r.error, -1);
  r.bench.Step({{-1, 10.3333}});
  EXPECT_DOUBLE_EQ(*r.output, 1.33);  // 4 per second for 0.3333 s = 1.3332, truncated
  // Nearly 10 seconds at 4 units each allow more than 38 units, well over the distance left, so
  // the output lands on the target.
  r.bench.Step({{-1, 20}});
  EXPECT_DOUBLE_EQ(*r.output, *r.undamped);  // caught up, never past it
  EXPECT_EQ(*r.output, std::trunc(*r.output * 100) / 100);
}

TEST(ClimateBlocks, PIDRegulatorHoldsInsideTheDeadZone) {
  Regulator r("\"SetPoint\":21,\"Proportional\":10,\"Integral\":0,\"DeadZone\":0.5,\"Damping\":0");
  r.temperature = 20;
  r.bench.Step({{-1, 1}});
  const double first = *r.undamped;
  // 21 - 20.6 is 0.4, less than the DeadZone of 0.5, so the three turns below leave the result
  // alone.
  r.temperature = 20.6;  // within the dead zone
  r.bench.Step({{-1, 2}, {-1, 3}, {-1, 4}});
  EXPECT_EQ(*r.undamped, first);
  EXPECT_EQ(*r.output, first);  // no damping: Output follows Undamped
  // The error is now 2. I 3 is the first 1 plus 2 for this turn, so the held turns added nothing
  // to the integral, and D 1 is the step from error 1 to 2, not from 0.4.
  r.temperature = 19;
  r.bench.Step({{-1, 5}});
  EXPECT_DOUBLE_EQ(*r.undamped, 24);  // P 20 + I 3 + D 1
}

TEST(ClimateBlocks, PIDRegulatorPilotHoldsThePositionAndResumesWithoutAJump) {
  Regulator r("\"SetPoint\":21,\"Proportional\":10,\"Integral\":0,\"Damping\":0");
  double position = 40;
  uint8_t pilot = 0;
  ASSERT_TRUE(r.bench.Feed("DEC", "Position", &position));
  ASSERT_TRUE(r.bench.Feed("BOOL", "Pilot", &pilot));
  r.bench.Step({{-1, 1}});
  pilot = 1;
  for (double now = 2; now < 6; now++) {
    r.bench.Step({{-1, now}});
    EXPECT_DOUBLE_EQ(*r.output, 40) << now;
  }
  pilot = 0;
  // Only half a sample second has passed since 5, so nothing is recomputed and the hand position
  // remains.
  r.bench.Step({{-1, 5.5}});  // the last hand turn restarted the sample period at 5
  EXPECT_DOUBLE_EQ(*r.output, 40);
  r.bench.Step({{-1, 6}});
  // 41 is P 10 plus an integral of 31, so the hand turns must have left 30 there. Otherwise the
  // output would fall back from 40 on release.
  EXPECT_NEAR(*r.output, 41, 1e-9);  // one second's integral on top of 40
}

TEST(ClimateBlocks, PIDRegulatorLinkedLimitsAndUnlinkedTemperature) {
  Regulator r("\"SetPoint\":50,\"Proportional\":10,\"Damping\":0");
  double high = 30;
  ASSERT_TRUE(r.bench.Feed("DEC", "HighLimit", &high));
  r.temperature = 0;
  r.bench.Step({{-1, 1}});
  // An error of 50 with P 10 per degree is far beyond the range, so the linked limit decides, and
  // it caps Raw as well as Output.
  EXPECT_EQ(*r.output, 30);
  EXPECT_EQ(*r.raw, 30);
  // Unlike the thermostat's set point, an unlinked temperature is not remembered: output and error
  // drop to 0.
  ASSERT_TRUE(r.bench.Feed<double>("DEC", "Temperature", nullptr));
  r.bench.Step({{-1, 2}});
  EXPECT_EQ(*r.output, 0);
  EXPECT_EQ(*r.error, 0);
}

// A NaN measurement or hand position must not poison the controller's integral: once the
// value is a number again the regulator works as before.
TEST(ClimateBlocks, PIDRegulatorRecoversFromNaNMeasurementAndPosition) {
  Regulator r("\"SetPoint\":21,\"Proportional\":10,\"Integral\":0,\"Damping\":0");
  double position = kNaN;
  uint8_t pilot = 0;
  ASSERT_TRUE(r.bench.Feed("DEC", "Position", &position));
  ASSERT_TRUE(r.bench.Feed("BOOL", "Pilot", &pilot));
  r.temperature = kNaN;
  r.bench.Step({{-1, 1}, {-1, 2}});
  EXPECT_EQ(*r.output, 0);
  EXPECT_EQ(*r.undamped, 0);
  r.temperature = 20;
  r.bench.Step({{-1, 3}});
  // The same 12 as a new regulator's first computation, so the two NaN turns left nothing behind.
  EXPECT_DOUBLE_EQ(*r.output, 12);
  // Position is still NaN, so this turn hands the controller a hand position that is not a number.
  pilot = 1;
  r.bench.Step({{-1, 4}});
  pilot = 0;
  r.bench.Step({{-1, 5}, {-1, 6}});
  EXPECT_FALSE(std::isnan(r.bench.Out<double>("DEC", "Output")[0]));
  // Above 12 means the integral went on growing after the hand turn. NaN would fail here too, as
  // it compares false; the check above names the cause.
  EXPECT_GT(*r.output, 12);
}

}  // namespace
