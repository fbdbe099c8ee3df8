// Encrypted request/answer round trips per second between two protocol stacks joined by the
// in-memory link: the asking side has opened a signed encrypted session to the answering side,
// so every request and its answer are AES-256-CBC encrypted, decrypted and matched. Protocol time
// runs on the driven clock, one millisecond per round; the figure is the stacks' own cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <jansson.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "com/KeyStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"

namespace {

const char* kAnswerer = "aaaaaaaa-0000-4000-8000-00000000000a";

int Echo(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  *reply = json_incref(request);
  return 0;
}

struct Keys {
  ComPrivateKey priv{};
  ComPublicKey pub{};
  explicit Keys(const char* id) {
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, nullptr);
    ComPrivateKey_ExportPublicKey(&priv, &pub);
    ComPublicKey_Save(&pub);
  }
  ~Keys() {
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
  }
};

// The key files live in a folder of their own for the run.
struct Folder {
  std::string dir, previous;
  Folder() {
    char tmpl[] = "/tmp/vexa-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    char cwd[4096];
    previous = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    if (chdir(dir.c_str()) != 0) abort();
    mkdir("certs", 0700);
  }
  ~Folder() {
    if (chdir(previous.c_str()) != 0) abort();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) abort();
  }
};

void BM_EncryptedRoundTrip(benchmark::State& state) {
  Folder folder;
  FakeClock::Install();
  {
    Keys answererKeys(kAnswerer), askerKeys(KEYSTORE_AUTH_SERVER_ID);
    const ComValue idA = Uuid(kAnswerer), idB = Uuid(KEYSTORE_AUTH_SERVER_ID), core = Str("Core");
    LinkedStacks net;
    wComDevice* a = net.a.AddDevice(&idA);
    wComDevice* b = net.b.AddDevice(&idB);
    wComDevice_SetKey(a, &answererKeys.priv, &answererKeys.pub);
    wComDevice_SetKey(b, &askerKeys.priv, &askerKeys.pub);
    wComSession* answerer = net.a.AddSession(a, nullptr, &core, nullptr, nullptr);
    wComSession_SetJSONHandler(answerer, Echo, nullptr);
    wComSession* asker = net.b.AddSession(b, nullptr, &core, nullptr, &idA);
    wComSession_Encrypt(asker);
    if (!net.RunUntil([&] { return asker->encryptionState == wComSession_EncryptionState_Established; }, 5000, 1)) {
      state.SkipWithError("no encrypted session");
    }
    for (auto _ : state) {
      ComMessage* m = nullptr;
      wComSession_CreateJSONMessage(asker, &idA, ComMessage_Type_Request, "Read", json_pack("{s:i}", "n", 1), &m);
      EventLog log;
      if (!m || wComSession_SendMessage(asker, m, 2000, 0, EventLog::Callback, &log) != 0) {
        state.SkipWithError("not sent");
        break;
      }
      while (log.Count(ComMessage_Event_REMOVED) == 0) {
        FakeClock::Advance(1);
        net.Step();
      }
      if (log.Count(ComMessage_Event_RESPONSE) != 1) state.SkipWithError("no single answer");
    }
    state.counters["roundTrips/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  }
  KeyStore_Clear();
  FakeClock::Uninstall();
}
BENCHMARK(BM_EncryptedRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
