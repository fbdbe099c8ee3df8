// Field devices of the serial device network and their peripherals, on the manager's test stack:
// the device's session is spawned from the test's Core session, its messages stay in the test
// transport's queue, and received messages are handed to the device directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "devices/KestrixDevice.h"
#include "devices/KestrixPeripheral.h"
#include "tests/devices/KestrixTestIds.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"

namespace {

// Written as a type name with the value in parentheses, the text form ComValue_Parse reads. File()
// callers and the description in Open() share it, so a device loaded from a file and one created
// without a file have the same remote.
const char kRemote[] = "UUID(4b455354-0000-0000-0000-0a0b0c0d0e0f)";

// Drives one device by hand: Open() starts it, Receive() hands it a message, Work() runs one turn
// and Sent() collects what it queued. Time moves only when a test advances FakeClock. Open(),
// Receive() and Work() each replace log_, so a test has to check the log before it calls the next
// of them.
class KestrixDeviceTest : public VirtualManagerTest {
 protected:
  // The device goes first, while the base fixture that holds its Core session is still up. Tests
  // that never got a device come through here too, with device_ null.
  void TearDown() override {
    KestrixDevice_DisposePtr(&device_);
    VirtualManagerTest::TearDown();
  }
  // The arguments go into the JSON unescaped, which lets a test pass text that is not a valid
  // value. peripherals is the inside of the array: ready-made objects separated by commas.
  static std::string File(const char* function, const char* remote, const std::string& peripherals = "") {
    return std::string("{\"version\":1,\"type\":\"master\",\"function\":\"") + function +
           "\",\"channel\":\"UI8(1)\",\"power\":1,\"remote\":\"" + remote + "\",\"peripherals\":[" + peripherals + "]}";
  }
  // A null file writes nothing, so the device meets whatever is on disk: the file of an earlier
  // run after a restart, or no file at all. The result is returned unchecked because some tests
  // expect a failure.
  int Open(const std::string* file, const char* path = "Kestrix/a.json") {
    Folder_Create("Kestrix");
    if (file) {
      EXPECT_TRUE(WriteTestFile(path, *file));
    }
    KestrixDevice_Description d = {};
    // Mode, function, channel and remote match what File() produces by default, so the file and
    // the description agree unless a test makes them differ.
    d.mode = KESTRIXDEVICE_MODE_MASTER;
    ComValue_Parse("STRING(process)", &d.function);
    ComValue_Parse("UI8(1)", &d.channel);
    ComValue_Parse(kRemote, &d.remote);
    CaptureStdout();
    int rc = KestrixDevice_InitializePtr(s_core, path, &d, &device_);
    log_ = CapturedStdout();
    return rc;
  }
  // A "Peripheral" message from the field device with its local and its copy of ours.
  int Receive(const ComID& id, const char* hisLocal, const char* hisRemote) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 64);
    ComMessage_SetMethodString(&m, "Peripheral");
    // The body is one byte, the id, two bytes, then the two values. Sent() relies on the same
    // layout when it skips to the values.
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddComID(&m.body, &id);
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddComValue(&m.body, ComValue_QuickParse(hisLocal));
    Buffer_AddComValue(&m.body, ComValue_QuickParse(hisRemote));
    CaptureStdout();
    int rc = KestrixDevice_MessageReceived(device_, &m, FakeClock::Monotonic());
    log_ = CapturedStdout();
    ComMessage_Dispose(&m);
    return rc;
  }
  // The clock moves before the turn, so Work(1000) is a single turn one second later, not a second
  // full of turns. Work() runs another turn at the same instant.
  void Work(uint64_t advance = 0) {
    FakeClock::Advance(advance);
    CaptureStdout();
    KestrixDevice_Work(device_, FakeClock::Monotonic());
    log_ = CapturedStdout();
  }
  // The "Peripheral" messages queued since the last call, as "local/remote"; the queue is emptied.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (LinkedListNode* n = cloud_.transport.queue.first; n; n = n->next) {
      auto* m = (ComMessage*)n->item;
      // The type is tested before the text is compared, because payload.STRING has a meaning only
      // for a string method.
      if (m->method.type != ComValue_Type_STRING || strcmp((const char*)m->method.payload.STRING, "Peripheral") != 0)
        continue;
      // A copy of the Buffer struct: rewinding and reading move the copy's position and leave the
      // queued message's own alone.
      Buffer b = m->body;
      Buffer_ResetRead(&b);
      // Everything before the two values: 1 byte, the 16-byte id and 2 more bytes make 19.
      uint8_t skip[19];
      Buffer_ReadBuffer(&b, skip, sizeof(skip));
      ComValue local, remote;
      Buffer_ReadComValue(&b, &local);
      Buffer_ReadComValue(&b, &remote);
      // The first text is put into a string of its own before ComValue_ToString runs again, so the
      // result does not depend on the two calls using separate buffers.
      std::string l = ComValue_ToString(&local);
      out.push_back(l + "/" + ComValue_ToString(&remote));
    }
    // This drops messages of other methods as well. Tests also call Sent() just to discard what
    // start-up queued.
    cloud_.Drain(FakeClock::Monotonic());
    return out;
  }
  // Null when there is no device, when the device has no virtual device, or when no point has that
  // name.
  VirtualPoint* Point(const char* name) {
    VirtualPoint* p = nullptr;
    if (device_ && device_->virtualDevice) VirtualDevice_GetPoint(device_->virtualDevice, name, &p);
    return p;
  }
  KestrixDevice* device_ = nullptr;
  std::string log_;
};

