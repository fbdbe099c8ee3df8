// The serial device network: its port, the loader over the device folder, and "Bind".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "core/Args.h"
#include "devices/Kestrix.h"
#include "devices/KestrixDevice.h"
#include "devices/KestrixPeripheral.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "tests/devices/KestrixTestIds.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"
#include "tests/support/Pty.h"
#include "tests/support/RealTimeLimit.h"

namespace {

std::string File(const char* remote) {
  return std::string("{\"version\":1,\"type\":\"master\",\"function\":\"STRING(process)\",\"channel\":\"UI8(1)\",") +
         "\"power\":1,\"remote\":\"UUID(" + remote + ")\",\"peripherals\":[]}";
}

class KestrixTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    ASSERT_TRUE(pty_.Open());
  }
  void TearDown() override {
    Kestrix_DisposePtr(&k_);
    Args_Dispose();
    VirtualManagerTest::TearDown();
  }
  int Start(const char* port = nullptr) {
    CaptureStdout();
    int rc = Kestrix_InitializePtr(KESTRIX_FOLDER, port ? port : pty_.path.c_str(), &k_);
    log_ = CapturedStdout();
    return rc;
  }
  // A "Bind" request from source with function and channel.
  int Bind(const char* source, uint64_t at) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 64);
    ComMessage_SetMethodString(&m, "Bind");
    ComValue_Parse(source, &m.src);
    Buffer_AddUInt8(&m.body, 0);
    Buffer_AddComValue(&m.body, ComValue_QuickParse("STRING(process)"));
    Buffer_AddComValue(&m.body, ComValue_QuickParse("UI8(2)"));
    CaptureStdout();
    int rc = Kestrix_MessageReceived(k_, &m, at);
    log_ = CapturedStdout();
    ComMessage_Dispose(&m);
    return rc;
  }
  RawPty pty_;
  Kestrix* k_ = nullptr;
  std::string log_;
};

const char kA[] = "4b455354-0000-0000-0000-0a0b0c0d0e01";
const char kB[] = "4b455354-0000-0000-0000-0a0b0c0d0e02";
const char kC[] = "4b455354-0000-0000-0000-0a0b0c0d0e03";

TEST_F(KestrixTest, TheLoaderTakesEveryJsonFileBelowTheFolderAndOneDevicePerRemote) {
  ASSERT_GE(Folder_Create("Kestrix"), 0);
  ASSERT_EQ(Folder_Create("Kestrix/sub"), 0);
  ASSERT_TRUE(WriteTestFile("Kestrix/a.json", File(kA)));
  ASSERT_TRUE(WriteTestFile("Kestrix/b.json", File(kB)));
  ASSERT_TRUE(WriteTestFile("Kestrix/sub/c.json", File(kC)));
  // The ending is compared exactly.
  ASSERT_TRUE(WriteTestFile("Kestrix/d.JSON", File("4b455354-0000-0000-0000-0a0b0c0d0e04")));
  ASSERT_TRUE(WriteTestFile("Kestrix/e.json.old", File("4b455354-0000-0000-0000-0a0b0c0d0e05")));
  // A second file of one field device is not a second device.
  ASSERT_TRUE(WriteTestFile("Kestrix/again.json", File(kA)));
  ASSERT_EQ(Start(), 0) << log_;
  EXPECT_EQ(k_->devices.count, 3u) << log_;
  EXPECT_NE(log_.find("names the device of"), std::string::npos) << log_;
  ComID a;
  ASSERT_TRUE(ComID_Parse(kA, &a));
  ASSERT_NE(Kestrix_GetDevice(k_, &a), nullptr);
  a.Index = 5;
  a.S1 = 3;
  EXPECT_NE(Kestrix_GetDevice(k_, &a), nullptr);
  EXPECT_EQ(Kestrix_GetDevice(k_, nullptr), nullptr);
  EXPECT_EQ(std::string(k_->serial.path.str), pty_.path);
}

TEST_F(KestrixTest, ThePortOptionReplacesTheGivenPortUnlessItIsEmpty) {
  Args_Add("port", "");
  ASSERT_EQ(Start("/dev/ttyUSB0"), 0);
  EXPECT_STREQ(k_->serial.path.str, "/dev/ttyUSB0");
  Kestrix_DisposePtr(&k_);
  Args_Dispose();
  Args_Add("port", pty_.path.c_str());
  ASSERT_EQ(Start("/dev/ttyUSB0"), 0);
  EXPECT_EQ(std::string(k_->serial.path.str), pty_.path);
}

