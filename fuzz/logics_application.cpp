// Logic applications built from arbitrary documents: the input is the application document of a
// "LOGIC" device. The test block types (sources and sinks of every value type) and the page
// blocks (and every block type of the table) are available, so links, scopes, points, inline pages and storage are reached; the
// application then runs a few turns with pulses and is committed over with the same document.
// Runs in a private folder emptied after every input; the fuzzer's working directory is restored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "apps/App.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualManager.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "tests/support/FuzzWorker.h"
#include "tests/support/FuzzWorkspace.h"
#include "tests/support/LogicsFixture.h"

namespace {

bool Trusted(const ComMessage*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!FuzzWorkspace::Setup("logics", Trusted)) return 0;
  TestTypes::Register();
  json_t* application = json_loadb((const char*)data, size, 0, nullptr);
  if (!application) return 0;
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) {
    json_decref(application);
    return 0;
  }
  Logics* root = nullptr;
  if (chdir(FuzzWorkspace::folder) == 0 && VirtualManager_Initialize() == 0 && Logics_Initialize("Logics", &root) == 0) {
    json_t* document = json_pack("{s:s,s:s,s:O}", "id", "0c1d2e3f-4a5b-4c6d-8e7f-901234567890", "name", "fuzz",
                                 "data", application);
    VirtualDevice* device = nullptr;
    if (document && VirtualManager_CreateDevice("LOGIC", document, &device) == 0) {
      auto* app = (LogicsApp*)device->handle;
      for (int turn = 0; app && turn < 6; turn++) {
        double now = 10.0 + turn * 0.4;
        LogicsApp_Work(app, LogicsApp_NextPulse(app, now), now);
      }
      VirtualManager_Work(20000);
      VirtualDevice_SetData(device, application);
      VirtualDevice_CommitData(device);
    }
    json_decref(document);
  }
  Logics_Dispose(root);
  VirtualManager_Dispose();
  FuzzWorkspace::cloud.Drain(30000);
  FuzzWorker_Sweep();
  Folder_RemoveAll("virtual");
  Folder_RemoveAll("Logics");
  Folder_RemoveAll("PH");
  if (fchdir(home) != 0) abort();
  close(home);
  json_decref(application);
  return 0;
}
