// The I/O-board link object: settings record, device sync both ways, value messages, the value
// cursor, the peripheral list and the model and device "IO".
//
// Staying correct while the list changes: peripherals are added and removed only by
// Hardware_ConfigurePeripherals and moved only at the end of Hardware_Work's walk; the list's
// changed flag makes the value cursor start again, so it never follows a freed node. Board input
// is bounded: a settings record that announces more peripherals than the file system can hold is
// invalid, and texts are copied bounded and terminated.
#include "devices/Hardware.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/Args.h"
#include "core/VexaCore.h"
#include "devices/HWFS.h"
#include "devices/Peripheral.h"
#include "devices/VirtualManager.h"
#include "devices/VirtualModel.h"
#include "com/SimpleHTTPClient.h"
#include "devices/ZorbelBootloaderClient.h"

Hardware* g_Hardware = nullptr;

static const char kSettingsFile[] = "device";

// ---- Settings record -----------------------------------------------------------------------------

int Hardware_ReadBuffer(Hardware*, Buffer* b, Hardware_Settings* record) {
  wrintf("READ HARDWARE SETTINGS\r\n");
  Hardware_Settings s{};
  int rc = 0;
  uint8_t version = 0;
  const char* release = nullptr;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    rc = Hardware_READ_VERSION_MISSING;
  } else if (version != Hardware_SETTINGS_VERSION) {
    rc = Hardware_READ_VERSION;
  } else if (Buffer_ReadUInt64(b, &s.saveTime) != 0) {
    rc = Hardware_READ_SAVETIME;
  } else if (Buffer_ReadUInt16(b, &s.peripherals) != 0) {
    rc = Hardware_READ_COUNT;
  } else if (Buffer_ReadUInt32(b, &s.target) != 0) {
    rc = Hardware_READ_TARGET;
  } else if (b->available < Hardware_RELEASE_LENGTH + 1) {
    rc = Hardware_READ_RELEASE;
  } else {
    // 17 bytes: a text of at most 16 characters, zero-padded; copied bounded and terminated.
    release = (const char*)Buffer_GetReadPtr(b);
    memcpy(s.release, release, Hardware_RELEASE_LENGTH);
    s.release[Hardware_RELEASE_LENGTH] = 0;
    Buffer_ForwardRead(b, Hardware_RELEASE_LENGTH + 1);
    if (s.peripherals > Hardware_MAX_PERIPHERALS) rc = Hardware_READ_COUNT_RANGE;
  }
  if (rc == 0) {
    wrintf("SaveTime: %" PRIu64 "\r\nPeripherals: %u\r\nFW Target: %u\r\nFW Release: %s\r\n", s.saveTime,
           (unsigned)s.peripherals, (unsigned)s.target, s.release);
    if (record) *record = s;
  }
  wrintf("END READ HARDWARE SETTINGS\r\n");
  return rc;
}

int Hardware_WriteBuffer(Hardware*, Buffer* b, const Hardware_Settings* s) {
  // The record goes with every try to reach the board: written out when it differs from the
  // one written last, counted while it does not.
  static wrintf_Repeat written;
  char text[160];
  snprintf(text, sizeof(text), "SaveTime: %" PRIu64 "\r\nPeripherals: %u\r\nFW Target: %u\r\nFW Release: %.*s",
           s->saveTime, (unsigned)s->peripherals, (unsigned)s->target, (int)Hardware_RELEASE_LENGTH, s->release);
  bool news = wrintf_Changed(&written, text);
  if (news) {
    wrintf("WRITE HARDWARE SETTINGS\r\n");
    wrintf("%s", text);
  }
  uint8_t release[Hardware_RELEASE_LENGTH + 1] = {};
  memcpy(release, s->release, strnlen(s->release, Hardware_RELEASE_LENGTH));
  int rc = Buffer_AddUInt8(b, Hardware_SETTINGS_VERSION) | Buffer_AddUInt64(b, s->saveTime) |
           Buffer_AddUInt16(b, s->peripherals) | Buffer_AddUInt32(b, s->target) |
           Buffer_AddBuffer(b, release, sizeof(release));
  if (news) wrintf("END WRITE HARDWARE SETTINGS\r\n");
  return rc == 0 ? 0 : -1;
}

