// Self-update manager. The build list is outside input: a name counts only as digits followed by
// ".bin" and a hash only as exactly 32 hex digits, so nothing else of the reply reaches a URL or
// a digest. A reply that arrives while an update already runs is dropped.
#include "apps/OTA.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Hex.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "com/ComMessage.h"
#include "com/SimpleHTTPClient.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"

OTA* g_OTA = nullptr;

namespace {

char g_Endpoint[OTA_URL_CAPACITY];  // empty: not configured
bool g_EndpointRefused = false;     // an endpoint was given that is not https
uint32_t g_BaseInterval = OTA_CHECK_INTERVAL_MS;
char g_Channel[40];

uint32_t Target() {
  int32_t v = JSON_getInt(g_VexaCore.config, "firmware/version", (int32_t)OTA_RUNNING_BUILD, nullptr);
  return v < 0 ? OTA_RUNNING_BUILD : (uint32_t)v;
}

// "<digits>.bin" with a value 1 to 2^32 - 1.
bool ParseBuildName(const char* name, uint32_t* build) {
  if (!name) return false;
  uint64_t v = 0;
  const char* p = name;
  for (; isdigit((unsigned char)*p); ++p) {
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  if (p == name || strcmp(p, ".bin") != 0 || v == 0) return false;
  *build = (uint32_t)v;
  return true;
}

bool ParseHash(const char* text, uint8_t out[16]) {
  if (!text || strlen(text) != 32) return false;
  for (int i = 0; i < 32; ++i)
    if (!isxdigit((unsigned char)text[i])) return false;
  return hex_parse(text, 32, out, 16) == 16;
}

void Backoff(uint64_t now) {
  g_OTA->nextRequest = now + g_OTA->interval;
  uint64_t doubled = (uint64_t)g_OTA->interval * 2;
  g_OTA->interval = (uint32_t)(doubled > OTA_MAX_CHECK_INTERVAL_MS ? OTA_MAX_CHECK_INTERVAL_MS : doubled);
}

void CheckLatestCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
  OTA* ota = (OTA*)user;
  if (!ota || ota != g_OTA) return;
  ota->listInFlight = 0;
  uint64_t now = SystemMonotonicMS(nullptr);
  if (ota->started) {
    wrintf("OTA_CheckLatestCallback: update running, list ignored\r\n");
    return;
  }
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
    return Backoff(now);
  }
  const char* body = SimpleHTTPClient_GetResponse(client);
  wrintf("OTA_CheckLatestCallback: %s\r\n", body ? body : "");
  uint32_t target = Target();
  OTA_Choice choice;
  if (OTA_ReadBuildList(body, SimpleHTTPClient_GetResponseLength(client), target, &choice) != 0) {
    wrintf("OTA_CheckLatestCallback: Failed to parse JSON\r\n");
    return Backoff(now);
  }
  uint32_t build = OTA_Decide(target, &choice);
  if (build == 0) return Backoff(now);
  int rc = OTA_Start((int32_t)build, build == target ? choice.targetHash : choice.latestHash);
  if (rc != 0) {
    wrintf("OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i\r\n", build, rc);
    Backoff(now);
  }
}

int Reply(json_t** reply, const char* text, int rc) {
  if (reply && text) *reply = json_string(text);
  return rc;
}

// Sets "firmware"/"version" (adding {"version", "channel": "stable"} when there is no member
// "firmware") and writes the configuration when it changed.
void StoreTarget(int32_t version) {
  json_t* config = nullptr;
  VexaCore_ReadConfig(&config);
  JSONRef live(config);
  if (!config) return;
  JSONRef copy(json_deep_copy(config));
  if (!copy.value) return;
  json_t* firmware = json_object_get(copy.value, "firmware");
  if (!json_is_object(firmware)) {
    json_object_set_new(copy.value, "firmware", json_pack("{s:i,s:s}", "version", version, "channel", OTA_DEFAULT_CHANNEL));
  } else {
    json_t* old = json_object_get(firmware, "version");
    if (json_is_integer(old) && json_integer_value(old) == version) return;
    json_object_set_new(firmware, "version", json_integer(version));
  }
  VexaCore_WriteConfig(copy.value);
}

}  // namespace

void OTA_SetEndpoint(const char* base) {
  if (!base) base = "";
  // The endpoint hands out code that runs as the controller: only a verified TLS peer counts.
  g_EndpointRefused = *base && strncmp(base, "https://", 8) != 0;
  size_t n = g_EndpointRefused ? 0 : strnlen(base, sizeof(g_Endpoint) - 1);
  memcpy(g_Endpoint, base, n);
  g_Endpoint[n] = '\0';
}

uint32_t OTA_Target(void) { return Target(); }

void OTA_SetCheckInterval(uint32_t ms) {
  g_BaseInterval = ms ? ms : OTA_CHECK_INTERVAL_MS;
  if (g_OTA) g_OTA->interval = g_BaseInterval;
}

