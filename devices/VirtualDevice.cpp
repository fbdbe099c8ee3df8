// Virtual devices: the document and its file, the points, staging and commit. See
// VirtualDevice.h.
#include "devices/VirtualDevice.h"

#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "devices/VirtualModel.h"
#include "devices/VirtualPoint.h"

namespace {

VirtualRouter s_router;
bool s_hasRouter = false;

#define VIRTUALDEVICE_NO_ROUTER -100

struct DevicePath {
  char text[VIRTUALDEVICE_PATH_MAX];
};

// The document's object member key, created when missing or of another type.
json_t* _Member(json_t* document, const char* key, json_type type) {
  json_t* member = json_object_get(document, key);
  if (member && json_typeof(member) == type) return member;
  member = type == JSON_ARRAY ? json_array() : json_object();
  if (!member || json_object_set_new(document, key, member) != 0) return nullptr;
  return member;
}

// Calls the model's create with data; 0 when the model has none.
int _Create(VirtualDevice* device, json_t* data) {
  VirtualModel* model = device->model;
  if (!model || !model->create) return 0;
  return model->create(model, model->context, data, device);
}

int _Destroy(VirtualDevice* device) {
  VirtualModel* model = device->model;
  if (!model || !model->destroy) return 0;
  return model->destroy(model->context, device->id.text);
}

// Keeps a document that exists but does not parse as "<file>.bad", so that writing the
// creator's document in its place does not lose what it held.
void _KeepBad(const char* path) {
  char bad[VIRTUALDEVICE_PATH_MAX + 8];
  snprintf(bad, sizeof(bad), "%s.bad", path);
  if (File_Rename(path, bad) == 0)
    wrintf("VirtualDevice_LoadFile: %s does not parse, kept as %s\r\n", path, bad);
  else
    wrintf("VirtualDevice_LoadFile: %s does not parse and could not be kept\r\n", path);
}

}  // namespace

void VirtualDevice_SetRouter(const VirtualRouter* router) {
  s_hasRouter = router != nullptr;
  if (router) s_router = *router;
}

void VirtualDevice_ClearRouter(void* context) {
  if (s_hasRouter && s_router.context == context) s_hasRouter = false;
}

int VirtualDevice_TransmitPoint(VirtualDevice*, VirtualPoint* point, const char* address, const ComValue* value) {
  if (!s_hasRouter || !s_router.transmit) return VIRTUALDEVICE_NO_ROUTER;
  return s_router.transmit(s_router.context, point, address, value);
}

int VirtualDevice_ReceivePoint(VirtualDevice*, const char* address, ComValue* out) {
  if (!s_hasRouter || !s_router.receive) return VIRTUALDEVICE_NO_ROUTER;
  return s_router.receive(s_router.context, address, out);
}

int VirtualDevice_PointUpdate(VirtualDevice*, VirtualPoint* point, int reserved, const ComValue* value) {
  if (!s_hasRouter || !s_router.pointUpdate) return VIRTUALDEVICE_NO_ROUTER;
  return s_router.pointUpdate(s_router.context, point, reserved, value);
}

bool VirtualDevice_HeartbeatLive(void) {
  return s_hasRouter && s_router.heartbeatLive && s_router.heartbeatLive(s_router.context);
}

