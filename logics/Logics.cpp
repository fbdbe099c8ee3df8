// The logic engine root, its model "LOGIC", its session "Logics" and its app module. See
// Logics.h.
#include "logics/Logics.h"

#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "com/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualManager.h"
#include "logics/LogicsApp.h"

// Runs the logic applications of one engine root. Logics_Initialize builds the root step by step
// and Logics_Dispose takes it apart, also after a start that failed halfway. The model's callbacks
// add and remove applications, one task gives them turns, and the session handler commits a
// device's staged data. A loaded application is reachable both through the root's list and through
// its device's handle, so the two must be kept in step whenever one is removed.
LogicsVAPP* g_LogicsVAPP = nullptr;

namespace {

// Overwrites the caller's path and leaves it set, so the last call in Logics_Initialize decides
// what root->path holds after start. Any non-negative result of Folder_Create counts as success.
int _CreateFolder(wString* path, const char* name, const char* sub) {
  wString_Clear(path);
  if (sub)
    wString_sprintf(path, "%s/%s", name, sub);
  else
    wString_Set(path, name);
  return Folder_Create(path->str) < 0 ? -1 : 0;
}

json_t* _StandardSettings() { return json_pack("{s:i}", "version", LOGICS_SETTINGS_VERSION); }

int _SettingsPath(const Logics* root, char* out, size_t size) {
  int n = snprintf(out, size, "%s/settings.json", root->name);
  // snprintf returns the length the full text needs, so n equal to size already means it was cut.
  // "/settings.json" takes 14 characters, so a 256-byte buffer holds names of up to 241.
  return n > 0 && (size_t)n < size ? 0 : -1;
}

}  // namespace

// ---- Root ------------------------------------------------------------------------------------

int Logics_Load(Logics* root) {
  // The old document goes first, so after a failed load root->settings is null, not stale.
  json_decref(root->settings);
  root->settings = nullptr;
  char path[256];
  _SettingsPath(root, path, sizeof(path));
  json_error_t error;
  memset(&error, 0, sizeof(error));
  root->settings = jansson_load_file(path, 0, &error);
  if (root->settings) return 0;
  // The struct was zeroed before the call, so a position, line or text found here was set by the
  // loader. Logics_Initialize treats -1 and -2 alike; only the log differs.
  if (error.position || error.line > 0 || error.text[0]) {
    wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, json_error_code(&error), error.line, error.text);
    return -1;
  }
  wrintf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path);
  return -2;
}

int Logics_Read(Logics* root) {
  if (!root->settings) return -1;
  int32_t version = 0;
  // The match is exact: 4 and 6 are refused like a missing version, and Logics_Initialize then
  // replaces the file with standard settings.
  if (jansson_extend_getIntValueByName(root->settings, "version", &version) != 0 || version != LOGICS_SETTINGS_VERSION)
    return -2;
  return 0;
}

int Logics_Save(Logics* root) {
  // Null settings mean "write the defaults": Logics_Initialize resets the file by clearing the
  // pointer and calling this.
  if (!root->settings) root->settings = _StandardSettings();
  if (!root->settings) return -1;
  char path[256];
  _SettingsPath(root, path, sizeof(path));
  if (jansson_dump_file(root->settings, path, JSON_DUMP_FILE) != 0) return 1;
  wrintf("Logics settings saved to \"%s\"", path);
  return 0;
}

void Logics_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* root = (Logics*)task->context;
  const uint64_t tick = StateMachineWorker_SafetyMs();
  // Stays at this value when the list is empty; Logics_LoadApplication wakes a new application for
  // that reason.
  uint64_t next = STATEMACHINE_RUN_NEVER;
  // Applications are added and removed only by the model's callbacks and the engine's disposal,
  // which never run inside this walk (the blocks' work does not reach them).
  for (LinkedListNode* n = root->applications.first; n; n = n->next) {
    auto* app = (LogicsApp*)n->item;
    // An application that is not due still counts towards the wake-up time. At nowMs 1000, one
    // with nextTurn 900 gets its turn and returns, say, 1500; one with nextTurn 1200 is skipped
    // but lowers next to 1200, so the task runs by 1200.
    uint64_t due = nowMs >= app->nextTurn ? LogicsApp_Turn(app, nowMs, tick) : app->nextTurn;
    if (due < next) next = due;
  }
  StateMachineWorker_RunBy(task, next);
}

