// The auth client keeps the RSA key records of this device and of its peers in step with the
// cloud's auth server. One global client holds one entry per key identity; every ten seconds,
// over a session it encrypts towards the server, each entry asks "GetKey" whether the server
// holds newer records, installs what the server sends (after checking it: the records must be
// the entry's, a peer's public record must carry the server's valid signature, a private record
// is taken only for the device's own id) and uploads the device's own records with "SetKey"
// when the server lacks them. When the server says during session set-up that it lacks the
// device's public key, the client sends it ("SetPublicKey").
//
// The sessions find peer keys through the key store; the client plugs its lookup in there, so
// that every peer a session encrypts towards, and every signer whose signature it checks,
// becomes an entry whose public record the server can fill. The client also fetches the auth
// server's own public key file when it is missing: one download at a time over verified https
// into a scratch file that is checked before it is linked into place; a key file that exists
// is never replaced.
#pragma once

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "com/ComMessage.h"
#include "core/EventHooks.h"
#include "core/StateMachineWorker.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct wComSession;
struct ComPrivateKey;
struct ComPublicKey;

#define AUTH_CLIENT_SERVER_ID "53455256-0000-0000-0000-ff2a05746b16"
#define AUTH_CLIENT_SERVER_ID_VALUE "UUID(53455256-0000-0000-0000-ff2a05746b16)"
#define AUTH_CLIENT_NETWORK_ID_VALUE "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)"
#define AUTH_CLIENT_SERVER_KEY_FILE "certs/53455256-0000-0000-0000-ff2a05746b16.public"
// The scratch file of the server key download; renamed over the key file once it checked.
#define AUTH_CLIENT_SERVER_KEY_DOWNLOAD "certs/auth-server-key.download"
#define AUTH_CLIENT_CHECK_MS 1000u
#define AUTH_CLIENT_AFTER_PUBLIC_KEY_MS 4000u
#define AUTH_CLIENT_INTERVAL_MS 10000u
#define AUTH_CLIENT_TIMEOUT_MS 4000u
#define AUTH_CLIENT_RETRIES 4
#define AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS 5000u
#define AUTH_CLIENT_KEY_FILE_MAX_BYTES (64u * 1024u)  // the body limit of the key download
// Peers come from the wire (every remote a session encrypts towards); the list is capped.
#define AUTH_CLIENT_MAX_KEYS 64u
// A signer or peer whose key is not held comes from the wire too, under any id: such entries
// ("asked" ones) are kept in a small set that forgets the oldest, so that they never take the
// room of the keys the controller holds or the server serves, which may push them out.
#define AUTH_CLIENT_MAX_ASKED 8u
// Asks for keys not held leave at most one per this time, whatever the sessions need.
#define AUTH_CLIENT_ASK_SPACING_MS 1000u
// A key the server answers it does not hold is asked for again after 10 s, then after twice the
// last wait, up to an hour; a message that needs it asks at once (within the spacing above).
#define AUTH_CLIENT_NOT_HELD_MAX_MS 3600000u

enum Auth_ClientKey_State : uint32_t {
  Auth_ClientKey_State_Idle = 0,
  Auth_ClientKey_State_GetKey = 1,
  Auth_ClientKey_State_SetKey = 2,
};

struct Auth_Client {
  CloudClientNetwork* network;
  CloudClientSession* session;  // "Core"/"Auth" to the server
  EventHook* sessionHook;
  wComSession* encryptedSession;  // null until the session reports Encrypted
  LinkedList keys;                // Auth_ClientKey*, owned, in order of addition
  StateMachineTask* task;         // "Auth_Client"
  uint64_t nextCheck;
  uint64_t nextAsk;     // no ask for a key not held before this time
  uint8_t walking;      // 1 while Auth_Client_Work walks the entries: entries are only marked
  ComValue networkId;
  ComValue serverId;
};

struct Auth_ClientKey {
  Auth_Client* owner;
  uuid id;
  ComPrivateKey* privateKey;  // owned
  ComPublicKey* publicKey;    // owned
  uint32_t remoteOnly;        // 1: a peer's key, never uploaded
  uint32_t state;             // Auth_ClientKey_State
  uint64_t interval;          // the wait after an exchange: 10 s, doubled while "not held"
  uint64_t lastExchange;
  uint8_t notHeld;            // the server's last answer said it lacks the key
  uint8_t needed;             // a message needs the key: asked for at the next chance
  uint8_t forgotten;          // dropped from the list once the walk ends; found by nothing
};

