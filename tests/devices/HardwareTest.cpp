// The I/O-board link object and its peripherals, with the virtual device manager, a settings
// image on "hardware.dat" and the driven clock. The test plays the board by answering the
// requests the link queued and by pushing the board's messages into the link's transport; one
// test runs the whole stack over the fake carrier against the scripted microcontroller.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include <functional>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Memory.h"
#include "Libs/SystemTime.h"
#include "core/NTPClient.h"
#include "core/StateMachineWorker.h"
#include "devices/HWFS.h"
#include "devices/Hardware.h"
#include "devices/HardwareVAPP.h"
#include "devices/Peripheral.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"
#include "devices/ZorbelBootloaderClient.h"
#include "tests/devices/SettingsImage.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeSntpServer.h"
#include "tests/support/McuPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestOptions.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

// A settings record as the board sends it.
Bytes Settings(uint64_t saveTime, uint16_t count, const char* release = "develop", uint32_t target = 0) {
  Bytes b = {4};
  Put64(b, saveTime);
  Put16(b, count);
  Put32(b, target);
  Bytes r(17, 0);
  memcpy(r.data(), release, strnlen(release, 16));
  b.insert(b.end(), r.begin(), r.end());
  return b;
}

// A definition record; the per-type block follows for the types that have one.
Bytes Definition(uint64_t saveTime, uint8_t type, uint8_t channel, uint8_t direction, const std::string& name) {
  Bytes b = {2};
  Put64(b, saveTime);
  b.insert(b.end(), {type, channel, direction, 0});
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  if (type < Peripheral_TYPE_COUNT && Peripheral_Function_FileSize[type] > 0) {
    b.push_back(1);
    b.insert(b.end(), Peripheral_Function_FileSize[type] - 1, 0);
  }
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ComValue Value(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

// The body of the board's value message for a peripheral.
Bytes ValueMessage(uint16_t index, const char* text) {
  ComValue v = Value(text);
  Bytes body;
  Put16(body, index);
  uint8_t wire[16];
  Buffer w;
  Buffer_Set(&w, wire, sizeof(wire));
  Buffer_AddComValue(&w, &v);
  body.insert(body.end(), wire, wire + w.length);
  return body;
}

class HardwareTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    ASSERT_EQ(HWFS_Initialize(&fs, image.memory()), 0);
    ComCarrier c = carrier.Carrier();
    wComLink_Initialize(&link, c.context, c.Connect, c.Read, c.Write, c.Disconnect);
    link.receiveTimeout = 0;
  }
  void TearDown() override {
    Hardware_DisposeGlobal();
    HWFS_Dispose(&fs);
    VirtualManagerTest::TearDown();
  }
  void Start() { ASSERT_EQ(Hardware_InitializeGlobal(Hardware_ROLE_MASTER, &link, &fs), 0); }
  // Moves the clock and works the manager, the link object and the bus link.
  void Step(uint64_t ms = 10) {
    Turn(ms);
    uint64_t now = FakeClock::Monotonic();
    Hardware_Work(g_Hardware, now);
  }
  // The queued request with that method that waits for its answer, or none.
  ComMessage* Pending(const char* method) {
    for (LinkedListNode* n = g_Hardware->transport.queue.first; n; n = n->next) {
      auto* m = (ComMessage*)n->item;
      if (m->type == ComMessage_Type_Request && m->method.type == ComValue_Type_STRING &&
          strcmp(m->method.payload.STRING, method) == 0 &&
          (m->state == ComMessage_State_ENQUEUED || m->state == ComMessage_State_WAITING))
        return m;
    }
    return nullptr;
  }
  // The board's answer to a queued request.
  void Respond(ComMessage* request, const Bytes& body) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
    m.proto = ComMessage_ProtoType_WCOM;
    m.id = request->id;
    m.src = board;
    m.dst = request->src;
    m.method = request->method;
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    wComTransport_MessageReceived(&g_Hardware->transport, &m, FakeClock::Monotonic());
    ComMessage_Dispose(&m);
  }
  // A message of the board; the body of the answer the link queued, if any.
  Bytes FromBoard(const char* method, const Bytes& body, ComMessage_Type type = ComMessage_Type_Request,
                  int* result = nullptr) {
    ComMessage m;
    ComMessage_Initialize(&m, type, -1);
    m.proto = ComMessage_ProtoType_WCOM;
    m.src = board;
    m.dst = g_Hardware->device.id;
    if (method) ComMessage_SetMethodString(&m, method);
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    int before = g_Hardware->transport.queue.count;
    int rc = Hardware_MessageReceived(g_Hardware, &m, FakeClock::Monotonic());
    if (result) *result = rc;
    ComMessage_Dispose(&m);
    if (g_Hardware->transport.queue.count == before) return {};
    LinkedListNode* n = g_Hardware->transport.queue.first;
    while (n->next) n = n->next;
    auto* answer = (ComMessage*)n->item;
    return Bytes(answer->body.data, answer->body.data + answer->body.length);
  }
  // Runs until the "Device" request is out and answers it.
  void SyncDevice(const Bytes& answer) {
    for (int i = 0; i < 200 && !Pending("Device"); i++) Step();
    ComMessage* request = Pending("Device");
    ASSERT_NE(request, nullptr);
    Respond(request, answer);
  }
  // Answers each "Peripheral" request with the definition for its index, until all are in step.
  void SyncPeripherals(const std::vector<Bytes>& definitions) {
    for (int i = 0; i < 400; i++) {
      Step();
      ComMessage* request = Pending("Peripheral");
      if (!request) continue;
      uint16_t index = 0;
      Memory_ParseUInt16(request->body.data, &index);
      Bytes answer = {2};
      answer.insert(answer.end(), definitions[index].begin(), definitions[index].end());
      Respond(request, answer);
    }
  }
  VirtualPoint* Point(const char* name) {
    VirtualPoint* point = nullptr;
    return g_Hardware->virtualDevice && VirtualDevice_GetPoint(g_Hardware->virtualDevice, name, &point) == 0 ? point
                                                                                                             : nullptr;
  }
  int Points() { return g_Hardware->virtualDevice ? g_Hardware->virtualDevice->points.count : -1; }

  SettingsImage image;
  HWFS fs{};
  FakeCarrier carrier;
  wComLink link{};
  const ComValue board = Uuid("b0a4d000-0000-4000-8000-0000000000b0");
};

