// Supervised mode end to end: the controller started with `daemon` and shortened intervals in
// the test's working directory, observed through "daemon.log" and steered with signals. Each
// wait is for a log line with a deadline; the intervals are short so the time-outs come soon.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "controller/SelfUpdate.h"
#include "tests/support/ControllerProcess.h"
#include "tests/support/TestCA.h"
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
  int Start(const std::vector<std::string>& extra = {}, const char* binary = VEXA_CONTROLLER_BINARY,
            const char* output = "/dev/null") {
    pid_t pid = Spawn("daemon", extra, binary, output);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts the controller with the daemon option given and the short intervals; its pid.
  pid_t Spawn(const std::string& daemon, const std::vector<std::string>& extra = {},
              const char* binary = VEXA_CONTROLLER_BINARY, const char* output = "/dev/null") {
    mkdir("certs", 0700);  // not a first boot: no reboot 30 s after start
    if (!peersStarted_ && !(peersStarted_ = peers_.Start())) return -1;
    // The first of two options with one name counts: the test's own come before the defaults.
    std::vector<std::string> options = extra;
    for (const std::string& option : {daemon, std::string("daemon_poll_ms=50"), std::string("daemon_timeout_ms=1500"),
                                      std::string("daemon_heartbeat_ms=50")})
      options.push_back(option);
    std::vector<std::string> args = peers_.Args(options);
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen(output, "w", stdout);
      execv(binary, argv.data());
      _exit(127);
    }
    return pid;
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
  // A supervised controller whose worker is stopped (SIGSTOP), so that it cannot act on a stop
  // request; the worker's pid, or -1.
  int StartWithAStoppedWorker(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = extra;
    options.push_back("daemon_timeout_ms=60000");
    if (Start(options) != 0 || !WaitLog("Started. ppid")) return -1;
    int worker = Worker();
    kill(worker, SIGSTOP);
    return worker;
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

// In the foreground the started process is the health process and stays it across a restart,
// so that a supervisor which started it (systemd, Type=simple) follows the right process.
TEST_F(DaemonTest, InTheForegroundTheStartedProcessStaysTheHealthProcessAcrossARestart) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  pid_t pid = Spawn("daemon=foreground");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitLog("VexaHealthDaemon(" + std::to_string(pid) + "): Started in the foreground")) << Log();
  ASSERT_TRUE(WaitLog("Started. ppid " + std::to_string(pid))) << Log();
  kill(pid, SIGRTMIN);  // restart: the program is executed anew in the same process
  ASSERT_TRUE(WaitLog("Restarting health process")) << Log();
  ASSERT_TRUE(WaitLog("VexaHealthDaemon(" + std::to_string(pid) + "): Started in the foreground", 2)) << Log();
  ASSERT_TRUE(WaitLog("Started. ppid " + std::to_string(pid), 2)) << Log();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
  EXPECT_EQ(Log().find("starter process"), std::string::npos) << Log();
  kill(pid, SIGRTMIN + 1);  // stop
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(Gone(Worker()));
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
  // Only the signals replace the worker here: a loaded machine must not make it look silent.
  ASSERT_EQ(Start({"daemon_timeout_ms=60000"}), 0);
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
  int worker = StartWithAStoppedWorker();
  ASSERT_GT(worker, 0);
  kill(Health(), SIGRTMIN + 1);
  ASSERT_TRUE(WaitLog("did not exit gracefully, sending SIGKILL")) << Log();
  EXPECT_TRUE(Gone(worker));
}

// Under a service manager the health process's standard output is the journal: the worker's log
// reaches it there, in whole lines, from the start-up to the orderly stop.
TEST_F(DaemonTest, TheWorkersLogReachesTheHealthProcesssStandardOutputLineByLine) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  // Polls of a second leave the worker time to log its orderly stop on a loaded machine.
  ASSERT_EQ(Start({"daemon_poll_ms=1000"}, VEXA_CONTROLLER_BINARY, "health-output.txt"), 0);
  ASSERT_TRUE(WaitLog("Started. ppid")) << Log();
  auto output = [] { return ReadTestFile("health-output.txt"); };
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output().find("Setting timezone to") == std::string::npos && std::chrono::steady_clock::now() < limit)
    usleep(10000);
  kill(Health(), SIGRTMIN + 1);
  ASSERT_TRUE(WaitLog("Kill/shutdown detected! Exiting application")) << Log();
  ASSERT_TRUE(Gone(Health()));
  std::string text = output();
  for (const char* line : {"Initializing VexaCore v2.4.203 (132299)\n", "Setting timezone to", "VexaController_Dispose\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // What the worker wrote (the health process's own last words follow it).
  std::string worker = text.substr(0, text.find("Daemon_Init: stopped on request"));
  size_t cr = worker.find('\r');
  EXPECT_EQ(cr, std::string::npos) << "lines end as lines: " << worker.substr(cr < 200 ? 0 : cr - 200, 300);
}

// What process managers and terminals send to stop a program stops the supervised controller as
// SIGRTMIN+1 does: the worker's orderly stop, then the health process ends.
TEST_F(DaemonTest, TermIntAndHupStopTheWorkerInOrderAndEndTheHealthProcess) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  int round = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ++round;
    // Five polls of a second each leave a loaded machine's worker time for its orderly stop.
    ASSERT_EQ(Start({"daemon_poll_ms=1000"}), 0);
    ASSERT_TRUE(WaitLog("Started. ppid", round)) << Log();
    int health = Health();
    int worker = Worker();
    kill(health, signal);
    ASSERT_TRUE(WaitLog("Kill/shutdown detected! Exiting application", round)) << Log();
    EXPECT_TRUE(WaitLog("VexaDaemon(" + std::to_string(worker) + "): Stop signal received")) << Log();
    EXPECT_TRUE(WaitLog("VexaDaemon(" + std::to_string(worker) + "): Exiting")) << Log();
    EXPECT_TRUE(Gone(health));
    EXPECT_TRUE(Gone(worker));
  }
  EXPECT_EQ(Log().find("did not exit gracefully"), std::string::npos) << Log();
}

