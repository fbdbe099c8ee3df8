// Field devices of the serial device network: the file, the virtual device and its points, the
// "Heartbeat" and "Peripheral" messages and the round robin that sends one due peripheral per
// network turn. A message is handled inside the network task's link step; the device's turn runs
// in the same task afterwards.
#include "devices/KestrixDevice.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "devices/KestrixPeripheral.h"
#include "devices/VirtualManager.h"

const char* const KestrixDevice_Type_String[3] = {"Unknown", "Master", "Slave"};
const char* const KestrixDevice_Power_String[3] = {"Unknown", "Constant", "Battery"};

namespace {

// Models other modules own: a field device's function must not put points into their devices.
constexpr const char* kForeignModels[] = {"IO", "LOGIC", "webhook", "MBS"};

bool IsForeignModel(const char* key) {
  for (const char* k : kForeignModels)
    if (strcmp(k, key) == 0) return true;
  return false;
}

int Clamp(int32_t v, int32_t max) { return v < 0 || v > max ? 0 : v; }

bool ParseMember(json_t* doc, const char* key, ComValue* out) {
  ComValue v;
  ComValue_Clear(&v);
  if (ComValue_Parse(JSON_getString(doc, key, "", nullptr), &v) < 0) return false;
  *out = v;
  return true;
}

void SetText(json_t* doc, const char* key, const ComValue* v) { json_object_set_new(doc, key, json_string(ComValue_ToString(v))); }

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp((const char*)m->method.payload.STRING, name) == 0;
}

// Creates the virtual device in the model named by the function, when there is one to use.
void CreateVirtualDevice(KestrixDevice* d) {
  if (!g_VirtualManager) return;
  char key[COMVALUE_STRING_MAX + 1];
  snprintf(key, sizeof(key), "%s", ComValue_ToString_ex(&d->function));
  if (IsForeignModel(key)) {
    wrintf("KestrixDevice: function \"%s\" names a model of another module; the device has no points\r\n", key);
    return;
  }
  char remote[COMVALUE_STRING_MAX + 1];
  snprintf(remote, sizeof(remote), "%s", ComValue_ToString_ex(&d->remote));
  uuid id;
  uuid_GenerateHash(&id, ComValue_ToString(&d->remote));
  json_t* document = json_pack("{s:s,s:s}", "id", id.text, "name", remote);
  VirtualDevice* vd = nullptr;
  int rc = VirtualManager_CreateDevice(key, document, &vd);
  json_decref(document);
  wrintf("KestrixDevice: VirtualManager_CreateDevice: %i", rc);
  if ((rc == 0 || rc == 1) && vd) d->virtualDevice = vd;
}