TEST_F(HardwareTest, AFirstStartOnAnEmptyImageWritesDevelopAndMakesThePioFolder) {
  Start();
  EXPECT_STREQ(g_Hardware->settings.release, "develop");
  EXPECT_EQ(g_Hardware->settings.target, 0u);
  EXPECT_EQ(g_Hardware->settings.peripherals, 0);
  EXPECT_GT(g_Hardware->settings.saveTime, 0u);
  EXPECT_STREQ(g_Hardware->info.release, "develop");
  int dir = HWFS_Open(&fs, "/PIO", "d");
  EXPECT_GE(dir, 0);
  HWFS_Close(&fs, dir);
  ASSERT_NE(g_Hardware->virtualDevice, nullptr);
  // A second start finds "develop" and keeps it with its SaveTime.
  uint64_t saved = g_Hardware->settings.saveTime;
  Hardware_DisposeGlobal();
  Turn(1000);
  Start();
  EXPECT_EQ(g_Hardware->settings.saveTime, saved);
}

TEST_F(HardwareTest, TheBoardsRecordAndDefinitionsAreAdoptedAndEveryChannelBecomesATypedPoint) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 3));
  EXPECT_EQ(g_Hardware->deviceSync.synced, 1);
  ASSERT_EQ(g_Hardware->peripherals.count, 3);
  EXPECT_EQ(Points(), 3);
  // Until their definitions arrive the points stand for empty definitions.
  SyncPeripherals({Definition(later, Peripheral_Type_DigitalOutput, 1, 2, "DO1"),
                   Definition(later, Peripheral_Type_AnalogInput, 4, 1, "AI4"),
                   Definition(later, Peripheral_Type_RTC, 0, 1, "INT/RTC")});
  for (LinkedListNode* n = g_Hardware->peripherals.first; n; n = n->next)
    EXPECT_EQ(((Peripheral*)n->item)->syncState, Peripheral_SYNC_DONE);
  EXPECT_EQ(Points(), 3) << "the points were made anew, none left behind";
  ASSERT_NE(Point("DO1"), nullptr);
  ASSERT_NE(Point("AI4"), nullptr);
  ASSERT_NE(Point("INT/RTC"), nullptr);
  EXPECT_EQ(Point(""), nullptr);
  EXPECT_NE(Hardware_SearchPeripheral(g_Hardware, Peripheral_Type_AnalogInput, 4, 1), nullptr);
  EXPECT_EQ(Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC")->type, Peripheral_Type_RTC);
  // The definitions are on the image: a new start finds them without the board.
  Hardware_DisposeGlobal();
  Start();
  ASSERT_EQ(g_Hardware->peripherals.count, 3);
  EXPECT_NE(Point("AI4"), nullptr);
  EXPECT_EQ(Points(), 3) << "stop and start leave no duplicate points";
}

// Settings records and definitions from the board that must not be taken as they stand.
struct BoardInputCase {
  const char* name;
  const char* method;
  Bytes body;
  Bytes answer;  // the answer's body, {} none
};

TEST_F(HardwareTest, BoardInputIsBounded) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  g_Hardware->settings.peripherals = 1;
  Hardware_ConfigurePeripherals(g_Hardware);
  ASSERT_EQ(g_Hardware->peripherals.count, 1);
  uint64_t ourTime = Hardware_GetPeripheral(g_Hardware, 0)->saveTime;
  Bytes p0 = {0, 0};
  const BoardInputCase cases[] = {
      {"a count of 5000 makes the record invalid", "Device", Settings(later, 5000), {0xFE}},
      {"a count of 124 is more than the file system holds", "Device", Settings(later, 124), {0xFE}},
      {"a short record", "Device", Bytes{4, 0, 0}, {0xFE}},
      {"a definition of type 11 is refused", "Peripheral", p0 + Definition(later, 11, 1, 1, "X"), {}},
      {"a definition without its name's end is refused", "Peripheral", p0 + Bytes{2, 0, 0, 0, 0, 0, 0, 0, 9, 2, 1, 1, 0, 'a'},
       {}},
      {"a definition for no such index", "Peripheral", Bytes{0, 9} + Definition(later, 2, 1, 1, "X"), {}},
  };
  for (const BoardInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromBoard(c.method, c.body), c.answer);
    EXPECT_EQ(g_Hardware->peripherals.count, 1);
    EXPECT_EQ(Hardware_GetPeripheral(g_Hardware, 0)->type, 0);
    EXPECT_EQ(Hardware_GetPeripheral(g_Hardware, 0)->saveTime, ourTime);
  }
  // A 40-character name is cut to 32.
  Bytes answer = FromBoard("Peripheral", p0 + Definition(later, Peripheral_Type_DigitalInput, 3, 1, std::string(40, 'n')));
  EXPECT_EQ(answer, Bytes{0});
  EXPECT_EQ(std::string(Hardware_GetPeripheral(g_Hardware, 0)->name), std::string(32, 'n'));
  EXPECT_NE(Point(std::string(32, 'n').c_str()), nullptr);
  EXPECT_EQ(Points(), 1);
}

