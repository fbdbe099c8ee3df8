// A 1 MB PUT over loopback to nginx (nginx-light's WebDAV PUT, installed by script/bootstrap):
// SimpleHTTPClient in the task worker with its real wait, as the controller runs it, beside curl
// uploading the same file to the same server. Both are reported in ms per PUT; the figure to
// watch is the client's time against curl's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/QuietStdout.h"
#include "com/SimpleHTTPClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/NginxPeer.h"

namespace {

constexpr size_t kUploadBytes = 1000u * 1000u;

struct Upload {
  NginxPeer nginx;
  std::string file;
  bool ready = false;
  Upload() {
    file = nginx.Dir() + "/upload.bin";
    std::ofstream out(file, std::ios::binary);
    out << std::string(kUploadBytes, 'u');
    out.close();
    ready = (bool)out && nginx.WriteFile("www/up/.keep", "") && nginx.Start(
                             "  server {\n    listen 127.0.0.1:@PORT@;\n    root @DIR@/www;\n"
                             "    client_max_body_size 16m;\n    location /up/ { dav_methods PUT; }\n  }\n");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/up/file.bin"; }
};

void Done(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient*) {
  *(int*)user = event == SimpleHTTPClient_Event_Done ? 1 : 2;
}

void BM_PutOneMegabyte(benchmark::State& state) {
  Upload upload;
  if (!upload.ready) {
    state.SkipWithError("nginx did not start");
    return;
  }
  QuietStdout quiet;  // every request logs its start
  StateMachineWorker_Initialize();
  int64_t failed = 0;
  for (auto _ : state) {
    int result = 0;
    if (SimpleHTTPClient_PUT(upload.Url().c_str(), upload.file.c_str(), 60000, Done, &result) != 0) {
      state.SkipWithError("PUT refused");
      break;
    }
    while (result == 0) StateMachineWorker_Work(nullptr);
    if (result != 1) failed++;
    // The client frees itself on its next turns; nothing else is left to wait for.
    state.PauseTiming();
    for (int i = 0; i < 3; i++) {
      StateMachineWorker_MoreWork(nullptr);
      StateMachineWorker_Work(nullptr);
    }
    state.ResumeTiming();
  }
  state.counters["failed"] = (double)failed;
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_PutOneMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PutOneMegabyteCurl(benchmark::State& state) {
  Upload upload;
  if (!upload.ready || access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("nginx or curl is missing");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
      execl("/usr/bin/curl", "curl", "-sf", "-T", upload.file.c_str(), upload.Url().c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
  }
  state.counters["failed"] = (double)failed;
}
BENCHMARK(BM_PutOneMegabyteCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
