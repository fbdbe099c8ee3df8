// Modbus master and slave devices inside the virtual device manager, against lines whose daemon
// is a socket pair: the test reads what the device sends and hands it the daemon's frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
#include "tests/support/Capture.h"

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

// The daemon's answers to a Write: Written, or Error with its code.
Frame Written(uint8_t slave, uint8_t fc, uint16_t address) {
  return {MODBUS_MSG_WRITTEN, Cat({slave, fc}, Le({address, 1}))};
}
Frame Error(uint8_t slave, uint8_t fc, uint16_t address, int32_t code) {
  return {MODBUS_MSG_ERROR,
          Cat({slave, fc}, Le({address, (uint16_t)(code & 0xffff), (uint16_t)((uint32_t)code >> 16)}))};
}
Frame Status(uint8_t slave, uint8_t online) { return {MODBUS_MSG_STATUS, {slave, online}}; }

// The four registers of a double, most significant first.
std::vector<uint16_t> DoubleWords(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof(bits));
  return {(uint16_t)(bits >> 48), (uint16_t)(bits >> 32), (uint16_t)(bits >> 16), (uint16_t)bits};
}

size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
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
  void Deliver(FakeLine& line, const Frame& f) { line.Deliver(f.type, f.payload); }
  VirtualPoint* Set(VirtualDevice* d, const char* name, const char* value) {
    VirtualPoint* p = Point(d, name);
    EXPECT_EQ(VirtualPoint_ReceivedValue(p, ComValue_QuickParse(value)), 0) << name << " " << value;
    return p;
  }
  static ModbusPoint* Entry(ModbusMasterDevice* m, const char* name) {
    for (int i = 0; i < m->pointCount; i++)
      if (strcmp(m->points[i].point->name, name) == 0) return &m->points[i];
    return nullptr;
  }
  // Runs fn with the console captured and returns what was logged.
  template <typename Fn>
  std::string Logged(Fn&& fn) {
    CaptureStdout();
    fn();
    return CapturedStdout();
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
  EXPECT_NE(log.find("ModbusMasterRegistry: Reusing master for /dev/ttyUSB1\r\n"), std::string::npos) << log;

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
  EXPECT_NE(log.find("ModbusMasterRegistry: Max masters reached\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -3\r\n"), std::string::npos) << log;
}

TEST_F(ModbusDeviceTest, AFullLineAndADuplicateSlaveIdFailTheCreateAndLeaveNoPoints) {
  const std::string point = R"j({"name":"v","direction":1,"type":2})j";
  for (int i = 1; i <= 32; i++) {
    char id[40];
    snprintf(id, sizeof(id), "33333333-0000-4000-8000-%012d", i);
    ASSERT_NE(Device(id, TcpMaster(i, point)), nullptr) << i;
  }
  std::string log = Logged([&] { Device("33333333-0000-4000-8000-000000000033", TcpMaster(33, point), -3); });
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Max slaves reached\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -4\r\n"), std::string::npos) << log;
  // On a device record that stays (a commit's), the points made before the failure are gone.
  BareDevice bare("33333333-0000-4000-8000-000000000034");
  JSONRef data(json_loads(TcpMaster(34, point).c_str(), 0, nullptr));
  Logged([&] { EXPECT_EQ(ModbusMasterDevice_Create(nullptr, nullptr, data.get(), &bare.device), -2); });
  EXPECT_EQ(bare.device.points.count, 0u);
  EXPECT_EQ(bare.device.handle, nullptr);

  // Only the first of two devices with one slave id would ever receive values.
  log = Logged([&] { Device("44444444-0000-4000-8000-000000000001", TcpMaster(7, point, 2)); });
  log = Logged([&] { Device("44444444-0000-4000-8000-000000000002", TcpMaster(7, point, 2), -3); });
  EXPECT_NE(log.find("ModbusMasterDevice: slave_id=7 is already on 127.0.0.1:2\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -5\r\n"), std::string::npos) << log;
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
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Message type 4 of 5 bytes is too short, dropped\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ModbusMaster(127.0.0.1:1): Value for unknown slave_id=9\r\n"), std::string::npos) << log;

  // 110 marks the slave offline without a line of its own; an unchanged Status logs nothing.
  log = Logged([&] {
    line.Deliver(MODBUS_MSG_ERROR, Cat({1, 3}, Le({10, 110, 0})));
    EXPECT_EQ(m->online, 0);
    line.Deliver(MODBUS_MSG_STATUS, {1, 0});
  });
  EXPECT_EQ(log.find("is now"), std::string::npos) << log;
  EXPECT_NE(log.find("ModbusMasterDevice: Error slave_id=1 fc=3 addr=10 code=110\r\n"), std::string::npos) << log;
  log = Logged([&] { line.Deliver(MODBUS_MSG_STATUS, {1, 1}); });
  EXPECT_NE(log.find("ModbusMasterDevice: slave_id=1 is now ONLINE\r\n"), std::string::npos) << log;
}

