// What the fuzz targets around the virtual device manager share: a private working folder (in
// memory when /dev/shm exists) removed at exit, quiet standard output, JSON through the
// allocation layer, the task worker and scheduler, the registered encryption check and the
// in-memory cloud side. Header-only; one workspace per fuzz target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "apps/App.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "tests/support/VirtualCloud.h"

struct FuzzWorkspace {
  static inline char folder[64];
  static inline bool ready = false;
  static inline VirtualCloud cloud;

  // True once everything stands; the first call sets it up.
  static bool Setup(const char* name, App_EncryptedCheck check) {
    if (folder[0]) return ready;
    snprintf(folder, sizeof(folder), "%s/fuzz_%s_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", name);
    if (!mkdtemp(folder)) return false;
    atexit(Remove);
    if (!freopen("/dev/null", "w", stdout)) return false;
    json_set_alloc_funcs(Alloc, WAllocator_Free);
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    App_SetEncryptedCheck(check);
    ready = cloud.Open();
    return ready;
  }

 private:
  static void* Alloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }
  static void Remove() {
    if (!folder[0] || chdir(folder) != 0) return;
    Folder_RemoveAll(".");
    if (chdir("/") == 0) rmdir(folder);
  }
};
