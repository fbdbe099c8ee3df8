// The hardware app module and the board master: start and stop of the board stack, the master's
// task, the "Discover" answer on the cloud session "Hardware" and the hourly clock check.
//
// A stop undoes everything a start made (the link object, the "Hardware" session, the timer, the
// task, the serial port and the image), so that a stop and a start leave one of each.
#include "devices/HardwareVAPP.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <jansson.h>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "com/CloudClientNetwork.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "core/Args.h"
#include "core/EventHooks.h"
#include "core/NTPClient.h"
#include "core/Scheduler.h"
#include "core/VexaCore.h"
#include "devices/Hardware.h"
#include "devices/Peripheral.h"

HardwareVAPP* g_HardwareVAPP = nullptr;

// ---- Master ----------------------------------------------------------------------------------------

static ComValue _Text(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetString(&v, text, 1);
  ComValue_GetSize(&v);
  return v;
}

// Opens the cloud session "Hardware" when there is a cloud device to open it on. 0; -1 not now.
static int _HardwareMaster_OpenSession(HardwareMaster* master) {
  wComDevice* device = g_CloudNetwork ? g_CloudNetwork->device : nullptr;
  ComValue function = _Text("Hardware"), channel;
  ComValue_Clear(&channel);
  ComValue_SetUInt8(&channel, 1);
  ComValue_GetSize(&channel);
  if (!device || wComDevice_CreateSession(device, HARDWAREMASTER_SESSION, &function, &channel, nullptr,
                                          &master->session) != 0) {
    master->session = nullptr;
    return -1;
  }
  ComMessage_FuncOut_Set(&master->session->funcOut, master, nullptr, HardwareMaster_MessageReceived, nullptr);
  master->sessionHook = EventHooks_HookEvent(&master->session->hooks, wComSession_Event_Disposed, &master->session,
                                             [](EventHooks*, int32_t, EventHook* hook, void*) {
                                               *(wComSession**)hook->userData = nullptr;
                                               return 0;
                                             });
  return 0;
}

// One attempt at the session, logged when its outcome changes; a failed one is tried again
// HARDWAREMASTER_SESSION_RETRY_MS later.
static void _HardwareMaster_TryOpen(HardwareMaster* master, uint64_t now) {
  int rc = _HardwareMaster_OpenSession(master);
  if (rc != master->sessionResult) {
    if (rc == 0) {
      wrintf("HardwareMaster: the cloud session \"Hardware\" is open\r\n");
    } else {
      wrintf("HardwareMaster: no cloud session \"Hardware\" yet, tried again every %u s\r\n",
             (unsigned)(HARDWAREMASTER_SESSION_RETRY_MS / 1000));
    }
    master->sessionResult = rc;
  }
  master->sessionAt = rc == 0 ? 0 : now + HARDWAREMASTER_SESSION_RETRY_MS;
}

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware, wComLink* link) {
  if (!master) return -1;
  memset((void*)master, 0, sizeof(*master));
  master->hardware = hardware;
  master->link = link;
  // The board is driven with or without the cloud: the task comes first.
  master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  if (!master->task) return -2;
  if (!Scheduler_New(master, HardwareMaster_SchedulerTask, HARDWAREMASTER_CHECK_MS, SCHEDULER_FLAG_REPEAT))
    wrintf("HardwareMaster: the hourly clock check was not scheduled\r\n");
  _HardwareMaster_TryOpen(master, SystemMonotonicMS(nullptr));
  return master->session ? 0 : 1;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
  if (!master) return;
  Scheduler_Remove(master);
  if (master->task) StateMachineWorker_DeleteTask(master->task);
  master->task = nullptr;
  if (master->session) {
    wComSession* session = master->session;
    if (master->sessionHook) EventHooks_Unhook(&session->hooks, master->sessionHook);
    master->sessionHook = nullptr;
    master->session = nullptr;
    if (session->device) {
      wComDevice_DestroySession(session->device, session);
    } else {
      wComSession_Dispose(session);
    }
  }
  // A network-time answer that arrives after the stop is not handed to this record.
  NTPClient_Detach(nullptr, master);
  master->hardware = nullptr;
  master->link = nullptr;
}

