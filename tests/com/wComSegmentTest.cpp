// Segmented transfer: the receiver's answers step by step, the sender's deadline, lost and repeated
// steps and answers, answers that arrive while their request is still segmented, and a soak over
// a lossy link.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "com/wComSegment.h"
#include "tests/com/StackTest.h"

namespace {

// ---- Helpers ----------------------------------------------------------------------------------------

// A frame decoded by a network layer of its own: type, segment step and body.
struct Decoded {
  ComMessage_Type type = ComMessage_Type_NONE;
  uint32_t address = 0, size = 0;
  std::vector<uint8_t> body;
};

int CaptureDecoded(void* context, ComMessage* m, uint64_t) {
  auto* d = (Decoded*)context;
  d->type = m->type;
  d->address = m->segment.address;
  d->size = m->segment.size;
  d->body.assign(m->body.readPtr, m->body.readPtr + m->body.available);
  return 1;
}

Decoded Decode(const MemoryLink::Frame& frame) {
  Decoded d;
  wComNetwork net;
  wComNetwork_Initialize(&net);
  ComMessage_FuncOut_Set(&net.funcOut, &d, nullptr, CaptureDecoded, nullptr);
  ComMessage m;
  uint8_t area[ComMessage_MAX_SIZE];
  ComMessage_Clear(&m);
  Buffer_Set(&m.body, area, sizeof(area));
  Buffer_AddBuffer(&m.body, frame.data(), (uint32_t)frame.size());
  wComNetwork_MessageReceived(&net, &m, 0);
  wComNetwork_Dispose(&net);
  return d;
}

// The kind of segment message a frame carries.
enum Kind { kRequestStep, kChunk, kConfirm, kRequestAnswer, kChunkAnswer, kConfirmAnswer, kOther };
Kind KindOf(const Decoded& d) {
  bool step = d.type == ComMessage_Type_SegmentRequest, answer = d.type == ComMessage_Type_SegmentResponse;
  if (!step && !answer) return kOther;
  int k = d.address == 0 ? 0 : d.size == 0 ? 1 : 2;
  return (Kind)(k + (answer ? 3 : 0));
}

std::vector<uint8_t> RandomBody(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> body(n);
  for (auto& b : body) b = (uint8_t)rng();
  return body;
}

// What a device hook of side B received, in order.
struct Inbox {
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<ComMessage_Type> types;
  static int Take(void* context, ComMessage* m, uint64_t) {
    auto* inbox = (Inbox*)context;
    inbox->bodies.emplace_back(m->body.readPtr, m->body.readPtr + m->body.available);
    inbox->types.push_back(m->type);
    return 1;
  }
};

// Two stacks on the driven clock: A sends to B, whose device hook takes every message.
class SegmentTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    net = std::make_unique<LinkedStacks>(7);
    a = net->a.AddDevice(&idA);
    b = net->b.AddDevice(&idB);
    ComMessage_FuncOut_Set(&b->funcOut, &inbox, nullptr, Inbox::Take, nullptr);
  }
  void TearDown() override { net.reset(); }

  // Sends body from A to B (function "Seg"), watched by log. The device's result.
  int Send(const std::vector<uint8_t>& body, EventLog& log, ComMessage_Type type = ComMessage_Type_Ack,
           uint64_t timeout = 1000, int32_t retries = 0, const ComValue* dst = nullptr) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComDevice_CreateMessage(a, type, -1, &m), 0);
    m->dst = dst ? *dst : idB;
    m->function = Str("Seg");
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    log.Watch(m);
    int rc = wComDevice_SendMessage(a, m, timeout, retries);
    if (rc != 0) wComDevice_DestroyMessage(a, m);
    return rc;
  }
  // The largest body A sends to B in one frame.
  uint32_t Limit() {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComDevice_CreateMessage(a, ComMessage_Type_Ack, -1, &m), 0);
    m->dst = idB;
    m->function = Str("Seg");
    m->src = idA;
    uint32_t limit = wComTransport_GetMaxSize(&net->a.transport, m) - wComDevice_SEGMENT_OVERHEAD;
    wComDevice_DestroyMessage(a, m);
    return limit;
  }
  bool Finished(const EventLog& log, uint64_t maxMs = 30000) {
    return net->RunUntil([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, maxMs);
  }

  const ComValue idA = Uuid("aaaaaaaa-0000-4000-8000-00000000000a");
  const ComValue idB = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
  std::unique_ptr<LinkedStacks> net;
  wComDevice* a = nullptr;
  wComDevice* b = nullptr;
  Inbox inbox;
};

