#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apps/App.h"
#include "apps/Apps.h"
#include "controller/CloudStartup.h"
#include "controller/VexaController.h"
#include "com/ComMessage.h"
#include "com/CloudClientSession.h"
#include "com/wComSession.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "devices/Hardware.h"
#include "devices/HardwareVAPP.h"
#include "devices/VirtualManager.h"
#include "devices/WebHookVAPP.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VirtualCloud.h"

namespace {

constexpr const char* kA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kB = "21111111-2222-4333-8444-555555555555";
constexpr const char* kC = "31111111-2222-4333-8444-555555555555";

std::string DocPath(const char* id) { return std::string("apps/") + id + "/config.json"; }

// The inode of the document: every whole-file write makes a new one.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

json_t* LoadDoc(const char* id) { return json_loads(ReadTestFile(DocPath(id)).c_str(), 0, nullptr); }

std::string Compact(json_t* value) {
  JSONText text(value, JSON_COMPACT);
  return text ? text.get() : "";
}

// One holder per test app; the slots record what the registry did with it.
struct Probe {
  App* app;  // written by Apps_Register
  std::vector<std::string>* log;
  std::string tag;
  int startResult = 0;
  int starts = 0, works = 0, stops = 0;
  // Registered from this app's Start slot.
  const char* registerOnStart = nullptr;
  Probe* registered = nullptr;
};

int ProbeStart(void* context) {
  auto* p = (Probe*)context;
  p->starts++;
  p->log->push_back("start " + p->tag);
  if (p->registerOnStart && p->registered) {
    Apps_Register(p->registerOnStart, "late", "1", 1, &p->registered->app);
    p->registered->app->context = p->registered;
    p->registered->app->Start = ProbeStart;
    p->registered->app->Stop = [](void* c) {
      auto* q = (Probe*)c;
      q->stops++;
      q->log->push_back("stop " + q->tag);
      return 0;
    };
  }
  return p->startResult;
}

void ProbeWork(void* context, uint64_t) { ((Probe*)context)->works++; }

int ProbeStop(void* context) {
  auto* p = (Probe*)context;
  p->stops++;
  p->log->push_back("stop " + p->tag);
  return 0;
}

// Adds "normalised": true to whatever it is given.
json_t* Normalise(void*, json_t* config) {
  json_t* used = json_deep_copy(config);
  json_object_set_new(used, "normalised", json_true());
  return used;
}

json_t* Accept(void*, json_t* config) { return json_incref(config); }

// The check the session encryption will register: the request was decrypted on arrival.
bool DecryptedOnArrival(const ComMessage* m) { return m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted; }

class AppsTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    // JSON values and texts are counted like every other block, as in the controller.
    RouteJsonThroughAllocator();
    blocksBefore = OutstandingBlocks();
    StateMachineWorker_Initialize();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    App_SetEncryptedCheck(DecryptedOnArrival);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
  }
  // The webhook server on a port the system picks, so that nothing else on the machine holds it.
  static void WebhookOnAnyPort() {
    ASSERT_EQ(system("mkdir -p apps/" WEBHOOKVAPP_UUID), 0);
    ASSERT_TRUE(WriteTestFile("apps/" WEBHOOKVAPP_UUID "/config.json", "{\"version\":1,\"enabled\":true,\"app\":{\"port\":0}}"));
  }
  // The controller app on a fresh registry, with the cloud stand-in's start-up in place.
  static void ControllerWithCloud() {
    Apps_DisposeGlobal();
    WebhookOnAnyPort();
    CloudStartup_Register();
    ASSERT_EQ(CloudStartup_Start(), 0);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(VexaController_Init(), 0);
  }
  void TearDown() override {
    App_SetEncryptedCheck(nullptr);
    Apps_DisposeGlobal();
    CloudStartup_Stop();
    VexaCore_SetComHooks(nullptr, nullptr);
    VexaCore_SetSessionSpawner(nullptr);
    StateMachineWorker_Dispose();
    EXPECT_EQ(OutstandingBlocks(), blocksBefore) << "blocks leaked";
  }
  int64_t blocksBefore = 0;

  Probe* Register(const char* id, const std::string& tag, uint8_t enabled = 1) {
    probes.push_back(std::make_unique<Probe>());
    Probe* p = probes.back().get();
    p->log = &log;
    p->tag = tag;
    EXPECT_EQ(Apps_Register(id, tag.c_str(), "42", enabled, &p->app), 0);
    p->app->context = p;
    p->app->Start = ProbeStart;
    p->app->Work = ProbeWork;
    p->app->Stop = ProbeStop;
    return p;
  }
  void Turn() { Apps_Work(g_Apps->task, FakeClock::Monotonic()); }

  std::vector<std::string> log;
  std::vector<std::unique_ptr<Probe>> probes;
};

TEST_F(AppsTest, AnAppRegisteredDuringTheWalkStartsInThatWalkAndDisposalRunsLastRegisteredFirst) {
  Probe* first = Register(kA, "A");
  probes.push_back(std::make_unique<Probe>());
  Probe* late = probes.back().get();
  late->log = &log;
  late->tag = "B";
  first->registerOnStart = kB;
  first->registered = late;

  Turn();
  EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B"}));
  EXPECT_EQ(first->works, 1);  // started and worked in the same turn
  EXPECT_TRUE(late->app->started);

  Apps_DisposeGlobal();
  EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B", "stop B", "stop A"}));
  EXPECT_EQ(g_Apps, nullptr);
}

