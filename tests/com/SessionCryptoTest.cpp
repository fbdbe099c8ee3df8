// Session encryption and signatures between two stacks: the controller's side (A) answers
// "Encrypt" and serves JSON; the peer (B) plays the cloud, whose device id is the auth server's.
// The "Encrypt" answer table, who may change the controller, encrypted answers delivered once,
// AES body sizes and decryption errors, the initiator's schedule on the driven clock, the device
// "Sign" service, and the lifetimes of encrypted sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Libs/Buffer.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/KeyStore.h"
#include "tests/com/StackTest.h"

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

// What the controller's JSON handler saw.
struct Seen {
  int requests = 0;
  bool trusted = false;
  bool aes = false;
  std::string method;
};

int Handler(void* context, ComMessage* m, json_t*, json_t** reply, uint64_t) {
  auto* seen = (Seen*)context;
  seen->requests++;
  // The marks the trusted-session check reads (apps/App): decrypted, a verified signer, which one.
  seen->trusted = m->cryptography.RSA_Validated && KeyStore_IsAuthServer(m->signerKeyId);
  seen->aes = m->cryptography.AES_Decrypted;
  seen->method = m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "";
  *reply = json_pack("{s:i}", "ok", 1);
  return 0;
}

class SessionCryptoTest : public StackTest {
 protected:
  void SetUp() override {
    DeviceKeys();
    ServerKeys();
    StrangerKeys();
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
    sA->funcOut.context = &seen;
    sA->funcOut.extra = (void*)Handler;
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

  // A hand-made "Encrypt" request from B to A: the plain block RSA-encrypted with A's key and,
  // when signer is given, signed by it. The answer's body.
  Bytes RawEncrypt(const Bytes& block, const ComPrivateKey* signer, bool encrypt = true, uint8_t sigLength = 128) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(sB, &idA, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
    Bytes body = block;
    if (encrypt) {
      uint8_t ct[256];
      uint32_t n = sizeof(ct);
      EXPECT_EQ(ComKey_Encrypt(DeviceKeys().pub.key, block.data(), (uint32_t)block.size(), ct, &n), 0);
      body.assign(ct, ct + n);
      m->cryptography.RSA_Encrypted = 1;
    }
    if (signer) {
      uint8_t sig[256];
      uint32_t n = sizeof(sig);
      EXPECT_EQ(ComKey_CreateSignature(signer->memKey, body.data(), (uint32_t)body.size(), sig, &n), 0);
      Bytes head(signer->id.bytes, signer->id.bytes + 16);
      head.push_back(sigLength);
      head.insert(head.end(), sig, sig + n);
      body.insert(body.begin(), head.begin(), head.end());
      m->cryptography.RSA_Signed = 1;
    }
    Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    EventLog log;
    log.Watch(m);
    EXPECT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
    net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 600);
    for (const auto& e : log.entries)
      if (e.event == ComMessage_Event_RESPONSE) return e.other;
    return {};
  }

  static Bytes Block(uint8_t v0, uint8_t v1, uint8_t length, size_t keyBytes) {
    Bytes b = {v0, v1, length};
    for (size_t i = 0; i < keyBytes; i++) b.push_back((uint8_t)(i + 1));
    return b;
  }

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
      {"signature length 0 is dropped", Block(1, 1, 32, 32), &ServerKeys().priv, true, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes block = c.block;
    Bytes answer;
    if (!c.encrypt) {
      // Not RSA-decryptable, but marked RSA-encrypted.
      ComMessage* m = nullptr;
      ASSERT_EQ(wComSession_CreateMessage(sB, &idA, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
      Buffer_AddBuffer(&m->body, block.data(), (uint32_t)block.size());
      m->cryptography.RSA_Encrypted = 1;
      EventLog log;
      log.Watch(m);
      ASSERT_EQ(wComSession_SendMessage(sB, m, 500, 0, nullptr, nullptr), 0);
      net.RunUntil([&] { return log.Count(ComMessage_Event_RESPONSE) > 0; }, 600);
      for (const auto& e : log.entries)
        if (e.event == ComMessage_Event_RESPONSE) answer = e.other;
    } else {
      answer = RawEncrypt(block, c.signer, true, c.sigLength);
    }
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
}

TEST_F(SessionCryptoTest, ARetransmittedEncryptGetsTheSessionItOpened) {
  Bytes block = Block(1, 1, 32, 32);
  Bytes first = RawEncrypt(block, &ServerKeys().priv);
  Bytes again = RawEncrypt(block, &ServerKeys().priv);
  ASSERT_EQ(first.size(), 18u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(sA->encryptedSessions.count, 1);
}

}  // namespace