// ---- Sending ----------------------------------------------------------------------------------------

TEST_F(SegmentTest, TheLimitMinusTwelveGoesInOneFrameOneByteMoreInSegments) {
  int steps = 0;
  net->link.SetTap([&](MemoryLink::Side from, const MemoryLink::Frame& f) {
    if (from == MemoryLink::A && Decode(f).type == ComMessage_Type_SegmentRequest) steps++;
    return 1;
  });
  std::mt19937 rng(1);
  struct {
    const char* name;
    uint32_t extra;
    bool segmented;
  } cases[] = {{"the limit minus 12 is sent whole", 0, false}, {"one byte more is segmented", 1, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps = 0;
    inbox = {};
    std::vector<uint8_t> body = RandomBody(rng, Limit() + c.extra);
    EventLog log;
    ASSERT_EQ(Send(body, log), 0);
    ASSERT_TRUE(Finished(log));
    ASSERT_EQ(inbox.bodies.size(), 1u);
    EXPECT_EQ(inbox.bodies[0], body);
    // Request, two chunks and the confirmation.
    EXPECT_EQ(steps, c.segmented ? 4 : 0);
    EXPECT_EQ(log.Count(ComMessage_Event_SEGMENTED), c.segmented ? 1 : 0) << log.Names();
  }
}

TEST_F(SegmentTest, TheCarriedMessageSeesEachStepThenItsConfirmation) {
  int chunks = 0;
  net->link.SetTap([&](MemoryLink::Side from, const MemoryLink::Frame& f) {
    if (from == MemoryLink::A && KindOf(Decode(f)) == kChunk) chunks++;
    return 1;
  });
  std::mt19937 rng(2);
  std::vector<uint8_t> body = RandomBody(rng, 3 * Limit() + 40);
  EventLog log;
  ASSERT_EQ(Send(body, log, ComMessage_Type_UnAck), 0);  // a segmented UnAck becomes an Ack
  ASSERT_TRUE(Finished(log));
  ASSERT_EQ(inbox.bodies.size(), 1u);
  EXPECT_EQ(inbox.bodies[0], body);
  EXPECT_EQ(inbox.types[0], ComMessage_Type_Ack);
  // Request, each chunk filling its frame, the confirmation; CONFIRMED by the sender and by the
  // peer's ConfirmAck, which arrived while the message was still segmented.
  EXPECT_EQ(chunks, 4);
  std::string expected = "SEGMENTED REQUESTING";
  for (int i = 0; i <= chunks; i++) expected += " TRANSFERING";
  EXPECT_EQ(log.Names(), expected + " CONFIRMED CONFIRMED REMOVED");
}

TEST_F(SegmentTest, WithoutAnswersTheSenderGivesUpTwiceTheTimeoutPlusTwoSecondsAfterItsLastStep) {
  std::vector<MemoryLink::Frame> requests;
  net->link.SetTap([&](MemoryLink::Side from, const MemoryLink::Frame& f) {
    if (from == MemoryLink::A && KindOf(Decode(f)) == kRequestStep) requests.push_back(f);
    return from == MemoryLink::B ? 1 : 0;  // nothing of A's arrives
  });
  std::vector<uint8_t> body(2000, 7);
  EventLog log;
  ASSERT_EQ(Send(body, log, ComMessage_Type_Ack, 1000), 0);
  ASSERT_TRUE(Finished(log, 10000));
  ASSERT_EQ(log.Times(ComMessage_Event_SEGMENTED).size(), 1u);
  ASSERT_EQ(log.Times(ComMessage_Event_TIMEOUT).size(), 1u) << log.Names();
  EXPECT_EQ(log.Times(ComMessage_Event_TIMEOUT)[0] - log.Times(ComMessage_Event_SEGMENTED)[0], 4000u);
  EXPECT_EQ(log.Count(ComMessage_Event_CONFIRMED), 0);
  // The request is repeated about every two seconds (its time-out, then a second), and tells
  // the receiver a time-out of 4000 ms after the byte 1, the type and the id UI16.
  EXPECT_GE(requests.size(), 2u);
  Decoded first = Decode(requests[0]);
  ASSERT_EQ(first.body.size(), 2u + 3 + 4);
  EXPECT_EQ(first.body[0], 1);
  EXPECT_EQ(first.body[1], ComMessage_Type_Ack);
  EXPECT_EQ(std::vector<uint8_t>(first.body.end() - 4, first.body.end()), (std::vector<uint8_t>{0, 0, 0x0F, 0xA0}));
  EXPECT_EQ(first.size, 2000u);
  // The failed transfer raised its outcome once and the message left the queue.
  net->Run(3000);
  EXPECT_EQ(log.Outcomes(), 1) << log.Names();
}

TEST_F(SegmentTest, ABroadcastOrADeviceWithoutIdIsRefused) {
  std::vector<uint8_t> body(2000, 1);
  EventLog log;
  ComValue none;
  ComValue_Clear(&none);
  EXPECT_EQ(Send(body, log, ComMessage_Type_Ack, 1000, 0, &none), wComDevice_SEND_SEGMENT_BROADCAST);
  ComValue_Clear(&a->id);
  EXPECT_EQ(Send(body, log), wComDevice_SEND_SEGMENT_NO_ID);
  a->id = idA;
}

// Each kind of step and answer lost once or repeated once: the body still arrives exactly once
// and the sender sees no failure.
TEST_F(SegmentTest, EachStepOrAnswerLostOrRepeatedOnceStillDeliversExactlyOnce) {
  const char* names[] = {"request", "chunk", "confirmation", "request answer", "chunk answer", "confirmation answer"};
  std::mt19937 rng(3);
  for (int kind = kRequestStep; kind <= kConfirmAnswer; kind++) {
    for (int copies : {0, 2}) {
      SCOPED_TRACE(std::string(names[kind]) + (copies ? " repeated" : " lost"));
      bool done = false;
      net->link.SetTap([&](MemoryLink::Side, const MemoryLink::Frame& f) {
        if (done || KindOf(Decode(f)) != kind) return 1;
        done = true;
        return copies;
      });
      inbox = {};
      std::vector<uint8_t> body = RandomBody(rng, 2 * Limit() + 17);
      EventLog log;
      ASSERT_EQ(Send(body, log, ComMessage_Type_Ack, 1000, 0), 0);
      ASSERT_TRUE(Finished(log));
      net->Run(5000);  // repeats and expiries settle; the finished receiver is let go
      EXPECT_TRUE(done);
      ASSERT_EQ(inbox.bodies.size(), 1u);
      EXPECT_EQ(inbox.bodies[0], body);
      EXPECT_EQ(log.Count(ComMessage_Event_TIMEOUT) + log.Count(ComMessage_Event_ERROR), 0) << log.Names();
      EXPECT_GE(log.Count(ComMessage_Event_CONFIRMED), 1) << log.Names();
      EXPECT_EQ(b->receivingSegments.count, 0);
      EXPECT_EQ(a->sendingSegments.count, 0);
    }
  }
}

TEST_F(SegmentTest, DisposingTheDeviceHandsTheCarriedMessageBackAsError) {
  std::vector<uint8_t> body(5000, 3);
  EventLog log;
  ASSERT_EQ(Send(body, log), 0);
  net->Run(50);
  ASSERT_EQ(log.Count(ComMessage_Event_REQUESTING), 1);
  wComDevice* gone = a;
  wComTransport_RemoveDevice(&net->a.transport, &gone);
  ASSERT_TRUE(Finished(log, 1000));
  EXPECT_EQ(log.entries.back().event, ComMessage_Event_REMOVED);
  EXPECT_EQ(log.entries[log.entries.size() - 2].event, ComMessage_Event_ERROR) << log.Names();
  a = nullptr;
  net->Run(3000);
}

// ---- Requests and answers ----------------------------------------------------------------------------

// Answers {"n": length of "pad"} and, when asked, a reply padded to "reply" bytes.
int Answer(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  size_t n = strlen(json_string_value(json_object_get(request, "pad")));
  size_t big = (size_t)json_integer_value(json_object_get(request, "reply"));
  *reply = json_pack("{s:i,s:s}", "n", (int)n, "pad", std::string(big, 'r').c_str());
  return 0;
}

struct SessionCase {
  const char* name;
  size_t requestPad;
  size_t replyPad;
  uint64_t delayMs;  // each frame's delay on the link
};

TEST_F(SegmentTest, ASegmentedRequestOrAnswerEndsWithItsResponseAndNoLateTimeout) {
  const ComValue function = Str("Core");
  wComSession* asker = net->a.AddSession(a, nullptr, &function, nullptr, &idB);
  wComSession* answerer = net->b.AddSession(b, nullptr, &function, nullptr, &idA);
  ComMessage_FuncOut_Set(&answerer->funcOut, nullptr, nullptr, nullptr, (void*)Answer);
  const SessionCase cases[] = {
      {"a segmented request answered in one frame", 3000, 0, 0},
      {"a request answered in segments", 10, 20000, 0},
      {"both segmented, the answer streaming longer than the request's time-out", 3000, 20000, 20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLink::Faults slow;
    slow.delayMs = c.delayMs;
    net->link.SetFaults(MemoryLink::A, slow);
    net->link.SetFaults(MemoryLink::B, slow);
    ComMessage* m = nullptr;
    json_t* request = json_pack("{s:s,s:i}", "pad", std::string(c.requestPad, 'q').c_str(), "reply", (int)c.replyPad);
    ASSERT_EQ(wComSession_CreateJSONMessage(asker, nullptr, ComMessage_Type_Request, "echo", request, &m), 0);
    EventLog log;
    ASSERT_EQ(wComSession_SendMessage(asker, m, 1000, 4, EventLog::Callback, &log), 0);
    ASSERT_TRUE(Finished(log));
    net->Run(6000);
    EXPECT_EQ(log.Count(ComMessage_Event_RESPONSE), 1) << log.Names();
    EXPECT_EQ(log.Count(ComMessage_Event_TIMEOUT) + log.Count(ComMessage_Event_ERROR), 0) << log.Names();
    for (const auto& e : log.entries) {
      if (e.event != ComMessage_Event_RESPONSE) continue;
      json_t* answer = json_loadb((const char*)e.other.data(), e.other.size() - 1, 0, nullptr);
      ASSERT_NE(answer, nullptr);
      json_t* data = json_object_get(answer, "data");
      EXPECT_EQ(json_integer_value(json_object_get(data, "n")), (json_int_t)c.requestPad);
      EXPECT_EQ(strlen(json_string_value(json_object_get(data, "pad"))), c.replyPad);
      json_decref(answer);
    }
    if (c.replyPad > 0) {
      // The answer kept the request alive while it streamed in, and stopped its retransmissions.
      std::vector<uint64_t> streaming = log.Times(ComMessage_Event_SEGMENTEDRESPONSE);
      ASSERT_FALSE(streaming.empty());
      for (uint64_t t : log.Times(ComMessage_Event_RESENT)) EXPECT_LT(t, streaming.front());
    }
  }
}

// ---- The receiver, step by step ----------------------------------------------------------------------

// One segment step as the peer sends it, and the answer it must get ("none": no answer).
struct Step {
  const char* name;
  uint16_t segmentId;
  uint32_t address, size;
  std::vector<uint8_t> body;
  std::vector<uint8_t> answer;
  bool none = false;
  const ComValue* src = nullptr;  // the sending peer, idA when none
};

// A request step's body: the byte 1, the type, the id UI16 and the time-out.
std::vector<uint8_t> Announce(uint8_t type, uint16_t id = 7, uint32_t timeout = 4000) {
  return {1, type, ComValue_Type_UI16, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(timeout >> 24),
          (uint8_t)(timeout >> 16), (uint8_t)(timeout >> 8), (uint8_t)timeout};
}

class ReceiverTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    peer = std::make_unique<PeerStack>();
    device = peer->AddDevice(&idB);
    ComMessage_FuncOut_Set(&device->funcOut, &inbox, nullptr, Inbox::Take, nullptr);
  }
  void TearDown() override { peer.reset(); }

  // Injects a step from idA; the answer that the receiver queued, if any.
  std::vector<uint8_t> Inject(const Step& s, bool* answered) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
    m.proto = ComMessage_ProtoType_WCOM;
    m.src = s.src ? *s.src : idA;
    m.dst = idB;
    m.id = U8(s.segmentId);
    ComValue_Clear(&m.segment.id);
    m.segment.id.type = ComValue_Type_UI16;
    m.segment.id.payload.UI16 = s.segmentId;
    ComValue_GetSize(&m.segment.id);
    m.segment.address = s.address;
    m.segment.size = s.size;
    Buffer_AddBuffer(&m.body, s.body.data(), (uint32_t)s.body.size());
    int before = peer->Queued();
    wComTransport_MessageReceived(&peer->transport, &m, Now());
    ComMessage_Dispose(&m);
    *answered = peer->Queued() > before;
    if (!*answered) return {};
    LinkedListNode* node = peer->transport.queue.first;
    while (node->next) node = node->next;
    auto* answer = (ComMessage*)node->item;
    EXPECT_EQ(answer->type, ComMessage_Type_SegmentResponse);
    return std::vector<uint8_t>(answer->body.data, answer->body.data + answer->body.length);
  }
  // Moves the clock to t0 + ms and works the peer's transport there.
  void Work(uint64_t ms) {
    At(ms);
    peer->Work(Now());
  }
  void Play(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      bool answered = false;
      std::vector<uint8_t> answer = Inject(s, &answered);
      EXPECT_EQ(answered, !s.none);
      if (!s.none) {
        EXPECT_EQ(answer, s.answer);
      }
    }
  }

  const ComValue idA = Uuid("aaaaaaaa-0000-4000-8000-00000000000a");
  const ComValue idB = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
  const ComValue idC = Uuid("cccccccc-0000-4000-8000-00000000000c");
  std::unique_ptr<PeerStack> peer;
  wComDevice* device = nullptr;
  Inbox inbox;
};