TEST_F(AppsTest, ADisabledStartedAppIsStoppedOnceAndEnablingStartsItAgain) {
  Probe* p = Register(kA, "A");
  Turn();
  ASSERT_TRUE(p->app->started);
  ASSERT_EQ(App_Disable(p->app), 0);
  Turn();
  Turn();
  EXPECT_EQ(p->stops, 1);
  EXPECT_FALSE(p->app->started);
  EXPECT_EQ(p->works, 1);
  json_t* doc = LoadDoc(kA);
  EXPECT_TRUE(json_is_false(json_object_get(doc, "enabled")));
  json_decref(doc);

  ASSERT_EQ(App_Enable(p->app), 0);
  Turn();
  EXPECT_EQ(p->starts, 2);
}

TEST_F(AppsTest, AFailingStartIsTriedAgainOnlyAfterTenSeconds) {
  Probe* p = Register(kA, "A");
  p->startResult = -7;
  Turn();
  EXPECT_EQ(p->starts, 1);
  FakeClock::Advance(APP_START_RETRY_MS - 1);
  Turn();
  Turn();
  EXPECT_EQ(p->starts, 1);
  FakeClock::Advance(1);
  p->startResult = 0;
  Turn();
  EXPECT_EQ(p->starts, 2);
  EXPECT_TRUE(p->app->started);
  EXPECT_EQ(p->works, 1);
}

TEST_F(AppsTest, ASecondRegistrationOfTheSameUUIDIsRefusedWhateverItsCase) {
  Probe* p = Register(kA, "A");
  std::string upper = kA;
  for (char& c : upper) c = (char)toupper(c);
  App* holder = nullptr;
  EXPECT_EQ(Apps_Register(upper.c_str(), "again", "1", 1, &holder), 1);
  EXPECT_EQ(holder, nullptr);
  App* found = nullptr;
  EXPECT_EQ(Apps_Get(upper.c_str(), &found), 0);
  EXPECT_EQ(found, p->app);
  EXPECT_EQ(Apps_Get("not-a-uuid", &found), 1);
  EXPECT_EQ(Apps_Register("not-a-uuid", "x", "1", 1, &holder), -1);
  EXPECT_EQ(g_Apps->apps.count, 1);
}

TEST_F(AppsTest, AnAppUnregisteredDuringTheWalkIsSweptAfterIt) {
  Probe* a = Register(kA, "A");
  Probe* b = Register(kB, "B");
  a->app->Work = [](void* context, uint64_t) {
    auto* self = (Probe*)context;
    App* other = nullptr;
    if (Apps_Get(kB, &other) == 0) Apps_Unregister(other);
    self->works++;
  };
  Turn();
  EXPECT_EQ(g_Apps->apps.count, 1);
  EXPECT_EQ(b->starts, 0);  // marked before its turn, so never started
  EXPECT_EQ(Apps_Get(kB, nullptr), 1);
}

// ---- The app document ------------------------------------------------------------------------

struct DocCase {
  const char* name;
  const char* stored;  // nullptr: no file
  uint8_t enabledDefault;
  const char* expected;  // the document written
  bool keptBad;
};

const DocCase kDocCases[] = {
    {"missing", nullptr, 1, R"({"version":1,"enabled":true,"app":{}})", false},
    {"unreadable", "{\"version\": 1, \"enabled\": tru", 0, R"({"version":1,"enabled":false,"app":{}})", true},
    {"not an object", "[1, 2]", 1, R"({"version":1,"enabled":true,"app":{}})", true},
    // A document of another version keeps its settings aside before the defaults are written.
    {"other version", R"({"version": 2, "enabled": false, "app": {"a": 1}})", 1,
     R"({"version":1,"enabled":true,"app":{}})", true},
    {"missing enabled", R"({"version": 1, "app": {"a": 1}})", 0, R"({"version":1,"app":{"a":1},"enabled":false})",
     false},
    {"mistyped enabled and app", R"({"enabled": "yes", "app": [1], "x": 2})", 1,
     R"({"enabled":true,"app":{},"x":2,"version":1})", false},
    {"as stored", R"({"version": 1, "enabled": false, "app": {"a": 1}})", 1,
     R"({"version":1,"enabled":false,"app":{"a":1}})", false},
};

TEST_F(AppsTest, TheAppDocumentIsCreatedReplacedOrRepairedMemberByMember) {
  for (const DocCase& c : kDocCases) {
    SCOPED_TRACE(c.name);
    Apps_DisposeGlobal();
    system("rm -rf apps");
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(mkdir(("apps/" + std::string(kA)).c_str(), 0755), 0);
    if (c.stored) {
      ASSERT_TRUE(WriteTestFile(DocPath(kA), c.stored));
    }
    App* app = nullptr;
    ASSERT_EQ(Apps_Register(kA, "A", "1", c.enabledDefault, &app), 0);
    json_t* doc = LoadDoc(kA);
    EXPECT_EQ(Compact(doc), c.expected);
    json_decref(doc);
    EXPECT_EQ(app->enabled, json_is_true(json_object_get(app->config, "enabled")) ? 1 : 0);
    std::string bad = ReadTestFile(DocPath(kA) + ".bad");
    if (c.keptBad) {
      EXPECT_EQ(bad, c.stored);
    } else {
      EXPECT_EQ(bad, "");
    }
  }
}

