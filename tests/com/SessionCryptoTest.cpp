// Session encryption and signatures between two stacks: the controller's side (A) answers
// "Encrypt" and serves JSON; the peer (B) plays the cloud, whose device id is the auth server's.
// The "Encrypt" answer table, who may change the controller, encrypted answers delivered once,
// AES body sizes and decryption errors, the initiator's schedule on the driven clock, the device
// "Sign" service, and the lifetimes of encrypted sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Libs/Buffer.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/EncryptRecord.h"
#include "com/KeyStore.h"
#include "Libs/File.h"
#include "tests/com/StackTest.h"
#include "tests/support/Capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* kDevice = "aaaaaaaa-0000-4000-8000-00000000000a";
const char* kStranger = "cccccccc-0000-4000-8000-00000000000c";

struct Pair {
  ComPrivateKey priv{};
  ComPublicKey pub{};
  explicit Pair(const char* id, ComKey_Size size = ComKey_Size_1024) {
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    if (ComPrivateKey_Generate(&priv, size, id, nullptr) != 0 || ComPrivateKey_ExportPublicKey(&priv, &pub) != 0)
      abort();
  }
};
// Generated once for the binary: the device's, the auth server's and a stranger's pair.
Pair& DeviceKeys() {
  static Pair* p = new Pair(kDevice);
  return *p;
}
Pair& ServerKeys() {
  static Pair* p = new Pair(KEYSTORE_AUTH_SERVER_ID);
  return *p;
}
Pair& StrangerKeys() {
  static Pair* p = new Pair(kStranger);
  return *p;
}
Pair& LargeKeys() {
  static Pair* p = new Pair("dddddddd-0000-4000-8000-00000000000d", ComKey_Size_2048);
  return *p;
}

struct Events {
  std::vector<int32_t> list;
  static int Hook(EventHooks*, int32_t event, EventHook* hook, void*) {
    ((Events*)hook->userData)->list.push_back(event);
    return 0;
  }
  int Count(int32_t e) const { return (int)std::count(list.begin(), list.end(), e); }
};

// What the controller's JSON handler saw.
struct Seen {
  int requests = 0;
  bool trusted = false;
  bool aes = false;
  std::string method;
  std::string name;  // the last "name" a request set
};

int Handler(void* context, ComMessage* m, json_t* request, json_t** reply, uint64_t) {
  auto* seen = (Seen*)context;
  seen->requests++;
  // The marks the trusted-session check reads (apps/App): decrypted, a verified signer, which one.
  seen->trusted = m->cryptography.RSA_Validated && KeyStore_IsAuthServer(m->signerKeyId);
  seen->aes = m->cryptography.AES_Decrypted;
  seen->method = m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "";
  const char* name = json_string_value(json_object_get(request, "name"));
  if (name) seen->name = name;
  // Which execution answered: a copy answered again carries the number of the first.
  *reply = json_pack("{s:i,s:i}", "ok", 1, "n", seen->requests);
  return 0;
}

class SessionCryptoTest : public StackTest {
 protected:
  void SetUp() override {
    EncryptRecord_Release();
    DeviceKeys();
    ServerKeys();
    StrangerKeys();
    LargeKeys();
    StackTest::SetUp();
    mkdir("certs", 0700);
    ASSERT_EQ(ComPublicKey_Save(&DeviceKeys().pub), 0);
    ASSERT_EQ(ComPublicKey_Save(&ServerKeys().pub), 0);
    idA = Uuid(kDevice);
    idB = Uuid(KEYSTORE_AUTH_SERVER_ID);
    dA = net.a.AddDevice(&idA);
    dB = net.b.AddDevice(&idB);
    wComDevice_SetKey(dA, &DeviceKeys().priv, &DeviceKeys().pub);
    wComDevice_SetKey(dB, &ServerKeys().priv, &ServerKeys().pub);
    ComValue core = Str("Core");
    sA = net.a.AddSession(dA, nullptr, &core, nullptr, nullptr);
    wComSession_SetJSONHandler(sA, Handler, &seen);
    sB = net.b.AddSession(dB, nullptr, &core, nullptr, &idA);
  }
  void TearDown() override { KeyStore_Clear(); }

  // B asks for encryption and runs until its sub-session exists (or 3 s passed).
  bool Establish() {
    EXPECT_EQ(wComSession_Encrypt(sB), 0);
    return net.RunUntil([&] { return sB->encryptionState == wComSession_EncryptionState_Established; }, 3000);
  }

