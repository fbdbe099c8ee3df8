#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "apps/App.h"
#include "apps/OTA.h"
#include "controller/CoreService.h"
#include "controller/VexaCoreService.h"
#include "com/ComMessage.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageText.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VirtualCloud.h"
#include "Libs/wrintf.h"
#include "com/wComSession.h"

namespace {

std::string Compact(json_t* value) {
  if (!value) return "(none)";
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// The check the session encryption will register: the request was decrypted on arrival.
bool DecryptedOnArrival(const ComMessage* m) { return m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted; }

// The service over a live configuration in the test's working directory.
class CoreServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    ComID_FromMAC(&g_VexaCore.device, mac);
    ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
    ASSERT_NE(g_VexaCore.config, nullptr);
    savedTZ = getenv("TZ") ? getenv("TZ") : "";
  }
  void TearDown() override {
    App_SetEncryptedCheck(nullptr);
    VexaCore_ReleaseConfig();
    setenv("TZ", savedTZ.c_str(), 1);
    tzset();
  }
  // Calls the handler with a message of that method; the reply as compact text.
  int Call(const char* method, const char* requestText, std::string* reply, bool decrypted = false) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    if (method) m.method = TestValue((std::string("STRING(") + method + ")").c_str());
    m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
    json_t* request = json_loads(requestText, JSON_DECODE_ANY, nullptr);
    json_t* out = nullptr;
    int rc = VexaCore_JSONMessageReceived(&g_VexaCore, &m, request, &out, 0);
    *reply = Compact(out);
    json_decref(out);
    json_decref(request);
    return rc;
  }
  std::string Live() { return Compact(g_VexaCore.config); }
  std::string savedTZ;
};

