/*
 * Drives a block of type 801 through BlockBench against the global schedule collection, with
 * FakeClock holding the wall clock at Monday 09:00. Two calls have to alternate: Step runs the
 * block, which opens its schedule and shows that schedule's state on its outputs, while Second()
 * runs the collection, which works the state out. A block therefore takes two turns to open, then
 * needs Seconds, then one more turn before its outputs reflect the schedule. The collection is
 * shared by all blocks, so TearDown disposes it after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/wString.h"
#include "services/DateTime.h"
#include "services/wScheduleV2.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

// A macro rather than a constant, so that it joins the neighbouring string literals in kDocument
// and in the file path.
#define SU "6e3d2c1b-0a9f-4b8c-9d7e-6f5a4b3c2d1e"

// The block id is also the second digit of the uuid: 1 gives 71111111 and 2 gives 72111111, so two
// blocks differ. Only one-digit ids keep that group at eight digits.
std::string Element(const char* uuidText, int blockId = 1) {
  return "{\"id\":" + std::to_string(blockId) + ",\"type\":801,\"uuid\":\"7" + std::to_string(blockId) +
         "111111-2222-4333-8444-555555555555\",\"constant\":{\"UUID\":\"" + uuidText +
         "\",\"Name\":\"Heat\",\"Output1\":\"Fan\",\"Output2\":\"Pump\"}}";
}

// Monday 2025-03-03 08:00-10:00 every day, naming Pump.
const char kDocument[] =
    "{\"version\":2,\"uuid\":\"" SU "\",\"name\":\"x\",\"outputs\":[\"Fan\",\"Pump\"],\"items\":[{\"uuid\":"
    "\"11111111-1111-4111-8111-111111111111\",\"title\":\"Morning\",\"startDate\":\"2025-03-01\",\"outputs\":"
    "[\"Pump\"],\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":[\"all\"],\"time\":[{\"start\":\"08:00:00\","
    "\"end\":\"10:00:00\"}]}}]}";

class AdvancedScheduleTest : public testing::Test {
 protected:
  void SetUp() override {
    // Pins local time to UTC, so the hours in the document and the clock text agree whatever zone
    // the machine is in.
    setenv("TZ", "UTC0", 1);
    tzset();
    FakeClock::Install();
    WallAt("2025-03-03 09:00:00");
  }
  void TearDown() override { wSchedulesV2_DisposeGlobal(); }
  static void WallAt(const char* text) {
    DateTime dt;
    DateTime_Parse(&dt, text, 0);
    // The clock takes milliseconds; casting before the multiplication keeps the product in 64
    // bits.
    FakeClock::SetWall((uint64_t)dt.epoch * 1000u);
  }
  // One second of the schedule collection.
  void Second() {
    // Needs g_wSchedulesV2, so some block must have had its first turn. Only the monotonic time
    // moves here; the wall clock stays put.
    mono_ += 1000;
    wSchedulesV2_Work(g_wSchedulesV2->task, mono_);
  }
  uint64_t mono_ = 10000;
};

struct Outputs {
  uint8_t *active, *output1, *output2;
  double *timeToNext, *timeToEnd, *nextStart, *nextEnd, *value;
  wString* title;
  explicit Outputs(BlockBench& b)
      : active(b.Out<uint8_t>("BOOL", "Active")),
        output1(b.Out<uint8_t>("BOOL", "Output1")),
        output2(b.Out<uint8_t>("BOOL", "Output2")),
        timeToNext(b.Out<double>("DEC", "TimeToNext")),
        timeToEnd(b.Out<double>("DEC", "TimeToEnd")),
        nextStart(b.Out<double>("DEC", "NextStart")),
        nextEnd(b.Out<double>("DEC", "NextEnd")),
        value(b.Out<double>("DEC", "Value")),
        title(b.Out<wString>("STRING", "NextTitle")) {}
};

TEST_F(AdvancedScheduleTest, OpensOnTheSecondPulseAndShowsTheScheduleAfterItsSeconds) {
  // fopen does not create directories, so the folder has to exist before the document is written.
  Folder_Create(WSCHEDULESV2_FOLDER);
  FILE* f = fopen(WSCHEDULESV2_FOLDER "/" SU ".json", "wb");
  fputs(kDocument, f);
  fclose(f);
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(SU).c_str()), 0);
  EXPECT_EQ(bench.block()->workDivider, 1);
  Outputs out(bench);
  ASSERT_TRUE(out.active && out.output2 && out.title && out.nextEnd);
  EXPECT_EQ(bench.Out<uint8_t>("BOOL", "Output9"), nullptr);
  bench.Step({{1, 1}});
  ASSERT_NE(g_wSchedulesV2, nullptr);
  EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
  bench.Step({{2, 2}});
  wScheduleV2* s = nullptr;
  ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, SU, &s), 0);
  EXPECT_STREQ(s->outputs[1].name, "Pump");
  bench.Step({{3, 3}});
  EXPECT_EQ(*out.timeToNext, -1);  // the schedule has not had its first second yet
  Second();                        // arms
  Second();
  bench.Step({{4, 4}});
  EXPECT_EQ(*out.active, 1);
  // The item names only Pump, which the element maps to Output2, so Fan on Output1 stays off while
  // the schedule is active.
  EXPECT_EQ(*out.output1, 0);
  EXPECT_EQ(*out.output2, 1);
  EXPECT_EQ(*out.timeToNext, 0);
  // 10:00 less 09:00. The figure is exact because the Seconds did not move the wall clock.
  EXPECT_EQ(*out.timeToEnd, 3600);
  EXPECT_STREQ(out.title->str, "Morning");
  EXPECT_EQ(*out.nextEnd - *out.nextStart, 7200);

  // Disabled pauses the schedule; the block shows the empty state after its next second.
  uint8_t disabled = 1;
  ASSERT_TRUE(bench.Feed("BOOL", "Disabled", &disabled));
  bench.Step({{5, 5}});
  Second();
  bench.Step({{6, 6}});
  EXPECT_EQ(*out.active, 0);
  EXPECT_EQ(*out.output2, 0);
  for (double* v : {out.timeToNext, out.timeToEnd, out.nextStart, out.nextEnd}) EXPECT_EQ(*v, -1);
  EXPECT_EQ(out.title->length, 0u);
  disabled = 0;
  // The block reads the fed variable on each turn, so changing it is enough and Feed is not
  // repeated.
  bench.Step({{7, 7}});
  Second();
  bench.Step({{8, 8}});
  EXPECT_EQ(*out.output2, 1);
  EXPECT_EQ(*out.value, 0);
}

TEST_F(AdvancedScheduleTest, ASecondBlockOnAnOpenScheduleStaysInertAndLeavesItAlone) {
  BlockBench first;
  ASSERT_EQ(first.Make(Element(SU, 1).c_str()), 0);
  first.Step({{1, 1}, {2, 2}});
  {
    // The inner scope destroys the second block before the count is checked: its end must not
    // close the schedule that the first still uses.
    BlockBench second;
    ASSERT_EQ(second.Make(Element(SU, 2).c_str()), 0);
    second.Step({{1, 1}, {2, 2}, {3, 3}});
    Outputs out(second);
    Second();
    Second();
    second.Step({{4, 4}});
    EXPECT_EQ(*out.timeToNext, 0);  // initial values: the block never reads the schedule
    EXPECT_EQ(*out.timeToEnd, 0);
  }
  ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
  Second();
  first.Step({{3, 3}});
  EXPECT_EQ(*Outputs(first).timeToNext, -1);  // the first block's schedule (no items) still works
}

TEST_F(AdvancedScheduleTest, AnEmptyUuidMakesANewScheduleEachTime) {
  std::string seen;
  for (int round = 0; round < 2; round++) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element("").c_str()), 0);
    bench.Step({{1, 1}, {2, 2}});
    ASSERT_EQ(g_wSchedulesV2->schedules.count, 1);
    auto* s = (wScheduleV2*)LinkedList_GetFirst(&g_wSchedulesV2->schedules);
    // In the first round seen is empty, so this also demands that the new id is not.
    EXPECT_NE(seen, s->id.text);
    seen = s->id.text;
    EXPECT_TRUE(File_Exist((std::string(WSCHEDULESV2_FOLDER "/") + seen + ".json").c_str()));
    EXPECT_STREQ(s->name.str, "/Heat");  // the bare application has an empty full name
  }
  // Each bench dies at the end of its round and its schedule leaves the collection with it, which
  // is also why the second round counts 1 and not 2.
  EXPECT_EQ(g_wSchedulesV2->schedules.count, 0);
}

}  // namespace