// The settings image could not be read at the start, so the board was not started (nothing
// made in memory could be saved over it): now that it reads, its file system and the board
// start on it.
static void _HardwareMaster_ImageRead(HardwareMaster* master, uint64_t now) {
  if (!master->fs || master->hardware) return;
  HardwareMemory* memory = master->fs->memory;
  HWFS_Initialize(master->fs, memory);
  if (Hardware_InitializeGlobal(Hardware_ROLE_MASTER, master->link, master->fs) >= 0) master->hardware = g_Hardware;
  HardwareImage_Flush(master->image, now, true);
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now) {
  auto* master = task ? (HardwareMaster*)task->context : nullptr;
  if (!master) return;
  if (!master->session && now >= master->sessionAt) _HardwareMaster_TryOpen(master, now);
  uint64_t due = master->session ? UINT64_MAX : master->sessionAt;
  if (master->image && HardwareImage_Reload(master->image, now) == 0) _HardwareMaster_ImageRead(master, now);
  if (master->image) {
    uint64_t write = HardwareImage_Flush(master->image, now, false);
    if (write < due) due = write;
  }
  if (master->hardware) {
    if (master->link) wComLink_Work(master->link, now);
    Hardware_Work(master->hardware, now);
    // A priority task runs every round: without a declaration it alone would wake the loop 100
    // times a second, also while the board is missing and only the reopen attempt is due.
    uint64_t board = Hardware_NextDue(master->hardware, now);
    if (board < due) due = board;
    if (master->link) {
      uint64_t link = wComLink_NextDue(master->link, now);
      if (link < due) due = link;
    }
  }
  if (due > now) StateMachineWorker_RunBy(task, due);
}

// The configuration's member as text: a text as it is, an integer in decimal, else "".
static void _ConfigText(const char* member, char* out, size_t size) {
  json_t* value = json_object_get(g_VexaCore.config, member);
  if (json_is_string(value)) {
    snprintf(out, size, "%s", json_string_value(value));
  } else if (json_is_integer(value)) {
    snprintf(out, size, "%" JSON_INTEGER_FORMAT, json_integer_value(value));
  } else {
    out[0] = 0;
  }
}

int HardwareMaster_MessageReceived(void* context, ComMessage* m, uint64_t) {
  auto* master = (HardwareMaster*)context;
  if (!master || !m || m->method.type != ComValue_Type_STRING) return 0;
  // What a cloud message makes the master log shares one limit.
  wrintf_LIMIT_SCOPE("HardwareMaster messages");
  if (strcmp(m->method.payload.STRING, "Discover") != 0) {
    ComMessage_Print("HardwareMaster_MessageReceived", m);
    return 0;
  }
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return 1;
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(master->session, -1, m, &answer) != 0) {
    wrintf("Failed to create reponse message!\r\n");
    return 1;
  }
  static const uint8_t zero[16] = {};
  char name[512], area[512];
  _ConfigText("name", name, sizeof(name));
  _ConfigText("area", area, sizeof(area));
  const uint8_t* identifier = master->hardware ? master->hardware->identifier : zero;
  bool ok = Buffer_AddUInt8(&answer->body, 1) == 0 && Buffer_AddBuffer(&answer->body, identifier, 16) == 0 &&
            Buffer_AddString(&answer->body, name) == 0 && Buffer_AddString(&answer->body, area) == 0;
  int rc = ok ? wComSession_SendMessage(master->session, answer, 1000, 1, nullptr, nullptr) : -1;
  if (rc != 0) {
    wrintf("wComSession_SendMessage: %i\r\n", rc);
    wComSession_DestroyMessage(master->session, answer);
  }
  return 1;
}

// The SNTP client refuses answers before the same day, so both clocks share one lower bound.
uint64_t HardwareMaster_BuildTimeMS(void) { return NTPClient_BuildTimeMS(); }

static uint64_t _Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void HardwareMaster_SchedulerTask(void* master, uint64_t now, uint64_t, uint64_t) {
  // Without the board's clock there is nothing to compare network time with: no query goes out
  // (a controller without a board asks no time server), and the check ends as it would.
  auto* m = (HardwareMaster*)master;
  if (!m || !m->hardware || !Hardware_SearchPeripheralByName(m->hardware, "INT/RTC")) {
    HardwareMaster_NTP_Callback(nullptr, now, 1, master, 0);
    return;
  }
  int rc = NTPClient_Get(nullptr, master, HardwareMaster_NTP_Callback);
  if (rc == 0) return;
  // No query (no client, busy with another caller's, or no task): the check runs as one whose
  // query failed, so a plausible board clock can still be followed.
  wrintf("NTPClient_Get: %i\r\n", rc);
  HardwareMaster_NTP_Callback(nullptr, now, 1, master, 0);
}

