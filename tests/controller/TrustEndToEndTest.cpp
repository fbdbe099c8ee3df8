// Who may change the controller, end to end: the cloud stand-in with a key pair of its own,
// installed as the auth server's public key file, opens a signed encrypted session to the
// controller's "Core" session and reads and writes the configuration, switches an app and writes
// its settings; the answers come back encrypted. The same requests on an unsigned encrypted
// session, or plain, are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "tests/support/ControllerProcess.h"
#include "tests/support/Pty.h"

namespace {

const char* kControllerApp = "b3c99a29-8a48-4cd1-8236-475447509b44";

// The answer line of the n-th answer to that method (counting from 1), or "".
std::string AnswerLine(const std::string& out, const std::string& method, int nth) {
  size_t at = 0;
  for (int i = 0; i < nth; i++) {
    at = out.find("\"event\":\"answer\"", at);
    while (at != std::string::npos) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      if (line.find("\"method\":\"" + method + "\"") != std::string::npos) break;
      at = out.find("\"event\":\"answer\"", at + 1);
    }
    if (at == std::string::npos) return "";
    if (i + 1 < nth) at++;
  }
  return out.substr(at, out.find('\n', at) - at);
}

class TrustEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONTROLLER_IDENTITY();
    ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot: no reboot 30 s in
    // The webhook server on a port the system picks: another controller of a parallel test may
    // hold the default one.
    ASSERT_EQ(mkdir("apps", 0755), 0);
    ASSERT_EQ(mkdir("apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00", 0755), 0);
    {
      std::ofstream doc("apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00/config.json");
      doc << R"({"version": 1, "enabled": true, "app": {"port": 0}})";
    }
    ASSERT_TRUE(standIn.Start(VEXA_CLOUD_STANDIN, {"vexa_cloud_standin", "--port", "0", "--no-utc", "--key"}));
    ASSERT_TRUE(standIn.WaitFor("\"event\":\"listening\"", 10000)) << standIn.Output();
    int port = CloudStandInPort(standIn.Output());
    ASSERT_GT(port, 0);
    ASSERT_TRUE(dns.Start(""));
    ASSERT_TRUE(StartFreshlyBooted(controller,
                                 {"VexaController", "cloud=127.0.0.1:" + std::to_string(port), dns.Option()}));
    ASSERT_TRUE(standIn.WaitFor("\"event\":\"heartbeat\"", 30000)) << controller.Output();
    ASSERT_TRUE(standIn.WaitFor("\"event\":\"network\"", 15000)) << standIn.Output();
  }
  void TearDown() override {
    if (!quit) Quit();
  }
  int Quit() {
    quit = true;
    controller.Send("q");
    return controller.Wait(10000);
  }
  // Sends a command and waits for the next answer to that method, or for the stand-in to give up
  // on it ("timeout"), so that a request the controller does not answer yet is asked again at
  // once rather than after a fixed wait. The answer's line, or "" (30 s at most, which a fully
  // loaded machine still meets). The controller's output is read as well, so that it never
  // blocks on a full pty.
  std::string Ask(const std::string& command, const std::string& method) {
    int before = Count(method);
    size_t timeoutsBefore = Timeouts(method);
    standIn.Send(command + "\n");
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(method) == before && Timeouts(method) == timeoutsBefore && std::chrono::steady_clock::now() < limit) {
      standIn.WaitFor("\n\x01", 50);
      controller.WaitFor("\x01", 1);
    }
    return AnswerLine(standIn.Output(), method, before + 1);
  }
  size_t Timeouts(const std::string& method) {
    const std::string& out = standIn.Output();
    const std::string tail = ",\"method\":\"" + method + "\"}";
    size_t n = 0;
    for (size_t at = out.find("{\"event\":\"timeout\""); at != std::string::npos; at = out.find("{\"event\":\"timeout\"", at + 1)) {
      if (out.substr(at, out.find('\n', at) - at).find(tail) != std::string::npos) n++;
    }
    return n;
  }
  int Count(const std::string& method) {
    int n = 0;
    while (!AnswerLine(standIn.Output(), method, n + 1).empty()) n++;
    return n;
  }
  PtyProcess standIn;
  DnsStandIn dns;
  PtyProcess controller;
  bool quit = false;
};

