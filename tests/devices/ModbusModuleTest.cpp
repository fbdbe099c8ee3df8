// The Modbus module end to end: devices in the virtual device manager, their daemons (the
// stand-in) started and supervised by the task worker, and libmodbus on the far end of the
// line (the stand-in's peer modes), over TCP on 127.0.0.1 and over RTU on a pty relay.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/ModbusVAPP.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/devices/ModbusTestFrames.h"
#include "tests/support/Capture.h"
#include "tests/support/Pty.h"

namespace {

// Stands in for the worker's sleep, so that its turns cost no real time while the tests move the
// fake clock by hand.
void NoSleep(uint32_t) {}

// The one id the tests here use: Device creates under it, and Found and the "delete" call look it
// up. A test therefore holds a single device at a time.
const char kDevice[] = "55555555-0000-4000-8000-000000000001";

class ModbusModuleTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    // The base fixture comes first. The daemon path must be in module_ and the capture running
    // before ModbusVAPP_Start, which is how the lines logged during the start reach the checks on
    // the log.
    VirtualManagerTest::SetUp();
    StateMachineWorker_SetSleep(NoSleep);
    g_ModbusVAPP = &module_;
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", VEXA_MODBUS_STANDIN);
    CaptureStdout();
    ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  }
  void TearDown() override {
    // The module stops while g_ModbusVAPP still points at it and the capture is still running, so
    // what it logs on the way down is part of log_ too.
    ModbusVAPP_Stop(&module_);
    g_ModbusVAPP = nullptr;
    std::string log = TakeLog();
    // TakeLog has just opened a new capture; this call closes it, so that stdout is back to normal
    // for the next test.
    CapturedStdout();
    EXPECT_EQ(ModbusLinesEndingTwice(log_), "");
    log = log_;
    // The module's whole log appears just for a failed test, which includes a failure of the check
    // two lines above.
    if (HasFailure()) fprintf(stderr, "%s", log.c_str());
    StateMachineWorker_SetSleep(nullptr);
    VirtualManagerTest::TearDown();
  }
  // Turns of the worker (daemon supervisors, the manager, the scheduler) and of the module on
  // a clock that moves 20 ms per pass, until cond holds; the peer's output is read meanwhile.
  bool Pump(const std::function<bool()>& cond, int timeoutMs = 10000) {
    // Two clocks are at work. The limit runs on the real clock, because daemons and peer are real
    // processes, while the module's timers see the fake one: a wait of 2 s in the module takes 100
    // passes here.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      FakeClock::Advance(20);
      for (int i = 0; i < 8; i++) {
        // The worker gets eight turns at the same fake time, so work handed on from one turn to
        // the next can finish before the clock moves again.
        uint64_t now = FakeClock::Monotonic();
        StateMachineWorker_Work(&now);
      }
      ModbusVAPP_Work(&module_, FakeClock::Monotonic());
      if (peer_) peer_->Read(1);
      else usleep(1000);
    }
    return true;
  }
  bool Ask(const std::string& command, const std::string& text) {
    // The offset is taken before the command is sent, so an equal answer to an earlier command
    // can't satisfy the wait. The wait goes through Pump to keep the module running meanwhile. A
    // peer must have been started.
    size_t from = peer_->Output().size();
    peer_->Send(command + "\n");
    return Pump([&] { return peer_->Output().find(text, from) != std::string::npos; });
  }
  // Asks again until the answer holds text (the map may not hold the value yet).
  bool AskUntil(const std::string& command, const std::string& text) {
    // At most 50 rounds. Any event counts as an answer to one round, so a reply without the wanted
    // text leads to the next question and not to a full timeout.
    for (int i = 0; i < 50; i++)
      if (Ask(command, "\"event\":\"") && peer_->Output().find(text) != std::string::npos) return true;
    return false;
  }
  bool Saw(const std::string& text, size_t from = 0) {
    return peer_ && peer_->Output().find(text, from) != std::string::npos;
  }
  size_t Count(const std::string& haystack, const std::string& text) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) n++;
    return n;
  }
  // What was logged since the last call (the capture goes on).
  std::string TakeLog() {
    // Reading the capture ends it, hence the restart below. The text is also added to log_, so
    // that TearDown still sees the whole log however often a test takes its part.
    std::string text = CapturedStdout();
    log_ += text;
    CaptureStdout();
    return text;
  }
  bool Live(const char* name) {
    VirtualDevice* d = Found();
    // The kind is checked before the cast, as handle is a ModbusMasterDevice for a master alone. A
    // missing device, a slave and an unknown point name all give false.
    if (!d || ModbusHandle_Kind(d) != MODBUS_HANDLE_MASTER) return false;
    auto* m = (ModbusMasterDevice*)d->handle;
    for (int i = 0; i < m->pointCount; i++)
      if (strcmp(m->points[i].point->name, name) == 0) return m->points[i].live;
    return false;
  }
  std::string TcpLine() { return "\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(PeerPort()); }
  // Takes the arguments after the program name. Assigning peer_ drops the previous peer along with
  // its output, so offsets into the old output mean nothing afterwards.
  void StartPeer(const std::vector<std::string>& args) {
    peer_ = std::make_unique<PtyProcess>();
    std::vector<std::string> argv = {"vexa_modbus_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(peer_->Start(VEXA_MODBUS_STANDIN, argv));
  }
  int PeerPort() {
    // Gives 0 until the peer has printed its port, so wait for its "listening" event first. The 7
    // skips the characters of "port": with its quotes, and atoi stops at the first character that
    // is no digit.
    size_t at = peer_->Output().find("\"port\":");
    return at == std::string::npos ? 0 : atoi(peer_->Output().c_str() + at + 7);
  }
  VirtualDevice* Device(const std::string& data) {
    // data goes into the JSON as it is, so it must be a complete object. The result is null when
    // the device was not created, which the callers assert on.
    return Create(MODBUS_MODEL_KEY, std::string("{\"id\":\"") + kDevice + "\",\"name\":\"mb\",\"data\":" + data + "}");
  }
  VirtualDevice* Found() {
    VirtualDevice* d = nullptr;
    VirtualManager_GetDeviceByID(kDevice, &d);
    return d;
  }
  std::string Value(const char* name) {
    VirtualDevice* d = Found();
    VirtualPoint* p = nullptr;
    // A missing device or point gives an empty string, which equals no expected text, so Value can
    // be polled in Pump while a device is still loading.
    if (!d || VirtualDevice_GetPoint(d, name, &p) != 0) return "";
    return ComValue_ToString(&p->value);
  }
  bool Set(const char* name, const char* value) {
    // Goes in through VirtualPoint_ReceivedValue, with the value in typed text such as "UI16(55)".
    // False means that the device or point is missing or that the value was not accepted.
    VirtualPoint* p = nullptr;
    return Found() && VirtualDevice_GetPoint(Found(), name, &p) == 0 &&
           VirtualPoint_ReceivedValue(p, ComValue_QuickParse(value)) == 0;
  }
  // Opens two ptys and relays between their master ends. The module gets the path of a_ and the
  // peer that of b_, like two stations on one serial line.
  bool StartRelay() { return a_.Open() && b_.Open() && relay_.Start(a_.master, b_.master); }

  // A master device polls a counter and a level and writes a setpoint.
  void ExerciseMaster(const std::string& line) {
    ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
    ASSERT_TRUE(Ask("set hr 10 1234", "\"event\":\"set\""));
    // Registers 20 and 21 hold the high and low word of the counter: 256 * 65536 + 1 = 16777217.
    // That is 2^24 + 1, the first whole number a 32-bit float can't hold, so a detour through
    // float would show as 16777216.
    ASSERT_TRUE(Ask("set hr 20 256", "\"event\":\"set\""));
    ASSERT_TRUE(Ask("set hr 21 1", "\"event\":\"set\""));
    ASSERT_NE(Device("{\"type\":\"master\"," + line + R"j(,"slave_id":1,"points":[
        {"name":"level","direction":1,"type":2,"modbus_address":10,"poll_interval":100},
        {"name":"counter","direction":1,"type":3,"combine":"uint32_be","poll_interval":100,
         "registers":[{"address":20},{"address":21}]},
        {"name":"setpoint","direction":0,"type":2,"modbus_address":30}]})j"),
              nullptr);
    ASSERT_TRUE(Pump([&] { return Value("level") == "UI16(1234)" && Value("counter") == "UI32(16777217)"; }));
    ASSERT_TRUE(Set("setpoint", "UI16(55)"));
    // The proof is taken from the peer's side: it must report the write (function code 6) to
    // address 30 with the value 55.
    ASSERT_TRUE(Pump([&] { return Saw("\"fc\":6,\"address\":30,\"count\":1,\"values\":[55]"); }));
  }

  // A slave device serves a mapped point to a libmodbus master and takes its writes.
  void ExerciseSlave(const std::string& line, const std::vector<std::string>& peerLine) {
    VirtualDevice* d = Device("{\"type\":\"slave\"," + line + R"j(,"points":[
        {"name":"out","direction":0,"type":2,"value":"UI16(42)","modbus_address":5},
        {"name":"in","direction":1,"type":2,"modbus_address":6}]})j");
    ASSERT_NE(d, nullptr);
    ModbusSlaveDevice* s = (ModbusSlaveDevice*)d->handle;
    // The peer starts only after the daemon is ready, since it needs something to connect to.
    // Until then peer_ is null and Pump sleeps 1 ms per pass instead of reading.
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&s->daemon); }));
    std::vector<std::string> args = {"--peer-master"};
    args.insert(args.end(), peerLine.begin(), peerLine.end());
    StartPeer(args);
    ASSERT_TRUE(Pump([&] { return Saw("\"event\":\"ready\""); }));
    ASSERT_TRUE(AskUntil("read hr 5 1", "\"values\":[42]")) << peer_->Output();
    ASSERT_TRUE(Ask("write hr 6 77", "\"event\":\"written\""));
    ASSERT_TRUE(Pump([&] { return Value("in") == "UI16(77)"; }));
    ASSERT_TRUE(Pump([&] { return s->externalMaster == 1; }));
    // A changed value must reach the served registers as well, not just the one the device was
    // created with.
    ASSERT_TRUE(Set("out", "UI16(43)"));
    ASSERT_TRUE(AskUntil("read hr 5 1", "\"values\":[43]")) << peer_->Output();
  }

  ModbusVAPP module_{};
  std::string log_;
  std::unique_ptr<PtyProcess> peer_;
  // Declared before relay_, and members are destroyed in reverse order, so the relay goes while
  // the ptys it works on still exist.
  RawPty a_, b_;
  PtyRelay relay_;
};

