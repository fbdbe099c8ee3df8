/*
 * Exercises the weather block from the moment a fetch falls due, through the HTTPS request, to the
 * published outputs and the state restored after a restart. The block finds its server and place
 * in g_VexaCore.config, and the fake wall clock decides when it asks. A pulse turn starts the
 * request; the harness must then run until the ticket has nothing pending before results are
 * checked. The server has to speak TLS and its port has to be in the config before that turn.
 * Tests also read and set the block's LogicsWeather state directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/DateTimeMS.h"
#include "com/TLSClient.h"
#include "core/VexaCore.h"
#include "logics/blocks/Weather.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/LogicsFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"

namespace {

// Kept at file scope because DateTimeMS is given its address; TearDown withdraws it with nullptr.
uint8_t g_tzApplied = 1;
// Every bench uses this same uuid, so a second block finds what the first one stored.
const char kElement[] = R"({"id":1,"type":1601,"uuid":"1b2c3d4e-5f60-4718-89a0-b1c2d3e4f506"})";
const uint64_t kNoon = 1704110400000ull;  // 2024-01-01 12:00 UTC

// The block against a TLS forecast stand-in on loopback; the wall clock starts at 12:01 UTC.
class WeatherBlockTest : public HttpClientHarness {
 protected:
  void SetUp() override {
    HttpClientHarness::SetUp();
    DateTimeMS_SetTimezoneFlag(&g_tzApplied);
    ASSERT_TRUE(TestCA::Make()) << "openssl could not make the test CA";
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    // Needs the server, whose port goes into the config; a test that calls NewServer has to repeat
    // both StartTls and this.
    SetLocation("{\"lat\":12.5,\"lon\":-7.25}");
    FakeClock::SetWall(kNoon + 60000);
  }
  void TearDown() override {
    HttpClientHarness::TearDown();
    json_decref(g_VexaCore.config);
    // The next SetLocation releases the old config first; json_decref accepts null but not a
    // pointer already released.
    g_VexaCore.config = nullptr;
    DateTimeMS_SetTimezoneFlag(nullptr);
  }
  // Replaces the whole config. A null location leaves the key out, and json_object_set_new takes
  // over the reference from json_loads.
  void SetLocation(const char* location, const char* host = "localhost") {
    json_decref(g_VexaCore.config);
    g_VexaCore.config = json_pack("{s:{s:s,s:i}}", "weather", "host", host, "port", (int)server_->Port());
    if (location) json_object_set_new(g_VexaCore.config, "location", json_loads(location, 0, nullptr));
  }
  static std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  static LogicsWeather* State(BlockBench& bench) { return (LogicsWeather*)bench.block()->state; }
  // A pulse turn once the first fetch is due (60 to 120 s after creation), answered with body.
  void FetchWith(BlockBench& bench, const std::string& body) {
    server_->Play({{Answer(body)}});
    // Two minutes reach the latest possible first fetch, so the turn below is due wherever in the
    // 60 to 120 s range it was placed.
    FakeClock::SetWall(FakeClock::Wall() + 120000);
    const double before = State(bench)->nextFetch;
    bench.Step({{1, 1.0}});
    // Checked before waiting: pending is also 0 when no request was started, so the wait alone
    // would prove nothing.
    ASSERT_NE(State(bench)->nextFetch, before);  // the attempt pushed it
    ASSERT_TRUE(RunUntil([&] { return State(bench)->ticket->pending == 0; }));
  }
};

TEST_F(WeatherBlockTest, AGoodAnswerPublishesAndSurvivesARestart) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(kElement), 0);
    EXPECT_EQ(bench.block()->workDivider, 1);
    EXPECT_EQ(*bench.Out<double>("DEC", "Interval"), 900);
    // The lookup goes by type as well as name: Output exists as DEC, so asking for it as BOOL
    // finds nothing.
    EXPECT_EQ(bench.Out<double>("BOOL", "Output"), nullptr);
    EXPECT_GE(State(bench)->nextFetch, (kNoon + 60000) / 1000.0 + 60);
    EXPECT_LT(State(bench)->nextFetch, (kNoon + 60000) / 1000.0 + 120);
    double anything = 0;
    // Both inputs can be linked, but the zero they carry shows neither in the request line nor in
    // the Time output below.
    EXPECT_TRUE(bench.Feed("DEC", "Time", &anything));
    EXPECT_TRUE(bench.Feed("BOOL", "TimeDisplacement", &anything));

    bench.Step({{1, 1.0}});  // not due yet
    EXPECT_TRUE(server_->Requests().empty());
    FetchWith(bench, R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":-3.2}})");
    ASSERT_EQ(server_->Requests().size(), 1u);
    // Compares only the request line, up to the first line break. Coordinates are sent with four
    // decimals.
    EXPECT_EQ(server_->Requests()[0].substr(0, server_->Requests()[0].find("\r\n")),
              "GET /v1/forecast?latitude=12.5000&longitude=-7.2500&current=temperature_2m HTTP/1.1");
    EXPECT_EQ(*bench.Out<double>("DEC", "Output"), -3.2);
    EXPECT_EQ(*bench.Out<double>("DEC", "Time"), kNoon / 1000.0);
    EXPECT_EQ(*bench.Out<double>("DEC", "Interval"), 900);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Valid"), 1);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), 0);
    // Counted from the time in the answer plus its interval, not from the moment of the request at
    // 12:03.
    EXPECT_EQ(State(bench)->nextFetch, kNoon / 1000.0 + 900);  // 12:15
  }
  BlockBench again;
  // The outputs are read before any turn, so they come from storage.
  ASSERT_EQ(again.Make(kElement), 0);
  EXPECT_EQ(*again.Out<double>("DEC", "Output"), -3.2);
  EXPECT_EQ(*again.Out<double>("DEC", "Time"), kNoon / 1000.0);
  EXPECT_EQ(*again.Out<uint8_t>("BOOL", "Valid"), 1);

  // Past 12:15 with no request due: the data turns stale.
  State(again)->nextFetch = 1e12;
  // 901 s after the data's time, one second more than its 900 s interval.
  FakeClock::SetWall(kNoon + 901000);
  CaptureStdout();
  again.Step({{-1, 2.0}});
  EXPECT_EQ(*again.Out<uint8_t>("BOOL", "Valid"), 1);  // only on pulse turns
  again.Step({{1, 3.0}});
  const std::string log = CapturedStdout();
  EXPECT_EQ(*again.Out<uint8_t>("BOOL", "Valid"), 0);
  EXPECT_NE(log.find("Data is stale, setting Valid to false. Time since last update: 901.000000 seconds"), std::string::npos);
}

TEST_F(WeatherBlockTest, UnusableAnswersSetErrorAndKeepTheLastValues) {
  struct Case {
    const char* body;
    double output, time, interval;
    uint8_t error;
  };
  const double noon = kNoon / 1000.0;
  // An interval of 30 is raised to 60. A temperature of -100 or none at all is refused, yet the
  // answer's time and interval are still taken. An unreadable time becomes 0 without an error.
  // With no "current" object, time and interval keep their starting values 0 and 900.
  const Case cases[] = {
      {R"({"current":{"time":"2024-01-01T12:00","interval":30,"temperature_2m":4}})", 4, noon, 60, 0},
      {R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":-100}})", 7, noon, 900, 1},
      {R"({"current":{"time":"2024-01-01T12:00","interval":900}})", 7, noon, 900, 1},
      {R"({"current":{"time":"noon","interval":600,"temperature_2m":5}})", 5, 0, 600, 0},
      {R"({"hourly":{}})", 7, 0, 900, 1},
      {R"(<html>Bad gateway</html>)", 7, 0, 900, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove_all(LOGICSAPP_STORAGE_FOLDER);  // nothing restored from the last case
    NewServer();
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    SetLocation("{\"lat\":12.5,\"lon\":-7.25}");
    BlockBench bench;
    ASSERT_EQ(bench.Make(kElement), 0);
    // A value that is neither the default nor in an answer shows whether the old output was kept.
    State(bench)->output = 7;
    CaptureStdout();
    FetchWith(bench, c.body);
    CapturedStdout();
    EXPECT_EQ(State(bench)->output, c.output);
    EXPECT_EQ(State(bench)->time, c.time);
    EXPECT_EQ(State(bench)->interval, c.interval);
    EXPECT_EQ(State(bench)->error, c.error);
    EXPECT_EQ(State(bench)->valid, c.error ? 0 : 1);
  }
}

// The forecast service has no built-in host: without weather/host nothing is asked, and that is
// logged once, not at every attempt.
TEST_F(WeatherBlockTest, NoRequestWithoutAUsableLocationOrAHost) {
  struct Case {
    const char* location;
    const char* host;
    const char* log;
    bool everyAttempt;
  };
  // A latitude of 0 is refused just like a missing longitude. An empty host counts as not
  // configured, and that message is expected on the first attempt only.
  const Case cases[] = {
      {nullptr, "localhost", "Logics_Weather_Work: Failed to get location from config", true},
      {R"({"lat":0,"lon":18.07})", "localhost", "Logics_Weather_Work: Failed to get valid lat/lon from config", true},
      {R"({"lat":59.3})", "localhost", "Logics_Weather_Work: Failed to get valid lat/lon from config", true},
      {R"({"lat":59.3,"lon":18.07})", "", "Logics_Weather_Work: weather/host is not configured", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    SetLocation(c.location, c.host);
    BlockBench bench;
    ASSERT_EQ(bench.Make(kElement), 0);
    for (int attempt = 0; attempt < 2; attempt++) {
      // Each attempt without a request moves the next one to 60 s from now, so another two minutes
      // make the second attempt due.
      FakeClock::SetWall(FakeClock::Wall() + 120000);
      CaptureStdout();
      bench.Step({{1, 1.0}});
      const std::string log = CapturedStdout();
      EXPECT_EQ(log.find(c.log) != std::string::npos, attempt == 0 || c.everyAttempt) << attempt;
      EXPECT_EQ(State(bench)->nextFetch, FakeClock::Wall() / 1000.0 + 60);
      EXPECT_EQ(State(bench)->ticket->pending, 0u);
      // A missing setting is only logged; Error stays clear because no request failed.
      EXPECT_EQ(State(bench)->error, 0);
    }
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(WeatherBlockTest, AFailedRequestSetsErrorAndAnAnswerAfterDisposeTouchesNothing) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(kElement), 0);
    server_->Play({{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}});
    FakeClock::SetWall(FakeClock::Wall() + 120000);
    bench.Step({{1, 1.0}});
    ASSERT_TRUE(RunUntil([&] { return State(bench)->ticket->pending == 0; }));
    EXPECT_EQ(State(bench)->error, 1);
    EXPECT_EQ(*bench.Out<double>("DEC", "Output"), 0);
  }
  NewServer();
  ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
  SetLocation("{\"lat\":12.5,\"lon\":-7.25}");
  // Held by pointer so that the block can be destroyed in the middle of the test, while its
  // request is under way.
  auto bench = std::make_unique<BlockBench>();
  ASSERT_EQ(bench->Make(kElement), 0);
  server_->Play({{Answer(R"({"current":{"time":"2024-01-01T12:00","interval":900,"temperature_2m":1}})")}});
  FakeClock::SetWall(FakeClock::Wall() + 120000);
  bench->Step({{1, 1.0}});
  bench.reset();  // disposed with the request outstanding
  // Waits on the server's side, since the block's ticket can no longer be reached through State.
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  Rounds(20);  // the answer arrives and is dropped (the sanitizer build checks that nothing is touched)
}

#ifdef VEXA_WEBSERVICE_STANDIN
// Against the web-service stand-in over TLS: its answer for the configured place is taken.
TEST_F(WeatherBlockTest, TheStandInsForecastIsTaken) {
  PtyProcess feed;
  // The program path is passed twice: once to start it and once as its own first argument.
  ASSERT_TRUE(feed.Start(VEXA_WEBSERVICE_STANDIN, {VEXA_WEBSERVICE_STANDIN, "--cert", TestCA::Path("localhost.pem"),
                                                   "--key", TestCA::Path("localhost.key")}));
  const int port = feed.ListeningPort(5000);
  ASSERT_GT(port, 0);
  // SetLocation would put in the harness server's port, so the config is built here with the port
  // the process reports.
  json_decref(g_VexaCore.config);
  g_VexaCore.config = json_pack("{s:{s:s,s:i},s:{s:f,s:f}}", "weather", "host", "localhost", "port", port, "location",
                                "lat", 59.33, "lon", 18.07);
  BlockBench bench;
  ASSERT_EQ(bench.Make(kElement), 0);
  // Jumps from the fake 2024 date to the real time, which makes the fetch due and matches the
  // clock of the separate process.
  FakeClock::SetWall((uint64_t)time(nullptr) * 1000 + 120000);
  bench.Step({{1, 1.0}});
  ASSERT_TRUE(RunUntil([&] { return State(bench)->ticket->pending == 0; }));
  EXPECT_TRUE(feed.WaitFor("request: /v1/forecast?latitude=59.3300&longitude=18.0700&current=temperature_2m", 2000));
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Valid"), 1);
  EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), 0);
  EXPECT_EQ(*bench.Out<double>("DEC", "Interval"), 900);
  // The time depends on when the test runs, so it is only checked to have been read; an unreadable
  // one would be 0.
  EXPECT_GT(*bench.Out<double>("DEC", "Time"), 0);
}
#endif

}  // namespace
