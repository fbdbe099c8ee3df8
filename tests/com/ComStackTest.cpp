// Two stacks of byte-stream link and network layer joined by fake carriers: a message crosses in
// link frames with its network header and comes back, byte-exact. Also the chaining helpers.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "tests/support/FakeClock.h"
#include "tests/support/GoldenFrames.h"
#include "tests/support/LinkStack.h"
#include "tests/support/MessageText.h"

namespace {

using Bytes = Golden::Bytes;

// The layer on top of a stack: queues messages to send and records what arrives.
struct Upper {
  // Header and body are kept apart because ComMessage_Set does not carry the body over.
  struct Outgoing {
    ComMessage header;
    Bytes body;
  };
  // Fills the message it is offered instead of handing over one of its own. It answers 1 when the
  // message is ready to send and 0 when there is nothing to send.
  static int Next(void* context, ComMessage* offered, uint64_t) {
    auto* self = static_cast<Upper*>(context);
    if (self->outgoing.empty()) return 0;
    // Copied out first, because pop_front destroys the queued element.
    Outgoing out = self->outgoing.front();
    self->outgoing.pop_front();
    ComMessage_Set(offered, &out.header);
    // The entry has already left the queue, so a body that does not fit is dropped and not offered
    // again.
    if (Buffer_AddBuffer(&offered->body, out.body.data(), (uint32_t)out.body.size()) != 0) return 0;
    return 1;
  }
  static int Received(void* context, ComMessage* m, uint64_t) {
    auto* self = static_cast<Upper*>(context);
    // This copies the struct with its body pointer, not the bytes behind it. Tests therefore
    // compare payloads through bodies, which holds its own copy of the unread bytes.
    self->received.push_back(*m);
    self->bodies.push_back(TestUnread(*m));
    return 1;
  }
  std::deque<Outgoing> outgoing;
  std::vector<ComMessage> received;
  std::vector<Bytes> bodies;
};

struct Stack : LinkStack {
  // The layers below call back with the address of top, so a Stack has to stay where it was
  // constructed.
  Stack() { LinkStack::Top(&top, Upper::Next, Upper::Received); }
  Upper top;
};

class ComStackTest : public testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  // Works both links and moves what each wrote to the other's carrier.
  void Pump(int rounds) {
    // Both links work at the same time value before their bytes are exchanged, so what one writes
    // is read by the other in the next round at the earliest. A round lasts 10 ms: Pump(6) covers
    // 60 ms and Pump(200) two seconds.
    for (int i = 0; i < rounds; i++) {
      uint64_t now = SystemMonotonicMS(nullptr);
      DataLink_Work(&a.link, now);
      DataLink_Work(&b.link, now);
      b.carrier.Feed(a.carrier.TakeWritten());
      a.carrier.Feed(b.carrier.TakeWritten());
      FakeClock::Advance(10);
    }
  }
  Stack a, b;
};

TEST_F(ComStackTest, MessageCrossesAndComesBackByteExact) {
  Upper::Outgoing request{};
  ComMessage& h = request.header;
  h.type = ComMessage_Type_Request;
  h.proto = ComMessage_ProtoType_WCOM;
  h.content = ComMessage_Content_JSON;
  h.id = TestValue("UI16(41)");
  h.sequence = TestValue("UI64(77)");
  h.network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  h.src = TestValue("E48ID(0242ac110002)");
  h.dst = TestValue("UUID(53455256-0000-0000-0000-345a606ee010)");
  h.function = TestValue("STRING(Core)");
  h.channel = TestValue("UI8(3)");
  h.method = TestValue("STRING(Read)");
  h.segment.id = TestValue("UI32(5)");
  h.segment.address = 12;
  h.segment.size = 3000;
  h.highSpeed = 1;
  h.hops = 2;
  h.cryptography.AES_Encrypted = 1;
  std::string json = R"({"path":"config/name"})";
  request.body.assign(json.begin(), json.end());
  // The terminating zero is part of the body and is expected at the other end like any other byte.
  request.body.push_back(0);
  a.top.outgoing.push_back(request);
  Pump(6);

  ASSERT_EQ(b.top.received.size(), 1u);
  const ComMessage& got = b.top.received[0];
  EXPECT_EQ(got.type, h.type);
  EXPECT_EQ(got.proto, h.proto);
  EXPECT_EQ(got.content, h.content);
  // Pointers to members let one loop compare the eight value fields by their text, which covers
  // both type and content.
  for (auto field : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src,
                     &ComMessage::dst, &ComMessage::function, &ComMessage::channel, &ComMessage::method}) {
    EXPECT_EQ(TestText(got.*field), TestText(h.*field));
  }
  EXPECT_EQ(TestText(got.segment.id), "UI32(5)");
  EXPECT_EQ(got.segment.address, 12u);
  EXPECT_EQ(got.segment.size, 3000u);
  EXPECT_EQ(got.highSpeed, 1);
  EXPECT_EQ(got.hops, 3);  // one more hop
  EXPECT_EQ(got.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(got.state, ComMessage_State_RECEIVED);
  EXPECT_EQ(b.top.bodies[0], request.body);

  // The answer goes the other way, with the hop count it arrived with.
  Upper::Outgoing answer{};
  ComMessage_Set(&answer.header, &got);
  answer.header.type = ComMessage_Type_Response;
  // Zeros at both ends and 0xFF, the byte that opens a data frame, show that the body is carried
  // by length and not searched for markers.
  answer.body = {0x00, 0xFF, 0x00};
  b.top.outgoing.push_back(answer);
  Pump(6);
  ASSERT_EQ(a.top.received.size(), 1u);
  EXPECT_EQ(a.top.received[0].type, ComMessage_Type_Response);
  // The request reached b with 3 hops, Set copied that into the answer, and the way back adds one.
  EXPECT_EQ(a.top.received[0].hops, 4);
  EXPECT_EQ(TestText(a.top.received[0].method), "STRING(Read)");
  EXPECT_EQ(a.top.bodies[0], answer.body);
}

