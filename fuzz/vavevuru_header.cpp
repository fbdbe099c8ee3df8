// The time-series store on an arbitrary file: the header reader, and on a header it accepts the
// end computation, back-searching reads, one write at the end and the report. Nothing may read
// or write outside the file, divide by zero or loop without bound. Runs in a private folder (in
// memory when /dev/shm exists).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "Libs/ComValue.h"
#include "Libs/VavevuRU.h"

static const char kId[] = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
static char s_folder[64];
static char s_file[128];

static void RemoveFolder() {
  if (s_file[0]) unlink(s_file);
  if (s_folder[0]) rmdir(s_folder);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store logs every step; the log is not what is being tested.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  snprintf(s_folder, sizeof(s_folder), "%s/fuzz_vavevuru_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(s_folder)) abort();
  snprintf(s_file, sizeof(s_file), "%s/%s.cdb", s_folder, kId);
  atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FILE* f = fopen(s_file, "wb");
  if (!f) return 0;
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  VavevuRU db;
  if (VavevuRU_Initialize(&db, s_folder, kId) == 0) {
    if (db.interval == 0 || db.type >= COMVALUE_TYPE_COUNT) __builtin_trap();
    uint64_t end = VavevuRU_GetEndTime(&db);
    ComValue v;
    for (uint64_t t : {db.startTime, end, end + db.interval * 9, (uint64_t)UINT64_MAX}) {
      uint64_t at = t;
      if (VavevuRU_GetValue(&db, &at, &v, 1) == 0 && (at < db.startTime || at > t)) __builtin_trap();
    }
    ComValue_Clear(&v);
    v.type = db.type;
    uint64_t at = end;
    uint64_t before = db.store.size;
    VavevuRU_SetValue(&db, &at, &v, 1);
    if (db.store.size > before + 2048) __builtin_trap();  // one block at most
    VavevuRU_Print(&db);
    VavevuRU_Dispose(&db);
  }
  unlink(s_file);
  return 0;
}
