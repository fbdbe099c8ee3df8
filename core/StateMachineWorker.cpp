// Task worker. Tasks may create, suspend, resume or delete any task, themselves included, while
// the lists are being walked. That stays correct because deletion is deferred: a deleted task is
// only marked, and the worker unlinks and frees it when its walk next reaches it, after having
// read the node's successor. New tasks are appended, so a task created behind the cursor joins
// the current pass and a new priority task runs in the same round.
#include "core/StateMachineWorker.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

StateMachineWorker g_StateMachineWorker;

static void _StateMachineWorker_RealSleep(uint32_t us) {
  if (us) usleep(us);
  else sched_yield();
}
static StateMachineWorker_SleepFn s_sleep = _StateMachineWorker_RealSleep;

void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn) { s_sleep = fn ? fn : _StateMachineWorker_RealSleep; }

void StateMachineWorker_ClearScreen(void) {
  fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
  fflush(stdout);
}

// ---- statistics text: a small growable buffer taken through WAllocator ------------------------

static void _Stats_Clear(StateMachineWorker* w) {
  w->statsTextSize = 0;
  if (w->statsText) w->statsText[0] = 0;
}

static void _Stats_Append(StateMachineWorker* w, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void _Stats_Append(StateMachineWorker* w, const char* format, ...) {
  if (!w->statsText) return;
  for (;;) {
    uint32_t room = w->statsTextCapacity - w->statsTextSize;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(w->statsText + w->statsTextSize, room, format, args);
    va_end(args);
    if (n < 0) return;
    if ((uint32_t)n < room) {
      w->statsTextSize += (uint32_t)n;
      return;
    }
    uint32_t grown = w->statsTextCapacity + ((uint32_t)n + 1024u) / 1024u * 1024u;
    void* p = w->statsText;
    if (WAllocator_Realloc(&p, w->statsTextCapacity, grown) != 0) {
      w->statsText[w->statsTextSize] = 0;  // keep what fits
      return;
    }
    w->statsText = (char*)p;
    w->statsTextCapacity = grown;
  }
}

// ---- tasks ----------------------------------------------------------------------------------

static void _Task_Free(StateMachineTask* task) {
  WAllocator_Free(task->name);
  WAllocator_Free(task);
}

static char* _Task_Name(const char* name, const char* subname) {
  const char* n = name ? name : "";
  size_t len = strlen(n);
  size_t sublen = (subname && *subname) ? strlen(subname) : 0;
  size_t total = len + (sublen ? sublen + 1 : 0) + 1;
  if (total > UINT32_MAX) return nullptr;
  char* text = (char*)WAllocator_Alloc((uint32_t)total);
  if (!text) return nullptr;
  if (sublen) snprintf(text, total, "%s/%s", n, subname);
  else memcpy(text, n, len + 1);
  return text;
}

static StateMachineTask* _Task_New(void* context, StateMachineTask_Function fn, const char* name, const char* subname,
                                   LinkedList* list) {
  auto* task = (StateMachineTask*)WAllocator_Calloc(sizeof(StateMachineTask));
  if (!task) return nullptr;
  task->context = context;
  task->user = context;
  task->fn = fn;
  task->name = _Task_Name(name, subname);
  if (!task->name || LinkedList_AddLast(list, task) != 0) {
    _Task_Free(task);
    return nullptr;
  }
  task->id = g_StateMachineWorker.nextId++;
  return task;
}

void StateMachineWorker_Initialize(void) {
  StateMachineWorker* w = &g_StateMachineWorker;
  memset(w, 0, sizeof(*w));
  LinkedList_Initialize(&w->tasks);
  LinkedList_Initialize(&w->prioTasks);
  w->nextStatsSecond = SystemMonotonic() + 1;
  w->statsText = (char*)WAllocator_Calloc(1024);
  w->statsTextCapacity = w->statsText ? 1024 : 0;
}

StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_Function fn, const char* name,
                                                const char* subname) {
  return _Task_New(context, fn, name, subname, &g_StateMachineWorker.tasks);
}

StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_Function fn) {
  return _Task_New(context, fn, nullptr, nullptr, &g_StateMachineWorker.prioTasks);
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms) {
  if (!task) return;
  if (ms > 0) {
    uint64_t now = SystemMonotonicMS(nullptr);
    task->suspendedUntil = ms > UINT64_MAX - 1 - now ? UINT64_MAX - 1 : now + ms;
  } else {
    task->suspendedUntil = STATEMACHINE_SUSPEND_FOREVER;
  }
}

