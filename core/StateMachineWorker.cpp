// Task worker. Tasks may create, suspend, resume or delete any task, themselves included, while
// the lists are being walked. That stays correct because deletion is deferred: a deleted task is
// only marked, and the worker unlinks and frees it when its walk next reaches it, after having
// read the node's successor. New tasks are appended, so a task created behind the cursor joins
// the current pass and a new priority task runs in the same round.
//
// The wait. A wait only has to end in time; it never has to know whom a descriptor belongs to,
// because a pass after a ready descriptor runs every task. Only a pass that a time alone began
// skips the tasks that are not due. The time-out is the earliest of: each task's declared
// time (or its last call plus the safety interval when it declared nothing), each suspended
// task's deadline, the caller's time and the statistics second. Watches are kept per descriptor
// in a table indexed by the descriptor, so the socket layer can change them on every write for
// the price of an array access. Callbacks may add or remove watches while the wait's results are
// being read: the results are read from the poll array, which is not touched by them.
#include "core/StateMachineWorker.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

StateMachineWorker g_StateMachineWorker;

// The longest single wait: a last guard, should every declaration be wrong.
#define STATEMACHINE_WAIT_CAP_MS 1000u
// A descriptor that ends this many waits in a row without moving bytes leaves the wait.
#define STATEMACHINE_STUCK_WAITS 3u

static StateMachineWorker_WaitFn s_wait = nullptr;
static StateMachineWorker_SleepFn s_sleep = nullptr;

void StateMachineWorker_SetWait(StateMachineWorker_WaitFn fn) {
  s_wait = fn;
  s_sleep = nullptr;
}
void StateMachineWorker_SetSleep(StateMachineWorker_SleepFn fn) {
  s_sleep = fn;
  s_wait = nullptr;
}

// ---- watches ----------------------------------------------------------------------------------

namespace {
struct Watch {
  uint8_t events;  // STATEMACHINE_WATCH_*; 0: not watched
  uint8_t streak;  // waits ended in a row without the owner trying the descriptor
  uint8_t parked;  // left out of the wait until the owner tries it again
  uint8_t ready;   // the last poll reported it readable, and no read has found it empty since
};
struct WatchTable {
  Watch* byFd = nullptr;
  uint32_t size = 0;  // entries in byFd
  uint32_t count = 0; // descriptors watched
  struct pollfd* fds = nullptr;
  uint32_t fdsCapacity = 0;
  int wallTimer = -1;  // a timerfd that becomes readable when the wall clock is stepped
  uint8_t polled = 0;  // the last wait was a real poll, so the ready flags are current
};
WatchTable s_watch;

// The highest descriptor we keep a watch for; far above what one process opens here.
constexpr int kMaxWatchedFd = 65535;

void _Watch_Clear() {
  WAllocator_Free(s_watch.byFd);
  WAllocator_Free(s_watch.fds);
  if (s_watch.wallTimer >= 0) close(s_watch.wallTimer);
  s_watch = WatchTable{};
}

// Arms the wall-clock timer far ahead; the kernel cancels it, and makes it readable, when the
// wall clock is set discontinuously, which may move wall deadlines nearer.
void _Watch_ArmWallTimer() {
  if (s_watch.wallTimer < 0) {
    s_watch.wallTimer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (s_watch.wallTimer < 0) return;
  }
  struct itimerspec spec {};
  spec.it_value.tv_sec = (time_t)0x7fffffff;
  if (timerfd_settime(s_watch.wallTimer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    close(s_watch.wallTimer);
    s_watch.wallTimer = -1;
  }
}
}  // namespace

int StateMachineWorker_Watch(int fd, uint32_t events) {
  if (fd < 0 || fd > kMaxWatchedFd) return -1;
  events &= STATEMACHINE_WATCH_READ | STATEMACHINE_WATCH_WRITE;
  if ((uint32_t)fd >= s_watch.size) {
    if (!events) return 0;
    uint32_t grown = s_watch.size ? s_watch.size : 64;
    while (grown <= (uint32_t)fd) grown *= 2;
    void* p = s_watch.byFd;
    if (WAllocator_Realloc(&p, s_watch.size * (uint32_t)sizeof(Watch), grown * (uint32_t)sizeof(Watch)) != 0)
      return -2;
    s_watch.byFd = (Watch*)p;
    memset(s_watch.byFd + s_watch.size, 0, (grown - s_watch.size) * sizeof(Watch));
    s_watch.size = grown;
  }
  Watch& watch = s_watch.byFd[fd];
  if (!watch.events && events) s_watch.count++;
  if (watch.events && !events) s_watch.count--;
  if (watch.events != events) watch = Watch{(uint8_t)events, 0, 0, 1};
  if (s_watch.count == 0) {
    // Nothing is watched: the table goes, so that a module's leak check sees no block of ours.
    WAllocator_Free(s_watch.byFd);
    WAllocator_Free(s_watch.fds);
    s_watch.byFd = nullptr;
    s_watch.fds = nullptr;
    s_watch.size = s_watch.fdsCapacity = 0;
  }
  return 0;
}

void StateMachineWorker_Unwatch(int fd) { StateMachineWorker_Watch(fd, 0); }

uint32_t StateMachineWorker_Watched(int fd) {
  if (fd < 0 || (uint32_t)fd >= s_watch.size) return 0;
  return s_watch.byFd[fd].events;
}

void StateMachineWorker_Serviced(int fd) {
  if (fd < 0 || (uint32_t)fd >= s_watch.size) return;
  Watch& watch = s_watch.byFd[fd];
  watch.streak = 0;
  watch.parked = 0;
}

uint8_t StateMachineWorker_Readable(int fd) {
  if (!s_watch.polled || fd < 0 || (uint32_t)fd >= s_watch.size) return 1;
  const Watch& watch = s_watch.byFd[fd];
  if (!(watch.events & STATEMACHINE_WATCH_READ) || watch.parked) return 1;
  return watch.ready;
}

void StateMachineWorker_Drained(int fd) {
  if (fd < 0 || (uint32_t)fd >= s_watch.size) return;
  s_watch.byFd[fd].ready = 0;
}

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
  // A new task is due at once, and so is the pass that reaches it.
  task->woken = 1;
  g_StateMachineWorker.moreWork = 1;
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
  w->callerBy = STATEMACHINE_RUN_NEVER;
  w->runAll = 1;  // the first pass follows no wait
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
  task->runBy = 0;
  g_StateMachineWorker.moreWork = 1;
}

