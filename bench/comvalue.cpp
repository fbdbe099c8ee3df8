// Cost of one ComValue text parse and one text print, per value type.
#include <benchmark/benchmark.h>

#include "Libs/ComValue.h"

// Both benchmarks draw on this table: their argument is an index into it, and the text found there
// also labels the run. The print benchmark parses its entry once before the loop, so only
// ComValue_ToString is timed.
static const char* const kTexts[] = {"UI8(200)", "I64(-9000000000000000000)", "BOOL(True)", "FLOAT(-2.50)",
                                     "DOUBLE(3.1416)", "STRING(Central)", "BUFFER(00ff10aabbccddeeff)",
                                     "UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)", "IP(192.168.1.10)"};

static void BM_ComValueParse(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  ComValue v;
  for (auto _ : state) benchmark::DoNotOptimize(ComValue_Parse(text, &v));
  state.SetItemsProcessed(state.iterations());
}
// The last index follows from the table's size, 9 texts giving 0 to 8, so an added text is
// measured too.
BENCHMARK(BM_ComValueParse)->DenseRange(0, sizeof(kTexts) / sizeof(kTexts[0]) - 1);

static void BM_ComValuePrint(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  ComValue v;
  ComValue_Parse(text, &v);
  for (auto _ : state) benchmark::DoNotOptimize(ComValue_ToString(&v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComValuePrint)->DenseRange(0, sizeof(kTexts) / sizeof(kTexts[0]) - 1);
