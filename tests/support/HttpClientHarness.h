// Runs HTTP clients against a scripted server on real loopback sockets: the task worker on a
// driven clock, the server pumped between worker rounds, and the outcome of each request
// recorded from its callback. Time moves only when a test advances it, so a time-out fires
// exactly when the test says and never because the machine was slow.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "com/SimpleHTTPClient.h"
#include "com/TLSClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScriptedHttpServer.h"

struct HttpOutcome {
  int calls = 0;
  SimpleHTTPClient_Event event = SimpleHTTPClient_Event_Error;
  int32_t code = -1;
  std::string body;
  std::string text;
  std::string detail;  // SimpleHTTPClient_GetErrorDetail
  uint32_t headerCount = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string watchedFile;     // a file whose presence the callback notes
  bool watchedExisted = false;
};

class HttpClientHarness : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
  }
  void TearDown() override {
    Rounds(4);  // finished clients free themselves on the turn after their callback
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    TLSClient_SetDefaultCABundle(nullptr);
    TLSClient_ReleaseSharedCAChains();
    SimpleHTTPClient_SetFreeSpaceProbe(nullptr);
  }

  static void NoSleep(uint32_t) {}

  static void Record(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
    auto* o = (HttpOutcome*)user;
    o->calls++;
    o->event = event;
    o->code = client->code;
    const char* body = SimpleHTTPClient_GetResponse(client);
    o->body = body ? std::string(body, SimpleHTTPClient_GetResponseLength(client)) : std::string();
    o->text = SimpleHTTPClient_GetErrorString(client);
    o->detail = SimpleHTTPClient_GetErrorDetail(client);
    o->headerCount = client->headerCount;
    o->headers.clear();
    for (uint32_t i = 0; i < client->headerCount; ++i) o->headers.emplace_back(client->headers[i].name, client->headers[i].value);
    if (!o->watchedFile.empty()) o->watchedExisted = access(o->watchedFile.c_str(), F_OK) == 0;
  }

  void Rounds(int n) {
    for (int i = 0; i < n; ++i) Round();
  }

  void Round() {
    server_->Pump();
    uint64_t now = FakeClock::Monotonic();
    StateMachineWorker_Work(&now);
  }

  // Rounds until done() holds, each after moving the driven clock by stepMs; at most maxSteps.
  bool AdvanceUntil(const std::function<bool()>& done, uint64_t stepMs, int maxSteps) {
    for (int i = 0; i < maxSteps && !done(); ++i) {
      FakeClock::Advance(stepMs);
      Rounds(8);
    }
    return done();
  }

  // Runs rounds until done() holds or 20 s of real time pass (a peer process may be slow).
  bool RunUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      Round();
      sched_yield();
    }
    return done();
  }

  bool Wait(const HttpOutcome& o) {
    return RunUntil([&] { return o.calls > 0; });
  }

  SimpleHTTPClient_Config Config(const std::string& url, HttpOutcome* outcome) {
    SimpleHTTPClient_Config c = {};
    snprintf(c.url, sizeof(c.url), "%s", url.c_str());
    c.callback = Record;
    c.user = outcome;
    return c;
  }

  // A DOWNLOAD of url into path, run to its callback, which notes whether the part file was
  // still there.
  void RunDownload(HttpOutcome* o, const std::string& url, const std::string& path, uint64_t maxBytes = 0) {
    o->watchedFile = path + ".part";
    SimpleHTTPClient_Config config = Config(url, o);
    snprintf(config.localPath, sizeof(config.localPath), "%s", path.c_str());
    config.maxBytes = maxBytes;
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&config), 0);
    ASSERT_TRUE(Wait(*o));
  }

  std::string Url(const std::string& path = "x") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/" + path;
  }

  // A new server (a new listener) for each case of a table.
  void NewServer() { server_ = std::make_unique<ScriptedHttpServer>(); }

  std::unique_ptr<ScriptedHttpServer> server_ = std::make_unique<ScriptedHttpServer>();
};
