/*
 * Registers hooks with EventHooks, raises events and compares the recorded order of calls and the
 * combined result. OnEvent serves as the callback throughout and takes its orders from the
 * HookUser behind the hook: what to return and which hook to remove during the walk. The calls
 * land in a global list that SetUp clears.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/EventHooks.h"

namespace {

struct HookUser {
  int id;
  // Handed back by OnEvent as its answer to the event.
  int result;
  EventHook* self = nullptr;
  // May be the hook's own registration or another one; null removes nothing.
  EventHook* unhookOnCall = nullptr;
};

std::vector<int> g_calls;

int OnEvent(EventHooks* hooks, int32_t, EventHook* hook, void*) {
  // The user record belongs to the test, so it can still be read after the hook that led to it has
  // been unhooked.
  auto* u = (HookUser*)hook->userData;
  g_calls.push_back(u->id);
  if (u->unhookOnCall) EventHooks_Unhook(hooks, u->unhookOnCall);
  return u->result;
}

class EventHooksTest : public testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    EventHooks_Initialize(&hooks, this);
  }
  void TearDown() override { EventHooks_Dispose(&hooks); }
  // Without an event id the hook is registered for all events. The hook is also stored in the
  // record, so that a test can name it as one to remove.
  EventHook* Add(HookUser& u, int32_t eventId = EVENTHOOKS_ALL) {
    u.self = EventHooks_HookEvent(&hooks, eventId, &u, OnEvent);
    return u.self;
  }
  EventHooks hooks;
};

TEST_F(EventHooksTest, ResultIsTheLargestReturnedAndNeverNegative) {
  struct Case {
    std::vector<int> results;
    // The combined result starts at 0: no hooks give 0, and -3 with -1 gives 0 as well, while -3
    // with 2 gives 2.
    int expected;
  } cases[] = {{{}, 0}, {{-3, 2}, 2}, {{-3, -1}, 0}, {{1, 5, 3}, 5}};
  for (const auto& c : cases) {
    EventHooks_Dispose(&hooks);
    EventHooks_Initialize(&hooks, this);
    std::vector<HookUser> users;
    users.reserve(c.results.size());
    // The vector is filled before the first hook is added, because Add passes on the addresses of
    // its elements.
    for (int r : c.results) users.push_back({(int)users.size(), r});
    for (auto& u : users) Add(u);
    EXPECT_EQ(EventHooks_NewEvent(&hooks, 7, nullptr), c.expected);
  }
}

TEST_F(EventHooksTest, OnlyMatchingHooksAreCalledInRegistrationOrder) {
  HookUser a{1, 0}, b{2, 0}, c{3, 0};
  Add(a, 5);
  Add(b);
  Add(c, 6);
  EXPECT_EQ(EventHooks_NewEvent(&hooks, 5, nullptr), 0);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
  HookUser none{9, 0};
  g_calls.clear();
  EventHooks_Dispose(&hooks);
  EventHooks_Initialize(&hooks, this);
  Add(none, 4);
  EXPECT_EQ(EventHooks_NewEvent(&hooks, 5, nullptr), 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(EventHooksTest, AHookThatUnhooksItselfDoesNotStopTheWalk) {
  HookUser a{1, 0}, b{2, 0};
  Add(a);
  Add(b);
  // Can be set only after Add, which is what fills in self.
  a.unhookOnCall = a.self;
  EventHooks_NewEvent(&hooks, 1, nullptr);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(hooks.hooks.count, 1);
  g_calls.clear();
  EventHooks_NewEvent(&hooks, 1, nullptr);
  EXPECT_EQ(g_calls, (std::vector<int>{2}));
}

TEST_F(EventHooksTest, AHookUnhookedByAnEarlierHookIsNotCalled) {
  HookUser a{1, 0}, b{2, 0}, c{3, 0};
  Add(a);
  Add(b);
  Add(c);
  a.unhookOnCall = b.self;
  EventHooks_NewEvent(&hooks, 1, nullptr);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 3}));
  EXPECT_EQ(hooks.hooks.count, 2);
}

}  // namespace