int VirtualDevice_GetPath(const VirtualDevice* device, char* out, size_t size) {
  if (!device->model || !device->model->key) return -1;
  int n = snprintf(out, size, "%s/%s.%s", VIRTUALDEVICE_FOLDER, device->id.text, device->model->key);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

int VirtualDevice_GetSavePath(const VirtualDevice* device, char* out, size_t size) {
  int n = snprintf(out, size, "%s/%s.save", VIRTUALDEVICE_FOLDER, device->id.text);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document) {
  memset(device, 0, sizeof(*device));
  device->model = model;
  device->document = json_incref(document);
  LinkedList_Initialize(&device->points);
  uuid_Clear(&device->id);
  const char* idText = "";
  jansson_extend_getStringValueByName(document, "id", &idText);
  uuid_Parse(&device->id, idText);

  bool wroteFile = false;
  if (VirtualDevice_LoadFile(device) != 0) {
    int r = VirtualDevice_SaveFile(device);
    if (r != 0) {
      wrintf("VirtualDevice_SaveFile failed with error code: %d\n", r);
      VirtualDevice_Dispose(device);
      return -2;
    }
    wroteFile = true;
  }
  int r = _Create(device, json_object_get(document, "data"));
  if (r != 0) {
    wrintf("VirtualDevice_Initialize: create > _Model->create failed: %i", r);
    // A device that failed to build must not come back from its own file at the next start.
    DevicePath path;
    if (wroteFile && VirtualDevice_GetPath(device, path.text, sizeof(path.text)) == 0) File_RemoveVirtual(path.text);
    VirtualDevice_Dispose(device);
    return -3;
  }
  return 0;
}

int VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out) {
  return WAllocator_InitializePtr(out, [&](VirtualDevice* device) {
    int r = VirtualDevice_Initialize(device, model, document);
    if (r != 0) wrintf("VirtualDevice_InitializePtr failed with error code: %d\n", r);
    return r;
  });
}

void VirtualDevice_Dispose(VirtualDevice* device) {
  if (!device) return;
  while (VirtualPoint* point = (VirtualPoint*)LinkedList_RemoveFirst(&device->points)) VirtualPoint_DisposePtr(&point);
  LinkedList_Dispose(&device->points);
  json_decref(device->document);
  device->document = nullptr;
}

void VirtualDevice_DisposePtr(VirtualDevice** device) { WAllocator_DisposePtr(device, VirtualDevice_Dispose); }

int VirtualDevice_LoadFile(VirtualDevice* device) {
  DevicePath path;
  if (VirtualDevice_GetPath(device, path.text, sizeof(path.text)) != 0) return 1;
  wrintf("VirtualDevice_LoadFile: %s", path.text);
  json_error_t error;
  JSONRef file(jansson_load_file(path.text, 0, &error));
  if (!file || !json_is_object(file.get())) {
    if (File_Exist(path.text)) _KeepBad(path.text);
    return 1;
  }
  // Only what the points keep comes from the file; the creator's document stays
  // authoritative for everything else.
  for (const char* key : {"connections", "values"}) {
    json_t* member = json_object_get(file.get(), key);
    if (member) json_object_set(device->document, key, member);
  }
  return 0;
}

int VirtualDevice_SaveChanges(VirtualDevice* device) {
  bool changed = false;
  for (LinkedListNode* n = device->points.first; n && !changed; n = n->next) changed = ((VirtualPoint*)n->item)->changed;
  if (!changed) return 1;
  int r = VirtualDevice_SaveFile(device);
  if (r != 0) wrintf("VirtualDevice_SaveFile(%s) failed with error code: %d\n", device->id.text, r);
  return r;
}

int VirtualDevice_SaveFile(VirtualDevice* device) {
  if (!device->document) return -1;
  json_t* connections = _Member(device->document, "connections", JSON_ARRAY);
  json_t* values = _Member(device->document, "values", JSON_OBJECT);
  if (!connections || !values) return -2;
  json_array_clear(connections);
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = (VirtualPoint*)node->item;
    // In the text that reads back to the very value: a setpoint returns to the bus unrounded.
    if (point->direction == VIRTUALPOINT_INPUT || device->keepsOutputs)
      json_object_set_new(values, point->name, json_string(ComValue_ToExactString(&point->received)));
    for (const char* slot : point->connections) {
      if (!slot) continue;
      size_t n = strlen(point->name) + 1 + strlen(slot) + 1;
      char* entry = (char*)WAllocator_Alloc((uint32_t)n);
      if (!entry) return -2;
      snprintf(entry, n, "%s>%s", point->name, slot);
      json_array_append_new(connections, json_string(entry));
      WAllocator_Free(entry);
    }
  }
  DevicePath path;
  if (VirtualDevice_GetPath(device, path.text, sizeof(path.text)) != 0) return -2;
  int r = jansson_dump_file(device->document, path.text, JSON_DUMP_FILE);
  if (r != 0) {
    wrintf("jansson_dump_file: %i\r\n", r);
    return -2;
  }
  for (LinkedListNode* node = device->points.first; node; node = node->next) ((VirtualPoint*)node->item)->changed = 0;
  device->lastSave = SystemMonotonicMS(nullptr);
  return 0;
}

