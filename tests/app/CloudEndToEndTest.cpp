// The controller online: VexaController and the cloud stand-in as processes in the test's
// working directory, joined over loopback TCP. Every wait is an event wait with a deadline.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "tests/support/Pty.h"

namespace {

// The port the stand-in printed in its "listening" event; 0 when it did not.
int ListeningPort(const std::string& output) {
  const std::string key = "\"event\":\"listening\",\"port\":";
  size_t at = output.find(key);
  return at == std::string::npos ? 0 : atoi(output.c_str() + at + key.size());
}

// The "code" of the stand-in's first answer event for that method ("" when there is none).
std::string AnswerCode(const std::string& output, const std::string& method) {
  const std::string key = "\"method\":\"" + method + "\",\"ms\":";
  size_t at = output.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < output.size() && isdigit((unsigned char)output[at])) at++;
  const std::string code = ",\"code\":";
  if (output.compare(at, code.size(), code) != 0) return "";
  at += code.size();
  size_t end = output.find_first_of(",}", at);
  return end == std::string::npos ? "" : output.substr(at, end - at);
}

std::unique_ptr<PtyProcess> StartStandIn(int port) {
  auto standIn = std::make_unique<PtyProcess>();
  EXPECT_TRUE(standIn->Start(VEXA_CLOUD_STANDIN, {"vexa_cloud_standin", "--port", std::to_string(port), "--no-utc"}));
  EXPECT_TRUE(standIn->WaitFor("\"event\":\"listening\"", 10000)) << standIn->Output();
  return standIn;
}

TEST(CloudEndToEnd, TheControllerConnectsReportsAnswersAndReconnectsByItself) {
  ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot: no reboot 30 s in
  auto standIn = StartStandIn(0);
  int port = ListeningPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();

  PtyProcess controller;
  ASSERT_TRUE(controller.Start(VEXA_CONTROLLER_BINARY, {"VexaController", "cloud=127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"connected\"", 15000)) << controller.Output();
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"heartbeat\"", 15000)) << standIn->Output();
  ASSERT_TRUE(standIn->WaitFor("\"askData\":true", 1000)) << standIn->Output();
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"data\"", 15000)) << standIn->Output();
  // Requests go on the controller's own network, which the stand-in learns from its traffic.
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"network\"", 15000)) << standIn->Output();

  // Device service: the sessions of the controller's main network, "Core" among them.
  standIn->Send("discover\n");
  ASSERT_TRUE(standIn->WaitFor("\"method\":\"Discover\"", 10000)) << standIn->Output();
  ASSERT_TRUE(standIn->WaitFor("\"function\":\"STRING(Core)\"", 1000)) << standIn->Output();

  // A JSON request to the "Core" session is answered with a code.
  standIn->Send("request Core - Read {}\n");
  ASSERT_TRUE(standIn->WaitFor("\"method\":\"Read\"", 10000)) << standIn->Output();
  ASSERT_TRUE(standIn->WaitFor("\"code\":", 1000)) << standIn->Output();

  // The "Services" session lists the apps: the controller app is the first registered.
  standIn->Send("services list\n");
  ASSERT_TRUE(standIn->WaitFor("\"method\":\"list\"", 10000)) << standIn->Output();
  ASSERT_TRUE(standIn->WaitFor(
      "\"data\":[{\"id\":\"b3c99a29-8a48-4cd1-8236-475447509b44\",\"name\":\"VexaController\",\"icon\":\"5881095\","
      "\"enabled\":true}]",
      1000))
      << standIn->Output();
  // Switching apps and reading their settings need encrypted requests, which this cloud does
  // not make.
  standIn->Send("services disable b3c99a29-8a48-4cd1-8236-475447509b44\n");
  ASSERT_TRUE(standIn->WaitFor("\"method\":\"disable\"", 10000)) << standIn->Output();
  standIn->Send("app b3c99a29-8a48-4cd1-8236-475447509b44 read_config\n");
  ASSERT_TRUE(standIn->WaitFor("\"method\":\"read_config\"", 10000)) << standIn->Output();
  for (const char* method : {"disable", "read_config"}) {
    EXPECT_EQ(AnswerCode(standIn->Output(), method), "-1") << method << standIn->Output();
  }

  // The cloud goes away and comes back on the same port: the controller finds it again.
  standIn.reset();
  standIn = StartStandIn(port);
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"connected\"", 30000)) << controller.Output();
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"heartbeat\"", 15000)) << standIn->Output();
  // The new stand-in has no data yet, so it asks again.
  ASSERT_TRUE(standIn->WaitFor("\"event\":\"data\"", 15000)) << standIn->Output();

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
  // The central data is not printed to the log, only its size and digest.
  EXPECT_NE(controller.Output().find("Central data sent: 2 bytes, digest 99914b932bd37a50b983c5e7c90ae93b"),
            std::string::npos)
      << controller.Output();
}

}  // namespace