TEST_F(KestrixDeviceTest, AFileLoadsItsPeripheralsAndEachGetsAPointOfItsOwn) {
  std::string id0 = ComID_ToString(&(const ComID&)PeripheralId(0, true));
  std::string id3 = ComID_ToString(&(const ComID&)PeripheralId(3, false));
  std::string id3b = ComID_ToString(&(const ComID&)PeripheralId(3, true));
  // Five entries, of which three have a usable id. The fourth has text that is not an id and the
  // last has none; both are logged and skipped without failing the load, hence the count of 3
  // below.
  std::string file = File("STRING(process)", kRemote,
                          "{\"id\":\"" + id0 + "\",\"local\":\"BOOL(True)\",\"remote\":\"BOOL(True)\"}," +
                              "{\"id\":\"" + id3 + "\",\"local\":\"BOOL(False)\",\"remote\":\"BOOL(True)\"}," +
                              "{\"id\":\"" + id3b + "\"},{\"id\":\"not an id\"},{}");
  ASSERT_EQ(Open(&file), 0) << log_;
  ComID expected;
  ASSERT_EQ(ComID_FromComValue(&expected, ComValue_QuickParse(kRemote)), 0);
  EXPECT_TRUE(ComID_Compare(&device_->id, &expected));
  EXPECT_EQ(device_->peripherals.count, 3u);
  ASSERT_NE(device_->virtualDevice, nullptr);
  // Index 0 is "Output", the others carry their index; a second index 3 takes the next number.
  ASSERT_NE(Point("Output"), nullptr);
  ASSERT_NE(Point("Output3"), nullptr);
  ASSERT_NE(Point("Output4"), nullptr);
  EXPECT_EQ(Point("Output")->direction, VIRTUALPOINT_INPUT);
  EXPECT_EQ(Text(Point("Output")->value), "BOOL(True)");
  // A peripheral that is not writable shows the field device's value.
  EXPECT_EQ(Point("Output3")->direction, VIRTUALPOINT_OUTPUT);
  // This entry's local is False and its remote True, so True can only have come from the remote.
  EXPECT_EQ(Text(Point("Output3")->value), "BOOL(True)");
  EXPECT_NE(log_.find("Failed to parse peripheral id: not an id"), std::string::npos);
  EXPECT_NE(log_.find("No id found!"), std::string::npos);

  // Disposing the device takes its points with it, so a restart makes the same names again.
  VirtualDevice* vd = device_->virtualDevice;
  // vd was read beforehand because device_ cannot be followed after this call. The virtual device
  // itself outlives the field device.
  KestrixDevice_DisposePtr(&device_);
  EXPECT_EQ(vd->points.count, 0u);
  ASSERT_EQ(Open(nullptr), 0) << log_;
  EXPECT_EQ(vd->points.count, 3u);
  EXPECT_NE(Point("Output"), nullptr);
}

