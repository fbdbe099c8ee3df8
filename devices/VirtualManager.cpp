// The virtual device manager and its "VirtualDevice" service. See VirtualManager.h.
//
// The lists change only from the one task loop: the manager's own walk over the devices never
// adds or removes one (point work only routes values), and the service, the delayed loads and
// the module calls that do change them run in other tasks' turns, never inside that walk.
#include "devices/VirtualManager.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/StringUtils.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "com/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComSegment.h"
#include "com/wComSession.h"
#include "core/EventHooks.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"

VirtualManager* g_VirtualManager = nullptr;

namespace {

ComValue _String(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetString(&v, text, 1);
  ComValue_GetSize(&v);
  return v;
}

int _DeviceSessionDisposed(EventHooks*, int32_t, EventHook* hook, void*) {
  // The cloud device went first: forget the session instead of touching it later.
  *(wComSession**)hook->userData = nullptr;
  return 0;
}

// Router entries the points call through their device.
int _RouteTransmit(void*, VirtualPoint* point, const char* address, const ComValue* value) {
  return VirtualManager_TransmitPoint(point, address, value);
}
int _RouteReceive(void*, const char* address, ComValue* out) { return VirtualManager_ReceivePoint(address, out); }
int _RouteUpdate(void*, VirtualPoint* point, int reserved, const ComValue* value) {
  return VirtualManager_PointUpdate(point, reserved, value);
}
bool _RouteLive(void* context) { return ((VirtualManager*)context)->heartbeat != 0; }

// A device leaving with the manager or its model: what an outside write changed since the last
// save reaches the file first, so an orderly stop loses nothing.
void _ReleaseDevice(VirtualDevice* device) {
  VirtualDevice_SaveChanges(device);
  VirtualDevice_DisposePtr(&device);
}

void _FreeModel(VirtualModel* model) {
  WAllocator_Free(model->type);
  WAllocator_Free(model->key);
  WAllocator_Free(model->name);
  WAllocator_Free(model);
}

void _LoadDevicesTimer(void* user, uint64_t, uint64_t, uint64_t) {
  VirtualManager_LoadDevicesSchduler((VirtualModel*)user);
}

}  // namespace

void VirtualManager_LoadDevicesSchduler(VirtualModel* model) { VirtualManager_LoadDevices(model); }

// ---- Life cycle ------------------------------------------------------------------------------

static void _VirtualManager_Free(VirtualManager* m) {
  while (auto* device = (VirtualDevice*)LinkedList_RemoveFirst(&m->devices)) _ReleaseDevice(device);
  LinkedList_Dispose(&m->devices);
  while (auto* model = (VirtualModel*)LinkedList_RemoveFirst(&m->models)) {
    Scheduler_Remove(model);
    _FreeModel(model);
  }
  LinkedList_Dispose(&m->models);
  if (m->task) StateMachineWorker_DeleteTask(m->task);
  App_ReleaseSession(&m->session, &m->sessionHook);
  App_ReleaseSession(&m->deviceSession, &m->deviceSessionHook);
  WAllocator_Free(m->folder);
  VirtualDevice_ClearRouter(m);
  if (g_VirtualManager == m) g_VirtualManager = nullptr;
  WAllocator_Free(m);
}

// Opens what is missing of the manager's two cloud sessions: the session on the cloud device
// and the "VirtualDevice" service spawned from the Core session. 0 both stand; -1 no cloud device
// or its session was not created; -2 the service session was not spawned.
static int _VirtualManager_Join(VirtualManager* m) {
  if (!m->deviceSession) {
    ComValue function = _String(VIRTUALMANAGER_CHANNEL);
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetUInt8(&channel, 0);
    wComDevice* cloudDevice = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
    if (!cloudDevice || wComDevice_CreateSession(cloudDevice, VIRTUALMANAGER_DEVICE_SESSION_NAME, &function, &channel,
                                                 nullptr, &m->deviceSession) != 0) {
      m->deviceSession = nullptr;
      return -1;
    }
    m->deviceSessionHook = EventHooks_HookEvent(&m->deviceSession->hooks, wComSession_Event_Disposed,
                                                &m->deviceSession, _DeviceSessionDisposed);
  }
  if (!m->session) {
    ComValue serviceChannel = _String(VIRTUALMANAGER_CHANNEL);
    if (App_SpawnSession(&serviceChannel, VIRTUALMANAGER_SESSION_NAME, VirtualManager_JSON_Received, m, &m->session,
                         &m->sessionHook) != 0)
      return -2;
  }
  return 0;
}