static void _CopyInfo(Hardware* hw) {
  hw->info.target = hw->settings.target;
  memcpy(hw->info.release, hw->settings.release, sizeof(hw->info.release));
}

int Hardware_Load(Hardware* hw) {
  int handle = HWFS_Open(hw->fs, kSettingsFile, "r");
  if (handle < 0) {
    wrintf("Hardware: %s > %s\r\n", kSettingsFile, HWFS_Error_String(HWFS_GetError(hw->fs)));
    return -1;
  }
  uint8_t area[Hardware_SETTINGS_SIZE];
  int n = HWFS_Read(hw->fs, handle, area, sizeof(area));
  HWFS_Close(hw->fs, handle);
  if (n < 0) {
    wrintf("Hardware: READ: %s\r\n", HWFS_Error_String(HWFS_GetError(hw->fs)));
    return -2;
  }
  if (n != (int)sizeof(area)) {
    wrintf("Hardware: READ: %i\r\n", n);
    return -2;
  }
  Buffer b;
  Buffer_Set(&b, area, sizeof(area));
  Buffer_ForwardWrite(&b, sizeof(area));
  int rc = Hardware_ReadBuffer(hw, &b, &hw->settings);
  if (rc != 0) {
    wrintf("Hardware: ReadBuffer: %i\r\n", rc);
    return -3;
  }
  if (hw->role == Hardware_ROLE_MASTER) Hardware_ConfigurePeripherals(hw);
  _CopyInfo(hw);
  return 0;
}

int Hardware_Save(Hardware* hw, const char* caller, int setTime) {
  wrintf("Hardware: Hardware_Save(%s)\r\n", caller ? caller : "");
  int handle = HWFS_Open(hw->fs, kSettingsFile, "w");
  if (handle < 0) {
    wrintf("Hardware: %s > %s\r\n", kSettingsFile, HWFS_Error_String(HWFS_GetError(hw->fs)));
    return -2;
  }
  if (setTime) hw->settings.saveTime = SystemTimeMS(nullptr);
  uint8_t area[Hardware_SETTINGS_SIZE];
  Buffer b;
  Buffer_Set(&b, area, sizeof(area));
  int rc = Hardware_WriteBuffer(hw, &b, &hw->settings) == 0 ? HWFS_Write(hw->fs, handle, area, b.length) : -1;
  if (rc != 0) wrintf("Hardware: HWFS_Write: %s\r\n", HWFS_Error_String(HWFS_GetError(hw->fs)));
  HWFS_Close(hw->fs, handle);
  return rc == 0 ? 0 : -3;
}

// ---- Peripheral list -------------------------------------------------------------------------------

// Generations are unique across all hardware objects of the process, so an owner holding a
// peripheral of a disposed object never mistakes a new object at the same address for it.
static uint32_t _NextGeneration() {
  static uint32_t last;
  if (++last == 0) ++last;
  return last;
}

int Hardware_RegisterPeripheral(Hardware* hw, Peripheral* p) {
  if (!hw || !p) return -1;
  if (Hardware_GetPeripheral(hw, p->index)) return 1;
  return LinkedList_AddLast(&hw->peripherals, p) == 0 ? 0 : -1;
}

int Hardware_UnregisterPeripheral(Hardware* hw, Peripheral* p) {
  if (!hw || !p) return 1;
  for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
    if (n->item != p) continue;
    if (hw->cursor == n) hw->cursor = nullptr;
    LinkedList_RemoveNode(&hw->peripherals, n);
    hw->generation = _NextGeneration();
    return 0;
  }
  return 1;
}

template <typename Match>
static Peripheral* _Find(Hardware* hw, Match match) {
  if (!hw) return nullptr;
  for (LinkedListNode* n = hw->peripherals.first; n; n = n->next)
    if (match((Peripheral*)n->item)) return (Peripheral*)n->item;
  return nullptr;
}

Peripheral* Hardware_GetPeripheral(Hardware* hw, uint16_t index) {
  return _Find(hw, [&](Peripheral* p) { return p->index == index; });
}
Peripheral* Hardware_SearchPeripheral(Hardware* hw, uint8_t type, uint8_t channel, uint8_t direction) {
  return _Find(hw, [&](Peripheral* p) { return p->type == type && p->channel == channel && p->direction == direction; });
}
Peripheral* Hardware_SearchPeripheralByName(Hardware* hw, const char* name) {
  return _Find(hw, [&](Peripheral* p) { return name && strcmp(p->name, name) == 0; });
}

