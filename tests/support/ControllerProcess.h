// Tests that run the controller as a process need what the controller itself needs to start:
// the hardware address of a default-route interface. On a machine without one they skip.
//
// Every controller a test starts talks to local peers only: the cloud stand-in on 127.0.0.1, and
// the DNS stand-in as its resolver (with an empty script it answers every name NXDOMAIN and logs
// each query), so that nothing it does can reach a host outside the machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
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

// Starts the controller (args as for PtyProcess::Start, argv[0] included) as on a machine that
// booted a moment ago: in a time namespace of its own whose monotonic clock reads five seconds.
// CI machines often run a fresh clone just after boot, and whatever waits for the monotonic clock
// to pass some mark since boot shows there. Without the means (root, a time namespace, and the
// right to give it an offset, CAP_SYS_TIME, which containers often drop) the controller starts as
// it is. The probe gives an offset too: a time namespace alone is allowed where the offset is not.
inline bool StartFreshlyBooted(PtyProcess& process, const std::vector<std::string>& args) {
  static const bool timeNamespaces =
      geteuid() == 0 && system("unshare --time --monotonic=1 --fork true >/dev/null 2>&1") == 0;
  std::vector<std::string> all;
  if (timeNamespaces) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long offset = 5 - (long)now.tv_sec;
    all = {"env", "unshare", "--time", "--monotonic=" + std::to_string(offset), "--fork", "--kill-child"};
  } else {
    all = {"env"};
  }
  all.push_back(VEXA_CONTROLLER_BINARY);
  if (!args.empty()) all.insert(all.end(), args.begin() + 1, args.end());
  return process.Start("/usr/bin/env", all);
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
