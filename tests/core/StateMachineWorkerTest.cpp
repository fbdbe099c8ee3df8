#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "core/StateMachineWorker.h"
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

// Runs `passes` complete passes inside one window and closes it; returns the sleep after it.
uint32_t WindowWith(uint32_t passes) {
  for (uint32_t i = 0; i + 1 < passes; i++) {
    uint64_t now = FakeClock::Monotonic();
    StateMachineWorker_Work(&now);
  }
  FakeClock::Advance(1000);
  uint64_t now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  return g_StateMachineWorker.throttleSleepUs;
}

TEST_F(WorkerTest, ThrottleAdaptsToTheMeasuredPasses) {
  struct Case {
    uint32_t passes;
    uint32_t sleepBefore;
    uint32_t sleepAfter;
  } cases[] = {
      {94, 100, 90}, {95, 100, 100}, {105, 100, 100}, {106, 100, 110}, {50, 10, 10}, {50, 15, 10}, {50, 5, 5},
  };
  StateMachineWorker_CreateTask(nullptr, NoOp, "only", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.passes << " passes, sleep " << c.sleepBefore);
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    g_StateMachineWorker.throttleSleepUs = c.sleepBefore;
    EXPECT_EQ(WindowWith(c.passes), c.sleepAfter);
  }
}

TEST_F(WorkerTest, ThrottleSleepsAfterEveryRoundAndYieldsWhenOff) {
  Task("A");
  Task("B");
  StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
  Round();
  Round();
  StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
  Round();
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{100, 100, 0}));
}

TEST_F(WorkerTest, StatisticsTableListsEveryRoundRobinTask) {
  Task("A");
  StateMachineWorker_CreateTask(nullptr, NoOp, "", nullptr);
  testing::internal::CaptureStdout();
  StateMachineWorker_ToggleStats();
  FakeClock::Advance(2000);
  Round();
  Round();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("StateMachineWorker stats enabled!"), std::string::npos);
  EXPECT_NE(out.find("Main: 2/s"), std::string::npos);
  EXPECT_NE(out.find("Avg: ?/s"), std::string::npos);
  EXPECT_NE(out.find("Throttling: OFF"), std::string::npos);
  EXPECT_NE(out.find("\t\tA\r\n"), std::string::npos);
  EXPECT_NE(out.find("\t\tNoName\r\n"), std::string::npos);
  testing::internal::CaptureStdout();
  StateMachineWorker_ToggleStats();
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("StateMachineWorker stats disabled!"), std::string::npos);
  EXPECT_EQ(g_StateMachineWorker.statsEnabled, 0);
}

}  // namespace
