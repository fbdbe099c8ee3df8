// Displays registry and service. The registry holds one reference to each description; the
// list is only changed by registration calls, never while a request walks it (both run in the
// single task loop, and no handler step registers anything).
#include "devices/Displays.h"

#include <cstdio>
#include <cstring>

#include "Libs/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/WAllocator.h"
#include "Libs/tinydir.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "com/ComMessage.h"
#include "com/FileTransfer.h"
#include "core/VexaCore.h"

Displays g_Displays;

// The description's "uuid" parsed strictly; false when it has none or it is not a UUID.
static bool _Displays_UUIDOf(json_t* description, uuid* id) {
  const char* text = json_is_object(description) ? js_getString(description, "uuid") : nullptr;
  return text && uuid_Validate(text) && uuid_Parse(id, text) == 0;
}

static LinkedListNode* _Displays_Find(Displays* registry, const uuid* id) {
  for (LinkedListNode* n = registry->displays.first; n; n = n->next) {
    uuid other;
    if (_Displays_UUIDOf((json_t*)n->item, &other) && uuid_Compare(&other, id) == 0) return n;
  }
  return nullptr;
}

int Displays_SpawnSession(Displays* registry) {
  if (!registry) return -1;
  if (registry->session) return 0;
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, DISPLAYS_CHANNEL, 0);
  int rc = App_SpawnSession(&channel, DISPLAYS_SESSION_NAME, Displays_JSONMessageReceived, registry,
                            &registry->session, &registry->sessionHook);
  if (rc != 0) wrintf("Displays: no \"Displays\" session (%i)\r\n", rc);
  return rc;
}

void Displays_ReleaseSession(Displays* registry) {
  if (registry) App_ReleaseSession(&registry->session, &registry->sessionHook);
}

int Displays_Initialize(Displays* registry, const char* folderName) {
  if (!registry) return -1;
  memset(registry, 0, sizeof(*registry));
  if (wString_Initialize(&registry->folderName, 16) != 0 ||
      wString_Set(&registry->folderName, folderName ? folderName : DISPLAYS_FOLDER) != 0 ||
      Folder_Create(registry->folderName.str) < 0) {
    wString_Dispose(&registry->folderName);
    memset(registry, 0, sizeof(*registry));
    return -1;
  }
  LinkedList_Initialize(&registry->displays);
  Displays_SpawnSession(registry);
  registry->live = 1;
  return 0;
}

int Displays_InitializeGlobal(void) { return Displays_Initialize(&g_Displays, DISPLAYS_FOLDER); }

int Displays_InitializePtr(const char* folderName, Displays** out) {
  return WAllocator_InitializePtr(out, [&](Displays* d) { return Displays_Initialize(d, folderName); });
}

int Displays_Dispose(Displays* registry) {
  if (!registry || !registry->live) return 0;
  if (registry->displays.count > 0) return 1;
  Displays_ReleaseSession(registry);
  LinkedList_Clear(&registry->displays);
  wString_Dispose(&registry->folderName);
  memset(registry, 0, sizeof(*registry));
  return 0;
}

int Displays_DisposePtr(Displays** registry) {
  if (!registry || !*registry) return 0;
  int rc = Displays_Dispose(*registry);
  if (rc == 0) {
    WAllocator_Free(*registry);
    *registry = nullptr;
  }
  return rc;
}

void Displays_DisposeGlobal(void) { (void)Displays_Dispose(&g_Displays); }

int Displays_RegisterDisplay(Displays* registry, json_t* description) {
  uuid id;
  if (!registry || !registry->live || !_Displays_UUIDOf(description, &id)) return -1;
  if (_Displays_Find(registry, &id)) return 1;
  if (LinkedList_AddLast(&registry->displays, json_incref(description)) != 0) {
    json_decref(description);
    return -1;
  }
  return 0;
}