  // A JSON Request from B's session; the RESPONSE events its callback saw.
  int Request(const char* method, EventLog& log) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(sB, &idA, ComMessage_Type_Request, method, json_object(), &m), 0);
    EXPECT_EQ(wComSession_SendMessage(sB, m, 1000, 1, EventLog::Callback, &log), 0);
    net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 1000);
    net.Run(100);
    return log.Count(ComMessage_Event_RESPONSE);
  }

  // The body of a hand-made "Encrypt" request from B to A: the plain block RSA-encrypted with A's
  // key (or, with encrypt false, the bytes as they stand) and, when signer is given, signed by it.
  // The key may be another device's in place of A's.
  Bytes EncryptBody(const Bytes& block, const ComPrivateKey* signer, bool encrypt = true, uint8_t sigLength = 128,
                    ComKey* to = nullptr) {
    Bytes body = block;
    if (encrypt) {
      uint8_t ct[256];
      uint32_t n = sizeof(ct);
      EXPECT_EQ(ComKey_Encrypt(to ? to : DeviceKeys().pub.key, block.data(), (uint32_t)block.size(), ct, &n), 0);
      body.assign(ct, ct + n);
    }
    if (signer) {
      uint8_t sig[256];
      uint32_t n = sizeof(sig);
      EXPECT_EQ(ComKey_CreateSignature(signer->memKey, body.data(), (uint32_t)body.size(), sig, &n), 0);
      Bytes head(signer->id.bytes, signer->id.bytes + 16);
      head.push_back(sigLength);
      head.insert(head.end(), sig, sig + n);
      body.insert(body.begin(), head.begin(), head.end());
    }
    return body;
  }

  // Sends such a body as an "Encrypt" request from B, marked RSA-encrypted (and signed); the
  // answer's body, empty when none came.
  Bytes SendEncrypt(const Bytes& body, bool isSigned) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(sB, &idA, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
    m->cryptography.RSA_Encrypted = 1;
    m->cryptography.RSA_Signed = isSigned;
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    EventLog log;
    log.Watch(m);
    EXPECT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
    net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 600);
    for (const auto& e : log.entries)
      if (e.event == ComMessage_Event_RESPONSE) return e.other;
    return {};
  }

  Bytes RawEncrypt(const Bytes& block, const ComPrivateKey* signer, bool encrypt = true, uint8_t sigLength = 128) {
    return SendEncrypt(EncryptBody(block, signer, encrypt, sigLength), signer != nullptr);
  }

  // A JSON message B's sub-session queues, its body encrypted.
  // A log, when given, receives its events; retries are the transport's.
  ComMessage* SendJSON(const char* method, json_t* value, ComMessage_Type type = ComMessage_Type_UnAck,
                       EventLog* log = nullptr, int32_t retries = 0) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(sB, &idA, type, method, value, &m), 0);
    if (!m) return nullptr;
    EXPECT_EQ(wComSession_SendMessage(sB, m, 500, retries, log ? EventLog::Callback : nullptr, log), 0);
    EXPECT_TRUE(m->cryptography.AES_Encrypted);
    return m;
  }

  // The frame of a message B sent as an observer on the link has it, rebuilt with an edited clear
  // header or body.
  Bytes Frame(const ComMessage* sent, const std::function<void(ComMessage&)>& edit = {}) {
    ComMessage upper{};
    ComMessage_Initialize(&upper, sent->type, (int32_t)sent->body.length + 64);
    ComMessage_Set(&upper, sent);
    Buffer_AddBuffer(&upper.body, sent->body.data, sent->body.length);
    if (edit) edit(upper);
    ComMessage lower{};
    uint8_t area[ComMessage_MAX_SIZE];
    Buffer_Set(&lower.body, area, sizeof(area));
    EXPECT_EQ(wComNetwork_BuildMessage(&net.b.network, &lower, &upper), 0);
    ComMessage_Dispose(&upper);
    return Bytes(area, area + lower.body.length);
  }

  // Bytes arriving on A's link as one frame.
  void Inject(const Bytes& bytes) {
    ComMessage f{};
    uint8_t area[ComMessage_MAX_SIZE];
    f.proto = ComMessage_ProtoType_WCOM;
    f.state = ComMessage_State_RECEIVED;
    Buffer_Set(&f.body, area, sizeof(area));
    Buffer_AddBuffer(&f.body, bytes.data(), (uint32_t)bytes.size());
    net.link.Up(MemoryLink::A).received(net.link.Up(MemoryLink::A).context, &f, Now());
    net.Run(20);
  }

  // An "Encrypt" request with that body, marked RSA-encrypted (and signed), arriving at A's
  // transport from that source.
  void ArriveEncrypt(const ComValue& from, const Bytes& body, bool isSigned = false) {
    ComValue core = Str("Core");
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, (int32_t)body.size());
    m.proto = ComMessage_ProtoType_WCOM;
    m.src = from;
    m.dst = idA;
    m.function = core;
    ComMessage_SetMethodString(&m, "Encrypt");
    m.id.type = ComValue_Type_UI16;
    m.cryptography.RSA_Encrypted = 1;
    m.cryptography.RSA_Signed = isSigned;
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    wComTransport_MessageReceived(&net.a.transport, &m, Now());
    ComMessage_Dispose(&m);
  }

  // B, the auth server, opens its session while "Encrypt" requests with these bodies (marked
  // signed or not) arrive from a stranger, perStep of them every 10 ms; whether it opened within
  // two attempts.
  bool OpensUnderFlood(const std::vector<Bytes>& bodies, int perStep, bool isSigned) {
    ComValue stranger = Uuid(kStranger);
    EventHooks_Hook(&sB->hooks, &events, Events::Hook);
    EXPECT_EQ(wComSession_Encrypt(sB), 0);
    size_t next = 0;
    for (int step = 0; step < 12000 && events.Count(wComSession_Event_EncryptFailed) < 2; step++) {
      for (int i = 0; i < perStep; i++) ArriveEncrypt(stranger, bodies[next++ % bodies.size()], isSigned);
      net.Run(10);
      if (sB->encryptionState == wComSession_EncryptionState_Established) return true;
    }
    return false;
  }

  static Bytes Block(uint8_t v0, uint8_t v1, uint8_t length, size_t keyBytes) {
    Bytes b = {v0, v1, length};
    for (size_t i = 0; i < keyBytes; i++) b.push_back((uint8_t)(i + 1));
    return b;
  }

  Events events;  // outlives the stacks, whose sessions raise Disposed as they go
  LinkedStacks net;
  ComValue idA{}, idB{};
  wComDevice* dA = nullptr;
  wComDevice* dB = nullptr;
  wComSession* sA = nullptr;
  wComSession* sB = nullptr;
  Seen seen;
};

// ---- who may change the controller ---------------------------------------------------------------

TEST_F(SessionCryptoTest, TheAuthServersSignedSessionCarriesAuthorityAndItsAnswersTravelEncrypted) {
  ASSERT_TRUE(Establish());
  ASSERT_EQ(sA->encryptedSessions.count, 1);
  auto* es = (wComSession*)sA->encryptedSessions.first->item;
  EXPECT_EQ(es->m_RemoteValidated, 1);
  EXPECT_EQ(es->encryptionState, wComSession_EncryptionState_Encrypted);

  EventLog log;
  EXPECT_EQ(Request("Read", log), 1);  // delivered once, decrypted
  EXPECT_EQ(seen.requests, 1);
  EXPECT_TRUE(seen.aes);
  EXPECT_TRUE(seen.trusted);
  ASSERT_EQ(log.entries.size() > 0, true);
  std::string answer;
  for (const auto& e : log.entries)
    if (e.event == ComMessage_Event_RESPONSE) answer.assign(e.other.begin(), e.other.end());
  EXPECT_NE(answer.find("\"ok\":1"), std::string::npos) << answer;
}

