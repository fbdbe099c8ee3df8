// The byte-stream link over the scriptable fake carrier: frames on the wire, reassembly of
// received byte streams, and the connection's timing under the driven clock.
#include <gtest/gtest.h>

#include <algorithm>

#include <deque>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "com/DataLink.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeCarrier.h"
#include "tests/support/FakeClock.h"
#include "tests/support/GoldenFrames.h"
#include "tests/support/MessageText.h"

namespace {

using Bytes = Golden::Bytes;

// A link whose upper layer is this fixture: `outgoing` bodies are handed to `next`, received
// bodies are recorded.
class DataLinkTest : public testing::Test {
 public:
  void SetUp() override {
    FakeClock::Install();
    NewLink();
  }
  void TearDown() override { DataLink_Dispose(&link); }
  void NewLink() {
    DataLink_Initialize(&link);
    ComMessage_FuncOut_Set(&link.funcOut, this, Next, Received, nullptr);
  }
  // A new link over a new carrier, for the next case of a table.
  void Fresh() {
    DataLink_Dispose(&link);
    NewLink();
    carrier = FakeCarrier();
    received.clear();
  }

  static int Next(void* context, ComMessage* offered, uint64_t) {
    auto* self = static_cast<DataLinkTest*>(context);
    self->nextCalls++;
    if (self->outgoing.empty()) return 0;
    Bytes body = self->outgoing.front();
    self->outgoing.pop_front();
    return Buffer_AddBuffer(&offered->body, body.data(), (uint32_t)body.size()) == 0 ? 1 : 0;
  }
  static int Received(void* context, ComMessage* message, uint64_t) {
    static_cast<DataLinkTest*>(context)->received.push_back(TestUnread(*message));
    return 1;
  }

  uint64_t Now() { return SystemMonotonicMS(nullptr); }
  void Step() { DataLink_Work(&link, Now()); }
  void Steps(int n) {
    for (int i = 0; i < n; i++) Step();
  }
  // Advances the clock in steps of `stepMs`, working the link after each.
  void RunFor(uint64_t ms, uint64_t stepMs = 10) {
    for (uint64_t t = 0; t < ms; t += stepMs) {
      FakeClock::Advance(stepMs);
      Step();
    }
  }
  void Connect(const FakeCarrier::Options& options = {}) {
    ComCarrier set = carrier.Carrier(options);
    ASSERT_EQ(DataLink_Setup(&link, &set), 0);
    Steps(2);  // Idle -> Connecting -> Connected
    ASSERT_EQ(link.state, DataLink_State_Connected);
  }
  std::vector<Golden::ParsedFrame> Frames() {
    std::vector<Golden::ParsedFrame> frames;
    EXPECT_TRUE(Golden::SplitFrames(carrier.Written(), &frames));
    return frames;
  }
  int CountFrames(uint8_t type) {
    int n = 0;
    for (const auto& f : Frames()) n += f.type == type;
    return n;
  }

  DataLink link;
  FakeCarrier carrier;
  std::deque<Bytes> outgoing;
  std::vector<Bytes> received;
  int nextCalls = 0;
};

// ---- Frames on the wire ----------------------------------------------------------------------

TEST_F(DataLinkTest, FirstIdleStepSendsKeepAliveExactlyAsGolden) {
  Connect();
  Steps(2);  // one step builds the frame, the next writes it
  EXPECT_EQ(carrier.Written(), Golden::kKeepAlive);
}

TEST_F(DataLinkTest, DataFrameCarriesBodyCheck) {
  Connect();
  Bytes body = Golden::Join({Golden::kHeaderMinimal, {0x01, 0x02, 0x03}});
  outgoing.push_back(body);
  Steps(2);
  EXPECT_EQ(carrier.Written(), Golden::kDataFrame);
}

TEST_F(DataLinkTest, LongFrameIsWrittenInChunksOfAtMost200Bytes) {
  Connect();
  outgoing.push_back(Bytes(500, 0x5A));
  Steps(5);  // build, then 200 + 200 + 107
  EXPECT_EQ(carrier.writeOffers, (std::vector<uint32_t>{200, 200, 107}));
  EXPECT_EQ(carrier.Written(), Golden::DataFrame(Bytes(500, 0x5A)));
}

TEST_F(DataLinkTest, BodyOverflowingTheFrameIsRefusedByTheBuffer) {
  Connect();
  outgoing.push_back(Bytes(501, 0x11));  // the transmit body wraps only 5 + 500 bytes
  Steps(2);
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_DATA), 0);
}

