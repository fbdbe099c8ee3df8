// Sessions: routing inside a session, the "CF" keep-alive, children, the JSON handler convention
// with its {"code", "data"} answers, message creation and sending, events and disposal.
//
// Lifetimes: a session registers callbacks on messages with itself as the user pointer, is
// listed by its device, and may be listed by a parent as a child. Disposal undoes all three
// (wComDevice_RemoveCallbacks, the parent's children, wComDevice_RemoveSession) and tells its
// own children that it is gone, so no message, device walk or child can reach the freed record.
#include "com/wComSession.h"

#include <cstdio>
#include <cstring>
#include <tomcrypt.h>

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/EncryptRecord.h"
#include "com/KeyStore.h"
#include "com/wComDevice.h"

// "Encrypt" key block and answers.
#define wComSession_ENCRYPT_BLOCK 35u
#define wComSession_ENCRYPT_OK 0u
#define wComSession_ENCRYPT_UNVERIFIED 1u
#define wComSession_ENCRYPT_NO_SESSION 253u
// Every key block that cannot be decrypted or read gets this one answer: telling a bad RSA
// padding from bad content apart would hand an outsider a decryption oracle.
#define wComSession_ENCRYPT_REFUSED 255u
#define wComSession_ENCRYPT_RETRY_MS 2500u
#define wComSession_ENCRYPT_WAIT_KEY_MS 5000u
#define wComSession_ENCRYPT_AGAIN_MS 1000u

// While an answering encrypted session delivers a decrypted request, the request and that
// session are noted here; an answer created for exactly that request is noted too and leaves
// through the same encrypted session. Saved and restored around nested deliveries.
struct _wComSession_Via {
  ComMessage* request;
  wComSession* via;
  ComMessage* answer;
};
static _wComSession_Via s_via = {nullptr, nullptr, nullptr};

const char* const wComSession_Event_PRI[wComSession_Event_COUNT] = {
    "NewEncryptSpawn",        "EncryptUnSpawned", "Encrypted",    "EncryptFailed", "Uncrypted",
    "RemoteMissingPublicKey", "RemoteValidated",  "Reconfigured", "Disposed",      "Signed"};

const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_COUNT] = {
    "None", "NotEncrypted", "Requesting", "Established", "Encrypted", "Error"};

const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_COUNT] = {
    "None", "Validating", "Validated", "Failed", "Error"};

const char* wComSession_Event_ToString(int32_t event) {
  return event >= 0 && event < wComSession_Event_COUNT ? wComSession_Event_PRI[event] : "UNKNOWN";
}

// Leaves the session's owner hooks empty: it calls nobody any more.
static void _wComSession_ClearHooks(wComSession* s) {
  wComSession_SetJSONHandler(s, nullptr, nullptr);
  s->funcOut.next = nullptr;
  s->funcOut.received = nullptr;
}

static bool _Present(const ComValue* v) { return v->type != ComValue_Type_NONE; }
static bool _Equal(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

static bool _IsMethod(const ComMessage* m, const char* text) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, text) == 0;
}

static bool _IsServiceType(uint32_t t) {
  return t == ComMessage_Type_Service || t == ComMessage_Type_ServiceRequest || t == ComMessage_Type_ServiceResponse ||
         t == ComMessage_Type_ConfirmServiceResponse;
}

static void _Raise(wComSession* session, wComSession_Event event, void* data) {
  EventHooks_NewEvent(&session->hooks, event, data);
}

// ---- Life cycle ----------------------------------------------------------------------------------

int wComSession_Initialize(wComSession* session, wComDevice* device, const char* name, const ComValue* function,
                           const ComValue* channel, const ComValue* remote) {
  if (!session) return -1;
  wrintf("wComSession_Initialize: %p\r\n", (void*)session);
  memset((void*)session, 0, sizeof(*session));
  session->device = device;
  if (function) session->function = *function;
  if (channel) session->channel = *channel;
  if (remote) session->remote = *remote;
  uuid_Clear(&session->name);
  if (name && name[0] && uuid_Parse(&session->name, name) != 0) {
    wrintf("wComSession_Initialize: session name is not a UUID: %s\r\n", name);
  }
  session->created = SystemMonotonicMS(nullptr);
  LinkedList_Initialize(&session->encryptedSessions);
  LinkedList_Initialize(&session->children);
  EventHooks_Initialize(&session->hooks, session);
  return 0;
}

int wComSession_InitializePtr(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out) {
  return WAllocator_InitializePtr(out, [&](wComSession* session) {
    int rc = wComSession_Initialize(session, device, name, function, channel, remote);
    if (rc == 0) session->allocated = 1;
    return rc;
  });
}

// Destroys a session this one owns (an encrypted session) through its device.
static void _wComSession_Destroy(wComSession* owned) {
  if (owned->device) {
    wComDevice_DestroySession(owned->device, owned);
  } else {
    wComSession_Dispose(owned);
  }
}

// An encrypted session leaves the session that owns it, which must not keep a pointer to it.
static void _wComSession_Unlink(wComSession* session) {
  if (session->receiver) LinkedList_Remove(&session->receiver->encryptedSessions, session);
  session->receiver = nullptr;
  wComSession* initiator = session->initiator;
  session->initiator = nullptr;
  if (initiator && initiator->encryptedSession == session) {
    initiator->encryptedSession = nullptr;
    initiator->encryptionState = wComSession_EncryptionState_NotEncrypted;
  }
}

static void _wComSession_DropAnswer(wComSession* session, wComSession_Seen& seen);

void wComSession_Dispose(wComSession* session) {
  if (!session) return;
  if (session->busy) {
    // Disposed from inside its own receive call (a handler or hook): the record stays until the
    // call returns, but it calls nobody any more.
    session->disposing = 1;
    _wComSession_ClearHooks(session);
    _wComSession_Unlink(session);
    return;
  }
  if (s_via.via == session) s_via.via = nullptr;
  _wComSession_Unlink(session);
  wrintf("wComSession_Dispose(%p): %s\r\n", (void*)session, ComValue_ToString(&session->function));
  _Raise(session, wComSession_Event_Disposed, session);
  while (session->encryptedSessions.first) {
    auto* s = (wComSession*)LinkedList_RemoveNode(&session->encryptedSessions, session->encryptedSessions.first);
    s->receiver = nullptr;
    _wComSession_Destroy(s);
  }
  if (session->encryptedSession) {
    wComSession* s = session->encryptedSession;
    session->encryptedSession = nullptr;
    s->initiator = nullptr;
    _wComSession_Destroy(s);
  }
  EventHooks_Dispose(&session->hooks);
  // The children stay on the device until their owners unspawn them; they only forget us.
  while (session->children.first) {
    auto* child = (wComSession*)LinkedList_RemoveNode(&session->children, session->children.first);
    child->parent = nullptr;
  }
  if (session->parent) {
    LinkedList_Remove(&session->parent->children, session);
    session->parent = nullptr;
  }
  if (session->device) {
    wComDevice_RemoveCallbacks(session->device, session);
    wComDevice_RemoveSession(session->device, session);
    session->device = nullptr;
  }
  LinkedList_Clear(&session->children);
  LinkedList_Clear(&session->encryptedSessions);
  XKV_AESKey_Clear(&session->sessionKey);
  XKV_AESKey_Clear(&session->pendingKey);
  if (session->seen) {
    for (uint32_t i = 0; i < wComSession_SEEN_BODIES; i++) _wComSession_DropAnswer(session, session->seen[i]);
  }
  WAllocator_Free(session->seen);
  session->seen = nullptr;
  if (session->allocated) WAllocator_Free(session);
}

// ---- Children ------------------------------------------------------------------------------------

int wComSession_Spawn(wComSession* parent, const char* name, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out) {
  if (out) *out = nullptr;
  if (!parent || !parent->device) return -2;
  if (channel && channel->type == ComValue_Type_NONE) return -3;
  if (!name) name = uuid_IsEmpty(&parent->name) ? "" : parent->name.text;
  wComSession* child = nullptr;
  if (wComDevice_CreateSession(parent->device, name, function ? function : &parent->function, channel,
                               remote ? remote : &parent->remote, &child) != 0) {
    return -1;
  }
  if (LinkedList_AddLast(&parent->children, child) != 0) {
    wComDevice_DestroySession(parent->device, child);
    return -1;
  }
  child->parent = parent;
  if (out) *out = child;
  return 0;
}

