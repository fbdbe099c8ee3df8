#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/logics/BlockElement.h"
#include "tests/support/LogicsFixture.h"

namespace {

// ---- MultiStage ----

class MultiStageTest : public ::testing::Test {
 protected:
  void Make(const std::string& constants = "{}") { ASSERT_EQ(bench_.Make(BlockElement(610, constants).c_str()), 0); }
  // Stage1..Stage8 as "0"/"1".
  std::string Stages() {
    std::string s;
    for (int i = 1; i <= 8; i++) s += std::to_string(*bench_.Out<uint8_t>("BOOL", ("Stage" + std::to_string(i)).c_str()));
    return s;
  }
  double Current() { return *bench_.Out<double>("DEC", "CurrentStage"); }
  double ToNext() { return *bench_.Out<double>("DEC", "TimeToNext"); }
  uint8_t Active() { return *bench_.Out<uint8_t>("BOOL", "Active"); }
  void At(double now) { bench_.Step({{-1, now}}); }
  // Turns every half second from `from` to `to` inclusive.
  void Run(double from, double to) {
    for (double t = from; t <= to + 1e-9; t += 0.5) At(t);
  }
  BlockBench bench_;
};

TEST_F(MultiStageTest, DefaultsRotateThroughEightStagesWithADelayBetween) {
  Make();
  At(100);
  EXPECT_EQ(Stages(), "10000000");
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(ToNext(), 11);  // the stage's rest plus the delay
  Run(100.5, 109.5);
  EXPECT_EQ(ToNext(), 1.5);
  At(110);  // the stage has ended: the delay, Current still 1
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(ToNext(), 1);
  At(110.5);
  EXPECT_EQ(ToNext(), 0.5);
  At(111);
  EXPECT_EQ(Stages(), "01000000");
  EXPECT_EQ(Current(), 2);
  for (int k = 2; k <= 8; k++) {
    double start = 100 + 11 * k;
    Run(start - 10.5, start + 0.5);
    EXPECT_EQ(Current(), (k % 8) + 1) << k;
    EXPECT_EQ(Stages()[k % 8], '1') << k;
  }
  EXPECT_EQ(Active(), 1);
}

TEST_F(MultiStageTest, ZeroDelayGoesStraightToTheNextStage) {
  Make(R"({"Delay":0,"Stage1Time":2})");
  At(1);
  At(3);
  EXPECT_EQ(Stages(), "01000000");
  EXPECT_EQ(ToNext(), 10);
}

TEST_F(MultiStageTest, StagesWithoutTimeAreSkippedAndAFullRoundWithoutOneLeavesAGap) {
  Make(R"({"Stage1Time":0,"Stage2Time":0,"Stage3Time":5,"Stage4Time":0,"Stage5Time":0,
           "Stage6Time":0,"Stage7Time":0,"Stage8Time":0})");
  At(100);  // the first start finds Stage1Time 0: no stage for 1 s, then the delay
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_EQ(Current(), 0);
  EXPECT_EQ(Active(), 1);
  At(101);
  At(102);
  EXPECT_EQ(Stages(), "00100000");
  EXPECT_EQ(Current(), 3);
  At(107);
  At(108);  // from stage 3 the search reaches stage 3 only at its eighth try: no stage
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_EQ(Current(), 0);
  At(112.5);
  EXPECT_EQ(Stages(), "00000000");
  At(113);
  At(114);
  EXPECT_EQ(Stages(), "00100000");
}

TEST_F(MultiStageTest, AStageTimeBelowZeroOrNotANumberLastsOneSecond) {
  Make(R"({"Delay":0})");
  double time1 = -5, time2 = NAN;
  ASSERT_TRUE(bench_.Feed("DEC", "Stage1Time", &time1));
  ASSERT_TRUE(bench_.Feed("DEC", "Stage2Time", &time2));
  At(100);
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(ToNext(), 1);
  At(101);
  EXPECT_EQ(Current(), 2);
  EXPECT_EQ(ToNext(), 1);
  At(102);  // the rotation goes on
  EXPECT_EQ(Current(), 3);
  EXPECT_EQ(ToNext(), 10);
}

TEST_F(MultiStageTest, ForceStageOverridesWithinOneToEight) {
  Make();
  double force = 2.5;
  ASSERT_TRUE(bench_.Feed("DEC", "ForceStage", &force));
  At(100);
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_EQ(Current(), 2.5);
  EXPECT_EQ(ToNext(), 0);
  force = 8;
  At(101);
  EXPECT_EQ(Stages(), "00000001");
  for (double ignored : {0.0, 9.0, (double)NAN}) {
    force = ignored;
    At(102);
    EXPECT_EQ(Current(), 1) << ignored;
    EXPECT_EQ(Stages(), "10000000") << ignored;
  }
}

