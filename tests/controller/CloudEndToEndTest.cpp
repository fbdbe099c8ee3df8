// The controller online: VexaController and the cloud stand-in as processes in the test's
// working directory, joined over loopback TCP. Every wait is an event wait with a deadline.
#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "Libs/JSON/JSON.h"
#include "tests/support/ControllerProcess.h"
#include "tests/support/PeerCommand.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"

namespace {

std::unique_ptr<PtyProcess> StartStandIn(int port, const std::vector<std::string>& more = {}) {
  auto standIn = std::make_unique<PtyProcess>();
  std::vector<std::string> args = {"vexa_cloud_standin", "--port", std::to_string(port), "--no-utc"};
  args.insert(args.end(), more.begin(), more.end());
  EXPECT_TRUE(standIn->Start(VEXA_CLOUD_STANDIN, args));
  EXPECT_TRUE(standIn->WaitFor("\"event\":\"listening\"", 10000)) << standIn->Output();
  return standIn;
}

// Waits for text from one process while reading the other's output, so that neither blocks on a
// full pty (the controller logs a good deal while no I/O board answers).
bool Wait(PtyProcess& process, PtyProcess& other, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    if (process.WaitFor(text, 100)) return true;
    other.WaitFor("\x01", 5);  // reads what the other printed meanwhile
  }
  return process.WaitFor(text, 0);
}

