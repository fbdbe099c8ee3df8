// Time per block evaluation on chains of 10 and 100 blocks of a simple arithmetic type (a DEC
// input plus one), one application per chain, and the heap per block: what building the
// application adds (records, states, task) and what its parsed JSON document holds. Then one
// application of 1,000 of the library's Math blocks, evaluated as the engine's turn does it,
// with the chain's result checked.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Folder.h"
#include "Libs/LeakTracker.h"
#include "Libs/WAllocator.h"
#include "bench/QuietStdout.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"

namespace {

constexpr uint32_t kAddOne = 9101;

struct AddOne {
  double* in;
  double out;
};

uint8_t AddOneOutput(void* s, const char* type, const char* io, void** a) {
  if (strcmp(type, "DEC") != 0 || strcmp(io, "Out") != 0) return 0;
  *a = &((AddOne*)s)->out;
  return 1;
}
uint8_t AddOneInput(void* s, const char* type, const char* io, void** slot) {
  if (strcmp(type, "DEC") != 0 || strcmp(io, "In") != 0) return 0;
  *slot = &((AddOne*)s)->in;
  return 1;
}
void AddOneWork(void* s, int, double) {
  auto* b = (AddOne*)s;
  b->out = (b->in ? *b->in : 0) + 1;
}
void AddOneDispose(void* s) { WAllocator_Free(s); }
int AddOneInitialize(LogicsBlock* block, void** state) {
  auto* s = (AddOne*)WAllocator_Calloc(sizeof(AddOne));
  if (!s) return -1;
  block->GetOutputPtr = AddOneOutput;
  block->GetInputPtr = AddOneInput;
  block->Work = AddOneWork;
  block->Dispose = AddOneDispose;
  *state = s;
  return 0;
}

uint64_t Outstanding() {
  uint64_t total = 0;
  const LeakTracker_Stack* stacks = LeakTracker_GetStacks();
  for (int i = 0; stacks && i < LEAKTRACKER_MAX_STACKS; i++)
    if (stacks[i].hash) total += stacks[i].outstandingBytes;
  return total;
}

// A chain of n blocks of one type: block i takes the DEC output `out` of block i - 1 as its input
// `in`, the first one runs on its constants.
std::string ChainDocument(const char* uuid, int n, uint32_t type, const char* constant, const char* in,
                          const char* out) {
  std::string blocks;
  for (int i = 1; i <= n; i++) {
    char block[256];
    snprintf(block, sizeof(block), "%s{\"id\":%d,\"type\":%u,\"uuid\":\"11111111-2222-4333-8444-%012d\"%s%s",
             i > 1 ? "," : "", i, type, i, *constant ? ",\"constant\":" : "", constant);
    blocks += block;
    if (i > 1)
      blocks += std::string(",\"input\":[{\"type\":\"DEC\",\"name\":\"") + in + "\",\"output\":\"" + out +
                "\",\"block\":" + std::to_string(i - 1) + "}]";
    blocks += "}";
  }
  return std::string("{\"version\":4,\"file\":{\"uuid\":\"") + uuid + "\",\"block\":[" + blocks + "]}}";
}


void BeginEngine() {
  json_set_alloc_funcs([](size_t s) { return WAllocator_Alloc((uint32_t)s); }, WAllocator_Free);
  StateMachineWorker_Initialize();
}

void EndEngine(LogicsApp* app, json_t* doc) {
  if (app) LogicsApp_Dispose(app);
  json_decref(doc);
  StateMachineWorker_Dispose();
}

void CountBlocks(benchmark::State& state, int n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_block"] =
      benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LogicsChain(benchmark::State& state) {
  const int n = (int)state.range(0);
  BeginEngine();
  LogicsBlock_RegisterTestType(kAddOne, "BenchAddOne", AddOneInitialize);
  std::string text = ChainDocument("0c1d2e3f-4a5b-4c6d-8e7f-901234567890", n, kAddOne, "", "In", "Out");
  uint64_t start, before, after;
  json_t* doc;
  LogicsApp* app = nullptr;
  int r;
  {
    QuietStdout quiet;
    start = Outstanding();
    doc = json_loads(text.c_str(), 0, nullptr);
    before = Outstanding();
    r = LogicsApp_Initialize(nullptr, nullptr, doc, nullptr, nullptr, &app);
    after = Outstanding();
  }
  if (r != 0 || app->blocks.count != n) {
    state.SkipWithError("chain not built");
    EndEngine(r == 0 ? app : nullptr, doc);
    return;
  }
  double now = 1;
  for (auto _ : state) {
    now += 0.01;
    LogicsApp_Work(app, -1, now);
  }
  auto* last = (AddOne*)((LogicsBlock*)app->blocks.first->item)->state;
  benchmark::DoNotOptimize(last->out);
  CountBlocks(state, n);
  state.counters["app_bytes_per_block"] = (double)(after - before) / n;
  state.counters["document_bytes_per_block"] = (double)(before - start) / n;
  EndEngine(app, doc);
}
BENCHMARK(BM_LogicsChain)->Arg(10)->Arg(100);

// The library's own Math block (type 701), 1,000 of them in one application: each adds its
// constant 1 to the output of the block before it, so the last one must read 1000 after every
// evaluation.
void BM_LogicsMathChain(benchmark::State& state) {
  const int n = (int)state.range(0);
  BeginEngine();
  std::string text = ChainDocument("0c1d2e3f-4a5b-4c6d-8e7f-901234567891", n, 701,
                                   "{\"Type\":0,\"Input1\":0,\"Input2\":1}", "Input1", "Output");
  json_t* doc;
  LogicsApp* app = nullptr;
  int r;
  {
    QuietStdout quiet;
    doc = json_loads(text.c_str(), 0, nullptr);
    r = doc ? LogicsApp_Initialize(nullptr, nullptr, doc, nullptr, nullptr, &app) : -1;
  }
  LogicsBlock* last = r == 0 && app->blocks.count == n ? LogicsApp_GetBlock(app, n) : nullptr;
  double* output = nullptr;
  if (!last || !last->GetOutputPtr || !last->GetOutputPtr(last->state, "DEC", "Output", (void**)&output)) {
    state.SkipWithError("chain not built");
    EndEngine(r == 0 ? app : nullptr, doc);
    return;
  }
  double now = 1;
  for (auto _ : state) {
    now += 0.01;
    LogicsApp_Work(app, -1, now);
    benchmark::DoNotOptimize(*output);
  }
  if (*output != (double)n) state.SkipWithError("the chain computed a wrong value");
  CountBlocks(state, n);
  EndEngine(app, doc);
}
BENCHMARK(BM_LogicsMathChain)->Arg(1000);

}  // namespace
