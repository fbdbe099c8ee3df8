// The app registry on arbitrary bytes, taken two ways: as a stored app document (load, repair,
// the bad copy, the write-back, the start with the stored settings) and as the JSON request of
// the per-app "write_config" and "read_config" and of the "Services" methods, marked as
// decrypted so that the methods behind the encryption check run too. Runs in a private folder
// (in memory when /dev/shm exists); the fuzzer's own working directory is restored after every
// input, so its corpus and artifact paths hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "Libs/WAllocator.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FuzzWorker.h"

static void* FuzzAlloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }

static const char kApp[] = "11111111-2222-4333-8444-555555555555";
static char s_folder[64];

static void RemoveFiles() {
  unlink("apps/11111111-2222-4333-8444-555555555555/config.json");
  unlink("apps/11111111-2222-4333-8444-555555555555/config.json.bad");
  unlink("apps/11111111-2222-4333-8444-555555555555/config.json.tmp");
}

static void RemoveFolder() {
  if (!s_folder[0] || chdir(s_folder) != 0) return;
  RemoveFiles();
  rmdir("apps/11111111-2222-4333-8444-555555555555");
  rmdir("apps");
  if (chdir("/") == 0) rmdir(s_folder);
}

// Requests count as encrypted, so the methods behind the check are reached too.
static bool AlwaysEncrypted(const ComMessage*) { return true; }

static bool Setup() {
  if (s_folder[0]) return true;
  App_SetEncryptedCheck(AlwaysEncrypted);
  snprintf(s_folder, sizeof(s_folder), "%s/fuzz_app_document_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(s_folder)) return false;
  atexit(RemoveFolder);
  json_set_alloc_funcs(FuzzAlloc, WAllocator_Free);
  StateMachineWorker_Initialize();
  // The registry logs every step; keep the fuzzer's output readable.
  return freopen("/dev/null", "w", stdout) != nullptr;
}

// Settings pass through with one member of the module's own added.
static json_t* Normalise(void*, json_t* config) {
  json_t* used = json_deep_copy(config);
  if (used) json_object_set_new(used, "seen", json_true());
  return used;
}

static void Call(int (*fn)(void*, ComMessage*, json_t*, json_t**, uint64_t), void* context, const char* method,
                 json_t* request) {
  ComMessage m;
  ComMessage_Clear(&m);
  ComMessage_SetMethodString(&m, method);
  m.cryptography.AES_Decrypted = 1;
  json_t* reply = nullptr;
  fn(context, &m, request, &reply, 0);
  json_decref(reply);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Setup()) return 0;
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return 0;
  if (chdir(s_folder) == 0 && Apps_InitializeGlobal() == 0) {
    RemoveFiles();
    mkdir("apps/11111111-2222-4333-8444-555555555555", 0755);
    FILE* f = fopen("apps/11111111-2222-4333-8444-555555555555/config.json", "wbe");
    if (f) {
      fwrite(data, 1, size, f);
      fclose(f);
    }
    App* app = nullptr;
    if (Apps_Register(kApp, "Fuzz", "1", 1, &app) == 0) {
      app->SetConfig = Normalise;
      App_Work(app, 0);
      json_t* request = json_loadb((const char*)data, size, JSON_DECODE_ANY, nullptr);
      Call(App_MessageReceived, app, "write_config", request);
      Call(App_MessageReceived, app, "read_config", request);
      for (const char* method : {"list", "enable", "disable", "Discover"})
        Call(Apps_JSONMessageReceived, g_Apps, method, request);
      json_decref(request);
    }
    Apps_DisposeGlobal();
    FuzzWorker_Sweep();
  }
  if (fchdir(home) != 0) abort();
  close(home);
  return 0;
}
