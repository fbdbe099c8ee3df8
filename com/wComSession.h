// A session is the top layer of the message stack: one conversation endpoint on a device. The
// device hands every received message to the first of its sessions whose function and channel
// match; the session filters by its remote, checks a signature block and decrypts, answers its
// own session services ("CF", "Encrypt"), passes the message to a spawned child that owns the
// message's channel, and otherwise calls its owner: the JSON handler for JSON messages
// (answering a Request with {"code", "data"}) or the plain receive hook. The other way round a
// session creates messages in the device's transport queue, stamped with its function, channel
// and remote, and sends them. Each session keeps its link alive with "CF" keep-alives, spawns
// child sessions for the services of one owner, and reports what happens to it as events.
//
// Disposal leaves nothing that could call into the freed session: its callbacks leave every
// queued message, it leaves its parent's children and its device, and its children forget it.
//
// Encryption: a session asked to encrypt (wComSession_Encrypt) offers its remote a fresh AES-256
// key in an "Encrypt" request, RSA-encrypted with the remote's public key and signed with the
// device's key; the answer names an encrypted sub-session, through which everything the session
// sends then goes with AES-256-CBC bodies. The answering side creates its encrypted session for
// each such request. An encrypted session records who signed the "Encrypt" that opened it;
// messages it decrypts carry that signer (RSA_Validated and signerKeyId), so a service can ask
// whether a request came from a session its trusted signer opened. Answers to requests that
// arrived encrypted leave encrypted under the same session key. Public keys of peers come from
// the key store (com/KeyStore.h). Session keys and decrypted bodies never reach a log.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/Encryption/XKV_AESEncryption.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"
#include "core/EventHooks.h"

struct wComDevice;

// Keep-alive schedule.
#define wComSession_CF_RETRY_MS 100u       // after a failed creation or send
#define wComSession_CF_FAST_MS 1000u       // during the first ten seconds
#define wComSession_CF_FAST_PERIOD_MS 10000u
#define wComSession_CF_SLOW_MS 10000u      // afterwards
#define wComSession_CF_ENCRYPTED_MS 2000u  // afterwards, while Encrypted
#define wComSession_CF_TIMEOUT_MS 1000u
#define wComSession_EXPIRY_MS 10000u       // life an encrypted session gains from each "CF"
// JSON answers.
#define wComSession_ANSWER_TIMEOUT_MS 2000u
// Dump flags: answers compact; created requests compact with reals of 2 significant digits.
#define wComSession_JSON_ANSWER_FLAGS JSON_COMPACT
#define wComSession_JSON_REQUEST_FLAGS (JSON_COMPACT | JSON_REAL_PRECISION(2))

// Replays: an encrypted session remembers the digests of the last bodies it accepted and
// refuses one it has seen before, unless the same message (header and body alike) comes again
// within the time a sender's transport retransmits an unanswered message. A body is known by
// its first cipher block as well as by its whole: blocks appended to or cut from a captured
// body, or a changed IV, do not make it new.
#define wComSession_SEEN_BODIES 1024u
#define wComSession_RETRANSMIT_WINDOW_MS 10000u
// Retransmissions: the answer of an accepted request is kept for the retransmission window, so
// that a copy of the request is answered again rather than carried out twice; a session keeps
// answers of at most so many bytes together (a copy whose answer was not kept is dropped).
#define wComSession_KEPT_ANSWER_BYTES 65536u

// Bounds on what remotes' "Encrypt" requests may cost. A receiving session holds at most so many
// encrypted sessions per remote and in all; a new one then takes the place of the longest idle
// (unsigned ones first). Private-key operations on received messages (RSA decryption) are
// bounded per second over the process, and messages without a verified signature may take only
// a share of them; a message beyond that is dropped unanswered and its sender tries again. A
// signature is checked (a public-key operation) before any such work.
#define wComSession_MAX_ENCRYPTED_PER_REMOTE 8u
#define wComSession_MAX_ENCRYPTED 64u
#define wComSession_RSA_PER_SECOND 32u
#define wComSession_RSA_UNVERIFIED_PER_SECOND 8u
// "Encrypt" requests answered without private-key work (retransmissions, requests seen before,
// unverified signatures): at most so many answers a second over the process, the rest dropped.
#define wComSession_SETTLED_PER_SECOND 16u

