// The core record and the controller's start-up, main-loop round and shutdown.
#pragma once
#include <cstdarg>

#include <cstddef>
#include <cstdint>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"

#include "core/LeakMonitor.h"

struct json_t;

#define VEXACORE_VERSION_MAJOR 2u
#define VEXACORE_VERSION_MINOR 4u
#define VEXACORE_VERSION_PATCH 203u
#define VEXACORE_BUILD ((VEXACORE_VERSION_MAJOR << 16) | (VEXACORE_VERSION_MINOR << 8) | VEXACORE_VERSION_PATCH)

#define VEXACORE_REBOOT_FIRST_BOOT 2
#define VEXACORE_REBOOT_SOFTWARE_UPDATE 3
// A held config.json could be read again and names another network id than the one the
// cloud and the device network were opened with.
#define VEXACORE_REBOOT_CONFIG_READ 4

#define VEXACORE_DEFAULT_TZ "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"

struct VexaCore {
  ComID device;      // the device's own identity, derived from the MAC
  ComValue network;  // the configured network UUID; NONE until the configuration sets it
  json_t* config;    // the live core configuration (core/VexaCoreConfig.h); owned by the core
  uint8_t rebootNow;
  uint8_t firstBoot;
  uint8_t otaChecked;
  uint8_t tzApplied;
  int32_t rebootReason;
  uint64_t otaCheckAt;
  uint64_t rebootAt;
  uint64_t rebootLoggedAt;  // last countdown line; 0: none yet
  uint32_t publicIP;
  void* button;
  // The "Core" session of the cloud network (a CloudClientSession); none when opening it failed.
  void* coreSession;
};

extern VexaCore g_VexaCore;

// The message bus and the cloud client live above the core. The application registers how to
// bring them up and down; VexaCore_Init calls start at its place in the start-up order (after
// the keys, before the apps) and VexaCore_Dispose calls stop before the services below them go.
// Either may be none.
void VexaCore_SetComHooks(int (*start)(void), void (*stop)(void));
// The central data is built above the core too; VexaCore_Work calls this once, at the delayed
// start-up point 30 s after start, so that what changed since start-up reaches the cloud.
// May be none.
void VexaCore_SetCentralDataHook(void (*update)(void));

// The device keys are kept above the core too: load is called right after the configuration is
// read (before the communication start) and loads or, on the first start, generates the
// device's key pair; release is called last in the shutdown. Either may be none.
void VexaCore_SetKeysHook(int (*load)(void), void (*release)(void));

// The app registry lives above the core as well: start is called at the end of the start-up
// (after the communication start) and stop first in the shutdown. Either may be none.
void VexaCore_SetAppsHooks(int (*start)(void), void (*stop)(void));

// Spawning children of the "Core" session is the session layer's work; the application registers
// the function that does it (coreSession is g_VexaCore.coreSession, never empty).
struct wComSession;
typedef int (*VexaCore_SessionSpawner)(void* coreSession, const ComValue* channel, const char* name,
                                       wComSession** out);
void VexaCore_SetSessionSpawner(VexaCore_SessionSpawner spawner);
// VexaCore_SpawnSession result when there is no "Core" session (or no spawner).
#define VEXACORE_SPAWN_NO_CORE_SESSION -10
// A child of the "Core" session with the given channel and session name (a UUID text); it keeps
// the core session's function and remote. Results: 0; the spawn's negative codes (-1 not
// created, -2 the core session has no device, -3 a channel of type NONE);
// VEXACORE_SPAWN_NO_CORE_SESSION.
int VexaCore_SpawnSession(const ComValue* channel, const char* name, wComSession** session);
// Start-up sequence; mac may be empty (the device-type substitute bytes are used). Result 0.
int VexaCore_Init(const uint8_t* mac);
// One main-loop round; the monotonic time of the round.
uint64_t VexaCore_Work(void);
// Shutdown sequence.
void VexaCore_Dispose(void);
// Arms (or re-arms) a reboot delayMs from now.
void VexaCore_Reboot(uint64_t delayMs, int32_t reason);
void VexaCore_CheckOTA(void);
// Appends one line "<UTC time> - <text>\r\n" to "vexa.log"; a log of VEXACORE_LOG_MAX_BYTES or
// more first becomes "vexa.log.1" (the one older copy kept, replacing the one before). Every
// append-only log of the controller ("daemon.log" too) is capped the same way.
#define VEXACORE_LOG_FILE "vexa.log"
#define VEXACORE_LOG_OLD_FILE "vexa.log.1"
#define VEXACORE_LOG_MAX_BYTES (1024u * 1024u)
void VexaCore_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line appended to another append-only log (the health supervision's "daemon.log"),
// capped like it, its older copy "<path>.1".
void VexaCore_LogToV(const char* path, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Ignores SIGXFSZ, so a write past a file-size limit fails like any other write instead of
// ending the process. VexaCore_Init calls it first.
void VexaCore_IgnoreFileSizeSignal(void);
// Results: 0; -1 empty argument; -2 another object registered (or, on unregister, a different one).
int VexaCore_RegisterButton(void* p);
int VexaCore_UnregisterButton(void* p);
const char* BoolStr(uint8_t b);
// The leak monitor's notification: one log line with the report's figures.
void VexaCore_LeakMonitorCallback(const LeakMonitor_Notification* report);
// The JSON library's allocation hooks: every JSON value goes through WAllocator.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* p);

// Applies a time zone (VexaCore_IsTimezone); anything else falls back to the default rule with
// a log line. Returns the rule that was applied.
const char* VexaCore_ApplyTimezone(const char* rule);
// A POSIX rule that names no file: printable, no blanks, at most 128 characters, no leading ':',
// no ".." anywhere, '/' only in the transition times after a ','.
bool VexaCore_IsPosixTZ(const char* rule);
// The zone database the C library reads: $TZDIR when set, else VEXACORE_ZONE_DATABASE.
#define VEXACORE_ZONE_DATABASE "/usr/share/zoneinfo"
const char* VexaCore_ZoneDatabase(void);
// A zone name such as "Europe/Stockholm" (optionally after a ':'): parts of [A-Za-z0-9._+-]
// joined by '/', no "." or ".." part, at most 128 characters, resolving (links followed) to a
// regular file inside the zone database. Nothing is opened, so a FIFO or a device never blocks.
bool VexaCore_IsZoneName(const char* name);
// What a configuration may name as its time zone: a POSIX rule or a zone name.
bool VexaCore_IsTimezone(const char* rule);