TEST_F(AppsTest, ASecondBrokenDocumentIsKeptBesideTheFirst) {
  ASSERT_EQ(mkdir(("apps/" + std::string(kA)).c_str(), 0755), 0);
  ASSERT_TRUE(WriteTestFile(DocPath(kA) + ".bad", "first"));
  ASSERT_TRUE(WriteTestFile(DocPath(kA), "{second"));
  App* app = nullptr;
  ASSERT_EQ(Apps_Register(kA, "A", "1", 1, &app), 0);
  EXPECT_EQ(ReadTestFile(DocPath(kA) + ".bad"), "first");
  EXPECT_EQ(ReadTestFile(DocPath(kA) + ".bad.1"), "{second");
}

TEST_F(AppsTest, AnAppWhoseDocumentCannotBeWrittenAtStartIsRegisteredAndSavesItLater) {
  ASSERT_EQ(mkdir(("apps/" + std::string(kA)).c_str(), 0755), 0);
  // No room for the new document: its temporary name is taken by a folder.
  ASSERT_EQ(mkdir((DocPath(kA) + ".tmp").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((DocPath(kA) + ".tmp/x").c_str(), 0755), 0);
  App* app = nullptr;
  ASSERT_EQ(Apps_Register(kA, "A", "1", 1, &app), 0);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(json_is_object(app->config));
  EXPECT_FALSE(File_Exist(DocPath(kA).c_str()));
  system(("rm -rf " + DocPath(kA) + ".tmp").c_str());  // room again
  App_Work(app, FakeClock::Monotonic());
  JSONRef saved(LoadDoc(kA));
  EXPECT_EQ(Compact(saved.get()), R"({"version":1,"enabled":true,"app":{}})");
}

TEST_F(AppsTest, NormalisedSettingsAreSavedOnceThenLeftAlone) {
  Probe* p = Register(kA, "A");
  p->app->SetConfig = Normalise;
  ino_t before = Inode(DocPath(kA));
  Turn();  // App_Start hands the stored settings over
  ino_t saved = Inode(DocPath(kA));
  EXPECT_NE(saved, before);
  json_t* doc = LoadDoc(kA);
  EXPECT_EQ(Compact(json_object_get(doc, "app")), R"({"normalised":true})");
  json_decref(doc);

  ASSERT_EQ(App_Stop(p->app), 0);
  ASSERT_EQ(App_Start(p->app), 0);
  EXPECT_EQ(Inode(DocPath(kA)), saved);
  json_t* same = json_pack("{s:b}", "normalised", 1);
  EXPECT_EQ(App_SetConfig(p->app, same), 1);
  json_decref(same);
  EXPECT_EQ(Inode(DocPath(kA)), saved);
}

TEST_F(AppsTest, SetConfigResults) {
  Probe* p = Register(kA, "A");
  json_t* config = json_pack("{s:i}", "a", 1);
  EXPECT_EQ(App_SetConfig(p->app, config), -1);  // no slot
  p->app->SetConfig = [](void*, json_t*) -> json_t* { return nullptr; };
  EXPECT_EQ(App_SetConfig(p->app, config), -2);
  p->app->SetConfig = [](void*, json_t*) -> json_t* { return json_array(); };
  EXPECT_EQ(App_SetConfig(p->app, config), -2);  // the settings are always an object
  p->app->SetConfig = Accept;
  EXPECT_EQ(App_SetConfig(p->app, config), 0);
  EXPECT_EQ(App_SetConfig(p->app, config), 1);
  EXPECT_EQ(App_SetConfig(p->app, nullptr), 0);  // none becomes {}
  json_t* stored = App_GetConfig(p->app);
  EXPECT_EQ(Compact(stored), "{}");
  json_decref(stored);
  json_decref(config);
}

// An operator's app document that is a link to a real file outside the working directory is
// read through the link (the owner's disabled app stays disabled, its settings stay) and saved
// into the file it leads to; a linked document that does not parse is kept beside its file.
TEST_F(AppsTest, AnAppDocumentThatIsALinkToARealFileIsReadThroughAndSavedIntoIt) {
  Apps_DisposeGlobal();
  {
    WorkingSubfolder work("work");
    ASSERT_TRUE(work.active());
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(mkdir("../etc", 0755), 0);
    ASSERT_TRUE(WriteTestFile("../etc/a.json", R"({"version": 1, "enabled": false, "app": {"a": 1}})"));
    ASSERT_TRUE(WriteTestFile("../etc/b.json", "{broken"));
    struct Case {
      const char* id;
      const char* target;
      bool enabled;
      const char* settings;
      const char* broken;  // what the linked file holds, when it does not parse
    } cases[] = {
        {kA, "../../../etc/a.json", false, R"({"a":1})", nullptr},
        {kB, "../../../etc/b.json", true, "{}", "{broken"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      ASSERT_EQ(mkdir(("apps/" + std::string(c.id)).c_str(), 0755), 0);
      ASSERT_EQ(symlink(c.target, DocPath(c.id).c_str()), 0);
      const std::string file = std::string("apps/") + c.id + "/" + c.target;
      App* app = nullptr;
      if (c.broken) {
        // The operator's file is never renamed or replaced: the app waits until it parses.
        EXPECT_EQ(Apps_Register(c.id, "A", "1", 1, &app), 2);
        EXPECT_EQ(ReadTestFile(file), c.broken);
        EXPECT_FALSE(File_Exist((file + ".bad").c_str()));
        EXPECT_FALSE(File_Exist((DocPath(c.id) + ".bad").c_str()));
        continue;
      }
      ASSERT_EQ(Apps_Register(c.id, "A", "1", 1, &app), 0);
      EXPECT_EQ(app->enabled, c.enabled ? 1 : 0);
      JSONRef settings(App_GetConfig(app));
      EXPECT_EQ(Compact(settings.get()), c.settings);
      EXPECT_FALSE(File_Exist((DocPath(c.id) + ".bad").c_str()));

      app->SetConfig = Accept;
      JSONRef update(json_pack("{s:s}", "b", "new"));
      EXPECT_EQ(App_SetConfig(app, update.get()), 0);
      struct stat st;
      ASSERT_EQ(lstat(DocPath(c.id).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
      JSONRef stored(json_loads(ReadTestFile(file).c_str(), 0, nullptr));
      EXPECT_EQ(Compact(json_object_get(stored.get(), "app")), R"({"b":"new"})");
      EXPECT_EQ(json_is_true(json_object_get(stored.get(), "enabled")), c.enabled);
    }
    Apps_DisposeGlobal();
  }
  ASSERT_EQ(Apps_InitializeGlobal(), 0);
}

// Settings whose document no start could load again are refused before the app takes them.
TEST_F(AppsTest, SettingsTooLargeForADocumentAreRefusedBeforeTheAppSeesThem) {
  Probe* p = Register(kA, "A");
  static int calls = 0;
  calls = 0;
  p->app->SetConfig = [](void*, json_t* config) -> json_t* {
    calls++;
    return json_incref(config);
  };
  const std::string before = ReadTestFile(DocPath(kA));
  JSONRef deep(json_loads(("{\"hook\": " + std::string(1500, '[') + std::string(1500, ']') + "}").c_str(), 0, nullptr));
  ASSERT_TRUE(deep);
  EXPECT_EQ(App_SetConfig(p->app, deep.get()), -2);
  EXPECT_EQ(App_UpdateConfig(p->app, deep.get()), -2);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadTestFile(DocPath(kA)), before);
  JSONRef stored(App_GetConfig(p->app));
  EXPECT_EQ(Compact(stored.get()), "{}");
}

TEST_F(AppsTest, TheAllocatedAppRecordFollowsTheSharedLifecycle) {
  EXPECT_EQ(App_InitializePtr(kA, "A", "1", 1, nullptr), WAllocator_INIT_NO_MEMORY);
  App* app = (App*)this;  // a stale value in the caller's variable
  EXPECT_EQ(App_InitializePtr("not a uuid", "A", "1", 1, &app), WAllocator_INIT_FAILED);
  EXPECT_EQ(app, nullptr);
  ASSERT_EQ(App_InitializePtr(kA, "A", "1", 1, &app), 0);
  App_DisposePtr(&app);
  EXPECT_EQ(app, nullptr);
  App_DisposePtr(&app);
  App_DisposePtr(nullptr);
  App zeroed;
  memset((void*)&zeroed, 0, sizeof(zeroed));
  App_Dispose(&zeroed);
  App_Dispose(&zeroed);
}

TEST_F(AppsTest, ASettingsUpdateLeavesNoTrackedBlockBehind) {
  Probe* p = Register(kA, "A");
  p->app->SetConfig = Normalise;
  Turn();
  JSONRef first(json_pack("{s:i,s:{s:s}}", "a", 1, "b", "c", "d"));
  JSONRef second(json_pack("{s:i,s:{s:s}}", "a", 2, "b", "c", "e"));
  ASSERT_EQ(App_UpdateConfig(p->app, first.get()), 0);
  // The settings now have their final shape; each update dumps them for its log lines and its
  // comparison, and every text goes back.
  int64_t before = OutstandingBlocks();
  EXPECT_EQ(App_UpdateConfig(p->app, second.get()), 0);
  EXPECT_EQ(App_UpdateConfig(p->app, second.get()), 1);
  EXPECT_EQ(OutstandingBlocks(), before);
}

// ---- The per-app session service -------------------------------------------------------------

struct Request {
  ComMessage m;
  explicit Request(const char* method, bool encrypted = true) {
    ComMessage_Clear(&m);
    if (method) ComMessage_SetMethodString(&m, method);
    m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
  }
};

int AppCall(App* app, const char* method, bool encrypted, json_t* body, json_t** reply) {
  Request r(method, encrypted);
  return App_MessageReceived(app, &r.m, body, reply, 0);
}

int ServicesCall(const char* method, bool encrypted, json_t* body, json_t** reply) {
  Request r(method, encrypted);
  return Apps_JSONMessageReceived(g_Apps, &r.m, body, reply, 0);
}

// A registration whose folder or document fails now is held by the registry and tried again
// every 10 s: the app is neither listed nor started meanwhile, nothing is written over what
// could not be kept or read, each attempt's outcome is logged once per change, and once the
// cause is gone the app is registered and starts in that turn.
struct WaitingCase {
  const char* name;
  std::function<void()> fault;  // makes the registration fail (after the output is captured)
  std::function<void()> heal;   // takes the cause away
  std::function<void()> held;   // what must hold while it waits (checked after the heal, before the next try)
  const char* document;         // the document once registered
};

TEST_F(AppsTest, AFailedFolderOrDocumentIsTriedAgainEveryTenSecondsAndLoggedOncePerChange) {
  const std::string folder = "apps/" + std::string(kA);
  const std::string disabled = R"({"version": 1, "enabled": false, "app": {"a": 1}})";
  std::unique_ptr<OutOfDescriptors> exhausted;
  const WaitingCase cases[] = {
      {"an unreadable document that cannot be kept aside",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
         ASSERT_TRUE(WriteTestFile(DocPath(kA), "{broken"));
         // Every name a kept copy may take is in use.
         for (int i = 0; i < FILE_KEEP_ASIDE_MAX; i++)
           ASSERT_TRUE(WriteTestFile(DocPath(kA) + ".bad" + (i ? "." + std::to_string(i) : ""), "older"));
       },
       [&] { ASSERT_EQ(unlink((DocPath(kA) + ".bad.3").c_str()), 0); },
       [&] { EXPECT_EQ(ReadTestFile(DocPath(kA)), "{broken"); },
       R"({"version":1,"enabled":true,"app":{}})"},
      {"a document that cannot be read now (out of descriptors)",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
         ASSERT_TRUE(WriteTestFile(DocPath(kA), disabled));
         exhausted = std::make_unique<OutOfDescriptors>();
         ASSERT_TRUE(exhausted->active());
       },
       [&] { exhausted.reset(); },
       [&] {
         EXPECT_EQ(ReadTestFile(DocPath(kA)), disabled) << "the owner's disabled app is not enabled again";
         EXPECT_FALSE(File_Exist((DocPath(kA) + ".bad").c_str()));
       },
       R"({"version":1,"enabled":false,"app":{"a":1}})"},
      {"a folder that is a file",
       [&] { ASSERT_TRUE(WriteTestFile(folder, "x")); },
       [&] { ASSERT_EQ(unlink(folder.c_str()), 0); },
       [&] { EXPECT_FALSE(File_Exist(DocPath(kA).c_str())) << "nothing was made in the file's place"; },
       R"({"version":1,"enabled":true,"app":{}})"},
      {"an apps folder that is a symbolic link",
       [&] {
         Apps_DisposeGlobal();
         ASSERT_EQ(system("rm -rf apps elsewhere && mkdir elsewhere && ln -s elsewhere apps"), 0);
         ASSERT_EQ(Apps_InitializeGlobal(), 0);
       },
       [&] { ASSERT_EQ(system("rm apps && mkdir apps"), 0); },
       [&] { EXPECT_FALSE(File_Exist(("elsewhere/" + std::string(kA)).c_str())) << "nothing is written through the link"; },
       R"({"version":1,"enabled":true,"app":{}})"},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Apps_DisposeGlobal();
    ASSERT_EQ(system("rm -rf apps elsewhere"), 0);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    CaptureStdout();
    c.fault();
    Probe probe;
    probe.log = &log;
    probe.tag = "A";
    ASSERT_EQ(Apps_Register(kA, "A", "1", 1, &probe.app), 2);
    ASSERT_NE(probe.app, nullptr);
    probe.app->context = &probe;
    probe.app->Start = ProbeStart;
    probe.app->Stop = ProbeStop;
    EXPECT_EQ(Apps_Register(kA, "A", "1", 1, nullptr), 1) << "waiting counts as registered for a second one";
    for (int i = 0; i < 4; i++) {
      FakeClock::Advance(APP_OPEN_RETRY_MS);
      g_Apps->task->declared = 0;
      g_Apps->task->runBy = STATEMACHINE_RUN_NEVER;
      Turn();
      EXPECT_EQ(g_Apps->task->runBy, probe.app->nextOpenAt) << "the next attempt is declared";
      EXPECT_EQ(probe.app->nextOpenAt, FakeClock::Monotonic() + APP_OPEN_RETRY_MS);
    }
    EXPECT_TRUE(probe.app->waiting);
    EXPECT_EQ(probe.starts, 0);
    c.heal();
    c.held();
    // Neither listed nor switched while it waits.
    json_t* reply = nullptr;
    EXPECT_EQ(ServicesCall("list", true, nullptr, &reply), 0);
    EXPECT_EQ(Compact(reply), "[]");
    json_decref(reply);
    reply = nullptr;
    JSONRef id(json_pack("{s:s}", "id", kA));
    EXPECT_EQ(ServicesCall("disable", true, id.get(), &reply), APPS_SERVICE_NO_APP);

    FakeClock::Advance(APP_OPEN_RETRY_MS - 1);
    Turn();
    EXPECT_TRUE(probe.app->waiting) << "not before its time";
    FakeClock::Advance(1);
    Turn();
    std::string out = CapturedStdout();
    EXPECT_FALSE(probe.app->waiting);
    const std::string waiting = std::string("Apps_Register(") + kA + "): A not registered yet (-2), tried again every 10 s";
    size_t at = out.find(waiting);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(waiting, at + waiting.size()), std::string::npos) << "logged once: " << out;
    EXPECT_NE(out.find(std::string("Apps_Register(") + kA + "): A registered"), std::string::npos) << out;
    // What each attempt logs on its way is written for the first one and the one that succeeded.
    int attempts = 0;
    for (size_t p = out.find("Folder_Create(" + folder + ")"); p != std::string::npos;
         p = out.find("Folder_Create(" + folder + ")", p + 1))
      attempts++;
    EXPECT_EQ(attempts, 2) << out;
    JSONRef doc(LoadDoc(kA));
    EXPECT_EQ(Compact(doc.get()), c.document);
    EXPECT_EQ(probe.starts, probe.app->enabled ? 1 : 0) << "started in the turn it was registered";
    EXPECT_EQ(ServicesCall("list", true, nullptr, &reply), 0);
    EXPECT_NE(Compact(reply).find(kA), std::string::npos);
    json_decref(reply);
    Apps_DisposeGlobal();
  }
  ASSERT_EQ(system("rm -rf apps elsewhere && mkdir apps"), 0);
  ASSERT_EQ(Apps_InitializeGlobal(), 0);
}

