// The transport: send schedule, matching, confirmations, the queue limit and the pull order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "tests/com/StackTest.h"

namespace {

// A transport alone, with the test standing in for the layer below.
class TransportTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    wComTransport_Initialize(&t);
  }
  ~TransportTest() override { wComTransport_Dispose(&t); }

  // The layer below asks for the next message; true when one was handed out (kept in `offered`).
  bool Pull() {
    ComMessage_Clear(&offered);
    Buffer_Set(&offered.body, area, sizeof(area));
    return wComTransport_NextMessage(&t, &offered, Now()) == 1;
  }
  ComMessage* Create(ComMessage_Type type, int32_t body = 0) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(&t, type, body, &m), 0);
    return m;
  }
  void Work() { wComTransport_Work(&t, Now()); }

  wComTransport t{};
  ComMessage offered{};
  uint8_t area[ComMessage_MAX_SIZE];
};

// ---- Queue shares ----------------------------------------------------------------------------

TEST_F(TransportTest, AFloodOfRequestsLeavesRoomForTheDevicesOwnRequests) {
  // 300 requests in one second, each answered and none confirmed yet.
  ComMessage request;
  ComMessage_Clear(&request);
  request.type = ComMessage_Type_Request;
  int answered = 0;
  for (int i = 0; i < 300; i++) {
    ComMessage* answer = nullptr;
    if (wComTransport_CreateReponseMessage(&t, -1, &request, &answer) != 0) continue;
    ASSERT_EQ(wComTransport_SendMessage(&t, answer, 2000, 0), 0);
    answered++;
  }
  EXPECT_EQ(answered, wComTransport_QUEUE_LIMIT / 4 * 3);
  At(500);
  Work();
  // The heartbeat still gets a slot.
  ComMessage* heartbeat = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_Request, -1, &heartbeat), 0);
  EXPECT_EQ(wComTransport_SendMessage(&t, heartbeat, 4000, 4), 0);
}

// ---- Send schedule ---------------------------------------------------------------------------

struct ScheduleCase {
  const char* name;
  ComMessage_Type type;
  uint64_t timeout;
  int32_t retries;
  bool pulled;  // whether the layer below asks for messages at all
  uint64_t storedTimeout;
  int32_t storedRetries;
  std::vector<uint64_t> sends;  // SENT and RESENT times after the send
  const char* events;
  uint64_t outcomeAt;  // time of the last event before REMOVED
};

const ScheduleCase kSchedule[] = {
    {"a 4000 ms request with 4 tries goes out every second and times out at 4000", ComMessage_Type_Request, 4000, 4,
     true, 4000, 4, {0, 1000, 2000, 3000}, "SENT RESENT RESENT RESENT TIMEOUT REMOVED", 4000},
    {"a 1000 ms request with 3 tries whose last slot falls before expiry still times out", ComMessage_Type_Request,
     1000, 3, true, 1000, 3, {0, 333, 666}, "SENT RESENT RESENT TIMEOUT REMOVED", 1000},
    {"a timeout below 100 ms becomes 100", ComMessage_Type_Request, 50, 0, true, 100, 0, {0},
     "SENT TIMEOUT REMOVED", 100},
    {"one retry means a single transmission", ComMessage_Type_Request, 1000, 1, true, 1000, 0, {0},
     "SENT TIMEOUT REMOVED", 1000},
    {"an UnAck without retries is removed after its one transmission", ComMessage_Type_UnAck, 1000, 0, true, 1000, 0,
     {0}, "SENT REMOVED", 0},
    {"a Service with 3 tries is sent three times and then done", ComMessage_Type_Service, 900, 3, true, 900, 3,
     {0, 300, 600}, "SENT RESENT RESENT DONE REMOVED", 900},
    {"an unconfirmed Ack times out", ComMessage_Type_Ack, 1000, 0, true, 1000, 0, {0}, "SENT TIMEOUT REMOVED", 1000},
    {"a message that expires before the link could send it times out unsent", ComMessage_Type_Request, 500, 0, false,
     500, 0, {}, "TIMEOUT REMOVED", 500},
};

