// Shared fixture of the transport, device and session tests: the driven clock, JSON values
// through the allocation layer, and a leak check over every block the test's layers took.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"

class StackTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    t0 = FakeClock::Monotonic();
    RouteJsonThroughAllocator();
    blocksBefore = OutstandingBlocks();
  }
  // Runs after the derived fixture's members (its stacks) are gone.
  ~StackTest() override { EXPECT_EQ(OutstandingBlocks(), blocksBefore) << "blocks leaked"; }

  // Moves the driven clock to t0 + ms.
  static void At(uint64_t ms) { FakeClock::SetMonotonic(t0 + ms); }
  static uint64_t Now() { return FakeClock::Monotonic(); }

  static inline uint64_t t0 = 0;
  int64_t blocksBefore = 0;
};
