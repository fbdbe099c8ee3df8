// The controller online: VexaController and the cloud stand-in as processes in the test's
// working directory, joined over loopback TCP. Every wait is an event wait with a deadline.
#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "tests/support/ControllerProcess.h"
#include "tests/support/Pty.h"

namespace {

// The port the stand-in printed in its "listening" event; 0 when it did not.
int ListeningPort(const std::string& output) {
  const std::string key = "\"event\":\"listening\",\"port\":";
  size_t at = output.find(key);
  return at == std::string::npos ? 0 : atoi(output.c_str() + at + key.size());
}

// Waits for text in the stand-in's output while reading the controller's console on: a
// controller whose terminal is not read blocks in its next log line once the terminal is full.
bool WaitDraining(PtyProcess& standIn, PtyProcess& controller, const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (standIn.WaitFor(text, 20)) return true;
    controller.Read(0);
  }
  return standIn.Output().find(text) != std::string::npos;
}

std::unique_ptr<PtyProcess> StartStandIn(int port) {
  auto standIn = std::make_unique<PtyProcess>();
  EXPECT_TRUE(standIn->Start(VEXA_CLOUD_STANDIN, {"vexa_cloud_standin", "--port", std::to_string(port), "--no-utc"}));
  EXPECT_TRUE(standIn->WaitFor("\"event\":\"listening\"", 10000)) << standIn->Output();
  return standIn;
}

TEST(CloudEndToEnd, TheControllerConnectsReportsAnswersAndReconnectsByItself) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot: no reboot 30 s in
  auto standIn = StartStandIn(0);
  int port = ListeningPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();

  PtyProcess controller;
  ASSERT_TRUE(controller.Start(VEXA_CONTROLLER_BINARY, {"VexaController", "cloud=127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"connected\"", 15000)) << controller.Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"heartbeat\"", 15000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"askData\":true", 1000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output();
  // Requests go on the controller's own network, which the stand-in learns from its traffic.
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output();

  // Device service: the sessions of the controller's main network, "Core" among them.
  standIn->Send("discover\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Discover\"", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"function\":\"STRING(Core)\"", 1000)) << standIn->Output();

  // The "Core" service: "Discover" answers the configured name and the location as text; the
  // configuration is only for encrypted requests, so a plain "Read" or "Write" gets -1 alone.
  standIn->Send("core Discover\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Discover\",", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"code\":0,\"data\":{\"name\":\"KTX01\",\"location\":\"\"}}", 1000))
      << standIn->Output();
  standIn->Send("core Read\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Read\",", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Read\",\"ms\":", 1000)) << standIn->Output();
  standIn->Send("core Write {\"name\":\"Changed\"}\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Write\",", 10000)) << standIn->Output();

  // The "Services" session lists the apps: the controller app is the first registered, the
  // displays, device-network and Modbus apps, which the controller registers as it starts, follow.
  standIn->Send("services list\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"list\"", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, 
      "\"data\":[{\"id\":\"b3c99a29-8a48-4cd1-8236-475447509b44\",\"name\":\"VexaController\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"383375b8-09c4-4b0e-8add-ace43cf7e2b6\",\"name\":\"Displays\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"6d6f90ce-ba4c-4431-8d40-97641758cfe9\",\"name\":\"Kestrix\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17\",\"name\":\"Modbus\",\"icon\":\"5881095\","
      "\"enabled\":true}]",
      1000))
      << standIn->Output();
  // The "Displays" session answers the page list (none registered) with its hash.
  standIn->Send("displays GetList\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"GetList\"", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"name\":\"KTX01\",\"area\":\"4\",\"apps\":[],\"hash\":\"", 1000))
      << standIn->Output();
  // Switching apps and reading their settings need encrypted requests too.
  standIn->Send("services disable b3c99a29-8a48-4cd1-8236-475447509b44\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"disable\"", 10000)) << standIn->Output();
  standIn->Send("app b3c99a29-8a48-4cd1-8236-475447509b44 read_config\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"read_config\"", 10000)) << standIn->Output();
  // The "VirtualDevice" session lists devices and models for anyone; creating a device needs the
  // trusted session, which this plain request is not.
  standIn->Send("request Core VirtualDevice list {}\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"code\":0,\"data\":[]}", 10000)) << standIn->Output();
  standIn->Send("request Core VirtualDevice model {\"cmd\":\"list\"}\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, 
      "\"data\":[{\"type\":\"process\",\"model\":\"process\",\"name\":\"Process controller\"}]", 10000))
      << standIn->Output();
  standIn->Send("request Core VirtualDevice create {\"model\":\"process\",\"name\":\"p\",\"data\":{}}\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"create\",", 10000)) << standIn->Output();
  for (const char* method : {"Read", "Write", "disable", "read_config", "create"}) {
    std::string out = standIn->Output();
    size_t at = out.find(std::string("\"method\":\"") + method + "\",");
    ASSERT_NE(at, std::string::npos);
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("\"code\":-1}"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"data\""), std::string::npos) << line;
  }

  // The cloud goes away and comes back on the same port: the controller finds it again.
  standIn.reset();
  standIn = StartStandIn(port);
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"connected\"", 30000)) << controller.Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"heartbeat\"", 15000)) << standIn->Output();
  // The new stand-in has no data yet, so it asks again.
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output();

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
  // The central data is not printed to the log, only its size and digest; the stand-in got it
  // whole.
  EXPECT_NE(controller.Output().find("Central data sent: "), std::string::npos) << controller.Output();
  EXPECT_NE(standIn->Output().find("\"name\":\"KTX01\",\"location\":null,\"mail\":\"\""), std::string::npos)
      << standIn->Output();
  // The refused "Write" changed nothing.
  std::ifstream config("config.json");
  std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"KTX01\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Changed"), std::string::npos) << text;
}

