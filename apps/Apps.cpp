// The app registry. The walk of Apps_Work reads each node's successor only after the app's
// turn, so an app registered during a turn (appended at the end) is worked in the same walk;
// an app unregistered during the walk is only marked, and swept once the walk is over, so the
// node the walk stands on is never freed under it.
#include "apps/Apps.h"

#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"

Apps* g_Apps = nullptr;

int Apps_InitializeGlobal(void) {
  if (g_Apps) return 1;
  Apps* apps = wNew<Apps>();
  if (!apps) return -1;
  memset(apps, 0, sizeof(*apps));
  Folder_Create("apps");
  LinkedList_Initialize(&apps->apps);
  apps->task = StateMachineWorker_CreateTask(apps, Apps_Work, "Apps", nullptr);
  if (!apps->task) {
    wDelete(apps);
    return -2;
  }
  g_Apps = apps;

  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, APPS_SERVICES_CHANNEL, 0);
  int rc = App_SpawnSession(&channel, APPS_SERVICES_SESSION_NAME, Apps_JSONMessageReceived, apps,
                            &apps->services, &apps->servicesHook);
  if (rc != 0) wrintf("Apps_InitializeGlobal: no \"Services\" session (%i)\r\n", rc);
  return 0;
}

int Apps_GetByUUID(const uuid* id, App** app) {
  if (!g_Apps || !id) return 1;
  for (App* a : LinkedList_Items<App>(g_Apps->apps)) {
    if (a->unregistered || uuid_Compare(&a->uuid, id) != 0) continue;
    if (app) *app = a;
    return 0;
  }
  return 1;
}

int Apps_Get(const char* uuidText, App** app) {
  uuid id;
  if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return 1;
  return Apps_GetByUUID(&id, app);
}

// What an attempt at a registration logged, held back until it is known whether it differs
// from what the app's last attempt logged.
static wrintf_Held s_held;

static void _Apps_LogWaiting(const App* app, int rc) {
  wrintf("Apps_Register(%s): %s not registered yet (%i), tried again every %u s\r\n", app->uuid.text, app->name, rc,
         (unsigned)(APP_OPEN_RETRY_MS / 1000));
}

// Another App_Open of a waiting app. Its lines are written when they differ from those of the
// last attempt, or when the app is registered now: a registration tried every 10 s logs once
// per change.
static int _Apps_Open(App* app, uint64_t nowMs) {
  wrintf_Hold(&s_held);
  int rc = App_Open(app);
  bool changed = rc == 0 || s_held.digest != app->openDigest;
  wrintf_Release(&s_held, changed);
  app->openDigest = s_held.digest;
  if (rc == 0) {
    app->waiting = 0;
    wrintf("Apps_Register(%s): %s registered\r\n", app->uuid.text, app->name);
  } else {
    app->nextOpenAt = nowMs + APP_OPEN_RETRY_MS;
    if (changed) _Apps_LogWaiting(app, rc);
  }
  return rc;
}

int Apps_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault, App** holder) {
  if (!g_Apps) {
    wrintf("Apps_Register(%s): there is no app registry\r\n", uuidText ? uuidText : "");
    return -1;
  }
  if (Apps_Get(uuidText, nullptr) == 0) {
    wrintf("Apps_Register(%s): already registered\r\n", uuidText);
    return 1;
  }
  auto* app = (App*)WAllocator_Calloc((uint32_t)sizeof(App));
  int rc = -1;
  if (app) {
    wrintf_Hold(&s_held);
    rc = App_Initialize(app, uuidText, name, icon, enabledDefault);
    wrintf_Release(&s_held, true);
  }
  if (rc == -2) {
    // The folder or the document failed now (EIO, EACCES, a read-only folder): the app waits in
    // the registry, which tries its registration again every 10 s.
    app->waiting = 1;
    app->openDigest = s_held.digest;
    app->nextOpenAt = SystemMonotonicMS(nullptr) + APP_OPEN_RETRY_MS;
    _Apps_LogWaiting(app, rc);
    rc = 0;
  }
  if (rc == 0 && LinkedList_AddLast(&g_Apps->apps, app) != 0) rc = -1;
  if (rc != 0) {
    if (app) App_DisposePtr(&app);
    wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
    return -1;
  }
  if (holder) *holder = app;
  // The new app starts on the registry's next turn (a waiting one once it is registered).
  StateMachineWorker_MoreWork(g_Apps->task);
  return app->waiting ? 2 : 0;
}

