#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>

#include "devices/VirtualManager.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"

namespace {

const char kA[] = "0c1d2e3f-4a5b-4c6d-8e7f-901234567890";
const char kB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Doc(const char* id, const char* name, const char* data) {
  std::string d = "{";
  if (id) d += std::string("\"id\":\"") + id + "\",";
  if (name) d += std::string("\"name\":\"") + name + "\",";
  if (data) d += std::string("\"data\":") + data + ",";
  d.back() = '}';
  return d == "}" ? "{}" : d;
}

const char kPoints[] = R"j({"points":[{"name":"in","type":1},{"name":"out","direction":1,"type":1}]})j";

TEST_F(VirtualManagerTest, InitialisationRegistersTheProcessModelAndTheSessions) {
  EXPECT_EQ(VirtualManager_Initialize(), 1);
  ASSERT_NE(g_VirtualManager->session, nullptr);
  EXPECT_STREQ(g_VirtualManager->session->name.text, VIRTUALMANAGER_SESSION_NAME);
  EXPECT_EQ(Text(g_VirtualManager->session->channel), "STRING(VirtualDevice)");
  ASSERT_NE(g_VirtualManager->deviceSession, nullptr);
  EXPECT_STREQ(g_VirtualManager->deviceSession->name.text, VIRTUALMANAGER_DEVICE_SESSION_NAME);
  EXPECT_EQ(Text(g_VirtualManager->deviceSession->function), "STRING(VirtualDevice)");
  EXPECT_EQ(Text(g_VirtualManager->deviceSession->channel), "UI8(0)");
  VirtualModel* process = VirtualManager_GetModel("process");
  ASSERT_NE(process, nullptr);
  EXPECT_STREQ(process->name, "Process controller");
  EXPECT_EQ(VirtualManager_GetModel("proc"), nullptr);
  EXPECT_TRUE(Exists("virtual"));
  EXPECT_EQ(s_core->children.count, 1);

  VirtualManager_Dispose();
  EXPECT_EQ(g_VirtualManager, nullptr);
  EXPECT_EQ(s_core->children.count, 0);
  VirtualManager_Dispose();
  // Without a manager every operation fails instead of touching it.
  EXPECT_EQ(VirtualManager_RegisterModel(nullptr, "device", "X", "x"), nullptr);
  EXPECT_EQ(VirtualManager_CreateDevice("process", nullptr, nullptr), -1);
  EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 1);
  ComValue v;
  EXPECT_EQ(VirtualManager_ReceivePoint((std::string(kA) + ".x").c_str(), &v), 1);

  ASSERT_EQ(VirtualManager_Initialize(), 0);
}