static void _RemoveLast(Hardware* hw) {
  auto* p = (Peripheral*)LinkedList_RemoveNode(&hw->peripherals, hw->peripherals.last ? hw->peripherals.last
                                                                                      : hw->peripherals.first);
  hw->cursor = nullptr;
  hw->generation = _NextGeneration();
  Peripheral_DisposePtr(&p);
}

int Hardware_ConfigurePeripherals(Hardware* hw) {
  if (!hw) return -1;
  if (hw->role != Hardware_ROLE_MASTER) {
    if (hw->peripherals.count == hw->settings.peripherals) return 0;
    hw->settings.peripherals = (uint16_t)hw->peripherals.count;
    int rc = Hardware_Save(hw, "Hardware_ConfigurePeripherals", 1);
    if (rc != 0) {
      wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to save: %i\r\n", rc);
      return -1;
    }
    return 0;
  }
  while (hw->peripherals.count < (int32_t)hw->settings.peripherals) {
    uint16_t index = (uint16_t)hw->peripherals.count;
    Peripheral* p = nullptr;
    int rc = Peripheral_InitializePtr(hw, index, &p);
    if (rc < 0) {
      wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i\r\n", rc);
      return -1;
    }
    if (Hardware_GetPeripheral(hw, index) != p) {
      wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral\r\n");
      Peripheral_DisposePtr(&p);
      return -2;
    }
  }
  while (hw->peripherals.count > (int32_t)hw->settings.peripherals) _RemoveLast(hw);
  return 0;
}

// ---- Model "IO" ------------------------------------------------------------------------------------

static int _ModelCreate(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }
static json_t* _ModelGet(void*) { return json_pack("{s:i}", "version", 1); }
static int _ModelDestroy(void*, const char*) { return 0; }

static void _CreateModel(Hardware* hw) {
  hw->model = VirtualManager_RegisterModel(hw, "device", "IO", "I/O Controller");
  if (!hw->model) {
    wrintf("VirtualManager_CreateDevice failed: %i", -1);
    return;
  }
  hw->model->create = _ModelCreate;
  hw->model->get = _ModelGet;
  hw->model->destroy = _ModelDestroy;
  json_t* document = json_pack("{s:s, s:s}", "id", ComID_ToString(&g_VexaCore.device), "name", "I/O Controller");
  int rc = VirtualManager_CreateDevice("IO", document, &hw->virtualDevice);
  json_decref(document);
  if (rc < 0) {
    wrintf("VirtualManager_CreateDevice failed: %i", rc);
    hw->virtualDevice = nullptr;
    return;
  }
  wrintf("HardwareMaster: Created virtual device for hardware master\r\n");
}

// ---- Life cycle ------------------------------------------------------------------------------------

const char* Hardware_FirmwareEndpoint(void) {
  const char* option = Args_Read("firmware_endpoint");
  // Board firmware is code: it comes over an authenticated connection or not at all.
  return strncmp(option, "https://", 8) == 0 ? option : "";
}

static void _StartBootloaderClient(Hardware* hw) {
  if (!*Hardware_FirmwareEndpoint()) {
    if (*Args_Read("firmware_endpoint"))
      wrintf("Hardware: firmware_endpoint must be an https URL; no board firmware updates\r\n");
    else
      wrintf("Hardware: not configured (option firmware_endpoint), no board firmware updates\r\n");
    return;
  }
  char base[SIMPLEHTTPCLIENT_URL_CAPACITY];
  snprintf(base, sizeof(base), "%s%s", Hardware_FirmwareEndpoint(), ZORBELBOOTLOADER_URL_PATH);
  int rc = ZorbelBootloaderClient_Initialize(ZORBELBOOTLOADER_FOLDER, base, hw->session, nullptr, &hw->info,
                                             &hw->bootloader);
  if (rc != 0) wrintf("Hardware: ZorbelBootloaderClient_Initialize: %i\r\n", rc);
}