// One attempt to join the cloud, logged when its outcome differs from the last one; a failed
// one is tried again VIRTUALMANAGER_JOIN_RETRY_MS later.
static void _VirtualManager_TryJoin(VirtualManager* m, uint64_t now) {
  int r = _VirtualManager_Join(m);
  if (r != m->joinResult) {
    if (r == 0) {
      wrintf("VirtualManager: joined the cloud\r\n");
    } else {
      wrintf("VirtualManager: not joined to the cloud (%i), tried again every %u s\r\n", r,
             (unsigned)(VIRTUALMANAGER_JOIN_RETRY_MS / 1000));
    }
    m->joinResult = r;
  }
  m->joinAt = r == 0 ? 0 : now + VIRTUALMANAGER_JOIN_RETRY_MS;
}

static bool _VirtualManager_Joined(const VirtualManager* m) { return m->session && m->deviceSession; }

int VirtualManager_Initialize(void) {
  if (g_VirtualManager) return 1;
  auto* m = (VirtualManager*)WAllocator_Calloc((uint32_t)sizeof(VirtualManager));
  if (!m) return -1;
  g_VirtualManager = m;
  LinkedList_Initialize(&m->models);
  LinkedList_Initialize(&m->devices);
  m->folder = strdup_(VIRTUALDEVICE_FOLDER);
  if (!m->folder) {
    _VirtualManager_Free(m);
    return -3;
  }
  if (Folder_Create(m->folder) < 0) {
    wrintf("Failed to create folder: %s\n", m->folder);
    _VirtualManager_Free(m);
    return -4;
  }
  m->heartbeat = 0;
  VirtualRouter router{m, _RouteTransmit, _RouteReceive, _RouteUpdate, _RouteLive};
  VirtualDevice_SetRouter(&router);
  if (!VirtualManager_RegisterModel(nullptr, "process", "process", "Process controller")) {
    _VirtualManager_Free(m);
    return -1;
  }
  m->task = StateMachineWorker_CreateTask(m, VirtualManager_TaskWork, "VirtualManager", "");
  if (!m->task) {
    _VirtualManager_Free(m);
    return -1;
  }
  // Models, devices and routing work without the cloud; the sessions join when they can.
  _VirtualManager_TryJoin(m, SystemMonotonicMS(nullptr));
  return _VirtualManager_Joined(m) ? 0 : 2;
}

void VirtualManager_Dispose(void) {
  if (g_VirtualManager) _VirtualManager_Free(g_VirtualManager);
}

// ---- Models ----------------------------------------------------------------------------------

VirtualModel* VirtualManager_RegisterModel(void* context, const char* type, const char* key, const char* name) {
  VirtualManager* m = g_VirtualManager;
  if (!m || !type || !key || !name) return nullptr;
  auto* model = (VirtualModel*)WAllocator_Calloc((uint32_t)sizeof(VirtualModel));
  if (!model) return nullptr;
  model->context = context;
  model->type = strdup_(type);
  model->key = strdup_(key);
  model->name = strdup_(name);
  if (!model->type || !model->key || !model->name || LinkedList_AddLast(&m->models, model) != 0) {
    _FreeModel(model);
    return nullptr;
  }
  // Each registration schedules its own load; by then the module has filled the callbacks.
  if (!Scheduler_New(model, _LoadDevicesTimer, VIRTUALMANAGER_LOAD_DELAY_MS, 0))
    wrintf("VirtualManager_RegisterModel(%s): the delayed load was not scheduled\r\n", key);
  return model;
}

VirtualModel* VirtualManager_GetModel(const char* key) {
  if (!g_VirtualManager || !key) return nullptr;
  for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next) {
    auto* model = (VirtualModel*)n->item;
    if (strcmp(model->key, key) == 0) return model;
  }
  return nullptr;
}

