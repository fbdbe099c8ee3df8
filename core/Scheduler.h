// Timers by monotonic or wall-clock deadlines, fired by the round-robin task "Scheduler".
// Repeating timers may be aligned to calendar-like periods (second, minute, hour, day, 7, 30
// and 365 days) so that, say, a 15-minute timer fires at every quarter of the hour.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "core/StateMachineWorker.h"

#define SCHEDULER_FLAG_WALLCLOCK 0x01
#define SCHEDULER_FLAG_REPEAT 0x02
#define SCHEDULER_FLAG_ALIGNED 0x04

typedef void (*SchedulerTimer_Callback)(void* userData, uint64_t nowMonotonicMs, uint64_t nowWallMs,
                                        uint64_t nextDue);

struct SchedulerTimer {
  void* userData;
  SchedulerTimer_Callback fn;
  uint64_t interval;
  uint64_t nextDue;  // on the timer's clock; 0 after a one-shot timer fired
  uint8_t flags;
  uint8_t removed;  // removed while the walk stood on it; freed by the walk
};

struct Scheduler {
  StateMachineTask* task;
  LinkedList timers;
  uint8_t walking;
};

extern Scheduler* g_Scheduler;

// Results: 0 done; 1 already initialised; -1 no memory; -2 no task (nothing is left behind).
int Scheduler_Initialize(void);
// New timer; nullptr when no memory, when there is no scheduler, or when an aligned timer has
// an interval of 0 or beyond the longest alignment period.
SchedulerTimer* Scheduler_New(void* userData, SchedulerTimer_Callback fn, uint64_t intervalMs, uint8_t flags);
SchedulerTimer* Scheduler_Get(const void* userData);
// Results: 0 removed; 1 no such timer. Safe from inside any timer callback.
int Scheduler_Remove(const void* userData);
// Next due time of an aligned timer; 0 for an interval beyond 365 days or of 0.
uint64_t Scheduler_Align(uint64_t t, uint64_t interval);
void Scheduler_Work(StateMachineTask* task, uint64_t now);
void Scheduler_Dispose(void);
