// Cost of one virtual device manager turn with 100 devices of 10 points each (5 inputs, each
// connected to an output of the next device, and 5 outputs), without and with a live cloud
// heartbeat (the fast report pace). Runs in a private folder below /tmp; the reports queued on
// the bus are taken away outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Libs/Folder.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualManager.h"
#include "tests/support/VirtualCloud.h"
#include "tests/support/VirtualFakes.h"

namespace {

std::string DeviceId(int i) {
  char text[40];
  snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", i);
  return text;
}

void BM_ManagerTurn(benchmark::State& state) {
  char folder[] = "/tmp/bench_virtual_XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) {
    state.SkipWithError("no folder");
    return;
  }
  // The manager's log lines go to /dev/null while it runs; the results print afterwards.
  fflush(stdout);
  int console = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  close(null);
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  static VirtualCloud cloud;
  cloud.Open();
  if (VirtualManager_Initialize() != 0) {
    dup2(console, STDOUT_FILENO);
    close(console);
    state.SkipWithError("no manager");
    return;
  }
  FakeModel fake("BENCH");
  fake.Attach(VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Bench"));
  for (int d = 0; d < 100; d++) {
    std::string points;
    for (int p = 0; p < 10; p++) {
      char point[128];
      snprintf(point, sizeof(point), "%s{\"name\":\"p%d\",\"direction\":%d,\"type\":11}", p ? "," : "", p, p < 5 ? 0 : 1);
      points += point;
    }
    std::string text = "{\"id\":\"" + DeviceId(d) + "\",\"name\":\"d" + std::to_string(d) +
                       "\",\"data\":{\"points\":[" + points + "]}}";
    json_t* doc = json_loads(text.c_str(), 0, nullptr);
    VirtualDevice* created = nullptr;
    VirtualManager_CreateDevice("BENCH", doc, &created);
    json_decref(doc);
    for (int p = 0; p < 5 && created; p++)
      VirtualDevice_ConnectPoint(created, ("p" + std::to_string(p)).c_str(),
                                 (DeviceId((d + 1) % 100) + ".p" + std::to_string(p + 5)).c_str());
  }
  uint64_t now = 10000000;
  if (state.range(0)) g_VirtualManager->heartbeat = now;
  for (auto _ : state) {
    now += 10;
    if (state.range(0)) g_VirtualManager->heartbeat = now;
    VirtualManager_Work(now);
    if (cloud.transport.queue.count > 128) {
      state.PauseTiming();
      cloud.Drain(now);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  VirtualManager_Dispose();
  cloud.Drain(now);
  cloud.Close();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  Folder_RemoveAll("virtual");
  rmdir("virtual");
  if (chdir("/tmp") == 0) rmdir(folder);
  fflush(stdout);
  dup2(console, STDOUT_FILENO);
  close(console);
}
BENCHMARK(BM_ManagerTurn)->ArgName("heartbeat")->Arg(0)->Arg(1);

}  // namespace
