// Frames per second through the byte-stream link plus the network layer over the fake carrier,
// sending and receiving, for link frame bodies of 16 and 500 bytes (network header included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tests/support/LinkStack.h"

namespace {

// The network header of an UnAck without values: 8 bytes.
constexpr uint32_t kHeader = 8;

struct Source {
  static int Next(void* context, ComMessage* offered, uint64_t) {
    auto* self = static_cast<Source*>(context);
    offered->type = ComMessage_Type_UnAck;
    offered->proto = ComMessage_ProtoType_WCOM;
    return Buffer_AddBuffer(&offered->body, self->body.data(), (uint32_t)self->body.size()) == 0 ? 1 : 0;
  }
  static int Sink(void* context, ComMessage* m, uint64_t) {
    static_cast<Source*>(context)->received += m->body.available;
    return 1;
  }
  std::vector<uint8_t> body;
  uint64_t received = 0;
};

FakeCarrier::Options NoConnect() {
  FakeCarrier::Options options;
  options.connect = false;
  return options;
}

struct Bench : LinkStack {
  explicit Bench(uint32_t frameBody) : LinkStack(NoConnect()) {
    source.body.assign(frameBody - kHeader, 0x5A);
    Top(&source, Source::Next, Source::Sink);
  }
  Source source;
};

void BM_LinkSend(benchmark::State& state) {
  auto frameBody = (uint32_t)state.range(0);
  Bench b(frameBody);
  const size_t frameSize = 5 + frameBody + 2;
  uint64_t now = 1;
  for (auto _ : state) {
    while (b.carrier.Written().size() < frameSize) DataLink_Work(&b.link, now);
    benchmark::DoNotOptimize(b.carrier.TakeWritten());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)frameSize);
}

void BM_LinkReceive(benchmark::State& state) {
  auto frameBody = (uint32_t)state.range(0);
  Bench sender(frameBody);
  // One frame as the sending side writes it.
  uint64_t now = 1;
  while (sender.carrier.Written().size() < 5 + frameBody + 2) DataLink_Work(&sender.link, now++);
  const std::vector<uint8_t> frame = sender.carrier.TakeWritten();

  Bench b(frameBody);
  b.Top(&b.source, nullptr, Source::Sink);
  for (auto _ : state) {
    b.carrier.Feed(frame);
    DataLink_Work(&b.link, now);
  }
  if (b.source.received != (uint64_t)state.iterations() * (frameBody - kHeader)) state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)frame.size());
}

}  // namespace

BENCHMARK(BM_LinkSend)->Arg(16)->Arg(500);
BENCHMARK(BM_LinkReceive)->Arg(16)->Arg(500);