bool SendPeripheral(KestrixDevice* d, KestrixPeripheral* p) {
  ComMessage* m = nullptr;
  if (!d->session || wComSession_CreateMessage(d->session, nullptr, ComMessage_Type_UnAck, "Peripheral", -1, &m) != 0 ||
      !m)
    return false;
  Buffer_AddUInt8(&m->body, 1);
  Buffer_AddComID(&m->body, &p->id);
  Buffer_AddUInt8(&m->body, 1);
  Buffer_AddUInt8(&m->body, 1);
  Buffer_AddComValue(&m->body, &p->local);
  Buffer_AddComValue(&m->body, &p->remote);
  if (wComSession_SendMessage(d->session, m, 1000, 1, nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(d->session, m);
    return false;
  }
  return true;
}

int OnHeartbeat(KestrixDevice* d, ComMessage* request) {
  ComMessage* response = nullptr;
  if (!d->session || wComSession_CreateResponseMessage(d->session, -1, request, &response) != 0 || !response) return 0;
  Buffer_AddUInt8(&response->body, 1);
  if (wComSession_SendMessage(d->session, response, 1000, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(d->session, response);
  return 1;
}

int OnPeripheral(KestrixDevice* d, ComMessage* m, uint64_t now) {
  uint8_t version = 0;
  uint8_t packed[16];
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1 || Buffer_ReadBuffer(&m->body, packed, 16) != 16) return 0;
  ComID id;
  if (!ComID_Unpack(packed, &id)) {
    wrintf("Failed to unpack peripheral id");
    return 0;
  }
  wrintf("Peripheral message received: %s\r\n", ComID_ToString(&id));
  KestrixPeripheral* p = KestrixDevice_GetPeripheral(d, &id);
  if (!p) {
    if (d->peripheralsByMessage >= KESTRIXDEVICE_MAX_PERIPHERALS) {
      wrintf("KestrixDevice: Peripheral %s ignored: %d peripherals came by message already\r\n", ComID_ToString(&id),
             (int)d->peripheralsByMessage);
      return 0;
    }
    wrintf("Peripheral not found: %s", ComID_ToString(&id));
    if (KestrixPeripheral_InitializePtr(&id, &p) != 0) return 0;
    if (KestrixDevice_RegisterPeripheral(d, p) != 0) {
      KestrixPeripheral_DisposePtr(&p);
      return 0;
    }
    d->peripheralsByMessage++;
    d->savePending = 1;
    d->saveNow = 1;
  }
  return KestrixPeripheral_MessageReceived(p, m, now);
}

}  // namespace

int KestrixDevice_InitializePtr(wComSession* parentSession, const char* path,
                                const KestrixDevice_Description* description, KestrixDevice** out) {
  return WAllocator_InitializePtr(out, [&](KestrixDevice* d) {
    int rc = KestrixDevice_Initialize(d, parentSession, path, description);
    if (rc != 0) KestrixDevice_Dispose(d);
    return rc;
  });
}

int KestrixDevice_Initialize(KestrixDevice* d, wComSession* parentSession, const char* path,
                             const KestrixDevice_Description* description) {
  if (!d || !description) return -1;
  memset(d, 0, sizeof(*d));
  LinkedList_Initialize(&d->peripherals);
  d->parentSession = parentSession;
  if (wString_Initialize(&d->path, 64) != 0 || wString_Set(&d->path, path ? path : "") != 0) return -1;
  d->mode = Clamp(description->mode, 2);
  d->networkId = description->networkId;
  d->function = description->function;
  d->channel = description->channel;
  d->remote = description->remote;
  d->power = Clamp(description->power, 2);

  json_t* document = nullptr;
  int rc = KestrixDevice_Load(d, &document);
  wrintf("KestrixDevice_Load: %i\r\n", rc);
  if (rc != 0) {
    wrintf("KestrixDevice_Load failed: %i", rc);
    if (File_Exist(d->path.buffer)) {
      wrintf("KestrixDevice: \"%s\" exists but does not load; left as it is, no device\r\n", d->path.buffer);
      return -2;
    }
  } else {
    wrintf("KestrixDevice_Load success");
  }
  if (ComID_FromComValue(&d->id, &d->remote) != 0) {
    wrintf("KestrixDevice: remote %s is not a UUID value, no device\r\n", ComValue_ToString(&d->remote));
    json_decref(document);
    return -5;
  }
  if (rc != 0) {
    int s = KestrixDevice_Save(d, 1);
    if (s != 0) {
      wrintf("KestrixDevice_Save failed: %i", s);
      return -2;
    }
    wrintf("KestrixDevice_Save success");
  }
  KestrixDevice_Print(d);
  if (d->mode == KESTRIXDEVICE_MODE_SLAVE && parentSession && parentSession->device)
    wComDevice_SetNetworkID(parentSession->device, &d->networkId);
  CreateVirtualDevice(d);
  KestrixDevice_LoadPeripherals(d, document);
  json_decref(document);
  rc = parentSession ? wComSession_Spawn(parentSession, KESTRIXDEVICE_SESSION_NAME, &d->function, &d->channel,
                                         &d->remote, &d->session)
                     : -2;
  if (rc != 0 || !d->session) {
    wrintf("wComSession_Spawn failed: %i", rc);
    d->session = nullptr;
    return -4;
  }
  ComMessage_FuncOut_Set(&d->session->funcOut, d, KestrixDevice_NextMessage, KestrixDevice_MessageReceived, nullptr);
  return 0;
}

int KestrixDevice_Load(KestrixDevice* d, json_t** document) {
  wrintf("Loading KestrixDevice data from: %s", d->path.buffer);
  json_error_t error;
  json_t* doc = jansson_load_file(d->path.buffer, 0, &error);
  if (!doc) return -1;
  KestrixDevice c = {};
  c.function = d->function;
  c.channel = d->channel;
  c.networkId = d->networkId;
  c.remote = d->remote;
  c.power = d->power;
  int rc = 0;
  if (d->mode == KESTRIXDEVICE_MODE_MASTER) {
    wrintf("Loading master data...");
    if (!ParseMember(doc, "function", &c.function)) rc = -3;
    else if (!ParseMember(doc, "channel", &c.channel)) rc = -4;
    else c.power = Clamp(JSON_getInt(doc, "power", 0, nullptr), 2);
  } else if (d->mode == KESTRIXDEVICE_MODE_SLAVE) {
    if (!ParseMember(doc, "network", &c.networkId)) rc = -5;
  } else {
    rc = -6;
  }
  if (rc == 0 && !ParseMember(doc, "remote", &c.remote)) rc = -7;
  if (rc != 0) {
    json_decref(doc);
    return rc;
  }
  d->function = c.function;
  d->channel = c.channel;
  d->networkId = c.networkId;
  d->remote = c.remote;
  d->power = c.power;
  if (document) *document = doc;
  else json_decref(doc);
  return 0;
}

int KestrixDevice_LoadPeripherals(KestrixDevice* d, json_t* document) {
  json_t* list = json_object_get(document, "peripherals");
  if (!json_is_array(list)) {
    wrintf("No peripherals found in device data");
    return 0;
  }
  wrintf("Loading peripherals...");
  size_t i;
  json_t* element;
  json_array_foreach(list, i, element) {
    const char* idText = JSON_getString(element, "id", nullptr, nullptr);
    if (!idText) {
      wrintf("No id found!");
      continue;
    }
    ComID id;
    if (!ComID_Parse(idText, &id)) {
      wrintf("Failed to parse peripheral id: %s", idText);
      continue;
    }
    if (KestrixDevice_GetPeripheral(d, &id)) continue;
    KestrixPeripheral* p = nullptr;
    if (KestrixPeripheral_InitializePtr(&id, &p) != 0) continue;
    ParseMember(element, "local", &p->local);
    ParseMember(element, "remote", &p->remote);
    if (KestrixDevice_RegisterPeripheral(d, p) != 0) KestrixPeripheral_DisposePtr(&p);
  }
  return 0;
}

int KestrixDevice_Save(KestrixDevice* d, int force) {
  wrintf("KestrixDevice_Save: %s > ", d->path.buffer);
  uint64_t now = SystemMonotonicMS(nullptr);
  if (!force && d->lastSave != 0 && now < d->lastSave + KESTRIXDEVICE_SAVE_SPACING_MS) {
    wrintf("Save time not reached yet!");
    d->savePending = 1;
    return 1;
  }
  wrintf("Saving data to: %s", d->path.buffer);
  JSONRef doc(json_object());
  json_object_set_new(doc.get(), "version", json_integer(1));
  if (d->mode == KESTRIXDEVICE_MODE_MASTER) {
    json_object_set_new(doc.get(), "type", json_string("master"));
    SetText(doc.get(), "function", &d->function);
    SetText(doc.get(), "channel", &d->channel);
    json_object_set_new(doc.get(), "power", json_integer(d->power));
  } else if (d->mode == KESTRIXDEVICE_MODE_SLAVE) {
    json_object_set_new(doc.get(), "type", json_string("slave"));
    SetText(doc.get(), "network", &d->networkId);
  }
  SetText(doc.get(), "remote", &d->remote);
  json_t* list = json_array();
  for (LinkedListNode* n = d->peripherals.first; n; n = n->next) {
    auto* p = (KestrixPeripheral*)n->item;
    json_t* e = json_object();
    json_object_set_new(e, "id", json_string(ComID_ToString(&p->id)));
    SetText(e, "local", &p->local);
    SetText(e, "remote", &p->remote);
    json_array_append_new(list, e);
  }
  json_object_set_new(doc.get(), "peripherals", list);
  int rc = jansson_dump_file(doc.get(), d->path.buffer, 1);
  if (rc != 0) {
    wrintf("Failed to save KestrixDevice data! Jansson dump Errorcode: %i", rc);
    return -2;
  }
  d->lastSave = now;
  d->savePending = 0;
  return 0;
}

void KestrixDevice_Print(const KestrixDevice* d) {
  wrintf("----------------New KestrixDevice Loaded----------------");
  wrintf("type: %s", KestrixDevice_Type_String[Clamp(d->mode, 2)]);
  if (d->mode == KESTRIXDEVICE_MODE_SLAVE) wrintf("network: %s", ComValue_ToString(&d->networkId));
  wrintf("function: %s", ComValue_ToString(&d->function));
  wrintf("channel: %s", ComValue_ToString(&d->channel));
  wrintf("remote: %s", ComValue_ToString(&d->remote));
  wrintf("power: %s", KestrixDevice_Power_String[Clamp(d->power, 2)]);
  wrintf("--------------------------------------------------------");
}

int KestrixDevice_MessageReceived(void* context, ComMessage* m, uint64_t nowMs) {
  auto* d = (KestrixDevice*)context;
  if (!d || !m) return 0;
  // What a field device's message makes the controller log (peripherals made, values stored and
  // saved) shares one limit.
  wrintf_LIMIT_SCOPE("KestrixDevice messages");
  if (MethodIs(m, "Heartbeat")) return OnHeartbeat(d, m);
  if (MethodIs(m, "Peripheral")) return OnPeripheral(d, m, nowMs);
  return 0;
}

int KestrixDevice_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

int KestrixDevice_RegisterPeripheral(KestrixDevice* d, KestrixPeripheral* p) {
  if (KestrixDevice_GetPeripheral(d, &p->id)) return 1;
  if (LinkedList_AddLast(&d->peripherals, p) != 0) return -1;
  KestrixPeripheral_SetDevice(p, d);
  return 0;
}

KestrixPeripheral* KestrixDevice_GetPeripheral(KestrixDevice* d, const ComID* id) {
  for (LinkedListNode* n = d->peripherals.first; n; n = n->next) {
    auto* p = (KestrixPeripheral*)n->item;
    if (ComID_Compare(&p->id, id)) return p;
  }
  return nullptr;
}

int KestrixDevice_UnregisterPeripheral(KestrixDevice* d, KestrixPeripheral* p) {
  return LinkedList_Remove(&d->peripherals, p) ? 0 : 1;
}

int KestrixDevice_Bind(KestrixDevice* d) {
  if (d->mode == KESTRIXDEVICE_MODE_MASTER) return -1;
  if (d->bindPending || !d->parentSession) return 1;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(d->parentSession, nullptr, ComMessage_Type_Request, "Bind", -1, &m) != 0 || !m) return 1;
  ComValue_Clear(&m->network);
  ComValue_Clear(&m->function);
  ComValue_Clear(&m->channel);
  Buffer_AddUInt8(&m->body, 1);
  Buffer_AddComValue(&m->body, &d->function);
  Buffer_AddComValue(&m->body, &d->channel);
  if (wComSession_SendMessage(d->parentSession, m, 5000, 5, KestrixDevice_BindCallback, d) != 0) {
    wComSession_DestroyMessage(d->parentSession, m);
    return -2;
  }
  d->bindPending = 1;
  return 0;
}

