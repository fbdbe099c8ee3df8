// The webhook REST answers (past the token check) on arbitrary requests: the first byte picks the
// method (GET, PUT, POST, DELETE, HEAD, OPTIONS or an unknown number), the rest up to the first newline is the path, what follows
// the body. One manager with one webhook device (a float, an integer point named "INT/RTC", a
// text and a boolean input) lives for the whole run, so writes of one input are read by later
// ones; after each request the device's turn adopts what was written. The answer must be one
// complete response. Runs in a private folder removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "com/SimpleHTTPServer.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualManager.h"
#include "devices/WebHook.h"
#include "devices/WebHookVAPP.h"
#include "tests/support/VirtualCloud.h"

namespace {

char s_folder[64];
VirtualCloud s_cloud;
VirtualDevice* s_device = nullptr;

void* FuzzAlloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }

void RemoveFolder() {
  if (!s_folder[0] || chdir(s_folder) != 0) return;
  Folder_RemoveAll("virtual");
  rmdir("virtual");
  if (chdir("/") == 0) rmdir(s_folder);
}

const char kDevice[] =
    R"j({"id":"0c1d2e3f-4a5b-4c6d-8e7f-901234567890","name":"Room","data":{"points":[)j"
    R"j({"name":"temp"},{"name":"INT/RTC","type":7,"value":"I32(3)"},{"name":"s","type":12,"value":"STRING(x)"},)j"
    R"j({"name":"on","type":9,"direction":0,"value":"BOOL(False)"}]}})j";

bool Setup() {
  if (s_folder[0]) return s_device != nullptr;
  snprintf(s_folder, sizeof(s_folder), "%s/fuzz_webhook_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(s_folder) || chdir(s_folder) != 0) return false;
  atexit(RemoveFolder);
  if (!freopen("/dev/null", "w", stdout)) return false;
  json_set_alloc_funcs(FuzzAlloc, WAllocator_Free);
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  if (!s_cloud.Open() || VirtualManager_Initialize() != 0) return false;
  VirtualModel* model = VirtualManager_RegisterModel(nullptr, WEBHOOK_MODEL_TYPE, WEBHOOK_MODEL_KEY, WEBHOOK_MODEL_NAME);
  if (!model) return false;
  model->create = WebHook_Create;
  model->get = WebHook_Get;
  model->destroy = WebHook_Destroy;
  json_t* document = json_loads(kDevice, 0, nullptr);
  VirtualManager_CreateDevice(WEBHOOK_MODEL_KEY, document, &s_device);
  json_decref(document);
  return s_device != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Setup() || size == 0) return 0;
  static const int kMethods[] = {SimpleHTTPServer_Method_GET, SimpleHTTPServer_Method_PUT,
                                 SimpleHTTPServer_Method_POST, SimpleHTTPServer_Method_DELETE,
                                 SimpleHTTPServer_Method_HEAD, SimpleHTTPServer_Method_OPTIONS, -1};
  SimpleHTTPServer_Request request;
  memset(&request, 0, sizeof(request));
  request.method = kMethods[data[0] % 7];
  const uint8_t* text = data + 1;
  size_t left = size - 1;
  const uint8_t* newline = (const uint8_t*)memchr(text, '\n', left);
  size_t pathLength = newline ? (size_t)(newline - text) : left;
  if (pathLength >= sizeof(request.path)) pathLength = sizeof(request.path) - 1;
  memcpy(request.path, text, pathLength);  // a NUL inside ends the path, as the parser's would
  if (newline) {
    size_t bodyLength = left - (size_t)(newline - text) - 1;
    if (bodyLength >= sizeof(request.body)) bodyLength = sizeof(request.body) - 1;
    memcpy(request.body, newline + 1, bodyLength);
    request.bodyLength = (int32_t)bodyLength;
    request.contentLength = request.bodyLength;
  }

  SimpleHTTPServer_Connection connection;
  memset(&connection, 0, sizeof(connection));
  if (Buffer_Allocate(&connection.output, 256, 1) != 0) return 0;
  WebHook_Serve(&request, &connection);
  static const char kStatusLine[] = "HTTP/1.1 ";
  if (!connection.answered || connection.output.length < sizeof(kStatusLine) - 1 ||
      memcmp(connection.output.data, kStatusLine, sizeof(kStatusLine) - 1) != 0)
    abort();
  Buffer_Free(&connection.output);
  WebHook_DeviceWork(s_device, 1000);
  return 0;
}