// One start of the device: write tells whether file is put on disk first, rc is the expected
// result and logged a part of the expected output.
struct FileCase {
  const char* what;
  bool write;
  std::string file;
  int rc;
  const char* logged;
};

TEST_F(KestrixDeviceTest, FilesThatDoNotLoadAreLeftAsTheyAreAndMissingOnesAreWritten) {
  // The loader's own code, -3 or -1, shows only in the log; the caller gets -2 for each file that
  // does not load. UI8(7) is a well-formed value, but of the wrong type for a remote.
  const FileCase cases[] = {
      {"function not a value", true, File("process", kRemote), -2, "KestrixDevice_Load failed: -3"},
      {"not JSON", true, "{\"version\":", -2, "KestrixDevice_Load failed: -1"},
      {"remote not a UUID", true, File("STRING(process)", "UI8(7)"), -2, "remote UI8(7) is not a UUID value"},
      {"missing", false, "", 0, "KestrixDevice_Save success"},
  };
  for (const FileCase& c : cases) {
    KestrixDevice_DisposePtr(&device_);
    // Removes the previous case's file, without which the missing case would find one. On the
    // first pass there is nothing to remove, so the result is ignored.
    unlink("Kestrix/a.json");
    EXPECT_EQ(Open(c.write ? &c.file : nullptr), c.rc) << c.what << log_;
    EXPECT_NE(log_.find(c.logged), std::string::npos) << c.what << log_;
    if (c.write) {
      // Compared as a whole: a failed load must not replace the user's file with defaults.
      EXPECT_EQ(ReadTestFile("Kestrix/a.json"), c.file) << c.what;
    } else {
      JSONRef doc(json_loads(ReadTestFile("Kestrix/a.json").c_str(), 0, nullptr));
      EXPECT_STREQ(json_string_value(json_object_get(doc.get(), "remote")), kRemote);
      EXPECT_STREQ(json_string_value(json_object_get(doc.get(), "function")), "STRING(process)");
    }
  }
}

TEST_F(KestrixDeviceTest, AFunctionNamingAnotherModulesModelGivesNoPoints) {
  std::string file = File("STRING(IO)", kRemote);
  // The start still succeeds. The device runs without points, and a peripheral that comes by
  // message is still recorded.
  ASSERT_EQ(Open(&file), 0) << log_;
  EXPECT_EQ(device_->virtualDevice, nullptr);
  EXPECT_NE(log_.find("names a model of another module"), std::string::npos) << log_;
  ComID id = PeripheralId(1, true);
  Receive(id, "BOOL(True)", "NONE()");
  EXPECT_EQ(device_->peripherals.count, 1u);
}

