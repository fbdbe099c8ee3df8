// Leak tracker hooks called by WAllocator for every block. The tracker itself (sites,
// statistics, reports) builds on these two entry points.
#pragma once

#include <cstdint>

// Records a new block; an empty address is ignored.
void LeakTracker_OnAlloc(void* p, uint32_t size);
// Forgets a block before it is released; an empty or unknown address is ignored.
void LeakTracker_OnFree(void* p);
