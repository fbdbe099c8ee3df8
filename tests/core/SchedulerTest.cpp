/*
 * Checks when Scheduler timers fall due and that the timer list survives changes made from
 * callbacks. The fixture starts the scheduler on a fake clock; a test adds timers, advances the
 * clock and calls Turn, which makes one pass over them. OnTimer records each firing in a global
 * list and then removes or adds timers as its TimerUser says. The address of that TimerUser is
 * also the key for finding and removing the timer, so it has to live as long as the timer does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

constexpr uint64_t kHour = 3600000, kMinute = 60000, kDay = 86400000;

TEST(SchedulerAlignTest, Table) {
  // A multiple of whole days, so the hours and minutes added below can be read as times of day.
  const uint64_t day = 20000 * kDay;  // some midnight of the epoch grid
  // The result lies strictly after t, on a grid of the interval. Seven-minute steps count from the
  // full hour: after 10:56 would come 11:03, which is capped at 11:00. 0 is returned for an
  // interval that cannot be aligned.
  struct Case {
    const char* name;
    uint64_t t, interval, expected;
  } cases[] = {
      {"quarter after 10:07:30", day + 10 * kHour + 7 * kMinute + 30000, 15 * kMinute, day + 10 * kHour + 15 * kMinute},
      {"exactly on a quarter gives the next", day + 10 * kHour + 15 * kMinute, 15 * kMinute,
       day + 10 * kHour + 30 * kMinute},
      {"last quarter of the hour ends at the hour", day + 10 * kHour + 50 * kMinute, 15 * kMinute, day + 11 * kHour},
      {"7 minutes are capped at the hour", day + 10 * kHour + 58 * kMinute, 7 * kMinute, day + 11 * kHour},
      {"one second", 12345, 1000, 13000},
      {"sub-second interval aligns within the second", 12345, 250, 12500},
      {"daily timer gives the next midnight", day + 13 * kHour, kDay, day + kDay},
      {"hourly interval", day + 90 * kMinute, kHour, day + 2 * kHour},
      {"365 days is the longest period", 5, 31536000000ull, 31536000000ull},
      {"beyond 365 days gives 0", 5, 31536000001ull, 0},
      {"interval 0 gives 0", 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scheduler_Align(c.t, c.interval), c.expected);
  }
}

struct Fired {
  // A copy of the name, so the record does not depend on the TimerUser.
  std::string name;
  // The due time of the next firing as passed to the callback; 0 when there is none.
  uint64_t nextDue;
};
std::vector<Fired> g_fired;

struct TimerUser {
  const char* name;
  const void* removeOnFire = nullptr;  // the userData of a timer to remove from the callback
  bool addOnFire = false;
};

// Global, because its timer is created inside a callback and must find its user data in a later
// turn.
TimerUser g_added{"added"};

void OnTimer(void* user, uint64_t, uint64_t, uint64_t nextDue) {
  auto* u = (TimerUser*)user;
  // Recorded before anything is removed or added, so the list shows the order of firing.
  g_fired.push_back({u->name, nextDue});
  if (u->removeOnFire) Scheduler_Remove(u->removeOnFire);
  if (u->addOnFire) Scheduler_New(&g_added, OnTimer, 10, 0);
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The monotonic clock starts at 1000000 ms and the wall clock at 2026-01-01 00:00 UTC, which
    // is also a full minute.
    FakeClock::Install(1000000, 1767225600000ull);
    g_fired.clear();
    StateMachineWorker_Initialize();
    ASSERT_EQ(Scheduler_Initialize(), 0);
  }
  void TearDown() override {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }
  // Calls the scheduler's work function directly with its own task, so one Turn is exactly one
  // pass, whatever the worker would decide about suspending the task.
  void Turn() { Scheduler_Work(g_Scheduler->task, FakeClock::Monotonic()); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& f : g_fired) out.push_back(f.name);
    return out;
  }
};

TEST_F(SchedulerTest, InitializeTwiceReportsAlreadyInitialised) { EXPECT_EQ(Scheduler_Initialize(), 1); }

TEST_F(SchedulerTest, RunsAsTheRoundRobinTaskScheduler) {
  EXPECT_STREQ(g_Scheduler->task->name, "Scheduler");
  EXPECT_EQ(g_Scheduler->task->user, g_Scheduler);
}

TEST_F(SchedulerTest, OneShotTimerFiresOnceWithNextDueZeroAndIsGone) {
  TimerUser u{"once"};
  ASSERT_NE(Scheduler_New(&u, OnTimer, 100, 0), nullptr);
  // One millisecond early must not fire; the next one reaches the due time.
  FakeClock::Advance(99);
  Turn();
  EXPECT_TRUE(g_fired.empty());
  FakeClock::Advance(1);
  Turn();
  // The second turn at the same time would show a timer that fires again.
  Turn();
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].nextDue, 0u);
  EXPECT_EQ(Scheduler_Get(&u), nullptr);
}

TEST_F(SchedulerTest, TwoOneShotTimersDueTogetherFireInSuccessiveTurns) {
  TimerUser a{"a"}, b{"b"};
  Scheduler_New(&a, OnTimer, 10, 0);
  Scheduler_New(&b, OnTimer, 10, 0);
  FakeClock::Advance(10);
  // Firing a one-shot timer ends the turn here, so the second one waits for the next turn although
  // it is due as well.
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SchedulerTest, ALateRepeatingTimerCatchesUpOneIntervalPerTurn) {
  TimerUser u{"r"};
  uint64_t start = FakeClock::Monotonic();
  Scheduler_New(&u, OnTimer, 100, SCHEDULER_FLAG_REPEAT);
  // Due times 100, 200 and 300 have passed and 400 has not, so the fourth turn finds nothing to
  // fire.
  FakeClock::Advance(350);
  Turn();
  Turn();
  Turn();
  Turn();
  ASSERT_EQ(g_fired.size(), 3u);
  // The next due time is counted from the previous due time and not from now, so running late does
  // not shift the rhythm.
  EXPECT_EQ(g_fired[0].nextDue, start + 200);
  EXPECT_EQ(g_fired[2].nextDue, start + 400);
}

TEST_F(SchedulerTest, WallClockAlignedTimerFollowsTheWallClock) {
  TimerUser u{"wall"};
  SchedulerTimer* t = Scheduler_New(&u, OnTimer, kMinute, SCHEDULER_FLAG_WALLCLOCK | SCHEDULER_FLAG_REPEAT | SCHEDULER_FLAG_ALIGNED);
  ASSERT_NE(t, nullptr);
  // The start lies exactly on a minute, and alignment gives the one after it.
  EXPECT_EQ(t->nextDue, 1767225600000ull + kMinute);
  // Five milliseconds late; the following due time is still the full second minute, without the 5
  // ms.
  FakeClock::SetWall(1767225600000ull + kMinute + 5);
  Turn();
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].nextDue, 1767225600000ull + 2 * kMinute);
}

TEST_F(SchedulerTest, AlignedTimersWithAnIntervalThatCannotAlignAreRefused) {
  TimerUser u{"bad"};
  EXPECT_EQ(Scheduler_New(&u, OnTimer, 0, SCHEDULER_FLAG_ALIGNED | SCHEDULER_FLAG_REPEAT), nullptr);
  EXPECT_EQ(Scheduler_New(&u, OnTimer, 31536000001ull, SCHEDULER_FLAG_ALIGNED), nullptr);
  // The refusal happens before anything enters the list.
  EXPECT_EQ(g_Scheduler->timers.count, 0);
}

TEST_F(SchedulerTest, RemoveOfAnUnknownUserReturnsOne) {
  TimerUser u{"u"}, other{"other"};
  Scheduler_New(&u, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  EXPECT_EQ(Scheduler_Remove(&other), 1);
  EXPECT_EQ(g_Scheduler->timers.count, 1);
  EXPECT_EQ(Scheduler_Remove(&u), 0);
  EXPECT_EQ(g_Scheduler->timers.count, 0);
}

TEST_F(SchedulerTest, ATimerRemovedByItsOwnCallbackDoesNotSkipTheNextTimer) {
  TimerUser a{"a"}, b{"b"};
  // Removing an entry during the walk moves the following ones forward, so b would be missed if
  // the walk simply stepped on.
  a.removeOnFire = &a;
  Scheduler_New(&a, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&b, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  FakeClock::Advance(10);
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Scheduler_Get(&a), nullptr);
  EXPECT_EQ(g_Scheduler->timers.count, 1);
}

TEST_F(SchedulerTest, ATimerRemovedByAnotherCallbackDoesNotFire) {
  TimerUser a{"a"}, b{"b"}, c{"c"};
  // Due at the same time as a, but gone from the list before the walk gets to it; c behind it must
  // still fire in this turn.
  a.removeOnFire = &b;
  Scheduler_New(&a, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&b, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  Scheduler_New(&c, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  FakeClock::Advance(10);
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(g_Scheduler->timers.count, 2);
}

TEST_F(SchedulerTest, AOneShotTimerThatRemovesItselfIsFreedOnce) {
  TimerUser a{"a"}, b{"b"};
  // The timer would be removed after firing anyway, so its own removal must not lead to a second
  // one. Here the walk goes on to b in the same turn, unlike after a one-shot timer that the
  // scheduler removes.
  a.removeOnFire = &a;
  Scheduler_New(&a, OnTimer, 10, 0);
  Scheduler_New(&b, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  FakeClock::Advance(10);
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g_Scheduler->timers.count, 1);
}

TEST_F(SchedulerTest, ATimerAddedFromACallbackIsKept) {
  TimerUser a{"a"};
  a.addOnFire = true;
  Scheduler_New(&a, OnTimer, 10, SCHEDULER_FLAG_REPEAT);
  FakeClock::Advance(10);
  Turn();
  // Cleared so that the second firing of a does not add the timer again.
  a.addOnFire = false;
  EXPECT_NE(Scheduler_Get(&g_added), nullptr);
  // The added timer was created at 10 ms with an interval of 10 ms, so it falls due at 20 ms
  // together with the second firing of a, which stands before it in the list.
  FakeClock::Advance(10);
  Turn();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "a", "added"}));
}

TEST_F(SchedulerTest, AForeignTaskContextIsRefused) {
  TimerUser a{"a"};
  // With an interval of 0 the timer is due at once, so it would fire if the foreign task were
  // accepted.
  Scheduler_New(&a, OnTimer, 0, 0);
  StateMachineTask foreign{};
  // The scheduler's own task carries g_Scheduler as its user. This one points elsewhere, and the
  // work function must report that and leave the timers alone.
  foreign.user = &foreign;
  CaptureStdout();
  Scheduler_Work(&foreign, FakeClock::Monotonic());
  fflush(stdout);
  EXPECT_NE(CapturedStdout().find("Scheduler_Work: Invalid StateMachineTask context!"),
            std::string::npos);
  EXPECT_TRUE(g_fired.empty());
}

}  // namespace