TEST_F(ModbusModuleTest, AMasterOverTcpReadsExactValuesAndWrites) {
  // Port 0 lets the system pick a free port, which PeerPort then reads from the output. Unit 1
  // matches the slave_id in the device's JSON.
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1"});
  ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
  ExerciseMaster("\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(PeerPort()));
}

TEST_F(ModbusModuleTest, AMasterOverRtuReadsExactValuesAndWrites) {
  ASSERT_TRUE(StartRelay());
  StartPeer({"--peer-slave", "--rtu", b_.path, "9600", "--unit", "1"});
  ExerciseMaster("\"port\":\"" + a_.path + "\",\"baud\":9600");
}

TEST_F(ModbusModuleTest, ASlaveOverTcpAnswersAnExternalMaster) {
  // Here the module listens and the peer connects, so the port has to be known to both before
  // either starts.
  int port = FreePort();
  ExerciseSlave("\"tcp_bind\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(port),
                {"--tcp", "127.0.0.1", std::to_string(port)});
}

TEST_F(ModbusModuleTest, ASlaveOverRtuAnswersAnExternalMaster) {
  ASSERT_TRUE(StartRelay());
  ExerciseSlave("\"port\":\"" + a_.path + "\",\"baud\":9600", {"--rtu", b_.path, "9600", "--unit", "1"});
}

// Stop ends every daemon and releases the devices (their files stay); Start loads them again.
// A "delete" between the two finds nothing to release twice.
TEST_F(ModbusModuleTest, StopEndsEveryDaemonAndStartBringsTheDevicesBack) {
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1"});
  ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
  ExerciseMaster("\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(PeerPort()));
  ModbusMaster* line = ((ModbusMasterDevice*)Found()->handle)->master;
  // The pid and socket path are copied now because the line is gone after the stop, as the check
  // for an empty registry shows.
  pid_t pid = line->daemon.pid;
  std::string socketPath = line->daemon.socketPath;
  ASSERT_GT(pid, 0);

  ASSERT_EQ(ModbusVAPP_Stop(&module_), 0);
  // Signal 0 sends nothing and just tests for the process. ESRCH also means it was reaped, since a
  // zombie would still be found.
  EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH);
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
  EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
  EXPECT_EQ(Found(), nullptr);
  EXPECT_NE(Call("delete", (std::string("{\"id\":\"") + kDevice + "\"}").c_str()).code, 0);

  // The register changes while the module is stopped, so the 999 below can only come from a new
  // poll and not from a value kept from before.
  ASSERT_TRUE(Ask("set hr 10 999", "\"event\":\"set\""));
  ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  ASSERT_TRUE(Pump([&] { return Value("level") == "UI16(999)" && Value("counter") == "UI32(16777217)"; }));
}

// A slave that does not answer gets the write again until it takes it; the point shows the value
// meanwhile, but not as live. A register nobody set through the controller is never written.
TEST_F(ModbusModuleTest, AWriteToAnUnreachableSlaveLandsOnceItAnswersAndARegisterNobodySetKeepsItsValue) {
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1"});
  ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
  ASSERT_TRUE(Ask("set hr 30 777", "\"event\":\"set\""));
  ASSERT_TRUE(Ask("set hr 10 1234", "\"event\":\"set\""));
  ASSERT_TRUE(Ask("silent on", "\"event\":\"fault\""));
  ASSERT_NE(Device("{\"type\":\"master\"," + TcpLine() + R"j(,"slave_id":1,"points":[
      {"name":"level","direction":1,"type":2,"modbus_address":10,"poll_interval":100},
      {"name":"untouched","direction":0,"type":2,"modbus_address":30},
      {"name":"setpoint","direction":0,"type":2,"modbus_address":31,"poll_interval":200}]})j"),
            nullptr);
  ASSERT_TRUE(Pump([&] { return Saw("\"fault\":\"silent\",\"fc\":3"); }));
  ASSERT_TRUE(Set("setpoint", "UI16(55)"));
  const std::string refused = "\"fault\":\"silent\",\"fc\":6,\"address\":31";
  // Three refused writes show that the value is sent again and not dropped after the first
  // failure.
  ASSERT_TRUE(Pump([&] { return Count(peer_->Output(), refused) >= 3; }, 20000)) << peer_->Output();
  EXPECT_EQ(Value("setpoint"), "UI16(55)");
  EXPECT_FALSE(Live("setpoint"));
  EXPECT_FALSE(Live("level"));

  ASSERT_TRUE(Ask("silent off", "\"event\":\"fault\""));
  ASSERT_TRUE(Pump([&] { return Saw("\"fc\":6,\"address\":31,\"count\":1,\"values\":[55]") && Live("setpoint"); }));
  ASSERT_TRUE(Pump([&] { return Live("level") && Value("level") == "UI16(1234)"; }));
  ASSERT_TRUE(Ask("get hr 30", "\"event\":\"value\""));
  EXPECT_TRUE(Saw("\"address\":30,\"value\":777")) << peer_->Output();
  EXPECT_FALSE(Saw("\"fc\":6,\"address\":30")) << "the register nobody set was written";
}

