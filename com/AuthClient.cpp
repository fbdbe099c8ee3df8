// The auth client: see AuthClient.h. Entries advance in the client's task turn and in the
// callbacks of their own messages; both run on the one worker thread. An entry's messages carry
// the entry as callback user, and disposal removes those callbacks from every queued message of
// the Auth session (its encrypted sessions and its device included), so no late callback reaches
// a freed entry. The list of entries is only changed outside its walk (additions come from the
// key lookup, which runs in the sessions' turns, never inside Auth_Client_Work's loop body).
#include "com/AuthClient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Libs/ComID.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/Secret.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/KeyStore.h"
#include "com/SimpleHTTPClient.h"
#include "com/VexaCoreKeys.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "core/VexaCore.h"

Auth_Client* g_AuthClient = nullptr;

namespace {

std::string s_keyEndpoint;
bool s_downloading = false;  // one server key download at a time
bool s_noEndpointLogged = false;
bool s_keyEndpointRefused = false;  // a key_endpoint was given that is not https

bool SameId(const uuid& a, const uuid& b) { return memcmp(a.bytes, b.bytes, 16) == 0; }

bool ParseId(const char* text, uuid* out) { return text && uuid_Parse(out, text) == 0; }

bool IsServerId(const uuid& id) { return KeyStore_IsAuthServer(id.bytes); }

bool IsDeviceId(const uuid& id) {
  uuid device;
  return ParseId(ComID_ToString(&g_VexaCore.device), &device) && SameId(device, id);
}

std::string IdText(const uuid& id) {
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id.bytes, text);
  return text;
}

bool PrivateHoldsKey(const ComPrivateKey* r) { return r && (r->keySize == 1 || r->keySize == 2) && r->keyLength > 0; }
bool PublicHoldsKey(const ComPublicKey* r) { return r && r->key && ComKey_GetKind(r->key) != ComKey_Kind_None; }

// The public DER of a key, for comparing two records' keys.
bool PublicDer(const ComKey* key, uint8_t* out, uint32_t capacity, uint32_t* len) {
  return key && ComKey_ToBytes(key, ComKey_Export_Public, out, capacity, len) == 0;
}

bool SameKey(const ComKey* a, const ComKey* b) {
  uint8_t da[COMPRIVATEKEY_KEY_MAX], db[COMPRIVATEKEY_KEY_MAX];
  uint32_t la = 0, lb = 0;
  return PublicDer(a, da, sizeof(da), &la) && PublicDer(b, db, sizeof(db), &lb) && la == lb && memcmp(da, db, la) == 0;
}

// A private record from the server is the device's locked key: it must unlock with the device's
// passphrase and hold the key of the public record.
bool PrivateMatches(ComPrivateKey* scratch, const ComPublicKey* pub) {
  if (scratch->lockType != ComPrivateKey_Lock_AES_256_CBC || !PublicHoldsKey(pub)) return false;
  XKV_Secret<COMPRIVATEKEY_PASSPHRASE_LENGTH + 1> pass;
  if (ComPrivateKey_ReadPassphraseFile(IdText(scratch->id).c_str(), pass.text()) <= 0) return false;
  ComKey* key = ComPrivateKey_SoftUnlock(scratch, pass.text());
  bool same = key && SameKey(key, pub->key);
  ComPrivateKey_SoftLock(scratch);
  return same;
}

// A peer's public record counts only with the auth server's valid, unexpired signature.
bool PeerRecordTrusted(ComPublicKey* scratch) {
  if (!scratch->isSigned || !IsServerId(scratch->signID)) return false;
  if (scratch->expires != 0 && scratch->expires <= SystemTimeMS(nullptr)) return false;
  ComPublicKey* server = KeyStore_Find(scratch->signID.bytes);
  return server && ComPublicKey_Verify(scratch, ComPublicKey_GetKey(server)) == 0;
}

// ---- The server's key file ---------------------------------------------------------------------

void RemoveDownload() {
  const char* full = Folder_GetFullPath(AUTH_CLIENT_SERVER_KEY_DOWNLOAD);
  if (full) remove(full);
}

