/*
 * Tests boolean logic blocks through a bench that builds a block from a JSON element, whose type
 * number selects it. Feed links an input to the address of a variable, so a test changes the
 * variable and the next Step sees it; Feed with nullptr unlinks the input. Step runs the listed
 * turns, the second number of each being the time, and Out gives a pointer that can be read again
 * after later turns. Gates and selectors answer in the same turn, while the switches, sequencer
 * and dimmer depend on how turns follow each other in time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libs/wString.h"
#include "tests/logics/BlockElement.h"
#include "tests/support/LogicsFixture.h"

namespace {

// ---- gates ----

struct GateCase {
  // 201 behaves as AND, 202 as OR and 203 as exclusive OR.
  int type;
  // JSON object placed in the element. Inputs are inverted before the gate and the output after
  // it: for 203 with InvertInput1 and InvertOutput, inputs 1 and 1 become 0 and 1, the gate gives
  // 1 and the output is 0.
  const char* constants;
  int in1;  // -1 unlinked
  int in2;
  uint8_t expected;
};

TEST(BooleanBlocks, GatesFollowTheirTruthTableWithInversions) {
  const GateCase cases[] = {
      {201, "{}", 1, 1, 1},
      {201, "{}", 1, 0, 0},
      {201, "{}", -1, 1, 0},
      {201, R"({"InvertInput1":true})", -1, 1, 1},  // an unlinked input reads 0, inverted 1
      {201, R"({"InvertOutput":true})", 1, 1, 0},
      {202, "{}", 0, 0, 0},
      {202, "{}", 0, 1, 1},
      {202, R"({"InvertInput2":1})", 0, 1, 0},
      {203, "{}", 1, 0, 1},
      {203, "{}", 1, 1, 0},
      {203, "{}", -1, -1, 0},
      {203, R"({"InvertInput1":true,"InvertOutput":true})", 1, 1, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.constants + " " + std::to_string(c.in1) + "," + std::to_string(c.in2));
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(c.type, c.constants).c_str()), 0);
    uint8_t a = c.in1 < 0 ? 0 : (uint8_t)c.in1, b = c.in2 < 0 ? 0 : (uint8_t)c.in2;
    if (c.in1 >= 0) {
      ASSERT_TRUE(bench.Feed("BOOL", "Input1", &a));
    }
    if (c.in2 >= 0) {
      ASSERT_TRUE(bench.Feed("BOOL", "Input2", &b));
    }
    bench.Step({{-1, 1}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), c.expected);
  }
}

TEST(BooleanBlocks, IoNamesAndTypeNamesMatchExactly) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(201).c_str()), 0);
  uint8_t v = 1;
  EXPECT_FALSE(bench.Feed("BOOL", "input1", &v));
  EXPECT_FALSE(bench.Feed("DEC", "Input1", &v));
  EXPECT_EQ(bench.Out<uint8_t>("DEC", "Output"), nullptr);
  EXPECT_EQ(bench.Out<uint8_t>("BOOL", "Input1"), nullptr);
}

TEST(BooleanBlocks, NotClearsWithoutInputWhileTheInverterKeepsItsOutput) {
  BlockBench notBench, inverter;
  ASSERT_EQ(notBench.Make(BlockElement(204).c_str()), 0);
  ASSERT_EQ(inverter.Make(BlockElement(304).c_str()), 0);
  uint8_t in = 0;
  ASSERT_TRUE(notBench.Feed("BOOL", "Input", &in));
  ASSERT_TRUE(inverter.Feed("BOOL", "Input", &in));
  notBench.Step({{-1, 1}});
  inverter.Step({{-1, 1}});
  EXPECT_EQ(*notBench.Out<uint8_t>("BOOL", "Output"), 1);
  EXPECT_EQ(*inverter.Out<uint8_t>("BOOL", "Output"), 1);
  // nullptr carries no type to deduce, so the template argument is spelled out. With the input
  // gone, 204 puts out 0 although the inverse of 0 would be 1, while 304 holds the 1 from the turn
  // before.
  notBench.Feed<uint8_t>("BOOL", "Input", nullptr);
  inverter.Feed<uint8_t>("BOOL", "Input", nullptr);
  notBench.Step({{-1, 2}});
  inverter.Step({{-1, 2}});
  EXPECT_EQ(*notBench.Out<uint8_t>("BOOL", "Output"), 0);
  EXPECT_EQ(*inverter.Out<uint8_t>("BOOL", "Output"), 1);
}

// ---- ToggleSwitch and OnOff keep their output in storage ----

TEST(BooleanBlocks, ToggleSwitchTogglesOncePerHeldPressAfterMinTimeAndRestoresItsOutput) {
  {
    // The inner scope ends this bench before the second one is made, so the 1 seen there comes
    // from storage.
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(301, R"({"MinTime":0})").c_str()), 0);
    uint8_t in = 1;
    ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
    const uint8_t* out = bench.Out<uint8_t>("BOOL", "Output");
    bench.Step({{-1, 1}});
    EXPECT_EQ(*out, 0);  // the first turn only starts the hold
    // Even with MinTime 0 a press needs two turns: one to start the hold and a later one to find
    // it long enough.
    bench.Step({{-1, 1.01}});
    EXPECT_EQ(*out, 1);
    bench.Step({{-1, 2}, {-1, 3}, {-1, 4}});
    EXPECT_EQ(*out, 1);  // held: once only
    in = 0;
    // A turn with the input low is needed between presses. Without it the block would still see
    // the first press and not toggle again.
    bench.Step({{-1, 5}});
    in = 1;
    bench.Step({{-1, 6}, {-1, 6.5}});
    EXPECT_EQ(*out, 0);
    in = 0;
    bench.Step({{-1, 7}, {-1, 8}, {-1, 9}});
    in = 1;
    bench.Step({{-1, 10}, {-1, 11}});  // on again; written on the next turn's storage write
    bench.Step({{-1, 80}});
    EXPECT_NE(bench.StorageFile().find("\"output\": true"), std::string::npos) << bench.StorageFile();
  }
  BlockBench again;
  ASSERT_EQ(again.Make(BlockElement(301).c_str()), 0);
  EXPECT_EQ(*again.Out<uint8_t>("BOOL", "Output"), 1);
}

TEST(BooleanBlocks, ToggleSwitchNeedsTheInputHeldForMinTime) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(301, R"({"MinTime":0.5})").c_str()), 0);
  uint8_t in = 1;
  ASSERT_TRUE(bench.Feed("BOOL", "Input", &in));
  bench.Step({{-1, 1}, {-1, 1.4}});
  in = 0;  // released before MinTime: the hold starts over
  bench.Step({{-1, 1.45}});
  in = 1;
  // The new hold starts at 1.5 and is 0.4 old at 1.9. Had the first one counted on from 1, it
  // would be 0.9 old and toggle here. At 2.0 the hold is exactly 0.5, and that is enough.
  bench.Step({{-1, 1.5}, {-1, 1.9}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 0);
  bench.Step({{-1, 2.0}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 1);
}

TEST(BooleanBlocks, OnOffOnWinsTriggerTogglesOnceAndOnlyOnOffAreStored) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(308).c_str()), 0);
    uint8_t on = 1, off = 1, trigger = 0;
    ASSERT_TRUE(bench.Feed("BOOL", "On", &on));
    ASSERT_TRUE(bench.Feed("BOOL", "Off", &off));
    ASSERT_TRUE(bench.Feed("BOOL", "Trigger", &trigger));
    const uint8_t* out = bench.Out<uint8_t>("BOOL", "Output");
    bench.Step({{-1, 1}});
    EXPECT_EQ(*out, 1);
    on = 0;
    bench.Step({{-1, 2}});
    EXPECT_EQ(*out, 0);
    off = 0;
    trigger = 1;
    bench.Step({{-1, 3}, {-1, 4}, {-1, 5}});
    EXPECT_EQ(*out, 1);  // held: once
    trigger = 0;
    bench.Step({{-1, 6}});
    trigger = 1;
    bench.Step({{-1, 7}});
    EXPECT_EQ(*out, 0);
    trigger = 0;
    on = 1;
    bench.Step({{-1, 8}});
    on = 0;
    bench.Step({{-1, 8.5}});
    trigger = 1;
    bench.Step({{-1, 9}});  // toggled off, not stored
    EXPECT_EQ(*out, 0);
    // Gives a waiting storage write time to happen. The file keeps the 1 from On at 8, not the 0
    // from the trigger at 9, so the next block starts with 1 although this one ended at 0.
    bench.Step({{-1, 100}});
  }
  BlockBench again;
  ASSERT_EQ(again.Make(BlockElement(308).c_str()), 0);
  EXPECT_EQ(*again.Out<uint8_t>("BOOL", "Output"), 1);
}

TEST(BooleanBlocks, OnOffHeldOnWritesItsStorageOnlyWhenTheValueChanges) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(308).c_str()), 0);
  uint8_t on = 1, off = 0;
  ASSERT_TRUE(bench.Feed("BOOL", "On", &on));
  ASSERT_TRUE(bench.Feed("BOOL", "Off", &off));
  bench.Step({{-1, 1}, {-1, 2}});  // set, then written
  // storageDirty marks a change not yet written: the turn at 1 sets it, and the turn at 2 writes
  // and clears it.
  EXPECT_EQ(bench.block()->storageDirty, 0);
  bench.Step({{-1, 100}, {-1, 200}, {-1, 300}});
  EXPECT_EQ(bench.block()->storageDirty, 0);  // nothing new to write
  on = 0;
  off = 1;
  bench.Step({{-1, 301}});
  EXPECT_EQ(bench.block()->storageDirty, 1);
  bench.Step({{-1, 400}});
  EXPECT_NE(bench.StorageFile().find("\"output\": false"), std::string::npos) << bench.StorageFile();
}

// ---- 16Bitstate ----

TEST(BooleanBlocks, BitstateWritesBitOneFirstAndLinksOnlyBitsOneToSixteen) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(309).c_str()), 0);
  const wString* out = bench.Out<wString>("STRING", "Output");
  ASSERT_NE(out, nullptr);
  // Sixteen digits with Bit1 leftmost, present before the first turn. A bit that isn't linked
  // counts as 0.
  EXPECT_STREQ(out->str, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  uint8_t bit3 = 1, bit16 = 0;
  EXPECT_FALSE(bench.Feed("BOOL", "Bit0", &bit3));
  EXPECT_FALSE(bench.Feed("BOOL", "Bit17", &bit3));
  EXPECT_FALSE(bench.Feed("DEC", "Bit3", &bit3));
  ASSERT_TRUE(bench.Feed("BOOL", "Bit3", &bit3));
  ASSERT_TRUE(bench.Feed("BOOL", "Bit16", &bit16));
  bench.Step({{-1, 1}});
  EXPECT_STREQ(out->str, "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0");
  bit16 = 1;
  bit3 = 0;
  bench.Step({{-1, 2}});
  EXPECT_STREQ(out->str, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1");
}

// ---- selectors ----

TEST(BooleanBlocks, DecimalSelectorKeepsTheLastLinkedValueAndWaitsForSelect) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(302, R"({"Input1":3,"Input2":"7.5"})").c_str()), 0);
  const double* out = bench.Out<double>("DEC", "Output");
  bench.Step({{-1, 1}});
  EXPECT_EQ(*out, 0);  // Select unlinked: nothing happens
  uint8_t select = 2;   // any non-zero byte selects Input2
  ASSERT_TRUE(bench.Feed("BOOL", "Select", &select));
  bench.Step({{-1, 2}});
  EXPECT_EQ(*out, 7.5);
  double in2 = 9;
  ASSERT_TRUE(bench.Feed("DEC", "Input2", &in2));
  bench.Step({{-1, 3}});
  EXPECT_EQ(*out, 9);
  in2 = 11;
  bench.Step({{-1, 4}});
  // A linked value replaces the block's own one, so after the unlinking Input2 stays at 11 from
  // the turn at 4 and does not return to the constant 7.5. Input1 was never linked and still gives
  // its constant 3.
  bench.Feed<double>("DEC", "Input2", nullptr);
  bench.Step({{-1, 5}});
  EXPECT_EQ(*out, 11);
  select = 0;
  bench.Step({{-1, 6}});
  EXPECT_EQ(*out, 3);
}

TEST(BooleanBlocks, StringSelectorTakesLinkedTextOrItsConstant) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(303, R"({"Input1":"one","Input2":"two"})").c_str()), 0);
  const wString* out = bench.Out<wString>("STRING", "Output");
  uint8_t select = 1;
  ASSERT_TRUE(bench.Feed("BOOL", "Select", &select));
  bench.Step({{-1, 1}});
  EXPECT_STREQ(out->str, "two");
  wString linked{};
  wString_Initialize(&linked, 8);
  wString_Set(&linked, "linked one");
  ASSERT_TRUE(bench.Feed("STRING", "Input1", &linked));
  // Here Select must equal 1 to pick Input2, unlike the decimal selector, where 2 does so as well.
  select = 2;  // not true: Input1
  bench.Step({{-1, 2}});
  EXPECT_STREQ(out->str, "linked one");
  // A linked empty text is a value, not a missing one: the output becomes empty instead of falling
  // back to the constant.
  wString_Set(&linked, "");
  bench.Step({{-1, 3}});
  EXPECT_STREQ(out->str, "");
  EXPECT_EQ(out->length, 0u);
  // The block is linked to the address of this text, so the link is removed before the text is
  // disposed and no later Step can read it. Unlike the decimal selector, this one returns to its
  // constant.
  bench.Feed<wString>("STRING", "Input1", nullptr);
  wString_Dispose(&linked);
  bench.Step({{-1, 4}});
  EXPECT_STREQ(out->str, "one");
}

// ---- Hand0Auto ----

struct HandCase {
  const char* name;
  int hand, off, autoIn;           // -1 unlinked
  int handOv, offOv, autoOv;       // -1 unlinked
  double overrideValue;            // NaN unlinked
  uint8_t h, o, a, overriden;
  // Value is 0 for hand, 1 for off and 2 for auto, but an OverrideValue of 5 selects auto and is
  // put out as 5.
  double value;
};

TEST(BooleanBlocks, Hand0AutoTakesTheFirstMatchingSelection) {
  const double U = NAN;
  // Overrides come first, in the order hand, off, auto; then OverrideValue, cut to a whole number,
  // so 1.7 means 1; then the plain inputs. An unlinked HandInput wins over linked inputs that are
  // 0, while with all three linked and 0 the choice falls to auto. With nothing linked, all three
  // outputs are 1.
  const HandCase cases[] = {
      {"nothing linked", -1, -1, -1, -1, -1, -1, U, 1, 1, 1, 0, 2},
      {"hand override wins", 0, 1, 1, 1, 1, 1, 2, 1, 0, 0, 1, 0},
      {"off override", 1, 0, 0, 0, 1, 1, U, 0, 1, 0, 1, 1},
      {"override value 1", 1, 0, 0, 0, 0, 0, 1.7, 0, 1, 0, 1, 1},
      {"override value 5", 1, 0, 0, 0, 0, 0, 5, 0, 0, 1, 1, 5},
      {"override value -1 ignored", 0, 1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 1},
      {"auto input", 0, 0, 1, -1, -1, -1, U, 0, 0, 1, 0, 2},
      {"all linked and false", 0, 0, 0, -1, -1, -1, U, 0, 0, 1, 0, 2},
      {"hand unlinked, others false", -1, 0, 0, -1, -1, -1, U, 1, 0, 0, 0, 0},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(311).c_str()), 0);
    uint8_t v[6];
    const int in[6] = {c.hand, c.off, c.autoIn, c.handOv, c.offOv, c.autoOv};
    const char* names[6] = {"HandInput", "OffInput", "AutoInput", "HandOverride", "OffOverride", "AutoOverride"};
    for (int i = 0; i < 6; i++) {
      v[i] = in[i] < 0 ? 0 : (uint8_t)in[i];
      if (in[i] >= 0) {
        ASSERT_TRUE(bench.Feed("BOOL", names[i], &v[i]));
      }
    }
    double ov = c.overrideValue;
    if (!std::isnan(ov)) {
      ASSERT_TRUE(bench.Feed("DEC", "OverrideValue", &ov));
    }
    bench.Step({{-1, 1}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Hand"), c.h);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Off"), c.o);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Auto"), c.a);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Overriden"), c.overriden);
    EXPECT_EQ(*bench.Out<double>("DEC", "Value"), c.value);
  }
}

// ---- BinarySequencer ----

struct BinaryCase {
  const char* constants;
  double input;
  uint8_t stages[4];
  double effective;
  // Without Type this is input minus effective, with Type 1 effective minus input. The input is
  // first limited to 100, so 120 at full output leaves 0.
  double remaining;
};

TEST(BooleanBlocks, BinarySequencerCountsTheDemandInBinary) {
  // Two stages count from 0 to 3, so one step is 100 / 3; n stages have 2^n - 1 steps. Stage1 is
  // worth one step and Stage2 two: an input of 60 turns on Stage2 alone, which is 66.7 effective.
  const double third = 100.0 / 3;
  // A StageNumber of 1 leaves all outputs at 0, and 9 works like 4.
  const BinaryCase cases[] = {
      {R"({"StageNumber":1})", 50, {0, 0, 0, 0}, 0, 0},
      {R"({"StageNumber":2})", 10, {0, 0, 0, 0}, 0, 10},
      {R"({"StageNumber":2})", 30, {1, 0, 0, 0}, third, 30 - third},
      {R"({"StageNumber":2})", 60, {0, 1, 0, 0}, 2 * third, 60 - 2 * third},
      {R"({"StageNumber":2})", 80, {1, 1, 0, 0}, 100, -20},
      {R"({"StageNumber":2,"Type":1})", 10, {1, 0, 0, 0}, third, third - 10},
      {R"({"StageNumber":2,"Type":1})", 50, {0, 1, 0, 0}, 2 * third, 2 * third - 50},
      {R"({"StageNumber":2,"Type":1})", 90, {1, 1, 0, 0}, 100, 10},
      {R"({"StageNumber":3})", 100, {1, 1, 1, 0}, 100, 0},
      {R"({"StageNumber":9})", 120, {1, 1, 1, 1}, 100, 0},
      {R"({"StageNumber":4})", 99, {1, 1, 1, 1}, 100, -1},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(std::string(c.constants) + " " + std::to_string(c.input));
    BlockBench bench;
    ASSERT_EQ(bench.Make(BlockElement(306, c.constants).c_str()), 0);
    double input = c.input;
    bench.Step({{-1, 1}});
    EXPECT_EQ(*bench.Out<double>("DEC", "Effective"), 0);  // Input unlinked: nothing happens
    ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
    bench.Step({{-1, 2}});
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", ("Stage" + std::to_string(i + 1)).c_str()), c.stages[i]) << i + 1;
    EXPECT_NEAR(*bench.Out<double>("DEC", "Effective"), c.effective, 1e-9);
    EXPECT_NEAR(*bench.Out<double>("DEC", "Remaining"), c.remaining, 1e-9);
  }
}

TEST(BooleanBlocks, BinarySequencerStageNumberInputOverridesTheConstant) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(BlockElement(306, R"({"StageNumber":4})").c_str()), 0);
  double input = 100, stages = 1;
  ASSERT_TRUE(bench.Feed("DEC", "Input", &input));
  // At 100 the four stages of the constant would all be on, so Stage1 at 0 shows that the linked 1
  // is used. NaN also leaves everything off: the block does not go back to the constant.
  ASSERT_TRUE(bench.Feed("DEC", "StageNumber", &stages));
  bench.Step({{-1, 1}});
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Stage1"), 0);
  stages = NAN;
  bench.Step({{-1, 2}});
  EXPECT_EQ(*bench.Out<double>("DEC", "Effective"), 0);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Stage1"), 0);
}

// ---- Sequencer ----

class SequencerTest : public ::testing::Test {
 protected:
  void Make(const char* constants) {
    ASSERT_EQ(bench_.Make(BlockElement(310, constants).c_str()), 0);
    ASSERT_TRUE(bench_.Feed("DEC", "Input", &input_));
  }
  std::string Stages() {
    std::string s;
    for (int i = 1; i <= 6; i++) s += std::to_string(*bench_.Out<uint8_t>("BOOL", ("Stage" + std::to_string(i)).c_str()));
    return s;
  }
  void At(double now) { bench_.Step({{-1, now}}); }
  BlockBench bench_;
  double input_ = 0;
};

TEST_F(SequencerTest, RisingStagesSwitchOnSpacedByTheDelayAndHoldMinOn) {
  // Stage1 switches on at 1 and Stage2 at 1 + 2 = 3. MinOn then holds them until 6 and 8, though
  // the input is 0 from 4 on. Stage3 has equal ON and OFF thresholds and stays off even at 30.
  Make(R"({"MinOn":5,"MinOff":1,"StageDelayOn":2,"StageDelayOff":0,
           "Stage1_ON":10,"Stage1_OFF":5,"Stage2_ON":20,"Stage2_OFF":15,"Stage3_ON":7,"Stage3_OFF":7})");
  input_ = 30;
  At(1);
  EXPECT_EQ(Stages(), "100000");
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Enabled"), 1);
  At(2);
  EXPECT_EQ(Stages(), "100000");  // the second stage waits StageDelayOn
  At(3);
  EXPECT_EQ(Stages(), "110000");
  EXPECT_EQ(*bench_.Out<double>("DEC", "StageCount"), 2);
  input_ = 0;
  At(4);
  EXPECT_EQ(Stages(), "110000");  // still held by MinOn
  At(6);
  EXPECT_EQ(Stages(), "110000");  // stage 1's hold ends on this turn; it switches on the next
  At(6.1);
  EXPECT_EQ(Stages(), "010000");
  At(8);
  At(8.1);
  EXPECT_EQ(Stages(), "000000");
  EXPECT_EQ(*bench_.Out<double>("DEC", "StageCount"), 0);
}

TEST_F(SequencerTest, FallingStagesAndEnableGate) {
  // ON below OFF reverses the stage: it comes on at low input, here 5. With all delays and holds
  // at 0, each change shows in the same turn.
  Make(R"({"MinOn":0,"MinOff":0,"StageDelayOn":0,"StageDelayOff":0,"Stage1_ON":10,"Stage1_OFF":15})");
  uint8_t enable = 0;
  ASSERT_TRUE(bench_.Feed("BOOL", "Enable", &enable));
  input_ = 5;
  At(1);
  EXPECT_EQ(Stages(), "000000");
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Enabled"), 0);
  enable = 1;
  At(2);
  EXPECT_EQ(Stages(), "100000");
  enable = 0;
  At(3);
  EXPECT_EQ(Stages(), "000000");
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Enabled"), 0);
}

TEST_F(SequencerTest, EnableWithoutInputCountsAsDisabled) {
  // The fixture's own Make would link Input, so the bench is called directly. Enable at 1 is not
  // enough without an input.
  ASSERT_EQ(bench_.Make(BlockElement(310, R"({"Stage1_ON":1})").c_str()), 0);
  uint8_t enable = 1;
  ASSERT_TRUE(bench_.Feed("BOOL", "Enable", &enable));
  At(1);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Enabled"), 0);
  EXPECT_EQ(Stages(), "000000");
}

// ---- Dimmer ----

class DimmerTest : public ::testing::Test {
 protected:
  void Make(const char* constants = "{}") {
    ASSERT_EQ(bench_.Make(BlockElement(307, constants).c_str()), 0);
    level_ = bench_.Out<double>("DEC", "Output");
  }
  void Link(const char* name, uint8_t* v) { ASSERT_TRUE(bench_.Feed("BOOL", name, v)); }
  void At(double now) { bench_.Step({{-1, now}}); }
  BlockBench bench_;
  const double* level_ = nullptr;
};

TEST_F(DimmerTest, ShortPressTogglesAfterHalfTheDelayUnlessPressedAgain) {
  Make();  // Max 100, Min 10, Off 0, Speed 5, Delay 1
  uint8_t push = 0;
  Link("Push", &push);
  At(1);
  EXPECT_EQ(*level_, 0);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Active"), 0);
  push = 1;
  At(2);
  push = 0;
  At(2.2);  // released before Delay: the toggle waits Delay / 2
  EXPECT_EQ(*level_, 0);
  At(2.5);
  // Released at 2.2, the toggle is due at 2.2 + 0.5 = 2.7. The Delay output counts down to it, so
  // 0.2 is left at 2.5.
  EXPECT_NEAR(*bench_.Out<double>("DEC", "Delay"), 0.2, 1e-9);
  At(2.8);
  EXPECT_EQ(*level_, 10);  // on at the last level, at least Min
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "AtMin"), 1);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Active"), 1);
  // A second press within the release window cancels the pending toggle.
  push = 1;
  At(3);
  push = 0;
  At(3.1);
  push = 1;
  // This press comes before the first toggle is due and drops it. Released at 3.4, it sets its own
  // toggle for 3.9.
  At(3.3);
  push = 0;
  At(3.4);
  At(3.7);
  EXPECT_EQ(*level_, 10);  // the first press's toggle (due at 3.6) was cancelled
  At(3.95);
  EXPECT_EQ(*level_, 0);  // the second press toggles on its own
}

TEST_F(DimmerTest, HeldPressFadesDwellsAndReverses) {
  Make(R"({"Speed":9,"Delay":1})");  // (100 - 10) / 9 = 10 per second
  uint8_t push = 1;
  Link("Push", &push);
  At(1);  // press starts
  At(1.5);
  EXPECT_NEAR(*bench_.Out<double>("DEC", "Delay"), 0.5, 1e-9);
  At(2);  // a hold: fading down from Off, at the bottom already: the dwell starts
  At(2.5);
  EXPECT_NEAR(*bench_.Out<double>("DEC", "Delay"), 0.5, 1e-9);
  At(3);  // dwell over, turning up
  EXPECT_EQ(*level_, 0);
  At(3.5);  // the first fade only records the time
  At(4.5);
  EXPECT_NEAR(*level_, 10, 1e-9);  // 0 + 10, clamped to Min
  At(6.5);
  EXPECT_NEAR(*level_, 30, 1e-9);
  // 13.5 s at 10 per second would add 135 to the 30, but the level stops at Max.
  At(20);
  EXPECT_EQ(*level_, 100);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "AtMax"), 1);
}

TEST_F(DimmerTest, OffAboveMinRaisesTheMinimumAndSetMaxPinsTheLevel) {
  Make(R"({"OffValue":20,"MinValue":10,"MaxValue":80})");
  uint8_t setMin = 1, setMax = 0, up = 1;
  Link("SetMin", &setMin);
  Link("SetMax", &setMax);
  Link("Up", &up);
  // Up is held through the whole test, yet SetMin and then SetMax decide the level. SetMin goes to
  // 20 because the configured minimum of 10 lies below Off.
  At(1);
  EXPECT_EQ(*level_, 20);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "AtMin"), 1);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "Active"), 0);  // the minimum is the off value
  setMin = 0;
  setMax = 1;
  At(2);
  At(3);
  EXPECT_EQ(*level_, 80);
  EXPECT_EQ(*bench_.Out<uint8_t>("BOOL", "AtMax"), 1);
}

TEST_F(DimmerTest, TemporaryInputReturnsToTheLevelBefore) {
  Make();
  uint8_t temp = 0, setInput = 0;
  double input = 55;
  ASSERT_TRUE(bench_.Feed("DEC", "Input", &input));
  Link("TempInput", &temp);
  Link("SetInput", &setInput);
  setInput = 1;
  At(1);
  EXPECT_EQ(*level_, 55);
  input = 70;
  At(2);
  EXPECT_EQ(*level_, 55);  // SetInput acts on its rising edge only
  // SetInput stays at 1 until after the turn at 4, so the return to 55 is no new edge but the
  // level kept from before TempInput rose.
  temp = 1;
  At(3);
  EXPECT_EQ(*level_, 70);
  temp = 0;
  At(4);
  EXPECT_EQ(*level_, 55);
  input = NAN;
  setInput = 0;
  // The block has to see SetInput at 0 for one turn, or the 1 at 6 would be no rising edge.
  At(5);
  setInput = 1;
  At(6);
  EXPECT_EQ(*level_, 0);  // not a number: Off
}

}  // namespace
