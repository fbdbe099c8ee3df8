// Devices: routing by function and channel, offering by network and destination, "Discover",
// "Sign", and sending with the segment limit.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/KeyStore.h"
#include "com/wComSession.h"
#include "core/VexaCore.h"
#include "tests/com/StackTest.h"
#include "tests/support/Capture.h"

namespace {

// Global because the hooks are plain functions and cannot reach the fixture. Tests that loop over
// cases clear it before each one.
std::vector<std::string> g_hits;

// A receive hook that records its context (a name) and takes the message.
int Record(void* context, ComMessage*, uint64_t) {
  // The context must be a C string that outlives the hook; the tests pass literals. Returning 1
  // claims the message, which is what the routing results and the acknowledgement test depend on.
  g_hits.push_back((const char*)context);
  return 1;
}

// Looks at what is in the transport's queue whatever its state, so a message that was sent but not
// yet released still counts.
int CountType(const wComTransport& t, ComMessage_Type type) {
  int n = 0;
  for (LinkedListNode* node = t.queue.first; node; node = node->next)
    if (((ComMessage*)node->item)->type == type) n++;
  return n;
}

// The result still belongs to the queue: it is valid until the message is destroyed and the
// transport works, and null when no message has this type.
ComMessage* FirstOfType(const wComTransport& t, ComMessage_Type type) {
  for (LinkedListNode* node = t.queue.first; node; node = node->next)
    if (((ComMessage*)node->item)->type == type) return (ComMessage*)node->item;
  return nullptr;
}

class DeviceTest : public StackTest {
 protected:
  void SetUp() override {
    // The base class prepares the environment first; the hits are then emptied so that a previous
    // test's names cannot count here.
    StackTest::SetUp();
    g_hits.clear();
  }
  PeerStack s;
};

// ---- Routing inside a device --------------------------------------------------------------------

struct RouteCase {
  const char* name;
  ComMessage_Type type;
  const char* function;
  int channel;  // -1 none
  bool aes;
  // What wComDevice_MessageReceived returns: 1 when somebody took the message, 0 when nobody did.
  int result;
  const char* hit;  // who recorded it, "" nobody
};

// The two cases with channel 3 differ only in the AES flag. In plain form the message falls
// through to the device's hook; encrypted, it is taken by the session without a channel, but that
// session's hook is not called, hence result 1 with nobody recorded.
const RouteCase kRoutes[] = {
    {"function and channel pick the session", ComMessage_Type_UnAck, "A", 1, false, 1, "A1"},
    {"the same function on another channel picks another session", ComMessage_Type_Request, "A", 2, false, 1, "A2"},
    {"no channel matches the session without a channel", ComMessage_Type_UnAck, "A", -1, false, 1, "A*"},
    {"an unknown channel goes to the device's own hook", ComMessage_Type_UnAck, "A", 3, false, 1, "device"},
    {"an AES message on an unknown channel reaches the session without a channel", ComMessage_Type_UnAck, "A", 3, true,
     1, ""},
    {"another function picks its own session", ComMessage_Type_UnAck, "B", 1, false, 1, "B1"},
    {"an unknown function goes to the device's own hook", ComMessage_Type_Ack, "C", 1, false, 1, "device"},
    {"service messages nobody takes are not handed to the device's hook", ComMessage_Type_Service, "C", 1, false, 0,
     ""},
};

TEST_F(DeviceTest, RoutingByFunctionAndChannel) {
  wComDevice* d = s.AddDevice();
  ComMessage_FuncOut_Set(&d->funcOut, (void*)"device", nullptr, Record, nullptr);
  struct {
    const char* name;
    const char* function;
    int channel;
  } sessions[] = {{"A1", "A", 1}, {"A2", "A", 2}, {"A*", "A", -1}, {"B1", "B", 1}};
  for (auto& def : sessions) {
    // For the session without a channel the cast turns -1 into 255, but that value is not used: a
    // null pointer is passed instead, which means "no channel" and not "channel 255".
    ComValue f = Str(def.function), c = U8((uint8_t)def.channel);
    wComSession* session = s.AddSession(d, nullptr, &f, def.channel < 0 ? nullptr : &c);
    ComMessage_FuncOut_Set(&session->funcOut, (void*)def.name, nullptr, Record, nullptr);
  }
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.name);
    g_hits.clear();
    ComMessage m{};
    m.type = c.type;
    m.function = Str(c.function);
    // Without this assignment the zero-initialised channel stays empty, which is how a message
    // says that it has none.
    if (c.channel >= 0) m.channel = U8((uint8_t)c.channel);
    m.cryptography.AES_Encrypted = c.aes;
    EXPECT_EQ(wComDevice_MessageReceived(d, &m, Now()), c.result);
    std::string who = g_hits.empty() ? "" : g_hits[0];
    EXPECT_EQ(who, c.hit);
    // A message inside a device has one receiver. Without this check a second delivery would go
    // unnoticed, as only the first name is compared.
    EXPECT_LE(g_hits.size(), 1u);
  }
}