TEST_F(KestrixDeviceTest, APeripheralByMessageIsAdoptedSentBackAndSavedOnTheNextTurnOnly) {
  std::string file = File("STRING(process)", kRemote);
  ASSERT_EQ(Open(&file), 0) << log_;
  Work();
  Sent();
  ComID id = PeripheralId(0, true);
  // NONE() means the field device has no copy of ours yet. Our local then takes his value, True,
  // instead of staying empty.
  Receive(id, "BOOL(True)", "NONE()");
  ASSERT_EQ(device_->peripherals.count, 1u);
  auto* p = (KestrixPeripheral*)device_->peripherals.first->item;
  EXPECT_EQ(Text(p->local), "BOOL(True)");
  EXPECT_EQ(Text(p->remote), "BOOL(True)");
  ASSERT_NE(Point("Output"), nullptr);
  EXPECT_EQ(Text(Point("Output")->value), "BOOL(True)");
  // Sent back at once with both values, and the file written on this turn.
  Work();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"BOOL(True)/BOOL(True)"}));
  EXPECT_NE(ReadTestFile("Kestrix/a.json").find("\"local\": \"BOOL(True)\""), std::string::npos);
  EXPECT_EQ(device_->saveNow, 0);
  EXPECT_EQ(device_->savePending, 0);
  // In agreement only the refresh remains.
  Receive(id, "BOOL(True)", "BOOL(True)");
  Work(1000);
  EXPECT_TRUE(Sent().empty());
  // Now 61 s after the last send, so the refresh is due although nothing changed.
  Work(60000);
  EXPECT_EQ(Sent().size(), 1u);

  // His copy of ours is wrong: sent again within the resend interval.
  Receive(id, "BOOL(True)", "BOOL(False)");
  EXPECT_EQ(p->resend, 1);
  Work(1000);
  EXPECT_EQ(Sent().size(), 1u);

  // Later changes keep the 60 s spacing on the monotonic clock: written once now, once later.
  FakeClock::SetWall(FakeClock::Wall() - 3600000);  // a wall-clock step back changes nothing
  // The first save was 62 s ago (1 + 60 + 1), so this change is written at once. The next one
  // comes right after that save: at 1 s it is only pending, at 61 s it is written.
  Receive(id, "BOOL(False)", "BOOL(True)");
  Work();
  std::string first = ReadTestFile("Kestrix/a.json");
  EXPECT_NE(first.find("\"remote\": \"BOOL(False)\""), std::string::npos) << first;
  Receive(id, "BOOL(True)", "BOOL(True)");
  Work(1000);
  EXPECT_EQ(ReadTestFile("Kestrix/a.json"), first);
  EXPECT_EQ(device_->savePending, 1);
  Work(60000);
  EXPECT_EQ(device_->savePending, 0);
  EXPECT_NE(ReadTestFile("Kestrix/a.json"), first);
}

TEST_F(KestrixDeviceTest, AWritablePeripheralFollowsItsPointAndOthersShowTheFieldValue) {
  std::string file = File("STRING(process)", kRemote);
  ASSERT_EQ(Open(&file), 0) << log_;
  ComID w = PeripheralId(0, true), r = PeripheralId(1, false);
  Receive(w, "BOOL(True)", "NONE()");
  Receive(r, "BOOL(True)", "NONE()");
  Work();
  Sent();
  // The write changes only the point; the device carries it into the peripheral's local on its
  // next turn. The remote stays True until the field device reports otherwise, which gives
  // False/True below.
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point("Output"), ComValue_QuickParse("BOOL(False)")), 0);
  Work(1000);
  auto* p = KestrixDevice_GetPeripheral(device_, &w);
  EXPECT_EQ(Text(p->local), "BOOL(False)");
  // One peripheral per turn: the written one goes out within the resend interval.
  std::vector<std::string> sent = Sent();
  Work();
  for (const std::string& m : Sent()) sent.push_back(m);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "BOOL(False)/BOOL(True)"), sent.end());
  Receive(r, "BOOL(False)", "NONE()");
  EXPECT_EQ(Text(Point("Output1")->value), "BOOL(False)");
}

