/*
 * Drives the booking block on fake clocks and checks its outputs against the replies it gets.
 * Tests build a block from a JSON element, hand it a reply directly or through a loopback server,
 * then send a pulse and read the outputs by type and name. The wall clock decides whether a
 * booking is coming, running or over, while the monotonic clock decides when the next request is
 * due, so the two are moved separately. A reply changes the block's state at once, and the outputs
 * are checked after a following pulse.
 */
#include <gtest/gtest.h>

#include <string>

#include "logics/blocks/Booking.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/LogicsFixture.h"
#include "tests/support/Pty.h"

namespace {

const uint64_t kWall = 1767225600000ull;  // 2026-01-01 00:00 UTC, seconds below are after it
const uint32_t kNow = (uint32_t)(kWall / 1000);

// The block against a scripted plain HTTP server on loopback, on a driven clock.
class BookingBlockTest : public HttpClientHarness {
 protected:
  void SetUp() override {
    HttpClientHarness::SetUp();
    FakeClock::SetWall(kWall);
    ASSERT_TRUE(server_->StartPlain());
  }
  // Port 0 stands for the port of server_, read at the moment of the call, so the server has to be
  // started first. The uuid goes in unescaped and must not hold quotes or backslashes.
  std::string Element(const std::string& uuid, uint16_t port = 0) const {
    return R"({"id":1,"type":608,"uuid":"0f1e2d3c-4b5a-4697-8877-665544332211","constant":{"Address":"127.0.0.1","Port":)" +
           std::to_string(port ? port : server_->Port()) + R"(,"URL":"/api/booking","UUID":")" + uuid + R"("}})";
  }
  static LogicsJQWBokning* State(BlockBench& b) { return (LogicsJQWBokning*)b.block()->state; }
  static std::string Text(BlockBench& b, const char* name) { return b.Out<wString>("STRING", name)->str; }
  // Skips HTTP and the request schedule. The length does not count the closing zero.
  static void Reply(BlockBench& b, const std::string& body) {
    Logics_JQWBokning_HandleReply(State(b), body.c_str(), (uint32_t)body.size());
  }
  // A pulse at kNow + seconds of wall clock.
  static void PulseAt(BlockBench& b, uint32_t seconds) {
    // The time is absolute, so pulses don't add up: PulseAt(b, 100) after PulseAt(b, 0) means kNow
    // + 100. A request falling due takes FakeClock::Advance as well.
    FakeClock::SetWall(kWall + seconds * 1000ull);
    b.Step({{1, 1.0}});
  }
  static std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

// Setpoint inputs with distinct values; SetpHigh 20.
struct Setpoints {
  // The block is linked to the addresses of these members, so the struct must outlive the pulses,
  // and a value changed after Feed is visible to the block.
  double high = 20, low = 15, clean = 16, sp[5] = {21, 22, 23, 24, 25}, max = 21;
  void Feed(BlockBench& b, bool all, bool withMax) {
    ASSERT_TRUE(b.Feed("DEC", "SetpHigh", &high));
    if (all) {
      ASSERT_TRUE(b.Feed("DEC", "SetpLow", &low));
      ASSERT_TRUE(b.Feed("DEC", "SetpClean", &clean));
      for (int i = 0; i < 5; i++) ASSERT_TRUE(b.Feed("DEC", ("Setpoint" + std::to_string(i + 1)).c_str(), &sp[i]));
    }
    if (withMax) {
      ASSERT_TRUE(b.Feed("DEC", "SetpMax", &max));
    }
  }
};

TEST_F(BookingBlockTest, ABookingComesRunsAndEnds) {
  BlockBench b;
  ASSERT_EQ(b.Make(Element("abc").c_str()), 0);
  EXPECT_EQ(b.block()->workDivider, 1);
  Setpoints sp;
  sp.Feed(b, true, false);
  CaptureStdout();
  Reply(b, R"({"success":0,"title":"Gympass","start":)" + std::to_string(kNow + 90) + R"(,"end":)" +
               std::to_string(kNow + 3690) + R"(,"heat":-4})");
  CapturedStdout();

  PulseAt(b, 0);  // coming
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), 1);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Active"), 0);
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToStart"), 90);
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToEnd"), 3690);
  EXPECT_EQ(Text(b, "NextTitle"), "Gympass");
  EXPECT_EQ(Text(b, "InfoText"), "Bokad om: 1m 30s");
  EXPECT_EQ(*b.Out<double>("DEC", "NextSetpoint"), 21);  // Setpoint1