const uint8_t kAck = ComMessage_Type_Ack;

TEST_F(ReceiverTest, RequestStepResults) {
  Play({
      {"accepted", 1, 0, 10, Announce(kAck), {0, 0}},
      {"the same request again (its answer was lost) is accepted again", 1, 0, 10, Announce(kAck), {0, 0}},
      {"another request under a running segment id and source is refused", 1, 0, 11, Announce(kAck), {1}},
      {"an empty body", 2, 0, 10, {}, {2}},
      {"a first byte that is not 1", 3, 0, 10, {2, kAck, ComValue_Type_UI16, 0, 7, 0, 0, 15, 160}, {3}},
      {"type 14", 4, 0, 10, Announce(14), {4}},
      {"a segment step as the carried type", 5, 0, 10, Announce(ComMessage_Type_SegmentRequest), {4}},
      {"a Response that no request waits for", 6, 0, 10, Announce(ComMessage_Type_Response), {6}},
      {"T = 0xFFFFFFFF is too large", 7, 0, 0xFFFFFFFFu, Announce(kAck), {0, 1, wComSegmentSender_DeniedReason_TooLarge}},
      {"T one above the cap is too large", 8, 0, wComSegment_MAX_SIZE + 1, Announce(kAck), {0, 1, 2}},
      {"T at the cap is accepted (from a source that holds nothing yet)", 9, 0, wComSegment_MAX_SIZE, Announce(kAck),
       {0, 0}, false, &idC},
      {"address 0 and size 0 mean nothing", 10, 0, 0, Announce(kAck), {}, true},
  });
  // Refused requests leave no receiver behind.
  for (uint64_t ms = 10; ms <= 200; ms += 10) Work(ms);
  EXPECT_EQ(device->receivingSegments.count, 2);
}

