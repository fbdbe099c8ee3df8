// Loading, repairing, merging and writing the core configuration. The live document is
// g_VexaCore.config; it is only ever replaced whole, after its file was written, so a reader
// that holds a reference keeps a consistent document.
#include "core/VexaCoreConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/Backoff.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "core/Args.h"
#include "core/VexaCore.h"

const char* VexaCore_DefaultRights(void) {
  const char* option = Args_Read(VEXACORE_CONFIG_RIGHTS_OPTION);
  return option && *option ? option : VEXACORE_CONFIG_DEFAULT_RIGHTS;
}

// The device's id text, copied out of the shared ComID text buffer.
static void _VexaCoreConfig_DeviceId(char out[UUID_TEXT_LENGTH + 1]) {
  strncpy(out, ComID_ToString(&g_VexaCore.device), UUID_TEXT_LENGTH);
  out[UUID_TEXT_LENGTH] = 0;
}

// The document a device without a configuration starts from; a network UUID is made first
// when the core record holds none.
static json_t* _VexaCoreConfig_BuildDefault(void) {
  if (g_VexaCore.network.type != ComValue_Type_UUID) {
    ComValue_Randomize(&g_VexaCore.network, ComValue_Type_UUID);
  }
  char id[UUID_TEXT_LENGTH + 1];
  _VexaCoreConfig_DeviceId(id);
  return json_pack("{s:i, s:s, s:s, s:s, s:n, s:i, s:s}", "version", VEXACORE_CONFIG_VERSION, "id", id, "network",
                   ComValue_ToString(&g_VexaCore.network), "name", VEXACORE_CONFIG_DEFAULT_NAME, "location", "area",
                   VEXACORE_CONFIG_DEFAULT_AREA, "rights", VexaCore_DefaultRights());
}

static void _VexaCoreConfig_SetLive(json_t* doc) {
  json_t* old = g_VexaCore.config;
  g_VexaCore.config = doc;
  if (old) json_decref(old);
}

// Set while the file is there but could not be read (or may not be replaced): the defaults in
// memory are never written over it, and the file is read again on a back-off until it reads.
static bool s_held = false;
static Backoff s_retry;

bool VexaCore_ConfigHeld(void) { return s_held; }

static void _VexaCoreConfig_Hold(bool held) {
  s_held = held;
  if (held) Backoff_Start(&s_retry, SystemMonotonicMS(nullptr), VEXACORE_CONFIG_RETRY_FIRST_MS);
  else Backoff_Stop(&s_retry);
}

int VexaCore_WriteConfig(json_t* newConfig) {
  if (s_held) {
    wrintf("Refused to write config.json: it could not be read, and the defaults in memory are not saved over "
           "it\r\n");
    return VEXACORE_CONFIG_HELD;
  }
  json_t* doc = newConfig ? newConfig : g_VexaCore.config;
  if (!doc) {
    // Nothing live yet: the default document becomes live even if writing it fails, so that
    // the core always runs with a configuration.
    doc = _VexaCoreConfig_BuildDefault();
    if (!doc) return -1;
    _VexaCoreConfig_SetLive(doc);
  }
  wrintf("Writing config to file...\r\n");
  JSON_LogSummary("Data", doc, JSON_DUMP_COMPACT);
  // An operator's link to a real file stays: the file it leads to is replaced.
  int r = JSON_SaveLinkedDocument(doc, VEXACORE_CONFIG_FILE, JSON_DUMP_FILE);
  if (r != 0) {
    wrintf("jansson_dump_file: %i\r\n", r);
    return -2;
  }
  if (newConfig && newConfig != g_VexaCore.config) _VexaCoreConfig_SetLive(json_incref(newConfig));
  return 0;
}

// An existing file that does not hold a JSON object is moved aside under a name no older copy
// has, so that writing the defaults loses nothing. True when there is nothing left in the way of
// the defaults.
static bool _VexaCoreConfig_KeepBad(const json_error_t* error) {
  if (!File_Exist(VEXACORE_CONFIG_FILE)) return true;
  char kept[FOLDER_BUFFER_SIZE];
  // Through a link, the file it leads to is kept beside itself (VEXACORE_CONFIG_BAD_FILE for a
  // plain file).
  if (JSON_KeepLinkedDocumentAside(VEXACORE_CONFIG_FILE, kept, sizeof(kept)) != 0) {
    wrintf("config.json is not readable and could not be kept; the defaults are not written\r\n");
    return false;
  }
  wrintf("config.json is not readable (%s); kept as %s\r\n", error ? error->text : "", kept);
  return true;
}