void DownloadDone(void*, SimpleHTTPClient_Event event, SimpleHTTPClient*) {
  s_downloading = false;
  bool good = false;
  if (event == SimpleHTTPClient_Event_Done) {
    ComPublicKey record;
    if (ComPublicKey_Initialize(&record, nullptr) == 0) {
      good = ComPublicKey_LoadFromFile(&record, AUTH_CLIENT_SERVER_KEY_DOWNLOAD) == 0 && IsServerId(record.id) &&
             PublicHoldsKey(&record);
      ComPublicKey_Dispose(&record);
    }
    if (!good) wrintf("Auth_Client: the downloaded server key is not the server's record\r\n");
  }
  // A key file that appeared meanwhile (installed by hand) stays: the move never replaces one
  // (a hard link where the file system cannot rename that way).
  if (good) {
    std::string from = Folder_GetFullPath(AUTH_CLIENT_SERVER_KEY_DOWNLOAD);
    std::string to = Folder_GetFullPath(AUTH_CLIENT_SERVER_KEY_FILE);
    int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = link(from.c_str(), to.c_str());
    if (rc == 0) {
      RemoveDownload();
      KeyStore_Clear();  // the sessions read the new file on their next lookup
      return;
    }
    wrintf("Auth_Client: the server key file exists already, the download is dropped\r\n");
  }
  RemoveDownload();
}

void EnsureServerKey() {
  if (File_Exist(AUTH_CLIENT_SERVER_KEY_FILE)) {
    wrintf("Public key file already exists: %s\r\n", AUTH_CLIENT_SERVER_KEY_FILE);
    return;
  }
  if (s_keyEndpoint.empty()) {
    // There is no built-in key endpoint; the key file can still be installed by hand.
    if (!s_noEndpointLogged) {
      if (s_keyEndpointRefused)
        wrintf("Auth_Client: key_endpoint must be an https URL; the auth server's key is not downloaded\r\n");
      else
        wrintf("Auth_Client: not configured (option key_endpoint), the auth server's key is not downloaded\r\n");
    }
    s_noEndpointLogged = true;
    return;
  }
  if (s_downloading) return;
  SimpleHTTPClient_Config config{};
  int n = snprintf(config.url, sizeof(config.url), "%s/%s", s_keyEndpoint.c_str(), AUTH_CLIENT_SERVER_KEY_FILE);
  if (n < 0 || (size_t)n >= sizeof(config.url)) return;
  snprintf(config.localPath, sizeof(config.localPath), "%s", AUTH_CLIENT_SERVER_KEY_DOWNLOAD);
  config.timeout = AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS;
  config.maxBytes = AUTH_CLIENT_KEY_FILE_MAX_BYTES;
  config.callback = DownloadDone;
  RemoveDownload();
  int rc = SimpleHTTPClient_DOWNLOAD(&config);
  if (rc != 0) {
    wrintf("SimpleHTTPClient_DOWNLOAD: %i\r\n", rc);
    return;
  }
  s_downloading = true;
}

// ---- The key lookup of the sessions -----------------------------------------------------------

Auth_ClientKey* FindEntry(Auth_Client* client, const uuid& id) {
  if (!client) return nullptr;
  for (LinkedListNode* n = client->keys.first; n; n = n->next) {
    auto* e = (Auth_ClientKey*)n->item;
    if (!e->forgotten && SameId(e->id, id)) return e;
  }
  return nullptr;
}

// Whether the entry is one the controller keeps: its own key, the server's, or a key whose
// record it holds. The others are asks for keys seen on the wire, which anyone can make up.
bool Held(const Auth_ClientKey* e) { return !e->remoteOnly || IsServerId(e->id) || PublicHoldsKey(e->publicKey); }

// The oldest entry that is only an ask, other than keep; none.
Auth_ClientKey* OldestAsk(Auth_Client* client, const Auth_ClientKey* keep, uint32_t* asks, uint32_t* live) {
  Auth_ClientKey* oldest = nullptr;
  *asks = *live = 0;
  for (Auth_ClientKey* e : LinkedList_Items<Auth_ClientKey>(client->keys)) {
    if (e->forgotten || e == keep) continue;
    (*live)++;
    if (Held(e)) continue;
    (*asks)++;
    if (!oldest) oldest = e;
  }
  return oldest;
}

void RemoveEntry(Auth_Client* client, Auth_ClientKey* e) {
  LinkedList_Remove(&client->keys, e);
  Auth_ClientKey_DisposePtr(&e);
}

// An entry leaves the list at once, or, while the task walks the list, when the walk has ended.
void Forget(Auth_Client* client, Auth_ClientKey* e) {
  wrintf_Limited("Auth_Client forget", "Auth_Client: forgot the ask for key %s\r\n", IdText(e->id).c_str());
  if (client->walking) {
    e->forgotten = 1;
    return;
  }
  RemoveEntry(client, e);
}

void Sweep(Auth_Client* client) {
  LinkedListNode* n = client->keys.first;
  while (n) {
    LinkedListNode* next = n->next;
    auto* e = (Auth_ClientKey*)n->item;
    if (e->forgotten) RemoveEntry(client, e);
    n = next;
  }
}

