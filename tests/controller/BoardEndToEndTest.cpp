// The controller with its I/O board: VexaController, the board stand-in on a pty of its own and
// the cloud stand-in as processes in the test's working directory. Every wait is an event wait
// with a deadline; each wait also reads the other processes' output so that none blocks on a
// full pty.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/ControllerProcess.h"
#include "tests/support/Pty.h"

namespace {

std::string Field(const std::string& output, const std::string& key) {
  size_t at = output.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return output.substr(at, output.find('"', at) - at);
}

// Without and with request-to-send flow control on the line.
class BoardEndToEnd : public testing::TestWithParam<bool> {
 protected:
  // Waits for text from one process while reading all the others.
  bool Wait(PtyProcess& process, const std::string& text, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      if (process.WaitFor(text, 100)) return true;
      for (PtyProcess* other : {&board, &cloud, &controller})
        if (other != &process) other->WaitFor("\x01", 5);
    }
    return process.WaitFor(text, 0);
  }
  std::string All() { return board.Output() + "\n----\n" + cloud.Output(); }
  // Starts the board stand-in (with RTS when the parameter says so); *pty gets its line.
  void StartBoard(std::string* pty) {
    ASSERT_EQ(mkdir("certs", 0700), 0);
    std::vector<std::string> args = {"vexa_board_standin"};
    if (GetParam()) args.push_back("--rts");
    ASSERT_TRUE(board.Start(VEXA_BOARD_STANDIN, args));
    ASSERT_TRUE(board.WaitFor("\"event\":\"listening\"", 10000)) << board.Output();
    *pty = Field(board.Output(), "\"pty\":\"");
    ASSERT_FALSE(pty->empty()) << board.Output();
  }

  PtyProcess board, cloud, controller;
  DnsStandIn dns;
};

TEST_P(BoardEndToEnd, AFirstStartEndsInStepAndValuesTravelBothWays) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  std::string pty;
  ASSERT_NO_FATAL_FAILURE(StartBoard(&pty));
  ASSERT_TRUE(cloud.Start(VEXA_CLOUD_STANDIN, {"vexa_cloud_standin", "--port", "0", "--no-utc"}));
  ASSERT_TRUE(cloud.WaitFor("\"event\":\"listening\"", 10000)) << cloud.Output();
  std::string port = Field(cloud.Output(), "\"port\":");
  port = port.substr(0, port.find('}'));

  ASSERT_TRUE(dns.Start(""));
  ASSERT_TRUE(StartFreshlyBooted(controller,
                               {"VexaController", "cloud=127.0.0.1:" + port, dns.Option(), "hwport=" + pty}));
  // The board's record is newer: the controller takes it, then each channel's definition.
  ASSERT_TRUE(Wait(board, "\"method\":\"Device\",\"answered\":2", 15000)) << All();
  ASSERT_TRUE(Wait(board, "\"method\":\"Peripheral\",\"index\":2,\"answered\":2", 15000)) << All();
  for (const char* index : {"0", "1"})
    EXPECT_NE(board.Output().find(std::string("\"index\":") + index + ",\"answered\":2"), std::string::npos);

  // Every channel is a point of the device "IO".
  ASSERT_TRUE(Wait(cloud, "\"event\":\"network\"", 15000)) << All();
  cloud.Send("request Core VirtualDevice list {}\n");
  ASSERT_TRUE(Wait(cloud, "\"name\":\"I/O Controller\"", 10000)) << All();
  std::string out = cloud.Output();
  size_t io = out.find("\"name\":\"I/O Controller\"");
  size_t idAt = out.rfind("\"id\":\"", io);
  ASSERT_NE(idAt, std::string::npos) << out;
  std::string id = out.substr(idAt + 6, 36);
  // With the cloud's heartbeat live its points report their values, one per channel. Without it
  // they would report only every 10 minutes, the first time once the monotonic clock has passed
  // 10 minutes: at once on a machine that has been up that long, not at all within this test on
  // one that booted just now.
  cloud.Send("request Core VirtualDevice heartbeat {}\n");
  ASSERT_TRUE(Wait(cloud, "\"status\":\"alive\"", 10000)) << All();
  for (const char* name : {".DO1", ".AI4", ".INT/RTC"})
    EXPECT_TRUE(Wait(cloud, id + name, 15000)) << name << "\n" << All();

  // A point set by the cloud on the output reaches the board.
  cloud.Send("request Core VirtualDevice point {\"cmd\":\"set\",\"id\":\"" + id + ".DO1\",\"value\":\"BOOL(true)\"}\n");
  ASSERT_TRUE(Wait(board, "\"event\":\"value\",\"index\":0,\"value\":\"BOOL(True)\"", 10000)) << All();
  // A board input reaches its point.
  board.Send("input 1 FLOAT(21.5)\n");
  bool seen = false;
  for (int i = 0; i < 20 && !seen; i++) {
    cloud.Send("request Core VirtualDevice point {\"cmd\":\"get\",\"id\":\"" + id + ".AI4\"}\n");
    seen = Wait(cloud, "FLOAT(21.5", 1000);
  }
  EXPECT_TRUE(seen) << All();

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
}

// A board whose every "Peripheral" answer is an error: each channel is asked again after 1 s,
// 2 s, 4 s ..., not at once, and the controller's log stays small.
TEST_P(BoardEndToEnd, ABoardThatAnswersEveryDefinitionWithAnErrorIsAskedAgainAfterAGrowingWait) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  std::string pty;
  ASSERT_NO_FATAL_FAILURE(StartBoard(&pty));
  board.Send("peripheral-code -1\n");
  ASSERT_TRUE(dns.Start(""));
  ASSERT_TRUE(StartFreshlyBooted(controller, {"VexaController", dns.Option(), "hwport=" + pty}));
  ASSERT_TRUE(Wait(board, "\"method\":\"Peripheral\",\"index\":0,\"answered\":-1", 15000)) << All();
  size_t logBefore = controller.Output().size();
  // Eight seconds: 0, 1, 3 and 7 s after its first answer each of the three channels is asked.
  for (int i = 0; i < 80; i++) Wait(controller, "\x01", 100);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = board.Output().find(text); at != std::string::npos; at = board.Output().find(text, at + 1)) n++;
    return n;
  };
  int requests = count("\"method\":\"Peripheral\"");
  EXPECT_GE(requests, 6) << board.Output();
  EXPECT_LE(requests, 3 * 5) << board.Output();
  EXPECT_LE(controller.Output().size() - logBefore, 64u * 1024) << controller.Output().substr(logBefore, 4000);
  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
}

INSTANTIATE_TEST_SUITE_P(Line, BoardEndToEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "WithRts" : "Plain"; });

}  // namespace
