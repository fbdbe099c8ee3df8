// Modbus master and slave devices inside the virtual device manager, against lines whose daemon
// is a socket pair: the test reads what the device sends and hands it the daemon's frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/ModbusVAPP.h"
#include "tests/devices/ModbusTestFrames.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"

namespace {

// A daemon made ready on a socket pair: what the supervisor sends arrives at `peer`.
struct FakeLine {
  ModbusDaemon* d = nullptr;
  int peer = -1;
  void Up(ModbusDaemon* daemon) {
    d = daemon;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    if (peer >= 0) close(peer);
    d->sock = sv[0];
    d->state = MODBUS_DAEMON_STATE_READY;
    peer = sv[1];
    d->onReady(1, d->user);
  }
  // The daemon is lost: a frame larger than any buffer makes it go dead.
  void Down() {
    const uint8_t oversized[3] = {MODBUS_MSG_VALUE, 0xff, 0xff};
    _ModbusDaemon_Receive(d, oversized, sizeof(oversized));
  }
  void Deliver(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {type, (uint8_t)(payload.size() & 0xff), (uint8_t)(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    _ModbusDaemon_Receive(d, f.data(), f.size());
  }
  std::vector<Frame> Sent() {
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), 0)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::vector<Frame> out;
    for (size_t at = 0; at + 3 <= bytes.size();) {
      size_t len = bytes[at + 1] | (bytes[at + 2] << 8);
      out.push_back({bytes[at], std::vector<uint8_t>(bytes.begin() + (long)at + 3, bytes.begin() + (long)(at + 3 + len))});
      at += 3 + len;
    }
    return out;
  }
  ~FakeLine() {
    if (peer >= 0) close(peer);
  }
};

// A Write frame: slave id, function code, address, count 1, value.
Frame Write(uint8_t slave, uint8_t fc, uint16_t address, uint16_t value) {
  return {MODBUS_MSG_WRITE, Cat({slave, fc}, Le({address, 1, value}))};
}

class ModbusDeviceTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    g_ModbusVAPP = &module_;
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", VEXA_MODBUS_STANDIN);
    ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
  }
  void TearDown() override {
    ModbusVAPP_Stop(&module_);
    g_ModbusVAPP = nullptr;
    VirtualManagerTest::TearDown();
  }
  static std::string Doc(const char* id, const std::string& data) {
    return std::string("{\"id\":\"") + id + "\",\"name\":\"" + id + "\",\"data\":" + data + "}";
  }
  VirtualDevice* Device(const char* id, const std::string& data, int expect = 0) {
    return Create(MODBUS_MODEL_KEY, Doc(id, data), expect);
  }
  static ModbusMasterDevice* Master(VirtualDevice* d) { return d ? (ModbusMasterDevice*)d->handle : nullptr; }
  static ModbusSlaveDevice* Slave(VirtualDevice* d) { return d ? (ModbusSlaveDevice*)d->handle : nullptr; }
  static VirtualPoint* Point(VirtualDevice* d, const char* name) {
    VirtualPoint* p = nullptr;
    VirtualDevice_GetPoint(d, name, &p);
    return p;
  }
  void Work() { ModbusVAPP_Work(&module_, FakeClock::Monotonic()); }
  // Runs fn with the console captured and returns what was logged.
  template <typename Fn>
  std::string Logged(Fn&& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }
  ModbusVAPP module_{};
};

const char kM1[] = "11111111-0000-4000-8000-000000000001";
const char kM2[] = "11111111-0000-4000-8000-000000000002";
const char kM3[] = "11111111-0000-4000-8000-000000000003";
const char kS1[] = "22222222-0000-4000-8000-000000000001";

std::string TcpMaster(int slaveId, const std::string& points, int port = 1) {
  return "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(port) +
         ",\"slave_id\":" + std::to_string(slaveId) + ",\"points\":[" + points + "]}";
}

