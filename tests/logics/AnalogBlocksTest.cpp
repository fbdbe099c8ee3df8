#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "logics/LogicsBlock.h"
#include "tests/support/LogicsFixture.h"

namespace {

#define U1 "71111111-2222-4333-8444-555555555555"
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An element of the type with the given "constant" members (a JSON object body).
std::string Element(int type, const std::string& constants = "") {
  return "{\"id\":1,\"type\":" + std::to_string(type) + ",\"uuid\":\"" U1 "\",\"constant\":{" + constants + "}}";
}

TEST(AnalogBlocks, MathComputesByTypeAndFlagsNaN) {
  struct Case {
    uint32_t type;
    double a, b;
    double output;  // NaN: Error expected
    bool error;
  };
  const Case cases[] = {
      {0, 2, 3, 5, false},       {1, 2, 3, -1, false},       {2, 2, 3, 6, false},
      {3, 7, 2, 3.5, false},     {3, 7, 0, 0, false},         {3, 0, 5, 0, false},
      {4, 7.5, 2, 1.5, false},   {4, -7.5, 2, -1.5, false},   {4, 7, 0, 0, false},
      {5, -4, 0, 4, false},      {6, -1.5, 0, -2, false},     {7, 1.2, 0, 2, false},
      {8, 0, 0, 0, false},       {9, 0, 0, 1, false},         {8, kNaN, 0, kNaN, true},
      {0, kNaN, 1, kNaN, true},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(701, "\"Type\":" + std::to_string(c.type)).c_str()), 0);
    double a = c.a, b = c.b;
    ASSERT_TRUE(bench.Feed("DEC", "Input1", &a));
    ASSERT_TRUE(bench.Feed("DEC", "Input2", &b));
    bench.Step({{-1, 1}});
    double* out = bench.Out<double>("DEC", "Output");
    uint8_t* error = bench.Out<uint8_t>("BOOL", "Error");
    ASSERT_TRUE(out && error);
    if (std::isnan(c.output)) EXPECT_TRUE(std::isnan(*out)) << c.type;
    else EXPECT_DOUBLE_EQ(*out, c.output) << c.type << " " << c.a << " " << c.b;
    EXPECT_EQ(*error, c.error ? 1 : 0) << c.type;
  }
}

TEST(AnalogBlocks, MathUsesConstantsWhileUnconnectedAndAnUnknownTypeKeepsOutput) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(701, R"("Type":2,"Input1":4,"Input2":"2.5")").c_str()), 0);
  bench.Step({{-1, 1}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), 10);

  BlockBench other;
  ASSERT_EQ(other.Make(Element(701, R"("Type":12)").c_str()), 0);
  double* out = other.Out<double>("DEC", "Output");
  *out = 42;
  other.Step({{-1, 1}});
  EXPECT_EQ(*out, 42);
  EXPECT_EQ(*other.Out<uint8_t>("BOOL", "Error"), 0);
}

TEST(AnalogBlocks, IfComparesAndNaNIsAlwaysFalse) {
  struct Case {
    double a, b;
    uint8_t expected[5];  // Types 0..4: =, >, <, >=, <=
  };
  const Case cases[] = {
      {1, 1, {1, 0, 0, 1, 1}}, {2, 1, {0, 1, 0, 1, 0}}, {1, 2, {0, 0, 1, 0, 1}},
      {kNaN, 1, {0, 0, 0, 0, 0}}, {1, kNaN, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (uint32_t type = 0; type < 5; type++) {
      BlockBench bench;
      ASSERT_EQ(bench.Make(Element(702, "\"Type\":" + std::to_string(type)).c_str()), 0);
      double a = c.a, b = c.b;
      bench.Feed("DEC", "Input1", &a);
      bench.Feed("DEC", "Input2", &b);
      uint8_t* out = bench.Out<uint8_t>("BOOL", "Output");
      *out = 7;  // Work must overwrite
      bench.Step({{-1, 1}});
      EXPECT_EQ(*out, c.expected[type]) << type << " " << c.a << " " << c.b;
    }
  }
}

TEST(AnalogBlocks, SpanMapsClampsOrPassesThrough) {
  struct Case {
    const char* constants;
    double x;
    double output;
  };
  const Case cases[] = {
      {R"("X2":10,"Y2":100)", 5, 50},
      {R"("X2":10,"Y2":100)", -3, 0},
      {R"("X2":10,"Y2":100,"Y1Clamp":false)", -3, -3},
      {R"("X2":10,"Y2":100)", 12, 100},
      {R"("X2":10,"Y2":100,"Y2Clamp":false)", 12, 12},
      {R"("X1":5,"X2":5,"Y1":7,"Y2":100)", 5, 7},
      {R"("X1":5,"X2":5,"Y1":7,"Y2":100,"Y1Clamp":false)", 5, 5},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(703, c.constants).c_str()), 0);
    double* out = bench.Out<double>("DEC", "Output");
    bench.Step({{-1, 1}});
    EXPECT_EQ(*out, 0) << "unconnected Input changes nothing";
    double x = c.x;
    bench.Feed("DEC", "Input", &x);
    bench.Step({{-1, 2}});
    EXPECT_DOUBLE_EQ(*out, c.output) << c.constants << " x=" << c.x;
  }
  // A connected bound replaces its constant.
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(703, R"("X2":10,"Y2":100)").c_str()), 0);
  double x = 5, x2 = 20;
  bench.Feed("DEC", "Input", &x);
  bench.Feed("DEC", "X2", &x2);
  bench.Step({{-1, 1}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), 25);
}