int Logics_Initialize(const char* name, Logics** out) {
  *out = nullptr;
  // Zeroed memory matters: Logics_Dispose tells by null members which steps a failed start had
  // reached.
  auto* root = (Logics*)WAllocator_Calloc((uint32_t)sizeof(Logics));
  if (!root) return -1;
  root->name = name;
  LinkedList_Initialize(&root->applications);
  auto fail = [&](int code) {
    Logics_Dispose(root);
    return code;
  };
  if (wString_Initialize(&root->path, 32) != 0) return fail(-1);
  if (_CreateFolder(&root->path, name, nullptr) != 0) return fail(-2);
  if (_CreateFolder(&root->path, name, "apps") != 0) return fail(-3);
  if (_CreateFolder(&root->path, name, "storage") != 0) return fail(-4);

  // Bad or absent settings do not stop the start, and neither does a failed save; both are only
  // logged.
  if (Logics_Load(root) != 0) {
    wrintf("Failed to load Logics settings, standard settings is used!");
    json_decref(root->settings);
    root->settings = nullptr;
    int r = Logics_Save(root);
    if (r != 0) wrintf("Failed to save Logics settings! Errorcode: %i", r);
  } else if (int r = Logics_Read(root); r != 0) {
    wrintf("Error %i when reading Logics settings, standard settings is used!", r);
    // Must be dropped before saving, or Logics_Save would write the refused document back.
    json_decref(root->settings);
    root->settings = nullptr;
    r = Logics_Save(root);
    if (r != 0) wrintf("Failed to save Logics settings! Errorcode: %i", r);
  }

  root->task = StateMachineWorker_CreateTask(root, Logics_Work, "Logics", name);
  if (!root->task) return fail(-6);
  // Without a cloud device the start goes on and root->session stays null.
  if (g_CloudNetwork && g_CloudNetwork->device) {
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, "Logics", 0);
    ComValue_GetSize(&channel);
    if (App_SpawnSession(&channel, LOGICS_SESSION_NAME, Logics_JSONMessageReceived, root, &root->session,
                         &root->sessionHook) != 0) {
      wrintf("Failed to initialize session for Logics!\r\n");
      return fail(-5);
    }
  }
  // Last: nothing that can fail comes after it, so the manager never keeps callbacks into a
  // root that a failed start released.
  root->model = VirtualManager_RegisterModel(root, "process", LOGICS_MODEL_KEY, "Logic application");
  if (root->model) {
    root->model->create = Logics_CreateHandle;
    root->model->get = Logics_GetHandle;
    root->model->destroy = Logics_DestroyHandle;
  }
  *out = root;
  return 0;
}

int Logics_Dispose(Logics* root) {
  if (!root) return 0;
  // The task and then the session go first, so neither a turn nor a "Commit" can reach
  // applications while they are being freed.
  if (root->task) StateMachineWorker_DeleteTask(root->task);
  App_ReleaseSession(&root->session, &root->sessionHook);
  // An application's blocks destroy their points, so what an outside write changed since the last
  // save must reach the device file before they go; the manager's own save comes too late.
  for (LinkedListNode* n = root->applications.first; n; n = n->next)
    if (auto* app = (LogicsApp*)n->item; app->device) VirtualDevice_SaveChanges(app->device);
  while (auto* app = (LogicsApp*)LinkedList_RemoveFirst(&root->applications)) {
    // Cleared before the application is freed, because unregistering the model below releases
    // devices that would otherwise still point to it. The comparison leaves a handle to something
    // else alone.
    if (app->device && app->device->handle == app) app->device->handle = nullptr;
    LogicsApp_Dispose(app);
  }
  LinkedList_Dispose(&root->applications);
  // The manager releases the model's devices (their changes saved) and frees the model.
  if (root->model) VirtualManager_UnregisterModel(root->model);
  json_decref(root->settings);
  wString_Dispose(&root->path);
  WAllocator_Free(root);
  return 0;
}

int Logics_LoadApplication(Logics* root, VirtualDevice* device, json_t* document, LogicsApp** out) {
  LogicsApp* app = nullptr;
  int r = LogicsApp_Initialize(root, device, document, nullptr, nullptr, &app);
  if (r != 0) {
    wrintf("LogicsApp_Initialize: %i", r);
    return -1;
  }
  // From here the list owns the application; if adding fails, it is still owned here and must be
  // disposed.
  if (LinkedList_AddLast(&root->applications, app) != 0) {
    LogicsApp_Dispose(app);
    return -1;
  }
  // Its first turn is due now; the engine may be asleep until an older application's pulse.
  LogicsApp_Wake(app);
  if (out) *out = app;
  return 0;
}

LogicsApp* Logics_GetApplication(Logics* root, const char* uuidText) {
  if (!root || !uuidText) return nullptr;
  for (LinkedListNode* n = root->applications.first; n; n = n->next) {
    auto* app = (LogicsApp*)n->item;
    // Compares the application's own uuid, case-sensitively; with duplicates the oldest one wins.
    if (strcmp(app->id.text, uuidText) == 0) return app;
  }
  return nullptr;
}

int Logics_RemoveApplication(Logics* root, LogicsApp* app) {
  // Only unlinks. The caller owns the application afterwards and has to dispose it, as
  // Logics_DestroyHandle does.
  LinkedList_Remove(&root->applications, app);
  return 0;
}