TEST_F(AppsTest, TheAppServiceReadsAndMergesSettingsOnlyForEncryptedRequests) {
  Probe* p = Register(kA, "A");
  p->app->SetConfig = Accept;
  json_t* initial = json_pack("{s:i,s:{s:i,s:i}}", "keep", 1, "nested", "x", 1, "y", 2);
  ASSERT_EQ(App_SetConfig(p->app, initial), 0);
  json_decref(initial);
  ino_t saved = Inode(DocPath(kA));

  json_t* reply = nullptr;
  json_t* update = json_pack("{s:{s:i},s:i}", "nested", "y", 3, "new", 4);
  EXPECT_EQ(AppCall(p->app, "write_config", false, update, &reply), -1);
  EXPECT_EQ(AppCall(p->app, "read_config", false, nullptr, &reply), -1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Inode(DocPath(kA)), saved);

  EXPECT_EQ(AppCall(p->app, "write_config", true, update, &reply), 0);
  EXPECT_EQ(Compact(reply), R"({"keep":1,"nested":{"x":1,"y":3},"new":4})");
  json_decref(reply);
  reply = nullptr;
  // The same update again changes nothing and is no failure.
  EXPECT_EQ(AppCall(p->app, "write_config", true, update, &reply), 0);
  json_decref(reply);
  reply = nullptr;
  json_decref(update);
  json_t* notObject = json_integer(5);
  EXPECT_EQ(AppCall(p->app, "write_config", true, notObject, &reply), -1);
  EXPECT_EQ(Compact(reply), R"({"error":"the settings are not a JSON object"})") << "the refusal says why";
  json_decref(reply);
  reply = nullptr;
  json_decref(notObject);

  EXPECT_EQ(AppCall(p->app, "read_config", true, nullptr, &reply), 0);
  EXPECT_EQ(Compact(reply), R"({"keep":1,"nested":{"x":1,"y":3},"new":4})");
  json_decref(reply);
  reply = nullptr;

  // Other methods go to the app's own slot; without one there is no answer.
  EXPECT_EQ(AppCall(p->app, "other", true, nullptr, &reply), 0);
  EXPECT_EQ(reply, nullptr);
  p->app->MessageReceived = [](void*, ComMessage*, json_t*, json_t** r, uint64_t) {
    *r = json_string("mine");
    return 7;
  };
  EXPECT_EQ(AppCall(p->app, "other", true, nullptr, &reply), 7);
  EXPECT_STREQ(json_string_value(reply), "mine");
  json_decref(reply);
}