// Makes room for a new entry: an ask pushes out the oldest ask once the set of asks is full, and
// any entry pushes out the oldest ask when the list is full. False when the list is full of held
// keys.
bool MakeRoom(Auth_Client* client, Auth_ClientKey* added) {
  for (;;) {
    uint32_t asks = 0, live = 0;
    Auth_ClientKey* oldest = OldestAsk(client, added, &asks, &live);
    bool full = live >= AUTH_CLIENT_MAX_KEYS || (!Held(added) && asks >= AUTH_CLIENT_MAX_ASKED);
    if (!full) return true;
    if (!oldest) return false;
    Forget(client, oldest);
  }
}

// Every key a session needs, to encrypt towards a peer or to verify a signature, is asked for
// (Auth_Client_AddKey(id, 1)): a signer not yet held becomes an entry whose public record the
// server's "GetKey" fills, so that a retry verifies once it has arrived. What a verified
// signature may do is decided elsewhere: only the auth server's key gives authority.
ComPublicKey* Lookup(const uint8_t id16[16]) {
  uuid id;
  uuid_SetData(&id, id16, 16);
  Auth_ClientKey* entry = FindEntry(g_AuthClient, id);
  if (!entry) {
    Auth_Client_AddKey(IdText(id).c_str(), 1, &entry);
  } else if (!PublicHoldsKey(entry->publicKey) && !entry->needed) {
    // A message waits for this key: it is asked for now, not after the wait of a "not held".
    entry->needed = 1;
    StateMachineWorker_MoreWork(g_AuthClient->task);
  }
  if (entry && PublicHoldsKey(entry->publicKey)) return entry->publicKey;
  return KeyStore_Find(id16);
}

// ---- Messages ----------------------------------------------------------------------------------

wComSession* AuthSession(Auth_Client* client) {
  return client && client->session ? client->session->session : nullptr;
}

// Creates a message on the session, lets fill write its body and sends it; a message whose body
// or send failed is destroyed. 0; -3 not created or filled; -4 not sent.
template <typename Fill>
int SendOn(wComSession* session, ComMessage_Type type, const char* method, int32_t retries, ComMessage_Callback cb,
           void* user, Fill&& fill) {
  ComMessage* m = nullptr;
  if (!session || wComSession_CreateMessage(session, nullptr, type, method, -1, &m) != 0 || !m) return -3;
  if (!fill(&m->body)) {
    wComSession_DestroyMessage(session, m);
    return -3;
  }
  int rc = wComSession_SendMessage(session, m, AUTH_CLIENT_TIMEOUT_MS, retries, cb, user);
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i\r\n", rc);
    wComSession_DestroyMessage(session, m);
    return -4;
  }
  return 0;
}

int Nothing(void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) { return 0; }

ComPublicKey* DevicePublicRecord(Auth_Client* client) {
  wComDevice* device = client->network ? client->network->device : nullptr;
  if (device && PublicHoldsKey(device->publicKey)) return device->publicKey;
  ComPublicKey* kept = VexaCore_DevicePublicKey();
  return PublicHoldsKey(kept) ? kept : nullptr;
}

void OpenSession(Auth_Client* client) {
  ComValue function, channel;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_Parse("STRING(Core)", &function);
  ComValue_Parse("STRING(Auth)", &channel);
  if (CloudClientNetwork_OpenSession(client->network, &function, &channel, &client->serverId, &client->session) != 0) {
    client->session = nullptr;
    return;
  }
  wComSession* s = AuthSession(client);
  client->sessionHook = EventHooks_Hook(&s->hooks, client, Auth_Client_SessionEvent);
  int rc = wComSession_Encrypt(s);
  if (rc != 0) wrintf("wComSession_Encrypt: %i\r\n", rc);
}

}  // namespace

void Auth_Client_SetKeyEndpoint(const char* baseUrl) {
  s_keyEndpoint = baseUrl ? baseUrl : "";
  // Whoever answers the download holds authority over the controller: a verified TLS peer only.
  s_keyEndpointRefused = !s_keyEndpoint.empty() && s_keyEndpoint.rfind("https://", 0) != 0;
  if (s_keyEndpointRefused) s_keyEndpoint.clear();
  s_noEndpointLogged = false;
  while (!s_keyEndpoint.empty() && s_keyEndpoint.back() == '/') s_keyEndpoint.pop_back();
}

bool Auth_Client_IsDownloading(void) { return s_downloading; }

bool Auth_Client_IsConnected(void) { return g_AuthClient && g_AuthClient->encryptedSession; }

