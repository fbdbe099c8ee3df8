#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/MD5.h"
#include "Libs/SystemTime.h"
#include "com/Bridge.h"
#include "com/BridgeHandler.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/DataLink.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "tests/com/StackTest.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeCarrier.h"
#include "tests/support/GoldenFrames.h"
#include "tests/support/MessageText.h"

namespace {

void NoSleep(uint32_t) {}

// What left the controller through the interface "Cloud".
struct Sent {
  uint64_t at;
  ComMessage_Type type;
  std::string method;
  std::string id;
  std::vector<uint8_t> body;
};

// The cloud client on the driven clock. Its link never connects; the test stands below the
// interface "Cloud" instead: it pulls what the bus queued there and pushes the cloud's answers
// into it, as the network layer would.
class CloudClientTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
    deviceId = RandomUuid();
  }
  void TearDown() override {
    CloudClient_DisposeGlobal();
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
  }
  void Start() {
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 8080, &deviceId), 0);
    carrier.SetConnectDefault(ComCarrier_State_Pending);
    ComCarrier set = carrier.Carrier();
    DataLink_Setup(g_CloudClient->dataLink, &set);
    start = Now();
  }
  // Worker rounds every 10 ms until ms have passed, collecting what leaves on "Cloud".
  void Run(uint64_t ms) {
    uint64_t end = Now() + ms;
    while (Now() < end) {
      StateMachineWorker_Work(nullptr);
      Drain();
      FakeClock::Advance(10);
    }
  }
  void Drain() {
    for (;;) {
      ComMessage m;
      uint8_t area[ComMessage_MAX_SIZE];
      ComMessage_Clear(&m);
      Buffer_Set(&m.body, area, sizeof(area));
      if (BridgeInterface_NextMessage(g_CloudClient->busInterface, &m, Now()) != 1) return;
      sent.push_back({Now() - start, m.type, m.method.type ? m.method.payload.STRING : "", TestText(m.id),
                      TestStored(m)});
    }
  }
  // Heartbeat Requests and Data Acks (the confirmations of answers carry the method too).
  std::vector<Sent> Of(const char* method) const {
    ComMessage_Type type = strcmp(method, "Data") == 0 ? ComMessage_Type_Ack : ComMessage_Type_Request;
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.method == method && s.type == type) out.push_back(s);
    return out;
  }
  // The cloud's answer to a heartbeat, pushed up through "Cloud".
  void Answer(const Sent& heartbeat, std::vector<uint8_t> body) {
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Response, -1), 0);
    m.proto = ComMessage_ProtoType_WCOM;
    m.id = TestValue(heartbeat.id.c_str());
    m.src = TestValue(CloudClient_CENTRAL_REMOTE);
    m.dst = deviceId;
    m.network = TestValue(CloudClient_CENTRAL_NETWORK);
    m.function = TestValue(CloudClient_CENTRAL_FUNCTION);
    m.channel = TestValue(CloudClient_CENTRAL_CHANNEL);
    m.method = TestValue("STRING(Heartbeat)");
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    EXPECT_EQ(BridgeInterface_MessageReceived(g_CloudClient->busInterface, &m, Now()), 1);
    ComMessage_Dispose(&m);
  }
  static std::vector<uint8_t> Digest(const std::string& text) {
    std::vector<uint8_t> d(16);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, text.data(), text.size());
    MD5_Final(d.data(), &ctx);
    return d;
  }

  ComValue deviceId;
  FakeCarrier carrier;
  uint64_t start = 0;
  std::vector<Sent> sent;
};

TEST_F(CloudClientTest, TheFirstHeartbeatLeavesAfterOneSecondAndThenEveryTenWithoutAnswers) {
  Start();
  Run(32000);
  auto beats = Of("Heartbeat");
  ASSERT_EQ(beats.size(), 4u);
  uint64_t expected[] = {1000, 11000, 21000, 31000};
  for (size_t i = 0; i < beats.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(beats[i].at, expected[i]);
    EXPECT_LT(beats[i].at, expected[i] + 100);
    EXPECT_EQ(beats[i].type, ComMessage_Type_Request);
    // Before the core publishes its data the digest is all zero.
    std::vector<uint8_t> body(17, 0);
    body[0] = 1;
    EXPECT_EQ(beats[i].body, body);
  }
  EXPECT_TRUE(Of("Data").empty());
}

// The loop's wait for a cloud link that is online and idle: it sleeps the whole time-out on the
// driven clock, unless the peer's next keep-alive frame arrives first, which ends the wait as
// its descriptor would.
struct IdlePeer {
  FakeCarrier* carrier;
  uint64_t nextFrame;
  uint32_t waits = 0;
};
IdlePeer* s_peer = nullptr;

int IdlePeerWait(struct pollfd*, uint32_t, int timeoutMs) {
  IdlePeer& peer = *s_peer;
  peer.waits++;
  uint64_t now = SystemMonotonicMS(nullptr);
  if (peer.nextFrame <= now + (uint64_t)timeoutMs) {
    FakeClock::Advance(peer.nextFrame > now ? peer.nextFrame - now : 0);
    peer.carrier->Feed(Golden::kKeepAlive);
    peer.nextFrame += DataLink_KEEPALIVE_MS;
    return 1;
  }
  FakeClock::Advance((uint64_t)timeoutMs);
  return 0;
}