// Without field devices the network never leaves its next step to the safety interval: with its
// port missing each step either follows at once (the port is opened, given up, closed) or the
// wait for the next attempt is declared, so an idle controller is woken only for the attempts.
TEST_F(KestrixTest, WithoutFieldDevicesEveryStepDeclaresTheNextOne) {
  ASSERT_EQ(Start("/nonexistent/ttyKESTRIX"), 0);
  StateMachineTask* task = k_->task;
  std::vector<uint64_t> waits;
  for (int i = 0; i < 40; i++) {
    uint64_t now = FakeClock::Monotonic();
    task->declared = 0;
    task->woken = 0;
    Kestrix_Work(task, now);
    ASSERT_TRUE(task->declared || task->woken) << "step " << i << " in state " << k_->link.state;
    if (!task->declared) continue;
    ASSERT_GT(task->runBy, now);
    waits.push_back(task->runBy - now);
    FakeClock::Advance(task->runBy - now);
  }
  ASSERT_FALSE(waits.empty());
  for (uint64_t wait : waits) EXPECT_GE(wait, (uint64_t)DataLink_RETRY_MS);
}

TEST_F(KestrixTest, BindIsTakenOnlyWhileListeningAndOnlyFromAUuidSource) {
  ASSERT_EQ(Start(), 0);
  uint64_t now = FakeClock::Monotonic();
  const std::string source = std::string("UUID(") + kA + ")";
  EXPECT_EQ(Bind(source.c_str(), now), 0);
  EXPECT_EQ(k_->devices.count, 0u);
  Kestrix_ListenForDevices(k_, 30000);
  EXPECT_EQ(Bind("STRING(x/../../etc)", now), 0);
  EXPECT_NE(log_.find("the source is not a UUID value"), std::string::npos) << log_;
  EXPECT_EQ(k_->devices.count, 0u);
  EXPECT_EQ(Bind(source.c_str(), now), 1) << log_;
  ASSERT_EQ(k_->devices.count, 1u);
  // The file is named by the UUID's text, without the value's parentheses.
  EXPECT_NE(ReadTestFile(std::string("Kestrix/") + kA + ".json").find("\"remote\": \"UUID("), std::string::npos);
  // A second Bind of the same field device finds it.
  EXPECT_EQ(Bind(source.c_str(), now + 1000), 1);
  EXPECT_EQ(k_->devices.count, 1u);
  Kestrix_StopListeningForDevices(k_);
  EXPECT_EQ(Bind((std::string("UUID(") + kB + ")").c_str(), now + 2000), 0);
  EXPECT_EQ(k_->devices.count, 1u);
}

// The far end of the serial line: a protocol stack of two field devices with one function and
// channel, on the pty's master side.
struct FieldLine {
  int fd = -1;
  DataLink link{};
  wComNetwork* network = nullptr;
  wComTransport transport{};
  wComSession* sessions[2] = {};
  std::vector<std::string> received;  // "<device index>:<method>"

