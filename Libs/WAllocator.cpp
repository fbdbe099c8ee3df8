#include "Libs/WAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/LeakTracker.h"

namespace {
WAllocator_RefuseHook g_Refuse = nullptr;
}

void WAllocator_SetRefuseHook(WAllocator_RefuseHook hook) { g_Refuse = hook; }

void* WAllocator_Alloc(uint32_t size) {
  if (g_Refuse && g_Refuse(size)) return nullptr;
  void* p = malloc(size ? size : 1);
  LeakTracker_OnAlloc(p, size);
  return p;
}

void WAllocator_Free(void* p) {
  if (!p) return;
  LeakTracker_OnFree(p);
  free(p);
}

void* WAllocator_Calloc(uint32_t size) {
  void* p = WAllocator_Alloc(size);
  if (p) memset(p, 0, size);
  return p;
}

int WAllocator_Realloc(void** p, uint32_t oldLength, uint32_t newSize) {
  if (!p) return -1;
  if (oldLength >= newSize) return 0;
  void* n = WAllocator_Alloc(newSize);
  if (!n) return -1;
  if (*p && oldLength) memcpy(n, *p, oldLength);
  WAllocator_Free(*p);
  *p = n;
  return 0;
}

void* wAlloc(uint32_t size) { return WAllocator_Alloc(size); }

void* wCalloc(uint32_t count, uint32_t size) {
  // The product is taken as 32 bits; an overflowing product is refused rather than wrapped.
  uint64_t total = (uint64_t)count * size;
  if (total > UINT32_MAX) return nullptr;
  return WAllocator_Calloc((uint32_t)total);
}

void wFree(void* p) { WAllocator_Free(p); }

void* wRealloc(void* p, uint32_t size) {
  // The heap's own resize. The tracker forgets the old block only once the resize has
  // succeeded; a failed resize leaves the old block live and registered.
  uintptr_t old = (uintptr_t)p;  // only the address is handed on, never the block
  void* n = realloc(p, size ? size : 1);
  if (!n) return nullptr;
  LeakTracker_OnFreeAddress(old);
  LeakTracker_OnAlloc(n, size);
  return n;
}
