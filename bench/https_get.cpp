// HTTPS GETs per second: SimpleHTTPClient against a local TLS server (the system's own) on
// 127.0.0.1, with a certificate of a throw-away CA made by openssl. Each GET makes a new TCP
// connection and a full handshake; the CA bundle is parsed once and shared by all clients.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "bench/QuietStdout.h"
#include "com/SimpleHTTPClient.h"
#include "com/TLSClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestCA.h"

static void NoSleep(uint32_t) {}

static void Done(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient*) {
  *(int*)user = event == SimpleHTTPClient_Event_Done ? 1 : 2;
}

static void BM_HttpsGet(benchmark::State& state) {
  if (!TestCA::Make()) {
    state.SkipWithError("openssl could not make the test CA");
    return;
  }
  QuietStdout quiet;  // every request logs its start
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
  ScriptedHttpServer server;
  if (!server.StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key"))) {
    state.SkipWithError("TLS server did not start");
    return;
  }
  server.Play({{"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"price\":0.4211}"}, true, false});
  SimpleHTTPClient_Config config = {};
  snprintf(config.url, sizeof(config.url), "https://localhost:%u/spotprice", (unsigned)server.Port());
  config.callback = Done;
  int64_t failed = 0;
  for (auto _ : state) {
    int result = 0;
    config.user = &result;
    if (SimpleHTTPClient_GET(&config) != 0) {
      state.SkipWithError("GET refused");
      break;
    }
    while (result == 0) {
      server.Pump();
      StateMachineWorker_Work(nullptr);
    }
    if (result != 1) failed++;
    for (int i = 0; i < 3; i++) StateMachineWorker_Work(nullptr);  // the client frees itself
  }
  state.counters["gets_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["failed"] = (double)failed;
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
  TLSClient_SetDefaultCABundle(nullptr);
  TLSClient_ReleaseSharedCAChains();
}
BENCHMARK(BM_HttpsGet)->Unit(benchmark::kMillisecond)->UseRealTime();