// ---- The "Services" service ------------------------------------------------------------------

TEST_F(AppsTest, TheServicesMethodTable) {
  ASSERT_EQ(VexaController_Init(), 0);
  Register(kB, "B");
  Probe* c = Register(kC, "C", 0);

  struct Case {
    const char* method;
    const char* body;  // nullptr: no request
    bool encrypted;
    int code;
    const char* reply;  // "" none
  };
  const Case cases[] = {
      {"Discover", nullptr, false, 0, "{}"},
      {"list", nullptr, false, 0,
       R"([{"id":"b3c99a29-8a48-4cd1-8236-475447509b44","name":"VexaController","icon":"5881095","enabled":true},)"
       R"({"id":"21111111-2222-4333-8444-555555555555","name":"B","icon":"42","enabled":true},)"
       R"({"id":"31111111-2222-4333-8444-555555555555","name":"C","icon":"42","enabled":false}])"},
      {"enable", R"({"id":"31111111-2222-4333-8444-555555555555"})", false, APPS_SERVICE_REFUSED, ""},
      {"enable", R"({})", true, APPS_SERVICE_REFUSED, ""},
      {"enable", R"({"id":5})", true, APPS_SERVICE_REFUSED, ""},
      {"enable", R"({"id":"41111111-2222-4333-8444-555555555555"})", true, APPS_SERVICE_NO_APP, ""},
      {"enable", R"({"id":"nonsense"})", true, APPS_SERVICE_NO_APP, ""},
      // The controller app is switched like any other; enabling it while enabled changes nothing.
      {"enable", R"({"id":"B3C99A29-8A48-4CD1-8236-475447509B44"})", true, 0,
       R"({"id":"b3c99a29-8a48-4cd1-8236-475447509b44","enabled":true})"},
      {"enable", R"({"id":"21111111-2222-4333-8444-555555555555"})", true, 0,
       R"({"id":"21111111-2222-4333-8444-555555555555","enabled":true})"},
      {"enable", R"({"id":"31111111-2222-4333-8444-555555555555"})", true, 0,
       R"({"id":"31111111-2222-4333-8444-555555555555","enabled":true})"},
      {"disable", R"({"id":"21111111-2222-4333-8444-555555555555"})", true, 0,
       R"({"id":"21111111-2222-4333-8444-555555555555","enabled":false})"},
      {"unknown", nullptr, true, 0, ""},
  };
  ino_t unchangedB = Inode(DocPath(kB));
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + (k.body ? k.body : ""));
    json_t* body = k.body ? json_loads(k.body, 0, nullptr) : nullptr;
    json_t* reply = nullptr;
    EXPECT_EQ(ServicesCall(k.method, k.encrypted, body, &reply), k.code);
    EXPECT_EQ(Compact(reply), k.reply);
    json_decref(reply);
    json_decref(body);
    // Enabling the enabled B wrote nothing.
    if (strcmp(k.method, "enable") == 0 && k.code == 0 && strstr(k.body, kB)) {
      EXPECT_EQ(Inode(DocPath(kB)), unchangedB);
    }
  }
  EXPECT_TRUE(c->app->enabled);
  App* controller = nullptr;
  ASSERT_EQ(Apps_Get(VEXACONTROLLER_UUID, &controller), 0);
  EXPECT_TRUE(controller->enabled);

  // A method that is not a text gets no answer.
  Request numeric(nullptr);
  ComValue_SetUInt8(&numeric.m.method, 1);
  json_t* reply = nullptr;
  EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &numeric.m, nullptr, &reply, 0), 0);
  EXPECT_EQ(reply, nullptr);
  VexaController_Dispose();
}