// ---- The client --------------------------------------------------------------------------------

int Auth_Client_InitializeGlobal(void) {
  if (g_AuthClient) return 0;
  return Auth_Client_InitializePtr(&g_AuthClient);
}

int Auth_Client_InitializePtr(Auth_Client** out) {
  int rc = WAllocator_InitializePtr(out, [](Auth_Client* c) {
    int r = Auth_Client_Initialize(c);
    if (r != 0) wrintf("Auth_Client_Initialize: %i\r\n", r);
    return r;
  }, [](Auth_Client* c) { Auth_Client_Dispose(c); });
  if (out && *out) wrintf("Auth_Client_InitializePtr(%p)\r\n", (void*)*out);
  return rc;
}

int Auth_Client_Initialize(Auth_Client* client) {
  memset(client, 0, sizeof(*client));
  LinkedList_Initialize(&client->keys);
  // The key folder must be a real one: a link in its place is refused, not followed.
  if (_Folder_Create("certs") < 0) return -1;
  ComValue_Parse(AUTH_CLIENT_SERVER_ID_VALUE, &client->serverId);
  ComValue_Parse(AUTH_CLIENT_NETWORK_ID_VALUE, &client->networkId);
  EnsureServerKey();
  client->task = StateMachineWorker_CreateTask(client, Auth_Client_Work, "Auth_Client", "");
  client->nextCheck = 0;
  KeyStore_SetLookup(Lookup);
  return 0;
}

int Auth_Client_AddKey(const char* idText, uint32_t remoteOnly, Auth_ClientKey** out) {
  if (out) *out = nullptr;
  uuid id;
  if (!ParseId(idText, &id)) return -1;
  if (Auth_Client_InitializeGlobal() != 0) return -1;
  EnsureServerKey();
  Auth_ClientKey* entry = FindEntry(g_AuthClient, id);
  if (entry) {
    ComPrivateKey_Load(entry->privateKey);
    ComPublicKey_Load(entry->publicKey);
  } else {
    int rc = Auth_ClientKey_InitializePtr(g_AuthClient, idText, remoteOnly, &entry);
    if (rc != 0) {
      wrintf("Auth_ClientKey_InitializePtr: %i\r\n", rc);
      return -2;
    }
    if (!MakeRoom(g_AuthClient, entry)) {
      wrintf("Auth_Client_AddKey: the key list is full (%s)\r\n", idText);
      Auth_ClientKey_DisposePtr(&entry);
      return -3;
    }
    if (LinkedList_AddLast(&g_AuthClient->keys, entry) != 0) {
      Auth_ClientKey_DisposePtr(&entry);
      return -2;
    }
    ComPrivateKey_Printf("Auth_Client_AddKey", entry->privateKey);
    ComPublicKey_Printf("Auth_Client_AddKey", entry->publicKey);
    StateMachineWorker_MoreWork(g_AuthClient->task);  // a new key is exchanged at once
  }
  if (out) *out = entry;
  return 0;
}

int Auth_Client_GetKey(const char* idText, Auth_ClientKey** out) {
  if (out) *out = nullptr;
  if (!idText || Auth_Client_InitializeGlobal() != 0) return 1;
  for (LinkedListNode* n = g_AuthClient->keys.first; n; n = n->next) {
    auto* e = (Auth_ClientKey*)n->item;
    if (!e->forgotten && IdText(e->id) == idText) {
      if (out) *out = e;
      return 0;
    }
  }
  return 1;
}

int Auth_Client_RemoveKey(const char* idText) {
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_GetKey(idText, &entry) != 0) return 1;
  LinkedList_Remove(&g_AuthClient->keys, entry);
  Auth_ClientKey_Delete(entry);
  Auth_ClientKey_DisposePtr(&entry);
  return 0;
}

static int _SendTexts(Auth_Client* client, const char* method, const uint8_t* id16, const char* const* texts, int n) {
  if (!client || !client->network) return -1;
  if (!client->session) return -2;
  return SendOn(AuthSession(client), ComMessage_Type_Request, method, 1, Nothing, client, [&](Buffer* b) {
    if (Buffer_AddUInt8(b, 1) != 0) return false;
    if (id16 && Buffer_AddBuffer(b, id16, 16) != 0) return false;
    for (int i = 0; i < n; i++)
      if (Buffer_AddString(b, texts[i] ? texts[i] : "") != 0) return false;
    return true;
  });
}