TEST_F(MultiStageTest, NextStageEdgeEndsTheStageButNotTheDelay) {
  Make();
  uint8_t next = 0;
  ASSERT_TRUE(bench_.Feed("BOOL", "NextStage", &next));
  At(100);
  next = 1;
  At(103);
  EXPECT_EQ(Stages(), "00000000");  // the delay runs
  next = 0;
  At(103.5);
  next = 1;
  At(103.7);  // an edge during the delay changes nothing
  At(104);
  EXPECT_EQ(Stages(), "01000000");
  At(113.5);
  EXPECT_EQ(Stages(), "01000000");
  At(114);
  EXPECT_EQ(Stages(), "00000000");
}

TEST_F(MultiStageTest, InhibitHoldsTheStageTimeAndDisableRestartsAtStageOne) {
  Make();
  uint8_t inhibit = 0, enabled = 1;
  ASSERT_TRUE(bench_.Feed("BOOL", "Inhibit", &inhibit));
  ASSERT_TRUE(bench_.Feed("BOOL", "Enabled", &enabled));
  At(100);
  At(104);
  inhibit = 1;
  Run(104.5, 120);
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_EQ(Active(), 0);
  EXPECT_EQ(Current(), 0);
  inhibit = 0;
  At(120.5);
  EXPECT_EQ(Stages(), "10000000");  // the same stage, with the time it had left at the last inhibited turn
  EXPECT_EQ(ToNext(), 6);
  Run(121, 125);
  EXPECT_EQ(Stages(), "10000000");
  At(125.5);
  EXPECT_EQ(Stages(), "00000000");
  At(126.5);
  EXPECT_EQ(Current(), 2);
  enabled = 0;
  At(128);
  EXPECT_EQ(Active(), 0);
  EXPECT_EQ(Stages(), "00000000");
  enabled = 7;  // any byte other than 0 enables
  At(129);
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(Stages(), "10000000");
}

TEST_F(MultiStageTest, APauseHoldsTheDelayBetweenStagesAndARotationNotYetStarted) {
  Make(R"({"Delay":2})");
  uint8_t pause = 1;
  ASSERT_TRUE(bench_.Feed("BOOL", "Pause", &pause));
  // Paused from the first turn: stage 1 starts at 100 and is held from 100.5 to 105.
  Run(100, 105);
  pause = 0;
  At(105.5);
  EXPECT_EQ(Current(), 1);
  EXPECT_EQ(Stages(), "10000000");
  EXPECT_NEAR(ToNext(), 11, 1e-9);
  Run(106, 115.5);
  EXPECT_EQ(Stages(), "00000000");  // stage 1 ended at 114.5: the delay until 116.5
  pause = 1;
  Run(116, 130);
  EXPECT_EQ(Current(), 1);  // the delay stands still: no stage runs through while paused
  EXPECT_EQ(Stages(), "00000000");
  EXPECT_NEAR(ToNext(), 0.5, 1e-9);
  pause = 0;
  At(130.5);
  EXPECT_EQ(Stages(), "01000000");
  EXPECT_NEAR(ToNext(), 12, 1e-9);
}

TEST_F(MultiStageTest, NumberedNamesLinkOnlyOneToEight) {
  Make();
  double v = 1;
  EXPECT_FALSE(bench_.Feed("DEC", "Stage0Time", &v));
  EXPECT_FALSE(bench_.Feed("DEC", "Stage9Time", &v));
  EXPECT_FALSE(bench_.Feed("BOOL", "Stage1Time", &v));
  EXPECT_TRUE(bench_.Feed("DEC", "Stage8Time", &v));
  EXPECT_EQ(bench_.Out<uint8_t>("BOOL", "Stage0"), nullptr);
  EXPECT_EQ(bench_.Out<uint8_t>("BOOL", "Stage9"), nullptr);
  EXPECT_EQ(bench_.Out<uint8_t>("DEC", "Stage1"), nullptr);
  EXPECT_NE(bench_.Out<uint8_t>("BOOL", "Stage8"), nullptr);
}

// ---- IncreaseDecrease ----

