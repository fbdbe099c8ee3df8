// The Modbus daemon supervisor against real daemon processes: the stand-in in its fault modes
// for supervision, and the stand-in against its own libmodbus peer modes, over TCP on 127.0.0.1
// and over RTU on two pty pairs joined by a relay. The supervisor is stepped directly, as its
// task would be; processes and sockets are real, so each wait is for an event, with a deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <jansson.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/StateMachineWorker.h"
#include "devices/ModbusDaemon.h"
#include "devices/ModbusProtocol.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/devices/ModbusTestFrames.h"
#include "tests/support/Pty.h"
#include "tests/support/TestFiles.h"

namespace {

// libmodbus's MODBUS_ENOBASE: its own error codes lie above it.
constexpr int32_t kModbusErrorBase = 112345678;

// True once the process is gone and reaped: a zombie would still be found.
bool Reaped(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

class ModbusSupervision : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    report_ = std::string(cwd) + "/started.jsonl";
    setenv("VEXA_MODBUS_STANDIN_REPORT", report_.c_str(), 1);
    unsetenv("VEXA_MODBUS_STANDIN_FAULT");
    CaptureStdout();
  }
  void TearDown() override {
    ModbusDaemon_Dispose(&d_);
    StateMachineWorker_Dispose();
    unsetenv("VEXA_MODBUS_STANDIN_REPORT");
    unsetenv("VEXA_MODBUS_STANDIN_FAULT");
    // The failure messages went into the capture with everything else.
    if (HasFailure()) fprintf(stderr, "%s", Log().c_str());
    EXPECT_EQ(ModbusLinesEndingTwice(Log()), "");
  }
  // What the supervisor logged so far (the daemons' own lines are among it).
  const std::string& Log() {
    if (capturing_) {
      log_ += CapturedStdout();
      capturing_ = false;
    }
    return log_;
  }
  size_t Count(const std::string& text) {
    const std::string& log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
  void Fault(const char* fault) { setenv("VEXA_MODBUS_STANDIN_FAULT", fault, 1); }
  int InitMasterTCP(int port) {
    return ModbusDaemon_InitializeTCP(&d_, "127.0.0.1", port, VEXA_MODBUS_STANDIN, OnMessage, OnReady, this);
  }
  // Steps the supervisor until cond holds; peer output is read meanwhile.
  bool Pump(const std::function<bool()>& cond, PtyProcess* peer = nullptr, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ModbusDaemon_Work(&d_, FakeClock::Monotonic());
      if (peer) peer->Read(1);
      else usleep(1000);
    }
    return true;
  }
  bool Received(const Frame& f) {
    for (const Frame& g : got_)
      if (g == f) return true;
    return false;
  }
  const Frame* FirstOfType(uint8_t type) {
    for (const Frame& g : got_)
      if (g.type == type) return &g;
    return nullptr;
  }
  uint64_t SuspendedFor() { return d_.task->suspendedUntil - FakeClock::Monotonic(); }
  static void OnMessage(const uint8_t* header, const uint8_t* payload, void* user) {
    auto* self = (ModbusSupervision*)user;
    self->got_.push_back({header[0], std::vector<uint8_t>(payload, payload + ModbusProtocol_GetU16(header + 1))});
  }
  static void OnReady(int ready, void* user) { ((ModbusSupervision*)user)->ready_.push_back(ready); }

  ModbusDaemon d_ = {};
  std::vector<Frame> got_;
  std::vector<int> ready_;
  std::string report_;
  std::string log_;
  bool capturing_ = true;
};