void StateMachineWorker_RunBy(StateMachineTask* task, uint64_t monotonicMs) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (!task) {
    if (monotonicMs < w->callerBy) w->callerBy = monotonicMs;
    return;
  }
  if (!task->declared || monotonicMs < task->runBy) task->runBy = monotonicMs;
  task->declared = 1;
}

void StateMachineWorker_MoreWork(StateMachineTask* task) {
  g_StateMachineWorker.moreWork = 1;
  if (task) task->woken = 1;
  else g_StateMachineWorker.moreAll = 1;
}

uint64_t StateMachineWorker_SafetyMs(void) {
  const StateMachineWorker* w = &g_StateMachineWorker;
  if (!w->throttleOn || w->throttleTarget <= 0) return 10;
  uint64_t ms = 1000u / (uint32_t)w->throttleTarget;
  return ms ? ms : 1;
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
  // The throttle no longer sleeps after every round: what it shows is the mean wait.
  w->throttleSleepUs = w->waitCount ? (uint32_t)(w->waitSumUs / w->waitCount) : 0;
  w->waitSumUs = 0;
  w->waitCount = 0;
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

// ---- one round -----------------------------------------------------------------------------

// ---- the wait ------------------------------------------------------------------------------

// A task's part of the time-out: its declaration, or the deadline of its suspension.
static uint64_t _Task_Due(const StateMachineTask* task, uint64_t now, uint64_t wall) {
  if (task->deleted) return STATEMACHINE_RUN_NEVER;
  if (task->suspendedUntil == 0) return task->runBy;
  if (task->suspendedUntil != STATEMACHINE_SUSPEND_FOREVER) return task->suspendedUntil;
  if (task->suspendedUntilWall == 0) return STATEMACHINE_RUN_NEVER;
  // It wakes once the wall clock is past the deadline, a millisecond after it.
  return task->suspendedUntilWall >= wall ? now + (task->suspendedUntilWall - wall) + 1 : now;
}

static uint64_t _Wait_Deadline(StateMachineWorker* w, uint64_t now) {
  uint64_t wall = SystemTimeMS(nullptr);  // read again: a task may just have set the clock
  uint64_t due = w->callerBy;
  for (LinkedList* list : {&w->prioTasks, &w->tasks}) {
    for (LinkedListNode* n = list->first; n; n = n->next) {
      uint64_t t = _Task_Due((const StateMachineTask*)n->item, now, wall);
      if (t < due) due = t;
    }
  }
  if (w->statsEnabled) {
    uint64_t stats = (uint64_t)w->nextStatsSecond * 1000u;
    if (stats < due) due = stats;
  }
  return due;
}

static uint32_t _Wait_Fill(void) {
  uint32_t need = s_watch.count + 1;
  if (need > s_watch.fdsCapacity) {
    void* p = s_watch.fds;
    uint32_t grown = need + 16;
    if (WAllocator_Realloc(&p, s_watch.fdsCapacity * (uint32_t)sizeof(struct pollfd),
                           grown * (uint32_t)sizeof(struct pollfd)) != 0)
      return 0;
    s_watch.fds = (struct pollfd*)p;
    s_watch.fdsCapacity = grown;
  }
  uint32_t count = 0;
  for (uint32_t fd = 0; fd < s_watch.size && count < s_watch.count; fd++) {
    const Watch& watch = s_watch.byFd[fd];
    if (!watch.events || watch.parked) continue;
    struct pollfd& p = s_watch.fds[count++];
    p.fd = (int)fd;
    p.events = (short)(((watch.events & STATEMACHINE_WATCH_READ) ? POLLIN : 0) |
                       ((watch.events & STATEMACHINE_WATCH_WRITE) ? POLLOUT : 0));
    p.revents = 0;
  }
  return count;
}

// What the descriptors that ended the wait tell: a closed one loses its watch, one that keeps
// ending waits while nobody tries it is parked.
static void _Wait_Results(uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const struct pollfd& p = s_watch.fds[i];
    if (p.fd < 0 || (uint32_t)p.fd >= s_watch.size) continue;
    Watch& watch = s_watch.byFd[p.fd];
    // Anything but "nothing" (data, an end, an error) is for a read to find out.
    watch.ready = p.revents != 0;
    if (!p.revents) continue;
    if (p.revents & POLLNVAL) {
      wrintf("StateMachineWorker: descriptor %i was closed while watched\r\n", p.fd);
      StateMachineWorker_Unwatch(p.fd);
      continue;
    }
    if (++watch.streak >= STATEMACHINE_STUCK_WAITS && !watch.parked) {
      watch.parked = 1;
      wrintf("StateMachineWorker: descriptor %i stays ready but is not used; it no longer ends the wait\r\n", p.fd);
    }
  }
}

