// Apps: the record of one module, its document and its session service.
#include "apps/App.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "core/StateMachineWorker.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/KeyStore.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "core/EventHooks.h"
#include "core/VexaCore.h"

namespace {

// "apps/<uuid>" plus a file name; the UUID's canonical text is the only outside part.
struct AppPath {
  char text[UUID_TEXT_LENGTH + 32];
  AppPath(const App* app, const char* file) {
    snprintf(text, sizeof(text), file ? "apps/%s/%s" : "apps/%s", app->uuid.text, file ? file : "");
  }
};

// The compact dump the settings are compared and logged by.
JSONText _App_Dump(const json_t* value) { return JSONText(value, JSON_DUMP_COMPACT | JSON_ENCODE_ANY); }

json_t* _App_FreshDocument(uint8_t enabled) {
  return json_pack("{s:i,s:b,s:o}", "version", APP_CONFIG_VERSION, "enabled", (int)enabled, "app", json_object());
}

// An existing file that is not a document of this version is moved aside under a name no
// older copy has, so writing the defaults loses nothing. True when nothing is left in the way of
// a new document.
bool _App_KeepBad(App* app) {
  AppPath file(app, APP_CONFIG_FILE);
  if (!File_Exist(file.text)) return true;
  // Through a link the file it leads to is kept beside itself (APP_CONFIG_BAD_FILE for a plain
  // file).
  char kept[FOLDER_BUFFER_SIZE];
  if (JSON_KeepLinkedDocumentAside(file.text, kept, sizeof(kept)) != 0) {
    wrintf("App_LoadConfig(%s): config.json could not be kept; it is not replaced\r\n", app->uuid.text);
    return false;
  }
  const char* name = strrchr(kept, '/');
  wrintf("App_LoadConfig(%s): kept the unreadable config.json as %s\r\n", app->uuid.text, name ? name + 1 : kept);
  return true;
}

int _App_SessionDisposed(EventHooks* hooks, int32_t event, EventHook* hook, void* data) {
  (void)hooks;
  (void)event;
  (void)data;
  // The hook's user data is the address of the owner's session pointer. The hook itself goes
  // with the session's hooks, so the owner's hook pointer is only forgotten on release.
  auto** session = (wComSession**)hook->userData;
  *session = nullptr;
  return 0;
}

}  // namespace

static App_EncryptedCheck s_encryptedCheck = nullptr;

void App_SetEncryptedCheck(App_EncryptedCheck check) { s_encryptedCheck = check; }

bool App_ArrivedOnTrustedSession(const ComMessage* message) {
  if (!message) return false;
  const auto& c = message->cryptography;
  return c.AES_Decrypted && c.RSA_Validated && KeyStore_IsAuthServer(message->signerKeyId);
}

bool App_ArrivedEncrypted(const ComMessage* message) {
  return message && s_encryptedCheck && s_encryptedCheck(message);
}

int App_SpawnSession(const ComValue* channel, const char* name, wComSession_JSONHandler handler, void* context,
                     wComSession** session, EventHook** hook) {
  *hook = nullptr;
  int rc = VexaCore_SpawnSession(channel, name, session);
  if (rc != 0) return rc;
  wComSession_SetJSONHandler(*session, handler, context);
  *hook = EventHooks_HookEvent(&(*session)->hooks, wComSession_Event_Disposed, session, _App_SessionDisposed);
  return 0;
}

void App_ReleaseSession(wComSession** session, EventHook** hook) {
  wComSession* s = *session;
  if (!s) {
    *hook = nullptr;
    return;
  }
  if (*hook) EventHooks_Unhook(&s->hooks, *hook);
  *hook = nullptr;
  *session = nullptr;
  wComSession_SetJSONHandler(s, nullptr, nullptr);
  if (s->parent) {
    wComSession_Unspawn(s->parent, s);
  } else if (s->device) {
    wComDevice_DestroySession(s->device, s);
  } else {
    wComSession_Dispose(s);
  }
}

// App_Dispose keeps a document whose app failed to stop; an allocated record takes it along.
static void _App_Release(App* app) {
  App_Dispose(app);
  json_decref(app->config);
  app->config = nullptr;
}

int App_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault, App** out) {
  return WAllocator_InitializePtr(
      out,
      [&](App* app) {
        int rc = App_Initialize(app, uuidText, name, icon, enabledDefault);
        if (rc != 0) wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", rc);
        return rc;
      },
      _App_Release);
}

int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault) {
  memset(app, 0, sizeof(*app));
  if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&app->uuid, uuidText) != 0) return -1;
  snprintf(app->name, sizeof(app->name), "%s", name ? name : "");
  snprintf(app->icon, sizeof(app->icon), "%s", icon ? icon : "");
  app->enabledDefault = enabledDefault ? 1 : 0;
  return App_Open(app);
}