int VirtualManager_UnregisterModel(VirtualModel* model) {
  VirtualManager* m = g_VirtualManager;
  if (!m || !model || !LinkedList_Remove(&m->models, model)) return -1;
  Scheduler_Remove(model);
  for (LinkedListNode* n = m->devices.first; n;) {
    LinkedListNode* next = n->next;
    auto* device = (VirtualDevice*)n->item;
    if (device->model == model) {
      LinkedList_RemoveNode(&m->devices, n);
      _ReleaseDevice(device);
    }
    n = next;
  }
  _FreeModel(model);
  return 0;
}

// ---- Devices ---------------------------------------------------------------------------------

int VirtualManager_LoadDevices(VirtualModel* model) {
  VirtualManager* m = g_VirtualManager;
  if (!m || !model) return 0;
  // The names are taken first: loading may add files (a kept ".bad" copy) to the folder.
  LinkedList ids;
  LinkedList_Initialize(&ids);
  tinydir_cursor dir{};
  if (Folder_Open(&dir, m->folder) == 0) {
    for (; dir.has_next; tinydir_next(&dir)) {
      tinydir_entry entry;
      if (tinydir_readfile(&dir, &entry) != 0 || entry.is_dir) continue;
      if (strlen(entry.name) <= 7 || strcmp(entry.extension, model->key) != 0) continue;
      wrintf("Found file: %s\n", entry.path);
      uuid id;
      if (uuid_ParseL(&id, entry.name) != UUID_TEXT_LENGTH) continue;
      char* text = strdup_(id.text);
      if (text && LinkedList_AddLast(&ids, text) != 0) WAllocator_Free(text);
    }
    tinydir_close(&dir);
  }
  while (auto* text = (char*)LinkedList_RemoveFirst(&ids)) {
    int r = VirtualManager_LoadDevice(model, text, nullptr);
    if (r != 0) wrintf("VirtualManager_LoadDevices(%s/%s.%s): %i\n", m->folder, text, model->key, r);
    WAllocator_Free(text);
  }
  LinkedList_Dispose(&ids);
  return 0;
}

int VirtualManager_LoadDevice(VirtualModel* model, const char* idText, void*) {
  VirtualManager* m = g_VirtualManager;
  if (!m || !model || !idText) return -1;
  char path[VIRTUALDEVICE_PATH_MAX];
  snprintf(path, sizeof(path), "%s/%s.%s", m->folder, idText, model->key);
  json_error_t error;
  JSONRef document(jansson_load_file(path, 0, &error));
  if (!document || !json_is_object(document.get())) {
    wrintf("Failed to load virtual device data from file: %s\n", path);
    return -1;
  }
  if (!model->create) {
    wrintf("Virtual %s/%s create function not implemented!", idText, model->key);
    return -4;
  }
  if (!json_object_get(document.get(), "data")) {
    wrintf("Data object missing in device file: %s\n", path);
    return -5;
  }
  // The file's name is the device's identity: a document that says otherwise would make a new
  // device, and a new file, at every start.
  const char* stated = json_string_value(json_object_get(document.get(), "id"));
  if (!stated || strcmp(stated, idText) != 0) {
    wrintf("VirtualManager_LoadDevice: %s holds the id \"%s\"; loaded as %s\r\n", path, stated ? stated : "", idText);
    json_object_set_new(document.get(), "id", json_string(idText));
  }
  int r = VirtualManager_CreateDevice(model->key, document.get(), nullptr);
  if (r != 0) {
    wrintf("VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d\n", idText, r);
    return -2;
  }
  return 0;
}

int VirtualManager_CreateDevice(const char* key, json_t* document, VirtualDevice** out) {
  VirtualManager* m = g_VirtualManager;
  VirtualModel* model = VirtualManager_GetModel(key);
  if (!m || !model) return -1;
  if (!json_is_object(document)) return -3;
  json_object_set_new(document, "type", json_string(model->type));
  const char* idText = json_string_value(json_object_get(document, "id"));
  VirtualDevice* existing = nullptr;
  if (idText && uuid_Validate(idText)) {
    // Ids are kept in their canonical lower-case text, which also names the file.
    uuid id;
    uuid_Parse(&id, idText);
    json_object_set_new(document, "id", json_string(id.text));
    if (VirtualManager_GetDeviceByID(id.text, &existing) == 0) {
      if (out) *out = existing;
      return 1;
    }
  } else {
    uuid id;
    uuid_Generate(&id);
    json_object_set_new(document, "id", json_string(id.text));
    const char* name = json_string_value(json_object_get(document, "name"));
    if (!name || !name[0]) {
      wrintf("VirtualManager_CreateDevice: Device name is empty or not set.\n");
      return -2;
    }
    if (VirtualManager_GetDeviceByName(name, &existing) == 0) {
      if (out) *out = existing;
      return 1;
    }
  }
  printf("ID: %s\n", json_string_value(json_object_get(document, "id")));
  VirtualDevice* device = nullptr;
  int r = VirtualDevice_InitializePtr(model, document, &device);
  if (r != 0) {
    wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", r);
    return -3;
  }
  if (LinkedList_AddLast(&m->devices, device) != 0) {
    VirtualDevice_DisposePtr(&device);
    return -3;
  }
  const char* name = json_string_value(json_object_get(document, "name"));
  wrintf("Virtual device added: %s (%s)\n", name ? name : "No name!", device->id.text);
  if (out) *out = device;
  return 0;
}

