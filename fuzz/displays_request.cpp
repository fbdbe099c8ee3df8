// The "Displays" service over arbitrary requests: the input is a method name, a newline and a
// request body (any JSON, or none when it does not parse). The registry holds two pages, the
// file transfer reports the state the input picks, and the request is also offered as a page
// of its own. Files are written in a private temporary folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/Folder.h"
#include "apps/App.h"
#include "com/ComMessage.h"
#include "com/FileTransfer.h"
#include "core/VexaCore.h"
#include "devices/Displays.h"

namespace {

int g_state = 0;
int g_handles = 0;

int Open(const char* path, FileTransferFile** file) {
  if (!path || g_state < 0) return -1;
  g_handles++;
  *file = (FileTransferFile*)&g_state;
  return 0;
}
int State(FileTransferFile*) { return g_state; }
float Progress(FileTransferFile*) { return 0.25f; }
const char* Url(FileTransferFile*) { return "https://files.example/x?key=00"; }
void Close(FileTransferFile** file) {
  g_handles--;
  *file = nullptr;
}

bool g_encrypted = false;
bool Encrypted(const ComMessage*) { return g_encrypted; }

Displays g_registry;
json_t* g_pages[2];
char g_dir[] = "/tmp/vexa-fuzz-displays-XXXXXX";

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(g_dir) || chdir(g_dir) != 0) abort();
  atexit(RemoveFolder);
  _Folder_Create("tmp");
  const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  ComID_FromMAC(&g_VexaCore.device, mac);
  g_VexaCore.config = json_pack("{s:s,s:i}", "name", "KTX01", "area", 4);
  FileTransfer_Ops ops{Open, State, Progress, Url, Close};
  FileTransfer_SetOps(&ops);
  App_SetEncryptedCheck(Encrypted);
  if (Displays_Initialize(&g_registry, "Displays") != 0) abort();
  g_pages[0] = json_pack("{s:s,s:s}", "uuid", "0b6c2d4e-1a2b-4c3d-8e9f-001122334455", "path", "/a");
  g_pages[1] = json_pack("{s:s,s:b,s:i}", "uuid", "f00dbabe-0000-4000-8000-0000000000b2", "editable", 1, "time", 3);
  for (json_t* p : g_pages) Displays_RegisterDisplay(&g_registry, p);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_state = (int)(data[0] % 17) - 1;  // -1 makes the open fail
  g_encrypted = data[0] & 0x80;
  const char* text = (const char*)data + 1;
  size_t rest = size - 1;
  const char* newline = (const char*)memchr(text, '\n', rest);
  size_t methodLength = newline ? (size_t)(newline - text) : rest;
  std::string method(text, methodLength > 128 ? 128 : methodLength);
  json_t* request = newline ? json_loadb(newline + 1, rest - methodLength - 1, JSON_DECODE_ANY, nullptr) : nullptr;

  ComMessage m;
  ComMessage_Clear(&m);
  m.type = ComMessage_Type_Request;
  if (ComMessage_SetMethodString(&m, method.c_str()) != 0) ComValue_Clear(&m.method);
  json_t* reply = nullptr;
  Displays_JSONMessageReceived(&g_registry, &m, request, &reply, 0);
  json_decref(reply);

  if (Displays_RegisterDisplay(&g_registry, request) == 0) Displays_UnregisterDisplay(&g_registry, request);
  if (g_registry.displays.count != 2 || g_handles != 0) __builtin_trap();
  json_decref(request);
  return 0;
}
