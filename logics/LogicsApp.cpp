// Logic applications: reading, blocks, linking, pulses and the display page. See LogicsApp.h.
#include "logics/LogicsApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Saturate.h"
#include "Libs/StringUtils.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/CloudClientNetwork.h"
#include "com/wComDevice.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "devices/Displays.h"
#include "devices/VirtualDevice.h"
#include "logics/Logics.h"
#include "logics/LogicsBlock.h"

namespace {

// The object the application reads its settings from: "file", or a nested page's own document.
json_t* _FileObject(LogicsApp* app) {
  json_t* file = json_object_get(app->document, "file");
  if (json_is_object(file)) return file;
  return app->parent ? app->document : nullptr;
}

json_t* _Display(LogicsApp* app) {
  json_t* display = json_object_get(json_object_get(app->document, "file"), "display");
  json_t* list = json_object_get(display, "list");
  return json_is_object(display) && json_is_array(list) && json_array_size(list) > 0 ? display : nullptr;
}

// The page another application holds under the same uuid may go away, so a refusal is tried
// again, once a second rather than on every turn: a page is never waited for in a hurry.
constexpr double kDisplayRetrySeconds = 1.0;

// Returns the time the registration is to be tried again (infinity: not needed).
double _RegisterDisplay(LogicsApp* app, double now) {
  if (app->displayRegistered) return INFINITY;
  json_t* display = _Display(app);
  if (!display) return INFINITY;
  if (now < app->displayRetryAt) return app->displayRetryAt;
  wComDevice* cloud = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
  // The cloud's device comes once at start-up; until then it is looked for once a second.
  if (!cloud) return now + kDisplayRetrySeconds;
  const char* deviceName = json_string_value(json_object_get(g_VexaCore.config, "name"));
  json_object_set_new(display, "uuid", json_string(app->id.text));
  json_object_set_new(display, "device", json_string(deviceName ? deviceName : ""));
  json_object_set_new(display, "path", json_string(LogicsApp_GetFullName(app)));
  json_object_set_new(display, "network", json_string(ComValue_ToString(&cloud->network)));
  json_object_set_new(display, "editable", json_false());
  int r = Displays_RegisterDisplay(&g_Displays, display);
  if (r == 0) {
    app->displayRegistered = 1;
    return INFINITY;
  }
  // Every refusal is logged once per run of the same result.
  if (r == 1) app->displayRetryAt = now + kDisplayRetrySeconds;
  if (r != app->displayLastResult) wrintf("Displays_RegisterDisplay: %i", r);
  app->displayLastResult = r;
  return r == 1 ? app->displayRetryAt : now;
}

}  // namespace

// A value read through a backward link, as it stood when the turn began.
struct LogicsAppCarry {
  const void* address;  // the producer's variable
  uint8_t isDec;        // else BOOL; STRING values are kept in text
  uint8_t isString;
  uint8_t flag;
  double number;
  wString text;
};

static void _LogicsApp_FreeCarries(LogicsApp* app) {
  for (uint32_t i = 0; i < app->carryCount; i++)
    if (app->carries[i].isString) wString_Dispose(&app->carries[i].text);
  WAllocator_Free(app->carries);
  app->carries = nullptr;
  app->carryCount = 0;
  app->carriesOpaque = 0;
}

// Takes the current values (capture) or tells whether one differs from what was taken.
static bool _LogicsApp_Carries(LogicsApp* app, bool capture) {
  bool changed = false;
  for (uint32_t i = 0; i < app->carryCount; i++) {
    LogicsAppCarry& c = app->carries[i];
    if (c.isString) {
      const char* now = ((const wString*)c.address)->str ? ((const wString*)c.address)->str : "";
      if (capture) wString_Set(&c.text, now);
      else changed |= strcmp(now, c.text.str ? c.text.str : "") != 0;
    } else if (c.isDec) {
      double now = *(const double*)c.address;
      // Compared by bits, so a NaN that stays a NaN is no change.
      if (capture) c.number = now;
      else changed |= memcmp(&now, &c.number, sizeof(now)) != 0;
    } else {
      uint8_t now = *(const uint8_t*)c.address;
      if (capture) c.flag = now;
      else changed |= now != c.flag;
    }
  }
  return changed;
}

