// The auth client: the "GetKey" bodies, the entry state table over the server's answers, what a
// reply may install, the key lookup of the sessions and the download of the server's key file.
#include "com/AuthClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/KeyStore.h"
#include "com/wComDevice.h"
#include "core/VexaCore.h"
#include "tests/com/StackTest.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestFiles.h"

namespace {

const char* kPeer = "bbbbbbbb-0000-4000-8000-00000000000b";
const char* kOther = "dddddddd-0000-4000-8000-00000000000d";

struct Pair {
  ComPrivateKey priv{};
  ComPublicKey pub{};
  Pair(const char* id, const char* passphrase) {
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    // A locked pair is unlocked for the export, as the device's start-up does.
    if (ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, passphrase) != 0 ||
        (passphrase && !ComPrivateKey_SoftUnlock(&priv, passphrase)) || ComPrivateKey_ExportPublicKey(&priv, &pub) != 0)
      abort();
    ComPrivateKey_SoftLock(&priv);
  }
};

std::string DeviceId() {
  static const uint8_t mac[6] = {0x02, 0xfc, 0, 0, 0, 0x01};
  ComID_FromMAC(&g_VexaCore.device, mac);
  return ComID_ToString(&g_VexaCore.device);
}

// Generated once for the binary.
Pair& Own() {
  static Pair* p = new Pair(DeviceId().c_str(), "own-passphrase");
  return *p;
}
Pair& OwnOther() {  // another key under the device's id, locked with the same passphrase
  static Pair* p = new Pair(DeviceId().c_str(), "own-passphrase");
  return *p;
}
Pair& Server() {
  static Pair* p = new Pair(AUTH_CLIENT_SERVER_ID, nullptr);
  return *p;
}
Pair& Peer() {
  static Pair* p = new Pair(kPeer, nullptr);
  return *p;
}

void AddPrivate(Buffer* b, const ComPrivateKey* r) {
  uint32_t len = 0;
  ASSERT_EQ(ComPrivateKey_ToBuffer(r, b, &len), 0);
}
void AddPublic(Buffer* b, ComPublicKey* r) {
  uint32_t len = 0;
  ASSERT_EQ(ComPublicKey_ToBuffer(r, b, &len), 0);
}

// A copy of the peer's public record, signed as asked.
enum class Signing { Server, None, Self, Expired };
void SignedPeer(ComPublicKey* out, Signing how, const char* id = kPeer) {
  ComPublicKey_Initialize(out, nullptr);
  ASSERT_EQ(ComPublicKey_Copy(out, &Peer().pub), 0);
  uuid_Parse(&out->id, id);
  uint64_t now = SystemTimeMS(nullptr);
  uuid server;
  uuid_Parse(&server, AUTH_CLIENT_SERVER_ID);
  ComKey* serverKey = ComPrivateKey_SoftUnlock(&Server().priv, nullptr);
  ASSERT_NE(serverKey, nullptr);
  if (how == Signing::Server) {
    ASSERT_EQ(ComPublicKey_Sign(out, now + 3600000, server.bytes, serverKey), 0);
  }
  if (how == Signing::Expired) {
    ASSERT_EQ(ComPublicKey_Sign(out, now - 1000, server.bytes, serverKey), 0);
  }
  if (how == Signing::Self) {
    ComKey* own = ComPrivateKey_SoftUnlock(&Peer().priv, nullptr);
    ASSERT_EQ(ComPublicKey_Sign(out, now + 3600000, out->id.bytes, own), 0);
    ComPrivateKey_SoftLock(&Peer().priv);
  }
  ComPrivateKey_SoftLock(&Server().priv);
}

bool PublicHoldsKeyForTest(const Auth_ClientKey* e) {
  return e->publicKey && e->publicKey->key && ComKey_GetKind(e->publicKey->key) != ComKey_Kind_None;
}
bool IsServer(const Auth_ClientKey* e) { return KeyStore_IsAuthServer(e->id.bytes); }

class AuthKeyTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // The pairs live for the whole binary; the leak count starts after they are made.
    Server(), Peer(), Own(), OwnOther();
    blocksBefore = OutstandingBlocks();
    device = DeviceId();
    Folder_Create("certs");
    // The device's passphrase and the server's public key file, as a running system has them.
    File_WriteStringToPath((device + ".pwd").c_str(), "own-passphrase", 0);
    ASSERT_EQ(ComPublicKey_SaveToFile(&Server().pub, nullptr), 0);
    KeyStore_Clear();
    dev = stack.AddDevice();
    ComValue function;
    ComValue_Clear(&function);
    ComValue_Parse("STRING(Core)", &function);
    ComValue server;
    ComValue_Clear(&server);
    ComValue_Parse(AUTH_CLIENT_SERVER_ID_VALUE, &server);
    session = stack.AddSession(dev, nullptr, &function, nullptr, &server);
  }
  void TearDown() override {
    for (Auth_ClientKey*& e : entries) Auth_ClientKey_DisposePtr(&e);
    KeyStore_Clear();
  }

  // An entry of a client that holds the test's session as its encrypted session.
  Auth_ClientKey* Entry(const char* id, uint32_t remoteOnly, bool records) {
    Auth_ClientKey* e = nullptr;
    EXPECT_EQ(Auth_ClientKey_InitializePtr(&client, id, remoteOnly, &e), 0);
    if (records) {
      Pair& p = std::string(id) == device ? Own() : Peer();
      memcpy(e->privateKey->key, p.priv.key, sizeof(p.priv.key));
      e->privateKey->keySize = p.priv.keySize;
      e->privateKey->keyLength = p.priv.keyLength;
      e->privateKey->lockType = p.priv.lockType;
      memcpy(e->privateKey->iv, p.priv.iv, sizeof(p.priv.iv));
      memcpy(e->privateKey->salt, p.priv.salt, sizeof(p.priv.salt));
      EXPECT_EQ(ComPublicKey_Copy(e->publicKey, &p.pub), 0);
    }
    entries.push_back(e);
    return e;
  }

  // The bodies and methods of the messages queued on the transport.
  std::vector<std::string> QueuedMethods() {
    std::vector<std::string> out;
    for (LinkedListNode* n = stack.transport.queue.first; n; n = n->next) {
      auto* m = (ComMessage*)n->item;
      out.push_back(m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "?");
    }
    return out;
  }

  // A response carrying the given body bytes.
  struct Reply {
    ComMessage m{};
    Reply() { ComMessage_Initialize(&m, ComMessage_Type_Response, -1); }
    ~Reply() { ComMessage_Dispose(&m); }
    Buffer* body() { return &m.body; }
  };

  std::string device;
  PeerStack stack;
  wComDevice* dev = nullptr;
  wComSession* session = nullptr;
  Auth_Client client{};
  std::vector<Auth_ClientKey*> entries;
};

TEST_F(AuthKeyTest, GetKeyBodyIsEighteenBytesWithoutRecordsAndFiftyTwoWithBoth) {
  for (bool records : {false, true}) {
    SCOPED_TRACE(records);
    Auth_ClientKey* e = Entry(kPeer, 1, records);
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    ASSERT_EQ(Auth_ClientKey_WriteGetKey(e, &b), 0);
    ASSERT_EQ(b.length, records ? 52u : 18u);
    EXPECT_EQ(b.data[0], 2);
    EXPECT_EQ(memcmp(b.data + 1, e->id.bytes, 16), 0);
    EXPECT_EQ(b.data[17], records ? 1 : 0);
    if (records) {
      uint8_t priv[16], pub[16];
      ComPrivateKey_GetHash(e->privateKey, priv);
      ComPublicKey_GetHash(e->publicKey, pub);
      EXPECT_EQ(memcmp(b.data + 20, priv, 16), 0);
      EXPECT_EQ(memcmp(b.data + 36, pub, 16), 0);
    }
    Buffer_Free(&b);
  }
}