static int _Wait_Real(struct pollfd* fds, uint32_t count, int timeoutMs) {
  uint32_t total = count;
  if (s_watch.wallTimer < 0) _Watch_ArmWallTimer();
  if (s_watch.wallTimer >= 0) {
    fds[total].fd = s_watch.wallTimer;
    fds[total].events = POLLIN;
    fds[total].revents = 0;
    total++;
  }
  struct timespec ts;
  ts.tv_sec = timeoutMs / 1000;
  ts.tv_nsec = (long)(timeoutMs % 1000) * 1000000L;
  int rc = ppoll(fds, total, &ts, nullptr);
  if (total > count && fds[count].revents) {
    uint64_t expirations;
    ssize_t ignored = read(s_watch.wallTimer, &expirations, sizeof(expirations));  // ECANCELED
    (void)ignored;
    _Watch_ArmWallTimer();
  }
  return rc;
}

// Ends a pass: waits unless something reported work, until the earliest deadline, and says
// whether the next pass runs every task.
static void _Worker_Wait(StateMachineWorker* w) {
  bool more = w->moreWork != 0;
  w->moreWork = 0;
  w->runAll = w->moreAll;
  w->moreAll = 0;
  uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t due = more ? now : _Wait_Deadline(w, now);
  w->callerBy = STATEMACHINE_RUN_NEVER;
  // Without a poll nobody knows what became readable: every read tries.
  s_watch.polled = 0;
  if (due <= now) {
    // No wait, but one look at the descriptors costs less than a read of each that has none.
    if (!s_sleep && !s_wait) {
      if (!s_watch.count) return;
      uint32_t count = _Wait_Fill();
      int rc = poll(s_watch.fds, count, 0);
      s_watch.polled = rc >= 0;
      if (rc >= 0) _Wait_Results(count);
      if (rc != 0) w->runAll = 1;
    } else if (s_sleep) {
      w->runAll = 1;  // that seam never looks at the descriptors
    }
    return;
  }
  uint64_t span = due - now;
  int timeoutMs = (int)(span < STATEMACHINE_WAIT_CAP_MS ? span : STATEMACHINE_WAIT_CAP_MS);
  uint32_t count = _Wait_Fill();
  int rc;
  if (s_sleep) {
    s_sleep((uint32_t)timeoutMs * 1000u);
    rc = 1;  // the seam looks at no descriptor: any may be ready
  } else if (s_wait) {
    rc = s_wait(s_watch.fds, count, timeoutMs);
  } else {
    rc = _Wait_Real(s_watch.fds, count, timeoutMs);
    s_watch.polled = rc >= 0;
  }
  if (rc >= 0 && !s_sleep) _Wait_Results(count);
  // A time alone ended the wait: the next pass runs only what is due, unless the time was the
  // cap, the guard against wrong declarations.
  if (rc != 0 || span > STATEMACHINE_WAIT_CAP_MS) w->runAll = 1;
  uint64_t after = SystemMonotonicMS(nullptr);
  w->waitSumUs += (after > now ? after - now : 0) * 1000u;
  w->waitCount++;
}