TEST_F(AppsTest, TheControllerAppStartsTheManagerTheDisplaysHardwareLogicAndWebhookAppsInTheSameTurn) {
  ASSERT_NO_FATAL_FAILURE(ControllerWithCloud());
  ASSERT_NE(g_VexaController.app, nullptr);
  EXPECT_EQ(VexaController_Init(), -1);
  Turn();
  EXPECT_TRUE(g_VexaController.app->started);
  EXPECT_NE(g_VirtualManager, nullptr);
  ASSERT_EQ(g_Apps->apps.count, 7);
  auto* displays = (App*)LinkedList_Get(&g_Apps->apps, 1);
  EXPECT_STREQ(displays->name, "Displays");
  EXPECT_STREQ(displays->uuid.text, "383375b8-09c4-4b0e-8add-ace43cf7e2b6");
  EXPECT_TRUE(displays->started);
  auto* hardware = (App*)LinkedList_Get(&g_Apps->apps, 2);
  EXPECT_STREQ(hardware->name, "Hardware");
  EXPECT_STREQ(hardware->uuid.text, "0efaeefa-135f-487b-aea1-4067078e4d5f");
  EXPECT_TRUE(hardware->started);
  auto* logics = (App*)LinkedList_Get(&g_Apps->apps, 3);
  EXPECT_STREQ(logics->name, "Logics");
  EXPECT_TRUE(logics->started);
  EXPECT_NE(VirtualManager_GetModel("LOGIC"), nullptr);
  auto* webhook = (App*)LinkedList_Get(&g_Apps->apps, 4);
  EXPECT_STREQ(webhook->name, "WebHook");
  EXPECT_STREQ(webhook->uuid.text, WEBHOOKVAPP_UUID);
  EXPECT_TRUE(webhook->started);
  ASSERT_EQ(App_Stop(webhook), 0);
  auto* kestrix = (App*)LinkedList_Get(&g_Apps->apps, 5);
  EXPECT_STREQ(kestrix->name, "Kestrix");
  EXPECT_STREQ(kestrix->uuid.text, "6d6f90ce-ba4c-4431-8d40-97641758cfe9");
  EXPECT_TRUE(kestrix->started);
  // The Modbus module comes last; it starts and keeps its model without a daemon at the default path.
  auto* modbus = (App*)LinkedList_Get(&g_Apps->apps, 6);
  EXPECT_STREQ(modbus->name, "Modbus");
  EXPECT_STREQ(modbus->uuid.text, "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17");
  EXPECT_TRUE(modbus->started);
  EXPECT_NE(VirtualManager_GetModel("MBS"), nullptr);
  ASSERT_EQ(App_Stop(g_VexaController.app), 0);
  EXPECT_EQ(g_VirtualManager, nullptr);
  VexaController_Dispose();
}

