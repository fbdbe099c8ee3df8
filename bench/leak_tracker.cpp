// The leak tracker's cost on every allocation: WAllocator_Alloc/WAllocator_Free (tracked)
// against plain malloc/free, for one block at a time and with many blocks live at once (the
// pointer table then holds long probe runs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Libs/LeakTracker.h"
#include "Libs/WAllocator.h"

static void BM_WAllocatorAllocFree(benchmark::State& state) {
  const uint32_t size = (uint32_t)state.range(0);
  for (auto _ : state) {
    void* p = WAllocator_Alloc(size);
    benchmark::DoNotOptimize(p);
    WAllocator_Free(p);
  }
}
BENCHMARK(BM_WAllocatorAllocFree)->Arg(16)->Arg(256)->Arg(4096);

static void BM_MallocFree(benchmark::State& state) {
  const size_t size = (size_t)state.range(0);
  for (auto _ : state) {
    void* p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);

// range(0) blocks live (up to the pointer table's limit), then allocate and free one more.
static void BM_WAllocatorWithLiveBlocks(benchmark::State& state) {
  std::vector<void*> live((size_t)state.range(0));
  for (auto& p : live) p = WAllocator_Alloc(32);
  for (auto _ : state) {
    void* p = WAllocator_Alloc(32);
    benchmark::DoNotOptimize(p);
    WAllocator_Free(p);
  }
  for (void* p : live) WAllocator_Free(p);
}
BENCHMARK(BM_WAllocatorWithLiveBlocks)->Arg(1000)->Arg(LEAKTRACKER_PTR_LIMIT - 16);

static void BM_MallocWithLiveBlocks(benchmark::State& state) {
  std::vector<void*> live((size_t)state.range(0));
  for (auto& p : live) p = malloc(32);
  for (auto _ : state) {
    void* p = malloc(32);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  for (void* p : live) free(p);
}
BENCHMARK(BM_MallocWithLiveBlocks)->Arg(1000)->Arg(LEAKTRACKER_PTR_LIMIT - 16);