TEST_F(HardwareTest, DeviceRequestsOfTheBoardAreAnsweredBySaveTime) {
  Start();
  uint64_t ours = g_Hardware->settings.saveTime;
  struct {
    const char* name;
    int64_t delta;  // their SaveTime minus ours
    uint16_t count;
    int8_t code;
    uint16_t countAfter;
  } cases[] = {
      {"equal SaveTimes: no change", 0, 0, 1, 0},
      {"ours newer: code 2 and our record; a different count is adopted even so", -1000, 2, 2, 2},
      {"theirs newer: adopted", 5000, 1, 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ours = g_Hardware->settings.saveTime;
    Bytes answer = FromBoard("Device", Settings(ours + c.delta, c.count));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ((int8_t)answer[0], c.code);
    EXPECT_EQ(answer.size(), c.code == 2 ? 33u : 1u);
    EXPECT_EQ(g_Hardware->settings.peripherals, c.countAfter);
    EXPECT_EQ(g_Hardware->peripherals.count, (int)c.countAfter) << "the list follows the adopted count";
    EXPECT_EQ(Points(), (int)c.countAfter) << "a shrinking count leaves no orphan points";
  }
  // The adopted record is on the image.
  Hardware_DisposeGlobal();
  Start();
  EXPECT_EQ(g_Hardware->settings.peripherals, 1);
}

TEST_F(HardwareTest, ValuesGoBothWaysAndTheCursorVisitsOnePeripheralPerPull) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 3));
  SyncPeripherals({Definition(later, Peripheral_Type_DigitalOutput, 1, 2, "DO1"),
                   Definition(later, Peripheral_Type_AnalogInput, 4, 1, "AI4"),
                   Definition(later, Peripheral_Type_DigitalInput, 2, 1, "DI2")});
  // Every peripheral was sent once; now none is due.
  auto pull = [&]() {
    ComMessage m;
    uint8_t area[500];
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, area, sizeof(area));
    int rc = Hardware_NextMessage(g_Hardware, &m, FakeClock::Monotonic());
    return rc == 1 ? Bytes(area, area + m.body.length) : Bytes{};
  };
  for (int i = 0; i < 8; i++) pull();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(pull().empty()) << i;

  // A board input: received and commanded, echoed on the next pull, published on its point.
  Peripheral* ai = Hardware_SearchPeripheralByName(g_Hardware, "AI4");
  Bytes body = ValueMessage(ai->index, "FLOAT(21.5)");
  int result = 0;
  FromBoard(nullptr, body, ComMessage_Type_NONE, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ai->received.type, ComValue_Type_FLOAT);
  EXPECT_EQ(ai->resendTime, 0u);
  FromBoard(nullptr, body, ComMessage_Type_NONE, &result);
  EXPECT_EQ(result, 1) << "the same value again changes nothing";
  Step();
  ComValue shown;
  ComValue_Clear(&shown);
  shown = Point("AI4")->value;
  EXPECT_EQ(shown.type, ComValue_Type_FLOAT);

  // An output set on its point reaches the board with its index.
  Peripheral* dout = Hardware_SearchPeripheralByName(g_Hardware, "DO1");
  ComValue on = Value("BOOL(true)");
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point("DO1"), &on), 0);
  Step();
  EXPECT_EQ(dout->commanded.type, ComValue_Type_BOOL);
  bool sent = false;
  for (int i = 0; i < 4 && !sent; i++) {
    Bytes m = pull();
    sent = m.size() >= 2 && m[0] == 0 && m[1] == dout->index;
  }
  EXPECT_TRUE(sent);
  // An owned output ignores its point.
  int owner = 0;
  ASSERT_EQ(Peripheral_TakeOwnership(dout, nullptr, &owner), 0);
  EXPECT_EQ(Peripheral_TakeOwnership(dout, nullptr, &owner), 1);
  EXPECT_EQ(Peripheral_TakeOwnership(dout, nullptr, this), -1);
  ComValue off = Value("BOOL(false)");
  VirtualPoint_ReceivedValue(Point("DO1"), &off);
  Step();
  EXPECT_EQ(dout->commanded.payload.BOOL, 1);
  EXPECT_EQ(Peripheral_ReleaseOwnership(dout, nullptr, this), -1);
  EXPECT_EQ(Peripheral_ReleaseOwnership(dout, nullptr, &owner), 0);
  // After 10 s every peripheral is due again.
  Turn(Peripheral_RESEND_MS);
  int due = 0;
  for (int i = 0; i < 4; i++) due += pull().empty() ? 0 : 1;
  EXPECT_EQ(due, 3);
}

// A link whose carrier the worker watches sleeps while nothing moves: the master's next step is
// the link's heartbeat or the next resend, and a value that changes on either side makes it due.
TEST_F(HardwareTest, AnIdleBoardLinkDeclaresItsNextStepAndWakesForWhatChanges) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 2));
  SyncPeripherals({Definition(later, Peripheral_Type_DigitalOutput, 1, 2, "DO1"),
                   Definition(later, Peripheral_Type_AnalogInput, 4, 1, "AI4")});
  auto now = [] { return FakeClock::Monotonic(); };
  // The link comes up and sends its first heartbeat; every commanded value goes out once.
  for (int i = 0; i < 3; i++) wComLink_Work(&link, now());
  ASSERT_EQ(link.connected, 1);
  ASSERT_EQ(link.tx.pending, 0);
  for (int i = 0; i < 6; i++) wComLink_Work(&link, now());
  Hardware_Work(g_Hardware, now());

  EXPECT_EQ(wComLink_NextDue(&link, now()), now()) << "an unwatched carrier is read on every step";
  link.watched = 1;
  uint64_t heartbeat = wComLink_NextDue(&link, now());
  EXPECT_GT(heartbeat, now());
  EXPECT_EQ(heartbeat, link.heartbeatDue) << "the counters' rollover wakes nobody";
  uint64_t resend = UINT64_MAX;
  for (LinkedListNode* n = g_Hardware->peripherals.first; n; n = n->next)
    resend = std::min(resend, ((Peripheral*)n->item)->resendTime);
  ASSERT_GT(resend, now());
  EXPECT_EQ(Hardware_NextDue(g_Hardware, now()), resend);

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  Peripheral* ai = Hardware_SearchPeripheralByName(g_Hardware, "AI4");
  const Change changes[] = {
      {"a write on an output's point", [&] {
         ComValue on = Value("BOOL(true)");
         ASSERT_EQ(VirtualPoint_ReceivedValue(Point("DO1"), &on), 0);
       }},
      {"a value of the board's input", [&] {
         FromBoard(nullptr, ValueMessage(ai->index, "FLOAT(3.5)"), ComMessage_Type_NONE);
       }},
      {"a logic block's command", [&] {
         ComValue off = Value("BOOL(false)");
         ASSERT_EQ(Peripheral_SetValue(Hardware_SearchPeripheralByName(g_Hardware, "DO1"), &off), 0);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    EXPECT_EQ(Hardware_NextDue(g_Hardware, now()), now());
    // One step mirrors the point, the next frames take the value to the board.
    for (int i = 0; i < 6 && Hardware_NextDue(g_Hardware, now()) == now(); i++) {
      Hardware_Work(g_Hardware, now());
      wComLink_Work(&link, now());
    }
    EXPECT_GT(Hardware_NextDue(g_Hardware, now()), now());
  }
  EXPECT_EQ(Point("AI4")->value.payload.FLOAT, 3.5f);
  EXPECT_EQ(Hardware_SearchPeripheralByName(g_Hardware, "DO1")->commanded.payload.BOOL, 0);
}

// There is no built-in firmware host: only a configured https endpoint gives the board a firmware
// update client, and the link runs without one.
TEST_F(HardwareTest, OnlyAConfiguredHttpsEndpointGivesTheBoardAFirmwareUpdateClient) {
  struct Case {
    const char* option;  // none: no option
    bool client;
  } cases[] = {{nullptr, false}, {"firmware_endpoint=http://127.0.0.1:9", false},
               {"firmware_endpoint=https://127.0.0.1:9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "(no option)");
    TestOptions options(c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
    Start();
    EXPECT_EQ(g_Hardware->bootloader != nullptr, c.client);
    Hardware_DisposeGlobal();
  }
}

TEST_F(HardwareTest, TheBootloaderExchangeGoesFirstAndHoldsBackAllOtherTraffic) {
  {
    TestOptions options({"firmware_endpoint=https://127.0.0.1:9"});
    Start();
  }
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 1));
  SyncPeripherals({Definition(later, Peripheral_Type_DigitalOutput, 1, 2, "DO1")});
  ZorbelBootloaderClient* bootloader = g_Hardware->bootloader;
  ASSERT_NE(bootloader, nullptr);
  auto pull = [&](std::string* method) {
    ComMessage m;
    uint8_t area[500];
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, area, sizeof(area));
    int rc = Hardware_NextMessage(g_Hardware, &m, FakeClock::Monotonic());
    *method = rc == 1 && m.method.type == ComValue_Type_STRING ? m.method.payload.STRING : "";
    if (rc == 1 && m.function.type == ComValue_Type_STRING) *method = std::string(m.function.payload.STRING) + " " + *method;
    return rc;
  };
  bootloader->state = ZorbelBootloaderClient_State_Erase;
  ComValue on = Value("BOOL(true)");
  Peripheral_SetValue(Hardware_SearchPeripheralByName(g_Hardware, "DO1"), &on);
  std::string method;
  ASSERT_EQ(pull(&method), 1);
  EXPECT_EQ(method, "ZRB-BTL Erase");
  for (int i = 0; i < 3; i++) EXPECT_EQ(pull(&method), 0) << "no value message while the board is erased";
  // No "Device" request either, however long the board takes.
  g_Hardware->deviceSync.synced = 0;
  Step(Hardware_SYNC_RETRY_MS + Hardware_SYNC_DELAY_MS);
  EXPECT_EQ(Pending("Device"), nullptr);
  // The board's answer reaches the client through the link object.
  int result = 0;
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
  m.function.type = ComValue_Type_STRING;
  ComValue_SetString(&m.function, "ZRB-BTL", 1);
  ComMessage_SetMethodString(&m, "Erased");
  result = Hardware_MessageReceived(g_Hardware, &m, FakeClock::Monotonic());
  ComMessage_Dispose(&m);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bootloader->state, ZorbelBootloaderClient_State_InitProgram);
  // Back to idle, the value goes out again.
  bootloader->state = ZorbelBootloaderClient_State_Idle;
  int values = 0;
  for (int i = 0; i < 3; i++) values += pull(&method);
  EXPECT_EQ(values, 1);
}