  sp.sp[0] = 30;  // under way: the setpoint chosen while it was coming stays
  PulseAt(b, 100);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), 1);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Active"), 1);
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToStart"), 0);
  // 3690 - 100 = 3590 s are left, which the text splits into 59 * 60 + 50.
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToEnd"), 3590);
  EXPECT_EQ(Text(b, "InfoText"), "Avslutas om 59m 50s");
  EXPECT_EQ(*b.Out<double>("DEC", "NextSetpoint"), 21);

  PulseAt(b, 3700);  // over
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), 0);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Active"), 0);
  // The largest uint32_t value as a decimal marks that there is no booking to count towards. A 0
  // would look like the running booking above.
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToStart"), 4294967295.0);
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToEnd"), 4294967295.0);
  EXPECT_EQ(Text(b, "InfoText"), "");
  EXPECT_EQ(Text(b, "NextTitle"), "Ingen bokning");
  EXPECT_EQ(*b.Out<double>("DEC", "NextSetpoint"), 20);  // SetpHigh
}

TEST_F(BookingBlockTest, HeatingCodesChooseTheSetpoint) {
  struct Case {
    const char* heat;  // the "heat" member, or none
    bool all, withMax;
    double setpoint;
  };
  // Codes -8 to -4 pick the setpoint numbered -heat - 3: -8 gives Setpoint5, so 25. Then -3 is
  // SetpClean, -2 SetpHigh and -1 SetpLow. An unknown code such as -9, a 0 and a missing heat end
  // at SetpHigh, as does a code whose own input is unlinked. A positive number is the temperature
  // itself, limited by SetpMax if that is linked.
  const Case cases[] = {
      {"-9", true, false, 20}, {"-8", true, false, 25}, {"-7", true, false, 24}, {"-6", true, false, 23},
      {"-5", true, false, 22}, {"-4", true, false, 21}, {"-3", true, false, 16}, {"-2", true, false, 20},
      {"-1", true, false, 15}, {"0", true, false, 20},  {nullptr, true, false, 20},
      {"-4", false, false, 20},  // Setpoint1 unconnected: SetpHigh
      {"-1", false, false, 20},
      {"23", true, true, 21},  // lowered to SetpMax
      {"23", true, false, 23},
      {"\"22\"", true, true, 21},  // a text that is a whole number
      {"19.7", true, true, 19},    // a real, truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heat ? c.heat : "no heat");
    BlockBench b;
    ASSERT_EQ(b.Make(Element("abc").c_str()), 0);
    Setpoints sp;
    sp.Feed(b, c.all, c.withMax);
    std::string reply = R"({"success":0,"start":)" + std::to_string(kNow + 60) + R"(,"end":)" + std::to_string(kNow + 120);
    // The table text goes in raw, so one case arrives as a JSON string and the others as numbers.
    if (c.heat) reply += std::string(R"(,"heat":)") + c.heat;
    CaptureStdout();
    Reply(b, reply + "}");
    CapturedStdout();
    PulseAt(b, 0);
    EXPECT_EQ(*b.Out<double>("DEC", "NextSetpoint"), c.setpoint);
    EXPECT_EQ(Text(b, "NextTitle"), "Extern bokning");  // no title in the reply
  }
}

