/*
 * Runs the whole engine on top of the virtual device manager: creating a LOGIC device builds an
 * application, which the engine keeps in its list and turns from one task. The first tests cover
 * settings, registrations, the Commit request and the saving of device files. The task tests call
 * the task's function by hand on a fake clock and read from runBy when the engine wants to run
 * next. An application is reached through its device's handle, and it has to be disposed before
 * that device and before the manager.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>
#include <sys/stat.h>

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "core/StateMachineWorker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "devices/VirtualPoint.h"
#include "logics/blocks/PageBlocks.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/support/LogicsFixture.h"

namespace {

#define DEV "0c1d2e3f-4a5b-4c6d-8e7f-901234567890"
#define B1 "11111111-2222-4333-8444-555555555551"
#define B2 "11111111-2222-4333-8444-555555555552"
#define B3 "11111111-2222-4333-8444-555555555553"

// True for folders as well as files, which the settings test uses for "Logics/apps".
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Adds the engine to the manager's fixture. The engine is not started in SetUp, because some tests
// have to prepare files or globals before Start.
class LogicsEngineTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    TestTypes::Register();
  }
  void TearDown() override {
    // The engine goes first, because its model and devices live in the manager that the base
    // TearDown removes. Tests that disposed the engine themselves leave root_ null, so this call
    // also has to accept null.
    Logics_Dispose(root_);
    root_ = nullptr;
    VirtualManagerTest::TearDown();
  }
  void Start() { ASSERT_EQ(Logics_Initialize("Logics", &root_), 0); }
  // A LOGIC device whose application holds the blocks; its file uuid is the device's id.
  VirtualDevice* Device(const std::string& blocks, const char* id = DEV, const std::string& extra = "") {
    // The extra text stands before "file" and must end with a comma when it is given, as the
    // template test's does.
    std::string doc = std::string(R"j({"id":")j") + id + R"j(","name":"app","model":"LOGIC","data":{"version":4,)j" +
                      extra + R"j("file":{"uuid":")j" + id + R"j(","block":[)j" + blocks + "]}}}";
    return Create("LOGIC", doc);
  }
  // Gives null both for a missing device and for a device without an application, so a test can
  // check creation and application in one step.
  LogicsApp* AppOf(VirtualDevice* device) { return device ? (LogicsApp*)device->handle : nullptr; }
  // Hands a request straight to the engine's message handler and returns the code with the reply
  // as text.
  ServiceResult Commit(const char* request, Sender sender = Sender::Trusted, const char* method = "Commit") {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    ComMessage_SetMethodString(&m, method);
    // The two flags stand in for the protection of a received message. Plain sets neither,
    // Unsigned sets the AES flag alone, and Trusted sets both.
    m.cryptography.AES_Decrypted = sender != Sender::Plain;
    m.cryptography.RSA_Decrypted = sender == Sender::Trusted;
    JSONRef body(json_loads(request, 0, nullptr));
    json_t* reply = nullptr;
    int code = Logics_JSONMessageReceived(root_, &m, body.get(), &reply, 0);
    // The text is made before the reply is released. A handler that gives no reply leaves it null,
    // which comes back as an empty string and can be told from a reply such as "OK", whose quotes
    // are part of the text.
    JSONText text(reply, JSON_COMPACT | JSON_ENCODE_ANY);
    json_decref(reply);
    return {code, text ? text.get() : ""};
  }
  static std::string TestBlocks() {
    // One block that gives its device a point named "in", which later tests look up or expect to
    // disappear.
    return "{\"id\":1,\"type\":4,\"uuid\":\"" B1 "\",\"constant\":{\"Scope\":3,\"Name\":\"in\"}}";
  }
  Logics* root_ = nullptr;
};

TEST_F(LogicsEngineTest, SettingsAreCreatedOrRepairedAndTheFoldersMade) {
  struct Case {
    const char* stored;  // none: no file
    const char* after;
  };
  // Settings are kept when their version is 5 and replaced otherwise. The kept case has an extra
  // member and its own spacing, so an equal text proves that the file was not rewritten.
  const Case cases[] = {{nullptr, "{\n \"version\": 5\n}"}, {"{\"version\": 4}", "{\n \"version\": 5\n}"},
                        {"{\"version\": 5, \"x\": 1}", "{\"version\": 5, \"x\": 1}"}, {"not json", "{\n \"version\": 5\n}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no file");
    // The folder may be left from the case before, so the result is ignored; it has to exist for
    // the file to be written.
    mkdir("Logics", 0755);
    std::remove("Logics/settings.json");
    if (c.stored) {
      ASSERT_TRUE(WriteTestFile("Logics/settings.json", c.stored));
    }
    Start();
    EXPECT_EQ(ReadTestFile("Logics/settings.json"), c.after);
    EXPECT_TRUE(Exists("Logics/apps"));
    EXPECT_TRUE(Exists("Logics/storage"));
    EXPECT_STREQ(root_->path.str, "Logics/storage");
    // Each case needs a new engine, because the settings are read when it starts.
    Logics_Dispose(root_);
    root_ = nullptr;
  }
}

TEST_F(LogicsEngineTest, RegistrationsLiveExactlyAsLongAsTheRoot) {
  // The second round shows that the first left nothing behind: a leftover registration would make
  // "LOGIC" appear twice in the list or raise the number of children.
  for (int round = 0; round < 2; round++) {
    Start();
    EXPECT_EQ(Call("model", R"j({"cmd":"list"})j").reply.find("LOGIC"), Call("model", R"j({"cmd":"list"})j").reply.rfind("LOGIC"));
    // The comparison before would also hold if "LOGIC" were missing altogether; this check rules
    // that out.
    ASSERT_NE(VirtualManager_GetModel("LOGIC"), nullptr);
    EXPECT_EQ(Call("model", R"j({"cmd":"get","model":"LOGIC"})j").reply,
              R"j({"data":{"version":5},"model":"LOGIC","name":"Logic application","type":"process"})j");
    ASSERT_NE(root_->session, nullptr);
    EXPECT_STREQ(root_->session->name.text, LOGICS_SESSION_NAME);
    EXPECT_EQ(s_core->children.count, 2);  // "VirtualDevice" and "Logics"
    Device(TestBlocks());
    EXPECT_EQ(root_->applications.count, 1);
    Logics_Dispose(root_);
    root_ = nullptr;
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
    // Disposing the engine takes the model away and with it the running devices. The file has to
    // stay, because the restart below loads the device from it.
    EXPECT_EQ(Devices(), 0);  // released with the model, file kept
    EXPECT_EQ(s_core->children.count, 1);
    EXPECT_TRUE(Exists("virtual/" DEV ".LOGIC"));
  }
  // Started again, the device comes back from its file a second later.
  Start();
  // Loading is left to timers, so the clock has to pass a second and the scheduler has to run.
  Turn(1000);
  Turn();  // one one-shot timer per scheduler turn: the built-in model's load went first
  ASSERT_EQ(Devices(), 1);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(DEV, &device), 0);
  EXPECT_NE(AppOf(device), nullptr);
  // Without a cloud device there is no session, and applications still run.
  Logics_Dispose(root_);
  root_ = nullptr;
  g_CloudNetwork = nullptr;
  Start();
  EXPECT_EQ(root_->session, nullptr);
  // The global is set back before the fixture's teardown, which runs with the cloud in place as
  // usual.
  g_CloudNetwork = &cloud_.network;
}

TEST_F(LogicsEngineTest, CommitMethodTable) {
  Start();
  VirtualDevice* device = Device(TestBlocks());
  LogicsApp* before = AppOf(device);
  ASSERT_NE(before, nullptr);
  struct Row {
    const char* method;
    const char* request;
    Sender sender;
    int code;
    const char* reply;
  };
  // The rows follow the order of the checks: method, protection, version, uuid, application,
  // staged file. Another method gives 0 without a reply, so it is not treated as an error. A
  // request without full protection gets -1 and no text, while a wrong version gets -1 with a
  // reason. The last row has version 1.0 and passes that check; it fails because nothing was
  // staged.
  const Row rows[] = {
      {"Other", R"j({"version":1,"uuid":")j" DEV R"j("})j", Sender::Trusted, 0, ""},
      {"Commit", R"j({"version":1,"uuid":")j" DEV R"j("})j", Sender::Plain, -1, ""},
      {"Commit", R"j({"version":1,"uuid":")j" DEV R"j("})j", Sender::Unsigned, -1, ""},
      {"Commit", R"j({"version":2,"uuid":")j" DEV R"j("})j", Sender::Trusted, -1, "\"Unknown request version!\""},
      {"Commit", R"j({"uuid":")j" DEV R"j("})j", Sender::Trusted, -1, "\"Unknown request version!\""},
      {"Commit", R"j({"version":1})j", Sender::Trusted, -2, "\"No uuid in request!\""},
      {"Commit", R"j({"version":1,"uuid":")j" B1 R"j("})j", Sender::Trusted, -3, "\"Failed to find app!\""},
      {"Commit", R"j({"version":1.0,"uuid":")j" DEV R"j("})j", Sender::Trusted, -4, "\"Failed to commit .save file!\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.request);
    ServiceResult got = Commit(r.request, r.sender, r.method);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.reply, r.reply);
  }
  // The same pointer as before: a refused request leaves the running application in place.
  EXPECT_EQ(AppOf(device), before);
  // Staged data is committed: the old application goes, a new one is built from the new data.
  ASSERT_EQ(Call("set", (std::string(R"j({"id":")j") + DEV + R"j(","data":{"version":4,"file":{"uuid":")j" + DEV +
                         R"j(","name":"new","block":[]}}})j").c_str()).code, 0);
  ServiceResult ok = Commit(R"j({"version":1,"uuid":")j" DEV R"j("})j");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.reply, "\"OK\"");
  ASSERT_NE(AppOf(device), nullptr);
  EXPECT_STREQ(AppOf(device)->name.str, "new");
  // Still one application, so the commit replaced the old one and did not add to the list.
  EXPECT_EQ(root_->applications.count, 1);
  EXPECT_EQ(device->points.count, 0);  // the old application's points went with it
}

TEST_F(LogicsEngineTest, ApplicationsAreFoundByTheirDeviceWhateverTheirOwnUuid) {
  Start();
  // No "file"/"uuid": the application runs under a random uuid of its own.
  VirtualDevice* device = Create("LOGIC", std::string(R"j({"id":")j") + DEV +
                                              R"j(","name":"app","data":{"version":4,"file":{"block":[]}}})j");
  ASSERT_NE(AppOf(device), nullptr);
  // Device id and application id now differ, so a search by the application's own uuid would not
  // find it.
  EXPECT_STRNE(AppOf(device)->id.text, DEV);
  ASSERT_EQ(Call("set", R"j({"id":")j" DEV R"j(","data":{"version":4,"file":{"name":"second","block":[]}}})j").code, 0);
  // The request carries the device's id and succeeds, which shows that this id is the key. It has
  // to be, since the application gets another random uuid with each build.
  EXPECT_EQ(Commit(R"j({"version":1,"uuid":")j" DEV R"j("})j").code, 0);
  ASSERT_NE(AppOf(device), nullptr);
  EXPECT_STREQ(AppOf(device)->name.str, "second");
  EXPECT_EQ(root_->applications.count, 1);
  // "delete" disposes the application before its device goes.
  EXPECT_EQ(Call("delete", R"j({"id":")j" DEV R"j("})j").code, 0);
  EXPECT_EQ(root_->applications.count, 0);
  // The result is 1 when there is no application left to destroy, against 0 when one was
  // destroyed.
  EXPECT_EQ(Logics_DestroyHandle(root_, DEV), 1);
}

TEST_F(LogicsEngineTest, ATemplateImportAndAReplacedBlockUuidReachTheDeviceFileAtOnce) {
  Start();
  // The first block has a good uuid that the template import must replace; the second has one that
  // does not parse.
  VirtualDevice* device = Device("{\"id\":1,\"type\":9011,\"uuid\":\"" B1 "\"},{\"id\":2,\"type\":9011,\"uuid\":\"bad\"}",
                                 DEV, R"j("template":{"active":true,"uuid":"origin"},)j");
  ASSERT_NE(AppOf(device), nullptr);
  // The file is read right after creation, without a turn in between, so the new uuids were saved
  // as part of creating the device. If they were saved later, a stop in between would give the
  // blocks other uuids at the next start.
  JSONRef file(json_loads(ReadTestFile("virtual/" DEV ".LOGIC").c_str(), 0, nullptr));
  json_t* data = json_object_get(file.get(), "data");
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(data, "template"), "active")));
  json_t* blocks = json_object_get(json_object_get(data, "file"), "block");
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(blocks, 0), "uuid")),
               LogicsApp_GetBlock(AppOf(device), 1)->id_uuid.text);
  EXPECT_STRNE(LogicsApp_GetBlock(AppOf(device), 1)->id_uuid.text, B1);

  // No template here: a replaced block uuid is reason enough to save the file.
  VirtualDevice* other = Device("{\"id\":1,\"type\":9011,\"uuid\":\"bad\"}", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  JSONRef otherFile(json_loads(ReadTestFile("virtual/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.LOGIC").c_str(), 0, nullptr));
  const char* saved = json_string_value(json_object_get(
      json_array_get(json_object_get(json_object_get(json_object_get(otherFile.get(), "data"), "file"), "block"), 0), "uuid"));
  ASSERT_NE(saved, nullptr);
  EXPECT_STREQ(saved, LogicsApp_GetBlock(AppOf(other), 1)->id_uuid.text);
}

// ---- The engine's task ------------------------------------------------------------------------

namespace turns {

// A test type that records which application turned it, in the order of the turns.
constexpr uint32_t kRecorder = 9101;
// Global because the work function gets no other place to write to than its state; each test has
// to start with it empty.
std::vector<std::string> s_turns;
// Keeps the block, through which the work function reaches the application and its name.
struct Recorder {
  LogicsBlock* block;
};
void RecorderWork(void* state, int, double) { s_turns.push_back(((Recorder*)state)->block->app->name.str); }
void RecorderDispose(void* state) { WAllocator_Free(state); }
// Reports that there is no such port, whatever name and type are asked for, so the recorder cannot
// be linked.
uint8_t RecorderNoPort(void*, const char*, const char*, void**) { return 0; }
// The state comes from WAllocator_Calloc and is given back by RecorderDispose with
// WAllocator_Free, so the two belong together. When memory runs out, -1 is returned before the
// block has been touched.
int RecorderInitialize(LogicsBlock* block, void** state) {
  auto* s = (Recorder*)WAllocator_Calloc(sizeof(Recorder));
  if (!s) return -1;
  s->block = block;
  block->Work = RecorderWork;
  block->Dispose = RecorderDispose;
  block->GetInputPtr = block->GetOutputPtr = RecorderNoPort;
  *state = s;
  return 0;
}

}  // namespace turns

// Starts the engine for each test and drives its task by hand. The parameterless Call declared
// here hides the inherited Call that takes a command and JSON.
class LogicsEngineTaskTest : public LogicsEngineTest {
 protected:
  void SetUp() override {
    LogicsEngineTest::SetUp();
    LogicsBlock_RegisterTestType(turns::kRecorder, "TestRecorder", turns::RecorderInitialize);
    turns::s_turns.clear();
    Start();
  }
  void TearDown() override {
    // The engine goes first, so no recorder block is left when its type's name and initializer are
    // taken back.
    LogicsEngineTest::TearDown();
    LogicsBlock_RegisterTestType(turns::kRecorder, nullptr, nullptr);
  }
  VirtualDevice* App(int n, const std::string& blocks) {
    char id[40];
    // The number fills the last twelve digits, so 1 ends in 000000000001. A uuid has 36 characters
    // and fits the buffer with its terminator. The device is then named "d1" and the application
    // "a1", which is the name the recorder notes.
    snprintf(id, sizeof(id), "0c1d2e3f-4a5b-4c6d-8e7f-%012d", n);
    std::string doc = std::string(R"j({"id":")j") + id + R"j(","name":"d)j" + std::to_string(n) +
                      R"j(","model":"LOGIC","data":{"version":4,"file":{"uuid":")j" + id + R"j(","name":"a)j" +
                      std::to_string(n) + R"j(","block":[)j" + blocks + "]}}}";
    return Create("LOGIC", doc);
  }
  // A block with fixed inputs 1 and 2. A from other than 0 links Input1 to the Output of that
  // block, so 0 cannot be used as a source's id.
  static std::string Math(int id, const char* uuid, int from = 0) {
    std::string link = from ? ",\"input\":[{\"type\":\"DEC\",\"name\":\"Input1\",\"output\":\"Output\",\"block\":" +
                                  std::to_string(from) + "}]"
                            : "";
    return "{\"id\":" + std::to_string(id) + ",\"type\":701,\"uuid\":\"" + uuid +
           "\",\"constant\":{\"Type\":0,\"Input1\":1,\"Input2\":2}" + link + "}";
  }
  static std::string Recorder(const char* uuid) {
    // The id is fixed at 9, which leaves the low ids to other blocks but allows one recorder in an
    // application.
    return "{\"id\":9,\"type\":" + std::to_string(turns::kRecorder) + ",\"uuid\":\"" + uuid + "\"}";
  }
  // One call of the engine's task, as the worker makes it: a fresh declaration each time.
  void Call() {
    StateMachineTask* task = root_->task;
    // Clearing the declaration first makes sure that what a test reads afterwards comes from this
    // call. The function is called directly and not through the worker, so it runs even when it is
    // not due, and a test can see that such a call turns nothing.
    task->declared = 0;
    task->runBy = STATEMACHINE_RUN_NEVER;
    task->fn(task, FakeClock::Monotonic());
  }
  // Counts tasks by the start of their name and passes over those marked as deleted but still in
  // the list.
  static int TasksNamed(const char* prefix) {
    int n = 0;
    for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node; node = node->next) {
      auto* task = (StateMachineTask*)node->item;
      if (!task->deleted && strncmp(task->name, prefix, strlen(prefix)) == 0) n++;
    }
    return n;
  }
};

TEST_F(LogicsEngineTaskTest, SeveralApplicationsTurnInOnePassOfOneTaskInTheirOrder) {
  for (int n : {1, 2, 3}) ASSERT_NE(App(n, Recorder(B1)), nullptr);
  EXPECT_EQ(TasksNamed("LogicsApp"), 0);  // no application has a task of its own
  // "LogicsApp" starts with "Logics" as well, so a task of an application would raise this count
  // too.
  EXPECT_EQ(TasksNamed("Logics"), 1);
  Call();
  // The order is that in which the applications were created. The recorder is not a steady type,
  // so its applications are due again after one engine tick.
  EXPECT_EQ(turns::s_turns, (std::vector<std::string>{"a1", "a2", "a3"}));
  // Within the engine tick nothing is due again; after it every application turns once more.
  turns::s_turns.clear();
  // One millisecond short of the tick the call turns nothing; the millisecond added below makes
  // all three due.
  FakeClock::Advance(StateMachineWorker_SafetyMs() - 1);
  Call();
  EXPECT_TRUE(turns::s_turns.empty());
  FakeClock::Advance(1);
  Call();
  EXPECT_EQ(turns::s_turns, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(LogicsEngineTaskTest, TheEngineDeclaresTheEarliestTurnItsApplicationsNeed) {
  struct Case {
    const char* name;
    std::vector<std::string> apps;  // one block array per application
    uint64_t after;                 // the declared time minus now; UINT64_MAX: never
  };
  const uint64_t tick = StateMachineWorker_SafetyMs();
  // In the steady case block 2 reads block 1, which has already worked in the same turn, so the
  // outputs are settled until the next pulse 1000 ms away. Turned round, block 1 reads what block
  // 2 left in the turn before and needs another turn one tick later. One application that needs
  // the tick is enough to set the time for the engine.
  const Case cases[] = {
      {"no applications", {}, UINT64_MAX},
      {"steady applications sleep until the next pulse", {Math(1, B1) + "," + Math(2, B2, 1), Math(1, B3)}, 1000},
      {"a link to a later block reads the last turn", {Math(1, B1, 2) + "," + Math(2, B2)}, tick},
      {"a block that reads the clock", {Math(1, B1), "{\"id\":1,\"type\":604,\"uuid\":\"" B2 "\"}"}, tick},
      {"a type outside the steady ones", {Math(1, B1) + "," + Recorder(B2)}, tick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    for (const std::string& blocks : c.apps) ASSERT_NE(App(++n, blocks), nullptr);
    Call();
    const uint64_t now = FakeClock::Monotonic();
    EXPECT_EQ(root_->task->declared, 1);
    EXPECT_EQ(root_->task->runBy, c.after == UINT64_MAX ? STATEMACHINE_RUN_NEVER : now + c.after);
    // Until then a call turns no application: a steady one keeps its outputs between pulses.
    if (c.after == 1000) {
      // Halfway to the pulse the declared time stays where it was. At 1000 ms the pulse is taken
      // and the time moves on to 2000 ms.
      FakeClock::Advance(500);
      Call();
      EXPECT_EQ(root_->task->runBy, now + 1000);
      FakeClock::Advance(500);
      Call();
      EXPECT_EQ(root_->task->runBy, now + 2000);
    }
    while (Devices() > 0) {
      // The head of the list is read anew each time, because destroying the device takes it out of
      // the list. The application goes before its device. Both steps are ASSERTs, so a device that
      // cannot be destroyed ends the test and not in an endless loop.
      auto* d = (VirtualDevice*)g_VirtualManager->devices.first->item;
      ASSERT_EQ(Logics_DestroyHandle(root_, d->id.text), 0);
      ASSERT_EQ(VirtualManager_DestroyDevice(&d, 1), 0);
    }
    ASSERT_EQ(root_->applications.count, 0);
  }
}

TEST_F(LogicsEngineTaskTest, ANewApplicationEndsTheEnginesSleep) {
  ASSERT_NE(App(1, Math(1, B1)), nullptr);
  Call();
  // The flag is cleared after the first application has been turned, so the 1 below can only come
  // from creating the second.
  g_StateMachineWorker.moreWork = 0;
  ASSERT_NE(App(2, Math(1, B2)), nullptr);
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
  Call();
  LogicsApp* second = AppOf((VirtualDevice*)g_VirtualManager->devices.last->item);
  // The clock did not move after the creation, so the new application took its first pulse at once
  // and did not wait for the time the engine had declared before.
  EXPECT_EQ(second->pulseCounter, 1);  // its first turn came at once
}

}  // namespace

namespace {

// The blocks destroy their points when the engine goes, before the manager would save the device:
// a value written from outside just after the last save still reaches the file at an orderly stop.
TEST_F(LogicsEngineTest, AnOrderlyStopSavesAValueWrittenSinceTheLastSave) {
  Start();
  VirtualDevice* device = Device(TestBlocks());
  ASSERT_NE(AppOf(device), nullptr);
  VirtualPoint* in = nullptr;
  // The point was made by the block in TestBlocks, so the write goes the same way as one from
  // outside.
  ASSERT_EQ(VirtualDevice_GetPoint(device, "in", &in), 0);
  ComValue value;
  ComValue_Clear(&value);
  ASSERT_GT(ComValue_Parse("DOUBLE(4.5)", &value), 0);
  ASSERT_EQ(VirtualPoint_ReceivedValue(in, &value), 0);
  Turn(100);  // well within the spacing of periodic saves
  // The value must not be in the file yet, or finding it later would not prove that the stop wrote
  // it.
  ASSERT_EQ(ReadTestFile("virtual/" DEV ".LOGIC").find("DOUBLE(4.5)"), std::string::npos);
  // The application and its points go here, so the value has to be saved before the point that
  // holds it is destroyed.
  Logics_Dispose(root_);
  root_ = nullptr;
  std::string file = ReadTestFile("virtual/" DEV ".LOGIC");
  EXPECT_NE(file.find("\"in\": \"DOUBLE(4.5)\""), std::string::npos) << file;
}

}  // namespace

namespace {

TEST_F(LogicsEngineTaskTest, AWrittenPointWakesTheSleepingApplicationThatReadsIt) {
  // A page input scaled into a page output: the application sleeps until the next pulse.
  std::string blocks = "{\"id\":1,\"type\":4,\"uuid\":\"" B1 "\",\"constant\":{\"Scope\":3,\"Name\":\"in\"}},"
                       "{\"id\":2,\"type\":701,\"uuid\":\"" B2 "\",\"constant\":{\"Type\":0,\"Input2\":2},\"input\":[{\"type\":"
                       "\"DEC\",\"name\":\"Input1\",\"output\":\"Value\",\"block\":1}]}"
                       ",{\"id\":3,\"type\":5,\"uuid\":\"" B3
                       "\",\"constant\":{\"Scope\":3,\"Name\":\"out\"},\"input\":[{\"type\":\"DEC\",\"name\":\"Value\","
                       "\"output\":\"Output\",\"block\":2}]}";
  VirtualDevice* device = App(1, blocks);
  ASSERT_NE(device, nullptr);
  VirtualPoint* in = nullptr;
  VirtualPoint* out = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(device, "in", &in), 0);
  ASSERT_EQ(VirtualDevice_GetPoint(device, "out", &out), 0);
  // The first turn takes the pulse and puts the application to sleep.
  Call();
  LogicsApp* app = AppOf(device);
  const int pulses = app->pulseCounter;
  // With a single application, the engine's time is simply that application's next turn.
  EXPECT_EQ(root_->task->runBy, app->nextTurn);
  EXPECT_GE(app->nextTurn, FakeClock::Monotonic() + 100);  // asleep, not on the tick
  // Far enough from the last turn and well before the next pulse, so a turn that follows can only
  // come from the write.
  FakeClock::Advance(50);
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, 1, 40);
  ASSERT_EQ(VirtualPoint_ReceivedValue(in, &v), 0);
  // Writing the point sets both times to 0. Clearing the application's alone would not help, since
  // the engine's task would still sleep until the pulse.
  EXPECT_EQ(app->nextTurn, 0u);
  EXPECT_EQ(root_->task->runBy, 0u);  // the engine is due at once
  Call();
  EXPECT_EQ(app->pulseCounter, pulses);  // no pulse: the write alone turned it
  // The 40 from the point passes the middle block, which adds its Input2 of 2, and reaches the
  // output as 42 in this one turn.
  EXPECT_DOUBLE_EQ(ComValue_ToDouble(&out->value), 42);
  // The engine sleeps again until the pulse.
  EXPECT_GE(root_->task->runBy, FakeClock::Monotonic() + 100);
}

TEST_F(LogicsEngineTaskTest, ApplicationsCreatedAtDifferentMomentsShareTheirPulseTimes) {
  const char* uuids[] = {B1, B2, B3};
  // The applications start 337 ms apart, and the last Call comes 1011 ms after the first was
  // created. If each counted its interval from its own creation, their next turns would also lie
  // 337 ms apart.
  for (int n = 1; n <= 3; n++) {
    ASSERT_NE(App(n, Math(1, uuids[n - 1])), nullptr);
    Call();
    FakeClock::Advance(337);
  }
  Call();
  uint64_t next = 0;
  for (LinkedListNode* node = root_->applications.first; node; node = node->next) {
    auto* app = (LogicsApp*)node->item;
    // The first application's time becomes the measure for the others.
    if (!next) next = app->nextTurn;
    EXPECT_EQ(app->nextTurn, next);
  }
  EXPECT_EQ(next % 1000, 0u);  // whole seconds of the monotonic clock
  // One shared time means that the engine wakes once for all three and not once for each.
  EXPECT_EQ(root_->task->runBy, next);
}

}  // namespace
