#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/wString.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

const char kDefaultTZ[] = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// Local time under the default rule, with the core's "time zone applied" flag set.
class DateTimeMSTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTZ_ = tz ? tz : "";
    hadTZ_ = tz != nullptr;
    setenv("TZ", kDefaultTZ, 1);
    tzset();
    applied_ = 1;
    DateTimeMS_SetTimezoneFlag(&applied_);
    memset(&dt_, 0, sizeof(dt_));
  }
  void TearDown() override {
    DateTimeMS_SetTimezoneFlag(nullptr);
    if (hadTZ_) {
      setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static struct tm Utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    time_t secs = timegm(&t);
    gmtime_r(&secs, &t);  // weekday and day of year filled in
    return t;
  }
  static std::string Quiet(const std::function<void()>& fn) {
    CaptureStdout();
    fn();
    fflush(stdout);
    return CapturedStdout();
  }

  uint8_t applied_ = 0;
  DateTimeMS dt_;
  std::string savedTZ_;
  bool hadTZ_ = false;
};

TEST_F(DateTimeMSTest, SetEpochFillsBothFormsAndTheirTexts) {
  ASSERT_EQ(DateTimeMS_SetEpoch(&dt_, 1700000000123ull), 0);
  EXPECT_STREQ(dt_.utcText, "2023-11-14 22:13:20.123");
  EXPECT_STREQ(dt_.utcDate, "2023-11-14");
  EXPECT_STREQ(dt_.utcTime, "22:13:20");
  EXPECT_STREQ(dt_.localText, "2023-11-14 23:13:20.123");
  EXPECT_STREQ(dt_.localTime, "23:13:20");
  EXPECT_EQ(dt_.epochMs, 1700000000123ull);
  EXPECT_EQ(dt_.utcTm.tm_wday, 2);
}

TEST_F(DateTimeMSTest, NothingIsSetBeforeTheTimeZoneIsApplied) {
  ASSERT_EQ(DateTimeMS_SetEpoch(&dt_, 1700000000123ull), 0);
  DateTimeMS before = dt_;
  applied_ = 0;
  std::string out = Quiet([&] {
    EXPECT_EQ(DateTimeMS_SetEpoch(&dt_, 5000), -1);
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt_, "2024-01-01", 1, "%Y-%m-%d"), -2);
  });
  EXPECT_EQ(memcmp(&before, &dt_, sizeof(dt_)), 0);
  EXPECT_NE(out.find("DateTimeMS_SetEpoch: Timezone not set yet\r\n"), std::string::npos);
  EXPECT_NE(out.find("DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: -1\r\n"), std::string::npos);
  DateTimeMS_SetTimezoneFlag(nullptr);
  Quiet([&] { EXPECT_EQ(DateTimeMS_SetEpoch(&dt_, 5000), -1); });
}

TEST_F(DateTimeMSTest, SetKeepsTheFieldsItIsNotGiven) {
  ASSERT_EQ(DateTimeMS_SetEpoch(&dt_, 1700000000123ull), 0);
  EXPECT_EQ(DateTimeMS_Set(&dt_, -1, -1, -1, -1, -1, -1, 0), 0);
  EXPECT_EQ(dt_.epochMs, 1700000000000ull) << "the same instant, milliseconds dropped";
  EXPECT_EQ(DateTimeMS_Set(&dt_, 2024, 2, 29, -1, -1, -1, 1), 0);
  EXPECT_STREQ(dt_.utcText, "2024-02-29 22:13:20.000");
  EXPECT_EQ(DateTimeMS_Set(&dt_, -1, -1, 32, -1, -1, -1, 1), 0);
  EXPECT_STREQ(dt_.utcDate, "2024-03-03") << "out-of-range fields are carried";
  ASSERT_EQ(DateTimeMS_New(&dt_, 2025, 12, 31, 23, 59, 59, 1), 0);
  EXPECT_EQ(DateTimeMS_AddSeconds(&dt_, 1), 0);
  EXPECT_STREQ(dt_.utcText, "2026-01-01 00:00:00.000");
  EXPECT_EQ(DateTimeMS_AddMinutes(&dt_, -60), 0);
  EXPECT_EQ(DateTimeMS_AddHours(&dt_, 2), 0);
  EXPECT_STREQ(dt_.utcText, "2026-01-01 01:00:00.000");
  DateTimeMS later = dt_;
  EXPECT_EQ(DateTimeMS_AddMonths(&later, 1), 0);
  EXPECT_STREQ(later.localDate, "2026-02-01");
  EXPECT_EQ(DateTimeMS_Diff(&dt_, &later), 31ll * 86400000);
}

TEST_F(DateTimeMSTest, AddDaysKeepsTheLocalClockAcrossBothDaylightSavingChanges) {
  struct Case {
    int month, day;
    int64_t hours;
  } cases[] = {{3, 29, 23}, {10, 25, 25}, {3, 28, 24}, {10, 26, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.month * 100 + c.day);
    ASSERT_EQ(DateTimeMS_New(&dt_, 2026, c.month, c.day, 0, 0, 0, 0), 0);
    uint64_t before = dt_.epochMs;
    EXPECT_STREQ(dt_.localTime, "00:00:00");
    ASSERT_EQ(DateTimeMS_AddDays(&dt_, 1), 0);
    EXPECT_STREQ(dt_.localTime, "00:00:00");
    EXPECT_EQ(dt_.localTm.tm_mday, c.day + 1);
    EXPECT_EQ((int64_t)(dt_.epochMs - before), c.hours * 3600000);
  }
}

