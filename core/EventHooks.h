// A list of callbacks that a module raises events on. Hooks may be added or removed from inside
// a callback, their own included.
#pragma once

#include <climits>
#include <cstdint>

#include "Libs/LinkedList.h"

#define EVENTHOOKS_ALL INT_MAX

struct EventHooks;
struct EventHook;
typedef int (*EventHook_Callback)(EventHooks* hooks, int32_t eventId, EventHook* hook, void* data);

struct EventHook {
  int32_t eventId;  // EVENTHOOKS_ALL: every event
  void* userData;
  EventHook_Callback fn;
  uint8_t removed;
};

struct EventHooks {
  LinkedList hooks;
  void* owner;
  uint32_t depth;  // nesting of EventHooks_NewEvent calls; removals wait until it is 0
};

int EventHooks_Initialize(EventHooks* hooks, void* owner);
// The new hook, or nullptr when no memory.
EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t eventId, void* userData, EventHook_Callback fn);
EventHook* EventHooks_Hook(EventHooks* hooks, void* userData, EventHook_Callback fn);
// Result 0. Safe from inside a callback.
int EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
// Calls every matching hook in registration order; the largest result, never below 0.
int EventHooks_NewEvent(EventHooks* hooks, int32_t eventId, void* data);
void EventHooks_Dispose(EventHooks* hooks);
