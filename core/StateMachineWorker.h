// The task worker. The controller is one thread that never blocks: all periodic and
// asynchronous work is done by tasks that the worker calls over and over. Each round runs the
// priority tasks and one round-robin task; a pass is one walk over the round-robin list. After a
// pass in which nothing reported more work, the worker sleeps in one poll on the descriptors
// being watched, until the earliest deadline that a task, the scheduler or the caller asked for.
// A task that declares nothing is run again within the safety interval (10 ms at the core's
// throttle target of 100).
//
// A pass does only what is due. After a wait that a watched descriptor ended (or a wall-clock
// step, an interrupted wait, a wait whose descriptors nobody looked at), and after work reported
// for nobody in particular (StateMachineWorker_MoreWork(nullptr)), every task runs, priority
// tasks in every round. After a wait that only a time ended, a task runs when its declared time
// (or its safety interval) has come, its suspension ended, or work was reported for it; the
// others are skipped.
#pragma once

#include <cstdint>
#include <poll.h>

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
  uint64_t runBy;    // monotonic ms by which the task wants its next call (see _RunBy)
  uint8_t declared;  // the task asked for a time during its last call
  uint8_t woken;     // work was reported for it, or its suspension ended, since its last call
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
  uint32_t throttleSleepUs;  // the mean wait of the last statistics second, in µs
  // The wait.
  uint8_t moreWork;         // something reported work during the current pass: no wait after it
  uint8_t moreAll;          // ... for nobody in particular: the next pass runs every task
  uint8_t runAll;           // the current pass runs every task (see "A pass does only what is due")
  uint64_t callerBy;        // the earliest time asked for outside a task since the last wait
  uint64_t waitSumUs;       // time given to waits in the current statistics second
  uint32_t waitCount;       // waits in the current statistics second
};

extern StateMachineWorker g_StateMachineWorker;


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
// The target (passes per second) sets the safety interval, 1000 / target ms; the tolerance, step
// and window are kept as given, since no sleep after each round is adapted any more.
void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, uint32_t stepUs,
                                    uint64_t windowMs);
void StateMachineWorker_EnableStats(void);
void StateMachineWorker_DisableStats(void);
void StateMachineWorker_ToggleStats(void);
void StateMachineWorker_Dispose(void);

// ---- Waiting for work -------------------------------------------------------------------------
// A task that is done until some time calls StateMachineWorker_RunBy(itself, time) during its
// call; the earliest of several calls holds, and the declaration lapses with the next call, so a
// stale one never delays a task. STATEMACHINE_RUN_NEVER says "only when a descriptor is ready or
// something reports work". With task nullptr the time belongs to the caller of the worker (the
// main loop's own deadlines) and holds until a wait reaches it.
#define STATEMACHINE_RUN_NEVER UINT64_MAX
void StateMachineWorker_RunBy(StateMachineTask* task, uint64_t monotonicMs);
// Work is waiting now (a queue filled, a budget ran out): the pass in progress is followed by
// another one without a wait, in which that task runs. With task nullptr every task runs in it:
// whoever hands work to a task it does not know reports it so.
void StateMachineWorker_MoreWork(StateMachineTask* task);

// Descriptors the wait watches. A watch holds until it is changed or removed; whoever closes a
// watched descriptor removes its watch first. events: STATEMACHINE_WATCH_READ and/or _WRITE;
// 0 removes the watch. Results: 0; -1 bad descriptor; -2 no memory.
#define STATEMACHINE_WATCH_READ 1u
#define STATEMACHINE_WATCH_WRITE 2u
int StateMachineWorker_Watch(int fd, uint32_t events);
void StateMachineWorker_Unwatch(int fd);
// The events a descriptor is watched for (0: not watched).
uint32_t StateMachineWorker_Watched(int fd);
// The owner of a watched descriptor moved bytes through it (or accepted a connection). A
// descriptor that ends three waits in a row without moving anything would wake the loop for
// nothing forever (nobody reads it, or every read fails): it leaves the wait, logged once,
// until it moves bytes again; its owner still runs by its own deadlines.
void StateMachineWorker_Serviced(int fd);
// Whether reading fd may find something: 0 only when fd is watched for reading and the poll
// that ended the last wait did not report it (nor has anything arrived that a read took since);
// 1 in every other case (not watched, parked, no poll since a busy pass, a test's wait). A
// reader that finds nothing calls StateMachineWorker_Drained, so that the rest of the pass
// skips the system call; the next wait's poll sees anything that arrives in between.
uint8_t StateMachineWorker_Readable(int fd);
void StateMachineWorker_Drained(int fd);
// The safety interval in ms: 1000 / throttle target, 10 when the throttle is off.
uint64_t StateMachineWorker_SafetyMs(void);

// ---- Seams ------------------------------------------------------------------------------------
// The wait at the end of a pass (default: ppoll on the watched descriptors). The function gets
// the descriptors (it fills revents) and the time-out in ms, never negative; it returns the
// number of ready descriptors, 0 on time-out, or negative (an interrupted wait). Tests drive it
// with their clock instead of sleeping. nullptr restores the default.
typedef int (*StateMachineWorker_WaitFn)(struct pollfd* fds, uint32_t count, int timeoutMs);
void StateMachineWorker_SetWait(StateMachineWorker_WaitFn fn);
// The older, simpler seam: the wait becomes fn(time-out in µs) with no descriptor ever ready;
// a function that returns at once makes the loop spin, as tests with a real clock want.
typedef void (*StateMachineWorker_SleepFn)(uint32_t us);
void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn);
// Clears the console before the statistics table (default: the ANSI clear sequence).
void StateMachineWorker_ClearScreen(void);