int Hardware_Initialize(Hardware* hw, int32_t role, wComLink* link, HWFS* fs) {
  if (!hw) return -1;
  memset((void*)hw, 0, sizeof(*hw));
  hw->role = role;
  wrintf("Hardware: Hardware_Initialize > %s\r\n", role == Hardware_ROLE_MASTER ? "Master" : "Slave");
  hw->link = link;
  hw->fs = fs;
  wComNetwork_Initialize(&hw->network, 0);
  wComTransport_Initialize(&hw->transport);
  wComDevice_Initialize(&hw->device, &hw->transport, nullptr, nullptr);
  wComDevice_CreateSession(&hw->device, nullptr, nullptr, nullptr, nullptr, &hw->session);
  LinkedList_Initialize(&hw->peripherals);
  hw->generation = _NextGeneration();
  HWFS_MakeDir(fs, "/PIO");
  if (role == Hardware_ROLE_MASTER) _CreateModel(hw);
  if (role == Hardware_ROLE_MASTER) _StartBootloaderClient(hw);
  if (Hardware_Load(hw) != 0) {
    memset(&hw->settings, 0, sizeof(hw->settings));
    snprintf(hw->settings.release, sizeof(hw->settings.release), "%s", "stable");
    if (Hardware_Save(hw, "Hardware_Initialize", 1) != 0) return -1;
    _CopyInfo(hw);
  }
  if (role == Hardware_ROLE_MASTER && strcmp(hw->settings.release, "stable") == 0) {
    hw->settings.target = 0;
    snprintf(hw->settings.release, sizeof(hw->settings.release), "%s", "develop");
    Hardware_Save(hw, "Hardware_Initialize", 1);
    _CopyInfo(hw);
  }
  if (link) {
    ComMessage_FuncOut_Set(&link->funcOut, &hw->network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
    ComMessage_FuncIn_Set(&hw->network.funcIn, link, wComLink_GetMaxSize);
  }
  ComMessage_FuncOut_Set(&hw->network.funcOut, &hw->transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&hw->transport.funcIn, &hw->network, wComNetwork_GetMaxSize);
  ComMessage_FuncOut_Set(&hw->transport.funcOut, hw, Hardware_NextMessage, Hardware_MessageReceived, nullptr);
  if (hw->session) ComMessage_FuncOut_Set(&hw->session->funcOut, hw, nullptr, Hardware_MessageReceived, nullptr);
  return 0;
}

int Hardware_InitializePtr(int32_t role, wComLink* link, HWFS* fs, Hardware** out) {
  if (!out) return -1;
  *out = nullptr;
  auto* hw = (Hardware*)WAllocator_Calloc(sizeof(Hardware));
  if (!hw) return -1;
  int rc = Hardware_Initialize(hw, role, link, fs);
  if (rc != 0) {
    wrintf("Hardware: Hardware_Initialize: %i\r\n", rc);
    Hardware_Dispose(hw);
    WAllocator_Free(hw);
    return -2;
  }
  *out = hw;
  return 0;
}

int Hardware_InitializeGlobal(int32_t role, wComLink* link, HWFS* fs) {
  if (g_Hardware) return 1;
  int rc = Hardware_InitializePtr(role, link, fs, &g_Hardware);
  if (rc != 0) {
    wrintf("Hardware_InitializePtr: %i\r\n", rc);
    return -1;
  }
  return 0;
}

void Hardware_Dispose(Hardware* hw) {
  if (!hw) return;
  ZorbelBootloaderClient_Dispose(hw->bootloader);
  hw->bootloader = nullptr;
  if (hw->syncMessage) {
    ComMessage_RemoveCallback(hw->syncMessage, hw);
    hw->syncMessage = nullptr;
  }
  if (hw->model && VirtualManager_GetModel("IO") != hw->model) {
    // The manager went first and released the model, the device "IO" and its points with it.
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) ((Peripheral*)n->item)->point = nullptr;
    hw->model = nullptr;
    hw->virtualDevice = nullptr;
  }
  while (hw->peripherals.first) {
    auto* p = (Peripheral*)LinkedList_RemoveNode(&hw->peripherals, hw->peripherals.first);
    Peripheral_DisposePtr(&p);
  }
  LinkedList_Clear(&hw->peripherals);
  hw->cursor = nullptr;
  hw->syncing = nullptr;
  if (hw->model) {
    // Unregistering the model releases the device "IO" with it.
    VirtualManager_UnregisterModel(hw->model);
    hw->model = nullptr;
    hw->virtualDevice = nullptr;
  }
  if (hw->session) {
    wComSession* session = hw->session;
    hw->session = nullptr;
    wComDevice_DestroySession(&hw->device, session);
  }
  if (hw->transport.queueLimit) {
    wComDevice_Cleanup(&hw->device);
    wComTransport_Dispose(&hw->transport);
    wComNetwork_Dispose(&hw->network);
    hw->transport.queueLimit = 0;
  }
  if (hw->link) {
    ComMessage_FuncOut_Set(&hw->link->funcOut, nullptr, nullptr, nullptr, nullptr);
    hw->link = nullptr;
  }
}