// Without the cloud network and the Core session the manager starts without its sessions, every
// module is registered and starts all the same, and the manager joins once the cloud is there.
TEST_F(AppsTest, WithoutTheCloudTheControllerAppRegistersEveryModuleAndTheManagerJoinsLater) {
  ASSERT_NO_FATAL_FAILURE(WebhookOnAnyPort());
  ASSERT_EQ(VexaController_Init(), 0);
  CaptureStdout();
  Turn();
  std::string log = CapturedStdout();
  EXPECT_TRUE(g_VexaController.app->started);
  ASSERT_NE(g_VirtualManager, nullptr);
  EXPECT_EQ(g_VirtualManager->session, nullptr);
  EXPECT_NE(log.find("VirtualManager: not joined to the cloud (-1), tried again every 10 s"), std::string::npos) << log;
  EXPECT_NE(log.find("VirtualManager_Initialize: 2"), std::string::npos) << log;
  ASSERT_EQ(g_Apps->apps.count, 7);
  for (const char* name : {"Displays", "Hardware", "Logics", "WebHook", "Kestrix"}) {
    App* app = nullptr;
    for (App* a : LinkedList_Items<App>(g_Apps->apps))
      if (strcmp(a->name, name) == 0) app = a;
    ASSERT_NE(app, nullptr) << name;
    EXPECT_TRUE(app->started) << name;
  }
  EXPECT_NE(VirtualManager_GetModel("LOGIC"), nullptr) << "the logic engine has its model";
  EXPECT_NE(VirtualManager_GetModel("IO"), nullptr) << "the I/O board has its model";
  ASSERT_NE(g_HardwareVAPP, nullptr);
  EXPECT_NE(g_HardwareVAPP->master.task, nullptr) << "the I/O board is driven";
  // The retry is declared: the manager's task sleeps until it is due.
  StateMachineTask* task = g_VirtualManager->task;
  uint64_t now = FakeClock::Monotonic();
  task->declared = 0;
  task->runBy = STATEMACHINE_RUN_NEVER;
  VirtualManager_TaskWork(task, now);
  EXPECT_EQ(task->declared, 1);
  EXPECT_EQ(task->runBy, g_VirtualManager->joinAt);
  EXPECT_GT(task->runBy, now + 9000);

  // The cloud comes; at the next attempt the manager opens both sessions, logged once.
  VirtualCloud cloud;
  ASSERT_TRUE(cloud.Open());
  CaptureStdout();
  for (int i = 0; i < 3; i++) {
    FakeClock::Advance(VIRTUALMANAGER_JOIN_RETRY_MS / 2);
    VirtualManager_Work(FakeClock::Monotonic());
  }
  log = CapturedStdout();
  ASSERT_NE(g_VirtualManager->session, nullptr);
  EXPECT_NE(g_VirtualManager->deviceSession, nullptr);
  EXPECT_EQ(cloud.core->children.count, 1);
  size_t joined = log.find("VirtualManager: joined the cloud");
  EXPECT_NE(joined, std::string::npos) << log;
  EXPECT_EQ(log.find("VirtualManager: joined the cloud", joined + 1), std::string::npos) << log;
  ASSERT_EQ(App_Stop(g_VexaController.app), 0);
  EXPECT_EQ(g_VirtualManager, nullptr);
  VexaController_Dispose();
  // The Core session is the test's own: the device leaves it detached on close.
  wComDevice_DestroySession(cloud.device, cloud.core);
  cloud.Close();
}

