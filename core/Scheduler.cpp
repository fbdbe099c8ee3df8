// Scheduler. A timer callback may remove its own or any other timer, or add new ones, while
// the walk is running. Removal during a walk only marks the timer; the walk sweeps marked
// timers once it has finished, so it never stands on a freed node. New timers are appended and
// are looked at in the same turn when the walk gets to them.
#include "core/Scheduler.h"

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

Scheduler* g_Scheduler = nullptr;

static constexpr uint64_t kAlignPeriods[] = {
    1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull, 31536000000ull,
};

uint64_t Scheduler_Align(uint64_t t, uint64_t interval) {
  if (interval == 0) return 0;
  uint64_t period = 0;
  for (uint64_t p : kAlignPeriods) {
    if (p >= interval) {
      period = p;
      break;
    }
  }
  if (period == 0) return 0;
  uint64_t within = t % period;
  uint64_t step = (within / interval + 1) * interval;
  return (t - within) + (step < period ? step : period);
}

int Scheduler_Initialize(void) {
  if (g_Scheduler) return 1;
  auto* s = (Scheduler*)WAllocator_Calloc(sizeof(Scheduler));
  if (!s) return -1;
  LinkedList_Initialize(&s->timers);
  s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", nullptr);
  if (!s->task) {
    WAllocator_Free(s);
    return -2;
  }
  g_Scheduler = s;
  return 0;
}

static uint64_t _Scheduler_Clock(const SchedulerTimer* t, uint64_t now, uint64_t wall) {
  return (t->flags & SCHEDULER_FLAG_WALLCLOCK) ? wall : now;
}

SchedulerTimer* Scheduler_New(void* userData, SchedulerTimer_Callback fn, uint64_t intervalMs, uint8_t flags) {
  if (!g_Scheduler) return nullptr;
  if ((flags & SCHEDULER_FLAG_ALIGNED) && Scheduler_Align(0, intervalMs) == 0) return nullptr;
  auto* t = (SchedulerTimer*)WAllocator_Calloc(sizeof(SchedulerTimer));
  if (!t) return nullptr;
  t->userData = userData;
  t->fn = fn;
  t->interval = intervalMs;
  t->flags = flags;
  uint64_t clock = (flags & SCHEDULER_FLAG_WALLCLOCK) ? SystemTimeMS(nullptr) : SystemMonotonicMS(nullptr);
  t->nextDue = (flags & SCHEDULER_FLAG_ALIGNED) ? Scheduler_Align(clock, intervalMs) : clock + intervalMs;
  if (LinkedList_AddLast(&g_Scheduler->timers, t) != 0) {
    WAllocator_Free(t);
    return nullptr;
  }
  // The scheduler's declared time predates this timer: its next turn declares again.
  StateMachineWorker_MoreWork(g_Scheduler->task);
  return t;
}

SchedulerTimer* Scheduler_Get(const void* userData) {
  if (!g_Scheduler) return nullptr;
  for (SchedulerTimer* t : LinkedList_Items<SchedulerTimer>(g_Scheduler->timers)) {
    if (!t->removed && t->userData == userData) return t;
  }
  return nullptr;
}

int Scheduler_Remove(const void* userData) {
  if (!g_Scheduler) return 1;
  for (SchedulerTimer* t : LinkedList_Items<SchedulerTimer>(g_Scheduler->timers)) {
    if (t->removed || t->userData != userData) continue;
    if (g_Scheduler->walking) {
      t->removed = 1;
    } else {
      LinkedList_Remove(&g_Scheduler->timers, t);
      WAllocator_Free(t);
    }
    return 0;
  }
  return 1;
}

static void _Scheduler_Sweep(Scheduler* s) {
  for (LinkedListNode* n = s->timers.first; n;) {
    LinkedListNode* next = n->next;
    auto* t = (SchedulerTimer*)n->item;
    if (t->removed) {
      LinkedList_RemoveNode(&s->timers, n);
      WAllocator_Free(t);
    }
    n = next;
  }
}

// The monotonic time of the earliest timer; a wall-clock timer counts by its distance from the
// wall clock now (a step of the clock is seen by the worker, which then runs this task again).
static uint64_t _Scheduler_NextDue(const Scheduler* s, uint64_t now, uint64_t wall) {
  uint64_t due = STATEMACHINE_RUN_NEVER;
  for (const SchedulerTimer* t : LinkedList_Items<SchedulerTimer>(s->timers)) {
    uint64_t at = t->nextDue;
    if (t->flags & SCHEDULER_FLAG_WALLCLOCK) at = t->nextDue > wall ? now + (t->nextDue - wall) : now;
    if (at < due) due = at;
  }
  return due;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now) {
  Scheduler* s = g_Scheduler;
  if (!task || !s || task->user != s) {
    wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
    return;
  }
  uint64_t wall = SystemTimeMS(nullptr);
  s->walking = 1;
  bool stopped = false, fired = false;
  for (LinkedListNode* n = s->timers.first; n; n = n->next) {
    auto* t = (SchedulerTimer*)n->item;
    if (t->removed) continue;
    uint64_t clock = _Scheduler_Clock(t, now, wall);
    if (clock < t->nextDue) continue;
    if (t->flags & SCHEDULER_FLAG_REPEAT) {
      // A late timer catches up one interval per turn.
      t->nextDue = (t->flags & SCHEDULER_FLAG_ALIGNED) ? Scheduler_Align(clock, t->interval) : t->nextDue + t->interval;
    } else {
      t->nextDue = 0;
    }
    t->fn(t->userData, now, wall, t->nextDue);
    fired = true;
    if (!t->removed && t->nextDue == 0) {
      // A one-shot timer is finished: it goes, and the timers behind it wait for the next turn.
      t->removed = 1;
      stopped = true;
      break;
    }
  }
  s->walking = 0;
  _Scheduler_Sweep(s);
  if (stopped) StateMachineWorker_MoreWork(task);  // the timers behind it may be due as well
  else StateMachineWorker_RunBy(task, _Scheduler_NextDue(s, now, SystemTimeMS(nullptr)));
  // A callback may have handed work to any task without saying so: the next pass runs them all.
  if (fired) StateMachineWorker_MoreWork(nullptr);
}

void Scheduler_Dispose(void) {
  Scheduler* s = g_Scheduler;
  if (!s) return;
  StateMachineWorker_DeleteTask(s->task);
  // Owners know their timers only by userData, so the timer records are the scheduler's and
  // go with it; the owners' own records are left alone.
  while (s->timers.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&s->timers));
  WAllocator_Free(s);
  g_Scheduler = nullptr;
}