TEST_F(TransportTest, SendScheduleTable) {
  for (const ScheduleCase& c : kSchedule) {
    SCOPED_TRACE(c.name);
    At(0);
    ComMessage* m = Create(c.type);
    EventLog log;
    log.Watch(m);
    ASSERT_EQ(wComTransport_SendMessage(&t, m, c.timeout, c.retries), 0);
    EXPECT_EQ(m->timeout, c.storedTimeout);
    EXPECT_EQ(m->retries, c.storedRetries);
    // The round of a link task: the transport works, then the link asks for what is due.
    for (uint64_t ms = 0; ms <= c.storedTimeout + 20; ms++) {
      At(ms);
      Work();
      if (c.pulled) Pull();
    }
    std::vector<uint64_t> sends;
    for (const auto& e : log.entries)
      if (e.event == ComMessage_Event_SENT || e.event == ComMessage_Event_RESENT) sends.push_back(e.at - t0);
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(log.Names(), c.events);
    ASSERT_GE(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[log.entries.size() - 2].at - t0, c.outcomeAt);
    EXPECT_EQ(t.queue.count, 0);
  }
}

TEST_F(TransportTest, SendingTwiceIsRefused) {
  ComMessage* m = Create(ComMessage_Type_UnAck);
  EXPECT_EQ(wComTransport_SendMessage(&t, m, 1000, 0), 0);
  EXPECT_EQ(wComTransport_SendMessage(&t, m, 1000, 0), 1);
}

TEST_F(TransportTest, IdsCountUpAndSegmentIdsStartAtOne) {
  EXPECT_EQ(Create(ComMessage_Type_UnAck)->id.payload.UI16, 0);
  EXPECT_EQ(Create(ComMessage_Type_UnAck)->id.payload.UI16, 1);
  ComValue segment;
  wComTransport_GetNextSegmentID(&t, &segment);
  EXPECT_EQ(segment.type, ComValue_Type_UI16);
  EXPECT_EQ(segment.payload.UI16, 1);
}

TEST_F(TransportTest, MessageLargerThanTheFrameFailsInsteadOfGoingOutEmpty) {
  ComMessage* m = Create(ComMessage_Type_Request, 600);
  std::vector<uint8_t> big(600, 0x55);
  Buffer_AddBuffer(&m->body, big.data(), (uint32_t)big.size());
  EventLog log;
  log.Watch(m);
  wComTransport_SendMessage(&t, m, 1000, 0);
  EXPECT_FALSE(Pull());
  Work();
  Work();
  EXPECT_EQ(log.Names(), "ERROR REMOVED");
}

// ---- Queue limit -----------------------------------------------------------------------------

TEST_F(TransportTest, The257thMessageIsRefusedWithAnEmptyOutPointer) {
  for (int i = 0; i < wComTransport_OWN_LIMIT; i++) Create(ComMessage_Type_UnAck);
  ComMessage* m = (ComMessage*)&t;  // anything but null
  EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), 1);
  EXPECT_EQ(m, nullptr);
  ComMessage request{};
  request.type = ComMessage_Type_Request;
  for (int i = wComTransport_OWN_LIMIT; i < wComTransport_QUEUE_LIMIT; i++) {
    ASSERT_EQ(wComTransport_CreateReponseMessage(&t, 0, &request, &m), 0);
  }
  m = (ComMessage*)&t;
  EXPECT_EQ(wComTransport_CreateReponseMessage(&t, 0, &request, &m), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(t.queue.count, wComTransport_QUEUE_LIMIT);

  // Once one leaves, there is room again.
  wComTransport_DestroyMessage(&t, (ComMessage*)t.queue.first->item);
  Work();
  EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_NE(m, nullptr);
}

// A device that queues reports faster than the link takes them (thousands of points loaded at
// start) leaves a quarter of the queue to the answers of peers' requests, and a transfer under
// way (an answer's segments among them) still gets its next step.
TEST_F(TransportTest, ReportsFillingTheQueueLeaveRoomForAnswersAndSegmentSteps) {
  int reports = 0;
  for (int i = 0; i < 5000; i++) {
    ComMessage* m = nullptr;
    if (wComTransport_CreateMessage(&t, ComMessage_Type_UnAck, 0, &m) != 0) continue;
    ASSERT_EQ(wComTransport_SendMessage(&t, m, 2000, 0), 0);
    reports++;
  }
  EXPECT_EQ(reports, wComTransport_OWN_LIMIT);
  ComMessage request{};
  request.type = ComMessage_Type_ServiceRequest;
  ComMessage* answer = nullptr;
  ASSERT_EQ(wComTransport_CreateReponseMessage(&t, -1, &request, &answer), 0);
  EXPECT_EQ(answer->type, ComMessage_Type_ServiceResponse);
  ComMessage* step = nullptr;
  EXPECT_EQ(wComTransport_CreateMessage(&t, ComMessage_Type_SegmentRequest, 0, &step), 0);
}