TEST_F(BookingBlockTest, RepliesThatChangeNothingAndOnesThatEndTheBooking) {
  BlockBench b;
  ASSERT_EQ(b.Make(Element("abc").c_str()), 0);
  PulseAt(b, 0);
  EXPECT_EQ(*b.Out<double>("DEC", "NextSetpoint"), 0);  // SetpHigh unconnected: never written
  EXPECT_EQ(Text(b, "NextTitle"), "Ingen bokning");
  const std::string booking = R"({"success":0,"title":"Match","start":)" + std::to_string(kNow + 600) + R"(,"end":)" +
                              std::to_string(kNow + 1200) + R"(,"heat":5})";
  CaptureStdout();
  Reply(b, booking);
  struct Case {
    std::string reply;
    const char* log;
  };
  const Case unchanged[] = {
      {"not json", "JSON error: "},
      {R"({"title":"Other"})", nullptr},  // no "success": silently ignored
      {R"({"success":"x"})", nullptr},
      {R"({"success":7})", "Logics_JQWBokning: Failed to fetch data. Server responded with error: 7"},
  };
  std::string log = CapturedStdout();
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.reply);
    CaptureStdout();
    Reply(b, c.reply);
    log = CapturedStdout();
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    PulseAt(b, 0);
    EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), 1);
    EXPECT_EQ(*b.Out<double>("DEC", "TimeToStart"), 600);
    EXPECT_EQ(Text(b, "NextTitle"), "Match");
    // No setpoint input is linked in this test, so the heat code is read from the state and not
    // through NextSetpoint.
    EXPECT_EQ(State(b)->heat, 5);
  }
  // Title and heat without "end": both taken, the times stay.
  CaptureStdout();
  // The start of 5 is dropped because end is missing. TimeToStart stays 600 below, so the times
  // change as a pair or not at all.
  Reply(b, R"({"success":0,"title":"Moved","start":5,"heat":-2})");
  log = CapturedStdout();
  EXPECT_NE(log.find("Server responded with no \"start\"-node or no \"end\"-node!"), std::string::npos);
  PulseAt(b, 0);
  EXPECT_EQ(Text(b, "NextTitle"), "Moved");
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToStart"), 600);
  EXPECT_EQ(State(b)->heat, -2);

  CaptureStdout();
  // Success 1 clears the booking, unlike the 7 above, which counts as a failed fetch and leaves
  // the booking in place.
  Reply(b, R"({"success":1})");
  CapturedStdout();
  PulseAt(b, 0);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), 0);
  EXPECT_EQ(*b.Out<double>("DEC", "TimeToEnd"), 4294967295.0);
  EXPECT_EQ(Text(b, "NextTitle"), "Ingen bokning");
}