TEST_F(SessionCryptoTest, AnUnsignedEncryptOpensASessionWithoutAuthority) {
  wComDevice_SetKey(dB, nullptr, nullptr);
  ASSERT_TRUE(Establish());
  auto* es = (wComSession*)sA->encryptedSessions.first->item;
  EXPECT_EQ(es->m_RemoteValidated, 0);
  EventLog log;
  EXPECT_EQ(Request("Write", log), 1);
  EXPECT_TRUE(seen.aes);
  EXPECT_FALSE(seen.trusted);
}

// A request on an unsigned encrypted session may carry a signature block of its own in front of
// its encrypted body. The signature is checked once; the request is answered, with the authority
// of the session that carried it: none.
TEST_F(SessionCryptoTest, ASignedRequestOnAnUnsignedSessionIsAnsweredWithoutAuthority) {
  wComDevice_SetKey(dB, nullptr, nullptr);
  ASSERT_TRUE(Establish());
  EventLog log;
  ComMessage* m = SendJSON("Write", json_object(), ComMessage_Type_Request, &log);
  ASSERT_NE(m, nullptr);
  uint8_t sig[256];
  uint32_t n = sizeof(sig);
  ASSERT_EQ(ComKey_CreateSignature(ServerKeys().priv.memKey, m->body.data, m->body.length, sig, &n), 0);
  Bytes block(ServerKeys().priv.id.bytes, ServerKeys().priv.id.bytes + 16);
  block.push_back((uint8_t)n);
  block.insert(block.end(), sig, sig + n);
  block.insert(block.end(), m->body.data, m->body.data + m->body.length);
  ASSERT_EQ(ComMessage_Alloc(m, (uint32_t)block.size()), 0);
  Buffer_AddBuffer(&m->body, block.data(), (uint32_t)block.size());
  m->cryptography.RSA_Signed = 1;
  ASSERT_TRUE(net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 1000));
  EXPECT_EQ(seen.requests, 1);
  EXPECT_TRUE(seen.aes);
  EXPECT_FALSE(seen.trusted);
}

TEST_F(SessionCryptoTest, AnEncryptSignedByAnotherKeyCarriesNoAuthority) {
  // The stranger's key is known, so its signature verifies, but it is not the auth server's.
  ASSERT_EQ(ComPublicKey_Save(&StrangerKeys().pub), 0);
  wComDevice_SetKey(dB, &StrangerKeys().priv, &StrangerKeys().pub);
  ASSERT_TRUE(Establish());
  auto* es = (wComSession*)sA->encryptedSessions.first->item;
  EXPECT_EQ(es->m_RemoteValidated, 1);
  EventLog log;
  EXPECT_EQ(Request("Write", log), 1);
  EXPECT_FALSE(seen.trusted);
}

TEST_F(SessionCryptoTest, APlainRequestCarriesNoAuthority) {
  EventLog log;
  EXPECT_EQ(Request("Read", log), 1);
  EXPECT_EQ(seen.requests, 1);
  EXPECT_FALSE(seen.aes);
  EXPECT_FALSE(seen.trusted);
}

// ---- the "Encrypt" answer table -----------------------------------------------------------------

TEST_F(SessionCryptoTest, EncryptAnswerTable) {
  // An impostor: the stranger's key under the auth server's id, so its signatures do not verify.
  ComPrivateKey impostor;
  ComPrivateKey_Initialize(&impostor, nullptr);
  uint8_t bytes[COMPRIVATEKEY_FILE_MAX];
  uint32_t n = sizeof(bytes);
  ASSERT_GT(ComPrivateKey_ToBytes(&StrangerKeys().priv, bytes, &n), 0);
  ASSERT_GT(ComPrivateKey_FromBytes(&impostor, bytes, &n), 0);
  ASSERT_EQ(uuid_Parse(&impostor.id, KEYSTORE_AUTH_SERVER_ID), 0);
  struct Case {
    const char* name;
    Bytes block;
    const ComPrivateKey* signer;
    bool encrypt;
    uint8_t sigLength;
    Bytes answerHead;  // the first bytes of the answer; empty: no answer
    int sessions;      // encrypted sessions on A afterwards
  } cases[] = {
      {"a good signed block", Block(1, 1, 32, 32), &ServerKeys().priv, true, 128, {0, ComValue_Type_UUID}, 1},
      {"a good unsigned block", Block(1, 1, 32, 32), nullptr, true, 128, {0, ComValue_Type_UUID}, 1},
      {"key length 31", Block(1, 1, 31, 32), nullptr, true, 128, {255}, 0},
      {"a short key", Block(1, 1, 32, 20), nullptr, true, 128, {255}, 0},
      {"an unknown block version", Block(2, 1, 32, 32), nullptr, true, 128, {255}, 0},
      {"a block that does not decrypt", Bytes(128, 0x42), nullptr, false, 128, {255}, 0},
      {"a signer whose key is missing", Block(1, 1, 32, 32), &StrangerKeys().priv, true, 128, {1}, 0},
      {"a signature that does not verify", Block(1, 1, 32, 32), &impostor, true, 128, {1}, 0},
      {"signature length 0 is dropped", Block(1, 1, 32, 32), &ServerKeys().priv, true, 0, {}, 0},
  };
  uint8_t salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key opens one session only: each case brings its own.
    Bytes block = c.block;
    if (c.encrypt && block.size() > 3) block[3] = ++salt;
    Bytes answer = RawEncrypt(block, c.signer, c.encrypt, c.sigLength);
    if (c.answerHead.empty()) {
      EXPECT_TRUE(answer.empty());
    } else {
      ASSERT_GE(answer.size(), c.answerHead.size());
      EXPECT_EQ(Bytes(answer.begin(), answer.begin() + (long)c.answerHead.size()), c.answerHead);
      if (c.answerHead[0] == 0) {
        EXPECT_EQ(answer.size(), 18u);
        ASSERT_GT(sA->encryptedSessions.count, 0);
        auto* es = (wComSession*)LinkedList_GetLast(&sA->encryptedSessions);
        EXPECT_EQ(memcmp(es->function.payload.UUID, answer.data() + 2, 16), 0);
        EXPECT_EQ(ComValue_Compare(&es->remote, &idB), 0);
        EXPECT_EQ(es->channel.type, ComValue_Type_NONE);
        EXPECT_GT(es->expires, Now());
      }
    }
    EXPECT_EQ(sA->encryptedSessions.count, c.sessions);
    while (sA->encryptedSessions.first) {
      auto* es = (wComSession*)LinkedList_RemoveNode(&sA->encryptedSessions, sA->encryptedSessions.first);
      wComDevice_DestroySession(dA, es);
    }
  }
  ComPrivateKey_Dispose(&impostor);
}