// ---- one round -----------------------------------------------------------------------------

// Whether a pass that runs only what is due calls the task now.
static bool _Task_IsDue(const StateMachineTask* task, uint64_t now) { return task->woken || task->runBy <= now; }

// Calls a task with a fresh declaration: one it makes now, or the safety interval from now.
static void _Task_Call(StateMachineWorker* w, StateMachineTask* task, uint64_t now, bool measured) {
  task->declared = 0;
  task->woken = 0;
  task->runBy = STATEMACHINE_RUN_NEVER;
  if (measured && w->statsEnabled) {
    clock_t before = clock();
    task->fn(task, now);
    int64_t spent = (int64_t)(clock() - before);
    task->ticks += spent;
    w->totalTicks += spent;
  } else {
    task->fn(task, now);
  }
  if (!task->declared) task->runBy = now + StateMachineWorker_SafetyMs();
}

uint64_t StateMachineWorker_Work(const uint64_t* nowArg) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (w->stopped) return 0;
  uint64_t now = nowArg ? *nowArg : SystemMonotonicMS(nullptr);
  uint64_t wall = SystemTimeMS(nullptr);
  const bool all = w->runAll != 0;

  for (LinkedListNode* node = w->prioTasks.first; node;) {
    LinkedListNode* next = node->next;
    auto* task = (StateMachineTask*)node->item;
    if (task->deleted) {
      LinkedList_RemoveNode(&w->prioTasks, node);
      _Task_Free(task);
    } else if (all || _Task_IsDue(task, now)) {
      _Task_Call(w, task, now, false);
      next = node->next;  // a task appended by this call runs in the same round
    }
    node = next;
  }

  if (!w->cursor) w->cursor = w->tasks.first;
  if (!w->cursor) return now;

  // One round-robin task: the next one that is due (freeing a deleted one uses up the round).
  while (w->cursor) {
    LinkedListNode* node = w->cursor;
    w->cursor = node->next;
    auto* task = (StateMachineTask*)node->item;
    if (task->deleted) {
      LinkedList_RemoveNode(&w->tasks, node);
      _Task_Free(task);
      break;
    }
    if (task->suspendedUntil != 0) {
      if (now < task->suspendedUntil && (task->suspendedUntilWall == 0 || task->suspendedUntilWall >= wall)) continue;
      task->suspendedUntil = 0;
      task->suspendedUntilWall = 0;
      task->woken = 1;
    }
    if (!all && !_Task_IsDue(task, now)) continue;
    _Task_Call(w, task, now, true);
    // The task may have appended tasks behind itself: the pass continues with them.
    if (!w->cursor) w->cursor = node->next;
    break;
  }
  bool passComplete = w->cursor == nullptr;

  if (w->statsEnabled) {
    w->rounds++;
    if (passComplete) {
      w->passes++;
      if (SystemMonotonic() >= w->nextStatsSecond) _Stats_Evaluate(w);
    }
  }
  if (passComplete) _Worker_Wait(w);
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
  _Watch_Clear();
}
