#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "services/Clock.h"
#include "services/Solar.h"

namespace {

TEST(Clock, DatesOfInstantsBeforeAndAfterTheEpoch) {
  struct Case {
    double t;
    int64_t year;
    int month, day, hour, minute, second;
  } cases[] = {
      {-1, 1969, 12, 31, 23, 59, 59},
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {951868800, 2000, 3, 1, 0, 0, 0},
      {1719000000, 2024, 6, 21, 20, 0, 0},
      {4102444799.0, 2099, 12, 31, 23, 59, 59},
      {-12219292800.0, 1582, 10, 15, 0, 0, 0},
      {253402300799.0, 9999, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    int64_t year;
    int month, day, hour, minute, second;
    Clock_PrintDate(&year, &month, &day, &hour, &minute, &second, c.t);
    EXPECT_EQ(year, c.year) << c.t;
    EXPECT_EQ(month, c.month) << c.t;
    EXPECT_EQ(day, c.day) << c.t;
    EXPECT_EQ(hour, c.hour) << c.t;
    EXPECT_EQ(minute, c.minute) << c.t;
    EXPECT_EQ(second, c.second) << c.t;
    // And back.
    EXPECT_EQ((double)AbsTime(year, month, day, hour, minute) + second, c.t);
  }
  // Every day of a leap and a common year maps to its month and back.
  for (int64_t year : {2023, 2024}) {
    for (int yday = 0; yday < (year == 2024 ? 366 : 365); yday++) {
      int month = Clock_MonthNum(yday, year);
      int day = yday - Clock_NumDay(month, 1, year, 1) + 1;
      ASSERT_GE(day, 1) << year << " " << yday;
      ASSERT_LE(day, Clock_NumDay(month, 1, year, 0)) << year << " " << yday;
    }
  }
}

TEST(Clock, AbsTimeIgnoresTheProcessTimeZone) {
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  EXPECT_EQ(AbsTime(2000, 1, 1, 12, 0), 946728000);
  EXPECT_EQ(Clock_GetTimeZone(), -1);
  unsetenv("TZ");
  tzset();
}

TEST(Clock, FormattingAndScanningServices) {
  const double t = 1719000000 + 5.25;  // 2024-06-21 20:00:05.25 UTC, a Friday
  char text[128];
  Clock_Print(text, sizeof(text), "%A %a %B %b %d %e %m %Y %y %j %H %I %M %S %f %p %T %D %w %U %W %%", 0, t);
  EXPECT_STREQ(text, "Friday Fri June Jun 21 21 06 2024 24 173 20 08 00 05 05.25 PM 20:00:05 06/21/2024 5 24 25 %");
  Clock_Print2(text, sizeof(text), "%R %q", 5, 1, t);  // EDT: UTC-4 in June
  EXPECT_STREQ(text, "16:00 unknown q");
  Clock_Print(text, 6, "%Y-%m-%d", 0, t);
  EXPECT_STREQ(text, "2024-");
  Clock_Print(text, sizeof(text), "%v", 0, (double)AbsTime(2024, 11, 28, 12, 0));
  EXPECT_STREQ(text, "Thanksgiving Day");
  EXPECT_EQ(Clock_IsDaylightSaving2(5, (double)AbsTime(2024, 4, 7, 7, 0)), 1);  // 02:00 EST, first Sunday
  EXPECT_EQ(Clock_IsDaylightSaving2(5, (double)AbsTime(2024, 4, 7, 6, 59)), 0);
  EXPECT_EQ(Clock_IsDaylightSaving2(5, (double)AbsTime(2024, 10, 27, 6, 1)), 0);  // last Sunday of October

  int zone = -1, daylight = -1;
  EXPECT_EQ(Clock_ScanZone2("PDT", &zone, &daylight), 0);
  EXPECT_EQ(zone, 8);
  EXPECT_EQ(daylight, 1);
  EXPECT_EQ(Clock_ScanZone2("Z", &zone, &daylight), 0);
  EXPECT_EQ(zone, 0);
  EXPECT_EQ(Clock_ScanZone2("CET", &zone, &daylight), -1);
  EXPECT_EQ(Clock_PrintZone2(text, 6, 0), 0);
  EXPECT_STREQ(text, "CST");
  EXPECT_EQ(Clock_PrintZone2(text, 3, 0), -1);
  EXPECT_STREQ(text, "");

  Clock_PrintMonth3(5, text);
  EXPECT_STREQ(text, "MAY");
  EXPECT_EQ(Clock_ScanMonth("SEPTEMBER"), 9);
  EXPECT_EQ(Clock_ScanMonth("SEP"), 9);
  EXPECT_EQ(Clock_ScanMonth("Sep"), -1);

  int64_t seconds = -1;
  EXPECT_EQ(Clock_ScanDate(&seconds, 2024, 2, 30), 0);
  EXPECT_EQ(Clock_ScanDate(&seconds, 2024, 2, 29), AbsTime(2024, 2, 29, 0, 0));
  EXPECT_EQ(Clock_ScanDateNumber(&seconds, "20240621200005"), 0);
  EXPECT_EQ(seconds, 1719000005);
  EXPECT_EQ(Clock_ScanDateNumber(&seconds, "2024"), 0);
  EXPECT_EQ(seconds, AbsTime(2024, 1, 1, 0, 0));
  EXPECT_EQ(Clock_ScanDateNumber(&seconds, "20240"), 1);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(Clock_ScanDateNumber(&seconds, "2024-6"), 1);

  const char* const list[] = {"a", "b", nullptr};
  int index = 7;
  EXPECT_EQ(GetIndexFromStr("b", list, &index), 1);
  EXPECT_EQ(GetIndexFromStr("c", list, &index), -1);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(GetIndexFromStr(nullptr, list, nullptr), -1);
}

TEST(Solar, CenturiesAndSunTimes) {
  EXPECT_EQ(NumCenturies(946728000), 0);
  EXPECT_DOUBLE_EQ(NumCenturies(946728000 + 86400), 1 / 36524.0);
  struct Case {
    double latitude, longitude;
    int year, month, day;
    int riseH, riseM, setH, setM;
  } cases[] = {
      {0, 0, 2024, 6, 21, 5, 58, 18, 5},
      {0, 15, 2024, 6, 21, 4, 58, 17, 5},
      {59.33, 18.07, 2024, 6, 21, 1, 31, 20, 8},
      {59.33, 18.07, 2024, 12, 21, 7, 43, 13, 48},
  };
  for (const Case& c : cases) {
    int h, m, s;
    ASSERT_EQ(sunTime(c.year, c.month, c.day, 1, &h, &m, &s, c.latitude, c.longitude), 0);
    EXPECT_EQ(h * 60 + m, c.riseH * 60 + c.riseM) << c.latitude << " " << c.longitude << " " << c.month;
    ASSERT_EQ(sunTime(c.year, c.month, c.day, 0, &h, &m, &s, c.latitude, c.longitude), 0);
    EXPECT_EQ(h * 60 + m, c.setH * 60 + c.setM) << c.latitude << " " << c.longitude << " " << c.month;
  }
}

TEST(Solar, PolarDayAndNight) {
  double hours = -1;
  EXPECT_EQ(RiseSet(2024, 6, 21, &hours, 1, 0, 78.2, 15.6), 1);
  EXPECT_EQ(RiseSet(2024, 6, 21, &hours, 0, 0, 78.2, 15.6), 1);
  int h = 9, m = 9, s = 9;
  EXPECT_EQ(sunTime(2024, 6, 21, 1, &h, &m, &s, 78.2, 15.6), 2);
  EXPECT_EQ(h + m + s, 0);
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 6, 21, 23, 0), 78.2, 15.6), 0);
  EXPECT_EQ(RiseSet(2024, 12, 21, &hours, 1, 0, 78.2, 15.6), 2);
  EXPECT_EQ(sunTime(2024, 12, 21, 0, &h, &m, &s, 78.2, 15.6), 1);
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 12, 21, 12, 0), 78.2, 15.6), 1);
  // A place that is not a number gives no event rather than a made-up time.
  EXPECT_NE(sunTime(2024, 6, 21, 1, &h, &m, &s, std::nan(""), 0), 0);
}

TEST(Solar, NightFollowsSunriseAndSunset) {
  struct Case {
    int hour, minute;
    int night;
  } cases[] = {{0, 0, 1}, {5, 50, 1}, {6, 5, 0}, {12, 0, 0}, {18, 0, 0}, {18, 15, 1}, {23, 59, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 6, 21, c.hour, c.minute), 0, 0), c.night) << c.hour << ":" << c.minute;
  // Far east the sunset falls earlier in the UTC day than the sunrise.
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 6, 21, 3, 0), 0, 170), 0);
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 6, 21, 12, 0), 0, 170), 1);
}

}  // namespace