// Signature block lengths a receiver accepts.
#define wComSession_SIGNATURE_ID_SIZE 16u

// The JSON handler held in funcOut.extra: (context, message, request, &reply, now) -> code. The
// request belongs to the session and is released after the call; a reply set by the handler
// passes to the session.
typedef int (*wComSession_JSONHandler)(void* context, ComMessage* message, json_t* request, json_t** reply,
                                       uint64_t nowMs);

enum wComSession_Event : int32_t {
  wComSession_Event_NewEncryptSpawn = 0,   // data: the new encrypted session
  wComSession_Event_EncryptUnSpawned = 1,  // data: the expired encrypted session
  wComSession_Event_Encrypted = 2,
  wComSession_Event_EncryptFailed = 3,
  wComSession_Event_Uncrypted = 4,
  wComSession_Event_RemoteMissingPublicKey = 5,
  wComSession_Event_RemoteValidated = 6,  // not raised
  wComSession_Event_Reconfigured = 7,
  wComSession_Event_Disposed = 8,
  wComSession_Event_Signed = 9,  // not raised
};
#define wComSession_Event_COUNT 10
extern const char* const wComSession_Event_PRI[wComSession_Event_COUNT];

enum wComSession_EncryptionState : uint32_t {
  wComSession_EncryptionState_None = 0,
  wComSession_EncryptionState_NotEncrypted = 1,
  wComSession_EncryptionState_Requesting = 2,
  wComSession_EncryptionState_Established = 3,
  wComSession_EncryptionState_Encrypted = 4,
  wComSession_EncryptionState_Error = 5,
};
#define wComSession_EncryptionState_COUNT 6
extern const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_COUNT];

enum wComSession_RemoteValidationState : uint32_t {
  wComSession_RemoteValidationState_None = 0,
  wComSession_RemoteValidationState_Validating = 1,
  wComSession_RemoteValidationState_Validated = 2,
  wComSession_RemoteValidationState_Failed = 3,
  wComSession_RemoteValidationState_Error = 4,
};
#define wComSession_RemoteValidationState_COUNT 5
extern const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_COUNT];

// Name of a session event, bounded ("UNKNOWN" outside the table).
const char* wComSession_Event_ToString(int32_t event);

// wComSession_SendMessage results.
#define wComSession_SEND_FORWARD_FAILED -1  // the encrypted sub-session refused (also no memory to encrypt)
#define wComSession_SEND_NO_DEVICE -2
#define wComSession_SEND_CIPHER_FAILED -6   // the body could not be encrypted
#define wComSession_SEND_DEVICE_FAILED -7   // wComDevice_SendMessage refused (also: the body cannot grow)
#define wComSession_SEND_NO_CALLBACK_SLOT -8  // the message's four callback slots are taken

// One accepted encrypted body: digests of its first cipher block (after the IV), of its whole
// ciphertext, of its plain text and of the clear header it came with.
struct wComSession_Seen {
  uint64_t head;
  uint64_t body;
  uint64_t plain;
  uint64_t header;
  uint64_t at;        // monotonic ms of its first acceptance
  uint8_t* answer;    // the plain body of the answer sent for it, within the window; owned
  uint32_t answerLength;
  uint32_t answerContent;
};

