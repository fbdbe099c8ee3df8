// How the controller stops when a process manager, a terminal or an operator sends SIGTERM,
// SIGINT or SIGHUP: the first signal runs the same orderly stop as the key q, so what it was
// told is saved, and a second one during the stop ends the process at once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/JSON/JSON.h"
#include "controller/StopSignal.h"
#include "tests/support/ControllerProcess.h"
#include "tests/support/PeerCommand.h"
#include "tests/support/Pty.h"
#include "tests/support/TestFiles.h"

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first signal is recorded and wakes the loop through the pipe; the second ends the process
// with the signal's own default action.
TEST(StopSignalDeathTest, TheFirstSignalAsksForTheStopAndASecondOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : kSignals) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EXIT(
        {
          if (StopSignal_Install() != 0 || StopSignal_Requested() != 0) _exit(2);
          raise(signal);
          struct stat st;
          char byte;
          if (fstat(StopSignal_Descriptor(), &st) != 0 || read(StopSignal_Descriptor(), &byte, 1) != 1) _exit(3);
          if (StopSignal_Requested() != signal) _exit(4);
          raise(signal);
          _exit(0);
        },
        testing::KilledBySignal(signal), "");
  }
}

// The webhook device the controller finds in its folder at start; its points keep what REST
// writes into them.
const char kDevice[] =
    "{\"id\": \"6f1c2a4e-8b7d-4c3e-9a51-0d2e3f405162\", \"name\": \"Room\", \"model\": \"webhook\", \"data\": "
    "{\"points\": [{\"name\": \"temp\", \"unit\": \"C\"}]}}";
const char kWebHookApp[] = "apps/d3b07384-d113-4ec2-a386-1a7c2e5b8f00";

class StopEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!ControllerHasIdentity()) GTEST_SKIP() << "no default-route interface with a hardware address";
    ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot: no reboot 30 s in
    ASSERT_EQ(system((std::string("mkdir -p virtual ") + kWebHookApp).c_str()), 0);
    ASSERT_TRUE(WriteTestFile(std::string(kWebHookApp) + "/config.json",
                              "{\"version\":1,\"enabled\":true,\"app\":{\"port\":0}}"));
    ASSERT_TRUE(WriteTestFile("virtual/6f1c2a4e-8b7d-4c3e-9a51-0d2e3f405162.webhook", kDevice));
    ASSERT_TRUE(peers_.Start());
  }

  // Starts the controller and waits until its REST server listens and the device is loaded.
  void Start(PtyProcess& p) {
    ASSERT_TRUE(p.Start(VEXA_CONTROLLER_BINARY, peers_.Args()));
    const std::string started = "WebHookVAPP: Started on port ";
    ASSERT_TRUE(p.WaitFor(started, 20000)) << p.Output();
    ASSERT_TRUE(p.WaitFor("Found file: virtual/6f1c2a4e", 20000)) << p.Output();
    ASSERT_TRUE(p.WaitFor("0 new connections made", 20000)) << p.Output();
    port_ = atoi(p.Output().c_str() + p.Output().find(started) + started.size());
    JSONRef settings(json_load_file((std::string(kWebHookApp) + "/config.json").c_str(), 0, nullptr));
    const char* token = json_string_value(json_object_get(json_object_get(settings.get(), "app"), "token"));
    ASSERT_NE(token, nullptr);
    token_ = token;
  }
  std::string Rest(PtyProcess& p, const std::string& method, const std::string& body = "") {
    std::string data = body.empty() ? "" : " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    return RunPeerCommand("curl -sS -X " + method + " -H 'Authorization: Bearer " + token_ + "'" + data +
                              " http://127.0.0.1:" + std::to_string(port_) + "/api/webhook/Room/temp",
                          [&] { p.Read(1); });
  }

  LocalPeers peers_;
  int port_ = 0;
  std::string token_;
};

// Each signal in turn stops a controller that was just told a value; the next start has it.
TEST_F(StopEndToEnd, AValueSetJustBeforeAStopSignalIsThereAfterTheNextStart) {
  std::string expected = "FLOAT(0.00)";
  float value = 40.5f;
  for (int signal : kSignals) {
    SCOPED_TRACE(strsignal(signal));
    PtyProcess p;
    Start(p);
    if (HasFatalFailure()) return;
    EXPECT_NE(Rest(p, "GET").find("\"value\":\"" + expected + "\""), std::string::npos) << p.Output();
    char text[32];
    snprintf(text, sizeof(text), "FLOAT(%.2f)", value);
    EXPECT_NE(Rest(p, "PUT", std::string("{\"value\":\"") + text + "\"}").find("\"result\":0"), std::string::npos);
    p.Signal(signal);
    EXPECT_EQ(p.Wait(20000), 0) << p.Output();
    EXPECT_NE(p.Output().find("Stop requested by signal"), std::string::npos) << p.Output();
    expected = text;
    value += 1.0f;
  }
  PtyProcess p;
  Start(p);
  if (HasFatalFailure()) return;
  EXPECT_NE(Rest(p, "GET").find("\"value\":\"" + expected + "\""), std::string::npos) << p.Output();
  p.Send("q");
  EXPECT_EQ(p.Wait(20000), 0);
}

}  // namespace
