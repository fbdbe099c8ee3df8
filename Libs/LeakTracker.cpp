#include "Libs/LeakTracker.h"

// Tracking is not kept yet: the hooks accept every block and record nothing.
void LeakTracker_OnAlloc(void* p, uint32_t size) {
  (void)p;
  (void)size;
}

void LeakTracker_OnFree(void* p) { (void)p; }
