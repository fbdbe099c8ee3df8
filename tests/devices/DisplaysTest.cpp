#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Folder.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "com/ComMessage.h"
#include "com/FileTransfer.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "devices/Displays.h"
#include "devices/DisplaysVAPP.h"
#include "tests/com/StackTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageText.h"
#include "tests/support/TestFiles.h"

namespace {

const char kPageA[] = "0b6c2d4e-1a2b-4c3d-8e9f-001122334455";
const char kPageB[] = "f00dbabe-0000-4000-8000-0000000000b2";

// A file-transfer client whose entries the test steps through their states.
struct FakeTransfer {
  struct Entry {
    int state = FileTransfer_State_NoLocalFile;
    float progress = 0;
    std::string url;
  };
  static inline std::map<std::string, Entry> entries;
  static inline int handles = 0;
  static inline bool failOpen = false;

  static int Open(const char* path, FileTransferFile** file) {
    if (failOpen) return -1;
    Entry& e = entries[path];
    if (e.url.empty()) e.url = std::string("https://files.example/") + path + "?key=00112233445566778899aabbccddeeff";
    handles++;
    *file = (FileTransferFile*)&e;
    return 0;
  }
  static int State(FileTransferFile* f) { return ((Entry*)f)->state; }
  static float Progress(FileTransferFile* f) { return ((Entry*)f)->progress; }
  static const char* Url(FileTransferFile* f) { return ((Entry*)f)->url.c_str(); }
  static void Close(FileTransferFile** f) {
    handles--;
    *f = nullptr;
  }
  static void Install() {
    entries.clear();
    handles = 0;
    failOpen = false;
    FileTransfer_Ops ops{Open, State, Progress, Url, Close};
    FileTransfer_SetOps(&ops);
  }
};

// Stands for the session layer's rule: decrypted on arrival and from a trusted (signed) session.
bool Trusted(const ComMessage* m) {
  return (m->cryptography.AES_Decrypted || m->cryptography.RSA_Decrypted) && m->cryptography.RSA_Signed;
}

std::string Compact(json_t* value) {
  if (!value) return "(none)";
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
  std::string out = text ? text : "";
  JSON_FreeText(text);
  return out;
}

json_t* Page(const char* id, const char* extra = "") {
  std::string text = std::string("{\"uuid\":\"") + id + "\",\"path\":\"/p/" + id + "\"" + extra + "}";
  return json_loads(text.c_str(), 0, nullptr);
}

class DisplaysTest : public testing::Test {
 protected:
  void SetUp() override {
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    ComID_FromMAC(&g_VexaCore.device, mac);
    ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
    ASSERT_EQ(_Folder_Create("tmp"), 0);
    FakeTransfer::Install();
    App_SetEncryptedCheck(Trusted);
    ASSERT_EQ(Displays_Initialize(&registry, "Displays"), 0);
  }
  void TearDown() override {
    for (json_t* p : pages) {
      Displays_UnregisterDisplay(&registry, p);
      json_decref(p);
    }
    EXPECT_EQ(Displays_Dispose(&registry), 0);
    EXPECT_EQ(FakeTransfer::handles, 0) << "every handle closed";
    FileTransfer_SetOps(nullptr);
    App_SetEncryptedCheck(nullptr);
    VexaCore_ReleaseConfig();
  }
  json_t* Register(const char* id, const char* extra = "") {
    pages.push_back(Page(id, extra));
    EXPECT_EQ(Displays_RegisterDisplay(&registry, pages.back()), 0) << id;
    return pages.back();
  }
  struct Flags {
    bool decrypted, signedBy;
  };
  // Calls the handler; the reply as sorted compact text, "(none)" without one.
  int Call(const char* method, const char* requestText, std::string* reply, Flags flags = {false, false}) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    if (method) m.method = TestValue((std::string("STRING(") + method + ")").c_str());
    m.cryptography.AES_Decrypted = flags.decrypted;
    m.cryptography.RSA_Signed = flags.signedBy;
    json_t* request = requestText ? json_loads(requestText, JSON_DECODE_ANY, nullptr) : nullptr;
    json_t* out = nullptr;
    int rc = Displays_JSONMessageReceived(&registry, &m, request, &out, 0);
    json_decref(request);
    if (reply) *reply = Compact(out);
    json_decref(out);
    return rc;
  }
  std::string StagedPath(const char* id) { return std::string("tmp/") + id + ".json"; }