TEST(AnalogBlocks, MinAndMaxPickTheWeightedOperandAndTheSecondOnATie) {
  struct Case {
    int type;
    const char* constants;
    double a, b;  // NaN: unconnected
    double output;
    uint8_t selected;
  };
  const Case cases[] = {
      {704, "", 3, 5, 3, 0},
      {704, "", 5, 3, 3, 1},
      {705, "", 3, 5, 5, 1},
      {705, "", 5, 3, 5, 0},
      {704, "", 4, 4, 4, 1},
      {705, "", 4, 4, 4, 1},
      {705, R"("Factor1":3)", 2, 5, 6, 0},
      {704, R"("Input2":-1)", 2, kNaN, -1, 1},
      {704, "", kNaN, kNaN, 1, 1},  // the defaults: 1 and 1
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(c.type, c.constants).c_str()), 0);
    double a = c.a, b = c.b;
    if (!std::isnan(a)) bench.Feed("DEC", "Input1", &a);
    if (!std::isnan(b)) bench.Feed("DEC", "Input2", &b);
    bench.Step({{-1, 1}});
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), c.output) << c.type << " " << c.a << " " << c.b;
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Selected"), c.selected) << c.type << " " << c.a << " " << c.b;
  }
}

TEST(AnalogBlocks, PulseCounterCountsRisingEdgesResetsAndKeepsItsCount) {
  std::string storage;
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(706, R"("AutoResetAt":10)").c_str()), 0);
    double* out = bench.Out<double>("DEC", "Output");
    uint8_t in = 0, reset = 0;
    bench.Step({{-1, 1}});
    EXPECT_EQ(*out, 0);
    ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
    ASSERT_TRUE(bench.Feed("BOOL", "Reset", &reset));
    double now = 1;
    auto edge = [&] {
      in = 1;
      bench.Step({{-1, now += 1}, {-1, now += 1}});  // held true: counted once
      in = 0;
      bench.Step({{-1, now += 1}});
    };
    for (int i = 0; i < 9; i++) edge();
    EXPECT_EQ(*out, 9);
    edge();
    EXPECT_EQ(*out, 0) << "the tenth edge resets";
    edge();
    edge();
    EXPECT_EQ(*out, 2);
    reset = 1;
    in = 1;  // an edge while Reset is held is not seen
    bench.Step({{-1, now += 1}});
    EXPECT_EQ(*out, 0);
    reset = 0;
    bench.Step({{-1, now += 1}});
    EXPECT_EQ(*out, 1) << "the remembered input stayed false while Reset was held";
    bench.Step({{0, now += 100}});  // the storage write is due
    storage = bench.StorageFile();
  }
  EXPECT_NE(storage.find("\"output\""), std::string::npos);
  BlockBench again;
  ASSERT_EQ(again.Make(Element(706, R"("AutoResetAt":10)").c_str()), 0);
  EXPECT_EQ(*again.Out<double>("DEC", "Output"), 1);
}

TEST(AnalogBlocks, PulseCounterHoldingResetAtZeroWritesNothing) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(706).c_str()), 0);
  uint8_t in = 0, reset = 1;
  bench.Feed("BOOL", "Input", &in);
  bench.Feed("BOOL", "Reset", &reset);
  bench.Step({{0, 1}, {1, 100}, {2, 200}});
  EXPECT_FALSE(bench.block()->storageDirty);
  EXPECT_EQ(bench.StorageFile(), "");
}