TEST_F(DataLinkTest, ShortAndRefusedWritesKeepTheRestQueued) {
  Connect();
  outgoing.push_back({0x10, 0x20, 0x30, 0x40});
  carrier.ScriptWrite({3, 0, -1, 2});
  carrier.SetWriteLimit(100);
  Steps(1);  // build
  Steps(5);  // 3, refused, failed, 2, rest
  EXPECT_EQ(carrier.writeOffers, (std::vector<uint32_t>{11, 8, 8, 8, 6}));
  EXPECT_EQ(carrier.Written(), Golden::DataFrame({0x10, 0x20, 0x30, 0x40}));
}

TEST_F(DataLinkTest, CarrierWithoutWriteDropsTheFrame) {
  FakeCarrier::Options options;
  options.write = false;
  Connect(options);
  outgoing.push_back({1, 2, 3});
  Steps(1);  // build
  EXPECT_EQ(link.tx.message.body.available, 10u);
  Steps(1);  // nowhere to write it: dropped
  EXPECT_TRUE(outgoing.empty());
  EXPECT_EQ(link.tx.message.body.available, 0u);
}

TEST_F(DataLinkTest, MissingNextSendsOnlyKeepAlivesAndLogsOncePerState) {
  ComMessage_FuncOut_Clear(&link.funcOut);
  CaptureStdout();
  Connect();
  RunFor(4500);
  std::string log = CapturedStdout();
  size_t first = log.find("DataLink: No funcOut.next defined.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("DataLink: No funcOut.next defined.", first + 1), std::string::npos);
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_DATA), 0);
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_KEEPALIVE), 3);  // at 0, 2000 and 4000 ms
}

// ---- Received byte streams -------------------------------------------------------------------

struct StreamCase {
  const char* name;
  std::vector<Bytes> chunks;       // one Read each
  std::vector<Bytes> expected;     // bodies handed up, in order
  std::vector<std::string> logs;   // texts that must appear
  bool quiet;                      // no log line at all
};

Bytes BadHeaderCheck(Bytes frame) {
  frame[4] ^= 0x01;
  return frame;
}
Bytes BadBodyCheck(Bytes frame) {
  frame.back() ^= 0x80;
  return frame;
}
// A header announcing 501 body bytes with a valid header check.
Bytes Header501() {
  Bytes h = {0xFF, 0x01, 0xF5};
  uint16_t c = Golden::Crc16X25(h.data(), 3);
  h.push_back((uint8_t)(c >> 8));
  h.push_back((uint8_t)c);
  return h;
}

