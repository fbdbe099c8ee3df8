#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "com/Bridge.h"
#include "com/BridgeHandler.h"
#include "com/wComTransport.h"
#include "core/StateMachineWorker.h"
#include "tests/com/StackTest.h"
#include "tests/support/MessageText.h"

namespace {

// What an upper layer saw: the unread bytes and the sequence of each message handed to it.
struct Recorder {
  std::vector<std::vector<uint8_t>> bodies;
  uint32_t maxSize = 500;
  static int Received(void* self, ComMessage* m, uint64_t) {
    auto* r = (Recorder*)self;
    r->bodies.push_back(TestUnread(*m));
    // A layer that reads part of the body must not shorten what other interfaces get.
    Buffer_ForwardRead(&m->body, m->body.available);
    return 1;
  }
  static uint32_t MaxSize(void* self, ComMessage*) { return ((Recorder*)self)->maxSize; }
};

class BridgeTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_EQ(Bridge_InitializePtr(nullptr, &bus), 0);
    ASSERT_EQ(Bridge_CreateInterface(bus, "Cloud", 0, &cloud), 0);
    ASSERT_EQ(Bridge_CreateInterface(bus, "Other", 0, &other), 0);
    ComMessage_FuncIn_Set(&cloud->funcIn, &cloudBelow, Recorder::MaxSize);
    ComMessage_FuncIn_Set(&other->funcIn, &otherBelow, Recorder::MaxSize);
  }
  void TearDown() override {
    for (auto& m : messages) ComMessage_Dispose(&m);
    Bridge_DestroyInterface(bus, &cloud);
    Bridge_DestroyInterface(bus, &other);
    Bridge_DisposePtr(&bus);
  }
  // Replaces the bus transport behind "BUS" with a recorder.
  void RecordBus() { ComMessage_FuncOut_Set(&bus->localInterface->funcOut, &busAbove, nullptr, Recorder::Received, nullptr); }

  // A message addressed to a network (or not), with hops and a body whose first byte is read.
  ComMessage* Message(bool addressed, uint8_t hops, std::vector<uint8_t> body, uint64_t timeout = 0) {
    messages.emplace_back();
    ComMessage* m = &messages.back();
    EXPECT_EQ(ComMessage_Initialize(m, ComMessage_Type_Request, -1), 0);
    if (addressed) m->network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    m->hops = hops;
    m->timeout = timeout;
    Buffer_AddUInt8(&m->body, 0xEE);  // a header byte a lower layer has consumed
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    Buffer_ForwardRead(&m->body, 1);
    return m;
  }
  std::vector<uint8_t> Pull(BridgeInterface* iface, int* result = nullptr) {
    ComMessage offered;
    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage_Clear(&offered);
    Buffer_Set(&offered.body, area, sizeof(area));
    int rc = BridgeInterface_NextMessage(iface, &offered, Now());
    if (result) *result = rc;
    return rc == 1 ? TestStored(offered) : std::vector<uint8_t>{};
  }

  Bridge* bus = nullptr;
  BridgeInterface* cloud = nullptr;
  BridgeInterface* other = nullptr;
  Recorder busAbove, cloudBelow, otherBelow;
  std::deque<ComMessage> messages;
};

TEST_F(BridgeTest, AMessageWithoutNetworkAndDestinationIsDroppedByTheBus) {
  RecordBus();
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, Message(false, 0, {1}), Now()), 0);
  EXPECT_TRUE(busAbove.bodies.empty());
  EXPECT_EQ(other->queue.count, 0);

  ComMessage* toDevice = Message(false, 0, {2});
  toDevice->dst = TestValue("UI8(7)");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, toDevice, Now()), 1);
  EXPECT_EQ(busAbove.bodies.size(), 1u);
}

TEST_F(BridgeTest, ThreeHopsAreDeliveredAndFourAreIgnored) {
  RecordBus();
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, Message(true, 3, {3}), Now()), 1);
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, Message(true, 4, {4}), Now()), 0);
  ASSERT_EQ(busAbove.bodies.size(), 1u);
  EXPECT_EQ(busAbove.bodies[0], (std::vector<uint8_t>{3}));
}

