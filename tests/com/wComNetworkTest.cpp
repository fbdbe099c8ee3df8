// The network layer: header bytes against golden vectors, decoding and its error codes, the
// size question, and the "UTC" time message under the driven clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "com/wComNetwork.h"
#include "core/NTPClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeSntpServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/GoldenFrames.h"
#include "tests/support/MessageText.h"

namespace {

using Bytes = Golden::Bytes;

// A message whose body wraps caller storage, as the link offers it.
struct Wrapped {
  // The default of 505 bytes is a 5-byte link header plus 500 bytes for the network layer.
  // Capacity 0 leaves the body without storage, and the vector then still gets one byte so that it
  // is not empty.
  explicit Wrapped(uint32_t capacity = 505) : area(capacity ? capacity : 1) {
    ComMessage_Clear(&m);
    if (capacity) Buffer_Set(&m.body, area.data(), capacity);
  }
  // m.body points into this object's own area; a copied Wrapped would go on writing into the
  // original's storage.
  Wrapped(const Wrapped&) = delete;
  // Replaces the body alone. The header fields of m keep their values from an earlier receive,
  // which the tests on stale values depend on.
  void Load(const Bytes& bytes) {
    Buffer_Reset(&m.body);
    // A failing ASSERT in a helper returns from Load and not from the calling test, which then
    // goes on with an incomplete body.
    ASSERT_EQ(Buffer_AddBuffer(&m.body, bytes.data(), (uint32_t)bytes.size()), 0);
  }
  std::vector<uint8_t> area;
  ComMessage m;
};

// The upper message of the golden vector with every flag.
void FillEveryFlag(ComMessage* m) {
  // With these values the encoded header is 95 bytes long, a number that the size and overflow
  // tests below rely on. Changing a string or a value type here means adjusting those tests and
  // the golden bytes.
  m->type = ComMessage_Type_Request;
  m->proto = ComMessage_ProtoType_WCOM;
  m->content = ComMessage_Content_JSON;
  // Building writes hops + 1, so the golden bytes carry 5.
  m->hops = 4;
  m->highSpeed = 1;
  m->id = TestValue("UI16(7)");
  m->sequence = TestValue("UI64(1)");
  m->network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  m->src = TestValue("E48ID(0242ac110002)");
  m->dst = TestValue("UUID(53455256-0000-0000-0000-345a606ee010)");
  m->function = TestValue("STRING(Central)");
  m->channel = TestValue("UI8(0)");
  m->method = TestValue("STRING(Heartbeat)");
  m->segment.id = TestValue("UI16(4660)");
  m->segment.address = 0x100;
  m->segment.size = 0x400;
  m->cryptography.RSA_Signed = 1;
  m->cryptography.RSA_Encrypted = 1;
  m->cryptography.AES_Encrypted = 1;
  // Local to each side: never on the wire.
  m->cryptography.RSA_Validated = 1;
  m->cryptography.RSA_Decrypted = 1;
  m->cryptography.AES_Decrypted = 1;
  // The key id, retry and state are local too. They get values other than zero so that a leak into
  // the encoded bytes or the lower message would be visible.
  memset(m->signerKeyId, 0xAB, sizeof(m->signerKeyId));
  m->retry = 3;
  m->state = ComMessage_State_WAITING;
}

// Records what the network layer hands up.
struct Upper {
  // Stands in for the layer above. The unread bytes are copied into body at once, because the
  // message's buffer refers to storage that the next Load overwrites.
  static int Received(void* context, ComMessage* m, uint64_t now) {
    auto* self = static_cast<Upper*>(context);
    self->count++;
    self->lastTime = now;
    self->last = *m;
    self->body = TestUnread(*m);
    return self->result;
  }
  // What the layer above answers: 1 for taken, 0 for not taken. The network layer passes this
  // answer on to its own caller.
  int result = 1;
  int count = 0;
  uint64_t lastTime = 0;
  ComMessage last{};
  Bytes body;
};

class wComNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    // Without a second argument the layer may not set the clock; the UTC fixture initializes it
    // again with that permission.
    wComNetwork_Initialize(&net);
    ComMessage_FuncOut_Set(&net.funcOut, &upper, nullptr, Upper::Received, nullptr);
  }
  // Loads the bytes into the shared message and hands it to the layer as the link would. The time
  // given here ends up in m.time and in the call to the upper hook, independent of the fake clock.
  int Receive(const Bytes& bytes, uint64_t now = 5000) {
    rx.Load(bytes);
    return wComNetwork_MessageReceived(&net, &rx.m, now);
  }
  wComNetwork net;
  Upper upper;
  Wrapped rx;
};

// ---- Building --------------------------------------------------------------------------------

TEST_F(wComNetworkTest, HeaderWithOnlyAnEmptySequence) {
  ComMessage up{};
  up.type = ComMessage_Type_UnAck;
  up.proto = ComMessage_ProtoType_WCOM;
  Wrapped lower;
  // The eight bytes are version 1, two flag bytes (02 00), hops 0 + 1, type 5, proto 1, content 0
  // and a single 0 for the empty sequence. An empty sequence is thus still written, unlike the
  // other empty values, whose flags stay clear.
  ASSERT_EQ(wComNetwork_BuildMessage(&net, &lower.m, &up), 0);
  EXPECT_EQ(TestStored(lower.m), Golden::kHeaderMinimal);
}

TEST_F(wComNetworkTest, HeaderWithEveryFlagSegmentAndCryptoBlocks) {
  ComMessage up{};
  FillEveryFlag(&up);
  Wrapped lower;
  ASSERT_EQ(wComNetwork_BuildMessage(&net, &lower.m, &up), 0);
  EXPECT_EQ(TestStored(lower.m), Golden::kHeaderEveryFlag);
  // The header was copied into the lower message, the local fields were not.
  EXPECT_EQ(lower.m.type, ComMessage_Type_Request);
  EXPECT_EQ(TestText(lower.m.method), "STRING(Heartbeat)");
  // The upper message was WAITING, so INIT shows that the state was not taken along.
  EXPECT_EQ(lower.m.state, ComMessage_State_INIT);
}