extern Auth_Client* g_AuthClient;

// The base URL the server's key file is downloaded from (the file path is appended after "/");
// empty: no download. Copied. Only an https URL is taken (the peer's certificate is verified);
// any other leaves the client without one, logged once: "Auth_Client: key_endpoint must be an
// https URL; the auth server's key is not downloaded".
void Auth_Client_SetKeyEndpoint(const char* baseUrl);

// 0 created or present; else the result of Auth_Client_InitializePtr.
int Auth_Client_InitializeGlobal(void);
// 0; -1 no memory; -2 initialisation failed (logged, record freed).
int Auth_Client_InitializePtr(Auth_Client** out);
// 0; -1 the folder "certs" cannot be created, or it (or a folder above it) is a symbolic link
// (refused, not followed: the client is not made and no key is fetched or written).
int Auth_Client_Initialize(Auth_Client* client);
// Finds or creates the entry for the id text (an existing entry reloads its records from the
// key files). A new entry whose key is not held (a remote-only id without a key file) takes the
// place of the oldest such entry once there are AUTH_CLIENT_MAX_ASKED of them; one whose key is
// held takes the place of the oldest of those when the list is full. 0 and the entry; -1 the
// text is not a UUID or the client cannot be made; -2 the entry could not be created; -3 the
// list is full of held keys.
int Auth_Client_AddKey(const char* idText, uint32_t remoteOnly, Auth_ClientKey** entry);
// 0 and the entry whose id text equals idText exactly; 1 none.
int Auth_Client_GetKey(const char* idText, Auth_ClientKey** entry);
// Removes the entry, deletes its key files and disposes it. 0; 1 none.
int Auth_Client_RemoveKey(const char* idText);
// 0; -1 no network; -2 no session; -3 making the message failed; -4 sending failed.
int Auth_Client_SendNotification(Auth_Client* client, const uint8_t id16[16], const char* text1, const char* text2);
int Auth_Client_SendMail(Auth_Client* client, const char* text1, const char* text2, const char* text3);
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal(void);
// True while the server key download runs.
bool Auth_Client_IsDownloading(void);
// True when the client exists and holds its encrypted session.
bool Auth_Client_IsConnected(void);

// The task function; it ends by declaring Auth_Client_NextDue to the task worker.
void Auth_Client_Work(StateMachineTask* task, uint64_t nowMs);
// The earliest monotonic time at which the task has something to do: the periodic check while
// the network or its session is missing, and each idle key's next exchange once the session is
// encrypted. Answers, removals and session events wake the task themselves.
uint64_t Auth_Client_NextDue(const Auth_Client* client, uint64_t nowMs);
int Auth_Client_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);

// 0; -1 no memory; -2 initialisation failed (logged).
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* idText, uint32_t remoteOnly, Auth_ClientKey** out);
// 0; -1 not a UUID or the private record failed; -2 the public record failed.
int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* idText, uint32_t remoteOnly);
void Auth_ClientKey_Work(Auth_ClientKey* entry, uint64_t nowMs);
// 0; -1 the public removal failed; -2 the private removal failed.
int Auth_ClientKey_Delete(Auth_ClientKey* entry);
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);

// The "GetKey" body (18 bytes without records, 52 with). 0; -1 the buffer refused.
int Auth_ClientKey_WriteGetKey(Auth_ClientKey* entry, Buffer* body);
// The "SetKey" body. 0; -1 a record is missing or the buffer refused.
int Auth_ClientKey_WriteSetKey(Auth_ClientKey* entry, Buffer* body);
// Installs the records of a code-0 reply (the read position after the code byte). The number of
// records installed.
int Auth_ClientKey_Install(Auth_ClientKey* entry, uint8_t version, Buffer* body);

int Auth_ClientKet_GetKey_Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* other,
                                   uint64_t nowMs);
int Auth_ClientKet_SetKey_Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* other,
                                   uint64_t nowMs);
int Auth_Client_SetPublicKey_Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* other,
                                      uint64_t nowMs);
