// Start-up, main loop and shutdown of the controller core. Start-up brings the global
// services up in a fixed order; every step that fails is logged with the callee's name and
// code and start-up carries on. Shutdown runs the other way.
#include "core/VexaCore.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <jansson.h>
#include <sys/stat.h>

#include "Libs/ComID.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/StringBuffer.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/Args.h"
#include "core/CurlGlobal.h"
#include "core/NTPClient.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCoreConfig.h"
#include "core/Vexa_DNSClient.h"

VexaCore g_VexaCore;

static int (*s_comStart)(void) = nullptr;
static void (*s_comStop)(void) = nullptr;

void VexaCore_SetComHooks(int (*start)(void), void (*stop)(void)) {
  s_comStart = start;
  s_comStop = stop;
}

static int (*s_appsStart)(void) = nullptr;
static void (*s_appsStop)(void) = nullptr;

void VexaCore_SetAppsHooks(int (*start)(void), void (*stop)(void)) {
  s_appsStart = start;
  s_appsStop = stop;
}

static int (*s_keysLoad)(void) = nullptr;
static void (*s_keysRelease)(void) = nullptr;

void VexaCore_SetKeysHook(int (*load)(void), void (*release)(void)) {
  s_keysLoad = load;
  s_keysRelease = release;
}

static void (*s_centralDataUpdate)(void) = nullptr;

void VexaCore_SetCentralDataHook(void (*update)(void)) { s_centralDataUpdate = update; }

static VexaCore_SessionSpawner s_spawner = nullptr;

void VexaCore_SetSessionSpawner(VexaCore_SessionSpawner spawner) { s_spawner = spawner; }

int VexaCore_SpawnSession(const ComValue* channel, const char* name, wComSession** session) {
  if (session) *session = nullptr;
  if (!g_VexaCore.coreSession || !s_spawner) return VEXACORE_SPAWN_NO_CORE_SESSION;
  return s_spawner(g_VexaCore.coreSession, channel, name, session);
}

// The last six bytes of the device-type UUID 50469327-b707-45bf-b54c-c5d8fd31c66c stand in
// for a missing hardware address.
static const uint8_t kSubstituteMac[6] = {0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c};

void* Jansson_config_malloc(size_t size) {
  if (size > UINT32_MAX) return nullptr;
  return WAllocator_Alloc((uint32_t)size);
}

void Jansson_config_free(void* p) { WAllocator_Free(p); }

const char* BoolStr(uint8_t b) { return b == 1 ? "True" : "False"; }

void VexaCore_LeakMonitorCallback(const LeakMonitor_Notification* report) {
  if (!report) return;
  const char* task = report->taskName && report->taskName[0] ? report->taskName : "NULL";
  wrintf("LeakMonitor Notification: severity=%u, outstanding=%d, bytes/sec=%.2f, est_time_to_oom=%u sec, task=%s",
         (unsigned)report->severity, report->outstanding, (double)report->rate, report->secondsToOom, task);
}

void VexaCore_LogToV(const char* path, const char* format, va_list args) {
  char text[4000];
  vsnprintf(text, sizeof(text), format, args);
  const char* stamp = ms_time_to_string("%Y-%m-%d %H:%M:%S", SystemTimeMS(nullptr), 1, nullptr, 0);
  int room = (int)sizeof(g_StringBuffer) - (int)strlen(stamp) - 6;
  int n = snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s - %.*s\r\n", stamp, room, text);
  if (n <= 0) return;
  // An append-only log, capped so that years of starts cannot fill the storage: past the cap
  // the file becomes the one older copy and a new one is begun. A failed append is ignored.
  FILE* existing = nullptr;
  if (File_Open(&existing, path, "rb") == 0) {
    int64_t size = File_GetSize(existing);
    fclose(existing);
    if (size >= (int64_t)VEXACORE_LOG_MAX_BYTES) {
      char older[256];
      snprintf(older, sizeof(older), "%s.1", path);
      File_Rename(path, older);
    }
  }
  File_WriteStringToPath(path, g_StringBuffer, 1);
}