TEST_F(CloudClientTest, AnIdleOnlineLinkWakesTheLoopOnlyForItsDeadlinesAndMeetsThem) {
  Start();
  carrier.SetConnectDefault(ComCarrier_State_Connected);
  IdlePeer peer{&carrier, Now() + DataLink_KEEPALIVE_MS};
  s_peer = &peer;
  StateMachineWorker_SetWait(IdlePeerWait);
  const uint64_t kIdleMs = 60000;
  uint64_t end = Now() + kIdleMs;
  while (Now() < end) StateMachineWorker_Work(nullptr);

  // The link stayed up, and it sent a frame at least every 2000 ms (keep-alives, or the
  // heartbeats and keep-alive messages of the central session in their place).
  EXPECT_EQ(g_CloudClient->dataLink->state, DataLink_State_Connected);
  std::vector<Golden::ParsedFrame> frames;
  ASSERT_TRUE(Golden::SplitFrames(carrier.Written(), &frames));
  EXPECT_GE(frames.size(), (size_t)(kIdleMs / DataLink_KEEPALIVE_MS - 1));
  // The loop woke for those deadlines and the peer's frames, about once a second, never at the
  // pace of the safety interval (6000 waits in a minute).
  EXPECT_LT(peer.waits, 120u);
  // Both tasks declare a real deadline.
  EXPECT_EQ(g_CloudClient->task->declared, 1);
  EXPECT_EQ(g_BusHandler->task->declared, 1);
  StateMachineWorker_SetWait(nullptr);
}

// Without a host the client is offline: its stack is there for the sessions, but no TCP client
// exists, the link is never driven and no heartbeat is sent.
TEST_F(CloudClientTest, WithoutAHostNoHeartbeatLeavesAndTheLinkStaysIdle) {
  ASSERT_EQ(BridgeHandler_Initialize(), 0);
  ASSERT_EQ(CloudClient_InitializeGlobal("", 8080, &deviceId), 0);
  start = Now();
  Run(32000);
  EXPECT_EQ(g_CloudClient->tcp, nullptr);
  EXPECT_EQ(g_CloudClient->dataLink->state, (uint32_t)DataLink_State_Idle);
  EXPECT_TRUE(Of("Heartbeat").empty());
  EXPECT_NE(g_CloudClient->centralSession, nullptr);
  // Offline it asks for no wake-up of its own.
  EXPECT_EQ(g_CloudClient->task->declared, 1);
  EXPECT_EQ(g_CloudClient->task->runBy, STATEMACHINE_RUN_NEVER);
}

TEST_F(CloudClientTest, AnUnansweredHeartbeatTimesOutInTheBusTransport) {
  Start();
  Run(1100);
  wComTransport* transport = CloudClient_GetTransport(g_CloudClient);
  auto queuedHeartbeats = [&] {
    int n = 0;
    for (LinkedListNode* node = transport->queue.first; node; node = node->next) {
      auto* m = (ComMessage*)node->item;
      if (m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, "Heartbeat") == 0) n++;
    }
    return n;
  };
  EXPECT_EQ(queuedHeartbeats(), 1);
  Run(4800);  // 5900 ms after the start
  EXPECT_EQ(queuedHeartbeats(), 1);
  Run(300);
  EXPECT_EQ(queuedHeartbeats(), 0);
}

TEST_F(CloudClientTest, TheHeartbeatAnswerTableDecidesWhetherDataIsAsked) {
  struct Case {
    std::vector<uint8_t> body;
    uint8_t sendData;
  } cases[] = {
      {{1, 0x42, 1}, 1},
      {{1, 0, 1, 9}, 1},
      {{1, 0, 0}, 0},
      {{1, 0, 2}, 0},
      {{2, 0, 1}, 0},
      {{1, 0}, 0},
      {{}, 0},
  };
  CloudClient client;
  memset(&client, 0, sizeof(client));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    ComMessage answer;
    ASSERT_EQ(ComMessage_Initialize(&answer, ComMessage_Type_Response, -1), 0);
    Buffer_AddBuffer(&answer.body, c.body.data(), (uint32_t)c.body.size());
    client.sendData = 0;
    EXPECT_EQ(VexaCentralHeartbeat_Callback(&client, ComMessage_Event_RESPONSE, nullptr, &answer, Now()), 0);
    EXPECT_EQ(client.sendData, c.sendData);
    // Only the RESPONSE event is read.
    client.sendData = 0;
    VexaCentralHeartbeat_Callback(&client, ComMessage_Event_TIMEOUT, nullptr, &answer, Now());
    EXPECT_EQ(client.sendData, 0);
    ComMessage_Dispose(&answer);
  }
}