TEST_F(AuthKeyTest, NothingIsSentWithoutTheEncryptedSessionAndGetKeyFollowsOnceItStands) {
  Auth_ClientKey* e = Entry(kPeer, 1, false);
  Auth_ClientKey_Work(e, Now());
  EXPECT_EQ(stack.Queued(), 0);
  EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);

  client.encryptedSession = session;
  Auth_ClientKey_Work(e, Now());
  EXPECT_EQ(QueuedMethods(), std::vector<std::string>{"GetKey"});
  EXPECT_EQ(e->state, Auth_ClientKey_State_GetKey);
  EXPECT_EQ(e->lastExchange, Now());

  // The exchange ends; the next one waits out the interval.
  Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
  EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);
  Auth_ClientKey_Work(e, Now() + AUTH_CLIENT_INTERVAL_MS - 1);
  EXPECT_EQ(stack.Queued(), 1);
  Auth_ClientKey_Work(e, Now() + AUTH_CLIENT_INTERVAL_MS);
  EXPECT_EQ(stack.Queued(), 2);
}

TEST_F(AuthKeyTest, GetKeyAnswerTable) {
  struct Case {
    const char* name;
    bool own;
    bool records;
    std::vector<uint8_t> body;
    int handled;
    uint32_t state;
    bool setKeySent;
  };
  const Case cases[] = {
      {"up to date", true, true, {1, 1}, 1, 1, false},
      {"v2 up to date", false, true, {2, 1}, 1, 1, false},
      {"code 0 with nothing following", true, true, {2, 0}, 1, 1, false},
      {"own key lacking on the server", true, true, {2, 2}, 1, 2, true},
      {"v1 own key lacking", true, true, {1, 0xff}, 1, 2, true},
      {"missing code byte counts as lacking", true, true, {1}, 1, 2, true},
      {"own key without records", true, false, {2, 2}, 1, 1, false},
      {"remote key lacking: never uploaded", false, true, {2, 2}, 1, 1, false},
      {"unknown version", true, true, {3, 2}, 0, 1, false},
  };
  client.encryptedSession = session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Auth_ClientKey* e = Entry(c.own ? device.c_str() : kPeer, c.own ? 0 : 1, c.records);
    e->state = Auth_ClientKey_State_GetKey;
    int before = stack.Queued();
    Reply r;
    for (uint8_t byte : c.body) Buffer_AddUInt8(r.body(), byte);
    EXPECT_EQ(Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_RESPONSE, nullptr, &r.m, Now()), c.handled);
    EXPECT_EQ(e->state, c.state);
    EXPECT_EQ(stack.Queued() > before, c.setKeySent);
    if (c.setKeySent) {
      // While "SetKey" runs, the end of "GetKey" does not make the entry idle; the end of
      // "SetKey" does.
      Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
      EXPECT_EQ(e->state, Auth_ClientKey_State_SetKey);
      Auth_ClientKet_SetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
      EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);
    } else {
      Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
      EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);
    }
  }
}

TEST_F(AuthKeyTest, RemoteMissingPublicKeySendsTheDevicesRecordOnlyWhenItHasOne) {
  CloudClientSession cs{};
  cs.session = session;
  CloudClientNetwork network{};
  network.device = dev;
  client.session = &cs;
  client.network = &network;
  EventHook hook{};
  hook.userData = &client;

  Auth_Client_SessionEvent(nullptr, wComSession_Event_RemoteMissingPublicKey, &hook, nullptr);
  EXPECT_EQ(stack.Queued(), 0);

  wComDevice_SetKey(dev, &Own().priv, &Own().pub);
  Auth_Client_SessionEvent(nullptr, wComSession_Event_RemoteMissingPublicKey, &hook, nullptr);
  EXPECT_EQ(QueuedMethods(), std::vector<std::string>{"SetPublicKey"});
  EXPECT_EQ(client.nextCheck, Now() + AUTH_CLIENT_AFTER_PUBLIC_KEY_MS);

  // Encrypted hands over the encrypted session; losing it stops the exchanges.
  Auth_Client_SessionEvent(nullptr, wComSession_Event_Encrypted, &hook, session);
  EXPECT_TRUE(client.encryptedSession == session);
  Auth_Client_SessionEvent(nullptr, wComSession_Event_Uncrypted, &hook, nullptr);
  EXPECT_EQ(client.encryptedSession, nullptr);
  wComDevice_SetKey(dev, nullptr, nullptr);
}