TEST_F(DataLinkTest, ReceivedStreams) {
  const Bytes a = {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0xA1};
  const Bytes b = {0xB2, 0xB3};
  const Bytes fa = Golden::DataFrame(a), fb = Golden::DataFrame(b);
  const StreamCase cases[] = {
      {"one frame in one read", {fa}, {a}, {}, true},
      {"two frames in one read", {Golden::Join({fa, fb})}, {a, b}, {}, true},
      {"garbage before a frame is skipped silently", {Golden::Join({{0x00, 0x13, 0x99}, fa})}, {a}, {}, true},
      {"a bad header check is logged with both values; the next frame in the same read is parsed",
       {Golden::Join({BadHeaderCheck(fa), fb})},
       {b},
       {"DataLink Header CRC Failed! crc_in: 0x9DFF crc_calc: 0x9DFE"},
       false},
      {"a start byte in the noise does not hide a frame that begins within its header",
       {Golden::Join({{fa[0], 0x00}, fa})},
       {a},
       {"DataLink Header CRC Failed!"},
       false},
      {"length 501 is logged and dropped; the next frame is parsed",
       {Golden::Join({Header501(), fb})},
       {b},
       {"Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501"},
       false},
      {"an empty data frame is not handed up", {Golden::kEmptyDataFrame}, {}, {}, true},
      {"keep-alive, RTS and DTR frames are not handed up",
       {Golden::Join({Golden::kKeepAlive, Golden::kRts, Golden::kDtr, fb})},
       {b},
       {},
       true},
      {"a bad body check is logged and dropped; the next frame is parsed",
       {BadBodyCheck(fa), fb},
       {b},
       {"DataLink Body CRC Failed"},
       false},
      {"a frame of 500 body bytes", {Golden::DataFrame(Bytes(500, 0x77))}, {Bytes(500, 0x77)}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connect();
    for (const Bytes& chunk : c.chunks) carrier.Feed(chunk);
    CaptureStdout();
    Steps((int)c.chunks.size());
    std::string log = CapturedStdout();
    EXPECT_EQ(received, c.expected);
    for (const auto& text : c.logs) EXPECT_NE(log.find(text), std::string::npos) << log;
    if (c.quiet) {
      EXPECT_EQ(log, "");
    }
  }
}

// Each Read lands in the link's own scratch area, so a frame that arrives in two pieces is not
// overwritten by its own second piece.
TEST_F(DataLinkTest, FrameSplitAtEveryOffsetIsReassembled) {
  const Bytes body = {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0xC4, 0xC5, 0xC6};
  const Bytes frame = Golden::DataFrame(body);
  Connect();
  for (size_t cut = 1; cut < frame.size(); cut++) {
    SCOPED_TRACE(cut);
    received.clear();
    carrier.FeedSplit(frame, {cut});
    Steps(2);
    EXPECT_EQ(received, std::vector<Bytes>{body});
  }
  received.clear();
  carrier.FeedBytewise(frame);
  Steps((int)frame.size());
  EXPECT_EQ(received, std::vector<Bytes>{body});
}

// A burst that the stream delivers at once is taken up in one step, up to the step's budget of
// full reads; what is left makes the link due again at once, so the loop does not sleep on it.
TEST_F(DataLinkTest, ABurstOfFramesIsTakenUpInOneStepWithinTheReadBudget) {
  struct Case {
    const char* name;
    int frames;
  };
  const uint32_t frameSize = (uint32_t)Golden::DataFrame(Bytes(300, 0x31)).size();
  const uint32_t budgetBytes = DataLink_READS_PER_STEP * (uint32_t)sizeof(link.readArea);
  const int fitting = (int)(budgetBytes / frameSize);
  const Case cases[] = {{"a few frames", 3}, {"as many as the budget holds", fitting}, {"more than it holds", 3 * fitting}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Connect();
    Steps(2);  // the first keep-alive out
    Bytes burst;
    for (int i = 0; i < c.frames; i++) {
      Bytes frame = Golden::DataFrame(Bytes(300, (uint8_t)i));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    carrier.Feed(burst);
    Step();
    bool more = c.frames > fitting;
    EXPECT_EQ(received.size(), (size_t)(more ? fitting : c.frames));
    EXPECT_EQ(DataLink_NextDue(&link, Now()) == Now(), more);
    while (received.size() < (size_t)c.frames && link.state == DataLink_State_Connected) Step();
    ASSERT_EQ(received.size(), (size_t)c.frames);
    for (int i = 0; i < c.frames; i++) EXPECT_EQ(received[i], Bytes(300, (uint8_t)i)) << i;
  }
}

// What an idle connected link waits for: its keep-alive or its watchdog, whichever is first.
TEST_F(DataLinkTest, AnIdleLinkIsDueAtItsKeepAliveOrWatchdogAndAtOnceWhileAFrameIsHalfWritten) {
  Connect();
  Steps(2);  // keep-alive built and written
  uint64_t sent = Now();
  EXPECT_EQ(DataLink_NextDue(&link, Now()), sent + DataLink_KEEPALIVE_MS);
  carrier.Feed(Golden::kKeepAlive);
  FakeClock::Advance(1500);
  Step();  // the peer's frame re-arms the watchdog at 1500 ms
  EXPECT_EQ(DataLink_NextDue(&link, Now()), sent + DataLink_KEEPALIVE_MS);
  for (uint64_t at : {2000u, 4000u, 6000u}) {
    FakeClock::SetMonotonic(sent + at);
    Steps(2);  // a keep-alive built and written
  }
  // The peer has been silent since 1500 ms: its watchdog (7500 ms) comes before the keep-alive.
  EXPECT_EQ(DataLink_NextDue(&link, Now()), sent + 1500 + DataLink_WATCHDOG_MS);
  outgoing.push_back(Bytes(300, 0x42));
  Steps(2);  // built, 200 bytes written
  EXPECT_EQ(DataLink_NextDue(&link, Now()), Now());
}

TEST_F(DataLinkTest, ReceivedMessageIsWcomInStateReceivedWithHeaderSkipped) {
  ComMessage_FuncOut_Set(&link.funcOut, this, Next,
                         [](void* ctx, ComMessage* m, uint64_t) {
                           auto* self = static_cast<DataLinkTest*>(ctx);
                           EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
                           EXPECT_EQ(m->state, ComMessage_State_RECEIVED);
                           EXPECT_EQ(m->body.length, 5u + 2u);
                           self->received.push_back(TestUnread(*m));
                           return 0;  // not taken: the link does not care
                         },
                         nullptr);
  Connect();
  carrier.Feed(Golden::DataFrame({0xEE, 0xFF}));
  Step();
  EXPECT_EQ(received, std::vector<Bytes>{Bytes({0xEE, 0xFF})});
}

// ---- Timing ----------------------------------------------------------------------------------

TEST_F(DataLinkTest, KeepAliveAfter2000msWithoutASentFrame) {
  Connect();
  Steps(2);
  carrier.TakeWritten();
  RunFor(1990);
  EXPECT_TRUE(carrier.Written().empty());
  RunFor(20);  // 2000 ms after the first keep-alive was built: the next is built and written
  EXPECT_EQ(carrier.Written(), Golden::kKeepAlive);
}

TEST_F(DataLinkTest, DataEverySecondSuppressesKeepAlive) {
  Connect();
  Steps(2);
  carrier.TakeWritten();
  for (int i = 0; i < 6; i++) {
    outgoing.push_back({(uint8_t)i});
    RunFor(1000);
  }
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_DATA), 6);
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_KEEPALIVE), 0);
}