TEST_F(ReceiverTest, ChunkAndConfirmationResultsAndASingleDelivery) {
  std::vector<uint8_t> hello = {1, 'h', 'e', 'l', 'l', 'o'}, world = {1, 'w', 'o', 'r', 'l', 'd'};
  Play({
      {"request", 1, 0, 10, Announce(kAck), {0, 0}},
      {"a confirmation before every byte was written", 1, 1, 10, {1}, {3}},
      {"the first five bytes", 1, 1, 0, hello, {0, 0, 0, 0, 5}},
      {"an empty chunk", 1, 1, 0, {}, {1}},
      {"a chunk whose first byte is not 1", 1, 6, 0, {2, 'w'}, {2}},
      {"A = 0xFFFFFFFF", 1, 0xFFFFFFFFu, 0, {1, 'x'}, {3}},
      {"a chunk past T", 1, 6, 0, {1, 'w', 'o', 'r', 'l', 'd', '!'}, {3}},
      {"a chunk after a gap", 1, 8, 0, {1, 'r', 'l'}, {3}},
      {"the same first chunk again", 1, 1, 0, hello, {0, 0, 0, 0, 5}},
      {"the last five bytes", 1, 6, 0, world, {0, 0, 0, 0, 5}},
      {"a confirmation with an empty body", 1, 1, 10, {}, {1}},
      {"a confirmation whose first byte is not 1", 1, 1, 10, {2}, {2}},
      {"the confirmation delivers", 1, 1, 10, {1}, {0}},
      {"a repeated confirmation is answered and not delivered again", 1, 1, 10, {1}, {0}},
      {"a chunk after delivery gets no answer", 1, 6, 0, world, {}, true},
      {"a repeated request after delivery is answered as the first", 1, 0, 10, Announce(kAck), {0, 0}},
  });
  ASSERT_EQ(inbox.bodies.size(), 1u);
  EXPECT_EQ(std::string(inbox.bodies[0].begin(), inbox.bodies[0].end()), "helloworld");
  EXPECT_EQ(inbox.types[0], ComMessage_Type_Ack);
}