TEST_F(AuthKeyTest, APeersPublicRecordSignedByTheServerIsInstalledAlone) {
  Auth_ClientKey* e = Entry(kPeer, 1, false);
  ComPublicKey signedPeer;
  SignedPeer(&signedPeer, Signing::Server);
  Reply r;
  Buffer_AddUInt8(r.body(), 0);  // no private record
  Buffer_AddUInt8(r.body(), 1);
  AddPublic(r.body(), &signedPeer);
  EXPECT_EQ(Auth_ClientKey_Install(e, 2, r.body()), 1);
  EXPECT_NE(e->publicKey->key, nullptr);
  EXPECT_EQ(e->privateKey->keySize, 0);
  EXPECT_TRUE(File_Exist(ComPublicKey_GetPath(kPeer)));
  EXPECT_FALSE(File_Exist(ComPrivateKey_GetPath(kPeer)));
  // The sessions now find it through the client's lookup.
  ComPublicKey_Dispose(&signedPeer);
}

TEST_F(AuthKeyTest, RecordsThatDoNotBelongAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* entryId;
    uint32_t remoteOnly;
    bool withPrivate;  // the own private record (of Own or, for "foreign", OwnOther)
    bool foreignPrivate;
    Signing signing;
    const char* recordId;
  };
  const std::string own = device;
  const Case cases[] = {
      {"unsigned peer record", kPeer, 1, false, false, Signing::None, kPeer},
      {"self-signed peer record", kPeer, 1, false, false, Signing::Self, kPeer},
      {"expired peer record", kPeer, 1, false, false, Signing::Expired, kPeer},
      {"record of another id", kPeer, 1, false, false, Signing::Server, kOther},
      {"the server's own key", AUTH_CLIENT_SERVER_ID, 1, false, false, Signing::Server, AUTH_CLIENT_SERVER_ID},
      {"a private record for a peer", kPeer, 1, true, false, Signing::Server, kPeer},
      {"a private record not matching its public one", own.c_str(), 0, true, true, Signing::None, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove(ComPublicKey_GetPath(kPeer));
    Auth_ClientKey* e = Entry(c.entryId, c.remoteOnly, false);
    uint8_t before[16];
    ComPublicKey_GetHashFromFile(AUTH_CLIENT_SERVER_ID, before);
    Reply r;
    Buffer_AddUInt8(r.body(), c.withPrivate ? 1 : 0);
    if (c.withPrivate) AddPrivate(r.body(), c.foreignPrivate ? &OwnOther().priv : &Own().priv);
    Buffer_AddUInt8(r.body(), 1);
    ComPublicKey record;
    if (c.recordId) {
      SignedPeer(&record, c.signing, c.recordId);
    } else {
      ComPublicKey_Initialize(&record, nullptr);
      ComPublicKey_Copy(&record, &Own().pub);
    }
    AddPublic(r.body(), &record);
    const bool held = e->publicKey->key != nullptr;  // the server's entry holds its key file
    EXPECT_EQ(Auth_ClientKey_Install(e, 2, r.body()), 0);
    if (!held) {
      EXPECT_EQ(e->publicKey->key, nullptr);
    }
    EXPECT_EQ(e->privateKey->keySize, 0);
    EXPECT_FALSE(File_Exist(ComPublicKey_GetPath(kPeer)));
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(AUTH_CLIENT_SERVER_ID, before), 0);
    ComPublicKey_Dispose(&record);
  }
}