// Without the cloud device or the Core session the manager still runs its models and devices,
// and opens what is missing every 10 s, logging only when the reason changes.
TEST_F(VirtualManagerTest, WithoutTheCloudTheManagerRunsAndJoinsOnceItCan) {
  VirtualManager_Dispose();
  struct Case {
    const char* name;
    bool network, core;
    int code;          // the reason logged
    int deviceSessions;  // sessions on the cloud device while it waits: the Core session, maybe ours
  } cases[] = {
      {"no cloud network", false, true, -1, 1},
      {"no Core session", true, false, -2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_CloudNetwork = c.network ? &cloud_.network : nullptr;
    g_VexaCore.coreSession = c.core ? s_core : nullptr;
    CaptureStdout();
    ASSERT_EQ(VirtualManager_Initialize(), 2);
    ASSERT_NE(g_VirtualManager, nullptr);
    EXPECT_EQ(g_VirtualManager->session, nullptr);
    EXPECT_EQ(cloudDevice_->sessions.count, c.deviceSessions);
    // Its models and devices work as ever.
    FakeModel fake;
    Register(fake);
    ASSERT_NE(Create(fake.key.c_str(), Doc(kA, "a", kPoints)), nullptr);
    for (int i = 0; i < 3; i++) Turn(VIRTUALMANAGER_JOIN_RETRY_MS);
    std::string log = CapturedStdout();
    std::string reason = "VirtualManager: not joined to the cloud (" + std::to_string(c.code) + "), tried again every 10 s";
    size_t at = log.find(reason);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("not joined", at + reason.size()), std::string::npos) << "logged once: " << log;
    // Its task sleeps until the next attempt (a call as the worker makes it, declaration lapsed).
    StateMachineTask* task = g_VirtualManager->task;
    task->declared = 0;
    task->runBy = STATEMACHINE_RUN_NEVER;
    VirtualManager_TaskWork(task, FakeClock::Monotonic());
    EXPECT_LE(task->runBy, g_VirtualManager->joinAt) << "the next attempt is declared (or something earlier)";
    EXPECT_GT(g_VirtualManager->joinAt, FakeClock::Monotonic());
    EXPECT_LE(g_VirtualManager->joinAt, FakeClock::Monotonic() + VIRTUALMANAGER_JOIN_RETRY_MS);

    // The cloud is there: within 10 s both sessions stand, once.
    g_CloudNetwork = &cloud_.network;
    g_VexaCore.coreSession = s_core;
    CaptureStdout();
    Turn(VIRTUALMANAGER_JOIN_RETRY_MS);
    Turn(VIRTUALMANAGER_JOIN_RETRY_MS);
    log = CapturedStdout();
    ASSERT_NE(g_VirtualManager->session, nullptr);
    ASSERT_NE(g_VirtualManager->deviceSession, nullptr);
    EXPECT_EQ(s_core->children.count, 1);
    EXPECT_EQ(cloudDevice_->sessions.count, 3) << "the Core session, ours and the service spawned from Core";
    EXPECT_NE(log.find("VirtualManager: joined the cloud"), std::string::npos) << log;
    EXPECT_EQ(Devices(), 1) << "the devices made while offline are still there";
    // A session disposed under it is opened again.
    wComSession_Unspawn(s_core, g_VirtualManager->session);
    EXPECT_EQ(g_VirtualManager->session, nullptr);
    Turn(0);
    EXPECT_NE(g_VirtualManager->session, nullptr);
    EXPECT_EQ(s_core->children.count, 1);
    VirtualManager_Dispose();
    EXPECT_EQ(s_core->children.count, 0);
    EXPECT_EQ(cloudDevice_->sessions.count, 1);
  }
  ASSERT_EQ(VirtualManager_Initialize(), 0);
}

TEST_F(VirtualManagerTest, DeviceFilesLoadOneSecondAfterTheirModelRegisters) {
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kA + ".FAKE", Doc(kA, "a", kPoints)));
  // A document whose id says otherwise is loaded under its file's id.
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kB + ".FAKE", Doc(kA, "b", "{}")));
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kB + ".save", "{}"));
  ASSERT_TRUE(WriteTestFile("virtual/not-an-id.FAKE", Doc(nullptr, "c", "{}")));
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kA + ".OTHER", Doc(kA, "d", "{}")));
  Turn(5000);  // the model is registered late, after the system has run a while
  FakeModel fake;
  Register(fake);
  Turn(999);
  EXPECT_EQ(Devices(), 0);
  Turn(1);
  ASSERT_EQ(Devices(), 2);
  VirtualDevice* a = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  EXPECT_EQ(a->points.count, 2);
  EXPECT_STREQ(json_string_value(json_object_get(a->document, "type")), "device");
  VirtualDevice* b = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kB, &b), 0);
  EXPECT_STREQ(json_string_value(json_object_get(b->document, "id")), kB);
  EXPECT_EQ(fake.creates, 2);
  // Loaded once: later turns load nothing again.
  Turn(5000);
  EXPECT_EQ(fake.creates, 2);
  // The file keeps its id and no second file appeared.
  EXPECT_FALSE(Exists(std::string("virtual/") + kA + ".FAKE.bad"));
}

TEST_F(VirtualManagerTest, LoadOfOneDeviceFileResults) {
  FakeModel fake;
  VirtualModel* model = Register(fake);
  VirtualModel* process = VirtualManager_GetModel("process");
  struct Case {
    const char* file;       // written as virtual/<kA>.<key>; none: no file
    VirtualModel* model;
    int result;
  };
  const Case cases[] = {
      {nullptr, model, -1},
      {"{not json", model, -1},
      {R"j({"name":"x","data":{}})j", process, -4},  // "process" has no create
      {R"j({"name":"x"})j", model, -5},              // no "data"
      {R"j({"name":"x","data":{}})j", model, 0},
      {R"j({"name":"x","data":{}})j", model, -2},    // present already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    std::string path = std::string("virtual/") + kA + "." + c.model->key;
    std::remove(path.c_str());
    if (c.file) {
      ASSERT_TRUE(WriteTestFile(path, c.file));
    }
    EXPECT_EQ(VirtualManager_LoadDevice(c.model, kA, nullptr), c.result);
  }
  EXPECT_EQ(Devices(), 1);
}