TEST(AnalogBlocks, DewpointFollowsTheMagnusFormula) {
  struct Case {
    double t, rh, output;
  };
  const Case cases[] = {{20, 50, 9.2611}, {20, 0, 0}, {20, -5, 0}, {20, 100, 20}};
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(707).c_str()), 0);
    double t = c.t, rh = c.rh;
    bench.Feed("DEC", "Temperature", &t);
    bench.Step({{-1, 1}});
    double* out = bench.Out<double>("DEC", "Output");
    EXPECT_EQ(*out, 0) << "nothing while Humidity is unconnected";
    bench.Feed("DEC", "Humidity", &rh);
    bench.Step({{-1, 2}});
    EXPECT_NEAR(*out, c.output, 1e-3) << c.t << " " << c.rh;
  }
}

TEST(AnalogBlocks, ConstantReadsItsTextOnceAndHasNoInputsOrWork) {
  struct Case {
    const char* value;  // the JSON value of "Value", or none
    uint8_t boolean;
    double decimal;
    const char* string;
  };
  const Case cases[] = {
      {"\"TRUE\"", 1, 0, "TRUE"}, {"\"True\"", 1, 0, "True"}, {"\"true\"", 1, 0, "true"},
      {"\"yes\"", 0, 0, "yes"},   {"\"1\"", 0, 1, "1"},       {"\"3.5 kW\"", 0, 3.5, "3.5 kW"},
      {"7", 0, 0, ""},            {nullptr, 0, 0, ""},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(708, c.value ? std::string("\"Value\":") + c.value : "").c_str()), 0);
    EXPECT_EQ(bench.block()->Work, nullptr);
    void* slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "DEC", "Value", &slot), 0);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Boolean"), c.boolean) << c.value;
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Decimal"), c.decimal) << c.value;
    EXPECT_STREQ(bench.Out<wString>("STRING", "String")->str, c.string);
  }
}

TEST(AnalogBlocks, DamperRampsAtItsRateAndNeverPassesTheInput) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(709, R"("Span":100,"Time":50)").c_str()), 0);
  double x = 10;
  bench.Feed("DEC", "Input", &x);
  double* out = bench.Out<double>("DEC", "Output");
  bench.Step({{-1, 100}});
  EXPECT_EQ(*out, 0) << "the first Work records the time";
  bench.Step({{-1, 101}});
  EXPECT_DOUBLE_EQ(*out, 2);
  bench.Step({{-1, 103}});
  EXPECT_DOUBLE_EQ(*out, 6);
  bench.Step({{-1, 110}});
  EXPECT_DOUBLE_EQ(*out, 10);
  x = 4;
  bench.Step({{-1, 111}});
  EXPECT_DOUBLE_EQ(*out, 8);
  bench.Step({{-1, 120}});
  EXPECT_DOUBLE_EQ(*out, 4);
}

TEST(AnalogBlocks, DamperSetPauseZeroRateAndNaN) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(709, R"("Span":1,"Time":1)").c_str()), 0);
  double x = 50, span = 1, time = 1;
  uint8_t set = 0, pause = 0;
  bench.Feed("DEC", "Input", &x);
  bench.Feed("BOOL", "Set", &set);
  bench.Feed("BOOL", "Pause", &pause);
  bench.Feed("DEC", "Span", &span);
  bench.Feed("DEC", "Time", &time);
  double* out = bench.Out<double>("DEC", "Output");
  bench.Step({{-1, 10}});
  set = 1;
  bench.Step({{-1, 11}});
  EXPECT_EQ(*out, 50) << "Set copies the input";
  set = 0;
  x = 0;
  pause = 1;
  bench.Step({{-1, 100}});
  EXPECT_EQ(*out, 50) << "Pause holds and restarts the step time";
  pause = 0;
  bench.Step({{-1, 101}});
  EXPECT_DOUBLE_EQ(*out, 49);
  span = 10;  // a changed Span input changes the rate
  bench.Step({{-1, 102}});
  EXPECT_DOUBLE_EQ(*out, 39);
  time = 0;  // a zero Time passes the input through
  bench.Step({{-1, 103}});
  EXPECT_EQ(*out, 0);
  time = 1;
  x = kNaN;
  set = 1;
  bench.Step({{-1, 104}});
  EXPECT_TRUE(std::isnan(*out));
  set = 0;
  x = 5;
  bench.Step({{-1, 105}});
  EXPECT_EQ(*out, 0) << "a NaN output becomes 0";
}