int VirtualManager_GetDeviceByID(const char* idText, VirtualDevice** out) {
  if (!g_VirtualManager || !idText) return 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
    auto* device = (VirtualDevice*)n->item;
    if (strcmp(device->id.text, idText) == 0) {
      if (out) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out) {
  if (!g_VirtualManager || !name) return 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
    auto* device = (VirtualDevice*)n->item;
    const char* own = json_string_value(json_object_get(device->document, "name"));
    if (own && strcmp(own, name) == 0) {
      if (out) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile) {
  if (!device || !*device) return -1;
  if (deleteFile) {
    int r = VirtualDevice_Delete(*device);
    if (r != 0) {
      wrintf("VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d\n", r);
      return -2;
    }
  }
  if (g_VirtualManager) LinkedList_Remove(&g_VirtualManager->devices, *device);
  VirtualDevice_DisposePtr(device);
  return 0;
}

// ---- Routing ---------------------------------------------------------------------------------

int VirtualManager_ParseDestination(const char* address, uuid* id, const char** name) {
  if (!address) return -1;
  if (!id) return -2;
  if (!name) return -3;
  const char* dot = strchr(address, '.');
  if (!dot) return -4;
  if (dot - address != UUID_TEXT_LENGTH || uuid_Parse(id, address) != 0) return -5;
  *name = dot + 1;
  return 0;
}

// The point at address: 0; -1 bad address; 1 no such device; -2 no such point.
static int _VirtualManager_Resolve(const char* address, VirtualPoint** point) {
  uuid id;
  const char* name = nullptr;
  if (VirtualManager_ParseDestination(address, &id, &name) != 0) return -1;
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return 1;
  int r = VirtualDevice_GetPoint(device, name, point);
  if (r != 0) return -2;
  return 0;
}

int VirtualManager_TransmitPoint(VirtualPoint*, const char* address, const ComValue* value) {
  if (!address) return 0;
  VirtualPoint* target = nullptr;
  int r = _VirtualManager_Resolve(address, &target);
  if (r == 1) return -4;
  if (r == -2) wrintf("VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", address, 1);
  if (r != 0) return r;
  r = VirtualPoint_ReceivedValue(target, value);
  if (r < 0) {
    wrintf("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", r);
    return -3;
  }
  return 0;
}

int VirtualManager_ReceivePoint(const char* address, ComValue* value) {
  if (!value) return -1;
  VirtualPoint* source = nullptr;
  int r = _VirtualManager_Resolve(address, &source);
  if (r == -2) wrintf("VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
  if (r != 0) return r;
  *value = source->value;
  return 0;
}

int VirtualManager_GetPoint(const char* address, VirtualPoint** point) {
  VirtualPoint* found = nullptr;
  int r = _VirtualManager_Resolve(address, &found);
  if (r == 1) return -3;
  if (r != 0) return r;
  if (point) *point = found;
  return 0;
}

// Counts a report out of the unsent ones once the link took it, or once it left the queue
// without that. Through the global manager, not a pointer of its own: a queued report may
// outlive the manager that sent it.
static int _VirtualManager_ReportEvent(void* user, ComMessage_Event event, ComMessage* message, ComMessage*, uint64_t) {
  switch (event) {
    case ComMessage_Event_SENT:
    case ComMessage_Event_RESENT:
    case ComMessage_Event_DONE:
    case ComMessage_Event_TIMEOUT:
    case ComMessage_Event_ERROR:
    case ComMessage_Event_REMOVED:
      break;
    default:
      return 0;
  }
  ComMessage_RemoveCallback(message, user);
  VirtualManager* m = g_VirtualManager;
  if (m && m->reportsUnsent > 0) m->reportsUnsent--;
  StateMachineWorker_MoreWork(nullptr);  // room for the next report
  return 0;
}
static char s_reportTag;  // the callbacks' user: removes exactly ours

int VirtualManager_PointUpdate(VirtualPoint* point, int, const ComValue* value) {
  VirtualManager* m = g_VirtualManager;
  if (!m || !m->session || !point || !value) return -1;
  if (m->holdReports || m->reportsThisTurn >= VIRTUALMANAGER_REPORTS_PER_TURN ||
      m->reportsUnsent >= VIRTUALMANAGER_REPORTS_UNSENT)
    return 1;
  char source[VIRTUALMANAGER_SOURCE_MAX + 1];
  VirtualPoint_GetAddress(point, source, sizeof(source));
  json_t* body = json_pack("{s:s,s:s}", "src", source, "value", ComValue_ToString(value));
  ComMessage* message = nullptr;
  if (!body || wComSession_CreateJSONMessage(m->session, nullptr, ComMessage_Type_UnAck, "value", body, &message) != 0)
    return -2;
  if (wComSession_SendMessage(m->session, message, 0, 1, _VirtualManager_ReportEvent, &s_reportTag) != 0) {
    ComMessage_RemoveCallback(message, &s_reportTag);
    wComSession_DestroyMessage(m->session, message);
    return -3;
  }
  m->reportsThisTurn++;
  m->reportsUnsent++;
  return 0;
}

// ---- Work ------------------------------------------------------------------------------------

int VirtualManager_Work(uint64_t now) {
  VirtualManager* m = g_VirtualManager;
  if (!m) return 0;
  if (!_VirtualManager_Joined(m) && now >= m->joinAt) _VirtualManager_TryJoin(m, now);
  if (m->heartbeat != 0 && now > m->heartbeat + VIRTUALMANAGER_HEARTBEAT_TIMEOUT_MS) {
    wrintf("VirtualManager_Work: Heartbeat timeout\r\n");
    m->heartbeat = 0;
  }
  m->reportsThisTurn = 0;
  m->holdReports = 1;
  for (LinkedListNode* n = m->devices.first; n; n = n->next) VirtualDevice_Work((VirtualDevice*)n->item, now);
  m->holdReports = 0;

  // The reports walk all points once, from the cursor round to it again. Where they run out,
  // the next turn begins, so the points at the front of the list cannot take every report.
  uint32_t total = 0;
  for (LinkedListNode* n = m->devices.first; n; n = n->next) total += ((VirtualDevice*)n->item)->points.count;
  bool out = false;
  if (total > 0) {
    uint32_t start = m->reportCursor < total ? m->reportCursor : 0;
    uint32_t index = 0;
    for (int round = 0; round < 2 && !out; round++) {
      index = 0;
      for (LinkedListNode* d = m->devices.first; d && !out; d = d->next) {
        for (LinkedListNode* p = ((VirtualDevice*)d->item)->points.first; p; p = p->next, index++) {
          if (round == 0 ? index < start : index >= start) continue;
          if (VirtualPoint_Report((VirtualPoint*)p->item, now) == 0) continue;
          m->reportCursor = index;
          out = true;
          break;
        }
      }
    }
  }

  uint64_t due = m->heartbeat != 0 ? m->heartbeat + VIRTUALMANAGER_HEARTBEAT_TIMEOUT_MS + 1 : STATEMACHINE_RUN_NEVER;
  if (!_VirtualManager_Joined(m) && m->joinAt < due) due = m->joinAt;
  for (LinkedListNode* n = m->devices.first; n; n = n->next) {
    uint64_t t = VirtualDevice_Due((const VirtualDevice*)n->item);
    if (t < due) due = t;
  }
  if (out) {
    // Reports wait: for the next turn's budget at once, or for the link to take the queued
    // ones, which says so through the reports' callback.
    if (m->reportsUnsent < VIRTUALMANAGER_REPORTS_UNSENT) StateMachineWorker_MoreWork(m->task);
    uint64_t later = now + StateMachineWorker_SafetyMs();
    if (due < later) due = later;
  }
  if (m->task) StateMachineWorker_RunBy(m->task, due);
  return 0;
}

void VirtualManager_TaskWork(StateMachineTask*, uint64_t now) { VirtualManager_Work(now); }

// ---- The "VirtualDevice" service -------------------------------------------------------------

json_t* VirtualManager_DeviceSummary(VirtualDevice* device) {
  json_t* doc = device->document;
  json_t* points = json_array();
  for (LinkedListNode* n = device->points.first; n && points; n = n->next)
    json_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)n->item));
  const char* type = json_string_value(json_object_get(doc, "type"));
  const char* model = json_string_value(json_object_get(doc, "model"));
  const char* name = json_string_value(json_object_get(doc, "name"));
  return json_pack("{s:s,s:s,s:s,s:s,s:o*}", "id", device->id.text, "type", type ? type : "device", "model",
                   model ? model : "", "name", name ? name : "No name!", "points", points);
}