TEST_F(TrustEndToEnd, TheAuthServersSignedSessionMayChangeTheController) {
  standIn.Send("encrypt\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":true", 15000)) << standIn.Output()
                                                                                 << controller.Output();
  std::string read = Ask("secure - Read", "Read");
  EXPECT_NE(read.find("\"encrypted\":true"), std::string::npos) << read;
  EXPECT_NE(read.find("\"code\":0"), std::string::npos) << read;
  EXPECT_NE(read.find("\"name\":\"KTX01\""), std::string::npos) << read;

  std::string write = Ask("secure - Write {\"name\":\"Changed\"}", "Write");
  EXPECT_NE(write.find("\"code\":0"), std::string::npos) << write;
  EXPECT_NE(write.find("\"encrypted\":true"), std::string::npos) << write;

  // The controller app is switched as any app: enabling it while enabled changes nothing and
  // answers its state, disabling it stops it with its modules, enabling it starts them again.
  // It has no settings slot: read_config passes the check and gets the app's own answer.
  const std::string id = std::string("{\"id\":\"") + kControllerApp + "\"}";
  const std::string enabled = std::string("\"code\":0,\"data\":{\"id\":\"") + kControllerApp + "\",\"enabled\":true}";
  const std::string disabled = std::string("\"code\":0,\"data\":{\"id\":\"") + kControllerApp + "\",\"enabled\":false}";
  std::string enable = Ask("secure Services enable " + id, "enable");
  EXPECT_NE(enable.find(enabled), std::string::npos) << enable;
  std::string disable = Ask("secure Services disable " + id, "disable");
  EXPECT_NE(disable.find(disabled), std::string::npos) << disable;
  enable = Ask("secure Services enable " + id, "enable");
  EXPECT_NE(enable.find(enabled), std::string::npos) << enable;
  std::string config = Ask(std::string("secure UUID(") + kControllerApp + ") read_config", "read_config");
  EXPECT_NE(config.find("\"code\":0,\"data\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"encrypted\":true"), std::string::npos) << config;

  EXPECT_EQ(Quit(), 0);
  std::ifstream file("config.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"Changed\""), std::string::npos) << text;
}