TEST_F(SessionCryptoTest, ARetransmittedEncryptGetsTheSessionItOpened) {
  Bytes block = Block(1, 1, 32, 32);
  Bytes first = RawEncrypt(block, &ServerKeys().priv);
  Bytes again = RawEncrypt(block, &ServerKeys().priv);
  ASSERT_EQ(first.size(), 18u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(sA->encryptedSessions.count, 1);
}

// ---- encrypted bodies -----------------------------------------------------------------------------

// The body of the message B's sub-session queues for the given plain body.
Bytes SentBody(wComSession* sB, const ComValue& idA, const Bytes& plain) {
  ComMessage* m = nullptr;
  EXPECT_EQ(wComSession_CreateMessage(sB, &idA, ComMessage_Type_UnAck, "x", -1, &m), 0);
  if (!m) return {};
  Buffer_AddBuffer(&m->body, plain.data(), (uint32_t)plain.size());
  EXPECT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(m->cryptography.AES_Encrypted);
  return Bytes(m->body.data, m->body.data + m->body.length);
}

TEST_F(SessionCryptoTest, AesBodiesAreTheIvAndWholeBlocks) {
  ASSERT_TRUE(Establish());
  struct Case {
    size_t plain, sent;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {100, 128}};
  for (const Case& c : cases) EXPECT_EQ(SentBody(sB, idA, Bytes(c.plain, 7)).size(), c.sent) << c.plain;
  // The IV is new for every message.
  Bytes one = SentBody(sB, idA, {}), two = SentBody(sB, idA, {});
  EXPECT_NE(Bytes(one.begin(), one.begin() + 16), Bytes(two.begin(), two.begin() + 16));
}

TEST_F(SessionCryptoTest, DecryptionErrors) {
  ASSERT_TRUE(Establish());
  wComSession* sub = sB->encryptedSession;
  Bytes good = SentBody(sB, idA, Bytes(20, 3));
  Bytes tampered = good;
  tampered.back() ^= 0x01;  // the padding block no longer decrypts to a valid pad
  struct Case {
    const char* name;
    wComSession* session;
    Bytes body;
    bool aes;
    int code;
  } cases[] = {
      {"the good body", sub, good, true, 0},
      {"an AES body on a session that is not Encrypted", sA, good, true, -4},
      {"fewer than 16 IV bytes", sub, Bytes(good.begin(), good.begin() + 10), true, -5},
      {"a tampered padding", sub, tampered, true, -6},
      {"a body that is not a whole block", sub, Bytes(good.begin(), good.end() - 3), true, -6},
      {"nothing to decrypt", sub, good, false, 1},
  };
  for (const Case& c : cases) {
    ComMessage m{};
    uint8_t area[256];
    Buffer_Set(&m.body, area, sizeof(area));
    Buffer_AddBuffer(&m.body, c.body.data(), (uint32_t)c.body.size());
    m.cryptography.AES_Encrypted = c.aes;
    ComMessage* copy = nullptr;
    EXPECT_EQ(wComSession_DecryptMessage(c.session, &m, &copy), c.code) << c.name;
    if (c.code == 0) {
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->body.length, 20u);
      EXPECT_TRUE(copy->cryptography.AES_Decrypted);
    } else {
      EXPECT_EQ(copy, nullptr) << c.name;
    }
    ComMessage_DisposePtr(&copy);
  }
  // RSA bodies need the device's private key.
  ComMessage m{};
  uint8_t area[8] = {0};
  Buffer_Set(&m.body, area, sizeof(area));
  Buffer_AddBuffer(&m.body, area, 8);
  m.cryptography.RSA_Encrypted = 1;
  ComMessage* copy = nullptr;
  wComDevice_SetKey(dA, nullptr, nullptr);
  EXPECT_EQ(wComSession_DecryptMessage(sA, &m, &copy), -1);
}

TEST_F(SessionCryptoTest, ATamperedRequestIsDroppedAndNeverHandled) {
  ASSERT_TRUE(Establish());
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateJSONMessage(sB, &idA, ComMessage_Type_UnAck, "Read", json_object(), &m), 0);
  ASSERT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
  m->body.data[m->body.length - 1] ^= 0x55;
  net.Run(200);
  EXPECT_EQ(seen.requests, 0);
}

// A flipped bit in a middle cipher block on its way garbles one plain block and flips the next;
// the request does not parse, and the parser's complaint must not carry the decrypted text.
TEST_F(SessionCryptoTest, ARequestGarbledOnItsWayLeavesNoDecryptedTextInTheLog) {
  ASSERT_TRUE(Establish());
  EventLog log;
  ComMessage* sent = SendJSON("Write", json_pack("{s:s}", "secret", "Pa55phrase-of-the-owner-0123456789"),
                              ComMessage_Type_Request, &log);
  ASSERT_NE(sent, nullptr);
  Bytes garbled = Frame(sent, [](ComMessage& m) { m.body.data[16 + 16 + 3] ^= 0x01; });
  wComSession_DestroyMessage(sB, sent);  // what the observer sends instead
  net.Run(50);
  CaptureStdout();
  Inject(garbled);
  std::string out = CapturedStdout();
  EXPECT_EQ(seen.requests, 0);
  EXPECT_NE(out.find("ComMessage_ReadJSON"), std::string::npos) << out;
  for (const char* piece : {"Pa55p", "secret", "-0123456789"}) EXPECT_EQ(out.find(piece), std::string::npos) << piece;
}

// ---- replays ---------------------------------------------------------------------------------------

