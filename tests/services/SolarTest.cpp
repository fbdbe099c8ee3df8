#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "services/Clock.h"
#include "services/Solar.h"
#include "tests/support/ReferenceSun.h"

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

// Sunrise and sunset by the general solar position formulas (fractional year, equation of time
// and declination series), a method of its own, as instants: those of the UTC days from two
// before t's to the one after. Sorted; empty for days on which the sun does not cross the horizon.
struct SunEvent {
  double at;
  bool rise;
};
std::vector<SunEvent> ReferenceEvents(double t, double latitude, double longitude) {
  std::vector<SunEvent> events;
  const double today = std::floor(t / 86400) * 86400;
  for (int k = -2; k <= 1; k++) {
    const double dayStart = today + k * 86400;
    const time_t at = (time_t)dayStart;
    struct tm utc;
    gmtime_r(&at, &utc);
    const int year = utc.tm_year + 1900;
    const double days = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365;
    const double noon = 12 - longitude / 15;
    const double g = 2 * M_PI / days * (utc.tm_yday + (noon - 12) / 24);
    const double eqtime = 229.18 * (0.000075 + 0.001868 * cos(g) - 0.032077 * sin(g) - 0.014615 * cos(2 * g) -
                                    0.040849 * sin(2 * g));
    const double decl = 0.006918 - 0.399912 * cos(g) + 0.070257 * sin(g) - 0.006758 * cos(2 * g) +
                        0.000907 * sin(2 * g) - 0.002697 * cos(3 * g) + 0.00148 * sin(3 * g);
    const double phi = latitude * M_PI / 180;
    const double c = cos(90.833 * M_PI / 180) / (cos(phi) * cos(decl)) - tan(phi) * tan(decl);
    if (c < -1 || c > 1) continue;
    const double ha = acos(c) * 180 / M_PI;
    events.push_back({dayStart + 60 * (720 - 4 * (longitude + ha) - eqtime), true});
    events.push_back({dayStart + 60 * (720 - 4 * (longitude - ha) - eqtime), false});
  }
  std::sort(events.begin(), events.end(), [](const SunEvent& a, const SunEvent& b) { return a.at < b.at; });
  return events;
}

TEST(Solar, NightAndDayFollowTheSunsEventsAroundTheInstantWhereverTheyFallInTheUtcDay) {
  struct Case {
    const char* place;
    double latitude, longitude;
    int year, month, day;  // a UTC date; the two days from its 00:00 are walked
    double margin;         // seconds around an event left unjudged: the two methods differ a little
  } cases[] = {
      {"New Orleans", 29.95, -90.07, 2024, 3, 2, 300},   // sunset about 00:00 UTC
      {"Dhaka", 23.81, 90.41, 2024, 10, 22, 300},        // sunrise about 00:00 UTC
      // Just after the midnight sun: the sun sets briefly, near 00:00 UTC at first; near the
      // horizon the two methods differ by several minutes.
      {"Tromso", 69.65, 18.96, 2024, 7, 26, 1200},
      {"Tromso", 69.65, 18.96, 2024, 7, 28, 1200},
      {"Tromso", 69.65, 18.96, 2024, 7, 31, 1200},
      {"Stockholm", 59.33, 18.07, 2024, 12, 21, 300},
      {"Wellington", -41.29, 174.78, 2024, 6, 21, 300},  // sunset and sunrise both across 00:00 UTC
      {"Honolulu", 21.31, -157.86, 2024, 1, 15, 300},
  };
  for (const Case& c : cases) {
    const double from = (double)AbsTime(c.year, c.month, c.day, 0, 0);
    int judged = 0;
    for (double t = from; t < from + 2 * 86400; t += 600) {
      const std::vector<SunEvent> events = ReferenceEvents(t, c.latitude, c.longitude);
      const SunEvent* last = nullptr;
      bool near = false;
      for (const SunEvent& e : events) {
        if (std::fabs(e.at - t) < c.margin) near = true;
        if (e.at <= t) last = &e;
      }
      if (!last || near) continue;  // no reference event yet: the midnight sun, not judged here
      judged++;
      int64_t y;
      int mo, d, h, mi, s;
      Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, t);
      EXPECT_EQ(isNightPeriod(t, c.latitude, c.longitude), last->rise ? 0 : 1)
          << c.place << " at " << y << "-" << mo << "-" << d << " " << h << ":" << mi << " UTC";
    }
    EXPECT_GT(judged, 100) << c.place;
  }
  // Local noon in New Orleans (18:00 UTC) is day, local midnight in Dhaka (18:00 UTC) night.
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 3, 2, 18, 0), 29.95, -90.07), 0);
  EXPECT_EQ(isNightPeriod((double)AbsTime(2024, 10, 22, 18, 0), 23.81, 90.41), 1);
}


// Every 15 minutes of 2024 the flag is the reference's, except where the reference's sun lies
// within 0.1 degree of the line between night and day (the two methods differ by less).
TEST(Solar, NightAndDayFollowTheSunsAltitudeAllYearFromPoleToPole) {
  const double from = (double)AbsTime(2024, 1, 1, 0, 0), to = (double)AbsTime(2025, 1, 1, 0, 0);
  for (const reference_sun::Place& p : reference_sun::kPlaces) {
    int judged = 0, wrong = 0;
    std::string first;
    for (double t = from; t < to; t += 900) {
      const double height = reference_sun::Height(t, p.latitude, p.longitude);
      if (std::fabs(height) < 0.1) continue;
      judged++;
      if (isNightPeriod(t, p.latitude, p.longitude) == (height < 0 ? 1 : 0)) continue;
      if (wrong++ > 0) continue;
      int64_t y;
      int mo, d, h, mi, s;
      Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, t);
      first = std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d) + " " + std::to_string(h) + ":" +
              std::to_string(mi) + " UTC";
    }
    EXPECT_EQ(wrong, 0) << p.name << " of " << judged << ", first at " << first;
    EXPECT_GT(judged, 33000) << p.name;
  }
}

}  // namespace