class IncreaseDecreaseTest : public ::testing::Test {
 protected:
  void Make(const std::string& constants = "{}") {
    ASSERT_EQ(bench_.Make(BlockElement(607, constants).c_str()), 0);
    ASSERT_TRUE(bench_.Feed("DEC", "Input", &input_));
  }
  double Position() { return *bench_.Out<double>("DEC", "Position"); }
  uint8_t Increase() { return *bench_.Out<uint8_t>("BOOL", "Increase"); }
  uint8_t Decrease() { return *bench_.Out<uint8_t>("BOOL", "Decrease"); }
  void At(double now) { bench_.Step({{-1, now}}); }
  // Runs the start-up stroke (turns each second from 1) and the turn after it.
  void StartUp(double stroke) {
    for (double t = 1; t <= stroke + 2; t += 1) At(t);
  }
  BlockBench bench_;
  double input_ = 0;
};

TEST_F(IncreaseDecreaseTest, StartupClosesForOneStrokeThenFollowsTheDemand) {
  Make();
  input_ = 50;
  At(1);
  EXPECT_EQ(Decrease(), 0);
  EXPECT_EQ(*bench_.Out<double>("DEC", "Startup"), 120);
  At(2);
  EXPECT_EQ(Decrease(), 1);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(*bench_.Out<double>("DEC", "Startup"), 119);
  for (double t = 3; t <= 120; t += 1) At(t);
  EXPECT_EQ(Decrease(), 1);
  At(121);  // the stroke is over; the model counts time from here
  EXPECT_EQ(Decrease(), 0);
  EXPECT_EQ(*bench_.Out<double>("DEC", "Startup"), 0);
  At(151);
  EXPECT_EQ(Increase(), 1);
  EXPECT_NEAR(Position(), 25, 1e-9);
  for (double t = 152; t <= 181; t += 1) At(t);
  At(182);
  EXPECT_EQ(Position(), 50);
  At(183);
  EXPECT_EQ(Increase(), 0);
  EXPECT_EQ(Decrease(), 0);
}

TEST_F(IncreaseDecreaseTest, DemandsNearAnEndKeepTheActuatorDriven) {
  struct Case {
    double input;
    uint8_t increase, decrease;
    double position;
  };
  // 0.1 lies within the dead zone of the closed position: no move, but Decrease stays on.
  for (const Case& c : {Case{0.1, 0, 1, 0}, Case{-20, 0, 1, 0}, Case{99.9, 1, 0, 99.9}, Case{150, 1, 0, 100}}) {
    SCOPED_TRACE(c.input);
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(607, R"({"Time":10})").c_str()), 0);
    double input = c.input;
    ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
    for (double t = 1; t <= 30; t += 1) bench.Step({{-1, t}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Increase"), c.increase);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Decrease"), c.decrease);
    EXPECT_NEAR(*bench.Out<double>("DEC", "Position"), c.position, 1e-9);
  }
}

TEST_F(IncreaseDecreaseTest, TheDeadZoneStartsNoMoveButDoesNotStopOne) {
  Make(R"({"Time":10,"Max":10,"DeadZone":0.5})");  // 1 unit per second
  input_ = 5;
  StartUp(10);
  for (double t = 13; t <= 20; t += 1) At(t);
  EXPECT_EQ(Position(), 5);
  input_ = 5.4;
  At(21);
  EXPECT_EQ(Increase(), 0);
  EXPECT_EQ(Position(), 5);
  input_ = 6;
  At(21.5);
  EXPECT_EQ(Increase(), 1);
  EXPECT_NEAR(Position(), 5.5, 1e-9);
  input_ = 5.8;  // within the dead zone now, but the move goes on to the demand
  At(21.75);
  EXPECT_EQ(Increase(), 1);
  EXPECT_NEAR(Position(), 5.75, 1e-9);
  At(22);
  EXPECT_NEAR(Position(), 5.8, 1e-9);
  At(23);
  EXPECT_EQ(Increase(), 0);
  EXPECT_EQ(Decrease(), 0);
}

TEST_F(IncreaseDecreaseTest, DisableHoldsTheModelAndADemandThatIsNotANumberMovesNothing) {
  Make(R"({"Time":10})");  // 10 units per second
  uint8_t disable = 0;
  ASSERT_TRUE(bench_.Feed("BOOL", "Disable", &disable));
  input_ = 50;
  StartUp(10);
  EXPECT_NEAR(Position(), 10, 1e-9);
  disable = 1;
  At(20);
  EXPECT_EQ(Increase(), 0);
  disable = 0;
  At(21);  // counts from the last disabled turn
  EXPECT_NEAR(Position(), 20, 1e-9);
  input_ = NAN;
  At(25);
  EXPECT_EQ(Increase(), 0);
  EXPECT_EQ(Decrease(), 0);
  EXPECT_NEAR(Position(), 20, 1e-9);
  input_ = 50;
  At(26);  // the model counts from the last turn, not from before the stretch without a demand
  EXPECT_NEAR(Position(), 30, 1e-9);
}

}  // namespace