TEST_F(KestrixDeviceTest, PeripheralsByMessageStopAt64) {
  std::string file = File("STRING(process)", kRemote);
  ASSERT_EQ(Open(&file), 0) << log_;
  size_t lines = 0;
  for (uint16_t i = 0; i < 70; i++) {
    // Each index is a new peripheral, so messages 65 to 70 meet the limit. The clock stands still
    // during the loop, which puts all their log lines in the same second.
    Receive(PeripheralId(i, true), "BOOL(True)", "NONE()");
    for (char c : log_) lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(device_->peripherals.count, 64u);
  // Within one second only the first messages' lines are written, however many come.
  EXPECT_LE(lines, 200u);
  // A second later lines are written again, and the first message reports how many were held back.
  // Its index is new as well, so it is refused like the others.
  FakeClock::Advance(1000);
  Receive(PeripheralId(70, true), "BOOL(True)", "NONE()");
  EXPECT_EQ(device_->peripherals.count, 64u);
  EXPECT_NE(log_.find("ignored: 64 peripherals came by message already"), std::string::npos) << log_;
  EXPECT_NE(log_.find("KestrixDevice messages: 65 more lines suppressed"), std::string::npos) << log_;
}

TEST_F(KestrixDeviceTest, HeartbeatRequestsAreAnsweredAndOtherMessagesAreNot) {
  std::string file = File("STRING(process)", kRemote);
  ASSERT_EQ(Open(&file), 0) << log_;
  struct Case {
    ComMessage_Type type;
    const char* method;
    int handled;
  };
  // Both the type and the method have to match: a Heartbeat that is not a request returns 0, as
  // does a request with another method.
  const Case cases[] = {{ComMessage_Type_Request, "Heartbeat", 1},
                        {ComMessage_Type_UnAck, "Heartbeat", 0},
                        {ComMessage_Type_Request, "Other", 0}};
  for (const Case& c : cases) {
    ComMessage m;
    ComMessage_Initialize(&m, c.type, 8);
    ComMessage_SetMethodString(&m, c.method);
    Buffer_AddUInt8(&m.body, 1);
    EXPECT_EQ(KestrixDevice_MessageReceived(device_, &m, FakeClock::Monotonic()), c.handled) << c.method;
    ComMessage_Dispose(&m);
  }
  int answers = 0;
  for (LinkedListNode* n = cloud_.transport.queue.first; n; n = n->next) {
    auto* m = (ComMessage*)n->item;
    if (m->type == ComMessage_Type_Response) answers++;
  }
  EXPECT_EQ(answers, 1);
  cloud_.Drain(FakeClock::Monotonic());
}

TEST_F(KestrixDeviceTest, OnlyANonMasterDeviceAsksForABindAndOnlyOnceAtATime) {
  std::string file = File("STRING(process)", kRemote);
  ASSERT_EQ(Open(&file), 0);
  EXPECT_EQ(KestrixDevice_Bind(device_), -1);
  KestrixDevice_DisposePtr(&device_);

  // The network comes from this file, while function and channel come only from the description.
  // The Bind message must carry neither network nor function in its header, even though the device
  // has both.
  ASSERT_TRUE(WriteTestFile("Kestrix/s.json", std::string("{\"version\":1,\"type\":\"slave\",") +
                                                  "\"network\":\"UUID(0f4e6a2c-51b1-4c5e-9a53-1d2e3f405162)\"," +
                                                  "\"remote\":\"" + kRemote + "\",\"peripherals\":[]}"));
  KestrixDevice_Description d = {};
  d.mode = KESTRIXDEVICE_MODE_SLAVE;
  ComValue_Parse("STRING(process)", &d.function);
  ComValue_Parse("UI8(1)", &d.channel);
  CaptureStdout();
  ASSERT_EQ(KestrixDevice_InitializePtr(s_core, "Kestrix/s.json", &d, &device_), 0);
  EXPECT_EQ(KestrixDevice_Bind(device_), 0);
  // The first request is still outstanding, so the second call returns 1 and queues nothing; the
  // count of 1 below confirms it.
  EXPECT_EQ(KestrixDevice_Bind(device_), 1);
  CapturedStdout();
  int binds = 0;
  for (LinkedListNode* n = cloud_.transport.queue.first; n; n = n->next) {
    auto* m = (ComMessage*)n->item;
    if (m->method.type == ComValue_Type_STRING && strcmp((const char*)m->method.payload.STRING, "Bind") == 0) {
      binds++;
      EXPECT_EQ(m->function.type, ComValue_Type_NONE);
      EXPECT_EQ(m->network.type, ComValue_Type_NONE);
    }
  }
  EXPECT_EQ(binds, 1);
  cloud_.Drain(FakeClock::Monotonic());
}

}  // namespace