  Displays registry{};
  std::vector<json_t*> pages;
};

TEST_F(DisplaysTest, RegistrationIsByParsedUuid) {
  Register(kPageA);
  struct Case {
    const char* what;
    const char* text;
    int result;
  } cases[] = {
      {"the same uuid again", "{\"uuid\":\"0b6c2d4e-1a2b-4c3d-8e9f-001122334455\"}", 1},
      {"the same uuid in capitals", "{\"uuid\":\"0B6C2D4E-1A2B-4C3D-8E9F-001122334455\"}", 1},
      {"no uuid", "{\"path\":\"x\"}", -1},
      {"a numeric uuid", "{\"uuid\":7}", -1},
      {"a path for a uuid", "{\"uuid\":\"../../etc/passwd\"}", -1},
      {"a uuid with a tail", "{\"uuid\":\"0b6c2d4e-1a2b-4c3d-8e9f-001122334455/../x\"}", -1},
      {"not an object", "[1]", -1},
  };
  for (const Case& c : cases) {
    json_t* d = json_loads(c.text, 0, nullptr);
    EXPECT_EQ(Displays_RegisterDisplay(&registry, d), c.result) << c.what;
    json_decref(d);
  }
  EXPECT_EQ(registry.displays.count, 1);
  EXPECT_EQ(Displays_GetDisplay(&registry, kPageA), pages[0]);
  EXPECT_EQ(Displays_GetDisplay(&registry, kPageB), nullptr);
  EXPECT_EQ(Displays_GetDisplay(&registry, "nonsense"), nullptr);
  EXPECT_EQ(Displays_Dispose(&registry), 1) << "refused while a page is registered";
  EXPECT_TRUE(registry.live);
  // Another object with the same uuid removes the registered one.
  json_t* same = Page(kPageA);
  Displays_UnregisterDisplay(&registry, same);
  json_decref(same);
  EXPECT_EQ(Displays_GetDisplay(&registry, kPageA), nullptr);
}

TEST_F(DisplaysTest, ListCarriesAHashThatChangesWithTheRegistrations) {
  Register(kPageA, ",\"description\":\"Heating\",\"icon\":\"7\",\"editable\":true,\"time\":17,\"device\":\"x\"");
  std::string reply;
  ASSERT_EQ(Call("GetList", nullptr, &reply), 0);
  JSONRef first(json_loads(reply.c_str(), 0, nullptr));
  std::string hash = jansson_readString(first.get(), "hash");
  EXPECT_EQ(hash.size(), 32u);
  std::string device = ComID_ToString(&g_VexaCore.device);
  EXPECT_EQ(reply, "{\"apps\":[{\"description\":\"Heating\",\"editable\":true,\"icon\":\"7\",\"path\":\"/p/" +
                       std::string(kPageA) + "\",\"time\":17,\"uuid\":\"" + kPageA + "\"}],\"area\":\"4\",\"hash\":\"" +
                       hash + "\",\"name\":\"KTX01\",\"uuid\":\"" + device + "\"}");

  struct Step {
    const char* what;
    std::function<void()> change;
    bool sameHash;  // the list equals the first one
  } steps[] = {
      {"nothing changed", [] {}, true},
      {"a page registered", [&] { Register(kPageB); }, false},
      {"the page gone again",
       [&] {
         Displays_UnregisterDisplay(&registry, pages.back());
         json_decref(pages.back());
         pages.pop_back();
       },
       true},
  };
  for (const Step& s : steps) {
    s.change();
    std::string request = "{\"hash\":\"" + hash + "\"}";
    int rc = Call("GetList", request.c_str(), &reply);
    if (s.sameHash) {
      EXPECT_EQ(rc, 1) << s.what;
      EXPECT_EQ(reply, "(none)") << s.what;
    } else {
      EXPECT_EQ(rc, 0) << s.what;
      EXPECT_EQ(reply.find(hash), std::string::npos) << s.what;
      EXPECT_NE(reply.find(kPageB), std::string::npos) << s.what;
    }
  }
  // Defaults for missing members; "" for a name that is not text.
  json_object_set_new(g_VexaCore.config, "name", json_integer(3));
  json_object_del(g_VexaCore.config, "area");
  pages.push_back(json_pack("{s:s}", "uuid", kPageB));
  ASSERT_EQ(Displays_RegisterDisplay(&registry, pages.back()), 0);
  ASSERT_EQ(Call("GetList", "{}", &reply), 0);
  EXPECT_NE(reply.find("{\"description\":\"\",\"editable\":false,\"icon\":\"\",\"path\":\"\",\"time\":0,\"uuid\":\"" +
                       std::string(kPageB) + "\"}"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\"area\":\"\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"name\":\"\""), std::string::npos) << reply;
}