TEST_F(AuthKeyTest, TheDevicesOwnLockedPairIsInstalledWithVersionOne) {
  Auth_ClientKey* e = Entry(device.c_str(), 0, false);
  Reply r;
  AddPrivate(r.body(), &Own().priv);
  AddPublic(r.body(), &Own().pub);
  EXPECT_EQ(Auth_ClientKey_Install(e, 1, r.body()), 2);
  EXPECT_EQ(e->privateKey->lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_NE(e->publicKey->key, nullptr);
  ComPrivateKey loaded;
  EXPECT_EQ(ComPrivateKey_Initialize(&loaded, device.c_str()), 1);
  ComPrivateKey_Dispose(&loaded);
}

TEST_F(AuthKeyTest, ARecordCutShortInstallsNothingFurther) {
  Auth_ClientKey* e = Entry(kPeer, 1, false);
  ComPublicKey signedPeer;
  SignedPeer(&signedPeer, Signing::Server);
  Reply r;
  Buffer_AddUInt8(r.body(), 0);
  Buffer_AddUInt8(r.body(), 1);
  Buffer b{};
  Buffer_Allocate(&b, 8, 1);
  AddPublic(&b, &signedPeer);
  Buffer_AddBuffer(r.body(), b.data, b.length - 3);
  EXPECT_EQ(Auth_ClientKey_Install(e, 2, r.body()), 0);
  EXPECT_EQ(e->publicKey->key, nullptr);
  Buffer_Free(&b);
  ComPublicKey_Dispose(&signedPeer);
}

// ---- The global client: the lookup and the server's key file ----------------------------------

class AuthGlobalTest : public HttpClientHarness {
 protected:
  void SetUp() override {
    HttpClientHarness::SetUp();
    ASSERT_TRUE(TestCA::Make());
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
    StartServer();
    Folder_Create("certs");
  }
  // A new key endpoint: https with a certificate of the test CA.
  void StartServer() {
    NewServer();
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    Auth_Client_SetKeyEndpoint(("https://localhost:" + std::to_string(server_->Port()) + "/").c_str());
  }
  void TearDown() override {
    Auth_Client_DisposeGlobal();
    Auth_Client_SetKeyEndpoint(nullptr);
    HttpClientHarness::TearDown();
  }
  static std::string Served(ComPublicKey* record) {
    uint8_t bytes[4096];
    uint32_t len = sizeof(bytes);
    EXPECT_GT(ComPublicKey_ToBytes(record, bytes, &len), 0);
    std::string body((const char*)bytes, len);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  bool NoDownloadLeft() const { return !File_Exist(AUTH_CLIENT_SERVER_KEY_DOWNLOAD); }
};

TEST_F(AuthGlobalTest, APresentServerKeyIsNeverDownloaded) {
  ASSERT_EQ(ComPublicKey_SaveToFile(&Server().pub, nullptr), 0);
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, nullptr), 0);
  Rounds(20);
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(AuthGlobalTest, AMissingServerKeyIsDownloadedOnceAndCheckedBeforeItIsInPlace) {
  server_->Play({{Served(&Server().pub)}});
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, nullptr), 0);  // the first download still runs
  EXPECT_TRUE(Auth_Client_IsDownloading());
  ASSERT_TRUE(RunUntil([] { return !Auth_Client_IsDownloading(); }));
  Rounds(10);
  EXPECT_EQ(server_->Connections(), 1);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(server_->Requests()[0].find("GET /" AUTH_CLIENT_SERVER_KEY_FILE " "), std::string::npos);
  EXPECT_TRUE(NoDownloadLeft());
  uint8_t want[16], got[16];
  ComPublicKey_GetHash(&Server().pub, want);
  ComPublicKey_GetHashFromFile(AUTH_CLIENT_SERVER_ID, got);
  EXPECT_EQ(memcmp(want, got, 16), 0);
}

TEST_F(AuthGlobalTest, AFailedOrForeignDownloadLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"not a key record", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"another id's record", Served(&Peer().pub)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    server_->Play({{c.response}});
    ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, nullptr), 0);
    ASSERT_TRUE(RunUntil([&] { return !Auth_Client_IsDownloading(); }));
    EXPECT_FALSE(File_Exist(AUTH_CLIENT_SERVER_KEY_FILE));
    EXPECT_TRUE(NoDownloadLeft());
  }
}

