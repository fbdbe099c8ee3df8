// The answers of the web services that logic blocks ask: the first byte picks the booking
// service's reply (read by a booking block, whose outputs are then recomputed at a few instants)
// or the forecast service's answer (read by a weather block), the rest is the body. Runs in a
// private folder (the weather block's storage), stdout quiet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Libs/DateTimeMS.h"
#include "Libs/SystemTime.h"
#include "logics/blocks/Booking.h"
#include "logics/blocks/Weather.h"
#include "tests/support/LogicsFixture.h"

namespace {

const char kBooking[] = R"({"id":1,"type":608,"uuid":"0f1e2d3c-4b5a-4697-8877-665544332211","constant":{"UUID":"u"}})";
const char kWeather[] = R"({"id":2,"type":1601,"uuid":"1b2c3d4e-5f60-4718-89a0-b1c2d3e4f506"})";
uint8_t g_tzApplied = 1;
uint64_t g_wallMs = 0;
uint64_t Wall() { return g_wallMs; }
uint64_t Monotonic() { return 1000000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    char folder[] = "/tmp/fuzz_service_replies_XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0 || !freopen("/dev/null", "w", stdout)) return 0;
    DateTimeMS_SetTimezoneFlag(&g_tzApplied);
    SystemTime_SetSources(Monotonic, Wall);  // driven here; the machine's clock is never set
    ready = true;
  }
  if (size < 1) return 0;
  const char* body = (const char*)data + 1;
  const uint32_t length = (uint32_t)(size - 1);
  if (data[0] & 1) {
    BlockBench bench;
    if (bench.Make(kWeather) != 0) return 0;
    Logics_Weather_HandleAnswer((LogicsWeather*)bench.block()->state, body, length);
    return 0;
  }
  BlockBench bench;
  if (bench.Make(kBooking) != 0) return 0;
  double high = 20, max = 21;
  bench.Feed("DEC", "SetpHigh", &high);
  bench.Feed("DEC", "SetpMax", &max);
  Logics_JQWBokning_HandleReply((LogicsJQWBokning*)bench.block()->state, body, length);
  for (uint64_t wall : {0ull, 1767225600000ull, 4294967295000ull}) {
    g_wallMs = wall;
    bench.Step({{1, 1.0}});
  }
  return 0;
}