TEST_F(HardwareTest, ShrinkingWithAPeripheralRequestInFlightLeavesNoCallbackBehind) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 2));
  ComMessage* request = nullptr;
  for (int i = 0; i < 200 && !(request = Pending("Peripheral")); i++) Step();
  ASSERT_NE(request, nullptr);
  uint32_t generation = g_Hardware->generation;
  // The board shrinks to none while the first definition is in flight.
  Bytes answer = FromBoard("Device", Settings(later + 1000, 0));
  EXPECT_EQ(answer, Bytes{0});
  EXPECT_EQ(g_Hardware->peripherals.count, 0);
  EXPECT_EQ(Points(), 0);
  EXPECT_NE(g_Hardware->generation, generation);
  // The late answer and the expiry find no peripheral to call back.
  Respond(request, Bytes{0});
  for (int i = 0; i < 300; i++) Step();
}

// Answers to "Peripheral" requests that do not parse: each makes that peripheral's request wait,
// 1 s and then twice as long each time, at most 60 s; the other peripherals go on meanwhile.
TEST_F(HardwareTest, AnswersThatDoNotParseMakeTheRequestWaitLongerEachTime) {
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  struct Case {
    const char* name;
    Bytes answer;
  } cases[] = {
      {"no code", {}},
      {"an error code", {0xFF}},
      {"an unknown code", {7}},
      {"code 2 with a definition that does not read", Bytes{2, 9, 9}},
      {"code 2 with a definition of type 11", Bytes{2} + Definition(later, 11, 1, 1, "X")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    SyncDevice(Bytes{2} + Settings(later, 1));
    std::vector<uint64_t> asked;
    for (int i = 0; i < 20000 && asked.size() < 9; i++) {  // 200 s
      Step(10);
      ComMessage* request = Pending("Peripheral");
      if (!request) continue;
      asked.push_back(FakeClock::Monotonic());
      Respond(request, c.answer);
    }
    ASSERT_EQ(asked.size(), 9u);
    const uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (size_t k = 0; k + 1 < asked.size(); k++) {
      uint64_t gap = asked[k + 1] - asked[k];
      EXPECT_GE(gap, waits[k]) << k;
      EXPECT_LE(gap, waits[k] + 50) << k;
    }
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, 0);
    EXPECT_EQ(p->syncState, Peripheral_SYNC_SEND);
    // An answer that settles the definition ends the waiting.
    for (int i = 0; i < 7000 && !Pending("Peripheral"); i++) Step(10);
    ASSERT_NE(Pending("Peripheral"), nullptr);
    Respond(Pending("Peripheral"), Bytes{2} + Definition(later, Peripheral_Type_DigitalInput, 1, 1, "DI1"));
    EXPECT_EQ(p->syncState, Peripheral_SYNC_DONE);
    EXPECT_EQ(p->retryWaitMs, 0u);
    Hardware_DisposeGlobal();
  }
}

// A board that answers every "Peripheral" request with random bytes: a handful of requests in
// 40 s instead of one per answer, and a log that stays small.
TEST_F(HardwareTest, ABoardAnsweringWithRandomBytesDrawsFewRequestsAndLittleLog) {
  Start();
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  SyncDevice(Bytes{2} + Settings(later, 3));
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (uint8_t)(seed >> 16);
  };
  int requests = 0;
  CaptureStdout();
  for (int i = 0; i < 4000; i++) {  // 40 s
    Step(10);
    ComMessage* request = Pending("Peripheral");
    if (!request) continue;
    requests++;
    Bytes answer(next() % 40);
    for (uint8_t& b : answer) b = next();
    if (!answer.empty() && (answer[0] == 0 || answer[0] == 1)) answer[0] = 0x80;  // never settles
    Respond(request, answer);
  }
  std::string log = CapturedStdout();
  EXPECT_LE(requests, 3 * 6) << "at most six requests per peripheral within 40 s";
  EXPECT_GE(requests, 3 * 5);
  EXPECT_LE(log.size(), 64u * 1024) << log.substr(0, 4000);
}

