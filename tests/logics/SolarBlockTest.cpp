#include <gtest/gtest.h>

#include <string>

#include "services/Clock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"
#include "tests/support/ReferenceSun.h"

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


// Every 6 hours of 2024, from pole to pole, the next sunset and sunrise are the reference's
// next crossings of the horizon, also where they fall across 00:00 UTC and in the first days
// after a polar night or day; -1 only where the reference's sun stays clear of the horizon for
// the two days searched. Crossings that only touch the horizon (within 0.1 degree of it half an
// hour either side) are not judged: there the two methods may disagree.
TEST_F(SolarBlockTest, NextEventsFollowTheSunAllYearFromPoleToPole) {
  const double from = At(1, 1, 0, 0), to = (double)AbsTime(2025, 1, 1, 0, 0), within = 2 * 86400.0;
  for (const reference_sun::Place& p : reference_sun::kPlaces) {
    BlockBench bench;
    char doc[256];
    snprintf(doc, sizeof(doc),
             R"j({"id":1,"type":609,"uuid":"3c7d0e52-8f1a-4b6c-9d2e-7a5b4c3d2e1f","constant":{"Latitude":%.2f,"Longitude":%.2f}})j",
             p.latitude, p.longitude);
    ASSERT_EQ(bench.Make(doc), 0);
    SolarOutputs out(bench);
    int judged = 0, wrong = 0, pulse = 0;
    std::string first;
    for (double t = from; t < to; t += 6 * 3600) {
      WallAt(t);
      bench.Step({{++pulse, (double)pulse}});
      // An event at hand may have passed for one method and not for the other.
      if (std::fabs(reference_sun::Height(t, p.latitude, p.longitude)) < 0.1) continue;
      for (int rise = 0; rise <= 1; rise++) {
        const double next = rise ? *out.nextSunrise : *out.nextSunset;
        const double ref = reference_sun::NextCrossing(rise == 1, t, within, p.latitude, p.longitude);
        bool ok;
        if (ref >= 0) {
          if (ref > t + within - 3600) continue;
          if (std::fabs(reference_sun::Height(ref - 1800, p.latitude, p.longitude)) < 0.1 ||
              std::fabs(reference_sun::Height(ref + 1800, p.latitude, p.longitude)) < 0.1)
            continue;
          ok = next >= t && std::fabs(next - ref) < 1800 &&
               (rise ? *out.timeToNextSunrise : *out.timeToNextSunset) == next - t;
        } else {
          bool clear = true;
          for (double x = t; x < t + within && clear; x += 300)
            clear = std::fabs(reference_sun::Height(x, p.latitude, p.longitude)) > 0.5;
          if (!clear) continue;
          ok = next == -1;
        }
        judged++;
        if (ok || wrong++ > 0) continue;
        int64_t y;
        int mo, d, h, mi, sec;
        Clock_PrintDate(&y, &mo, &d, &h, &mi, &sec, t);
        first = std::string(rise ? "sunrise" : "sunset") + " after " + std::to_string(y) + "-" + std::to_string(mo) +
                "-" + std::to_string(d) + " " + std::to_string(h) + ":00 UTC: " + std::to_string(next - t) +
                " s ahead, the reference " + std::to_string(ref < 0 ? -1 : ref - t);
      }
    }
    EXPECT_EQ(wrong, 0) << p.name << " of " << judged << ", first " << first;
    EXPECT_GT(judged, 2500) << p.name;
  }
}

}  // namespace