TEST_F(ComStackTest, ManyMessagesInBothDirectionsKeepTheirOrder) {
  for (int i = 0; i < 20; i++) {
    Upper::Outgoing m{};
    m.header.type = ComMessage_Type_UnAck;
    m.header.proto = ComMessage_ProtoType_WCOM;
    // Sizes run from 1 to 381 bytes and each body is filled with its own index, so a lost, swapped
    // or merged message shows in the comparison.
    m.body = Bytes((size_t)(i * 20 + 1), (uint8_t)i);
    a.top.outgoing.push_back(m);
    b.top.outgoing.push_back(m);
  }
  Pump(200);
  ASSERT_EQ(a.top.bodies.size(), 20u);
  ASSERT_EQ(b.top.bodies.size(), 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(a.top.bodies[i], Bytes((size_t)(i * 20 + 1), (uint8_t)i));
    EXPECT_EQ(b.top.bodies[i], a.top.bodies[i]);
  }
}

TEST_F(ComStackTest, SizeQuestionGoesDownAndEachLayerSubtractsItsHeader) {
  ComMessage m{};
  // Only the function is set on this message, yet the nine bytes of a sequence are counted as
  // well.
  m.function = TestValue("STRING(Core)");
  // 7 fixed + sequence UI64 (9) + function (1 + 5) = 22 header bytes below a 500-byte frame.
  EXPECT_EQ(wComNetwork_GetMaxSize(&a.net, &m), 500u - 22u);
  ComMessage_FuncIn_Clear(&a.net.funcIn);
  EXPECT_EQ(wComNetwork_GetMaxSize(&a.net, &m), 500u - 22u);  // empty funcIn answers 500
}

// ---- Chaining helpers ------------------------------------------------------------------------

int NextFive(void*, ComMessage*, uint64_t) { return 5; }
int TakeOne(void*, ComMessage*, uint64_t) { return 1; }
uint32_t Answer42(void*, ComMessage*) { return 42; }

TEST(ComMessageFuncTest, SetKeepsTheReservedWordAndClearZeroesAll) {
  ComMessage_FuncOut out{};
  out.reserved = 99;
  int ctx = 0, extra = 0;
  ComMessage_FuncOut_Set(&out, &ctx, NextFive, TakeOne, &extra);
  EXPECT_EQ(out.reserved, 99u);
  EXPECT_EQ(out.context, &ctx);
  EXPECT_EQ(out.extra, &extra);
  // Only 1 counts as filled or taken.
  EXPECT_EQ(ComMessage_FuncOut_Next(&out, nullptr, 0), 0);
  EXPECT_EQ(ComMessage_FuncOut_Received(&out, nullptr, 0), 1);
  ComMessage_FuncOut_Clear(&out);
  EXPECT_EQ(out.reserved, 0u);
  EXPECT_EQ(out.next, nullptr);
  // With both function pointers cleared the calls answer 0, the same as nothing to send and
  // nothing taken.
  EXPECT_EQ(ComMessage_FuncOut_Next(&out, nullptr, 0), 0);
  EXPECT_EQ(ComMessage_FuncOut_Received(&out, nullptr, 0), 0);

  ComMessage_FuncIn in{};
  in.reserved = 7;
  // Without a function the answer is the default of 500, as it is again after Clear. The 42 in
  // between shows that a function, once set, is really asked.
  EXPECT_EQ(ComMessage_FuncIn_GetMaxSize(&in, nullptr), 500u);
  ComMessage_FuncIn_Set(&in, &ctx, Answer42);
  EXPECT_EQ(in.reserved, 7u);
  EXPECT_EQ(ComMessage_FuncIn_GetMaxSize(&in, nullptr), 42u);
  ComMessage_FuncIn_Clear(&in);
  EXPECT_EQ(in.reserved, 0u);
  EXPECT_EQ(ComMessage_FuncIn_GetMaxSize(&in, nullptr), 500u);
}

}  // namespace