TEST_F(wComNetworkTest, HeaderWithSegmentOrCryptoBlockAlone) {
  ComMessage seg{};
  seg.type = ComMessage_Type_SegmentRequest;
  seg.proto = ComMessage_ProtoType_WCOM;
  // Setting the segment id is what brings the segment block into the header; the address and size
  // follow it as four bytes each.
  seg.segment.id = TestValue("UI16(9)");
  seg.segment.address = 0x40;
  seg.segment.size = 0x1000;
  Wrapped a;
  ASSERT_EQ(wComNetwork_BuildMessage(&net, &a.m, &seg), 0);
  EXPECT_EQ(TestStored(a.m), Golden::kHeaderSegment);

  ComMessage signedOnly{};
  signedOnly.type = ComMessage_Type_Request;
  signedOnly.proto = ComMessage_ProtoType_WCOM;
  signedOnly.content = ComMessage_Content_JSON;
  // One of the three cryptography flags is enough to add the block of marker and bits, and the
  // other two must read back as 0.
  signedOnly.cryptography.RSA_Signed = 1;
  Wrapped b;
  ASSERT_EQ(wComNetwork_BuildMessage(&net, &b.m, &signedOnly), 0);
  EXPECT_EQ(TestStored(b.m), Golden::kHeaderCrypto);
}

TEST_F(wComNetworkTest, HopsWrapFrom255To0AndBodyFollowsTheHeader) {
  ComMessage up{};
  up.type = ComMessage_Type_UnAck;
  up.proto = ComMessage_ProtoType_WCOM;
  up.hops = 255;
  uint8_t area[8];
  Buffer_Set(&up.body, area, sizeof(area));
  const uint8_t payload[] = {0xC1, 0xC2, 0xC3};
  Buffer_AddBuffer(&up.body, payload, 3);
  Buffer_ForwardRead(&up.body, 2);  // the whole stored body goes out, whatever was read
  Wrapped lower;
  ASSERT_EQ(wComNetwork_BuildMessage(&net, &lower.m, &up), 0);
  // Byte 3 holds the hops: 255 + 1 kept in one byte is 0. The three payload bytes follow directly
  // after the 8-byte header, including the two that were already read.
  EXPECT_EQ(TestStored(lower.m), (Bytes{0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0xC1, 0xC2, 0xC3}));
}

