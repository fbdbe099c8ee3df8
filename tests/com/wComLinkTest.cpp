// The bus link against a scripted microcontroller over the fake carrier, on the driven clock:
// heartbeats, RTS/DTR flow control, parsing, time-outs and reconnection, disabled directions and
// the per-second counters; and once over a real pty at 115200 baud.
#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/wComLink.h"
#include "core/Serial.h"
#include "tests/support/FakeClock.h"
#include "tests/support/McuPeer.h"
#include "tests/support/UpperLayer.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Keeps the state codes in the order the link reports them, so a test can compare the whole
// history and notice a repeated or extra report. The user pointer is the States object itself,
// handed over as link.stateUser; the time argument is dropped.
struct States {
  std::vector<int> seen;
  static void Callback(void* user, int state, uint64_t) { ((States*)user)->seen.push_back(state); }
};

class BusLinkTest : public testing::Test {
 protected:
  // ASSERT_EQ in SetUp makes gtest skip the test body when Initialize fails, so no test runs on a
  // half-made link. TearDown still runs then.
  void SetUp() override {
    FakeClock::Install();
    ComCarrier c = carrier.Carrier();
    ASSERT_EQ(wComLink_Initialize(&link, c.context, c.Connect, c.Read, c.Write, c.Disconnect), 0);
    ComMessage_FuncOut_Set(&link.funcOut, &upper, UpperLayer::Next, UpperLayer::Received, nullptr);
    link.stateUser = &states;
    link.stateCallback = States::Callback;
    // A carrier with Connect connects once the (immediate) receive timeout is reached.
    link.receiveTimeout = 0;
  }
  void TearDown() override { wComLink_Dispose(&link); }

  // Steps of 10 ms for ms: the link works, then the peer reads and answers.
  void Run(uint64_t ms, bool peerHeartbeats = true) {
    // The link works before the peer within a step, so what the peer sends at time t can be read
    // by the link at t + 10 at the earliest. Tests with tight time bounds must allow for that
    // step.
    for (uint64_t t = 0; t < ms; t += 10) {
      uint64_t now = FakeClock::Monotonic();
      wComLink_Work(&link, now);
      peer.Step(now);
      // One heartbeat for each 2000 ms of the monotonic clock: now = 4000 gives 400 % 200 = 0, now
      // = 4010 gives 1. The phase follows the clock's absolute value, not the start of Run.
      if (peerHeartbeats && (now / 10) % 200 == 0) peer.SendHeartbeat();  // keeps the link alive
      FakeClock::Advance(10);
    }
  }
  // Times of the frames of one type the link sent, from the first one.
  std::vector<uint64_t> Times(uint8_t type) const {
    std::vector<uint64_t> t;
    for (const auto& f : peer.received)
      if (f.type == type) t.push_back(f.at);
    return t;
  }

  FakeCarrier carrier;
  // Holds a reference to carrier, so carrier must stay declared above it: members are constructed
  // in declaration order.
  McuPeer peer{carrier};
  UpperLayer upper;
  States states;
  wComLink link{};
};

TEST_F(BusLinkTest, AnIdleLinkSendsAHeartbeatAtOnceAndThenEveryThousandMs) {
  // The last step is at 3490 ms, so a first beat in the opening steps is followed by exactly three
  // more, about 1000, 2000 and 3000 ms later.
  Run(3500);
  EXPECT_EQ(states.seen, std::vector<int>{wComLink_STATE_CONNECTED});
  std::vector<uint64_t> beats = Times(LinkFrame_TYPE_KEEPALIVE);
  ASSERT_EQ(beats.size(), 4u);
  for (size_t i = 1; i < beats.size(); i++) EXPECT_EQ(beats[i] - beats[i - 1], 1000u);
  EXPECT_EQ(McuPeer::Encode(LinkFrame_TYPE_KEEPALIVE), (Bytes{0xAA, 0x00, 0x00, 0xBA, 0x61}));
  // A data frame counts as a transmission: the next heartbeat is 1000 ms after it.
  upper.out.push_back({1, 2, 3});
  // Long enough for one heartbeat 1000 ms after the data frame, too short for a second. That makes
  // back() below the first heartbeat after the data.
  Run(1500);
  ASSERT_EQ(peer.Count(LinkFrame_TYPE_DATA), 1);
  uint64_t data = Times(LinkFrame_TYPE_DATA)[0];
  EXPECT_EQ(Times(LinkFrame_TYPE_KEEPALIVE).back() - data, 1000u);
}