TEST_F(ModbusSupervision, ADaemonThatExitsAtStartIsRestartedAfter2000Then4000UpTo60000Ms) {
  Fault("exit");
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  const uint64_t backoffs[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (size_t k = 0; k < sizeof(backoffs) / sizeof(backoffs[0]); k++) {
    ASSERT_TRUE(Pump([&] { return d_.state == MODBUS_DAEMON_STATE_STARTED; })) << k;
    pid_t pid = d_.pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(SuspendedFor(), MODBUS_DAEMON_RETRY_MS);
    ASSERT_TRUE(Pump([&] { return d_.state == MODBUS_DAEMON_STATE_DEAD; })) << k;
    EXPECT_EQ(SuspendedFor(), backoffs[k]) << k;
    EXPECT_EQ(d_.attempts, (int)k + 1);
    EXPECT_TRUE(Reaped(pid)) << k;
  }
  EXPECT_TRUE(ready_.empty());
  // The first failure is logged whole, the restarts after it not at all.
  EXPECT_EQ(Count("Died during startup\r\n") + Count("Died while connecting\r\n"), 1u) << Log();
  EXPECT_EQ(Count("exited (code=3)\r\n"), 1u) << Log();
  EXPECT_EQ(Count("Started pid="), 1u) << Log();
  EXPECT_EQ(Count("Dead. Restarting in 2000ms (attempt 1)\r\n"), 1u) << Log();
  EXPECT_EQ(Count("Restarting quietly until the daemon is ready\r\n"), 1u) << Log();
  EXPECT_EQ(Count("Dead."), 1u) << Log();
}

// A connect to a socket whose listen queue is full would block; it must fail at once instead.
bool ConnectWouldBlock(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  bool blocked = connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0 && errno == EAGAIN;
  close(fd);
  return blocked;
}

TEST_F(ModbusSupervision, ADaemonThatNeverAcceptsKeepsTheSupervisorConnectingEvery500Ms) {
  Fault("no-accept");
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  ASSERT_TRUE(Pump([&] { return d_.state == MODBUS_DAEMON_STATE_CONNECTING && ConnectWouldBlock(d_.socketPath); }));
  for (int i = 0; i < 20; i++) {
    ModbusDaemon_Work(&d_, FakeClock::Monotonic());
    EXPECT_EQ(d_.state, MODBUS_DAEMON_STATE_CONNECTING);
    EXPECT_EQ(SuspendedFor(), MODBUS_DAEMON_RETRY_MS);
  }
  EXPECT_EQ(d_.sock, -1);
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(Count("Ready\r\n"), 0u);
}

// A ready daemon has nothing timed: frames and its end (the socket closes, its pidfd becomes
// readable) arrive through watched descriptors, so the supervisor declares no time at all.
TEST_F(ModbusSupervision, AnIdleReadySupervisorWaitsOnlyForItsSocket) {
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&d_); }));
  d_.task->declared = 0;
  ModbusDaemon_Work(&d_, FakeClock::Monotonic());
  EXPECT_EQ(d_.task->declared, 1);
  EXPECT_EQ(d_.task->runBy, STATEMACHINE_RUN_NEVER);
  EXPECT_EQ(StateMachineWorker_Watched(d_.sock), STATEMACHINE_WATCH_READ);
  ASSERT_GE(d_.pidfd, 0);
  EXPECT_EQ(StateMachineWorker_Watched(d_.pidfd), STATEMACHINE_WATCH_READ);
  int sock = d_.sock, pidfd = d_.pidfd;
  ModbusDaemon_Dispose(&d_);
  EXPECT_EQ(StateMachineWorker_Watched(sock), 0u) << "a closed socket leaves the wait";
  EXPECT_EQ(StateMachineWorker_Watched(pidfd), 0u) << "so does the reaped process's descriptor";
}