void wComSession_Unspawn(wComSession* parent, wComSession* child) {
  if (!parent || !child) return;
  LinkedList_Remove(&parent->children, child);
  child->parent = nullptr;
  if (parent->device) {
    wComDevice_DestroySession(parent->device, child);
  } else {
    wComSession_Dispose(child);
  }
}

// ---- Work ------------------------------------------------------------------------------------------

static void _wComSession_KeepAlive(wComSession* session, uint64_t now) {
  session->nextKeepAlive = now + wComSession_CF_RETRY_MS;
  ComMessage* cf = nullptr;
  const ComValue* remote = _Present(&session->remote) ? &session->remote : nullptr;
  if (wComSession_CreateMessage(session, remote, ComMessage_Type_Service, "CF", -1, &cf) != 0) return;
  if (wComSession_SendMessage(session, cf, wComSession_CF_TIMEOUT_MS, 1, nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(session, cf);
    return;
  }
  if (now < session->created + wComSession_CF_FAST_PERIOD_MS) {
    session->nextKeepAlive = now + wComSession_CF_FAST_MS;
  } else if (session->encryptionState == wComSession_EncryptionState_Encrypted) {
    session->nextKeepAlive = now + wComSession_CF_ENCRYPTED_MS;
  } else {
    session->nextKeepAlive = now + wComSession_CF_SLOW_MS;
  }
}

static void _wComSession_TryEncrypt(wComSession* session, uint64_t now);

static bool _Expired(const wComSession* s, uint64_t now) { return s->expires != 0 && s->expires <= now; }

// Ends the encrypted sessions remotes created on this one that heard no "CF" in time. Each is
// taken out of the list first and disposes itself on its own next work step.
// Ends one of the encrypted sessions remotes created on this one. It is taken out of the list
// first and, unlinked, keeps no pointer into this session: it disposes itself on its own next step.
static void _wComSession_EndEncrypted(wComSession* session, LinkedListNode* n) {
  auto* s = (wComSession*)n->item;
  s->disposing = 1;
  s->receiver = nullptr;
  _wComSession_ClearHooks(s);
  LinkedList_RemoveNode(&session->encryptedSessions, n);
  _Raise(session, wComSession_Event_EncryptUnSpawned, s);
}

// Ends the encrypted sessions remotes created on this one that heard no "CF" in time.
static void _wComSession_ExpireEncryptedSessions(wComSession* session, uint64_t now) {
  for (LinkedListNode* n = session->encryptedSessions.first; n;) {
    LinkedListNode* next = n->next;
    auto* s = (wComSession*)n->item;
    if (_Expired(s, now)) {
      wrintf("%p Spawed session (%p) %s timeout\r\n", (void*)session, (void*)s, ComValue_ToString(&s->function));
      _wComSession_EndEncrypted(session, n);
    }
    n = next;
  }
}

static void _wComSession_ExpireSubSession(wComSession* session, uint64_t now) {
  wComSession* s = session->encryptedSession;
  if (!s || !_Expired(s, now)) return;
  wrintf("EncryptedSession %s timeout\r\n", ComValue_ToString(&s->function));
  s->disposing = 1;
  session->encryptedSession = nullptr;
  session->encryptionState = wComSession_EncryptionState_NotEncrypted;
  session->nextEncryptTry = now + 1000;
  _Raise(session, wComSession_Event_Uncrypted, session);
}

void wComSession_Work(wComSession* session, uint64_t now) {
  if (!session) return;
  if (session->disposing) {
    wComSession_Dispose(session);
    return;
  }
  if (now >= session->nextKeepAlive) {
    _wComSession_KeepAlive(session, now);
    return;
  }
  _wComSession_ExpireEncryptedSessions(session, now);
  _wComSession_ExpireSubSession(session, now);
  if (session->encryptionState == wComSession_EncryptionState_NotEncrypted && now >= session->nextEncryptTry)
    _wComSession_TryEncrypt(session, now);
}

uint64_t wComSession_NextDue(const wComSession* session, uint64_t now) {
  if (!session) return UINT64_MAX;
  if (session->disposing) return now;
  uint64_t due = session->nextKeepAlive;
  auto earlier = [&due](uint64_t t) {
    if (t != 0 && t < due) due = t;
  };
  for (const wComSession* s : LinkedList_Items<wComSession>(session->encryptedSessions)) earlier(s->expires);
  if (session->encryptedSession) earlier(session->encryptedSession->expires);
  if (session->encryptionState == wComSession_EncryptionState_NotEncrypted)
    due = session->nextEncryptTry < due ? session->nextEncryptTry : due;
  return due > now ? due : now;
}

// ---- Receiving -------------------------------------------------------------------------------------

// Reads and checks the signature block in front of the body with the signer's public key from
// the key store; a valid signature marks the message RSA_Validated with the signer's id. 0
// validated; -1 the block cannot be read; -2 the signer is unknown or the signature does not
// verify. The message is dropped on either failure.
static int _wComSession_CheckSignature(ComMessage* m) {
  uint8_t keyId[wComSession_SIGNATURE_ID_SIZE];
  uint8_t length = 0;
  if (Buffer_ReadBuffer(&m->body, keyId, sizeof(keyId)) != sizeof(keyId)) {
    wrintf("Failed to read signature id data from message!\r\n");
    return -1;
  }
  if (Buffer_ReadUInt8(&m->body, &length) != 0) {
    wrintf("Failed to read signature size from message!\r\n");
    return -1;
  }
  if (length != 128) {  // 256, the other accepted size, does not fit the length byte
    wrintf("Invalid signature size: %i\r\n", (int)length);
    return -1;
  }
  const uint8_t* signature = Buffer_GetReadPtr(&m->body);
  if (Buffer_ForwardRead(&m->body, length) != 0) {
    wrintf("Failed to read signature from message!\r\n");
    return -1;
  }
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(keyId, text);
  wrintf("Verifying signature with %s\r\n", text);
  // A signature that cannot be verified is no signature to ignore: whoever signed wanted the
  // message checked, so it is dropped rather than handled as if unsigned.
  ComPublicKey* signer = KeyStore_Get(keyId);
  if (!signer) {
    wrintf_Limited("wComSession signatures", "No valid public key for id %s", text);
    return -2;
  }
  ComKey* key = ComPublicKey_GetKey(signer);
  if (!key) {
    wrintf_Limited("wComSession signatures", "Failed to get rsaKey from ComPublicKey!");
    return -2;
  }
  if (ComKey_VerifySignature(key, Buffer_GetReadPtr(&m->body), m->body.available, signature, length) != 0) {
    wrintf_Limited("wComSession signatures", "Signature of %s does not verify, message dropped", text);
    return -2;
  }
  memcpy(m->signerKeyId, keyId, sizeof(keyId));
  m->cryptography.RSA_Validated = 1;
  return 0;
}

int wComSession_DecryptMessage(wComSession* session, ComMessage* m, ComMessage** out) {
  *out = nullptr;
  const auto& c = m->cryptography;
  if (!(c.RSA_Encrypted || c.AES_Encrypted) || c.RSA_Decrypted || c.AES_Decrypted) return 1;
  uint32_t avail = m->body.available;
  const uint8_t* in = Buffer_GetReadPtr(&m->body);
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(m->type, avail ? (int32_t)avail : 1, &copy) != 0) return -7;
  ComMessage_Set(copy, m);
  uint32_t n = copy->body.size;
  int result = 0;
  if (c.RSA_Encrypted) {
    ComPrivateKey* privateKey = session->device ? session->device->privateKey : nullptr;
    ComKey* key = privateKey ? ComPrivateKey_SoftUnlock(privateKey, nullptr) : nullptr;
    if (!privateKey) {
      result = -1;
    } else if (!key) {
      wrintf("Failed to SoftUnlock private key!\r\n");
      result = -2;
    } else {
      int rc = ComKey_Decrypt(key, in, avail, copy->body.data, &n);
      if (rc != 0) {
        wrintf("ComKey_Decrypt(%i): %i\r\n", rc, (int)avail);
        result = -3;
      } else {
        copy->cryptography.RSA_Encrypted = 0;
        copy->cryptography.RSA_Decrypted = 1;
      }
    }
  } else if (session->encryptionState != wComSession_EncryptionState_Encrypted) {
    result = -4;
  } else if (avail < XKV_AES_BLOCK) {
    result = -5;
  } else {
    XKV_AESKey_SetIV(&session->sessionKey, in);
    int rc = XKV_AESEncryption_QuickDecrypt(&session->sessionKey, in + XKV_AES_BLOCK, avail - XKV_AES_BLOCK,
                                            copy->body.data, &n);
    if (rc != 0) {
      wrintf("XKV_AESEncryption_QuickDecrypt(%i): %i\r\n", rc, (int)avail);
      result = -6;
    } else {
      copy->cryptography.AES_Encrypted = 0;
      copy->cryptography.AES_Decrypted = 1;
      // What arrives on an encrypted session carries the verified signer of its "Encrypt".
      copy->cryptography.RSA_Validated = session->m_RemoteValidated;
      memcpy(copy->signerKeyId, session->signerId, sizeof(copy->signerKeyId));
      if (!session->m_RemoteValidated) memset(copy->signerKeyId, 0, sizeof(copy->signerKeyId));
    }
  }
  if (result == 0 && Buffer_ForwardWrite(&copy->body, n) != 0) result = -7;
  if (result != 0) {
    ComMessage_DisposePtr(&copy);
    return result;
  }
  *out = copy;
  return 0;
}

