#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/JSON/JSON.h"
#include "apps/App.h"
#include "apps/OTA.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/VirtualCloud.h"

namespace {

const char kHashA[] = "00112233445566778899aabbccddeeff";
const char kHashB[] = "ffeeddccbbaa99887766554433221100";

std::string Entry(const std::string& name, const std::string& hash) {
  return "{\"name\":\"" + name + "\",\"hash\":\"" + hash + "\"}";
}

TEST(OTABuildList, TheChoiceFollowsTheTargetAndRefusesMalformedEntries) {
  struct {
    const char* name;
    std::string list;
    uint32_t target;
    uint32_t start;  // 0: nothing is started
  } cases[] = {
      {"newest_of_two", Entry("132400.bin", kHashA) + "," + Entry("132500.bin", kHashB), 0, 132500},
      {"tie_keeps_the_first", Entry("132500.bin", kHashA) + "," + Entry("132500.bin", kHashB), 0, 132500},
      {"only_older_builds", Entry("132000.bin", kHashA) + "," + Entry("132299.bin", kHashB), 0, 0},
      {"hash_of_31_characters", Entry("132500.bin", std::string(kHashA).substr(1)) + "," + Entry("132400.bin", kHashB), 0,
       132400},
      {"hash_not_hex", Entry("132500.bin", "zz112233445566778899aabbccddeeff") + "," + Entry("132400.bin", kHashB), 0,
       132400},
      {"name_with_a_suffix", Entry("132400.bin.bak", kHashA), 0, 0},
      {"negative_name", Entry("-5.bin", kHashA), 0, 0},
      {"name_with_a_path", Entry("../132400.bin", kHashA), 0, 0},
      {"name_overflowing", Entry("99999999999.bin", kHashA), 0, 0},
      {"target_named", Entry("132400.bin", kHashA) + "," + Entry("132500.bin", kHashB), 132400, 132400},
      {"downgrade", Entry("132100.bin", kHashA), 132100, 132100},
      {"target_not_named", Entry("132500.bin", kHashB), 132400, 0},
      {"target_is_the_running_build", Entry("132299.bin", kHashA), 132299, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "{\"list\":[" + c.list + "],\"other\":1}";
    OTA_Choice choice;
    ASSERT_EQ(OTA_ReadBuildList(text.data(), (uint32_t)text.size(), c.target, &choice), 0);
    EXPECT_EQ(OTA_Decide(c.target, &choice), c.start);
  }
  OTA_Choice choice;
  EXPECT_EQ(OTA_ReadBuildList("{\"list\":", 8, 0, &choice), -1);
  EXPECT_EQ(OTA_ReadBuildList("[1]", 3, 0, &choice), -1);
  std::string tie = "{\"list\":[" + Entry("132500.bin", kHashA) + "," + Entry("132500.bin", kHashB) + "]}";
  ASSERT_EQ(OTA_ReadBuildList(tie.data(), (uint32_t)tie.size(), 0, &choice), 0);
  EXPECT_EQ(choice.latestHash[0], 0x00) << "the first of two equal builds keeps its hash";
}

bool DecryptedOnArrival(const ComMessage* m) { return m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted; }

struct Hooks {
  static inline int starts = 0, stops = 0;
  static inline std::string url;
  static int Start(const char* u, const uint8_t*) {
    starts++;
    url = u;
    return 0;
  }
  static int Stop() {
    stops++;
    return 0;
  }
};

class OTAServiceTest : public testing::Test {
 protected:
  static constexpr const char* kEndpoint = "https://127.0.0.1:9";
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    App_SetEncryptedCheck(DecryptedOnArrival);
    VexaCore_ReadConfig(nullptr);
    // The Start hook is a fake, so the endpoint is only text in the URL it is handed.
    OTA_SetEndpoint(kEndpoint);
    ASSERT_EQ(OTA_Initialize(), 0);
    g_OTA->Start = Hooks::Start;
    g_OTA->Stop = Hooks::Stop;
    Hooks::starts = Hooks::stops = 0;
  }
  void TearDown() override {
    OTA_Dispose();
    OTA_SetEndpoint(nullptr);
    App_SetEncryptedCheck(nullptr);
    VexaCore_ReleaseConfig();
    StateMachineWorker_Dispose();
  }
  int Call(const char* method, const char* body, std::string* reply, bool encrypted = true) {
    ComMessage m;
    ComMessage_Clear(&m);
    ComMessage_SetMethodString(&m, method);
    m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
    JSONRef request(body ? json_loads(body, 0, nullptr) : nullptr);
    json_t* out = nullptr;
    int rc = OTA_JSONMessageReceived(g_OTA, &m, request.value, &out, 0);
    JSONRef answer(out);
    JSONText text(out, JSON_ENCODE_ANY | JSON_COMPACT);
    *reply = text.text ? text.text : "";
    return rc;
  }
  int32_t ConfiguredTarget() { return JSON_getInt(g_VexaCore.config, "firmware/version", -1, nullptr); }
};

TEST_F(OTAServiceTest, TheMethodsAnswerOnlyEncryptedRequests) {
  std::string reply;
  EXPECT_EQ(Call("status", nullptr, &reply, false), -1);
  EXPECT_EQ(reply, "");
  struct {
    const char* method;
    const char* body;
    int rc;
    const char* reply;
  } cases[] = {
      {"start", "{\"hash\":\"00112233445566778899aabbccddeeff\"}", -1, "\"Invalid version\""},
      {"start", "{\"version\":-3,\"hash\":\"00112233445566778899aabbccddeeff\"}", -1, "\"Invalid version\""},
      {"start", "{\"version\":132400,\"hash\":\"0011223344556677889900aabbccdd\"}", -1, "\"Invalid hash\""},
      {"start", "{\"version\":132299,\"hash\":\"00112233445566778899aabbccddeeff\"}", -1, "\"Version is already installed\""},
      {"stop", nullptr, 1, "\"OTA_Stop failed\""},
      {"pause", nullptr, -1, "\"OTA_Pause failed\""},
      {"resume", nullptr, -1, "\"OTA_Resume failed\""},
      {"status", nullptr, 0, "{\"state\":-1,\"progress\":0.0,\"version\":0}"},
      {"reboot", nullptr, -1, "\"Unknown method\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? c.body : ""));
    EXPECT_EQ(Call(c.method, c.body, &reply), c.rc);
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_EQ(Hooks::starts, 0);
}

TEST_F(OTAServiceTest, StartAndStopChangeTheConfiguredTarget) {
  std::string reply;
  ASSERT_EQ(Call("start", "{\"version\":132400,\"hash\":\"00112233445566778899aabbccddeeff\"}", &reply), 0);
  EXPECT_EQ(Hooks::starts, 1);
  EXPECT_EQ(Hooks::url, std::string(kEndpoint) + "/devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable/132400.bin");
  EXPECT_EQ(ConfiguredTarget(), 132400);
  EXPECT_EQ(g_OTA->version, 132400);
  ASSERT_EQ(Call("stop", nullptr, &reply), 0);
  EXPECT_EQ(Hooks::stops, 1);
  EXPECT_EQ(ConfiguredTarget(), 132299);
}

TEST_F(OTAServiceTest, AChannelThatCouldChangeTheUrlIsReplacedByStable) {
  const char* channels[] = {"../../etc", "a b", "beta?x=1", "", "abcdefghijklmnopqrstuvwxyz0123456789"};
  for (const char* channel : channels) {
    JSONRef update(json_pack("{s:{s:s}}", "firmware", "channel", channel));
    ASSERT_EQ(VexaCore_UpdateConfig(update.value), 0);
    EXPECT_STREQ(OTA_Channel(), "stable") << channel;
  }
  JSONRef update(json_pack("{s:{s:s}}", "firmware", "channel", "beta-2.x_y"));
  ASSERT_EQ(VexaCore_UpdateConfig(update.value), 0);
  EXPECT_STREQ(OTA_Channel(), "beta-2.x_y");
}

TEST_F(OTAServiceTest, ARunningBuildAsTargetNeverAsksTheEndpoint) {
  for (int i = 0; i < 5; ++i) {
    FakeClock::Advance(1000);
    OTA_TaskFunc(g_OTA->task, FakeClock::Monotonic());
  }
  EXPECT_EQ(g_OTA->listInFlight, 0);
}

// There is no built-in download endpoint: without one the newest build is never looked for and a
// requested update is refused before the Start hook, and the configured target stays.
// A plain-http endpoint counts as none: the code it would hand out could come from anyone.
TEST_F(OTAServiceTest, WithoutAnEndpointNothingIsFetchedOrStarted) {
  for (const char* endpoint : {(const char*)nullptr, "http://127.0.0.1:9", "ftp://127.0.0.1:9"}) {
    SCOPED_TRACE(endpoint ? endpoint : "none");
    OTA_SetEndpoint(endpoint);
    JSONRef update(json_pack("{s:{s:i}}", "firmware", "version", 0));
    ASSERT_EQ(VexaCore_UpdateConfig(update.value), 0);
    const int32_t target = ConfiguredTarget();
    for (int i = 0; i < 5; ++i) {
      FakeClock::Advance(1000);
      OTA_TaskFunc(g_OTA->task, FakeClock::Monotonic());
    }
    EXPECT_EQ(g_OTA->listInFlight, 0);
    std::string reply;
    EXPECT_EQ(Call("start", "{\"version\":132400,\"hash\":\"00112233445566778899aabbccddeeff\"}", &reply), -5);
    EXPECT_EQ(reply, "\"OTA_Start failed\"");
    EXPECT_EQ(Hooks::starts, 0);
    EXPECT_EQ(ConfiguredTarget(), target);
  }
}

// The "OTA" session is a child of the Core session, so the cloud reaches the manager at all.
TEST(OTASession, InitializationSpawnsTheOTASessionUnderTheCoreSession) {
  FakeClock::Install();
  StateMachineWorker_Initialize();
  memset(&g_VexaCore, 0, sizeof(g_VexaCore));
  VexaCore_ReadConfig(nullptr);
  VirtualCloud cloud;
  ASSERT_TRUE(cloud.Open());
  ASSERT_EQ(OTA_Initialize(), 0);
  ASSERT_NE(g_OTA->session, nullptr);
  EXPECT_EQ(g_OTA->session->channel.type, ComValue_Type_STRING);
  EXPECT_STREQ(g_OTA->session->channel.payload.STRING, "OTA");
  OTA_Dispose();
  cloud.Close();
  VexaCore_ReleaseConfig();
  StateMachineWorker_Dispose();
}

}  // namespace