// An observer on the path, without the key, keeps the frame of an encrypted request and sends it
// again later, as it was or under another clear header. None is handled a second time; the
// sender's own retransmission (the same message again while its answer is missing) is answered
// again from what the first one got (below).
TEST_F(SessionCryptoTest, ACapturedEncryptedBodyIsRefusedAgainExceptAsTheSendersRetransmission) {
  ASSERT_TRUE(Establish());
  ComMessage* sent = SendJSON("Write", json_pack("{s:i}", "code", 0));
  ASSERT_NE(sent, nullptr);
  Bytes same = Frame(sent);
  Bytes otherMethod = Frame(sent, [](ComMessage& m) { ComMessage_SetMethodString(&m, "Read"); });
  Bytes otherId = Frame(sent, [](ComMessage& m) { m.id.payload.UI16 ^= 0x100; });
  Bytes otherChannel = Frame(sent, [](ComMessage& m) { m.channel = Str("Services"); });
  net.Run(100);
  ASSERT_EQ(seen.requests, 1);
  struct Case {
    const char* name;
    const Bytes* bytes;
    uint64_t afterMs;  // since the first delivery
    int handled;       // the requests handled so far
  } cases[] = {
      {"the same frame at once: the sender's retransmission", &same, 0, 1},
      {"the body under another method", &otherMethod, 0, 1},
      {"the body under another message id", &otherId, 0, 1},
      {"the body under another channel", &otherChannel, 0, 1},
      {"the same frame once a retransmission can no longer come", &same, wComSession_RETRANSMIT_WINDOW_MS + 100, 1},
  };
  uint64_t delivered = Now();
  for (const Case& c : cases) {
    if (Now() < delivered + c.afterMs) net.Run(delivered + c.afterMs - Now(), 50);
    Inject(*c.bytes);
    EXPECT_EQ(seen.requests, c.handled) << c.name;
  }
  EXPECT_EQ(seen.method, "Write");
  // New requests of the sender go on being handled.
  ASSERT_NE(SendJSON("Write", json_object()), nullptr);
  net.Run(100);
  EXPECT_EQ(seen.requests, 2);
}

// The answer to "Write OLD" is lost, "Write NEW" follows, and the sender's transport then sends
// "Write OLD" again: it gets the answer the first one got, and the name stays NEW. A copy an
// observer sends within the window is not carried out either.
TEST_F(SessionCryptoTest, ACopyOfARequestWithinTheWindowGetsTheFirstAnswerAndIsNotCarriedOutAgain) {
  ASSERT_TRUE(Establish());
  bool loseAnswers = false;
  net.link.SetTap([&](MemoryLink::Side from, const MemoryLink::Frame&) { return !(loseAnswers && from == MemoryLink::A); });
  EventLog oldLog, newLog;
  loseAnswers = true;
  ComMessage* old = SendJSON("Write", json_pack("{s:s}", "name", "OLD"), ComMessage_Type_Request, &oldLog, 3);
  ASSERT_NE(old, nullptr);
  Bytes copy = Frame(old);
  net.Run(100);
  loseAnswers = false;
  ASSERT_EQ(seen.requests, 1);
  ASSERT_EQ(oldLog.Count(ComMessage_Event_RESPONSE), 0);
  ASSERT_NE(SendJSON("Write", json_pack("{s:s}", "name", "NEW"), ComMessage_Type_Request, &newLog, 3), nullptr);
  ASSERT_TRUE(net.RunUntil([&] { return newLog.Count(ComMessage_Event_RESPONSE) > 0; }, 1000));
  ASSERT_EQ(seen.name, "NEW");
  ASSERT_TRUE(net.RunUntil([&] { return oldLog.Count(ComMessage_Event_RESPONSE) > 0; }, 3000));
  EXPECT_EQ(seen.requests, 2);
  EXPECT_EQ(seen.name, "NEW");
  std::string answer;
  for (const auto& e : oldLog.entries)
    if (e.event == ComMessage_Event_RESPONSE && answer.empty()) answer.assign(e.other.begin(), e.other.end());
  EXPECT_NE(answer.find("\"n\":1"), std::string::npos) << answer;
  Inject(copy);
  EXPECT_EQ(seen.requests, 2);
  EXPECT_EQ(seen.name, "NEW");
}

// CBC lets an observer without the key reshape a captured body: blocks of it appended again (the
// last block last, so the padding stays valid), or another IV. The result decrypts, and the JSON
// reader, which stops at the NUL, would find the captured request in it.
TEST_F(SessionCryptoTest, ACapturedBodyWithBlocksAppendedOrAnotherIvIsRefusedUnderAnyHeader) {
  ASSERT_TRUE(Establish());
  ComMessage* sent = SendJSON("enable", json_pack("{s:s}", "app", "0123456789abcdef0123456789"));
  ASSERT_NE(sent, nullptr);
  ASSERT_GE(sent->body.length, 64u);  // the IV and three blocks at least
  auto appendLastTwo = [](ComMessage& m) {
    Bytes tail(m.body.data + m.body.length - 32, m.body.data + m.body.length);
    Buffer_AddBuffer(&m.body, tail.data(), (uint32_t)tail.size());
  };
  Bytes appended = Frame(sent, [&](ComMessage& m) {
    appendLastTwo(m);
    ComMessage_SetMethodString(&m, "disable");
  });
  // Any block may go in front of the two: the padding comes from the last one alone.
  Bytes appendedSameHeader = Frame(sent, [&](ComMessage& m) {
    Bytes first(m.body.data + 16, m.body.data + 32);
    Buffer_AddBuffer(&m.body, first.data(), (uint32_t)first.size());
    appendLastTwo(m);
  });
  Bytes otherIv = Frame(sent, [](ComMessage& m) { m.body.data[3] ^= 0x20; });
  net.Run(100);
  ASSERT_EQ(seen.requests, 1);
  struct Case {
    const char* name;
    const Bytes* bytes;
    uint64_t atMs;  // since the first delivery
  } cases[] = {
      {"three blocks appended, at once, same header", &appendedSameHeader, 0},
      {"another IV, at once, same header", &otherIv, 0},
      {"two blocks appended under another method, 15 s later", &appended, 15000},
  };
  uint64_t delivered = Now();
  for (const Case& c : cases) {
    if (Now() < delivered + c.atMs) net.Run(delivered + c.atMs - Now(), 50);
    Inject(*c.bytes);
    EXPECT_EQ(seen.requests, 1) << c.name;
  }
  EXPECT_EQ(seen.method, "enable");
}

