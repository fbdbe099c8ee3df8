/*
 * Runs the spot price service against a local TLS server and a clock that moves only when a test
 * moves it, so fetches happen at known moments without real waiting. A test queues an answer,
 * starts the service, advances the clock to the first run and pumps the tasks until the request
 * arrives. Prices are then read back from the time series, or through the statistics that
 * Spotprice_Update computes. Some tests skip the network and write quarter-hour prices straight
 * into the series. The service takes its area, host and port from the global core configuration,
 * which the fixture owns and replaces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include <jansson.h>

#include "Libs/DateTimeMS.h"
#include "Libs/VavevuRU.h"
#include "com/TLSClient.h"
#include "core/VexaCore.h"
#include "services/Spotprice.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"

namespace {

// SetUp hands out the address of this flag, and at namespace scope it outlives each fixture
// object.
uint8_t g_tzApplied = 1;

// The service over a TLS feed stand-in on loopback, with the controller's default time zone
// and a driven clock set to a winter day (UTC+1).
class SpotpriceTest : public HttpClientHarness {
 protected:
  // The order matters: the base fixture provides server_, the certificate files must exist before
  // the server loads them, and SetConfig reads the port of the server.
  void SetUp() override {
    HttpClientHarness::SetUp();
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneFlag(&g_tzApplied);
    ASSERT_TRUE(TestCA::Make()) << "openssl could not make the test CA";
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    SetConfig(3);
    FakeClock::SetWall(Utc("2026-01-15T09:00:10"));
  }
  void TearDown() override {
    // The service goes before the harness, whose server and client it works with.
    Spotprice_DisposePtr(&service_);
    HttpClientHarness::TearDown();
    if (g_VexaCore.config) json_decref(g_VexaCore.config);
    // Cleared because SetConfig releases whatever the pointer holds; a stale value would be
    // released a second time in the next SetUp.
    g_VexaCore.config = nullptr;
    unsetenv("TZ");
    tzset();
  }
  // A negative port selects the fixture's own server. The port is copied at this moment, so
  // SetConfig has to be called again after the server is replaced.
  void SetConfig(int area, int port = -1) {
    if (g_VexaCore.config) json_decref(g_VexaCore.config);
    g_VexaCore.config = json_pack("{s:i,s:{s:s,s:i}}", "area", area, "spotprice", "host", "localhost", "port",
                                  port < 0 ? (int)server_->Port() : port);
  }
  static uint64_t Utc(const char* text) {
    DateTimeMS dt;
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, text, 1, "%Y-%m-%dT%H:%M:%S"), 0) << text;
    return dt.epochMs;
  }
  static DateTimeMS At(uint64_t ms) {
    DateTimeMS dt;
    DateTimeMS_SetEpoch(&dt, ms);
    return dt;
  }
  static std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // -1 stands for "no price stored", so this helper cannot report a true price of -1 öre, and
  // negative prices are better checked through the statistics.
  float Price(const char* utc) {
    float price = -1;
    DateTimeMS t = At(Utc(utc));
    return SpotpriceServer_GetValue(service_, &t, &price) == 0 ? price : -1;
  }
  // Starts the service and lets both tasks run once; the update task finds the area changed.
  void StartAndPoll(const std::string& body) {
    // The answer is queued before the service starts, so it is ready when the request comes.
    server_->Play({{Answer(body)}});
    ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
    // The area stays 0 until the update task has read the configuration; that change is what sets
    // off the fetch.
    EXPECT_EQ(service_->area, 0);
    Rounds(4);
    EXPECT_TRUE(server_->Requests().empty());  // nothing before 10 s
    FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
    ASSERT_TRUE(RunUntil([&] { return server_->Connections() > 0 && server_->Requests().size() == 1; }));
    // Waits for the 09:00 price or for a further connection, so a body passed to this helper
    // should contain a price for 09:00.
    ASSERT_TRUE(RunUntil([&] { return Price("2026-01-15T09:00:00") >= 0 || server_->Connections() > 1; }));
    Rounds(4);
  }

  Spotprice* service_ = nullptr;
};

TEST_F(SpotpriceTest, FetchesTheConfiguredAreaAndStoresPricesInOre) {
  // SEK per kWh times 100 gives öre, so 1.0 is stored as 100. The time is accepted with an offset,
  // with Z and with neither. Elements with a missing price, a price given as text, an unreadable
  // time or no time are skipped without losing the ones after them.
  StartAndPoll(
      "[{\"SEK_per_kWh\":1.0,\"time_start\":\"2026-01-15T09:00:00+00:00\",\"time_end\":\"x\"},"
      "{\"SEK_per_kWh\":2.5,\"time_start\":\"2026-01-15T09:15:00Z\"},"
      "{\"time_start\":\"2026-01-15T09:30:00\"},"
      "{\"SEK_per_kWh\":\"7\",\"time_start\":\"2026-01-15T09:30:00\"},"
      "{\"SEK_per_kWh\":9.0,\"time_start\":\"yesterday\"},"
      "{\"SEK_per_kWh\":9.0},"
      "{\"SEK_per_kWh\":3.0,\"time_start\":\"2026-01-15T09:15:00\"},"
      "{\"SEK_per_kWh\":-0.25,\"time_start\":\"2026-01-15T22:45:00\"}]");
  ASSERT_EQ(server_->Requests().size(), 1u);
  // The path holds the year as a folder, then month, day and area: 15 January 2026 in area 3 gives
  // 2026/01_15_SE3.json.
  EXPECT_EQ(server_->Requests()[0].rfind("GET /spotprice/2026/01_15_SE3.json HTTP/1.1\r\n", 0), 0u)
      << server_->Requests()[0];
  EXPECT_EQ(service_->area, 3);
  EXPECT_FLOAT_EQ(Price("2026-01-15T09:00:00"), 100);
  EXPECT_FLOAT_EQ(Price("2026-01-15T09:15:00"), 300);  // the later element overwrote the slot
  EXPECT_EQ(Price("2026-01-15T09:30:00"), -1);

  Spotprice_Update(service_);
  EXPECT_FLOAT_EQ(service_->currentPrice, 100);
  // Today is local midnight to midnight: 22:45 UTC is 23:45 local, still today.
  EXPECT_FLOAT_EQ(service_->today.minimum, -25);
  EXPECT_FLOAT_EQ(service_->today.maximum, 300);
  // Three quarter hours have a price, so the mean is 375 / 3 = 125; quarter hours without one do
  // not count as zero.
  EXPECT_FLOAT_EQ(service_->today.mean, (100 + 300 - 25) / 3.0f);
  // The mid value is halfway between the extremes: half of the 325 spread is 162.5, and added to
  // -25 that makes 137.5.
  EXPECT_FLOAT_EQ(service_->today.mid, (300 + 25) / 2.0f - 25);
  EXPECT_EQ(service_->today.maximumTime.epochMs, Utc("2026-01-15T09:15:00"));
  // Forward starts at this hour (10:00 local = 09:00 UTC); month runs up to now.
  EXPECT_FLOAT_EQ(service_->forward.maximum, 300);
  // The clock still stands before 09:15, so the 300 of that quarter hour is in the future and must
  // not reach the month's figures.
  EXPECT_FLOAT_EQ(service_->month.maximum, 100);

  // With no price for the current quarter hour the current price stays.
  FakeClock::SetWall(Utc("2026-01-15T09:45:00"));
  Spotprice_Update(service_);
  EXPECT_FLOAT_EQ(service_->currentPrice, 100);
}

TEST_F(SpotpriceTest, AnswerForAServiceThatIsGoneIsDropped) {
  HttpScript slow;
  // The empty segments come ahead of the answer, so the request is still open when the service is
  // disposed of below.
  slow.segments = {"", "", "", "", "", "", "", "", Answer("[{\"SEK_per_kWh\":1.0,\"time_start\":\"2026-01-15T09:00:00\"}]")};
  server_->Play(slow);
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
  ASSERT_TRUE(RunUntil([&] { return server_->Requests().size() == 1; }));
  Spotprice_DisposePtr(&service_);
  Rounds(40);  // the answer arrives and the client reports it to a service that no longer exists
  // A new service finds what was on disk (nothing was stored after the dispose).
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  EXPECT_EQ(Price("2026-01-15T09:00:00"), -1);
}

TEST_F(SpotpriceTest, FailedFetchesStoreNothing) {
  struct Case {
    const char* name;
    std::string response;
  } cases[] = {
      {"http_error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"not_json", Answer("<html>")},
      {"not_an_array", Answer("{\"SEK_per_kWh\":1.0,\"time_start\":\"2026-01-15T09:00:00\"}")},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, and SetConfig must follow so that the service connects to the
    // new port.
    NewServer();
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    SetConfig(3);
    server_->Play({{c.response}});
    ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
    FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
    // Seeing the request first matters: without it, a missing price could simply mean that nothing
    // was fetched.
    ASSERT_TRUE(RunUntil([&] { return server_->Requests().size() == 1; })) << c.name;
    Rounds(40);
    EXPECT_EQ(Price("2026-01-15T09:00:00"), -1) << c.name;
    Spotprice_DisposePtr(&service_);
  }
}

// The service takes over the area 7 as configured but refuses to poll for it. The result -1 is
// distinct from the -3 for a missing host.
TEST_F(SpotpriceTest, InvalidAreaFetchesNothing) {
  SetConfig(7);
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
  Rounds(40);
  EXPECT_EQ(service_->area, 7);
  EXPECT_EQ(server_->Connections(), 0);
  DateTimeMS day = At(Utc("2026-01-15T00:00:00"));
  EXPECT_EQ(SpotpriceServer_Poll(service_, &day), -1);
}

// There is no built-in feed: a configuration without a host fetches nothing, and says so once.
TEST_F(SpotpriceTest, WithoutAFeedHostNothingIsFetchedAndThatIsLoggedOnce) {
  if (g_VexaCore.config) json_decref(g_VexaCore.config);
  g_VexaCore.config = json_pack("{s:i}", "area", 3);
  // Capturing starts before the service does, because the message may come from its own first
  // poll.
  CaptureStdout();
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
  Rounds(40);
  DateTimeMS day = At(Utc("2026-01-15T00:00:00"));
  // Further polls fail with the same result but must not add another line to the log.
  EXPECT_EQ(SpotpriceServer_Poll(service_, &day), -3);
  EXPECT_EQ(SpotpriceServer_Poll(service_, &day), -3);
  // Pushes out what stdio still buffers; otherwise the log could be read before the line is in it.
  fflush(stdout);
  std::string log = CapturedStdout();
  EXPECT_EQ(server_->Connections(), 0);
  const std::string line = "Spotprice: not configured (core configuration \"spotprice/host\"), no prices are fetched";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from one character past the first hit proves that the line occurs once.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Fetching spotprice"), std::string::npos) << log;
}

// With no price in the span the minimum and maximum keep their start values, which lie the wrong
// way round so that any ordinary price would replace both. The mid value then comes to 0, and the
// mean is not a number, so callers must look at the -1 result before using the figures.
TEST_F(SpotpriceTest, EmptySpanReportsTheStartValues) {
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  SpotpriceStats stats;
  DateTimeMS from = At(Utc("2026-01-10T00:00:00")), to = At(Utc("2026-01-11T00:00:00"));
  EXPECT_EQ(SpotpriceServer_GetSpanStats(service_, &from, &to, &stats), -1);
  EXPECT_EQ(stats.minimum, 9999999.0f);
  EXPECT_EQ(stats.maximum, -9999999.0f);
  EXPECT_EQ(stats.mid, 0.0f);
  EXPECT_TRUE(std::isnan(stats.mean));
  // The default span (this hour up to this hour) is empty too.
  EXPECT_EQ(SpotpriceServer_GetSpanStats(service_, nullptr, nullptr, &stats), -1);
}

TEST_F(SpotpriceTest, ValuesStartAtTheLocalHourAndSortWithMissingPricesLast) {
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  const float prices[] = {50, 20, -1, 80};  // -1: no price
  for (int i = 0; i < 4; i++) {
    if (prices[i] < 0) continue;
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, 1, prices[i]);
    // The index picks the quarter hour: 50 goes to 09:00, 20 to 09:15, nothing to 09:30 and 80 to
    // 09:45.
    uint64_t t = Utc("2026-01-15T09:00:00") + (uint64_t)i * SPOTPRICE_INTERVAL_MS;
    ASSERT_EQ(VavevuRU_SetValue(service_->database, &t, &v, 1), 0);
  }
  SpotpriceValue values[4];
  DateTimeMS from = At(Utc("2026-01-15T09:37:00"));
  ASSERT_EQ(SpotpriceServer_Getvalues(service_, &from, values, 4), 0);
  // The start is rounded down to the local hour, so 09:37 begins at 09:00 and not at 09:30.
  EXPECT_EQ(values[0].time.epochMs, Utc("2026-01-15T09:00:00"));
  EXPECT_EQ(values[2].flags, 0);
  EXPECT_EQ(values[1].flags, SPOTPRICE_VALUE_STORED);
  // A missing price is reported as 0. By price it goes last in both directions instead of sorting
  // as the cheapest; by time it keeps its place, which is third in ascending order.
  struct Case {
    int byTime, descending;
    float order[4];
  } cases[] = {
      {0, 0, {20, 50, 80, 0}},
      {0, 1, {80, 50, 20, 0}},
      {1, 1, {80, 0, 20, 50}},
      {1, 0, {50, 20, 0, 80}},
  };
  // The same array is sorted again and again. The last case sorts by ascending time, which puts
  // 09:00 back into values[0] for the span below, so a new case belongs before it.
  for (const Case& c : cases) {
    SpotpriceServer_Sortvalues(values, 4, c.byTime, c.descending);
    for (int i = 0; i < 4; i++) EXPECT_EQ(values[i].price, c.order[i]) << c.byTime << c.descending << i;
  }
  SpotpriceStats stats;
  DateTimeMS to = At(Utc("2026-01-15T10:00:00"));
  EXPECT_EQ(SpotpriceServer_GetSpanStats(service_, &values[0].time, &to, &stats), 0);
  // (50 + 20 + 80) / 3 = 50, so the quarter hour without a price is left out of the mean.
  EXPECT_FLOAT_EQ(stats.mean, 50);
  EXPECT_EQ(stats.minimumTime.epochMs, Utc("2026-01-15T09:15:00"));
}

// The first local instant of a date, found by walking its quarter hours from far before it.
int64_t FirstLocalInstant(int year, int month, int day) {
  struct tm date = {};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  // timegm reads the fields as UTC and carries an overflowing day into the next month, so callers
  // may pass day + 1.
  const int64_t utcMidnight = (int64_t)timegm(&date);
  gmtime_r((const time_t*)&utcMidnight, &date);  // normalised
  // Local time runs at most 14 hours ahead of UTC, so 15 hours before UTC midnight it is still the
  // previous day everywhere. The first match is therefore the start of the day, even if midnight
  // itself is skipped: on 6 September 2026 in Santiago it is 01:00 local time.
  for (int64_t t = utcMidnight - 15 * 3600;; t += 900) {
    const time_t at = (time_t)t;
    struct tm local;
    localtime_r(&at, &local);
    if (local.tm_year == date.tm_year && local.tm_mon == date.tm_mon && local.tm_mday == date.tm_mday) return t;
  }
}

// Today's figures take the quarter hours from the day's first local instant up to the next
// day's, on the days the clocks change too: the quarter hours around the day hold the lowest
// and the highest prices, which must stay out.
TEST_F(SpotpriceTest, TodayRunsFromItsFirstLocalInstantToTheNextDaysWhereverTheClocksChange) {
  struct Case {
    const char* name;
    const char* tz;
    int year, month, day;
    // The expected length of the day in quarter hours: 23 hours make 92, 24 make 96 and 25 make
    // 100.
    int quarters;
  } cases[] = {
      {"Santiago, midnight skipped", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2026, 9, 6, 92},
      {"Santiago, an hour repeated", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2026, 4, 4, 100},
      {"Stockholm spring", "CET-1CEST,M3.5.0,M10.5.0/3", 2026, 3, 29, 92},
      {"Stockholm, a plain day", "CET-1CEST,M3.5.0,M10.5.0/3", 2026, 6, 10, 96},
  };
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.tz, 1);
    tzset();
    const int64_t first = FirstLocalInstant(c.year, c.month, c.day);
    const int64_t next = FirstLocalInstant(c.year, c.month, c.day + 1);
    ASSERT_EQ((next - first) / 900, c.quarters);
    double sum = 0, low = 1e9, high = -1e9;
    // Four extra hours on both sides cover a boundary that is off by the one-hour clock change.
    // Prices from earlier cases stay in the series, so the dates need to lie well apart.
    for (int64_t t = first - 4 * 3600; t < next + 4 * 3600; t += 900) {
      const bool inside = t >= first && t < next;
      const int64_t i = (t - first) / 900;
      // Inside the day the prices vary between 100 and 196: quarter 0 gets 100, quarter 1 gets
      // 137, quarter 3 gets 114. One quarter hour too many at the start would pull the minimum to
      // -50, and one at the end would push the maximum to 1000.
      const float price = inside ? 100.0f + (float)((i * 37) % 97) : (t < first ? -50.0f : 1000.0f);
      ComValue v;
      ComValue_Clear(&v);
      ComValue_SetFloat(&v, 1, price);
      uint64_t ms = (uint64_t)t * 1000;
      ASSERT_EQ(VavevuRU_SetValue(service_->database, &ms, &v, 1), 0);
      if (!inside) continue;
      sum += price;
      low = std::min(low, (double)price);
      high = std::max(high, (double)price);
    }
    // Six hours after the first instant is well inside the day, past any clock change at its
    // start.
    FakeClock::SetWall((uint64_t)(first + 6 * 3600) * 1000);
    Spotprice_Update(service_);
    EXPECT_NEAR(service_->today.mean, sum / c.quarters, 1e-3);
    EXPECT_FLOAT_EQ(service_->today.minimum, (float)low);
    EXPECT_FLOAT_EQ(service_->today.maximum, (float)high);
  }
}

TEST_F(SpotpriceTest, SeriesWithAnotherIntervalIsRecreatedEmpty) {
  VavevuRU* db = nullptr;
  ASSERT_EQ(VavevuRU_InitializePtr(nullptr, SPOTPRICE_SERIES_UUID, &db), 1);
  // A series with a one-minute interval is created and closed, so that the service later meets it
  // on disk.
  ASSERT_EQ(VavevuRU_Create(db, SPOTPRICE_SERIES_START_MS, 60000, ComValue_Type_FLOAT), 0);
  VavevuRU_DisposePtr(&db);
  Spotprice service;
  // A zeroed structure is enough here, since just the database step is run and no tasks are
  // started.
  memset(&service, 0, sizeof(service));
  // 0 reports a newly created series and 1, further down, an existing one that was opened; the old
  // series must not count as usable.
  EXPECT_EQ(Spotprice_CreateDatabase(&service), 0);
  ASSERT_NE(service.database, nullptr);
  EXPECT_EQ(service.database->interval, SPOTPRICE_INTERVAL_MS);
  EXPECT_STREQ(service.database->unit, "öre/kWh");
  VavevuRU_DisposePtr(&service.database);
  EXPECT_EQ(Spotprice_CreateDatabase(&service), 1);  // now opened from disk
  VavevuRU_DisposePtr(&service.database);
}

TEST_F(SpotpriceTest, SharedServiceLivesWhileBlocksAreAttached) {
  // The addresses of these variables serve as the identities of two users; their values play no
  // part.
  int a = 0, b = 0;
  EXPECT_EQ(Spotprice_InitializeGlobal(nullptr), -1);
  ASSERT_EQ(Spotprice_InitializeGlobal(&a), 0);
  Spotprice* shared = g_Spotprice;
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(Spotprice_InitializeGlobal(&b), 0);
  EXPECT_EQ(g_Spotprice, shared);
  EXPECT_EQ(shared->users.count, 2);
  Spotprice_DisposeGlobal(&a);
  EXPECT_EQ(g_Spotprice, shared);
  // The last user to leave takes the shared service down.
  Spotprice_DisposeGlobal(&b);
  EXPECT_EQ(g_Spotprice, nullptr);
  Spotprice_DisposeGlobal(&b);  // nothing left: nothing happens
}

#ifdef VEXA_WEBSERVICE_STANDIN
// Against the feed stand-in, which serves one connection after another: after 16:15 on the day
// the clocks go forward, today's and tomorrow's UTC dates are both fetched.
TEST_F(SpotpriceTest, AfterTheCutOverTodayAndTomorrowAreFetched) {
  PtyProcess feed;
  ASSERT_TRUE(feed.Start(VEXA_WEBSERVICE_STANDIN, {VEXA_WEBSERVICE_STANDIN, "--cert", TestCA::Path("localhost.pem"),
                                                   "--key", TestCA::Path("localhost.key")}));
  const int port = feed.ListeningPort(5000);
  ASSERT_GT(port, 0);
  SetConfig(2, port);
  FakeClock::SetWall(Utc("2026-03-29T15:00:00"));  // 17:00 local summer time
  ASSERT_EQ(Spotprice_InitializePtr(&service_), 0);
  FakeClock::Advance(SPOTPRICE_FIRST_RUN_MS);
  // These are the last quarter hour of tomorrow's UTC date and the first of today's, so both files
  // must have been fetched and stored.
  EXPECT_TRUE(RunUntil([&] { return Price("2026-03-30T23:45:00") > 0 && Price("2026-03-29T00:00:00") > 0; }));
  EXPECT_TRUE(feed.WaitFor("request: /spotprice/2026/03_29_SE2.json", 2000));
  EXPECT_TRUE(feed.WaitFor("request: /spotprice/2026/03_30_SE2.json", 2000));
  // The polling task sleeps until tomorrow's cut-over.
  Spotprice_Update(service_);
  EXPECT_GT(service_->currentPrice, 0);
  EXPECT_GT(service_->forward.maximum, service_->forward.minimum);
}
#endif

}  // namespace