int Apps_Unregister(App* app) {
  if (!g_Apps || !app || LinkedList_IndexOf(&g_Apps->apps, app) < 0 || app->unregistered) return 1;
  if (g_Apps->walking) {
    app->unregistered = 1;
    return 0;
  }
  LinkedList_Remove(&g_Apps->apps, app);
  App_DisposePtr(&app);
  return 0;
}

void Apps_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* apps = (Apps*)task->context;
  apps->walking = 1;
  // The registry runs again when its most pressing app wants to.
  uint64_t due = STATEMACHINE_RUN_NEVER;
  for (LinkedListNode* n = apps->apps.first; n;) {
    auto* app = (App*)n->item;
    if (!app->unregistered && app->waiting && nowMs >= app->nextOpenAt) _Apps_Open(app, nowMs);
    if (!app->unregistered && app->waiting) {
      if (app->nextOpenAt < due) due = app->nextOpenAt;
    } else if (!app->unregistered) {
      uint64_t appDue = App_Work(app, nowMs);
      if (appDue < due) due = appDue;
    }
    n = n->next;
  }
  apps->walking = 0;
  StateMachineWorker_RunBy(task, due);
  for (LinkedListNode* n = apps->apps.first; n;) {
    LinkedListNode* next = n->next;
    auto* app = (App*)n->item;
    if (app->unregistered) {
      LinkedList_RemoveNode(&apps->apps, n);
      App_DisposePtr(&app);
    }
    n = next;
  }
}

void Apps_DisposeGlobal(void) {
  Apps* apps = g_Apps;
  if (!apps) return;
  // Last registered first: the controller app, registered first, stops last.
  while (apps->apps.count > 0) {
    auto* app = (App*)LinkedList_RemoveLast(&apps->apps);
    App_DisposePtr(&app);
  }
  LinkedList_Dispose(&apps->apps);
  App_ReleaseSession(&apps->services, &apps->servicesHook);
  StateMachineWorker_DeleteTask(apps->task);
  g_Apps = nullptr;
  wDelete(apps);
}

static json_t* _Apps_List(Apps* apps) {
  json_t* list = json_array();
  for (LinkedListNode* n = apps->apps.first; n && list; n = n->next) {
    auto* app = (App*)n->item;
    if (app->unregistered || app->waiting) continue;
    json_array_append_new(list, json_pack("{s:s,s:s,s:s,s:b}", "id", app->uuid.text, "name", app->name, "icon",
                                          app->icon, "enabled", (int)app->enabled));
  }
  return list;
}

// "enable" and "disable": {"id": UUID text} -> {"id", "enabled"}. Switching an app to the state
// it is in writes nothing and answers as a switch would.
static int _Apps_Switch(ComMessage* message, json_t* request, json_t** reply, bool enable) {
  const char* method = enable ? "enable" : "disable";
  if (!App_ArrivedEncrypted(message)) {
    wrintf_Limited("Apps_JSONMessageReceived refusals", "Apps_JSONMessageReceived: %s refused, the request was not encrypted\r\n",
                   method);
    return APPS_SERVICE_REFUSED;
  }
  const char* idText = json_string_value(json_object_get(request, "id"));
  if (!idText) return APPS_SERVICE_REFUSED;
  App* app = nullptr;
  if (Apps_Get(idText, &app) != 0 || app->waiting) return APPS_SERVICE_NO_APP;
  // The controller app too: enabling it while enabled changes nothing, disabling it stops it
  // (and the modules it registered) on the registry's next turn.
  int rc = enable ? App_Enable(app) : App_Disable(app);
  if (rc != 0) {
    wrintf(enable ? "Failed to enable app %s! Errorcode: %i" : "Failed to disable app %s! Errorcode: %i",
           app->uuid.text, rc);
    return APPS_SERVICE_FAILED;
  }
  *reply = json_pack("{s:s,s:b}", "id", app->uuid.text, "enabled", (int)app->enabled);
  return 0;
}

int Apps_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs) {
  (void)nowMs;
  auto* apps = (Apps*)context;
  if (!apps || !message) return 0;
  // What a request makes the registry log shares one limit.
  wrintf_LIMIT_SCOPE("Apps_JSONMessageReceived");
  ComMessage_Print("Apps_JSONMessageReceived", message);
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.STRING;
  if (strcmp(method, "Discover") == 0) {
    *reply = json_object();
    return 0;
  }
  if (strcmp(method, "list") == 0) {
    *reply = _Apps_List(apps);
    return 0;
  }
  if (strcmp(method, "enable") == 0) return _Apps_Switch(message, request, reply, true);
  if (strcmp(method, "disable") == 0) return _Apps_Switch(message, request, reply, false);
  return 0;
}
