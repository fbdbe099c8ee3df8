/*
 * Starts the core on a fake clock with a local resolver and checks two things it hands to the
 * libraries: which private key file is protected, and whether local time can be formatted yet. The
 * sleep hook and the identity text outlive the core, so the test clears both at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/ComID.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestOptions.h"

namespace {

void NoSleep(uint32_t) {}

// What the core registers with the libraries at start-up: its identity for the file-removal
// protection and its "time zone applied" flag for the date functions.
TEST(VexaCoreFilesTest, StartUpRegistersTheIdentityAndTheTimeZoneFlag) {
  FakeClock::Install(1000000, 1767225600000ull);
  StateMachineWorker_SetSleep(NoSleep);
  DnsStandIn dns;
  ASSERT_TRUE(dns.Start(""));
  TestOptions options({dns.Option()});
  CaptureStdout();
  VexaCore_Init(nullptr);

  const uint8_t substitute[6] = {0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c};
  ComID self;
  ComID_FromMAC(&self, substitute);
  std::string own = std::string("certs/") + ComID_ToString(&self) + ".private";
  EXPECT_TRUE(File_IsProtected(own.c_str()));
  EXPECT_FALSE(File_IsProtected("certs/someone-else.private"));

  DateTimeMS dt;
  memset(&dt, 0, sizeof(dt));
  EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 1000), -1) << "before the first round applies the time zone";
  VexaCore_Work();
  EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 1767225600000ull), 0);
  // The clock stands at midnight UTC on 1 January 2026, and the default zone is one hour ahead in
  // winter, hence 01:00.
  EXPECT_STREQ(dt.localText, "2026-01-01 01:00:00.000");

  VexaCore_Dispose();
  fflush(stdout);
  CapturedStdout();
  StateMachineWorker_SetSleep(nullptr);
  File_SetDeviceIdText(nullptr);
}

}  // namespace
