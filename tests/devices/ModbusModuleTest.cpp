// The Modbus module end to end: devices in the virtual device manager, their daemons (the
// stand-in) started and supervised by the task worker, and libmodbus on the far end of the
// line (the stand-in's peer modes), over TCP on 127.0.0.1 and over RTU on a pty relay.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "tests/support/Pty.h"

namespace {

void NoSleep(uint32_t) {}

const char kDevice[] = "55555555-0000-4000-8000-000000000001";

class ModbusModuleTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    StateMachineWorker_SetSleep(NoSleep);
    g_ModbusVAPP = &module_;
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", VEXA_MODBUS_STANDIN);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  }
  void TearDown() override {
    ModbusVAPP_Stop(&module_);
    g_ModbusVAPP = nullptr;
    std::string log = testing::internal::GetCapturedStdout();
    if (HasFailure()) fprintf(stderr, "%s", log.c_str());
    StateMachineWorker_SetSleep(nullptr);
    VirtualManagerTest::TearDown();
  }
  // Turns of the worker (daemon supervisors, the manager, the scheduler) and of the module on
  // a clock that moves 20 ms per pass, until cond holds; the peer's output is read meanwhile.
  bool Pump(const std::function<bool()>& cond, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      FakeClock::Advance(20);
      for (int i = 0; i < 8; i++) {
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
    size_t from = peer_->Output().size();
    peer_->Send(command + "\n");
    return Pump([&] { return peer_->Output().find(text, from) != std::string::npos; });
  }
  // Asks again until the answer holds text (the map may not hold the value yet).
  bool AskUntil(const std::string& command, const std::string& text) {
    for (int i = 0; i < 50; i++)
      if (Ask(command, "\"event\":\"") && peer_->Output().find(text) != std::string::npos) return true;
    return false;
  }
  bool Saw(const std::string& text) { return peer_ && peer_->Output().find(text) != std::string::npos; }
  void StartPeer(const std::vector<std::string>& args) {
    peer_ = std::make_unique<PtyProcess>();
    std::vector<std::string> argv = {"vexa_modbus_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(peer_->Start(VEXA_MODBUS_STANDIN, argv));
  }
  int PeerPort() {
    size_t at = peer_->Output().find("\"port\":");
    return at == std::string::npos ? 0 : atoi(peer_->Output().c_str() + at + 7);
  }
  VirtualDevice* Device(const std::string& data) {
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
    if (!d || VirtualDevice_GetPoint(d, name, &p) != 0) return "";
    return ComValue_ToString(&p->value);
  }
  bool Set(const char* name, const char* value) {
    VirtualPoint* p = nullptr;
    return Found() && VirtualDevice_GetPoint(Found(), name, &p) == 0 &&
           VirtualPoint_ReceivedValue(p, ComValue_QuickParse(value)) == 0;
  }
  bool StartRelay() { return a_.Open() && b_.Open() && relay_.Start(a_.master, b_.master); }

  // A master device polls a counter and a level and writes a setpoint.
  void ExerciseMaster(const std::string& line) {
    ASSERT_TRUE(peer_->WaitFor("\"event\":\"listening\"", 5000));
    ASSERT_TRUE(Ask("set hr 10 1234", "\"event\":\"set\""));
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
    ASSERT_TRUE(Pump([&] { return Saw("\"fc\":6,\"address\":30,\"count\":1,\"values\":[55]"); }));
  }

  // A slave device serves a mapped point to a libmodbus master and takes its writes.
  void ExerciseSlave(const std::string& line, const std::vector<std::string>& peerLine) {
    VirtualDevice* d = Device("{\"type\":\"slave\"," + line + R"j(,"points":[
        {"name":"out","direction":0,"type":2,"value":"UI16(42)","modbus_address":5},
        {"name":"in","direction":1,"type":2,"modbus_address":6}]})j");
    ASSERT_NE(d, nullptr);
    ModbusSlaveDevice* s = (ModbusSlaveDevice*)d->handle;
    ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&s->daemon); }));
    std::vector<std::string> args = {"--peer-master"};
    args.insert(args.end(), peerLine.begin(), peerLine.end());
    StartPeer(args);
    ASSERT_TRUE(Pump([&] { return Saw("\"event\":\"ready\""); }));
    ASSERT_TRUE(AskUntil("read hr 5 1", "\"values\":[42]")) << peer_->Output();
    ASSERT_TRUE(Ask("write hr 6 77", "\"event\":\"written\""));
    ASSERT_TRUE(Pump([&] { return Value("in") == "UI16(77)"; }));
    ASSERT_TRUE(Pump([&] { return s->externalMaster == 1; }));
    ASSERT_TRUE(Set("out", "UI16(43)"));
    ASSERT_TRUE(AskUntil("read hr 5 1", "\"values\":[43]")) << peer_->Output();
  }

  ModbusVAPP module_{};
  std::unique_ptr<PtyProcess> peer_;
  RawPty a_, b_;
  PtyRelay relay_;
};

TEST_F(ModbusModuleTest, AMasterOverTcpReadsExactValuesAndWrites) {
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
  pid_t pid = line->daemon.pid;
  std::string socketPath = line->daemon.socketPath;
  ASSERT_GT(pid, 0);

  ASSERT_EQ(ModbusVAPP_Stop(&module_), 0);
  EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH);
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
  EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
  EXPECT_EQ(Found(), nullptr);
  EXPECT_NE(Call("delete", (std::string("{\"id\":\"") + kDevice + "\"}").c_str()).code, 0);

  ASSERT_TRUE(Ask("set hr 10 999", "\"event\":\"set\""));
  ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  ASSERT_TRUE(Pump([&] { return Value("level") == "UI16(999)" && Value("counter") == "UI32(16777217)"; }));
}

}  // namespace