void Displays_UnregisterDisplay(Displays* registry, json_t* description) {
  uuid id;
  if (!registry || !registry->live || !_Displays_UUIDOf(description, &id)) return;
  LinkedListNode* node = _Displays_Find(registry, &id);
  if (!node) return;
  json_decref((json_t*)LinkedList_RemoveNode(&registry->displays, node));
}

json_t* Displays_GetDisplay(Displays* registry, const char* uuidText) {
  uuid id;
  if (!registry || !registry->live || !uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0)
    return nullptr;
  LinkedListNode* node = _Displays_Find(registry, &id);
  return node ? (json_t*)node->item : nullptr;
}

int Displays_LoadPath(Displays* registry, const char* path) {
  (void)registry;
  tinydir_cursor dir = {};
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped || tinydir_open(&dir, mapped) != 0) return -1;
  static const char kEnding[] = ".display";
  for (; dir.has_next; tinydir_next(&dir)) {
    tinydir_entry entry;
    if (tinydir_readfile(&dir, &entry) != 0) continue;
    size_t n = strlen(entry.name);
    bool isDisplay = n >= sizeof(kEnding) - 1 && strcmp(entry.name + n - (sizeof(kEnding) - 1), kEnding) == 0;
    (void)isDisplay;  // the pages come from the logic applications; nothing is loaded from files
  }
  tinydir_close(&dir);
  return 0;
}

// ---- the service ------------------------------------------------------------------------------

static const char* _Displays_DeviceText(void) { return ComID_ToString(&g_VexaCore.device); }

static int _Displays_SetStartpage(ComMessage* message, json_t* request, json_t** reply) {
  // The start page is what every display client shows first: only a trusted session may set it.
  if (!App_ArrivedEncrypted(message)) {
    wrintf("SetStartpage: refused, the request was not encrypted\r\n");
    return -1;
  }
  if (!json_is_object(request)) return -1;
  int rc = 0;
  int written = jansson_dump_file(request, DISPLAYS_STARTPAGE_FILE, JSON_DUMP_FILE);
  if (written != 0) {
    wrintf("jansson_dump_file: %i", written);
    rc = -2;
  }
  wrintf("SetStartpage: %i", rc);
  *reply = json_object();
  return rc;
}

static int _Displays_GetStartpage(json_t** reply) {
  FileTransferFile* file = nullptr;
  if (FileTransfer_Open(DISPLAYS_STARTPAGE_FILE, &file) != 0) return 0;
  if (FileTransfer_GetState(file) == FileTransfer_State_Done)
    *reply = json_pack("{s:i,s:s}", "version", 1, "url", FileTransfer_GetURL(file));
  FileTransfer_Close(&file);
  return 0;
}

// The configuration's "area" is a number; the list carries it as text.
static json_t* _Displays_AreaText(json_t* config) {
  json_t* area = json_is_object(config) ? json_object_get(config, "area") : nullptr;
  if (json_is_string(area)) return json_string(json_string_value(area));
  if (json_is_integer(area)) {
    char text[32];
    snprintf(text, sizeof(text), "%" JSON_INTEGER_FORMAT, json_integer_value(area));
    return json_string(text);
  }
  return json_string("");
}

