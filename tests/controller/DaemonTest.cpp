// Supervised mode end to end: the controller started with `daemon` and shortened intervals in
// the test's working directory, observed through "daemon.log" and steered with signals. Each
// wait is for a log line with a deadline; the intervals are short so the time-outs come soon.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/ControllerProcess.h"
#include "tests/support/TestFiles.h"

namespace {

class DaemonTest : public testing::Test {
 protected:
  void TearDown() override {
    // Whatever is still running of what this test started goes, by the pids it logged.
    for (int pid : Pids("VexaHealthDaemon(", "): Started")) kill(pid, SIGKILL);
    for (int pid : Pids("Started a new child process ", "")) kill(pid, SIGKILL);
  }

  // Runs the starter to its end; its exit status.
  int Start(const std::vector<std::string>& extra = {}) {
    mkdir("certs", 0700);  // not a first boot: no reboot 30 s after start
    if (!peersStarted_ && !(peersStarted_ = peers_.Start())) return -1;
    std::vector<std::string> args =
        peers_.Args({"daemon", "daemon_poll_ms=50", "daemon_timeout_ms=1500", "daemon_heartbeat_ms=50"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execv(VEXA_CONTROLLER_BINARY, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Log() { return ReadTestFile("daemon.log"); }

  // Waits until the log holds `text` `count` times.
  static bool WaitLog(const std::string& text, int count = 1, int timeoutMs = 20000) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::string log = Log();
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      usleep(10000);
    }
  }

  // The numbers that follow `before` (and precede `after`) in the log, in order.
  static std::vector<int> Pids(const std::string& before, const std::string& after) {
    std::vector<int> out;
    std::string log = Log();
    for (size_t at = log.find(before); at != std::string::npos; at = log.find(before, at + 1)) {
      size_t from = at + before.size();
      int pid = atoi(log.c_str() + from);
      size_t end = log.find_first_not_of("0123456789", from);
      if (pid > 0 && (after.empty() || log.compare(end, after.size(), after) == 0)) out.push_back(pid);
    }
    return out;
  }
  int Health() { return Pids("VexaHealthDaemon(", "): Started").back(); }
  int Worker() { return Pids("Started a new child process ", "").back(); }
  static bool Gone(int pid, int timeoutMs = 15000) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (kill(pid, 0) == 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      usleep(10000);
    }
    return true;
  }

  // Outlive every process of the test: TearDown has stopped them before the peers go.
  LocalPeers peers_;
  bool peersStarted_ = false;
};

TEST_F(DaemonTest, TheStarterExitsAndTheHealthProcessStartsAWorker) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  EXPECT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLog("VexaDaemon(")) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("Starting VexaCore v2.4.203 in daemon mode..."), std::string::npos);
  EXPECT_NE(log.find("VexaHealthDaemon starter process: A child pid is forked, shutting down"), std::string::npos);
  EXPECT_NE(log.find("Started. ppid " + std::to_string(Health())), std::string::npos) << log;
}

TEST_F(DaemonTest, AStoppedWorkerIsKilledAndReplaced) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLog("Started. ppid"));
  int worker = Worker();
  kill(worker, SIGSTOP);
  ASSERT_TRUE(WaitLog("Child signal timeout!")) << Log();
  ASSERT_TRUE(WaitLog("Started. ppid", 2)) << Log();
  EXPECT_NE(Log().find("killing pid " + std::to_string(worker)), std::string::npos);
  EXPECT_TRUE(Gone(worker));
}

TEST_F(DaemonTest, SignalsReplaceRestartAndStop) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLog("Started. ppid"));
  int health = Health();
  int first = Worker();

  kill(health, SIGRTMIN + 2);  // replace the worker at once
  ASSERT_TRUE(WaitLog("Started. ppid", 2)) << Log();
  EXPECT_NE(Log().find("Stop thread requested"), std::string::npos);
  EXPECT_TRUE(Gone(first));

  kill(health, SIGRTMIN);  // restart the program with the same arguments
  ASSERT_TRUE(WaitLog("Restarting health process")) << Log();
  ASSERT_TRUE(WaitLog("Starting VexaCore v2.4.203 in daemon mode...", 2)) << Log();
  ASSERT_TRUE(WaitLog("Started. ppid", 3)) << Log();
  EXPECT_NE(Log().find("Stop signal received"), std::string::npos);
  EXPECT_NE(Log().find("Exiting"), std::string::npos);
  int restarted = Health();
  EXPECT_NE(restarted, health);
  std::ifstream proc("/proc/" + std::to_string(restarted) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(proc)), std::istreambuf_iterator<char>());
  static const char kArgs[] = "daemon\0daemon_poll_ms=50\0";
  EXPECT_NE(cmdline.find(std::string(kArgs, sizeof(kArgs) - 1)), std::string::npos) << "the same arguments";

  kill(restarted, SIGRTMIN + 1);  // stop
  ASSERT_TRUE(WaitLog("Kill/shutdown detected! Exiting application")) << Log();
  EXPECT_TRUE(Gone(restarted));
  EXPECT_TRUE(Gone(Worker()));
}

TEST_F(DaemonTest, AWorkerThatIgnoresTheStopIsKilledAfterFivePolls) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(Start({"daemon_timeout_ms=60000"}), 0);
  ASSERT_TRUE(WaitLog("Started. ppid"));
  int worker = Worker();
  kill(worker, SIGSTOP);  // a stopped process cannot act on the stop request
  kill(Health(), SIGRTMIN + 1);
  ASSERT_TRUE(WaitLog("did not exit gracefully, sending SIGKILL")) << Log();
  EXPECT_TRUE(Gone(worker));
}

TEST_F(DaemonTest, AWorkerThatEndedIsReplacedAtOnceNotAfterTheTimeOut) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(Start({"daemon_timeout_ms=60000"}), 0);
  ASSERT_TRUE(WaitLog("Started. ppid"));
  int worker = Worker();
  kill(worker, SIGKILL);
  ASSERT_TRUE(WaitLog("child " + std::to_string(worker) + " ended", 1, 5000)) << Log();
  ASSERT_TRUE(WaitLog("Started. ppid", 2, 5000)) << Log();
  EXPECT_EQ(Log().find("Child signal timeout!"), std::string::npos);
}

TEST_F(DaemonTest, KillingTheHealthProcessStopsTheWorker) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(WaitLog("Started. ppid"));
  int worker = Worker();
  kill(Health(), SIGKILL);
  ASSERT_TRUE(WaitLog("Stop signal received")) << Log();
  ASSERT_TRUE(WaitLog("Exiting")) << Log();
  EXPECT_TRUE(Gone(worker));
}

}  // namespace