TEST_F(VirtualManagerTest, TheModulesOwnDeviceIsFoundAgainByTheLoadAndLeftAlone) {
  FakeModel io("IO");
  Register(io);
  VirtualDevice* device = Create("IO", Doc(kControllerId, "IO", nullptr));
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(Exists(std::string("virtual/") + kControllerId + ".IO"));
  io.calls.clear();
  Turn(1000);
  EXPECT_EQ(Devices(), 1);
  EXPECT_TRUE(io.calls.empty());
  EXPECT_EQ(VirtualManager_LoadDevice(VirtualManager_GetModel("IO"), kControllerId, nullptr), -5);
}

TEST_F(VirtualManagerTest, CreateKeepsValidIdsAndNamesNewOnes) {
  FakeModel fake;
  Register(fake);
  struct Case {
    const char* key;
    std::string document;
    int result;
  };
  const Case cases[] = {
      {"NONE", Doc(kA, "a", "{}"), -1},
      {"FAKE", Doc(kA, "a", "{}"), 0},
      {"FAKE", Doc(kA, "other", "{}"), 1},          // same id
      {"FAKE", Doc(kB, "a", "{}"), 0},              // a valid id of its own may share the name
      {"FAKE", Doc("not-a-uuid", "", "{}"), -2},
      {"FAKE", Doc(nullptr, nullptr, "{}"), -2},
      {"FAKE", Doc("not-a-uuid", "fresh", "{}"), 0},
      {"FAKE", Doc(nullptr, "fresh", "{}"), 1},     // a new id: names are unique
      {"FAKE", "[1]", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    JSONRef doc(json_loads(c.document.c_str(), JSON_DECODE_ANY, nullptr));
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice(c.key, doc.get(), &device), c.result);
    if (c.result >= 0) {
      ASSERT_NE(device, nullptr);
      EXPECT_TRUE(uuid_Validate(json_string_value(json_object_get(doc.get(), "id"))));
    }
  }
  EXPECT_EQ(Devices(), 3);
  VirtualDevice* fresh = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByName("fresh", &fresh), 0);
  EXPECT_NE(std::string(fresh->id.text), "not-a-uuid");
  EXPECT_EQ(VirtualManager_GetDeviceByName("nobody", nullptr), 1);
  // A device whose model fails to build it is not listed and leaves no file.
  fake.createResult = -1;
  Create("FAKE", Doc("11111111-2222-4333-8444-555555555555", "bad", "{}"), -3);
  EXPECT_FALSE(Exists("virtual/11111111-2222-4333-8444-555555555555.FAKE"));
  EXPECT_EQ(Devices(), 3);
}

TEST_F(VirtualManagerTest, RoutingResolvesAddresses) {
  FakeModel fake;
  Register(fake);
  Create("FAKE", Doc(kA, "a", kPoints));
  const std::string in = std::string(kA) + ".in";
  struct Parse {
    const char* address;
    int result;
    const char* name;
  };
  const Parse parses[] = {
      {nullptr, -1, nullptr},
      {"no dot", -4, nullptr},
      {"0c1d2e3f.in", -5, nullptr},
      {"0c1d2e3f-4a5b-4c6d-8e7f-90123456789x.in", -5, nullptr},
      {"0c1d2e3f-4a5b-4c6d-8e7f-901234567890.a.b", 0, "a.b"},
      {"0C1D2E3F-4A5B-4C6D-8E7F-901234567890.", 0, ""},
  };
  for (const Parse& p : parses) {
    uuid id;
    const char* name = nullptr;
    EXPECT_EQ(VirtualManager_ParseDestination(p.address, &id, &name), p.result) << (p.address ? p.address : "null");
    if (p.result == 0) {
      EXPECT_STREQ(name, p.name);
    }
  }
  uuid id;
  const char* name;
  EXPECT_EQ(VirtualManager_ParseDestination(in.c_str(), nullptr, &name), -2);
  EXPECT_EQ(VirtualManager_ParseDestination(in.c_str(), &id, nullptr), -3);

  ComValue five = Value("UI8(5)");
  ComValue text = Value("STRING(x)");
  const std::string missingDevice = std::string(kB) + ".in";
  const std::string missingPoint = std::string(kA) + ".nothing";
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, nullptr, &five), 0);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, "bad", &five), -1);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, missingDevice.c_str(), &five), -4);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, missingPoint.c_str(), &five), -2);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, in.c_str(), &text), -3);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, in.c_str(), &five), 0);
  VirtualPoint* point = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint(in.c_str(), &point), 0);
  EXPECT_EQ(Text(point->received), "UI8(5)");
  EXPECT_EQ(VirtualManager_GetPoint("bad", &point), -1);
  EXPECT_EQ(VirtualManager_GetPoint(missingDevice.c_str(), &point), -3);
  EXPECT_EQ(VirtualManager_GetPoint(missingPoint.c_str(), &point), -2);
  ComValue got;
  EXPECT_EQ(VirtualManager_ReceivePoint(in.c_str(), &got), 0);
  EXPECT_EQ(Text(got), "UI8(0)");  // the current value, not the received one
  EXPECT_EQ(VirtualManager_ReceivePoint(in.c_str(), nullptr), -1);
  EXPECT_EQ(VirtualManager_ReceivePoint("bad", &got), -1);
  EXPECT_EQ(VirtualManager_ReceivePoint(missingDevice.c_str(), &got), 1);
  EXPECT_EQ(VirtualManager_ReceivePoint(missingPoint.c_str(), &got), -2);
}