int VirtualDevice_Delete(VirtualDevice* device) {
  DevicePath path;
  int r = VirtualDevice_GetPath(device, path.text, sizeof(path.text)) == 0 ? File_Remove(path.text) : -1;
  if (r != 0) {
    wrintf("VirtualDevice_Delete: Failed to remove file %s with error code: %d\n", path.text, r);
    return -1;
  }
  return 0;
}

int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* description, VirtualPoint** out) {
  JSONRef owned(description);
  if (out) *out = nullptr;
  const char* name = nullptr;
  if (jansson_extend_getStringValueByName(description, "name", &name) != 0) {
    wrintf("VirtualDevice_CreatePoint: name not found in _Data\r\n");
    return -1;
  }
  const char* stored = nullptr;
  json_t* values = json_object_get(device->document, "values");
  if (json_is_object(values)) {
    jansson_extend_getStringValueByName(values, name, &stored);
    wrintf("VirtualDevice_CreatePoint: Found value for point %s: %s\r\n", name, stored ? stored : "NULL");
  } else {
    wrintf("VirtualDevice_CreatePoint: No values object found in device data\r\n");
  }
  VirtualPoint* point = nullptr;
  int r = VirtualPoint_InitializePtr(device, owned.release(), stored, &point);
  if (r != 0) {
    wrintf("VirtualPoint_InitializePtr failed with error code: %d\n", r);
    return -2;
  }
  if (LinkedList_AddLast(&device->points, point) != 0) {
    VirtualPoint_DisposePtr(&point);
    return -2;
  }
  VirtualDevice_ConnectPoints(device);
  if (out) *out = point;
  return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point) {
  if (!point || !*point) return -1;
  LinkedList_Remove(&device->points, *point);
  VirtualPoint_DisposePtr(point);
  return 0;
}

int VirtualDevice_GetPoint(VirtualDevice* device, const char* nameOrEntry, VirtualPoint** out) {
  if (!device || !nameOrEntry) return 1;
  const char* mark = strchr(nameOrEntry, '>');
  size_t length = mark ? (size_t)(mark - nameOrEntry) : strlen(nameOrEntry);
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = (VirtualPoint*)node->item;
    if (strlen(point->name) == length && strncmp(point->name, nameOrEntry, length) == 0) {
      if (out) *out = point;
      return 0;
    }
  }
  return 1;
}

int VirtualDevice_ConnectPoints(VirtualDevice* device) {
  json_t* connections = json_object_get(device->document, "connections");
  int made = 0;
  for (size_t i = 0; json_t* entry = json_array_get(connections, i); i++) {
    const char* text = json_string_value(entry);
    const char* mark = text ? strchr(text, '>') : nullptr;
    VirtualPoint* point = nullptr;
    if (!mark || VirtualDevice_GetPoint(device, text, &point) != 0) continue;
    if (VirtualPoint_Connect(point, mark + 1) == 0) made++;
  }
  wrintf("%s: %i new connections made", device->id.text, made);
  return made;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* address) {
  wrintf("VirtualDevice_ConnectPoint: %s > %s", pointName ? pointName : "", address ? address : "");
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Connect(point, address);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* address) {
  wrintf("VirtualDevice_DisconnectPoint: %s > %s", pointName ? pointName : "", address ? address : "");
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Disconnect(point, address);
}

json_t* VirtualDevice_GetData(VirtualDevice* device) {
  DevicePath save;
  if (VirtualDevice_GetSavePath(device, save.text, sizeof(save.text)) == 0 && File_Exist(save.text)) {
    json_error_t error;
    json_t* staged = jansson_load_file(save.text, 0, &error);
    if (staged) {
      if (json_is_object(staged)) json_object_set_new(staged, "commited", json_false());
      return staged;
    }
    File_RemoveVirtual(save.text);
    wrintf("VirtualDevice_GetData: Failed to load save file for device %s, deleting save file\n", device->id.text);
  }
  json_t* data = json_object_get(device->document, "data");
  if (!data) return nullptr;
  json_t* copy = json_deep_copy(data);
  if (!copy) {
    wrintf("VirtualDevice_GetData: Failed to copy data for device %s\n", device->id.text);
    return nullptr;
  }
  if (json_is_object(copy)) json_object_set_new(copy, "commited", json_true());
  return copy;
}