TEST_F(BusLinkTest, AfterThePeersRtsEveryDataFrameIsAnnouncedAndNoHeartbeatGoesOut) {
  Run(100);
  peer.SendRts();
  Run(100);
  ASSERT_EQ(peer.Count(LinkFrame_TYPE_DTR), 1) << "RTS is answered by DTR";
  // Frames before the mark belong to the handshake. At least the DTR is among them, so types[i -
  // 1] below is a valid index even for i == mark.
  size_t mark = peer.received.size();
  for (uint8_t i = 0; i < 3; i++) upper.out.push_back({i, i, i});
  // Without flow control 3000 ms would hold several heartbeats, so their absence here is a real
  // result and not a matter of a short run.
  Run(3000);
  std::vector<uint8_t> types = peer.Types();
  int data = 0;
  for (size_t i = mark; i < types.size(); i++) {
    EXPECT_NE(types[i], LinkFrame_TYPE_KEEPALIVE) << "no heartbeat in RTS mode, frame " << i;
    if (types[i] != LinkFrame_TYPE_DATA) continue;
    data++;
    EXPECT_EQ(types[i - 1], LinkFrame_TYPE_RTS) << "each data frame follows an RTS";
  }
  EXPECT_EQ(data, 3);
  // The peer's own data frame, announced: the link answers DTR and takes it.
  peer.announce = true;
  peer.SendData({9, 8, 7});
  Run(200);
  ASSERT_EQ(upper.in.size(), 1u);
  EXPECT_EQ(upper.in[0], (Bytes{9, 8, 7}));
}

TEST_F(BusLinkTest, WithoutDtrTheRtsIsRepeatedAfterThousandMsAndNothingIsSent) {
  Run(100);
  peer.withholdDtr = true;
  peer.SendRts();
  upper.out.push_back({1});
  // Room for an RTS near the start and repeats about 1000, 2000 and 3000 ms later; the check below
  // asks for three, which gives at least two gaps to measure.
  Run(3500);
  EXPECT_EQ(peer.Count(LinkFrame_TYPE_DATA), 0);
  std::vector<uint64_t> rts = Times(LinkFrame_TYPE_RTS);
  ASSERT_GE(rts.size(), 3u);
  for (size_t i = 1; i < rts.size(); i++) {
    EXPECT_GE(rts[i] - rts[i - 1], 1000u);
    // The margin of 20 ms is two steps of Run, since the link can act on an elapsed second only
    // when it is next worked.
    EXPECT_LE(rts[i] - rts[i - 1], 1020u);
  }
  peer.withholdDtr = false;
  // More than one repeat period, so another RTS is certain to go out and be answered. A count of
  // exactly one then shows that the message was held back, neither lost nor sent twice.
  Run(1500);
  EXPECT_EQ(peer.Count(LinkFrame_TYPE_DATA), 1);
}