// A board sending a flood of messages: what they make the controller log is bounded per second.
TEST_F(HardwareTest, AFloodOfBoardMessagesWritesABoundedLog) {
  Start();
  g_Hardware->settings.peripherals = 1;
  Hardware_ConfigurePeripherals(g_Hardware);
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  struct Case {
    const char* name;
    const char* method;
    std::function<Bytes(int)> body;
  } cases[] = {
      {"definitions that do not read", "Peripheral", [](int) { return Bytes{0, 0, 2, 1}; }},
      {"newer definitions, each adopted", "Peripheral",
       [&](int i) { return Bytes{0, 0} + Definition(later + (uint64_t)i, Peripheral_Type_DigitalInput, 1, 1, "DI" + std::to_string(i % 7)); }},
      {"settings records that do not read", "Device", [](int) { return Bytes{4, 0, 0}; }},
      {"firmware messages", "Firmware", [](int) { return Bytes{1, 2, 3, 'M', 0, 1, 0, 0, 0, 0, 9}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::Advance(1000);  // a second of its own
    CaptureStdout();
    for (int i = 0; i < 1000; i++) FromBoard(c.method, c.body(i));
    std::string log = CapturedStdout();
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n' ? 1 : 0;
    EXPECT_LE(lines, 150u) << log.substr(0, 4000);
    EXPECT_GE(lines, 1u);
    cloud_.Drain(FakeClock::Monotonic());
    wComTransport_Work(&g_Hardware->transport, FakeClock::Monotonic());
  }
}

TEST_F(HardwareTest, OverTheBusLinkTheDeviceRequestAndValueMessagesReachTheBoard) {
  Start();
  McuPeer peer(carrier);
  for (int i = 0; i < 300; i++) {
    Turn(10);
    uint64_t now = FakeClock::Monotonic();
    wComLink_Work(&link, now);
    Hardware_Work(g_Hardware, now);
    peer.Step(now);
    if (i % 100 == 0) peer.SendHeartbeat();
  }
  // The heartbeat first, then data frames: the "Device" request is among them.
  ASSERT_GE(peer.Count(LinkFrame_TYPE_DATA), 1);
  bool device = false;
  for (const auto& f : peer.received) {
    if (f.type != LinkFrame_TYPE_DATA) continue;
    std::string text(f.body.begin(), f.body.end());
    device |= text.find("Device") != std::string::npos;
  }
  EXPECT_TRUE(device);
  EXPECT_EQ(peer.received.front().type, LinkFrame_TYPE_KEEPALIVE);
}

}  // namespace

namespace {

class HardwareMasterTest : public HardwareTest {
 protected:
  void SetUp() override {
    HardwareTest::SetUp();
    // The controller's clock well after this build's date.
    FakeClock::SetWall(HardwareMaster_BuildTimeMS() + 40ull * 86400000);
    Start();
    ASSERT_EQ(HardwareMaster_Initialize(&master, g_Hardware, &link), 0);
  }
  void TearDown() override {
    HardwareMaster_Dispose(&master);
    HardwareTest::TearDown();
  }
  // The last message queued on the cloud side.
  ComMessage* LastCloudMessage() {
    LinkedListNode* n = cloud_.transport.queue.first;
    if (!n) return nullptr;
    while (n->next) n = n->next;
    return (ComMessage*)n->item;
  }
  // An RTC peripheral "INT/RTC" whose board reported `boardTime`.
  Peripheral* Rtc(uint64_t boardTime, bool reported = true) {
    g_Hardware->settings.peripherals = 1;
    Hardware_ConfigurePeripherals(g_Hardware);
    Peripheral* rtc = Hardware_GetPeripheral(g_Hardware, 0);
    Peripheral_Setup(rtc, 0, Peripheral_Type_RTC, 1, "INT/RTC");
    ComValue_Clear(&rtc->received);
    if (reported) {
      rtc->received.type = ComValue_Type_UI64;
      rtc->received.payload.UI64 = boardTime;
      ComValue_GetSize(&rtc->received);
    }
    ComValue_Clear(&rtc->commanded);
    return rtc;
  }
  HardwareMaster master{};
};

TEST_F(HardwareMasterTest, DiscoverIsAnsweredWithVersionZerosNameAndArea) {
  struct {
    const char* name;
    uint8_t version;
    const char* config;
    bool answered;
    const char* area;
  } cases[] = {
      {"version 2 is consumed without answer", 2, "{\"name\":\"Home\",\"area\":\"Attic\"}", false, ""},
      {"a text area", 1, "{\"name\":\"Home\",\"area\":\"Attic\"}", true, "Attic"},
      {"an integer area is sent as decimal text", 1, "{\"name\":\"Home\",\"area\":42}", true, "42"},
      {"no area", 1, "{\"name\":\"Home\"}", true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json_decref(g_VexaCore.config);
    g_VexaCore.config = json_loads(c.config, 0, nullptr);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, -1);
    m.src = board;
    ComMessage_SetMethodString(&m, "Discover");
    Buffer_AddUInt8(&m.body, c.version);
    int before = cloud_.transport.queue.count;
    EXPECT_EQ(HardwareMaster_MessageReceived(&master, &m, FakeClock::Monotonic()), 1);
    ComMessage_Dispose(&m);
    ASSERT_EQ(cloud_.transport.queue.count, before + (c.answered ? 1 : 0));
    if (!c.answered) continue;
    ComMessage* answer = LastCloudMessage();
    Bytes expected = {1};
    expected.insert(expected.end(), 16, 0);
    for (const char* t : {"Home", c.area}) {
      expected.insert(expected.end(), t, t + strlen(t));
      expected.push_back(0);
    }
    EXPECT_EQ(Bytes(answer->body.data, answer->body.data + answer->body.length), expected);
  }
  json_decref(g_VexaCore.config);
  g_VexaCore.config = nullptr;
  // Any other method is left unanswered.
  ComMessage other;
  ComMessage_Initialize(&other, ComMessage_Type_Request, -1);
  ComMessage_SetMethodString(&other, "Other");
  EXPECT_EQ(HardwareMaster_MessageReceived(&master, &other, FakeClock::Monotonic()), 0);
  ComMessage_Dispose(&other);
}

TEST_F(HardwareMasterTest, TheClockCheckCorrectsWhicheverClockIsOff) {
  const uint64_t now = FakeClock::Wall();
  const uint64_t year2000 = 946684800000ull;
  struct {
    const char* name;
    int64_t boardOffset;  // board clock minus the controller's
    bool boardIsYear2000;
    int ntpStatus;
    int64_t ntpOffset;    // network time minus the controller's
    bool controllerSet;
    bool boardSet;
  } cases[] = {
      {"board 5 s behind, no network time: the controller follows", -5000, false, -1, 0, true, false},
      {"board 3 s behind, no network time: nothing changes", -3000, false, -1, 0, false, false},
      {"board 5 s behind, network time agrees with the board: the controller follows", -5000, false, 0, -5000, true,
       false},
      {"board 5 s behind, network time agrees with the controller: only the board is set", -5000, false, 0, 0, false,
       true},
      {"a board reset to 2000 with good network time: the board is set, the controller stays", 0, true, 0, 0, false,
       true},
      {"a board reset to 2000 without network time: nothing is followed", 0, true, -1, 0, false, false},
      {"network time 10 s ahead of the board: the board is set", 0, false, 0, 10000, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::SetWall(now);
    int sets = FakeClock::SetCalls();
    uint64_t boardTime = c.boardIsYear2000 ? year2000 : (uint64_t)((int64_t)now + c.boardOffset);
    Peripheral* rtc = Rtc(boardTime);
    uint64_t ntp = (uint64_t)((int64_t)now + c.ntpOffset);
    HardwareMaster_NTP_Callback(nullptr, FakeClock::Monotonic(), c.ntpStatus, &master, ntp);
    EXPECT_EQ(FakeClock::SetCalls() - sets, c.controllerSet ? 1 : 0);
    if (c.controllerSet) {
      EXPECT_EQ(FakeClock::LastSet(), boardTime);
    }
    EXPECT_EQ(rtc->commanded.type == ComValue_Type_UI64, c.boardSet);
    if (c.boardSet) {
      EXPECT_EQ(rtc->commanded.payload.UI64, ntp);
    }
    EXPECT_EQ(rtc->owner, nullptr) << "ownership is released again";
    EXPECT_EQ(rtc->received.type, ComValue_Type_NONE) << "the reading is consumed";
  }
}

TEST_F(HardwareMasterTest, AnOwnedClockIsNotCorrectedAndACorrectionGoesOutOnce) {
  const uint64_t now = FakeClock::Wall();
  Peripheral* rtc = Rtc(now - 60000);
  int block = 0;
  ASSERT_EQ(Peripheral_TakeOwnership(rtc, nullptr, &block), 0);
  CaptureStdout();
  HardwareMaster_NTP_Callback(nullptr, FakeClock::Monotonic(), 0, &master, now);
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("Failed to take ownership of RTC!"), std::string::npos) << log;
  EXPECT_EQ(rtc->commanded.type, ComValue_Type_NONE);
  Peripheral_ReleaseOwnership(rtc, nullptr, &block);

  rtc = Rtc(now - 60000);
  HardwareMaster_NTP_Callback(nullptr, FakeClock::Monotonic(), 0, &master, now);
  ASSERT_EQ(rtc->commanded.type, ComValue_Type_UI64);
  int sent = 0;
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 3; k++) {
      ComMessage m;
      uint8_t area[500];
      ComMessage_Clear(&m);
      Buffer_Set(&m.body, area, sizeof(area));
      sent += Hardware_NextMessage(g_Hardware, &m, FakeClock::Monotonic());
    }
    Turn(Peripheral_RESEND_MS + 10);
  }
  EXPECT_EQ(sent, 1) << "the correction is not repeated every 10 s";
}