TEST_F(ModbusDeviceTest, HeldWritesAreNeverLostWhileTheLineIsDownAndPointsNobodySetAreNeverWritten) {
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
  EXPECT_EQ(Text(set->value), "UI16(77)");
  EXPECT_FALSE(Entry(m, "set")->live);
  FakeLine line;
  line.Up(&m->master->daemon);
  line.Sent();
  Work();
  // Neither the configured value of "set" nor the zeros of "wide" and "coil" were set through
  // the controller: only 77 goes out, and the field device keeps what the others hold.
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77)}));
  Deliver(line, Written(4, 6, 0));
  EXPECT_TRUE(Entry(m, "set")->live);
  Work();
  EXPECT_TRUE(line.Sent().empty());

  // A cloud write goes out on the next turn, with 6 for a register configured with 3.
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "wide"), ComValue_QuickParse("UI32(16777217)")), 0);
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 20, 0x0100), Write(4, 6, 21, 1)}));

  // A lost line rewrites every held point once it is back, confirmed or not.
  line.Down();
  EXPECT_FALSE(ModbusMaster_IsReady(m->master));
  EXPECT_FALSE(Entry(m, "set")->live);
  line.Up(&m->master->daemon);
  line.Sent();
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77), Write(4, 6, 20, 0x0100), Write(4, 6, 21, 1)}));
}

struct AnswerCase {
  const char* what;
  std::vector<Frame> answers;  // to the two Writes of "wide" (slave 4, registers 20 and 21, code 6)
  bool live;
  bool resent;  // on the point's poll interval: a failure was reported (a missing answer is awaited)
};

// A write is done only when the slave has confirmed every register of its value.
TEST_F(ModbusDeviceTest, AWritePointIsLiveOnlyOnceTheSlaveConfirmedEveryRegisterOfItsValue) {
  VirtualDevice* d = Device(kM1, TcpMaster(4, R"j({"name":"wide","direction":0,"type":3,"combine":"uint32_be",)j"
                                              R"j("registers":[{"address":20},{"address":21}]},)j"
                                              R"j({"name":"r","direction":1,"type":2,"modbus_address":21})j"));
  ASSERT_NE(d, nullptr);
  ModbusMasterDevice* m = Master(d);
  FakeLine line;
  line.Up(&m->master->daemon);
  line.Sent();
  const AnswerCase cases[] = {
      {"both registers confirmed", {Written(4, 6, 20), Written(4, 6, 21)}, true, false},
      {"one register confirmed", {Written(4, 6, 21)}, false, false},
      {"another address", {Written(4, 6, 20), Written(4, 6, 22)}, false, false},
      {"another function code", {Written(4, 16, 20), Written(4, 16, 21)}, false, false},
      {"another slave", {Written(5, 6, 20), Written(5, 6, 21)}, false, false},
      {"an error for one register", {Written(4, 6, 20), Error(4, 6, 21, 112345680)}, false, true},
      {"an error after both confirmed",
       {Written(4, 6, 20), Written(4, 6, 21), Error(4, 6, 20, 112345680)},
       false,
       true},
      {"an error for a read of the same register",
       {Written(4, 6, 20), Error(4, 3, 21, 112345680), Written(4, 6, 21)},
       true,
       false},
      {"the slave timed out since",
       {Written(4, 6, 20), Written(4, 6, 21), Error(4, 3, 21, MODBUS_ERROR_TIMEOUT)},
       false,
       true},
      {"the slave went offline since", {Written(4, 6, 20), Written(4, 6, 21), Status(4, 0)}, false, true},
  };
  uint32_t value = 1000;
  for (const AnswerCase& c : cases) {
    Set(d, "wide", ("UI32(" + std::to_string(++value) + ")").c_str());
    FakeClock::Advance(5000);
    Logged([&] { Work(); });
    EXPECT_EQ(line.Sent().size(), 2u) << c.what;
    EXPECT_FALSE(Entry(m, "wide")->live) << c.what;
    Logged([&] {
      for (const Frame& f : c.answers) Deliver(line, f);
    });
    EXPECT_EQ(Entry(m, "wide")->live, c.live) << c.what;
    // A failure sends the value again on the point's poll interval (1000 ms), not before.
    FakeClock::Advance(999);
    Logged([&] { Work(); });
    EXPECT_TRUE(line.Sent().empty()) << c.what;
    FakeClock::Advance(1);
    Logged([&] { Work(); });
    EXPECT_EQ(line.Sent().size(), c.resent ? 2u : 0u) << c.what;
    // Answers still missing arrive late: the next value goes out only after them.
    if (Entry(m, "wide")->awaiting)
      Logged([&] {
        Deliver(line, Written(4, 6, 20));
        Deliver(line, Written(4, 6, 21));
      });
  }
  // A read point is live from its first answered poll until an error for its register.
  EXPECT_FALSE(Entry(m, "r")->live);
  Deliver(line, {MODBUS_MSG_VALUE, Cat({4, 3}, Le({21, 1, 9}))});
  EXPECT_TRUE(Entry(m, "r")->live);
  Logged([&] { Deliver(line, Error(4, 6, 21, 112345680)); });
  EXPECT_TRUE(Entry(m, "r")->live) << "a write's error says nothing of the read";
  Logged([&] { Deliver(line, Error(4, 3, 21, 112345680)); });
  EXPECT_FALSE(Entry(m, "r")->live);
}