TEST_F(ModbusDeviceTest, LinesAreSharedByPortOrEndpointAndLimitedToEight) {
  std::string log = Logged([&] {
    Device(kM1, R"j({"type":"master","port":"/dev/ttyUSB1","baud":19200,"slave_id":1})j");
    Device(kM2, R"j({"type":"master","port":"/dev/ttyUSB1","baud":9600,"slave_id":2})j");
    Device(kM3, R"j({"type":"master","port":"/dev/ttyUSB2","slave_id":1})j");
  });
  ASSERT_EQ(g_ModbusMasterRegistry->count, 2);
  ModbusMaster* usb1 = ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "/dev/ttyUSB1");
  ASSERT_NE(usb1, nullptr);
  EXPECT_EQ(usb1->slaveCount, 2);
  EXPECT_EQ(usb1->daemon.baud, 19200);
  EXPECT_NE(log.find("ModbusMasterRegistry: Reusing master for /dev/ttyUSB1\n"), std::string::npos) << log;

  // A TCP endpoint is a line of its own, shared by the devices on the same host and port.
  const char* ids[] = {"11111111-0000-4000-8000-000000000011", "11111111-0000-4000-8000-000000000012",
                       "11111111-0000-4000-8000-000000000013", "11111111-0000-4000-8000-000000000014",
                       "11111111-0000-4000-8000-000000000015", "11111111-0000-4000-8000-000000000016",
                       "11111111-0000-4000-8000-000000000017"};
  Device(ids[0], TcpMaster(1, "", 5));
  Device(ids[1], TcpMaster(2, "", 5));
  EXPECT_EQ(g_ModbusMasterRegistry->count, 3);
  EXPECT_EQ(ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "127.0.0.1:5")->slaveCount, 2);
  for (int i = 2; i < 7; i++) Device(ids[i], TcpMaster(1, "", 5 + i));
  EXPECT_EQ(g_ModbusMasterRegistry->count, 8);
  log = Logged([&] { Device("11111111-0000-4000-8000-000000000099", TcpMaster(1, "", 99), -3); });
  EXPECT_NE(log.find("ModbusMasterRegistry: Max masters reached\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -3\n"), std::string::npos) << log;
}

TEST_F(ModbusDeviceTest, AFullLineAndADuplicateSlaveIdFailTheCreateAndLeaveNoPoints) {
  const std::string point = R"j({"name":"v","direction":1,"type":2})j";
  for (int i = 1; i <= 32; i++) {
    char id[40];
    snprintf(id, sizeof(id), "33333333-0000-4000-8000-%012d", i);
    ASSERT_NE(Device(id, TcpMaster(i, point)), nullptr) << i;
  }
  std::string log = Logged([&] { Device("33333333-0000-4000-8000-000000000033", TcpMaster(33, point), -3); });
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Max slaves reached\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -4\n"), std::string::npos) << log;
  // On a device record that stays (a commit's), the points made before the failure are gone.
  BareDevice bare("33333333-0000-4000-8000-000000000034");
  JSONRef data(json_loads(TcpMaster(34, point).c_str(), 0, nullptr));
  Logged([&] { EXPECT_EQ(ModbusMasterDevice_Create(nullptr, nullptr, data.get(), &bare.device), -2); });
  EXPECT_EQ(bare.device.points.count, 0u);
  EXPECT_EQ(bare.device.handle, nullptr);

  // Only the first of two devices with one slave id would ever receive values.
  log = Logged([&] { Device("44444444-0000-4000-8000-000000000001", TcpMaster(7, point, 2)); });
  log = Logged([&] { Device("44444444-0000-4000-8000-000000000002", TcpMaster(7, point, 2), -3); });
  EXPECT_NE(log.find("ModbusMasterDevice: slave_id=7 is already on 127.0.0.1:2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -5\n"), std::string::npos) << log;
  EXPECT_EQ(Devices(), 32 + 1);
}

const char kReadPoints[] =
    R"j({"name":"a","direction":1,"type":2,"registers":[{"function":3,"address":10}]},)j"
    R"j({"name":"b","direction":1,"type":2,"registers":[{"function":3,"address":11}]},)j"
    R"j({"name":"twin","direction":1,"type":2,"modbus_function":3,"modbus_address":11,"registers":[]},)j"
    R"j({"name":"out","direction":0,"type":2,"modbus_address":12},)j"
    R"j({"name":"counter","direction":1,"type":3,"combine":"uint32_be",)j"
    R"j("registers":[{"function":4,"address":100},{"function":4,"address":101}]},)j"
    R"j({"name":"coil","direction":1,"type":9,"modbus_function":1,"modbus_address":3,"poll_interval":250})j";