namespace {

// One request: its members and the reply being built.
struct Call {
  VirtualManager* m;
  json_t* request;
  json_t** reply;
  uint64_t now;

  const char* Text(const char* key) const { return json_string_value(json_object_get(request, key)); }
  int Answer(int code, json_t* data) const {
    *reply = data;
    return code;
  }
  int Message(int code, const char* text) const { return Answer(code, json_string(text)); }
};

// "list": every device's summary.
int _List(const Call& c) {
  json_t* list = json_array();
  for (LinkedListNode* n = c.m->devices.first; n && list; n = n->next)
    json_array_append_new(list, VirtualManager_DeviceSummary((VirtualDevice*)n->item));
  return c.Answer(0, list);
}

int _Points(const Call& c) {
  const char* cmd = c.Text("cmd");
  if (!cmd) return c.Answer(-1, json_object());
  json_t* list = json_array();
  if (strcmp(cmd, "get") != 0) return c.Answer(0, list);
  for (LinkedListNode* d = c.m->devices.first; d && list; d = d->next) {
    auto* device = (VirtualDevice*)d->item;
    for (LinkedListNode* p = device->points.first; p; p = p->next)
      json_array_append_new(list, json_pack("{s:s,s:s}", "id", device->id.text, "name", ((VirtualPoint*)p->item)->name));
  }
  return c.Answer(0, list);
}

int _Point(const Call& c) {
  const char* cmd = c.Text("cmd");
  if (!cmd) {
    wrintf("VirtualManager_JSON_Received: point > cmd missing\r\n");
    return c.Answer(-1, json_object());
  }
  uuid id;
  const char* name = nullptr;
  int r = VirtualManager_ParseDestination(c.Text("id"), &id, &name);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: point > ParseDestination failed: %d\r\n", r);
    return c.Answer(-1, json_object());
  }
  wrintf("VirtualManager_JSON_Received: point > cmd = %s, id = %s, name = %s\r\n", cmd, id.text, name);
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0) {
    wrintf("VirtualManager_JSON_Received: point > VirtualManager_GetDeviceByID(%s) failed\r\n", id.text);
    return 0;
  }
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) != 0) return c.Message(-2, "Point not found!");
  if (strcmp(cmd, "get") == 0) {
    wrintf("VirtualManager_JSON_Received: point > get(%s.%s)\r\n", id.text, name);
    return c.Answer(0, json_pack("{s:s}", "value", ComValue_ToString(&point->value)));
  }
  bool set = strcmp(cmd, "set") == 0;
  if (!set && strcmp(cmd, "pulse") != 0) return c.Message(-3, "Unknown command!");
  ComValue value;
  ComValue_Clear(&value);
  bool given = false;
  const char* text = c.Text("value");
  if (text) {
    r = ComValue_Parse(text, &value);
    if (r < 0 && set) {
      wrintf("VirtualManager_JSON_Received: point > set > ComValue_Parse failed: %d\r\n", r);
      return c.Message(-6, "Invalid value!");
    }
    given = r > 0 && value.type != ComValue_Type_NONE;
  } else if (set) {
    wrintf("VirtualManager_JSON_Received: point > set > value missing\r\n");
    return c.Message(-5, "Value missing!");
  }
  r = VirtualPoint_ReceivedValue(point, given ? &value : nullptr);
  if (r == 0) return c.Answer(0, json_pack("{s:s}", "value", ComValue_ToString(&point->received)));
  if (r == 1) return c.Message(1, "No difference in value!");
  wrintf("VirtualManager_JSON_Received: point > set > VirtualPoint_ReceivedValue failed: %d\r\n", r);
  return c.Message(1, "Failed to set value!");
}