TEST_F(ReceiverTest, AFinishedTransferIsKeptForItsTimeoutAnUnfinishedOneTimesOut) {
  Play({{"request", 1, 0, 2, Announce(kAck, 7, 4000), {0, 0}},
        {"chunk", 1, 1, 0, {1, 'o', 'k'}, {0, 0, 0, 0, 2}},
        {"confirmation", 1, 1, 2, {1}, {0}},
        {"an unfinished one", 2, 0, 2, Announce(kAck, 8, 4000), {0, 0}}});
  uint64_t start = Now() - t0;
  Work(start + 3990);
  EXPECT_EQ(device->receivingSegments.count, 2);
  Work(start + 4000);
  Work(start + 4010);
  Work(start + 4020);
  Work(start + 4030);
  EXPECT_EQ(device->receivingSegments.count, 0);
  // A peer that restarts its segment ids starts a new transfer under an id it used before.
  Play({{"request", 1, 0, 3, Announce(kAck, 9), {0, 0}},
        {"chunk", 1, 1, 0, {1, 'a', 'b', 'c'}, {0, 0, 0, 0, 3}},
        {"confirmation", 1, 1, 3, {1}, {0}},
        {"a new transfer under the finished one's segment id", 1, 0, 2, Announce(kAck, 10), {0, 0}},
        {"chunk", 1, 1, 0, {1, 'd', 'e'}, {0, 0, 0, 0, 2}},
        {"confirmation", 1, 1, 2, {1}, {0}}});
  EXPECT_EQ(inbox.bodies.size(), 3u);
}

