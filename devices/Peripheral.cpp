// Peripherals: per-type tables and objects, the definition record and its file, the definition
// exchange with the board, ownership, values and the point on the device "IO".
//
// A point follows its definition: when a definition is adopted whose name, type or direction
// differs, the point is made anew, and a disposed peripheral destroys its point. A peripheral
// disposed while its "Peripheral" request is in flight first removes itself from that request,
// so the sync callback never reaches a freed record.
#include "devices/Peripheral.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"
#include "devices/HWFS.h"
#include "devices/Hardware.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"

const uint8_t Peripheral_ComValueType[Peripheral_TYPE_COUNT] = {
    ComValue_Type_NONE, ComValue_Type_BUFFER, ComValue_Type_BOOL,  ComValue_Type_BOOL,
    ComValue_Type_BOOL, ComValue_Type_FLOAT,  ComValue_Type_FLOAT, ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64};
const uint8_t Peripheral_Function_FileSize[Peripheral_TYPE_COUNT] = {0, 0, 34, 34, 0, 14, 13, 0, 0, 1, 3};

// ---- Per-type objects ----------------------------------------------------------------------------

template <typename T>
static int _Init(Peripheral* p, void** object) {
  auto* o = (T*)WAllocator_Calloc(sizeof(T));
  if (!o) return -1;
  o->peripheral = p;
  *object = o;
  return 0;
}
static void _Free(void** object) {
  WAllocator_Free(*object);
  *object = nullptr;
}
static int _NoWork(void*, uint64_t) { return 0; }

// The per-type block starts with a version byte 1; later fields that run short keep their values.
static int _Version(Buffer* b) {
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) return -1;
  return version == 1 ? 0 : -2;
}

static int _ReadDigital(void* object, Buffer* b) {
  auto* o = (Peripheral_DigitalIO*)object;
  int rc = _Version(b);
  if (rc != 0) return rc;
  Buffer_ReadUInt8(b, &o->setting);
  for (uint64_t& s : o->settings) Buffer_ReadUInt64(b, &s);
  return 0;
}
static int _WriteDigital(void* object, Buffer* b) {
  auto* o = (Peripheral_DigitalIO*)object;
  int rc = Buffer_AddUInt8(b, 1) | Buffer_AddUInt8(b, o->setting);
  for (uint64_t s : o->settings) rc |= Buffer_AddUInt64(b, s);
  return rc;
}
static int _ReadAnalogIn(void* object, Buffer* b) {
  auto* o = (Peripheral_AnalogInput*)object;
  int rc = _Version(b);
  if (rc != 0) return rc;
  Buffer_ReadUInt8(b, &o->sensorType);
  for (uint32_t& s : o->settings) Buffer_ReadUInt32(b, &s);
  return 0;
}
static int _WriteAnalogIn(void* object, Buffer* b) {
  auto* o = (Peripheral_AnalogInput*)object;
  int rc = Buffer_AddUInt8(b, 1) | Buffer_AddUInt8(b, o->sensorType);
  for (uint32_t s : o->settings) rc |= Buffer_AddUInt32(b, s);
  return rc;
}
static int _ReadAnalogOut(void* object, Buffer* b) {
  auto* o = (Peripheral_AnalogOutput*)object;
  int rc = _Version(b);
  if (rc != 0) return rc;
  for (uint32_t& s : o->settings) Buffer_ReadUInt32(b, &s);
  return 0;
}
static int _WriteAnalogOut(void* object, Buffer* b) {
  auto* o = (Peripheral_AnalogOutput*)object;
  int rc = Buffer_AddUInt8(b, 1);
  for (uint32_t s : o->settings) rc |= Buffer_AddUInt32(b, s);
  return rc;
}
static int _ReadRGB(void*, Buffer* b) { return _Version(b) == 0 ? 0 : -1; }
static int _WriteRGB(void*, Buffer* b) { return Buffer_AddUInt8(b, 1); }
static int _ReadRTC(void* object, Buffer* b) {
  if (_Version(b) != 0) return -1;
  Buffer_ReadUInt16(b, &((Peripheral_RTC*)object)->setting);
  return 0;
}
static int _WriteRTC(void* object, Buffer* b) {
  return Buffer_AddUInt8(b, 1) | Buffer_AddUInt16(b, ((Peripheral_RTC*)object)->setting);
}

