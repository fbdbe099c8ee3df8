// The allocation layer: all of the system's own heap memory, the JSON library's included, is
// taken and released here, and every block is reported to the leak tracker.
#pragma once

#include <cstdint>

// size bytes from the heap, reported to LeakTracker_OnAlloc; nullptr when the heap is exhausted.
void* WAllocator_Alloc(uint32_t size);
// Reports p to LeakTracker_OnFree, then releases it; nullptr is allowed.
void WAllocator_Free(void* p);
// WAllocator_Alloc followed by zero-filling.
void* WAllocator_Calloc(uint32_t size);
// Grows *p from oldLength to newSize bytes. Results: 0 done (also when oldLength >= newSize,
// which changes nothing); -1 no memory (*p is untouched).
int WAllocator_Realloc(void** p, uint32_t oldLength, uint32_t newSize);

// Short aliases; nothing in the system calls them.
void* wAlloc(uint32_t size);
void* wCalloc(uint32_t count, uint32_t size);
void wFree(void* p);
void* wRealloc(void* p, uint32_t size);

// Allocates one T through WAllocator and constructs it; wDelete destroys and frees it.
#include <new>
#include <utility>
template <typename T, typename... A>
T* wNew(A&&... args) {
  void* mem = WAllocator_Alloc((uint32_t)sizeof(T));
  return mem ? new (mem) T(std::forward<A>(args)...) : nullptr;
}
template <typename T>
void wDelete(T* p) {
  if (!p) return;
  p->~T();
  WAllocator_Free(p);
}