// ---- Matching --------------------------------------------------------------------------------

struct MatchCase {
  const char* name;
  ComMessage_Type pendingType;
  bool broadcast;          // the pending message has no destination
  ComMessage_Type answerType;
  int answerFrom;          // 0 the pending message's destination, 1 another device
  bool sameId;
  bool toPendingSource;    // the answer is addressed to the pending message's source
  int segmentIds;          // 0 none, 1 equal, 2 different
  int callbackResult;
  int result;              // of wComTransport_MessageReceived
  const char* events;      // raised on the pending message
  ComMessage_State stateAfter;
  bool retryKept;          // the planned retransmission is still planned
};

const MatchCase kMatch[] = {
    {"an addressed answer from the destination ends the request", ComMessage_Type_Request, false,
     ComMessage_Type_Response, 0, true, true, 0, 0, 1, "SENT RESPONSE", ComMessage_State_REMOVE, true},
    {"an answer from another source does not match", ComMessage_Type_Request, false, ComMessage_Type_Response, 1, true,
     true, 0, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"an answer with another id does not match", ComMessage_Type_Request, false, ComMessage_Type_Response, 0, false,
     true, 0, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"an answer for another source does not match", ComMessage_Type_Request, false, ComMessage_Type_Response, 0, true,
     false, 0, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"an answer of the wrong type does not match", ComMessage_Type_Request, false, ComMessage_Type_ServiceResponse, 0,
     true, true, 0, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"a broadcast matches answers from anyone and keeps collecting", ComMessage_Type_ServiceRequest, true,
     ComMessage_Type_ServiceResponse, 1, true, true, 0, 0, 1, "SENT RESPONSE", ComMessage_State_WAITING, true},
    {"a broadcast ends when its callback answers 1", ComMessage_Type_ServiceRequest, true,
     ComMessage_Type_ServiceResponse, 1, true, true, 0, 1, 1, "SENT RESPONSE", ComMessage_State_REMOVE, true},
    {"callback result 2 leaves the request as it was", ComMessage_Type_Request, false, ComMessage_Type_Response, 0,
     true, true, 0, 2, 1, "SENT RESPONSE", ComMessage_State_WAITING, true},
    {"callback result 3 keeps waiting without retransmission", ComMessage_Type_Request, false,
     ComMessage_Type_Response, 0, true, true, 0, 3, 1, "SENT RESPONSE", ComMessage_State_WAITING, false},
    {"segment answers match on equal segment ids", ComMessage_Type_SegmentRequest, false,
     ComMessage_Type_SegmentResponse, 0, true, true, 1, 0, 1, "SENT RESPONSE", ComMessage_State_REMOVE, true},
    {"segment answers with another segment id do not match", ComMessage_Type_SegmentRequest, false,
     ComMessage_Type_SegmentResponse, 0, true, true, 2, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"segment answers without segment ids do not match", ComMessage_Type_SegmentRequest, false,
     ComMessage_Type_SegmentResponse, 0, true, true, 0, 0, 0, "SENT", ComMessage_State_WAITING, true},
    {"a confirmation removes the Ack it confirms", ComMessage_Type_Ack, false, ComMessage_Type_ConfirmAck, 0, true,
     true, 0, 0, 1, "SENT CONFIRMED", ComMessage_State_REMOVE, true},
};

TEST_F(TransportTest, MatchingTable) {
  const ComValue self = Uuid("11111111-1111-4111-8111-111111111111");
  const ComValue peer = Uuid("22222222-2222-4222-8222-222222222222");
  const ComValue other = Uuid("33333333-3333-4333-8333-333333333333");
  for (const MatchCase& c : kMatch) {
    SCOPED_TRACE(c.name);
    ComMessage* q = Create(c.pendingType);
    q->src = self;
    if (!c.broadcast) q->dst = peer;
    if (c.segmentIds) q->segment.id = U8(7);
    EventLog log;
    log.responseResult = c.callbackResult;
    log.Watch(q);
    wComTransport_SendMessage(&t, q, 4000, 4);
    ASSERT_TRUE(Pull());

    ComMessage answer{};
    answer.type = c.answerType;
    answer.id = q->id;
    if (!c.sameId) answer.id.payload.UI16++;
    answer.src = c.answerFrom == 0 ? peer : other;
    answer.dst = c.toPendingSource ? self : other;
    if (c.segmentIds) answer.segment.id = U8(c.segmentIds == 1 ? 7 : 8);
    EXPECT_EQ(wComTransport_MessageReceived(&t, &answer, Now()), c.result);
    EXPECT_EQ(log.Names(), c.events);
    EXPECT_EQ(q->state, c.stateAfter);
    EXPECT_EQ(q->nextRetry != 0, c.retryKept);
    wComTransport_DestroyMessage(&t, q);
    Work();
    Work();
  }
}