// The module wakes only for a retry that is due; everything else reports work when it comes, and
// a write that waits for its answer is not sent again.
TEST_F(ModbusDeviceTest, AFailedWriteIsRetriedOnItsPollIntervalWhichIsTheOnlyTimeTheModuleDeclares) {
  VirtualDevice* d = Device(kM1, TcpMaster(4, R"j({"name":"set","direction":0,"type":2,"poll_interval":500},)j"
                                              R"j({"name":"fast","direction":0,"type":2,"poll_interval":0,)j"
                                              R"j("modbus_address":1})j"));
  ASSERT_NE(d, nullptr);
  ModbusMasterDevice* m = Master(d);
  App app{};
  module_.app = &app;
  auto declared = [&]() {
    app.declared = 0;
    Logged([&] { Work(); });
    return app.declared ? app.runBy : 0;
  };
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER) << "nothing held, nothing due";
  Set(d, "set", "UI16(77)");
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER) << "a line that is down reports its readiness";
  FakeLine line;
  g_StateMachineWorker.moreWork = 0;
  line.Up(&m->master->daemon);
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1) << "a line that became ready has writes to send";
  line.Sent();
  uint64_t t0 = FakeClock::Monotonic();
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER);
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77)}));
  // While the send waits for its answer nothing is timed; a failure reports work and the retry
  // is then due on the poll interval.
  FakeClock::Advance(10);
  g_StateMachineWorker.moreWork = 0;
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER);
  Logged([&] { Deliver(line, Error(4, 6, 0, MODBUS_ERROR_TIMEOUT)); });
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
  FakeClock::SetMonotonic(t0 + 499);
  EXPECT_EQ(declared(), t0 + 500);
  EXPECT_TRUE(line.Sent().empty());
  FakeClock::SetMonotonic(t0 + 500);
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER);
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77)}));
  // An answer that does not come is waited for: the slave gets no pile of writes.
  FakeClock::SetMonotonic(t0 + 5000);
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER);
  EXPECT_TRUE(line.Sent().empty());
  Deliver(line, Written(4, 6, 0));
  EXPECT_TRUE(Entry(m, "set")->live);
  EXPECT_EQ(declared(), STATEMACHINE_RUN_NEVER);
  EXPECT_TRUE(line.Sent().empty());

  // A poll interval of 0 retries every 100 ms, not on every pass.
  Set(d, "fast", "UI16(5)");
  uint64_t t1 = FakeClock::Monotonic();
  declared();
  EXPECT_EQ(line.Sent().size(), 1u);
  Logged([&] { Deliver(line, Error(4, 6, 1, 112345680)); });
  FakeClock::Advance(50);
  EXPECT_EQ(declared(), t1 + 100);
  EXPECT_TRUE(line.Sent().empty());
  FakeClock::Advance(50);
  declared();
  EXPECT_EQ(line.Sent().size(), 1u);
  Deliver(line, Written(4, 6, 1));

  // A slave that is lost makes the confirmed write pending again, and says so to the loop.
  g_StateMachineWorker.moreWork = 0;
  Logged([&] { Deliver(line, Status(4, 0)); });
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
  EXPECT_FALSE(Entry(m, "set")->live);
  declared();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{Write(4, 6, 0, 77)}));
  module_.app = nullptr;
}