  static int Read(void* c, uint8_t* b, uint32_t n) {
    ssize_t r = read(((FieldLine*)c)->fd, b, n);
    return r > 0 ? (int)r : 0;
  }
  static int Write(void* c, const uint8_t* b, uint32_t n) {
    ssize_t r = write(((FieldLine*)c)->fd, b, n);
    return r > 0 ? (int)r : 0;
  }
  struct Tap {
    FieldLine* line;
    int index;
  } taps[2];
  static int Received(void* c, ComMessage* m, uint64_t) {
    auto* tap = (Tap*)c;
    tap->line->received.push_back(std::to_string(tap->index) + ":" + ComValue_ToString_ex(&m->method));
    return 1;
  }
  bool Open(int master, const char* remotes[2]) {
    fd = master;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    DataLink_Initialize(&link);
    ComCarrier carrier = {};
    carrier.context = this;
    carrier.Read = Read;
    carrier.Write = Write;
    DataLink_Setup(&link, &carrier);
    if (wComNetwork_InitializePtr(&network) != 0) return false;
    wComTransport_Initialize(&transport);
    ComMessage_FuncOut_Set(&link.funcOut, network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
    ComMessage_FuncIn_Set(&network->funcIn, &link, DataLink_GetMaxSize);
    ComMessage_FuncOut_Set(&network->funcOut, &transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                           nullptr);
    ComMessage_FuncIn_Set(&transport.funcIn, network, wComNetwork_GetMaxSize);
    ComValue function = Str("process"), channel = U8(1);
    for (int i = 0; i < 2; i++) {
      ComValue id = Uuid(remotes[i]);
      wComDevice* device = nullptr;
      if (wComTransport_CreateDevice(&transport, &id, nullptr, &device) != 0) return false;
      if (wComDevice_CreateSession(device, KESTRIXDEVICE_SESSION_NAME, &function, &channel, nullptr, &sessions[i]) != 0)
        return false;
      taps[i] = {this, i};
      ComMessage_FuncOut_Set(&sessions[i]->funcOut, &taps[i], nullptr, Received, nullptr);
    }
    return true;
  }
  void Work(uint64_t now) {
    DataLink_Work(&link, now);
    wComTransport_Work(&transport, now);
  }
  // A "Peripheral" message from field device i: its local and its copy of ours.
  bool SendPeripheral(int i, const ComID& id, const char* local, const char* remote) {
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(sessions[i], nullptr, ComMessage_Type_UnAck, "Peripheral", -1, &m) != 0) return false;
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddComID(&m->body, &id);
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddComValue(&m->body, ComValue_QuickParse(local));
    Buffer_AddComValue(&m->body, ComValue_QuickParse(remote));
    return wComSession_SendMessage(sessions[i], m, 1000, 1, nullptr, nullptr) == 0;
  }
  ~FieldLine() {
    wComTransport_Dispose(&transport);
    wComNetwork_DisposePtr(&network);
    DataLink_Dispose(&link);
  }
};

// Two field devices of one function and channel on one line, each reaching its own device.
TEST_F(KestrixTest, TwoFieldDevicesOfOneFunctionAndChannelTalkOverTheSerialLine) {
  ASSERT_GE(Folder_Create("Kestrix"), 0);
  ASSERT_TRUE(WriteTestFile("Kestrix/a.json", File(kA)));
  ASSERT_TRUE(WriteTestFile("Kestrix/b.json", File(kB)));
  ASSERT_EQ(Start(), 0) << log_;
  ASSERT_EQ(k_->devices.count, 2u);
  FieldLine field;
  const char* remotes[2] = {kA, kB};
  ASSERT_TRUE(field.Open(pty_.master, remotes));
  ComID a, b;
  ASSERT_TRUE(ComID_Parse(kA, &a));
  ASSERT_TRUE(ComID_Parse(kB, &b));
  KestrixDevice* first = Kestrix_GetDevice(k_, &a);
  KestrixDevice* second = Kestrix_GetDevice(k_, &b);
  ASSERT_TRUE(first && second);

  auto run = [&](int turns) {
    CaptureStdout();
    for (int i = 0; i < turns; i++) {
      FakeClock::Advance(10);
      uint64_t now = FakeClock::Monotonic();
      Kestrix_Work(k_->task, now);
      field.Work(now);
      usleep(200);
    }
    log_ = CapturedStdout();
  };
  ASSERT_TRUE(field.SendPeripheral(1, PeripheralId(0, true), "BOOL(True)", "NONE()"));
  for (RealTimeLimit limit(20000); second->peripherals.count == 0 && !limit.Passed();) run(5);
  ASSERT_EQ(second->peripherals.count, 1u) << log_;
  EXPECT_EQ(first->peripherals.count, 0u);
  auto* p = (KestrixPeripheral*)second->peripherals.first->item;
  EXPECT_EQ(Text(p->local), "BOOL(True)");
  // The controller sends it back to the second field device only.
  for (RealTimeLimit limit(20000); field.received.empty() && !limit.Passed();) run(5);
  EXPECT_EQ(field.received, (std::vector<std::string>{"1:Peripheral"})) << log_;
}