// The cloud's "disable" stops the controller app, which takes its modules and the manager with
// it; "enable" brings them all back, one of each.
TEST_F(AppsTest, TheCloudMayDisableAndEnableTheControllerApp) {
  ASSERT_NO_FATAL_FAILURE(ControllerWithCloud());
  Turn();
  ASSERT_EQ(g_Apps->apps.count, 7);
  ASSERT_NE(g_VirtualManager, nullptr);
  const char* id = R"({"id":"b3c99a29-8a48-4cd1-8236-475447509b44"})";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    JSONRef body(json_loads(id, 0, nullptr));
    json_t* reply = nullptr;
    ASSERT_EQ(ServicesCall("disable", true, body.get(), &reply), 0);
    EXPECT_EQ(Compact(reply), R"({"id":"b3c99a29-8a48-4cd1-8236-475447509b44","enabled":false})");
    json_decref(reply);
    Turn();
    EXPECT_FALSE(g_VexaController.app->started);
    EXPECT_EQ(g_VirtualManager, nullptr);
    EXPECT_EQ(g_Apps->apps.count, 1) << "the modules went with the controller";
    EXPECT_EQ(g_Hardware, nullptr);
    reply = nullptr;
    ASSERT_EQ(ServicesCall("enable", true, body.get(), &reply), 0);
    EXPECT_EQ(Compact(reply), R"({"id":"b3c99a29-8a48-4cd1-8236-475447509b44","enabled":true})");
    json_decref(reply);
    Turn();
    EXPECT_TRUE(g_VexaController.app->started);
    ASSERT_NE(g_VirtualManager, nullptr);
    EXPECT_NE(g_VirtualManager->session, nullptr);
    ASSERT_EQ(g_Apps->apps.count, 7);
    for (App* a : LinkedList_Items<App>(g_Apps->apps)) {
      if (strcmp(a->name, "Modbus") != 0) {
        EXPECT_TRUE(a->started) << a->name;
      }
    }
    EXPECT_NE(g_Hardware, nullptr);
    EXPECT_NE(VirtualManager_GetModel("LOGIC"), nullptr);
    int io = 0;
    for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next)
      io += strcmp(((VirtualModel*)n->item)->key, "IO") == 0 ? 1 : 0;
    EXPECT_EQ(io, 1) << "one model of each";
  }
  JSONRef stored(LoadDoc(VEXACONTROLLER_UUID));
  EXPECT_TRUE(json_is_true(json_object_get(stored.get(), "enabled")));
  ASSERT_EQ(App_Stop(g_VexaController.app), 0);
  VexaController_Dispose();
}

// ---- Sessions --------------------------------------------------------------------------------

TEST_F(AppsTest, TheRegistryAndEveryAppGetSessionsFromTheCoreSessionAndGiveThemBack) {
  Apps_DisposeGlobal();
  CloudStartup_Register();
  ASSERT_EQ(CloudStartup_Start(), 0);
  ASSERT_EQ(Apps_InitializeGlobal(), 0);
  ASSERT_NE(g_Apps->services, nullptr);
  EXPECT_STREQ(ComValue_ToString(&g_Apps->services->channel), "STRING(Services)");
  EXPECT_STREQ(g_Apps->services->name.text, APPS_SERVICES_SESSION_NAME);
  EXPECT_EQ(wComSession_GetJSONHandler(g_Apps->services), Apps_JSONMessageReceived);

  Probe* p = Register(kA, "A");
  ASSERT_NE(p->app->session, nullptr);
  EXPECT_STREQ(ComValue_ToString(&p->app->session->channel), "UUID(11111111-2222-4333-8444-555555555555)");
  EXPECT_STREQ(p->app->session->name.text, APP_SESSION_NAME);
  auto* core = ((CloudClientSession*)g_VexaCore.coreSession)->session;
  EXPECT_EQ(core->children.count, 2);

  App* app = p->app;
  ASSERT_EQ(Apps_Unregister(app), 0);
  EXPECT_EQ(core->children.count, 1);

  // Whoever destroys an app's session first, the app forgets it instead of touching it later.
  Probe* b = Register(kB, "B");
  wComSession* session = b->app->session;
  wComSession_Unspawn(session->parent, session);
  EXPECT_EQ(b->app->session, nullptr);

  // When the cloud goes first, the sessions stay with their owners, detached, until they
  // release them.
  CloudStartup_Stop();
  ASSERT_NE(g_Apps->services, nullptr);
  EXPECT_EQ(g_Apps->services->parent, nullptr);
  EXPECT_EQ(g_Apps->services->device, nullptr);
  Apps_DisposeGlobal();
}

}  // namespace