int Auth_Client_SendNotification(Auth_Client* client, const uint8_t id16[16], const char* text1, const char* text2) {
  const char* texts[] = {text1, text2};
  static const uint8_t zero[16] = {};
  return _SendTexts(client, "SendNotification", id16 ? id16 : zero, texts, 2);
}

int Auth_Client_SendMail(Auth_Client* client, const char* text1, const char* text2, const char* text3) {
  const char* texts[] = {text1, text2, text3};
  return _SendTexts(client, "SendMail", nullptr, texts, 3);
}

void Auth_Client_Dispose(Auth_Client* client) {
  if (!client) return;
  while (client->keys.count > 0) {
    auto* e = (Auth_ClientKey*)LinkedList_RemoveFirst(&client->keys);
    Auth_ClientKey_DisposePtr(&e);
  }
  if (client->network) {
    if (client->session) {
      wComSession* s = AuthSession(client);
      if (s && client->sessionHook) EventHooks_Unhook(&s->hooks, client->sessionHook);
      if (s) wComSession_RemoveCallbacks(s, client);
      CloudClientNetwork_CloseSession(client->network, client->session);
    }
    if (g_CloudClient) CloudClient_RemoveNetwork(g_CloudClient, &client->network);
  }
  client->session = nullptr;
  client->sessionHook = nullptr;
  client->encryptedSession = nullptr;
  client->network = nullptr;
  if (client->task) StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  LinkedList_Clear(&client->keys);
}

void Auth_Client_DisposePtr(Auth_Client** client) {
  if (!client || !*client) return;
  wrintf("Auth_Client_DisposePtr(%p)\r\n", (void*)*client);
  WAllocator_DisposePtr(client, Auth_Client_Dispose);
}

void Auth_Client_DisposeGlobal(void) {
  if (g_AuthClient) {
    KeyStore_SetLookup(nullptr);
    KeyStore_Clear();
  }
  Auth_Client_DisposePtr(&g_AuthClient);
}

void Auth_Client_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* client = (Auth_Client*)(task ? task->context : nullptr);
  if (!client) return;
  if (nowMs >= client->nextCheck) {
    client->nextCheck = nowMs + AUTH_CLIENT_CHECK_MS;
    if (!client->network) {
      int rc = CloudClient_NewNetwork(g_CloudClient, &client->networkId, &client->network);
      if (rc != 0) {
        wrintf("CloudClient_NewNetwork: %i\r\n", rc);
        client->network = nullptr;
      } else if (client->network->device) {
        // The "Encrypt" towards the server is signed with the device's key when it has one.
        wComDevice_SetKey(client->network->device, VexaCore_DevicePrivateKey(), VexaCore_DevicePublicKey());
      }
    }
    if (client->network && !client->session) OpenSession(client);
  }
  // A key lookup inside an entry's send may add an entry (appended: the walk reaches it) and
  // forget another (only marked): the walk stays on live nodes, and the marked ones go after it.
  client->walking = 1;
  for (LinkedListNode* n = client->keys.first; n; n = n->next) Auth_ClientKey_Work((Auth_ClientKey*)n->item, nowMs);
  client->walking = 0;
  Sweep(client);
  StateMachineWorker_RunBy(task, Auth_Client_NextDue(client, nowMs));
}

uint64_t Auth_Client_NextDue(const Auth_Client* client, uint64_t nowMs) {
  if (!client) return STATEMACHINE_RUN_NEVER;
  // Once the network and its session stand, the periodic check has nothing left to do.
  uint64_t due = (!client->network || !client->session) ? client->nextCheck : STATEMACHINE_RUN_NEVER;
  if (client->encryptedSession) {
    for (const Auth_ClientKey* entry : LinkedList_Items<Auth_ClientKey>(client->keys)) {
      if (entry->forgotten || entry->state != Auth_ClientKey_State_Idle) continue;  // its answer or removal wakes us
      uint64_t t = entry->lastExchange == 0 || entry->needed ? nowMs : entry->lastExchange + entry->interval;
      if (!Held(entry) && t < client->nextAsk) t = client->nextAsk;
      if (t < due) due = t;
    }
  }
  return due > nowMs ? due : nowMs;
}