TEST_F(BridgeTest, FloodingReachesEveryInterfaceButTheArrivingOneAndBusAtOnce) {
  RecordBus();
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, Message(true, 0, {5, 6}), Now()), 1);
  // "BUS" took it within the call; "Other" holds a copy of the unread part; "Cloud" nothing.
  ASSERT_EQ(busAbove.bodies.size(), 1u);
  EXPECT_EQ(busAbove.bodies[0], (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(cloud->queue.count, 0);
  ASSERT_EQ(other->queue.count, 1);
  EXPECT_EQ(Pull(other), (std::vector<uint8_t>{5, 6}));

  // A disabled interface takes nothing, neither from the bus nor from its link.
  BridgeInterface_SetEnabled(other, 0);
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, Message(true, 0, {7}), Now()), 1);
  EXPECT_EQ(other->queue.count, 0);
  EXPECT_EQ(BridgeInterface_MessageReceived(other, Message(true, 0, {8}), Now()), 0);
}

TEST_F(BridgeTest, AFullQueueDropsOnlyItsOldestCopy) {
  for (int i = 0; i < BridgeInterface_QUEUE_LIMIT + 1; i++)
    BridgeInterface_QueueMessage(cloud, Message(true, 0, {(uint8_t)(i & 0xff), (uint8_t)(i >> 8)}), Now());
  ASSERT_EQ(cloud->queue.count, BridgeInterface_QUEUE_LIMIT);
  // Copy 0 was dropped for copy 512; the others wait in order.
  EXPECT_EQ(Pull(cloud), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(cloud->queue.count, BridgeInterface_QUEUE_LIMIT - 1);
}

TEST_F(BridgeTest, ACopyOlderThanItsTimeoutIsDroppedWhenItComesUp) {
  BridgeInterface_QueueMessage(cloud, Message(true, 0, {1}, 5000), Now());
  BridgeInterface_QueueMessage(cloud, Message(true, 0, {2}, 20000), Now());
  BridgeInterface_QueueMessage(cloud, Message(true, 0, {3}), Now());  // no timeout: kept
  FakeClock::Advance(6000);
  EXPECT_EQ(Pull(cloud), (std::vector<uint8_t>{2}));
  EXPECT_EQ(Pull(cloud), (std::vector<uint8_t>{3}));
  int rc = -1;
  Pull(cloud, &rc);
  EXPECT_EQ(rc, 0);
}

TEST_F(BridgeTest, ACopyThatDoesNotFitTheOfferedMessageIsDroppedNotCut) {
  BridgeInterface_QueueMessage(cloud, Message(true, 0, std::vector<uint8_t>(40, 9)), Now());
  ComMessage small;
  uint8_t area[16];
  ComMessage_Clear(&small);
  Buffer_Set(&small.body, area, sizeof(area));
  EXPECT_EQ(BridgeInterface_NextMessage(cloud, &small, Now()), 0);
  EXPECT_EQ(small.body.length, 0u);
  EXPECT_EQ(cloud->queue.count, 0);
}

TEST_F(BridgeTest, EveryReadyMessageLeavesTheBusTransportInOneTurnNumberedInPullOrder) {
  for (int i = 0; i < 3; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(bus->transport, ComMessage_Type_UnAck, 1, &m), 0);
    m->network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    Buffer_AddUInt8(&m->body, (uint8_t)(10 + i));
    ASSERT_EQ(wComTransport_SendMessage(bus->transport, m, 1000, 0), 0);
  }
  Bridge_Work(bus, Now());
  ASSERT_EQ(cloud->queue.count, 3);
  ASSERT_EQ(other->queue.count, 3);
  for (uint64_t i = 0; i < 3; i++) {
    auto* copy = (ComMessage*)Queue_Pop(&cloud->queue);
    EXPECT_EQ(TestText(copy->sequence), "UI64(" + std::to_string(i) + ")");
    EXPECT_EQ(TestStored(*copy), (std::vector<uint8_t>{(uint8_t)(10 + i)}));
    ComMessage_DisposePtr(&copy);
  }
  Bridge_Work(bus, Now());  // frees what the transport sent
}

// A layer above an interface that has `left` messages ready (endless with -1), each a body of
// one byte: its mark.
struct Producer {
  int left;
  uint8_t mark;
  int pulled = 0;
  static int Next(void* self, ComMessage* offered, uint64_t) {
    auto* p = (Producer*)self;
    if (p->left == 0) return 0;
    if (p->left > 0) p->left--;
    p->pulled++;
    offered->type = ComMessage_Type_UnAck;
    offered->network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    return Buffer_AddUInt8(&offered->body, p->mark) == 0 ? 1 : 0;
  }
};

