// The task worker. The controller is one thread that never blocks: all periodic and
// asynchronous work is done by tasks that the worker calls over and over. Each round runs every
// priority task once and exactly one round-robin task, then sleeps by a throttle that aims at a
// set number of complete passes over the round-robin list per second.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"

struct StateMachineTask;
typedef void (*StateMachineTask_Function)(StateMachineTask* task, uint64_t nowMonotonicMs);

struct StateMachineTask {
  void* context;
  void* user;       // the same pointer as context at creation; the scheduler reads this one
  uint8_t deleted;  // freed by the worker on its next visit
  StateMachineTask_Function fn;
  uint64_t suspendedUntil;      // 0 runnable; monotonic deadline; UINT64_MAX until resumed/wall
  uint64_t suspendedUntilWall;  // 0 none; else wakes when the wall clock is past it
  int64_t ticks;
  char* name;  // "name" or "name/subname"; empty text for priority tasks
  uint32_t id;
  float activity;
  float shownMax, runningMax;
  float shownAvg, activitySum;
  uint32_t samples;
};

#define STATEMACHINE_SUSPEND_FOREVER UINT64_MAX

struct StateMachineWorker {
  LinkedList tasks;
  LinkedList prioTasks;
  LinkedListNode* cursor;
  uint8_t statsEnabled, statsPrint;
  uint32_t rounds, passes;
  uint32_t roundsPerSecond, passesPerSecond;
  uint32_t averageSum, averageSamples, averageRounds;
  int64_t totalTicks;
  uint32_t nextStatsSecond;
  char* statsText;
  uint32_t statsTextSize, statsTextCapacity;
  uint8_t stopped;
  uint32_t nextId;
  uint8_t throttleOn;
  int32_t throttleTarget;
  uint64_t throttleWindowMs;
  int32_t throttleTolerance;
  uint32_t throttleStepUs;
  uint64_t throttleWindowEnd;
  uint32_t throttlePasses;
  uint32_t throttleSleepUs;
};

extern StateMachineWorker g_StateMachineWorker;

// The floor below which the throttle never shrinks its sleep.
#define STATEMACHINE_THROTTLE_FLOOR_US 10

void StateMachineWorker_Initialize(void);
// New round-robin task at the end of the list; nullptr when no memory.
StateMachineTask* StateMachineWorker_CreateTask(void* context, StateMachineTask_Function fn, const char* name,
                                                const char* subname);
// New priority task (no name); nullptr when no memory.
StateMachineTask* StateMachineWorker_CreatePrio(void* context, StateMachineTask_Function fn);
// ms > 0: suspended for ms (monotonic); ms == 0: until resumed.
void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms);
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs);
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// Marks the task deleted; the handle stays valid until the worker's next visit frees it.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);
// One round. Result: the monotonic time used, or 0 once the worker is stopped.
uint64_t StateMachineWorker_Work(const uint64_t* now);
void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, uint32_t stepUs,
                                    uint64_t windowMs);
void StateMachineWorker_EnableStats(void);
void StateMachineWorker_DisableStats(void);
void StateMachineWorker_ToggleStats(void);
void StateMachineWorker_Dispose(void);

// ---- Seams ------------------------------------------------------------------------------------
// The sleep after each round (default usleep; 0 means yield). Tests record it instead.
typedef void (*StateMachineWorker_SleepFn)(uint32_t us);
void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn);
// Clears the console before the statistics table (default: the ANSI clear sequence).
void StateMachineWorker_ClearScreen(void);