// ---- Offering by network and destination ----------------------------------------------------------

TEST_F(DeviceTest, TheTransportOffersByNetworkAndDestination) {
  const ComValue x = Uuid("0000000a-0000-4000-8000-000000000000"), y = Uuid("0000000b-0000-4000-8000-000000000000"),
                 z = Uuid("0000000c-0000-4000-8000-000000000000"), other = RandomUuid();
  // x and y share the first network and z is alone in the second. The id "other" belongs to no
  // device here, so it stands for a sender on the bus.
  const ComValue n1 = RandomUuid(), n2 = RandomUuid();
  wComDevice* dx = s.AddDevice(&x, &n1);
  wComDevice* dy = s.AddDevice(&y, &n1);
  wComDevice* dz = s.AddDevice(&z, &n2);
  ComMessage_FuncOut_Set(&dx->funcOut, (void*)"x", nullptr, Record, nullptr);
  ComMessage_FuncOut_Set(&dy->funcOut, (void*)"y", nullptr, Record, nullptr);
  ComMessage_FuncOut_Set(&dz->funcOut, (void*)"z", nullptr, Record, nullptr);

  // A null dst makes the message a broadcast and a null network leaves the network open. From y on
  // the first network, y is skipped as the sender and z by its network, so x alone remains.
  struct {
    const char* name;
    const ComValue* src;
    const ComValue* dst;
    const ComValue* network;
    int result;
    std::vector<std::string> hits;
  } cases[] = {
      {"an addressed message reaches only its device", &other, &x, &n1, 1, {"x"}},
      {"a broadcast skips its sender and other networks", &y, nullptr, &n1, 1, {"x"}},
      {"a broadcast without network reaches every device", &other, nullptr, nullptr, 1, {"x", "y", "z"}},
      {"a message for a device of another network reaches nobody", &other, &x, &n2, -3, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_hits.clear();
    ComMessage m{};
    m.type = ComMessage_Type_UnAck;
    m.src = *c.src;
    if (c.dst) m.dst = *c.dst;
    if (c.network) m.network = *c.network;
    // A hook that returns 1 does not stop a broadcast: the third case reaches three devices
    // although x has already taken it. With no taker the result is -3.
    EXPECT_EQ(wComTransport_MessageReceived(&s.transport, &m, Now()), c.result);
    // The comparison includes the order, so a broadcast has to go through the devices in the order
    // in which they were added.
    EXPECT_EQ(g_hits, c.hits);
  }
}

TEST_F(DeviceTest, AnAckIsConfirmedOnlyWhenTaken) {
  const ComValue x = RandomUuid(), peer = RandomUuid();
  wComDevice* d = s.AddDevice(&x);
  ComMessage m{};
  m.type = ComMessage_Type_Ack;
  m.src = peer;
  m.dst = x;
  m.id = U8(9);
  m.method = Str("value");
  // The device has neither a hook nor a session yet. A confirmation here would tell the sender
  // that the message had arrived when nothing had handled it.
  EXPECT_EQ(wComTransport_MessageReceived(&s.transport, &m, Now()), -3) << "nobody takes it";
  EXPECT_EQ(CountType(s.transport, ComMessage_Type_ConfirmAck), 0);

  ComMessage_FuncOut_Set(&d->funcOut, (void*)"device", nullptr, Record, nullptr);
  // The same message with the same id 9 comes again, now with a hook in place. The earlier refusal
  // must not make it count as already received.
  EXPECT_EQ(wComTransport_MessageReceived(&s.transport, &m, Now()), 1);
  ComMessage* confirm = FirstOfType(s.transport, ComMessage_Type_ConfirmAck);
  ASSERT_NE(confirm, nullptr);
  // The confirmation goes back the way the message came, with source and destination swapped, and
  // repeats its id and method so that the sender can match it.
  EXPECT_EQ(ComValue_Compare(&confirm->dst, &peer), 0);
  EXPECT_EQ(ComValue_Compare(&confirm->src, &x), 0);
  EXPECT_EQ(ComValue_Compare(&confirm->id, &m.id), 0);
  EXPECT_EQ(ComValue_Compare(&confirm->method, &m.method), 0);
  EXPECT_EQ(confirm->state, ComMessage_State_ENQUEUED);
  EXPECT_EQ(CountType(s.transport, ComMessage_Type_ConfirmAck), 1);
}

// ---- Creating and sending -------------------------------------------------------------------------------

TEST_F(DeviceTest, CreatedMessagesAndAnswersAreStampedWCOM) {
  const ComValue id = RandomUuid(), network = RandomUuid();
  wComDevice* d = s.AddDevice(&id, &network);
  ComMessage* m = nullptr;
  // The device fills in the sender id and the network itself, so a caller only adds the
  // destination, the method and the body.
  ASSERT_EQ(wComDevice_CreateMessage(d, ComMessage_Type_Request, 0, &m), 0);
  EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(ComValue_Compare(&m->src, &id), 0);
  EXPECT_EQ(ComValue_Compare(&m->network, &network), 0);

  ComMessage request{};
  request.type = ComMessage_Type_ServiceRequest;
  request.src = RandomUuid();
  ComMessage* answer = nullptr;
  ASSERT_EQ(wComDevice_CreateResponseMessage(d, 0, &request, &answer), 0);
  EXPECT_EQ(answer->type, ComMessage_Type_ServiceResponse);
  EXPECT_EQ(answer->proto, ComMessage_ProtoType_WCOM) << "so that the peer confirms it";
  request.type = ComMessage_Type_UnAck;
  // An UnAck message expects no answer, so none can be made for it. The variable still held the
  // earlier answer, which makes the null below proof that a failure clears it.
  EXPECT_EQ(wComDevice_CreateResponseMessage(d, 0, &request, &answer), -2);
  EXPECT_EQ(answer, nullptr);
}

TEST_F(DeviceTest, AFullQueueIsAFailureWithAnEmptyOutPointer) {
  wComDevice* d = s.AddDevice();
  // Messages count against the limit from their creation; none of these is sent.
  for (int i = 0; i < wComTransport_OWN_LIMIT; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(d, ComMessage_Type_UnAck, 0, &m), 0);
  }
  // Any pointer other than null would do here. It is there to show that the failing call
  // overwrites the variable, so callers can test it for null.
  ComMessage* m = (ComMessage*)d;
  EXPECT_NE(wComDevice_CreateMessage(d, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_EQ(m, nullptr);
}

TEST_F(DeviceTest, BodiesAboveTheFrameLimitNeedASegmentedTransferAndAnAddress) {
  wComDevice* d = s.AddDevice();
  struct {
    const char* name;
    uint32_t extra;  // bytes beyond the stack's limit for the message minus 12
    bool addressed;
    int result;
    ComMessage_Type typeAfter;
  } cases[] = {
      {"a body of the limit minus 12 goes out whole", 0, false, 0, ComMessage_Type_UnAck},
      {"one byte more without a destination is refused", 1, false, 3, ComMessage_Type_UnAck},
      {"one byte more with a destination becomes an acknowledged segmented transfer", 1, true, 0,
       ComMessage_Type_Ack},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(d, ComMessage_Type_UnAck, -1, &m), 0);
    if (c.addressed) m->dst = RandomUuid();
    // The limit is asked for after the destination is set because it is worked out for this
    // particular message. An extra of 0 gives the largest body that still goes out whole, and 1 is
    // the first that does not.
    uint32_t length = wComTransport_GetMaxSize(&s.transport, m) - wComDevice_SEGMENT_OVERHEAD + c.extra;
    std::vector<uint8_t> body(length, 0xA5);
    Buffer_AddBuffer(&m->body, body.data(), length);
    EXPECT_EQ(wComDevice_SendMessage(d, m, 1000, 0), c.result);
    // Segments have to be acknowledged, so the device changes the type of an UnAck message by
    // itself. A refused message keeps the type it was created with.
    EXPECT_EQ(m->type, c.typeAfter);
    // There are three outcomes: SEGMENTED for the long body with an address, ENQUEUED for the one
    // that fits, and INIT for the refused one, which has not entered sending at all.
    EXPECT_EQ(m->state, c.result == 0 && c.addressed ? ComMessage_State_SEGMENTED : c.result == 0
                                                                                 ? ComMessage_State_ENQUEUED
                                                                                 : ComMessage_State_INIT);
    // After a refusal the message is still the caller's to destroy. After a success it is left to
    // the transport.
    if (c.result != 0) wComDevice_DestroyMessage(d, m);
  }
}

// ---- "Sign" -----------------------------------------------------------------------------------------------

TEST_F(DeviceTest, SignIsAnsweredWithNoKeyAndBadVersionsAreNotRouted) {
  wComDevice* d = s.AddDevice();
  s.AddSession(d, nullptr, nullptr, nullptr);  // takes every message without function and channel
  // A challenge is the version, a length and that many bytes: {1, 4, 9, 8, 7, 6} holds four. The
  // short one announces 8 and brings 3; it is still taken with result 1, while the unknown version
  // gives 0.
  struct {
    const char* name;
    std::vector<uint8_t> body;
    int result;
    bool answered;
  } cases[] = {
      {"a challenge is answered with the single byte 255", {1, 4, 9, 8, 7, 6}, 1, true},
      {"version 2 is neither answered nor routed", {2, 4, 9, 8, 7, 6}, 0, false},
      {"a short challenge is not answered", {1, 8, 9, 8, 7}, 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComMessage m{};
    uint8_t area[32];
    // The body uses the local area as its storage, so it must not be used after this round of the
    // loop.
    Buffer_Set(&m.body, area, sizeof(area));
    Buffer_AddBuffer(&m.body, c.body.data(), (uint32_t)c.body.size());
    m.type = ComMessage_Type_ServiceRequest;
    m.method = Str("Sign");
    m.src = RandomUuid();
    m.id = U8(3);
    EXPECT_EQ(wComDevice_MessageReceived(d, &m, Now()), c.result);
    ComMessage* answer = FirstOfType(s.transport, ComMessage_Type_ServiceResponse);
    ASSERT_EQ(answer != nullptr, c.answered);
    if (answer) {
      EXPECT_EQ(answer->body.length, 1u);
      EXPECT_EQ(answer->body.data[0], wComDevice_SIGN_NO_KEY);
      EXPECT_EQ(ComValue_Compare(&answer->dst, &m.src), 0);
      // The answer is destroyed and a work turn follows, so that the next case, which expects no
      // answer, cannot find this one in the queue.
      wComTransport_DestroyMessage(&s.transport, answer);
      s.Work(Now());
    }
  }
}

// ---- Key records ---------------------------------------------------------------------------------

// A device with a UUID id takes the key records of that id's key files (the cloud client's
// networks, the file-transfer client's among them, are made with the device's own id): "Sign" is
// answered with a signature that verifies, and the "Encrypt" of its sessions goes out signed.
// An id without key files has no keys, as before: "Sign" says 255 and "Encrypt" goes unsigned.
TEST_F(DeviceTest, AUuidIdTakesItsKeyFilesAndSignsWithThem) {
  const char* kOwn = "0d0d0d0d-0000-4000-8000-00000000000d";
  const char* kPeerId = "0e0e0e0e-0000-4000-8000-00000000000e";
  mkdir("certs", 0700);
  {
    ComPrivateKey priv{}, peerPriv{};
    ComPublicKey pub{}, peerPub{};
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPrivateKey_Initialize(&peerPriv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    ComPublicKey_Initialize(&peerPub, nullptr);
    // The pair gets its id here, and the file functions below are given no name of their own. The
    // device later finds the files by that same id.
    ASSERT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, kOwn, nullptr), 0);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
    ASSERT_EQ(ComPrivateKey_Generate(&peerPriv, ComKey_Size_1024, kPeerId, nullptr), 0);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(&peerPriv, &peerPub), 0);
    // The device's own id gets both files but the peer only a public one, which is enough to
    // encrypt to it.
    ASSERT_EQ(ComPrivateKey_SaveToFile(&priv, nullptr), 0);
    ASSERT_EQ(ComPublicKey_SaveToFile(&pub, nullptr), 0);
    ASSERT_EQ(ComPublicKey_SaveToFile(&peerPub, nullptr), 0);  // the peer the session encrypts to
    // The records are released before any device exists, so the keys used below can only come from
    // the files.
    ComPrivateKey_Dispose(&priv);
    ComPrivateKey_Dispose(&peerPriv);
    ComPublicKey_Dispose(&pub);
    ComPublicKey_Dispose(&peerPub);
  }
  struct Case {
    const char* name;
    const char* id;  // none: a random UUID
    bool keys;
  } cases[] = {{"an id with key files", kOwn, true}, {"a random id", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComValue id = c.id ? Uuid(c.id) : RandomUuid();
    CaptureStdout();
    // With a null id the helper is left to choose the device's id, so the local id is not the
    // device's in that case and is compared only when there are keys. The output is captured
    // around this call because the key records are looked up while the device is being made.
    wComDevice* d = s.AddDevice(c.id ? &id : nullptr);
    std::string out = CapturedStdout();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(out.find(c.keys ? "ComPrivateKey_InitializePtr: 1" : "ComPrivateKey_InitializePtr: 0"),
              std::string::npos) << out;
    EXPECT_NE(out.find(c.keys ? "ComPublicKey_InitializePtr: 1" : "ComPublicKey_InitializePtr: 0"),
              std::string::npos) << out;
    EXPECT_EQ(d->privateKey != nullptr, c.keys);
    EXPECT_EQ(d->publicKey != nullptr, c.keys);

    // "Sign": a signature that the public record verifies, or "no key".
    ComMessage m{};
    uint8_t area[32];
    const uint8_t challenge[] = {1, 4, 9, 8, 7, 6};
    Buffer_Set(&m.body, area, sizeof(area));
    Buffer_AddBuffer(&m.body, challenge, sizeof(challenge));
    m.type = ComMessage_Type_ServiceRequest;
    m.method = Str("Sign");
    m.src = RandomUuid();
    m.id = U8(3);
    wComDevice_MessageReceived(d, &m, Now());
    ComMessage* answer = FirstOfType(s.transport, ComMessage_Type_ServiceResponse);
    ASSERT_NE(answer, nullptr);
    if (c.keys) {
      // One status byte, one length byte and the signature: a 1024-bit key gives 128 bytes, 130 in
      // all.
      ASSERT_EQ(answer->body.length, 2u + 128u);
      EXPECT_EQ(answer->body.data[0], wComDevice_SIGN_OK);
      // The signature covers the four challenge bytes alone; the version and length in front of
      // them are skipped with + 2. Its length is taken from byte 1 of the answer.
      EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(d->publicKey), challenge + 2, 4, answer->body.data + 2,
                                       answer->body.data[1]),
                0);
    } else {
      ASSERT_EQ(answer->body.length, 1u);
      EXPECT_EQ(answer->body.data[0], wComDevice_SIGN_NO_KEY);
    }
    wComTransport_DestroyMessage(&s.transport, answer);

    // "Encrypt" towards the peer: signed with the device's key, or unsigned.
    ComValue function = Str("Core"), peer = Uuid(kPeerId);
    wComSession* session = s.AddSession(d, nullptr, &function, nullptr, &peer);
    // This call only asks for encryption. The message itself is produced by the work turns that
    // follow, which is why their output is captured.
    ASSERT_EQ(wComSession_Encrypt(session), 0);
    CaptureStdout();
    wComSession_Work(session, Now());  // the keep-alive first
    wComSession_Work(session, Now());
    out = CapturedStdout();
    ComMessage* encrypt = FirstOfType(s.transport, ComMessage_Type_ServiceRequest);
    ASSERT_NE(encrypt, nullptr) << out;
    EXPECT_EQ(encrypt->cryptography.RSA_Signed, c.keys ? 1 : 0);
    // Both sides are booleans: the notice has to be missing when there are keys and present when
    // there are none.
    EXPECT_EQ(out.find("No private key set!") == std::string::npos, c.keys) << out;
    if (c.keys) {
      EXPECT_EQ(memcmp(encrypt->body.data, id.payload.UUID, 16), 0) << "the signer is the device's id";
    }
    // Removed together with a work turn, so that the second case finds its own unsigned request
    // and not this signed one.
    wComTransport_DestroyMessage(&s.transport, encrypt);
    s.Work(Now());
  }
  KeyStore_Clear();  // the peer's record the sessions looked up
}