TEST_F(wComNetworkTest, BuildRejectsOutOfRangeTypeProtoAndContent) {
  // The first three rows each put one field a single step above its highest accepted value. The
  // last row uses those highest values together, type 13, proto 8 and content 2, and must build.
  struct Case {
    uint32_t type, proto, content;
    int code;
  } cases[] = {{14, 1, 0, wComNetwork_BUILD_TYPE},
               {5, 9, 0, wComNetwork_BUILD_PROTO},
               {5, 1, 3, wComNetwork_BUILD_CONTENT},
               {13, 8, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ComMessage up{};
    up.type = (ComMessage_Type)c.type;
    up.proto = (ComMessage_ProtoType)c.proto;
    up.content = (ComMessage_Content)c.content;
    Wrapped lower;
    EXPECT_EQ(wComNetwork_BuildMessage(&net, &lower.m, &up), c.code);
    if (c.code != 0) {
      // The ranges are checked before the first byte is written, so a refused message leaves the
      // lower body empty.
      EXPECT_EQ(lower.m.body.length, 0u);
    }
  }
}

// Every item that does not fit the lower body fails with its own code.
TEST_F(wComNetworkTest, BuildReportsTheItemThatDidNotFit) {
  // Each capacity ends where the item begins, so everything before it fits and the item does not.
  // For example, id needs 3 bytes (type and UI16), which moves sequence from 7 to 10, and its 9
  // bytes move network to 19. The fixed part is 7 bytes, tried with 6. The body of 2 bytes is
  // tried with 96, which leaves one byte after the 95 of the header.
  struct Case {
    const char* item;
    uint32_t capacity;  // the bytes before the item
    int code;
  } cases[] = {
      {"fixed bytes", 6, wComNetwork_BUILD_FIXED},   {"id", 7, wComNetwork_BUILD_ID},
      {"sequence", 10, wComNetwork_BUILD_SEQUENCE},  {"network", 19, wComNetwork_BUILD_NETWORK},
      {"src", 36, wComNetwork_BUILD_SRC},            {"dst", 43, wComNetwork_BUILD_DST},
      {"function", 60, wComNetwork_BUILD_FUNCTION},  {"channel", 69, wComNetwork_BUILD_CHANNEL},
      {"method", 71, wComNetwork_BUILD_METHOD},      {"segment.id", 82, wComNetwork_BUILD_SEGMENT_ID},
      {"segment.address", 85, wComNetwork_BUILD_SEGMENT_ADDRESS},
      {"segment.size", 89, wComNetwork_BUILD_SEGMENT_SIZE},
      {"cryptography marker", 93, wComNetwork_BUILD_CRYPTO_MARKER},
      {"cryptography bits", 94, wComNetwork_BUILD_CRYPTO_BITS},
      {"body", 96, wComNetwork_BUILD_BODY},
  };
  uint8_t bodyArea[2] = {'{', '}'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ComMessage up{};
    FillEveryFlag(&up);
    Buffer_Set(&up.body, bodyArea, sizeof(bodyArea));
    // The two bytes are already in bodyArea, so moving the write position is enough to make them
    // count as stored.
    Buffer_ForwardWrite(&up.body, 2);
    Wrapped lower(c.capacity);
    CaptureStdout();
    EXPECT_EQ(wComNetwork_BuildMessage(&net, &lower.m, &up), c.code);
    std::string log = CapturedStdout();
    // The body is the item whose failure is logged in detail: the 95 header bytes already stored,
    // and the -1 that Buffer_AddBuffer returned.
    if (c.code == wComNetwork_BUILD_BODY) {
      EXPECT_NE(log.find("_Dst->buffer.m_DataSize: 95"), std::string::npos) << log;
      EXPECT_NE(log.find("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -1"), std::string::npos);
    }
  }
}

// ---- Sizes -----------------------------------------------------------------------------------

uint32_t Answer500(void*, ComMessage*) { return 500; }
// Plays the layer below, telling how many bytes one of its frames can carry. The answer differs
// from the default of 500, so a result built from it proves that the hook was asked.
uint32_t Answer100(void*, ComMessage*) { return 100; }

TEST_F(wComNetworkTest, HeaderSizeAndMaxSize) {
  ComMessage every{};
  FillEveryFlag(&every);
  EXPECT_EQ(wComNetwork_GetHeaderSize(&every), (uint32_t)Golden::kHeaderEveryFlag.size());

  ComMessage empty{};
  // Asking for the size changes the message: an empty sequence is filled in, giving 7 fixed bytes
  // + 9 for a UI64 = 16. Built without this call, the same header would hold a one-byte empty
  // sequence and be 8 bytes long.
  EXPECT_EQ(wComNetwork_GetHeaderSize(&empty), 16u);  // the empty sequence becomes UI64 0
  EXPECT_EQ(TestText(empty.sequence), "UI64(0)");
  EXPECT_EQ(wComNetwork_GetMaxSize(&net, &empty), 500u - 16u);  // empty funcIn answers 500

  ComMessage_FuncIn_Set(&net.funcIn, nullptr, Answer100);
  // The hook's 100 bytes less the 95 of the header leave 5 for a body.
  EXPECT_EQ(wComNetwork_GetMaxSize(&net, &every), 100u - 95u);

  // A header of more than 500 bytes leaves nothing, never less.
  ComMessage huge{};
  const std::string long128(128, 'x');
  // Each such value takes 1 type byte, 128 characters and a NUL, 130 bytes. The four used below
  // make 520 and pass the limit of 500 by themselves.
  const std::string text = "STRING(" + long128 + ")";
  huge.function = TestValue(text.c_str());
  huge.channel = TestValue(text.c_str());
  huge.method = TestValue(text.c_str());
  huge.segment.id = TestValue(text.c_str());
  huge.network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  huge.src = huge.network;
  huge.dst = huge.network;
  ComMessage_FuncIn_Set(&net.funcIn, nullptr, Answer500);
  ASSERT_GT(wComNetwork_GetHeaderSize(&huge), 500u);
  // The sizes are unsigned, so a plain 500 minus the header size would wrap to about four billion
  // and be taken for a huge amount of room.
  EXPECT_EQ(wComNetwork_GetMaxSize(&net, &huge), 0u);
}

// ---- Sending through the hook ----------------------------------------------------------------

struct Sender {
  // Plays the layer above when it is asked for something to send. When ready, it fills the offered
  // message with header and body and returns 1; otherwise it returns 0 and leaves the message
  // untouched.
  static int Next(void* context, ComMessage* offered, uint64_t) {
    auto* self = static_cast<Sender*>(context);
    self->calls++;
    if (!self->ready) return 0;
    ComMessage_Set(offered, &self->header);
    Buffer_AddBuffer(&offered->body, self->body.data(), (uint32_t)self->body.size());
    return 1;
  }
  bool ready = true;
  int calls = 0;
  ComMessage header{};
  Bytes body;
};

TEST_F(wComNetworkTest, NextMessageWritesHeaderAndBodyBehindTheLinkHeader) {
  Sender sender;
  sender.header.type = ComMessage_Type_UnAck;
  sender.header.proto = ComMessage_ProtoType_WCOM;
  sender.body = {0x01, 0x02, 0x03};
  ComMessage_FuncOut_Set(&net.funcOut, &sender, Sender::Next, nullptr, nullptr);
  Wrapped lower;
  Buffer_ForwardWrite(&lower.m.body, 5);  // the link's header, reserved
  ASSERT_EQ(wComNetwork_NextMessage(&net, &lower.m, 1000), 1);
  // The five reserved bytes are still zero and the network header starts behind them. The layer
  // appends to the body it is given and does not restart it, so the link can fill in its own
  // header afterwards.
  EXPECT_EQ(TestStored(lower.m), Golden::Join({Bytes(5, 0), Golden::kHeaderMinimal, {1, 2, 3}}));

  sender.ready = false;
  // Nothing to send and no hook at all both give 0, so the link cannot tell the two apart and has
  // nothing to send in either case.
  EXPECT_EQ(wComNetwork_NextMessage(&net, &lower.m, 1000), 0);
  ComMessage_FuncOut_Clear(&net.funcOut);
  EXPECT_EQ(wComNetwork_NextMessage(&net, &lower.m, 1000), 0);
}

TEST_F(wComNetworkTest, BodyThatDoesNotFitTheFrameIsLoggedAndNotSent) {
  Sender sender;
  sender.header.type = ComMessage_Type_UnAck;
  sender.body = Bytes(493, 0x61);  // 8 header bytes + 493 > 500
  ComMessage_FuncOut_Set(&net.funcOut, &sender, Sender::Next, nullptr, nullptr);
  Wrapped lower;
  Buffer_ForwardWrite(&lower.m.body, 5);
  CaptureStdout();
  EXPECT_EQ(wComNetwork_NextMessage(&net, &lower.m, 1000), 0);
  std::string log = CapturedStdout();
  // The build code appears in the log line alone. The link just sees 0, as if there had been
  // nothing to send.
  EXPECT_NE(log.find("wComNetwork_NextMessage.wComNetwork_BuildMessage: -14"), std::string::npos) << log;

  sender.body = Bytes(492, 0x61);  // exactly a full frame
  Wrapped full;
  Buffer_ForwardWrite(&full.m.body, 5);
  EXPECT_EQ(wComNetwork_NextMessage(&net, &full.m, 1000), 1);
  // 5 reserved bytes, 8 header bytes and 492 body bytes fill the 505 exactly; the 493 bytes above
  // were one too many.
  EXPECT_EQ(full.m.body.length, 505u);
}

TEST_F(wComNetworkTest, DebugLevelPrintsSentMessages) {
  Sender sender;
  sender.header.type = ComMessage_Type_Service;
  ComMessage_FuncOut_Set(&net.funcOut, &sender, Sender::Next, nullptr, nullptr);
  // Level 2 prints nothing for a request and level 3 does, while service messages stay quiet until
  // level 4.
  struct Case {
    uint8_t level;
    ComMessage_Type type;
    bool printed;
  } cases[] = {{2, ComMessage_Type_Request, false},
               {3, ComMessage_Type_Request, true},
               {3, ComMessage_Type_Service, false},
               {4, ComMessage_Type_Service, true}};
  for (const auto& c : cases) {
    net.debug = c.level;
    sender.header.type = c.type;
    Wrapped lower;
    CaptureStdout();
    // Printing must not affect the sending: the result is 1 at each level.
    EXPECT_EQ(wComNetwork_NextMessage(&net, &lower.m, 1000), 1);
    std::string log = CapturedStdout();
    EXPECT_EQ(log.find("wComNetwork_NextMessage") != std::string::npos, c.printed) << (int)c.level;
  }
}

// ---- Receiving -------------------------------------------------------------------------------

TEST_F(wComNetworkTest, GoldenHeaderDecodesToEveryField) {
  // The two braces after the header are the body. They have to come out unread and unchanged
  // below, which shows that the read position stops right behind the 95 header bytes.
  EXPECT_EQ(Receive(Golden::Join({Golden::kHeaderEveryFlag, {'{', '}'}}), 4321), 1);
  ASSERT_EQ(upper.count, 1);
  const ComMessage& m = upper.last;
  EXPECT_EQ(m.type, ComMessage_Type_Request);
  EXPECT_EQ(m.proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(m.content, ComMessage_Content_JSON);
  // The value is taken from the wire as it stands: the builder already added one to the 4, and
  // receiving adds nothing.
  EXPECT_EQ(m.hops, 5);
  EXPECT_EQ(m.highSpeed, 1);
  EXPECT_EQ(TestText(m.id), "UI16(7)");
  EXPECT_EQ(TestText(m.sequence), "UI64(1)");
  EXPECT_EQ(TestText(m.network), "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  EXPECT_EQ(TestText(m.src), "E48ID(0242ac110002)");
  EXPECT_EQ(TestText(m.dst), "UUID(53455256-0000-0000-0000-345a606ee010)");
  EXPECT_EQ(TestText(m.function), "STRING(Central)");
  EXPECT_EQ(TestText(m.channel), "UI8(0)");
  EXPECT_EQ(TestText(m.method), "STRING(Heartbeat)");
  EXPECT_EQ(TestText(m.segment.id), "UI16(4660)");
  EXPECT_EQ(m.segment.address, 0x100u);
  EXPECT_EQ(m.segment.size, 0x400u);
  EXPECT_EQ(m.cryptography.RSA_Signed, 1);
  EXPECT_EQ(m.cryptography.RSA_Encrypted, 1);
  EXPECT_EQ(m.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(m.time, 4321u);
  EXPECT_EQ(upper.lastTime, 4321u);
  EXPECT_EQ(upper.body, (Bytes{'{', '}'}));
}

TEST_F(wComNetworkTest, AbsentValuesAreClearedSoNothingOfAnEarlierFrameSurvives) {
  // These fields have no place in the header, so they are set by hand on the message that is
  // received into. Load does not clear them; the layer itself has to.
  rx.m.cryptography.RSA_Validated = 1;
  rx.m.cryptography.AES_Decrypted = 1;
  memset(rx.m.signerKeyId, 0x55, sizeof(rx.m.signerKeyId));
  // The first frame fills all header values of the same message, and the minimal one that follows
  // carries none of them but an empty sequence.
  ASSERT_EQ(Receive(Golden::kHeaderEveryFlag), 1);
  ASSERT_EQ(Receive(Golden::kHeaderMinimal), 1);
  const ComMessage& m = upper.last;
  for (const ComValue* v : {&m.id, &m.sequence, &m.network, &m.src, &m.dst, &m.function, &m.channel, &m.method,
                            &m.segment.id}) {
    EXPECT_EQ(TestText(*v), "NONE()");
  }
  EXPECT_EQ(m.segment.address, 0u);
  EXPECT_EQ(m.segment.size, 0u);
  EXPECT_EQ(m.highSpeed, 0);
  // Adding the six flags checks them in one go: the sum is 0 just when each flag is 0.
  EXPECT_EQ(m.cryptography.RSA_Signed + m.cryptography.RSA_Validated + m.cryptography.RSA_Encrypted +
                m.cryptography.RSA_Decrypted + m.cryptography.AES_Encrypted + m.cryptography.AES_Decrypted,
            0);
  EXPECT_EQ(m.signerKeyId[0], 0);
  EXPECT_EQ(m.hops, 1);
}

TEST_F(wComNetworkTest, SegmentAndCryptoGoldensDecode) {
  ASSERT_EQ(Receive(Golden::kHeaderSegment), 1);
  EXPECT_EQ(TestText(upper.last.segment.id), "UI16(9)");
  EXPECT_EQ(upper.last.segment.address, 0x40u);
  EXPECT_EQ(upper.last.segment.size, 0x1000u);
  ASSERT_EQ(Receive(Golden::kHeaderCrypto), 1);
  EXPECT_EQ(upper.last.cryptography.RSA_Signed, 1);
  // The frame's bits mark a signature alone, so the two encryption flags must be 0 and not simply
  // follow the presence of the block.
  EXPECT_EQ(upper.last.cryptography.RSA_Encrypted, 0);
  EXPECT_EQ(upper.last.cryptography.AES_Encrypted, 0);
}

TEST_F(wComNetworkTest, MalformedHeadersMapToTheirCodes) {
  const Bytes m = Golden::kHeaderMinimal;  // 01 02 00 01 05 01 00 00
  // Bytes 0 to 6 are version, flags A, flags B, hops, type, proto and content. In flags A, 0x01
  // announces the id, 0x02 the sequence, 0x04 the network, then src, dst, function, channel and
  // 0x80 the method; in flags B, 0x01 announces the segment and 0x04 the cryptography block. A row
  // such as 0x22 therefore promises a sequence and a function, and the bytes end after the
  // sequence.
  struct Case {
    const char* name;
    Bytes bytes;
    // Zero means passed over without an error, a negative value names the item that could not be
    // read, and 1 means handed up and taken.
    int code;
  } cases[] = {
      {"no byte at all", {}, 0},
      {"version 0 with a well formed rest", {0x00, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, 0},
      {"flags missing", {0x01}, wComNetwork_RX_FLAGS},
      {"flags B missing", {0x01, 0x02}, wComNetwork_RX_FLAGS},
      {"hops missing", {0x01, 0x02, 0x00}, wComNetwork_RX_FIXED},
      {"content missing", {0x01, 0x02, 0x00, 0x01, 0x05, 0x01}, wComNetwork_RX_FIXED},
      {"content 3", {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x03, 0x00}, wComNetwork_RX_CONTENT},
      {"type 14", {0x01, 0x02, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00}, wComNetwork_RX_TYPE},
      {"type 255", {0x01, 0x02, 0x00, 0x01, 0xFF, 0x01, 0x00, 0x00}, wComNetwork_RX_TYPE},
      {"proto 9", {0x01, 0x02, 0x00, 0x01, 0x05, 0x09, 0x00, 0x00}, wComNetwork_RX_PROTO},
      {"id missing", {0x01, 0x03, 0x00, 0x01, 0x05, 0x01, 0x00}, -4},
      {"id payload short", {0x01, 0x03, 0x00, 0x01, 0x05, 0x01, 0x00, 0x02, 0x00}, -4},
      {"sequence missing", {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00}, -5},
      {"network missing", {0x01, 0x06, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -6},
      {"network of type 18", {0x01, 0x06, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0x12}, -6},
      {"src missing", {0x01, 0x0A, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -7},
      {"dst missing", {0x01, 0x12, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -8},
      {"function missing", {0x01, 0x22, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -9},
      {"function text without its NUL", {0x01, 0x22, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0x0C, 'C', 'o'}, -9},
      {"channel missing", {0x01, 0x42, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -10},
      {"method missing", {0x01, 0x82, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, -11},
      {"segment id missing", {0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00, 0x00}, wComNetwork_RX_SEGMENT_ID},
      {"segment address missing", Golden::Join({{0x01, 0x02, 0x01}, Bytes(m.begin() + 3, m.end()), {0x01, 0x09}}),
       wComNetwork_RX_SEGMENT_ADDRESS},
      {"segment size missing",
       Golden::Join({{0x01, 0x02, 0x01}, Bytes(m.begin() + 3, m.end()), {0x01, 0x09, 0, 0, 0, 1, 0, 0}}),
       wComNetwork_RX_SEGMENT_SIZE},
      {"cryptography marker missing", {0x01, 0x02, 0x04, 0x01, 0x05, 0x01, 0x00, 0x00},
       wComNetwork_RX_CRYPTO_MISSING},
      {"cryptography marker 2", {0x01, 0x02, 0x04, 0x01, 0x05, 0x01, 0x00, 0x00, 0x02, 0x01},
       wComNetwork_RX_CRYPTO_MARKER},
      {"cryptography bits missing", {0x01, 0x02, 0x04, 0x01, 0x05, 0x01, 0x00, 0x00, 0x01},
       wComNetwork_RX_CRYPTO_BITS_MISSING},
      {"cryptography bits 8", {0x01, 0x02, 0x04, 0x01, 0x05, 0x01, 0x00, 0x00, 0x01, 0x08},
       wComNetwork_RX_CRYPTO_BITS},
      {"any version but 0 is accepted", {0x07, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upper.count = 0;
    FakeClock::Advance(1000);  // the line limit counts per second: each case gets its own
    CaptureStdout();
    EXPECT_EQ(Receive(c.bytes), c.code);
    std::string log = CapturedStdout();
    // Nothing reaches the upper layer unless the whole header was decoded.
    EXPECT_EQ(upper.count, c.code == 1 ? 1 : 0);
    if (c.code < 0) {
      EXPECT_NE(log.find("wComNetwork_MessageReceived: malformed header"), std::string::npos);
    }
  }
}

TEST_F(wComNetworkTest, NotTakenAndNoHookGiveZero) {
  // The layer hands the message up and returns the refusal unchanged; without a hook the result is
  // the same 0.
  upper.result = 0;
  EXPECT_EQ(Receive(Golden::kHeaderMinimal), 0);
  ComMessage_FuncOut_Clear(&net.funcOut);
  EXPECT_EQ(Receive(Golden::kHeaderMinimal), 0);
  // A null layer is answered with 0 before the message is looked at for delivery.
  EXPECT_EQ(wComNetwork_MessageReceived(nullptr, &rx.m, 0), 0);
}

// ---- "UTC" -----------------------------------------------------------------------------------

// A month after the build's day, far from the fake wall clock.
const uint64_t kInstant = wComNetwork_UTC_EarliestMs() + 30ull * 86400000u + 123u;

// A service message with the method "UTC" and no network is what the layer treats as a time
// message. With a network it is an ordinary message for the upper layer, which the parameter
// allows to be tried.
Bytes UtcHeader(bool withNetwork = false) {
  ComMessage up{};
  up.type = ComMessage_Type_Service;
  ComMessage_SetMethodString(&up, "UTC");
  if (withNetwork) up.network = TestValue("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  Wrapped lower;
  // The builder is called without a layer here, so it must not depend on one to encode a header.
  EXPECT_EQ(wComNetwork_BuildMessage(nullptr, &lower.m, &up), 0);
  return TestStored(lower.m);
}

// One kind byte and the milliseconds as eight bytes, highest first: the shift runs from 56 down to
// 0, so the value 0x0102 ends in the bytes 01 02. The whole body is 9 bytes.
Bytes Kind2(uint64_t ms) {
  Bytes b = {2};
  for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(ms >> (8 * i)));
  return b;
}

// The bit pattern of the double travels in the same byte order as the integer form. memcpy takes
// the bits over without converting the value, and the kind byte is then changed from 2 to 1.
Bytes Kind1(double ms) {
  uint64_t bits;
  memcpy(&bits, &ms, sizeof(bits));
  Bytes b = Kind2(bits);
  b[0] = 1;
  return b;
}

class wComNetworkUtcTest : public wComNetworkTest {
 protected:
  void SetUp() override {
    wComNetworkTest::SetUp();
    // What the layer remembers about earlier settings lives outside the net object, so without
    // this call the outcome would depend on the tests run before.
    wComNetwork_UTC_ForgetState();
    // The second argument permits the clock to be set. Since the layer is initialized anew here,
    // the hook is set again after it.
    wComNetwork_Initialize(&net, 1);
    ComMessage_FuncOut_Set(&net.funcOut, &upper, nullptr, Upper::Received, nullptr);
  }
  // The default of 1 fits accepted and ignored time messages alike: the layer takes both as dealt
  // with, and the log tells them apart.
  std::string ReceiveLogged(const Bytes& bytes, int expected = 1) {
    CaptureStdout();
    EXPECT_EQ(Receive(bytes), expected);
    return CapturedStdout();
  }
};

TEST_F(wComNetworkUtcTest, Kind2SetsTheWallClockAndIsNotHandedUp) {
  std::string log = ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kInstant)}));
  EXPECT_EQ(FakeClock::SetCalls(), 1);
  EXPECT_EQ(FakeClock::LastSet(), kInstant);
  EXPECT_EQ(upper.count, 0);
  char expected[64];
  // The time is logged through %f, so the text compared includes six decimals after the
  // milliseconds.
  snprintf(expected, sizeof(expected), "Updated UTC from server %f", (double)kInstant);
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(wComNetworkUtcTest, Kind1DoubleDropsTheFraction) {
  // At this size a double still resolves about 0.00024 ms, so the 0.75 is really in the message.
  // Rounding would give kInstant + 1; the expected value shows that the fraction is cut off.
  ReceiveLogged(Golden::Join({UtcHeader(), Kind1((double)kInstant + 0.75)}));
  EXPECT_EQ(FakeClock::LastSet(), kInstant);
  EXPECT_EQ(upper.count, 0);
}

TEST_F(wComNetworkUtcTest, InsaneOrMalformedTimesAreIgnored) {
  EXPECT_GT(wComNetwork_UTC_EarliestMs(), (uint64_t)wComNetwork_UTC_MIN_MS) << "the build's day is known";
  const double inf = std::numeric_limits<double>::infinity();
  // The floating-point rows need a range check before the conversion, because turning NaN,
  // infinity or 1e300 into an integer is undefined in C++. 4102444800000 is the start of the year
  // 2100, so the row with ...001 is one millisecond past the limit. The rows a day before the
  // build pass a fixed minimum and fail on the build's day.
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"NaN", Kind1(std::nan(""))},
      {"infinity", Kind1(inf)},
      {"minus infinity", Kind1(-inf)},
      {"negative", Kind1(-5000.0)},
      {"1970", Kind1(1000.0)},
      {"beyond 2100", Kind1(5e12)},
      {"beyond any integer", Kind1(1e300)},
      {"kind 2 zero", Kind2(0)},
      {"kind 2 at 2^63", Kind2(1ull << 63)},
      {"kind 2 beyond 2100", Kind2(4102444800001ull)},
      {"kind 2 a day before the build", Kind2(wComNetwork_UTC_EarliestMs() - 86400000u)},
      {"kind 1 a day before the build", Kind1((double)(wComNetwork_UTC_EarliestMs() - 86400000u))},
      {"kind 3", {3, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"kind 2 short", {2, 0, 0, 1}},
      {"kind 1 short", {1, 0x42}},
      {"no body", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::Advance(1000);  // a second of its own: the lines share one per-site limit
    std::string log = ReceiveLogged(Golden::Join({UtcHeader(), c.body}));
    EXPECT_EQ(FakeClock::SetCalls(), 0);
    EXPECT_EQ(upper.count, 0);
    EXPECT_NE(log.find("wComNetwork: UTC message ignored"), std::string::npos) << log;
  }
}

TEST_F(wComNetworkUtcTest, ClockAlreadyCloseIsLeftAloneWithoutALogLine) {
  FakeClock::SetWall(kInstant);
  // Half a second away from the clock is too little to correct. Moving the clock by hand with
  // SetWall does not count as a setting, so the expected number of calls is 0.
  std::string log = ReceiveLogged(Golden::Join({UtcHeader(), Kind2(FakeClock::Wall() + 500)}));
  EXPECT_EQ(FakeClock::SetCalls(), 0);
  EXPECT_EQ(log.find("Updated UTC"), std::string::npos);
}

TEST_F(wComNetworkUtcTest, EveryKindAndBodyLengthIsReadSafely) {
  // Every kind byte with every body length up to one past the longest form: only kinds 1 and
  // 2 with a whole value may set the clock, and nothing is handed up.
  for (int kind = 0; kind < 256; kind++) {
    // The whole form has 9 bytes; length 10 adds a zero byte, which is ignored, and lengths 0 to 8
    // must be refused without reading past the end.
    for (size_t length = 0; length <= 10; length++) {
      Bytes body = Kind2(kInstant);
      body[0] = (uint8_t)kind;
      if (kind == 1) {
        Bytes asDouble = Kind1((double)kInstant);
        body = asDouble;
      }
      body.resize(length, 0);
      // Starting afresh for each combination brings the count of settings back to zero and makes
      // each message the first claim, so an earlier one cannot influence it.
      FakeClock::Install();
      wComNetwork_UTC_ForgetState();
      ReceiveLogged(Golden::Join({UtcHeader(), body}));
      // Of the 256 * 11 = 2816 combinations, four set the clock: kinds 1 and 2 with lengths 9 and
      // 10.
      bool whole = (kind == 1 || kind == 2) && length >= 9;
      EXPECT_EQ(FakeClock::SetCalls(), whole ? 1 : 0) << "kind " << kind << " length " << length;
      EXPECT_EQ(upper.count, 0);
    }
  }
}

TEST_F(wComNetworkUtcTest, OnceNetworkTimeIsKnownAUtcFarFromItIsNotApplied) {
  NTPClient_RecordNetworkTime(kInstant, FakeClock::Monotonic());
  FakeClock::Advance(1000);  // network time moves on with the monotonic clock
  // Network time is now kInstant + 1000, so this claim is 4001 ms ahead and is ignored. The next
  // one, at 3999 ms, is applied exactly as claimed and not replaced by network time.
  std::string log = ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kInstant + 1000 + 4001)}));
  EXPECT_EQ(FakeClock::SetCalls(), 0);
  EXPECT_NE(log.find("UTC message ignored, it differs from network time by 4001 ms"), std::string::npos) << log;
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kInstant + 1000 + 3999)}));
  EXPECT_EQ(FakeClock::SetCalls(), 1);
  EXPECT_EQ(FakeClock::LastSet(), kInstant + 1000 + 3999);
  // The recorded network time is global and would otherwise decide the outcome of later tests.
  NTPClient_ForgetNetworkTime();
}

// Once the clock has been set, a far move waits for the SNTP client: a scripted server on
// 127.0.0.1 answers (or not) and the worker runs the query.
class wComNetworkUtcSntpTest : public wComNetworkUtcTest {
 protected:
  // The server's address is set before the global client is created. The worker's sleep is
  // replaced by an empty function, so rounds take no real time and the fake clock alone drives the
  // time-outs.
  void SetUp() override {
    wComNetworkUtcTest::SetUp();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep([](uint32_t) {});
    NTPClient_SetServer("127.0.0.1", server.Port());
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
  }
  // Undoes SetUp from the client down: the client is disposed while the worker still exists, and
  // the replaced server and sleep are then cleared so that later tests do not inherit them.
  void TearDown() override {
    NTPClient_DisposeGlobal();
    NTPClient_SetServer(nullptr, 0);
    NTPClient_ForgetNetworkTime();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    wComNetwork_UTC_ForgetState();
  }
  // Works the state machines n times at one and the same time, since the fake clock is not
  // advanced here. Whatever waits for a time-out needs an Advance first.
  void Rounds(int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t now = FakeClock::Monotonic();
      StateMachineWorker_Work(&now);
    }
  }
  // A query counts as running from the moment the client leaves its idle state, so this also tells
  // when it has ended.
  bool Asked() { return g_NTPClient->state != NTPCLIENT_STATE_IDLE; }
  // Runs the query until its request reached the server.
  void TakeRequest() {
    Rounds(30);
    ASSERT_TRUE(server.TakeRequest());
  }
  // Answers with network time `epochMs` (whole seconds) and runs until the query is over.
  void Answer(uint64_t epochMs) {
    server.AnswerGlobalClient(epochMs);
  }
  // No answer: the query runs out.
  void Silence() {
    // One millisecond past the query's time limit; the rounds that follow let the client notice it
    // and return to idle.
    FakeClock::Advance(NTPCLIENT_QUERY_TIMEOUT_MS + 1);
    Rounds(30);
  }
  // Built with the fixture object, so its port is known by the time SetUp passes it to the client.
  FakeSntpServer server;
};

// Integer division drops the 123 ms, as 5123 / 1000 * 1000 gives 5000. The scripted answers carry
// whole seconds, so claims based on this value can be confirmed exactly.
const uint64_t kWhole = kInstant / 1000 * 1000;
const uint64_t k20991231 = 4102358400000ull;  // 2099-12-31 00:00:00 UTC

TEST_F(wComNetworkUtcSntpTest, OnceTheClockIsSetAFarMoveIsAppliedOnlyWhenNetworkTimeConfirmsIt) {
  // Says whether the second message should start a query and, if so, how the server behaves. The
  // nine-minute rows need no answer, while those of eleven minutes and more have to wait for one.
  enum Sntp { kNotAsked, kAgrees, kSaysOtherwise, kSilent };
  struct Case {
    const char* name;
    uint64_t claim;  // the second message's time
    Sntp sntp;
    bool applied;
    const char* line;  // in the log
  } cases[] = {
      {"9 minutes on: applied at once", kWhole + 9 * 60000, kNotAsked, true, "Updated UTC from server"},
      {"9 minutes back: applied at once", kWhole - 9 * 60000, kNotAsked, true, "Updated UTC from server"},
      {"11 minutes on, network time agrees: applied", kWhole + 11 * 60000, kAgrees, true,
       "(confirmed by network time)"},
      {"a plain peer's 2099-12-31, network time says otherwise: not applied", k20991231, kSaysOtherwise, false,
       "UTC message not applied, it differs from network time by"},
      {"11 minutes back, no answer: not applied", kWhole - 11 * 60000, kSilent, false,
       "UTC message not applied, network time did not confirm it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::Install();
    wComNetwork_UTC_ForgetState();
    NTPClient_ForgetNetworkTime();
    // The first message sets the clock as it says.
    ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole)}));
    ASSERT_EQ(FakeClock::SetCalls(), 1);
    ASSERT_EQ(FakeClock::Wall(), kWhole);
    FakeClock::Advance(1000);
    // The capture spans the whole query, because the verdict on a waiting claim is logged while
    // the worker runs and not inside Receive.
    CaptureStdout();
    Receive(Golden::Join({UtcHeader(), Kind2(c.claim)}));
    EXPECT_EQ(Asked(), c.sntp != kNotAsked);
    if (c.sntp != kNotAsked) {
      EXPECT_EQ(FakeClock::SetCalls(), 1) << "nothing before the answer";
      TakeRequest();
      if (c.sntp == kAgrees) Answer(c.claim);
      // The clock reads kWhole + 1000 here, so this answer confirms the clock and contradicts the
      // claim.
      if (c.sntp == kSaysOtherwise) Answer(FakeClock::Wall() / 1000 * 1000);
      if (c.sntp == kSilent) Silence();
      // An open query would make the next case look as if it had asked.
      EXPECT_FALSE(Asked());
    }
    std::string log = CapturedStdout();
    // One setting comes from the first message, so an applied second claim makes two.
    EXPECT_EQ(FakeClock::SetCalls(), c.applied ? 2 : 1) << log;
    if (c.applied) {
      EXPECT_EQ(FakeClock::LastSet(), c.claim);
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// The first claim of a run is held to the bound too, unless the clock is plainly unset (before
// the build's day): only then does a far claim set it as it says.
TEST_F(wComNetworkUtcSntpTest, TheFirstClaimOfARunMovesAClockThatLooksSetOnlyWithinTheBound) {
  struct Case {
    const char* name;
    bool clockSet;   // the wall clock reads a plausible time (kWhole) at start
    uint64_t claim;
    bool applied;    // at once, without asking network time
  } cases[] = {
      {"an unset clock takes 2099-12-31", false, k20991231, true},
      {"a set clock waits for network time for 2099-12-31", true, k20991231, false},
      {"a set clock waits for network time for 11 minutes on", true, kWhole + 11 * 60000, false},
      {"a set clock takes 9 minutes on at once", true, kWhole + 9 * 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::Install();
    wComNetwork_UTC_ForgetState();
    // Gives the clock a plausible time without raising the count of settings, so the first message
    // alone accounts for the counts below.
    if (c.clockSet) FakeClock::SetWall(kWhole);
    ReceiveLogged(Golden::Join({UtcHeader(), Kind2(c.claim)}));
    EXPECT_EQ(FakeClock::SetCalls(), c.applied ? 1 : 0);
    // For a valid claim in this table the two outcomes exclude each other: it is applied at once,
    // or a query is started and the clock stays as it is.
    EXPECT_EQ(Asked(), !c.applied);
    if (c.applied) {
      EXPECT_EQ(FakeClock::LastSet(), c.claim);
    } else {
      TakeRequest();
      Silence();
      EXPECT_EQ(FakeClock::SetCalls(), 0) << "no answer: not applied";
    }
  }
}

// Steps of 9 minutes, each within the bound of the clock it finds, are counted from the last
// confirmed setting on the monotonic clock: after the first, every further one waits for
// network time, and with none answering the clock stays within 9 minutes of where it should be.
TEST_F(wComNetworkUtcSntpTest, RepeatedStepsJustUnderTheBoundDoNotAddUp) {
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole)}));  // an unset clock takes the first
  ASSERT_EQ(FakeClock::SetCalls(), 1);
  const uint64_t start = FakeClock::Monotonic();
  int applied = 0;
  for (int step = 0; step < 10; step++) {
    FakeClock::Advance(10000);
    int before = FakeClock::SetCalls();
    // The claim is taken from the clock as it reads now, so each one looks harmless when compared
    // with the clock alone.
    ReceiveLogged(Golden::Join({UtcHeader(), Kind2(FakeClock::Wall() + 9 * 60000)}));
    if (Asked()) {
      TakeRequest();
      Silence();
    }
    // Counting the difference leaves out the first setting above and catches one made at once as
    // well as one made during the query.
    applied += FakeClock::SetCalls() - before;
  }
  // The first step lands 9 minutes from where the clock should be and is applied. The second asks
  // for 18 minutes, measured from the confirmed setting, and so needs network time, as do the
  // later ones.
  EXPECT_EQ(applied, 1);
  uint64_t should = kWhole + (FakeClock::Monotonic() - start);
  // One applied step of 540000 ms is the whole deviation after 100 seconds, which is exactly the
  // allowed limit.
  EXPECT_LE(abs_uint64(FakeClock::Wall(), should), 9u * 60000u);
}