TEST_F(HardwareMasterTest, WithoutAnRtcTheCheckEndsWithItsLogLine) {
  CaptureStdout();
  HardwareMaster_SchedulerTask(&master, FakeClock::Monotonic(), FakeClock::Wall(), 0);
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("NTPClient_Event_Response: INT/RTC Peripheral not found!"), std::string::npos) << log;
}

// The hourly timer asks the SNTP client; a scripted server on 127.0.0.1 answers.
class HardwareMasterSntpTest : public HardwareMasterTest {
 protected:
  void SetUp() override {
    HardwareMasterTest::SetUp();
    StateMachineWorker_SetSleep([](uint32_t) {});
    NTPClient_SetServer("127.0.0.1", server.Port());
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    FakeClock::SetWall(FakeClock::Wall() / 1000 * 1000);  // whole seconds, as the replies carry
  }
  void TearDown() override {
    NTPClient_DisposeGlobal();
    NTPClient_SetServer(nullptr, 0);
    NTPClient_ForgetNetworkTime();
    StateMachineWorker_SetSleep(nullptr);
    HardwareMasterTest::TearDown();
  }
  void Rounds(int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t now = FakeClock::Monotonic();
      StateMachineWorker_Work(&now);
    }
  }
  // Lets the hourly timer fire and the query's request reach the server.
  void Hour() {
    Turn(HARDWAREMASTER_CHECK_MS);
    for (int i = 0; i < 5 && g_NTPClient->state == NTPCLIENT_STATE_IDLE; i++) Turn(0);  // one timer per turn
    ASSERT_NE(g_NTPClient->state, NTPCLIENT_STATE_IDLE) << "the hourly check asked for network time";
    Rounds(30);  // the worker runs its tasks in turn
    ASSERT_TRUE(server.TakeRequest());
  }
  // Answers with network time `epochMs` and runs until the query is over.
  void Answer(uint64_t epochMs) {
    server.AnswerGlobalClient(epochMs);
  }
  FakeSntpServer server;
};

TEST_F(HardwareMasterSntpTest, WithoutABoardClockTheHourlyCheckAsksNoTimeServer) {
  Turn(HARDWAREMASTER_CHECK_MS);
  for (int i = 0; i < 5; i++) Turn(0);
  Rounds(30);
  EXPECT_EQ(g_NTPClient->state, NTPCLIENT_STATE_IDLE) << "a query went out with no clock to compare";
}