// Adds the producer's variable of a backward link; a type that is not compared makes the
// application turn on every tick. false when memory runs out (then every tick as well).
static bool _LogicsApp_AddCarry(LogicsApp* app, const char* type, const void* address) {
  bool isString = strcmp(type, LOGICS_TYPE_STRING) == 0, isDec = strcmp(type, LOGICS_TYPE_DEC) == 0;
  if (!isString && !isDec && strcmp(type, LOGICS_TYPE_BOOL) != 0) return false;
  for (uint32_t i = 0; i < app->carryCount; i++)
    if (app->carries[i].address == address) return true;
  void* grown = app->carries;
  const auto size = (uint32_t)sizeof(LogicsAppCarry);
  if (WAllocator_Realloc(&grown, size * app->carryCount, size * (app->carryCount + 1)) != 0) return false;
  app->carries = (LogicsAppCarry*)grown;
  LogicsAppCarry& c = app->carries[app->carryCount];
  memset(&c, 0, sizeof(c));
  c.address = address;
  c.isDec = isDec;
  c.isString = isString;
  if (isString && wString_Initialize(&c.text, 16) != 0) return false;
  app->carryCount++;
  return true;
}

const char* LogicsApp_StorageFolder(const LogicsApp* app) {
  return app && app->engine && app->engine->path.str ? app->engine->path.str : LOGICSAPP_STORAGE_FOLDER;
}

int LogicsApp_SaveDevice(LogicsApp* app) {
  for (LogicsApp* a = app; a; a = a->parent)
    if (a->device) return VirtualDevice_SaveFile(a->device);
  return 1;
}

int LogicsApp_Initialize(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent, const char* name,
                         LogicsApp** out) {
  return LogicsApp_InitializeQuiet(engine, device, document, parent, name, out, false);
}

int LogicsApp_InitializeQuiet(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent,
                              const char* name, LogicsApp** out, bool quiet) {
  *out = nullptr;
  auto* app = (LogicsApp*)WAllocator_Calloc((uint32_t)sizeof(LogicsApp));
  if (!app) return -1;
  app->engine = engine;
  app->device = device;
  app->parent = parent;
  app->document = json_incref(document);
  app->pulseInterval = LOGICSAPP_DEFAULT_PULSE_S;
  app->tick = LOGICSAPP_DEFAULT_TICK_S;
  app->due = INFINITY;
  app->storageInterval = LOGICSAPP_DEFAULT_STORAGE_S;
  uuid_Clear(&app->id);
  LinkedList_Initialize(&app->blocks);
  if (wString_Initialize(&app->name, 16) != 0) {
    LogicsApp_Dispose(app);
    return -1;
  }
  wString_Set(&app->name, name ? name : "NotSetYet");

  int r = LogicsApp_Read(app);
  if (r < 0) {
    if (!quiet) wrintf("Failed to read Logics application! Errorcode: %i", r);
    LogicsApp_Dispose(app);
    return -3;
  }
  LogicsApp_ReadBlocks(app);
  if (app->templateImport) {
    json_t* tmpl = json_object_get(app->document, "template");
    if (json_is_object(tmpl)) {
      json_object_set_new(tmpl, "active", json_false());
      wrintf("needSave: %i", 2);
    }
    app->templateImport = 0;
    // The new uuids reach the device's file now, or the next start imports again and every
    // block's storage is orphaned.
    LogicsApp_SaveDevice(app);
  }
  LogicsApp_ConnectBlocks(app);
  *out = app;
  return 0;
}

int LogicsApp_Read(LogicsApp* app) {
  if (!app->document) return -1;
  int err = 0;
  int32_t version = JSON_getInt(app->document, "version", 0, &err);  // a numeric text counts
  if (err != 0 || (version != 3 && version != 4)) return -2;
  if (app->parent) app->templateImport = app->parent->templateImport;
  json_t* tmpl = json_object_get(app->document, "template");
  if (json_is_object(tmpl) && json_is_true(json_object_get(tmpl, "active"))) {
    app->templateImport = 1;
    const char* origin = json_string_value(json_object_get(tmpl, "uuid"));
    wrintf("Found logic template. Importing from \"%s\"...", origin ? origin : "");
  }
  json_t* file = json_object_get(app->document, "file");
  if (json_is_object(file)) {
    const char* text = json_string_value(json_object_get(file, "uuid"));
    if (app->templateImport) {
      uuid_Generate(&app->id);
      json_object_set_new(file, "uuid", json_string(app->id.text));
    } else if (!text || uuid_Parse(&app->id, text) != 0) {
      uuid_Generate(&app->id);
    }
    double d = 0;
    if (jansson_extend_getDblValueByName(file, "pulseInterval", &d) == 0) app->pulseInterval = d;
    if (jansson_extend_getDblValueByName(file, "storageInterval", &d) == 0) app->storageInterval = d;
  } else if (!app->parent) {
    return -3;
  } else {
    app->pulseInterval = app->parent->pulseInterval;
    app->storageInterval = app->parent->storageInterval;
  }
  json_t* settings = _FileObject(app);
  json_t* enabled = json_object_get(settings, "enabled");
  app->enabled = json_is_boolean(enabled) ? json_is_true(enabled) : 1;
  const char* name = json_string_value(json_object_get(settings, "name"));
  wString_Set(&app->name, name ? name : "NoName!");
  if (app->enabled && !json_is_array(json_object_get(settings, "block"))) return -4;
  return app->templateImport ? 2 : 0;
}