struct FirstSetCase {
  const char* what;
  const char* point;  // the point's settings after its name and direction
  const char* set;
  std::vector<uint16_t> registers;  // what the slave must be sent, computed from the value's bits
};

std::vector<uint16_t> FloatWords(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof(bits));
  return {(uint16_t)(bits >> 16), (uint16_t)bits};
}

// A set goes to the slave unless the slave has confirmed that very value: the value a point
// shows at start, and a value that differs by less than a comparison's tolerance, included.
TEST_F(ModbusDeviceTest, ASetGoesToTheSlaveUnlessItConfirmedThatVeryValue) {
  const FirstSetCase cases[] = {
      {"the zero of a point without a value", R"j("type":2)j", "UI16(0)", {0}},
      {"the configured value", R"j("type":2,"value":"UI16(5)")j", "UI16(5)", {5}},
      {"a double 0.00005 off", R"j("type":11,"value":"DOUBLE(1.0)","combine":"float64_be")j", "DOUBLE(1.00005)",
       DoubleWords(1.00005)},
      {"a float 0.005 off", R"j("type":10,"value":"FLOAT(21.5)","combine":"float32_be")j", "FLOAT(21.505)",
       FloatWords(21.505f)},
  };
  int port = 10;
  for (const FirstSetCase& c : cases) {
    SCOPED_TRACE(c.what);
    port++;
    const std::string id = "33333333-0000-4000-8000-0000000000" + std::to_string(port);
    size_t n = c.registers.size();
    std::string regs;
    for (size_t j = 0; j < n; j++) regs += std::string(j ? "," : "") + "{\"address\":" + std::to_string(40 + j) + "}";
    VirtualDevice* d = Device(id.c_str(), TcpMaster(4, std::string(R"j({"name":"sp","direction":0,)j") + c.point +
                                                           ",\"registers\":[" + regs + "]}",
                                                    port));
    ASSERT_NE(d, nullptr);
    ModbusMasterDevice* m = Master(d);
    FakeLine line;
    line.Up(&m->master->daemon);
    line.Sent();
    Logged([&] { Work(); });
    EXPECT_TRUE(line.Sent().empty()) << "nothing set, nothing written";
    Set(d, "sp", c.set);
    Logged([&] { Work(); });
    std::vector<Frame> expected;
    for (size_t j = 0; j < n; j++) expected.push_back(Write(4, 6, (uint16_t)(40 + j), c.registers[j]));
    EXPECT_EQ(line.Sent(), expected);
    // Set again before the slave answered: the value in flight carries it.
    Set(d, "sp", c.set);
    Logged([&] { Work(); });
    EXPECT_TRUE(line.Sent().empty());
    for (size_t j = 0; j < n; j++) Deliver(line, Written(4, 6, (uint16_t)(40 + j)));
    EXPECT_TRUE(Entry(m, "sp")->live);
    // Confirmed, the same value is no change; after the slave was lost it is one again.
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(d, "sp"), ComValue_QuickParse(c.set)), 1);
    Logged([&] { Deliver(line, Status(4, 0)); });
    FakeClock::Advance(5000);
    Logged([&] { Work(); });
    EXPECT_EQ(line.Sent(), expected) << "the lost slave gets the held value again";
    Set(d, "sp", c.set);
    Logged([&] { Work(); });
    EXPECT_TRUE(line.Sent().empty()) << "and only once";
  }
}

struct StallCase {
  const char* what;
  int32_t answer;         // the daemon's answer to each Write: an error code, 0 Written
  int answerAfterMs;      // the daemon answers a Write this late (the slave stalls), 0 at once
  bool newValues;         // 21 and 22 are set at 2 and 2.5 s
  int writesExpected;     // sends over the 6 s: never a second one while one is unanswered
};