int Auth_Client_SessionEvent(EventHooks*, int32_t event, EventHook* hook, void* data) {
  auto* client = (Auth_Client*)(hook ? hook->userData : nullptr);
  if (!client) return 0;
  wrintf("Auth_Client_SessionEvent: %s\r\n", wComSession_Event_ToString(event));
  // What the task does next depends on the session: it runs again to say when.
  StateMachineWorker_MoreWork(client->task);
  switch (event) {
    case wComSession_Event_Encrypted:
      client->encryptedSession = (wComSession*)data;
      break;
    case wComSession_Event_EncryptFailed:
    case wComSession_Event_Uncrypted:
      client->encryptedSession = nullptr;
      break;
    case wComSession_Event_RemoteMissingPublicKey: {
      ComPublicKey* pub = DevicePublicRecord(client);
      if (!pub) {
        wrintf("Warning! Remote auth server wants this device public key, but we do not have it!\r\n");
        break;
      }
      wrintf("Remote auth server wants this device public key. (%s)\r\n", IdText(pub->id).c_str());
      int rc = SendOn(AuthSession(client), ComMessage_Type_Ack, "SetPublicKey", AUTH_CLIENT_RETRIES,
                      Auth_Client_SetPublicKey_Callback, client, [&](Buffer* b) {
                        uint32_t len = 0;
                        return Buffer_AddUInt8(b, 1) == 0 && ComPublicKey_ToBuffer(pub, b, &len) == 0;
                      });
      if (rc == 0) {
        wrintf("Auth_Client_SessionEvent: Sent public key to remote auth server.\r\n");
        client->nextCheck = SystemMonotonicMS(nullptr) + AUTH_CLIENT_AFTER_PUBLIC_KEY_MS;
      }
      break;
    }
    case wComSession_Event_Disposed:
      // The session is going: its hooks go with it.
      client->sessionHook = nullptr;
      CloudClientNetwork_ForgetSession(client->network, &client->session);
      client->encryptedSession = nullptr;
      break;
    default:
      break;
  }
  return 0;
}

// ---- The entries -------------------------------------------------------------------------------

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* idText, uint32_t remoteOnly, Auth_ClientKey** out) {
  return WAllocator_InitializePtr(out, [&](Auth_ClientKey* e) {
    int rc = Auth_ClientKey_Initialize(e, client, idText, remoteOnly);
    if (rc != 0) wrintf("Auth_ClientKey_Initialize: %i\r\n", rc);
    return rc;
  }, [](Auth_ClientKey* e) { Auth_ClientKey_Dispose(e); });
}

int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* idText, uint32_t remoteOnly) {
  memset(entry, 0, sizeof(*entry));
  wrintf("Auth_ClientKey_Initialize: %s\r\n", idText ? idText : "");
  if (!ParseId(idText, &entry->id)) return -1;
  entry->owner = client;
  entry->remoteOnly = remoteOnly ? 1 : 0;
  entry->interval = AUTH_CLIENT_INTERVAL_MS;
  std::string text = IdText(entry->id);  // the canonical text names the key files
  int rc = ComPrivateKey_InitializePtr(text.c_str(), &entry->privateKey);
  if (rc < 0) {
    wrintf("ComPrivateKey_InitializePtr: %i\r\n", rc);
    return -1;
  }
  rc = ComPublicKey_InitializePtr(text.c_str(), &entry->publicKey);
  if (rc < 0) {
    wrintf("ComPublicKey_InitializePtr: %i\r\n", rc);
    ComPrivateKey_DisposePtr(&entry->privateKey);
    return -2;
  }
  return 0;
}

int Auth_ClientKey_WriteGetKey(Auth_ClientKey* entry, Buffer* b) {
  bool have = PrivateHoldsKey(entry->privateKey) && PublicHoldsKey(entry->publicKey);
  if (Buffer_AddUInt8(b, 2) != 0 || Buffer_AddBuffer(b, entry->id.bytes, 16) != 0 || Buffer_AddUInt8(b, have) != 0)
    return -1;
  if (!have) return 0;
  uint8_t priv[16], pub[16];
  if (ComPrivateKey_GetHash(entry->privateKey, priv) != 0 || ComPublicKey_GetHash(entry->publicKey, pub) != 0)
    return -1;
  if (Buffer_AddUInt8(b, entry->publicKey->isSigned ? 1 : 0) != 0 ||
      Buffer_AddUInt8(b, entry->publicKey->isSelfSigned ? 1 : 0) != 0 || Buffer_AddBuffer(b, priv, 16) != 0 ||
      Buffer_AddBuffer(b, pub, 16) != 0)
    return -1;
  return 0;
}

int Auth_ClientKey_WriteSetKey(Auth_ClientKey* entry, Buffer* b) {
  if (!PrivateHoldsKey(entry->privateKey) || !PublicHoldsKey(entry->publicKey)) return -1;
  uint32_t len = 0;
  if (Buffer_AddUInt8(b, 1) != 0 || ComPrivateKey_ToBuffer(entry->privateKey, b, &len) != 0 ||
      ComPublicKey_ToBuffer(entry->publicKey, b, &len) != 0)
    return -1;
  return 0;
}

