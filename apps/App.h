// An app: one functional module of the controller (the controller itself, displays, the I/O
// board, the logic engine, ...) as the app registry (app/Apps.h) knows it. Each app has its
// UUID, its folder "apps/<uuid>", its document "apps/<uuid>/config.json" with its enabled flag
// and its own settings, and its own cloud session spawned from the "Core" session. The module
// fills the slots it needs; the registry starts, works and stops it by its enabled flag.
//
// The app document: {"version": 1, "enabled": bool, "app": {the module's settings}}, written
// whole with indentation 1. A document that does not parse is kept as "config.json.bad" before
// a new one replaces it; a document that parses but lacks or mistypes a member is repaired
// member by member, so the module's settings survive a lost "enabled".
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/uuid.h"
#include "com/wComSession.h"

struct ComMessage;
struct ComValue;
struct EventHook;
struct wComSession;

#define APP_NAME_MAX 64
#define APP_ICON_MAX 16
#define APP_CONFIG_VERSION 1
#define APP_CONFIG_FILE "config.json"
#define APP_CONFIG_BAD_FILE "config.json.bad"
// The session name (service UUID) of every app's own session; its channel is the app's UUID.
#define APP_SESSION_NAME "2e52ee94-b3e4-409e-9985-c25f4537de63"
// A Start slot that failed is tried again no sooner than this.
#define APP_START_RETRY_MS 10000u
// A registration whose folder or document failed (App_Open) is tried again this often.
#define APP_OPEN_RETRY_MS 10000u

typedef int (*App_StartFn)(void* context);
// Receives the settings to apply (borrowed) and returns the settings the app now uses as a new
// reference, or none when it refuses them.
typedef json_t* (*App_SetConfigFn)(void* context, json_t* appConfig);
typedef int (*App_MessageReceivedFn)(void* context, ComMessage* message, json_t* request, json_t** reply,
                                     uint64_t nowMs);
typedef void (*App_WorkFn)(void* context, uint64_t nowMs);
typedef int (*App_StopFn)(void* context);

#define APP_REFUSAL_MAX 256

struct App {
  struct uuid uuid;  // the identity; its text names the folder
  char name[APP_NAME_MAX + 1];
  char icon[APP_ICON_MAX + 1];
  json_t* config;         // the app document; owned
  wComSession* session;   // the app's own session; none when spawning failed
  EventHook* sessionHook;  // forgets the session when its owner disposes it first
  uint8_t enabled;
  uint8_t started;
  uint8_t unregistered;   // removed from the registry during its walk; freed after the walk
  uint8_t enabledDefault;  // "enabled" for a document that has none
  uint8_t waiting;        // its folder or document failed: held by the registry, not yet registered
  uint64_t nextOpenAt;    // monotonic ms of the registry's next App_Open while waiting
  uint32_t openDigest;    // the digest of what the last App_Open logged (wrintf_Held)
  uint64_t nextStartAt;   // monotonic ms before which a failed Start is not tried again
  uint8_t unsaved;        // the document in memory could not be written yet; App_Work tries again
  uint64_t nextSaveAt;    // monotonic ms before which that write is not tried again
  uint64_t runBy;         // what the app's Work slot asked for in its last call (App_RunBy)
  uint8_t declared;       // the Work slot called App_RunBy in its last call
  char refusal[APP_REFUSAL_MAX];  // why the last settings change was refused; "" when it was not
  void* context;
  App_StartFn Start;
  App_SetConfigFn SetConfig;
  App_MessageReceivedFn MessageReceived;
  App_WorkFn Work;
  App_StopFn Stop;
};

// 0; -1 no memory; -2 initialisation failed (logged with App_Initialize's code).
int App_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault, App** out);
// Parses the UUID, keeps name, icon and default, then App_Open. 0; -1 not a UUID; -2 as App_Open.
int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault);
// Creates the folder, loads (or creates, or repairs) the document and spawns the app's session
// (a failed spawn is logged and leaves the app without a session). 0; -2 the folder was refused
// or the document cannot be kept, read or replaced (a document that only cannot be written now
// is kept in memory and saved later); then the app holds no document, and App_Open may be called
// again (the registry does, every APP_OPEN_RETRY_MS).
int App_Open(App* app);
// Reads the document (through a symbolic link wherever it leads; a save replaces the file the
// link leads to and keeps the link), checks the version, takes "enabled" and repairs missing or
// mistyped members in place. Results:
#define APP_LOAD_STORED 0         // as stored
#define APP_LOAD_REPAIRED 1       // repaired (to be saved)
#define APP_LOAD_MISSING -1       // missing, or it does not parse (kept as config.json.bad, or for a
                                  // symbolic link as "<its file>.bad")