// Saved and read back in its shortest exact text, the setpoint goes back to the bus unrounded.
TEST_F(ModbusModuleTest, ASetpointReturnsToTheBusUnroundedAfterARestart) {
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1"});
  ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
  ASSERT_NE(Device("{\"type\":\"master\"," + TcpLine() + R"j(,"slave_id":1,"points":[
      {"name":"sp","direction":0,"type":11,"combine":"float64_be",
       "registers":[{"address":40},{"address":41},{"address":42},{"address":43}]}]})j"),
            nullptr);
  const double e = -2.718281828;
  ASSERT_TRUE(Set("sp", "DOUBLE(-2.718281828)"));
  uint64_t bits;
  memcpy(&bits, &e, sizeof(bits));
  std::vector<std::string> writes;
  for (int j = 0; j < 4; j++)
    writes.push_back("\"fc\":6,\"address\":" + std::to_string(40 + j) + ",\"count\":1,\"values\":[" +
                     std::to_string((uint16_t)(bits >> (48 - 16 * j))) + "]");
  auto sawAll = [&](size_t from) {
    for (const std::string& w : writes)
      if (!Saw(w, from)) return false;
    return true;
  };
  ASSERT_TRUE(Pump([&] { return sawAll(0) && Live("sp"); })) << peer_->Output();

  // The same four writes are already in the output from before the restart, so the second search
  // starts here.
  size_t from = peer_->Output().size();
  ASSERT_EQ(ModbusVAPP_Stop(&module_), 0);
  ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  ASSERT_TRUE(Pump([&] { return Found() != nullptr && sawAll(from) && Live("sp"); })) << peer_->Output();
  VirtualPoint* sp = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(Found(), "sp", &sp), 0);
  // Compared without tolerance on purpose: a single changed bit in the saved text or in the
  // reading of it fails the test.
  EXPECT_EQ(ComValue_ToDouble(&sp->value), e);
}

