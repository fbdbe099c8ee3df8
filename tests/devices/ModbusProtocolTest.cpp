// Socket paths, argument lists and frame reassembly of the Modbus daemon supervisor, without a
// daemon process: frames are fed in as the socket would deliver them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "devices/ModbusDaemon.h"
#include "devices/ModbusProtocol.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

struct PathCase {
  const char* what;
  int (*fn)(const char*, int, char*, size_t);
  const char* arg;
  int port;
  size_t size;
  int rc;
  const char* path;
};

int Serial(const char* p, int, char* out, size_t size) { return ModbusProtocol_SocketPath(p, out, size); }
int SlaveSerial(const char* p, int, char* out, size_t size) { return ModbusProtocol_SlaveSocketPath(p, out, size); }

TEST(ModbusProtocolPaths, FourModesAndEveryTextThatMustBeRefused) {
  const std::string longHost(40, 'h');
  // "tmp/modbus_master_" and "_502.sock" take 27 of the 63 characters.
  const std::string fits(36, 'f'), tooLong(37, 'f');
  const std::string fitsPath = "tmp/modbus_master_" + fits + "_502.sock";
  const PathCase cases[] = {
      {"serial port", Serial, "/dev/ttyUSB1", 0, 64, 0, "tmp/modbus_master_ttyUSB1.sock"},
      {"port without '/'", Serial, "ttyS0", 0, 64, 0, "tmp/modbus_master_ttyS0.sock"},
      {"slave port", SlaveSerial, "/dev/ttyUSB2", 0, 64, 0, "tmp/modbus_slave_ttyUSB2.sock"},
      {"tcp", ModbusProtocol_SocketPath_TCP, "H", 502, 64, 0, "tmp/modbus_master_H_502.sock"},
      {"slave tcp", ModbusProtocol_SlaveSocketPath_TCP, "0.0.0.0", 1502, 64, 0, "tmp/modbus_slave_0.0.0.0_1502.sock"},
      {"exactly 63 characters", ModbusProtocol_SocketPath_TCP, fits.c_str(), 502, 64, 0, fitsPath.c_str()},
      {"does not fit", ModbusProtocol_SocketPath_TCP, longHost.c_str(), 502, 64, -1, ""},
      {"one more than fits", ModbusProtocol_SocketPath_TCP, tooLong.c_str(), 502, 64, -1, ""},
      {"host with a blank", ModbusProtocol_SocketPath_TCP, "my host", 502, 64, -1, ""},
      {"host with a '/'", ModbusProtocol_SlaveSocketPath_TCP, "../etc", 502, 64, -1, ""},
      {"empty host", ModbusProtocol_SocketPath_TCP, "", 502, 64, -1, ""},
      {"missing host", ModbusProtocol_SocketPath_TCP, nullptr, 502, 64, -1, ""},
      {"missing port", Serial, nullptr, 0, 64, -1, ""},
      {"port ending in '/'", Serial, "/dev/", 0, 64, -1, ""},
      {"size below 16", Serial, "ttyS0", 0, 15, -1, ""},
  };
  for (const PathCase& c : cases) {
    char out[64] = "untouched";
    EXPECT_EQ(c.fn(c.arg, c.port, out, c.size), c.rc) << c.what;
    if (c.size >= 16) {
      EXPECT_STREQ(out, c.path) << c.what;
    }
  }
}

class ModbusDaemonRecord : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
  }
  void TearDown() override {
    for (ModbusDaemon& d : daemons_) ModbusDaemon_Dispose(&d);
    StateMachineWorker_Dispose();
  }
  ModbusDaemon daemons_[3] = {};
};

struct ArgsCase {
  const char* what;
  int (*init)(ModbusDaemon*);
  std::vector<std::string> args;
  const char* name;
  const char* task;
};