// A slave that stalls or answers "busy" gets one write at a time, the newest value, and retries
// that back off; never a pile of the same value.
TEST_F(ModbusDeviceTest, OneWritePerPointIsOutAtATimeAndARetryReplacesIt) {
  const int32_t busy = 112345678 + 6;  // the Modbus exception "slave device busy"
  const StallCase cases[] = {
      // Each send is answered 1.2 s late, a time-out, while the polls keep timing out: sends at
      // 0 and 1.3 s, the newest value set meanwhile right after that answer at 2.6 s, its retries
      // 1 and 2 s after their answers, at 3.9 and 5.9 s.
      {"a stalled slave", MODBUS_ERROR_TIMEOUT, 1200, true, 5},
      // Retries 1, 2 and 4 s after each refusal: sends at 0, 1 and 3 s.
      {"a busy slave", busy, 0, false, 3},
  };
  const char* ids[] = {kM2, kM3};
  int k = 0;
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualDevice* d = Device(ids[k], TcpMaster(4, R"j({"name":"sp","direction":0,"type":2},)j"
                                                   R"j({"name":"r","direction":1,"type":2,"modbus_address":9})j",
                                                20 + k));
    k++;
    ASSERT_NE(d, nullptr);
    ModbusMasterDevice* m = Master(d);
    FakeLine line;
    line.Up(&m->master->daemon);
    line.Sent();
    Set(d, "sp", "UI16(20)");
    int writes = 0, outstanding = 0;
    int64_t answerAt = -1;
    uint16_t lastValue = 0;
    for (int t = 0; t <= 6000; t += 100) {
      if (c.newValues && t == 2000) Set(d, "sp", "UI16(21)");
      if (c.newValues && t == 2500) Set(d, "sp", "UI16(22)");
      Logged([&] {
        Work();
        for (const Frame& f : line.Sent()) {
          if (f.type != MODBUS_MSG_WRITE) continue;
          writes++;
          EXPECT_EQ(outstanding, 0) << "a second write while one is unanswered, at " << t << " ms";
          outstanding++;
          lastValue = (uint16_t)(f.payload[6] | (f.payload[7] << 8));
          answerAt = t + c.answerAfterMs;
        }
        if (c.answerAfterMs) Deliver(line, Error(4, 3, 9, MODBUS_ERROR_TIMEOUT));  // the polls fail meanwhile
        if (outstanding && t >= answerAt) {
          Deliver(line, c.answer ? Error(4, 6, 0, c.answer) : Written(4, 6, 0));
          outstanding = 0;
        }
      });
      FakeClock::Advance(100);
    }
    EXPECT_EQ(writes, c.writesExpected);
    EXPECT_EQ(lastValue, c.newValues ? 22 : 20) << "the newest value replaces the older ones";
  }
}