const char* OTA_Channel(void) {
  const char* c = JSON_getString(g_VexaCore.config, "firmware/channel", OTA_DEFAULT_CHANNEL, nullptr);
  size_t n = c ? strlen(c) : 0;
  bool ok = n >= 1 && n <= 32;
  for (size_t i = 0; ok && i < n; ++i)
    ok = isalnum((unsigned char)c[i]) || c[i] == '.' || c[i] == '_' || c[i] == '-';
  snprintf(g_Channel, sizeof(g_Channel), "%s", ok ? c : OTA_DEFAULT_CHANNEL);
  return g_Channel;
}

int OTA_ReadBuildList(const char* text, uint32_t length, uint32_t target, OTA_Choice* choice) {
  memset(choice, 0, sizeof(*choice));
  if (!text) return -1;
  JSONRef doc(json_loadb(text, length, 0, nullptr));
  json_t* list = json_object_get(doc.value, "list");
  if (!json_is_array(list)) return -1;
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) {
    uint32_t build = 0;
    if (!ParseBuildName(json_string_value(json_object_get(entry, "name")), &build)) continue;
    json_t* hashValue = json_object_get(entry, "hash");
    if (!hashValue) continue;
    uint8_t hash[16];
    if (!ParseHash(json_string_value(hashValue), hash)) {
      wrintf("OTA_CheckLatestCallback: Invalid hash for version %u\r\n", build);
      continue;
    }
    if (build == target && !choice->found) {
      choice->found = 1;
      memcpy(choice->targetHash, hash, 16);
    }
    if (build > choice->latest) {
      choice->latest = build;
      memcpy(choice->latestHash, hash, 16);
    }
  }
  return 0;
}

uint32_t OTA_Decide(uint32_t target, const OTA_Choice* c) {
  wrintf("OTA_CheckLatestCallback: latest: %u, target: %u (found: %s)\r\n", c->latest, target, c->found ? "true" : "false");
  if (target == 0) {
    if (c->latest <= OTA_RUNNING_BUILD) {
      wrintf("OTA_CheckLatestCallback: No new firmware available.\r\n");
      return 0;
    }
    wrintf("OTA_CheckLatestCallback: New firmware version available: %u\r\n", c->latest);
    return c->latest;
  }
  if (!c->found) {
    wrintf("OTA_CheckLatestCallback: Target firmware version %u not found on server.\r\n", target);
    return 0;
  }
  if (target == OTA_RUNNING_BUILD) {
    wrintf("OTA_CheckLatestCallback: Target firmware version %u already installed.\r\n", target);
    return 0;
  }
  if (target > OTA_RUNNING_BUILD) wrintf("OTA_CheckLatestCallback: Target firmware version %u available for update.\r\n", target);
  else wrintf("OTA_CheckLatestCallback: Target firmware version %u available for downgrade.\r\n", target);
  return target;
}

int OTA_Initialize(void) {
  if (g_OTA) return 1;
  g_OTA = (OTA*)WAllocator_Calloc(sizeof(OTA));
  if (!g_OTA) return -1;
  g_OTA->interval = g_BaseInterval;
  ComValue channel;
  ComValue_Clear(&channel);
  // The parser returns the number of characters it read.
  if (ComValue_Parse("STRING(OTA)", &channel) > 0) {
    int rc = App_SpawnSession(&channel, OTA_SESSION_NAME, OTA_JSONMessageReceived, g_OTA, &g_OTA->session,
                              &g_OTA->sessionHook);
    if (rc != 0) wrintf("OTA_Initialize: VexaCore_SpawnSession: %i\r\n", rc);
  }
  ComValue_Clear(&channel);
  if (g_EndpointRefused) wrintf("OTA: ota_endpoint must be an https URL; no updates are checked\r\n");
  else if (!g_Endpoint[0]) wrintf("OTA: not configured (option ota_endpoint), no updates are checked\r\n");
  g_OTA->task = StateMachineWorker_CreateTask(g_OTA, OTA_TaskFunc, "OTA", nullptr);
  return 0;
}

void OTA_TaskFunc(StateMachineTask* task, uint64_t now) {
  OTA* ota = g_OTA;
  if (!ota) return;
  // The once-a-second comparison is the task's only time, and without an endpoint it has nothing
  // to compare for; a Work hook has times of its own that it does not tell, so with one the task
  // keeps the worker's safety interval.
  if (!ota->Work) {
    StateMachineWorker_RunBy(task, !g_Endpoint[0]              ? STATEMACHINE_RUN_NEVER
                                   : now >= ota->nextCheck ? now + 1000
                                                           : ota->nextCheck);
  }
  if (now >= ota->nextCheck) {
    ota->nextCheck = now + 1000;
    uint32_t target = Target();
    if (g_Endpoint[0] && !ota->started && !ota->listInFlight && now >= ota->nextRequest &&
        target != OTA_RUNNING_BUILD) {
      SimpleHTTPClient_Config config = {};
      snprintf(config.url, sizeof(config.url), "%s/devices/%s/hw%i/%s/?json=true", g_Endpoint, OTA_DEVICE_TYPE, 0,
               OTA_Channel());
      config.timeout = OTA_LIST_TIMEOUT_MS;
      config.deadlineMs = OTA_LIST_DEADLINE_MS;
      config.callback = CheckLatestCallback;
      config.user = ota;
      wrintf("OTA_TaskFunc: Checking for firmware at %s\n", config.url);
      if (SimpleHTTPClient_GET(&config) == 0) ota->listInFlight = 1;
      else Backoff(now);
    }
  }
  if (ota->Work) ota->Work(now);
}