TEST_F(ModbusDaemonRecord, EachModeStartsWithItsOwnArgumentListAndNames) {
  const ArgsCase cases[] = {
      {"master rtu",
       [](ModbusDaemon* d) {
         return ModbusDaemon_Initialize(d, "/dev/ttyUSB1", 19200, 'E', 8, 1, "/opt/md", nullptr, nullptr, nullptr);
       },
       {"/opt/md", "--master", "/dev/ttyUSB1", "19200", "E", "8", "1", "tmp/modbus_master_ttyUSB1.sock"},
       "/dev/ttyUSB1", "ModbusDaemon//dev/ttyUSB1"},
      {"master tcp",
       [](ModbusDaemon* d) { return ModbusDaemon_InitializeTCP(d, "10.0.0.5", 502, "/opt/md", nullptr, nullptr, nullptr); },
       {"/opt/md", "--master", "--tcp", "10.0.0.5", "502", "tmp/modbus_master_10.0.0.5_502.sock"}, "10.0.0.5:502",
       "ModbusDaemon/10.0.0.5:502"},
      {"slave rtu",
       [](ModbusDaemon* d) {
         return ModbusDaemon_InitializeSlaveRTU(d, "ttyS3", 9600, 'N', 8, 2, 0, 0, 100, 0, "/opt/md", nullptr, nullptr,
                                                nullptr);
       },
       {"/opt/md", "--slave", "ttyS3", "9600", "N", "8", "2", "0", "0", "100", "0", "tmp/modbus_slave_ttyS3.sock"},
       "ttyS3", "ModbusDaemon[slave]/ttyS3"},
      {"slave tcp",
       [](ModbusDaemon* d) {
         return ModbusDaemon_InitializeSlaveTCP(d, "0.0.0.0", 1502, 8, 4, 20, 2, "/opt/md", nullptr, nullptr, nullptr);
       },
       {"/opt/md", "--slave", "--tcp", "0.0.0.0", "1502", "8", "4", "20", "2", "tmp/modbus_slave_0.0.0.0_1502.sock"},
       "slave:0.0.0.0:1502", "ModbusDaemon[slave]/slave:0.0.0.0:1502"},
  };
  for (const ArgsCase& c : cases) {
    ModbusDaemon d;
    ASSERT_EQ(c.init(&d), 0) << c.what;
    ModbusDaemon_Arguments args;
    ModbusDaemon_BuildArguments(&d, &args);
    std::vector<std::string> got(args.argv, args.argv + args.argc);
    EXPECT_EQ(got, c.args) << c.what;
    EXPECT_EQ(args.argv[args.argc], nullptr);
    EXPECT_STREQ(d.name, c.name) << c.what;
    ASSERT_NE(d.task, nullptr);
    EXPECT_STREQ(d.task->name, c.task) << c.what;
    EXPECT_EQ(d.state, MODBUS_DAEMON_STATE_START);
    EXPECT_EQ(d.pid, -1);
    EXPECT_EQ(d.sock, -1);
    EXPECT_EQ(d.backoff, MODBUS_DAEMON_BACKOFF_FIRST);
    ModbusDaemon_Dispose(&d);
  }
}

TEST_F(ModbusDaemonRecord, TextsThatDoNotFitOrAreNotHostNamesAndASharedPathAreRefused) {
  const std::string longPort = "/dev/" + std::string(60, 'p');
  const std::string longPath = "/" + std::string(260, 'x');
  CaptureStdout();
  EXPECT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "my host", 502, "/opt/md", nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "a/b", 502, "/opt/md", nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], std::string(50, 'h').c_str(), 502, "/opt/md", nullptr, nullptr,
                                       nullptr),
            -2);
  EXPECT_EQ(ModbusDaemon_Initialize(&daemons_[0], longPort.c_str(), 9600, 'N', 8, 1, "/opt/md", nullptr, nullptr,
                                    nullptr),
            -2);
  EXPECT_EQ(ModbusDaemon_Initialize(&daemons_[0], "/dev/ttyUSB1", 9600, 'N', 8, 1, longPath.c_str(), nullptr, nullptr,
                                    nullptr),
            -2);
  EXPECT_EQ(ModbusDaemon_Initialize(&daemons_[0], "/dev/ttyUSB1", 9600, 'N', 8, 1, nullptr, nullptr, nullptr, nullptr),
            -2);
  // A failed record holds nothing.
  EXPECT_EQ(daemons_[0].task, nullptr);
  ModbusDaemon_Dispose(&daemons_[0]);

  // Two lines whose ports end alike would share one socket and steal it from each other.
  ASSERT_EQ(ModbusDaemon_Initialize(&daemons_[0], "/dev/ttyUSB1", 9600, 'N', 8, 1, "/opt/md", nullptr, nullptr,
                                    nullptr),
            0);
  EXPECT_EQ(ModbusDaemon_Initialize(&daemons_[1], "/dev/serial/ttyUSB1", 9600, 'N', 8, 1, "/opt/md", nullptr, nullptr,
                                    nullptr),
            -3);
  EXPECT_EQ(ModbusDaemon_InitializeSlaveRTU(&daemons_[2], "/dev/ttyUSB1", 9600, 'N', 8, 1, 0, 0, 100, 0, "/opt/md",
                                            nullptr, nullptr, nullptr),
            0);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("\"my host\" is not a host name"), std::string::npos) << out;
  EXPECT_NE(out.find("ModbusDaemon(/dev/serial/ttyUSB1): Socket path tmp/modbus_master_ttyUSB1.sock is already in use"),
            std::string::npos)
      << out;
  // Once the first is gone the path is free again.
  ModbusDaemon_Dispose(&daemons_[0]);
  EXPECT_EQ(ModbusDaemon_Initialize(&daemons_[1], "/dev/serial/ttyUSB1", 9600, 'N', 8, 1, "/opt/md", nullptr, nullptr,
                                    nullptr),
            0);
}