// ---- Confirmations ---------------------------------------------------------------------------

TEST_F(TransportTest, AnAnswerOfOurProtocolIsConfirmedOnceAndADuplicateIsIgnored) {
  const ComValue self = Uuid("11111111-1111-4111-8111-111111111111");
  const ComValue peer = Uuid("22222222-2222-4222-8222-222222222222");
  ComMessage* q = Create(ComMessage_Type_Request);
  q->src = self;
  q->dst = peer;
  q->function = Str("Core");
  q->method = Str("Read");
  EventLog log;
  log.Watch(q);
  wComTransport_SendMessage(&t, q, 4000, 4);
  ASSERT_TRUE(Pull());

  ComMessage answer{};
  answer.type = ComMessage_Type_Response;
  answer.proto = ComMessage_ProtoType_WCOM;
  answer.id = q->id;
  answer.src = peer;
  answer.dst = self;
  answer.function = Str("Core");
  answer.method = Str("Read");
  EXPECT_EQ(wComTransport_MessageReceived(&t, &answer, Now()), 1);
  EXPECT_EQ(wComTransport_MessageReceived(&t, &answer, Now()), 0) << "a second identical answer is ignored";

  ASSERT_TRUE(Pull());
  EXPECT_EQ(offered.type, ComMessage_Type_ConfirmResponse);
  EXPECT_EQ(ComValue_Compare(&offered.src, &self), 0);
  EXPECT_EQ(ComValue_Compare(&offered.dst, &peer), 0);
  EXPECT_EQ(ComValue_Compare(&offered.id, &q->id), 0);
  EXPECT_EQ(ComValue_Compare(&offered.method, &answer.method), 0);
  EXPECT_FALSE(Pull()) << "one confirmation only";
  Work();
  Work();
  EXPECT_EQ(log.Names(), "SENT RESPONSE REMOVED");
  EXPECT_EQ(t.queue.count, 0) << "the confirmation is removed after its one transmission";
}

TEST_F(TransportTest, AnAnswerOfAnotherProtocolIsNotConfirmed) {
  ComMessage* q = Create(ComMessage_Type_ServiceRequest);
  wComTransport_SendMessage(&t, q, 1000, 0);
  ASSERT_TRUE(Pull());
  ComMessage answer{};
  answer.type = ComMessage_Type_ServiceResponse;
  answer.id = q->id;
  EXPECT_EQ(wComTransport_MessageReceived(&t, &answer, Now()), 1);
  EXPECT_FALSE(Pull());
}

TEST_F(TransportTest, AnswersAndConfirmationsThatMatchNothingAreIgnored) {
  for (ComMessage_Type type : {ComMessage_Type_Response, ComMessage_Type_ConfirmAck, ComMessage_Type_SegmentResponse,
                               ComMessage_Type_ConfirmServiceResponse}) {
    ComMessage m{};
    m.type = type;
    m.proto = ComMessage_ProtoType_WCOM;
    EXPECT_EQ(wComTransport_MessageReceived(&t, &m, Now()), 0);
  }
  EXPECT_EQ(t.queue.count, 0);
}

// ---- Pull order ------------------------------------------------------------------------------

int g_upperCalls = 0;
int UpperNext(void*, ComMessage* m, uint64_t) {
  g_upperCalls++;
  m->type = ComMessage_Type_UnAck;
  m->method = Str("upper");
  return 1;
}

TEST_F(TransportTest, QueuedMessagesGoFirstThenTheUpperHookThenTheDevices) {
  g_upperCalls = 0;
  ComMessage* queued = Create(ComMessage_Type_UnAck);
  wComTransport_SendMessage(&t, queued, 1000, 0);
  ComMessage_FuncOut_Set(&t.funcOut, nullptr, UpperNext, nullptr, nullptr);
  ASSERT_TRUE(Pull());
  EXPECT_EQ(ComValue_Compare(&offered.id, &queued->id), 0);
  ASSERT_TRUE(Pull());
  EXPECT_STREQ(offered.method.payload.STRING, "upper");
  EXPECT_EQ(g_upperCalls, 1);
}

}  // namespace
