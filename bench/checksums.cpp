// CRC-16 (the link frames' check value) and CRC-32 throughput over a full 500-byte frame body
// and over 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Libs/CRC.h"

static std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(i * 131 + 7);
  return d;
}

static void BM_Crc16(benchmark::State& state) {
  auto data = Data((size_t)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc16(0xFFFF, data.data(), (int32_t)data.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(500)->Arg(1 << 20);

static void BM_Crc32(benchmark::State& state) {
  auto data = Data((size_t)state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), (uint32_t)data.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(500)->Arg(1 << 20);