int _Connect(const Call& c, bool connect) {
  const char* src = c.Text("src");
  const char* dst = c.Text("dst");
  if (!src || !dst) return 0;
  wrintf("VirtualManager_JSON_Received: connect > src = %s, dst = %s\r\n", src, dst);
  uuid srcId, dstId;
  if (!uuid_tryParse(&srcId, src) || !uuid_tryParse(&dstId, dst)) {
    wrintf("VirtualManager_JSON_Received: connect > uuid_tryParse failed");
    return 0;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(srcId.text, &device) != 0) {
    wrintf("VirtualManager_JSON_Received: connect > srcDevice not found");
    return 0;
  }
  const char* dot = strchr(src, '.');
  if (!dot) {
    wrintf("Name not found in destination: \"%s\"", src);
    return 0;
  }
  if (!dot[1]) {
    wrintf("Name to short in destination: \"%s\"", src);
    return 0;
  }
  int r = connect ? VirtualDevice_ConnectPoint(device, dot + 1, dst) : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
  wrintf("VirtualManager_JSON_Received: connect > result = %d\r\n", r);
  return c.Answer(r, json_object());
}

json_t* _ModelInfo(const VirtualModel* model) {
  return json_pack("{s:s,s:s,s:s}", "type", model->type, "model", model->key, "name", model->name);
}