void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs) {
  if (!task) return;
  task->suspendedUntilWall = wallMs;
  task->suspendedUntil = STATEMACHINE_SUSPEND_FOREVER;
}

void StateMachineWorker_ResumeTask(StateMachineTask* task) {
  if (!task || task->suspendedUntil == 0) return;
  task->suspendedUntil = 0;
  task->suspendedUntilWall = 0;
}

void StateMachineWorker_DeleteTask(StateMachineTask* task) {
  if (task) task->deleted = 1;
}

void StateMachineWorker_Abort(StateMachineTask* task) { StateMachineWorker_DeleteTask(task); }

// ---- statistics ----------------------------------------------------------------------------

static void _Stats_Evaluate(StateMachineWorker* w) {
  w->passesPerSecond = w->passes;
  w->roundsPerSecond = w->rounds;
  w->averageSum += w->roundsPerSecond;
  w->averageSamples++;
  if (w->averageSamples > 10) {
    w->averageRounds = (w->averageSum && w->averageSamples) ? w->averageSum / w->averageSamples : 0;
    w->averageSum = 0;
    w->averageSamples = 0;
    if (w->averageRounds == 0) w->averageRounds = 1;
  }
  w->rounds = 0;
  w->passes = 0;

  _Stats_Clear(w);
  _Stats_Append(w, "Main: %u/s                   \r\n", w->roundsPerSecond);
  if (w->averageRounds) _Stats_Append(w, "Avg: %u/s                   \r\n", w->averageRounds);
  else _Stats_Append(w, "Avg: ?/s                   \r\n");
  if (w->throttleOn)
    _Stats_Append(w, "Throttling: %i (%2.3fms)\r\n", w->throttleTarget, (double)w->throttleSleepUs / 1000.0);
  else _Stats_Append(w, "Throttling: OFF\r\n");
  _Stats_Append(w, "---------------- Tasks (%u/s) ----------------\r\n", w->passesPerSecond);
  _Stats_Append(w, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

  float sumAct = 0, sumAvg = 0, sumMax = 0;
  for (LinkedListNode* n = w->tasks.first; n; n = n->next) {
    auto* t = (StateMachineTask*)n->item;
    t->activity = (t->ticks > 0 && w->totalTicks > 0) ? (float)t->ticks / (float)w->totalTicks * 100.0f : 0.0f;
    if (t->runningMax < t->activity) t->runningMax = t->activity;
    if (t->shownMax < t->activity) t->shownMax = t->activity;
    t->activitySum += t->activity;
    t->samples++;
    if (t->samples > 59) {
      t->shownAvg = t->activitySum / (float)t->samples;
      t->activitySum = 0;
      t->samples = 0;
      t->shownMax = t->runningMax;
      t->runningMax = t->activity;
    }
    _Stats_Append(w, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->id, (double)t->activity,
                  (double)t->shownAvg, (double)t->shownMax, (t->name && *t->name) ? t->name : "NoName");
    sumAct += t->activity;
    sumAvg += t->shownAvg;
    sumMax += t->shownMax;
    t->ticks = 0;
  }
  if (w->statsPrint) {
    _Stats_Append(w, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", (double)sumAct, (double)sumAvg, (double)sumMax);
    _Stats_Append(w, "----------------------------------------------\r\n");
    StateMachineWorker_ClearScreen();
    wrintf("%s\r\n", w->statsText ? w->statsText : "");
  }
  w->totalTicks = 0;
  w->nextStatsSecond = SystemMonotonic() + 1;
}

void StateMachineWorker_EnableStats(void) {
  StateMachineWorker_ClearScreen();
  wrintf("StateMachineWorker stats enabled!\r\n");
  g_StateMachineWorker.statsEnabled = 1;
  g_StateMachineWorker.statsPrint = 1;
}

void StateMachineWorker_DisableStats(void) {
  g_StateMachineWorker.statsEnabled = 0;
  g_StateMachineWorker.statsPrint = 0;
  StateMachineWorker_ClearScreen();
  wrintf("StateMachineWorker stats disabled!\r\n");
}

void StateMachineWorker_ToggleStats(void) {
  if (g_StateMachineWorker.statsEnabled) StateMachineWorker_DisableStats();
  else StateMachineWorker_EnableStats();
}

// ---- throttle ------------------------------------------------------------------------------

void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, uint32_t stepUs,
                                    uint64_t windowMs) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (on) {
    w->throttleOn = 1;
    w->throttleTarget = target;
    w->throttleTolerance = tolerance;
    w->throttleStepUs = stepUs;
    w->throttleWindowMs = windowMs;
    w->throttleWindowEnd = SystemMonotonicMS(nullptr) + windowMs;
    w->throttlePasses = 0;
    w->throttleSleepUs = 100;
  } else {
    w->throttleOn = 0;
    w->throttleTarget = 0;
    w->throttleTolerance = 0;
    w->throttleStepUs = 0;
    w->throttleWindowMs = 0;
    w->throttleWindowEnd = 0;
    w->throttlePasses = 0;
    w->throttleSleepUs = 0;
  }
}