TEST_F(ReceiverTest, ConcurrentTransfersPerDeviceAreCapped) {
  for (uint16_t i = 1; i <= wComSegment_MAX_RECEIVERS; i++) Play({{"open", i, 0, 100, Announce(kAck, i), {0, 0}}});
  Play({{"one more is refused for want of memory", 999, 0, 100, Announce(kAck, 999),
         {0, 1, wComSegmentSender_DeniedReason_OutOfMemory}}});
  EXPECT_EQ(device->receivingSegments.count, (int)wComSegment_MAX_RECEIVERS);
  // Once they lag behind the minimum rate, a newcomer takes the place of one of them.
  Work(wComSegment_EVICT_AFTER_MS + 200);
  Play({{"a newcomer after the stalled ones fell behind", 998, 0, 100, Announce(kAck, 998), {0, 0}}});
}

// Two transfers at the size cap, from two sources, hold the whole budget of open bodies; a third,
// even a small one, is refused as too large until one of them is delivered or given up. One
// source never holds more than one transfer at the cap.
TEST_F(ReceiverTest, OpenTransfersTogetherAreBoundedAndTheBudgetReturnsWhenOneEnds) {
  ASSERT_EQ(wComSegmentReceiver_OpenBytes(), 0u);
  Play({{"the first at the cap", 1, 0, wComSegment_MAX_SIZE, Announce(kAck, 1), {0, 0}},
        {"a small second from the same source is more than it may hold", 5, 0, 10, Announce(kAck, 5),
         {0, 1, wComSegmentSender_DeniedReason_TooLarge}},
        {"the second at the cap from another source", 2, 0, wComSegment_MAX_SIZE, Announce(kAck, 2), {0, 0}, false,
         &idC},
        {"a small third is too large for what is left", 3, 0, 10, Announce(kAck, 3),
         {0, 1, wComSegmentSender_DeniedReason_TooLarge}}});
  EXPECT_EQ(wComSegmentReceiver_OpenBytes(), 2u * wComSegment_MAX_SIZE);
  // The first times out (4 s after its request) and is freed: its bytes are free again.
  for (uint64_t ms = 100; ms <= 4500; ms += 100) Work(ms);
  Play({{"now a small one fits", 4, 0, 5, Announce(kAck, 4, 60000), {0, 0}},
        {"its bytes", 4, 1, 0, {1, 'a', 'b', 'c', 'd', 'e'}, {0, 0, 0, 0, 5}},
        {"its confirmation delivers", 4, 1, 5, {1}, {0}}});
  EXPECT_EQ(wComSegmentReceiver_OpenBytes(), 0u);
  EXPECT_EQ(inbox.bodies.size(), 1u);
}

