// Request/answer round trips per second between two protocol stacks (network layer, transport,
// device, session) joined by the in-memory link of the test support. Protocol time runs on the
// driven clock, one millisecond per round, so the figure is the stacks' own cost per exchange:
// creating, queuing, framing, decoding, matching, confirming and freeing; and segmented transfers
// of bodies larger than one frame, in bytes per second.
#include <benchmark/benchmark.h>

#include <jansson.h>

#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"

namespace {

int Echo(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  *reply = json_incref(request);
  return 0;
}

int RawEcho(void* context, ComMessage* request, uint64_t) {
  auto* session = (wComSession*)context;
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(session, (int32_t)request->body.available + 1, request, &answer) != 0) return 0;
  Buffer_AddBuffer(&answer->body, request->body.readPtr, request->body.available);
  if (wComSession_SendMessage(session, answer, 1000, 0, nullptr, nullptr) != 0) wComSession_DestroyMessage(session, answer);
  return 1;
}

struct Bench {
  Bench() {
    FakeClock::Install();
    a = net.a.AddDevice(&idA);
    b = net.b.AddDevice(&idB);
    asker = net.a.AddSession(a, nullptr, &core, nullptr, &idB);
    answerer = net.b.AddSession(b, nullptr, &core, nullptr, &idA);
  }
  ~Bench() { FakeClock::Uninstall(); }

  // Sends the request and runs rounds until its answer arrived; false when it did not.
  bool RoundTrip(ComMessage* request) {
    EventLog log;
    if (wComSession_SendMessage(asker, request, 2000, 0, EventLog::Callback, &log) != 0) return false;
    while (log.Count(ComMessage_Event_REMOVED) == 0) {
      FakeClock::Advance(1);
      net.Step();
    }
    return log.Count(ComMessage_Event_RESPONSE) == 1;
  }

  const ComValue idA = RandomUuid(), idB = RandomUuid(), core = Str("Core");
  LinkedStacks net;
  wComDevice* a = nullptr;
  wComDevice* b = nullptr;
  wComSession* asker = nullptr;
  wComSession* answerer = nullptr;
};

void BM_SessionJSONRoundTrip(benchmark::State& state) {
  Bench bench;
  ComMessage_FuncOut_Set(&bench.answerer->funcOut, nullptr, nullptr, nullptr, (void*)Echo);
  int64_t failed = 0;
  for (auto _ : state) {
    ComMessage* m = nullptr;
    wComSession_CreateJSONMessage(bench.asker, nullptr, ComMessage_Type_Request, "echo",
                                  json_pack("{s:i, s:s}", "n", 1, "text", "a short request"), &m);
    if (!m || !bench.RoundTrip(m)) failed++;
  }
  state.counters["roundtrips/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["failed"] = (double)failed;
}
BENCHMARK(BM_SessionJSONRoundTrip);

void BM_SessionRawRoundTrip(benchmark::State& state) {
  Bench bench;
  ComMessage_FuncOut_Set(&bench.answerer->funcOut, bench.answerer, nullptr, RawEcho, nullptr);
  const int32_t size = (int32_t)state.range(0);
  std::vector<uint8_t> body((size_t)size, 0x5A);
  int64_t failed = 0;
  for (auto _ : state) {
    ComMessage* m = nullptr;
    wComSession_CreateMessage(bench.asker, nullptr, ComMessage_Type_Request, "echo", size, &m);
    if (m) Buffer_AddBuffer(&m->body, body.data(), (uint32_t)size);
    if (!m || !bench.RoundTrip(m)) failed++;
  }
  state.counters["roundtrips/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["failed"] = (double)failed;
  state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_SessionRawRoundTrip)->Arg(16)->Arg(400);

// Segmented transfer: one Ack of the given size from A to B, carried in frame-sized chunks and
// reassembled; bytes per second of wall time over the in-memory link.
int TakeAll(void*, ComMessage*, uint64_t) { return 1; }

void BM_SegmentedTransfer(benchmark::State& state) {
  Bench bench;
  ComMessage_FuncOut_Set(&bench.answerer->funcOut, nullptr, nullptr, TakeAll, nullptr);
  const int32_t size = (int32_t)state.range(0);
  std::vector<uint8_t> body((size_t)size, 0xA5);
  int64_t failed = 0;
  for (auto _ : state) {
    ComMessage* m = nullptr;
    wComSession_CreateMessage(bench.asker, nullptr, ComMessage_Type_Ack, "blob", -1, &m);
    if (m) Buffer_AddBuffer(&m->body, body.data(), (uint32_t)size);
    EventLog log;
    if (!m || wComSession_SendMessage(bench.asker, m, 2000, 0, EventLog::Callback, &log) != 0) {
      failed++;
      continue;
    }
    while (log.Count(ComMessage_Event_REMOVED) == 0) {
      FakeClock::Advance(1);
      bench.net.Step();
    }
    if (log.Count(ComMessage_Event_TIMEOUT) + log.Count(ComMessage_Event_ERROR) != 0) failed++;
  }
  state.counters["failed"] = (double)failed;
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SegmentedTransfer)->Arg(4000)->Arg(60000);

}  // namespace