TEST_F(DataLinkTest, KeepAliveClockRunsOnTransmissionsOnly) {
  Connect();
  Steps(2);
  carrier.TakeWritten();
  for (int i = 0; i < 30; i++) {  // the peer talks every 100 ms; the link still says its piece
    carrier.Feed(Golden::kKeepAlive);
    RunFor(100);
  }
  EXPECT_EQ(CountFrames(LinkFrame_TYPE_KEEPALIVE), 1);
}

TEST_F(DataLinkTest, WatchdogDropsASilentPeerAt6000ms) {
  Connect();
  RunFor(5990);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  RunFor(10);
  EXPECT_EQ(link.state, DataLink_State_Timeout);
  Step();
  EXPECT_EQ(link.state, DataLink_State_Disconnect);
  FakeClock::Advance(99);
  Step();
  EXPECT_EQ(carrier.disconnects, 0);  // Timeout waits 100 ms before it disconnects
  FakeClock::Advance(1);
  Step();
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_EQ(link.state, DataLink_State_Disconnected);
}

TEST_F(DataLinkTest, AnyValidFrameRearmsTheWatchdog) {
  Connect();
  for (const Bytes& frame : {Golden::kKeepAlive, Golden::kEmptyDataFrame, Golden::kRts, Golden::DataFrame({9})}) {
    RunFor(5000);
    carrier.Feed(frame);
    Step();
  }
  RunFor(5000);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  EXPECT_EQ(carrier.disconnects, 0);
}

