// The "VirtualDevice" service on arbitrary requests: the input's first line is the method, the
// rest the request body. A fresh manager per input holds two devices with points of a model
// that builds them from its data (one point connected to the other device), and after the
// request the manager runs a turn, so points, connections, staged data and commits that a
// request made are worked and written. The request body is also stored as a third device's
// document file and as the first device's staged file before the request, so the file
// loading, the kept ".bad" copy, "get" and "commit" read it as stored data. Requests count as trusted on odd first bytes and as
// plain otherwise. Runs in a private folder whose "virtual" is emptied after every input; the
// fuzzer's own working directory is restored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "apps/App.h"
#include "com/ComMessage.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualManager.h"
#include "tests/support/FuzzWorker.h"
#include "tests/support/FuzzWorkspace.h"
#include "tests/support/VirtualFakes.h"

namespace {

bool s_trusted = false;
bool Trusted(const ComMessage*) { return s_trusted; }

const char kDevice[] =
    R"j({"id":"%s","name":"%s","data":{"points":[{"name":"in","type":9},{"name":"n","type":10},)j"
    R"j({"name":"bell","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"},{"name":"out","direction":1,"type":1}]}})j";

void AddDevice(const char* id, const char* name) {
  char text[sizeof(kDevice) + 64];
  snprintf(text, sizeof(text), kDevice, id, name);
  json_t* document = json_loads(text, 0, nullptr);
  VirtualManager_CreateDevice("FAKE", document, nullptr);
  json_decref(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!FuzzWorkspace::Setup("virtual", Trusted)) return 0;
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return 0;
  if (chdir(FuzzWorkspace::folder) == 0 && VirtualManager_Initialize() == 0) {
    FakeModel fake("FAKE");
    fake.Attach(VirtualManager_RegisterModel(nullptr, "device", "FAKE", "Fuzz model"));
    AddDevice("0c1d2e3f-4a5b-4c6d-8e7f-901234567890", "a");
    AddDevice("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "b");
    VirtualDevice* a = nullptr;
    if (VirtualManager_GetDeviceByID("0c1d2e3f-4a5b-4c6d-8e7f-901234567890", &a) == 0)
      VirtualDevice_ConnectPoint(a, "in", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.out");
    const uint8_t* body = (const uint8_t*)memchr(data, '\n', size);
    size_t bodySize = body ? size - (size_t)(body - data) - 1 : 0;
    for (const char* path : {"virtual/cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee.FAKE",
                             "virtual/0c1d2e3f-4a5b-4c6d-8e7f-901234567890.save"}) {
      if (FILE* f = fopen(path, "wbe")) {
        if (bodySize) fwrite(body + 1, 1, bodySize, f);
        fclose(f);
      }
    }
    VirtualManager_LoadDevice(VirtualManager_GetModel("FAKE"), "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee", nullptr);

    const uint8_t* newline = (const uint8_t*)memchr(data, '\n', size);
    size_t methodLength = newline ? (size_t)(newline - data) : size;
    std::string method((const char*)data, methodLength > 128 ? 128 : methodLength);
    size_t rest = newline ? size - methodLength - 1 : 0;
    s_trusted = size > 0 && (data[0] & 1);
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    ComMessage_SetMethodString(&m, method.c_str());
    json_t* request = json_loadb(newline ? (const char*)newline + 1 : "", rest, JSON_DECODE_ANY, nullptr);
    json_t* reply = nullptr;
    VirtualManager_JSON_Received(g_VirtualManager, &m, request, &reply, 1000);
    json_decref(reply);
    json_decref(request);
    for (uint64_t now : {2000u, 3000u, 14000u}) VirtualManager_Work(now);
    VirtualManager_Dispose();
    FuzzWorkspace::cloud.Drain(20000);  // reports and answers queued by the turn
    FuzzWorker_Sweep();
    Folder_RemoveAll("virtual");
  }
  if (fchdir(home) != 0) abort();
  close(home);
  return 0;
}