int OTA_Start(int32_t version, const uint8_t hash[16]) {
  if (!g_OTA) return -1;
  int rc = OTA_Stop();
  if (rc < 0) {
    wrintf("OTA_Stop failed: %i\r\n", rc);
    return -2;
  }
  g_OTA->version = version;
  if (!g_OTA->Start) return -3;
  if (!g_Endpoint[0]) return -5;
  char url[OTA_URL_CAPACITY];
  int n = snprintf(url, sizeof(url), "%s/devices/%s/hw%i/%s/%i.bin", g_Endpoint, OTA_DEVICE_TYPE, 0, OTA_Channel(),
                   (int)version);
  if (n < 0 || n >= (int)sizeof(url)) return -4;
  wrintf("OTA_Start: Starting OTA for version %i, URL: %s\r\n", (int)version, url);
  rc = g_OTA->Start(url, hash);
  if (rc != 0) {
    wrintf("g_OTA->Start failed: %i\r\n", rc);
    return -4;
  }
  g_OTA->started = 1;
  return 0;
}

int OTA_Stop(void) {
  if (!g_OTA) return -1;
  if (!g_OTA->started) return 1;
  if (g_OTA->Stop) {
    int rc = g_OTA->Stop();
    if (rc != 0) {
      wrintf("g_OTA->Stop failed: %i\r\n", rc);
      return -2;
    }
  }
  g_OTA->started = 0;
  return 0;
}

void OTA_Failed(void) {
  if (!g_OTA) return;
  g_OTA->started = 0;
  Backoff(SystemMonotonicMS(nullptr));
}

namespace {

// Pause and Resume: the hook's result, logged "g_OTA-><name> failed: %i" when it fails.
int CallHook(int (*hook)(void), const char* name) {
  if (!g_OTA || !hook) return -1;
  int rc = hook();
  if (rc != 0) {
    wrintf("g_OTA->%s failed: %i\r\n", name, rc);
    return -2;
  }
  return 0;
}

}  // namespace

int OTA_Pause(void) { return CallHook(g_OTA ? g_OTA->Pause : nullptr, "Pause"); }
int OTA_Resume(void) { return CallHook(g_OTA ? g_OTA->Resume : nullptr, "Resume"); }

int OTA_Status(float* progress) {
  if (!g_OTA || !g_OTA->Status) return -1;
  return g_OTA->Status(progress);
}

int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t) {
  (void)context;
  if (!App_ArrivedEncrypted(message)) {
    ComMessage_Print("OTA_JSONMessageReceived: Message not decrypted!", message);
    return -1;
  }
  if (message->method.type != ComValue_Type_STRING) return -1;
  const char* method = message->method.payload.STRING;
  if (strcmp(method, "start") == 0) {
    json_t* v = json_object_get(request, "version");
    if (!json_is_integer(v) || json_integer_value(v) < 0 || json_integer_value(v) > INT32_MAX)
      return Reply(reply, "Invalid version", -1);
    int32_t version = (int32_t)json_integer_value(v);
    uint8_t hash[16];
    if (!ParseHash(json_string_value(json_object_get(request, "hash")), hash)) return Reply(reply, "Invalid hash", -1);
    if ((uint32_t)version == OTA_RUNNING_BUILD) return Reply(reply, "Version is already installed", -1);
    int rc = OTA_Start(version, hash);
    if (rc != 0) return Reply(reply, "OTA_Start failed", rc);
    StoreTarget(version);
    return 0;
  }
  if (strcmp(method, "stop") == 0) {
    int rc = OTA_Stop();
    if (rc != 0) return Reply(reply, "OTA_Stop failed", rc);
    StoreTarget((int32_t)OTA_RUNNING_BUILD);
    return 0;
  }
  if (strcmp(method, "pause") == 0) {
    int rc = OTA_Pause();
    return rc != 0 ? Reply(reply, "OTA_Pause failed", rc) : 0;
  }
  if (strcmp(method, "resume") == 0) {
    int rc = OTA_Resume();
    return rc != 0 ? Reply(reply, "OTA_Resume failed", rc) : 0;
  }
  if (strcmp(method, "status") == 0) {
    float progress = 0;
    int state = OTA_Status(&progress);
    if (reply) *reply = json_pack("{s:i,s:f,s:i}", "state", state, "progress", (double)progress, "version", g_OTA ? g_OTA->version : 0);
    return 0;
  }
  return Reply(reply, "Unknown method", -1);
}

void OTA_Dispose(void) {
  if (!g_OTA) return;
  OTA_Stop();
  App_ReleaseSession(&g_OTA->session, &g_OTA->sessionHook);
  if (g_OTA->task) StateMachineWorker_DeleteTask(g_OTA->task);
  WAllocator_Free(g_OTA);
  g_OTA = nullptr;
}