// What the parser makes of received bytes.
struct ParseCase {
  const char* name;
  std::vector<Bytes> chunks;  // one Read each
  std::vector<Bytes> delivered;
  // Expected total of the Errors counter for this case alone, which is why the counters have to be
  // back at zero before the next case.
  uint32_t errors;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(BusLinkTest, ReceivedBytesTable) {
  const Bytes a = McuPeer::Encode(LinkFrame_TYPE_DATA, {1, 2, 3});
  const Bytes empty = McuPeer::Encode(LinkFrame_TYPE_DATA, {});
  Bytes badHeader = a;
  // Byte 3 lies within the five header bytes. Inverting all its bits guarantees that it differs
  // from the value that was sealed.
  badHeader[3] ^= 0xFF;
  Bytes badBody = a;
  // The body starts at byte 5, so byte 6 is the second body byte: 0x02 becomes 0xFD while the
  // header stays valid.
  badBody[6] ^= 0xFF;
  // A header announcing 501 bytes with a valid header check.
  Bytes tooLong(LinkFrame_MAX_SIZE + 2, 0);
  LinkFrame_Seal(tooLong.data(), LinkFrame_TYPE_DATA, 501);
  // Just the header is kept. A parser that waited for the announced 501 bytes would swallow the
  // frame that follows, and the case would deliver nothing.
  tooLong.resize(5);
  // A full frame takes 5 + 500 + 2 = 507 bytes, two take 1014. A first read of 512 bytes therefore
  // ends exactly after the second frame's header, and the parser has to carry that header over to
  // the next read.
  const Bytes big1 = McuPeer::Encode(LinkFrame_TYPE_DATA, Bytes(500, 0x11));
  const Bytes big2 = McuPeer::Encode(LinkFrame_TYPE_DATA, Bytes(500, 0x22));
  const ParseCase cases[] = {
      {"an empty data frame goes up with an empty body", {empty}, {{}}, 0},
      {"length 501 is dropped and the next frame still parsed", {Concat({tooLong, a})}, {{1, 2, 3}}, 0},
      {"a bad header check is counted and the next frame parsed", {Concat({badHeader, a})}, {{1, 2, 3}}, 1},
      {"a bad body check is counted", {badBody, a}, {{1, 2, 3}}, 1},
      {"garbage before a frame is skipped", {Concat({{0x00, 0x13, 0x37}, a})}, {{1, 2, 3}}, 0},
      {"a frame split inside its header is reassembled", {{a[0], a[1]}, Bytes(a.begin() + 2, a.end())}, {{1, 2, 3}}, 0},
      {"two full frames in one burst arrive through the 512-byte reads", {Concat({big1, big2})},
       {Bytes(500, 0x11), Bytes(500, 0x22)}, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Link and parser are shared by all cases, so a parser left out of step by one case would show
    // up as a failure in the next.
    upper.in.clear();
    for (const Bytes& chunk : c.chunks) carrier.Feed(chunk);
    Run(100);
    EXPECT_EQ(upper.in, c.delivered);
    // A rollover during the 100 ms moves the count from counters to lastCounters. Adding both
    // finds it on either side of that moment.
    EXPECT_EQ(link.rx.counters[wComLink_Counter_Errors] + link.rx.lastCounters[wComLink_Counter_Errors], c.errors);
    Run(2000);  // two rollovers: the next case starts from zero counters
  }
}

TEST_F(BusLinkTest, ASilentPeerIsDroppedAfterSixSecondsAndTheFramesInFlightAreForgotten) {
  Run(100);
  // A frame half written and a frame half read when the peer falls silent.
  carrier.SetWriteLimit(3);
  upper.out.push_back(Bytes(50, 0x44));
  const Bytes a = McuPeer::Encode(LinkFrame_TYPE_DATA, {5, 6, 7, 8});
  // Six bytes are the header and the first body byte, so the parser is left in the middle of a
  // body when the silence begins.
  carrier.Feed(Bytes(a.begin(), a.begin() + 6));
  Run(6100, false);
  EXPECT_EQ(states.seen, (std::vector<int>{wComLink_STATE_CONNECTED, wComLink_STATE_DISCONNECTED}));
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_FALSE(link.tx.pending);
  // Reconnected 6000 ms later; the rest of the old frame is not taken for a frame, the link
  // starts with a whole heartbeat.
  carrier.SetWriteLimit(-1);
  carrier.TakeWritten();
  // Dropping the old bytes and frames makes received[0] below the first frame of the new
  // connection.
  peer.received.clear();
  Run(6000, false);
  ASSERT_EQ(states.seen.size(), 3u);
  EXPECT_EQ(states.seen[2], wComLink_STATE_CONNECTED);
  // These bytes are exactly what the old frame lacked. Had the parser kept its place across the
  // disconnect, they would complete {5, 6, 7, 8} and upper.in would not be empty.
  carrier.Feed(Bytes(a.begin() + 6, a.end()));
  Run(100);
  EXPECT_TRUE(upper.in.empty());
  ASSERT_FALSE(peer.received.empty());
  EXPECT_EQ(peer.received[0].type, LinkFrame_TYPE_KEEPALIVE);
}

TEST_F(BusLinkTest, BothDirectionsDisabledDisconnectAndASendOnlyLinkStaysUp) {
  Run(100);
  link.rx.enabled = 0;
  // The 8000 ms below are 800 steps, so at one message a step the queue of 900 does not run dry
  // before the end.
  upper.out.assign(900, Bytes{1});
  Run(8000, false);  // no frame arrives, yet the link keeps writing
  EXPECT_EQ(states.seen, std::vector<int>{wComLink_STATE_CONNECTED});
  // At one frame a step, 600 frames take 6000 ms. More than that means sending went on past the
  // point where a silent peer would have been dropped.
  EXPECT_GT(peer.Count(LinkFrame_TYPE_DATA), 600);
  link.tx.enabled = 0;
  Run(20);
  EXPECT_EQ(states.seen, (std::vector<int>{wComLink_STATE_CONNECTED, wComLink_STATE_DISCONNECTED}));
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_EQ(link.connected, 0);
}

TEST_F(BusLinkTest, CountersOfThePreviousSecondAreKeptAndTheCurrentOnesRestart) {
  Run(100);
  Run(1000);
  for (int i = 0; i < 3; i++) peer.SendData({(uint8_t)i});
  Run(1000);
  EXPECT_EQ(link.rx.lastCounters[wComLink_Counter_Frames], 3u);
  // Each frame is 5 header bytes, 1 body byte and 2 check bytes, hence 8.
  EXPECT_EQ(link.rx.lastCounters[wComLink_Counter_Bytes], 3u * 8);
  // A second in steps of 10 ms is 100 calls.
  EXPECT_EQ(link.rx.lastCounters[wComLink_Counter_Calls], 100u);
  EXPECT_EQ(link.tx.lastCounters[wComLink_Counter_Frames], 1u);  // one heartbeat
  Run(1000);
  EXPECT_EQ(link.rx.lastCounters[wComLink_Counter_Frames], 0u);
}

TEST_F(BusLinkTest, AConnectThatFailsIsRetriedAtTheNextTimeoutAndPendingKeepsTrying) {
  wComLink_Dispose(&link);
  carrier.ScriptConnect({ComCarrier_State_Pending, ComCarrier_State_Pending, ComCarrier_State_Error});
  // Five steps for three scripted results: the two Pending answers are followed up in the next
  // steps, while the Error stops further attempts, so the count stays at 3.
  Run(50, false);
  EXPECT_EQ(carrier.connects, 3);
  // The Pending answers cause no report; the single entry comes from the failed attempt.
  EXPECT_EQ(states.seen, std::vector<int>{wComLink_STATE_DISCONNECTED});
  Run(6000, false);
  EXPECT_EQ(carrier.connects, 4);
  EXPECT_EQ(states.seen.back(), wComLink_STATE_CONNECTED);
}

// ---- Over a pty at 115200 baud ----------------------------------------------------------------

int SerialConnect(void* p) { return Serial_Open((Serial*)p) == 0 ? ComCarrier_State_Connected : ComCarrier_State_Error; }
// The adapters get back the Serial pointer that was given to wComLink_Initialize as context, so
// the port must outlive the link.
int SerialRead(void* p, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)p, b, n); }
int SerialWrite(void* p, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)p, b, n); }
int SerialDisconnect(void* p) { return Serial_Close((Serial*)p); }

