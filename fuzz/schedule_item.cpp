// A schedule item read from arbitrary bytes as its JSON document: the item is written back,
// read again, its occurrence is computed at a few instants, stepped through Work and listed
// over a month, with excluded occurrences and without.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <json.h>

#include "Libs/wString.h"
#include "services/wScheduleV2Item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    if (!freopen("/dev/null", "w", stdout)) return 0;
    ready = true;
  }
  json_value* json = json_parse(reinterpret_cast<const char*>(data), size);
  if (!json) return 0;
  wScheduleV2Item* item = nullptr;
  if (wScheduleV2Item_Initialize(nullptr, json, &item) >= 0) {
    wString text;
    wString_Initialize(&text, 256);
    wScheduleV2Item_Write(item, &text);
    json_value* again = json_parse(text.str, text.length);
    wScheduleV2Item* copy = nullptr;
    if (again && wScheduleV2Item_Initialize(nullptr, again, &copy) >= 0) wScheduleV2Item_Dispose(copy);
    if (again) json_value_free(again);
    const int64_t instants[] = {0, 1735689600, 1748779200, 4102444800ll};
    for (int64_t t : instants) {
      wScheduleV2Item_ProcessResult r;
      wScheduleV2Item_Process(item, t, &r, 0);
      wScheduleV2Item_Process(item, t, &r, 1);
    }
    wScheduleV2Item_Work(item, 1748779200, 1000);
    wScheduleV2Item_Work(item, 1748786400, 2000);
    wString_Clear(&text);
    wScheduleV2Item_GetEvents(item, "2025-06-01 00:00:00", "2025-07-01", 3, 1, &text, 1);
    wString_Clear(&text);
    wScheduleV2Item_GetEvents(item, "2025-06-01", "2025-07-01 00:00", 0, 0, &text, 0);
    wString_Dispose(&text);
    wScheduleV2Item_Dispose(item);
  }
  json_value_free(json);
  return 0;
}