TEST_F(TrustEndToEnd, AnUnsignedEncryptedSessionAndAPlainRequestAreRefused) {
  standIn.Send("encrypt unsigned\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":false", 15000)) << standIn.Output();
  for (const char* command : {"secure - Read", "secure - Write {\"name\":\"Changed\"}"}) {
    std::string method = std::string(command).find("Read") != std::string::npos ? "Read" : "Write";
    std::string line = Ask(command, method);
    EXPECT_NE(line.find("\"encrypted\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"code\":-1}"), std::string::npos) << line;
  }
  std::string disable = Ask(std::string("secure Services disable {\"id\":\"") + kControllerApp + "\"}", "disable");
  EXPECT_NE(disable.find("\"code\":-1"), std::string::npos) << disable;
  std::string config = Ask(std::string("secure UUID(") + kControllerApp + ") read_config", "read_config");
  EXPECT_NE(config.find("\"code\":-1}"), std::string::npos) << config;
  std::string plain = Ask("core Read", "Read");
  EXPECT_NE(plain.find("\"code\":-1}"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\"encrypted\""), std::string::npos) << plain;
}

// The cloud's "OTA" service: its own session answers (the Core handler would say "Unknown
// method"), the trusted session gets the status and a start that this controller cannot carry
// out without a download endpoint, and a plain request is refused.
TEST_F(TrustEndToEnd, TheOTASessionAnswersTheCloud) {
  std::string plain = Ask("request Core OTA status {}", "status");
  EXPECT_NE(plain.find("\"code\":-1}"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Unknown method"), std::string::npos) << plain;
  standIn.Send("encrypt\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":true", 15000)) << standIn.Output();
  std::string status = Ask("secure OTA status", "status");
  EXPECT_NE(status.find("\"code\":0,\"data\":{\"state\":-1,\"progress\":0.0,\"version\":0}"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"encrypted\":true"), std::string::npos) << status;
  std::string start = Ask("secure OTA start {\"version\":132400,\"hash\":\"00112233445566778899aabbccddeeff\"}", "start");
  EXPECT_NE(start.find("\"code\":-5,\"data\":\"OTA_Start failed\""), std::string::npos) << start;
  std::string stop = Ask("secure OTA stop", "stop");
  EXPECT_NE(stop.find("\"code\":1,\"data\":\"OTA_Stop failed\""), std::string::npos) << stop;
}

// A "LOGIC" device is created, staged, committed through the logic engine and deleted from the
// trusted session; a plain request and an unsigned encrypted one change nothing.
TEST_F(TrustEndToEnd, VirtualDevicesAndLogicApplicationsChangeOnlyFromTheTrustedSession) {
  const std::string id = "0c1d2e3f-4a5b-4c6d-8e7f-901234567890";
  const std::string app = "{\"version\":4,\"file\":{\"uuid\":\"" + id + "\",\"name\":\"%s\",\"block\":[]}}";
  auto data = [&](const char* name) {
    std::string d = app;
    d.replace(d.find("%s"), 2, name);
    return d;
  };
  const std::string create =
      "VirtualDevice create {\"model\":\"LOGIC\",\"id\":\"" + id + "\",\"name\":\"app\",\"data\":" + data("first") + "}";
  std::string plain = Ask("request Core " + create, "create");
  EXPECT_NE(plain.find("\"code\":-1}"), std::string::npos) << plain;

  standIn.Send("encrypt unsigned\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":false", 15000)) << standIn.Output();
  std::string unsignedCreate = Ask("secure " + create, "create");
  EXPECT_NE(unsignedCreate.find("\"code\":-1}"), std::string::npos) << unsignedCreate;
  std::string list = Ask("request Core VirtualDevice list {}", "list");
  // Only the hardware app's device "IO": the refused creations made nothing.
  EXPECT_NE(list.find("\"code\":0,\"data\":[{"), std::string::npos) << list;
  EXPECT_NE(list.find("\"name\":\"I/O Controller\",\"points\":[]}]"), std::string::npos) << list;
  EXPECT_EQ(list.find("\"name\":\"app\""), std::string::npos) << list;

  standIn.Send("encrypt\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":true", 15000)) << standIn.Output();
  std::string created = Ask("secure " + create, "create");
  EXPECT_NE(created.find("\"code\":0"), std::string::npos) << created;
  EXPECT_NE(created.find("\"id\":\"" + id + "\""), std::string::npos) << created;
  std::string set = Ask("secure VirtualDevice set {\"id\":\"" + id + "\",\"data\":" + data("second") + "}", "set");
  EXPECT_NE(set.find("\"code\":0"), std::string::npos) << set;
  std::string staged = Ask("secure VirtualDevice get {\"id\":\"" + id + "\"}", "get");
  EXPECT_NE(staged.find("\"commited\":false"), std::string::npos) << staged;
  std::string commit = Ask("secure Logics Commit {\"version\":1,\"uuid\":\"" + id + "\"}", "Commit");
  EXPECT_NE(commit.find("\"code\":0,\"data\":\"OK\""), std::string::npos) << commit << controller.Output();
  std::string committed = Ask("secure VirtualDevice get {\"id\":\"" + id + "\"}", "get");
  EXPECT_NE(committed.find("\"commited\":true"), std::string::npos) << committed;
  EXPECT_NE(committed.find("\"name\":\"second\""), std::string::npos) << committed;
  std::string removed = Ask("secure VirtualDevice delete {\"id\":\"" + id + "\"}", "delete");
  EXPECT_NE(removed.find("\"code\":0"), std::string::npos) << removed;
  list = Ask("request Core VirtualDevice list {}", "list");
  EXPECT_EQ(list.find(id), std::string::npos) << list;
  EXPECT_EQ(Quit(), 0);
  struct stat st;
  EXPECT_NE(stat(("virtual/" + id + ".LOGIC").c_str(), &st), 0);
}

}  // namespace

namespace {

// A fresh device registers its new key pair with the auth server over the encrypted "Auth"
// session, the next exchange finds the server up to date, and "Hardware" then reports the cloud.
TEST_F(TrustEndToEnd, AFreshDeviceRegistersItsKeysAndReportsTheCloudConnection) {
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"setkey\"", 20000)) << standIn.Output() << controller.Output();
  EXPECT_NE(standIn.Output().find("\"locked\":true,\"valid\":true"), std::string::npos) << standIn.Output();
  ASSERT_TRUE(standIn.WaitFor("\"held\":true", 20000)) << standIn.Output();
  std::string hardware = Ask("core Hardware", "Hardware");
  EXPECT_NE(hardware.find("\"connection\":{\"cloud\":true"), std::string::npos) << hardware;
  EXPECT_EQ(Quit(), 0);
}

}  // namespace

namespace {

// The start page reaches the cloud's file service byte-identical through the file-transfer
// client (a "req" over its encrypted session, then the PUT with the write key), and the
// displays service hands back the read URL.
TEST_F(TrustEndToEnd, AFileReachesTheFileServiceAndItsReadURLComesBack) {
  const std::string page = "{\"widget\":\"start page\"}";
  {
    std::ofstream out("startpage.widget", std::ios::binary);
    out << page;
  }
  std::string answer;
  // The first requests start the upload and go unanswered until it is done.
  for (int i = 0; i < 10 && answer.find("\"url\":") == std::string::npos; i++)
    answer = Ask("displays GetStartpage", "GetStartpage");
  ASSERT_NE(answer.find("/files/0?key="), std::string::npos) << standIn.Output() << controller.Output();
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"upload\"", 1000)) << standIn.Output();
  std::ifstream in("uploads/0", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, page);
  EXPECT_EQ(Quit(), 0);
}

}  // namespace

namespace {

// The file-transfer client's "Encrypt" goes out signed with the device's key: its network's
// device takes the key records of the device's id, and the stand-in's file service verifies the
// signature against the controller's public key file.
TEST_F(TrustEndToEnd, TheFileServiceSeesASignedEncrypt) {
  {
    std::ofstream out("startpage.widget", std::ios::binary);
    out << "{}";
  }
  standIn.Send("displays GetStartpage\n");  // starts an upload through the file-transfer client
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"vorp_encrypt\"", 30000)) << standIn.Output() << controller.Output();
  EXPECT_NE(standIn.Output().find("\"event\":\"vorp_encrypt\",\"signed\":true"), std::string::npos)
      << standIn.Output();
  EXPECT_EQ(standIn.Output().find("\"event\":\"vorp_encrypt\",\"signed\":false"), std::string::npos);
  EXPECT_EQ(controller.Output().find("No private key set!"), std::string::npos);
  EXPECT_EQ(Quit(), 0);
}