TEST_F(HardwareMasterSntpTest, TheHourlyCheckCorrectsTheClockThatNetworkTimeContradicts) {
  const uint64_t now = FakeClock::Wall() + HARDWAREMASTER_CHECK_MS;  // when the timer fires
  struct {
    const char* name;
    int64_t boardOffset, ntpOffset;  // from the controller's clock
    bool controllerSet, boardSet;
  } cases[] = {
      {"network time agrees with the controller: the board is set", -60000, 0, false, true},
      {"network time agrees with the board: the controller follows it", -60000, -60000, true, false},
      {"all three agree: nothing changes", 1000, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t at = now + (uint64_t)(&c - cases) * HARDWAREMASTER_CHECK_MS;
    uint64_t boardTime = (uint64_t)((int64_t)at + c.boardOffset), ntp = (uint64_t)((int64_t)at + c.ntpOffset);
    Peripheral* rtc = Rtc(boardTime);
    int sets = FakeClock::SetCalls();
    Hour();
    ASSERT_EQ(FakeClock::Wall(), at);
    EXPECT_EQ(rtc->commanded.type, ComValue_Type_NONE) << "nothing happens before the answer";
    Answer(ntp);
    EXPECT_EQ(FakeClock::SetCalls() - sets, c.controllerSet ? 1 : 0);
    if (c.controllerSet) {
      EXPECT_EQ(FakeClock::LastSet(), boardTime);
      FakeClock::SetWall(at);
    }
    EXPECT_EQ(rtc->commanded.type == ComValue_Type_UI64, c.boardSet);
    if (c.boardSet) {
      EXPECT_EQ(rtc->commanded.payload.UI64, ntp);
    }
  }
}

TEST_F(HardwareMasterSntpTest, AnAnswerAfterTheMasterStoppedIsNotHandedToIt) {
  Peripheral* rtc = Rtc(FakeClock::Wall() - 60000);
  Hour();
  HardwareMaster_Dispose(&master);
  CaptureStdout();
  Answer(FakeClock::Wall());
  std::string log = CapturedStdout();
  EXPECT_EQ(log.find("INT/RTC"), std::string::npos) << log;
  EXPECT_EQ(rtc->commanded.type, ComValue_Type_NONE);
  uint64_t network = 0;
  EXPECT_EQ(NTPClient_NetworkTimeMS(FakeClock::Monotonic(), &network), 0) << "the answer still counts";
}

TEST_F(HardwareMasterSntpTest, ABusyClientMakesTheCheckRunAsAFailedQuery) {
  Peripheral* rtc = Rtc(FakeClock::Wall() + HARDWAREMASTER_CHECK_MS - 60000);
  ASSERT_EQ(NTPClient_Get(nullptr, nullptr, nullptr), 0);
  int sets = FakeClock::SetCalls();
  CaptureStdout();
  Turn(HARDWAREMASTER_CHECK_MS);
  for (int i = 0; i < 5 && FakeClock::SetCalls() == sets; i++) Turn(0);  // one timer per turn
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("NTPClient_Get: 1"), std::string::npos) << log;
  EXPECT_EQ(FakeClock::SetCalls() - sets, 1) << "the plausible board clock is followed";
  EXPECT_EQ(rtc->commanded.type, ComValue_Type_NONE);
}

}  // namespace

namespace {

class HardwareAppTest : public VirtualManagerTest {};

TEST_F(HardwareAppTest, StopAndStartLeaveOneSessionOneLinkObjectAndNoDuplicatePoints) {
  HardwareVAPP module{};
  int sessionsBefore = cloudDevice_->sessions.count;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(HardwareVAPP_Start(&module), 0);
    ASSERT_NE(g_Hardware, nullptr);
    EXPECT_EQ(cloudDevice_->sessions.count, sessionsBefore + 1) << "one \"Hardware\" session";
    ASSERT_NE(g_Hardware->virtualDevice, nullptr);
    g_Hardware->settings.peripherals = 2;
    Hardware_ConfigurePeripherals(g_Hardware);
    EXPECT_EQ(g_Hardware->virtualDevice->points.count, 2);
    // The master's task works the link; without a board the serial port does not open.
    StateMachineWorker_Work(nullptr);
    ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
    EXPECT_EQ(g_Hardware, nullptr);
    EXPECT_EQ(cloudDevice_->sessions.count, sessionsBefore);
    EXPECT_EQ(VirtualManager_GetModel("IO"), nullptr) << "the model and its device go with the stop";
  }
}

// Without the cloud device the board is still driven; the session "Hardware" opens once the cloud
// is there, and the attempts in between are declared to the worker.
TEST_F(HardwareAppTest, WithoutTheCloudTheBoardIsDrivenAndItsSessionOpensLater) {
  HardwareVAPP module{};
  int sessionsBefore = cloudDevice_->sessions.count;
  StateMachineWorker_SetSleep([](uint32_t) {});  // the driven clock does not move in a wait
  g_CloudNetwork = nullptr;
  CaptureStdout();
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  ASSERT_NE(module.master.task, nullptr) << "the board has its task without the cloud";
  EXPECT_EQ(module.master.session, nullptr);
  for (int i = 0; i < 3; i++) {
    FakeClock::Advance(HARDWAREMASTER_SESSION_RETRY_MS);
    StateMachineWorker_Work(nullptr);
  }
  // Once what the clock jump made due is done, only later work is left.
  for (int i = 0; i < 3; i++) StateMachineWorker_Work(nullptr);
  std::string log = CapturedStdout();
  const std::string line = "HardwareMaster: no cloud session \"Hardware\" yet, tried again every 10 s";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + line.size()), std::string::npos) << "logged once";
  StateMachineTask* task = module.master.task;
  EXPECT_EQ(task->declared, 1);
  EXPECT_LE(task->runBy, module.master.sessionAt);
  EXPECT_GT(task->runBy, FakeClock::Monotonic() + StateMachineWorker_SafetyMs());

  g_CloudNetwork = &cloud_.network;
  FakeClock::Advance(HARDWAREMASTER_SESSION_RETRY_MS);
  StateMachineWorker_Work(nullptr);
  ASSERT_NE(module.master.session, nullptr);
  EXPECT_EQ(cloudDevice_->sessions.count, sessionsBefore + 1);
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  EXPECT_EQ(cloudDevice_->sessions.count, sessionsBefore);
  StateMachineWorker_SetSleep(nullptr);
}

// Random board traffic that changes the definitions all the time: the settings image reaches
// "hardware.dat" at most once per 10 s, a board that repeats itself writes nothing, and a stop
// writes what is left at once, so that the next start finds the last definitions.
TEST_F(HardwareAppTest, BoardTrafficWritesTheImageAtMostOncePerTenSecondsAndAtOnceOnStop) {
  HardwareVAPP module{};
  StateMachineWorker_SetSleep([](uint32_t) {});
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  const ComValue board = Uuid("b0a4d000-0000-4000-8000-0000000000b0");
  auto fromBoard = [&](const char* method, const Bytes& body) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    m.proto = ComMessage_ProtoType_WCOM;
    m.src = board;
    m.dst = g_Hardware->device.id;
    ComMessage_SetMethodString(&m, method);
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    Hardware_MessageReceived(g_Hardware, &m, FakeClock::Monotonic());
    ComMessage_Dispose(&m);
    // The answers are not for anyone here.
    for (LinkedListNode* n = g_Hardware->transport.queue.first; n; n = n->next)
      wComTransport_DestroyMessage(&g_Hardware->transport, (ComMessage*)n->item);
    wComTransport_Work(&g_Hardware->transport, FakeClock::Monotonic());
  };
  const uint64_t later = SystemTimeMS(nullptr) + 60000;
  fromBoard("Device", Settings(later, 3));
  ASSERT_EQ(g_Hardware->peripherals.count, 3);
  auto step = [&]() {
    FakeClock::Advance(10);
    StateMachineWorker_Work(nullptr);
  };
  step();
  const uint32_t before = module.cache.writes;
  CaptureStdout();
  uint64_t saveTime = later;
  std::string lastName[3];
  for (int i = 0; i < 4000; i++) {  // 40 s, a new definition every 10 ms
    uint16_t index = (uint16_t)(i % 3);
    lastName[index] = "N" + std::to_string(i);
    fromBoard("Peripheral", Bytes{0, (uint8_t)index} +
                                Definition(++saveTime, Peripheral_Type_DigitalInput, (uint8_t)index, 1, lastName[index]));
    step();
  }
  uint32_t during = module.cache.writes - before;
  EXPECT_GE(during, 4u);
  EXPECT_LE(during, 5u) << "at most one write per 10 s";
  // A board that repeats its definitions changes nothing on the image.
  for (int i = 0; i < 1200; i++) step();  // the last change goes out
  uint32_t quiet = module.cache.writes;
  for (int i = 0; i < 3000; i++) {
    uint16_t index = (uint16_t)(i % 3);
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, index);
    fromBoard("Peripheral", Bytes{0, (uint8_t)index} +
                                Definition(p->saveTime, Peripheral_Type_DigitalInput, (uint8_t)index, 1, p->name));
    step();
  }
  EXPECT_EQ(module.cache.writes, quiet) << "a board that repeats itself writes nothing";
  // A last change and a stop: written at once.
  fromBoard("Peripheral", Bytes{0, 1} + Definition(saveTime + 1, Peripheral_Type_DigitalInput, 1, 1, "final"));
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  CapturedStdout();
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  ASSERT_EQ(g_Hardware->peripherals.count, 3);
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 1)->name, "final");
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 0)->name, lastName[0].c_str());
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 2)->name, lastName[2].c_str());
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  StateMachineWorker_SetSleep(nullptr);
}

