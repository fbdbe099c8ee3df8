// The whole start-up in this process on the driven clock: the core with the bus, the cloud
// client, the "Core" session and the central data. The test stands below the interface
// "Cloud" and plays the cloud's central service as the stand-in does: it answers each
// heartbeat and asks for the data whenever the heartbeat's digest differs from the data it
// holds.
#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Hex.h"
#include "controller/CloudStartup.h"
#include "com/Bridge.h"
#include "com/CloudClient.h"
#include "com/DataLink.h"
#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeCarrier.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestOptions.h"
#include "tests/support/MessageText.h"

namespace {

void NoSleep(uint32_t) {}

class CentralDataRefreshTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot
    FakeClock::Install();
    StateMachineWorker_SetSleep(NoSleep);
    ASSERT_TRUE(dns.Start(""));
    options = std::make_unique<TestOptions>(std::vector<std::string>{"cloud=127.0.0.1:1", dns.Option()});
    CloudStartup_Register();
    CaptureStdout();
    VexaCore_Init(nullptr);
    ASSERT_NE(g_CloudClient, nullptr);
    // The link never connects; what the bus routes to the cloud is taken here.
    carrier.SetConnectDefault(ComCarrier_State_Pending);
    ComCarrier set = carrier.Carrier();
    DataLink_Setup(g_CloudClient->dataLink, &set);
    start = FakeClock::Monotonic();
  }
  void TearDown() override {
    VexaCore_Dispose();
    output = CapturedStdout();
    VexaCore_SetComHooks(nullptr, nullptr);
    VexaCore_SetSessionSpawner(nullptr);
    VexaCore_SetCentralDataHook(nullptr);
    StateMachineWorker_SetSleep(nullptr);
    options.reset();
  }
  DnsStandIn dns;
  std::unique_ptr<TestOptions> options;

  // Main-loop rounds every 10 ms until `until` ms after start.
  void RunUntil(uint64_t until) {
    while (FakeClock::Monotonic() - start < until) {
      VexaCore_Work();
      Serve();
      FakeClock::Advance(10);
    }
  }
  void Serve() {
    for (;;) {
      ComMessage m;
      uint8_t area[ComMessage_MAX_SIZE];
      ComMessage_Clear(&m);
      Buffer_Set(&m.body, area, sizeof(area));
      uint64_t now = FakeClock::Monotonic();
      if (BridgeInterface_NextMessage(g_CloudClient->busInterface, &m, now) != 1) return;
      if (m.method.type != ComValue_Type_STRING || m.body.available < 17) continue;
      std::string method = m.method.payload.STRING;
      const uint8_t* body = Buffer_GetReadPtr(&m.body);
      std::string digest = hex_toString(body + 1, 16);
      if (method == "Heartbeat" && m.type == ComMessage_Type_Request) {
        beats.push_back({now - start, digest});
        Answer(m, digest != heldDigest);
      } else if (method == "Data" && m.type == ComMessage_Type_Ack) {
        heldDigest = digest;
        uploads.push_back({now - start, std::string((const char*)body + 17, strnlen((const char*)body + 17,
                                                                                     m.body.available - 17))});
      }
    }
  }
  void Answer(const ComMessage& heartbeat, bool askData) {
    ComMessage a;
    ASSERT_EQ(ComMessage_Initialize(&a, ComMessage_Type_Response, -1), 0);
    a.proto = ComMessage_ProtoType_WCOM;
    a.id = heartbeat.id;
    a.src = TestValue(CloudClient_CENTRAL_REMOTE);
    a.dst = g_CloudClient->id;
    a.network = TestValue(CloudClient_CENTRAL_NETWORK);
    a.function = TestValue(CloudClient_CENTRAL_FUNCTION);
    a.channel = TestValue(CloudClient_CENTRAL_CHANNEL);
    a.method = heartbeat.method;
    uint8_t bytes[3] = {1, 0, (uint8_t)(askData ? 1 : 0)};
    Buffer_AddBuffer(&a.body, bytes, sizeof(bytes));
    BridgeInterface_MessageReceived(g_CloudClient->busInterface, &a, FakeClock::Monotonic());
    ComMessage_Dispose(&a);
  }

  struct Beat {
    uint64_t at;
    std::string digest;
  };
  struct Upload {
    uint64_t at;
    std::string text;
  };
  FakeCarrier carrier;
  uint64_t start = 0;
  std::string heldDigest;
  std::vector<Beat> beats;
  std::vector<Upload> uploads;
  std::string output;
};

TEST_F(CentralDataRefreshTest, AChangeAfterStartUpReachesTheCloudAtTheRefresh30SecondsAfterStart) {
  RunUntil(3000);
  // Start-up published the data, and the first heartbeat fetched it.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].text.rfind("{\"network\": \"UUID(", 0), 0u) << uploads[0].text;
  EXPECT_NE(uploads[0].text.find("\"name\": \"KTX01\", \"location\": null, \"mail\": \"\", \"rights\": \""),
            std::string::npos)
      << uploads[0].text;
  EXPECT_NE(uploads[0].text.find("\"firmware\": 132299"), std::string::npos);

  // A change of the configuration does not refresh the central data by itself.
  json_t* update = json_pack("{s:s}", "name", "Boiler room");
  ASSERT_EQ(VexaCore_UpdateConfig(update), 0);
  json_decref(update);
  RunUntil(29900);
  EXPECT_EQ(uploads.size(), 1u);
  ASSERT_GE(beats.size(), 3u);
  for (const auto& beat : beats) EXPECT_EQ(beat.digest, beats[0].digest);

  // The refresh 30 s after start: the next heartbeat carries the new digest, and the cloud
  // gets the new data.
  RunUntil(45000);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_GE(uploads[1].at, 30000u);
  EXPECT_NE(uploads[1].text.find("\"name\": \"Boiler room\""), std::string::npos) << uploads[1].text;
  EXPECT_NE(beats.back().digest, beats[0].digest);
  EXPECT_EQ(beats.back().digest, heldDigest);
  // Nothing more after that: the data stays as it is.
  RunUntil(75000);
  EXPECT_EQ(uploads.size(), 2u);
}

}  // namespace
