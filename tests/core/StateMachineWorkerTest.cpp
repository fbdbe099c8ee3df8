#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

std::vector<std::string> g_calls;
std::vector<uint32_t> g_sleeps;

void RecordSleep(uint32_t us) { g_sleeps.push_back(us); }

void Record(StateMachineTask* task, uint64_t) { g_calls.push_back((const char*)task->context); }

// A worker with a driven clock and a recorded sleep, torn down after each test.
class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    g_calls.clear();
    g_sleeps.clear();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(RecordSleep);
  }
  void TearDown() override {
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
  uint64_t Round() {
    uint64_t now = FakeClock::Monotonic();
    return StateMachineWorker_Work(&now);
  }
  StateMachineTask* Task(const char* name) {
    return StateMachineWorker_CreateTask((void*)name, Record, name, nullptr);
  }
  StateMachineTask* Prio(const char* name) { return StateMachineWorker_CreatePrio((void*)name, Record); }
};

TEST_F(WorkerTest, EveryPriorityTaskEachRoundAndOneRoundRobinTask) {
  Prio("P1");
  Prio("P2");
  Task("A");
  Task("B");
  for (int i = 0; i < 3; i++) Round();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"P1", "P2", "A", "P1", "P2", "B", "P1", "P2", "A"}));
}

TEST_F(WorkerTest, WithoutRoundRobinTasksARoundDoesNotSleep) {
  StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
  Prio("P");
  EXPECT_EQ(Round(), FakeClock::Monotonic());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"P"}));
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(WorkerTest, TaskNamesCarryTheSubName) {
  StateMachineTask* a = StateMachineWorker_CreateTask(nullptr, Record, "HTTP", "example");
  StateMachineTask* b = StateMachineWorker_CreateTask(nullptr, Record, "Apps", "");
  StateMachineTask* p = StateMachineWorker_CreatePrio(nullptr, Record);
  EXPECT_STREQ(a->name, "HTTP/example");
  EXPECT_STREQ(b->name, "Apps");
  EXPECT_STREQ(p->name, "");
  EXPECT_EQ(a->id, 0u);
  EXPECT_EQ(b->id, 1u);
  EXPECT_EQ(p->id, 2u);
}

StateMachineTask* g_spawned = nullptr;
void Spawner(StateMachineTask* task, uint64_t now) {
  Record(task, now);
  if (!g_spawned) g_spawned = StateMachineWorker_CreateTask((void*)"new", Record, "new", nullptr);
}
void PrioSpawner(StateMachineTask* task, uint64_t now) {
  Record(task, now);
  if (!g_spawned) g_spawned = StateMachineWorker_CreatePrio((void*)"newprio", Record);
}

TEST_F(WorkerTest, ATaskCreatedByTheLastTaskJoinsTheCurrentPass) {
  g_spawned = nullptr;
  Task("A");
  StateMachineWorker_CreateTask((void*)"B", Spawner, "B", nullptr);
  Round();
  Round();  // B creates "new" behind itself
  Round();  // the same pass continues with "new"
  EXPECT_EQ(g_calls, (std::vector<std::string>{"A", "B", "new"}));
}

TEST_F(WorkerTest, APriorityTaskCreatedInARoundRunsInThatRound) {
  g_spawned = nullptr;
  StateMachineWorker_CreatePrio((void*)"P", PrioSpawner);
  Round();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"P", "newprio"}));
}

StateMachineTask* g_victim = nullptr;
void DeleteSelf(StateMachineTask* task, uint64_t now) {
  Record(task, now);
  StateMachineWorker_DeleteTask(task);
}
void DeleteVictim(StateMachineTask* task, uint64_t now) {
  Record(task, now);
  // The handle is valid only until the worker's next visit, so it is used once.
  StateMachineWorker_DeleteTask(g_victim);
  g_victim = nullptr;
}

TEST_F(WorkerTest, TasksDeletedFromInsideATaskAreFreedOnTheNextVisit) {
  StateMachineWorker_CreateTask((void*)"self", DeleteSelf, "self", nullptr);
  StateMachineWorker_CreateTask((void*)"killer", DeleteVictim, "killer", nullptr);
  g_victim = Task("victim");
  Task("D");
  for (int i = 0; i < 9; i++) Round();
  // Pass 1: self, killer, victim is deleted (its round used up), D.
  // Pass 2: self is freed (round used up), killer, D. Then killer, D ...
  EXPECT_EQ(g_calls, (std::vector<std::string>{"self", "killer", "D", "killer", "D", "killer", "D"}));
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 2);
}