struct wComSession {
  uint8_t allocated;          // made by wComSession_InitializePtr: disposal frees the record
  uint8_t disposing;          // dispose on the next Work
  uint8_t m_RemoteValidated;  // encrypted session of a signed and verified "Encrypt" request
  wComDevice* device;         // without it nothing can be created or sent
  uuid name;                  // all zero when none was given; reported by "Discover"
  ComValue function;          // carried by every message created; the device routes by it
  ComValue channel;           // NONE: no channel
  ComValue remote;            // NONE: any remote
  ComMessage_FuncOut funcOut;  // the owner's hooks; extra holds the wComSession_JSONHandler
  uint64_t created;           // monotonic ms
  uint64_t nextKeepAlive;     // next "CF" due; 0: at once
  uint64_t expires;           // end of life of an encrypted session; 0: never
  uint64_t nextEncryptTry;
  wrintf_Repeat keyWaitLog;   // the wait for the remote's key is logged once until it ends
  wComSession_EncryptionState encryptionState;
  LinkedList encryptedSessions;  // wComSession*: encrypted sessions remotes created on this one; owned
  wComSession* encryptedSession;  // the encrypted sub-session this session set up; owned
  uint8_t challenge[16];
  wComSession_RemoteValidationState validationState;
  EventHooks hooks;           // session events; owner = the session
  LinkedList children;        // wComSession*, spawned from this one, in spawn order; not owned
  wComSession* parent;        // the session this one was spawned from, or none
  uint32_t workRound;         // the device's session walk this session was last worked in
  XKV_AESKey pendingKey;      // the key offered in the "Encrypt" request on its way
  XKV_AESKey sessionKey;      // the key of an Encrypted session; its IV changes per message
  uint8_t signerId[16];       // an encrypted session: the verified signer of its "Encrypt"
  wComSession* receiver;      // an answering encrypted session: the session it delivers to (and is listed by)
  wComSession* initiator;     // an initiator's encrypted sub-session: the session that set it up
  uint32_t busy;              // receive calls in progress; a disposal meanwhile is deferred
  wComSession_Seen* seen;     // an Encrypted session: ring of wComSession_SEEN_BODIES, made on first use
  uint32_t seenNext;          // where the next accepted body is recorded
  uint32_t keptAnswerBytes;   // of the answers the ring holds
  uint64_t lastActive;        // an answering encrypted session: its creation, its last "CF" or message
  uint64_t opened;            // an answering encrypted session: digest of the "Encrypt" body that opened it
};

// Prints "wComSession_Initialize: %p"; clears the record, copies the given values (none leaves
// NONE), parses the name (all zero when empty), records created, initialises lists and hooks.
// 0; -1 without a session.
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* name, const ComValue* function,
                           const ComValue* channel, const ComValue* remote);
// 0 with a new session (allocated = 1); -1 no memory or no out pointer; -2 initialise failed.
int wComSession_InitializePtr(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out);

// A child on the parent's device: name, function and remote default to the parent's; the
// channel is the one passed (none: no channel). Appended to the parent's children.
// Results: 0; -2 the parent has no device; -3 a channel of type NONE; -1 not created.
int wComSession_Spawn(wComSession* parent, const char* name, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out);
// Removes the child from the parent's children and destroys it through the parent's device
// (disposes it directly when the parent has no device).
void wComSession_Unspawn(wComSession* parent, wComSession* child);

// One step: the keep-alive, or the expiry timers.
void wComSession_Work(wComSession* session, uint64_t nowMs);
// The earliest monotonic time at which wComSession_Work has something to do (its keep-alive,
// the expiry of an encrypted session, the next try to encrypt); nowMs when it is overdue.
uint64_t wComSession_NextDue(const wComSession* session, uint64_t nowMs);
// 1 handled; 0 not for this session or dropped; otherwise the plain hook's result.
int wComSession_MessageReceived(void* session, ComMessage* message, uint64_t nowMs);
// Pull step for the device: 0 when next is empty; the hook's result when not 1; 1 when the hook
// produced a message, which is then stamped with the session's function, channel and, as
// destination, its remote.
int wComSession_NextMessage(wComSession* session, ComMessage* out, uint64_t nowMs);

