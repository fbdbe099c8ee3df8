// Frames per second through the byte-stream link plus the network layer over the fake carrier,
// sending and receiving, for link frame bodies of 16 and 500 bytes (network header included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "com/DataLink.h"
#include "com/wComNetwork.h"
#include "tests/support/FakeCarrier.h"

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

struct Bench {
  explicit Bench(uint32_t frameBody) {
    source.body.assign(frameBody - kHeader, 0x5A);
    DataLink_Initialize(&link);
    wComNetwork_Initialize(&net);
    ComMessage_FuncOut_Set(&link.funcOut, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
    ComMessage_FuncIn_Set(&net.funcIn, &link, DataLink_GetMaxSize);
    ComMessage_FuncOut_Set(&net.funcOut, &source, Source::Next, Source::Sink, nullptr);
    FakeCarrier::Options options;
    options.connect = false;
    ComCarrier set = carrier.Carrier(options);
    DataLink_Setup(&link, &set);
  }
  ~Bench() { DataLink_Dispose(&link); }
  DataLink link;
  wComNetwork net;
  FakeCarrier carrier;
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
  ComMessage_FuncOut_Set(&b.net.funcOut, &b.source, nullptr, Source::Sink, nullptr);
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