// A register that holds 777 on the field device keeps it: only what was set through the
// controller is written, and a set value comes back after a restart, to the last bit.
TEST_F(ModbusDeviceTest, OnlyValuesSetThroughTheControllerAreWrittenAndTheyReturnExactlyAfterARestart) {
  const std::string points = R"j({"name":"sp","direction":0,"type":11,"combine":"float64_be",)j"
                             R"j("registers":[{"address":40},{"address":41},{"address":42},{"address":43}]},)j"
                             R"j({"name":"never","direction":0,"type":2,"modbus_address":30},)j"
                             R"j({"name":"configured","direction":0,"type":2,"value":"UI16(5)","modbus_address":31})j";
  VirtualDevice* d = Device(kM1, TcpMaster(4, points));
  ASSERT_NE(d, nullptr);
  FakeLine line;
  line.Up(&Master(d)->master->daemon);
  line.Sent();
  Logged([&] { Work(); });
  EXPECT_TRUE(line.Sent().empty()) << "nothing was set through the controller";

  const double e = -2.718281828;
  VirtualPoint* sp = Set(d, "sp", "DOUBLE(-2.718281828)");
  Logged([&] { Work(); });
  std::vector<uint16_t> w = DoubleWords(e);
  const std::vector<Frame> exact = {Write(4, 6, 40, w[0]), Write(4, 6, 41, w[1]), Write(4, 6, 42, w[2]),
                                    Write(4, 6, 43, w[3])};
  EXPECT_EQ(line.Sent(), exact);
  // The document names the point, and the device saves it.
  JSONText member(json_object_get(d->document, MODBUS_SET_MEMBER), JSON_COMPACT);
  EXPECT_STREQ(member.get(), "[\"sp\"]");
  EXPECT_TRUE(sp->changed);
  ASSERT_EQ(Logged([&] { EXPECT_EQ(VirtualDevice_SaveFile(d), 0); }).find("failed"), std::string::npos);
  char path[VIRTUALDEVICE_PATH_MAX];
  ASSERT_EQ(VirtualDevice_GetPath(d, path, sizeof(path)), 0);
  std::string file = ReadTestFile(path);
  EXPECT_NE(file.find("\"sp\": \"DOUBLE(-2.718281828)\""), std::string::npos) << file;

  // A restart of the module loads the device from its file.
  Logged([&] {
    ASSERT_EQ(ModbusVAPP_Stop(&module_), 0);
    ASSERT_EQ(ModbusVAPP_Start(&module_), 0);
    ASSERT_EQ(VirtualManager_LoadDevices(VirtualManager_GetModel(MODBUS_MODEL_KEY)), 0);
  });
  ASSERT_EQ(VirtualManager_GetDeviceByID(kM1, &d), 0);
  ASSERT_NE(Master(d), nullptr);
  EXPECT_EQ(Text(Point(d, "sp")->value), Text(Point(d, "sp")->received));
  FakeLine again;
  again.Up(&Master(d)->master->daemon);
  again.Sent();
  Logged([&] { Work(); });
  EXPECT_EQ(again.Sent(), exact) << "the setpoint, unrounded, and nothing else";
  EXPECT_EQ(ComValue_ToDouble(&Point(d, "sp")->value), e);
}
TEST_F(ModbusDeviceTest, ASlaveDeviceFillsItsMapAndTakesExternalWrites) {
  std::string log = Logged([&] {
    Device(kS1, R"j({"type":"slave","port":"/dev/ttyS7","points":[)j"
                R"j({"name":"level","direction":0,"type":2,"value":"UI16(42)","modbus_address":5},)j"
                R"j({"name":"sp","direction":0,"type":11,"value":"DOUBLE(21.7)","scale":0.1,"modbus_address":6},)j"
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
  EXPECT_EQ(s->pointCount, 3);
  EXPECT_EQ(Point(d, "beyond"), nullptr);
  EXPECT_NE(log.find("Point 'beyond' register fc=3 addr=150 lies beyond its map of 100, not created"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ModbusSlaveDevice: Initialized on /dev/ttyS7 (3 points, mapping: 0 coils, 0 ibits, 100 regs, "
                     "0 iregs)\r\n"),
            std::string::npos)
      << log;

  FakeLine line;
  line.Up(&s->daemon);
  const Frame level = {MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 42}))};
  // 21.7 with scale 0.1 is served as 217 counts, the nearest.
  const Frame sp = {MODBUS_MSG_SET_REGISTER, Cat({3}, Le({6, 1, 217}))};
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{level, sp}));
  Work();
  EXPECT_TRUE(line.Sent().empty());
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(d, "level"), ComValue_QuickParse("UI16(43)")), 0);
  Work();
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{{MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 43}))}}));

  // Two registers of a float written in one frame are combined once both are stored.
  log = Logged([&] { line.Deliver(MODBUS_MSG_EXTERNAL_WRITE, Cat({3}, Le({10, 2, 0x4049, 0x0fdb}))); });
  EXPECT_NEAR(ComValue_ToDouble(&Point(d, "temp")->value), 3.14159274, 1e-6);
  EXPECT_NE(log.find("ModbusSlaveDevice: Received write for 'temp' fc=3 addr=11\r\n"), std::string::npos) << log;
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
  EXPECT_EQ(line.Sent(), (std::vector<Frame>{{MODBUS_MSG_SET_REGISTER, Cat({3}, Le({5, 1, 43}))}, sp}));
}