TEST_F(VirtualManagerTest, ConnectedPointsPassValuesThroughTheManagersTurns) {
  FakeModel fake;
  Register(fake);
  VirtualDevice* a = Create("FAKE", Doc(kA, "a", kPoints));
  VirtualDevice* b = Create("FAKE", Doc(kB, "b", kPoints));
  ASSERT_EQ(VirtualDevice_ConnectPoint(b, "in", (std::string(kA) + ".out").c_str()), 0);
  VirtualPoint* out = nullptr;
  VirtualDevice_GetPoint(a, "out", &out);
  ComValue v = Value("UI8(9)");
  VirtualPoint_SetValue(out, &v);
  for (int i = 0; i < 12; i++) Turn(100);
  VirtualPoint* in = nullptr;
  VirtualDevice_GetPoint(b, "in", &in);
  ComValue seen;
  EXPECT_EQ(VirtualPoint_GetValue(in, &seen), 0);
  EXPECT_EQ(Text(seen), "UI8(9)");
}

TEST_F(VirtualManagerTest, ReportPaceFollowsTheHeartbeatAndItsTimeout) {
  FakeModel fake;
  Register(fake);
  Create("FAKE", Doc(kA, "a", R"j({"points":[{"name":"out","direction":1,"type":1}]})j"));
  auto reportsOver = [&](uint64_t ms, bool heartbeat) {
    size_t n = 0;
    for (uint64_t t = 0; t < ms; t += 1000) {
      if (heartbeat && t % 20000 == 0) {
        EXPECT_EQ(Call("heartbeat", "{}", Sender::Plain).code, 0);
      }
      Turn(1000);
      n += TakeReports().size();
    }
    return n;
  };
  Turn();
  EXPECT_EQ(TakeReports().size(), 1u);  // the first turn reports
  EXPECT_EQ(reportsOver(1200000, false), 2u);  // every 10 minutes
  EXPECT_EQ(reportsOver(60000, true), 15u);    // every 4 s while heartbeats come
  EXPECT_NE(g_VirtualManager->heartbeat, 0u);
  // 30 s after the last heartbeat the slow pace returns.
  reportsOver(31000, false);
  EXPECT_EQ(g_VirtualManager->heartbeat, 0u);
  // The next report comes 10 minutes after the last fast one.
  EXPECT_EQ(reportsOver(560000, false), 0u);
  EXPECT_EQ(reportsOver(40000, false), 1u);
}

TEST_F(VirtualManagerTest, ReportCarriesTheAddressCutTo126Characters) {
  FakeModel fake;
  Register(fake);
  std::string longName(120, 'n');
  std::string points = R"j({"points":[{"name":")j" + longName + R"j(","direction":1,"type":1,"value":"UI8(3)"}]})j";
  Create("FAKE", Doc(kA, "a", points.c_str()));
  Turn();
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  std::string full = std::string(kA) + "." + longName;
  EXPECT_EQ(reports[0], full.substr(0, 126) + "=UI8(3)");
}