TEST_F(WorkerTest, ADeletedPriorityTaskIsRemovedBeforeItRuns) {
  StateMachineTask* p = Prio("P");
  Prio("Q");
  StateMachineWorker_DeleteTask(p);
  Round();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"Q"}));
  EXPECT_EQ(g_StateMachineWorker.prioTasks.count, 1);
}

TEST_F(WorkerTest, SuspensionByTimeUntilResumedAndUntilAWallTime) {
  StateMachineTask* a = Task("A");
  StateMachineWorker_SuspendTask(a, 50);
  Round();  // skipped: its round is used up
  FakeClock::Advance(49);
  Round();
  EXPECT_TRUE(g_calls.empty());
  FakeClock::Advance(1);
  Round();
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(a->suspendedUntil, 0u);

  StateMachineWorker_SuspendTask(a, 0);
  FakeClock::Advance(1000000);
  Round();
  EXPECT_EQ(g_calls.size(), 1u);
  StateMachineWorker_ResumeTask(a);
  Round();
  EXPECT_EQ(g_calls.size(), 2u);

  StateMachineWorker_SuspendTaskUntil(a, FakeClock::Wall() + 10);
  FakeClock::Advance(10);  // equal is not past
  Round();
  EXPECT_EQ(g_calls.size(), 2u);
  FakeClock::Advance(1);
  Round();
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(WorkerTest, AStoppedWorkerReturnsZero) {
  Task("A");
  StateMachineWorker_Dispose();
  EXPECT_EQ(Round(), 0u);
  EXPECT_TRUE(g_calls.empty());
  StateMachineWorker_Initialize();  // for TearDown
}

void NoOp(StateMachineTask*, uint64_t) {}

// ---- the wait ---------------------------------------------------------------------------------

// A wait driven by the test: it records what it was asked for, marks the descriptors the test
// made ready, and moves the clock as far as the wait would have slept.
struct WaitRecord {
  int timeoutMs;
  std::vector<int> fds;
};
std::vector<WaitRecord> g_waits;
std::vector<int> g_readyFds;
int DrivenWait(struct pollfd* fds, uint32_t count, int timeoutMs) {
  WaitRecord record{timeoutMs, {}};
  int ready = 0;
  for (uint32_t i = 0; i < count; i++) {
    record.fds.push_back(fds[i].fd);
    for (int fd : g_readyFds) {
      if (fd == fds[i].fd) {
        fds[i].revents = POLLIN;
        ready++;
      }
    }
  }
  g_waits.push_back(record);
  if (!ready) FakeClock::Advance((uint64_t)timeoutMs);
  return ready;
}

uint64_t g_declareIn = 0;  // RunBy(now + this) when not 0
bool g_moreWork = false;
void Declaring(StateMachineTask* task, uint64_t now) {
  if (g_declareIn == STATEMACHINE_RUN_NEVER) StateMachineWorker_RunBy(task, STATEMACHINE_RUN_NEVER);
  else if (g_declareIn) StateMachineWorker_RunBy(task, now + g_declareIn);
  if (g_moreWork) StateMachineWorker_MoreWork(task);
}

class WaitTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    g_waits.clear();
    g_readyFds.clear();
    g_declareIn = 0;
    g_moreWork = false;
    StateMachineWorker_SetWait(DrivenWait);
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
  }
  void TearDown() override {
    StateMachineWorker_SetWait(nullptr);
    WorkerTest::TearDown();
  }
  // Runs rounds until one pass has ended in a wait (or in none).
  void Pass() {
    for (int i = 0; i < 100; i++) {
      Round();
      if (g_StateMachineWorker.cursor == nullptr) return;
    }
  }
  int LastTimeout() { return g_waits.empty() ? -1 : g_waits.back().timeoutMs; }
};