// ---- Model -----------------------------------------------------------------------------------

int Logics_CreateHandle(VirtualModel*, void* context, json_t* document, VirtualDevice* device) {
  auto* root = (Logics*)context;
  LogicsApp* app = nullptr;
  int r = Logics_LoadApplication(root, device, document, &app);
  if (r != 0) {
    wrintf("Logics_CreateHandle: Logics_LoadApplication result: %i", r);
    return -1;
  }
  // Set only once the application is in the list, which Logics_DestroyHandle and "Commit" both
  // check before using a handle.
  if (device) device->handle = app;
  return 0;
}

json_t* Logics_GetHandle(void*) { return json_pack("{s:i}", "version", LOGICS_SETTINGS_VERSION); }

int Logics_DestroyHandle(void* context, const char* deviceIdText) {
  auto* root = (Logics*)context;
  // By the device's handle: the application's own uuid may differ from its device's id (a
  // template import, a document without "file"/"uuid").
  VirtualDevice* device = nullptr;
  if (!root || VirtualManager_GetDeviceByID(deviceIdText, &device) != 0 || !device->handle) return 1;
  auto* app = (LogicsApp*)device->handle;
  // Compares addresses only, so a handle that is not one of this root's applications is refused
  // without being read.
  if (LinkedList_IndexOf(&root->applications, app) < 0) return 1;
  Logics_RemoveApplication(root, app);
  device->handle = nullptr;
  LogicsApp_Dispose(app);
  return 0;
}

// ---- Session ---------------------------------------------------------------------------------

int Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t) {
  auto* root = (Logics*)context;
  if (!root || !message || !reply) return 0;
  *reply = nullptr;
  // The type is tested before the payload is read as a string. Other methods return 0 with no
  // reply.
  if (message->method.type != ComValue_Type_STRING || strcmp(message->method.payload.STRING, "Commit") != 0) return 0;
  // Refused before anything in the request is read, and without a reply text.
  if (!App_ArrivedEncrypted(message)) return -1;
  int32_t version = 0;
  // A missing version leaves 0 and is refused like a wrong one. This is the request's version,
  // unrelated to LOGICS_SETTINGS_VERSION.
  jansson_extend_getIntValueByName(request, "version", &version);
  if (version != 1) {
    *reply = json_string("Unknown request version!");
    return -1;
  }
  // Jansson returns null for a request that is no object and for a uuid that is no string, so both
  // end in -2.
  const char* id = json_string_value(json_object_get(request, "uuid"));
  if (!id) {
    *reply = json_string("No uuid in request!");
    return -2;
  }
  LogicsApp* app = Logics_GetApplication(root, id);
  if (!app) {
    // The cloud names the application by its device as well.
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id, &device) == 0 && device->handle &&
        LinkedList_IndexOf(&root->applications, device->handle) >= 0)
      app = (LogicsApp*)device->handle;
  }
  if (!app || !app->device) {
    *reply = json_string("Failed to find app!");
    return -3;
  }
  int r = VirtualDevice_CommitData(app->device);
  if (r != 0) {
    wrintf("LogicsApp_Commit: %i", r);
    *reply = json_string("Failed to commit .save file!");
    return -4;
  }
  *reply = json_string("OK");
  return 0;
}

// ---- App module ------------------------------------------------------------------------------

int LogicsVAPP_Initialize(void) {
  auto releaseRoot = [](LogicsVAPP* module) { Logics_Dispose(module->root); };
  return AppModule_Register(&g_LogicsVAPP, LOGICSVAPP_UUID, "Logics", "3132438",
                            {LogicsVAPP_Start, LogicsVAPP_Stop, nullptr, nullptr, nullptr}, nullptr, releaseRoot);
}

int LogicsVAPP_Start(void* context) {
  wrintf("LogicsVAPP_Start();\r\n");
  auto* module = (LogicsVAPP*)context;
  if (!module) return -1;
  // A repeated start keeps the running root and reports success.
  if (module->root) return 0;
  // Logics_Initialize sets the root to null on failure, so a later start can try again.
  int r = Logics_Initialize(LOGICS_FOLDER, &module->root);
  if (r != 0) {
    wrintf("Failed to initialize Logics! Errorcode: %i\r\n", r);
    return -1;
  }
  return 0;
}

int LogicsVAPP_Stop(void* context) {
  wrintf("LogicsVAPP_Stop();\r\n");
  auto* module = (LogicsVAPP*)context;
  if (!module) return -1;
  Logics_Dispose(module->root);
  // Must be cleared, or the next start would take the freed root for a running one.
  module->root = nullptr;
  return 0;
}

void LogicsVAPP_Dispose(void) {
  AppModule_Dispose(&g_LogicsVAPP, LOGICSVAPP_UUID, [](LogicsVAPP* module) { Logics_Dispose(module->root); });
}
