// The self-update manager. Its task "OTA" compares, once a second while no update runs, the
// configured target build ("firmware/version", 0 for the newest of the channel) with the running
// one; when they differ and the check interval has passed it fetches the build list of the
// download endpoint (one request at a time), chooses a build and hands its image URL and MD5
// digest to the Start hook, which the controller app supplies. After a check that found nothing
// to install, or a failed one, the next check waits the check interval, doubled after each such
// check up to one hour. The manager also answers the cloud's "OTA" session; every request there
// must have arrived encrypted. There is no built-in download endpoint: until OTA_SetEndpoint
// names an https one (option `ota_endpoint`), the manager logs once that it is not configured and neither
// checks nor starts an update.
#pragma once
#include <cstdint>
#include <jansson.h>

#include "core/StateMachineWorker.h"

struct ComMessage;
struct EventHook;
struct wComSession;

#define OTA_RUNNING_BUILD 132299u
#define OTA_DEVICE_TYPE "50469327-b707-45bf-b54c-c5d8fd31c66c"
#define OTA_SESSION_NAME "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a"
#define OTA_DEFAULT_CHANNEL "stable"
#define OTA_LIST_TIMEOUT_MS 15000u
#define OTA_LIST_DEADLINE_MS 30000u  // the whole build-list request
#define OTA_CHECK_INTERVAL_MS (5u * 60u * 1000u)
#define OTA_MAX_CHECK_INTERVAL_MS (60u * 60u * 1000u)
#define OTA_URL_CAPACITY 256

struct OTA {
  int (*Start)(const char* url, const uint8_t hash[16]);
  int (*Pause)(void);
  int (*Resume)(void);
  int (*Stop)(void);
  int (*Status)(float* progress);
  void (*Work)(uint64_t nowMs);
  int32_t version;  // the build last handed to OTA_Start
  wComSession* session;
  EventHook* sessionHook;
  StateMachineTask* task;
  uint64_t nextCheck;    // monotonic ms of the next one-second comparison
  uint64_t nextRequest;  // monotonic ms before which no build list is fetched
  uint32_t interval;     // the current check interval (ms), doubled after each idle check
  uint8_t started;
  uint8_t listInFlight;  // a build-list request runs
};

extern OTA* g_OTA;

// The choice made from a build list.
struct OTA_Choice {
  uint32_t latest;
  uint8_t latestHash[16];
  uint8_t found;  // the target is named with a valid hash
  uint8_t targetHash[16];
};

// Results: 0; 1 already; -1 no memory. The "OTA" session is spawned when a core session exists.
int OTA_Initialize(void);
// Results: 0; -1 no manager; -2 the stop failed; -3 no Start hook; -4 the hook failed (or the URL
// does not fit); -5 no download endpoint is configured.
int OTA_Start(int32_t version, const uint8_t hash[16]);
// Results: 0; 1 nothing started; -1 no manager; -2 the hook failed.
int OTA_Stop(void);
int OTA_Pause(void);
int OTA_Resume(void);
int OTA_Status(float* progress);
// The controller's report that a started update failed: the manager leaves the started state
// and does not try again before the check interval has passed.
void OTA_Failed(void);
void OTA_TaskFunc(StateMachineTask* task, uint64_t nowMs);
int OTA_JSONMessageReceived(void* ota, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);
void OTA_Dispose(void);

// The download endpoint's base URL (scheme and host, no trailing '/'; none or empty: not
// configured), and the check interval. Only an https URL is taken: any other leaves the manager
// without an endpoint, and its start-up logs "OTA: ota_endpoint must be an https URL; no
// updates are checked" once.
void OTA_SetEndpoint(const char* base);
// The configured target build ("firmware/version"; the running build when it is missing or
// negative; 0 for the newest of the channel).
uint32_t OTA_Target(void);
void OTA_SetCheckInterval(uint32_t ms);
// The configured channel when it is [A-Za-z0-9._-]{1,32}, else "stable".
const char* OTA_Channel(void);
// Reads a build list. Names must be digits and ".bin" (a build above 0 within 32 bits), hashes
// 32 hex digits; other entries are skipped (a bad hash is logged). Ties keep the first entry.
// Results: 0; -1 the text is not a JSON object with a "list" array.
int OTA_ReadBuildList(const char* text, uint32_t length, uint32_t target, OTA_Choice* choice);
// The build to start for that choice, or 0 for none (each outcome logged).
uint32_t OTA_Decide(uint32_t target, const OTA_Choice* choice);