// Without the daemon the device and its points stand, not live, and the line's supervisor says
// so once, however often it tries; once the daemon is there the device comes alive.
TEST_F(ModbusModuleTest, ADeviceStandsWithoutTheDaemonAndComesAliveOnceTheDaemonIsInstalled) {
  // SetUp has already started the module with a working path, so it is stopped before the path is
  // changed.
  ASSERT_EQ(ModbusVAPP_Stop(&module_), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string path = std::string(cwd) + "/ModbusDaemon";
  snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", path.c_str());
  StartPeer({"--peer-slave", "--tcp", "127.0.0.1", "0", "--unit", "1"});
  ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
  ASSERT_TRUE(Ask("set hr 10 1234", "\"event\":\"set\""));
  // Empties the capture, so the counts below cover just the start without a daemon.
  TakeLog();
  ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  ASSERT_NE(Device("{\"type\":\"master\"," + TcpLine() + R"j(,"slave_id":1,"points":[
      {"name":"level","direction":1,"type":2,"modbus_address":10,"poll_interval":100}]})j"),
            nullptr);
  // Two minutes of the controller's time: a start fails every 2 s at first, every 60 s at last.
  uint64_t end = FakeClock::Monotonic() + 120000;
  // At 20 ms a pass this takes 6000 passes, more than the default limit may allow in real time.
  ASSERT_TRUE(Pump([&] { return FakeClock::Monotonic() >= end; }, 60000));
  std::string log = TakeLog();
  EXPECT_EQ(Count(log, "ModbusVAPP: daemon_path " + path + " is not the absolute path of an executable file"), 1u)
      << log;
  // The leading "): " tells the supervisor's line from the module's own, which has "ModbusVAPP: "
  // before the same words.
  EXPECT_EQ(Count(log, "): daemon_path " + path + " is not the absolute path of an executable file\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Restarting quietly until the daemon is ready\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Dead. Restarting"), 1u) << log;
  EXPECT_LE(Count(log, "\n"), 40u) << log;
  ASSERT_NE(Found(), nullptr);
  EXPECT_FALSE(Live("level"));
  EXPECT_EQ(((ModbusMasterDevice*)Found()->handle)->master->daemon.pid, -1);

  ASSERT_EQ(symlink(VEXA_MODBUS_STANDIN, path.c_str()), 0);
  // The next try may be up to 60 s of fake time away, some 3000 passes, hence the long limit
  // again.
  ASSERT_TRUE(Pump([&] { return Live("level") && Value("level") == "UI16(1234)"; }, 60000));
  log = TakeLog();
  EXPECT_EQ(Count(log, "): Ready\r\n"), 1u) << log;
}

}  // namespace