TEST_F(WaitTest, TheWaitLastsUntilTheEarliestDeclaredTime) {
  struct Case {
    const char* what;
    uint64_t declareIn;
    bool moreWork;
    int expectedWaits;  // in the second pass (the first runs the new task at once)
    int timeoutMs;
  } cases[] = {
      {"nothing declared: the safety interval", 0, false, 1, 10},
      {"a declared time stretches the wait", 400, false, 1, 400},
      {"a time sooner than the safety interval", 3, false, 1, 3},
      {"no deadline at all: the wait's cap", STATEMACHINE_RUN_NEVER, false, 1, 1000},
      {"more work: no wait", 400, true, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateMachineWorker_Dispose();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    g_declareIn = c.declareIn;
    g_moreWork = c.moreWork;
    StateMachineWorker_CreateTask(nullptr, Declaring, "declaring", nullptr);
    StateMachineWorker_CreatePrio(nullptr, Declaring);
    Pass();  // creating tasks reported work: this pass ends without a wait
    EXPECT_TRUE(g_waits.empty());
    Pass();
    ASSERT_EQ((int)g_waits.size(), c.expectedWaits);
    if (c.expectedWaits) {
      EXPECT_EQ(LastTimeout(), c.timeoutMs);
    }
    g_waits.clear();
  }
}

TEST_F(WaitTest, ATaskThatDeclaresNothingStillRunsWithinTheSafetyInterval) {
  g_declareIn = STATEMACHINE_RUN_NEVER;
  StateMachineWorker_CreateTask(nullptr, Declaring, "idle", nullptr);
  Task("silent");
  Pass();
  Pass();  // right after its first call nothing is due: this pass ends in the first interval
  size_t before = g_calls.size();
  uint64_t start = FakeClock::Monotonic();
  Pass();
  Pass();
  EXPECT_EQ(g_calls.size(), before + 2);
  EXPECT_LE(FakeClock::Monotonic() - start, 2 * StateMachineWorker_SafetyMs());
  EXPECT_EQ(LastTimeout(), 10);
}

TEST_F(WaitTest, SuspendedTasksAndTheCallerBoundTheWait) {
  g_declareIn = STATEMACHINE_RUN_NEVER;
  StateMachineWorker_CreateTask(nullptr, Declaring, "idle", nullptr);
  StateMachineTask* sleeper = StateMachineWorker_CreateTask(nullptr, Declaring, "sleeper", nullptr);
  Pass();
  StateMachineWorker_SuspendTask(sleeper, 700);
  Pass();
  EXPECT_EQ(LastTimeout(), 700);
  StateMachineWorker_SuspendTaskUntil(sleeper, FakeClock::Wall() + 250);
  Pass();
  EXPECT_EQ(LastTimeout(), 251);  // it wakes once the wall clock is past the time
  StateMachineWorker_SuspendTask(sleeper, 0);
  StateMachineWorker_RunBy(nullptr, FakeClock::Monotonic() + 123);
  Pass();
  EXPECT_EQ(LastTimeout(), 123);
  Pass();  // the caller's time is used once
  EXPECT_EQ(LastTimeout(), 1000);
}

TEST_F(WaitTest, TheWaitEndsOnAReadyDescriptorAndForgetsAClosedOne) {
  g_declareIn = STATEMACHINE_RUN_NEVER;
  StateMachineWorker_CreateTask(nullptr, Declaring, "idle", nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(StateMachineWorker_Watch(pipeFds[0], STATEMACHINE_WATCH_READ), 0);
  Pass();
  Pass();
  ASSERT_FALSE(g_waits.empty());
  EXPECT_EQ(g_waits.back().fds, std::vector<int>{pipeFds[0]});

  // The real wait: a byte in the pipe ends it at once, with the pipe reported.
  StateMachineWorker_SetWait([](struct pollfd* fds, uint32_t count, int timeoutMs) {
    int rc = poll(fds, count, timeoutMs);
    g_waits.push_back({rc, {}});
    for (uint32_t i = 0; i < count; i++)
      if (fds[i].revents) g_waits.back().fds.push_back(fds[i].fd);
    return rc;
  });
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  Pass();
  EXPECT_EQ(g_waits.back().timeoutMs, 1);  // one descriptor ready
  EXPECT_EQ(g_waits.back().fds, std::vector<int>{pipeFds[0]});
  char byte;
  ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  StateMachineWorker_Serviced(pipeFds[0]);

  // Closed without its watch removed: the wait reports it invalid once and drops it.
  close(pipeFds[0]);
  Pass();
  EXPECT_EQ(StateMachineWorker_Watched(pipeFds[0]), 0u);
  close(pipeFds[1]);
}

TEST_F(WaitTest, ADescriptorThatStaysReadyWithoutBeingUsedLeavesTheWait) {
  g_declareIn = STATEMACHINE_RUN_NEVER;
  StateMachineWorker_CreateTask(nullptr, Declaring, "idle", nullptr);
  ASSERT_EQ(StateMachineWorker_Watch(42, STATEMACHINE_WATCH_READ), 0);
  g_readyFds = {42};
  Pass();
  for (int i = 0; i < 3; i++) Pass();  // three waits end on it, nobody reads it
  g_waits.clear();
  Pass();
  ASSERT_EQ(g_waits.size(), 1u);
  EXPECT_TRUE(g_waits.back().fds.empty());
  EXPECT_EQ(g_waits.back().timeoutMs, 1000);
  StateMachineWorker_Serviced(42);  // it moved bytes again: it is back
  Pass();
  EXPECT_EQ(g_waits.back().fds, std::vector<int>{42});
  StateMachineWorker_Unwatch(42);
}

TEST_F(WaitTest, AReadIsSkippedOnlyWhileThePollSaysNothingWaits) {
  StateMachineWorker_SetWait(nullptr);  // the real poll; every pass reports work, so none sleeps
  g_moreWork = true;
  StateMachineWorker_CreateTask(nullptr, Declaring, "busy", nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 1);  // not watched: nobody knows
  ASSERT_EQ(StateMachineWorker_Watch(pipeFds[0], STATEMACHINE_WATCH_READ), 0);
  Pass();
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 0);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 0);  // until the next look
  Pass();
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 1);
  char byte;
  ASSERT_EQ(read(pipeFds[0], &byte, 1), 1);
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 1);  // a read that found data may find more
  StateMachineWorker_Drained(pipeFds[0]);
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 0);
  // A test's own wait polls nothing, so every read tries again.
  StateMachineWorker_SetWait(DrivenWait);
  g_moreWork = false;
  g_declareIn = STATEMACHINE_RUN_NEVER;
  Pass();
  EXPECT_EQ(StateMachineWorker_Readable(pipeFds[0]), 1);
  StateMachineWorker_Unwatch(pipeFds[0]);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Tasks that declare their own times; each call is recorded by name.
