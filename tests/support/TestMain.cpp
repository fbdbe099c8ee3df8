// Test main: every test runs in a fresh temporary working directory that is removed after it,
// so paths relative to the working directory just work and tests cannot see each other's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "Libs/SystemTime.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

class TempDirListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    char tmpl[] = "/tmp/vexa-test-XXXXXX";
    char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    previous_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Runs ahead of the printer's line for the test's end (end events go in reverse order).
  void OnTestEnd(const testing::TestInfo&) override {
    (void)CapturedStdout();  // a capture left running by an early return
    fflush(stdout);
    FakeClock::Uninstall();
    if (chdir(previous_.c_str()) != 0) perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::string previous_;
};

// Ends a test's capture of standard output before a failure is printed. It runs ahead of gtest's
// printer, which prints a failure as it is reported.
class CaptureListener : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed()) InterruptCapture();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Tests that hold a server's table full, and more clients beyond its backlog, need more
  // descriptors than a login's usual 1024: as many as this machine lets the user have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // No test asks the machine's resolvers: without a dns option a client reads the system's from
  // a "resolv.conf" in the test's own folder, which a test writes when it needs one.
  Vexa_DNSClient_SetSystemResolvers("resolv.conf", 53);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new CaptureListener);
  if (printer) listeners.Append(printer);
  listeners.Append(new TempDirListener);
  return RUN_ALL_TESTS();
}