void Hardware_DisposePtr(Hardware** hw) { WAllocator_DisposePtr(hw, Hardware_Dispose); }

void Hardware_DisposeGlobal(void) { Hardware_DisposePtr(&g_Hardware); }

// ---- Device sync -----------------------------------------------------------------------------------

static void _Synced(Hardware* hw) {
  hw->deviceSync.synced = 1;
  hw->deviceSync.deadline = 0;
  Hardware_ConfigurePeripherals(hw);
}

static int _DeviceSyncCallback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* answer, uint64_t) {
  auto* hw = (Hardware*)user;
  if (event == ComMessage_Event_REMOVED) {
    if (hw->syncMessage == message) hw->syncMessage = nullptr;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || !answer) return 0;
  // Everything this answer makes the controller log shares one limit.
  wrintf_LIMIT_SCOPE("Hardware device answers");
  int8_t code = 0;
  if (Buffer_ReadInt8(&answer->body, &code) != 0) return 1;
  if (code == 0 || code == 1) {
    wrintf("Hardware: Sync device response: %s\r\n", code == 0 ? "OK" : "No change");
    _Synced(hw);
  } else if (code < 0) {
    wrintf("Hardware: Sync device response error: %i\r\n", (int)code);
  } else if (code == 2 || code == 3) {
    wrintf("Hardware: Sync device response: %i\r\n", (int)code);
    Hardware_Settings theirs;
    if (Hardware_ReadBuffer(hw, &answer->body, &theirs) == 0) {
      hw->settings = theirs;
      _CopyInfo(hw);
      if (Hardware_Save(hw, "Hardware_Sync_Callback", 0) == 0) {
        _Synced(hw);
      } else {
        wrintf("Hardware: Hardware_Sync_Callback: Failed to save\r\n");
      }
    }
  } else {
    wrintf("Hardware: Sync device response unknown code: %i\r\n", (int)code);
  }
  return 1;  // the request has no destination: one answer ends it
}

static bool _SendDevice(Hardware* hw) {
  ComMessage* m = nullptr;
  if (!hw->session || wComSession_CreateMessage(hw->session, nullptr, ComMessage_Type_Request, "Device",
                                                (int32_t)Hardware_SETTINGS_SIZE, &m) != 0)
    return false;
  if (Hardware_WriteBuffer(hw, &m->body, &hw->settings) != 0 ||
      wComSession_SendMessage(hw->session, m, Hardware_SYNC_TIMEOUT_MS, 1, _DeviceSyncCallback, hw) != 0) {
    ComMessage_RemoveCallback(m, hw);
    wComSession_DestroyMessage(hw->session, m);
    return false;
  }
  hw->syncMessage = m;
  return true;
}

