/*
 * Runs the communication blocks as a stack: carriers that move bytes over a serial port or TCP,
 * data links above them and network layers on top. Blocks are joined by feeding one block's output
 * line, a struct of function pointers, into the next block's input. Control comes from two sides:
 * Step runs a block's own turn, which sets up links and publishes hooks, while Passes runs the
 * shared worker, whose priority task does the data link's I/O. The worker must be initialized
 * before a link is set up, and its task count shows links come and go.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "com/ComMessage.h"
#include "com/UDPBroadcast.h"
#include "com/UDPMulticast.h"
#include "com/wComNetwork.h"
#include "Libs/WAllocator.h"
#include "core/StateMachineWorker.h"
#include "logics/blocks/ComBlocks.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"
#include "tests/support/Pty.h"

namespace {

// Here constants is a whole JSON object, braces included.
std::string Element(uint32_t type, const std::string& constants = "{}") {
  return R"({"id":1,"type":)" + std::to_string(type) +
         R"(,"uuid":"6a1f4c2e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","constant":)" + constants + "}";
}

class ComBlocksTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
  }
  void TearDown() override { StateMachineWorker_Dispose(); }
  // Worker passes at one monotonic time, in ms after the start of the test (the data link's
  // priority task runs on each).
  void Passes(uint64_t afterMs, int count = 3) {
    // The fake clock itself is not moved, so afterMs does not add up over calls: Passes(11000)
    // after Passes(10000) is one second later, not eleven. All passes of one call see the same
    // time.
    uint64_t now = FakeClock::Monotonic() + afterMs;
    for (int i = 0; i < count; i++) StateMachineWorker_Work(&now);
  }
  static int PrioTasks() { return g_StateMachineWorker.prioTasks.count; }
  // Asks through the line's published downward hooks with an empty message, so it is meant for
  // after the step that publishes them.
  static uint32_t MaxSize(const LogicsNetworkLine* line) {
    ComMessage m{};
    return ComMessage_FuncIn_GetMaxSize(&line->down, &m);
  }
  static uint32_t HeaderSize() {
    ComMessage m{};
    return wComNetwork_GetHeaderSize(&m);
  }
};

// A serial carrier and a data link over it, the data link's Carrier fed from the carrier's line.
struct SerialChain {
  // Members are destroyed in reverse order, so the link goes before the carrier whose line it was
  // fed.
  BlockBench carrier, link;
  // Both flags are fed by address: a test changes one and the next step follows it without another
  // Feed. A chain must therefore stay in place while its link lives.
  uint8_t disableRX = 0, disableTX = 0;
  LogicsSerialCarrier* serial() const { return (LogicsSerialCarrier*)carrier.block()->state; }
  LogicswComDataLink* dataLink() const { return (LogicswComDataLink*)link.block()->state; }
  // The line lives in the carrier's state, so it can be fed only once the carrier block is made.
  // The first failure ends the setup with false. Without feedDisables both disable inputs stay
  // unconnected.
  bool Make(const std::string& port, bool feedDisables) {
    if (carrier.Make(Element(1101, R"({"Port":")" + port + R"(","Baud":9600})").c_str()) != 0) return false;
    if (link.Make(Element(1112).c_str()) != 0) return false;
    auto* line = carrier.Out<LogicsCarrierLine>("CARRIER_LINE", "Carrier");
    if (!line || !link.Feed("CARRIER_LINE", "Carrier", line)) return false;
    if (feedDisables) return link.Feed("BOOL", "DisableRX", &disableRX) && link.Feed("BOOL", "DisableTX", &disableTX);
    return true;
  }
};

TEST_F(ComBlocksTest, SerialCarrierReadsItsConstantsAndOpensNothing) {
  BlockBench bench;
  // The fraction of Baud is dropped, so 9600.7 becomes 9600, and Parity true becomes 'y'. The
  // block made without constants below shows the defaults.
  ASSERT_EQ(bench.Make(Element(1101, R"({"Port":"/dev/ttyX9","Baud":9600.7,"Parity":true,"StopBits":2,"DataBits":7})").c_str()), 0);
  auto* s = (LogicsSerialCarrier*)bench.block()->state;
  EXPECT_STREQ(s->serial.path.str, "/dev/ttyX9");
  EXPECT_EQ(s->serial.baudRate, 9600u);
  EXPECT_EQ(s->serial.parity, 'y');
  EXPECT_EQ(s->serial.dataBits, 7);
  EXPECT_EQ(s->serial.stopBits, 2);
  EXPECT_EQ(s->serial.isOpen, 0);
  auto* line = bench.Out<LogicsCarrierLine>("CARRIER_LINE", "Carrier");
  // The output is the struct inside the block's own state and not a copy, so the pointer is good
  // only as long as the carrier block.
  ASSERT_EQ(line, &s->carrier);
  EXPECT_EQ(line->handle, &s->serial);
  EXPECT_TRUE(line->Open && line->FlushRX && line->FlushTX && line->Read && line->Write && line->Close && line->GetBaudRate);
  EXPECT_EQ(line->GetBaudRate(line->handle), 9600u);
  void* slot = nullptr;
  EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "CARRIER_LINE", "Carrier", &slot), 0);
  // An output is looked up by type and name together, so the right name under another type finds
  // nothing.
  EXPECT_EQ(bench.Out<LogicsCarrierLine>("NETWORK_LINE", "Carrier"), nullptr);

  BlockBench defaults;
  ASSERT_EQ(defaults.Make(Element(1101).c_str()), 0);
  auto* d = (LogicsSerialCarrier*)defaults.block()->state;
  EXPECT_EQ(d->serial.baudRate, 115200u);
  EXPECT_EQ(d->serial.parity, 'n');
  EXPECT_EQ(d->serial.dataBits, 8);
  EXPECT_EQ(d->serial.stopBits, 1);
}

TEST_F(ComBlocksTest, DataLinkOverAnEmptyPortKeepsRetryingWithoutError) {
  SerialChain chain;
  ASSERT_TRUE(chain.Make("", false));
  auto* error = chain.link.Out<uint8_t>("BOOL", "Error");
  ASSERT_NE(error, nullptr);
  chain.link.Step({{0, 1.0}});
  EXPECT_EQ(chain.dataLink()->linkSetUp, 1);
  EXPECT_EQ(PrioTasks(), 1);
  // The first Work only sets the link up; the next publishes its downward hooks.
  auto* network = chain.link.Out<LogicsNetworkLine>("NETWORK_LINE", "Network");
  EXPECT_EQ(network->down.getMaxSize, nullptr);
  chain.link.Step({{1, 2.0}});
  EXPECT_EQ(MaxSize(network), 500u);
  CaptureStdout();
  // Five rounds at 10, 17, 24, 31 and 38 s give the link repeated chances to open the empty path.
  // Error stays 0, because a port that does not open is not a failed setup.
  for (uint64_t t = 10000; t < 40000; t += 7000) Passes(t);
  CapturedStdout();
  EXPECT_EQ(chain.serial()->serial.isOpen, 0);
  EXPECT_EQ(*error, 0);
}

TEST_F(ComBlocksTest, DataLinkWhoseTaskCannotBeMadeReportsItOnError) {
  SerialChain chain;
  ASSERT_TRUE(chain.Make("", false));
  auto* error = chain.link.Out<uint8_t>("BOOL", "Error");
  ASSERT_NE(error, nullptr);
  // Allocations are refused during this one step only. With the hook removed, the second step
  // could succeed, so an Error that stays 1 shows that the failure is remembered and not just met
  // again.
  WAllocator_SetRefuseHook([](uint32_t) { return true; });
  CaptureStdout();
  chain.link.Step({{0, 1.0}});
  WAllocator_SetRefuseHook(nullptr);
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("LogicswComDataLink: the link's task cannot be created"), std::string::npos) << log;
  EXPECT_EQ(*error, 1);
  EXPECT_EQ(chain.dataLink()->linkSetUp, 0);
  EXPECT_EQ(PrioTasks(), 0);
  chain.link.Step({{1, 2.0}});  // the failure holds: no second attempt, no task
  EXPECT_EQ(*error, 1);
  EXPECT_EQ(PrioTasks(), 0);
}

TEST_F(ComBlocksTest, DataLinkOpensItsPortFollowsTheDisableInputsAndClosesOnDispose) {
  RawPty pty;
  ASSERT_TRUE(pty.Open());
  // The reads on the master must return when there is nothing to read; in blocking mode the
  // draining loop at the end could hang.
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  {
    // The scope ends the chain before the hang-up is checked, so that it is the blocks' disposal
    // that closes the port.
    SerialChain chain;
    ASSERT_TRUE(chain.Make(pty.path, true));
    // Two turns are needed: the first sets up the link, the second publishes its hooks. The port
    // itself is opened later, by the worker passes.
    chain.link.Step({{0, 1.0}, {1, 2.0}});
    Passes(10000);
    EXPECT_EQ(chain.serial()->serial.isOpen, 1);
    uint8_t bytes[64];
    EXPECT_GT(read(pty.master, bytes, sizeof(bytes)), 0);  // the first step sends a heartbeat

    // It takes both flags to close the port. With one direction left, as in the next stage, the
    // carrier is needed and opens again.
    chain.disableRX = chain.disableTX = 1;
    chain.link.Step({{2, 3.0}});
    Passes(11000);
    EXPECT_EQ(chain.serial()->serial.isOpen, 0);
    EXPECT_EQ(chain.dataLink()->link.connected, 0);

    chain.disableTX = 0;  // one direction again: the carrier reopens
    chain.link.Step({{3, 4.0}});
    Passes(20000);
    EXPECT_EQ(chain.serial()->serial.isOpen, 1);
    EXPECT_EQ(chain.dataLink()->link.rx.enabled, 0);
    EXPECT_EQ(chain.dataLink()->link.tx.enabled, 1);
    EXPECT_EQ(PrioTasks(), 1);
  }
  Passes(21000);  // the worker drops the deleted task
  EXPECT_EQ(PrioTasks(), 0);
  // The carrier's dispose closed the port: with the slave closed by the test too, the master hangs up.
  close(pty.slave);
  pty.slave = -1;
  uint8_t byte;
  // Bytes sent earlier are still buffered and have to be drained first. After that Linux answers
  // EIO only if no slave descriptor is open; with the port still open, the non-blocking read would
  // give EAGAIN.
  while (read(pty.master, &byte, 1) > 0) {
  }
  EXPECT_EQ(read(pty.master, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(ComBlocksTest, DataLinkConnectsThroughATCPCarrier) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one. It is read back with getsockname, after
  // bind, for the carrier's constants.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(listener, (sockaddr*)&a, &len);

  BlockBench carrier, link;
  ASSERT_EQ(carrier.Make(Element(1102, R"({"Address":"127.0.0.1","Port":)" + std::to_string(ntohs(a.sin_port)) + "}").c_str()), 0);
  auto* line = carrier.Out<LogicsCarrierLine>("CARRIER_LINE", "Carrier");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(*carrier.Out<uint8_t>("BOOL", "Error"), 0);
  EXPECT_TRUE(line->Open && line->Read && line->Write && line->Close);
  // A TCP carrier leaves these three hooks null, so a data link has to work without them.
  EXPECT_TRUE(!line->FlushRX && !line->FlushTX && !line->GetBaudRate);
  ASSERT_EQ(link.Make(Element(1112).c_str()), 0);
  ASSERT_TRUE(link.Feed("CARRIER_LINE", "Carrier", line));
  link.Step({{0, 1.0}, {1, 2.0}});
  // Ten single passes, from 10000 to 10009 ms, let a connect begun in one pass be completed in a
  // later one.
  for (uint64_t t = 10000; t < 10010; t++) Passes(t, 1);
  int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  Passes(10020);
  uint8_t bytes[64];
  EXPECT_GT(recv(peer, bytes, sizeof(bytes), MSG_DONTWAIT), 0);  // the heartbeat
  close(peer);
  close(listener);
}

TEST_F(ComBlocksTest, DataLinkWaitsForACarrierWithoutReadAndWrite) {
  // All hooks of this line are null. Being connected is not enough: without Read and Write the
  // link is neither set up nor reported as an error, it just waits.
  LogicsCarrierLine empty{};
  BlockBench link;
  ASSERT_EQ(link.Make(Element(1112).c_str()), 0);
  link.Step({{0, 1.0}});  // unconnected
  ASSERT_TRUE(link.Feed("CARRIER_LINE", "Carrier", &empty));
  link.Step({{1, 2.0}, {2, 3.0}});
  EXPECT_EQ(((LogicswComDataLink*)link.block()->state)->linkSetUp, 0);
  EXPECT_EQ(PrioTasks(), 0);
  EXPECT_EQ(*link.Out<uint8_t>("BOOL", "Error"), 0);
}

TEST_F(ComBlocksTest, UDPDataLinkPicksItsLinkByGroupIP) {
  struct Case {
    const char* constants;
    bool multicast, broadcast, error;
    uint16_t port;
  };
  // An empty GroupIP and a missing one both choose broadcast, and a missing Port gives 47241. Text
  // that is not an address yields neither link, yet Make still returns 0: the failure shows on
  // Error and in the log.
  const Case cases[] = {
      {R"({"GroupIP":"239.1.2.3","Port":47300})", true, false, false, 47300},
      {R"({"GroupIP":"","Port":47301})", false, true, false, 47301},
      {R"({})", false, true, false, 47241},
      {R"({"GroupIP":"not.an.address","Port":47302})", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constants);
    BlockBench bench;
    CaptureStdout();
    ASSERT_EQ(bench.Make(Element(1114, c.constants).c_str()), 0);
    const std::string log = CapturedStdout();
    auto* s = (LogicsUDPDataLink*)bench.block()->state;
    EXPECT_EQ(s->multicast != nullptr, c.multicast);
    EXPECT_EQ(s->broadcast != nullptr, c.broadcast);
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Error"), c.error);
    if (c.multicast) {
      EXPECT_EQ(s->multicast->port, c.port);
    }
    if (c.broadcast) {
      EXPECT_EQ(s->broadcast->port, c.port);
    }
    if (c.error) {
      EXPECT_NE(log.find("LogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2"), std::string::npos);
    }
    void* slot = nullptr;
    EXPECT_EQ(LogicsBlock_GetInput(bench.block(), "NETWORK_LINE", "Network", &slot), 0);
    auto* line = bench.Out<LogicsNetworkLine>("NETWORK_LINE", "Network");
    CaptureStdout();
    bench.Step({{0, 1.0}});
    CapturedStdout();
    // A block that failed to make its link publishes no hooks, so a layer above can tell that
    // nothing is there.
    EXPECT_EQ(line->down.getMaxSize != nullptr, !c.error);
  }
}

TEST_F(ComBlocksTest, NetworkPublishesItsSizeWithAndWithoutALayerBelow) {
  BlockBench alone;
  ASSERT_EQ(alone.Make(Element(1121).c_str()), 0);
  alone.Step({{0, 1.0}});
  EXPECT_EQ(*alone.Out<uint8_t>("BOOL", "Error"), 0);
  // With nothing below it, the layer starts from 500 bytes and takes off its own header.
  EXPECT_EQ(MaxSize(alone.Out<LogicsNetworkLine>("NETWORK_LINE", "Network")), 500u - HeaderSize());

  // UDPDataLink then wComNetwork, stepped in the "wrong" order: joined within three turns.
  BlockBench udp, network, top;
  CaptureStdout();
  ASSERT_EQ(udp.Make(Element(1114, R"({"Port":47303})").c_str()), 0);
  ASSERT_EQ(network.Make(Element(1121).c_str()), 0);
  ASSERT_EQ(top.Make(Element(1121).c_str()), 0);
  ASSERT_TRUE(network.Feed("NETWORK_LINE", "Network", udp.Out<LogicsNetworkLine>("NETWORK_LINE", "Network")));
  ASSERT_TRUE(top.Feed("NETWORK_LINE", "Network", network.Out<LogicsNetworkLine>("NETWORK_LINE", "Network")));
  // The top is stepped first, so news from below climbs at most one layer a turn: what udp
  // publishes in turn 0 can reach network in turn 1 and top in turn 2.
  for (int turn = 0; turn < 3; turn++) {
    top.Step({{turn, 1.0 + turn}});
    network.Step({{turn, 1.0 + turn}});
    udp.Step({{turn, 1.0 + turn}});
  }
  CapturedStdout();
  auto* u = (LogicsUDPDataLink*)udp.block()->state;
  auto* n = (LogicswComNetwork*)network.block()->state;
  auto* t = (LogicswComNetwork*)top.block()->state;
  // The broadcast link's 200 bytes now replace the 500 of a layer standing alone. Each network
  // layer takes off one header, so top is left with two fewer.
  EXPECT_EQ(MaxSize(network.Out<LogicsNetworkLine>("NETWORK_LINE", "Network")), 200u - HeaderSize());
  EXPECT_EQ(MaxSize(top.Out<LogicsNetworkLine>("NETWORK_LINE", "Network")), 200u - 2 * HeaderSize());
  // Upward: the datagram link asks the network layer, which asks the one above.
  EXPECT_EQ(u->broadcast->funcOut.context, n->layer);
  EXPECT_EQ(u->broadcast->funcOut.next, wComNetwork_NextMessage);
  EXPECT_EQ(u->broadcast->funcOut.received, wComNetwork_MessageReceived);
  EXPECT_EQ(n->layer->funcOut.context, t->layer);
  EXPECT_EQ(n->layer->acceptUTC, 0);
}

}  // namespace