struct Timed {
  const char* name;
  uint64_t in;  // the time each call declares, from now
};
void TimedTask(StateMachineTask* task, uint64_t now) {
  auto* t = (const Timed*)task->context;
  g_calls.push_back(t->name);
  StateMachineWorker_RunBy(task, t->in == STATEMACHINE_RUN_NEVER ? t->in : now + t->in);
}

// After a wait that only a time ended, the pass calls just the tasks that are due; whatever else
// may have given a task work (a ready descriptor, work reported for nobody in particular, the
// wait's cap, a fired timer) makes the pass call every task. Each case starts 50 ms after all
// three tasks ran and declared their times, and records the calls of the next four passes.
TEST_F(WaitTest, APassAfterATimeCallsOnlyTheTasksThatAreDue) {
  static const Timed soon{"soon", 50}, later{"later", 400}, prio{"prio", 300}, never{"never", STATEMACHINE_RUN_NEVER};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  StateMachineTask* laterTask = nullptr;
  auto silence = [] {  // every task declares nothing for ever, also the time it declared last
    for (LinkedList* list : {&g_StateMachineWorker.tasks, &g_StateMachineWorker.prioTasks})
      for (StateMachineTask* t : LinkedList_Items<StateMachineTask>(*list)) {
        t->context = (void*)&never;
        t->runBy = STATEMACHINE_RUN_NEVER;
      }
  };
  using Names = std::set<std::string>;
  struct Case {
    const char* what;
    std::function<void()> before;
    Names calls;
  } cases[] = {
      {"a time: the task it belongs to", [] {}, {"soon"}},
      {"work reported for one task: that one as well", [&] { StateMachineWorker_MoreWork(laterTask); },
       {"later", "soon"}},
      {"work reported for nobody: all", [] { StateMachineWorker_MoreWork(nullptr); }, {"later", "prio", "soon"}},
      {"a ready descriptor: all", [&] { g_readyFds = {pipeFds[0]}; }, {"later", "prio", "soon"}},
      {"a suspension that ends: the suspended task", [&] { StateMachineWorker_SuspendTask(laterTask, 20); },
       {"later", "soon"}},
      {"a timer's callback: all, since it may have handed work to anyone", [] {
         ASSERT_EQ(Scheduler_Initialize(), 0);
         Scheduler_New(&g_calls, [](void*, uint64_t, uint64_t, uint64_t) {}, 10, 0);
       }, {"later", "prio", "soon"}},
      {"the wait's cap, the guard against wrong declarations: all", silence, {"never"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateMachineWorker_Dispose();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    ASSERT_EQ(StateMachineWorker_Watch(pipeFds[0], STATEMACHINE_WATCH_READ), 0);
    g_readyFds.clear();
    laterTask = StateMachineWorker_CreateTask((void*)&later, TimedTask, "later", nullptr);
    StateMachineWorker_CreateTask((void*)&soon, TimedTask, "soon", nullptr);
    StateMachineWorker_CreatePrio((void*)&prio, TimedTask);
    Pass();  // every new task runs once, and no wait follows
    Pass();  // nothing is due: the wait lasts until "soon" is
    c.before();
    g_calls.clear();
    for (int i = 0; i < 4; i++) Pass();
    EXPECT_EQ(Names(g_calls.begin(), g_calls.end()), c.calls);
    Scheduler_Dispose();
  }
  StateMachineWorker_Unwatch(pipeFds[0]);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(WaitTest, TheStatisticsShowTheTargetAndTheMeanWaitOfTheLastSecond) {
  g_declareIn = 250;
  StateMachineWorker_CreateTask(nullptr, Declaring, "quarter", nullptr);
  Pass();
  CaptureStdout();
  StateMachineWorker_ToggleStats();
  for (int i = 0; i < 12; i++) Pass();  // three seconds of waits of 250 ms
  StateMachineWorker_ToggleStats();
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("Throttling: 100 (250.000ms)"), std::string::npos) << out;
}

std::vector<uint64_t> g_fired;
void OnTimer(void*, uint64_t now, uint64_t, uint64_t) { g_fired.push_back(now); }

TEST_F(WaitTest, ADueTimerEndsTheWaitOnTimeAlsoAcrossAWallClockStep) {
  g_fired.clear();
  ASSERT_EQ(Scheduler_Initialize(), 0);
  uint64_t start = FakeClock::Monotonic();
  ASSERT_NE(Scheduler_New(&g_fired, OnTimer, 2500, SCHEDULER_FLAG_REPEAT), nullptr);
  int wallTag = 0;
  // An hour ahead on the wall clock.
  ASSERT_NE(Scheduler_New(&wallTag, OnTimer, 3600000, SCHEDULER_FLAG_WALLCLOCK), nullptr);
  for (int i = 0; i < 10 && g_fired.empty(); i++) Pass();
  ASSERT_EQ(g_fired.size(), 1u);
  // The waits add up to the timer's time: it fired at its deadline, not a safety interval late.
  EXPECT_EQ(g_fired[0], start + 2500);

  // The wall clock is stepped to 5 ms before the wall timer: the next wait ends at it.
  FakeClock::SetWall(start + 3600000 - 5 + (FakeClock::Wall() - FakeClock::Monotonic()));
  uint64_t stepped = FakeClock::Monotonic();
  for (int i = 0; i < 5 && g_fired.size() < 2; i++) Pass();
  ASSERT_EQ(g_fired.size(), 2u);
  EXPECT_EQ(g_fired[1], stepped + 5);
  Scheduler_Dispose();
}

TEST_F(WorkerTest, StatisticsTableListsEveryRoundRobinTask) {
  Task("A");
  StateMachineWorker_CreateTask(nullptr, NoOp, "", nullptr);
  CaptureStdout();
  StateMachineWorker_ToggleStats();
  FakeClock::Advance(2000);
  Round();
  Round();
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("StateMachineWorker stats enabled!"), std::string::npos);
  EXPECT_NE(out.find("Main: 2/s"), std::string::npos);
  EXPECT_NE(out.find("Avg: ?/s"), std::string::npos);
  EXPECT_NE(out.find("Throttling: OFF"), std::string::npos);
  EXPECT_NE(out.find("\t\tA\r\n"), std::string::npos);
  EXPECT_NE(out.find("\t\tNoName\r\n"), std::string::npos);
  CaptureStdout();
  StateMachineWorker_ToggleStats();
  fflush(stdout);
  EXPECT_NE(CapturedStdout().find("StateMachineWorker stats disabled!"), std::string::npos);
  EXPECT_EQ(g_StateMachineWorker.statsEnabled, 0);
}

}  // namespace
