// The loop's longest turn while a large self-update image is installed: the controller's own
// download-and-replace routine fetches a 150 MB image over HTTPS from a local TLS server (the
// system's own, with a throw-away CA) and installs it in a scratch folder, and every round of the
// task worker is timed until the reboot is armed. The server is pumped between rounds, outside
// the timed part. Counters: the longest round, the 99.9th percentile, the rounds, the seconds,
// and the longest round of each part: while the download runs (its client writes the image out),
// while the replacement copies, syncs and renames it, and while the download is removed.
//
//   build/normal/bench/bench_selfupdate_turns                       # scratch folder below /tmp
//   VEXA_BENCH_DIR=/dev/shm build/normal/bench/bench_selfupdate_turns  # no disk syncs
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "apps/OTA.h"
#include "bench/QuietStdout.h"
#include "com/TLSClient.h"
#include "controller/SelfUpdate.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TestCA.h"

static void NoSleep(uint32_t) {}

static void BM_SelfUpdateLongestTurn(benchmark::State& state) {
  const size_t size = (size_t)state.range(0) * 1000u * 1000u;
  if (!TestCA::Make()) {
    state.SkipWithError("openssl could not make the test CA");
    return;
  }
  // The scratch folder's file system decides what the syncs cost: VEXA_BENCH_DIR picks it
  // (/dev/shm, say, to see the hashing and copying alone).
  const char* base = getenv("VEXA_BENCH_DIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexa-selfupdate-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  char* folder = name.data();
  if (!mkdtemp(folder) || chdir(folder) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  Folder_Create("tmp");
  FILE* exe = fopen("VexaController", "wb");
  if (exe) {
    fputs("former build", exe);
    fclose(exe);
  }
  const std::string image(size, 'N');
  uint8_t digest[16];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, image.data(), (unsigned long)image.size());
  MD5_Final(digest, &ctx);
  QuietStdout quiet;  // the routine logs its steps
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
  memset(&g_VexaCore, 0, sizeof(g_VexaCore));
  OTA_Initialize();
  SelfUpdate_Install();
  SelfUpdate_SetExecutable((std::string(folder) + "/VexaController").c_str());
#ifdef SELFUPDATE_STEP_BYTES
  SelfUpdate_SetMaxImageBytes(size + 1);
#endif
  ScriptedHttpServer server;
  if (!server.StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key"))) {
    state.SkipWithError("TLS server did not start");
    return;
  }
  server.Play({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", image}, true, false});
  const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/132400.bin";
  std::vector<double> turns;
  turns.reserve(1u << 20);
  double longest[3] = {0, 0, 0};  // download, install, removal
  int part = 0;
  bool installed = false;
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    g_OTA->version = 132400;
    g_OTA->started = 1;
    if (VexaController_OTAStart(url.c_str(), digest) != 0) {
      state.SkipWithError("the download did not start");
      break;
    }
    while (g_OTA->started && g_VexaCore.rebootAt == 0) {
      server.Pump();
      if (SelfUpdate_Replacing()) part = 1;
      else if (part == 1) part = 2;
      auto t0 = std::chrono::steady_clock::now();
      StateMachineWorker_Work(nullptr);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      turns.push_back(ms);
      if (ms > longest[part]) longest[part] = ms;
    }
    installed = g_VexaCore.rebootAt != 0;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!installed) state.SkipWithError("the image was not installed");
  std::sort(turns.begin(), turns.end());
  if (!turns.empty()) {
    state.counters["longest_turn_ms"] = turns.back();
    state.counters["p999_turn_ms"] = turns[(size_t)((double)(turns.size() - 1) * 0.999)];
  }
  state.counters["longest_download_turn_ms"] = longest[0];
  state.counters["longest_install_turn_ms"] = longest[1];
  state.counters["longest_removal_turn_ms"] = longest[2];
  state.counters["rounds"] = (double)turns.size();
  state.counters["seconds"] = seconds;
  OTA_Dispose();
  StateMachineWorker_Dispose();
  StateMachineWorker_SetSleep(nullptr);
  std::string clean = std::string("rm -rf '") + folder + "'";
  if (system(clean.c_str()) != 0) fprintf(stderr, "could not remove %s\n", folder);
}
BENCHMARK(BM_SelfUpdateLongestTurn)->Arg(150)->Iterations(1)->Unit(benchmark::kMillisecond);