// Run by the worker with its real wait, a turn reads and reaps only what the wait reported: a
// daemon killed from outside still ends the wait at once and is reaped, its descriptors closed.
TEST_F(ModbusSupervision, AReadyDaemonKilledFromOutsideEndsTheWaitAndIsReaped) {
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&d_); }));
  StateMachineWorker_ResumeTask(d_.task);  // stepped by hand so far: its last back-off is over
  for (int i = 0; i < 2; i++) StateMachineWorker_Work(nullptr);  // an idle wait, nothing ready
  ASSERT_TRUE(ModbusDaemon_IsReady(&d_));
  pid_t pid = d_.pid;
  int pidfd = d_.pidfd;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d_.state != MODBUS_DAEMON_STATE_DEAD && std::chrono::steady_clock::now() < end)
    StateMachineWorker_Work(nullptr);
  ASSERT_EQ(d_.state, MODBUS_DAEMON_STATE_DEAD);
  EXPECT_TRUE(Reaped(pid));
  EXPECT_EQ(d_.pidfd, -1);
  EXPECT_EQ(StateMachineWorker_Watched(pidfd), 0u);
  EXPECT_EQ(ready_, (std::vector<int>{1, 0}));
}

// The socket lies below the controller's own working directory, so two controllers (or two
// tests) with the same endpoint never meet on one path; one that a killed controller left there
// is replaced by the next start, and the stop removes it.
TEST_F(ModbusSupervision, TheSocketLivesBelowTheWorkingDirectoryAndNoneOutlivesTheStop) {
  int port = FreePort();
  char path[MODBUS_SOCKET_PATH_SIZE];
  ASSERT_EQ(ModbusProtocol_SocketPath_TCP("127.0.0.1", port, path, sizeof(path)), 0);
  ASSERT_EQ(mkdir(MODBUS_SOCKET_FOLDER, 0755), 0);
  ASSERT_TRUE(WriteTestFile(path, "left by a killed run"));
  ASSERT_EQ(InitMasterTCP(port), 0);
  EXPECT_STREQ(d_.socketPath, path);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&d_); }));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  char* real = realpath(d_.socketPath, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(std::string(real).rfind(std::string(cwd) + "/" MODBUS_SOCKET_FOLDER "/", 0), 0u) << real;
  free(real);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the stale file was replaced";
  ModbusDaemon_Dispose(&d_);
  EXPECT_NE(access(path, F_OK), 0);
}

TEST_F(ModbusSupervision, EachLossOfAReadyDaemonIsReportedOnceAndTheRunningProcessIsReaped) {
  Fault("close");
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(Pump([&] { return ready_.size() == (size_t)(2 * round + 1); }));
    pid_t pid = d_.pid;
    ASSERT_TRUE(Pump([&] { return d_.state == MODBUS_DAEMON_STATE_DEAD; }));
    // The daemon was still running when the supervisor gave up on it.
    EXPECT_TRUE(Reaped(pid));
    EXPECT_EQ(SuspendedFor(), MODBUS_DAEMON_BACKOFF_FIRST);
  }
  EXPECT_EQ(ready_, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(Count("Daemon closed socket\r\n"), 2u) << Log();
  EXPECT_EQ(Count("Dead. Restarting in 2000ms (attempt 1)\r\n"), 2u);
  EXPECT_EQ(Count("(attempt 2)"), 0u);
}

TEST_F(ModbusSupervision, AnOversizedFrameMakesTheDaemonGoDeadWithoutDeliveringAnything) {
  Fault("oversized");
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  ASSERT_TRUE(Pump([&] { return ready_.size() == 2; }));
  EXPECT_EQ(ready_, (std::vector<int>{1, 0}));
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(Count("Receive buffer full — discarding\r\n"), 1u) << Log();
}

// Whether a child of this process may become the user "nobody": root may, but not root inside a
// user namespace that maps no other user.
bool MayBecomeAnotherUser() {
  if (geteuid() != 0) return false;
  pid_t child = fork();
  if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ModbusSupervision, ASocketServedByAnotherUserIsRefused) {
  if (!MayBecomeAnotherUser()) GTEST_SKIP() << "needs root that may become another user to serve the socket as one";
  // The socket folder lies below the working directory: the other user is let in to make its own.
  ASSERT_EQ(chmod(".", 0711), 0);
  ASSERT_EQ(mkdir(MODBUS_SOCKET_FOLDER, 0777), 0);
  ASSERT_EQ(chmod(MODBUS_SOCKET_FOLDER, 0777), 0);
  Fault("foreign-user");
  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  ASSERT_TRUE(Pump([&] { return d_.state == MODBUS_DAEMON_STATE_DEAD; }));
  EXPECT_EQ(Count("Socket peer is not the controller's user, refused\r\n"), 1u) << Log();
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(d_.sock, -1);
}