TEST_F(DateTimeMSTest, InstantsBeforeTheEpochAreClampedBySetTM) {
  std::string out = Quiet([&] { EXPECT_EQ(DateTimeMS_SetTM(&dt_, 0, 0, 12, 1, 5, 60, 1), 0); });
  EXPECT_EQ(dt_.epochMs, 0u);
  EXPECT_NE(out.find("DateTimeMS_SetTM: Non-positive epoch ("), std::string::npos);
  EXPECT_NE(out.find("), clamping to 0\r\n"), std::string::npos);
}

TEST_F(DateTimeMSTest, ParseCustomFillsUnnamedFieldsFromTheEpoch) {
  struct Case {
    const char* text;
    const char* format;
    int result;
    const char* utc;
  } cases[] = {
      {"2024-03-05T10:00", "%Y-%m-%dT%H:%M", 0, "2024-03-05 10:00:00.000"},
      {"2024-03-05T14:07:09", "%Y-%m-%dT%H:%M:%S", 0, "2024-03-05 14:07:09.000"},
      {"10:00", "%H:%M", 0, "1970-01-01 10:00:00.000"},
      {"Tue, 05 Mar 2024 14:07:09", "%a, %d %b %Y %H:%M:%S", 0, "2024-03-05 14:07:09.000"},
      {"1960-01-01", "%Y-%m-%d", -1, nullptr},
      {"2024/03/05", "%Y-%m-%d", -1, nullptr},
      {"2024-03-05", "%Y-%m-%d %H", -1, nullptr},
      {"x", "%Q", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    memset(&dt_, 0, sizeof(dt_));
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt_, c.text, 1, c.format), c.result);
    if (c.utc) {
      EXPECT_STREQ(dt_.utcText, c.utc);
    } else {
      EXPECT_EQ(dt_.epochMs, 0u) << "a failed parse sets nothing";
    }
  }
  ASSERT_EQ(DateTimeMS_ParseCustom(&dt_, "2026-07-01 12:00", 0, "%Y-%m-%d %H:%M"), 0);
  EXPECT_STREQ(dt_.utcText, "2026-07-01 10:00:00.000") << "local summer time is UTC+2";
}

TEST_F(DateTimeMSTest, ParseReadsFourFixedLayouts) {
  struct Case {
    const char* text;
    int result;
    const char* utc;
  } cases[] = {
      {"2024-03-05 14:07:09", 0, "2024-03-05 14:07:09"},
      {"2024-03-05 14:07", 0, "2024-03-05 14:07:00"},
      {"2024-03-05", 0, "2024-03-05 00:00:00"},
      {"14:07:09", 0, "1970-01-01 14:07:09"},
      {"2024-03-05 14", -1, nullptr},
      {"2024x03x05 14:07:09", -2, nullptr},
      {"abcdefghijklmnop", -3, nullptr},
      {"abcd-ef-gh", -4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeMS_Parse(&dt_, c.text, 1), c.result);
    if (c.utc) {
      EXPECT_STREQ(dt_.utcText, c.utc);
      EXPECT_EQ(strlen(dt_.utcTime), 8u);
    }
  }
}

// The C library's strftime in the C locale is the reference for every conversion both know.
TEST_F(DateTimeMSTest, FormatterMatchesTheCLocaleFormatter) {
  const char* conversions[] = {"%a", "%A", "%b", "%h", "%B", "%c", "%C", "%d", "%D", "%x", "%e", "%F", "%G",
                               "%g", "%H", "%I", "%j", "%m", "%M", "%n", "%t", "%p", "%r", "%R", "%S", "%T",
                               "%X", "%u", "%U", "%V", "%w", "%W", "%y", "%Y", "%%", "%Ey", "%OH"};
  struct tm dates[] = {Utc(2024, 3, 5, 14, 7, 9), Utc(2021, 1, 1),           Utc(2024, 12, 30, 23, 59, 59),
                       Utc(2020, 12, 31, 12),     Utc(2022, 1, 2, 0, 0, 1),  Utc(2026, 1, 1),
                       Utc(2027, 1, 1),           Utc(2016, 2, 29, 12, 30),  Utc(2000, 6, 15, 0, 0, 0),
                       Utc(2009, 12, 31),         Utc(2010, 1, 3, 11, 0, 0), Utc(1999, 12, 31, 13)};
  for (const auto& t : dates) {
    for (const char* conv : conversions) {
      char mine[128], ref[128];
      my_strftime(mine, sizeof(mine), conv, &t);
      strftime(ref, sizeof(ref), conv, &t);
      EXPECT_STREQ(mine, ref) << conv << " for " << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday;
    }
  }
}