TEST_F(ModbusDeviceTest, PolledValuesReachEveryReadPointHoldingTheRegisterAndNoWritePoint) {
  VirtualDevice* d = Device(kM1, TcpMaster(1, kReadPoints));
  ASSERT_NE(d, nullptr);
  ModbusMasterDevice* m = Master(d);
  ASSERT_EQ(m->pointCount, 6);
  FakeLine line;
  line.Up(&m->master->daemon);
  // One frame per run of registers; the counter's two registers are one frame.
  std::vector<Frame> subs = line.Sent();
  std::vector<Frame> expected = {
      {MODBUS_MSG_SUBSCRIBE, Cat({1, 3}, Le({10, 1, 1000, 0}))}, {MODBUS_MSG_SUBSCRIBE, Cat({1, 3}, Le({11, 1, 1000, 0}))},
      {MODBUS_MSG_SUBSCRIBE, Cat({1, 3}, Le({11, 1, 1000, 0}))}, {MODBUS_MSG_SUBSCRIBE, Cat({1, 4}, Le({100, 2, 1000, 0}))},
      {MODBUS_MSG_SUBSCRIBE, Cat({1, 1}, Le({3, 1, 250, 0}))},
  };
  EXPECT_EQ(subs, expected);

  // Count 3 from address 10: "a", both holders of 11, and not the write point at 12.
  line.Deliver(MODBUS_MSG_VALUE, Cat({1, 3}, Le({10, 3, 5, 6, 7})));
  EXPECT_EQ(Text(Point(d, "a")->value), "UI16(5)");
  EXPECT_EQ(Text(Point(d, "b")->value), "UI16(6)");
  EXPECT_EQ(Text(Point(d, "twin")->value), "UI16(6)");
  EXPECT_NE(Text(Point(d, "out")->value), "UI16(7)");
  EXPECT_EQ(m->online, 1);

  // A counter above 2^24 arrives in one frame and is combined once, exactly.
  line.Deliver(MODBUS_MSG_VALUE, Cat({1, 4}, Le({100, 2, 0x0100, 0x0001})));
  EXPECT_EQ(Text(Point(d, "counter")->value), "UI32(16777217)");
  line.Deliver(MODBUS_MSG_VALUE, Cat({1, 1}, Le({3, 1, 1})));
  EXPECT_EQ(Text(Point(d, "coil")->value), "BOOL(True)");

  // Frames shorter than their type's minimum, and values beyond the payload, are not read.
  std::string log = Logged([&] {
    line.Deliver(MODBUS_MSG_VALUE, {1, 3, 10, 0, 1});
    line.Deliver(MODBUS_MSG_VALUE, Cat({1, 3}, Le({10, 5, 9})));
    line.Deliver(MODBUS_MSG_ERROR, {1, 3, 10, 0});
    line.Deliver(MODBUS_MSG_STATUS, {1});
    line.Deliver(MODBUS_MSG_VALUE, Cat({9, 3}, Le({10, 1, 1})));
  });
  EXPECT_EQ(Text(Point(d, "a")->value), "UI16(9)");
  EXPECT_EQ(Text(Point(d, "b")->value), "UI16(6)");
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Message type 4 of 5 bytes is too short, dropped\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Value for unknown slave_id=9\n"), std::string::npos) << log;

  // 110 marks the slave offline without a line of its own; an unchanged Status logs nothing.
  log = Logged([&] {
    line.Deliver(MODBUS_MSG_ERROR, Cat({1, 3}, Le({10, 110, 0})));
    EXPECT_EQ(m->online, 0);
    line.Deliver(MODBUS_MSG_STATUS, {1, 0});
  });
  EXPECT_EQ(log.find("is now"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice: Error slave_id=1 fc=3 addr=10 code=110\n"), std::string::npos) << log;
  log = Logged([&] { line.Deliver(MODBUS_MSG_STATUS, {1, 1}); });
  EXPECT_NE(log.find("ModbusMasterDevice: slave_id=1 is now ONLINE\n"), std::string::npos) << log;
}

TEST_F(ModbusDeviceTest, WritesAreNeverLostWhileTheLineIsDown) {
  VirtualDevice* d = Device(kM1, TcpMaster(4, R"j({"name":"set","direction":0,"type":2,"value":"UI16(1)"},)j"
                                             R"j({"name":"wide","direction":0,"type":3,"combine":"uint32_be",)j"
                                             R"j("registers":[{"address":20},{"address":21}]},)j"
                                             R"j({"name":"coil","direction":0,"type":9,"modbus_function":1})j"));
  ASSERT_NE(d, nullptr);
  ModbusMasterDevice* m = Master(d);
  VirtualPoint* set = Point(d, "set");
  // Written from outside while the line is down: nothing goes out, nothing is forgotten.
  ASSERT_EQ(VirtualPoint_ReceivedValue(set, ComValue_QuickParse("UI16(77)")), 0);
  for (int i = 0; i < 5; i++) {
    Work();
    VirtualPoint_Work(set, FakeClock::Monotonic() + 1000 * (i + 1));  // the point's own push runs meanwhile
  }
  FakeLine line;
  line.Up(&m->master->daemon);
  line.Sent();
  Work();
  std::vector<Frame> sent = line.Sent();
  EXPECT_EQ(sent, (std::vector<Frame>{Write(4, 6, 0, 77), Write(4, 6, 20, 0), Write(4, 6, 21, 0), Write(4, 5, 0, 0)}));
  Work();
  EXPECT_TRUE(line.Sent().empty());

  // A cloud write goes out on the next turn, with 6 for a register configured with 3.
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "wide"), ComValue_QuickParse("UI32(16777217)")), 0);
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 20, 0x0100), Write(4, 6, 21, 1)}));

  // A lost line rewrites every write point once it is back.
  line.Down();
  EXPECT_FALSE(ModbusMaster_IsReady(m->master));
  line.Up(&m->master->daemon);
  line.Sent();
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77), Write(4, 6, 20, 0x0100), Write(4, 6, 21, 1),
                                             Write(4, 5, 0, 0)}));
}

