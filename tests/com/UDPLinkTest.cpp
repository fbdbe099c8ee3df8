// The datagram links: the check of one received datagram, the multicast group rule, the error
// wait and reconnection, and round trips between two links in a network of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/ComMessage.h"
#include "com/LinkFrame.h"
#include "com/UDPBroadcast.h"
#include "com/UDPMulticast.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Capture.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/UpperLayer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t type, const Bytes& body) {
  Bytes f(LinkFrame_HEADER_SIZE + body.size() + LinkFrame_CHECK_SIZE);
  std::copy(body.begin(), body.end(), f.begin() + LinkFrame_HEADER_SIZE);
  f.resize(LinkFrame_Seal(f.data(), type, (uint16_t)body.size()));
  return f;
}
Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct DatagramCase {
  const char* name;
  Bytes datagram;
  uint8_t multicast;
  int result;       // body length, or -1
  const char* log;  // the line logged, or "" for none
};

TEST(UDPDatagramTest, EachDatagramMustBeExactlyOneValidDataFrame) {
  const Bytes one = Frame(LinkFrame_TYPE_DATA, {1, 2, 3});
  Bytes badHeader = one, badBody = one, claims = Frame(LinkFrame_TYPE_DATA, Bytes(10, 7));
  badHeader[3] ^= 1;
  badBody[6] ^= 1;
  claims.resize(9);  // the header claims 10 body bytes, 4 arrived
  const DatagramCase cases[] = {
      {"one frame", one, 0, 3, ""},
      {"two frames in one datagram", Join(one, one), 0, -1, "Size error!"},
      {"a frame with trailing bytes", Join(one, {0}), 0, -1, "Size error!"},
      {"600 bytes, more than one frame holds", Join(Frame(LinkFrame_TYPE_DATA, Bytes(500, 1)), Bytes(93, 0)), 0, -1,
       "Size error!"},
      {"a keep-alive frame", Frame(LinkFrame_TYPE_KEEPALIVE, {}), 0, -1, "Preamble error!"},
      {"a bad header check", badHeader, 0, -1, "CRC_HEADER ERROR!"},
      {"a bad body check", badBody, 0, -1, "CRC_BODY ERROR!"},
      {"an empty body", Frame(LinkFrame_TYPE_DATA, {}), 0, 0, ""},
      {"one byte", {0xFF}, 0, -1, "Read size error (1)!"},
      {"four bytes", {0xFF, 0, 0, 1}, 0, -1, "Read size error (4)!"},
      {"a length that claims more than arrived", claims, 0, -1, "Size error!"},
      {"an empty datagram on the broadcast link", {}, 0, -1, ""},
      {"an empty datagram on the multicast link", {}, 1, -1, "Read size error (0)!"},
      {"a 200-byte body is 207 bytes", Frame(LinkFrame_TYPE_DATA, Bytes(200, 9)), 0, 200, ""},
      {"a 500-byte body is still accepted", Frame(LinkFrame_TYPE_DATA, Bytes(500, 9)), 1, 500, ""},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    int result = UDPBroadcast_ValidateDatagram(c.datagram.data(), (int)c.datagram.size(), c.multicast);
    std::string log = CapturedStdout();
    EXPECT_EQ(result, c.result);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.empty()) << log;
    }
  }
  EXPECT_EQ(Frame(LinkFrame_TYPE_DATA, Bytes(200, 9)).size(), 207u);
}

class UDPLinkTest : public testing::Test {
 protected:
  void SetUp() override { StateMachineWorker_Initialize(); }
  void TearDown() override { StateMachineWorker_Dispose(); }
  // A port no one on this host uses right now.
  static uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof(a);
    bind(fd, (sockaddr*)&a, sizeof(a));
    getsockname(fd, (sockaddr*)&a, &n);
    close(fd);
    return ntohs(a.sin_port);
  }
};

TEST_F(UDPLinkTest, AMulticastGroupMustBeADottedAddressIn224Slash4) {
  struct {
    const char* group;
    int result;
  } cases[] = {{"239.255.10.20", 0}, {"224.0.0.1", 0}, {"192.168.1.1", -2}, {"240.0.0.1", -2},
               {"not an address", -2}, {"", -2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.group);
    UDPMulticast* link = nullptr;
    EXPECT_EQ(UDPMulticast_InitializePtr(c.group, 47241, &link), c.result);
    EXPECT_EQ(link != nullptr, c.result == 0);
    UDPMulticast_DisposePtr(&link);
    UDPMulticast_DisposePtr(&link);  // twice is safe
  }
}

