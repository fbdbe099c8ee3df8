// What arrived encrypted never reaches the log: every entry point that handles a decrypted
// request (the "Core" write, an app's write_config, the "Services" switch and the session's
// req_id trace) is fed a request holding a marker text, and no captured line may hold the
// marker, as text or as the hex of the body dumps.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Libs/ComID.h"
#include "Libs/Hex.h"
#include "Libs/JSON/JSON.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "com/ComMessage.h"
#include "com/wComSession.h"
#include "controller/VexaCoreService.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"

namespace {

constexpr const char* kApp = "11111111-2222-4333-8444-555555555555";
constexpr const char* kMarker = "owner-mail-7391@example.org";

bool DecryptedOnArrival(const ComMessage* m) { return m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted; }
json_t* Accept(void*, json_t* config) { return json_incref(config); }
int Swallow(void*, ComMessage*, json_t*, json_t**, uint64_t) { return 0; }

// A request as the session hands it on after decryption: the body holds the JSON text.
struct DecryptedRequest {
  ComMessage m;
  JSONRef json;
  DecryptedRequest(const char* method, const std::string& text) : json(json_loads(text.c_str(), 0, nullptr)) {
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, method);
    m.content = ComMessage_Content_JSON;
    m.cryptography.AES_Decrypted = 1;
    Buffer_AddString(&m.body, text.c_str());
  }
  ~DecryptedRequest() { ComMessage_Dispose(&m); }
};

class RedactionTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    ComID_FromMAC(&g_VexaCore.device, mac);
    ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
    App_SetEncryptedCheck(DecryptedOnArrival);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(Apps_Register(kApp, "A", "1", 0, &app), 0);
    app->SetConfig = Accept;
  }
  void TearDown() override {
    App_SetEncryptedCheck(nullptr);
    Apps_DisposeGlobal();
    VexaCore_ReleaseConfig();
    StateMachineWorker_Dispose();
  }
  App* app = nullptr;
};

TEST_F(RedactionTest, NoLogLineHoldsTheTextOfADecryptedRequest) {
  const std::string settings = std::string(R"({"mail":")") + kMarker + R"(","location":"home"})";
  const std::string markerHex = hex_toString((const uint8_t*)kMarker, 12);
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::function<void(DecryptedRequest&)> call;
  };
  const Case cases[] = {
      {"Core Write", "Write", settings,
       [](DecryptedRequest& r) {
         json_t* reply = nullptr;
         EXPECT_EQ(VexaCore_JSONMessageReceived(&g_VexaCore, &r.m, r.json.get(), &reply, 0), 0);
         json_decref(reply);
       }},
      {"app write_config", "write_config", settings,
       [this](DecryptedRequest& r) {
         json_t* reply = nullptr;
         EXPECT_EQ(App_MessageReceived(app, &r.m, r.json.get(), &reply, 0), 0);
         json_decref(reply);
       }},
      {"Services enable", "enable", std::string(R"({"id":")") + kApp + R"(","note":")" + kMarker + R"("})",
       [](DecryptedRequest& r) {
         json_t* reply = nullptr;
         EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &r.m, r.json.get(), &reply, 0), 0);
         json_decref(reply);
       }},
      {"req_id trace", "req_id", settings,
       [](DecryptedRequest& r) {
         PeerStack stack;
         ComValue core = Str("Core");
         wComSession* session = stack.AddSession(stack.AddDevice(), "Core", &core, nullptr);
         wComSession_SetJSONHandler(session, Swallow, nullptr);
         r.m.function = core;
         wComSession_MessageReceived(session, &r.m, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecryptedRequest request(c.method, c.body);
    ASSERT_NE(request.json.get(), nullptr);
    CaptureStdout();
    c.call(request);
    std::string log = CapturedStdout();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(kMarker), std::string::npos) << log;
    EXPECT_EQ(log.find(markerHex), std::string::npos) << log;
  }
}

}  // namespace
