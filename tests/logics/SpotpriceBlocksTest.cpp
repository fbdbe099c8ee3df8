/*
 * Drives block types 1401 (price figures), 1402 (displacement) and 1403 (selector of cheap quarter
 * hours) against one shared price service, with time zone and wall clock fixed by the fixture. A
 * test makes its block, stores a JSON price answer through Store, links variables to the inputs,
 * steps the block and reads its outputs. Store requires the service to exist, which is why Make
 * comes first in each test. Inputs are linked by address, so changing the variable is enough to
 * change what the next step sees. Utc yields milliseconds while the blocks count in seconds, hence
 * the divisions by 1000.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Libs/DateTimeMS.h"
#include "Libs/wString.h"
#include "services/Spotprice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

// Has static storage because SetUp hands out its address, which must stay valid after the fixture
// object is gone.
uint8_t g_tzApplied = 1;

// The constants go in verbatim between the braces, so callers pass bare members such as "Type":4
// without braces of their own; an empty string gives an empty object.
std::string Element(int type, const std::string& constants = "") {
  return "{\"id\":1,\"type\":" + std::to_string(type) +
         ",\"uuid\":\"91111111-2222-4333-8444-555555555555\",\"constant\":{" + constants + "}}";
}

uint64_t Utc(const char* text) {
  DateTimeMS dt;
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(DateTimeMS_ParseCustom(&dt, text, 1, "%Y-%m-%dT%H:%M:%S"), 0) << text;
  return dt.epochMs;
}

// A feed answer for the UTC day 2026-01-15 with the price (öre) of each quarter hour i.
template <typename F>
std::string Day(F price) {
  std::string body = "[";
  for (int i = 0; i < 96; i++) {
    char element[128];
    // Index 41 gives 41 / 4 = 10 and 41 % 4 * 15 = 15, so 10:15. The price is divided by 100
    // because the feed states SEK; a step of 25 öre becomes 0.25, which four decimals hold
    // exactly.
    snprintf(element, sizeof(element), "%s{\"SEK_per_kWh\":%.4f,\"time_start\":\"2026-01-15T%02d:%02d:00+00:00\"}",
             i ? "," : "", price(i) / 100.0, i / 4, i % 4 * 15);
    body += element;
  }
  return body + "]";
}

// Blocks on the shared service, in UTC, with the wall clock at 2026-01-15 10:07 UTC. The
// service's tasks never run here; prices are stored as a feed answer and the figures updated.
class SpotpriceBlocksTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // The C library takes up the changed TZ for localtime_r only after tzset, so the two calls
    // belong together.
    tzset();
    DateTimeMS_SetTimezoneFlag(&g_tzApplied);
    FakeClock::Install();
    // 10:07 lies inside quarter hour 40 (10:00 to 10:15), which makes Price(40) = 1000 the current
    // price in the tests below.
    FakeClock::SetWall(Utc("2026-01-15T10:07:00"));
  }
  // The clock change test leaves another zone in the environment; removing it here keeps it from
  // reaching later tests in the same process.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // A failed ASSERT in here only leaves this helper, and the calling test carries on with whatever
  // prices the service then holds.
  static void Store(const std::string& answer) {
    ASSERT_NE(g_Spotprice, nullptr);
    ASSERT_EQ(_Spotprice_StoreAnswer(g_Spotprice, answer.data(), answer.size()), 0);
    Spotprice_Update(g_Spotprice);
  }
  static double Price(int i) { return 25.0 * i; }  // rising through the day, exact in single precision
};

// A constant Type without a figure (20) gives an error and price 0, whereas a connected input out
// of range (17 or -1) falls back to figure 0 without an error. Figure 2 is the middle of the
// forward range: (2375 - 1000) / 2 + 1000 = 1687.5.
TEST_F(SpotpriceBlocksTest, FiguresOfTheServiceByType) {
  struct Case {
    const char* constants;
    double typeInput;  // < -50: not connected
    double price, time;
    uint8_t error;
  } cases[] = {
      {"\"Type\":0", -99, Price(40), 0, 0},                                   // current price (10:00)
      {"\"Type\":4", -99, Price(95), (double)Utc("2026-01-15T23:45:00") / 1000, 0},  // forward maximum
      {"\"Type\":12", -99, Price(95), (double)Utc("2026-01-15T23:45:00") / 1000, 0},
      {"\"Type\":9", -99, Price(40), (double)Utc("2026-01-15T10:00:00") / 1000, 0},  // forward minimum
      {"\"Type\":1", -99, Price(40), (double)Utc("2026-01-15T10:00:00") / 1000, 0},
      {"\"Type\":5", -99, 0, (double)Utc("2026-01-15T00:00:00") / 1000, 0},          // today's minimum
      {"\"Type\":6", -99, Price(95) / 2, 0, 0},                                       // today's mid
      {"\"Type\":13", -99, 0, (double)Utc("2026-01-15T00:00:00") / 1000, 0},         // month minimum
      {"\"Type\":20", -99, 0, 0, 1},                                                  // no such figure
      {"\"Type\":4", 17, Price(40), 0, 0},                                            // out of range: 0
      {"\"Type\":4", -1, Price(40), 0, 0},
      {"\"Type\":0", 2.5, (Price(95) - Price(40)) / 2 + Price(40), 0, 0},             // truncated to 2
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1401, c.constants).c_str()), 0);
    EXPECT_EQ(bench.block()->workDivider, 1);
    Store(Day(Price));
    // Must outlive the step below, because the block is given its address and not its value.
    double type = c.typeInput;
    // The case with -1 passes this test and is fed as a real value; only -99 leaves the input
    // unconnected, so that the constant decides.
    if (c.typeInput > -50) {
      ASSERT_TRUE(bench.Feed("DEC", "Type", &type));
    }
    bench.Step({{1, 1}});
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Price"), c.price) << c.constants << " " << c.typeInput;
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Time"), c.time) << c.constants << " " << c.typeInput;
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), c.error) << c.constants;
    // A time of 0 marks a figure without an instant, and then the distance is 0 too. Otherwise it
    // may be negative: the forward minimum at 10:00 gives -420 s, as its quarter hour has already
    // begun.
    const double timeToPrice = c.time == 0 ? 0 : c.time - (double)Utc("2026-01-15T10:07:00") / 1000;
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "TimeToPrice"), timeToPrice) << c.constants;
  }
}

// The bounds act as whole hours, both rounded down: 01:30 to 03:10 becomes 01:00 to 03:00, quarter
// hours 4 to 11, with prices 100 to 275 and middle 187.5. Figure 5 is an error once a span is
// connected, and so is a span without prices. In the span from 23:00 the first quarter hour has no
// price, so the middle of 0 and 75 is expected.
TEST_F(SpotpriceBlocksTest, FiguresOfASpan) {
  struct Case {
    double type;
    const char* start;
    const char* end;
    double price;
    uint8_t error;
  } cases[] = {
      {1, "2026-01-15T01:30:00", "2026-01-15T03:10:00", Price(4), 0},  // the hours 01 and 02
      {4, "2026-01-15T01:30:00", "2026-01-15T03:10:00", Price(11), 0},
      {3, "2026-01-15T01:30:00", "2026-01-15T03:10:00", (Price(4) + Price(11)) / 2, 0},
      {0, "2026-01-15T01:30:00", "2026-01-15T03:10:00", Price(4), 0},  // its first quarter hour
      {0, "2026-01-14T23:00:00", "2026-01-15T01:00:00", (Price(0) + Price(3)) / 2, 0},  // none there: mid
      {5, "2026-01-15T01:30:00", "2026-01-15T03:10:00", 0, 1},
      {1, "2026-01-13T01:00:00", "2026-01-13T03:00:00", 0, 1},  // no prices in the span
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1401).c_str()), 0);
    Store(Day(Price));
    double type = c.type, start = (double)Utc(c.start) / 1000, end = (double)Utc(c.end) / 1000;
    ASSERT_TRUE(bench.Feed("DEC", "Type", &type));
    ASSERT_TRUE(bench.Feed("DEC", "StartTime", &start));
    ASSERT_TRUE(bench.Feed("DEC", "EndTime", &end));
    bench.Step({{1, 1}});
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Price"), c.price) << c.type << " " << c.start;
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), c.error) << c.type << " " << c.start;
  }
}

TEST_F(SpotpriceBlocksTest, ASpanDoesNotFollowNewPricesUntilItChanges) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1401, "\"Type\":4").c_str()), 0);
  Store(Day(Price));
  double start = (double)Utc("2026-01-15T01:00:00") / 1000, end = (double)Utc("2026-01-15T02:00:00") / 1000;
  ASSERT_TRUE(bench.Feed("DEC", "StartTime", &start));
  ASSERT_TRUE(bench.Feed("DEC", "EndTime", &end));
  bench.Step({{1, 1}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Price"), Price(7));
  // The maximum of the span is now 1175, yet the next step must still show 175, because neither
  // bound has changed.
  Store(Day([](int i) { return 1000.0 + 25.0 * i; }));
  bench.Step({{2, 2}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Price"), Price(7));
  // Moves the linked end to 03:00. The changed span is worked out afresh from the new prices, over
  // quarter hours 4 to 11, giving 1000 + 275.
  end += 3600;
  bench.Step({{3, 3}});
  EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Price"), 1000 + Price(11));
}

TEST_F(SpotpriceBlocksTest, DisplacementIsASignedShareOfTheDaysRange) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1402).c_str()), 0);
  void* slot = nullptr;
  // Lower is an output name only, so looking it up as an input yields 0.
  EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "DEC", "Lower", &slot), 0);
  double* lower = bench.Out<double>("DEC", "Lower");
  double* higher = bench.Out<double>("DEC", "Higher");
  double* value = bench.Out<double>("DEC", "Value");
  // Current 1000 within 0..2375: c = 1 - 2 * 1000 / 2375.
  Store(Day(Price));
  bench.Step({{1, 1}});
  // Calculated in single precision on purpose: EXPECT_DOUBLE_EQ allows only a few units in the
  // last place of a double, so the same formula in doubles would not match. The result is about
  // 0.158, or 15.8 percent.
  const double c = (double)(1.0f + (1000.0f - 0.0f) / (2375.0f - 0.0f) * -2.0f);
  EXPECT_DOUBLE_EQ(*value, 100 * c);
  EXPECT_DOUBLE_EQ(*higher, 100 * c);
  EXPECT_EQ(*lower, 0);
  // The current price near the top: negative.
  Store(Day([](int i) { return i == 40 ? 3000.0 : 25.0 * i; }));
  // 3000 is now both the current price and the maximum, so the share is 1 - 2 * 3000 / 3000 = -1.
  // Lower carries the size of a negative value without its sign, and Higher stays 0.
  bench.Step({{2, 2}});
  EXPECT_DOUBLE_EQ(*value, -100);
  EXPECT_DOUBLE_EQ(*lower, 100);
  EXPECT_EQ(*higher, 0);
  // All prices equal: nothing to shift.
  Store(Day([](int) { return 50.0; }));
  // Maximum minus minimum is 0 here and would be the divisor of the share; the block must answer 0
  // everywhere without raising its error.
  bench.Step({{3, 3}});
  EXPECT_EQ(*value, 0);
  EXPECT_EQ(*lower, 0);
  EXPECT_EQ(*higher, 0);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), 0);
}

// Prices that are a permutation of 0..95 (times 25), so the cheapest quarter hours are known.
double Shuffled(int i) { return 25.0 * ((i * 37) % 96); }

// The requested number is limited to the day: 200 selects all 96 quarter hours and -3 selects
// none.
TEST_F(SpotpriceBlocksTest, SelectorPicksTheCheapestQuarterHours) {
  struct Case {
    double quarters;
    int selected;
  } cases[] = {{5, 5}, {0, 0}, {200, 96}, {-3, 0}};
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1403).c_str()), 0);
    Store(Day(Shuffled));
    double quarters = c.quarters;
    ASSERT_TRUE(bench.Feed("DEC", "Quarters", &quarters));
    bench.Step({{1, 1}});
    const std::string today = bench.Out<wString>("STRING", "MapToday")->str;
    ASSERT_EQ(today.size(), 96u);
    EXPECT_EQ(std::count(today.begin(), today.end(), '1'), c.selected) << c.quarters;
    // Together with the count above this accounts for all 96 characters, so no quarter hour of
    // today is left as '?', the mark for a missing price.
    EXPECT_EQ(std::count(today.begin(), today.end(), '0'), 96 - c.selected) << c.quarters;
    // 37 and 96 share no factor, so (i * 37) % 96 takes each value from 0 to 95 once and is the
    // price rank of quarter hour i.
    for (int i = 0; i < 96; i++) EXPECT_EQ(today[i] == '1', (i * 37) % 96 < c.selected) << i;
    EXPECT_EQ(std::string(bench.Out<wString>("STRING", "MapTomorrow")->str), std::string(96, '?'));
    // With nothing selected there is no instant to name, and -1 stands for that in both the
    // instant and the distance.
    if (c.selected == 0) {
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 0);
      EXPECT_EQ(*bench.Out<double>("DEC", "NextOn"), -1);
      EXPECT_EQ(*bench.Out<double>("DEC", "TimeToNextOn"), -1);
    }
    if (c.selected == 96) {  // on now, off at tomorrow's first quarter hour (no price yet)
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), 1);
      EXPECT_EQ(*bench.Out<double>("DEC", "NextOff"), (double)Utc("2026-01-16T00:00:00") / 1000);
      EXPECT_EQ(*bench.Out<double>("DEC", "TimeToNextOff"),
                (double)(Utc("2026-01-16T00:00:00") - Utc("2026-01-15T10:07:00")) / 1000);
    }
  }
}

TEST_F(SpotpriceBlocksTest, SelectorOutputFollowsTheSelectedQuarterOfNow) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(1403, "\"Quarters\":5").c_str()), 0);
  Store(Day(Shuffled));
  // Quarter hour i has rank (i * 37) % 96: rank 0 at 00:00, rank 1 at i = 13 (03:15), rank 2 at
  // i = 26 (06:30), rank 3 at i = 39 (09:45), rank 4 at i = 52 (13:00).
  double time = (double)Utc("2026-01-15T09:50:00") / 1000;
  // The connected time takes the place of the wall clock, which stays at 10:07 throughout this
  // test.
  ASSERT_TRUE(bench.Feed("DEC", "Time", &time));
  uint8_t* output = bench.Out<uint8_t>("BOOL", "Output");
  double* nextOn = bench.Out<double>("DEC", "NextOn");
  double* nextOff = bench.Out<double>("DEC", "NextOff");
  double* timeToNextOn = bench.Out<double>("DEC", "TimeToNextOn");
  double* timeToNextOff = bench.Out<double>("DEC", "TimeToNextOff");
  bench.Step({{1, 1}});
  EXPECT_EQ(*output, 1);
  // While the output is on, NextOn names the start of the running quarter hour, already past, and
  // its distance is held at 0 instead of going negative.
  EXPECT_EQ(*nextOn, (double)Utc("2026-01-15T09:45:00") / 1000);
  EXPECT_EQ(*timeToNextOn, 0);
  EXPECT_EQ(*nextOff, (double)Utc("2026-01-15T10:00:00") / 1000);
  EXPECT_EQ(*timeToNextOff, 600);
  // Quarter hour 40 has rank 1480 % 96 = 40, so it is not among the five cheapest and the output
  // goes off.
  time = (double)Utc("2026-01-15T10:05:00") / 1000;
  bench.Step({{2, 2}});
  EXPECT_EQ(*output, 0);
  EXPECT_EQ(*nextOn, (double)Utc("2026-01-15T13:00:00") / 1000);
  EXPECT_EQ(*timeToNextOn, 3 * 3600 - 300);
  // The mirrored rule for the off state: the running unselected quarter hour counts as the next
  // off, so the distance is 0.
  EXPECT_EQ(*timeToNextOff, 0);
}

// The instant (seconds) of the local midnight that begins the date, found by walking the UTC
// quarter hours around it (every zone here changes on whole quarter hours).
int64_t LocalMidnight(int year, int month, int day) {
  struct tm date;
  memset(&date, 0, sizeof(date));
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  // Starts 15 hours before UTC midnight so that zones far east of UTC are still on the previous
  // date; the first match is then the start of the day. The day must exist in its month, since a
  // matching local date is the only way out of the loop.
  for (int64_t t = (int64_t)timegm(&date) - 15 * 3600;; t += 900) {
    const time_t at = (time_t)t;
    struct tm local;
    localtime_r(&at, &local);
    if (local.tm_year == date.tm_year && local.tm_mon == date.tm_mon && local.tm_mday == day) return t;
  }
}

// A day of 23 hours has 92 quarter hours and one of 25 hours has 100, so neither the map nor the
// instants may assume 96. POSIX zone strings count westwards: CET-1 is one hour ahead of UTC.
TEST_F(SpotpriceBlocksTest, SelectorOnTheDaysTheClocksChangeIsOnExactlyInTheCheapestQuarters) {
  struct Case {
    const char* name;
    const char* tz;
    int year, month, day;
    int quarters;  // of the local day
  } cases[] = {
      {"Stockholm spring", "CET-1CEST,M3.5.0,M10.5.0/3", 2026, 3, 29, 92},
      {"Stockholm autumn", "CET-1CEST,M3.5.0,M10.5.0/3", 2026, 10, 25, 100},
      {"New York spring", "EST5EDT,M3.2.0,M11.1.0", 2026, 3, 8, 92},
      {"New York autumn", "EST5EDT,M3.2.0,M11.1.0", 2026, 11, 1, 100},
      {"Sydney autumn", "AEST-10AEDT,M10.1.0,M4.1.0/3", 2026, 4, 5, 100},
      {"Sydney spring", "AEST-10AEDT,M10.1.0,M4.1.0/3", 2026, 10, 4, 92},
      // The clocks skip midnight itself: the day starts at 01:00.
      {"Santiago spring", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2026, 9, 6, 92},
      {"Santiago autumn", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2026, 4, 4, 100},
  };
  // Must agree with the Quarters constant given to the block below.
  constexpr int kSelected = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.tz, 1);
    tzset();
    const int64_t midnight = LocalMidnight(c.year, c.month, c.day);
    const int n = (int)((LocalMidnight(c.year, c.month, c.day + 1) - midnight) / 900);
    // Confirms that the zone rule took effect and that the date really is the day of the change.
    ASSERT_EQ(n, c.quarters);
    // Distinct prices; the last local hour (23:00-24:00) is the cheapest of the day.
    std::vector<double> prices(n);
    std::string answer = "[";
    for (int i = 0; i < n; i++) {
      // The last four prices are 40, 30, 20 and 10, below all others, which start at 100. Since 97
      // is prime and i stays below it, the remaining prices are distinct too.
      prices[i] = i >= n - 4 ? 10.0 * (n - i) : 100.0 + 5.0 * ((i * 37) % 97);
      const time_t start = (time_t)(midnight + 900 * i);
      struct tm utc;
      gmtime_r(&start, &utc);
      char element[128];
      // UTC stamps keep the repeated local hour in autumn unambiguous; the local day may spread
      // over two UTC dates.
      snprintf(element, sizeof(element), "%s{\"SEK_per_kWh\":%.4f,\"time_start\":\"%04d-%02d-%02dT%02d:%02d:00+00:00\"}",
               i ? "," : "", prices[i] / 100.0, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
               utc.tm_min);
      answer += element;
    }
    answer += "]";
    std::vector<double> sorted = prices;
    std::sort(sorted.begin(), sorted.end());
    // The eighth lowest price. As no two prices are equal, comparing with <= marks exactly eight
    // quarter hours.
    const double limit = sorted[kSelected - 1];
    std::string expectedMap;
    for (double p : prices) expectedMap += p <= limit ? '1' : '0';
    // On a day of 100 quarter hours the last hour has indices 96 to 99, past the end of an
    // ordinary day, so a selection there exercises the extra length.
    ASSERT_NE(expectedMap.substr(n - 4), "0000");

    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(1403, "\"Quarters\":8").c_str()), 0);
    Store(answer);
    // The wall clock still stands in January, so this input alone tells the block which local day
    // is today.
    double time = 0;
    ASSERT_TRUE(bench.Feed("DEC", "Time", &time));
    for (int i = 0; i < n; i++) {
      // Seven minutes into the quarter hour, clear of its boundaries.
      time = (double)(midnight + 900 * i + 420);
      bench.Step({{i + 1, (double)i + 1}});
      EXPECT_EQ(bench.Out<wString>("STRING", "MapToday")->str, expectedMap) << "quarter " << i;
      EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Output"), expectedMap[i] == '1') << "quarter " << i;
      // The next switching on: the next selected quarter of the day, none after the last.
      const size_t next = expectedMap.find('1', (size_t)i + (expectedMap[i] == '1' ? 0 : 1));
      const double nextOn = next == std::string::npos ? -1 : (double)(midnight + 900 * (int64_t)next);
      EXPECT_EQ(*bench.Out<double>("DEC", "NextOn"), nextOn) << "quarter " << i;
      // The next switching off: the next unselected quarter, else tomorrow's first (no prices).
      const size_t off = expectedMap.find('0', (size_t)i);
      // During the last hour no '0' follows, so the next local midnight is expected. It comes from
      // the zone rules, because adding 86400 s would miss it by an hour on these days.
      const double nextOff =
          off == std::string::npos ? (double)LocalMidnight(c.year, c.month, c.day + 1) : (double)(midnight + 900 * (int64_t)off);
      EXPECT_EQ(*bench.Out<double>("DEC", "NextOff"), nextOff) << "quarter " << i;
    }
  }
}

}  // namespace