TEST_F(ModbusDeviceTest, ASlaveDeviceFillsItsMapAndTakesExternalWrites) {
  std::string log = Logged([&] {
    Device(kS1, R"j({"type":"slave","port":"/dev/ttyS7","points":[)j"
                R"j({"name":"level","direction":0,"type":2,"value":"UI16(42)","modbus_address":5},)j"
                R"j({"name":"temp","direction":1,"type":10,"combine":"float32_be",)j"
                R"j("registers":[{"address":10},{"address":11}]},)j"
                R"j({"name":"beyond","direction":1,"type":2,"modbus_address":150}]})j");
  });
  VirtualDevice* d = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kS1, &d), 0);
  ModbusSlaveDevice* s = Slave(d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->daemon.mode, MODBUS_DAEMON_MODE_SLAVE_RTU);
  EXPECT_EQ(std::vector<int>(s->daemon.mapSizes, s->daemon.mapSizes + 4), (std::vector<int>{0, 0, 100, 0}));
  // A register beyond the map could never be served.
  EXPECT_EQ(s->pointCount, 2);
  EXPECT_EQ(Point(d, "beyond"), nullptr);
  EXPECT_NE(log.find("Point 'beyond' register fc=3 addr=150 lies beyond its map of 100, not created"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ModbusSlaveDevice: Initialized on /dev/ttyS7 (2 points, mapping: 0 coils, 0 ibits, 100 regs, "
                     "0 iregs)\n"),
            std::string::npos)
      << log;

  FakeLine line;
  line.Up(&s->daemon);
  const Frame level = {MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 42}))};
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{level}));
  Work();
  EXPECT_TRUE(line.Sent().empty());
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "level"), ComValue_QuickParse("UI16(43)")), 0);
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{{MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 43}))}}));

  // Two registers of a float written in one frame are combined once both are stored.
  log = Logged([&] { line.Deliver(MODBUS_MSG_EXTERNAL_WRITE, Cat({3}, Le({10, 2, 0x4049, 0x0fdb}))); });
  EXPECT_NEAR(ComValue_ToDouble(&Point(d, "temp")->value), 3.14159274, 1e-6);
  EXPECT_NE(log.find("ModbusSlaveDevice: Received write for 'temp' fc=3 addr=11\n"), std::string::npos) << log;
  // A write into a register of a point the controller writes is not taken up.
  line.Deliver(MODBUS_MSG_EXTERNAL_WRITE, Cat({3}, Le({5, 1, 999})));
  EXPECT_EQ(Text(Point(d, "level")->value), "UI16(43)");

  log = Logged([&] {
    line.Deliver(MODBUS_MSG_STATUS, {1, 1});
    EXPECT_EQ(s->externalMaster, 0);
    line.Deliver(MODBUS_MSG_STATUS, {0, 1});
    line.Deliver(MODBUS_MSG_STATUS, {0, 1});
  });
  EXPECT_EQ(s->externalMaster, 1);
  EXPECT_EQ(log.find("External master connected"), log.rfind("External master connected")) << log;

  // A restarted daemon gets every mapped point again; the loss clears the external master.
  line.Down();
  EXPECT_EQ(s->externalMaster, 0);
  line.Up(&s->daemon);
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{{MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 43}))}}));
}

TEST_F(ModbusDeviceTest, ASlaveOverTcpUsesItsBindAddressAndPort) {
  VirtualDevice* d = Device(kS1, R"j({"type":"slave","tcp_bind":"0.0.0.0","tcp_port":1502,"nb_bits":8})j");
  ASSERT_NE(Slave(d), nullptr);
  EXPECT_EQ(Slave(d)->daemon.mode, MODBUS_DAEMON_MODE_SLAVE_TCP);
  EXPECT_STREQ(Slave(d)->daemon.name, "slave:0.0.0.0:1502");
  EXPECT_EQ(Slave(d)->daemon.mapSizes[0], 8);
  std::string log = Logged([&] { Device(kM1, R"j({"type":"slave"})j", -3); });
  EXPECT_NE(log.find("ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)\n"), std::string::npos);
}