// A JSON body is its text and its NUL; whatever stands behind the NUL is no part of what a sender
// writes, and the body is refused even when the key holder sent it.
TEST_F(SessionCryptoTest, AJsonBodyWithBytesAfterItsNulIsRefused) {
  ASSERT_TRUE(Establish());
  struct Case {
    const char* name;
    Bytes plain;
    bool handled;
  } cases[] = {
      {"the text and its NUL", {'{', '}', 0}, true},
      {"the text without a NUL", {'{', '}'}, true},
      {"a byte after the NUL", {'{', '}', 0, 'x'}, false},
      {"a second document after the NUL", {'{', '}', 0, '{', '}', 0}, false},
  };
  for (const Case& c : cases) {
    int before = seen.requests;
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(sB, &idA, ComMessage_Type_UnAck, "Read", -1, &m), 0);
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->body, c.plain.data(), (uint32_t)c.plain.size());
    ASSERT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
    net.Run(100);
    EXPECT_EQ(seen.requests - before, c.handled ? 1 : 0) << c.name;
  }
}

// An observer captured a session's "Encrypt" and a request sent under it. Once the session has
// ended, in the same run or after a restart, the "Encrypt" opens no session again, so the
// captured request finds no session to be replayed under.
TEST_F(SessionCryptoTest, ACapturedEncryptNeverOpensASessionAgain) {
  struct Case {
    const char* name;
    const ComPrivateKey* signer;
    bool restart;
  } cases[] = {
      {"signed, after the session ended", &ServerKeys().priv, false},
      {"signed, after a restart", &ServerKeys().priv, true},
      {"unsigned, after the session ended", nullptr, false},
  };
  uint8_t salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = Block(1, 1, 32, 32);
    block[3] = ++salt;
    Bytes body = EncryptBody(block, c.signer);
    Bytes answer = SendEncrypt(body, c.signer != nullptr);
    ASSERT_EQ(answer.size(), 18u);
    ASSERT_EQ(answer[0], 0);
    // The genuine peer talks under the session it opened; the observer keeps the frame.
    ComValue sessionId = Uuid("00000000-0000-4000-8000-000000000000");
    memcpy(sessionId.payload.UUID, answer.data() + 2, 16);
    wComSession* peer = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(dB, "", &sessionId, nullptr, &idA, &peer), 0);
    ASSERT_EQ(wComSession_SetEncryptionKey(peer, block.data() + 3), 0);
    ComMessage* write = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(peer, &idA, ComMessage_Type_UnAck, "Write", json_pack("{s:s}", "name", "OLD"),
                                            &write),
              0);
    ASSERT_EQ(wComSession_SendMessage(peer, write, 500, 0, nullptr, nullptr), 0);
    ComMessage captured{};
    ComMessage_Initialize(&captured, write->type, (int32_t)write->body.length);
    ComMessage_Set(&captured, write);
    Buffer_AddBuffer(&captured.body, write->body.data, write->body.length);
    int handled = seen.requests;
    net.Run(100);
    ASSERT_EQ(seen.requests, handled + 1);
    // The peer goes; its session on A ends without keep-alives.
    wComDevice_DestroySession(dB, peer);
    net.Run(wComSession_EXPIRY_MS + 1000, 100);
    ASSERT_EQ(sA->encryptedSessions.count, 0);
    if (c.restart) {
      EncryptRecord_Release();
      KeyStore_Clear();
    }
    Bytes again = SendEncrypt(body, c.signer != nullptr);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again[0], 0);
    EXPECT_EQ(sA->encryptedSessions.count, 0);
    if (again.size() == 18 && again[0] == 0) {
      // A revived session: the captured request under the new id.
      Inject(Frame(&captured, [&](ComMessage& m) { memcpy(m.function.payload.UUID, again.data() + 2, 16); }));
    }
    ComMessage_Dispose(&captured);
    EXPECT_EQ(seen.requests, handled + 1);
  }
  // What survives a restart is in the working directory.
  EXPECT_GT(File_Size(ENCRYPTRECORD_FILE), 0u);
}

// ---- a flood of "Encrypt" requests ---------------------------------------------------------------

// A hostile peer sends unsigned "Encrypt" requests, each with a key of its own, as fast as the
// link takes them: under its own address and under others'. The RSA work per second, the
// sessions one remote holds and the sessions of all remotes are bounded; a signed session that
// is in use survives, and the device still answers "Discover" in the middle of it.
TEST_F(SessionCryptoTest, AFloodOfEncryptRequestsIsBoundedAndLeavesTheDeviceAnswering) {
  ASSERT_TRUE(Establish());
  ASSERT_EQ(sA->encryptedSessions.count, 1);
  auto* legit = (wComSession*)sA->encryptedSessions.first->item;
  // Ciphertexts made once: RSA encryption on the hostile side is not what is measured here. As
  // many as the first second's requests: a body seen once is answered without RSA work.
  std::vector<Bytes> bodies;
  for (int i = 0; i < 400; i++) {
    Bytes block = Block(1, 1, 32, 32);
    block[3] = (uint8_t)i;
    block[4] = (uint8_t)(i >> 8);
    uint8_t ct[256];
    uint32_t n = sizeof(ct);
    ASSERT_EQ(ComKey_Encrypt(DeviceKeys().pub.key, block.data(), (uint32_t)block.size(), ct, &n), 0);
    bodies.emplace_back(ct, ct + n);
  }
  auto encrypt = [&](const ComValue& from, const Bytes& body) { ArriveEncrypt(from, body); };
  auto sessionsOf = [&](const ComValue& remote) {
    int n = 0;
    for (wComSession* s : LinkedList_Items<wComSession>(sA->encryptedSessions)) n += ComValue_Compare(&s->remote, &remote) == 0;
    return n;
  };
  uint64_t second = Now() / 1000 * 1000 + 1000;
  net.Run(second - Now());
  size_t answersBefore = net.a.transport.queue.count;
  ComValue stranger = Uuid(kStranger);
  for (int i = 0; i < 400; i++) encrypt(stranger, bodies[i % bodies.size()]);
  // The unsigned share of one second's RSA work at most; the rest was dropped unanswered.
  EXPECT_LE(net.a.transport.queue.count - answersBefore, (size_t)wComSession_RSA_UNVERIFIED_PER_SECOND);
  EXPECT_EQ(sessionsOf(stranger), (int)wComSession_MAX_ENCRYPTED_PER_REMOTE);
  // The requests that opened those sessions, again and again the next second: settled without
  // RSA work, and answered within their own allowance only.
  net.Run(1000);
  answersBefore = net.a.transport.queue.count;
  for (int i = 0; i < 400; i++) encrypt(stranger, bodies[i % wComSession_MAX_ENCRYPTED_PER_REMOTE]);
  EXPECT_LE(net.a.transport.queue.count - answersBefore, (size_t)wComSession_SETTLED_PER_SECOND);

  // The device service answers at once, flood or not.
  EventLog discover;
  ComMessage* d = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(dB, ComMessage_Type_ServiceRequest, 0, &d), 0);
  d->dst = idA;
  ComMessage_SetMethodString(d, "Discover");
  discover.Watch(d);
  ASSERT_EQ(wComDevice_SendMessage(dB, d, 1000, 0), 0);
  for (int i = 0; i < 400; i++) encrypt(stranger, bodies[i % bodies.size()]);
  ASSERT_TRUE(net.RunUntil([&] { return discover.Count(ComMessage_Event_RESPONSE) > 0; }, 1000));

  // Under many addresses, second after second: all remotes together stay bounded, and the signed
  // session that keeps sending its keep-alives is not the one that makes room.
  for (int s = 0; s < 6; s++) {
    for (int i = 0; i < 200; i++) encrypt(RandomUuid(), bodies[i % bodies.size()]);
    net.Run(1000);
  }
  EXPECT_LE(sA->encryptedSessions.count, 64);  // the figure promised, not the constant
  bool legitStays = false;
  for (wComSession* s : LinkedList_Items<wComSession>(sA->encryptedSessions)) legitStays |= s == legit;
  EXPECT_TRUE(legitStays);
  EventLog log;
  EXPECT_EQ(Request("Read", log), 1);
}