TEST_F(CoreServiceTest, TheMethodTableAnswersDiscoverHardwareAndUnknownMethods) {
  struct Case {
    const char* update;  // merged into the configuration first; "" none
    const char* method;
    int code;
    const char* reply;
  } cases[] = {
      {"", "Discover", 0, "{\"name\":\"KTX01\",\"location\":\"\"}"},
      {"{\"location\":\"Attic\",\"name\":\"Boiler\"}", "Discover", 0, "{\"name\":\"Boiler\",\"location\":\"Attic\"}"},
      // A location that is not a text reads as the empty text, a missing name as the default.
      {"{\"location\":{\"room\":1},\"name\":7}", "Discover", 0, "{\"name\":\"No name\",\"location\":\"\"}"},
      {"", "Hardware", 0,
       "{\"name\":\"KTX01\",\"hardware\":{\"type\":\"50469327-b707-45bf-b54c-c5d8fd31c66c\",\"revision\":0,"
       "\"pro\":false},\"firmware\":{\"version\":132299,\"ota\":false,\"channel\":\"stable\"},"
       "\"connection\":{\"cloud\":false,\"wifi\":false}}"},
      {"{\"name\":null,\"firmware\":{\"channel\":\"beta\"}}", "Hardware", 0,
       "{\"name\":\"Vexa Device\",\"hardware\":{\"type\":\"50469327-b707-45bf-b54c-c5d8fd31c66c\",\"revision\":0,"
       "\"pro\":false},\"firmware\":{\"version\":132299,\"ota\":false,\"channel\":\"beta\"},"
       "\"connection\":{\"cloud\":false,\"wifi\":false}}"},
      {"", "Reboot", -1, "\"Unknown method\""},
      {"", "discover", -1, "\"Unknown method\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " after " + c.update);
    VexaCore_ReleaseConfig();
    File_Remove(VEXACORE_CONFIG_FILE);
    ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
    if (*c.update) {
      json_t* update = json_loads(c.update, 0, nullptr);
      ASSERT_EQ(VexaCore_UpdateConfig(update), 0);
      json_decref(update);
    }
    std::string reply;
    EXPECT_EQ(Call(c.method, "{}", &reply), c.code);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(CoreServiceTest, HardwareAnswersOtaTrueOnceTheSelfUpdateManagerRuns) {
  ASSERT_EQ(OTA_Initialize(), 0);
  std::string reply;
  EXPECT_EQ(Call("Hardware", "{}", &reply), 0);
  EXPECT_NE(reply.find("\"ota\":true"), std::string::npos) << reply;
  OTA_Dispose();
  EXPECT_EQ(Call("Hardware", "{}", &reply), 0);
  EXPECT_NE(reply.find("\"ota\":false"), std::string::npos) << reply;
}

TEST_F(CoreServiceTest, AMethodThatIsNotATextGetsMinusOneWithoutAReply) {
  ComMessage m;
  ComMessage_Clear(&m);
  m.method = TestValue("UI8(1)");
  json_t* reply = nullptr;
  EXPECT_EQ(VexaCore_JSONMessageReceived(&g_VexaCore, &m, nullptr, &reply, 0), -1);
  EXPECT_EQ(reply, nullptr);
  m.method = TestValue("NONE()");
  EXPECT_EQ(VexaCore_JSONMessageReceived(&g_VexaCore, &m, nullptr, &reply, 0), -1);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(CoreServiceTest, ReadAndWriteRefuseEveryRequestUntilTheEncryptionDecidesWhichArrivedEncrypted) {
  std::string before = Live();
  std::string file = ReadTestFile(VEXACORE_CONFIG_FILE);
  // Without a registered check even a request marked decrypted is refused: nothing can mark
  // one yet, and what counts as encrypted is the session encryption's decision.
  for (bool decrypted : {false, true}) {
    SCOPED_TRACE(decrypted);
    std::string reply;
    EXPECT_EQ(Call("Read", "{}", &reply, decrypted), -1);
    EXPECT_EQ(reply, "(none)");
    EXPECT_EQ(Call("Write", "{\"name\":\"Changed\",\"timezone\":{\"TZ\":\"UTC0\"}}", &reply, decrypted), -1);
    EXPECT_EQ(reply, "(none)");
  }
  // With the check, a plain request is still refused.
  App_SetEncryptedCheck(DecryptedOnArrival);
  std::string reply;
  EXPECT_EQ(Call("Read", "{}", &reply), -1);
  EXPECT_EQ(reply, "(none)");
  EXPECT_EQ(Call("Write", "{\"name\":\"Changed\"}", &reply), -1);
  EXPECT_EQ(reply, "(none)");
  EXPECT_EQ(Live(), before);
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE), file);
  EXPECT_EQ(savedTZ, getenv("TZ") ? getenv("TZ") : "");
}

TEST_F(CoreServiceTest, AnEncryptedReadAnswersTheLiveDocumentAndAWriteMergesWritesAndAnswersIt) {
  App_SetEncryptedCheck(DecryptedOnArrival);
  std::string reply;
  ASSERT_EQ(Call("Read", "{}", &reply, true), 0);
  EXPECT_EQ(reply, Live());

  ASSERT_EQ(Call("Write", "{\"name\":\"Boiler\",\"extra\":[1,2]}", &reply, true), 0);
  EXPECT_EQ(reply, Live());
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), "Boiler");
  EXPECT_EQ(json_integer_value(json_object_get(g_VexaCore.config, "area")), 4);  // the rest stays
  json_t* stored = json_load_file(VEXACORE_CONFIG_FILE, 0, nullptr);
  EXPECT_EQ(Compact(stored), Live());
  json_decref(stored);

  ASSERT_EQ(Call("Read", "{}", &reply, true), 0);
  EXPECT_NE(reply.find("\"name\":\"Boiler\""), std::string::npos);
}

TEST_F(CoreServiceTest, AWriteWhoseBodyIsNotAnObjectIsRefusedWithMinusOneAndChangesNothing) {
  App_SetEncryptedCheck(DecryptedOnArrival);
  std::string before = Live();
  for (const char* body : {"[{\"name\":\"x\"}]", "\"name\"", "7", "null"}) {
    SCOPED_TRACE(body);
    std::string reply;
    EXPECT_EQ(Call("Write", body, &reply, true), -1);
    EXPECT_EQ(reply, "\"VexaCore_WriteConfig failed\"");
    EXPECT_EQ(Live(), before);
  }
}