TEST_F(AuthGlobalTest, APlainHttpEndpointIsRefusedAndNothingIsFetched) {
  NewServer();
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{Served(&Server().pub)}});
  Auth_Client_SetKeyEndpoint(("http://127.0.0.1:" + std::to_string(server_->Port())).c_str());
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, nullptr), 0);
  EXPECT_FALSE(Auth_Client_IsDownloading());
  Rounds(20);
  EXPECT_EQ(server_->Connections(), 0);
  EXPECT_FALSE(File_Exist(AUTH_CLIENT_SERVER_KEY_FILE));
}

TEST_F(AuthGlobalTest, AKeyFileInstalledWhileTheDownloadRunsIsNotReplaced) {
  server_->Play({{Served(&Server().pub)}});
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_TRUE(Auth_Client_IsDownloading());
  // The operator installs the key file (here: another record under the server's name).
  ASSERT_TRUE(WriteTestFile(AUTH_CLIENT_SERVER_KEY_FILE, "installed by hand"));
  ASSERT_TRUE(RunUntil([] { return !Auth_Client_IsDownloading(); }));
  Rounds(10);
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(ReadTestFile(AUTH_CLIENT_SERVER_KEY_FILE), "installed by hand");
  EXPECT_TRUE(NoDownloadLeft());
}

// A signer whose key is not yet held is asked for, as a peer the session encrypts towards is:
// the lookup makes a remote-only entry, and once the server's "GetKey" answer has installed its
// record, the next check finds the key and the signature verifies.
TEST_F(AuthGlobalTest, ASignatureCheckAsksForAnUnknownSignerAndARetryVerifiesOnceItArrived) {
  ASSERT_EQ(ComPublicKey_SaveToFile(&Server().pub, nullptr), 0);
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  uuid peer;
  uuid_Parse(&peer, kPeer);
  // A message signed by the peer.
  const uint8_t body[] = "a signed request";
  uint8_t signature[COMKEY_SIGNATURE_MAX];
  uint32_t size = sizeof(signature);
  ComKey* signer = ComPrivateKey_SoftUnlock(&Peer().priv, nullptr);
  ASSERT_NE(signer, nullptr);
  ASSERT_EQ(ComKey_CreateSignature(signer, body, sizeof(body), signature, &size), 0);
  ComPrivateKey_SoftLock(&Peer().priv);

  struct Lookup {
    const char* name;
    ComPublicKey* (*find)(const uint8_t id16[16]);
  } lookups[] = {{"signature check", KeyStore_Get}, {"encrypting towards the peer", KeyStore_GetPeer}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.name);
    Auth_Client_RemoveKey(kPeer);
    EXPECT_EQ(Auth_Client_GetKey(kPeer, nullptr), 1);
    EXPECT_EQ(l.find(peer.bytes), nullptr) << "not held yet";
    Auth_ClientKey* e = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(kPeer, &e), 0) << "asked for";
    EXPECT_EQ(e->remoteOnly, 1u);
    EXPECT_EQ(l.find(peer.bytes), nullptr) << "a retry before the answer still finds nothing";
    EXPECT_EQ(g_AuthClient->keys.count, 1) << "and asks no second time";

    // The server's answer: the peer's record, signed by the server.
    ComPublicKey signedPeer;
    SignedPeer(&signedPeer, Signing::Server);
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    Buffer_AddUInt8(&b, 0);  // no private record
    Buffer_AddUInt8(&b, 1);
    AddPublic(&b, &signedPeer);
    EXPECT_EQ(Auth_ClientKey_Install(e, 2, &b), 1);
    Buffer_Free(&b);
    ComPublicKey_Dispose(&signedPeer);

    ComPublicKey* found = l.find(peer.bytes);
    ASSERT_NE(found, nullptr) << "the retry finds the key";
    EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(found), body, sizeof(body), signature, size), 0);
  }
  // Ids compare as UUIDs: an upper-case text finds the same entry.
  Auth_ClientKey* e = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kPeer, &e), 0);
  Auth_ClientKey* again = nullptr;
  EXPECT_EQ(Auth_Client_AddKey("BBBBBBBB-0000-4000-8000-00000000000B", 1, &again), 0);
  EXPECT_EQ(again, e);
  EXPECT_EQ(g_AuthClient->keys.count, 1);
}