// Everything larger than one frame travels in segments: the central data of a controller with a
// long stored name, its "Discover" answers, and a large request from the cloud.
TEST(CloudEndToEnd, MessagesLargerThanOneFrameTravelWholeInBothDirections) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);
  const std::string name(400, 'N');
  {
    std::ofstream config("config.json");
    config << "{\"version\": 1, \"network\": \"UUID(0f4e6a2c-51b1-4c5e-9a53-1d2e3f405162)\", \"name\": \"" << name
           << "\", \"location\": \"" << std::string(200, 'L') << "\", \"area\": \"area\"}";
  }
  auto standIn = StartStandIn(0);
  int port = ListeningPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();

  PtyProcess controller;
  ASSERT_TRUE(controller.Start(VEXA_CONTROLLER_BINARY, {"VexaController", "cloud=127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"askData\":true", 15000)) << standIn->Output() << controller.Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output() << controller.Output();
  std::string out = standIn->Output();
  size_t data = out.find("\"event\":\"data\"");
  std::string dataLine = out.substr(data, out.find('\n', data) - data);
  EXPECT_NE(dataLine.find("\"name\":\"" + name + "\""), std::string::npos) << dataLine;
  // The heartbeats go on after the upload, and the cloud now has the data the digest names.
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"askData\":false", 15000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output();

  standIn->Send("core Discover\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Discover\",", 10000)) << standIn->Output();
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"data\":{\"name\":\"" + name + "\",\"location\":\"" + std::string(200, 'L') + "\"}",
                               1000))
      << standIn->Output();
  standIn->Send("discover\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"name\":\"" + name + "\",\"area\":\"area\"", 10000)) << standIn->Output();
  // A request of about two kilobytes is answered like a small one.
  standIn->Send("core Hardware {\"pad\":\"" + std::string(2000, 'p') + "\"}\n");
  ASSERT_TRUE(WaitDraining(*standIn, controller, "\"method\":\"Hardware\",", 10000)) << standIn->Output() << controller.Output();
  out = standIn->Output();
  size_t hardware = out.find("\"method\":\"Hardware\",");
  std::string line = out.substr(hardware, out.find('\n', hardware) - hardware);
  EXPECT_NE(line.find("\"code\":0"), std::string::npos) << line;

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
  EXPECT_EQ(standIn->Output().find("\"event\":\"timeout\""), std::string::npos) << standIn->Output();
}

}  // namespace