// ---- Replays ---------------------------------------------------------------------------------------
//
// The wire format carries no MAC, so an observer can send a captured encrypted body again, alone
// or under another clear header (another method, id or channel). A session refuses a body it has
// accepted before, and also one that only starts like it: CBC lets an observer append blocks of
// a captured body (its last block again keeps a valid padding), cut blocks off or change the IV,
// and the result still decrypts. The one repeat it takes is the sender's own retransmission: the
// transport sends the very same message (same header, same ciphertext) again while its answer
// is missing, within that message's time-out.

static uint64_t _Digest64(const unsigned char* hash) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | hash[i];
  return v;
}

static uint64_t _wComSession_BytesDigest(const uint8_t* bytes, uint32_t n) {
  hash_state md;
  unsigned char hash[32];
  sha256_init(&md);
  if (n) sha256_process(&md, bytes, n);
  sha256_done(&md, hash);
  return _Digest64(hash);
}

static uint64_t _wComSession_BodyDigest(const ComMessage* m) {
  return _wComSession_BytesDigest(Buffer_GetReadPtr(&m->body), m->body.available);
}

// The first cipher block after the IV. CBC decrypts it to the same first plain block under the
// same IV, whatever follows it, and a sender's random IV makes it new for every message; so
// a captured body with blocks appended or cut, or with another IV, keeps this digest.
static uint64_t _wComSession_HeadDigest(const ComMessage* m) {
  uint32_t n = m->body.available;
  const uint8_t* p = Buffer_GetReadPtr(&m->body);
  if (n < 2 * XKV_AES_BLOCK) return _wComSession_BytesDigest(p, n);
  return _wComSession_BytesDigest(p + XKV_AES_BLOCK, XKV_AES_BLOCK);
}

// Whether a decrypted body is what a sender writes: a JSON body is its text and at most its
// NUL, which ends the body. The reader stops at the first NUL, so bytes behind it (blocks
// appended to a captured body) would pass unseen.
static bool _wComSession_PlainIsWhole(const ComMessage* plain) {
  if (plain->content != ComMessage_Content_JSON) return true;
  uint32_t n = plain->body.available;
  const uint8_t* p = Buffer_GetReadPtr(&plain->body);
  const void* nul = n ? memchr(p, 0, n) : nullptr;
  return !nul || (const uint8_t*)nul == p + n - 1;
}

// A value by its type and its text, which covers what travels and nothing a decoder left behind.
static void _HashValue(hash_state* md, const ComValue* v) {
  uint8_t type = v->type;
  sha256_process(md, &type, 1);
  const char* text = ComValue_ToString(v);
  sha256_process(md, (const unsigned char*)text, (unsigned long)strlen(text) + 1);
}

static uint64_t _wComSession_HeaderDigest(const ComMessage* m) {
  hash_state md;
  unsigned char hash[32];
  sha256_init(&md);
  uint8_t fixed[3] = {(uint8_t)m->type, (uint8_t)m->proto, (uint8_t)m->content};
  sha256_process(&md, fixed, sizeof(fixed));
  const ComValue* values[] = {&m->id, &m->sequence, &m->network, &m->src, &m->dst, &m->function, &m->channel, &m->method};
  for (const ComValue* v : values) _HashValue(&md, v);
  sha256_done(&md, hash);
  return _Digest64(hash);
}

// Frees the answer kept for a request, wiped: it may hold what only the key holder may read.
static void _wComSession_DropAnswer(wComSession* session, wComSession_Seen& seen) {
  if (!seen.answer) return;
  memset(seen.answer, 0, seen.answerLength);
  WAllocator_Free(seen.answer);
  session->keptAnswerBytes -= seen.answerLength;
  seen.answer = nullptr;
  seen.answerLength = 0;
}

enum _wComSession_Verdict { _wComSession_Refused, _wComSession_New, _wComSession_Copy };

// Whether the encrypted body m, decrypted to plain, is new (recorded, *entry its record), a copy
// of an accepted request within the retransmission window (*entry its record) or refused. A
// session without the memory for its record refuses rather than accept unchecked. Answers kept
// past the window are freed on the way.
static _wComSession_Verdict _wComSession_AcceptBody(wComSession* session, const ComMessage* m, const ComMessage* plain,
                                                    uint64_t now, wComSession_Seen** entry) {
  *entry = nullptr;
  if (!_wComSession_PlainIsWhole(plain)) {
    wrintf_Limited("wComSession replays", "wComSession: an encrypted body from %s with bytes after its end was refused\r\n",
                   ComValue_ToString(&m->src));
    return _wComSession_Refused;
  }
  if (!session->seen) {
    session->seen = (wComSession_Seen*)WAllocator_Alloc(sizeof(wComSession_Seen) * wComSession_SEEN_BODIES);
    if (!session->seen) return _wComSession_Refused;
    memset((void*)session->seen, 0, sizeof(wComSession_Seen) * wComSession_SEEN_BODIES);
  }
  uint64_t head = _wComSession_HeadDigest(m), body = _wComSession_BodyDigest(m);
  uint64_t text = _wComSession_BodyDigest(plain), header = _wComSession_HeaderDigest(m);
  wComSession_Seen* match = nullptr;
  for (uint32_t i = 0; i < wComSession_SEEN_BODIES; i++) {
    wComSession_Seen& seen = session->seen[i];
    if (seen.answer && now >= seen.at + wComSession_RETRANSMIT_WINDOW_MS) _wComSession_DropAnswer(session, seen);
    if (seen.at != 0 && seen.head == head && !match) match = &seen;
  }
  if (match) {
    if (match->body == body && match->plain == text && match->header == header &&
        now < match->at + wComSession_RETRANSMIT_WINDOW_MS) {
      *entry = match;
      return _wComSession_Copy;
    }
    wrintf_Limited("wComSession replays", "wComSession: a repeated encrypted body from %s was refused\r\n",
                   ComValue_ToString(&m->src));
    return _wComSession_Refused;
  }
  wComSession_Seen& slot = session->seen[session->seenNext];
  _wComSession_DropAnswer(session, slot);
  slot.head = head;
  slot.body = body;
  slot.plain = text;
  slot.header = header;
  slot.at = now ? now : 1;
  session->seenNext = (session->seenNext + 1) % wComSession_SEEN_BODIES;
  *entry = &slot;
  return _wComSession_New;
}

// While an Encrypted session delivers a new request, its record is noted here, and the answer
// the session encrypts for that request is kept in it. Saved and restored around deliveries.
struct _wComSession_Answering {
  wComSession* session;
  wComSession_Seen* entry;
  const ComMessage* request;
};
static _wComSession_Answering s_answering = {nullptr, nullptr, nullptr};

static bool _IsAnswerType(uint32_t t) { return t == ComMessage_Type_Response || t == ComMessage_Type_ServiceResponse; }