const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TYPE_COUNT] = {
    nullptr, nullptr, _Init<Peripheral_DigitalIO>, _Init<Peripheral_DigitalIO>, nullptr, _Init<Peripheral_AnalogInput>,
    _Init<Peripheral_AnalogOutput>, nullptr, nullptr, _Init<Peripheral_RGB>, _Init<Peripheral_RTC>};
const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TYPE_COUNT] = {
    nullptr, nullptr, _ReadDigital, _ReadDigital, nullptr, _ReadAnalogIn, _ReadAnalogOut, nullptr, nullptr, _ReadRGB,
    _ReadRTC};
const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TYPE_COUNT] = {
    nullptr, nullptr, _WriteDigital, _WriteDigital, nullptr, _WriteAnalogIn, _WriteAnalogOut, nullptr, nullptr, _WriteRGB,
    _WriteRTC};
const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TYPE_COUNT] = {
    nullptr, nullptr, _NoWork, _NoWork, nullptr, _NoWork, _NoWork, nullptr, nullptr, _NoWork, _NoWork};
const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT] = {
    nullptr, nullptr, _Free, _Free, nullptr, _Free, _Free, nullptr, nullptr, _Free, _Free};

static bool _TypeValid(uint8_t type) { return type < Peripheral_TYPE_COUNT; }

// ---- Definition record ---------------------------------------------------------------------------

int Peripheral_ReadBuffer(Peripheral*, Buffer* b, Peripheral_Definition* d) {
  Peripheral_Definition out{};
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) return Peripheral_READ_VERSION_MISSING;
  if (version != Peripheral_DEFINITION_VERSION) return Peripheral_READ_VERSION;
  if (Buffer_ReadUInt64(b, &out.saveTime) != 0) return Peripheral_READ_SAVETIME;
  if (Buffer_ReadUInt8(b, &out.type) != 0) return Peripheral_READ_TYPE;
  if (Buffer_ReadUInt8(b, &out.channel) != 0) return Peripheral_READ_CHANNEL;
  if (Buffer_ReadUInt8(b, &out.direction) != 0) return Peripheral_READ_DIRECTION;
  if (Buffer_ReadUInt8(b, &out.spare) != 0) return Peripheral_READ_SPARE;
  const char* name = nullptr;
  if (Buffer_ReadString(b, &name) != 0 || !name) return Peripheral_READ_NAME;
  snprintf(out.name, sizeof(out.name), "%s", name);  // longer names are cut to 32
  // The per-type tables have 11 entries: a larger type from the board is refused here.
  if (!_TypeValid(out.type)) return Peripheral_READ_TYPE_RANGE;
  if (d) *d = out;
  return 0;
}

int Peripheral_BuildBuffer(Peripheral* p, Buffer* b) {
  int rc = Buffer_AddUInt8(b, Peripheral_DEFINITION_VERSION) | Buffer_AddUInt64(b, p->saveTime) |
           Buffer_AddUInt8(b, p->type) | Buffer_AddUInt8(b, p->channel) | Buffer_AddUInt8(b, p->direction) |
           Buffer_AddUInt8(b, p->spare) | Buffer_AddString(b, p->name);
  if (rc != 0) return -1;
  if (p->object && _TypeValid(p->type) && Peripheral_Functions_Write[p->type]) {
    rc = Peripheral_Functions_Write[p->type](p->object, b);
    if (rc != 0) {
      wrintf("Hardware: Peripheral_Functions_Write: %i\r\n", rc);
      return -1;
    }
  }
  return 0;
}