static void _Throttle_Adapt(StateMachineWorker* w, uint64_t now) {
  w->throttleWindowEnd = now + w->throttleWindowMs;
  float seconds = (float)w->throttleWindowMs / 1000.0f;
  float rate = seconds > 0 ? (float)w->throttlePasses / seconds : 0.0f;
  w->throttlePasses = 0;
  if (std::fabs(rate - (float)w->throttleTarget) <= (float)w->throttleTolerance) return;
  if ((float)w->throttleTarget > rate) {
    // Too slow: sleep less, but never below the floor and never across zero.
    if (w->throttleSleepUs > STATEMACHINE_THROTTLE_FLOOR_US) {
      uint32_t room = w->throttleSleepUs - STATEMACHINE_THROTTLE_FLOOR_US;
      w->throttleSleepUs -= w->throttleStepUs < room ? w->throttleStepUs : room;
    }
  } else {
    uint32_t room = UINT32_MAX - w->throttleSleepUs;
    w->throttleSleepUs += w->throttleStepUs < room ? w->throttleStepUs : room;
  }
}

// ---- one round -----------------------------------------------------------------------------

uint64_t StateMachineWorker_Work(const uint64_t* nowArg) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (w->stopped) return 0;
  uint64_t now = nowArg ? *nowArg : SystemMonotonicMS(nullptr);
  uint64_t wall = SystemTimeMS(nullptr);

  for (LinkedListNode* node = w->prioTasks.first; node;) {
    LinkedListNode* next = node->next;
    auto* task = (StateMachineTask*)node->item;
    if (task->deleted) {
      LinkedList_RemoveNode(&w->prioTasks, node);
      _Task_Free(task);
    } else {
      task->fn(task, now);
      next = node->next;  // a task appended by this call runs in the same round
    }
    node = next;
  }

  if (!w->cursor) w->cursor = w->tasks.first;
  if (!w->cursor) return now;

  LinkedListNode* node = w->cursor;
  w->cursor = node->next;
  auto* task = (StateMachineTask*)node->item;
  if (task->deleted) {
    LinkedList_RemoveNode(&w->tasks, node);
    _Task_Free(task);
  } else {
    bool runnable = true;
    if (task->suspendedUntil != 0) {
      if (now >= task->suspendedUntil || (task->suspendedUntilWall != 0 && task->suspendedUntilWall < wall)) {
        task->suspendedUntil = 0;
        task->suspendedUntilWall = 0;
      } else {
        runnable = false;
      }
    }
    if (runnable) {
      if (w->statsEnabled) {
        clock_t before = clock();
        task->fn(task, now);
        int64_t spent = (int64_t)(clock() - before);
        task->ticks += spent;
        w->totalTicks += spent;
      } else {
        task->fn(task, now);
      }
      // The task may have appended tasks behind itself: the pass continues with them.
      if (!w->cursor) w->cursor = node->next;
    }
  }
  bool passComplete = w->cursor == nullptr;

  if (w->throttleOn) {
    if (passComplete) {
      w->throttlePasses++;
      if (now >= w->throttleWindowEnd) _Throttle_Adapt(w, now);
    }
    s_sleep(w->throttleSleepUs);
  } else {
    s_sleep(0);
  }

  if (w->statsEnabled) {
    w->rounds++;
    if (passComplete) {
      w->passes++;
      if (SystemMonotonic() >= w->nextStatsSecond) _Stats_Evaluate(w);
    }
  }
  return now;
}

void StateMachineWorker_Dispose(void) {
  StateMachineWorker* w = &g_StateMachineWorker;
  WAllocator_Free(w->statsText);
  w->statsText = nullptr;
  w->statsTextCapacity = w->statsTextSize = 0;
  for (LinkedList* list : {&w->tasks, &w->prioTasks}) {
    while (list->count > 0) _Task_Free((StateMachineTask*)LinkedList_RemoveFirst(list));
  }
  w->cursor = nullptr;
  w->stopped = 1;
}