// Keeps the plain body of an answer the session is about to encrypt, when it answers the request
// being delivered and the session's answers stay within their bytes.
static void _wComSession_KeepAnswer(wComSession* session, const ComMessage* answer) {
  const _wComSession_Answering& a = s_answering;
  if (a.session != session || !a.entry || a.entry->answer || !_IsAnswerType(answer->type) ||
      !_Equal(&answer->id, &a.request->id))
    return;
  uint32_t n = answer->body.data ? answer->body.length : 0;
  if (n > wComSession_KEPT_ANSWER_BYTES - session->keptAnswerBytes) return;
  auto* bytes = (uint8_t*)WAllocator_Alloc(n ? n : 1);
  if (!bytes) return;
  if (n) memcpy(bytes, answer->body.data, n);
  a.entry->answer = bytes;
  a.entry->answerLength = n;
  a.entry->answerContent = answer->content;
  session->keptAnswerBytes += n;
}

// A copy of an accepted request within the window: the answer kept for it goes out again (with a
// new IV); without one the copy is dropped. Either way the request is not carried out again.
static void _wComSession_AnswerAgain(wComSession* session, ComMessage* copy, const wComSession_Seen* entry) {
  if (!entry->answer || !session->device) return;
  ComMessage* answer = nullptr;
  if (wComDevice_CreateResponseMessage(session->device, (int32_t)(entry->answerLength ? entry->answerLength : 1), copy,
                                       &answer) != 0)
    return;
  answer->content = (ComMessage_Content)entry->answerContent;
  if (entry->answerLength && Buffer_AddBuffer(&answer->body, entry->answer, entry->answerLength) != 0) {
    wComSession_DestroyMessage(session, answer);
    return;
  }
  if (wComSession_SendMessage(session, answer, wComSession_ANSWER_TIMEOUT_MS, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(session, answer);
}

// Wipes and frees a decrypted copy: its body may hold a session key or a decrypted request.
static void _wComSession_DropDecrypted(ComMessage** copy) {
  if (!*copy) return;
  if ((*copy)->body.data) memset((*copy)->body.data, 0, (*copy)->body.size);
  ComMessage_DisposePtr(copy);
}

// The "Encrypt" answer: the result byte and, for 0, the session id.
static void _wComSession_AnswerEncrypt(wComSession* session, ComMessage* request, uint8_t code,
                                       const ComValue* sessionId) {
  ComMessage* answer = nullptr;
  int rc = wComSession_CreateResponseMessage(session, -1, request, &answer);
  if (rc != 0) {
    wrintf("wComSession_CreateResponseMessage: %i\r\n", rc);
    return;
  }
  ComValue id;
  if (sessionId) id = *sessionId;
  if (Buffer_AddUInt8(&answer->body, code) != 0 || (sessionId && ComMessage_WriteValue(answer, &id) != 0)) {
    wComSession_DestroyMessage(session, answer);
    return;
  }
  rc = wComSession_SendMessage(session, answer, wComDevice_SERVICE_TIMEOUT_MS, 1, nullptr, nullptr);
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i\r\n", rc);
    wComSession_DestroyMessage(session, answer);
  }
}

static int _wComSession_Receive(wComSession* session, ComMessage* m, uint64_t now, bool signatureRead);

// Hands a request decrypted by an answering encrypted session to the session it belongs to,
// noting the encrypted session so that the answer goes back through it. The encrypted session
// has read a signature block already and set the marks its own signer gives: the decrypted
// body holds none to be read again.
static int _wComSession_EncryptedDeliver(void* context, ComMessage* m, uint64_t now) {
  auto* es = (wComSession*)context;
  if (!es || !es->receiver) return 0;
  _wComSession_Via saved = s_via;
  s_via = {m, es, nullptr};
  int rc = _wComSession_Receive(es->receiver, m, now, true);
  s_via = saved;
  return rc;
}

// Makes room for one more encrypted session from `remote`: when that remote, or all remotes
// together, hold the most allowed, the longest idle of them ends, unsigned ones before signed
// ones, so that a flood of requests under a peer's address does not end that peer's session.
static void _wComSession_MakeRoom(wComSession* session, const ComValue* remote) {
  for (int pass = 0; pass < 2; pass++) {
    bool sameRemoteOnly = pass == 0;
    uint32_t count = 0;
    LinkedListNode* victim = nullptr;
    for (LinkedListNode* n = session->encryptedSessions.first; n; n = n->next) {
      auto* s = (wComSession*)n->item;
      if (sameRemoteOnly && !_Equal(&s->remote, remote)) continue;
      count++;
      auto* v = victim ? (wComSession*)victim->item : nullptr;
      if (!v || s->m_RemoteValidated < v->m_RemoteValidated ||
          (s->m_RemoteValidated == v->m_RemoteValidated && s->lastActive < v->lastActive))
        victim = n;
    }
    uint32_t limit = sameRemoteOnly ? wComSession_MAX_ENCRYPTED_PER_REMOTE : wComSession_MAX_ENCRYPTED;
    if (count >= limit && victim) {
      auto* s = (wComSession*)victim->item;
      wrintf_Limited("wComSession evictions", "Encrypted session(%p) of %s ended for a new one\r\n", (void*)s,
                     ComValue_ToString(&s->remote));
      _wComSession_EndEncrypted(session, victim);
    }
  }
}

// A per-second allowance, shared by every session of the process.
struct _wComSession_Budget {
  uint64_t refilled;
  uint32_t left;
};

static void _wComSession_Refill(_wComSession_Budget& b, uint64_t now, uint32_t perSecond) {
  if (b.refilled == 0 || now < b.refilled || now >= b.refilled + 1000) {
    b.refilled = now ? now : 1;
    b.left = perSecond;
  }
}

// Tokens for private-key work on received messages. Messages without a verified signature draw
// from a smaller share of them, so that whoever floods the link with RSA-marked bytes, which
// needs no key, leaves the rest of each second to the signers the controller knows.
static _wComSession_Budget s_rsa = {0, 0};
static _wComSession_Budget s_rsaUnverified = {0, 0};

static bool _wComSession_TakeRsaToken(uint64_t now, bool verified) {
  _wComSession_Refill(s_rsa, now, wComSession_RSA_PER_SECOND);
  _wComSession_Refill(s_rsaUnverified, now, wComSession_RSA_UNVERIFIED_PER_SECOND);
  if (s_rsa.left == 0) return false;
  if (!verified) {
    if (s_rsaUnverified.left == 0) return false;
    s_rsaUnverified.left--;
  }
  s_rsa.left--;
  return true;
}

// "Encrypt" requests settled without private-key work (a retransmission, one seen before, an
// unverified signature) are answered within an allowance of their own: such requests cost an
// outsider nothing to repeat, and their answers must not fill the transport's queue. Beyond it
// they are dropped unanswered; a genuine initiator tries again with a new key.
static _wComSession_Budget s_settled = {0, 0};

static void _wComSession_AnswerSettled(wComSession* session, ComMessage* request, uint8_t code,
                                       const ComValue* sessionId, uint64_t now) {
  _wComSession_Refill(s_settled, now, wComSession_SETTLED_PER_SECOND);
  if (s_settled.left == 0) {
    wrintf_Limited("wComSession settled", "wComSession: \"Encrypt\" answers of this second used up, request from %s dropped\r\n",
                   ComValue_ToString(&request->src));
    return;
  }
  s_settled.left--;
  _wComSession_AnswerEncrypt(session, request, code, sessionId);
}

// An "Encrypt" request before its RSA decryption, by the digest of its body: a retransmission of
// one that opened a session still alive gets that session again; one that opened a session
// before, in this run or (signed) an earlier one, is refused. True when it was answered here.
static bool _wComSession_EncryptSeen(wComSession* session, ComMessage* m, uint64_t opened, uint64_t now) {
  for (wComSession* es : LinkedList_Items<wComSession>(session->encryptedSessions)) {
    if (es->opened == opened && _Equal(&es->remote, &m->src)) {
      _wComSession_AnswerSettled(session, m, wComSession_ENCRYPT_OK, &es->function, now);
      return true;
    }
  }
  if (!EncryptRecord_Seen(opened)) return false;
  wrintf_Limited("wComSession replays", "wComSession: an \"Encrypt\" from %s that opened a session before was refused\r\n",
                 ComValue_ToString(&m->src));
  _wComSession_AnswerSettled(session, m, wComSession_ENCRYPT_NO_SESSION, nullptr, now);
  return true;
}

// Digests of signed "Encrypt" bodies whose signature verified but which did not decrypt with this
// device's key (made for another device, say, and captured on their way): refused again without
// the private key's work, so that a stock of them cannot hold the share of verified senders.
#define _wComSession_UNOPENED 1024u
static uint64_t s_unopened[_wComSession_UNOPENED];
static uint32_t s_unopenedNext = 0;

static bool _wComSession_Unopened(uint64_t digest) {
  for (uint64_t d : s_unopened)
    if (d == digest && d != 0) return true;
  return false;
}

// The "Encrypt" request of a remote, RSA-decrypted, on the session the device routed it to;
// opened is the digest of its body as it arrived.
static int _wComSession_EncryptRequest(wComSession* session, ComMessage* m, uint64_t now, uint64_t opened) {
  if (!m->cryptography.RSA_Decrypted) {
    wrintf("Warning! Received non RSA encrypted message!");
    ComMessage_Print("wComSession_MessageReceived", m);
    return 0;
  }
  if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
    _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_UNVERIFIED, nullptr);
    return 1;
  }
  if (m->type != ComMessage_Type_ServiceRequest) return 0;
  uint8_t block[3] = {0, 0, 0};
  uint8_t key[32];
  bool readable = Buffer_ReadBuffer(&m->body, block, 3) == 3 && block[0] == 1 && block[1] == 1 && block[2] == 32 &&
                  Buffer_ReadBuffer(&m->body, key, sizeof(key)) == sizeof(key);
  if (!readable) {
    memset(key, 0, sizeof(key));
    _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_REFUSED, nullptr);
    return 0;
  }
  // A retransmitted request (same source, same key) gets the session it already opened.
  for (LinkedListNode* n = session->encryptedSessions.first; n; n = n->next) {
    auto* es = (wComSession*)n->item;
    if (_Equal(&es->remote, &m->src) && memcmp(es->sessionKey.key, key, sizeof(key)) == 0) {
      memset(key, 0, sizeof(key));
      _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_OK, &es->function);
      return 0;
    }
  }
  // A key that opened a session once never opens another, whatever body carries it.
  uint64_t keyDigest = EncryptRecord_Digest(key, sizeof(key));
  if (EncryptRecord_Seen(keyDigest)) {
    memset(key, 0, sizeof(key));
    wrintf_Limited("wComSession replays", "wComSession: a session key from %s that opened a session before was refused\r\n",
                   ComValue_ToString(&m->src));
    _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_NO_SESSION, nullptr);
    return 0;
  }
  _wComSession_MakeRoom(session, &m->src);
  uuid sid;
  uuid_Generate(&sid);
  ComValue function;
  ComValue_Clear(&function);
  function.type = ComValue_Type_UUID;
  function.size = 16;
  memcpy(function.payload.UUID, sid.bytes, 16);
  wComSession* es = nullptr;
  const char* name = uuid_IsEmpty(&session->name) ? "" : session->name.text;
  if (!session->device || wComDevice_CreateSession(session->device, name, &function, nullptr, &m->src, &es) != 0) {
    memset(key, 0, sizeof(key));
    _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_NO_SESSION, nullptr);
    return 0;
  }
  es->m_RemoteValidated = m->cryptography.RSA_Signed && m->cryptography.RSA_Validated;
  if (es->m_RemoteValidated) memcpy(es->signerId, m->signerKeyId, sizeof(es->signerId));
  wComSession_SetEncryptionKey(es, key);
  memset(key, 0, sizeof(key));
  _Raise(session, wComSession_Event_NewEncryptSpawn, es);
  es->receiver = session;
  wComSession_SetJSONHandler(es, nullptr, es);
  es->funcOut.next = nullptr;
  es->funcOut.received = _wComSession_EncryptedDeliver;
  es->expires = now + wComSession_EXPIRY_MS;
  es->lastActive = now;
  es->opened = opened;
  if (LinkedList_AddLast(&session->encryptedSessions, es) != 0) {
    wComDevice_DestroySession(session->device, es);
    _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_NO_SESSION, nullptr);
    return 0;
  }
  // Recorded before the answer leaves: a session is never opened without it. A record that
  // cannot be saved still holds for this run.
  EncryptRecord_Add(opened, keyDigest, es->m_RemoteValidated);
  wrintf_Limited("wComSession spawned", "Encrypted session(%p) spawned to %s\r\n", (void*)es,
                 ComValue_ToString(&es->function));
  _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_OK, &function);
  return 0;
}