TEST_F(DataLinkTest, InvalidFramesDoNotRearmTheWatchdog) {
  Connect();
  RunFor(3000);
  carrier.Feed(BadBodyCheck(Golden::DataFrame({1, 2})));
  carrier.Feed(BadHeaderCheck(Golden::kKeepAlive));
  CaptureStdout();
  RunFor(3010);
  CapturedStdout();
  EXPECT_NE(link.state, DataLink_State_Connected);
}

TEST_F(DataLinkTest, ReconnectsNoEarlierThan1000msAfterDisconnected) {
  carrier.ScriptConnect({1});  // the first attempt fails: Disconnect at once
  ComCarrier set = carrier.Carrier();
  DataLink_Setup(&link, &set);
  Steps(2);  // Idle -> Connecting (Connect 1) -> Disconnect
  EXPECT_EQ(link.state, DataLink_State_Disconnect);
  Step();  // Disconnect -> Disconnected
  EXPECT_EQ(carrier.disconnects, 1);
  Step();  // Disconnected: wait 1000 ms -> Idle
  EXPECT_EQ(link.state, DataLink_State_Idle);
  RunFor(990);
  EXPECT_EQ(link.state, DataLink_State_Idle);
  EXPECT_EQ(carrier.connects, 1);
  RunFor(10);  // the wait is over: Idle -> Connecting
  Step();      // second attempt
  EXPECT_EQ(carrier.connects, 2);
  EXPECT_EQ(link.state, DataLink_State_Connected);
}

TEST_F(DataLinkTest, PendingConnectIsRetriedEvery100ms) {
  carrier.ScriptConnect({2, 2, 2, 0});
  ComCarrier set = carrier.Carrier();
  DataLink_Setup(&link, &set);
  Steps(2);
  EXPECT_EQ(carrier.connects, 1);
  for (int attempt = 2; attempt <= 4; attempt++) {
    RunFor(90);
    EXPECT_EQ(carrier.connects, attempt - 1);
    RunFor(10);
    EXPECT_EQ(carrier.connects, attempt);
  }
  EXPECT_EQ(link.state, DataLink_State_Connected);
}

TEST_F(DataLinkTest, ConnectErrorsGoThroughErrorAndDisconnect) {
  for (int result : {3, 7, -1}) {
    SCOPED_TRACE(result);
    DataLink_Dispose(&link);
    DataLink_Initialize(&link);
    carrier = FakeCarrier();
    carrier.ScriptConnect({result});
    ComCarrier set = carrier.Carrier();
    DataLink_Setup(&link, &set);
    Steps(2);
    EXPECT_EQ(link.state, DataLink_State_Error);
    Step();
    EXPECT_EQ(link.state, DataLink_State_Disconnect);
    RunFor(100);
    EXPECT_EQ(carrier.disconnects, 1);
  }
}

TEST_F(DataLinkTest, CarrierWithoutConnectIsConnectedAfterSetup) {
  FakeCarrier::Options options;
  options.connect = false;
  ComCarrier set = carrier.Carrier(options);
  DataLink_Setup(&link, &set);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  Steps(2);
  EXPECT_EQ(carrier.Written(), Golden::kKeepAlive);
}

// Entering Disconnect forgets the watchdog, so a link without Connect starts its next
// connection with a fresh 6000 ms instead of timing out at once.
TEST_F(DataLinkTest, LinkWithoutConnectGetsAFreshWatchdogAfterATimeout) {
  FakeCarrier::Options options;
  options.connect = false;
  ComCarrier set = carrier.Carrier(options);
  DataLink_Setup(&link, &set);
  while (link.state == DataLink_State_Connected) RunFor(10);
  while (link.state != DataLink_State_Connected) RunFor(10);
  uint64_t reconnected = Now();
  RunFor(5000);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  EXPECT_GE(link.watchdog, reconnected + DataLink_WATCHDOG_MS - 10);
}