TEST_F(BookingBlockTest, RequestsFollowTheUpdateIntervalAndWaitForOneInFlight) {
  BlockBench b;
  ASSERT_EQ(b.Make(Element("abc").c_str()), 0);
  server_->Play({{Answer(R"({"success":0,"title":"Yoga","start":)" + std::to_string(kNow + 60) + R"(,"end":)" +
                         std::to_string(kNow + 120) + "}")}});
  PulseAt(b, 0);
  FakeClock::Advance(1000);
  PulseAt(b, 1);
  EXPECT_EQ(State(b)->client, nullptr);  // 2 s after creation, not before
  FakeClock::Advance(1000);
  PulseAt(b, 2);
  ASSERT_NE(State(b)->client, nullptr);
  EXPECT_EQ(State(b)->pending, 1);
  // The reply is handled while RunUntil runs the connection, so start is already set before the
  // next pulse. The finished client stays until that pulse disposes of it.
  ASSERT_TRUE(RunUntil([&] { return State(b)->pending == 0; }));
  ASSERT_EQ(server_->Requests().size(), 1u);
  const std::string& request = server_->Requests()[0];
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /api/booking HTTP/1.1");
  EXPECT_NE(request.find("\r\n\r\n{\"method\":\"getNext\",\"uuid\":\"abc\"}"), std::string::npos);
  EXPECT_EQ(State(b)->start, kNow + 60);
  PulseAt(b, 3);
  EXPECT_EQ(State(b)->client, nullptr);  // the finished client is disposed
  EXPECT_EQ(Text(b, "NextTitle"), "Yoga");

  // The next request 300 s after the first; a silent server keeps it open, checked every 10 s.
  NewServer();
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{}, false, true});
  State(b)->port = server_->Port();
  // 2 s have already passed, so this is 300 s after creation but 298 s after the first request.
  // The interval counts from the request.
  FakeClock::Advance(298000);
  PulseAt(b, 300);
  EXPECT_EQ(State(b)->client, nullptr);
  FakeClock::Advance(2000);  // 302 s after creation
  PulseAt(b, 302);
  ASSERT_NE(State(b)->client, nullptr);
  wHTTPClient* first = State(b)->client;
  Rounds(5);
  // The interval has run out again, but the open request keeps its client, as the unchanged
  // pointer shows. nextRequest counts seconds and Monotonic milliseconds, hence the division.
  FakeClock::Advance(300000);
  PulseAt(b, 602);
  EXPECT_EQ(State(b)->client, first);
  EXPECT_EQ(State(b)->nextRequest, FakeClock::Monotonic() / 1000 + 10);
}

TEST_F(BookingBlockTest, WithoutAScheduleUUIDNothingIsAsked) {
  BlockBench b;
  ASSERT_EQ(b.Make(Element("").c_str()), 0);
  FakeClock::Advance(2000);
  CaptureStdout();
  // This pulse is due, prints the warning and moves nextRequest 300 s on. The next pulse comes at
  // the same monotonic time, so it is not due and prints nothing.
  PulseAt(b, 2);
  PulseAt(b, 3);
  const std::string log = CapturedStdout();
  EXPECT_EQ(State(b)->client, nullptr);
  const std::string warning = "Warning! No Schedule-UUID set for Logics_JQWBokning!";
  ASSERT_NE(log.find(warning), std::string::npos);
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos);  // once per due time
  EXPECT_EQ(State(b)->nextRequest, FakeClock::Monotonic() / 1000 + 300);
}

#ifdef VEXA_BOOKING_STANDIN
// Against the booking stand-in process: a schedule with bookings and one without.
TEST_F(BookingBlockTest, TheStandInsBookingsReachTheOutputs) {
  PtyProcess service;
  ASSERT_TRUE(service.Start(VEXA_BOOKING_STANDIN, {VEXA_BOOKING_STANDIN, "--free", "empty-schedule"}));
  const int port = service.ListeningPort(5000);
  ASSERT_GT(port, 0);
  struct Case {
    const char* uuid;
    uint8_t hasBooking;
    const char* title;
  };
  const Case cases[] = {{"abcdefgh-1234", 1, "Bokning abcdefgh"}, {"empty-schedule", 0, "Ingen bokning"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    BlockBench b;
    ASSERT_EQ(b.Make(Element(c.uuid, (uint16_t)port).c_str()), 0);
    FakeClock::Advance(2000);
    PulseAt(b, 0);
    // pending has to be seen set first, or the RunUntil below would succeed at once with no
    // request made.
    ASSERT_TRUE(State(b)->pending);
    ASSERT_TRUE(RunUntil([&] { return !State(b)->pending; }));
    PulseAt(b, 0);  // the wall clock lies before every booking of the stand-in's own clock
    EXPECT_EQ(*b.Out<uint8_t>("BOOL", "HasBooking"), c.hasBooking);
    EXPECT_EQ(Text(b, "NextTitle"), c.title);
    EXPECT_EQ(State(b)->heat, c.hasBooking ? -4 : 0);
  }
  EXPECT_TRUE(service.WaitFor("request: {\"method\":\"getNext\",\"uuid\":\"empty-schedule\"}", 2000));
}
#endif

}  // namespace