TEST_F(wComNetworkUtcSntpTest, AClockSetOtherwiseCountsAndTheLatestClaimWhileAskingIsTheOneConfirmed) {
  // The wall clock was set by someone else in this run (the board's clock, say).
  uint64_t set = kWhole;
  ASSERT_EQ(SetSystemTimeMS(&set), 0);
  // The setting just made goes through the driven clock as well, so the later checks count from
  // here.
  int sets = FakeClock::SetCalls();
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole + 3600000)}));
  EXPECT_TRUE(Asked());
  // Replaces the claim that is waiting. The answer below agrees with this one and is an hour from
  // the first, so keeping the first would leave the clock unset.
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole + 7200000)}));
  TakeRequest();
  Answer(kWhole + 7200000);
  EXPECT_EQ(FakeClock::SetCalls(), sets + 1);
  EXPECT_EQ(FakeClock::LastSet(), kWhole + 7200000);
  // The answer is network time now: a claim far from it is ignored at once, one close to it is
  // applied at once.
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole)}));
  EXPECT_FALSE(Asked());
  EXPECT_EQ(FakeClock::SetCalls(), sets + 1);
  // Two seconds past the recorded network time is within its tolerance of about four seconds, so
  // no query is needed.
  ReceiveLogged(Golden::Join({UtcHeader(), Kind2(kWhole + 7202000)}));
  EXPECT_FALSE(Asked());
  EXPECT_EQ(FakeClock::SetCalls(), sets + 2);
  EXPECT_EQ(FakeClock::LastSet(), kWhole + 7202000);
}