// A commit whose save fails rolls the document's "data" back before the staged handle is
// released: the release must follow the handle, not the document.
TEST_F(ModbusDeviceTest, ACommitRollbackReleasesTheHandleItReallyHas) {
  VirtualDevice* d = Device(kM1, TcpMaster(1, R"j({"name":"v","direction":1,"type":2})j"));
  ASSERT_NE(Master(d), nullptr);
  JSONRef staged(json_loads(R"j({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":3,
                               "points":[{"name":"w","direction":0,"type":2}]})j",
                            0, nullptr));
  ASSERT_EQ(VirtualDevice_SetData(d, staged.get()), 0);
  char path[VIRTUALDEVICE_PATH_MAX];
  ASSERT_EQ(VirtualDevice_GetPath(d, path, sizeof(path)), 0);
  ASSERT_EQ(unlink(path), 0);
  ASSERT_EQ(mkdir(path, 0700), 0);  // the document can no longer be written
  testing::internal::CaptureStdout();
  int rc = VirtualDevice_CommitData(d);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -5);
  ASSERT_NE(d->handle, nullptr);
  EXPECT_EQ(*(int32_t*)d->handle, MODBUS_HANDLE_MASTER);
  EXPECT_NE(Point(d, "v"), nullptr);
  EXPECT_EQ(Point(d, "w"), nullptr);
  rmdir(path);
}

TEST_F(ModbusDeviceTest, DestroyFollowsTheHandleAndADeviceWithoutOneIsFine) {
  VirtualDevice* s = Device(kS1, R"j({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":4})j");
  VirtualDevice* m = Device(kM1, TcpMaster(1, R"j({"name":"v","direction":1,"type":2})j"));
  ASSERT_TRUE(s && m);
  EXPECT_EQ(MBS_Destroy(nullptr, kS1), 0);
  EXPECT_EQ(s->handle, nullptr);
  EXPECT_EQ(MBS_Destroy(nullptr, kS1), 0);
  EXPECT_EQ(MBS_Destroy(nullptr, kM1), 0);
  EXPECT_EQ(m->handle, nullptr);
  EXPECT_EQ(Point(m, "v"), nullptr);
  EXPECT_EQ(ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "127.0.0.1:1")->slaveCount, 0);
  std::string log = Logged([&] { EXPECT_EQ(MBS_Destroy(nullptr, "99999999-0000-4000-8000-000000000000"), -1); });
  EXPECT_NE(log.find("MBS_Destroy: Device 99999999-0000-4000-8000-000000000000 not found\n"), std::string::npos);
  log = Logged([&] {
    Device(kM2, R"j({"port":"/dev/ttyUSB1"})j", -3);
    Device(kM3, R"j({"type":"other"})j", -3);
  });
  EXPECT_NE(log.find("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')\n"),
            std::string::npos);
  EXPECT_NE(log.find("MBS_Create: unknown type 'other' (expected 'master' or 'slave')\n"), std::string::npos);
}

struct PathCase {
  const char* what;
  std::string path;
};

TEST_F(ModbusDeviceTest, TheModuleStartsOnlyWithAnAbsoluteExecutableDaemonPath) {
  ModbusVAPP_Stop(&module_);
  ASSERT_TRUE(WriteTestFile("plain", "#!/bin/sh\n"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const PathCase cases[] = {
      {"relative", "vexa_modbus_standin"},
      {"not executable", std::string(cwd) + "/plain"},
      {"a folder", cwd},
      {"missing", "/nonexistent/ModbusDaemon"},
  };
  for (const PathCase& c : cases) {
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", c.path.c_str());
    std::string log = Logged([&] { EXPECT_EQ(ModbusVAPP_Start(&module_), -2) << c.what; });
    EXPECT_NE(log.find("is not the absolute path of an executable file"), std::string::npos) << c.what;
    EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
    EXPECT_EQ(VirtualManager_GetModel(MODBUS_MODEL_KEY), nullptr);
  }
  JSONRef config(json_pack("{s:s}", "daemon_path", VEXA_MODBUS_STANDIN));
  JSONRef applied(ModbusVAPP_SetConfig(&module_, config.get()));
  EXPECT_STREQ(json_string_value(json_object_get(applied.get(), "daemon_path")), VEXA_MODBUS_STANDIN);
  EXPECT_EQ(ModbusVAPP_Start(&module_), 0);
}

}  // namespace