TEST_F(ModbusDaemonRecord, DisposeIsSafeOnAZeroedRecordAndTwice) {
  ModbusDaemon zero = {};
  ModbusDaemon_Dispose(&zero);
  ModbusDaemon_Dispose(nullptr);
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "127.0.0.1", 1, "/opt/md", nullptr, nullptr, nullptr), 0);
  StateMachineTask* task = daemons_[0].task;
  ModbusDaemon_Dispose(&daemons_[0]);
  EXPECT_EQ(task->deleted, 1);
  EXPECT_EQ(daemons_[0].task, nullptr);
  ModbusDaemon_Dispose(&daemons_[0]);
}

TEST_F(ModbusDaemonRecord, SendBeforeReadyReturnsMinusOneAndChangesNothing) {
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "127.0.0.1", 1, "/opt/md", nullptr, nullptr, nullptr), 0);
  const uint8_t payload[10] = {1, 3, 0, 0, 1, 0, 0xe8, 3, 0, 0};
  const uint8_t header[3] = {MODBUS_MSG_SUBSCRIBE, 10, 0};
  EXPECT_EQ(ModbusDaemon_Send(&daemons_[0], header, payload), -1);
  EXPECT_EQ(ModbusDaemon_SendSubscribe(&daemons_[0], payload), -1);
  EXPECT_EQ(ModbusDaemon_SendUnsubscribe(&daemons_[0], payload), -1);
  EXPECT_EQ(ModbusDaemon_SendWrite(&daemons_[0], payload), -1);
  EXPECT_EQ(ModbusDaemon_SendSetRegister(&daemons_[0], payload), -1);
  EXPECT_EQ(daemons_[0].state, MODBUS_DAEMON_STATE_START);
  EXPECT_EQ(daemons_[0].pid, -1);
  EXPECT_EQ(daemons_[0].task->suspendedUntil, 0u);
  EXPECT_FALSE(ModbusDaemon_IsReady(&daemons_[0]));
}

// ---- Reassembly ------------------------------------------------------------------------------

struct Delivered {
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Delivered& o) const { return type == o.type && payload == o.payload; }
};

std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(3);
  ModbusProtocol_Header(f.data(), type, (uint16_t)payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class ModbusReassembly : public ModbusDaemonRecord {
 protected:
  void SetUp() override {
    ModbusDaemonRecord::SetUp();
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "127.0.0.1", 1, "/opt/md", OnMessage, OnReady, this), 0);
  }
  static void OnMessage(const uint8_t* header, const uint8_t* payload, void* user) {
    auto* self = (ModbusReassembly*)user;
    EXPECT_EQ(payload, header + 3);
    uint16_t n = ModbusProtocol_GetU16(header + 1);
    self->got_.push_back({header[0], std::vector<uint8_t>(payload, payload + n)});
  }
  static void OnReady(int ready, void* user) { ((ModbusReassembly*)user)->ready_.push_back(ready); }
  int Feed(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    to = to > bytes.size() ? bytes.size() : to;
    return _ModbusDaemon_Receive(&daemons_[0], bytes.data() + from, to - from);
  }
  std::vector<Delivered> got_;
  std::vector<int> ready_;
};