TEST_F(UDPLinkTest, AnInputThatCannotBindWaitsAndReconnects) {
  uint16_t port = FreePort();
  // Someone holds the port without address reuse.
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
  struct {
    bool multicast;
    uint64_t wait;
  } cases[] = {{false, UDPBroadcast_ERROR_WAIT_MS}, {true, UDPMulticast_ERROR_WAIT_MS}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.multicast ? "multicast" : "broadcast");
    UDPBroadcast* link = nullptr;
    UDPMulticast* m = nullptr;
    if (c.multicast) {
      ASSERT_EQ(UDPMulticast_InitializePtr("239.255.10.21", port, &m), 0);
      link = m;
      // Multicast binds 0.0.0.0, which the holder's specific address does not block; its
      // own holder does.
      close(holder);
      holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
    } else {
      ASSERT_EQ(UDPBroadcast_InitializePtr("broadcast", port, &link), 0);
    }
    auto work = [&](uint64_t now) { c.multicast ? UDPMulticast_Work(m, now) : UDPBroadcast_Work(link, now); };
    work(1000);  // Idle
    work(1000);  // ConnectInput fails
    EXPECT_EQ(link->state, UDPBroadcast_State_Error);
    EXPECT_EQ(link->reason, UDPBroadcast_REASON_BIND);
    work(1000);
    EXPECT_EQ(link->state, UDPBroadcast_State_ErrorWait);
    work(1000 + c.wait - 1);
    EXPECT_EQ(link->state, UDPBroadcast_State_ErrorWait);
    work(1000 + c.wait);
    EXPECT_EQ(link->state, UDPBroadcast_State_Reconnect);
    work(1000 + c.wait);
    EXPECT_EQ(link->state, UDPBroadcast_State_Idle);
    EXPECT_EQ(link->inputSocket, -1);
    if (c.multicast) {
      UDPMulticast_DisposePtr(&m);
    } else {
      UDPBroadcast_DisposePtr(&link);
    }
  }
  close(holder);
}


// Runs both links until B has received, or for at most twenty seconds (a limit that a fully
// loaded machine still meets; an arrived datagram ends the wait at once).
template <typename Link, typename Work>
bool RoundTrip(Link* a, Link* b, UpperLayer& ua, UpperLayer& ub, Work work) {
  ComMessage_FuncOut_Set(&a->funcOut, &ua, UpperLayer::Next, UpperLayer::Received, nullptr);
  ComMessage_FuncOut_Set(&b->funcOut, &ub, UpperLayer::Next, UpperLayer::Received, nullptr);
  uint64_t end = SystemMonotonicMS(nullptr) + 20000;
  while (SystemMonotonicMS(nullptr) < end && ub.in.empty()) {
    uint64_t now = SystemMonotonicMS(nullptr);
    work(a, now);
    work(b, now);
    if (b->inputSocket >= 0) {
      struct pollfd p = {b->inputSocket, POLLIN, 0};
      poll(&p, 1, 5);
    }
  }
  // A little longer, so that A's own looped-back datagram would have arrived.
  for (int i = 0; i < 20; i++) {
    uint64_t now = SystemMonotonicMS(nullptr);
    work(a, now);
    work(b, now);
    if (a->inputSocket >= 0) {
      struct pollfd p = {a->inputSocket, POLLIN, 0};
      poll(&p, 1, 2);
    }
  }
  return !ub.in.empty();
}

// Two links on one port: a sends one body, b must hand it up once, a never its own datagram.
template <typename Link, typename Init, typename Work, typename Dispose>
void OneDatagramRoundTrip(uint16_t port, Init init, Work work, Dispose dispose, const Bytes& body) {
  Link *a = nullptr, *b = nullptr;
  ASSERT_EQ(init(port, &a), 0);
  ASSERT_EQ(init(port, &b), 0);
  UpperLayer ua, ub;
  ua.out.push_back(body);
  RoundTrip(a, b, ua, ub, work);
  EXPECT_LT(a->state, UDPBroadcast_State_Error);
  EXPECT_LT(b->state, UDPBroadcast_State_Error);
  dispose(&a);
  dispose(&b);
  ASSERT_EQ(ub.in.size(), 1u);
  EXPECT_EQ(ub.in[0], body) << "an empty body travels as a 5-byte frame";
  EXPECT_TRUE(ua.in.empty()) << "a link does not hand up its own datagram";
}

// Broadcasts, multicast datagrams and group joins would leave this machine on its real network,
// so the round trips run in a network namespace of their own, where they must arrive.
TEST_F(UDPLinkTest, ABroadcastRoundTripInAPrivateNetwork) {
  RUN_IN_PRIVATE_NETWORK({
    OneDatagramRoundTrip<UDPBroadcast>(
        FreePort(),
        [](uint16_t port, UDPBroadcast** l) { return UDPBroadcast_InitializePtr("a", port, l); },
        [](UDPBroadcast* l, uint64_t now) { UDPBroadcast_Work(l, now); }, UDPBroadcast_DisposePtr, Bytes{1, 2, 3, 4});
  });
}

TEST_F(UDPLinkTest, AMulticastRoundTripInAPrivateNetwork) {
  RUN_IN_PRIVATE_NETWORK({
    OneDatagramRoundTrip<UDPMulticast>(
        FreePort(),
        [](uint16_t port, UDPMulticast** l) { return UDPMulticast_InitializePtr("239.255.77.12", port, l); },
        [](UDPMulticast* l, uint64_t now) { UDPMulticast_Work(l, now); }, UDPMulticast_DisposePtr, Bytes{});
  });
}

}  // namespace