// ---- "Discover" over two stacks ------------------------------------------------------------------------

const char* const kName1 = "a1a1a1a1-0000-4000-8000-000000000001";
const char* const kName2 = "b2b2b2b2-0000-4000-8000-000000000002";
const char* const kName3 = "c3c3c3c3-0000-4000-8000-000000000003";


// The terminating zero is included, as it is in the answer: "Core" gives 5 bytes and an empty text
// gives 1.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + strlen(text) + 1); }
std::vector<uint8_t> NameBytes(const char* text) {
  // An id travels as its 16 raw bytes, not as the 36 characters of its text form.
  ComValue v = Uuid(text);
  return std::vector<uint8_t>(v.payload.UUID, v.payload.UUID + 16);
}
void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

class DiscoverTest : public StackTest {
 protected:
  ~DiscoverTest() override {
    // The configuration is process-wide and owned here through a Jansson reference. json_decref
    // accepts null, so tests that set none need no special case; the pointer is cleared so that a
    // later test does not use freed memory.
    json_decref(g_VexaCore.config);
    g_VexaCore.config = nullptr;
  }

  // A "Discover" from the given device of side A to the device of side B; the answer's body.
  std::vector<uint8_t> Discover(wComDevice* from, EventLog& log) {
    ComMessage* request = nullptr;
    EXPECT_EQ(wComDevice_CreateMessage(from, ComMessage_Type_ServiceRequest, 0, &request), 0);
    request->dst = idB;
    ComMessage_SetMethodString(request, "Discover");
    // Watching starts before the message is sent, so no event of the exchange can be missed.
    log.Watch(request);
    EXPECT_EQ(wComDevice_SendMessage(from, request, 1000, 0), 0);
    // Both stacks run until the answer is in or the 500 are used up. In the second case the loop
    // finds nothing and the empty result makes the caller's comparison fail.
    EXPECT_TRUE(net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 500));
    for (const auto& e : log.entries)
      if (e.event == ComMessage_Event_RESPONSE) return e.other;
    return {};
  }

  LinkedStacks net;
  const ComValue idA = Uuid("aaaaaaaa-0000-4000-8000-00000000000a");
  const ComValue idZ = Uuid("dddddddd-0000-4000-8000-00000000000d");
  const ComValue idB = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
};

