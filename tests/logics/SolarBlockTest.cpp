#include <gtest/gtest.h>

#include <string>

#include "services/Clock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

const char kStockholm[] =
    R"j({"id":1,"type":609,"uuid":"3c7d0e52-8f1a-4b6c-9d2e-7a5b4c3d2e1f","constant":{"Latitude":59.33,"Longitude":18.07}})j";

struct SolarOutputs {
  double *systemTime, *todaysSunset, *nextSunset, *timeToNextSunset, *todaysSunrise, *nextSunrise, *timeToNextSunrise;
  uint8_t *isNight, *isDay;
  explicit SolarOutputs(BlockBench& bench)
      : systemTime(bench.Out<double>("DEC", "SystemTime")),
        todaysSunset(bench.Out<double>("DEC", "TodaysSunset")),
        nextSunset(bench.Out<double>("DEC", "NextSunset")),
        timeToNextSunset(bench.Out<double>("DEC", "TimeToNextSunset")),
        todaysSunrise(bench.Out<double>("DEC", "TodaysSunrise")),
        nextSunrise(bench.Out<double>("DEC", "NextSunrise")),
        timeToNextSunrise(bench.Out<double>("DEC", "TimeToNextSunrise")),
        isNight(bench.Out<uint8_t>("BOOL", "IsNight")),
        isDay(bench.Out<uint8_t>("BOOL", "IsDay")) {}
};

double At(int month, int day, int hour, int minute) { return (double)AbsTime(2024, month, day, hour, minute); }

class SolarBlockTest : public testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void WallAt(double t) { FakeClock::SetWall((uint64_t)t * 1000u); }
};

TEST_F(SolarBlockTest, DuringTheDayAndAfterSunset) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(kStockholm), 0);
  EXPECT_EQ(bench.block()->workDivider, 1);
  SolarOutputs out(bench);
  ASSERT_NE(out.isDay, nullptr);
  ASSERT_NE(out.timeToNextSunrise, nullptr);
  EXPECT_EQ(bench.Out<double>("DEC", "IsDay"), nullptr);  // only under its own type name

  WallAt(At(6, 21, 12, 0));
  bench.Step({{1, 1.0}});
  EXPECT_EQ(*out.systemTime, At(6, 21, 12, 0));
  EXPECT_GE(*out.todaysSunset, At(6, 21, 20, 8));
  EXPECT_LT(*out.todaysSunset, At(6, 21, 20, 9));
  EXPECT_EQ(*out.nextSunset, *out.todaysSunset);
  EXPECT_EQ(*out.timeToNextSunset, *out.todaysSunset - At(6, 21, 12, 0));
  EXPECT_GE(*out.todaysSunrise, At(6, 21, 1, 31));
  EXPECT_LT(*out.todaysSunrise, At(6, 21, 1, 32));
  EXPECT_NEAR(*out.nextSunrise - *out.todaysSunrise, 86400, 300);
  EXPECT_EQ(*out.timeToNextSunrise, *out.nextSunrise - At(6, 21, 12, 0));
  EXPECT_EQ(*out.isDay, 1);
  EXPECT_EQ(*out.isNight, 0);
  // A turn without a pulse does nothing.
  WallAt(At(6, 21, 21, 0));
  bench.Step({{-1, 1.5}});
  EXPECT_EQ(*out.systemTime, At(6, 21, 12, 0));

  bench.Step({{2, 2.0}});
  EXPECT_GT(*out.nextSunset, At(6, 22, 20, 0));
  EXPECT_EQ(*out.todaysSunrise, *out.nextSunrise);
  EXPECT_GT(*out.nextSunrise, At(6, 22, 1, 0));
  EXPECT_EQ(*out.isNight, 1);
  EXPECT_EQ(*out.isDay, 0);
}

TEST_F(SolarBlockTest, OffsetsMoveTheFlagsAndInputsReplaceTheConstants) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(kStockholm), 0);
  SolarOutputs out(bench);
  double nightOffset = 1800, time = At(6, 21, 19, 50), latitude = 0, longitude = 0;
  ASSERT_TRUE(bench.Feed("DEC", "IsNightOffset", &nightOffset));
  WallAt(At(6, 21, 19, 50));
  bench.Step({{1, 1.0}});
  EXPECT_EQ(*out.isNight, 1);  // half an hour early
  EXPECT_EQ(*out.isDay, 1);
  // The Time input and the place inputs: at 0/0 the sun sets around 18:05 UTC.
  ASSERT_TRUE(bench.Feed("DEC", "Time", &time));
  ASSERT_TRUE(bench.Feed("DEC", "Latitude", &latitude));
  ASSERT_TRUE(bench.Feed("DEC", "Longitude", &longitude));
  nightOffset = 0;
  bench.Step({{2, 2.0}});
  EXPECT_EQ(*out.isNight, 1);
  EXPECT_EQ(*out.isDay, 0);
  // The event times are measured against the wall clock: today's 18:05 sunset has passed.
  EXPECT_GT(*out.nextSunset, At(6, 22, 18, 0));
}

TEST_F(SolarBlockTest, PolarDayAndNightShowMinusOne) {
  struct Case {
    int month;
    uint8_t night;
  } cases[] = {{6, 0}, {12, 1}};
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(R"j({"id":1,"type":609,"uuid":"3c7d0e52-8f1a-4b6c-9d2e-7a5b4c3d2e1f","constant":{"Latitude":78.2,"Longitude":15.6}})j"), 0);
    SolarOutputs out(bench);
    WallAt(At(c.month, 21, 12, 0));
    bench.Step({{1, 1.0}});
    for (double* v : {out.todaysSunset, out.nextSunset, out.timeToNextSunset, out.todaysSunrise, out.nextSunrise,
                      out.timeToNextSunrise})
      EXPECT_EQ(*v, -1) << c.month;
    EXPECT_EQ(*out.isNight, c.night) << c.month;
    EXPECT_EQ(*out.isDay, 1 - c.night) << c.month;
  }
}

}  // namespace