int VirtualDevice_SetData(VirtualDevice* device, json_t* data) {
  DevicePath save;
  int r = VirtualDevice_GetSavePath(device, save.text, sizeof(save.text)) == 0 && data
              ? jansson_dump_file(data, save.text, JSON_DUMP_FILE)
              : -1;
  if (r != 0) {
    wrintf("jansson_dump_file: %i\r\n", r);
    return -1;
  }
  return 0;
}

int VirtualDevice_CommitData(VirtualDevice* device) {
  const char* id = device->id.text;
  DevicePath save;
  if (VirtualDevice_GetSavePath(device, save.text, sizeof(save.text)) != 0 || !File_Exist(save.text)) {
    wrintf("VirtualDevice_CommitData: No save file found for device %s\n", id);
    return -1;
  }
  json_error_t error;
  JSONRef staged(jansson_load_file(save.text, 0, &error));
  if (!staged) {
    wrintf("VirtualDevice_CommitData: Failed to load save file for device %s\n", id);
    File_RemoveVirtual(save.text);
    return -2;
  }
  int r = _Destroy(device);
  if (r != 0) {
    wrintf("VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d\n", id, r);
    return -3;
  }
  r = _Create(device, staged.get());
  if (r != 0) {
    wrintf("VirtualDevice_CommitData: Model create failed for device %s with error code: %d\n", id, r);
    wrintf("Restoring old data for device %s\n", id);
    json_t* old = json_object_get(device->document, "data");
    if (old) {
      int rr = _Create(device, old);
      if (rr != 0)
        wrintf("VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d\n", id, rr);
    }
    return -4;
  }
  JSONRef old(json_incref(json_object_get(device->document, "data")));
  json_object_set(device->document, "data", staged.get());
  r = VirtualDevice_SaveFile(device);
  if (r != 0) {
    wrintf("VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d\n", r);
    if (old)
      json_object_set(device->document, "data", old.get());
    else
      json_object_del(device->document, "data");
    int rr = _Destroy(device);
    if (rr != 0)
      wrintf("VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d\n", id, rr);
    rr = _Create(device, old.get());
    if (rr != 0)
      wrintf("VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d\n", id, rr);
    return -5;
  }
  // The staged data is now the committed data: it goes for every device, the one named by the
  // controller's own identifier included, or "get" would keep showing it as uncommitted.
  File_RemoveVirtual(save.text);
  return 0;
}

int VirtualDevice_Work(VirtualDevice* device, uint64_t now) {
  bool changed = false;
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = (VirtualPoint*)node->item;
    VirtualPoint_Work(point, now);
    if (point->changed) changed = true;
  }
  // A failed save waits for the same spacing as a successful one: a full disk must not make
  // every device write and log on every turn.
  if (changed && now >= device->lastSave + VIRTUALDEVICE_SAVE_SPACING_MS &&
      (device->lastSaveTry == 0 || now >= device->lastSaveTry + VIRTUALDEVICE_SAVE_SPACING_MS)) {
    device->lastSaveTry = now;
    VirtualDevice_SaveFile(device);
  }
  return 0;
}

uint64_t VirtualDevice_Due(const VirtualDevice* device) {
  uint64_t due = UINT64_MAX;
  bool changed = false;
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = (const VirtualPoint*)node->item;
    uint64_t t = VirtualPoint_Due(point);
    if (t < due) due = t;
    if (point->changed) changed = true;
  }
  if (changed) {
    uint64_t save = device->lastSave + VIRTUALDEVICE_SAVE_SPACING_MS;
    if (device->lastSaveTry != 0 && device->lastSaveTry + VIRTUALDEVICE_SAVE_SPACING_MS > save)
      save = device->lastSaveTry + VIRTUALDEVICE_SAVE_SPACING_MS;
    if (save < due) due = save;
  }
  return due;
}
