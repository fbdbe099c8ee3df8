// The HTTP server under load and beside the controller's other work.
//   BM_WrkSmallJson: `wrk` (two threads, ten connections, two seconds) against a server whose
//     handler answers a small JSON body; the server runs in this thread as the controller runs
//     it, one Work per turn. Reports wrk's requests per second and its latency percentiles.
//   BM_PriorityRounds/N: rounds per second of a priority task in a worker that also runs the
//     server's Work, with N silent clients connected; compare N = 10 with N = 0 (idle). The
//     unthrottled form shows the cost of one server turn; the throttled form runs the worker as
//     the controller does, where that cost should disappear in the wait.
// The server inside the running controller is measured by bench/webhook_wrk.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/QuietStdout.h"
#include "com/SimpleHTTPServer.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Loopback.h"

namespace {

void SmallJson(SimpleHTTPServer_Request*, SimpleHTTPServer_Connection* connection, void*) {
  SimpleHTTPServer_SendJSON(connection, 200, "OK", json_pack("{s:s,s:f}", "name", "Outdoor", "value", 21.5));
}


SimpleHTTPServer* StartServer() {
  SimpleHTTPServer_Config config = {};
  config.handler = SmallJson;
  SimpleHTTPServer* server = nullptr;
  if (SimpleHTTPServer_InitializePtr(&config, &server) != 0) return nullptr;
  if (SimpleHTTPServer_Listen(server, 0) != 0) SimpleHTTPServer_DisposePtr(&server);
  return server;
}

// "Latency ... 50% 1.23ms" lines of wrk --latency, in microseconds.
double Percentile(const std::string& out, const std::string& label) {
  size_t at = out.find("\n" + label);
  if (at == std::string::npos) return -1;
  const char* p = out.c_str() + at + 1 + label.size();
  char* end = nullptr;
  double v = strtod(p, &end);
  std::string unit(end, 2);
  if (unit == "us") return v;
  if (unit == "ms") return v * 1000;
  if (unit[0] == 's') return v * 1e6;
  return v;
}

void BM_WrkSmallJson(benchmark::State& state) {
  if (access("/usr/bin/wrk", X_OK) != 0) {
    state.SkipWithError("wrk is not installed (script/bootstrap --test installs it)");
    return;
  }
  QuietStdout quiet;
  SimpleHTTPServer* server = StartServer();
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(SimpleHTTPServer_Port(server)) + "/api/webhook/";
  std::string out;
  for (auto _ : state) {
    char path[] = "/tmp/vexa-wrk-XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, 1);
      execl("/usr/bin/wrk", "wrk", "-t2", "-c10", "-d2s", "--latency", url.c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) SimpleHTTPServer_Work(server);
    char buf[8192];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    out.assign(buf, n > 0 ? (size_t)n : 0);
    close(fd);
    unlink(path);
  }
  size_t rps = out.find("Requests/sec:");
  state.counters["requests_per_s"] = rps == std::string::npos ? -1 : strtod(out.c_str() + rps + 13, nullptr);
  state.counters["p50_us"] = Percentile(out, "     50%");
  state.counters["p90_us"] = Percentile(out, "     90%");
  state.counters["p99_us"] = Percentile(out, "     99%");
  SimpleHTTPServer_DisposePtr(&server);
}
BENCHMARK(BM_WrkSmallJson)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

uint64_t g_PriorityRounds = 0;
void CountRound(StateMachineTask*, uint64_t) { g_PriorityRounds++; }
// The server's task declares what Work says, as a task of its own would in the controller.
void ServeTurn(StateMachineTask* task, uint64_t) {
  StateMachineWorker_RunBy(task, SimpleHTTPServer_Work((SimpleHTTPServer*)task->context));
}
void NoSleep(uint32_t) {}

void PriorityRounds(benchmark::State& state, bool throttled) {
  QuietStdout quiet;
  StateMachineWorker_Initialize();
  // Throttled: the worker sleeps between rounds as the controller's does (100 passes a second).
  if (throttled) StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
  else StateMachineWorker_SetSleep(NoSleep);
  SimpleHTTPServer* server = StartServer();
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  StateMachineWorker_CreatePrio(nullptr, CountRound);
  StateMachineWorker_CreateTask(server, ServeTurn, "SimpleHTTPServer", nullptr);
  std::vector<int> silent;
  for (int64_t i = 0; i < state.range(0); i++) silent.push_back(loopback::Connect(SimpleHTTPServer_Port(server)));
  for (int i = 0; i < 100; i++) StateMachineWorker_Work(nullptr);  // every client accepted
  g_PriorityRounds = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) StateMachineWorker_Work(nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["priority_rounds_per_s"] = seconds > 0 ? (double)g_PriorityRounds / seconds : 0;
  state.counters["open_connections"] = (double)server->connectionCount;
  for (int fd : silent) close(fd);
  SimpleHTTPServer_DisposePtr(&server);
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
}
void BM_PriorityRounds(benchmark::State& state) { PriorityRounds(state, false); }
void BM_PriorityRoundsThrottled(benchmark::State& state) { PriorityRounds(state, true); }
BENCHMARK(BM_PriorityRounds)->Arg(0)->Arg(10);
BENCHMARK(BM_PriorityRoundsThrottled)->Arg(0)->Arg(10)->Iterations(300)->UseRealTime();

}  // namespace
