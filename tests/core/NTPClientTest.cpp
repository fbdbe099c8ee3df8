/*
 * Runs NTPClient against a scripted server on loopback and checks which replies it believes and
 * what time it derives from them. Start sends a query and waits for the server to receive it, the
 * test chooses the answer, and Settle turns the worker until the callback has filled a Result.
 * Elapsed time as the client sees it comes from the fake clock, while the datagrams really travel.
 * Network time and the server address are global state, which TearDown resets. The last test calls
 * the reply parser directly, without a socket.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/NTPClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeSntpServer.h"
#include "tests/support/Loopback.h"

namespace {

constexpr uint32_t kUnix2030 = 1893456000u;  // 2030-01-01 00:00:00 UTC
using Reply = SntpReply;

struct Result {
  // Counted, so that a callback coming twice is noticed as well as one that never comes.
  int calls = 0;
  // -1 stands for no callback yet; the client reports 0 for a time it accepted and 1 for a failed
  // query.
  int status = -1;
  uint64_t epochMs = 0;
};

void Record(NTPClient*, uint64_t, int status, void* user, uint64_t epochMs) {
  auto* r = (Result*)user;
  r->calls++;
  r->status = status;
  r->epochMs = epochMs;
}

// Keeps the worker from really sleeping between rounds; Settle does the waiting, on the socket.
void NoSleep(uint32_t) {}

class NTPClientTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
    // Points the client at the loopback server before any query can start.
    NTPClient_SetServer("127.0.0.1", server_.Port());
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
  }
  void TearDown() override {
    NTPClient_DisposeGlobal();
    NTPClient_SetServer(nullptr, 0);
    // The accepted time outlives the client, so it is dropped here to keep it from the next test.
    NTPClient_ForgetNetworkTime();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  void Rounds(int n) {
    for (int i = 0; i < n; ++i) {
      // Rounds do not move the fake clock, so any number of them can run without reaching a
      // deadline.
      uint64_t now = FakeClock::Monotonic();
      StateMachineWorker_Work(&now);
    }
  }
  // Starts a query and runs it until its request reached the server.
  void Start(Result* r) {
    // A null client means the global one.
    ASSERT_EQ(NTPClient_Get(nullptr, r, Record), 0);
    Rounds(3);
    ASSERT_TRUE(server_.TakeRequest());
  }
  // Runs rounds until the callback came (the reply travels over loopback).
  void Settle(const Result& r) {
    for (int i = 0; i < 200 && r.calls == 0; ++i) {
      Rounds(1);
      // Waits for the socket to become readable instead of spinning. The client or its socket may
      // be gone by now, and then -1 is passed. The loop ends after 200 rounds at the latest, and
      // the caller's check of calls shows the failure.
      if (r.calls == 0) loopback::WaitReadable(g_NTPClient && g_NTPClient->udp ? g_NTPClient->udp->fd : -1, 5);
    }
  }
  FakeSntpServer server_;
};

TEST_F(NTPClientTest, TheRequestIsAClientPacketWithARandomTransmitTimestamp) {
  Result r;
  Start(&r);
  const std::string& q = server_.Request();
  // 0x1B is binary 00 011 011: no leap warning, version 3, mode 3 for a client.
  EXPECT_EQ((uint8_t)q[0], 0x1B);
  EXPECT_EQ(q.substr(1, 39), std::string(39, '\0'));
  // Bytes 40 to 47 are the transmit timestamp. The server has to echo them, which is how the
  // client knows an answer to its own request.
  EXPECT_NE(q.substr(40, 8), std::string(8, '\0'));
}

TEST_F(NTPClientTest, RepliesAreDecodedOrRefused) {
  // In the first byte, 0x24 is version 4 in server mode and 0x1C version 3. 0xE4 sets both leap
  // bits, 0x23 is client mode and 0x14 is version 2. The fraction counts in units of 1/2^32 s, so
  // 0xC0000000 is 750 ms. In the 2036 case, the expected value relies on the subtraction wrapping
  // round in 32 bits.
  struct {
    const char* name;
    Reply reply;
    int status;
    uint64_t epochMs;
  } cases[] = {
      {"version_4_server_half_a_second", {}, 0, (uint64_t)kUnix2030 * 1000 + 500},
      {"version_3_and_no_fraction", {0x1C, 2, kUnix2030 + NTPCLIENT_UNIX_OFFSET, 0}, 0, (uint64_t)kUnix2030 * 1000},
      {"three_quarters_of_a_second", {0x24, 2, kUnix2030 + NTPCLIENT_UNIX_OFFSET, 0xC0000000u}, 0,
       (uint64_t)kUnix2030 * 1000 + 750},
      // After 2036-02-07 the 32-bit seconds of NTP start again at 0.
      {"era_2036", {0x24, 1, 256, 0}, 0, (uint64_t)(256u - NTPCLIENT_UNIX_OFFSET) * 1000},
      {"kiss_of_death", {0x24, 0}, 1, 0},
      {"stratum_16", {0x24, 16}, 1, 0},
      {"clock_not_synchronised", {0xE4, 2}, 1, 0},
      {"client_mode", {0x23, 2}, 1, 0},
      {"version_2", {0x14, 2}, 1, 0},
      {"zero_transmit_time", {0x24, 2, 0, 0}, 1, 0},
      {"before_the_build_date", {0x24, 2, 3913056000u, 0}, 1, 0},  // 2024-01-01
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Start(&r);
    server_.Answer(c.reply);
    Settle(r);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.epochMs, c.epochMs);
    // The task gets two more rounds to finish after the callback. The client must then be idle
    // without task or socket, since the next case starts a query on the same client.
    Rounds(2);
    EXPECT_EQ(g_NTPClient->state, NTPCLIENT_STATE_IDLE);
    EXPECT_EQ(g_NTPClient->task, nullptr);
    EXPECT_EQ(g_NTPClient->udp, nullptr);
  }
}

TEST_F(NTPClientTest, ShortAndForeignDatagramsAreIgnoredUntilTheAnswer) {
  Result r;
  Start(&r);
  Reply shortOne;
  // One byte less than a full 48-byte packet.
  shortOne.length = 47;
  server_.Answer(shortOne);
  Reply foreign;
  // Does not echo the request's transmit timestamp, as a reply to somebody else's query would not.
  foreign.echo = false;
  server_.Answer(foreign);
  for (int i = 0; i < 20; ++i) Rounds(1);
  EXPECT_EQ(r.calls, 0);
  server_.Answer(Reply());
  Settle(r);
  EXPECT_EQ(r.status, 0);
  uint64_t network = 0;
  // The network time runs on with the monotonic clock from the accepted reply, so asking for 250
  // ms later adds 250 ms.
  ASSERT_EQ(NTPClient_NetworkTimeMS(FakeClock::Monotonic() + 250, &network), 0);
  EXPECT_EQ(network, (uint64_t)kUnix2030 * 1000 + 500 + 250);  // the reply's half second counts
}

TEST_F(NTPClientTest, ASilentServerEndsTheQueryAtItsDeadlineAndTheClientIsFreeAgain) {
  Result r;
  Start(&r);
  Result busy;
  // A client runs one query at a time. The second is turned away with 1, and its callback is not
  // called even when the first one ends.
  EXPECT_EQ(NTPClient_Get(nullptr, &busy, Record), 1);
  // One millisecond before the deadline nothing may be reported; the next advance lands exactly on
  // it.
  FakeClock::Advance(NTPCLIENT_QUERY_TIMEOUT_MS - 1);
  Rounds(3);
  EXPECT_EQ(r.calls, 0);
  FakeClock::Advance(1);
  Rounds(3);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(busy.calls, 0);
  Result next;
  Start(&next);
  server_.Answer(Reply());
  Settle(next);
  EXPECT_EQ(next.status, 0);
}

TEST_F(NTPClientTest, ACallbackMayDisposeItsClient) {
  NTPClient* own = nullptr;
  ASSERT_EQ(NTPClient_InitializePtr(&own), 0);
  // The lambda has no captures, as it must convert to a function pointer, so it reaches the client
  // through a static variable.
  static NTPClient* s_own;
  s_own = own;
  ASSERT_EQ(NTPClient_Get(own, nullptr, [](NTPClient*, uint64_t, int, void*, uint64_t) { NTPClient_DisposePtr(&s_own); }), 0);
  Rounds(3);
  ASSERT_TRUE(server_.TakeRequest());
  server_.Answer(Reply());
  // The callback clears s_own within a round, so the pointer is tested again before the socket is
  // looked up.
  for (int i = 0; i < 200 && s_own; ++i) {
    Rounds(1);
    loopback::WaitReadable(s_own && s_own->udp ? s_own->udp->fd : -1, 5);
  }
  EXPECT_EQ(s_own, nullptr);
  Rounds(3);  // the task frees the record; the sanitizer build checks that nothing leaks
}

// The time comes from the four stamps, and a reply whose round trip (less what the server says it
// held the request) is too long, or negative, is refused.
TEST_F(NTPClientTest, TheTimeIsTakenFromTheFourStampsAndASlowRoundTripIsRefused) {
  // In the first case the request arrives at 150 and the answer leaves at 250. The 400 ms less 100
  // ms held leave 300 ms on the way, and half of that added to 250 gives 400, our time of receipt.
  const uint64_t server = (uint64_t)kUnix2030 * 1000;  // the server's clock when the request leaves
  struct {
    const char* name;
    uint64_t roundTrip;          // T4 - T1 on our clock
    uint64_t received, sent;     // T2, T3 on the server's clock, after `server`
    int status;
    uint64_t epochMs;            // the network time at T4
  } cases[] = {
      {"400 ms there and back, 100 ms held: the time at our receipt", 400, 150, 250, 0, server + 400},
      {"held for nothing, 300 ms there and back", 300, 150, 150, 0, server + 300},
      {"a round trip of exactly the bound", NTPCLIENT_MAX_DELAY_MS, 500, 500, 0, server + NTPCLIENT_MAX_DELAY_MS},
      {"sent 2 s after its stamps", 2000, 0, 0, 1, 0},
      {"one millisecond over the bound", NTPCLIENT_MAX_DELAY_MS + 1, 0, 0, 1, 0},
      {"held longer than the round trip took", 100, 0, 3000, 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Start(&r);
    // Moving the clock between request and answer is what makes the round trip; the real trip over
    // loopback does not count.
    FakeClock::Advance(c.roundTrip);
    server_.Answer(Reply().Stamps(server + c.received, server + c.sent));
    Settle(r);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.epochMs, c.epochMs);
    uint64_t network = 0;
    // A refused reply leaves no network time behind, and asking for it then gives -1.
    EXPECT_EQ(NTPClient_NetworkTimeMS(FakeClock::Monotonic(), &network), c.status == 0 ? 0 : -1);
    if (c.status == 0) {
      EXPECT_EQ(network, c.epochMs);
    }
    // Without this, the time accepted in one case would still be answered after a reply refused in
    // the next.
    NTPClient_ForgetNetworkTime();
    Rounds(2);
  }
}

// Against a clock that is set, an answer that moves it more than 10 minutes counts only when a
// second query, asked at once, agrees; a smaller move counts at once.
TEST_F(NTPClientTest, AFarAnswerAgainstASetClockCountsOnlyWhenASecondQueryAgrees) {
  const uint64_t clock = (uint64_t)kUnix2030 * 1000;
  struct {
    const char* name;
    int64_t first;    // the first answer, from the clock
    bool asked;       // a second request goes out
    // Two seconds between the two answers already count as disagreement, even though both are
    // about an hour from the clock.
    int64_t second;   // its answer, from the clock; INT64_MIN: none
    int status;
  } cases[] = {
      {"9 minutes ahead: taken at once", 9 * 60000, false, 0, 0},
      {"1 hour ahead, confirmed", 3600000, true, 3600000, 0},
      {"1 year ahead, the second answer says otherwise", 365ll * 86400000, true, 0, 1},
      {"1 hour behind, the second answer is 2 s apart", -3600000, true, -3600000 + 2000, 1},
      {"1 year ahead, no second answer", 365ll * 86400000, true, INT64_MIN, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same set clock and without a network time, so the distance is
    // measured from this clock.
    FakeClock::SetWall(clock);
    NTPClient_ForgetNetworkTime();
    Result r;
    Start(&r);
    // Added as signed numbers because some answers lie behind the clock.
    uint64_t t = (uint64_t)((int64_t)clock + c.first);
    // Both stamps are equal and the fake clock stands still, so the round trip is 0 and the
    // reported time is the stamp itself.
    server_.Answer(Reply().Stamps(t, t));
    if (c.asked) {
      // Until the first answer was read and the second request went out.
      for (int i = 0; i < 200 && !(g_NTPClient->confirming && g_NTPClient->state == NTPCLIENT_STATE_WAIT); ++i) {
        Rounds(1);
        // Once the client is confirming, it needs rounds to send the second request and there is
        // no answer to wait for.
        if (!g_NTPClient->confirming) loopback::WaitReadable(g_NTPClient->udp ? g_NTPClient->udp->fd : -1, 5);
      }
      ASSERT_TRUE(g_NTPClient->confirming);
      EXPECT_EQ(r.calls, 0) << "nothing is reported on the first answer";
      ASSERT_TRUE(server_.TakeRequest()) << "a second request";
      if (c.second == INT64_MIN) {
        // No answer to the second request: the query ends at its time-out, and the first answer is
        // dropped with it.
        FakeClock::Advance(NTPCLIENT_QUERY_TIMEOUT_MS);
        Rounds(3);
      } else {
        uint64_t t2 = (uint64_t)((int64_t)clock + c.second);
        server_.Answer(Reply().Stamps(t2, t2));
      }
    }
    Settle(r);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    uint64_t network = 0;
    EXPECT_EQ(NTPClient_NetworkTimeMS(FakeClock::Monotonic(), &network), c.status == 0 ? 0 : -1);
    if (c.status == 0) {
      EXPECT_EQ(r.epochMs, t);
    }
    Rounds(2);
    EXPECT_EQ(g_NTPClient->state, NTPCLIENT_STATE_IDLE);
    EXPECT_FALSE(server_.TakeRequest(0)) << "no third request";
  }
}

TEST(NTPClientParse, TheFractionOfTheSecondCountsInMilliseconds) {
  uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t reply[48] = {0x24, 2};
  // Bytes 24 to 31 of a reply carry the echoed stamp, which has to equal the nonce passed to the
  // parser.
  memcpy(reply + 24, nonce, 8);
  uint32_t seconds = kUnix2030 + NTPCLIENT_UNIX_OFFSET;
  // Timestamps are in network byte order, with the highest byte first.
  for (int i = 0; i < 4; ++i) reply[40 + i] = (uint8_t)(seconds >> (24 - 8 * i));
  const uint64_t whole = (uint64_t)kUnix2030 * 1000;
  // Milliseconds are cut off, not rounded: 0xFA000000 is 976.56 ms and gives 976, and the largest
  // fraction gives 999, so it never spills into the next second. 0x00418938 is the first fraction
  // to reach a whole millisecond.
  struct {
    uint32_t fraction;
    uint64_t ms;
  } cases[] = {
      {0x00000000u, 0}, {0x80000000u, 500}, {0x40000000u, 250}, {0x0020C49Cu, 0},  // half a millisecond
      {0x00418938u, 1}, {0xFA000000u, 976}, {0xFFFFFFFFu, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    for (int i = 0; i < 4; ++i) reply[44 + i] = (uint8_t)(c.fraction >> (24 - 8 * i));
    uint64_t ms = 0;
    ASSERT_EQ(NTPClient_ParseReply(reply, 48, nonce, &ms), 0);
    EXPECT_EQ(ms, whole + c.ms);
  }
  uint64_t ms = 0;
  EXPECT_EQ(NTPClient_ParseReply(reply, 47, nonce, &ms), -1);
  EXPECT_GT(NTPClient_BuildTimeMS(), 1735689600000ull);  // built after 2025-01-01
}

}  // namespace