static void _wComSession_AnswerJSON(wComSession* session, ComMessage* request, int code, json_t* replyOwned) {
  JSONRef reply(replyOwned);
  JSONRef answerJson(json_object());
  // json_object_set_new takes its value over whether or not it succeeds.
  int failed = !answerJson || json_object_set_new(answerJson.get(), "code", json_integer(code));
  if (!failed && reply) failed = json_object_set_new(answerJson.get(), "data", reply.release());
  ComMessage* answer = nullptr;
  int rc = failed ? -1 : wComSession_CreateReponseJSONMessage(session, answerJson.get(), request, &answer);
  if (rc != 0) {
    // One per refused request under a flood: limited like every line outside input can cause.
    wrintf_Limited("wComSession answers", "Failed to create JSON response message! Errorcode: %i", rc);
    return;
  }
  rc = wComSession_SendMessage(session, answer, wComSession_ANSWER_TIMEOUT_MS, 1, nullptr, nullptr);
  if (rc != 0) {
    wrintf_Limited("wComSession answers", "Failed to send response message! Errorcode: %i", rc);
    wComSession_DestroyMessage(session, answer);
  }
}

// Steps after the remote filter and the decryption: session services, children, the JSON
// handler, the plain hook.
static int _wComSession_Deliver(wComSession* session, ComMessage* m, uint64_t now, bool trace, uint64_t opened);

static int _wComSession_ReceiveSteps(wComSession* session, ComMessage* m, uint64_t now, bool signatureRead) {
  bool trace = _IsMethod(m, "req_id");
  if (trace) {
    wrintf("Session/function: %s\r\n", wrintf_Quote(ComValue_ToString(&session->function)));
    wrintf("Session/channel: %s\r\n", wrintf_Quote(ComValue_ToString(&session->channel)));
    wrintf("Session/remote: %s\r\n", wrintf_Quote(ComValue_ToString(&session->remote)));
    ComMessage_Print("wComSession_MessageReceived", m);
  }
  const auto& c = m->cryptography;
  bool encryptRequest = m->type == ComMessage_Type_ServiceRequest && _IsMethod(m, "Encrypt");
  // The signature first: a public-key operation, cheap next to the private-key work below, and
  // what tells a verified sender, whom the RSA budget serves first, from anybody else.
  if (!signatureRead && c.RSA_Signed && !c.RSA_Validated) {
    int signature = _wComSession_CheckSignature(m);
    // An "Encrypt" whose signer is unknown or does not verify is still answered, as unverified,
    // so that the initiator offers its key; every other such message is dropped.
    if (signature == -1 || (signature != 0 && !encryptRequest)) return 0;
  }
  if (trace) wrintf("WE RECEIVED A MESSAGE FROM %s\r\n", wrintf_Quote(ComValue_ToString(&m->src)));
  if (_Present(&session->remote) && !_Equal(&session->remote, &m->src)) return 0;

  bool aes = c.AES_Encrypted && !c.AES_Decrypted;
  uint64_t opened = 0;
  if (c.RSA_Encrypted && !c.RSA_Decrypted) {
    if (encryptRequest && c.RSA_Signed && !c.RSA_Validated) {
      // Refused as unverified without the private key's work.
      _wComSession_AnswerSettled(session, m, wComSession_ENCRYPT_UNVERIFIED, nullptr, now);
      return 1;
    }
    if (encryptRequest) {
      opened = EncryptRecord_Digest(Buffer_GetReadPtr(&m->body), m->body.available);
      if (_wComSession_EncryptSeen(session, m, opened, now)) return 0;
      if (c.RSA_Validated && _wComSession_Unopened(opened)) {
        _wComSession_AnswerSettled(session, m, wComSession_ENCRYPT_REFUSED, nullptr, now);
        return 0;
      }
    }
    if (!_wComSession_TakeRsaToken(now, c.RSA_Signed && c.RSA_Validated)) {
      wrintf_Limited("wComSession rsa budget", "wComSession: RSA work of this second used up, message from %s dropped\r\n",
                     ComValue_ToString(&m->src));
      return 0;
    }
  }
  ComMessage* decrypted = nullptr;
  int rc = wComSession_DecryptMessage(session, m, &decrypted);
  // Only a body that decrypts is recorded: garbage under this session's id takes no slot.
  wComSession_Seen* entry = nullptr;
  _wComSession_Verdict verdict = rc == 0 && aes ? _wComSession_AcceptBody(session, m, decrypted, now, &entry)
                                                : _wComSession_New;
  if (verdict != _wComSession_New) {
    if (verdict == _wComSession_Copy) _wComSession_AnswerAgain(session, m, entry);
    _wComSession_DropDecrypted(&decrypted);
    return verdict == _wComSession_Copy ? 1 : 0;
  }
  if (rc == 0 && aes) session->lastActive = now;
  if (rc < 0) {
    ComMessage_Print("wComSession_DecryptMessage", m);
    wrintf("wComSession_DecryptMessage: %i", rc);
    if (m->cryptography.RSA_Encrypted && encryptRequest) {
      if (c.RSA_Validated && opened) {
        s_unopened[s_unopenedNext] = opened;
        s_unopenedNext = (s_unopenedNext + 1) % _wComSession_UNOPENED;
      }
      _wComSession_AnswerEncrypt(session, m, wComSession_ENCRYPT_REFUSED, nullptr);
    }
    return 0;
  }
  // A decrypted body never reaches the log, not even in the trace.
  if (decrypted && trace) wrintf("Message decrypted successfully!\r\n");
  _wComSession_Answering saved = s_answering;
  if (entry) s_answering = {session, entry, decrypted};
  int result = _wComSession_Deliver(session, decrypted ? decrypted : m, now, trace, opened);
  s_answering = saved;
  _wComSession_DropDecrypted(&decrypted);
  return result;
}