// The worker ignores SIGTERM, and that survives exec; so would a blocked SIGTERM and every
// descriptor without close-on-exec.
TEST_F(ModbusSupervision, TheDaemonStartsCleanIsRestartedAfterAKillAndLeavesNothingAfterDispose) {
  struct sigaction ignore = {}, oldTerm = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &oldMask);
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);

  ASSERT_EQ(InitMasterTCP(FreePort()), 0);
  bool ready = Pump([&] { return ready_.size() == 1; });
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(ready);

  std::string text = ReadTestFile(report_);
  json_error_t error;
  json_t* report = json_loadb(text.data(), text.size(), JSON_DISABLE_EOF_CHECK, &error);
  ASSERT_NE(report, nullptr) << text;
  EXPECT_EQ(json_integer_value(json_object_get(report, "pid")), d_.pid);
  json_t* fds = json_object_get(report, "fds");
  ASSERT_TRUE(json_is_array(fds));
  for (size_t i = 0; i < json_array_size(fds); i++) EXPECT_LT(json_integer_value(json_array_get(fds, i)), 3) << text;
  EXPECT_STREQ(json_string_value(json_object_get(report, "sigterm")), "default");
  EXPECT_TRUE(json_is_false(json_object_get(report, "sigterm_blocked")));
  EXPECT_EQ(json_integer_value(json_object_get(report, "pdeathsig")), SIGTERM);
  json_decref(report);

  pid_t first = d_.pid;
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(Pump([&] { return ready_.size() == 3; }));
  EXPECT_EQ(ready_, (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(Reaped(first));
  EXPECT_EQ(d_.backoff, MODBUS_DAEMON_BACKOFF_FIRST);
  EXPECT_EQ(d_.attempts, 0);
  EXPECT_EQ(Count("Process died unexpectedly\r\n") + Count("Daemon closed socket\r\n"), 1u) << Log();

  pid_t second = d_.pid;
  std::string path = d_.socketPath;
  ModbusDaemon_Dispose(&d_);
  EXPECT_TRUE(Reaped(second));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(ready_.size(), 3u);
}

// ---- Against the libmodbus far end -----------------------------------------------------------

// slave id, function code, address, count, values...
std::vector<uint8_t> Registers(uint8_t slave, uint8_t fc, uint16_t address, std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> p = {slave, fc};
  std::vector<uint8_t> rest = Le({address, (uint16_t)values.size()});
  p.insert(p.end(), rest.begin(), rest.end());
  std::vector<uint8_t> v = Le(values);
  p.insert(p.end(), v.begin(), v.end());
  return p;
}

std::vector<uint8_t> Subscribe(uint8_t slave, uint8_t fc, uint16_t address, uint32_t intervalMs) {
  std::vector<uint8_t> p = {slave, fc};
  std::vector<uint8_t> rest = Le({address, 1, (uint16_t)(intervalMs & 0xffff), (uint16_t)(intervalMs >> 16)});
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

class ModbusEndToEnd : public ModbusSupervision {
 protected:
  void StartPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"vexa_modbus_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(peer_.Start(VEXA_MODBUS_STANDIN, argv));
  }
  // Sends a command to the peer and waits for text in what it prints afterwards.
  bool Ask(const std::string& command, const std::string& text) {
    size_t from = peer_.Output().size();
    peer_.Send(command + "\n");
    return Pump([&] { return peer_.Output().find(text, from) != std::string::npos; }, &peer_);
  }
  int PeerPort() {
    size_t at = peer_.Output().find("\"port\":");
    return at == std::string::npos ? 0 : atoi(peer_.Output().c_str() + at + 7);
  }
  bool StartRelay() { return a_.Open() && b_.Open() && relay_.Start(a_.master, b_.master); }

  // The master daemon polls, writes, reports a slave that does not answer and its reachability.
  void ExerciseMaster() {
    ASSERT_TRUE(Pump([&] { return ready_.size() == 1; }, &peer_)) << Log();
    EXPECT_EQ(ModbusDaemon_SendSubscribe(&d_, Subscribe(1, 3, 10, 50).data()), 0);
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_VALUE, Registers(1, 3, 10, {4660})}); }, &peer_)) << Log();
    // The reachability comes in a message of its own, which a loaded machine may hand over later.
    EXPECT_TRUE(Pump([&] { return Received({MODBUS_MSG_STATUS, {1, 1}}); }, &peer_)) << Log();

    // Each write is confirmed once the slave took it.
    EXPECT_EQ(ModbusDaemon_SendWrite(&d_, Registers(1, 6, 20, {77}).data()), 0);
    ASSERT_TRUE(Pump([&] { return peer_.Output().find("\"fc\":6,\"address\":20,\"count\":1,\"values\":[77]") !=
                                  std::string::npos; },
                     &peer_));
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_WRITTEN, {1, 6, 20, 0, 1, 0}}); }, &peer_)) << Log();
    // A coil write of any non-zero value is on.
    EXPECT_EQ(ModbusDaemon_SendWrite(&d_, Registers(1, 5, 3, {0x1234}).data()), 0);
    ASSERT_TRUE(Pump([&] { return peer_.Output().find("\"fc\":5,\"address\":3,\"count\":1,\"values\":[1]") !=
                                  std::string::npos; },
                     &peer_));
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_WRITTEN, {1, 5, 3, 0, 1, 0}}); }, &peer_));

    EXPECT_EQ(ModbusDaemon_SendSubscribe(&d_, Subscribe(9, 3, 0, 50).data()), 0);
    ASSERT_TRUE(Pump([&] { return FirstOfType(MODBUS_MSG_ERROR) != nullptr; }, &peer_));
    const Frame* error = FirstOfType(MODBUS_MSG_ERROR);
    std::vector<uint8_t> timeout = {9, 3, 0, 0, MODBUS_ERROR_TIMEOUT, 0, 0, 0};
    EXPECT_EQ(error->payload, timeout);
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_STATUS, {9, 0}}); }, &peer_));
    EXPECT_EQ(ModbusDaemon_SendUnsubscribe(&d_, Subscribe(9, 3, 0, 0).data()), 0);
    // A write the slave does not answer is an Error with the write's own function code.
    EXPECT_EQ(ModbusDaemon_SendWrite(&d_, Registers(8, 6, 20, {1}).data()), 0);
    ASSERT_TRUE(Pump(
        [&] {
          return Received({MODBUS_MSG_ERROR, {8, 6, 20, 0, MODBUS_ERROR_TIMEOUT, 0, 0, 0}});
        },
        &peer_));
    EXPECT_FALSE(Received({MODBUS_MSG_WRITTEN, {8, 6, 20, 0, 1, 0}}));

    EXPECT_EQ(ready_, (std::vector<int>{1}));
  }

  // The slave daemon serves Set register values, reports writes and the external master.
  void ExerciseSlave(const std::vector<std::string>& peerLine) {
    ASSERT_TRUE(Pump([&] { return ready_.size() == 1; })) << Log();
    EXPECT_EQ(ModbusDaemon_SendSetRegister(&d_, Registers(3, 3, 5, {4321}).data() + 1), 0);
    EXPECT_EQ(ModbusDaemon_SendSetRegister(&d_, Registers(1, 1, 2, {7}).data() + 1), 0);
    std::vector<std::string> args = {"--peer-master"};
    args.insert(args.end(), peerLine.begin(), peerLine.end());
    StartPeer(args);
    ASSERT_TRUE(Pump([&] { return peer_.Output().find("\"event\":\"ready\"") != std::string::npos; }, &peer_));
    ASSERT_TRUE(Ask("read hr 5 1", "\"values\":[4321]")) << peer_.Output();
    ASSERT_TRUE(Ask("read coil 2 1", "\"values\":[1]")) << peer_.Output();
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_STATUS, {0, 1}}); }, &peer_));

    ASSERT_TRUE(Ask("write hr 7 99", "\"event\":\"written\""));
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_EXTERNAL_WRITE, std::vector<uint8_t>{3, 7, 0, 1, 0, 99, 0}}); },
                     &peer_));
    ASSERT_TRUE(Ask("write coil 4 1", "\"event\":\"written\""));
    ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_EXTERNAL_WRITE, std::vector<uint8_t>{1, 4, 0, 1, 0, 1, 0}}); },
                     &peer_));
    ASSERT_TRUE(Ask("write hr 8 1 2", "\"event\":\"written\""));
    ASSERT_TRUE(Pump([&] {
      return Received({MODBUS_MSG_EXTERNAL_WRITE, std::vector<uint8_t>{3, 8, 0, 2, 0, 1, 0, 2, 0}});
    }, &peer_));
    EXPECT_EQ(ready_, (std::vector<int>{1}));
  }

  PtyProcess peer_;
  RawPty a_, b_;
  PtyRelay relay_;
};