int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* b) {
  if (!_TypeValid(type)) return -1;
  if (type != p->type && p->object && _TypeValid(p->type) && Peripheral_Functions_Dispose[p->type]) {
    Peripheral_Functions_Dispose[p->type](&p->object);
  }
  p->object = type != p->type ? nullptr : p->object;
  if (type != 0 && !p->object && Peripheral_Functions_Init[type]) {
    int rc = Peripheral_Functions_Init[type](p, &p->object);
    if (rc != 0) {
      wrintf("Hardware: Peripheral_Functions_Init: %i\r\n", rc);
      return -1;
    }
  }
  if (b && p->object && Peripheral_Functions_Read[type]) {
    int rc = Peripheral_Functions_Read[type](p->object, b);
    if (rc != 0) {
      wrintf("Hardware: Peripheral_Functions_Read: %i\r\n", rc);
      return -2;
    }
  }
  return 0;
}

// ---- Point ---------------------------------------------------------------------------------------

static void _DestroyPoint(Peripheral* p) {
  if (p->point && p->link && p->link->virtualDevice) VirtualDevice_DestroyPoint(p->link->virtualDevice, &p->point);
  p->point = nullptr;
}

static void _CreatePoint(Peripheral* p) {
  Hardware* hw = p->link;
  if (!hw || hw->role != Hardware_ROLE_MASTER) return;
  if (!hw->virtualDevice) {
    wrintf("Hardware: Cannot create virtual point for peripheral %s, no virtual device\r\n", p->name);
    return;
  }
  // The device takes the description over.
  json_t* description = json_pack("{s:s, s:i, s:i, s:s, s:s, s:s, s:s}", "name", p->name, "direction",
                                p->direction == Peripheral_DIRECTION_INPUT ? 1 : 0, "type",
                                (int)Peripheral_ComValueType[_TypeValid(p->type) ? p->type : 0], "pulse", "NONE()",
                                "default", "NONE()", "value", ComValue_ToString(&p->commanded), "description", "");
  int rc = VirtualDevice_CreatePoint(hw->virtualDevice, description, &p->point);
  if (rc != 0) {
    wrintf("VirtualDevice_CreatePoint failed: %i", rc);
    p->point = nullptr;
    return;
  }
  wrintf("Hardware: Created virtual point for peripheral %s\r\n", p->name);
}

// Takes over a definition; the point is made anew when what it shows changed.
static void _Adopt(Peripheral* p, const Peripheral_Definition& d) {
  bool pointChanged = strcmp(p->name, d.name) != 0 || p->type != d.type || p->direction != d.direction;
  p->saveTime = d.saveTime;
  p->type = d.type;
  p->channel = d.channel;
  p->direction = d.direction;
  p->spare = d.spare;
  memcpy(p->name, d.name, sizeof(p->name));
  if (pointChanged && p->point) {
    _DestroyPoint(p);
    _CreatePoint(p);
  }
}

// ---- File ----------------------------------------------------------------------------------------

static void _Path(const Peripheral* p, char* out, size_t size) { snprintf(out, size, "/PIO/%u.pio", (unsigned)p->index); }

int Peripheral_Save(Peripheral* p) {
  char path[32];
  _Path(p, path, sizeof(path));
  HWFS* fs = p->link->fs;
  int handle = HWFS_Open(fs, path, "w");
  if (handle < 0) {
    wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path, HWFS_Error_String(HWFS_GetError(fs)));
    return -1;
  }
  uint8_t area[Peripheral_RECORD_MAX];
  Buffer b;
  Buffer_Set(&b, area, Peripheral_RECORD_FIXED + Peripheral_Function_FileSize[_TypeValid(p->type) ? p->type : 0]);
  int rc = Peripheral_BuildBuffer(p, &b);
  if (rc != 0) {
    wrintf("PHardware: IO-BuildBuffer: %i\r\n", rc);
    HWFS_Close(fs, handle);
    return -2;
  }
  if (HWFS_Write(fs, handle, area, b.length) != 0) {
    wrintf("PIO-WRITE: %s\r\n", HWFS_Error_String(HWFS_GetError(fs)));
    HWFS_Close(fs, handle);
    return -1;
  }
  HWFS_Close(fs, handle);
  wrintf("Hardware.Peripheral: PIO-SAVE: %s\r\n", p->name);
  return 0;
}