TEST_F(DisplaysTest, GetDisplayStagesUploadsAndRemovesThePage) {
  // Registered in capitals: the staged file is named by the canonical text.
  const char upper[] = "0B6C2D4E-1A2B-4C3D-8E9F-001122334455";
  Register(upper, ",\"device\":\"dev\"");
  std::string path = StagedPath(kPageA);
  std::string request = std::string("{\"uuid\":\"") + upper + "\"}";
  struct Step {
    int state;
    float progress;
    int rc;
    const char* reply;  // %s stands for the URL
    bool staged;        // the staged file exists afterwards
  } steps[] = {
      {FileTransfer_State_NoLocalFile, 0, 1, "{\"state\":1,\"version\":1}", true},
      {FileTransfer_State_SendRequested, 0, 1, "{\"state\":4,\"version\":1}", true},
      {FileTransfer_State_Sending, 0.5f, 2, "{\"progress\":0.5,\"state\":8,\"version\":1}", true},
      {FileTransfer_State_Error, 0, -3, "{\"state\":13,\"version\":1}", true},
      {FileTransfer_State_Done, 1, 0, "{\"state\":14,\"url\":\"%s\",\"version\":1}", false},
  };
  for (const Step& s : steps) {
    FakeTransfer::entries[path].state = s.state;
    FakeTransfer::entries[path].progress = s.progress;
    std::string reply;
    EXPECT_EQ(Call("GetDisplay", request.c_str(), &reply), s.rc) << s.state;
    std::string expect = s.reply;
    size_t at = expect.find("%s");
    if (at != std::string::npos) expect.replace(at, 2, FakeTransfer::entries[path].url);
    EXPECT_EQ(reply, expect) << s.state;
    EXPECT_EQ(File_Exist(path.c_str()), s.staged ? 1 : 0) << s.state;
    if (s.state == FileTransfer_State_NoLocalFile) {
      JSONRef staged(json_load_file(path.c_str(), 0, nullptr));
      EXPECT_EQ(Compact(staged.get()), Compact(pages[0])) << "the description as registered";
    }
  }
  EXPECT_EQ(FakeTransfer::entries.size(), 1u) << "one entry, for " << path;

  struct Refusal {
    const char* what;
    const char* request;
    bool failOpen;
    int rc;
  } refusals[] = {
      {"unregistered uuid", "{\"uuid\":\"f00dbabe-0000-4000-8000-0000000000b2\"}", false, -1},
      {"no uuid", "{}", false, -1},
      {"no request", nullptr, false, -1},
      {"a path for a uuid", "{\"uuid\":\"../config\"}", false, -1},
      {"the transfer cannot open", request.c_str(), true, -2},
  };
  for (const Refusal& r : refusals) {
    FakeTransfer::failOpen = r.failOpen;
    std::string reply;
    EXPECT_EQ(Call("GetDisplay", r.request, &reply), r.rc) << r.what;
    EXPECT_EQ(reply, "(none)") << r.what;
  }
}