// A settings image that cannot be read starts no board, so nothing made in memory can be written
// over it; it is read again on the back-off, and once it reads the board starts on what it holds.
TEST_F(HardwareAppTest, ABoardWhoseImageCannotBeReadStartsOnItOnceItReads) {
  HardwareVAPP module{};
  StateMachineWorker_SetSleep([](uint32_t) {});
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  ASSERT_NE(g_Hardware, nullptr);
  g_Hardware->settings.target = 7;
  ASSERT_EQ(Hardware_Save(g_Hardware, "test", 0), 0);
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  const std::string stored = ReadTestFile(HARDWAREVAPP_IMAGE);

  // A folder in its place: the file cannot be opened for now.
  ASSERT_EQ(rename(HARDWAREVAPP_IMAGE, "kept.dat"), 0);
  ASSERT_EQ(mkdir(HARDWAREVAPP_IMAGE, 0755), 0);
  CaptureStdout();
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  EXPECT_EQ(g_Hardware, nullptr) << "no board on settings that could not be read";
  ASSERT_NE(module.master.task, nullptr);
  StateMachineWorker_Work(nullptr);
  EXPECT_EQ(module.master.task->runBy, module.cache.retry.at) << "the next read is declared";
  FakeClock::SetMonotonic(module.cache.retry.at);
  StateMachineWorker_Work(nullptr);
  EXPECT_EQ(g_Hardware, nullptr);
  ASSERT_EQ(rmdir(HARDWAREVAPP_IMAGE), 0);
  ASSERT_EQ(rename("kept.dat", HARDWAREVAPP_IMAGE), 0);
  FakeClock::SetMonotonic(module.cache.retry.at);
  StateMachineWorker_Work(nullptr);
  std::string log = CapturedStdout();
  ASSERT_NE(g_Hardware, nullptr) << log;
  EXPECT_EQ(module.master.hardware, g_Hardware);
  EXPECT_EQ(g_Hardware->settings.target, 7u) << "the stored settings apply";
  EXPECT_NE(log.find("HardwareImage: the image could be read again"), std::string::npos) << log;
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  EXPECT_EQ(ReadTestFile(HARDWAREVAPP_IMAGE), stored);
  StateMachineWorker_SetSleep(nullptr);
}

// A change of the image waiting for its write is declared to the worker: the master's task
// sleeps until then and writes it when it is due.
TEST_F(HardwareAppTest, AWaitingImageWriteIsDeclaredAndWrittenWhenDue) {
  HardwareVAPP module{};
  StateMachineWorker_SetSleep([](uint32_t) {});
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  ASSERT_EQ(g_Hardware->peripherals.count, 0);
  StateMachineWorker_Work(nullptr);
  uint8_t byte = 0x5A;
  ASSERT_EQ(HardwareImage_Write(&module.cache, 32000, &byte, 1), 0);
  HardwareImage_Flush(&module.cache, FakeClock::Monotonic(), true);  // a write just now
  ASSERT_EQ(HardwareImage_Write(&module.cache, 32001, &byte, 1), 0);
  uint64_t due = HardwareImage_NextDue(&module.cache);
  ASSERT_EQ(due, FakeClock::Monotonic() + HARDWAREIMAGE_WRITE_SPACING_MS);
  uint32_t writes = module.cache.writes;
  for (int i = 0; i < 3; i++) StateMachineWorker_Work(nullptr);
  StateMachineTask* task = module.master.task;
  EXPECT_EQ(task->declared, 1);
  EXPECT_LE(task->runBy, due);
  EXPECT_GT(task->runBy, FakeClock::Monotonic() + StateMachineWorker_SafetyMs());
  EXPECT_EQ(module.cache.writes, writes);
  FakeClock::SetMonotonic(due);
  StateMachineWorker_Work(nullptr);
  EXPECT_EQ(module.cache.writes, writes + 1);
  EXPECT_EQ(HardwareImage_NextDue(&module.cache), UINT64_MAX);
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
  StateMachineWorker_SetSleep(nullptr);
}

// Without a board only the link's reopen attempt and its counters are due: the master's
// priority task, which runs every round, must say so, or it alone wakes the loop 100 times a
// second.
TEST_F(HardwareAppTest, WithoutABoardTheMasterDeclaresTheNextReopenAttempt) {
  HardwareVAPP module{};
  ASSERT_EQ(HardwareVAPP_Start(&module), 0);
  ASSERT_EQ(g_Hardware->peripherals.count, 0);
  for (int round = 0; round < 3; round++) {
    StateMachineWorker_Work(nullptr);
    SCOPED_TRACE(round);
    StateMachineTask* task = module.master.task;
    uint64_t now = SystemMonotonicMS(nullptr);
    EXPECT_FALSE(module.link.connected);
    EXPECT_EQ(task->declared, 1);
    EXPECT_GT(task->runBy, now + StateMachineWorker_SafetyMs());
    EXPECT_LE(task->runBy, module.link.receiveTimeout);
  }
  ASSERT_EQ(HardwareVAPP_Stop(&module), 0);
}

}  // namespace