// A config.json that could not be read at the start keeps its network id, name and rights: a
// "Write" then is refused with its own answer and saves nothing over it.
TEST_F(CoreServiceTest, AWriteWhileConfigJsonCouldNotBeReadIsRefusedAndSavesNothing) {
  App_SetEncryptedCheck(DecryptedOnArrival);
  VexaCore_ReleaseConfig();
  ASSERT_EQ(unlink(VEXACORE_CONFIG_FILE), 0);
  ASSERT_EQ(mkfifo(VEXACORE_CONFIG_FILE, 0600), 0);
  ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
  std::string before = Live();
  std::string reply;
  EXPECT_EQ(Call("Write", "{\"name\":\"Boiler\"}", &reply, true), VEXACORE_CONFIG_HELD);
  EXPECT_EQ(reply, std::string("\"") + VEXACORE_SERVICE_WRITE_HELD + "\"");
  EXPECT_EQ(Live(), before);
  struct stat st;
  ASSERT_EQ(stat(VEXACORE_CONFIG_FILE, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CoreServiceTest, AWrittenTimezoneIsAppliedAtOnceOnlyWhenItIsAPosixRuleOrAZoneName) {
  App_SetEncryptedCheck(DecryptedOnArrival);
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string reply;
  ASSERT_EQ(Call("Write", "{\"timezone\":{\"TZ\":\"EST5EDT,M3.2.0,M11.1.0\"}}", &reply, true), 0);
  EXPECT_STREQ(getenv("TZ"), "EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(g_VexaCore.tzApplied, 1);

  // A path, a text with blanks or a rule that is not a text: merged, but the zone stays.
  for (const char* body : {"{\"timezone\":{\"TZ\":\"/etc/passwd\"}}", "{\"timezone\":{\"TZ\":\"Europe Berlin\"}}",
                           "{\"timezone\":{\"TZ\":5}}"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(Call("Write", body, &reply, true), 0);
    EXPECT_STREQ(getenv("TZ"), "EST5EDT,M3.2.0,M11.1.0");
  }
  // A write without a zone leaves it alone too.
  ASSERT_EQ(Call("Write", "{\"name\":\"Boiler\"}", &reply, true), 0);
  EXPECT_STREQ(getenv("TZ"), "EST5EDT,M3.2.0,M11.1.0");
  // A name of the system's zone database (script/bootstrap installs tzdata) is applied too.
  ASSERT_EQ(Call("Write", "{\"timezone\":{\"TZ\":\"Europe/Stockholm\"}}", &reply, true), 0);
  EXPECT_STREQ(getenv("TZ"), "Europe/Stockholm");
  ASSERT_EQ(Call("Write", "{\"timezone\":{\"TZ\":\"Europe/Nowhere\"}}", &reply, true), 0);
  EXPECT_STREQ(getenv("TZ"), "Europe/Stockholm");
}

// ---- Central data -------------------------------------------------------------------------

std::vector<std::string> Keys(json_t* object) {
  std::vector<std::string> keys;
  for (void* it = json_object_iter(object); it; it = json_object_iter_next(object, it))
    keys.push_back(json_object_iter_key(it));
  return keys;
}

TEST_F(CoreServiceTest, TheCentralDataKeepsItsMemberOrderAndLeavesOutLocalIPsWhenThereIsNone) {
  json_t* update = json_loads("{\"location\":{\"lat\":60.5},\"mail\":\"owner@example.com\"}", 0, nullptr);
  ASSERT_EQ(VexaCore_UpdateConfig(update), 0);
  json_decref(update);
  g_VexaCore.publicIP = 0x0100007fu;

  json_t* data = json_object();
  // Members from before are gone, and the order is the fixed one.
  json_object_set_new(data, "stale", json_true());
  ASSERT_EQ(CoreService_FillCentralData(data, "10.0.0.2,192.168.1.20"), 0);
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"network", "name", "location", "mail", "rights", "firmware",
                                                   "localIPs", "publicIP"}));
  EXPECT_STREQ(json_string_value(json_object_get(data, "network")), ComValue_ToString(&g_VexaCore.network));
  EXPECT_EQ(Compact(json_object_get(data, "location")), "{\"lat\":60.5}");
  EXPECT_EQ(json_integer_value(json_object_get(data, "firmware")), 132299);
  EXPECT_STREQ(json_string_value(json_object_get(data, "localIPs")), "10.0.0.2,192.168.1.20");
  EXPECT_EQ(json_integer_value(json_object_get(data, "publicIP")), 0x7f000001);

  // The addresses went away: the member goes with them rather than keeping the old list.
  ASSERT_EQ(CoreService_FillCentralData(data, ""), 0);
  EXPECT_EQ(Keys(data),
            (std::vector<std::string>{"network", "name", "location", "mail", "rights", "firmware", "publicIP"}));

  // Without the optional members: empty texts and a null location.
  VexaCore_ReleaseConfig();
  ASSERT_EQ(CoreService_FillCentralData(data, nullptr), 0);
  char* text = json_dumps(data, 0);
  EXPECT_EQ(std::string(text), "{\"network\": \"" + std::string(ComValue_ToString(&g_VexaCore.network)) +
                                   "\", \"name\": \"\", \"location\": null, \"mail\": \"\", \"rights\": \"\", "
                                   "\"firmware\": 132299, \"publicIP\": 2130706433}");
  free(text);
  json_decref(data);
  EXPECT_EQ(CoreService_FillCentralData(nullptr, ""), -1);
}

TEST_F(CoreServiceTest, LocalAddressesAreDottedQuadsOfOtherInterfacesThanLoopbackAndAreNeverCut) {
  char text[VEXACORE_LOCAL_IPS_MAX + 1];
  int count = CoreService_LocalIPs(text, sizeof(text));
  std::vector<std::string> parts;
  for (const char* p = text; *p;) {
    const char* comma = strchr(p, ',');
    parts.emplace_back(p, comma ? (size_t)(comma - p) : strlen(p));
    p = comma ? comma + 1 : p + strlen(p);
  }
  EXPECT_EQ((int)parts.size(), count);
  for (const auto& part : parts) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, part.c_str(), &a), 1) << part;
    EXPECT_NE(part, "127.0.0.1");
  }
  if (count == 0) GTEST_SKIP() << "no interface with an IPv4 address besides lo";
  // Room for less than the first address: nothing rather than a cut address.
  char small[4];
  EXPECT_EQ(CoreService_LocalIPs(small, parts[0].size() < sizeof(small) ? parts[0].size() : sizeof(small)), 0);
  EXPECT_STREQ(small, "");
  char exact[64];
  ASSERT_LT(parts[0].size(), sizeof(exact));
  EXPECT_EQ(CoreService_LocalIPs(exact, parts[0].size() + 1), 1);
  EXPECT_EQ(std::string(exact), parts[0]);
}