TEST(AnalogBlocks, AnalogScalerInterpolatesTheSortedCurve) {
  struct Case {
    double x, output;
    uint8_t low, high;
  };
  const Case cases[] = {{5, 50, 0, 0}, {-1, 0, 1, 0}, {0, 0, 0, 0}, {10, 100, 0, 0}, {11, 100, 0, 1}, {2.5, 25, 0, 0}};
  for (const char* curve : {"10>100;0>0", "0>0;10>100", ";0>0;;10>100;"}) {
    for (const Case& c : cases) {
      BlockBench bench;
      ASSERT_EQ(bench.Make(Element(710, std::string("\"Curve\":\"") + curve + "\"").c_str()), 0);
      double x = c.x;
      bench.Feed("DEC", "Input", &x);
      bench.Step({{-1, 1}});
      EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), c.output) << curve << " " << c.x;
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "SaturatedLow"), c.low) << curve << " " << c.x;
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "SaturatedHigh"), c.high) << curve << " " << c.x;
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), 0);
    }
  }
  // An inner point's own x gives its y.
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(710, R"("Curve":"0>0;10>100;20>0")").c_str()), 0);
  double x = 10;
  bench.Feed("DEC", "Input", &x);
  bench.Step({{-1, 1}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), 100);
  x = 15;
  bench.Step({{-1, 2}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), 50);
}

TEST(AnalogBlocks, AnalogScalerReportsABadCurveOrInputThroughError) {
  struct Case {
    const char* constants;
    double x;
  };
  const Case cases[] = {
      {R"("Curve":"0>0;0>5")", 1},   {R"("Curve":"")", 1}, {"", 1}, {R"("Curve":"0>0;junk;10>100")", 5},
      {R"("Curve":"0>0;10")", 5},    {R"("Curve":";;")", 5}, {R"("Curve":"0>0;10>100")", kNaN},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(710, c.constants).c_str()), 0);
    double x = c.x;
    double* out = bench.Out<double>("DEC", "Output");
    *out = 3;
    bench.Feed("DEC", "Input", &x);
    bench.Step({{-1, 1}, {-1, 2}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), 1) << c.constants;
    EXPECT_EQ(*out, 3) << c.constants;
  }
}

TEST(AnalogBlocks, AverageWeighsItsInputsByPercent) {
  struct Case {
    const char* constants;
    double a, b, percent;  // NaN percent: unconnected
    double output;
  };
  const Case cases[] = {
      {"", 2, 4, kNaN, 3},
      {R"("Percent":25)", 2, 6, kNaN, 5},
      {"", 2, 6, 100, 2},
      {"", 2, 6, 0, 6},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(711, c.constants).c_str()), 0);
    double a = c.a, b = c.b, p = c.percent;
    bench.Feed("DEC", "Input1", &a);
    bench.Feed("DEC", "Input2", &b);
    if (!std::isnan(p)) bench.Feed("DEC", "Percent", &p);
    bench.Step({{-1, 1}});
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Output"), c.output) << c.constants << " " << c.percent;
  }
}

TEST(AnalogBlocks, InstantaneousCounterIntegratesPerTimeframeAndKeepsItsTotal) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(712).c_str()), 0);
    double value = 1000;
    uint8_t enable = 1, reset = 0;
    double* out = bench.Out<double>("DEC", "Output");
    bench.Step({{0, 10}});
    EXPECT_EQ(*out, 0) << "nothing while Value is unconnected";
    bench.Feed("DEC", "Value", &value);
    bench.Feed("BOOL", "Enable", &enable);
    bench.Feed("BOOL", "Reset", &reset);
    bench.Step({{-1, 100}});
    EXPECT_EQ(*out, 0) << "the first Work records the time";
    bench.Step({{-1, 1900}, {0, 3700}});
    EXPECT_DOUBLE_EQ(*out, 1000);
    enable = 0;
    bench.Step({{-1, 7300}});
    EXPECT_DOUBLE_EQ(*out, 1000);
    enable = 1;
    reset = 1;
    bench.Step({{-1, 7400}});
    EXPECT_EQ(*out, 0);
    reset = 0;
    bench.Step({{1, 9200}, {2, 9300}});  // 500 + a stored total
  }
  BlockBench again;
  ASSERT_EQ(again.Make(Element(712).c_str()), 0);
  EXPECT_NEAR(*again.Out<double>("DEC", "Output"), 500 + 1000.0 / 36, 1e-9);
}

