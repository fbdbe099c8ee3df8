// The "Core" session's JSON service, its event hook and the refresh of the central data. They
// read the live configuration of the core record as it is at the call; none keeps a reference
// to it beyond the call, so a "Write" that replaces the document leaves nothing dangling here.
#include "controller/VexaCoreService.h"

#include "com/AuthClient.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/Hex.h"
#include "Libs/JSON/JSON.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/OTA.h"
#include "com/CloudClient.h"
#include "com/ComMessage.h"
#include "core/VexaCore.h"
#include "com/wComSession.h"
#include "controller/CoreService.h"
#include "core/VexaCoreConfig.h"

static bool _Decrypted(const ComMessage* m) { return m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted; }

// A JSON text made by the library's allocator goes back to it.
// One log line with the compact request; a body that arrived encrypted is never shown.
static void _LogRequest(const ComMessage* m, json_t* request) {
  const char* method = m->method.payload.STRING;
  if (_Decrypted(m)) {
    wrintf_Limited("VexaCore_JSONMessageReceived", "VexaCore_JSONMessageReceived(%s): %s\r\n", wrintf_Quote(method),
                   "(encrypted)");
    return;
  }
  JSONText text(request, JSON_DUMP_COMPACT);
  wrintf_Limited("VexaCore_JSONMessageReceived", "VexaCore_JSONMessageReceived(%s): %s\r\n", wrintf_Quote(method),
                 text ? text.get() : "");
}

static json_t* _Discover(void) {
  json_t* config = g_VexaCore.config;
  return json_pack("{s:s, s:s}", "name", JSON_getString(config, "name", VEXACORE_SERVICE_DISCOVER_NAME, nullptr),
                   "location", JSON_getString(config, "location", "", nullptr));
}

static json_t* _Hardware(void) {
  json_t* config = g_VexaCore.config;
  // "ota" tells whether the self-update manager runs; "cloud" whether the auth client holds its
  // encrypted session to the auth server.
  const bool otaManager = g_OTA != nullptr;
  const bool authEncrypted = Auth_Client_IsConnected();
  return json_pack("{s:s, s:{s:s, s:i, s:b}, s:{s:i, s:b, s:s}, s:{s:b, s:b}}", "name",
                   JSON_getString(config, "name", VEXACORE_SERVICE_HARDWARE_NAME, nullptr), "hardware", "type",
                   VEXACORE_SERVICE_DEVICE_TYPE, "revision", 0, "pro", false, "firmware", "version",
                   (int)VEXACORE_BUILD, "ota", otaManager, "channel",
                   JSON_getString(config, VEXACORE_CONFIG_CHANNEL_PATH, VEXACORE_CONFIG_DEFAULT_CHANNEL, nullptr),
                   "connection", "cloud", authEncrypted, "wifi", false);
}

// The time zone a "Write" carried, applied at once; a text that is neither a POSIX rule nor a
// zone name of the system's database stays in the document but does not change the process's
// time zone.
static void _ApplyWrittenTimezone(json_t* request) {
  int err = 0;
  const char* rule = JSON_getString(request, VEXACORE_CONFIG_TZ_PATH, nullptr, &err);
  if (err != 0 || !rule) return;
  if (!VexaCore_IsTimezone(rule)) {
    wrintf("Not a timezone rule or zone name, not applied: %s\r\n", wrintf_Quote(rule));
    return;
  }
  VexaCore_ApplyTimezone(rule);
  g_VexaCore.tzApplied = 1;
}

static int _Write(json_t* request, json_t** reply) {
  int rc = VexaCore_UpdateConfig(request);
  if (rc != 0) {
    wrintf("VexaCore_UpdateConfig: %i\r\n", rc);
    *reply = json_string(rc == VEXACORE_CONFIG_HELD ? VEXACORE_SERVICE_WRITE_HELD : VEXACORE_SERVICE_WRITE_FAILED);
    return rc;
  }
  _ApplyWrittenTimezone(request);
  *reply = g_VexaCore.config ? json_incref(g_VexaCore.config) : nullptr;
  return 0;
}

int VexaCore_JSONMessageReceived(void* core, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs) {
  (void)core;
  (void)nowMs;
  json_t* ignored = nullptr;
  if (!reply) reply = &ignored;
  *reply = nullptr;
  if (!message || message->method.type != ComValue_Type_STRING) return -1;
  _LogRequest(message, request);
  const char* method = message->method.payload.STRING;

  int rc = 0;
  if (strcmp(method, "Discover") == 0) {
    *reply = _Discover();
  } else if (strcmp(method, "Hardware") == 0) {
    *reply = _Hardware();
  } else if (strcmp(method, "Read") == 0 || strcmp(method, "Write") == 0) {
    if (!App_ArrivedEncrypted(message)) {
      wrintf_Limited("VexaCore_JSONMessageReceived refusals",
                     "VexaCore_JSONMessageReceived(%s): refused, the request did not arrive encrypted\r\n",
                     wrintf_Quote(method));
      rc = -1;
    } else if (method[0] == 'R') {
      *reply = g_VexaCore.config ? json_incref(g_VexaCore.config) : nullptr;
    } else {
      rc = _Write(request, reply);
    }
  } else {
    *reply = json_string(VEXACORE_SERVICE_UNKNOWN_METHOD);
    rc = -1;
  }
  if (ignored) json_decref(ignored);
  return rc;
}

void VexaCore_UpdateCloudClientData(void) {
  char localIPs[VEXACORE_LOCAL_IPS_MAX + 1];
  CoreService_LocalIPs(localIPs, sizeof(localIPs));
  if (!g_CloudClient || !g_CloudClient->centralData) return;
  if (CoreService_FillCentralData(g_CloudClient->centralData, localIPs) != 0)
    wrintf("VexaCore_UpdateCloudClientData: the central data is incomplete\r\n");
  CloudClient_CentralData_Updated(g_CloudClient);
  // The central data holds the owner's mail and location: as when it is sent, only its size
  // and digest are logged.
  JSONText text(g_CloudClient->centralData, JSON_DUMP_LOG);
  wrintf("Updated central data: %u bytes, digest %s\r\n", text ? (unsigned)strlen(text.get()) : 0u,
         hex_toString(g_CloudClient->centralDigest, sizeof(g_CloudClient->centralDigest)));
}

int VexaCore_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data) {
  (void)hooks;
  (void)hook;
  wrintf("VexaCore_SessionEvent: %s", wComSession_Event_ToString(event));
  if (event == wComSession_Event_NewEncryptSpawn && data)
    wrintf("m_RemoteValidated = %s", BoolStr(((wComSession*)data)->m_RemoteValidated));
  return 0;
}