// The board's "Device" message.
static int _DeviceReceived(Hardware* hw, ComMessage* m) {
  Hardware_Settings theirs;
  int rc = Hardware_ReadBuffer(hw, &m->body, &theirs);
  int8_t code = 0;
  if (rc != 0) {
    wrintf("Hardware_ReadBuffer: %i\r\n", rc);
    code = -2;
  } else {
    bool countChanged = theirs.peripherals != hw->settings.peripherals;
    if (countChanged && hw->role != Hardware_ROLE_MASTER) code = 3;
    if (countChanged && hw->role == Hardware_ROLE_MASTER) hw->settings.peripherals = theirs.peripherals;
    if (code != 3) {
      if (hw->settings.saveTime < theirs.saveTime) {
        hw->settings = theirs;
        _CopyInfo(hw);
        code = Hardware_Save(hw, "Hardware_MessageReceived", 0) == 0 ? 0 : -1;
        if (code == 0) {
          Hardware_ConfigurePeripherals(hw);
          hw->deviceSync.synced = 1;
        }
      } else if (hw->settings.saveTime == theirs.saveTime) {
        code = 1;
        hw->deviceSync.synced = 1;
        if (countChanged) {
          Hardware_Save(hw, "Hardware_MessageReceived", 0);
          Hardware_ConfigurePeripherals(hw);
        }
      } else {
        code = 2;
        // An adopted count is kept and acted on even though our record is newer.
        if (countChanged) {
          Hardware_Save(hw, "Hardware_MessageReceived", 0);
          Hardware_ConfigurePeripherals(hw);
        }
      }
    }
  }
  if (m->type != ComMessage_Type_Request) return 1;
  ComMessage* answer = nullptr;
  if (!hw->session || wComSession_CreateResponseMessage(hw->session, -1, m, &answer) != 0) {
    wrintf("Hardware: Sync: Failed to create response message\r\n");
    return 1;
  }
  bool ok = Buffer_AddInt8(&answer->body, code) == 0 &&
            ((code != 2 && code != 3) || Hardware_WriteBuffer(hw, &answer->body, &hw->settings) == 0);
  if (!ok || wComSession_SendMessage(hw->session, answer, 0, 0, nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(hw->session, answer);
  }
  return 1;
}

static bool _IsMethod(const ComMessage* m, const char* text) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, text) == 0;
}

static void _FirmwareReceived(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, mode = 0, model = 0, hwVersion = 0, beta = 0;
  uint32_t firmware = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    wrintf("Failed to read version from message!\r\n");
    return;
  }
  if (version != 1) {
    wrintf("Unknown message version! > %u\r\n", (unsigned)version);
    return;
  }
  char name[Hardware_MODEL_NAME_LENGTH + 1] = {};
  const char* text = nullptr;
  Buffer_ReadUInt8(b, &mode);
  Buffer_ReadUInt8(b, &model);
  if (Buffer_ReadString(b, &text) != 0 || !text) return;
  if (strlen(text) > Hardware_MODEL_NAME_LENGTH) {
    wrintf("Model name is too long! > %s\r\n", text);
    return;
  }
  snprintf(name, sizeof(name), "%s", text);
  Buffer_ReadUInt8(b, &hwVersion);
  Buffer_ReadUInt8(b, &beta);
  Buffer_ReadUInt32(b, &firmware);
  wrintf("Firmware: %u, %u, %s, %u, %u, %u\r\n", (unsigned)mode, (unsigned)model, name, (unsigned)hwVersion,
         (unsigned)beta, (unsigned)firmware);
}

int Hardware_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  auto* hw = (Hardware*)context;
  if (!hw || !m) return 0;
  // Everything a board message makes the controller log (records read and saved, peripherals and
  // points made) shares one limit: a board sending random frames cannot flood the log.
  wrintf_LIMIT_SCOPE("Hardware board messages");
  if (m->function.type == ComValue_Type_STRING && strcmp(m->function.payload.STRING, ZORBELBOOTLOADER_FUNCTION) == 0) {
    ZorbelBootloaderClient_MessageReceived(hw->bootloader, m, now);
    return 1;
  }
  if (m->method.type == ComValue_Type_NONE) {
    uint16_t index = 0;
    ComValue value;
    if (Buffer_ReadUInt16(&m->body, &index) != 0 || Buffer_ReadComValue(&m->body, &value) != 0) return 0;
    Peripheral* p = Hardware_GetPeripheral(hw, index);
    if (!p) return 0;
    if (p->received.type == value.type && ComValue_Compare(&p->received, &value) == 0) return 1;
    p->received = value;
    uint8_t echoes = hw->role == Hardware_ROLE_MASTER ? Peripheral_DIRECTION_INPUT : Peripheral_DIRECTION_OUTPUT;
    if (p->direction == echoes) {
      p->commanded = value;
      p->resendTime = 0;
    }
    return 1;
  }
  if (_IsMethod(m, "Device")) return _DeviceReceived(hw, m);
  if (_IsMethod(m, "Firmware")) {
    _FirmwareReceived(m);
    return 1;
  }
  if (_IsMethod(m, "Peripheral")) {
    uint16_t index = 0;
    if (Buffer_ReadUInt16(&m->body, &index) != 0) return 0;
    Peripheral* p = Hardware_GetPeripheral(hw, index);
    if (!p) return 0;
    Peripheral_MessageReceived(p, m, now);
    return 1;
  }
  return 0;
}

