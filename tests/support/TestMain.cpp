// Test main: every test runs in a fresh temporary working directory that is removed after it,
// so paths relative to the working directory just work and tests cannot see each other's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Libs/SystemTime.h"
#include "core/Vexa_DNSClient.h"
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
  void OnTestEnd(const testing::TestInfo&) override {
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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // No test asks the machine's resolvers: without a dns option a client reads the system's from
  // a "resolv.conf" in the test's own folder, which a test writes when it needs one.
  Vexa_DNSClient_SetSystemResolvers("resolv.conf", 53);
  testing::UnitTest::GetInstance()->listeners().Append(new TempDirListener);
  return RUN_ALL_TESTS();
}