TEST_F(DataLinkTest, HalfSentFrameDoesNotOpenTheNextConnection) {
  Connect();
  Steps(2);  // keep-alive out
  carrier.TakeWritten();
  outgoing.push_back(Bytes(300, 0x42));
  Steps(2);  // build, write 200 bytes
  ASSERT_EQ(carrier.Written().size(), 200u);
  carrier.SetWriteLimit(0);  // the peer stops taking bytes and stays silent
  while (link.state == DataLink_State_Connected) RunFor(100);
  carrier.SetWriteLimit(-1);
  carrier.TakeWritten();
  while (link.state != DataLink_State_Connected) RunFor(100);
  Steps(2);
  std::vector<Golden::ParsedFrame> frames;
  EXPECT_TRUE(Golden::SplitFrames(carrier.Written(), &frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, LinkFrame_TYPE_KEEPALIVE);
}

TEST_F(DataLinkTest, HalfParsedFrameDoesNotSurviveAReconnection) {
  const Bytes frame = Golden::DataFrame({0xD1, 0xD2, 0xD3, 0xD4});
  Connect();
  carrier.Feed(Bytes(frame.begin(), frame.begin() + 7));
  Step();
  while (link.state == DataLink_State_Connected) RunFor(100);
  while (link.state != DataLink_State_Connected) RunFor(100);
  // The rest of the old frame followed by a whole new one: only the new one counts.
  carrier.Feed(Golden::Join({Bytes(frame.begin() + 7, frame.end()), Golden::DataFrame({0xE1})}));
  CaptureStdout();
  Step();
  CapturedStdout();
  EXPECT_EQ(received, std::vector<Bytes>{Bytes{0xE1}});
}

TEST_F(DataLinkTest, PollFollowsEveryStepButNotAWait) {
  FakeCarrier::Options options;
  options.poll = true;
  carrier.ScriptConnect({2});
  ComCarrier set = carrier.Carrier(options);
  DataLink_Setup(&link, &set);
  Steps(2);  // Idle, Connecting (pending: wait 100 ms)
  EXPECT_EQ(carrier.polls, 2);
  EXPECT_EQ(carrier.lastPollMs, Now());
  FakeClock::Advance(50);
  Step();
  EXPECT_EQ(carrier.polls, 2);
}

TEST_F(DataLinkTest, AConnectionTheCarrierKnowsIsDeadReconnectsWithinTheReconnectDelay) {
  FakeCarrier::Options options;
  options.dead = true;
  Connect(options);
  RunFor(500);
  EXPECT_EQ(carrier.connects, 1);
  carrier.SetDead(true);  // the peer reset the connection; reads return nothing
  uint64_t died = Now();
  while (carrier.connects < 2 && Now() - died < DataLink_WATCHDOG_MS) RunFor(10);
  EXPECT_EQ(carrier.connects, 2);
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_LE(Now() - died, (uint64_t)DataLink_RECONNECT_MS + 50u) << "not the watchdog's 6 s";
  EXPECT_EQ(link.state, DataLink_State_Connected);
}

// A link with a back-off waits longer after each failure, 1 s doubling to 5 min, each wait within
// +-20 % of its middle; a valid frame shows that the link stands and the waits start again.
// Its line is written once per change of cause, naming the peer.
TEST_F(DataLinkTest, ABackedOffLinkWaitsLongerAfterEachFailureAndStartsAgainOnceItStands) {
  DataLink_SetBackoff(&link, DataLink_BACKOFF_FIRST_MS, DataLink_BACKOFF_MAX_MS);
  DataLink_SetPeer(&link, "the cloud cloud.test:8443");
  carrier.SetConnectDefault(3);
  FakeCarrier::Options options;
  options.dead = true;
  ComCarrier set = carrier.Carrier(options);
  ASSERT_EQ(DataLink_Setup(&link, &set), 0);
  // Runs the link, jumping the driven clock over each wait, until the next connect attempt.
  auto nextAttempt = [&] {
    int before = carrier.connects;
    for (int i = 0; i < 100 && carrier.connects == before; i++) {
      if (link.waitUntil > Now()) FakeClock::Advance(link.waitUntil - Now());
      Step();
    }
    return carrier.connects > before;
  };
  CaptureStdout();
  ASSERT_TRUE(nextAttempt());
  std::vector<uint32_t> waits;
  for (int failure = 0; failure < 12; failure++) {
    ASSERT_TRUE(nextAttempt()) << failure;
    waits.push_back(link.lastWaitMs);
  }
  bool jittered = false;
  for (size_t i = 0; i < waits.size(); i++) {
    uint64_t middle = std::min<uint64_t>(1000ull << i, DataLink_BACKOFF_MAX_MS);
    EXPECT_GE(waits[i], middle * 8 / 10) << i;
    EXPECT_LE(waits[i], middle * 12 / 10) << i;
    jittered = jittered || waits[i] != middle;
  }
  EXPECT_TRUE(jittered) << "the waits are drawn, not fixed";
  // The peer answers: a valid frame, then the connection dies. The next wait is the first again.
  carrier.SetConnectDefault(0);
  ASSERT_TRUE(nextAttempt());
  Step();
  ASSERT_EQ(link.state, DataLink_State_Connected);
  carrier.Feed(Golden::kKeepAlive);
  Step();
  carrier.SetDead(true);
  Step();
  carrier.SetDead(false);
  ASSERT_TRUE(nextAttempt());
  EXPECT_LE(link.lastWaitMs, 1200u);
  std::string log = CapturedStdout();
  const std::string down = "DataLink: the link to the cloud cloud.test:8443 is down: the connection could not be made;";
  size_t first = log.find(down);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(first, log.rfind(down)) << "once over 13 failures: " << log;
  EXPECT_NE(log.find("DataLink: the link to the cloud cloud.test:8443 stands again"), std::string::npos) << log;
  EXPECT_NE(log.find("DataLink: the link to the cloud cloud.test:8443 is down: the connection was closed or failed;"),
            std::string::npos)
      << log;
}

TEST_F(DataLinkTest, APeerThatTakesNoBytesForTheWatchdogTimeIsTreatedAsSilent) {
  Connect();
  carrier.SetWriteLimit(0);  // every write refused from now on
  outgoing.push_back({1, 2, 3});
  uint64_t start = Now();
  // The peer keeps sending keep-alives, so only the transmit side is stuck.
  while (link.state == DataLink_State_Connected && Now() - start < 2 * DataLink_WATCHDOG_MS) {
    if ((Now() - start) % 1000 == 0) carrier.Feed(Golden::Frame(0xAA, {}));
    RunFor(10);
  }
  EXPECT_NE(link.state, DataLink_State_Connected);
  EXPECT_GE(Now() - start, (uint64_t)DataLink_WATCHDOG_MS);
  EXPECT_LE(Now() - start, (uint64_t)DataLink_WATCHDOG_MS + 100u);
}

TEST_F(DataLinkTest, FailingReadsMoveNothing) {
  carrier.SetIdleRead(-1);
  Connect();
  RunFor(1000);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  EXPECT_TRUE(received.empty());
}

// ---- Life cycle ------------------------------------------------------------------------------

TEST_F(DataLinkTest, SetupAndDispose) {
  EXPECT_EQ(DataLink_Setup(nullptr, nullptr), -1);
  EXPECT_EQ(DataLink_Setup(&link, nullptr), 0);
  EXPECT_EQ(link.state, DataLink_State_Idle);
  Connect();
  DataLink_Dispose(&link);
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_EQ(link.state, DataLink_State_Idle);
  EXPECT_EQ(link.watchdog, 0u);
  DataLink_Dispose(&link);  // twice: the carrier set is gone
  EXPECT_EQ(carrier.disconnects, 1);
  DataLink_Work(nullptr, Now());
  EXPECT_EQ(DataLink_GetMaxSize(nullptr, nullptr), 500u);
}

TEST(DataLinkNamesTest, StateAndReadStateNames) {
  EXPECT_STREQ(DataLink_StateToString(DataLink_State_Disconnected), "Disconnected");
  EXPECT_STREQ(DataLink_StateToString(8), "Unknown");
  EXPECT_STREQ(DataLink_ReadStateToString(LinkFrame_ReadState_CRCFailed), "CRCFailed");
  EXPECT_STREQ(DataLink_ReadStateToString(6), "Unknown");
}

}  // namespace
