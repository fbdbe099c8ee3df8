/*
 * Checks how the default route's interface is picked from a routing table and how a hardware
 * address is read. The route cases feed written files in the format of the Linux route table,
 * while the address cases ask the running system.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Identity.h"
#include "tests/support/TestFiles.h"

namespace {

const std::string kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Writes the table with its heading line and returns the name under which the function under test
// opens it.
std::string WriteRoutes(const std::string& body) {
  WriteTestFile("route", kHeader + body);
  return "route";
}

TEST(IdentityTest, DefaultRouteTable) {
  struct Case {
    const char* name;
    std::string body;
    int result;
    // Null where no interface is expected; the name buffer is then not compared.
    const char* iface;
  } cases[] = {
      {"first default route wins",
       "eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "wlan0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       0, "eth0"},
      {"no default route", "eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, nullptr},
      {"empty table", "", -1, nullptr},
      {"an over-long name is skipped, not cut",
       "averyveryverylonginterfacename\t00000000\t01\t0003\n"
       "eth2\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       0, "eth2"},
      {"a line with one field is skipped", "eth3\n", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char name[IDENTITY_IFNAME_SIZE] = "unchanged";
    EXPECT_EQ(get_default_route_interface_from(WriteRoutes(c.body).c_str(), name), c.result);
    if (c.iface) {
      EXPECT_STREQ(name, c.iface);
    }
  }
  // A file that cannot be opened gives the same -1 as a table without a default route.
  char name[IDENTITY_IFNAME_SIZE];
  EXPECT_EQ(get_default_route_interface_from("missing-file", name), -1);
}

TEST(IdentityTest, AnInterfaceWithoutHardwareAddressHasNoIdentity) {
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  // The loopback interface reports an all-zero address.
  EXPECT_EQ(get_mac_address("lo", mac), -1);
  EXPECT_EQ(get_mac_address("no-such-if0", mac), -1);
  EXPECT_EQ(get_mac_address("an-interface-name-too-long", mac), -1);
  // The array still holds its first value after three failed calls, so a failure does not write
  // zeros or part of an address to the caller.
  EXPECT_EQ(mac[0], 1);
}

}  // namespace