int App_Open(App* app) {
  json_decref(app->config);
  app->config = nullptr;
  app->unsaved = 0;
  AppPath folder(app, nullptr);
  if (Folder_Create(folder.text) < 0) return -2;  // logged; a link in its place is not followed

  app->enabled = app->enabledDefault;
  int loaded = App_LoadConfig(app);
  if (loaded == APP_LOAD_NOT_KEPT || loaded == APP_LOAD_UNREADABLE) {
    // Nothing may be written over the file: the app stays unregistered rather than run on
    // defaults its owner did not choose (enabled again, say).
    wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->uuid.text, -2);
    json_decref(app->config);
    app->config = nullptr;
    return -2;
  }
  if (loaded != 0) {
    // A repaired document keeps what it had; an unusable one is replaced. A document that
    // cannot be written now (a full disk) is kept in memory and saved on a later turn, so the
    // app is not lost for the whole run.
    int saved = App_SaveConfig(app, loaded == APP_LOAD_REPAIRED ? 0 : 1);
    if (saved != 0) {
      wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i; kept in memory\r\n", app->uuid.text,
             saved);
      app->unsaved = 1;
    }
  }

  ComValue channel;
  ComValue_Clear(&channel);
  channel.type = ComValue_Type_UUID;
  channel.size = 16;
  memcpy(channel.payload.UUID, app->uuid.bytes, 16);
  int rc = App_SpawnSession(&channel, APP_SESSION_NAME, App_MessageReceived, app, &app->session,
                            &app->sessionHook);
  if (rc == 0) {
    wrintf("wComSession_Spawn(%s): Success", app->uuid.text);
  } else {
    wrintf("wComSession_Spawn(%s): %i", app->uuid.text, rc);
  }
  wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->uuid.text, app->name, BoolStr(app->started));
  return 0;
}

int App_LoadConfig(App* app) {
  json_decref(app->config);
  app->config = nullptr;

  AppPath file(app, APP_CONFIG_FILE);
  json_error_t error;
  memset(&error, 0, sizeof(error));
  int reason = JSON_DOC_MISSING;
  json_t* doc = JSON_LoadLinkedDocument(file.text, 0, &error, &reason);
  if (doc && !json_is_object(doc)) {
    snprintf(error.text, sizeof(error.text), "%s", "not a JSON object");
    json_decref(doc);
    doc = nullptr;
    reason = JSON_DOC_BROKEN;
  }
  if (!doc) {
    wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->uuid.text, error.text);
    // Only a document that is there and does not parse is kept aside and replaced.
    if (reason != JSON_DOC_MISSING && reason != JSON_DOC_BROKEN) return APP_LOAD_UNREADABLE;
    return _App_KeepBad(app) ? APP_LOAD_MISSING : APP_LOAD_NOT_KEPT;
  }

  int err = 0;
  int32_t version = JSON_getInt(doc, "version", APP_CONFIG_VERSION, &err);
  if (version != APP_CONFIG_VERSION) {
    wrintf("App_LoadConfig(%s): Unknown version > %i\r\n", app->uuid.text, (int)version);
    json_decref(doc);
    // Its settings are kept aside before the defaults are written.
    return _App_KeepBad(app) ? APP_LOAD_OTHER_VERSION : APP_LOAD_NOT_KEPT;
  }
  int result = APP_LOAD_STORED;
  // Member by member: what is missing or of another type is set, the rest stays.
  if (!json_is_integer(json_object_get(doc, "version"))) {
    json_object_set_new(doc, "version", json_integer(APP_CONFIG_VERSION));
    result = APP_LOAD_REPAIRED;
  }
  json_t* enabled = json_object_get(doc, "enabled");
  if (json_is_boolean(enabled)) {
    app->enabled = json_is_true(enabled) ? 1 : 0;
  } else {
    json_object_set_new(doc, "enabled", json_boolean(app->enabled));
    result = APP_LOAD_REPAIRED;
  }
  if (!json_is_object(json_object_get(doc, "app"))) {
    json_object_set_new(doc, "app", json_object());
    result = APP_LOAD_REPAIRED;
  }
  app->config = doc;
  return result;
}

int App_SaveConfig(App* app, uint8_t fresh) {
  if (fresh == 1 || !app->config) {
    json_t* doc = _App_FreshDocument(app->enabled);
    if (!doc) {
      wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->uuid.text, -1);
      return -2;
    }
    json_decref(app->config);
    app->config = doc;
  }
  AppPath file(app, APP_CONFIG_FILE);
  // An operator's link to a real file stays: the file it leads to is replaced.
  int rc = JSON_SaveLinkedDocument(app->config, file.text, JSON_DUMP_FILE);
  if (rc != 0) {
    wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->uuid.text, rc);
    return -2;
  }
  return 0;
}

