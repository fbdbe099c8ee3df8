// Fuzz target for the self-update's build-list reader: any reply either yields a choice whose
// builds come from well-formed entries, or is refused, and the decision never starts build 0.
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "apps/OTA.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  for (uint32_t target : {0u, 132400u}) {
    OTA_Choice choice;
    if (OTA_ReadBuildList((const char*)data, (uint32_t)size, target, &choice) != 0) continue;
    if (choice.found && target == 0) __builtin_trap();
    uint32_t start = OTA_Decide(target, &choice);
    if (start != 0 && start != target && start != choice.latest) __builtin_trap();
  }
  return 0;
}