// The same record from every exchange leaves the key file as it is; only a changed one is
// written.
TEST_F(AuthKeyTest, ThePeersRecordArrivingAgainDoesNotRewriteItsKeyFile) {
  Auth_ClientKey* e = Entry(kPeer, 1, false);
  ComPublicKey same, moved;
  SignedPeer(&same, Signing::Server);
  SignedPeer(&moved, Signing::Server);
  ComPublicKey_SetMail(&moved, "moved@example.com");  // the signature does not cover the mail
  auto install = [&](ComPublicKey* record) {
    Reply r;
    Buffer_AddUInt8(r.body(), 0);
    Buffer_AddUInt8(r.body(), 1);
    AddPublic(r.body(), record);
    EXPECT_EQ(Auth_ClientKey_Install(e, 2, r.body()), 1);
    struct stat st {};
    stat(ComPublicKey_GetPath(kPeer), &st);
    return st.st_ino;
  };
  ino_t first = install(&same);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(install(&same), first);
  EXPECT_EQ(install(&same), first);
  EXPECT_NE(install(&moved), first);
  ComPublicKey_Dispose(&same);
  ComPublicKey_Dispose(&moved);
}

// Signers made up on the wire are asks: a small set that forgets the oldest. Keys the controller
// holds (a key file, or a record the server served) push asks out and fill the list to its cap.
TEST_F(AuthGlobalTest, AsksForUnknownKeysAreASmallSetAndHeldKeysAlwaysFindRoom) {
  ASSERT_EQ(ComPublicKey_SaveToFile(&Server().pub, nullptr), 0);
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  auto id = [](const char* prefix, uint32_t i) {
    char text[UUID_TEXT_LENGTH + 1];
    snprintf(text, sizeof(text), "%s-0000-4000-8000-%012x", prefix, i);
    return std::string(text);
  };
  auto asks = [] {
    uint32_t n = 0;
    for (Auth_ClientKey* e : LinkedList_Items<Auth_ClientKey>(g_AuthClient->keys)) n += !PublicHoldsKeyForTest(e);
    return n;
  };
  // 128 signers with made-up ids: the newest ones are kept, every add succeeds.
  for (uint32_t i = 0; i < 128; i++) ASSERT_EQ(Auth_Client_AddKey(id("eeeeeeee", i).c_str(), 1, nullptr), 0);
  EXPECT_EQ(asks(), AUTH_CLIENT_MAX_ASKED);
  EXPECT_EQ(Auth_Client_GetKey(id("eeeeeeee", 127 - AUTH_CLIENT_MAX_ASKED).c_str(), nullptr), 1) << "forgotten";
  EXPECT_EQ(Auth_Client_GetKey(id("eeeeeeee", 128 - AUTH_CLIENT_MAX_ASKED).c_str(), nullptr), 0) << "kept";

  // An ask the server answered with a signed record is a held key and stays.
  Auth_ClientKey* served = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, &served), 0);
  ComPublicKey signedPeer;
  SignedPeer(&signedPeer, Signing::Server);
  Buffer b{};
  ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
  Buffer_AddUInt8(&b, 0);
  Buffer_AddUInt8(&b, 1);
  AddPublic(&b, &signedPeer);
  EXPECT_EQ(Auth_ClientKey_Install(served, 2, &b), 1);
  Buffer_Free(&b);
  ComPublicKey_Dispose(&signedPeer);
  for (uint32_t i = 200; i < 200 + 2 * AUTH_CLIENT_MAX_ASKED; i++)
    ASSERT_EQ(Auth_Client_AddKey(id("eeeeeeee", i).c_str(), 1, nullptr), 0);
  EXPECT_EQ(Auth_Client_GetKey(kPeer, nullptr), 0);

  // Peers whose key files are on hand fill the list to its cap, pushing every ask out; then the
  // list is full, and an existing entry is still found.
  uint32_t held = (uint32_t)g_AuthClient->keys.count - asks();
  for (uint32_t i = 0; held < AUTH_CLIENT_MAX_KEYS; i++, held++) {
    ComPublicKey record;
    SignedPeer(&record, Signing::Server, id("abababab", i).c_str());
    ASSERT_EQ(ComPublicKey_SaveToFile(&record, nullptr), 0);
    ComPublicKey_Dispose(&record);
    ASSERT_EQ(Auth_Client_AddKey(id("abababab", i).c_str(), 1, nullptr), 0) << i;
  }
  EXPECT_EQ(asks(), 0u);
  EXPECT_EQ((uint32_t)g_AuthClient->keys.count, AUTH_CLIENT_MAX_KEYS);
  EXPECT_EQ(Auth_Client_AddKey(id("eeeeeeee", 999).c_str(), 1, nullptr), -3);
  EXPECT_EQ(Auth_Client_AddKey(id("abababab", 0).c_str(), 1, nullptr), 0);
}