TEST_F(DateTimeMSTest, IsoWeeksAtYearEdges) {
  struct Case {
    struct tm date;
    const char* text;
  } cases[] = {
      {Utc(2021, 1, 1), "2020-W53"},   {Utc(2024, 12, 30), "2025-W01"}, {Utc(2020, 12, 31), "2020-W53"},
      {Utc(2022, 1, 2), "2021-W52"},   {Utc(2026, 1, 1), "2026-W01"},   {Utc(2027, 1, 1), "2026-W53"},
      {Utc(2015, 12, 31), "2015-W53"}, {Utc(2019, 12, 30), "2020-W01"}, {Utc(2018, 1, 1), "2018-W01"},
  };
  for (const auto& c : cases) {
    char text[32];
    my_strftime(text, sizeof(text), "%G-W%V", &c.date);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(DateTimeMSTest, FormatterEdges) {
  struct tm t = Utc(2024, 3, 5, 14, 7, 9);
  char buf[64];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(my_strftime(buf, 10, "%Y-%m-%d %H:%M:%S", &t), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(my_strftime(buf, 0, "%Y", &t), 0u);
  EXPECT_EQ(my_strftime(buf, sizeof(buf), "%z%Z|%q|%", &t), 5u);
  EXPECT_STREQ(buf, "|%q|%");
  EXPECT_EQ(my_strftime(buf, 11, "%Y-%m-%d", &t), 10u) << "exactly room for the text and its NUL";
}

TEST_F(DateTimeMSTest, ParserFields) {
  struct tm t;
  memset(&t, 0, sizeof(t));
  const char* rest = my_strptime("2024-03-05T14:07:09Z", "%Y-%m-%dT%H:%M:%S", &t);
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "Z");
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 5);
  EXPECT_EQ(t.tm_hour, 14);
  struct Case {
    const char* text;
    int year;
  } years[] = {{"68", 168}, {"69", 69}, {"00", 100}, {"99", 99}};
  for (const auto& c : years) {
    ASSERT_NE(my_strptime(c.text, "%y", &t), nullptr);
    EXPECT_EQ(t.tm_year, c.year) << c.text;
  }
  EXPECT_STREQ(my_strptime("123", "%H", &t), "3") << "two digits at most";
  EXPECT_STREQ(my_strptime("20245", "%Y", &t), "5") << "four digits at most";
  EXPECT_EQ(my_strptime("x1", "%H", &t), nullptr);
  EXPECT_EQ(my_strptime("a", "b", &t), nullptr);
  EXPECT_STREQ(my_strptime("tuesday", "%a", &t), "sday");
  EXPECT_EQ(t.tm_wday, 2);
  EXPECT_STREQ(my_strptime("Xyz", "%b", &t), "Xyz") << "no name: passed over";
  EXPECT_STREQ(my_strptime("%5", "%%%d", &t), "");
}

TEST_F(DateTimeMSTest, TimegmMatchesTheCLibrary) {
  struct tm cases[] = {Utc(1970, 1, 1), Utc(2024, 2, 29, 23, 59, 59), Utc(2100, 3, 1), Utc(1969, 12, 31, 23)};
  for (auto t : cases) {
    struct tm copy = t;
    EXPECT_EQ(my_timegm(&t), (int64_t)timegm(&copy));
  }
  struct tm carried = Utc(2024, 1, 31);
  carried.tm_mday = 32;
  carried.tm_hour = 25;
  carried.tm_mon = 13;  // carried into the next year
  struct tm copy = carried;
  EXPECT_EQ(my_timegm(&carried), (int64_t)timegm(&copy));
}

TEST_F(DateTimeMSTest, TimeStampsAndDurations) {
  EXPECT_STREQ(ms_time_to_string(nullptr, 1700000000999ull, 1, nullptr, 0), "2023-11-14 22:13:20");
  EXPECT_STREQ(g_TimeBuffer, "2023-11-14 22:13:20");
  char own[32];
  EXPECT_STREQ(ms_time_to_string("%H:%M", 1700000000000ull, 0, own, sizeof(own)), "23:13");
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {{90061, "1d 1h 1m 1s"}, {3600, "1h 0m 0s"}, {60, "1m 0s"}, {59, "59s"}, {0, "0s"}};
  for (const auto& c : cases) {
    wString s;
    wString_Initialize(&s, 4);
    wString_Put(&s, ">");
    EXPECT_EQ(time_PrintFromSeconds(&s, c.seconds), 0);
    EXPECT_EQ(std::string(s.str), std::string(">") + c.text);
    wString_Dispose(&s);
    EXPECT_STREQ(seconds_to_string(c.seconds), c.text);
  }
}

TEST_F(DateTimeMSTest, NowFollowsTheWallClock) {
  FakeClock::Install(1000, 1767225600250ull);
  ASSERT_EQ(DateTimeMS_Now(&dt_), 0);
  EXPECT_STREQ(dt_.utcText, "2026-01-01 00:00:00.250");
  EXPECT_STREQ(dt_.localText, "2026-01-01 01:00:00.250");
}

}  // namespace