// A time-out asked above the cap is cut to it: a written but unconfirmed transfer is freed then.
TEST_F(ReceiverTest, ATimeoutAskedAboveTheCapIsCutToIt) {
  Play({{"request asking ten minutes", 1, 0, 2, Announce(kAck, 1, 600000), {0, 0}},
        {"every byte, never confirmed", 1, 1, 0, {1, 'o', 'k'}, {0, 0, 0, 0, 2}}});
  for (uint64_t ms = 1000; ms < wComSegment_MAX_TIMEOUT_MS; ms += 1000) Work(ms);
  EXPECT_EQ(device->receivingSegments.count, 1);
  for (uint64_t ms = wComSegment_MAX_TIMEOUT_MS; ms <= wComSegment_MAX_TIMEOUT_MS + 30; ms += 10) Work(ms);
  EXPECT_EQ(device->receivingSegments.count, 0);
}

// Two forgers ask for the whole budget with a ten-minute time-out and trickle two bytes every
// 20 s, asking again at once whenever a transfer of theirs ends. A sender that moves its data and,
// as ours does, repeats a refused request every second gets each of its twelve transfers through
// in those 70 s, and the forgers' transfers end.
TEST_F(ReceiverTest, TricklingForgersCannotHoldTheBudgetAgainstASenderThatMovesItsData) {
  const ComValue forger[2] = {Uuid("f0f0f0f0-0000-4000-8000-000000000001"),
                              Uuid("f0f0f0f0-0000-4000-8000-000000000002")};
  struct Forged {
    uint16_t id;
    uint32_t written = 0;
    bool open = false;
  } forged[2] = {{100}, {200}};
  int forgedEnded = 0;
  auto holds = [&](const ComValue& src) {
    for (LinkedListNode* n = device->receivingSegments.first; n; n = n->next) {
      auto* r = (wComSegmentReceiver*)n->item;
      if (r->reserved && ComValue_Compare(&r->message->src, &src) == 0) return true;
    }
    return false;
  };
  auto forge = [&](int f, bool trickle) {
    Forged& g = forged[f];
    bool answered = false;
    if (g.open && trickle) {
      std::vector<uint8_t> a =
          Inject({"trickle", g.id, g.written + 1, 0, {1, 'x', 'y'}, {}, false, &forger[f]}, &answered);
      if (a == std::vector<uint8_t>{0, 0, 0, 0, 2}) {
        g.written += 2;
        return;
      }
      g.open = false;
    }
    if (g.open) return;
    g.id++;
    g.written = 0;
    std::vector<uint8_t> a = Inject(
        {"forged request", g.id, 0, wComSegment_MAX_SIZE, Announce(kAck, g.id, 600000), {}, false, &forger[f]},
        &answered);
    g.open = a == std::vector<uint8_t>{0, 0};
  };
  std::vector<uint8_t> chunk(1001, 'd');
  chunk[0] = 1;
  int asked = 0, due = 0;
  for (uint64_t ms = 0; ms <= 70000; ms += 100) {
    Work(ms);
    // The worst forger: it learns at once that a transfer of its own was ended.
    for (int f = 0; f < 2; f++) {
      if (forged[f].open && !holds(forger[f])) {
        forged[f].open = false;
        forgedEnded++;
      }
      forge(f, ms % 20000 == 0);
    }
    if (ms >= 5000 && ms % 5000 == 0 && ms <= 60000) due++;
    if (asked < due && ms % 1000 == 0) {
      auto id = (uint16_t)(1000 + asked);
      bool answered = false;
      std::vector<uint8_t> go = Inject({"request", id, 0, 3000, Announce(kAck, id), {}, false, &idC}, &answered);
      if (go != std::vector<uint8_t>{0, 0}) continue;
      asked++;
      SCOPED_TRACE(ms);
      Play({{"first part", id, 1, 0, chunk, {0, 0, 0, 0x03, 0xE8}, false, &idC},
            {"second part", id, 1001, 0, chunk, {0, 0, 0, 0x03, 0xE8}, false, &idC},
            {"third part", id, 2001, 0, chunk, {0, 0, 0, 0x03, 0xE8}, false, &idC},
            {"confirmation", id, 1, 3000, {1}, {0}, false, &idC}});
    }
  }
  EXPECT_EQ(asked, 12);
  EXPECT_EQ(inbox.bodies.size(), 12u);
  EXPECT_GT(forgedEnded, 0);
}

