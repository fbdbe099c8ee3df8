// The allocation layer: all of the system's own heap memory, the JSON library's included, is
// taken and released here, and every block is reported to the leak tracker.
#pragma once

#include <cstdint>

// size bytes from the heap, reported to LeakTracker_OnAlloc; nullptr when the heap is exhausted.
void* WAllocator_Alloc(uint32_t size);
// Tests make memory run out with this: while a hook is set, an allocation it refuses (true)
// fails as an exhausted heap would. nullptr removes it.
typedef bool (*WAllocator_RefuseHook)(uint32_t size);
void WAllocator_SetRefuseHook(WAllocator_RefuseHook hook);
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

// The allocated-record lifecycle every `*_InitializePtr`/`*_DisposePtr` pair shares:
//   int Module_InitializePtr(args..., Module** out) {
//     return WAllocator_InitializePtr(out, [&](Module* m) { return Module_Initialize(m, args...); });
//   }
//   void Module_DisposePtr(Module** p) { WAllocator_DisposePtr(p, Module_Dispose); }
// The record is zeroed before init runs, so init may fail half-way; cleanup (when given) then
// releases what init left before the record is freed. init fails with a negative result; a
// result of 0 or more is success and is passed on (a module may report "created" that way).
// Results: 0 (or init's non-negative result) done, *out holds the record; -1 out is null or no
// memory; -2 init failed (the record is freed). On any failure *out is nullptr (when out is
// given).
#define WAllocator_INIT_NO_MEMORY -1
#define WAllocator_INIT_FAILED -2
struct WAllocator_NoCleanup {
  template <typename T>
  void operator()(T*) const {}
};
template <typename T, typename Init, typename Cleanup = WAllocator_NoCleanup>
int WAllocator_InitializePtr(T** out, Init&& init, Cleanup&& cleanup = Cleanup{}) {
  if (!out) return WAllocator_INIT_NO_MEMORY;
  *out = nullptr;
  T* record = (T*)WAllocator_Calloc((uint32_t)sizeof(T));
  if (!record) return WAllocator_INIT_NO_MEMORY;
  int rc = init(record);
  if (rc < 0) {
    cleanup(record);
    WAllocator_Free(record);
    return WAllocator_INIT_FAILED;
  }
  *out = record;
  return rc;
}
// Disposes and frees *p and empties the pointer first, so a dispose that reaches the owner's
// pointer again finds it empty; nothing happens for a null p or *p, so it is safe twice.
template <typename T, typename Dispose>
void WAllocator_DisposePtr(T** p, Dispose&& dispose) {
  if (!p || !*p) return;
  T* record = *p;
  *p = nullptr;
  dispose(record);
  WAllocator_Free(record);
}