// Some 3,200 RSA-marked messages of 128 random bytes a second, which take no key to make, arrive
// while the auth server opens its signed session: the garbage takes no more than its share of
// the private-key work, and the session opens within two attempts.
TEST_F(SessionCryptoTest, AGarbageFloodLeavesTheAuthServersSessionItsShareOfTheRsaWork) {
  std::mt19937 random(7);
  std::vector<Bytes> garbage(64, Bytes(128));
  for (Bytes& g : garbage)
    for (uint8_t& b : g) b = (uint8_t)random();
  EXPECT_TRUE(OpensUnderFlood(garbage, 32, false));
  ASSERT_EQ(sA->encryptedSessions.count, 1);
  EXPECT_EQ(((wComSession*)sA->encryptedSessions.first->item)->m_RemoteValidated, 1);
}

// A stock of "Encrypt" bodies the auth server really signed, but for another device's key
// (captured on their way there), sent again and again: each verifies, none decrypts here. Each
// costs private-key work once; the auth server's own session still opens within two attempts.
TEST_F(SessionCryptoTest, SignedEncryptsForAnotherDeviceCannotHoldTheVerifiedShare) {
  std::vector<Bytes> foreign;
  for (int i = 0; i < 40; i++) {
    Bytes block = Block(1, 1, 32, 32);
    block[3] = (uint8_t)i;
    foreign.push_back(EncryptBody(block, &ServerKeys().priv, true, 128, StrangerKeys().pub.key));
  }
  EXPECT_TRUE(OpensUnderFlood(foreign, 8, true));
}

// ---- the initiator on the driven clock -----------------------------------------------------------

TEST_F(SessionCryptoTest, InitiatorWaitsForTheRemoteKey) {
  ASSERT_EQ(remove((std::string("certs/") + kDevice + ".public").c_str()), 0);
  KeyStore_Clear();
  At(1000);
  ASSERT_EQ(wComSession_Encrypt(sB), 0);
  EXPECT_EQ(wComSession_Encrypt(sB), 1);
  ASSERT_TRUE(net.RunUntil([&] { return sB->nextEncryptTry != 0; }, 500));
  EXPECT_EQ(sB->encryptionState, wComSession_EncryptionState_NotEncrypted);
  EXPECT_EQ(sB->nextEncryptTry, Now() + 5000);
  ComValue text = Str("not a uuid");
  wComSession* other = net.b.AddSession(dB, nullptr, &text, nullptr, &text);
  EXPECT_EQ(wComSession_Encrypt(other), -3);
}

TEST_F(SessionCryptoTest, InitiatorAnsweredOneRaisesMissingKeyThenFailsAndRetries) {
  // A cannot verify B's signature: the auth server's key file is gone on A's side.
  ASSERT_EQ(remove((std::string("certs/") + KEYSTORE_AUTH_SERVER_ID + ".public").c_str()), 0);
  EventHooks_Hook(&sB->hooks, &events, Events::Hook);
  ASSERT_EQ(wComSession_Encrypt(sB), 0);
  ASSERT_TRUE(net.RunUntil([&] { return sB->nextEncryptTry != 0; }, 500));
  uint64_t attempt = Now();
  EXPECT_EQ(sB->nextEncryptTry, attempt + 2500);
  ASSERT_TRUE(net.RunUntil([&] { return events.Count(wComSession_Event_EncryptFailed) > 0; }, 5000));
  EXPECT_EQ(events.Count(wComSession_Event_RemoteMissingPublicKey), 1);
  EXPECT_EQ(sB->encryptionState, wComSession_EncryptionState_NotEncrypted);
  EXPECT_EQ(sA->encryptedSessions.count, 0);
  // The next attempt starts 2500 ms after the first one.
  ASSERT_TRUE(net.RunUntil([&] { return sB->encryptionState == wComSession_EncryptionState_Requesting; }, 3000));
  EXPECT_GE(Now(), attempt + 2500);
  EXPECT_LE(Now(), attempt + 2500 + wComDevice_SESSION_TURN_MS);
}

TEST_F(SessionCryptoTest, InitiatorWithoutAnswerFailsWhenTheRequestIsGivenUp) {
  EventHooks_Hook(&sB->hooks, &events, Events::Hook);
  // Nobody on A answers "Core" any more.
  wComDevice_DestroySession(dA, sA);
  ASSERT_EQ(wComSession_Encrypt(sB), 0);
  ASSERT_TRUE(net.RunUntil([&] { return events.Count(wComSession_Event_EncryptFailed) > 0; }, 6000));
  EXPECT_EQ(events.Count(wComSession_Event_RemoteMissingPublicKey), 0);
  EXPECT_EQ(sB->encryptionState, wComSession_EncryptionState_NotEncrypted);
}