// A disposal requested while the session handles a message waits until the handling is over.
static int _wComSession_Receive(wComSession* session, ComMessage* m, uint64_t now, bool signatureRead) {
  session->busy++;
  int result = _wComSession_ReceiveSteps(session, m, now, signatureRead);
  if (--session->busy == 0 && session->disposing) wComSession_Dispose(session);
  return result;
}

static int _wComSession_Deliver(wComSession* session, ComMessage* m, uint64_t now, bool trace, uint64_t opened) {
  if (_IsServiceType(m->type)) {
    if (_IsMethod(m, "CF")) {
      if (session->expires != 0) session->expires = now + wComSession_EXPIRY_MS;
      session->lastActive = now;
      return 0;
    }
    if (_IsMethod(m, "Encrypt")) return _wComSession_EncryptRequest(session, m, now, opened);
    return 0;
  }
  if (_Present(&m->channel)) {
    // Children of one channel are told apart by their remote, as the device tells sessions apart.
    bool otherRemote = false;
    for (LinkedListNode* n = session->children.first; n; n = n->next) {
      auto* child = (wComSession*)n->item;
      if (!_Equal(&child->channel, &m->channel)) continue;
      if (_Present(&child->remote) && !_Equal(&child->remote, &m->src)) {
        otherRemote = true;
        continue;
      }
      if (trace) wrintf("Message is for spawned session %s\r\n", wrintf_Quote(ComValue_ToString(&child->function)));
      // The signature block, if any, has been read here already.
      _wComSession_Receive(child, m, now, true);
      return 1;
    }
    if (otherRemote) return 1;
  }
  if (m->content == ComMessage_Content_JSON) {
    wComSession_JSONHandler handler = wComSession_GetJSONHandler(session);
    if (handler) {
      JSONRef request(ComMessage_ReadJSON(m));
      if (m->type == ComMessage_Type_Request && !json_is_object(request.get())) {
        // A request that cannot be decoded (no JSON, invalid UTF-8, empty, not an object) is
        // answered -1, so the asker can tell it from a lost message.
        wrintf_Limited("wComSession requests", "Failed to read JSON from message!\r\n");
        _wComSession_AnswerJSON(session, m, -1, nullptr);
        return 1;
      }
      if (!request) {
        wrintf("Failed to read JSON from message!\r\n");
      } else {
        json_t* replied = nullptr;
        int code = handler(session->funcOut.context, m, request.get(), &replied, now);
        JSONRef reply(replied);
        request.reset();
        if (code == 0 && !reply) return 0;
        if (m->type == ComMessage_Type_Request) _wComSession_AnswerJSON(session, m, code, reply.release());
        return 1;
      }
    } else if (_Present(&session->channel)) {
      // One line: function and channel texts share the text buffer, so they are copied first.
      char function[512];
      snprintf(function, sizeof(function), "%s", ComValue_ToString(&session->function));
      wrintf("No JSON function set for session %s/%s\r\n", function, ComValue_ToString(&session->channel));
    }
  }
  if (!session->funcOut.received) return 0;
  return session->funcOut.received(session->funcOut.context, m, now);
}

int wComSession_MessageReceived(void* context, ComMessage* message, uint64_t now) {
  auto* session = (wComSession*)context;
  if (!session || !message) return 0;
  return _wComSession_Receive(session, message, now, false);
}

int wComSession_NextMessage(wComSession* session, ComMessage* out, uint64_t now) {
  if (!session || !out || !session->funcOut.next) return 0;
  int rc = session->funcOut.next(session->funcOut.context, out, now);
  if (rc != 1) return rc;
  out->function = session->function;
  out->channel = session->channel;
  out->dst = session->remote;
  return 1;
}

// ---- Creating --------------------------------------------------------------------------------------

int wComSession_CreateMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                              const char* method, int32_t bodySize, ComMessage** out) {
  if (out) *out = nullptr;
  if (!session) return -2;
  if (session->encryptedSession) {
    return wComSession_CreateMessage(session->encryptedSession, destination, type, method, bodySize, out);
  }
  if (!session->device) return -2;
  ComMessage* m = nullptr;
  if (wComDevice_CreateMessage(session->device, type, bodySize, &m) != 0) return -1;
  m->proto = ComMessage_ProtoType_WCOM;
  if (destination) {
    m->dst = *destination;
  } else if (_Present(&session->remote)) {
    m->dst = session->remote;
  }
  m->function = session->function;
  m->channel = session->channel;
  if (method && ComMessage_SetMethodString(m, method) != 0) {
    wComDevice_DestroyMessage(session->device, m);
    return -3;
  }
  if (out) *out = m;
  return 0;
}

// The dumped length of a value ("{}" for none); 0 when it cannot be dumped.
static size_t _wComSession_DumpSize(const json_t* value, size_t flags) {
  return value ? json_dumpb(value, nullptr, 0, flags) : 2;
}

// Writes the dump and its NUL into the message body, which was created with room for both.
static int _wComSession_WriteDump(ComMessage* m, const json_t* value, size_t length, size_t flags) {
  Buffer* body = &m->body;
  if (!value) return Buffer_AddString(body, "{}");
  if (!body->data || body->size - body->length < length + 1) return -1;
  if (json_dumpb(value, (char*)body->writePtr, length, flags) != length) return -1;
  if (Buffer_ForwardWrite(body, (uint32_t)length) != 0) return -1;
  return Buffer_AddUInt8(body, 0);
}

// Creation of a JSON message: `create` makes the message with a body of the given size.
template <typename Create>
static int _wComSession_CreateJSON(wComSession* session, const json_t* value, size_t flags, ComMessage** out,
                                   Create create) {
  size_t length = _wComSession_DumpSize(value, flags);
  if (length == 0 || length >= (size_t)INT32_MAX) return -1;
  ComMessage* m = nullptr;
  if (create((int32_t)(length + 1), &m) != 0) return -2;
  if (_wComSession_WriteDump(m, value, length, flags) != 0) {
    wComSession_DestroyMessage(session, m);
    return -3;
  }
  m->content = ComMessage_Content_JSON;
  *out = m;
  return 0;
}

int wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                  const char* method, json_t* value, ComMessage** out) {
  if (out) *out = nullptr;
  ComMessage* m = nullptr;
  int rc = _wComSession_CreateJSON(session, value, wComSession_JSON_REQUEST_FLAGS, &m,
                                   [&](int32_t size, ComMessage** created) {
                                     return wComSession_CreateMessage(session, destination, type, method, size,
                                                                      created);
                                   });
  json_decref(value);
  if (rc == 0 && out) *out = m;
  return rc;
}

int wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, ComMessage* request, ComMessage** out) {
  if (out) *out = nullptr;
  if (!session) return -4;
  wComSession* s = session->encryptedSession ? session->encryptedSession : session;
  bool via = s_via.via && request && request == s_via.request;
  if (via) s = s_via.via;
  if (!s->device) return -4;
  int rc = wComDevice_CreateResponseMessage(s->device, bodySize, request, out);
  if (rc == 0 && via && out) s_via.answer = *out;
  return rc;
}

int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* value, ComMessage* request, ComMessage** out) {
  if (out) *out = nullptr;
  ComMessage* m = nullptr;
  int rc = _wComSession_CreateJSON(session, value, wComSession_JSON_ANSWER_FLAGS, &m,
                                   [&](int32_t size, ComMessage** created) {
                                     return wComSession_CreateResponseMessage(session, size, request, created);
                                   });
  if (rc == -1) wrintf("Failed to dump JSON data!\r\n");
  if (rc == 0 && out) *out = m;
  return rc;
}

// ---- Sending ---------------------------------------------------------------------------------------

// Replaces the body by a fresh IV and the AES-256-CBC of the whole body written (an empty body
// becomes one padding block). 0; wComSession_SEND_FORWARD_FAILED no memory;
// wComSession_SEND_CIPHER_FAILED; wComSession_SEND_DEVICE_FAILED the body cannot grow.
static int _wComSession_EncryptBody(wComSession* session, ComMessage* m) {
  uint8_t iv[XKV_AES_BLOCK];
  s_read_XKV_ChosenRandomFunc(iv, sizeof(iv));
  XKV_AESKey_SetIV(&session->sessionKey, iv);
  uint32_t plain = m->body.data ? m->body.length : 0;
  uint32_t capacity = plain + XKV_AES_BLOCK;
  auto* cipher = (uint8_t*)WAllocator_Alloc(capacity);
  if (!cipher) return wComSession_SEND_FORWARD_FAILED;
  uint32_t n = capacity;
  int rc = XKV_AESEncryption_QuickEncrypt(&session->sessionKey, m->body.data, plain, cipher, &n);
  if (rc == 0) {
    if (m->body.data) memset(m->body.data, 0, m->body.size);
    Buffer_Reset(&m->body);
    if ((m->body.size < n + XKV_AES_BLOCK && ComMessage_Alloc(m, n + XKV_AES_BLOCK) != 0) ||
        Buffer_AddBuffer(&m->body, iv, sizeof(iv)) != 0 || Buffer_AddBuffer(&m->body, cipher, n) != 0) {
      rc = 1;
    }
  } else {
    wrintf("XKV_AESEncryption_QuickEncrypt: %i", rc);
  }
  bool cipherFailed = rc < 0;
  WAllocator_Free(cipher);
  if (cipherFailed) return wComSession_SEND_CIPHER_FAILED;
  if (rc != 0) return wComSession_SEND_DEVICE_FAILED;
  m->cryptography.AES_Encrypted = 1;
  return 0;
}

int wComSession_EncryptedMessageCallback(void* user, ComMessage_Event event, ComMessage* request,
                                         ComMessage* response, uint64_t now) {
  if (event != ComMessage_Event_RESPONSE || !response || !user) return 0;
  auto* session = (wComSession*)user;
  ComMessage* copy = nullptr;
  int rc = wComSession_DecryptMessage(session, response, &copy);
  if (rc == 1) return 0;
  if (rc < 0) {
    wrintf("ComMessage_Event_DECRYPTION_ERROR: %i", rc);
    ComMessage_Print("wComSession_EncryptedMessageCallback", response);
    return 0;
  }
  // This callback sees the decrypted copy again in the dispatch and lets it pass (nothing to
  // decrypt). Once the copy was delivered, the response as received is handled: no caller sees
  // it twice.
  int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, copy, now);
  _wComSession_DropDecrypted(&copy);
  return result != 0 ? result : ComMessage_CALLBACK_ENOUGH;
}

int wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[32]) {
  if (!session || session->encryptionState != wComSession_EncryptionState_None) return -1;
  XKV_AESKey_SetKey(&session->sessionKey, key, 32);
  session->encryptionState = wComSession_EncryptionState_Encrypted;
  _Raise(session, wComSession_Event_Encrypted, session);
  session->nextKeepAlive = 0;
  return 0;
}

int wComSession_Encrypt(wComSession* session) {
  if (!session) return -3;
  if (session->encryptionState != wComSession_EncryptionState_None) return 1;
  if (session->remote.type != ComValue_Type_UUID) {
    wrintf("Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->remote));
    return -3;
  }
  session->encryptionState = wComSession_EncryptionState_NotEncrypted;
  session->nextEncryptTry = 0;
  return 0;
}

int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* privateKey, ComMessage* message,
                                  uint64_t timeoutMs, int32_t retries, ComMessage_Callback callback, void* user) {
  if (!privateKey) return -1;
  ComKey* key = ComPrivateKey_SoftUnlock(privateKey, nullptr);
  if (!key) return -2;
  uint8_t signature[COMKEY_SIGNATURE_MAX];
  uint32_t size = sizeof(signature);
  int rc = ComKey_CreateSignature(key, message->body.data, message->body.data ? message->body.length : 0, signature,
                                  &size);
  if (rc != 0 || size > 255) {
    wrintf("ComKey_CreateSignature(%i): size = %i\r\n", rc, rc == 0 ? (int)size : 0);
    return -3;
  }
  uint32_t block = wComSession_SIGNATURE_ID_SIZE + 1 + size;
  rc = Buffer_PushDataForward(&message->body, block);
  if (rc != 0) {
    wrintf("Buffer_PushDataForward(%u): %i\r\n", (unsigned)block, rc);
    return -4;
  }
  Buffer_WriteBuffer(&message->body, 0, privateKey->id.bytes, wComSession_SIGNATURE_ID_SIZE);
  Buffer_WriteUInt8(&message->body, wComSession_SIGNATURE_ID_SIZE, (uint8_t)size);
  Buffer_WriteBuffer(&message->body, wComSession_SIGNATURE_ID_SIZE + 1, signature, size);
  message->cryptography.RSA_Signed = 1;
  rc = wComSession_SendMessage(session, message, timeoutMs, retries, callback, user);
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i\r\n", rc);
    return -5;
  }
  return 0;
}