// End to end with the field-device stand-in on its own pty: two field devices of one function
// and channel, a write to a writable "Output" reaching the field device, the field device's
// change reaching its point, heartbeats, and a restart of the network keeping one point per
// peripheral.
TEST_F(KestrixTest, TheFieldDeviceStandInTalksToTheNetworkOverItsPty) {
  const std::string peripheral = ComID_ToString(&(const ComID&)PeripheralId(0, true));
  ASSERT_TRUE(WriteTestFile("devices.json", std::string("{\"devices\":[") +
                                "{\"function\":\"STRING(process)\",\"channel\":\"UI8(1)\",\"remote\":\"UUID(" + kA +
                                ")\",\"peripherals\":[\"" + peripheral + "\"]}," +
                                "{\"function\":\"STRING(process)\",\"channel\":\"UI8(1)\",\"remote\":\"UUID(" + kB +
                                ")\",\"peripherals\":[\"" + peripheral + "\"]}]}"));
  ASSERT_GE(Folder_Create("Kestrix"), 0);
  ASSERT_TRUE(WriteTestFile("Kestrix/a.json", File(kA)));
  ASSERT_TRUE(WriteTestFile("Kestrix/b.json", File(kB)));
  PtyProcess field;
  ASSERT_TRUE(field.Start(VEXA_FIELD_STANDIN, {"vexa_field_standin", "devices.json"}));
  ASSERT_TRUE(field.WaitFor("\"event\":\"listening\"", 5000)) << field.Output();
  size_t at = field.Output().find("\"pty\":\"") + 7;
  std::string path = field.Output().substr(at, field.Output().find('"', at) - at);
  ASSERT_EQ(Start(path.c_str()), 0) << log_;
  ComID b;
  ASSERT_TRUE(ComID_Parse(kB, &b));
  KestrixDevice* second = Kestrix_GetDevice(k_, &b);
  ASSERT_NE(second, nullptr);

  // Runs the network on a clock that moves 10 ms per turn until the stand-in printed text.
  auto runUntil = [&](const std::string& text, size_t from) {
    CaptureStdout();
    bool seen = false;
    for (RealTimeLimit limit(20000); !seen && !limit.Passed();) {
      FakeClock::Advance(10);
      Kestrix_Work(k_->task, FakeClock::Monotonic());
      field.Read(1);
      seen = field.Output().find(text, from) != std::string::npos;
    }
    log_ = CapturedStdout();
    return seen;
  };
  auto command = [&](const std::string& text) {
    size_t from = field.Output().size();
    field.Send(text + "\n");
    return from;
  };

  size_t from = command("peripheral 1 0 BOOL(True) NONE()");
  ASSERT_TRUE(runUntil("\"event\":\"peripheral\",\"device\":1", from)) << field.Output() << log_;
  EXPECT_EQ(field.Output().find("\"event\":\"peripheral\",\"device\":0", from), std::string::npos);
  ASSERT_EQ(second->peripherals.count, 1u);
  ASSERT_NE(second->virtualDevice, nullptr);
  VirtualPoint* output = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(second->virtualDevice, "Output", &output), 0);
  EXPECT_EQ(Text(output->value), "BOOL(True)");

  // A write to the point reaches the field device within about a second.
  from = field.Output().size();
  uint64_t written = FakeClock::Monotonic();
  ASSERT_EQ(VirtualPoint_ReceivedValue(output, ComValue_QuickParse("BOOL(False)")), 0);
  ASSERT_TRUE(runUntil("\"local\":\"BOOL(False)\"", from)) << field.Output();
  EXPECT_LE(FakeClock::Monotonic() - written, 1100u);

  // The field device's own change reaches the point.
  from = command("peripheral 1 0 BOOL(True) BOOL(False)");
  ASSERT_TRUE(runUntil("\"event\":\"message\",\"device\":1", from));
  for (RealTimeLimit limit(20000);
       Text(((KestrixPeripheral*)second->peripherals.first->item)->remote) != "BOOL(True)" && !limit.Passed();) {
    FakeClock::Advance(10);
    Kestrix_Work(k_->task, FakeClock::Monotonic());
    usleep(1000);
  }
  EXPECT_EQ(Text(((KestrixPeripheral*)second->peripherals.first->item)->remote), "BOOL(True)");

  from = command("heartbeat 0");
  ASSERT_TRUE(runUntil("\"method\":\"Heartbeat\",\"body\":\"01\"", from)) << field.Output();

  // A stop and a start leave one point per peripheral.
  VirtualDevice* vd = second->virtualDevice;
  CaptureStdout();
  Kestrix_DisposePtr(&k_);
  CapturedStdout();
  EXPECT_EQ(vd->points.count, 0u);
  ASSERT_EQ(Start(path.c_str()), 0) << log_;
  EXPECT_EQ(vd->points.count, 1u);
  field.Send("quit\n");
}

}  // namespace