TEST_F(BridgeTest, AFloodOnOneInterfaceDoesNotStarveAnother) {
  RecordBus();
  BridgeInterface* flood = nullptr;
  BridgeInterface* quiet = nullptr;
  ASSERT_EQ(Bridge_CreateInterface(bus, "Flood", 0, &flood), 0);
  ASSERT_EQ(Bridge_CreateInterface(bus, "Quiet", 0, &quiet), 0);
  Producer flooding{-1, 0xF0}, single{1, 0x51};
  ComMessage_FuncOut_Set(&flood->funcOut, &flooding, Producer::Next, nullptr, nullptr);
  ComMessage_FuncOut_Set(&quiet->funcOut, &single, Producer::Next, nullptr, nullptr);
  g_StateMachineWorker.moreWork = 0;

  Bridge_Work(bus, Now());
  // The flood moved its budget and no more; the quiet interface's one message got through in
  // the same turn, and the rest of the flood is reported as work for the next pass.
  EXPECT_EQ(flooding.pulled, (int)BridgeInterface_WORK_BUDGET);
  EXPECT_EQ(single.pulled, 1);
  std::vector<uint8_t> marks;
  for (auto& body : busAbove.bodies) marks.push_back(body.empty() ? 0 : body[0]);
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 0x51), 1);
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);

  // Once the quiet side has nothing, a turn with the flood still ends within its budget.
  g_StateMachineWorker.moreWork = 0;
  Bridge_Work(bus, Now());
  EXPECT_EQ(flooding.pulled, 2 * (int)BridgeInterface_WORK_BUDGET);
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
  Bridge_DestroyInterface(bus, &flood);
  Bridge_DestroyInterface(bus, &quiet);
}

TEST_F(BridgeTest, ACopyQueuedForTheLayerBelowWakesTheTaskThatDrainsIt) {
  g_StateMachineWorker.moreWork = 0;
  EXPECT_EQ(BridgeInterface_QueueMessage(cloud, Message(true, 0, {7}), Now()), 1);
  EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
}

TEST_F(BridgeTest, MaxSizeIsTheSmallestAnswerOfTheInterfaces) {
  ComMessage m;
  ComMessage_Clear(&m);
  EXPECT_EQ(Bridge_GetMaxSize(bus, &m), 500u);
  cloudBelow.maxSize = 470;
  otherBelow.maxSize = 480;
  EXPECT_EQ(Bridge_GetMaxSize(bus, &m), 470u);
  EXPECT_EQ(wComTransport_GetMaxSize(bus->transport, &m), 470u);  // the transport asks the bus

  Bridge* lone = nullptr;
  ASSERT_EQ(Bridge_InitializePtr(nullptr, &lone), 0);
  EXPECT_EQ(Bridge_GetMaxSize(lone, &m), 500u);
  EXPECT_EQ(TestText(lone->name), "STRING(MainBus)");
  Bridge_DisposePtr(&lone);
}

TEST_F(BridgeTest, TheBestInterfaceIsTheOneWithTheFewestHopsToTheDestination) {
  ComMessage* far = Message(true, 3, {});
  far->src = TestValue("UI8(9)");
  ComMessage* near = Message(true, 1, {});
  near->src = TestValue("UI8(9)");
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, far), 0);
  EXPECT_EQ(BridgeInterface_SetRoute(other, far), 0);
  EXPECT_EQ(BridgeInterface_SetRoute(other, near), 1);  // refreshed, not added
  EXPECT_EQ(other->routes.count, 1);

  ComMessage* toNine = Message(true, 0, {});
  toNine->dst = TestValue("UI8(9)");
  BridgeInterface* best = nullptr;
  EXPECT_EQ(Bridge_GetBestInterface(bus, toNine, &best), 0);
  EXPECT_EQ(best, other);
  EXPECT_EQ(BridgeInterface_RemoveRoute(other, &toNine->network, &toNine->dst), 0);
  EXPECT_EQ(Bridge_GetBestInterface(bus, toNine, &best), 0);
  EXPECT_EQ(best, cloud);
  toNine->dst = TestValue("UI8(8)");
  EXPECT_EQ(Bridge_GetBestInterface(bus, toNine, &best), 1);
}

class BridgeHandlerTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    StateMachineWorker_Initialize();
  }
  void TearDown() override {
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
  }
};

TEST_F(BridgeHandlerTest, TheRegistryIsCreatedOnceWithItsMainBus) {
  EXPECT_EQ(BridgeHandler_Initialize(), 0);
  ASSERT_NE(g_BusHandler, nullptr);
  Bridge* main = g_BusHandler->mainBus;
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(BridgeHandler_Initialize(), 1);
  EXPECT_EQ(g_BusHandler->mainBus, main);
  EXPECT_EQ(BridgeHandler_GetList()->count, 1);

  Bridge* found = nullptr;
  ComValue name = TestValue("STRING(MainBus)");
  EXPECT_EQ(BridgeHandler_GetBus(&name, &found), 0);
  EXPECT_EQ(found, main);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus(&name, &found), 1);
  ComValue otherName = TestValue("STRING(Second)");
  EXPECT_EQ(BridgeHandler_GetBus(&otherName, &found), 1);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus(&otherName, &found), 0);
  EXPECT_EQ(BridgeHandler_GetList()->count, 2);
  BridgeHandler_DestroyBus(found);
  EXPECT_EQ(BridgeHandler_GetList()->count, 1);

  EXPECT_EQ(BridgeHandler_Dispose(), 0);
  EXPECT_EQ(g_BusHandler, nullptr);
  EXPECT_EQ(BridgeHandler_Dispose(), 0);
}

// The loop's wait on the driven clock: it sleeps the whole time-out and counts the waits.
uint32_t s_waits = 0;
int SleepThrough(struct pollfd*, uint32_t, int timeoutMs) {
  s_waits++;
  FakeClock::Advance((uint64_t)timeoutMs);
  return 0;
}

struct Outcome {
  uint64_t timeoutAt = 0;
  static int Event(void* user, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t nowMs) {
    if (event == ComMessage_Event_TIMEOUT) ((Outcome*)user)->timeoutAt = nowMs;
    return 0;
  }
};

TEST_F(BridgeHandlerTest, ARequestsRetransmissionsAndTimeOutComeOnTimeWhileTheLoopSleepsBetweenThem) {
  ASSERT_EQ(BridgeHandler_Initialize(), 0);
  Bridge* bus = g_BusHandler->mainBus;
  BridgeInterface* cloud = nullptr;
  ASSERT_EQ(Bridge_CreateInterface(bus, "Cloud", 0, &cloud), 0);
  ComMessage* m = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(bus->transport, ComMessage_Type_Request, 1, &m), 0);
  m->network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  m->dst = TestValue("UUID(53455256-0000-0000-0000-345a606ee010)");
  Buffer_AddUInt8(&m->body, 1);
  Outcome outcome;
  ComMessage_SetCallback(m, Outcome::Event, &outcome);
  const uint64_t start = Now();
  ASSERT_EQ(wComTransport_SendMessage(bus->transport, m, 3000, 3), 0);

  s_waits = 0;
  StateMachineWorker_SetWait(SleepThrough);
  std::vector<uint64_t> sentAt;
  while (outcome.timeoutAt == 0 && s_waits < 1000) {
    StateMachineWorker_Work(nullptr);
    while (auto* copy = (ComMessage*)Queue_Pop(&cloud->queue)) {
      sentAt.push_back(Now() - start);
      ComMessage_DisposePtr(&copy);
    }
  }
  StateMachineWorker_Work(nullptr);  // frees the request
  StateMachineWorker_SetWait(nullptr);

  // Sent at once and again every third of its time-out, timed out at its end: each within the
  // safety interval of its deadline, with the loop asleep in between.
  ASSERT_EQ(sentAt.size(), 3u);
  const uint64_t due[] = {0, 1000, 2000};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_GE(sentAt[i], due[i]) << i;
    EXPECT_LE(sentAt[i], due[i] + 10) << i;
  }
  EXPECT_GE(outcome.timeoutAt - start, 3000u);
  EXPECT_LE(outcome.timeoutAt - start, 3010u);
  EXPECT_LT(s_waits, 20u);
  Bridge_DestroyInterface(bus, &cloud);
}

}  // namespace
