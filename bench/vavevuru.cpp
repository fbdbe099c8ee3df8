// Cost of storing and of reading one sample of a time series that holds a year of quarter-hour
// FLOAT samples (35040, as the spot prices are kept). Every store writes the slot and its marks
// through to the operating system and logs one line, as the store does in use; the log goes to
// /dev/null while the loop runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Libs/ComValue.h"
#include "Libs/VavevuRU.h"
#include "bench/QuietStdout.h"

namespace {

constexpr uint64_t kStart = 1767225600000ull;  // 2026-01-01 00:00 UTC
constexpr uint64_t kQuarter = 900000;
constexpr uint64_t kYear = 35040;
constexpr const char* kId = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";


// A year of samples in a series of its own folder, removed again afterwards.
class YearSeries {
 public:
  YearSeries() {
    snprintf(folder_, sizeof(folder_), "%s/bench_vavevuru_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(folder_) || VavevuRU_Initialize(&db_, folder_, kId) != 1 ||
        VavevuRU_Create(&db_, kStart, kQuarter, ComValue_Type_FLOAT) != 0)
      abort();
    for (uint64_t i = 0; i < kYear; i++) Store(i, (float)i);
  }
  ~YearSeries() {
    std::string path = db_.path.str;
    VavevuRU_Dispose(&db_);
    unlink(path.c_str());
    rmdir(folder_);
  }
  int Store(uint64_t i, float x) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    v.payload.FLOAT = x;
    uint64_t t = kStart + i * kQuarter;
    return VavevuRU_SetValue(&db_, &t, &v, 1);
  }
  int Read(uint64_t i, ComValue* v) {
    uint64_t t = kStart + i * kQuarter;
    return VavevuRU_GetValue(&db_, &t, v, 0);
  }

 private:
  char folder_[64];
  VavevuRU db_;
};

void BM_VavevuRUSetValue(benchmark::State& state) {
  QuietStdout quiet;
  YearSeries series;
  uint64_t i = 0;
  float x = 0.5f;
  for (auto _ : state) {
    // A new value every time, so each store writes.
    if (series.Store(i, x) != 0) abort();
    if (++i == kYear) {
      i = 0;
      x += 1.0f;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VavevuRUSetValue);

void BM_VavevuRUGetValue(benchmark::State& state) {
  QuietStdout quiet;
  YearSeries series;
  uint64_t i = 0;
  ComValue v;
  for (auto _ : state) {
    if (series.Read(i, &v) != 0) abort();
    benchmark::DoNotOptimize(v);
    i = (i + 7919) % kYear;  // strides over the whole file
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VavevuRUGetValue);

}  // namespace