int _Model(const Call& c) {
  const char* cmd = c.Text("cmd");
  if (!cmd) {
    wrintf("VirtualManager_JSON_Received: model > cmd missing\r\n");
    return c.Answer(-1, json_object());
  }
  if (strcmp(cmd, "list") == 0) {
    json_t* list = json_array();
    for (LinkedListNode* n = c.m->models.first; n && list; n = n->next)
      json_array_append_new(list, _ModelInfo((VirtualModel*)n->item));
    return c.Answer(0, list);
  }
  if (strcmp(cmd, "get") == 0) {
    const char* key = c.Text("model");
    if (!key) return -1;
    VirtualModel* model = VirtualManager_GetModel(key);
    if (!model) return -2;
    json_t* info = _ModelInfo(model);
    json_t* data = model->get ? model->get(model->context) : nullptr;
    if (json_is_object(data))
      json_object_set_new(info, "data", data);
    else
      json_decref(data);
    return c.Answer(0, info);
  }
  wrintf("VirtualManager_JSON_Received: model > unknown cmd: %s\r\n", cmd);
  return -3;
}

constexpr size_t kCreateAnswerMax = wComSegment_MAX_SIZE - 4096;

int _Create(const Call& c) {
  JSONText line(c.request, JSON_COMPACT);
  wrintf("VirtualManager_JSON_Received: create > %s\r\n", line.c_str());
  const char* key = c.Text("model");
  if (!key) return -1;
  VirtualModel* model = VirtualManager_GetModel(key);
  if (!model) return -2;
  if (!model->create) {
    wrintf("Virtual %s create function not implemented!", key);
    return -3;
  }
  if (!json_object_get(c.request, "data")) return -4;
  VirtualDevice* device = nullptr;
  int r = VirtualManager_CreateDevice(model->key, c.request, &device);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: create > VirtualManager_CreateDevice failed: %i", r);
    return -5;
  }
  // The answer must reach the asker, or the device must not stay: a cloud that never hears of
  // it asks again and makes it twice. An answer longer than a segmented transfer may carry (with
  // room for the answer's envelope and its encryption) undoes the creation.
  JSONRef summary(VirtualManager_DeviceSummary(device));
  if (!summary || JSON_DumpFits(summary.get(), JSON_DUMP_COMPACT, kCreateAnswerMax) != 1) {
    wrintf("VirtualManager_JSON_Received: create > the answer would not fit a transfer; %s is not created\r\n",
           device->id.text);
    if (VirtualDevice_Delete(device) == 0) {
      if (model->destroy) model->destroy(model->context, device->id.text);
      VirtualManager_DestroyDevice(&device, 0);
    }
    return -6;
  }
  return c.Answer(0, summary.release());
}