TEST(CloudEndToEnd, TheControllerConnectsReportsAnswersAndReconnectsByItself) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot: no reboot 30 s in
  // The webhook server on a port the system picks: nothing else on the machine may hold it.
  ASSERT_EQ(system("mkdir -p apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00"), 0);
  ASSERT_TRUE(WriteTestFile("apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00/config.json",
                            "{\"version\":1,\"enabled\":true,\"app\":{\"port\":0}}"));
  auto standIn = StartStandIn(0);
  int port = CloudStandInPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();

  DnsStandIn dns;
  ASSERT_TRUE(dns.Start(""));
  PtyProcess controller;
  ASSERT_TRUE(StartFreshlyBooted(controller,
                               {"VexaController", "cloud=127.0.0.1:" + std::to_string(port), dns.Option()}));
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"connected\"", 15000)) << controller.Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"heartbeat\"", 30000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"askData\":true", 1000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output();
  // Requests go on the controller's own network, which the stand-in learns from its traffic.
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output();

  // Device service: the sessions of the controller's main network, "Core" among them.
  standIn->Send("discover\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Discover\"", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"function\":\"STRING(Core)\"", 1000)) << standIn->Output();

  // The "Core" service: "Discover" answers the configured name and the location as text; the
  // configuration is only for encrypted requests, so a plain "Read" or "Write" gets -1 alone.
  standIn->Send("core Discover\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Discover\",", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"code\":0,\"data\":{\"name\":\"KTX01\",\"location\":\"\"}}", 1000))
      << standIn->Output();
  standIn->Send("core Read\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Read\",", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Read\",\"ms\":", 1000)) << standIn->Output();
  standIn->Send("core Write {\"name\":\"Changed\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Write\",", 10000)) << standIn->Output();

  // The "Services" session lists the apps: the controller app is the first registered, the
  // displays, hardware, logic, webhook, device-network and Modbus apps, which the controller registers as it starts, follow.
  standIn->Send("services list\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"list\"", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller,
      "\"data\":[{\"id\":\"b3c99a29-8a48-4cd1-8236-475447509b44\",\"name\":\"VexaController\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"383375b8-09c4-4b0e-8add-ace43cf7e2b6\",\"name\":\"Displays\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"name\":\"Hardware\",\"icon\":\"5807222\","
      "\"enabled\":true},{\"id\":\"b999e320-d113-4907-9ba5-3da944334b15\",\"name\":\"Logics\",\"icon\":\"3132438\","
      "\"enabled\":true},{\"id\":\"d3b07384-d113-4ec2-a386-1a7c2e5b8f00\",\"name\":\"WebHook\",\"icon\":\"9854241\","
      "\"enabled\":true},{\"id\":\"6d6f90ce-ba4c-4431-8d40-97641758cfe9\",\"name\":\"Kestrix\",\"icon\":\"5881095\","
      "\"enabled\":true},{\"id\":\"a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17\",\"name\":\"Modbus\",\"icon\":\"5881095\","
      "\"enabled\":true}]",
      1000))
      << standIn->Output();
  // The "Displays" session answers the page list (none registered) with its hash.
  standIn->Send("displays GetList\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"GetList\"", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"name\":\"KTX01\",\"area\":\"4\",\"apps\":[],\"hash\":\"", 1000))
      << standIn->Output();
  // Switching apps and reading their settings need encrypted requests too.
  standIn->Send("services disable b3c99a29-8a48-4cd1-8236-475447509b44\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"disable\"", 10000)) << standIn->Output();
  standIn->Send("app b3c99a29-8a48-4cd1-8236-475447509b44 read_config\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"read_config\"", 10000)) << standIn->Output();
  // The "VirtualDevice" session lists devices and models for anyone; creating a device needs the
  // trusted session, which this plain request is not.
  standIn->Send("request Core VirtualDevice list {}\n");
  // The hardware app's device "IO" is there, without points while no board answers.
  ASSERT_TRUE(Wait(*standIn, controller, "\"name\":\"I/O Controller\",\"points\":[]}]}", 10000)) << standIn->Output();
  standIn->Send("request Core VirtualDevice model {\"cmd\":\"list\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller,
                   "\"data\":[{\"type\":\"process\",\"model\":\"process\",\"name\":\"Process controller\"},"
                   "{\"type\":\"device\",\"model\":\"IO\",\"name\":\"I/O Controller\"},"
                   "{\"type\":\"process\",\"model\":\"LOGIC\",\"name\":\"Logic application\"},"
                   "{\"type\":\"device\",\"model\":\"webhook\",\"name\":\"WebHook Device\"},"
                   "{\"type\":\"device\",\"model\":\"MBS\",\"name\":\"Modbus Device\"}]",
      10000))
      << standIn->Output();
  // The webhook app serves its REST list on the port it logged.
  const std::string started = "WebHookVAPP: Started on port ";
  ASSERT_TRUE(controller.WaitFor(started, 10000)) << controller.Output();
  const std::string& log = controller.Output();
  size_t at = log.find(started);
  for (int i = 0; i < 50 && log.find('\n', at) == std::string::npos; ++i) controller.Read(100);  // the whole line
  // Its first start made the token into the app's settings, where the owner reads it.
  JSONRef settings(json_load_file("apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00/config.json", 0, nullptr));
  json_t* token = json_object_get(json_object_get(settings.get(), "app"), "token");
  ASSERT_TRUE(json_is_string(token));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(atoi(log.c_str() + at + started.size())) + "/api/webhook/list";
  EXPECT_EQ(RunPeerCommand("curl -sS -o /dev/null -w '%{http_code}' " + url, [] {}), "401");
  std::string list = RunPeerCommand(
      "curl -sS -H 'Authorization: Bearer " + std::string(json_string_value(token)) + "' " + url, [] {});
  EXPECT_EQ(list, "[]");
  standIn->Send("request Core VirtualDevice create {\"model\":\"process\",\"name\":\"p\",\"data\":{}}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"create\",", 10000)) << standIn->Output();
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
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"connected\"", 30000)) << controller.Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"heartbeat\"", 30000)) << standIn->Output() << controller.Output();
  // The new stand-in has no data yet, so it asks again.
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output();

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
  int port = CloudStandInPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();

  DnsStandIn dns;
  ASSERT_TRUE(dns.Start(""));
  PtyProcess controller;
  ASSERT_TRUE(StartFreshlyBooted(controller,
                               {"VexaController", "cloud=127.0.0.1:" + std::to_string(port), dns.Option()}));
  ASSERT_TRUE(Wait(*standIn, controller, "\"askData\":true", 15000)) << standIn->Output() << controller.Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output() << controller.Output();
  std::string out = standIn->Output();
  size_t data = out.find("\"event\":\"data\"");
  std::string dataLine = out.substr(data, out.find('\n', data) - data);
  EXPECT_NE(dataLine.find("\"name\":\"" + name + "\""), std::string::npos) << dataLine;
  // The heartbeats go on after the upload, and the cloud now has the data the digest names.
  ASSERT_TRUE(Wait(*standIn, controller, "\"askData\":false", 15000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output();

  standIn->Send("core Discover\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Discover\",", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"data\":{\"name\":\"" + name + "\",\"location\":\"" + std::string(200, 'L') + "\"}",
                               1000))
      << standIn->Output();
  standIn->Send("discover\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"name\":\"" + name + "\",\"area\":\"area\"", 10000)) << standIn->Output();
  // A request of about two kilobytes is answered like a small one.
  standIn->Send("core Hardware {\"pad\":\"" + std::string(2000, 'p') + "\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Hardware\",", 10000)) << standIn->Output() << controller.Output();
  out = standIn->Output();
  size_t hardware = out.find("\"method\":\"Hardware\",");
  std::string line = out.substr(hardware, out.find('\n', hardware) - hardware);
  EXPECT_NE(line.find("\"code\":0"), std::string::npos) << line;
  // A document of a megabyte (a logic application, a device document) gets through whole too.
  standIn->Send("document 1048576 Core - Discover\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"document\"", 90000)) << standIn->Output();
  out = standIn->Output();
  size_t document = out.find("\"event\":\"document\"");
  line = out.substr(document, out.find('\n', document) - document);
  EXPECT_NE(line.find("\"bytes\":1048576,\"answered\":true"), std::string::npos) << line;
  EXPECT_NE(line.find("\"code\":0"), std::string::npos) << line;

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
  EXPECT_EQ(standIn->Output().find("\"event\":\"timeout\""), std::string::npos) << standIn->Output();
}