TEST_F(DisplaysTest, StartPage) {
  struct Case {
    const char* what;
    Flags flags;
    int rc;
    bool written;
  } cases[] = {
      {"plain session", {false, false}, -1, false},
      {"encrypted but unsigned session", {true, false}, -1, false},
      {"trusted session", {true, true}, 0, true},
  };
  for (const Case& c : cases) {
    remove(DISPLAYS_STARTPAGE_FILE);
    std::string reply;
    EXPECT_EQ(Call("SetStartpage", "{\"widgets\":[1,2]}", &reply, c.flags), c.rc) << c.what;
    EXPECT_EQ(reply, c.written ? "{}" : "(none)") << c.what;
    EXPECT_EQ(File_Exist(DISPLAYS_STARTPAGE_FILE), c.written ? 1 : 0) << c.what;
  }
  EXPECT_EQ(ReadTestFile(DISPLAYS_STARTPAGE_FILE), "{\n \"widgets\": [\n  1,\n  2\n ]\n}");
  EXPECT_EQ(Call("SetStartpage", "[3]", nullptr, {true, true}), -1) << "not an object";
  EXPECT_EQ(ReadTestFile(DISPLAYS_STARTPAGE_FILE), "{\n \"widgets\": [\n  1,\n  2\n ]\n}");

  // Silent until the upload is done, then the URL.
  std::string reply;
  FakeTransfer::failOpen = true;
  EXPECT_EQ(Call("GetStartpage", nullptr, &reply), 0);
  EXPECT_EQ(reply, "(none)");
  FakeTransfer::failOpen = false;
  for (int state : {FileTransfer_State_NoLocalFile, FileTransfer_State_Sending, FileTransfer_State_Error}) {
    FakeTransfer::entries[DISPLAYS_STARTPAGE_FILE].state = state;
    EXPECT_EQ(Call("GetStartpage", nullptr, &reply), 0) << state;
    EXPECT_EQ(reply, "(none)") << state;
  }
  FakeTransfer::entries[DISPLAYS_STARTPAGE_FILE].state = FileTransfer_State_Done;
  EXPECT_EQ(Call("GetStartpage", nullptr, &reply), 0);
  EXPECT_EQ(reply, "{\"url\":\"" + FakeTransfer::entries[DISPLAYS_STARTPAGE_FILE].url + "\",\"version\":1}");
}

TEST_F(DisplaysTest, DiscoverGetAndUnknownMethods) {
  Register(kPageA);
  struct Case {
    const char* method;
    const char* request;
    int rc;
    std::string reply;
  } cases[] = {
      {"Discover", nullptr, 0, std::string("{\"uuid\":\"") + ComID_ToString(&g_VexaCore.device) + "\"}"},
      {"get", "{\"uuid\":\"0b6c2d4e-1a2b-4c3d-8e9f-001122334455\"}", 0, "(none)"},
      {"get", "{\"uuid\":\"f00dbabe-0000-4000-8000-0000000000b2\"}", -2, "(none)"},
      {"get", "{}", -1, "(none)"},
      {"Frobnicate", "{}", 0, "(none)"},
      {nullptr, "{}", 0, "(none)"},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(Call(c.method, c.request, &reply), c.rc) << (c.method ? c.method : "no method");
    EXPECT_EQ(reply, c.reply) << (c.method ? c.method : "no method");
  }
  EXPECT_EQ(Displays_LoadPath(&registry, "Displays"), 0);
  EXPECT_EQ(Displays_LoadPath(&registry, "missing"), -1);
}

TEST(DisplaysLife, DisposeIsSafeOnAZeroedRecordAndTwice) {
  Displays zeroed{};
  EXPECT_EQ(Displays_Dispose(&zeroed), 0);
  EXPECT_EQ(Displays_Dispose(&zeroed), 0);
  Displays* d = nullptr;
  ASSERT_EQ(Displays_InitializePtr("Displays", &d), 0);
  EXPECT_EQ(Displays_DisposePtr(&d), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(Displays_DisposePtr(&d), 0);
}

// The app module on a real "Core" session, so that the "Displays" sessions can be counted.
class DisplaysAppTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    StateMachineWorker_Initialize();
    ComValue function = Str("Core"), channel = U8(0);
    device = peer.AddDevice();
    core = peer.AddSession(device, "6ab4a8d1-40a9-4a8c-a3ee-9a2f2b0f4d01", &function, &channel);
    s_core = core;
    g_VexaCore.coreSession = core;
    VexaCore_SetSessionSpawner([](void* parent, const ComValue* ch, const char* name, wComSession** out) {
      return wComSession_Spawn((wComSession*)parent, name, nullptr, ch, nullptr, out);
    });
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(DisplaysVAPP_Initialize(), 0);
    ASSERT_EQ(DisplaysVAPP_Initialize(), 1);
    Turn();
  }
  void TearDown() override {
    Apps_DisposeGlobal();
    EXPECT_FALSE(g_Displays.live) << "disposed with the app registry";
    EXPECT_EQ(DisplaysSessions(), 0);
    DisplaysVAPP_Dispose();
    VexaCore_SetSessionSpawner(nullptr);
    g_VexaCore.coreSession = nullptr;
    StateMachineWorker_Dispose();
  }
  void Turn() { Apps_Work(g_Apps->task, FakeClock::Monotonic()); }
  int DisplaysSessions() {
    int n = 0;
    for (LinkedListNode* node = device->sessions.first; node; node = node->next) {
      auto* s = (wComSession*)node->item;
      if (s->channel.type == ComValue_Type_STRING && strcmp(s->channel.payload.STRING, "Displays") == 0) n++;
    }
    return n;
  }

  static inline wComSession* s_core = nullptr;
  PeerStack peer;
  wComDevice* device = nullptr;
  wComSession* core = nullptr;
};

