// Tests that run the controller as a process need what the controller itself needs to start:
// the hardware address of a default-route interface. On a machine without one they skip.
//
// Every controller a test starts talks to local peers only: the cloud stand-in on 127.0.0.1, and
// the DNS stand-in as its resolver (with an empty script it answers every name NXDOMAIN and logs
// each query), so that nothing it does can reach a host outside the machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Identity.h"
#include "tests/support/Pty.h"
#ifdef VEXA_DNS_STANDIN
#include "tests/support/DnsStandIn.h"
#endif

inline bool ControllerHasIdentity() {
  uint8_t mac[6];
  return get_mac_default_route(mac) == 0;
}

#define SKIP_WITHOUT_CONTROLLER_IDENTITY()                                   \
  do {                                                                       \
    if (!ControllerHasIdentity()) GTEST_SKIP() << "no default-route interface with a hardware address"; \
  } while (0)

// The port the cloud stand-in printed in its "listening" event; 0 when it did not.
inline int CloudStandInPort(const std::string& output) {
  const std::string key = "\"event\":\"listening\",\"port\":";
  size_t at = output.find(key);
  return at == std::string::npos ? 0 : atoi(output.c_str() + at + key.size());
}

#if defined(VEXA_CLOUD_STANDIN) && defined(VEXA_DNS_STANDIN)

// The cloud stand-in (on a port the system chooses) and the DNS stand-in, for a controller that
// needs nothing particular of either.
class LocalPeers {
 public:
  bool Start() {
    if (!dns.Start("")) return false;
    if (!cloud.Start(VEXA_CLOUD_STANDIN, {"vexa_cloud_standin", "--port", "0", "--no-utc"})) return false;
    if (!cloud.WaitFor("\"event\":\"listening\"", 10000)) return false;
    port_ = CloudStandInPort(cloud.Output());
    return port_ > 0;
  }
  // The controller's arguments: its name, the options that point it at the peers, then extra.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"VexaController", "cloud=127.0.0.1:" + std::to_string(port_), dns.Option()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  PtyProcess cloud;
  DnsStandIn dns;

 private:
  int port_ = 0;
};

#endif