// One attempt of a NotEncrypted session to open its encrypted sub-session.
static void _wComSession_TryEncrypt(wComSession* session, uint64_t now) {
  const char* remote = ComValue_ToString(&session->remote);
  ComPublicKey* peer = session->remote.type == ComValue_Type_UUID ? KeyStore_GetPeer(session->remote.payload.UUID) : nullptr;
  ComKey* peerKey = peer ? ComPublicKey_GetKey(peer) : nullptr;
  if (!peerKey) {
    wrintf_Repeated(&session->keyWaitLog,
                    "Waiting for remote key to be set before establishing encrypted session to %s...\r\n", remote);
    session->nextEncryptTry = now + wComSession_ENCRYPT_WAIT_KEY_MS;
    return;
  }
  wrintf_Settled(&session->keyWaitLog);
  wrintf("Establishing encrypted session to %s...", remote);
  session->nextEncryptTry = now + wComSession_ENCRYPT_RETRY_MS;
  ComMessage* request = nullptr;
  if (wComSession_CreateMessage(session, &session->remote, ComMessage_Type_ServiceRequest, "Encrypt", -1,
                                &request) != 0) {
    wrintf("Failed to create message for encrypting session!\r\n");
    return;
  }
  uint8_t block[wComSession_ENCRYPT_BLOCK] = {1, 1, 32};
  s_read_XKV_ChosenRandomFunc(block + 3, 32);
  XKV_AESKey_SetKey(&session->pendingKey, block + 3, 32);
  uint8_t cipher[wComSession_ENCRYPT_BLOCK + COMKEY_SIGNATURE_MAX];
  uint32_t n = sizeof(cipher);
  int rc = ComKey_Encrypt(peerKey, block, sizeof(block), cipher, &n);
  memset(block, 0, sizeof(block));
  if (rc != 0 || Buffer_AddBuffer(&request->body, cipher, n) != 0) {
    wrintf("ComKey_Encrypt: %i", rc);
    wComSession_DestroyMessage(session, request);
    return;
  }
  request->cryptography.RSA_Encrypted = 1;
  session->encryptionState = wComSession_EncryptionState_Requesting;
  ComPrivateKey* own = session->device ? session->device->privateKey : nullptr;
  if (own) {
    rc = wComSession_SendSignedMessage(session, own, request, 4000, 4, wComSession_Encrypt_Callback, session);
    wrintf("wComSession_SendSignedMessage: %i\r\n", rc);
  } else {
    wrintf("Cannot encrypt session! No private key set! (DeviceID: %s)\r\n",
           session->device ? ComValue_ToString(&session->device->id) : "");
    rc = wComSession_SendMessage(session, request, 2000, 1, wComSession_Encrypt_Callback, session);
    wrintf("wComSession_SendMessage: %i\r\n", rc);
  }
  if (rc != 0) {
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    wComSession_DestroyMessage(session, request);
  }
}

int wComSession_Encrypt_Callback(void* user, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                 uint64_t now) {
  (void)request;
  auto* session = (wComSession*)user;
  if (!session) return 0;
  if (event == ComMessage_Event_REMOVED) {
    if (session->encryptionState != wComSession_EncryptionState_Established) {
      wrintf("Failed to establish encrypted session to %s", ComValue_ToString(&session->remote));
      session->encryptionState = wComSession_EncryptionState_NotEncrypted;
      _Raise(session, wComSession_Event_EncryptFailed, session);
    }
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || !answer) return 0;
  int8_t code = 0;
  if (Buffer_ReadInt8(&answer->body, &code) != 0) return 0;
  if (code == 1) {
    session->encryptionState = wComSession_EncryptionState_None;
    _Raise(session, wComSession_Event_RemoteMissingPublicKey, session);
    return 0;
  }
  if (code != 0) {
    wrintf("Failed to encrypt session! Remote returned errorcode: %i", (int)code);
    return 0;
  }
  if (session->encryptionState != wComSession_EncryptionState_Requesting) return 0;  // a late duplicate
  ComValue id;
  ComValue_Clear(&id);
  if (ComMessage_ReadValue(answer, &id) != 0 || id.type != ComValue_Type_UUID) {
    wrintf("Failed to encrypt session! Failed to read sessionID from response.");
    return 0;
  }
  wComSession* sub = nullptr;
  const char* name = uuid_IsEmpty(&session->name) ? "" : session->name.text;
  if (!session->device || wComDevice_CreateSession(session->device, name, &id, nullptr, &answer->src, &sub) != 0) {
    wrintf("Failed to encrypt session! Failed to create a new session.");
    return 0;
  }
  wComSession_SetEncryptionKey(sub, session->pendingKey.key);
  XKV_AESKey_Clear(&session->pendingKey);
  // The owner's hooks, so that what arrives on the sub-session reaches the owner.
  sub->funcOut.next = session->funcOut.next;
  sub->funcOut.received = session->funcOut.received;
  wComSession_SetJSONHandler(sub, wComSession_GetJSONHandler(session), session->funcOut.context);
  sub->expires = now + wComSession_EXPIRY_MS;
  sub->initiator = session;
  session->encryptedSession = sub;
  session->encryptionState = wComSession_EncryptionState_Established;
  wrintf("Encrypted session spawned to %s", ComValue_ToString(&answer->src));
  _Raise(session, wComSession_Event_Encrypted, sub);
  return 0;
}

int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeoutMs, int32_t retries,
                            ComMessage_Callback callback, void* user) {
  if (!session || !message) return wComSession_SEND_NO_DEVICE;
  // The keep-alive always travels plain through this session's own device.
  if (message->type == ComMessage_Type_Service && _IsMethod(message, "CF")) {
    if (!session->device) return wComSession_SEND_NO_DEVICE;
    return wComDevice_SendMessage(session->device, message, timeoutMs, retries);
  }
  if (message == s_via.answer && s_via.via && s_via.via != session) {
    // The answer to a request that arrived encrypted leaves through the same encrypted session.
    wComSession* via = s_via.via;
    s_via.answer = nullptr;
    return wComSession_SendMessage(via, message, timeoutMs, retries, callback, user);
  }
  if (session->encryptedSession) {
    int rc = wComSession_SendMessage(session->encryptedSession, message, timeoutMs, retries, callback, user);
    if (rc != 0) {
      wrintf("EncryptedSession > wComSession_SendMessage: %i\r\n", rc);
      return wComSession_SEND_FORWARD_FAILED;
    }
    return 0;
  }
  if (callback && ComMessage_SetCallback(message, callback, user) != 0) {
    // Sent without its receiver, the caller would never learn the outcome.
    wrintf("wComSession_SendMessage: no free callback slot\r\n");
    return wComSession_SEND_NO_CALLBACK_SLOT;
  }
  if (!session->device) return wComSession_SEND_NO_DEVICE;
  if (session->encryptionState == wComSession_EncryptionState_Encrypted) {
    _wComSession_KeepAnswer(session, message);
    int rc = _wComSession_EncryptBody(session, message);
    if (rc != 0) return rc;
    if (message->type == ComMessage_Type_Request &&
        ComMessage_SetCallback(message, wComSession_EncryptedMessageCallback, session) != 0) {
      wrintf("wComSession_SendMessage: no free callback slot\r\n");
      return wComSession_SEND_NO_CALLBACK_SLOT;
    }
  }
  int rc = wComDevice_SendMessage(session->device, message, timeoutMs, retries);
  if (rc != 0) {
    wrintf("wComDevice_SendMessage: %i\r\n", rc);
    return wComSession_SEND_DEVICE_FAILED;
  }
  return 0;
}

void wComSession_DestroyMessage(wComSession* session, ComMessage* message) {
  if (session && session->device) wComDevice_DestroyMessage(session->device, message);
}

void wComSession_RemoveCallbacks(wComSession* session, void* user) {
  if (!session) return;
  // Every session of this tree lives on one device, whose queue holds all their messages; a
  // session elsewhere is visited on its own device.
  auto visit = [&](wComSession* s) {
    if (s && s->device && s->device != session->device) wComDevice_RemoveCallbacks(s->device, user);
  };
  visit(session->encryptedSession);
  for (wComSession* encrypted : LinkedList_Items<wComSession>(session->encryptedSessions)) visit(encrypted);
  if (session->device) wComDevice_RemoveCallbacks(session->device, user);
}

// ---- Setters ---------------------------------------------------------------------------------------

int wComSession_SetRemoteID(wComSession* session, const ComValue* remote) {
  if (!session) return 1;
  ComValue value;
  ComValue_Clear(&value);
  if (remote) value = *remote;
  if (_Equal(&session->remote, &value)) return 1;
  session->remote = value;
  session->nextKeepAlive = 0;
  return 0;
}

void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel) {
  if (!session) return;
  bool changed = false;
  if (function && !_Equal(&session->function, function)) {
    session->function = *function;
    changed = true;
  }
  if (channel && !_Equal(&session->channel, channel)) {
    session->channel = *channel;
    changed = true;
  }
  if (!changed) return;
  session->nextKeepAlive = 0;
  _Raise(session, wComSession_Event_Reconfigured, session);
}

// The slot is the untyped extra pointer of the layer hooks; these two are the only places that
// convert between it and the handler type.
void wComSession_SetJSONHandler(wComSession* session, wComSession_JSONHandler handler, void* context) {
  if (!session) return;
  session->funcOut.extra = reinterpret_cast<void*>(handler);
  session->funcOut.context = context;
}

wComSession_JSONHandler wComSession_GetJSONHandler(const wComSession* session) {
  return session ? reinterpret_cast<wComSession_JSONHandler>(session->funcOut.extra) : nullptr;
}
