// The task worker in a fuzz target. A run that creates and disposes of modules leaves their
// tasks marked deleted, and the worker frees a deleted task only on its next pass: without one
// they pile up run after run, and every later run walks a longer list in more memory. A pass
// ends in a wait for the next task's time, which a fuzz run must not spend: it returns at once.
#pragma once

#include <cstdint>

#include "core/StateMachineWorker.h"

inline int FuzzWorker_NoWait(struct pollfd*, uint32_t, int) { return 0; }

// Passes at once until every task has been visited, so that what the run deleted is freed (a
// pass visits every priority task but one round-robin task). Call at the end of every run.
inline void FuzzWorker_Sweep() {
  static const bool quick = (StateMachineWorker_SetWait(FuzzWorker_NoWait), true);
  (void)quick;
  uint64_t now = 0;
  for (uint32_t n = g_StateMachineWorker.tasks.count + 1; n > 0; n--) StateMachineWorker_Work(&now);
}