// The link inside TLS: the controller verifies the cloud's certificate against the CA bundle
// and the host name, and then talks as over plain TCP; a cloud whose certificate comes from a
// CA nobody trusts gets no heartbeat.
TEST(CloudEndToEnd, OverTlsTheControllerTalksOnlyToACloudItsBundleVouchesFor) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_TRUE(TestCA::Make());
  ASSERT_EQ(mkdir("certs", 0700), 0);
  struct Case {
    const char* name;
    std::string certificate, key;
    bool trusted;
  } cases[] = {
      {"a certificate of the bundle's CA for the host", TestCA::Path("localhost.pem"), TestCA::Path("localhost.key"), true},
      {"a certificate for the host from another CA", TestCA::Path("rogue-localhost.pem"),
       TestCA::Path("rogue-localhost.key"), false},
      {"a certificate of the bundle's CA for another host", TestCA::Path("other.pem"), TestCA::Path("other.key"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto standIn = StartStandIn(0, {"--tls", c.certificate, c.key});
    int port = CloudStandInPort(standIn->Output());
    ASSERT_GT(port, 0) << standIn->Output();
    EXPECT_NE(standIn->Output().find("\"tls\":true"), std::string::npos) << standIn->Output();
    DnsStandIn dns;
    ASSERT_TRUE(dns.Start(""));
    PtyProcess controller;
    ASSERT_TRUE(StartFreshlyBooted(controller, {"VexaController", "cloud=tls://localhost:" + std::to_string(port),
                                                "ca_bundle=" + TestCA::Path("ca.pem"), dns.Option()}));
    if (c.trusted) {
      ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"heartbeat\"", 30000)) << controller.Output();
      ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"data\"", 15000)) << standIn->Output();
      ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output();
      standIn->Send("core Discover\n");
      ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Discover\",", 10000)) << standIn->Output();
      // A segmented transfer inside TLS as well.
      standIn->Send("document 100000 Core - Discover\n");
      ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"document\"", 30000)) << standIn->Output();
      EXPECT_NE(standIn->Output().find("\"bytes\":100000,\"answered\":true"), std::string::npos)
          << standIn->Output();
    } else {
      // The handshake fails on the controller's side, which drops the connection (the stand-in
      // may not even have handed it over yet).
      // The line names the peer and the cause.
      ASSERT_TRUE(Wait(controller, *standIn,
                       "DataLink: the link to the cloud tls://localhost:" + std::to_string(port) +
                           " is down: the connection failed (handshake failed: certificate verification failed",
                       15000))
          << controller.Output();
      EXPECT_EQ(standIn->Output().find("\"event\":\"heartbeat\""), std::string::npos) << standIn->Output();
    }
    controller.Send("q");
    EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
    EXPECT_NE(controller.Output().find("Cloud endpoint: tls://localhost:"), std::string::npos);
  }
}