#define APP_LOAD_OTHER_VERSION -2  // another version (kept aside as config.json.bad first)
#define APP_LOAD_NOT_KEPT -3      // unreadable and could not be kept: nothing may be written over it
#define APP_LOAD_UNREADABLE -4    // it is there but cannot be read as a document now (permissions, not
                                  // a regular file, too large): nothing may be written over it
int App_LoadConfig(App* app);
// fresh 1 or no document: a new one {"version": 1, "enabled", "app": {}}; then writes it.
// 0; -2 write failed.
int App_SaveConfig(App* app, uint8_t fresh);
// The document's "app" member as a new reference, or none.
json_t* App_GetConfig(App* app);
// 0 changed and saved; 1 unchanged (nothing written); -1 no SetConfig slot; -2 refused (or not
// an object, or settings whose document would be larger than JSON_DOC_MAX_SIZE: refused before
// the app's slot sees them); -3 not saved.
int App_SetConfig(App* app, json_t* newConfig);
// Called by a SetConfig slot that refuses: which member and why, in words ("setting \"port\"
// refused: not an integer from 1 to 65535"). The answer to the refused "write_config" carries it
// as {"error": ...}, and it is logged. Safe without an app.
void App_Refuse(App* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Deep merge of update into a copy of the settings, then App_SetConfig. As App_SetConfig; -1
// also for no update or an update that is not an object.
int App_UpdateConfig(App* app, json_t* update);
// Starts (at most once per APP_START_RETRY_MS after a failure), works or stops by `enabled`.
// Result: the monotonic time by which the app wants its next call: its save or start retry,
// what its Work slot declared with App_RunBy, or, for a slot that declared nothing, the task
// worker's safety interval from now (STATEMACHINE_RUN_NEVER for an app with nothing to do).
uint64_t App_Work(App* app, uint64_t nowMs);
// Called by an app's Work slot during its call: it wants to be called again no later than
// monotonicMs (the earliest of several calls holds, until the next call).
void App_RunBy(App* app, uint64_t monotonicMs);
// 0; 1 already in that state; -1 the slot failed.
int App_Start(App* app);
int App_Stop(App* app);
// 0 (also when already so); -1 no app; -2 save failed.
int App_Enable(App* app);
int App_Disable(App* app);
// Stops the app, releases its session and (when it stopped) its document. Safe twice.
void App_Dispose(App* app);
// App_Dispose, frees the record and empties the pointer.
void App_DisposePtr(App** app);
// The app's session service: "read_config", "write_config", else the MessageReceived slot.
// Every request that did not arrive encrypted is refused with -1.
int App_MessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);

// True for a request that arrived encrypted, in the sense the services that read or change
// settings ("Core" Read/Write, "Services" enable/disable, the apps' own services) need. The
// session encryption registers the check; with none registered every such request is refused.
typedef bool (*App_EncryptedCheck)(const ComMessage* message);
void App_SetEncryptedCheck(App_EncryptedCheck check);
bool App_ArrivedEncrypted(const ComMessage* message);
// The check the controller registers: the request arrived AES-encrypted on a session whose
// "Encrypt" the auth server signed (the session hands its verified signer to every message it
// decrypts). Unsigned encrypted sessions carry no authority, and neither does an RSA-encrypted
// request: it belongs to no session and could be replayed as it stands.
bool App_ArrivedOnTrustedSession(const ComMessage* message);
// Spawns a child of the "Core" session with the JSON handler installed and a hook that
// empties *session when the session is disposed by its owner first. 0, or
// VexaCore_SpawnSession's code (logged by the caller).
int App_SpawnSession(const ComValue* channel, const char* name, wComSession_JSONHandler handler, void* context,
                     wComSession** session, EventHook** hook);
// Removes the hook and the handler and destroys the session; empties both pointers.
void App_ReleaseSession(wComSession** session, EventHook** hook);