int LogicsApp_ReadBlocks(LogicsApp* app) {
  json_t* list = json_object_get(app->parent ? app->document : json_object_get(app->document, "file"), "block");
  if (!json_is_array(list)) {
    wrintf("LogicsApp_ReadBlocks(%s) no blocks", app->id.text);
    return 0;
  }
  size_t i;
  json_t* element;
  json_array_foreach(list, i, element) {
    LogicsBlock* block = nullptr;
    if (LogicsBlock_Initialize(app, element, &block) != 0) continue;
    if (LinkedList_AddLast(&app->blocks, block) != 0) LogicsBlock_Dispose(block);
  }
  return 0;
}

// The first block with that id and its place in the list, or none.
static LogicsBlock* _LogicsApp_FindBlock(LogicsApp* app, uint32_t id, uint32_t* place) {
  uint32_t i = 0;
  for (LinkedListNode* n = app->blocks.first; n; n = n->next, i++) {
    if (((LogicsBlock*)n->item)->id != id) continue;
    *place = i;
    return (LogicsBlock*)n->item;
  }
  return nullptr;
}

int LogicsApp_ConnectBlocks(LogicsApp* app) {
  // A link to a producer at or after its consumer carries the previous turn's value, so a turn
  // that changes it needs one more: such an application is not steady, and the link's value is
  // compared across each turn.
  bool steady = true;
  _LogicsApp_FreeCarries(app);
  app->relinked = 1;
  uint32_t place = 0;
  for (LinkedListNode* n = app->blocks.first; n; n = n->next, place++) {
    auto* consumer = (LogicsBlock*)n->item;
    if (!LogicsBlock_IsSteady(consumer)) steady = false;
    size_t i;
    json_t* link;
    json_array_foreach(consumer->inputs, i, link) {
      const char* type = json_string_value(json_object_get(link, "type"));
      const char* name = json_string_value(json_object_get(link, "name"));
      const char* output = json_string_value(json_object_get(link, "output"));
      uint32_t producerId = 0;
      if (!type || !name || !output || jansson_extend_getUIntValueByName(link, "block", &producerId) != 0) continue;
      uint32_t producerPlace = 0;
      LogicsBlock* producer = _LogicsApp_FindBlock(app, producerId, &producerPlace);
      if (!producer) continue;
      void* slot = nullptr;
      if (!LogicsBlock_GetInput(consumer, type, name, &slot) || !slot) {
        wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)\r\n",
               output, producer->id, name, consumer->id);
        continue;
      }
      void* address = nullptr;
      if (LogicsBlock_GetOutput(producer, type, output, &address)) {
        *(void**)slot = address;
        if (producerPlace >= place) {
          steady = false;
          if (!_LogicsApp_AddCarry(app, type, address)) app->carriesOpaque = 1;
        }
      } else {
        wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)\r\n",
               output, producer->id, name, consumer->id);
        *(void**)slot = nullptr;
      }
    }
  }
  app->steady = steady ? 1 : 0;
  return 0;
}

int LogicsApp_NextPulse(LogicsApp* app, double now) {
  if (now < app->nextPulse) return -1;
  double interval = app->pulseInterval;
  // The next multiple of the interval after now; a late turn does not move the grid.
  app->nextPulse = interval > 0 ? (std::floor(now / interval) + 1) * interval : now;
  if (!(app->nextPulse > now) && interval > 0) app->nextPulse = now + interval;  // beyond a double's steps
  return ++app->pulseCounter;
}

// Rounded up to the millisecond, less a hundredth of one: a time that lies on a millisecond can
// come out of the product a hair above it, and a turn a millisecond late would then be a whole
// tick late. A turn that comes early finds nothing due and asks again, a tick later at most.
static uint64_t _LogicsApp_Ms(double seconds) { return Saturate_Cast<uint64_t>(std::ceil(seconds * 1000.0 - 0.01)); }

uint64_t LogicsApp_Turn(LogicsApp* app, uint64_t nowMs, uint64_t tickMs) {
  double now = (double)nowMs / 1000.0;
  app->tick = (double)tickMs / 1000.0;
  app->woken = 0;
  LogicsApp_Work(app, LogicsApp_NextPulse(app, now), now);
  uint64_t next = _LogicsApp_Ms(app->nextPulse);
  if (app->due < INFINITY && _LogicsApp_Ms(app->due) < next) next = _LogicsApp_Ms(app->due);
  // A change that came during the turn is seen on the next tick, as a tick would see it.
  if (next < nowMs + tickMs || app->woken) next = nowMs + tickMs;
  app->nextTurn = next;
  return next;
}