// A key the server answers it does not hold is asked for after 10 s, 20 s, 40 s... (up to an
// hour), not every 10 s; a message that needs it asks at once, and asks for keys not held
// leave at most one a second.
TEST_F(AuthKeyTest, AKeyNotHeldIsAskedForOnAGrowingWaitAndAtOnceWhenAMessageNeedsIt) {
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  struct Global {
    ~Global() {
      Auth_Client_DisposeGlobal();
      uint64_t now = Now();
      StateMachineWorker_Work(&now);  // frees the client's deleted task
    }
  } global;
  g_AuthClient->encryptedSession = session;
  uuid peer, other;
  uuid_Parse(&peer, kPeer);
  uuid_Parse(&other, kOther);
  EXPECT_EQ(KeyStore_Get(peer.bytes), nullptr);
  Auth_ClientKey* e = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kPeer, &e), 0);
  // Runs the entries from `from` to `to` (ms after t0), the server answering "not held" each
  // time; the times at which each entry asked.
  std::vector<uint64_t> asked[2];
  auto run = [&](uint64_t from, uint64_t to) {
    for (uint64_t ms = from; ms <= to; ms += 100) {
      At(ms);
      int i = 0;
      for (Auth_ClientKey* k : LinkedList_Items<Auth_ClientKey>(g_AuthClient->keys)) {
        if (IsServer(k)) continue;
        Auth_ClientKey_Work(k, Now());
        if (k->state == Auth_ClientKey_State_GetKey) {
          asked[i].push_back(ms);
          Reply r;
          Buffer_AddUInt8(r.body(), 2);
          Buffer_AddUInt8(r.body(), 2);
          Auth_ClientKet_GetKey_Callback(k, ComMessage_Event_RESPONSE, nullptr, &r.m, Now());
          Auth_ClientKet_GetKey_Callback(k, ComMessage_Event_REMOVED, nullptr, nullptr, Now());
        }
        i++;
      }
    }
  };
  run(0, 360000);
  EXPECT_EQ(asked[0], (std::vector<uint64_t>{0, 10000, 30000, 70000, 150000, 310000}));
  EXPECT_EQ(e->lastExchange + e->interval, t0 + 630000);

  // Two messages need two keys not held at the same moment: the first is asked for at once, the
  // second a second later.
  asked[0].clear();
  At(400000);
  EXPECT_EQ(KeyStore_Get(peer.bytes), nullptr);
  EXPECT_EQ(KeyStore_Get(other.bytes), nullptr);
  run(400000, 402000);
  EXPECT_EQ(asked[0], std::vector<uint64_t>{400000});
  EXPECT_EQ(asked[1], std::vector<uint64_t>{401000});
  // The wait does not grow beyond an hour.
  run(402100, 402100 + 6 * AUTH_CLIENT_NOT_HELD_MAX_MS);
  ASSERT_GE(asked[0].size(), 3u);
  EXPECT_EQ(asked[0].back() - asked[0][asked[0].size() - 2], AUTH_CLIENT_NOT_HELD_MAX_MS);
}

}  // namespace