TEST(AnalogBlocks, InstantaneousCounterWithZeroTimeframeStaysFinite) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(712, R"("Timeframe":0)").c_str()), 0);
  double value = 5;
  bench.Feed("DEC", "Value", &value);
  bench.Step({{-1, 1}, {0, 2}, {1, 3}});
  EXPECT_EQ(*bench.Out<double>("DEC", "Output"), 0);
}

TEST(AnalogBlocks, SineWaveAdvancesItsPhaseAndRestartsOnSync) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(713, R"("Frequency":0.25)").c_str()), 0);
  double* out = bench.Out<double>("DEC", "Output");
  double* phase = bench.Out<double>("DEC", "Phase");
  bench.Step({{-1, 100.5}});
  EXPECT_EQ(*out, 0) << "the first Work records floor(now)";
  bench.Step({{-1, 101}});
  EXPECT_DOUBLE_EQ(*phase, 90);
  EXPECT_DOUBLE_EQ(*out, 2);
  bench.Step({{-1, 102}});
  EXPECT_DOUBLE_EQ(*phase, 180);
  EXPECT_NEAR(*out, 1, 1e-12);
  bench.Step({{-1, 103}});
  EXPECT_NEAR(*out, 0, 1e-12);
  bench.Step({{-1, 104}});
  EXPECT_NEAR(*phase, 0, 1e-9);

  uint8_t sync = 0, pause = 0, enable = 1;
  bench.Feed("BOOL", "Sync", &sync);
  bench.Feed("BOOL", "Pause", &pause);
  bench.Feed("BOOL", "Enable", &enable);
  bench.Step({{-1, 105}});
  EXPECT_DOUBLE_EQ(*phase, 90);
  sync = 1;
  bench.Step({{-1, 106.5}});
  EXPECT_DOUBLE_EQ(*phase, 0) << "a rising Sync restarts at phase 0";
  bench.Step({{-1, 107.5}});
  EXPECT_DOUBLE_EQ(*phase, 90) << "a held Sync does not restart again";
  pause = 1;
  bench.Step({{-1, 200}});
  EXPECT_DOUBLE_EQ(*phase, 90);
  pause = 0;
  bench.Step({{-1, 201}});
  EXPECT_DOUBLE_EQ(*phase, 180);
  enable = 0;
  bench.Step({{-1, 202}});
  EXPECT_EQ(*phase, 0);
  EXPECT_EQ(*out, 0);
}

TEST(AnalogBlocks, AnalogFilterWaitsBypassesSmoothsAndKeepsItsOutput) {
  const char* settings = nullptr;
  {
    BlockBench bench(settings);
    ASSERT_EQ(bench.Make(Element(714).c_str()), 0);
    double x = 11;
    double* out = bench.Out<double>("DEC", "Output");
    bench.Feed("DEC", "Input", &x);
    bench.Step({{-1, 100}, {-1, 105}});
    EXPECT_EQ(*out, 0) << "start-up time";
    bench.Step({{-1, 110}});
    EXPECT_NEAR(*out, 1, 1e-12) << "a change above the threshold moves 1/11 of it";
    x = 1 + 5;  // a change below the threshold moves about 1/21
    bench.Step({{-1, 110}});
    EXPECT_NEAR(*out, 1 + 5.0 / 21, 1e-12);
    EXPECT_NEAR(*bench.Out<double>("DEC", "Strength"), 20, 1e-12);
    uint8_t bypass = 1;
    bench.Feed("BOOL", "Bypass", &bypass);
    x = 33;
    bench.Step({{0, 111}});
    EXPECT_EQ(*out, 33);
    bench.Step({{1, 200}});
  }
  BlockBench again;
  ASSERT_EQ(again.Make(Element(714).c_str()), 0);
  double x = 0;
  double* out = again.Out<double>("DEC", "Output");
  EXPECT_EQ(*out, 33) << "restored";
  again.Feed("DEC", "Input", &x);
  again.Step({{-1, 1}, {-1, 10.5}});
  EXPECT_EQ(*out, 33) << "held during the start-up time";
}

TEST(AnalogBlocks, PortsMatchExactNamesAndTypes) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(701).c_str()), 0);
  void* a = nullptr;
  EXPECT_EQ(LogicsBlock_GetOutput(bench.block(), "BOOL", "Output", &a), 0);
  EXPECT_EQ(LogicsBlock_GetOutput(bench.block(), "DEC", "output", &a), 0);
  EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "DEC", "Output", &a), 0);
  EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "BOOL", "Input1", &a), 0);
  EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "DEC", "Input1", &a), 1);
}

}  // namespace