TEST(BusLinkPty, FramesCrossARealSerialLineBothWays) {
  int master = -1, slave = -1;
  char name[128];
  // The slave descriptor stays open to the end although the port opens the same device by name. On
  // Linux a master whose last slave has closed fails reads with EIO, which would disturb the loop
  // before the link connects.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, O_NONBLOCK);
  Serial port{};
  ASSERT_EQ(Serial_Initialize(&port, name, 115200, 'n', 8, 1), 0);
  wComLink link{};
  wComLink_Initialize(&link, &port, SerialConnect, SerialRead, SerialWrite, SerialDisconnect);
  link.receiveTimeout = 0;
  UpperLayer upper;
  upper.out.push_back({0xC0, 0xFF, 0xEE});
  ComMessage_FuncOut_Set(&link.funcOut, &upper, UpperLayer::Next, UpperLayer::Received, nullptr);

  // The far end of the line: a parser over what arrives on the master side.
  uint8_t frameBytes[LinkFrame_MAX_SIZE + 2];
  LinkFrame_Parser parser;
  LinkFrame_Parser_Setup(&parser, frameBytes, LinkFrame_MAX_BODY);
  std::vector<McuPeer::Frame> fromLink;
  const Bytes toLink = McuPeer::Encode(LinkFrame_TYPE_DATA, {4, 5, 6});
  bool sent = false, gotData = false;
  // This test runs on the system's monotonic clock, so a line that stays silent ends the loop
  // after five real seconds and the checks below fail instead of hanging.
  uint64_t end = SystemMonotonicMS(nullptr) + 5000;
  while (SystemMonotonicMS(nullptr) < end && (upper.in.empty() || !gotData)) {
    wComLink_Work(&link, SystemMonotonicMS(nullptr));
    // Sending waits until the link has opened its port. A write that did not take the whole frame
    // leaves sent false and is tried again on the next pass.
    if (link.connected && !sent) sent = write(master, toLink.data(), toLink.size()) == (ssize_t)toLink.size();
    struct pollfd p = {master, POLLIN, 0};
    // Waiting up to 10 ms paces the loop; a timeout (0) or an error (-1) goes straight back to
    // working the link.
    if (poll(&p, 1, 10) != 1) continue;
    uint8_t buf[512];
    ssize_t n = read(master, buf, sizeof(buf));
    // A failed read gives n = -1, and the loop then runs zero times.
    for (ssize_t i = 0; i < n; i++) {
      if (LinkFrame_Parser_Push(&parser, buf[i]) != LinkFrame_Event_Frame) continue;
      // The parser stores header and body in frameBytes, so the body is what lies between the
      // fixed header size and stored. The bytes are copied because the next frame overwrites them;
      // the time is unused here and set to 0.
      fromLink.push_back({parser.type, Bytes(frameBytes + LinkFrame_HEADER_SIZE, frameBytes + parser.stored), 0});
      gotData |= parser.type == LinkFrame_TYPE_DATA;
    }
  }
  ASSERT_EQ(upper.in.size(), 1u);
  EXPECT_EQ(upper.in[0], (Bytes{4, 5, 6}));
  ASSERT_TRUE(gotData);
  ASSERT_FALSE(fromLink.empty());
  // The data message was queued before the link was first worked, yet the heartbeat has to open
  // the connection.
  EXPECT_EQ(fromLink[0].type, LinkFrame_TYPE_KEEPALIVE);
  for (const auto& f : fromLink) {
    if (f.type == LinkFrame_TYPE_DATA) {
      EXPECT_EQ(f.body, (Bytes{0xC0, 0xFF, 0xEE}));
    }
  }
  // The link goes first because it still holds a pointer to the port.
  wComLink_Dispose(&link);
  Serial_Dispose(&port);
  close(master);
  close(slave);
}

}  // namespace