int Peripheral_Load(Peripheral* p) {
  char path[32];
  _Path(p, path, sizeof(path));
  HWFS* fs = p->link->fs;
  int handle = HWFS_Open(fs, path, "r");
  if (handle < 0) {
    wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path, HWFS_Error_String(HWFS_GetError(fs)));
    return -1;
  }
  uint8_t area[Peripheral_RECORD_MAX];
  int n = HWFS_Read(fs, handle, area, sizeof(area));
  int result = 0;
  if (n < 0) {
    wrintf("Hardware: PIO-READ: %s\r\n", HWFS_Error_String(HWFS_GetError(fs)));
    result = -2;
  } else {
    Buffer b;
    Buffer_Set(&b, area, sizeof(area));
    Buffer_ForwardWrite(&b, (uint32_t)n);
    Peripheral_Definition d;
    int rc = Peripheral_ReadBuffer(p, &b, &d);
    if (rc == Peripheral_READ_TYPE_RANGE) {
      wrintf("Hardware.Peripheral: PIO: %s > Invalid type: %u\r\n", path, (unsigned)area[9]);
      result = -4;
    } else if (rc != 0) {
      wrintf("PHardware: IO-Peripheral_Read_Buffer: %i\r\n", rc);
      result = -3;
    } else {
      Peripheral_SetupType(p, d.type, &b);
      _Adopt(p, d);
    }
  }
  HWFS_Close(fs, handle);
  return result;
}

// ---- Life cycle ------------------------------------------------------------------------------------

int Peripheral_Initialize(Peripheral* p, Hardware* hw, uint16_t index) {
  if (!p || !hw) return -1;
  memset((void*)p, 0, sizeof(*p));
  p->link = hw;
  p->index = index;
  p->syncState = hw->role == Hardware_ROLE_MASTER ? Peripheral_SYNC_SEND : Peripheral_SYNC_DONE;
  ComValue_Clear(&p->commanded);
  ComValue_Clear(&p->received);
  int result = 0;
  if (Peripheral_Load(p) != 0) {
    if (Peripheral_Save(p) != 0) return -3;
    result = 1;
  }
  _CreatePoint(p);
  if (Hardware_RegisterPeripheral(hw, p) != 0) {
    _DestroyPoint(p);
    return -4;
  }
  return result;
}

int Peripheral_InitializePtr(Hardware* hw, uint16_t index, Peripheral** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* p = (Peripheral*)WAllocator_Calloc(sizeof(Peripheral));
  if (!p) return -1;
  int rc = Peripheral_Initialize(p, hw, index);
  if (rc < 0) {
    wrintf("Hardware: PIO Init: %i\r\n", rc);
    Peripheral_Dispose(p);
    WAllocator_Free(p);
    return -2;
  }
  *out = p;
  return rc;
}

void Peripheral_Dispose(Peripheral* p) {
  if (!p) return;
  if (p->syncMessage) {
    ComMessage_RemoveCallback(p->syncMessage, p);
    p->syncMessage = nullptr;
  }
  if (p->link && p->link->syncing == p) p->link->syncing = nullptr;
  _DestroyPoint(p);
  if (p->object && _TypeValid(p->type) && Peripheral_Functions_Dispose[p->type]) {
    Peripheral_Functions_Dispose[p->type](&p->object);
  }
  p->object = nullptr;
}

void Peripheral_DisposePtr(Peripheral** p) { WAllocator_DisposePtr(p, Peripheral_Dispose); }

// ---- Ownership and values ------------------------------------------------------------------------

int Peripheral_TakeOwnership(Peripheral* p, void** object, void* owner) {
  if (!p) return -1;
  if (p->owner == owner && owner) return 1;
  if (p->owner) return -1;
  p->owner = owner;
  if (object) *object = p->object;
  return 0;
}

int Peripheral_ReleaseOwnership(Peripheral* p, void** object, void* owner) {
  if (!p || p->owner != owner) return -1;
  p->owner = nullptr;
  if (object) *object = nullptr;
  return 0;
}