static int _Displays_GetList(Displays* registry, json_t* request, json_t** reply) {
  JSONRef apps(json_array());
  for (LinkedListNode* n = registry->displays.first; n; n = n->next) {
    json_t* d = (json_t*)n->item;
    json_t* time = json_object_get(d, "time");
    json_array_append_new(apps.get(),
                          json_pack("{s:s,s:s,s:s,s:s,s:b,s:I}", "uuid", jansson_readString(d, "uuid"), "path",
                                    jansson_readString(d, "path"), "description", jansson_readString(d, "description"),
                                    "icon", jansson_readString(d, "icon"), "editable",
                                    JSON_getBool(d, "editable", 0, nullptr), "time",
                                    json_is_integer(time) ? json_integer_value(time) : (json_int_t)0));
  }
  json_t* config = g_VexaCore.config;
  const char* name = json_is_object(config) ? jansson_readString(config, "name") : "";
  JSONRef list(json_pack("{s:s,s:s,s:o,s:O}", "uuid", _Displays_DeviceText(), "name", name, "area",
                         _Displays_AreaText(config), "apps", apps.get()));
  if (!list) return -1;
  JSONText text(list.get(), JSON_DUMP_COMPACT);
  if (!text) return -1;
  wrintf("%s\r\n", text.get());
  char hash[64];
  snprintf(hash, sizeof(hash), "%s", MD5_HashToString(text.get(), strlen(text.get())));
  const char* previous = json_is_object(request) ? js_getString(request, "hash") : nullptr;
  if (previous && strcmp(previous, hash) == 0) return 1;
  json_object_set_new(list.get(), "hash", json_string(hash));
  wrintf("LOAD SENT: %s\r\n", hash);
  *reply = list.release();
  return 0;
}

static int _Displays_GetDisplay(Displays* registry, json_t* request, json_t** reply) {
  const char* wanted = json_is_object(request) ? js_getString(request, "uuid") : nullptr;
  json_t* description = Displays_GetDisplay(registry, wanted);
  uuid id;
  if (!description || !_Displays_UUIDOf(description, &id)) return -1;
  char path[64];
  snprintf(path, sizeof(path), DISPLAYS_STAGING_FORMAT, id.text);
  FileTransferFile* file = nullptr;
  int opened = FileTransfer_Open(path, &file);
  wrintf("vorpClient_OpenFile: %i", opened);
  if (opened != 0) return -2;
  int state = FileTransfer_GetState(file);
  json_t* out = json_pack("{s:i,s:i}", "version", 1, "state", state);
  int rc;
  switch (state) {
    case FileTransfer_State_Done:
      File_Remove(path);
      json_object_set_new(out, "url", json_string(FileTransfer_GetURL(file)));
      rc = 0;
      break;
    case FileTransfer_State_Error:
      rc = -3;
      break;
    case FileTransfer_State_NoLocalFile: {
      int written = jansson_dump_file(description, path, JSON_DUMP_FILE);
      if (written != 0) wrintf("jansson_dump_file: %i", written);
      rc = written == 0 ? 1 : -3;
      break;
    }
    case FileTransfer_State_Sending:
      json_object_set_new(out, "progress", json_real(FileTransfer_GetProgress(file)));
      rc = 2;
      break;
    default:
      wrintf("Unhandled vorpClientFile_State: %i", state);
      rc = 1;
      break;
  }
  FileTransfer_Close(&file);
  wrintf("GetDisplay: %i", rc);
  *reply = out;
  return rc;
}

static int _Displays_Get(Displays* registry, json_t* request) {
  const char* wanted = json_is_object(request) ? js_getString(request, "uuid") : nullptr;
  if (!wanted) return -1;
  return Displays_GetDisplay(registry, wanted) ? 0 : -2;
}

int Displays_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply,
                                 uint64_t nowMs) {
  (void)nowMs;
  auto* registry = (Displays*)context;
  if (!registry || !message || !reply || message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.STRING;
  wrintf("Displays_JSONMessageReceived: %s\r\n", method);
  if (strcmp(method, "Discover") == 0) {
    *reply = json_pack("{s:s}", "uuid", _Displays_DeviceText());
    return 0;
  }
  if (strcmp(method, "SetStartpage") == 0) return _Displays_SetStartpage(message, request, reply);
  if (strcmp(method, "GetStartpage") == 0) return _Displays_GetStartpage(reply);
  if (strcmp(method, "GetList") == 0) return _Displays_GetList(registry, request, reply);
  if (strcmp(method, "GetDisplay") == 0) return _Displays_GetDisplay(registry, request, reply);
  if (strcmp(method, "get") == 0) return _Displays_Get(registry, request);
  ComMessage_Print("Displays_JSONMessageReceived", message);
  return 0;
}