TEST_F(ModbusEndToEnd, AMasterOverTcpPollsWritesAndReportsASilentSlave) {
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1", "--map", "10", "10", "100", "10"});
  ASSERT_TRUE(peer_.WaitFor("\"event\":\"listening\"", 5000));
  ASSERT_TRUE(Ask("set hr 10 4660", "\"event\":\"set\"")) << peer_.Output();
  ASSERT_EQ(InitMasterTCP(PeerPort()), 0);
  ExerciseMaster();
}

TEST_F(ModbusEndToEnd, AMasterOverRtuPollsWritesAndReportsASilentSlave) {
  ASSERT_TRUE(StartRelay());
  StartPeer({"--peer-slave", "--rtu", b_.path, "9600", "--unit", "1", "--map", "10", "10", "100", "10"});
  ASSERT_TRUE(peer_.WaitFor("\"event\":\"listening\"", 5000));
  ASSERT_TRUE(Ask("set hr 10 4660", "\"event\":\"set\"")) << peer_.Output();
  ASSERT_EQ(ModbusDaemon_Initialize(&d_, a_.path.c_str(), 9600, 'N', 8, 1, VEXA_MODBUS_STANDIN, OnMessage, OnReady,
                                    this),
            0);
  ExerciseMaster();
}

TEST_F(ModbusEndToEnd, ASlaveOverTcpServesItsMapAndReportsTheExternalMaster) {
  int port = FreePort();
  ASSERT_EQ(ModbusDaemon_InitializeSlaveTCP(&d_, "127.0.0.1", port, 10, 10, 100, 10, VEXA_MODBUS_STANDIN, OnMessage,
                                            OnReady, this),
            0);
  ExerciseSlave({"--tcp", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(Ask("close", "\"event\":\"closed\""));
  ASSERT_TRUE(Pump([&] { return Received({MODBUS_MSG_STATUS, {0, 0}}); }, &peer_));
}

TEST_F(ModbusEndToEnd, ASlaveOverRtuServesItsMapAndReportsTheExternalMaster) {
  ASSERT_TRUE(StartRelay());
  ASSERT_EQ(ModbusDaemon_InitializeSlaveRTU(&d_, a_.path.c_str(), 9600, 'N', 8, 1, 10, 10, 100, 10,
                                            VEXA_MODBUS_STANDIN, OnMessage, OnReady, this),
            0);
  ExerciseSlave({"--rtu", b_.path, "9600", "--unit", "1"});
}

// ---- A serial line that stays in step ----------------------------------------------------------

// The peer slave holds 1000 + address in every holding register that the master daemon polls.
class ModbusRtuStep : public ModbusEndToEnd {
 protected:
  void SetUp() override {
    ModbusEndToEnd::SetUp();
    ASSERT_TRUE(StartRelay());
    StartPeer({"--peer-slave", "--rtu", b_.path, "9600", "--unit", "1", "--map", "10", "10", "100", "10"});
    ASSERT_TRUE(peer_.WaitFor("\"event\":\"listening\"", 5000));
    for (int a : {10, 11})
      ASSERT_TRUE(Ask("set hr " + std::to_string(a) + " " + std::to_string(1000 + a), "\"event\":\"set\""));
    ASSERT_EQ(
        ModbusDaemon_Initialize(&d_, a_.path.c_str(), 9600, 'N', 8, 1, VEXA_MODBUS_STANDIN, OnMessage, OnReady, this),
        0);
    ASSERT_TRUE(Pump([&] { return ready_.size() == 1; }, &peer_)) << Log();
  }
  void Poll(std::initializer_list<uint16_t> addresses, uint32_t intervalMs) {
    for (uint16_t a : addresses) ASSERT_EQ(ModbusDaemon_SendSubscribe(&d_, Subscribe(1, 3, a, intervalMs).data()), 0);
  }
  size_t Values(uint16_t address) {
    size_t n = 0;
    for (const Frame& g : got_)
      if (g.type == MODBUS_MSG_VALUE && ModbusProtocol_GetU16(g.payload.data() + 2) == address) n++;
    return n;
  }
  // Every Value frame holds the registers it names, never those of another request.
  std::string WrongValues() {
    std::string wrong;
    for (const Frame& g : got_) {
      if (g.type != MODBUS_MSG_VALUE) continue;
      uint16_t address = ModbusProtocol_GetU16(g.payload.data() + 2);
      uint16_t value = ModbusProtocol_GetU16(g.payload.data() + 6);
      if (value != 1000 + address) wrong += "hr " + std::to_string(address) + " = " + std::to_string(value) + "; ";
    }
    return wrong;
  }
  const Frame* ErrorAbove(int32_t code) {
    for (const Frame& g : got_)
      if (g.type == MODBUS_MSG_ERROR && ModbusProtocol_GetI32(g.payload.data() + 4) > code) return &g;
    return nullptr;
  }
  // Waits for n more values of each polled register than there are now.
  bool MoreValues(size_t n) {
    size_t a = Values(10) + n, b = Values(11) + n;
    return Pump([&] { return Values(10) >= a && Values(11) >= b; }, &peer_);
  }
};

// The slave answers one poll 450 ms late, after the daemon gave up on it at 300 ms: that answer
// must not become the answer to the next poll, nor each answer after it that of the poll before.
TEST_F(ModbusRtuStep, AnAnswerLaterThanTheTimeOutIsNeverTakenForTheAnswerToALaterRequest) {
  Poll({10, 11}, 50);
  ASSERT_TRUE(MoreValues(2)) << Log();
  ASSERT_TRUE(Ask("delay 450", "\"event\":\"fault\""));
  ASSERT_TRUE(
      Pump([&] { return peer_.Output().find("\"faulted\",\"fault\":\"delay\"") != std::string::npos; }, &peer_));
  ASSERT_TRUE(Pump([&] { return FirstOfType(MODBUS_MSG_ERROR) != nullptr; }, &peer_));
  EXPECT_EQ(ModbusProtocol_GetI32(FirstOfType(MODBUS_MSG_ERROR)->payload.data() + 4), MODBUS_ERROR_TIMEOUT);
  ASSERT_TRUE(MoreValues(10)) << Log();
  EXPECT_EQ(WrongValues(), "");
}

// A cable that holds answers back 600 to 800 ms, and one about 1.2 s: each such poll times out
// at 300 ms and is that poll's error, and its answer, arriving while the next request would be
// out, is never taken for that request's answer (all polls ask for one register with the same
// function code, so nothing in the answer tells them apart).
TEST_F(ModbusRtuStep, AnswersUpToOverASecondLateNeverYieldAnotherRegistersValue) {
  Poll({10, 11}, 50);
  ASSERT_TRUE(MoreValues(2)) << Log();
  const std::vector<int> delays = {600, 650, 700, 750, 800, 700, 1200, 1250};
  auto timeouts = [&]() {
    size_t n = 0;
    for (const Frame& g : got_)
      if (g.type == MODBUS_MSG_ERROR && ModbusProtocol_GetI32(g.payload.data() + 4) == MODBUS_ERROR_TIMEOUT) n++;
    return n;
  };
  relay_.DelayAnswers(delays);
  // Each late answer costs its time-out, its delay and the quiet the daemon waits for after it.
  Pump([&] { return timeouts() >= delays.size(); }, &peer_, 40000);
  ASSERT_TRUE(MoreValues(3)) << Log();
  EXPECT_EQ(WrongValues(), "");
  EXPECT_EQ(timeouts(), delays.size()) << "each late answer is its own poll's error, and no other poll's";
  EXPECT_EQ(ErrorAbove(MODBUS_ERROR_TIMEOUT), nullptr) << Log();
}

// An answer nobody asked for (here one the slave sends after its real answer) waits on the line
// until the next request: it is dropped before that request goes out.
TEST_F(ModbusRtuStep, InputNobodyAskedForIsDroppedBeforeTheNextRequest) {
  Poll({10}, 200);
  ASSERT_TRUE(Pump([&] { return Values(10) >= 1; }, &peer_)) << Log();
  ASSERT_TRUE(Ask("stale 7777", "\"event\":\"fault\""));
  ASSERT_TRUE(
      Pump([&] { return peer_.Output().find("\"faulted\",\"fault\":\"stale\"") != std::string::npos; }, &peer_));
  size_t before = Values(10);
  ASSERT_TRUE(Pump([&] { return Values(10) >= before + 5; }, &peer_)) << Log();
  EXPECT_EQ(WrongValues(), "");
  EXPECT_EQ(FirstOfType(MODBUS_MSG_ERROR), nullptr);
}

// An answer is checked against its request: another slave id, another function code or another
// number of registers is an error of that poll, never a value, and the polls after it are right.
TEST_F(ModbusRtuStep, AnAnswerThatDoesNotMatchItsRequestIsAnErrorAndTheLineStaysInStep) {
  Poll({10, 11}, 50);
  ASSERT_TRUE(MoreValues(2)) << Log();
  for (const char* field : {"slave", "function", "count"}) {
    got_.erase(std::remove_if(got_.begin(), got_.end(), [](const Frame& f) { return f.type == MODBUS_MSG_ERROR; }),
               got_.end());
    size_t from = peer_.Output().size();
    ASSERT_TRUE(Ask(std::string("garble ") + field, "\"event\":\"fault\"")) << field;
    ASSERT_TRUE(Pump([&] { return peer_.Output().find("\"faulted\",\"fault\":\"garble\"", from) != std::string::npos; },
                     &peer_))
        << field;
    // EMBBADSLAVE or EMBBADDATA, libmodbus's own codes.
    ASSERT_TRUE(Pump([&] { return ErrorAbove(kModbusErrorBase) != nullptr; }, &peer_)) << field << Log();
    ASSERT_TRUE(MoreValues(4)) << field;
    EXPECT_EQ(WrongValues(), "") << field;
  }
}

}  // namespace