TEST_F(wComNetworkUtcTest, AFloodOfUtcMessagesWritesABoundedNumberOfLines) {
  CaptureStdout();
  // The fake clock stands still during the loop, so all 1000 refused messages fall into the same
  // second of the line limit.
  for (int i = 0; i < 1000; i++) Receive(Golden::Join({UtcHeader(), Kind2(0)}));
  std::string log = CapturedStdout();
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n' ? 1 : 0;
  EXPECT_LE(lines, 5u) << log;  // five lines a second, whatever the constant says
}

TEST_F(wComNetworkUtcTest, UtcWithANetworkIsHandedUpUnchanged) {
  ReceiveLogged(Golden::Join({UtcHeader(true), Kind2(kInstant)}));
  EXPECT_EQ(FakeClock::SetCalls(), 0);
  ASSERT_EQ(upper.count, 1);
  // All nine bytes are still unread, so the layer did not consume the time before deciding that
  // the message was not meant for it.
  EXPECT_EQ(upper.body, Kind2(kInstant));
}

TEST_F(wComNetworkTest, LayerNotToldToAcceptUtcLeavesTheClockAlone) {
  CaptureStdout();
  // The result is still 1: the message is dealt with here and not offered to the upper layer,
  // although the clock is left alone.
  EXPECT_EQ(Receive(Golden::Join({UtcHeader(), Kind2(kInstant)})), 1);
  std::string log = CapturedStdout();
  EXPECT_EQ(FakeClock::SetCalls(), 0);
  EXPECT_EQ(upper.count, 0);
  EXPECT_NE(log.find("wComNetwork: UTC message ignored, this link may not set the clock"), std::string::npos);
}

// ---- Life cycle ------------------------------------------------------------------------------

}  // namespace