int KestrixDevice_BindCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* response, uint64_t) {
  auto* d = (KestrixDevice*)context;
  if (event == ComMessage_Event_REMOVED) {
    d->bindPending = 0;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || !response) return 0;
  wrintf_LIMIT_SCOPE("KestrixDevice answers");
  uint8_t version = 0;
  int8_t result = 0;
  ComValue network;
  ComValue_Clear(&network);
  int rc = Buffer_ReadUInt8(&response->body, &version);
  if (rc == 0) rc = Buffer_ReadInt8(&response->body, &result);
  if (rc != 0) {
    wrintf("Buffer_ReadUInt8: %i", rc);
    return 0;
  }
  rc = Buffer_ReadComValue(&response->body, &network);
  if (rc != 0) {
    wrintf("Buffer_ReadComValue: %i", rc);
    return 0;
  }
  if (result < 0) return 0;
  d->networkId = network;
  if (d->parentSession && d->parentSession->device) wComDevice_SetNetworkID(d->parentSession->device, &network);
  d->remote = response->src;
  if (d->session) wComSession_SetRemoteID(d->session, &response->src);
  KestrixDevice_Save(d, 0);
  KestrixDevice_ResetPeripherals(d);
  return 0;
}

int KestrixDevice_HeartCallback(void*, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t) {
  return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

void KestrixDevice_ResetPeripherals(KestrixDevice* d) {
  for (LinkedListNode* n = d->peripherals.first; n; n = n->next) {
    auto* p = (KestrixPeripheral*)n->item;
    p->lastSent = 0;
    p->resend = 1;
  }
}

void KestrixDevice_Work(KestrixDevice* d, uint64_t now) {
  // Once the turn after a new peripheral has written the file, later changes keep the spacing.
  if (d->savePending && (d->saveNow || d->lastSave == 0 || now >= d->lastSave + KESTRIXDEVICE_SAVE_SPACING_MS) &&
      KestrixDevice_Save(d, 1) == 0)
    d->saveNow = 0;
  // A Slave device on constant power keeps its master's network alive.
  if (d->mode == KESTRIXDEVICE_MODE_SLAVE && d->power == 1 && now >= d->nextHeartbeat) {
    d->nextHeartbeat = now + KESTRIXDEVICE_HEARTBEAT_MS;
    wComDevice* device = d->parentSession ? d->parentSession->device : nullptr;
    ComMessage* m = nullptr;
    if (device && device->network.type != ComValue_Type_NONE && d->session &&
        wComSession_CreateMessage(d->session, nullptr, ComMessage_Type_UnAck, "Heartbeat", -1, &m) == 0 && m) {
      Buffer_AddUInt8(&m->body, 1);
      if (wComSession_SendMessage(d->session, m, 1000, 1, KestrixDevice_HeartCallback, d) == 0) return;
      wComSession_DestroyMessage(d->session, m);
    }
  }
  KestrixPeripheral* chosen = nullptr;
  for (LinkedListNode* n = d->peripherals.first; n; n = n->next) {
    auto* p = (KestrixPeripheral*)n->item;
    KestrixPeripheral_Work(p, now);
    bool due = now >= p->lastSent + p->refreshInterval || (p->resend && now >= p->lastSent + p->resendInterval);
    if (due && !chosen) chosen = p;
  }
  if (!chosen) return;
  chosen->lastSent = now;
  if (SendPeripheral(d, chosen)) chosen->resend = 0;
  LinkedList_MoveToEnd(&d->peripherals, chosen);
}

int KestrixDevice_Dispose(KestrixDevice* d) {
  if (!d) return 0;
  wrintf("KestrixDevice_Dispose(%p)\r\n", (void*)d);
  // A pending Bind must not call back into the freed record.
  if (d->parentSession) wComSession_RemoveCallbacks(d->parentSession, d);
  if (d->session) wComSession_RemoveCallbacks(d->session, d);
  while (auto* p = (KestrixPeripheral*)LinkedList_RemoveFirst(&d->peripherals)) KestrixPeripheral_DisposePtr(&p);
  LinkedList_Dispose(&d->peripherals);
  if (d->session && d->parentSession) wComSession_Unspawn(d->parentSession, d->session);
  d->session = nullptr;
  wString_Dispose(&d->path);
  return 0;
}

void KestrixDevice_DisposePtr(KestrixDevice** d) {
  WAllocator_DisposePtr(d, [](KestrixDevice* x) { KestrixDevice_Dispose(x); });
}