json_t* App_GetConfig(App* app) {
  if (!app || !app->config) return nullptr;
  return json_incref(json_object_get(app->config, "app"));
}

void App_Refuse(App* app, const char* format, ...) {
  if (!app) return;
  va_list args;
  va_start(args, format);
  vsnprintf(app->refusal, sizeof(app->refusal), format, args);
  va_end(args);
  wrintf("%s: %s\r\n", app->name, app->refusal);
}

int App_SetConfig(App* app, json_t* newConfig) {
  if (!app->SetConfig) return -1;
  app->refusal[0] = '\0';
  json_t* current = app->config ? json_object_get(app->config, "app") : nullptr;
  JSONText before = _App_Dump(current);
  // The settings may hold what the owner sent encrypted: only sizes and digests are logged.
  JSON_LogTextSummary("old_config", before.get());

  JSONRef empty(newConfig ? nullptr : json_object());
  // Settings whose document no start could load again are refused before the app takes them.
  JSONRef candidate(json_pack("{s:i,s:b,s:O}", "version", APP_CONFIG_VERSION, "enabled", (int)app->enabled, "app",
                              newConfig ? newConfig : empty.get()));
  if (!candidate || JSON_DumpFits(candidate.get(), JSON_DUMP_FILE, JSON_DOC_MAX_SIZE) != 1) {
    wrintf("Failed to configure app %s! The settings are larger than a document may be\r\n", app->uuid.text);
    snprintf(app->refusal, sizeof(app->refusal), "the settings are larger than a document may be (%u bytes)",
             (unsigned)JSON_DOC_MAX_SIZE);
    return -2;
  }
  candidate.reset();
  JSONRef used(app->SetConfig(app->context, newConfig ? newConfig : empty.get()));
  if (!used || !json_is_object(used.get())) {
    wrintf("Failed to configure app %s!", app->uuid.text);
    return -2;
  }
  JSONText after = _App_Dump(used.get());
  JSON_LogTextSummary("new_config", after.get());
  if (before && after && strcmp(before.get(), after.get()) == 0) {
    wrintf("no change in config!\r\n");
    return 1;
  }
  if (!app->config) app->config = _App_FreshDocument(app->enabled);
  if (!app->config || json_object_set_new(app->config, "app", used.release()) != 0) {
    wrintf("Failed to save app config! Errorcode: %i", -1);
    return -3;
  }
  int rc = App_SaveConfig(app, 0);
  if (rc != 0) {
    wrintf("Failed to save app config! Errorcode: %i", rc);
    return -3;
  }
  return 0;
}

int App_UpdateConfig(App* app, json_t* update) {
  if (!update) {
    wrintf("App_UpdateConfig: _Config is NULL\r\n");
    return -1;
  }
  if (!json_is_object(update)) {
    wrintf("App_UpdateConfig: not an object\r\n");
    return -1;
  }
  json_t* current = app->config ? json_object_get(app->config, "app") : nullptr;
  JSONRef merged(json_is_object(current) ? json_deep_copy(current) : json_object());
  // The update is copied too, so that the stored settings share nothing with the caller's.
  JSONRef source(json_deep_copy(update));
  if (!merged || !source) {
    wrintf("App_UpdateConfig: no memory\r\n");
    return -1;
  }
  JSON_LogSummary("Original", merged.get(), JSON_DUMP_COMPACT);
  JSON_LogSummary("Update", source.get(), JSON_DUMP_COMPACT);
  JSON_update(source.get(), merged.get());
  source.reset();
  JSON_LogSummary("New", merged.get(), JSON_DUMP_COMPACT);
  return App_SetConfig(app, merged.get());
}

int App_Start(App* app) {
  if (app->started) return 1;
  json_t* stored = App_GetConfig(app);
  if (app->SetConfig) App_SetConfig(app, stored);
  json_decref(stored);
  if (app->Start) {
    int rc = app->Start(app->context);
    if (rc != 0) {
      wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->uuid.text, rc);
      return -1;
    }
  }
  app->started = 1;
  return 0;
}

int App_Stop(App* app) {
  if (!app->started) return 1;
  if (app->Stop) {
    int rc = app->Stop(app->context);
    if (rc != 0) {
      wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->uuid.text, rc);
      return -1;
    }
  }
  app->started = 0;
  return 0;
}

void App_RunBy(App* app, uint64_t monotonicMs) {
  if (!app) return;
  if (!app->declared || monotonicMs < app->runBy) app->runBy = monotonicMs;
  app->declared = 1;
}

