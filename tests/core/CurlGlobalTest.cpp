#include <gtest/gtest.h>

#include "core/CurlGlobal.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FakeClock.h"

namespace {

void NoSleep(uint32_t) {}

TEST(CurlGlobal, StartsIdlesWithoutTransfersAndStopsTwiceSafely) {
  FakeClock::Install();
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  ASSERT_EQ(CurlGlobal_Initialize(), 0);
  ASSERT_NE(g_CurlGlobal.multi, nullptr);
  ASSERT_NE(g_CurlGlobal.task, nullptr);
  uint64_t now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  EXPECT_EQ(g_CurlGlobal.task->suspendedUntil, STATEMACHINE_SUSPEND_FOREVER) << "nothing to drive: the task sleeps";

  // A handle that never completes is reported as timed out once its deadline passes.
  CurlGlobal_Handle* handle = CurlGlobal_NewHandle();
  ASSERT_NE(handle, nullptr);
  int result = -1;
  ASSERT_EQ(CurlGlobal_StartHandle(handle, 100, [](void* user, int r) { *(int*)user = r; }, &result), 0);
  FakeClock::Advance(100);
  now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  EXPECT_EQ(result, 1);
  CurlGlobal_DisposeHandle(&handle);
  EXPECT_EQ(handle, nullptr);

  CurlGlobal_Dispose();
  CurlGlobal_Dispose();
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}

}  // namespace