// Webhook documents from the trusted session: a large create is answered (so a retrying cloud
// makes no second device); a document whose stored form no start could load again is refused
// with an error answer and leaves nothing behind, so no device vanishes at the next start.
TEST_F(TrustEndToEnd, AWebhookCreateIsAnsweredOrRefusedWhole) {
  standIn.Send("encrypt\n");
  ASSERT_TRUE(standIn.WaitFor("\"event\":\"encrypted\",\"signed\":true", 15000)) << standIn.Output();
  std::string points;
  for (int i = 0; i < 700; i++) {
    char point[128];
    snprintf(point, sizeof(point),
             "%s{\"name\":\"room-sensor-point-%04d\",\"unit\":\"kWh\",\"type\":10,\"value\":\"FLOAT(1.25)\",\"direction\":1}",
             i ? "," : "", i);
    points += point;
  }
  const std::string big = "{\"model\":\"webhook\",\"name\":\"Big\",\"data\":{\"points\":[" + points + "]}}";
  // The webhook app registers its model once it has started.
  std::string models;
  for (int i = 0; i < 60 && models.find("\"model\":\"webhook\"") == std::string::npos; i++) {
    if (i) standIn.WaitFor("\x01", 250);
    models = Ask("request Core VirtualDevice model {\"cmd\":\"list\"}", "model");
  }
  ASSERT_NE(models.find("\"model\":\"webhook\""), std::string::npos) << models;
  ASSERT_GT(big.size(), 50000u);
  {
    std::ofstream out("big.json", std::ios::binary);  // longer than a terminal line passes whole
    out << big;
  }
  std::string created = Ask("secure VirtualDevice create @big.json", "create");
  EXPECT_NE(created.find("\"code\":0"), std::string::npos) << created.substr(0, 300);
  EXPECT_NE(created.find("room-sensor-point-0699"), std::string::npos) << "the whole answer arrived";

  const std::string deep = "{\"model\":\"webhook\",\"name\":\"Deep\",\"data\":{\"points\":[{\"name\":\"p\"}],\"nest\":" +
                           std::string(1500, '[') + std::string(1500, ']') + "}}";
  {
    std::ofstream out("deep.json", std::ios::binary);
    out << deep;
  }
  std::string refused = Ask("secure VirtualDevice create @deep.json", "create");
  EXPECT_NE(refused.find("\"code\":-5"), std::string::npos) << refused;

  std::string list = Ask("request Core VirtualDevice list {}", "list");
  size_t first = list.find("\"name\":\"Big\"");
  EXPECT_NE(first, std::string::npos) << list.substr(0, 300);
  EXPECT_EQ(list.find("\"name\":\"Big\"", first + 1), std::string::npos) << "one device";
  EXPECT_EQ(list.find("\"name\":\"Deep\""), std::string::npos);
  EXPECT_EQ(Quit(), 0);

  // What was stored loads again: after a restart the device is still there.
  PtyProcess again;
  const size_t seen = standIn.Output().size();
  ASSERT_TRUE(StartFreshlyBooted(
      again, {"VexaController", "cloud=127.0.0.1:" + std::to_string(CloudStandInPort(standIn.Output())), dns.Option()}));
  auto until = [&](const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      standIn.WaitFor("\n\x01", 50);
      again.WaitFor("\x01", 1);
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return standIn.Output().find("\"event\":\"heartbeat\"", seen) != std::string::npos; }))
      << again.Output();
  // The device files load a moment after their model registers: asked until it is listed.
  int lists = Count("list");
  standIn.Send("request Core VirtualDevice list {}\n");
  bool listed = false;
  until([&] {
    if (listed || Count("list") == lists) return listed;
    list = AnswerLine(standIn.Output(), "list", ++lists);
    listed = list.find("\"name\":\"Big\"") != std::string::npos;
    if (!listed) standIn.Send("request Core VirtualDevice list {}\n");
    return listed;
  });
  EXPECT_TRUE(listed) << list.substr(0, 300);
  again.Send("q");
  EXPECT_EQ(again.Wait(10000), 0);
}

}  // namespace
