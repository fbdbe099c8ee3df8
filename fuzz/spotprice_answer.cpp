// The spot-price feed's answer on arbitrary bytes: parsed and stored into the price series as
// the fetch callback does, then the figures are recomputed over what was stored. Runs in a
// private folder (in memory when /dev/shm exists); the fuzzer's own working directory is
// restored after every input, so its corpus and artifact paths hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VavevuRU.h"
#include "services/Spotprice.h"

static char s_folder[64];
static char s_home[4096];

// The wall clock stands still early in a month: a run does not depend on the day it runs on,
// and the month's figures, read sample by sample from the first of the month, take a day and a
// half of samples rather than up to a month of them. A seed stores prices of these days.
static uint64_t EarlyInAMonth() { return 1767351600000ull; }  // 2026-01-02 12:00 in CET

static void RemoveFolder() {
  if (!s_folder[0] || chdir(s_folder) != 0) return;
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(s_folder);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t applied = 1;
  static bool ready = false;
  if (!ready) {
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneFlag(&applied);
    SystemTime_SetSources(nullptr, EarlyInAMonth);
    if (!freopen("/dev/null", "w", stdout)) return 0;
    snprintf(s_folder, sizeof(s_folder), "%s", access("/dev/shm", W_OK) == 0 ? "/dev/shm/spotXXXXXX" : "/tmp/spotXXXXXX");
    if (!mkdtemp(s_folder) || !getcwd(s_home, sizeof(s_home))) return 0;
    atexit(RemoveFolder);
    ready = true;
  }
  if (chdir(s_folder) != 0) return 0;
  Spotprice service;
  memset(&service, 0, sizeof(service));
  Spotprice_CreateDatabase(&service);
  _Spotprice_StoreAnswer(&service, reinterpret_cast<const char*>(data), size);
  Spotprice_Update(&service);
  if (service.database) VavevuRU_Delete(service.database);
  VavevuRU_DisposePtr(&service.database);
  if (chdir(s_home) != 0) abort();
  return 0;
}