// A message in the transport queue with the session's function and channel, WCOM, and the given
// destination or else the session's remote. bodySize > 0 fixed, -1 growable, 0 none.
// *out is null on failure. Results: 0; -2 no device; -1 the device or transport refused; -3 the
// method is longer than 128 characters (message destroyed).
int wComSession_CreateMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                              const char* method, int32_t bodySize, ComMessage** out);
// The same with content JSON and the value dumped compact with reals of two significant digits,
// followed by its NUL ("{}" for no value); the value is consumed. Results: 0; -1 dump failed;
// -2 creation failed; -3 body write failed.
int wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                  const char* method, json_t* value, ComMessage** out);
// The answer to a received request, through the encrypted sub-session when there is one.
// Results: wComDevice_CreateResponseMessage's; -4 that session has no device.
int wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, ComMessage* request, ComMessage** out);
// The same with content JSON and the compact dump ("{}" for no value); the value stays the
// caller's. Results: 0; -1 dump failed; -2 creation failed; -3 body write failed.
int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* value, ComMessage* request, ComMessage** out);
// Registers the callback (when given) and sends: wComSession_SEND_ results, 0 queued. A message
// whose send failed is the caller's to destroy.
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeoutMs, int32_t retries,
                            ComMessage_Callback callback, void* user);
// Asks the device to drop the message (the transport frees it); nothing without a device.
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
// Removes every message callback registered with that user pointer: on the encrypted
// sub-session, on every encrypted session, then on the device.
void wComSession_RemoveCallbacks(wComSession* session, void* user);

// 1 when the remote already is that value; else stores it, makes the next "CF" due and gives 0.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remote);
// Replaces whichever of function and channel differs; if one did, the next "CF" is due at once
// and Reconfigured is raised.
void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel);

// Asks for encryption to the session's remote. 0 (state NotEncrypted, first attempt on the next
// work step); 1 the state is not None; -3 the remote is not a UUID.
int wComSession_Encrypt(wComSession* session);
// Makes the session Encrypted with the 32 key bytes (raises Encrypted). 0; -1 state not None.
int wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[32]);
// Puts the signature block (key id, length, signature of the body) in front of the body, marks
// RSA_Signed and sends. 0; -1 no key record; -2 the key cannot be unlocked; -3 signing failed;
// -4 the body cannot make room; -5 the send failed (the message is then the caller's).
struct ComPrivateKey;
int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeoutMs,
                                  int32_t retries, ComMessage_Callback callback, void* user);
// 1 nothing to decrypt; 0 with a new decrypted copy (the caller's); -1 no device private key;
// -2 it cannot be unlocked; -3 RSA decryption failed; -4 an AES body on a session that is not
// Encrypted; -5 fewer than 16 bytes of IV; -6 AES decryption failed; -7 no memory.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out);
// The response hook of every Request an Encrypted session sends: the decrypted response goes to
// the request's callbacks once, and the response as received is then reported handled.
int wComSession_EncryptedMessageCallback(void* session, ComMessage_Event event, ComMessage* request,
                                         ComMessage* response, uint64_t nowMs);
// The callback of the session's own "Encrypt" request.
int wComSession_Encrypt_Callback(void* session, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                 uint64_t nowMs);

// Prints "wComSession_Dispose(%p): %s", raises Disposed, destroys the encrypted sessions,
// releases the hooks, forgets the children, removes its callbacks from every queued message,
// leaves its parent's children and its device, and frees an allocated record.
void wComSession_Dispose(wComSession* session);
// The one writer of the session's JSON handler slot (funcOut.extra) and its context
// (funcOut.context); none for handler clears the slot, and JSON requests then go to the plain
// received hook. Nothing happens without a session.
void wComSession_SetJSONHandler(wComSession* session, wComSession_JSONHandler handler, void* context);
// The installed handler, or none.
wComSession_JSONHandler wComSession_GetJSONHandler(const wComSession* session);
