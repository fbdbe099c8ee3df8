// Event hooks. A callback may unhook itself or any other hook while NewEvent walks the list:
// unhooking during a walk only marks the hook (marked hooks are skipped), and the outermost
// walk sweeps the marked hooks when it ends. Hooks added during a walk are appended and are
// called by that same walk when it reaches them.
#include "core/EventHooks.h"

#include "Libs/WAllocator.h"

int EventHooks_Initialize(EventHooks* hooks, void* owner) {
  LinkedList_Initialize(&hooks->hooks);
  hooks->owner = owner;
  hooks->depth = 0;
  return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t eventId, void* userData, EventHook_Callback fn) {
  auto* hook = (EventHook*)WAllocator_Calloc(sizeof(EventHook));
  if (!hook) return nullptr;
  hook->eventId = eventId;
  hook->userData = userData;
  hook->fn = fn;
  if (LinkedList_AddLast(&hooks->hooks, hook) != 0) {
    WAllocator_Free(hook);
    return nullptr;
  }
  return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* userData, EventHook_Callback fn) {
  return EventHooks_HookEvent(hooks, EVENTHOOKS_ALL, userData, fn);
}

static void _EventHooks_Sweep(EventHooks* hooks) {
  for (LinkedListNode* n = hooks->hooks.first; n;) {
    LinkedListNode* next = n->next;
    auto* hook = (EventHook*)n->item;
    if (hook->removed) {
      LinkedList_RemoveNode(&hooks->hooks, n);
      WAllocator_Free(hook);
    }
    n = next;
  }
}

int EventHooks_Unhook(EventHooks* hooks, EventHook* hook) {
  if (!hook) return 0;
  if (hooks->depth > 0) {
    hook->removed = 1;
    return 0;
  }
  if (LinkedList_Remove(&hooks->hooks, hook)) WAllocator_Free(hook);
  return 0;
}

int EventHooks_NewEvent(EventHooks* hooks, int32_t eventId, void* data) {
  int result = 0;
  hooks->depth++;
  for (LinkedListNode* n = hooks->hooks.first; n; n = n->next) {
    auto* hook = (EventHook*)n->item;
    if (hook->removed) continue;
    if (hook->eventId != EVENTHOOKS_ALL && hook->eventId != eventId) continue;
    int r = hook->fn(hooks, eventId, hook, data);
    if (r > result) result = r;
  }
  if (--hooks->depth == 0) _EventHooks_Sweep(hooks);
  return result;
}

void EventHooks_Dispose(EventHooks* hooks) {
  while (hooks->hooks.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&hooks->hooks));
  LinkedList_Dispose(&hooks->hooks);
  hooks->depth = 0;
}