int Peripheral_SetValue(Peripheral* p, const ComValue* value) {
  if (!p || !value) return 1;
  if (p->commanded.type == value->type && ComValue_Compare(&p->commanded, value) == 0) return 1;
  p->commanded = *value;
  p->resendTime = 0;
  // The master sleeps while its link has nothing to send.
  StateMachineWorker_MoreWork(nullptr);
  return 0;
}

int Peripheral_GetValue(Peripheral* p, uint8_t type, ComValue* out, int clear) {
  if (!p || p->received.type != type) return -1;
  if (out) *out = p->received;
  if (clear == 1) ComValue_Clear(&p->received);
  return 0;
}

int Peripheral_Setup(Peripheral* p, uint8_t channel, uint8_t type, uint8_t direction, const char* name) {
  if (!p || Peripheral_SetupType(p, type, nullptr) != 0) return -1;
  Peripheral_Definition d{};
  d.saveTime = SystemTimeMS(nullptr);
  d.type = type;
  d.channel = channel;
  d.direction = direction;
  d.spare = p->spare;
  snprintf(d.name, sizeof(d.name), "%s", name ? name : "");
  _Adopt(p, d);
  return Peripheral_Save(p) == 0 ? 0 : -2;
}

// ---- Exchange --------------------------------------------------------------------------------------

// An answer that did not settle the definition: the request goes again after a growing wait.
static void _Backoff(Peripheral* p, uint64_t now) {
  p->syncState = Peripheral_SYNC_SEND;
  p->retryWaitMs = p->retryWaitMs ? p->retryWaitMs * 2 : Peripheral_RETRY_FIRST_MS;
  if (p->retryWaitMs > Peripheral_RETRY_MAX_MS) p->retryWaitMs = Peripheral_RETRY_MAX_MS;
  p->retryAt = now + p->retryWaitMs;
}

static void _Settled(Peripheral* p) {
  p->syncState = Peripheral_SYNC_DONE;
  p->retryWaitMs = 0;
  p->retryAt = 0;
}

static int _SyncCallback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* answer, uint64_t now) {
  auto* p = (Peripheral*)user;
  if (event == ComMessage_Event_REMOVED) {
    if (p->syncMessage == message) p->syncMessage = nullptr;
    if (p->syncState == Peripheral_SYNC_IN_FLIGHT) p->syncState = Peripheral_SYNC_SEND;
    return 0;
  }
  if (event == ComMessage_Event_TIMEOUT) {
    p->syncState = Peripheral_SYNC_SEND;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || !answer) return 0;
  // Everything this answer makes the controller log shares one limit.
  wrintf_LIMIT_SCOPE("Hardware.Peripheral answers");
  int8_t code = 0;
  if (Buffer_ReadInt8(&answer->body, &code) != 0) {
    wrintf("Hardware.Peripheral: Sync peripheral response without a code\r\n");
    _Backoff(p, now);
    return 1;
  }
  if (code == 0 || code == 1) {
    wrintf("Hardware.Peripheral: Sync peripheral response: %s\r\n", code == 0 ? "OK" : "No change");
    _Settled(p);
  } else if (code < 0) {
    wrintf("Hardware.Peripheral: Sync peripheral response error: %i\r\n", (int)code);
    _Backoff(p, now);
  } else if (code == 2) {
    wrintf("Hardware.Peripheral: Sync peripheral response: %i\r\n", (int)code);
    Peripheral_Definition d;
    int rc = Peripheral_ReadBuffer(p, &answer->body, &d);
    if (rc != 0) {
      wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", rc);
      _Backoff(p, now);
    } else {
      Peripheral_SetupType(p, d.type, &answer->body);
      _Adopt(p, d);
      if (Peripheral_Save(p) == 0) {
        _Settled(p);
      } else {
        wrintf("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save\r\n");
        _Backoff(p, now);
      }
    }
  } else {
    wrintf("Hardware.Peripheral: Sync peripheral response unknown code: %i\r\n", (int)code);
    _Backoff(p, now);
  }
  return 1;  // the request has no destination: one answer ends it
}