TEST_F(ModbusDeviceTest, ASlaveOverTcpUsesItsBindAddressAndPort) {
  VirtualDevice* d = Device(kS1, R"j({"type":"slave","tcp_bind":"0.0.0.0","tcp_port":1502,"nb_bits":8})j");
  ASSERT_NE(Slave(d), nullptr);
  EXPECT_EQ(Slave(d)->daemon.mode, MODBUS_DAEMON_MODE_SLAVE_TCP);
  EXPECT_STREQ(Slave(d)->daemon.name, "slave:0.0.0.0:1502");
  EXPECT_EQ(Slave(d)->daemon.mapSizes[0], 8);
  std::string log = Logged([&] { Device(kM1, R"j({"type":"slave"})j", -3); });
  EXPECT_NE(log.find("ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)\r\n"), std::string::npos);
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
  CaptureStdout();
  int rc = VirtualDevice_CommitData(d);
  CapturedStdout();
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
  EXPECT_NE(log.find("MBS_Destroy: Device 99999999-0000-4000-8000-000000000000 not found\r\n"), std::string::npos);
  log = Logged([&] {
    Device(kM2, R"j({"port":"/dev/ttyUSB1"})j", -3);
    Device(kM3, R"j({"type":"other"})j", -3);
  });
  EXPECT_NE(log.find("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("MBS_Create: unknown type 'other' (expected 'master' or 'slave')\r\n"), std::string::npos);
}

struct PathCase {
  const char* what;
  std::string path;
};

// The model, the stored devices and their points stand on a controller without the daemon; the
// points are not live, and the supervisor logs its failure once, not on every restart.
TEST_F(ModbusDeviceTest, WithoutAnExecutableDaemonTheModelTheDevicesAndTheirPointsStandNotLive) {
  ModbusVAPP_Stop(&module_);
  ASSERT_TRUE(WriteTestFile("plain", "#!/bin/sh\n"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(mkdir("virtual", 0700) == 0 || errno == EEXIST, true);
  const std::string doc = Doc(kM1, TcpMaster(4,
                                             R"j({"name":"r","direction":1,"type":2},)j"
                                             R"j({"name":"w","direction":0,"type":2,"modbus_address":1})j",
                                             9));
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kM1 + ".MBS", doc));
  const PathCase cases[] = {
      {"relative", "vexa_modbus_standin"},
      {"not executable", std::string(cwd) + "/plain"},
      {"a folder", cwd},
      {"missing", "/nonexistent/ModbusDaemon"},
  };
  int round = 0;
  for (const PathCase& c : cases) {
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", c.path.c_str());
    VirtualDevice* d = nullptr;
    round++;
    std::string log = Logged([&] {
      EXPECT_EQ(ModbusVAPP_Start(&module_), 0) << c.what;
      EXPECT_EQ(VirtualManager_LoadDevices(VirtualManager_GetModel(MODBUS_MODEL_KEY)), 0);
    });
    EXPECT_EQ(Occurrences(log, "is not the absolute path of an executable file"), 1u) << c.what << log;
    ASSERT_NE(VirtualManager_GetModel(MODBUS_MODEL_KEY), nullptr) << c.what;
    ASSERT_EQ(VirtualManager_GetDeviceByID(kM1, &d), 0) << c.what;
    ModbusMasterDevice* m = Master(d);
    ASSERT_NE(m, nullptr) << c.what;
    ASSERT_NE(Point(d, "r"), nullptr);
    ASSERT_NE(Point(d, "w"), nullptr);
    // The cloud can create more of them.
    EXPECT_NE(Logged([&] { EXPECT_NE(Device(kM2, TcpMaster(5, "", 9)), nullptr) << c.what; }), "");
    // Ten failed starts of the line's daemon: no process, one account of the failure.
    ModbusDaemon& daemon = m->master->daemon;
    log = Logged([&] {
      for (int i = 0; i < 20; i++) {
        ModbusDaemon_Work(&daemon, FakeClock::Monotonic());
        EXPECT_EQ(daemon.pid, -1);
      }
    });
    EXPECT_EQ(daemon.attempts, 10) << c.what;
    EXPECT_EQ(Occurrences(log, "ModbusDaemon(127.0.0.1:9): daemon_path " + c.path +
                                   " is not the absolute path of an executable file\r\n"),
              1u)
        << c.what << log;
    EXPECT_EQ(Occurrences(log, "Dead. Restarting"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "Restarting quietly until the daemon is ready\r\n"), 1u) << log;
    Set(d, "w", ("UI16(" + std::to_string(round) + ")").c_str());
    Logged([&] { Work(); });
    for (int i = 0; i < m->pointCount; i++) EXPECT_FALSE(m->points[i].live) << c.what;
    Logged([&] { ModbusVAPP_Stop(&module_); });
    EXPECT_EQ(VirtualManager_GetModel(MODBUS_MODEL_KEY), nullptr);
    unlink((std::string("virtual/") + kM2 + ".MBS").c_str());  // only the stored device comes back
  }
  snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", VEXA_MODBUS_STANDIN);
  EXPECT_EQ(ModbusVAPP_Start(&module_), 0);
}

struct ConfigCase {
  const char* what;
  std::string path;  // "" for no "daemon_path" at all
  bool accepted;
};

TEST_F(ModbusDeviceTest, SetConfigRefusesADaemonPathThatDoesNotFitAndKeepsThePathInForce) {
  const ConfigCase cases[] = {
      {"255 characters", "/" + std::string(254, 'p'), true},
      {"256 characters", "/" + std::string(255, 'p'), false},
      {"4096 characters", "/" + std::string(4095, 'p'), false},
      {"a short one", "/opt/modbus/daemon", true},
      {"none: the default", "", true},
  };
  for (const ConfigCase& c : cases) {
    snprintf(module_.daemonPath, sizeof(module_.daemonPath), "%s", "/usr/local/bin/before");
    JSONRef config(c.path.empty() ? json_object() : json_pack("{s:s}", "daemon_path", c.path.c_str()));
    json_t* applied = nullptr;
    std::string log = Logged([&] { applied = ModbusVAPP_SetConfig(&module_, config.get()); });
    JSONRef owned(applied);
    const std::string expected = c.path.empty() ? MODBUS_DAEMON_PATH_DEFAULT : c.path;
    if (c.accepted) {
      ASSERT_NE(applied, nullptr) << c.what;
      EXPECT_EQ(json_string_value(json_object_get(applied, "daemon_path")), expected) << c.what;
      EXPECT_EQ(std::string(module_.daemonPath), expected) << c.what;
    } else {
      EXPECT_EQ(applied, nullptr) << c.what;
      EXPECT_STREQ(module_.daemonPath, "/usr/local/bin/before") << c.what;
      EXPECT_NE(log.find("ModbusVAPP: daemon_path of " + std::to_string(c.path.size()) +
                         " characters refused (at most 255)\r\n"),
                std::string::npos)
          << log;
    }
  }
}

struct FloodCase {
  const char* what;
  bool toSlave;
  std::vector<Frame> frames;  // delivered in turn
  const char* text;
};

// A daemon that sends random valid frames must not fill the disk: every line its frames cause
// is limited per site, and no line ends with a second line end.
TEST_F(ModbusDeviceTest, FramesOfADaemonLogUnderThePerSiteLimitAndWithoutBlankLines) {
  VirtualDevice* md =
      Device(kM1, TcpMaster(1, R"j({"name":"r","direction":1,"type":2,"modbus_address":3},)j"
                               R"j({"name":"bad","direction":1,"type":2,"combine":"uint64_be",)j"
                               R"j("registers":[{"address":4},{"address":5},{"address":6},{"address":7}]})j"));
  VirtualDevice* sd = Device(kS1, R"j({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":6,"points":[)j"
                                  R"j({"name":"in","direction":1,"type":2,"modbus_address":7}]})j");
  ASSERT_TRUE(md && sd);
  FakeLine master, slave;
  master.Up(&Master(md)->master->daemon);
  slave.Up(&Slave(sd)->daemon);
  const FloodCase cases[] = {
      {"unknown type", false, {{77, {1, 2}}}, "Unknown message type 77"},
      {"too short", false, {{MODBUS_MSG_VALUE, {1, 3}}}, "Message type 4 of 2 bytes is too short"},
      {"unknown slave", false, {{MODBUS_MSG_VALUE, Cat({9, 3}, Le({3, 1, 5}))}}, "Value for unknown slave_id=9"},
      {"changing errors", false, {Error(1, 3, 3, 5), Error(1, 3, 3, 6)}, "ModbusMasterDevice: Error slave_id=1"},
      {"flapping status", false, {Status(1, 1), Status(1, 0)}, "ModbusMasterDevice: slave_id=1 is now"},
      {"values that do not fit", false, {{MODBUS_MSG_VALUE, Cat({1, 3}, Le({4, 4, 5, 6, 7, 8}))}}, "SetValue failed"},
      {"slave: unknown type", true, {{77, {1}}}, "Unexpected message type 77"},
      {"slave: too short", true, {{MODBUS_MSG_EXTERNAL_WRITE, {3, 7}}}, "of 2 bytes is too short"},
      {"slave: flapping master", true, {Status(0, 1), Status(0, 0)}, "External master"},
      {"slave: external writes",
       true,
       {{MODBUS_MSG_EXTERNAL_WRITE, Cat({3}, Le({7, 1, 5}))}, {MODBUS_MSG_EXTERNAL_WRITE, Cat({3}, Le({7, 1, 6}))}},
       "Received write for 'in'"},
      {"slave: every frame", true, {{77, {1}}}, "ModbusSlaveDevice: Received message type 77"},
  };
  std::string all;
  for (const FloodCase& c : cases) {
    FakeClock::Advance(2000);
    std::string log = Logged([&] {
      for (int i = 0; i < 300; i++) Deliver(c.toSlave ? slave : master, c.frames[(size_t)i % c.frames.size()]);
    });
    size_t n = Occurrences(log, c.text);
    EXPECT_GE(n, 1u) << c.what << log;
    EXPECT_LE(n, (size_t)WRINTF_LIMIT_PER_SECOND) << c.what << log;
    FakeClock::Advance(1000);
    std::string next = Logged([&] { Deliver(c.toSlave ? slave : master, c.frames[0]); });
    EXPECT_NE(next.find("more lines suppressed"), std::string::npos) << c.what << next;
    all += log + next;
  }
  EXPECT_EQ(ModbusLinesEndingTwice(all), "");
  EXPECT_EQ(all.find("\n\n"), std::string::npos);
}

}  // namespace