void VexaCore_Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VexaCore_LogToV(VEXACORE_LOG_FILE, format, args);
  va_end(args);
}

bool VexaCore_IsPosixTZ(const char* rule) {
  if (!rule || !*rule) return false;
  // The C library first tries any rule as a file below its zone folder, so a rule must not be
  // able to name one outside it or one that blocks (a FIFO): no ".." anywhere and no '/' in
  // the zone names and offsets. A POSIX rule needs '/' only for the time of a transition, which
  // follows the ',' of its date; a path below the zone folder with a ',' in its first part
  // names no file there.
  if (rule[0] == ':' || strstr(rule, "..")) return false;
  bool inTransitions = false;
  size_t len = 0;
  for (const char* p = rule; *p; p++, len++) {
    if (len >= 128) return false;
    unsigned char c = (unsigned char)*p;
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == ',') inTransitions = true;
    if (c == '/' && !inTransitions) return false;
  }
  return true;
}

const char* VexaCore_ZoneDatabase(void) {
  // The C library reads zone files from $TZDIR when it is set, else from its built-in folder.
  const char* dir = getenv("TZDIR");
  return dir && *dir ? dir : VEXACORE_ZONE_DATABASE;
}

// The text of a zone name: parts of [A-Za-z0-9._+-] joined by single '/', none of them "." or
// "..", no leading '/', at most 128 characters.
static bool _VexaCore_ZoneNameText(const char* name) {
  size_t len = 0, part = 0;
  for (const char* p = name;; p++, len++) {
    if (len > 128) return false;
    char c = *p;
    if (c == '/' || c == 0) {
      if (part == 0) return false;  // empty part: leading, doubled or trailing '/'
      const char* start = p - part;
      if ((part == 1 && start[0] == '.') || (part == 2 && start[0] == '.' && start[1] == '.')) return false;
      if (c == 0) return true;
      part = 0;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
    part++;
  }
}

bool VexaCore_IsZoneName(const char* name) {
  if (!name) return false;
  if (*name == ':') name++;  // the C library's explicit file form
  if (!_VexaCore_ZoneNameText(name)) return false;
  // It must resolve, links followed, to a regular file inside the database: nothing is opened
  // here (a FIFO or a device is only looked at), and only a file the library can read at once
  // is given to it.
  char path[FOLDER_BUFFER_SIZE];
  const char* db = VexaCore_ZoneDatabase();
  int n = snprintf(path, sizeof(path), "%s/%s", db, name);
  if (n < 0 || (size_t)n >= sizeof(path)) return false;
  char* base = realpath(db, nullptr);
  char* real = base ? realpath(path, nullptr) : nullptr;
  bool ok = false;
  if (real) {
    size_t b = strlen(base);
    struct stat st;
    ok = strncmp(real, base, b) == 0 && (real[b] == '/' || (b == 1 && base[0] == '/')) && stat(real, &st) == 0 &&
         S_ISREG(st.st_mode);
  }
  free(real);
  free(base);
  return ok;
}

bool VexaCore_IsTimezone(const char* rule) { return VexaCore_IsPosixTZ(rule) || VexaCore_IsZoneName(rule); }

const char* VexaCore_ApplyTimezone(const char* rule) {
  if (!VexaCore_IsTimezone(rule)) {
    wrintf("Invalid timezone rule in configuration, using %s\r\n", VEXACORE_DEFAULT_TZ);
    rule = VEXACORE_DEFAULT_TZ;
  }
  wrintf("Setting timezone to %s\r\n", rule);
  setenv("TZ", rule, 1);
  tzset();
  return rule;
}

void VexaCore_IgnoreFileSizeSignal(void) { signal(SIGXFSZ, SIG_IGN); }

int VexaCore_Init(const uint8_t* mac) {
  VexaCore_IgnoreFileSizeSignal();
  wrintf("Initializing VexaCore v%u.%u.%u (%u)\r\n", VEXACORE_VERSION_MAJOR, VEXACORE_VERSION_MINOR,
         VEXACORE_VERSION_PATCH, VEXACORE_BUILD);
  memset(&g_VexaCore, 0, sizeof(g_VexaCore));
  DateTimeMS_SetTimezoneFlag(&g_VexaCore.tzApplied);
  VexaCore_Log("Initializing VexaCore v%u.%u.%u (%u)", VEXACORE_VERSION_MAJOR, VEXACORE_VERSION_MINOR,
               VEXACORE_VERSION_PATCH, VEXACORE_BUILD);

  g_VexaCore.otaCheckAt = SystemMonotonicMS(nullptr) + 30000u;
  g_VexaCore.otaChecked = 0;
  ComID_FromMAC(&g_VexaCore.device, mac ? mac : kSubstituteMac);
  ComValue_Clear(&g_VexaCore.network);
  // The file-removal protection keeps the files named after the device's own identity.
  File_SetDeviceIdText(ComID_ToString(&g_VexaCore.device));

  json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

  Folder_Create("tmp");

  StateMachineWorker_Initialize();
  wrintf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());
  // The option dns=address[:port] names the resolver; without it the system's resolvers. A
  // mistyped one leaves names unresolved rather than sending them to some other resolver.
  uint32_t resolver = 0;
  uint16_t resolverPort = 0;
  const char* resolverOption = Args_Read("dns");
  int parsed = Vexa_DNSClient_ParseResolver(resolverOption, &resolver, &resolverPort);
  if (parsed < 0) {
    wrintf("Invalid dns option \"%s\" (%i): host names are not resolved\r\n", wrintf_Quote(resolverOption), parsed);
  } else {
    int dns = parsed == 1 ? Vexa_DNSClient_InitializeSystem() : Vexa_DNSClient_Initialize(resolver, resolverPort);
    if (dns != 0) wrintf("Vexa_DNSClient_Initialize: %i\r\n", dns);
  }
  int curl = CurlGlobal_Initialize();
  if (curl != 0) wrintf("CurlGlobal_Initialize: %i\r\n", curl);
  int ntp = NTPClient_InitializeGlobal();
  if (ntp < 0) wrintf("NTPClient_InitializeGlobal: %i\r\n", ntp);

  StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);

  // The key folder must be a real one: a symbolic link in its place (logged) is not followed,
  // and the key step then reads and writes no key.
  if (!Folder_HasLink("certs", true) && !Folder_Exists("certs")) {
    g_VexaCore.firstBoot = 1;
    Folder_Create("certs");
  }

  VexaCore_ReadConfig(nullptr);

  // The device's key pair: loaded, or generated on the first start.
  if (s_keysLoad) s_keysLoad();

  // The bus, the cloud client, the "Core" session and the central data.
  if (s_comStart) s_comStart();

  // The app registry with its "Apps" task and "Services" session.
  if (s_appsStart) {
    int apps = s_appsStart();
    if (apps != 0) wrintf("Apps_InitializeGlobal: %i\r\n", apps);
  }

  if (g_VexaCore.firstBoot) {
    VexaCore_Reboot(30000, VEXACORE_REBOOT_FIRST_BOOT);
  } else {
    LeakMonitor_Init(VexaCore_LeakMonitorCallback);
  }
  return 0;
}