static bool _SendDefinition(Peripheral* p) {
  wComSession* session = p->link->session;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m) != 0) return false;
  if (Buffer_AddUInt16(&m->body, p->index) != 0 || Peripheral_BuildBuffer(p, &m->body) != 0 ||
      wComSession_SendMessage(session, m, Peripheral_SYNC_TIMEOUT_MS, 1, _SyncCallback, p) != 0) {
    ComMessage_RemoveCallback(m, p);
    wComSession_DestroyMessage(session, m);
    return false;
  }
  p->syncMessage = m;
  return true;
}

// Whether Peripheral_Work would change the point or the commanded value.
static bool _MirrorPending(const Peripheral* p) {
  if (!p->point) return false;
  if (p->direction == Peripheral_DIRECTION_INPUT) {
    // The point takes only a value of its own type (an input not yet reported has none).
    const ComValue& shown = p->point->value;
    return shown.type == p->commanded.type && ComValue_Compare(&shown, &p->commanded) != 0;
  }
  return !p->owner && VirtualPoint_HasNews(p->point);
}

uint64_t Peripheral_NextDue(const Peripheral* p, uint64_t now, bool allowed) {
  if (!p) return UINT64_MAX;
  if (p->syncState == Peripheral_SYNC_IN_FLIGHT) return UINT64_MAX;
  if (_MirrorPending(p)) return now;
  if (p->syncState == Peripheral_SYNC_SEND) {
    if (now < p->retryAt) return p->retryAt;
    if (allowed) return now;
  }
  return UINT64_MAX;
}

int Peripheral_Work(Peripheral* p, uint64_t now, bool allowed) {
  if (!p) return 0;
  if (p->syncState == Peripheral_SYNC_SEND && allowed && now >= p->retryAt) {
    wrintf_Limited("Hardware.Peripheral requests", "Hardware.Peripheral: SYNC: %s\r\n", p->name);
    if (_SendDefinition(p)) {
      p->syncState = Peripheral_SYNC_IN_FLIGHT;
      return 1;
    }
  }
  if (p->syncState == Peripheral_SYNC_IN_FLIGHT) return 1;
  if (p->object && _TypeValid(p->type) && Peripheral_Functions_Work[p->type]) {
    int rc = Peripheral_Functions_Work[p->type](p->object, now);
    if (rc != 0) {
      wrintf("Hardware: Peripheral_Functions_Work: %i\r\n", rc);
      return 2;
    }
  }
  if (!p->point) return 0;
  if (p->direction == Peripheral_DIRECTION_INPUT) {
    VirtualPoint_SetValue(p->point, &p->commanded);
  } else if (!p->owner) {
    ComValue value;
    ComValue_Clear(&value);
    if (VirtualPoint_GetValue(p->point, &value) == 0) Peripheral_SetValue(p, &value);
  }
  return 0;
}

int Peripheral_MessageReceived(Peripheral* p, ComMessage* m, uint64_t) {
  if (!p || !m) return 0;
  // Reached from Hardware_MessageReceived, whose scope limits what a board message logs.
  Peripheral_Definition d;
  int rc = Peripheral_ReadBuffer(p, &m->body, &d);
  if (rc != 0) {
    wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", rc);
    return 0;
  }
  int8_t code = 2;
  if (p->saveTime < d.saveTime) {
    Peripheral_SetupType(p, d.type, &m->body);
    _Adopt(p, d);
    code = Peripheral_Save(p) == 0 ? 0 : -1;
    if (code == 0) _Settled(p);
  } else if (p->saveTime == d.saveTime) {
    code = 1;
    _Settled(p);
  }
  wComSession* session = p->link->session;
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(session, -1, m, &answer) != 0) {
    wrintf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
    return 0;
  }
  bool ok = Buffer_AddInt8(&answer->body, code) == 0 && (code != 2 || Peripheral_BuildBuffer(p, &answer->body) == 0);
  if (!ok || wComSession_SendMessage(session, answer, 0, 0, nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(session, answer);
  }
  return 0;
}