// The device named by the request's "id": 0; -1 no "id"; -2 no such device (logged).
int _DeviceOf(const Call& c, const char* method, VirtualDevice** device) {
  const char* id = c.Text("id");
  if (!id) return -1;
  int r = VirtualManager_GetDeviceByID(id, device);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: %s > VirtualManager_GetDeviceByID(%s) failed: %i", method, id, r);
    return -2;
  }
  return 0;
}

int _Get(const Call& c) {
  VirtualDevice* device = nullptr;
  if (int r = _DeviceOf(c, "get", &device)) return r;
  const char* type = c.Text("type");
  if (type && strcmp(type, "device") == 0) return c.Answer(0, VirtualManager_DeviceSummary(device));
  json_t* data = VirtualDevice_GetData(device);
  if (!data) {
    wrintf("VirtualManager_JSON_Received: VirtualDevice_GetData failed!");
    return -3;
  }
  return c.Answer(0, data);
}

int _Set(const Call& c) {
  VirtualDevice* device = nullptr;
  if (int r = _DeviceOf(c, "set", &device)) return r;
  json_t* data = json_object_get(c.request, "data");
  if (!data) return -3;
  int r = VirtualDevice_SetData(device, data);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: set > VirtualDevice_SetData failed: %i", r);
    return -4;
  }
  return c.Answer(0, json_object());
}

int _Commit(const Call& c) {
  VirtualDevice* device = nullptr;
  if (int r = _DeviceOf(c, "commit", &device)) return r;
  int r = VirtualDevice_CommitData(device);
  if (r != 0) {
    wrintf("VirtualManager_JSON_Received: commit > VirtualDevice_CommitData failed: %i", r);
    return -4;
  }
  return c.Answer(0, json_object());
}

// "delete" removes the document first: when the file layer keeps it (the "IO" device), nothing
// else changes. Only then does the model release its object and the device go.
int _Delete(const Call& c) {
  VirtualDevice* device = nullptr;
  if (int r = _DeviceOf(c, "delete", &device)) return r;
  if (VirtualDevice_Delete(device) != 0) {
    wrintf("VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: %i", -2);
    return -3;
  }
  VirtualModel* model = device->model;
  if (model && model->destroy) model->destroy(model->context, device->id.text);
  char save[VIRTUALDEVICE_PATH_MAX];
  if (VirtualDevice_GetSavePath(device, save, sizeof(save)) == 0 && File_Exist(save)) File_RemoveVirtual(save);
  VirtualManager_DestroyDevice(&device, 0);
  return c.Answer(0, json_object());
}

struct Method {
  const char* name;
  bool trusted;  // answered only for requests that arrived encrypted on a trusted session
  int (*run)(const Call& c);
};

const Method kMethods[] = {
    {"list", false, _List},
    {"heartbeat", false,
     [](const Call& c) {
       c.m->heartbeat = c.now ? c.now : 1;
       StateMachineWorker_MoreWork(nullptr);  // the fast report pace begins now
       return c.Answer(0, json_pack("{s:s}", "status", "alive"));
     }},
    {"points", false, _Points},
    {"point", false, _Point},
    {"model", false, _Model},
    {"connect", true, [](const Call& c) { return _Connect(c, true); }},
    {"disconnect", true, [](const Call& c) { return _Connect(c, false); }},
    {"create", true, _Create},
    {"get", true, _Get},
    {"set", true, _Set},
    {"commit", true, _Commit},
    {"delete", true, _Delete},
};

}  // namespace

int VirtualManager_JSON_Received(void* manager, ComMessage* message, json_t* request, json_t** reply, uint64_t now) {
  auto* m = (VirtualManager*)manager;
  if (!m || !message || !reply) return 0;
  *reply = nullptr;
  const bool isString = message->method.type == ComValue_Type_STRING;
  wrintf("VirtualManager_JSON_Received: method = %s\r\n",
         isString ? message->method.payload.STRING : ComValue_ToString(&message->method));
  if (!isString) return 0;
  for (const Method& method : kMethods) {
    if (strcmp(method.name, message->method.payload.STRING) != 0) continue;
    if (method.trusted && !App_ArrivedEncrypted(message)) return -1;
    return method.run(Call{m, request, reply, now});
  }
  return 0;
}