void LogicsApp_Work(LogicsApp* app, int pulse, double now) {
  if (app->parent) app->tick = app->parent->tick;
  if (!(app->tick > 0)) app->tick = LOGICSAPP_DEFAULT_TICK_S;
  app->relinked = 0;
  _LogicsApp_Carries(app, true);
  double due = INFINITY;
  for (LinkedListNode* n = app->blocks.first; n; n = n->next) {
    auto* block = (LogicsBlock*)n->item;
    LogicsBlock_Work(block, pulse, now);
    if (block->due < due) due = block->due;
  }
  double display = _RegisterDisplay(app, now);
  if (display < due) due = display;
  // A block placed before its producer sees this turn's value on the next one.
  if (app->carriesOpaque || app->relinked || _LogicsApp_Carries(app, false)) due = now;
  app->due = due;
}

void LogicsApp_Wake(LogicsApp* app) {
  while (app && app->parent) app = app->parent;
  if (!app) return;
  app->nextTurn = 0;
  app->woken = 1;
  Logics* engine = app->engine;
  if (engine && engine->task) StateMachineWorker_RunBy(engine->task, 0);
  StateMachineWorker_MoreWork(engine ? engine->task : nullptr);
}

const char* LogicsApp_GetFullName(LogicsApp* app) {
  if (app->fullName) return app->fullName;
  const char* own = app->name.str ? app->name.str : "";
  if (!app->parent) {
    app->fullName = strdup_(own);
  } else {
    const char* above = LogicsApp_GetFullName(app->parent);
    size_t n = strlen(above) + 1 + strlen(own) + 1;
    app->fullName = (char*)WAllocator_Alloc((uint32_t)n);
    if (app->fullName) snprintf(app->fullName, n, "%s/%s", above, own);
  }
  return app->fullName ? app->fullName : own;
}

LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, uint32_t id) {
  for (LinkedListNode* n = app->blocks.first; n; n = n->next)
    if (((LogicsBlock*)n->item)->id == id) return (LogicsBlock*)n->item;
  return nullptr;
}

LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText) {
  if (!uuidText) return nullptr;
  for (LinkedListNode* n = app->blocks.first; n; n = n->next)
    if (strcmp(((LogicsBlock*)n->item)->id_uuid.text, uuidText) == 0) return (LogicsBlock*)n->item;
  return nullptr;
}

void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, uint32_t typeId, const char* name) {
  if (!app || !name) return nullptr;
  for (LinkedListNode* n = app->blocks.first; n; n = n->next) {
    auto* block = (LogicsBlock*)n->item;
    const char* own = nullptr;
    if (block->type == typeId && LogicsBlock_GetConstant_STRING(block, "Name", &own) && strcmp(own, name) == 0)
      return block->state;
  }
  return nullptr;
}

json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText) {
  uuid wanted;
  if (!app || uuid_Parse(&wanted, uuidText) != 0) return nullptr;
  json_t* list = json_object_get(json_object_get(app->document, "settings"), "block");
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) {
    uuid own;
    const char* text = json_string_value(json_object_get(entry, "uuid"));
    if (text && uuid_Parse(&own, text) == 0 && uuid_Compare(&own, &wanted) == 0) return entry;
  }
  return nullptr;
}

static int _LogicsApp_StoragePath(const LogicsApp* app, const char* uuidText, char* out, size_t size) {
  uuid id;
  if (uuid_Parse(&id, uuidText) != 0) return -1;
  int n = snprintf(out, size, "%s/%s.json", LogicsApp_StorageFolder(app), id.text);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText) {
  char path[512] = "";
  if (_LogicsApp_StoragePath(app, uuidText, path, sizeof(path)) != 0) return nullptr;
  json_error_t error;
  json_t* object = jansson_load_file(path, 0, &error);
  if (object && !json_is_object(object)) {
    json_decref(object);
    return nullptr;
  }
  return object;
}

int LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* object) {
  char path[512] = "";
  int r = _LogicsApp_StoragePath(app, uuidText, path, sizeof(path)) == 0 ? jansson_dump_file(object, path, JSON_DUMP_FILE)
                                                                         : -1;
  if (r != 0) {
    wrintf("jansson_dump_file(%s): %i", path, r);
    return -1;
  }
  return 0;
}

void LogicsApp_Dispose(LogicsApp* app) {
  if (!app) return;
  if (app->displayRegistered) Displays_UnregisterDisplay(&g_Displays, json_object_get(json_object_get(app->document, "file"), "display"));
  while (auto* block = (LogicsBlock*)LinkedList_RemoveFirst(&app->blocks)) LogicsBlock_Dispose(block);
  LinkedList_Dispose(&app->blocks);
  _LogicsApp_FreeCarries(app);
  json_decref(app->document);
  wString_Dispose(&app->name);
  WAllocator_Free(app->fullName);
  WAllocator_Free(app);
}