// Reads a presence flag of a version 2 reply: true when a record follows.
static bool _Follows(uint8_t version, Buffer* body, bool* ended) {
  if (version != 2) return true;
  uint8_t flag = 0;
  if (Buffer_ReadUInt8(body, &flag) != 0) {
    *ended = true;
    return false;
  }
  return flag != 0;
}

int Auth_ClientKey_Install(Auth_ClientKey* entry, uint8_t version, Buffer* body) {
  if (IsServerId(entry->id)) {
    wrintf("Auth_Client: the server's own key is not taken from the wire\r\n");
    return 0;
  }
  bool ended = false;
  const bool own = !entry->remoteOnly && IsDeviceId(entry->id);
  ComPrivateKey priv{};
  ComPublicKey pub{};
  struct Release {
    ComPrivateKey* a;
    ComPublicKey* b;
    ~Release() {
      ComPrivateKey_Dispose(a);
      ComPublicKey_Dispose(b);
    }
  } release{&priv, &pub};
  bool havePriv = false, havePub = false;
  if (_Follows(version, body, &ended)) {
    if (ComPrivateKey_Initialize(&priv, nullptr) < 0) return 0;
    int rc = ComPrivateKey_FromBuffer(&priv, body);
    if (rc != 0) {
      wrintf("ComPrivateKey_FromBuffer: %i\r\n", rc);
      return 0;
    }
    havePriv = true;
  }
  if (!ended && _Follows(version, body, &ended)) {
    if (ComPublicKey_Initialize(&pub, nullptr) < 0) return 0;
    int rc = ComPublicKey_FromBuffer(&pub, body);
    if (rc != 0) {
      wrintf("ComPublicKey_FromBuffer: %i\r\n", rc);
    } else {
      havePub = true;
    }
  }
  int installed = 0;
  // The public record the private one must match: the one arriving with it, else the held one.
  const ComPublicKey* partner = havePub ? &pub : entry->publicKey;
  if (havePriv) {
    if (!SameId(priv.id, entry->id) || !own || !PrivateMatches(&priv, partner)) {
      wrintf("Auth_Client: refused a private record for %s\r\n", IdText(entry->id).c_str());
      return 0;
    }
    int rc = ComPrivateKey_SaveToFile(&priv, nullptr);
    if (rc != 0) {
      wrintf("ComPrivateKey_Save: %i\r\n", rc);
      return 0;
    }
    uint8_t heap = entry->privateKey->heap;
    ComKey_DisposePtr(&entry->privateKey->memKey);
    memcpy(entry->privateKey, &priv, sizeof(priv));
    entry->privateKey->heap = heap;
    memset(&priv, 0, sizeof(priv));
    ComPrivateKey_Printf("Auth_ClientKet_GetKey_Callback", entry->privateKey);
    installed++;
  }
  if (havePub) {
    bool trusted = SameId(pub.id, entry->id) &&
                   (own ? PrivateHoldsKey(entry->privateKey) && PrivateMatches(entry->privateKey, &pub)
                        : PeerRecordTrusted(&pub));
    if (!trusted) {
      wrintf("Auth_Client: refused a public record for %s\r\n", IdText(entry->id).c_str());
      return installed;
    }
    int rc = ComPublicKey_SaveToFile(&pub, nullptr);
    wrintf("ComPublicKey_Save: %i\r\n", rc);
    if (rc == 0) {
      uint8_t heap = entry->publicKey->heap;
      ComKey_DisposePtr(&entry->publicKey->key);
      memcpy(entry->publicKey, &pub, sizeof(pub));
      entry->publicKey->heap = heap;
      memset(&pub, 0, sizeof(pub));
      ComPublicKey_Printf("Auth_ClientKet_GetKey_Callback", entry->publicKey);
      KeyStore_Clear();
      installed++;
    }
  }
  return installed;
}

static void _SendGetKey(Auth_ClientKey* entry, uint64_t nowMs) {
  entry->lastExchange = nowMs;
  int rc = SendOn(entry->owner->encryptedSession, ComMessage_Type_Request, "GetKey", AUTH_CLIENT_RETRIES,
                  Auth_ClientKet_GetKey_Callback, entry,
                  [&](Buffer* b) { return Auth_ClientKey_WriteGetKey(entry, b) == 0; });
  entry->state = rc == 0 ? Auth_ClientKey_State_GetKey : Auth_ClientKey_State_Idle;
}