// The "data" of a device with n UI8 outputs "p0", "p1", ...
std::string OutputPoints(int n) {
  std::string points = R"j({"points":[)j";
  for (int i = 0; i < n; i++) points += std::string(i ? "," : "") + R"j({"name":"p)j" + std::to_string(i) + R"j(","direction":1,"type":1})j";
  return points + "]}";
}

// A "create" from the cloud is answered with the whole device, or the device is not made: an
// answer no transfer could carry undoes the creation (a cloud that never hears of the device
// asks again), and a document no start could load again is refused before anything is written.
TEST_F(VirtualManagerTest, ACreateIsAnsweredWithTheWholeDeviceOrNothingIsMade) {
  FakeModel fake;
  Register(fake);
  auto points = [](int n) {
    std::string p = R"j({"points":[)j";
    for (int i = 0; i < n; i++) p += std::string(i ? "," : "") + R"j({"name":"p)j" + std::to_string(i) + R"j("})j";
    return p + "]}";
  };
  const std::string deep = "{\"points\":[],\"nest\":" + std::string(1500, '[') + std::string(1500, ']') + "}";
  struct Case {
    const char* name;
    const char* id;
    std::string data;
    int code;
  } cases[] = {
      {"700 points", kA, points(700), 0},
      {"an answer longer than a transfer may carry", kB, points(24000), -6},
      {"a document too large to load again", "bbbbbbbb-0000-4000-8000-00000000000b", deep, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Devices();
    const std::string file = std::string("virtual/") + c.id + ".FAKE";
    CaptureStdout();
    ServiceResult r = Call("create", (R"({"model":"FAKE",)" + Doc(c.id, "dev", c.data.c_str()).substr(1)).c_str());
    CapturedStdout();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(Devices(), before + (c.code == 0 ? 1 : 0));
    EXPECT_EQ(VirtualManager_GetDeviceByID(c.id, nullptr), c.code == 0 ? 0 : 1);
    EXPECT_EQ(Exists(file), c.code == 0);
    if (c.code == 0) {
      EXPECT_NE(r.reply.find("\"name\":\"p699\""), std::string::npos);
      EXPECT_LE(File_Size(file.c_str()), JSON_DOC_MAX_SIZE);
    } else {
      EXPECT_EQ(r.reply, "");
    }
  }
  // The undone device was built and then given back to its model.
  EXPECT_EQ(fake.creates, 2);
  EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), std::string("destroy ") + kB), fake.calls.end());
}

TEST_F(VirtualManagerTest, SixHundredPointsReportOverSeveralTurnsWithoutLoss) {
  FakeModel fake;
  Register(fake);
  Create("FAKE", Doc(kA, "a", OutputPoints(600).c_str()));
  Call("heartbeat", "{}", Sender::Plain);
  std::map<std::string, int> seen;
  int turns = 0;
  // Reports the link has not taken yet are few, or they would expire unsent.
  const int perTurn = (int)std::min(VIRTUALMANAGER_REPORTS_PER_TURN, VIRTUALMANAGER_REPORTS_UNSENT);
  const int needed = (600 + perTurn - 1) / perTurn;
  while (seen.size() < 600 && turns < 2 * needed) {
    Turn(10);
    auto reports = TakeReports();
    EXPECT_LE(reports.size(), (size_t)perTurn);
    for (auto& r : reports) seen[r]++;
    turns++;
  }
  EXPECT_EQ(seen.size(), 600u);
  EXPECT_EQ(turns, needed);
  for (auto& [report, count] : seen) EXPECT_EQ(count, 1) << report;

  // A full bus queue holds the reports back instead of losing them.
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next)
    for (LinkedListNode* p = ((VirtualDevice*)n->item)->points.first; p; p = p->next)
      ((VirtualPoint*)p->item)->reportPending = 1;
  cloud_.transport.queueLimit = 0;
  Turn(1000);
  EXPECT_TRUE(TakeReports().empty());
  cloud_.transport.queueLimit = 256;
  size_t total = 0;
  for (int i = 0; i < needed; i++) {
    Turn(10);
    total += TakeReports().size();
  }
  EXPECT_EQ(total, 600u);
}

