/*
 * Checks how schedule items find their windows, cut and move them, write themselves back and
 * report events, driven through the C functions with JSON texts and fixed times. Most tests follow
 * one path: Item() reads a text, wScheduleV2Item_Process is asked about one instant, and the
 * state, start and end it returns are compared. Two times are in play: the instant passed in
 * decides which window is current, while the driven wall clock decides when a single exclusion is
 * used up, so tests with such exclusions call WallAt first. Local() depends on the process time
 * zone, which the fixture sets and one test replaces. The fixture disposes of the items after each
 * test.
 */
#include <cstring>
#include <ctime>
#include <vector>

#include "tests/services/ScheduleItemFixture.h"

namespace {

TEST_F(ScheduleItemTest, DateTimeTextsAreToldApartByLength) {
  struct Case {
    const char* text;
    // A refused text's code shows which length it was judged by: 4 or 20 characters match no form
    // (-1), 19 is taken as date and time (-2), 10 as a date (-3) and 8 as a time (-4). That is why
    // "2025-3-1", eight characters long, fails as a time and not as a date.
    int result;
    // A text without seconds keeps its short form here, whereas a bare date is filled up with
    // midnight and a bare time with 1970-01-01.
    const char* localText;
    const char* localTime;
  } cases[] = {
      {"2025-03-01 08:00:07", 0, "2025-03-01 08:00:07", "08:00:07"},
      {"2025-03-01 08:00", 0, "2025-03-01 08:00", "08:00"},
      {"2025-03-01", 0, "2025-03-01 00:00:00", "00:00:00"},
      {"08:00:00", 0, "1970-01-01 08:00:00", "08:00:00"},
      {"8:00", -1, "", ""},
      {"2025-3-1", -4, "", ""},
      {"2025/03/01", -3, "", ""},
      {"2025.03.01 08.00.00", -2, "", ""},
      {"99999-01-01 08:00:00", -1, "", ""},
  };
  for (const Case& c : cases) {
    DateTime dt;
    EXPECT_EQ(DateTime_Parse(&dt, c.text, 0), c.result) << c.text;
    if (c.result != 0) continue;
    EXPECT_STREQ(dt.localText, c.localText) << c.text;
    EXPECT_STREQ(dt.localTime, c.localTime) << c.text;
  }
  // The other half follows from the epoch: 08:00 in winter is 07:00 UTC, in summer 06:00.
  DateTime dt;
  ASSERT_EQ(DateTime_Parse(&dt, "2025-01-15 08:00:00", 0), 0);
  EXPECT_STREQ(dt.utcText, "2025-01-15 07:00:00");
  ASSERT_EQ(DateTime_Parse(&dt, "2025-07-15 08:00:00", 0), 0);
  EXPECT_STREQ(dt.utcText, "2025-07-15 06:00:00");
  EXPECT_EQ(dt.localTm.tm_wday, 2);  // a Tuesday
  // Adding days across the spring change keeps the local time of day.
  ASSERT_EQ(DateTime_Parse(&dt, "2025-03-29 08:00:00", 0), 0);
  // The clocks go forward on 30 March, so the two days last 47 hours: from 07:00 UTC on the 29th
  // to 06:00 UTC on the 31st. Adding 2 * 86400 seconds to the epoch would give 09:00 local time.
  DateTime_AddDays(&dt, 2);
  EXPECT_STREQ(dt.localText, "2025-03-31 08:00:00");
  // An epoch some 31 million years ahead is refused with a code instead of being turned into text.
  EXPECT_EQ(DateTime_SetEpoch(&dt, 1000000000000000ll), -3);
}

TEST_F(ScheduleItemTest, WeeklyWindowIsActiveInsideAndNextWeekAtItsEnd) {
  wScheduleV2Item* item = Item(WeekItem("[\"mon\"]", "[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]"));
  ASSERT_NE(item, nullptr);
  wScheduleV2Item_ProcessResult r;
  wScheduleV2Item_Process(item, Local("2025-03-03 09:00:00"), &r, 0);  // a Monday
  EXPECT_EQ(r.state, wScheduleV2Item_State_Active);
  EXPECT_STREQ(r.start.localText, "2025-03-03 08:00:00");
  EXPECT_STREQ(r.end.localText, "2025-03-03 10:00:00");
  // The end is exclusive: at 10:00:00 sharp the window is already over, and the result describes
  // the next one, a week later.
  wScheduleV2Item_Process(item, Local("2025-03-03 10:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive);
  EXPECT_STREQ(r.start.localText, "2025-03-10 08:00:00");
  // Across the clock change the window keeps its local time.
  wScheduleV2Item_Process(item, Local("2025-03-25 12:00:00"), &r, 0);
  // 25 March is a Tuesday, so the next Monday is the 31st, one day after the clock change. The
  // window then starts at 06:00 UTC, where the winter ones start at 07:00 UTC.
  EXPECT_STREQ(r.start.localText, "2025-03-31 08:00:00");
}

TEST_F(ScheduleItemTest, EarliestWindowWinsWhateverTheListOrder) {
  wScheduleV2Item* item = Item(WeekItem(
      "[\"all\"]", "[{\"start\":\"12:00:00\",\"end\":\"13:00:00\"},{\"start\":\"07:00:00\",\"end\":\"08:00:00\"}]"));
  ASSERT_NE(item, nullptr);
  wScheduleV2Item_ProcessResult r;
  // Both windows are still ahead at 06:00, so taking the first one in the list would answer 12:00.
  // At 08:30 the morning window has passed, and the answer must be noon of the same day rather
  // than 07:00 tomorrow.
  wScheduleV2Item_Process(item, Local("2025-05-06 06:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive);
  EXPECT_STREQ(r.start.localText, "2025-05-06 07:00:00");
  wScheduleV2Item_Process(item, Local("2025-05-06 08:30:00"), &r, 0);
  EXPECT_STREQ(r.start.localText, "2025-05-06 12:00:00");
}

TEST_F(ScheduleItemTest, CancelledOccurrenceIsSkippedAndConsumedOnceOver) {
  const std::string excludes = "\"excludes\":{\"event\":[{\"start\":\"2025-03-03 08:00:00\"}]},";
  wScheduleV2Item* item =
      Item(WeekItem("[\"mon\"]", "[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]", excludes));
  ASSERT_NE(item, nullptr);
  // Reading sets this flag when members are defaulted, so it is cleared here. A later 1 can then
  // only come from the dropped exclusion.
  item->needsSaving = 0;
  // The wall clock stands before the end of the cancelled window, so neither the scan nor the
  // listing below may use up the exclusion.
  WallAt("2025-03-03 07:00:00");
  wScheduleV2Item_ProcessResult r;
  wScheduleV2Item_Process(item, Local("2025-03-03 07:00:00"), &r, 0);
  EXPECT_STREQ(r.start.localText, "2025-03-10 08:00:00");
  EXPECT_EQ(item->excludeEvents.count, 1);
  // Listed with the excluded ones, it is marked.
  EXPECT_EQ(Events(item, "2025-03-03 00:00:00", "2025-03-04 00:00:00", 0, 0, 1),
            "{\"start\":\"2025-03-03 08:00:00\",\"end\":\"2025-03-03 10:00:00\",\"excluded\":true}");
  EXPECT_EQ(item->needsSaving, 0);
  // Once the window has passed (by the wall clock) a scan that visits it drops the exclusion,
  // and the document must be written.
  WallAt("2025-03-03 10:00:00");
  // The instant asked about is the same as in the first call and only the wall clock has moved, to
  // the exact end of the window. This shows that the wall clock decides when an exclusion is
  // spent, and that the end itself already counts as past.
  wScheduleV2Item_Process(item, Local("2025-03-03 07:00:00"), &r, 0);
  EXPECT_EQ(item->excludeEvents.count, 0);
  EXPECT_EQ(item->needsSaving, 1);
  EXPECT_EQ(Written(item).find("2025-03-03 08:00:00"), std::string::npos);
}

TEST_F(ScheduleItemTest, MovedOccurrenceReplacesTheRegularOne) {
  const std::string excludes =
      "\"excludes\":{\"event\":[{\"start\":\"2025-03-10 08:00:00\",\"move\":\"2025-03-09 18:00:00\","
      "\"end\":\"2025-03-09 19:00:00\"}]},";
  wScheduleV2Item* item =
      Item(WeekItem("[\"mon\"]", "[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]", excludes));
  ASSERT_NE(item, nullptr);
  WallAt("2025-03-05 00:00:00");
  wScheduleV2Item_ProcessResult r;
  wScheduleV2Item_Process(item, Local("2025-03-05 00:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive);
  // The moved window on Sunday evening comes before the Monday it replaces, so the search has to
  // consider the new time as well as the regular day.
  EXPECT_STREQ(r.start.localText, "2025-03-09 18:00:00");
  EXPECT_STREQ(r.end.localText, "2025-03-09 19:00:00");
  // The listing gives one entry for the pair: start and end keep the regular time, and the new
  // time sits under "moved". The entry is not marked as excluded, although excluded ones were
  // asked for.
  EXPECT_EQ(Events(item, "2025-03-05 00:00:00", "2025-03-12 00:00:00", 0, 0, 1),
            "{\"start\":\"2025-03-10 08:00:00\",\"end\":\"2025-03-10 10:00:00\",\"moved\":{\"start\":\"2025-03-09 "
            "18:00:00\",\"end\":\"2025-03-09 19:00:00\"}}");
}

TEST_F(ScheduleItemTest, RangeExclusionResumesWhereTheRangeEnds) {
  struct Case {
    const char* end;
    const char* window;
    const char* next;
  } cases[] = {
      // 24, 25 and 26 December are excluded; the scan resumes at midnight of the 27th.
      {"2025-12-27", "08:00:00", "2025-12-27 08:00:00"},
      // A range ending during a day lets that day's later windows run.
      {"2025-12-26 09:00:00", "10:00:00", "2025-12-26 10:00:00"},
  };
  for (const Case& c : cases) {
    const std::string excludes =
        std::string("\"excludes\":{\"range\":[{\"start\":\"2025-12-24\",\"end\":\"") + c.end + "\"}]},";
    const std::string window = std::string("[{\"start\":\"") + c.window + "\",\"end\":\"11:00:00\"}]";
    wScheduleV2Item* item = Item(WeekItem("[\"all\"]", window, excludes));
    ASSERT_NE(item, nullptr);
    wScheduleV2Item_ProcessResult r;
    // Both windows end at 11:00, so at noon the one of the 23rd is over and the first candidate is
    // the 24th, inside the range. The search has to step over the whole exclusion to find its
    // answer.
    wScheduleV2Item_Process(item, Local("2025-12-23 12:00:00"), &r, 0);
    EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive) << c.end;
    EXPECT_STREQ(r.start.localText, c.next) << c.end;
  }
}

TEST_F(ScheduleItemTest, AWindowRunsOnlyOutsideARangeThatEndsDuringTheDay) {
  // 24 December 12:00 to 26 December 12:00 is excluded; every window is asked about at 10:30
  // on the 26th, inside the exclusion, and the straddling ones also once they run.
  const std::string excludes =
      "\"excludes\":{\"range\":[{\"start\":\"2025-12-24 12:00:00\",\"end\":\"2025-12-26 12:00:00\"}]},";
  struct Case {
    const char* window;  // "hh:mm:ss-hh:mm:ss"
    const char* at;
    int32_t state;
    const char* start;
    const char* end;
  } cases[] = {
      // Inside the exclusion: the next day's window.
      {"09:00:00-11:00:00", "2025-12-26 10:30:00", wScheduleV2Item_State_Unactive, "2025-12-27 09:00:00",
       "2025-12-27 11:00:00"},
      // Ending exactly where the exclusion ends: nothing of it is left.
      {"10:00:00-12:00:00", "2025-12-26 10:30:00", wScheduleV2Item_State_Unactive, "2025-12-27 10:00:00",
       "2025-12-27 12:00:00"},
      // Straddling the end: only the part after it runs.
      {"10:00:00-14:00:00", "2025-12-26 10:30:00", wScheduleV2Item_State_Unactive, "2025-12-26 12:00:00",
       "2025-12-26 14:00:00"},
      {"10:00:00-14:00:00", "2025-12-26 12:30:00", wScheduleV2Item_State_Active, "2025-12-26 12:00:00",
       "2025-12-26 14:00:00"},
      // Starting at or after the end: whole.
      {"12:00:00-14:00:00", "2025-12-26 10:30:00", wScheduleV2Item_State_Unactive, "2025-12-26 12:00:00",
       "2025-12-26 14:00:00"},
      {"13:00:00-14:00:00", "2025-12-26 10:30:00", wScheduleV2Item_State_Unactive, "2025-12-26 13:00:00",
       "2025-12-26 14:00:00"},
      // Straddling the start: only the part before it.
      {"10:00:00-14:00:00", "2025-12-24 10:30:00", wScheduleV2Item_State_Active, "2025-12-24 10:00:00",
       "2025-12-24 12:00:00"},
      {"10:00:00-14:00:00", "2025-12-24 12:00:00", wScheduleV2Item_State_Unactive, "2025-12-26 12:00:00",
       "2025-12-26 14:00:00"},
  };
  for (const Case& c : cases) {
    const std::string w(c.window);
    // The window text has fixed widths: characters 0 to 7 are the start, character 8 is the hyphen
    // and the rest is the end.
    wScheduleV2Item* item = Item(WeekItem(
        "[\"all\"]", "[{\"start\":\"" + w.substr(0, 8) + "\",\"end\":\"" + w.substr(9) + "\"}]", excludes));
    ASSERT_NE(item, nullptr);
    wScheduleV2Item_ProcessResult r;
    wScheduleV2Item_Process(item, Local(c.at), &r, 0);
    EXPECT_EQ(r.state, c.state) << c.window << " at " << c.at;
    EXPECT_STREQ(r.start.localText, c.start) << c.window << " at " << c.at;
    EXPECT_STREQ(r.end.localText, c.end) << c.window << " at " << c.at;
  }
  // Stepped through the days, the straddling window is never active inside the exclusion.
  wScheduleV2Item* item = Item(WeekItem("[\"all\"]", "[{\"start\":\"10:00:00\",\"end\":\"14:00:00\"}]", excludes));
  ASSERT_NE(item, nullptr);
  // The listing cuts windows just as the single query does: the 24th keeps its first two hours,
  // the 25th gives no entry, the 26th keeps its last two hours and the 27th is whole.
  EXPECT_EQ(Events(item, "2025-12-24 00:00:00", "2025-12-28 00:00:00"),
            "{\"start\":\"2025-12-24 10:00:00\",\"end\":\"2025-12-24 12:00:00\"},"
            "{\"start\":\"2025-12-26 12:00:00\",\"end\":\"2025-12-26 14:00:00\"},"
            "{\"start\":\"2025-12-27 10:00:00\",\"end\":\"2025-12-27 14:00:00\"}");
  // wScheduleV2Item_Work does nothing when called again within the same second of this counter, so
  // each step adds 1000 milliseconds. Without that, later steps would only see the state left by
  // the first.
  const uint64_t mono = 5000000;
  // Steps of ten minutes over 54 hours make 325 calls on one item, so state carried over from one
  // call to the next is tested too, unlike in the cases above, which use a new item each time.
  for (int64_t t = Local("2025-12-24 09:00:00"), i = 0; t <= Local("2025-12-26 15:00:00"); t += 600, i++) {
    wScheduleV2Item_Work(item, t, mono + (uint64_t)i * 1000);
    // The exclusion includes its start and leaves out its end, so at 12:00 on the 26th the item
    // may be active again.
    const bool excluded = t >= Local("2025-12-24 12:00:00") && t < Local("2025-12-26 12:00:00");
    if (excluded) {
      EXPECT_NE(item->state, wScheduleV2Item_State_Active) << LocalText(t);
    }
  }
}

// The instant of a UTC text.
int64_t Utc(const char* text) {
  struct tm tm;
  // strptime sets only the fields its format names, so the others must not hold stack garbage.
  memset(&tm, 0, sizeof(tm));
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  // timegm reads the fields as UTC whatever TZ says, so the expected instants do not pass through
  // the local time conversion under test.
  return (int64_t)timegm(&tm);
}

TEST_F(ScheduleItemTest, LocalTimesAtTheClockChangesMeanOneInstantForEveryKindOfItem) {
  // New York: on 2026-03-08 the clocks go from 02:00 EST to 03:00 EDT (07:00 UTC), on
  // 2026-11-01 from 02:00 EDT back to 01:00 EST (06:00 UTC).
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // The C library takes over the new TZ here, before any item is read. The rule names no hour for
  // the changes, which means 02:00 local time, and TearDown puts the earlier zone back.
  tzset();
  struct Case {
    const char* date;
    const char* start;
    const char* end;
    // Across a change the real length differs from the clock length: 01:30 to 03:00 in autumn
    // lasts two and a half hours, and 02:30 to 03:30 in spring lasts thirty minutes.
    const char* utcStart;
    const char* utcEnd;
  } cases[] = {
      // Autumn: 01:00-01:59 comes twice; the first pass (EDT) is meant.
      {"2026-11-01", "01:00:00", "01:45:00", "2026-11-01 05:00:00", "2026-11-01 05:45:00"},
      {"2026-11-01", "01:30:00", "03:00:00", "2026-11-01 05:30:00", "2026-11-01 08:00:00"},
      {"2026-11-01", "00:30:00", "01:30:00", "2026-11-01 04:30:00", "2026-11-01 05:30:00"},
      // Spring: 02:00-02:59 does not occur; such a time is 03:00 EDT, the first instant after.
      {"2026-03-08", "02:30:00", "03:30:00", "2026-03-08 07:00:00", "2026-03-08 07:30:00"},
      {"2026-03-08", "01:30:00", "02:15:00", "2026-03-08 06:30:00", "2026-03-08 07:00:00"},
      {"2026-03-08", "03:00:00", "04:00:00", "2026-03-08 07:00:00", "2026-03-08 08:00:00"},
  };
  for (const Case& c : cases) {
    const std::string times = std::string("{\"start\":\"") + c.start + "\",\"end\":\"" + c.end + "\"}";
    const std::string once = std::string("{\"startDate\":\"") + c.date + "\",\"endDate\":\"" + c.date +
                             "\",\"repeat\":{\"type\":\"once\",\"time\":" + times + "}}";
    const std::string week = "{\"startDate\":\"2026-01-01\",\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":"
                             "[\"all\"],\"time\":[" + times + "]}}";
    // Each kind is asked after the other has used the library's conversions, either way round.
    for (const std::string* text : {&once, &week, &once}) {
      wScheduleV2Item* item = Item(*text);
      ASSERT_NE(item, nullptr) << *text;
      wScheduleV2Item_ProcessResult r;
      // Three hours before the start is late evening of the day before in each case; 05:00 UTC,
      // for example, becomes 22:00 EDT. The weekly item's window of that day is over by then, so
      // both kinds must name the tested window as the next one.
      wScheduleV2Item_Process(item, Utc(c.utcStart) - 3 * 3600, &r, 0);
      EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive) << *text;
      // Epochs are compared because local text cannot tell the two passes of the repeated hour
      // apart: 01:30 EDT and 01:30 EST read the same.
      EXPECT_EQ(r.start.epoch, Utc(c.utcStart)) << *text << " started " << r.start.utcText;
      EXPECT_EQ(r.end.epoch, Utc(c.utcEnd)) << *text << " ended " << r.end.utcText;
    }
  }
}

TEST_F(ScheduleItemTest, DateRangesMatchWithinOneCalendarYear) {
  wScheduleV2Item* wrapped = Item(WeekItem("[\"all\"]", "[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]", "",
                                           "[{\"start\":\"nov,1\",\"end\":\"mar,1\"}]"));
  wScheduleV2Item* summer = Item(WeekItem("[\"all\"]", "[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]", "",
                                          "[{\"start\":\"mar,1\",\"end\":\"nov,1\"}]"));
  ASSERT_NE(wrapped, nullptr);
  ASSERT_NE(summer, nullptr);
  struct Case {
    // The range from 1 March to 1 November includes its first day and leaves out its last: 31
    // October 23:59:59 is inside, 1 November 00:00:00 is not. The range whose start is later in
    // the year than its end matches none of these dates, not even 15 December.
    const char* at;
    bool summer;
  } cases[] = {{"2025-02-28 12:00:00", false}, {"2025-03-01 00:00:00", true}, {"2025-10-31 23:59:59", true},
               {"2025-11-01 00:00:00", false}, {"2025-12-15 12:00:00", false}};
  for (const Case& c : cases) {
    DateTime dt;
    DateTime_Parse(&dt, c.at, 0);
    EXPECT_FALSE(wScheduleV2Item_ProcessWeekRange(wrapped, &dt)) << c.at;
    EXPECT_EQ(wScheduleV2Item_ProcessWeekRange(summer, &dt), c.summer) << c.at;
  }
  wScheduleV2Item_ProcessResult r;
  wScheduleV2Item_Process(wrapped, Local("2025-06-01 00:00:00"), &r, 0);
  // With no day matching, the search finds no window and the item counts as ended, although its
  // text gives no end date.
  EXPECT_EQ(r.state, wScheduleV2Item_State_Ended);
}

TEST_F(ScheduleItemTest, OnceItemRunsAsOnePeriodAcrossItsDays) {
  // The times belong to the first and last day only. At 23:00 on 2 June a daily 08:00 to 17:00
  // window would be closed, but this item is still active.
  int code = 0;
  wScheduleV2Item* item = Item(
      "{\"startDate\":\"2025-06-01\",\"endDate\":\"2025-06-03\",\"repeat\":{\"type\":\"once\",\"time\":{\"start\":"
      "\"08:00:00\",\"end\":\"17:00:00\"}}}",
      &code);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(code, 1);  // uuid, title and the rest came from defaults
  struct Case {
    const char* at;
    int32_t state;
  } cases[] = {{"2025-06-01 07:59:59", wScheduleV2Item_State_Unactive},
               {"2025-06-01 08:00:00", wScheduleV2Item_State_Active},
               {"2025-06-02 23:00:00", wScheduleV2Item_State_Active},
               {"2025-06-03 16:59:59", wScheduleV2Item_State_Active},
               {"2025-06-03 17:00:00", wScheduleV2Item_State_Ended}};
  for (const Case& c : cases) {
    wScheduleV2Item_ProcessResult r;
    wScheduleV2Item_Process(item, Local(c.at), &r, 0);
    EXPECT_EQ(r.state, c.state) << c.at;
    if (c.state == wScheduleV2Item_State_Ended) {
      // An ended item has no next occurrence. Its start holds a marker value instead of an
      // instant, so the texts below are not compared.
      EXPECT_EQ(r.start.epoch, wScheduleV2Item_NoOccurrence);
      continue;
    }
    EXPECT_STREQ(r.start.localText, "2025-06-01 08:00:00") << c.at;
    EXPECT_STREQ(r.end.localText, "2025-06-03 17:00:00") << c.at;
  }
}

TEST_F(ScheduleItemTest, OnceItemIsCutByARangeButNeverExtendedPastItsEnd) {
  wScheduleV2Item* item = Item(
      "{\"startDate\":\"2025-06-01\",\"endDate\":\"2025-06-03\",\"excludes\":{\"range\":[{\"start\":\"2025-06-02 "
      "12:00:00\",\"end\":\"2025-06-02 14:00:00\"},{\"start\":\"2025-06-10\",\"end\":\"2025-06-11\"}]},"
      "\"repeat\":{\"type\":\"once\",\"time\":{\"start\":\"08:00:00\",\"end\":\"17:00:00\"}}}");
  ASSERT_NE(item, nullptr);
  wScheduleV2Item_ProcessResult r;
  // The first range cuts the period in two, and each query returns only the piece that is running
  // or comes next. Before the range, the end is therefore 2 June 12:00 and not the item's own end.
  wScheduleV2Item_Process(item, Local("2025-06-01 09:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Active);
  EXPECT_STREQ(r.end.localText, "2025-06-02 12:00:00");
  // Inside the range: waiting for its end, up to the item's end, not to the later range.
  wScheduleV2Item_Process(item, Local("2025-06-02 13:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Unactive);
  EXPECT_STREQ(r.start.localText, "2025-06-02 14:00:00");
  EXPECT_STREQ(r.end.localText, "2025-06-03 17:00:00");
  wScheduleV2Item_Process(item, Local("2025-06-02 15:00:00"), &r, 0);
  EXPECT_EQ(r.state, wScheduleV2Item_State_Active);
  EXPECT_STREQ(r.start.localText, "2025-06-02 14:00:00");
  // The second piece ends with the item on 3 June. Taking the start of the next range as its end
  // would stretch it to 10 June.
  EXPECT_STREQ(r.end.localText, "2025-06-03 17:00:00");
}

TEST_F(ScheduleItemTest, WrittenItemReadsBackTheSame) {
  const std::string text =
      "{\"uuid\":\"0b6f3c1e-8a4d-4f7e-9c2b-1d5e6f7a8b9c\",\"title\":\"Say \\\"hi\\\"\\\\\\n\",\"description\":"
      "\"d\",\"external\":true,\"startDate\":\"2025-01-01 12:30:00\",\"holidays\":\"only\",\"outputs\":[\"Fan\","
      "\"\",3,\"Light\"],\"priority\":4,\"value\":{\"enabled\":true,\"value\":21.5},\"excludes\":{\"range\":[{"
      "\"start\":\"2025-12-24 10:00:00\",\"end\":\"2025-12-27\"}],\"event\":[{\"start\":\"2025-03-03 08:00:00\"},{"
      "\"start\":\"2025-03-10 08:00:00\",\"move\":\"2025-03-11 08:00:00\",\"end\":\"2025-03-11 09:00:00\"}]},"
      "\"repeat\":{\"type\":\"week\",\"every\":2,\"days\":[\"sat\",\"mon\"],\"time\":[{\"start\":\"08:00:00\","
      "\"end\":\"10:00:00\"}],\"range\":[{\"start\":\"mar,1\",\"end\":\"nov,15\"}]}}";
  // The start value differs from any expected code, so a 0 afterwards must have come from the
  // read.
  int code = -9;
  wScheduleV2Item* item = Item(text, &code);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(code, 0);  // nothing defaulted (a missing end date is no default)
  EXPECT_EQ(item->endDate.epoch, 0);
  // Of the four listed outputs, the empty string and the number are dropped.
  EXPECT_EQ(item->outputs.count, 2);
  const std::string written = Written(item);
  EXPECT_NE(written.find("\t\"endDate\": \"1970-01-01\",\r\n"), std::string::npos) << written;
  // Days are written in week order, whatever order they were given in.
  EXPECT_NE(written.find("\"days\": [\"mon\", \"sat\"]"), std::string::npos) << written;
  EXPECT_NE(written.find("\"value\": 21.5000"), std::string::npos) << written;
  int again = -9;
  wScheduleV2Item* copy = Item(written, &again);
  ASSERT_NE(copy, nullptr) << written;
  EXPECT_EQ(again, 0);
  // Local midnight of 1970-01-01 in this zone is epoch -3600. A 0 here shows that the written date
  // is read back as "no end date" and not as an instant.
  EXPECT_EQ(copy->endDate.epoch, 0);
  EXPECT_STREQ(copy->title.str, "Say \"hi\"\\\n");
  // Writing the copy must give the same text again, so repeated saving does not change the
  // document.
  EXPECT_EQ(Written(copy), written);
  EXPECT_EQ(copy->week->every, 2);
  EXPECT_EQ(copy->holidays, 3);
  // The range keeps only its dates.
  auto* range = (wScheduleV2Item_ExcludeRange*)copy->excludeRanges.first->item;
  EXPECT_STREQ(range->start.localText, "2025-12-24 00:00:00");
}

TEST_F(ScheduleItemTest, TimesGivenWithoutSecondsSurviveAWriteAndARead) {
  wScheduleV2Item* item = Item(
      "{\"startDate\":\"2025-06-01\",\"repeat\":{\"type\":\"once\",\"time\":{\"start\":\"2025-06-01 08:00\","
      "\"end\":\"2025-06-01 17:30\"}}}");
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->once, nullptr);
  const std::string written = Written(item);
  // Writing drops the date and fills in the seconds, so the copy is read from a full time of day
  // and not from the shorter form first given.
  EXPECT_NE(written.find("{\"start\": \"08:00:00\", \"end\": \"17:30:00\"}"), std::string::npos) << written;
  wScheduleV2Item* copy = Item(written);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->once, nullptr);
  EXPECT_EQ(copy->readError, 0);
}

TEST_F(ScheduleItemTest, ReadingRefusesOnlyAMissingStartDate) {
  struct Case {
    const char* text;
    // A negative code comes with no item at all. A 1 means that an item was made with defaults
    // filled in, which is why it needs saving.
    int code;
  } cases[] = {
      {"{}", -2},
      {"{\"startDate\":\"someday\"}", -2},
      {"{\"startDate\":42}", -2},
      {"{\"startDate\":\"2025-01-01\"}", 1},
      {"{\"uuid\":\"not-a-uuid\",\"startDate\":\"2025-01-01\",\"repeat\":{\"type\":\"monthly\"}}", 1},
  };
  for (const Case& c : cases) {
    int code = 0;
    wScheduleV2Item* item = Item(c.text, &code);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(item != nullptr, c.code >= 0) << c.text;
    if (!item) continue;
    EXPECT_EQ(item->needsSaving, 1);
    EXPECT_STREQ(item->title.str, "No title");
    // These texts have either no uuid or an unusable one, so a valid id must have been supplied
    // during reading.
    EXPECT_TRUE(uuid_Validate(item->id.text));
    // Without a usable repeat the item never becomes active.
    wScheduleV2Item_ProcessResult r;
    wScheduleV2Item_Process(item, Local("2025-06-01 12:00:00"), &r, 0);
    EXPECT_EQ(r.state, wScheduleV2Item_State_Calculating);
  }
}

// The event writer is a plain function and cannot capture a test's locals, so events are collected
// here and the test clears the list before it starts.
std::vector<int> g_events;
void RecordEvent(wScheduleV2*, wScheduleV2Item*, int event) { g_events.push_back(event); }

TEST_F(ScheduleItemTest, WorkReportsActivationDeactivationAndEnd) {
  g_events.clear();
  wScheduleV2Item_SetEventWriter(RecordEvent);
  wScheduleV2Item* item =
      Item("{\"startDate\":\"2025-03-03\",\"endDate\":\"2025-03-05\",\"repeat\":{\"type\":\"week\",\"days\":[\"all\"],"
           "\"time\":[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"}]}}");
  ASSERT_NE(item, nullptr);
  uint64_t mono = 1000;
  // Moves the wall clock, the instant asked about and the one-second counter together. If the
  // counter stood still, the call would be ignored and the old state returned.
  auto at = [&](const char* text) {
    WallAt(text);
    mono += 1000;
    wScheduleV2Item_Work(item, Local(text), mono);
    return item->state;
  };
  EXPECT_EQ(at("2025-03-03 07:00:00"), wScheduleV2Item_State_Unactive);
  // Within the same second nothing is done.
  wScheduleV2Item_Work(item, Local("2025-03-03 09:00:00"), mono + 999);
  // 09:00 lies inside the window, so an item that had been recomputed would be active here.
  EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
  EXPECT_EQ(at("2025-03-03 08:00:00"), wScheduleV2Item_State_Active);
  EXPECT_EQ(at("2025-03-03 10:00:00"), wScheduleV2Item_State_Unactive);
  // On deactivation the item already holds its next window, here that of the following day.
  EXPECT_STREQ(item->occurrenceStart.localText, "2025-03-04 08:00:00");
  EXPECT_EQ(at("2025-03-04 08:30:00"), wScheduleV2Item_State_Active);
  // The end date's own midnight ends a weekly item.
  EXPECT_EQ(at("2025-03-04 10:00:00"), wScheduleV2Item_State_Ended);
  // Only changes are reported: the first call, which finds the item waiting, adds no event. The
  // last step goes straight from active to ended and gives a single Ended event, without an
  // Unactivated before it.
  EXPECT_EQ(g_events, (std::vector<int>{wScheduleV2Item_Event_Activated, wScheduleV2Item_Event_Unactivated,
                                        wScheduleV2Item_Event_Activated, wScheduleV2Item_Event_Ended}));
  // The writer is set for all items and not for one, so it is removed before other tests call
  // wScheduleV2Item_Work.
  wScheduleV2Item_SetEventWriter(nullptr);
}

TEST_F(ScheduleItemTest, EventListingIsPagedAndBounded) {
  wScheduleV2Item* item =
      Item(WeekItem("[\"all\"]", "[{\"start\":\"08:00:00\",\"end\":\"09:00:00\"}]"));
  ASSERT_NE(item, nullptr);
  auto entry = [](int day) {
    char text[128];
    snprintf(text, sizeof(text), "{\"start\":\"2025-05-%02d 08:00:00\",\"end\":\"2025-05-%02d 09:00:00\"}", day, day);
    return std::string(text);
  };
  // The end of the asked period is exclusive: the window starting exactly at 3 May 08:00 is left
  // out.
  EXPECT_EQ(Events(item, "2025-05-01 00:00:00", "2025-05-03 08:00:00"), entry(1) + "," + entry(2));
  // Pages count from zero, so page 1 with two entries a page holds the third and fourth day. The
  // page size of 0 in the call above lists everything in the period.
  EXPECT_EQ(Events(item, "2025-05-01 00:00:00", "2025-05-10 00:00:00", 2, 1), entry(3) + "," + entry(4));
  int code = 0;
  Events(item, "tomorrow", "2025-05-10", 0, 0, 0, &code);
  EXPECT_EQ(code, -1);
  // A whole year of daily windows stops at the computation bound.
  std::string year = Events(item, "2025-01-01 00:00:00", "2027-01-01 00:00:00");
  size_t count = 0;
  // Each regular entry opens with this text, so counting it counts the entries. A moved occurrence
  // would match twice, but this item has none.
  for (size_t p = year.find("{\"start\""); p != std::string::npos; p = year.find("{\"start\"", p + 1)) count++;
  // The period asked for covers 730 days, so the count shows that the bound stopped the listing
  // and not the end of the period.
  EXPECT_EQ(count, 365u);
}

TEST_F(ScheduleItemTest, MonthDayAndNameLookups) {
  uint8_t month = 0, day = 0;
  EXPECT_EQ(wScheduleV2Item_ParseMonthDay("okt,31", &month, &day), 0);
  EXPECT_EQ(month, 10);
  EXPECT_EQ(day, 31);
  // Month names are matched against the schedule's own spelling, in which October is "okt"; the
  // English "oct" is refused. A month without a day is refused as well.
  EXPECT_EQ(wScheduleV2Item_ParseMonthDay("oct,31", &month, &day), -1);
  EXPECT_EQ(wScheduleV2Item_ParseMonthDay("mar", &month, &day), -1);
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("all"), 7);
  // Day names are case-sensitive, and "all" goes through the same lookup as the single days.
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("Mon"), -1);
  EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("jan"), 1);
}

}  // namespace