TEST_F(DiscoverTest, TheAnswerListsTheSessionsTheAskerMaySeeByteByByte) {
  wComDevice* a = net.a.AddDevice(&idA);
  wComDevice* z = net.a.AddDevice(&idZ);
  wComDevice* b = net.b.AddDevice(&idB);
  ComValue core = Str("Core"), hardware = Str("Hardware"), other = Str("Other"), ch0 = U8(0), ch5 = U8(5);
  // The last argument ties a session to one remote device. The first has none and is open to all
  // askers, the second is for idA and the third for idZ, so each asker should see two of the
  // three.
  net.b.AddSession(b, kName1, &core, nullptr, nullptr);
  net.b.AddSession(b, kName2, &hardware, &ch0, &idA);
  net.b.AddSession(b, kName3, &other, &ch5, &idZ);

  // One session in the answer: 16 name bytes, the type and text of the function, then the channel.
  // A missing channel is the single byte 0, while channel 0 takes two bytes, its type and the
  // value, so the two cannot be confused.
  auto entry = [](const char* name, const char* function, std::vector<uint8_t> channel) {
    std::vector<uint8_t> out = NameBytes(name);
    out.push_back(ComValue_Type_STRING);
    Append(out, Bytes(function));
    Append(out, channel);
    return out;
  };
  std::vector<uint8_t> head = {1};
  head.insert(head.end(), 16, 0);

  struct {
    const char* name;
    wComDevice* from;
    const char* config;  // the core configuration, or none
    const char* deviceName;
    const char* area;
    std::vector<std::vector<uint8_t>> sessions;
  } cases[] = {
      {"an asker sees the open sessions and its own; no configuration gives empty texts", a, nullptr, "", "",
       {entry(kName1, "Core", {0}), entry(kName2, "Hardware", {ComValue_Type_UI8, 0})}},
      {"another asker sees the open sessions and its own, with the configured name and area", z,
       "{\"name\":\"Home\",\"area\":\"Attic\"}", "Home", "Attic",
       {entry(kName1, "Core", {0}), entry(kName3, "Other", {ComValue_Type_UI8, 5})}},
      {"an area that is not a text is sent as an empty text", a, "{\"name\":\"KTX01\",\"area\":4}", "KTX01", "",
       {entry(kName1, "Core", {0}), entry(kName2, "Hardware", {ComValue_Type_UI8, 0})}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's configuration is released before the next is loaded. A case without one
    // leaves a null pointer, which the answer has to cope with.
    json_decref(g_VexaCore.config);
    g_VexaCore.config = c.config ? json_loads(c.config, 0, nullptr) : nullptr;
    // The order is the head, the name, the area and then the sessions as they were added. For the
    // first case that is 17 + 1 + 1 bytes, 23 for "Core" and 28 for "Hardware" with its channel,
    // 70 in all.
    std::vector<uint8_t> expected = head;
    Append(expected, Bytes(c.deviceName));
    Append(expected, Bytes(c.area));
    for (auto& s : c.sessions) Append(expected, s);
    EventLog log;
    EXPECT_EQ(Discover(c.from, log), expected);
    // The answer was stamped WCOM, so A confirmed it and B's queue lets it go at once.
    net.Run(50);
    EXPECT_EQ(CountType(net.b.transport, ComMessage_Type_ServiceResponse), 0);
    EXPECT_EQ(net.link.Stats(MemoryLink::A).sent > 0, true);
  }
}

TEST_F(DiscoverTest, AnAnswerLargerThanOneFrameArrivesWholeInSegments) {
  wComDevice* a = net.a.AddDevice(&idA);
  wComDevice* b = net.b.AddDevice(&idB);
  ComValue core = Str("Core");
  // The sessions share one name and differ only in their channel. None is tied to a remote device,
  // so all 30 belong in the answer.
  for (uint8_t i = 0; i < 30; i++) {
    ComValue ch = U8(i);
    net.b.AddSession(b, kName1, &core, &ch);
  }
  EventLog log;
  std::vector<uint8_t> answer = Discover(a, log);
  // Version, 16 bytes, two empty texts, then 30 entries of 16 name bytes, "Core" and UI8 i.
  ASSERT_EQ(answer.size(), 1u + 16 + 2 + 30u * (16 + 6 + 2));
  // The total is 19 + 30 * 24 = 739 bytes. The last byte is the channel of the last session, so a
  // lost or misplaced final segment would show here.
  EXPECT_EQ(answer.back(), 29);
  // The answer is already in; the extra time would bring out a repeated answer, a late time-out or
  // segments still waiting on side B.
  net.Run(2000);
  EXPECT_EQ(log.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(log.Count(ComMessage_Event_TIMEOUT), 0) << log.Names();
  EXPECT_EQ(net.b.Queued(), 0);
}

}  // namespace

namespace {

// A hook without a context has nothing to send and returns 0. Otherwise it sets the type and the
// method only, so the addresses checked in the test must come from the device and the session.
int ProduceNamed(void* context, ComMessage* m, uint64_t) {
  if (!context) return 0;
  m->type = ComMessage_Type_UnAck;
  ComMessage_SetMethodString(m, (const char*)context);
  return 1;
}

TEST_F(DeviceTest, PullingTakesTurnsBetweenTheDeviceHookAndItsSessionsAndStampsWhatTheyGive) {
  const ComValue id = RandomUuid(), network = RandomUuid(), remote = RandomUuid(), f = Str("F"), ch = U8(1);
  wComDevice* d = s.AddDevice(&id, &network);
  ComMessage_FuncOut_Set(&d->funcOut, (void*)"device", ProduceNamed, nullptr, nullptr);
  // The middle session has no name and so gives nothing. It has to be passed over without blocking
  // s3 behind it.
  const char* names[] = {"s1", nullptr, "s3"};
  for (const char* name : names) {
    wComSession* session = s.AddSession(d, nullptr, &f, &ch, &remote);
    ComMessage_FuncOut_Set(&session->funcOut, (void*)name, ProduceNamed, nullptr, nullptr);
  }
  std::vector<std::string> produced;
  for (int i = 0; i < 8; i++) {
    ComMessage offered{};
    uint8_t area[ComMessage_MAX_SIZE];
    Buffer_Set(&offered.body, area, sizeof(area));
    // A call may end without a message even though others are still to come, so the loop goes on
    // instead of stopping there. The 8 calls yield 4 messages.
    if (wComTransport_NextMessage(&s.transport, &offered, Now()) != 1) continue;
    produced.push_back(offered.method.payload.STRING);
    EXPECT_EQ(ComValue_Compare(&offered.src, &id), 0);
    EXPECT_EQ(ComValue_Compare(&offered.network, &network), 0);
    if (produced.back() == "s1") {
      // Function, channel and destination belong to the session and are checked on its message
      // only; the source and network above are the device's and hold for its own hook as well.
      EXPECT_EQ(ComValue_Compare(&offered.function, &f), 0);
      EXPECT_EQ(ComValue_Compare(&offered.channel, &ch), 0);
      EXPECT_EQ(ComValue_Compare(&offered.dst, &remote), 0);
    }
  }
  // After the last session the turn returns to the device's hook, so no source that is ready to
  // send can keep the others out.
  EXPECT_EQ(produced, std::vector<std::string>({"device", "s1", "s3", "device"}));
}

TEST_F(DeviceTest, ARemovedDeviceIsReleasedOnTheNextWorkAndLeavesItsSessionsToTheirOwners) {
  wComDevice* d = s.AddDevice();
  const ComValue f = Str("F");
  wComSession* session = s.AddSession(d, nullptr, &f, nullptr);
  // The removal clears the variable it is given, so a copy is passed. After the work turn below d
  // points to a released device and must not be used.
  wComDevice* handle = d;
  wComTransport_RemoveDevice(&s.transport, &handle);
  EXPECT_EQ(handle, nullptr);
  // Removal only marks the device; it stays in the list until the transport works.
  EXPECT_EQ(s.transport.devices.count, 1);
  s.Work(Now());
  EXPECT_EQ(s.transport.devices.count, 0);
  // The session outlives its device, so its back pointer has to be cleared. Creating a message
  // then fails with -2 instead of reaching into released memory.
  EXPECT_EQ(session->device, nullptr);
  ComMessage* m = nullptr;
  EXPECT_EQ(wComSession_CreateMessage(session, nullptr, ComMessage_Type_UnAck, "x", 0, &m), -2);
}

}  // namespace