// A second stop request while the worker is being stopped does not wait out the grace polls.
TEST_F(DaemonTest, ASecondStopSignalEndsTheWaitForTheWorkerAtOnce) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  // Five polls of a second each: the second signal comes well within them.
  int worker = StartWithAStoppedWorker({"daemon_poll_ms=1000"});
  ASSERT_GT(worker, 0);
  kill(Health(), SIGTERM);
  ASSERT_TRUE(WaitLog("shutting down pid")) << Log();
  kill(Health(), SIGTERM);
  ASSERT_TRUE(WaitLog("a second stop request, not waiting any longer")) << Log();
  ASSERT_TRUE(WaitLog("Kill/shutdown detected! Exiting application")) << Log();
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

#ifdef VEXA_WEBSERVICE_STANDIN
// A published build that is a shell script: the health process starts it on trial, sees it fail,
// puts the former executable back and restarts into it, and the former build does not download
// the script again while the target stays.
class DaemonRollbackTest : public DaemonTest {
 protected:
  // foreground: daemon=foreground, where the started process is the health process throughout.
  void RollsBack(const std::string& script, const std::string& why, bool foreground = false) {
    ASSERT_TRUE(TestCA::Make());
    const std::string channel = "builds/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable";
    ASSERT_EQ(system(("mkdir -p " + channel + " bin && cp " VEXA_CONTROLLER_BINARY " bin/VexaController").c_str()), 0);
    ASSERT_TRUE(WriteTestFile(channel + "/132400.bin", script));
    const std::string original = ReadTestFile("bin/VexaController");
    ASSERT_TRUE(WriteTestFile("config.json", "{\"version\":1,\"firmware\":{\"version\":132400,\"channel\":\"stable\"}}"));
    PtyProcess web;
    ASSERT_TRUE(web.Start(VEXA_WEBSERVICE_STANDIN, {VEXA_WEBSERVICE_STANDIN, "--cert", TestCA::Path("localhost.pem"),
                                                    "--key", TestCA::Path("localhost.key"), "--builds", "builds"}));
    const std::string ready = "listening on port ";
    ASSERT_TRUE(web.WaitFor(ready, 5000) && web.WaitFor("\n", 5000));
    const int port = atoi(web.Output().c_str() + web.Output().find(ready) + ready.size());
    const std::string list = "request: /devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable/?json=true";
    const std::string image = "request: /devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable/132400.bin";

    const std::vector<std::string> options = {"ota_endpoint=https://localhost:" + std::to_string(port),
                                              "ca_bundle=" + TestCA::Path("ca.pem")};
    pid_t started = 0;
    if (foreground) {
      started = Spawn("daemon=foreground", options, "bin/VexaController");
      ASSERT_GT(started, 0);
    } else {
      ASSERT_EQ(Start(options, "bin/VexaController"), 0);
    }
    ASSERT_TRUE(WaitLog("on trial (the new build)", 1, 60000)) << Log();
    ASSERT_TRUE(WaitLog("failed its trial (" + why + ")")) << Log();
    if (foreground)  // the former build back in the same process
      ASSERT_TRUE(WaitLog("VexaHealthDaemon(" + std::to_string(started) + "): Started in the foreground", 2)) << Log();
    else
      ASSERT_TRUE(WaitLog("VexaHealthDaemon starter process: A child pid is forked", 2)) << Log();
    EXPECT_EQ(ReadTestFile("bin/VexaController"), original);
    SelfUpdate_Record record;
    ASSERT_EQ(SelfUpdate_ReadRecord(&record), 0);
    EXPECT_EQ(record.phase, SelfUpdate_Phase_None);
    EXPECT_EQ(record.refusedBuild, 132400u);
    EXPECT_EQ(record.refusedTarget, 132400u);
    // The restored build asks for the list again and leaves the refused build alone.
    auto count = [&](const std::string& text) {
      int n = 0;
      const std::string& out = web.Output();
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(list) < 2 && std::chrono::steady_clock::now() < limit) web.WaitFor("\x01", 50);
    ASSERT_EQ(count(list), 2) << web.Output();
    kill(Health(), SIGRTMIN + 1);
    if (foreground) {
      EXPECT_EQ(Health(), started);
      int status = 0;
      ASSERT_EQ(waitpid(started, &status, 0), started);
    } else {
      ASSERT_TRUE(Gone(Health()));
    }
    web.WaitFor("\x01", 100);
    EXPECT_EQ(count(image), 1) << web.Output();
    EXPECT_EQ(ReadTestFile("bin/VexaController"), original);
  }
};

TEST_F(DaemonRollbackTest, ANewBuildThatExitsAtOnceIsRolledBackAndNotTriedAgain) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  RollsBack("#!/bin/sh\nexit 0\n", "the worker ended");
}

// The rollback in the foreground happens in the process that was started, as a unit of
// Type=simple needs.
TEST_F(DaemonRollbackTest, InTheForegroundARollbackKeepsTheStartedProcessAsTheHealthProcess) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  RollsBack("#!/bin/sh\nexit 0\n", "the worker ended", true);
}

TEST_F(DaemonRollbackTest, ANewBuildThatNeverReportsIsRolledBackAfterTheHeartbeatTimeOut) {
  SKIP_WITHOUT_CONTROLLER_IDENTITY();
  RollsBack("#!/bin/sh\nexec sleep 60\n", "its heartbeat stopped");
}
#endif