// Loads the file into the live document. True when it holds no JSON object and the defaults
// are to be created (the file, if any, was kept). When it could not be kept, or could not be
// read at all for now (a transient failure, not a broken document), the defaults are made live
// here without being written and the file is left alone.
static bool _VexaCoreConfig_Load(void) {
  json_error_t error;
  memset(&error, 0, sizeof(error));
  int reason = JSON_DOC_MISSING;
  json_t* doc = JSON_LoadLinkedDocument(VEXACORE_CONFIG_FILE, 0, &error, &reason);
  if (doc && !json_is_object(doc)) {
    snprintf(error.text, sizeof(error.text), "%s", "not a JSON object");
    json_decref(doc);
    doc = nullptr;
    reason = JSON_DOC_BROKEN;
  }
  if (doc) {
    _VexaCoreConfig_Hold(false);
    _VexaCoreConfig_SetLive(doc);
    return false;
  }
  _VexaCoreConfig_SetLive(nullptr);
  // Only a plain file that is there and does not parse is kept aside and replaced by the
  // defaults; one that cannot be read as a document now (its permissions, a FIFO, its size), a
  // link the controller may not follow, or a linked file that does not parse is left alone.
  bool alone = reason != JSON_DOC_MISSING && reason != JSON_DOC_BROKEN;
  if (alone) {
    wrintf("config.json could not be read (%s); running on the defaults, the file is left alone\r\n", error.text);
  } else if (!_VexaCoreConfig_KeepBad(&error)) {
    alone = true;
  }
  _VexaCoreConfig_Hold(alone);
  if (alone) _VexaCoreConfig_SetLive(_VexaCoreConfig_BuildDefault());
  return !alone;
}

// The repairs of a loaded document, member by member; the rest of the document stays.
// True when a member was repaired or reported, so the document is written back.
static bool _VexaCoreConfig_Repair(json_t* doc) {
  bool repaired = false;

  char id[UUID_TEXT_LENGTH + 1];
  _VexaCoreConfig_DeviceId(id);
  if (strcmp(JSON_getString(doc, "id", "", nullptr), id) != 0) {
    wrintf("Warning! Device ID in config.json does not match the current device ID!\r\n");
    json_object_set_new(doc, "id", json_string(id));
    repaired = true;
  }

  // An invalid network value is only reported: the member stays, and the core record keeps
  // what it held before.
  const char* network = JSON_getString(doc, "network", nullptr, nullptr);
  wrintf("Network: \"%s\"\r\n", network ? network : "");
  int parsed = ComValue_Parse(network, &g_VexaCore.network);
  if (!network || parsed < 1) {
    wrintf("Warning! Not a valid network id! (%i)\r\n", parsed);
    repaired = true;
  }

  if (!*JSON_getString(doc, "rights", "", nullptr)) {
    json_object_set_new(doc, "rights", json_string(VexaCore_DefaultRights()));
    repaired = true;
  }
  return repaired;
}

int VexaCore_ReadConfig(json_t** out) {
  if (!out || !g_VexaCore.config) {
    bool repaired = false;
    if (_VexaCoreConfig_Load()) {
      VexaCore_WriteConfig(nullptr);
      repaired = true;
    }
    if (g_VexaCore.config) {
      if (_VexaCoreConfig_Repair(g_VexaCore.config)) repaired = true;
      JSON_LogSummary(VEXACORE_CONFIG_FILE, g_VexaCore.config, JSON_DUMP_COMPACT);
      if (repaired && !s_held) VexaCore_WriteConfig(nullptr);
    }
  }
  if (out) *out = g_VexaCore.config ? json_incref(g_VexaCore.config) : nullptr;
  return 0;
}

int VexaCore_UpdateConfig(json_t* update) {
  if (!update) {
    wrintf("VexaCore_UpdateConfig: _Config is NULL\r\n");
    return -1;
  }
  if (!json_is_object(update) || !g_VexaCore.config) {
    wrintf("VexaCore_UpdateConfig: %s\r\n", g_VexaCore.config ? "the update is not an object" : "no configuration");
    return -1;
  }
  JSONRef copy(json_deep_copy(g_VexaCore.config));
  // The update is copied too, so that the live document shares nothing with the caller's
  // request.
  JSONRef source(json_deep_copy(update));
  if (!copy || !source) {
    wrintf("VexaCore_UpdateConfig: out of memory\r\n");
    return -1;
  }
  // The configuration holds the owner's mail and location: only sizes and digests are logged.
  JSON_LogSummary("Original", copy.get(), JSON_DUMP_COMPACT);
  JSON_LogSummary("Update", source.get(), JSON_DUMP_COMPACT);
  jansson_update(source.get(), copy.get());
  JSON_LogSummary("New", copy.get(), JSON_DUMP_COMPACT);
  return VexaCore_WriteConfig(copy.get());
}

int VexaCore_RetryConfig(uint64_t nowMs) {
  if (!s_held) return 1;
  if (nowMs < s_retry.at) return 2;
  Backoff retry = s_retry;
  ComValue running = g_VexaCore.network;
  json_t* defaults = json_incref(g_VexaCore.config);
  _VexaCoreConfig_SetLive(nullptr);
  VexaCore_ReadConfig(nullptr);
  if (s_held) {
    // Still not readable: the defaults stay live, the next try waits twice as long.
    json_decref(g_VexaCore.config);
    g_VexaCore.config = defaults;
    g_VexaCore.network = running;
    s_retry = retry;
    Backoff_Grow(&s_retry, nowMs, VEXACORE_CONFIG_RETRY_MAX_MS);
    return 2;
  }
  json_decref(defaults);
  wrintf("config.json could be read again; its settings apply\r\n");
  return ComValue_Compare(&running, &g_VexaCore.network) == 0 ? 0 : VEXACORE_CONFIG_NEW_NETWORK;
}

uint64_t VexaCore_ConfigRetryDue(void) { return s_held ? s_retry.at : UINT64_MAX; }

void VexaCore_ReleaseConfig(void) {
  _VexaCoreConfig_SetLive(nullptr);
  _VexaCoreConfig_Hold(false);
}
