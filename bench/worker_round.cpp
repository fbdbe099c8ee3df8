// Cost of one worker round with 1, 100 and 10,000 round-robin tasks (throttle off, no sleep).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/StateMachineWorker.h"

static void NoWork(StateMachineTask*, uint64_t) {}
static void NoSleep(uint32_t) {}

static void BM_WorkerRound(benchmark::State& state) {
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  for (int64_t i = 0; i < state.range(0); i++) StateMachineWorker_CreateTask(nullptr, NoWork, "bench", nullptr);
  uint64_t now = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(StateMachineWorker_Work(&now));
    now++;
  }
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}
BENCHMARK(BM_WorkerRound)->Arg(1)->Arg(100)->Arg(10000);
