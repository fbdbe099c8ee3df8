// The core configuration loader on an arbitrary "config.json": load, repairs, the bad copy,
// the write-back and the time-zone lookup, then the same bytes as an update merged into the
// live document. Runs in a private folder (in memory when /dev/shm exists); the fuzzer's own
// working directory is restored after every input, so its corpus and artifact paths hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"

static void* FuzzAlloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }

static char s_folder[64];

static void RemoveFolder() {
  if (!s_folder[0] || chdir(s_folder) != 0) return;
  unlink(VEXACORE_CONFIG_FILE);
  unlink(VEXACORE_CONFIG_BAD_FILE);
  if (chdir("/") == 0) rmdir(s_folder);
}

static bool Setup() {
  if (s_folder[0]) return true;
  snprintf(s_folder, sizeof(s_folder), "%s/fuzz_core_config_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(s_folder)) return false;
  atexit(RemoveFolder);
  json_set_alloc_funcs(FuzzAlloc, WAllocator_Free);
  static const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  memset(&g_VexaCore, 0, sizeof(g_VexaCore));
  ComID_FromMAC(&g_VexaCore.device, mac);
  // The configuration logs every step; keep the fuzzer's output readable.
  return freopen("/dev/null", "w", stdout) != nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Setup()) return 0;
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return 0;
  if (chdir(s_folder) == 0) {
    unlink(VEXACORE_CONFIG_BAD_FILE);
    FILE* f = fopen(VEXACORE_CONFIG_FILE, "wbe");
    if (f) {
      fwrite(data, 1, size, f);
      fclose(f);
      ComValue_Clear(&g_VexaCore.network);
      json_t* out = nullptr;
      VexaCore_ReadConfig(&out);
      JSON_getString(g_VexaCore.config, VEXACORE_CONFIG_TZ_PATH, VEXACORE_DEFAULT_TZ, nullptr);
      json_t* update = json_loadb((const char*)data, size, JSON_DECODE_ANY, nullptr);
      VexaCore_UpdateConfig(update);
      if (update) json_decref(update);
      if (out) json_decref(out);
      VexaCore_ReleaseConfig();
    }
  }
  if (fchdir(home) != 0) abort();
  close(home);
  return 0;
}