void VexaCore_Reboot(uint64_t delayMs, int32_t reason) {
  g_VexaCore.rebootAt = SystemMonotonicMS(nullptr) + delayMs;
  if (g_VexaCore.rebootAt == 0) g_VexaCore.rebootAt = 1;
  g_VexaCore.rebootReason = reason;
  g_VexaCore.rebootLoggedAt = 0;
}

void VexaCore_CheckOTA(void) {
  g_VexaCore.otaChecked = 1;
  wrintf("Checking for OTA updates...\r\n");
}

uint64_t VexaCore_Work(void) {
  uint64_t now = StateMachineWorker_Work(nullptr);
  if (now == 0) now = SystemMonotonicMS(nullptr);
  LeakMonitor_Work(now);

  if (!g_VexaCore.otaChecked && now >= g_VexaCore.otaCheckAt) {
    VexaCore_CheckOTA();
    if (s_centralDataUpdate) s_centralDataUpdate();
  }

  if (g_VexaCore.rebootAt != 0) {
    if (now >= g_VexaCore.rebootAt) {
      g_VexaCore.rebootNow = 1;
    } else if (g_VexaCore.rebootLoggedAt == 0 || now - g_VexaCore.rebootLoggedAt >= 1000u) {
      g_VexaCore.rebootLoggedAt = now;
      // The reason in words as well: a bare number tells an owner nothing.
      int32_t reason = g_VexaCore.rebootReason;
      wrintf("Rebooting in %lu ms (reason: %d, %s)...\r\n", (unsigned long)(g_VexaCore.rebootAt - now), (int)reason,
             reason == VEXACORE_REBOOT_FIRST_BOOT        ? "the first start: certs/ did not exist, the keys are new"
             : reason == VEXACORE_REBOOT_SOFTWARE_UPDATE ? "a software update was installed"
                                                         : "asked for");
    }
  }

  // A config.json that could not be read is read again on its back-off; once it reads, its
  // time zone and central data apply, and another network id needs a new start.
  int config = VexaCore_RetryConfig(now);
  if (config == 0 || config == VEXACORE_CONFIG_NEW_NETWORK) {
    g_VexaCore.tzApplied = 0;
    if (s_centralDataUpdate) s_centralDataUpdate();
  }
  if (config == VEXACORE_CONFIG_NEW_NETWORK) VexaCore_Reboot(1000, VEXACORE_REBOOT_CONFIG_READ);

  if (!g_VexaCore.tzApplied && (!g_SystemTimeMS_IsSet || SystemTimeMS(nullptr) > now)) {
    VexaCore_ApplyTimezone(JSON_getString(g_VexaCore.config, VEXACORE_CONFIG_TZ_PATH, VEXACORE_DEFAULT_TZ, nullptr));
    g_VexaCore.tzApplied = 1;
  }

  // The round's own deadlines end the worker's next wait.
  StateMachineWorker_RunBy(nullptr, LeakMonitor_NextDue());
  if (!g_VexaCore.otaChecked) StateMachineWorker_RunBy(nullptr, g_VexaCore.otaCheckAt);
  if (g_VexaCore.rebootAt != 0) {
    uint64_t nextLog = g_VexaCore.rebootLoggedAt + 1000u;
    StateMachineWorker_RunBy(nullptr, nextLog < g_VexaCore.rebootAt ? nextLog : g_VexaCore.rebootAt);
  }
  if (!g_VexaCore.tzApplied) StateMachineWorker_RunBy(nullptr, now + StateMachineWorker_SafetyMs());
  StateMachineWorker_RunBy(nullptr, VexaCore_ConfigRetryDue());
  return now;
}

void VexaCore_Dispose(void) {
  if (s_appsStop) s_appsStop();
  if (s_comStop) s_comStop();
  NTPClient_DisposeGlobal();
  CurlGlobal_Dispose();
  Vexa_DNSClient_Dispose();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  VexaCore_ReleaseConfig();
  if (s_keysRelease) s_keysRelease();
}

int VexaCore_RegisterButton(void* p) {
  if (!p) return -1;
  if (g_VexaCore.button && g_VexaCore.button != p) return -2;
  g_VexaCore.button = p;
  return 0;
}

int VexaCore_UnregisterButton(void* p) {
  if (!p) return -1;
  if (g_VexaCore.button != p) return -2;
  g_VexaCore.button = nullptr;
  return 0;
}