void HardwareMaster_NTP_Callback(NTPClient*, uint64_t, int status, void* context, uint64_t ntpTime) {
  auto* master = (HardwareMaster*)context;
  Peripheral* rtc = master && master->hardware ? Hardware_SearchPeripheralByName(master->hardware, "INT/RTC") : nullptr;
  if (!rtc) {
    wrintf("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n");
    return;
  }
  ComValue reading;
  ComValue_Clear(&reading);
  bool haveReading = Peripheral_GetValue(rtc, ComValue_Type_UI64, &reading, 1) == 0;
  uint64_t remote = haveReading ? reading.payload.UI64 : 0;
  uint64_t local = SystemTimeMS(nullptr);
  bool ntpGood = status == 0;
  if (haveReading) {
    char text[64];
    wrintf("Remote time: %s\r\n", ms_time_to_string(nullptr, remote, 1, text, sizeof(text)));
    // Follow the board only when network time cannot say otherwise, and never into the past
    // before this build existed (a board whose clock was reset).
    bool plausible = remote >= HardwareMaster_BuildTimeMS();
    bool agrees = !ntpGood || _Distance(ntpTime, remote) <= HARDWAREMASTER_CLOCK_TOLERANCE_MS;
    if (plausible && agrees && _Distance(remote, local) > HARDWAREMASTER_CLOCK_TOLERANCE_MS) {
      SetSystemTimeMS(&remote);
      wrintf("RTC: Synced local time to remote time\r\n");
    }
  }
  if (!ntpGood) return;
  char text[64];
  wrintf("NTP time: %s\r\n", ms_time_to_string(nullptr, ntpTime, 1, text, sizeof(text)));
  if (haveReading && _Distance(ntpTime, remote) <= HARDWAREMASTER_CLOCK_TOLERANCE_MS) return;
  if (Peripheral_TakeOwnership(rtc, nullptr, master) < 0) {
    wrintf("Failed to take ownership of RTC!\r\n");
    return;
  }
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.payload.UI64 = ntpTime;
  ComValue_GetSize(&value);
  Peripheral_SetValue(rtc, &value);
  wrintf("RTC: Synced remote time to NTP time\r\n");
  Peripheral_ReleaseOwnership(rtc, nullptr, master);
}

// ---- Module --------------------------------------------------------------------------------------

static int _SerialOpen(void* port) {
  return Serial_Open((Serial*)port) == 0 ? ComCarrier_State_Connected : ComCarrier_State_Error;
}
static int _SerialRead(void* port, uint8_t* bytes, uint32_t n) { return Serial_Read((Serial*)port, bytes, n); }
static int _SerialWrite(void* port, const uint8_t* bytes, uint32_t n) { return Serial_Write((Serial*)port, bytes, n); }
static int _SerialClose(void* port) { return Serial_Close((Serial*)port); }

int HardwareVAPP_Initialize(void) {
  return AppModule_Register(&g_HardwareVAPP, HARDWAREVAPP_UUID, HARDWAREVAPP_NAME, HARDWAREVAPP_ICON,
                            {HardwareVAPP_Start, HardwareVAPP_Stop, nullptr, nullptr, nullptr});
}

int HardwareVAPP_Start(void* context) {
  wrintf("HardwareVAPP_Start();\r\n");
  auto* m = (HardwareVAPP*)context;
  if (!m) return -1;
  if (m->started) HardwareVAPP_Stop(m);
  const char* path = Args_Read("hwport");
  Serial_Initialize(&m->port, path && *path ? path : HARDWAREVAPP_PORT, 115200, 'n', 8, 1);
  wComLink_Initialize(&m->link, &m->port, _SerialOpen, _SerialRead, _SerialWrite, _SerialClose);
  m->link.receiveTimeout = 0;  // the first step opens the port
  m->link.watched = 1;         // the port watches its descriptor once open
  FileEEPROM_Initialize(&m->image, HARDWAREVAPP_IMAGE);
  HardwareImage_Initialize(&m->cache, &m->image, HARDWAREVAPP_IMAGE_SIZE);
  HardwareMemory_Initialize(&m->store, &m->cache, HARDWAREVAPP_IMAGE_SIZE, HardwareImage_Read, HardwareImage_Write);
  HWFS_Initialize(&m->fs, &m->store);
  Hardware_InitializeGlobal(Hardware_ROLE_MASTER, &m->link, &m->fs);
  HardwareMaster_Initialize(&m->master, g_Hardware, &m->link);
  m->master.image = &m->cache;
  m->master.fs = &m->fs;
  // What the start wrote (a first image, a repaired record) goes to the file at once.
  HardwareImage_Flush(&m->cache, SystemMonotonicMS(nullptr), true);
  m->started = 1;
  return 0;
}

int HardwareVAPP_Stop(void* context) {
  wrintf("HardwareVAPP_Stop();\r\n");
  auto* m = (HardwareVAPP*)context;
  if (!m) return -1;
  Hardware_DisposeGlobal();
  HardwareMaster_Dispose(&m->master);
  wComLink_Dispose(&m->link);
  Serial_Dispose(&m->port);
  HWFS_Dispose(&m->fs);
  HardwareMemory_Dispose(&m->store);
  HardwareImage_Flush(&m->cache, SystemMonotonicMS(nullptr), true);
  HardwareImage_Dispose(&m->cache);
  FileEEPROM_Dispose(&m->image);
  m->started = 0;
  return 0;
}

void HardwareVAPP_Dispose(void) {
  AppModule_Dispose(&g_HardwareVAPP, HARDWAREVAPP_UUID, [](HardwareVAPP* module) {
    if (module->started) HardwareVAPP_Stop(module);
  });
}