TEST_F(DisplaysAppTest, StopAndStartKeepThePagesAndOneSession) {
  App* app = g_DisplaysVAPP->app;
  ASSERT_TRUE(app->started);
  ASSERT_TRUE(g_Displays.live);
  EXPECT_EQ(DisplaysSessions(), 1);
  JSONRef a(Page(kPageA)), b(Page(kPageB));
  ASSERT_EQ(Displays_RegisterDisplay(&g_Displays, a.get()), 0);
  ASSERT_EQ(Displays_RegisterDisplay(&g_Displays, b.get()), 0);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(App_Stop(app), 0);
    EXPECT_EQ(DisplaysSessions(), 0) << round;
    EXPECT_EQ(g_Displays.session, nullptr) << round;
    EXPECT_TRUE(g_Displays.live) << "kept while pages are registered";
    ASSERT_EQ(App_Start(app), 0);
    EXPECT_EQ(DisplaysSessions(), 1) << round;
    EXPECT_EQ(g_Displays.displays.count, 2) << round;
  }
  // The live session answers with both pages.
  ComMessage m;
  ComMessage_Clear(&m);
  m.method = TestValue("STRING(GetList)");
  json_t* reply = nullptr;
  auto handler = (wComSession_JSONHandler)g_Displays.session->funcOut.extra;
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler(g_Displays.session->funcOut.context, &m, nullptr, &reply, 0), 0);
  std::string text = Compact(reply);
  json_decref(reply);
  EXPECT_NE(text.find(kPageA), std::string::npos);
  EXPECT_NE(text.find(kPageB), std::string::npos);
  // The logic applications leave; the next stop disposes the registry.
  Displays_UnregisterDisplay(&g_Displays, a.get());
  Displays_UnregisterDisplay(&g_Displays, b.get());
  ASSERT_EQ(App_Stop(app), 0);
  EXPECT_FALSE(g_Displays.live);
  ASSERT_EQ(App_Start(app), 0);
  EXPECT_TRUE(g_Displays.live);
  EXPECT_EQ(DisplaysSessions(), 1);
}

}  // namespace

namespace {

TEST_F(DisplaysAppTest, ANewRegistryGetsTheAppAgainAndDisposalDetachesIt) {
  // The controller restarts its registry: the module registers afresh instead of answering
  // "already registered" with the record the old registry freed.
  Apps_DisposeGlobal();
  ASSERT_EQ(Apps_InitializeGlobal(), 0);
  ASSERT_EQ(DisplaysVAPP_Initialize(), 0);
  Turn();
  App* app = g_DisplaysVAPP->app;
  EXPECT_TRUE(app->started);
  EXPECT_EQ(DisplaysSessions(), 1);
  // Disposed before the registry: the app stops and keeps no slots into the freed module.
  DisplaysVAPP_Dispose();
  EXPECT_EQ(g_DisplaysVAPP, nullptr);
  EXPECT_FALSE(app->started);
  EXPECT_EQ(app->Start, nullptr);
  EXPECT_EQ(app->context, nullptr);
  EXPECT_EQ(DisplaysSessions(), 0);
}

}  // namespace