TEST_F(SessionCryptoTest, ASubSessionWithoutKeepAlivesExpiresAndEncryptionStartsAgain) {
  EventHooks_Hook(&sB->hooks, &events, Events::Hook);
  ASSERT_TRUE(Establish());
  uint8_t firstKey[32];
  memcpy(firstKey, sB->encryptedSession->sessionKey.key, 32);
  // A's encrypted session goes, and with it the "CF" that kept B's sub-session alive; it also
  // leaves the list of the session that owned it.
  wComDevice_DestroySession(dA, (wComSession*)sA->encryptedSessions.first->item);
  EXPECT_EQ(sA->encryptedSessions.count, 0);
  ASSERT_TRUE(net.RunUntil([&] { return events.Count(wComSession_Event_Uncrypted) > 0; }, 12000));
  uint64_t expired = Now();
  EXPECT_EQ(sB->encryptedSession, nullptr);
  EXPECT_EQ(sB->nextEncryptTry, expired + 1000);
  ASSERT_TRUE(net.RunUntil([&] { return sB->encryptionState == wComSession_EncryptionState_Established; }, 3000));
  EXPECT_GE(Now(), expired + 1000);
  EXPECT_NE(memcmp(firstKey, sB->encryptedSession->sessionKey.key, 32), 0);  // a new key
}

// ---- lifetimes -----------------------------------------------------------------------------------

TEST_F(SessionCryptoTest, AnExpiredEncryptedSessionKeepsNoPointerIntoItsParent) {
  ASSERT_TRUE(Establish());
  auto* es = (wComSession*)sA->encryptedSessions.first->item;
  es->expires = Now();
  wComSession_Work(sA, Now() + 1);
  EXPECT_EQ(sA->encryptedSessions.count, 0);
  EXPECT_EQ(es->receiver, nullptr);
  EXPECT_EQ(es->funcOut.received, nullptr);
  // The parent goes before the expired session's next step; nothing may reach the freed parent.
  wComDevice_DestroySession(dA, sA);
  net.Run(300);
  SUCCEED();
}

int DisposingHandler(void* context, ComMessage*, json_t*, json_t** reply, uint64_t) {
  auto* self = (wComSession*)context;
  wComDevice_DestroySession(self->device, self);
  *reply = json_pack("{s:i}", "bye", 1);
  return 0;
}

TEST_F(SessionCryptoTest, ADisposedSubSessionIsForgottenByItsInitiator) {
  ASSERT_TRUE(Establish());
  wComDevice_DestroySession(dB, sB->encryptedSession);
  EXPECT_EQ(sB->encryptedSession, nullptr);
  EXPECT_EQ(sB->encryptionState, wComSession_EncryptionState_NotEncrypted);
  // Encryption starts again on its own.
  EXPECT_TRUE(net.RunUntil([&] { return sB->encryptionState == wComSession_EncryptionState_Established; }, 4000));
}

TEST_F(SessionCryptoTest, AHandlerThatDisposesItsOwnSessionIsSafe) {
  wComSession_SetJSONHandler(sA, DisposingHandler, sA);
  EventLog log;
  Request("Read", log);
  net.Run(100);
  ComValue core = Str("Core");
  wComSession* found = nullptr;
  EXPECT_EQ(wComDevice_GetSession(dA, nullptr, &core, nullptr, nullptr, &found), 1);  // gone
}

// ---- the device "Sign" service -------------------------------------------------------------------

TEST_F(SessionCryptoTest, SignAnswersByKeyAndChallenge) {
  ComPrivateKey locked;
  ComPrivateKey_Initialize(&locked, nullptr);
  ASSERT_EQ(ComPrivateKey_Generate(&locked, ComKey_Size_1024, "eeeeeeee-0000-4000-8000-00000000000e", "pw"), 0);
  struct Case {
    const char* name;
    ComPrivateKey* key;
    size_t challenge;
    Bytes head;
  } cases[] = {
      {"a 1024-bit key signs", &DeviceKeys().priv, 16, {0, 128}},
      {"64 bytes are signed", &DeviceKeys().priv, 64, {0, 128}},
      {"65 bytes are refused", &DeviceKeys().priv, 65, {253}},
      {"a 128-byte key block is refused", &DeviceKeys().priv, 128, {253}},
      {"no key", nullptr, 16, {255}},
      {"a key that cannot be unlocked", &locked, 16, {254}},
      {"a 2048-bit signature does not fit the length byte", &LargeKeys().priv, 16, {252}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wComDevice_SetKey(dA, c.key, nullptr);
    Bytes challenge(c.challenge, 0x5c);
    ComMessage m{};
    uint8_t area[300];
    Buffer_Set(&m.body, area, sizeof(area));
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddUInt8(&m.body, (uint8_t)c.challenge);
    Buffer_AddBuffer(&m.body, challenge.data(), (uint32_t)challenge.size());
    m.type = ComMessage_Type_ServiceRequest;
    m.method = Str("Sign");
    m.src = idB;
    m.id = U8(3);
    wComDevice_MessageReceived(dA, &m, Now());
    ComMessage* answer = nullptr;
    for (LinkedListNode* n = net.a.transport.queue.first; n; n = n->next)
      if (((ComMessage*)n->item)->type == ComMessage_Type_ServiceResponse) answer = (ComMessage*)n->item;
    ASSERT_NE(answer, nullptr);
    Bytes body(answer->body.data, answer->body.data + answer->body.length);
    ASSERT_GE(body.size(), c.head.size());
    EXPECT_EQ(Bytes(body.begin(), body.begin() + (long)c.head.size()), c.head);
    if (c.head[0] == 0) {
      ASSERT_EQ(body.size(), 130u);
      EXPECT_EQ(ComKey_VerifySignature(DeviceKeys().pub.key, challenge.data(), (uint32_t)challenge.size(),
                                       body.data() + 2, 128),
                0);
    } else {
      EXPECT_EQ(body.size(), 1u);
    }
    wComTransport_DestroyMessage(&net.a.transport, answer);
    net.a.Work(Now());
  }
  ComPrivateKey_Dispose(&locked);
}

}  // namespace