// Calls the Work slot with a fresh declaration; a slot that declares nothing is called again
// within the worker's safety interval, as if it were a task of its own.
static uint64_t _App_CallWork(App* app, uint64_t nowMs) {
  if (!app->Work) return STATEMACHINE_RUN_NEVER;
  app->declared = 0;
  app->runBy = STATEMACHINE_RUN_NEVER;
  app->Work(app->context, nowMs);
  return app->declared ? app->runBy : nowMs + StateMachineWorker_SafetyMs();
}

uint64_t App_Work(App* app, uint64_t nowMs) {
  uint64_t due = STATEMACHINE_RUN_NEVER;
  if (app->unsaved && nowMs >= app->nextSaveAt) {
    if (App_SaveConfig(app, 0) == 0) {
      app->unsaved = 0;
      wrintf("App_Work(%s): config.json saved\r\n", app->uuid.text);
    } else {
      app->nextSaveAt = nowMs + APP_START_RETRY_MS;
    }
  }
  if (app->unsaved) due = app->nextSaveAt;
  uint64_t work = STATEMACHINE_RUN_NEVER;
  if (app->enabled && !app->started) {
    if (nowMs < app->nextStartAt) return app->nextStartAt < due ? app->nextStartAt : due;
    if (App_Start(app) != 0) {
      app->nextStartAt = nowMs + APP_START_RETRY_MS;
      return app->nextStartAt < due ? app->nextStartAt : due;
    }
    app->nextStartAt = 0;
    work = _App_CallWork(app, nowMs);
  } else if (app->enabled) {
    work = _App_CallWork(app, nowMs);
  } else if (app->started) {
    App_Stop(app);
  }
  return work < due ? work : due;
}

static int _App_SetEnabled(App* app, uint8_t enabled, const char* operation) {
  if (!app) return -1;
  if (app->enabled == enabled) return 0;
  app->enabled = enabled;
  // The registry starts or stops it on its next turn, which must not wait for its old time.
  StateMachineWorker_MoreWork(nullptr);
  if (!app->config) app->config = _App_FreshDocument(enabled);
  if (app->config) json_object_set_new(app->config, "enabled", json_boolean(enabled));
  int rc = App_SaveConfig(app, 0);
  if (rc != 0) {
    wrintf("%s(%s): Failed to save config.json > Errorcode = %i\r\n", operation, app->uuid.text, rc);
    return -2;
  }
  wrintf("%s(%s): %s\r\n", operation, app->uuid.text, app->name);
  return 0;
}

int App_Enable(App* app) { return _App_SetEnabled(app, 1, "App_Enable"); }
int App_Disable(App* app) { return _App_SetEnabled(app, 0, "App_Disable"); }

void App_Dispose(App* app) {
  if (!app) return;
  App_ReleaseSession(&app->session, &app->sessionHook);
  if (!app->config && !app->started) return;
  wrintf("App_Dispose(%s): %s\r\n", app->uuid.text, app->name);
  if (App_Stop(app) < 0) {
    wrintf("App_Dispose(%s): Failed to stop app!\r\n", app->uuid.text);
    return;
  }
  json_decref(app->config);
  app->config = nullptr;
}

void App_DisposePtr(App** app) { WAllocator_DisposePtr(app, _App_Release); }

int App_MessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs) {
  auto* app = (App*)context;
  if (!app || !message) return -1;
  // What a request makes an app log (its settings' summaries, a refusal) shares one limit.
  wrintf_LIMIT_SCOPE("App_MessageReceived");
  if (!App_ArrivedEncrypted(message)) {
    ComMessage_Print("App_MessageReceived: Message not decrypted!", message);
    return -1;
  }
  if (message->method.type == ComValue_Type_STRING) {
    const char* method = message->method.payload.STRING;
    if (strcmp(method, "read_config") == 0) {
      *reply = App_GetConfig(app);
      return 0;
    }
    if (strcmp(method, "write_config") == 0) {
      // Settings equal to the stored ones (1) are no failure: the answer is the settings.
      app->refusal[0] = '\0';
      int rc = App_UpdateConfig(app, request);
      if (rc < 0) {
        wrintf("App_UpdateConfig: %i\r\n", rc);
        // The refusal says what was wrong, so the sender can mend it.
        const char* why = app->refusal[0]                 ? app->refusal
                          : !json_is_object(request)      ? "the settings are not a JSON object"
                          : app->SetConfig                ? "the app refused the settings"
                                                          : "the app has no settings to change";
        *reply = json_pack("{s:s}", "error", why);
        return -1;
      }
      *reply = App_GetConfig(app);
      return 0;
    }
  }
  if (!app->MessageReceived) return 0;
  return app->MessageReceived(app->context, message, request, reply, nowMs);
}