// ---- Soak ---------------------------------------------------------------------------------------------

TEST_F(SegmentTest, TwoHundredRandomBodiesOverALossyLinkArriveWholeOnceOrTimeOut) {
  constexpr int kBodies = 200, kBatch = 20;
  MemoryLink::Faults faults;
  faults.drop = 0.10;
  faults.duplicate = 0.05;
  net->link.SetFaults(MemoryLink::A, faults);
  net->link.SetFaults(MemoryLink::B, faults);
  std::mt19937 rng(20261227);
  std::vector<std::vector<uint8_t>> bodies(kBodies);
  std::vector<EventLog> logs(kBodies);
  for (int first = 0; first < kBodies; first += kBatch) {
    for (int i = first; i < first + kBatch; i++) {
      bodies[i] = RandomBody(rng, std::uniform_int_distribution<size_t>(1, 60000)(rng));
      // The first four bytes name the body, so that its arrival can be told apart.
      for (int k = 0; k < 4 && k < (int)bodies[i].size(); k++) bodies[i][k] = (uint8_t)(i >> (8 * k));
      ASSERT_EQ(Send(bodies[i], logs[i], ComMessage_Type_Ack, 2000, 4), 0);
    }
    bool done = net->RunUntil(
        [&] {
          for (int i = first; i < first + kBatch; i++)
            if (logs[i].Count(ComMessage_Event_REMOVED) == 0) return false;
          return true;
        },
        600000);
    ASSERT_TRUE(done) << "batch starting at " << first;
  }
  net->Run(15000);

  std::vector<int> arrived(kBodies, 0);
  for (const auto& got : inbox.bodies) {
    for (int i = 0; i < kBodies; i++) {
      if (got == bodies[i]) {
        arrived[i]++;
        break;
      }
      ASSERT_FALSE(i == kBodies - 1) << "a body arrived that was never sent (" << got.size() << " bytes)";
    }
  }
  int delivered = 0;
  for (int i = 0; i < kBodies; i++) {
    SCOPED_TRACE(i);
    EXPECT_LE(arrived[i], 1);
    if (arrived[i] == 0) {
      EXPECT_GE(logs[i].Count(ComMessage_Event_TIMEOUT), 1) << logs[i].Names();
    }
    delivered += arrived[i];
  }
  EXPECT_GT(delivered, kBodies * 9 / 10);
  EXPECT_GT(net->link.Stats(MemoryLink::A).dropped, 0u);
  EXPECT_GT(net->link.Stats(MemoryLink::B).duplicated, 0u);
  EXPECT_EQ(a->sendingSegments.count, 0);
  EXPECT_EQ(b->receivingSegments.count, 0);
}

}  // namespace
