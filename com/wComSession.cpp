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

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/wComDevice.h"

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
  if (!out) return -1;
  *out = nullptr;
  auto* session = (wComSession*)WAllocator_Calloc(sizeof(wComSession));
  if (!session) return -1;
  if (wComSession_Initialize(session, device, name, function, channel, remote) != 0) {
    WAllocator_Free(session);
    return -2;
  }
  session->allocated = 1;
  *out = session;
  return 0;
}

// Destroys a session this one owns (an encrypted session) through its device.
static void _wComSession_Destroy(wComSession* owned) {
  if (owned->device) {
    wComDevice_DestroySession(owned->device, owned);
  } else {
    wComSession_Dispose(owned);
  }
}

void wComSession_Dispose(wComSession* session) {
  if (!session) return;
  wrintf("wComSession_Dispose(%p): %s\r\n", (void*)session, ComValue_ToString(&session->function));
  _Raise(session, wComSession_Event_Disposed, session);
  while (session->encryptedSessions.first) {
    auto* s = (wComSession*)LinkedList_RemoveNode(&session->encryptedSessions, session->encryptedSessions.first);
    _wComSession_Destroy(s);
  }
  if (session->encryptedSession) {
    wComSession* s = session->encryptedSession;
    session->encryptedSession = nullptr;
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

static bool _Expired(const wComSession* s, uint64_t now) { return s->expires != 0 && s->expires <= now; }

// Ends the encrypted sessions remotes created on this one that heard no "CF" in time. Each is
// taken out of the list first and disposes itself on its own next work step.
static void _wComSession_ExpireEncryptedSessions(wComSession* session, uint64_t now) {
  for (LinkedListNode* n = session->encryptedSessions.first; n;) {
    LinkedListNode* next = n->next;
    auto* s = (wComSession*)n->item;
    if (_Expired(s, now)) {
      wrintf("%p Spawed session (%p) %s timeout\r\n", (void*)session, (void*)s, ComValue_ToString(&s->function));
      s->disposing = 1;
      LinkedList_RemoveNode(&session->encryptedSessions, n);
      _Raise(session, wComSession_Event_EncryptUnSpawned, s);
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
  // The encryption attempt of a NotEncrypted session is made here once the keys exist.
}

// ---- Receiving -------------------------------------------------------------------------------------

// Reads the signature block in front of the body. Verifying it needs the signer's public key,
// which comes with the key exchange; until then the message goes on unvalidated. -1 when the
// block cannot be read.
static int _wComSession_ReadSignature(ComMessage* m) {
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
  if (Buffer_ForwardRead(&m->body, length) != 0) {
    wrintf("Failed to read signature from message!\r\n");
    return -1;
  }
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(keyId, text);
  wrintf("Verifying signature with %s\r\n", text);
  wrintf("No valid public key for id %s", text);
  return 0;
}

// 1 nothing to decrypt; 0 with a decrypted copy; negative when it cannot be decrypted: -1 an
// RSA body needs the device's private key, -4 an AES body needs an Encrypted session, -6 the
// cipher failed. The keys and ciphers come later, so every encrypted body fails for now.
static int _wComSession_Decrypt(wComSession* session, ComMessage* m, ComMessage** out) {
  *out = nullptr;
  const auto& c = m->cryptography;
  if (!(c.RSA_Encrypted || c.AES_Encrypted) || c.RSA_Decrypted || c.AES_Decrypted) return 1;
  if (c.RSA_Encrypted) return -1;
  if (session->encryptionState != wComSession_EncryptionState_Encrypted) return -4;
  return -6;
}

// The "Encrypt" request of a remote. Answering it needs the device's private key; a request
// that was not RSA-decrypted is refused.
static int _wComSession_EncryptRequest(wComSession* session, ComMessage* m) {
  (void)session;
  if (!m->cryptography.RSA_Decrypted) {
    wrintf("Warning! Received non RSA encrypted message!");
    ComMessage_Print("wComSession_MessageReceived", m);
  }
  return 0;
}

static void _wComSession_AnswerJSON(wComSession* session, ComMessage* request, int code, json_t* reply) {
  json_t* answerJson = json_object();
  if (!answerJson) {
    json_decref(reply);
    wrintf("Failed to create JSON response message! Errorcode: %i", -1);
    return;
  }
  // json_object_set_new takes its value over whether or not it succeeds.
  int failed = json_object_set_new(answerJson, "code", json_integer(code));
  if (reply) failed |= json_object_set_new(answerJson, "data", reply);
  ComMessage* answer = nullptr;
  int rc = failed ? -1 : wComSession_CreateReponseJSONMessage(session, answerJson, request, &answer);
  if (rc != 0) {
    wrintf("Failed to create JSON response message! Errorcode: %i", rc);
  } else {
    rc = wComSession_SendMessage(session, answer, wComSession_ANSWER_TIMEOUT_MS, 1, nullptr, nullptr);
    if (rc != 0) {
      wrintf("Failed to send response message! Errorcode: %i", rc);
      wComSession_DestroyMessage(session, answer);
    }
  }
  json_decref(answerJson);
}

// Steps after the remote filter and the decryption: session services, children, the JSON
// handler, the plain hook.
static int _wComSession_Deliver(wComSession* session, ComMessage* m, uint64_t now, bool trace);

static int _wComSession_Receive(wComSession* session, ComMessage* m, uint64_t now, bool signatureRead) {
  bool trace = _IsMethod(m, "req_id");
  if (trace) {
    wrintf("Session/function: %s\r\n", ComValue_ToString(&session->function));
    wrintf("Session/channel: %s\r\n", ComValue_ToString(&session->channel));
    wrintf("Session/remote: %s\r\n", ComValue_ToString(&session->remote));
    ComMessage_Print("wComSession_MessageReceived", m);
  }
  if (!signatureRead && m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated &&
      _wComSession_ReadSignature(m) != 0) {
    return 0;
  }
  if (trace) wrintf("WE RECEIVED A MESSAGE FROM %s\r\n", ComValue_ToString(&m->src));
  if (_Present(&session->remote) && !_Equal(&session->remote, &m->src)) return 0;

  ComMessage* decrypted = nullptr;
  int rc = _wComSession_Decrypt(session, m, &decrypted);
  if (rc < 0) {
    ComMessage_Print("wComSession_DecryptMessage", m);
    wrintf("wComSession_DecryptMessage: %i", rc);
    return 0;
  }
  // A decrypted body never reaches the log, not even in the trace.
  if (decrypted && trace) wrintf("Message decrypted successfully!\r\n");
  int result = _wComSession_Deliver(session, decrypted ? decrypted : m, now, trace);
  ComMessage_DisposePtr(&decrypted);
  return result;
}

static int _wComSession_Deliver(wComSession* session, ComMessage* m, uint64_t now, bool trace) {
  if (_IsServiceType(m->type)) {
    if (_IsMethod(m, "CF")) {
      if (session->expires != 0) session->expires = now + wComSession_EXPIRY_MS;
      return 0;
    }
    if (_IsMethod(m, "Encrypt")) return _wComSession_EncryptRequest(session, m);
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
      if (trace) wrintf("Message is for spawned session %s\r\n", ComValue_ToString(&child->function));
      // The signature block, if any, has been read here already.
      _wComSession_Receive(child, m, now, true);
      return 1;
    }
    if (otherRemote) return 1;
  }
  if (m->content == ComMessage_Content_JSON) {
    auto handler = (wComSession_JSONHandler)session->funcOut.extra;
    if (handler) {
      json_t* request = ComMessage_ReadJSON(m);
      if (!request) {
        wrintf("Failed to read JSON from message!\r\n");
      } else {
        json_t* reply = nullptr;
        int code = handler(session->funcOut.context, m, request, &reply, now);
        json_decref(request);
        if (code == 0 && !reply) return 0;
        if (m->type == ComMessage_Type_Request) {
          _wComSession_AnswerJSON(session, m, code, reply);
        } else {
          json_decref(reply);
        }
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
  if (!s->device) return -4;
  return wComDevice_CreateResponseMessage(s->device, bodySize, request, out);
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

int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeoutMs, int32_t retries,
                            ComMessage_Callback callback, void* user) {
  if (!session || !message) return wComSession_SEND_NO_DEVICE;
  // The keep-alive always travels plain through this session's own device.
  if (message->type == ComMessage_Type_Service && _IsMethod(message, "CF")) {
    if (!session->device) return wComSession_SEND_NO_DEVICE;
    return wComDevice_SendMessage(session->device, message, timeoutMs, retries);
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
    // An Encrypted session never sends a plain body; the cipher comes with the keys.
    wrintf("wComSession_SendMessage: no cipher for an encrypted session\r\n");
    return wComSession_SEND_CIPHER_FAILED;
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
  for (LinkedListNode* n = session->encryptedSessions.first; n; n = n->next) visit((wComSession*)n->item);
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
