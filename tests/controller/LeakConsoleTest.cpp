#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "controller/Console.h"
#include "core/LeakMonitor.h"
#include "tests/support/Capture.h"

namespace {

TEST(LeakConsoleTest, KeysLAndTPrintTheReports) {
  CaptureStdout();
  LeakMonitor_Dispose();
  fflush(stdout);
  CapturedStdout();
  CaptureStdout();
  EXPECT_EQ(Console_HandleKey('l'), 0);
  EXPECT_EQ(Console_HandleKey('t'), 0);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("[LeakMonitor] Not active\n"), std::string::npos);
  EXPECT_EQ(out.find("[LeakMonitor] Not active\n\r\n"), std::string::npos) << "one line end";
  EXPECT_NE(out.find("[LeakTracker] ── Statistics ──\n"), std::string::npos);
}

}  // namespace