TEST_F(CloudClientTest, AnAnswerAskingForDataSendsOneDataAckWithDigestAndText) {
  Start();
  ASSERT_EQ(CloudClient_CentralData_Updated(g_CloudClient), 0);
  Run(1100);
  auto beats = Of("Heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  std::vector<uint8_t> digest = Digest("{}");
  EXPECT_EQ(std::vector<uint8_t>(beats[0].body.begin() + 1, beats[0].body.end()), digest);

  Answer(beats[0], {1, 7, 1});
  EXPECT_EQ(g_CloudClient->sendData, 1);
  Run(300);
  EXPECT_EQ(g_CloudClient->sendData, 0);
  auto data = Of("Data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].type, ComMessage_Type_Ack);
  std::vector<uint8_t> expected = {1};
  expected.insert(expected.end(), digest.begin(), digest.end());
  expected.insert(expected.end(), {'{', '}', 0});
  EXPECT_EQ(data[0].body, expected);  // 20 bytes

  // A changed document changes the digest of the next heartbeat and upload.
  json_object_set_new(g_CloudClient->centralData, "name", json_string("KTX01"));
  ASSERT_EQ(CloudClient_CentralData_Updated(g_CloudClient), 0);
  Run(10000);
  beats = Of("Heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(beats[1].body.begin() + 1, beats[1].body.end()), Digest("{\"name\": \"KTX01\"}"));
}

TEST_F(CloudClientTest, AFailingUploadIsRetriedOncePerPeriodAndNeverHoldsBackTheHeartbeat) {
  Start();
  Run(1100);
  ASSERT_EQ(Of("Heartbeat").size(), 1u);
  // Data larger than one frame needs a segmented transfer, which a device without an id cannot
  // start: the upload fails while the heartbeats (one frame each) still go.
  json_object_set_new(g_CloudClient->centralData, "location", json_string(std::string(600, 'x').c_str()));
  wComDevice* device = g_CloudClient->centralNetwork->device;
  ComValue id = device->id;
  ComValue_Clear(&device->id);
  g_CloudClient->sendData = 1;
  CaptureStdout();
  Run(25000);
  std::string log = CapturedStdout();
  EXPECT_EQ(Of("Heartbeat").size(), 3u);
  EXPECT_EQ(g_CloudClient->sendData, 1);
  EXPECT_EQ(log.find("Central data sent"), std::string::npos) << log;
  size_t attempts = 0;
  for (size_t at = log.find("No segmented"); at != std::string::npos; at = log.find("No segmented", at + 1)) attempts++;
  for (size_t at = 0; (at = log.find("wComSession_SendMessage: ", at)) != std::string::npos; at++) attempts++;
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 3u) << "tried again no more often than the heartbeat period";

  // Once the upload can go it goes whole, in segments; the next period's try succeeds.
  device->id = id;
  CaptureStdout();
  Run(10000);
  log = CapturedStdout();
  EXPECT_EQ(g_CloudClient->sendData, 0);
  EXPECT_NE(log.find("Central data sent: "), std::string::npos) << log;
  EXPECT_EQ(Of("Heartbeat").size(), 4u);
}

TEST_F(CloudClientTest, AFailedBuildLeavesNothingBehind) {
  // Without the bus registry there is no main bus for the interface "Cloud".
  EXPECT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 8080, &deviceId), -1);
  EXPECT_EQ(g_CloudClient, nullptr);
}

TEST_F(CloudClientTest, NetworksAndSessionsComeAndGoWithTheClient) {
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&deviceId), -1);  // no client yet
  Start();
  ComValue network = RandomUuid();
  ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&network), 0);
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&network), 1);
  CloudClientSession* core = nullptr;
  ComValue function = Str("Core");
  ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &core), 0);
  EXPECT_EQ(core->session->device, g_CloudNetwork->device);
  EXPECT_EQ(TestText(g_CloudNetwork->device->id), TestText(deviceId));
  EXPECT_EQ(CloudClientSession_SetUtilizer(core, "53455256-0000-0000-0000-345a606ee010"), 0);
  EXPECT_EQ(core->session->name.bytes[0], 0x53);
  EXPECT_EQ(CloudClientSession_SetUtilizer(core, "53455256-0000-0000-0000-345a606ee010.x"), -1);
  EXPECT_EQ(CloudClientSession_SetUtilizer(nullptr, "53455256-0000-0000-0000-345a606ee010"), 1);

  // A network disposed with sessions still open takes them along.
  CloudClientNetwork* extra = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(g_CloudClient, &network, &extra), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(CloudClientNetwork_OpenSession(extra, &function, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(extra->sessions.count, 3);
  int networks = g_CloudClient->networks.count;
  CloudClient_RemoveNetwork(g_CloudClient, &extra);
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(g_CloudClient->networks.count, networks - 1);
  Run(200);  // the transport reaps the device

  // Disposal takes the main network along and leaves the registry to its owner; once that
  // has disposed it too, the next start works.
  CloudClient_DisposeGlobal();
  EXPECT_EQ(g_CloudNetwork, nullptr);
  ASSERT_NE(g_BusHandler, nullptr);
  EXPECT_EQ(g_BusHandler->mainBus->interfaces.count, 1) << "only the bus's own local interface is left";
  BridgeHandler_Dispose();
  Start();
  ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&network), 0);
  Run(1100);
  EXPECT_EQ(Of("Heartbeat").size(), 1u);
}

}  // namespace
