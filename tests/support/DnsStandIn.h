// Starts the scripted DNS resolver stand-in (tools/dns_standin) for a test and stops it with the
// test. Only the test binaries that are built after the stand-in know its path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/StateMachineWorker.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pty.h"
#include "tests/support/TestFiles.h"

// One round of the task worker after advanceMs of driven time (the DNS task acts at most every
// 100 ms).
inline void DnsWorkerRound(uint64_t advanceMs = 100) {
  FakeClock::Advance(advanceMs);
  uint64_t now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
}

// Waits until a datagram has reached the DNS client's socket, then runs one worker round so its
// task takes the datagram in.
inline bool DnsTakeReply(int clientFd) {
  if (!loopback::WaitReadable(clientFd, 5000)) return false;
  DnsWorkerRound();
  return true;
}

#ifdef VEXA_DNS_STANDIN

class DnsStandIn {
 public:
  // Writes the script (the stand-in's own format) to a file in the working directory,
  // starts the resolver on a port the system chooses and waits until it listens.
  // address and port: where it listens (a loopback address; port 0 lets the system choose).
  bool Start(const std::string& script, const std::string& address = "127.0.0.1", uint16_t port = 0) {
    const std::string file = "dns-script-" + address + ".txt";
    if (!WriteTestFile(file, script)) return false;
    if (!process_.Start(VEXA_DNS_STANDIN, {VEXA_DNS_STANDIN, "--script", file, "--address", address, "--port",
                                           std::to_string(port)}))
      return false;
    const std::string kReady = "listening on " + address + ":";
    if (!process_.WaitFor(kReady, 5000) || !process_.WaitFor("\n", 5000)) return false;
    const std::string& out = process_.Output();
    port_ = (uint16_t)strtoul(out.c_str() + out.find(kReady) + kReady.size(), nullptr, 10);
    return port_ != 0;
  }
  uint16_t Port() const { return port_; }
  // The controller's option that makes this stand-in its resolver.
  std::string Option() const { return "dns=127.0.0.1:" + std::to_string(port_); }
  // Waits until the stand-in has logged `text` (it logs every query it receives).
  bool Logged(const std::string& text, int timeoutMs = 2000) { return process_.WaitFor(text, timeoutMs); }

 private:
  PtyProcess process_;
  uint16_t port_ = 0;
};

// A task worker on a driven clock, a DNS client that tests start against the stand-in, and
// both torn down after the test.
class DnsFixture : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
  }
  void TearDown() override {
    Vexa_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  void StartResolver(const std::string& script) {
    ASSERT_TRUE(dns_.Start(script));
    ASSERT_EQ(Vexa_DNSClient_Initialize(loopback::kLocalhost, dns_.Port()), 0);
  }
  static void NoSleep(uint32_t) {}

  DnsStandIn dns_;
};

#endif
