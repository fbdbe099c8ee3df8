// A schedule document from arbitrary bytes: the schedule is opened from it (read, items made,
// written back when it needs saving), stepped through a few seconds of its work and written
// out again, then disposed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "Libs/File.h"
#include "Libs/wString.h"
#include "services/wScheduleV2.h"

namespace {

char g_folder[64];

void _Remove() {
  std::string cmd = std::string("rm -rf ") + g_folder;
  if (system(cmd.c_str()) != 0) return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wSchedulesV2* collection = nullptr;
  if (!collection) {
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    if (!freopen("/dev/null", "w", stdout)) return 0;
    snprintf(g_folder, sizeof(g_folder), "%s/fuzz_schedule_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(g_folder)) return 0;
    atexit(_Remove);
    if (wSchedulesV2_Initialize(g_folder, &collection) != 0) return 0;
  }
  static const char kUuid[] = "5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  const std::string path = std::string(g_folder) + "/" + kUuid + ".json";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  char names[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2_OUTPUT_NAME + 1] = {"Fan", "Pump"};
  wScheduleV2* s = nullptr;
  if (wSchedulesV2_OpenOrCreate(collection, kUuid, "Fuzz", names, &s) == 0) {
    for (uint64_t now = 1000; now <= 4000; now += 1000) wScheduleV2_Work(s, now);
    wString text;
    wString_Initialize(&text, 256);
    wScheduleV2_GetData(s, 1, &text);
    wString_Dispose(&text);
    wSchedulesV2_RemoveSchedule(collection, s);
  }
  return 0;
}