TEST(CloudEndToEnd, ALogicApplicationFromItsDeviceFileAnswersPointsAndReportsValues) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(mkdir("certs", 0700), 0);
  // A "LOGIC" device whose application passes a point input straight to a point output.
  const std::string id = "0c1d2e3f-4a5b-4c6d-8e7f-901234567890";
  ASSERT_EQ(mkdir("virtual", 0755), 0);
  {
    std::ofstream file("virtual/" + id + ".LOGIC");
    file << "{\"id\":\"" << id << "\",\"name\":\"app\",\"model\":\"LOGIC\",\"data\":{\"version\":4,\"file\":{\"uuid\":\""
         << id << "\",\"block\":["
         << "{\"id\":1,\"type\":4,\"uuid\":\"11111111-2222-4333-8444-000000000001\","
            "\"constant\":{\"Scope\":3,\"Name\":\"in\"}},"
         << "{\"id\":2,\"type\":5,\"uuid\":\"11111111-2222-4333-8444-000000000002\","
            "\"constant\":{\"Scope\":3,\"Name\":\"out\"},"
            "\"input\":[{\"type\":\"DEC\",\"name\":\"Value\",\"output\":\"Value\",\"block\":1}]}]}}}";
  }
  auto standIn = StartStandIn(0);
  int port = CloudStandInPort(standIn->Output());
  ASSERT_GT(port, 0) << standIn->Output();
  DnsStandIn dns;
  ASSERT_TRUE(dns.Start(""));
  PtyProcess controller;
  ASSERT_TRUE(StartFreshlyBooted(controller,
                               {"VexaController", "cloud=127.0.0.1:" + std::to_string(port), dns.Option()}));
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"network\"", 15000)) << standIn->Output() << controller.Output();

  // With the heartbeat live the points report at once. Without it they would report only every
  // 10 minutes, the first time once the monotonic clock has passed 10 minutes: at once on a
  // machine that has been up that long, not at all within this test on one that booted just now.
  // Requests go to the controller once its first heartbeat is in.
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"heartbeat\"", 30000)) << standIn->Output();
  standIn->Send("request Core VirtualDevice heartbeat {}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"status\":\"alive\"", 10000)) << standIn->Output();
  // The device is loaded a second after the engine registered its model.
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"value\",\"src\":\"" + id + ".out\"", 15000)) << standIn->Output();
  // The report may come before the controller's first heartbeat, without which the stand-in
  // has nobody to send requests to.
  ASSERT_TRUE(Wait(*standIn, controller, "\"event\":\"heartbeat\"", 30000)) << standIn->Output();
  standIn->Send("request Core VirtualDevice list {}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"model\":\"LOGIC\",\"name\":\"app\"", 10000)) << standIn->Output();
  // A value set on the input reaches the output and is reported.
  standIn->Send("request Core VirtualDevice point {\"cmd\":\"set\",\"id\":\"" + id + ".in\",\"value\":\"DOUBLE(4.5)\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"data\":{\"value\":\"DOUBLE(4.5000)\"}", 10000)) << standIn->Output();
  ASSERT_TRUE(Wait(*standIn, controller, "\"src\":\"" + id + ".out\",\"value\":\"DOUBLE(4.5000)\"", 10000))
      << standIn->Output() << controller.Output();
  standIn->Send("request Core VirtualDevice point {\"cmd\":\"get\",\"id\":\"" + id + ".out\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"point\",", 10000)) << standIn->Output();
  // Committing needs the trusted session, which the plain stand-in is not.
  standIn->Send("request Core Logics Commit {\"version\":1,\"uuid\":\"" + id + "\"}\n");
  ASSERT_TRUE(Wait(*standIn, controller, "\"method\":\"Commit\",", 10000)) << standIn->Output();
  std::string out = standIn->Output();
  size_t at = out.find("\"method\":\"Commit\",");
  EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("\"code\":-1}"), std::string::npos);

  controller.Send("q");
  EXPECT_EQ(controller.Wait(10000), 0) << controller.Output();
  // The input's value was saved with the device at the orderly stop.
  std::ifstream saved("virtual/" + id + ".LOGIC");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"in\": \"DOUBLE(4.5)\""), std::string::npos) << text << controller.Output();
}

}  // namespace