TEST_F(VirtualManagerTest, WithAThousandPointsChangingEverySecondEachIsReportedWithinFourSeconds) {
  FakeModel fake;
  Register(fake);
  VirtualDevice* device = Create("FAKE", Doc(kA, "a", OutputPoints(1000).c_str()));
  ASSERT_NE(device, nullptr);
  Call("heartbeat", "{}", Sender::Plain);
  // A link that takes three reports every 10 ms (300/s, more than the 250/s that 1,000 points
  // need): what it leaves in the queue expires there after 100 ms, as on the bus.
  std::map<std::string, uint64_t> last;
  uint64_t worstGap = 0;
  const uint64_t start = FakeClock::Monotonic();
  for (int t = 0; t < 1200; t++) {
    if (t % 100 == 0) {
      ComValue v;
      ComValue_Clear(&v);
      ComValue_SetUInt8(&v, (uint8_t)(t / 100 + 1));
      for (LinkedListNode* p = device->points.first; p; p = p->next) VirtualPoint_SetValue((VirtualPoint*)p->item, &v);
    }
    Turn(10);
    const uint64_t now = FakeClock::Monotonic();
    int taken = 0;
    for (LinkedListNode* n = cloud_.transport.queue.first; n && taken < 3; n = n->next) {
      auto* m = (ComMessage*)n->item;
      if (m->state != ComMessage_State_ENQUEUED) continue;
      JSONRef body(json_loadb((const char*)m->body.data, m->body.length, JSON_DISABLE_EOF_CHECK, nullptr));
      const char* text = json_string_value(json_object_get(body.get(), "src"));
      if (!text) continue;
      std::string src = text;
      uint64_t before = last.count(src) ? last[src] : start;
      if (now - before > worstGap) worstGap = now - before;
      last[src] = now;
      ComMessage_EventCallback(m, ComMessage_Event_SENT, nullptr, now);
      wComTransport_DestroyMessage(&cloud_.transport, m);
      taken++;
    }
    wComTransport_Work(&cloud_.transport, now);
  }
  EXPECT_EQ(last.size(), 1000u);
  EXPECT_LE(worstGap, 4000u);
}

TEST_F(VirtualManagerTest, UnregisteringAModelReleasesItsDevicesAndItsPendingLoad) {
  ASSERT_TRUE(WriteTestFile(std::string("virtual/") + kA + ".FAKE", Doc(kA, "a", kPoints)));
  {
    FakeModel early;
    VirtualModel* model = Register(early);
    EXPECT_EQ(VirtualManager_UnregisterModel(model), 0);  // its load is still pending
    Turn(2000);
    EXPECT_EQ(Devices(), 0);
    EXPECT_EQ(early.creates, 0);
  }
  FakeModel fake;
  VirtualModel* model = Register(fake);
  Turn(1000);
  ASSERT_EQ(Devices(), 1);
  VirtualDevice* a = nullptr;
  VirtualManager_GetDeviceByID(kA, &a);
  VirtualPoint* in = nullptr;
  VirtualDevice_GetPoint(a, "in", &in);
  ComValue v = Value("UI8(4)");
  VirtualPoint_ReceivedValue(in, &v);  // an outside write not yet saved
  fake.calls.clear();
  EXPECT_EQ(VirtualManager_UnregisterModel(model), 0);
  EXPECT_EQ(VirtualManager_UnregisterModel(model), -1);
  EXPECT_EQ(Devices(), 0);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_NE(ReadTestFile(std::string("virtual/") + kA + ".FAKE").find("UI8(4)"), std::string::npos);
  // Registered again, the devices come back from their files a second later.
  Register(fake);
  Turn(1000);
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  VirtualDevice_GetPoint(a, "in", &in);
  EXPECT_EQ(Text(in->received), "UI8(4)");
}

TEST_F(VirtualManagerTest, DisposalSavesUnsavedOutsideWrites) {
  FakeModel fake;
  Register(fake);
  VirtualDevice* a = Create("FAKE", Doc(kA, "a", kPoints));
  VirtualPoint* in = nullptr;
  VirtualDevice_GetPoint(a, "in", &in);
  ComValue v = Value("UI8(6)");
  VirtualPoint_ReceivedValue(in, &v);
  fake.calls.clear();
  VirtualManager_Dispose();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_NE(ReadTestFile(std::string("virtual/") + kA + ".FAKE").find("UI8(6)"), std::string::npos);
}

}  // namespace