void Auth_ClientKey_Work(Auth_ClientKey* entry, uint64_t nowMs) {
  if (!entry || !entry->owner || entry->forgotten || entry->state != Auth_ClientKey_State_Idle) return;
  Auth_Client* client = entry->owner;
  if (!client->encryptedSession) return;
  if (!entry->needed && entry->lastExchange != 0 && nowMs < entry->lastExchange + entry->interval) return;
  if (!Held(entry)) {
    // Asks for keys nobody holds yet come from the wire: they share one slow pace.
    if (nowMs < client->nextAsk) return;
    client->nextAsk = nowMs + AUTH_CLIENT_ASK_SPACING_MS;
  }
  entry->needed = 0;
  _SendGetKey(entry, nowMs);
}

// The wait before the next "GetKey": the normal interval once the server holds the key; after a
// "not held", 10 s, then twice the last wait, up to an hour.
static void _Answered(Auth_ClientKey* entry, bool held) {
  if (held) {
    entry->notHeld = 0;
    entry->interval = AUTH_CLIENT_INTERVAL_MS;
    return;
  }
  if (entry->notHeld) {
    uint64_t doubled = entry->interval * 2;
    entry->interval = doubled > AUTH_CLIENT_NOT_HELD_MAX_MS ? AUTH_CLIENT_NOT_HELD_MAX_MS : doubled;
  }
  entry->notHeld = 1;
}

int Auth_ClientKet_GetKey_Callback(void* user, ComMessage_Event event, ComMessage*, ComMessage* other,
                                   uint64_t nowMs) {
  auto* entry = (Auth_ClientKey*)user;
  if (!entry) return 0;
  if (event == ComMessage_Event_REMOVED) {
    entry->lastExchange = nowMs;
    if (entry->state != Auth_ClientKey_State_SetKey) entry->state = Auth_ClientKey_State_Idle;
    StateMachineWorker_MoreWork(entry->owner ? entry->owner->task : nullptr);
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || !other) return 0;
  Buffer* body = &other->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || (version != 1 && version != 2)) {
    wrintf("Received unknown response version! > %u\r\n", (unsigned)version);
    return 0;
  }
  int8_t code = -1;
  if (Buffer_ReadInt8(body, &code) != 0) code = -1;
  if (code == 0) {
    Auth_ClientKey_Install(entry, version, body);
    _Answered(entry, true);
  } else if (code == 1) {
    _Answered(entry, true);
  } else {
    wrintf("Auth_ClientKet_GetKey_Callback: server response code = %i\r\n", (int)code);
    if (!entry->remoteOnly && PrivateHoldsKey(entry->privateKey) && PublicHoldsKey(entry->publicKey) &&
        entry->owner && entry->owner->encryptedSession &&
        SendOn(entry->owner->encryptedSession, ComMessage_Type_Request, "SetKey", AUTH_CLIENT_RETRIES,
               Auth_ClientKet_SetKey_Callback, entry,
               [&](Buffer* b) { return Auth_ClientKey_WriteSetKey(entry, b) == 0; }) == 0)
      entry->state = Auth_ClientKey_State_SetKey;
    else
      _Answered(entry, false);  // nothing this controller can do about it but ask later
  }
  return 1;
}

int Auth_ClientKet_SetKey_Callback(void* user, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t nowMs) {
  auto* entry = (Auth_ClientKey*)user;
  if (!entry || event != ComMessage_Event_REMOVED) return 0;
  entry->lastExchange = nowMs;
  if (entry->state != Auth_ClientKey_State_GetKey) entry->state = Auth_ClientKey_State_Idle;
  StateMachineWorker_MoreWork(entry->owner ? entry->owner->task : nullptr);
  return 0;
}

int Auth_Client_SetPublicKey_Callback(void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) { return 0; }

int Auth_ClientKey_Delete(Auth_ClientKey* entry) {
  std::string text = IdText(entry->id);
  const char* pubPath = ComPublicKey_GetPath(text.c_str());
  if (!pubPath || (File_Exist(pubPath) && File_Remove(pubPath) != 0)) return -1;
  const char* privPath = ComPrivateKey_GetPath(text.c_str());
  if (!privPath || (File_Exist(privPath) && File_Remove(privPath) != 0)) return -2;
  return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* entry) {
  if (!entry) return;
  wComSession* s = AuthSession(entry->owner);
  if (s) wComSession_RemoveCallbacks(s, entry);
  if (entry->owner && entry->owner->encryptedSession) wComSession_RemoveCallbacks(entry->owner->encryptedSession, entry);
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  memset(&entry->id, 0, sizeof(entry->id));
  entry->owner = nullptr;
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry) { WAllocator_DisposePtr(entry, Auth_ClientKey_Dispose); }