TEST_F(ModbusReassembly, TwoFramesInOneReadArriveInOrder) {
  std::vector<uint8_t> bytes = Frame(MODBUS_MSG_STATUS, {1, 1});
  std::vector<uint8_t> second = Frame(MODBUS_MSG_VALUE, {1, 3, 10, 0, 1, 0, 0x34, 0x12});
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(Feed(bytes), 0);
  EXPECT_EQ(got_, (std::vector<Delivered>{{MODBUS_MSG_STATUS, {1, 1}}, {MODBUS_MSG_VALUE, {1, 3, 10, 0, 1, 0, 0x34, 0x12}}}));
  EXPECT_EQ(daemons_[0].recvLen, 0);
}

TEST_F(ModbusReassembly, AFrameSplitAtAnyOffsetIsDeliveredOnceWhenItsLastByteArrives) {
  const std::vector<uint8_t> frame = Frame(MODBUS_MSG_ERROR, {2, 3, 5, 0, 110, 0, 0, 0});
  for (size_t cut = 1; cut < frame.size(); cut++) {
    got_.clear();
    EXPECT_EQ(Feed(frame, 0, cut), 0);
    EXPECT_TRUE(got_.empty()) << cut;
    EXPECT_EQ(Feed(frame, cut), 0);
    ASSERT_EQ(got_.size(), 1u) << cut;
    EXPECT_EQ(got_[0], (Delivered{MODBUS_MSG_ERROR, {2, 3, 5, 0, 110, 0, 0, 0}})) << cut;
  }
  // Byte by byte, with the start of the next frame behind it.
  got_.clear();
  std::vector<uint8_t> bytes = frame;
  bytes.push_back(MODBUS_MSG_STATUS);
  for (size_t i = 0; i < bytes.size(); i++) EXPECT_EQ(Feed(bytes, i, i + 1), 0);
  EXPECT_EQ(got_.size(), 1u);
  EXPECT_EQ(daemons_[0].recvLen, 1);
}

TEST_F(ModbusReassembly, AFrameOfLengthZeroHasAnEmptyPayload) {
  EXPECT_EQ(Feed(Frame(9, {})), 0);
  EXPECT_EQ(got_, (std::vector<Delivered>{{9, {}}}));
}

struct SizeCase {
  size_t payload;
  bool delivered;
};

TEST_F(ModbusReassembly, TheLargestFrameThatFitsIsDeliveredAndALargerOneMakesTheDaemonGoDead) {
  const SizeCase cases[] = {{4093, true}, {4094, false}, {65535, false}};
  for (const SizeCase& c : cases) {
    got_.clear();
    ModbusDaemon_Dispose(&daemons_[0]);
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemons_[0], "127.0.0.1", 1, "/opt/md", OnMessage, OnReady, this), 0);
    std::vector<uint8_t> frame = Frame(MODBUS_MSG_VALUE, std::vector<uint8_t>(c.payload, 0x5a));
    // A frame after it must never be taken from the middle of the oversized one.
    std::vector<uint8_t> next = Frame(MODBUS_MSG_STATUS, {1, 1});
    frame.insert(frame.end(), next.begin(), next.end());
    CaptureStdout();
    int rc = 0;
    for (size_t at = 0; at < frame.size() && rc == 0; at += 1000) rc = Feed(frame, at, at + 1000);
    std::string out = CapturedStdout();
    if (c.delivered) {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(got_.size(), 2u);
      EXPECT_EQ(got_[0].payload.size(), c.payload);
      EXPECT_EQ(got_[1], (Delivered{MODBUS_MSG_STATUS, {1, 1}}));
    } else {
      EXPECT_EQ(rc, -1) << c.payload;
      EXPECT_TRUE(got_.empty()) << c.payload;
      EXPECT_EQ(daemons_[0].state, MODBUS_DAEMON_STATE_DEAD);
      EXPECT_EQ(daemons_[0].recvLen, 0);
      EXPECT_EQ(daemons_[0].task->suspendedUntil, FakeClock::Monotonic() + 2000);
      EXPECT_NE(out.find("ModbusDaemon(127.0.0.1:1): Receive buffer full — discarding\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("ModbusDaemon(127.0.0.1:1): Dead. Restarting in 2000ms (attempt 1)\r\n"), std::string::npos);
    }
  }
  // It was never ready, so its loss is not reported.
  EXPECT_TRUE(ready_.empty());
}

}  // namespace