TEST_F(CoreServiceTest, AFloodOfRefusedRequestsWritesABoundedNumberOfLines) {
  FakeClock::Install();
  FakeClock::Advance(5000);  // a second of its own for the line limits
  CaptureStdout();
  for (int i = 0; i < 1000; i++) {
    std::string reply;
    EXPECT_EQ(Call("Read", "{}", &reply), -1);
  }
  std::string log = CapturedStdout();
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // Two lines per request before; now the first few of each second and a count of the rest.
  EXPECT_LE(lines, 40u) << log.substr(0, 2000);
  EXPECT_GE(lines, 2u);
}

// Requests whose answers find no room (the queue is full under a flood): the line that says so
// is written for the first few of each second only.
TEST_F(CoreServiceTest, AFloodOfRequestsWhoseAnswersFindNoRoomWritesABoundedNumberOfLines) {
  FakeClock::Install();
  FakeClock::Advance(7000);  // a second of its own for the line limits
  VirtualCloud cloud;
  ASSERT_TRUE(cloud.Open());
  wComSession_SetJSONHandler(cloud.core, VexaCore_JSONMessageReceived, &g_VexaCore);
  cloud.transport.queueLimit = 0;  // no answer can be queued
  CaptureStdout();
  for (int i = 0; i < 1000; i++) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 64);
    m.content = ComMessage_Content_JSON;
    ComMessage_SetMethodString(&m, "Discover");
    Buffer_AddString(&m.body, "{}");
    wComSession_MessageReceived(cloud.core, &m, FakeClock::Monotonic());
    ComMessage_Dispose(&m);
  }
  std::string log = CapturedStdout();
  size_t failed = 0;
  for (size_t at = log.find("Failed to create JSON response message!"); at != std::string::npos;
       at = log.find("Failed to create JSON response message!", at + 1))
    failed++;
  EXPECT_GE(failed, 1u) << log.substr(0, 2000);
  EXPECT_LE(failed, (size_t)WRINTF_LIMIT_PER_SECOND) << log.substr(0, 2000);
  size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_LE(lines, 100u) << log.substr(0, 4000);
  cloud.transport.queueLimit = wComTransport_QUEUE_LIMIT;
  wComDevice_DestroySession(cloud.device, cloud.core);
  cloud.Close();
}

TEST_F(CoreServiceTest, AMethodNameComesOutEscaped) {
  FakeClock::Install();
  FakeClock::Advance(60000);  // a second of its own for the line limits
  CaptureStdout();
  std::string reply;
  ComMessage m;
  ComMessage_Clear(&m);
  ComMessage_SetMethodString(&m, "Read\r\n2026-12-27 12:00:00: Updated UTC from server 1");
  json_t* out = nullptr;
  VexaCore_JSONMessageReceived(&g_VexaCore, &m, nullptr, &out, 0);
  json_decref(out);
  std::string log = CapturedStdout();
  EXPECT_EQ(log.find("\n2026-12-27 12:00:00: Updated UTC"), std::string::npos) << log;
  EXPECT_NE(log.find("Read\\r\\n2026-12-27"), std::string::npos) << log;
}

}  // namespace