// ---- Sending values --------------------------------------------------------------------------------

int Hardware_NextMessage(void* context, ComMessage* m, uint64_t now) {
  auto* hw = (Hardware*)context;
  if (!hw || !m) return 0;
  // The bootloader exchange goes first; while it runs, nothing else is sent.
  if (ZorbelBootloaderClient_NextMessage(hw->bootloader, m, now)) return 1;
  if (ZorbelBootloaderClient_Busy(hw->bootloader)) return 0;
  if (hw->peripherals.changed) {
    hw->cursor = nullptr;
    hw->peripherals.changed = 0;
    wrintf_Limited("Hardware list", "Hardware: Peripheral list changed, resetting message node\r\n");
    return 0;
  }
  hw->cursor = hw->cursor ? hw->cursor->next : hw->peripherals.first;
  if (!hw->cursor) return 0;
  auto* p = (Peripheral*)hw->cursor->item;
  if (now < p->resendTime) return 0;
  // The clock's commanded value is a correction: repeating it would set the board back to the
  // moment of the check every 10 s, so it goes once per correction.
  p->resendTime = p->type == Peripheral_Type_RTC ? UINT64_MAX : now + Peripheral_RESEND_MS;
  m->type = ComMessage_Type_NONE;
  if (Buffer_AddUInt16(&m->body, p->index) != 0 || Buffer_AddComValue(&m->body, &p->commanded) != 0) return 0;
  return 1;
}

// ---- Step ------------------------------------------------------------------------------------------

uint64_t Hardware_NextDue(const Hardware* hw, uint64_t now) {
  if (!hw) return UINT64_MAX;
  // The firmware client keeps its own steps.
  if (!ZorbelBootloaderClient_Resting(hw->bootloader)) return now;
  // What waits to be sent is due only when the link's next step takes a frame; until then the
  // link's own deadlines (its heartbeat, its flow control) time the step.
  bool takes = !hw->link || wComLink_Takes(hw->link, now);
  uint64_t due = wComTransport_NextDue(&hw->transport, now, takes ? 1 : 0);
  if (due <= now) return now;
  if (hw->deviceSync.state == 0) return now;
  if (!hw->deviceSync.synced || now < hw->deviceSync.deadline) {
    // Nothing but the settings record is exchanged before its deadline.
    return hw->deviceSync.deadline < due ? hw->deviceSync.deadline : due;
  }
  for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
    auto* p = (const Peripheral*)n->item;
    uint64_t t = Peripheral_NextDue(p, now, hw->syncing == nullptr || hw->syncing == p);
    // Every commanded value goes again after its resend time; the value cursor takes one
    // peripheral per frame, so a due one may need a few steps.
    if (takes && p->resendTime < t) t = p->resendTime;
    if (t <= now) return now;
    if (t < due) due = t;
  }
  return due;
}

void Hardware_Work(Hardware* hw, uint64_t now) {
  if (!hw) return;
  wComTransport_Work(&hw->transport, now);
  ZorbelBootloaderClient_Work(hw->bootloader, now);
  // No settings and no definitions while the board is erased, programmed or restarted.
  if (ZorbelBootloaderClient_Busy(hw->bootloader)) return;
  if (hw->deviceSync.state == 0) {
    hw->deviceSync.state = 1;
    hw->deviceSync.deadline = now + Hardware_SYNC_DELAY_MS;
  }
  if (now < hw->deviceSync.deadline) return;
  if (!hw->deviceSync.synced) {
    hw->deviceSync.deadline = now + Hardware_SYNC_DELAY_MS;
    if (_SendDevice(hw)) {
      hw->deviceSync.deadline = now + Hardware_SYNC_RETRY_MS;
      return;
    }
  }
  Peripheral* finished = nullptr;
  for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
    auto* p = (Peripheral*)n->item;
    int rc = Peripheral_Work(p, now, hw->syncing == nullptr);
    if (rc == 1) {
      hw->syncing = p;
    } else if (p == hw->syncing) {
      hw->syncing = nullptr;
      finished = p;
    }
  }
  if (finished && hw->peripherals.count > 1) {
    LinkedList_Remove(&hw->peripherals, finished);
    LinkedList_AddLast(&hw->peripherals, finished);
  }
}
