// Spotprice: see Spotprice.h.
//
// A fetch completes in the HTTP client's own task, possibly after the service that started it
// is gone (the last block was removed meanwhile); the callback therefore stores an answer only
// for a service that is still alive (the list of live services), and drops it otherwise.
// The statistics walk the series slot by slot: about 96, 192 and at most 2976 reads a minute.
#include "services/Spotprice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/SimpleHTTPClient.h"
#include "core/VexaCore.h"

// Prices flow in one direction: a poll starts a request, its callback hands the answer to the
// parser, and the parser writes quarter-hour values into the series. The once-a-minute update and
// the query functions read only that series, so a failed fetch leaves stored prices usable. The
// two tasks share one work function, and the update task also watches the configured area and
// polls at once when it changes. The service may run with no series open, which is why each reader
// tests `database` first. Attached users keep the shared service alive, and the list of live
// services decides whether a late answer may touch its record.
Spotprice* g_Spotprice = nullptr;

namespace {

LinkedList s_live;  // services between Initialize and Dispose

// Start values outside the expected prices, so the first price found replaces both. They remain in
// the result when a span holds no price: mid then works out as (-9999999 - 9999999) / 2 + 9999999
// = 0, so a mid of 0 alone does not prove that prices exist.
constexpr float kStartMinimum = 9999999;
constexpr float kStartMaximum = -9999999;
constexpr uint64_t kDayMs = 86400000ull;

// Looks the address up without reading the record behind it, so it can be asked about a service
// that has already been freed. Null is not live.
bool _IsLive(const void* service) { return service && LinkedList_IndexOf(&s_live, service) >= 0; }

DateTimeMS _Now() {
  DateTimeMS dt;
  DateTimeMS_Clear(&dt);
  DateTimeMS_SetEpoch(&dt, SystemTimeMS(nullptr));
  return dt;
}

DateTimeMS _At(uint64_t ms) {
  DateTimeMS dt;
  DateTimeMS_Clear(&dt);
  DateTimeMS_SetEpoch(&dt, ms);
  return dt;
}

// Walks [fromMs, toMs) in quarter hours. The number of prices found.
uint32_t _Span(Spotprice* service, uint64_t fromMs, uint64_t toMs, SpotpriceStats* stats) {
  // The count is a float so that the mean is a float division; a month's 2976 slots are far below
  // the point where a float stops counting exactly.
  float minimum = kStartMinimum, maximum = kStartMaximum, sum = 0, count = 0;
  uint64_t minimumAt = 0, maximumAt = 0;
  bool foundMinimum = false, foundMaximum = false;
  for (uint64_t t = fromMs; service->database && t < toMs; t += SPOTPRICE_INTERVAL_MS) {
    // The lookup takes the time by address, so it gets a copy and the loop's own position stays on
    // the quarter-hour grid.
    uint64_t slot = t;
    ComValue value;
    ComValue_Clear(&value);
    if (VavevuRU_GetValue(service->database, &slot, &value, 0) != 0) continue;
    const float price = value.type == ComValue_Type_DOUBLE ? (float)value.payload.DOUBLE : value.payload.FLOAT;
    sum += price;
    count += 1;
    // The strict comparison keeps the earliest slot when several share the lowest price; the
    // maximum below works the same way.
    if (price < minimum) {
      minimum = price;
      minimumAt = t;
      foundMinimum = true;
    }
    if (price > maximum) {
      maximum = price;
      maximumAt = t;
      foundMaximum = true;
    }
  }
  stats->minimum = minimum;
  stats->maximum = maximum;
  // Middle of the price range, not the average: prices 20, 30 and 100 give a mid of 60 and a mean
  // of 50.
  stats->mid = (maximum - minimum) / 2 + minimum;
  stats->mean = sum / count;
  // The times are written only when a price was found. For an empty span they keep what the
  // caller's record held before, so the returned count has to be checked before they are used.
  if (foundMinimum) stats->minimumTime = _At(minimumAt);
  if (foundMaximum) stats->maximumTime = _At(maximumAt);
  return (uint32_t)count;
}

// False when no host is configured.
bool _FeedHost(char* host, size_t size, uint16_t* port) {
  const char* configured = nullptr;
  int32_t p = SPOTPRICE_DEFAULT_PORT;
  if (g_VexaCore.config) {
    int err = 0;
    configured = JSON_getString(g_VexaCore.config, "spotprice/host", nullptr, &err);
    p = JSON_getInt(g_VexaCore.config, "spotprice/port", SPOTPRICE_DEFAULT_PORT, &err);
  }
  // Copied into the caller's buffer and cut to its size; a missing host becomes empty text, which
  // the return value reports as not configured. A port outside 1..65535, such as 70000, falls back
  // to the default.
  snprintf(host, size, "%s", configured ? configured : "");
  *port = p > 0 && p <= 65535 ? (uint16_t)p : SPOTPRICE_DEFAULT_PORT;
  return host[0] != '\0';
}

// Read from the configuration on each call, so a changed area is noticed by the next minute's
// update. The range is not checked here; SpotpriceServer_Poll refuses anything outside 1..4.
int32_t _ConfiguredArea() {
  int err = 0;
  return g_VexaCore.config ? JSON_getInt(g_VexaCore.config, "area", 4, &err) : 4;
}

// Fetches today, and from 16:15 local time also tomorrow, then puts the polling task to sleep
// until the next 16:15. Started at 09:00 it fetches one day and wakes at 16:15 the same day;
// started at 18:00 it fetches two and wakes at 16:15 tomorrow. The results of the polls are not
// used, so a failed fetch is not repeated before the next wake-up or area change.
void _Poll(Spotprice* service) {
  DateTimeMS now = _Now();
  DateTimeMS day = now;
  DateTimeMS_Set(&day, -1, -1, -1, 0, 0, 0, 1);
  SpotpriceServer_Poll(service, &day);
  DateTimeMS cutOver = now;
  DateTimeMS_Set(&cutOver, -1, -1, -1, 16, 15, 0, 0);
  if (now.epochMs >= cutOver.epochMs) {
    // Tomorrow's UTC date: a whole day on the UTC midnight. Adding a local day instead would
    // land on the same UTC date on the day the clocks go forward.
    day = _At(day.epochMs + kDayMs);
    SpotpriceServer_Poll(service, &day);
    DateTimeMS_AddDays(&cutOver, 1);
  }
  wrintf("Spotprice_Work: Sleeping until %s\r\n", cutOver.localText);
  StateMachineWorker_SuspendTaskUntil(service->polling, cutOver.epochMs);
}

}  // namespace

int Spotprice_CreateDatabase(Spotprice* service) {
  VavevuRU* db = nullptr;
  int r = VavevuRU_InitializePtr(nullptr, SPOTPRICE_SERIES_UUID, &db);
  if (r == 0) {
    wrintf("CDB loaded from disk\r\n");
    VavevuRU_Print(db);
    // _Span and SpotpriceServer_Getvalues step by SPOTPRICE_INTERVAL_MS, so a series with another
    // slot length cannot be used. It is deleted with its prices and built anew.
    if (db->interval == SPOTPRICE_INTERVAL_MS) {
      service->database = db;
      return 1;
    }
    wrintf("CDB interval mismatch. Expected %lu, got %lu! Resetting database!\r\n",
           (unsigned long)SPOTPRICE_INTERVAL_MS, (unsigned long)db->interval);
    VavevuRU_Delete(db);
    VavevuRU_DisposePtr(&db);
    r = VavevuRU_InitializePtr(nullptr, SPOTPRICE_SERIES_UUID, &db);
    // Only 1, a series not yet on disk, is accepted here. A 0 would mean that the series just
    // deleted was opened again.
    if (r != 1) {
      wrintf("Failed to re-initiate empty CDB. Errorcode: %i\r\n", r);
      VavevuRU_DisposePtr(&db);
      return -3;
    }
  } else if (r != 1) {
    wrintf("Failed to initiate CDB. Errorcode: %i\r\n", r);
    VavevuRU_DisposePtr(&db);
    return -1;
  }
  r = VavevuRU_Create(db, SPOTPRICE_SERIES_START_MS, SPOTPRICE_INTERVAL_MS, ComValue_Type_FLOAT);
  if (r != 0) {
    wrintf("Failed to create CDB on disk. Errorcode: %i\r\n", r);
    VavevuRU_DisposePtr(&db);
    return -2;
  }
  wrintf("CDB created on disk\r\n");
  VavevuRU_SetUnit(db, SPOTPRICE_UNIT);
  VavevuRU_WriteHeader(db);
  VavevuRU_Print(db);
  // Assigned only after every step has succeeded, so the service never holds a half-created
  // series.
  service->database = db;
  return 0;
}

int Spotprice_Initialize(Spotprice* service) {
  // Zeroing comes first because Spotprice_Dispose, used below when a task is missing, tests the
  // pointers for null. It also sets the area to 0, which makes the first update see a change and
  // poll.
  memset(service, 0, sizeof(*service));
  LinkedList_Initialize(&service->users);
  if (!s_live.first && s_live.count == 0) LinkedList_Initialize(&s_live);
  if (LinkedList_AddLast(&s_live, service) != 0) return -1;
  // The result is deliberately left unused: without a series the service still starts, and the
  // functions that need one return early or report an error.
  Spotprice_CreateDatabase(service);
  Spotprice_Update(service);
  service->polling = StateMachineWorker_CreateTask(service, Spotprice_Work, "Spotprice", "Polling");
  service->update = StateMachineWorker_CreateTask(service, Spotprice_Work, "Spotprice", "Update");
  if (!service->polling || !service->update) {
    Spotprice_Dispose(service);
    return -1;
  }
  StateMachineWorker_SuspendTask(service->polling, SPOTPRICE_FIRST_RUN_MS);
  StateMachineWorker_SuspendTask(service->update, SPOTPRICE_FIRST_RUN_MS);
  return 0;
}

void Spotprice_Dispose(Spotprice* service) {
  if (!service) return;
  if (_IsLive(service)) {
    wrintf("Spotprice_Dispose: %p\r\n", (void*)service);
    // Taken off the list before anything is released, so an answer arriving from here on finds the
    // service gone and is dropped.
    LinkedList_Remove(&s_live, service);
  }
  if (service->polling) StateMachineWorker_DeleteTask(service->polling);
  if (service->update) StateMachineWorker_DeleteTask(service->update);
  service->polling = nullptr;
  service->update = nullptr;
  VavevuRU_DisposePtr(&service->database);
  LinkedList_Dispose(&service->users);
}

int Spotprice_InitializePtr(Spotprice** service) {
  return WAllocator_InitializePtr(service, [](Spotprice* s) { return Spotprice_Initialize(s); });
}

void Spotprice_DisposePtr(Spotprice** service) { WAllocator_DisposePtr(service, Spotprice_Dispose); }

int Spotprice_InitializeGlobal(void* user) {
  if (!user) return -1;
  if (!g_Spotprice) {
    int r = Spotprice_InitializePtr(&g_Spotprice);
    if (r != 0) {
      wrintf("Spotprice_InitializePtr: %i\r\n", r);
      return -2;
    }
  }
  if (LinkedList_AddLast(&g_Spotprice->users, user) != 0) {
    // If the first user cannot be attached, nobody would ever detach and dispose the service, so
    // it is removed again. With other users attached it stays.
    if (g_Spotprice->users.count == 0) Spotprice_DisposePtr(&g_Spotprice);
    return -2;
  }
  return 0;
}

void Spotprice_DisposeGlobal(void* user) {
  if (!user || !g_Spotprice) return;
  LinkedList_Remove(&g_Spotprice->users, user);
  if (g_Spotprice->users.count > 0) {
    wrintf("Spotprice_DisposeGlobal: Still %i instances attached.\r\n", (int)g_Spotprice->users.count);
    return;
  }
  Spotprice_DisposePtr(&g_Spotprice);
}

void Spotprice_Update(Spotprice* service) {
  wrintf("Spotprice_Update\r\n");
  if (!service->database) {
    wrintf("No database!\r\n");
    return;
  }
  // Taken once, so that the current price and all three spans refer to the same instant even if
  // the reads take a while.
  const DateTimeMS now = _Now();
  wrintf("Updating Spotprice at %s\r\n", now.localText);
  uint64_t slot = now.epochMs;
  ComValue value;
  ComValue_Clear(&value);
  // When no price is stored for this slot, only a log line follows and `currentPrice` keeps its
  // former value.
  int r = VavevuRU_GetValue(service->database, &slot, &value, 0);
  if (r == 0)
    service->currentPrice = value.type == ComValue_Type_DOUBLE ? (float)value.payload.DOUBLE : value.payload.FLOAT;
  else
    wrintf("VavevuRU_GetValue(%i): %s\r\n", r, ComValue_ToString(&value));

  // A day runs from its first local instant to that of the next date, also where the clocks
  // skip midnight: a midnight that does not exist is not a start to add days to.
  DateTimeMS start = now, end = now;
  DateTimeMS_StartOfLocalDay(&start, 0);
  DateTimeMS_StartOfLocalDay(&end, 1);
  wrintf("Finding today values from %s to %s\r\n", start.localText, end.localText);
  _Span(service, start.epochMs, end.epochMs, &service->today);

  // Starts at the full hour, so at 14:37 the slots from 14:00 are included although two of them
  // have passed. Day offset 2 is the start of the day after tomorrow, which is the end of
  // tomorrow.
  DateTimeMS hour = now;
  DateTimeMS_Set(&hour, -1, -1, -1, -1, 0, 0, 0);
  end = now;
  DateTimeMS_StartOfLocalDay(&end, 2);
  wrintf("Finding forward values from %s to %s\r\n", hour.localText, end.localText);
  _Span(service, hour.epochMs, end.epochMs, &service->forward);

  DateTimeMS first = now;
  DateTimeMS_Set(&first, -1, -1, 1, 12, 0, 0, 0);  // noon of the 1st always exists
  DateTimeMS_StartOfLocalDay(&first, 0);
  wrintf("Finding month values from %s to %s\r\n", first.localText, now.localText);
  // Ends at now, not at the end of the month, so prices already stored for later slots do not
  // count. At 14:37 the last slot read is 14:30.
  _Span(service, first.epochMs, now.epochMs, &service->month);

  wrintf("Spotprice_Update: Now: %.2f öre/kWh\r\n", service->currentPrice);
}

void Spotprice_Work(StateMachineTask* task, uint64_t nowMonotonicMs) {
  (void)nowMonotonicMs;
  auto* service = (Spotprice*)task->context;
  if (task == service->update) {
    Spotprice_Update(service);
    // The clock is read again after the update, so a slow one cannot schedule a minute already
    // past. Seconds and milliseconds are cleared before the minute is added: 14:37:25.300 becomes
    // 14:38:00.000.
    DateTimeMS next = _Now();
    DateTimeMS_Set(&next, -1, -1, -1, -1, -1, 0, 0);
    DateTimeMS_AddMinutes(&next, 1);
    wrintf("Spotprice_Work: Update complete. Sleeping until %s\r\n", next.localText);
    StateMachineWorker_SuspendTaskUntil(service->update, next.epochMs);
    const int32_t area = _ConfiguredArea();
    // The sleep is set before this return, so both paths leave the update task suspended. On a
    // change the new area is stored first because the poll builds its address from it; _Poll then
    // reschedules the polling task, not this one.
    if (area == service->area) return;
    service->area = area;
    wrintf("Spotprice: Change in area-code detected! Forcing a poll...\r\n");
  }
  _Poll(service);
}

int SpotpriceServer_Poll(Spotprice* service, const DateTimeMS* day) {
  // The area is 0 until the first update has run, so a polling task that runs earlier ends here
  // without a request. The update then polls with the real area.
  if (service->area < 1 || service->area > 4) {
    wrintf("Spotprice: Invalid area (%i)\r\n", (int)service->area);
    return -1;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof(config));
  char host[256];
  uint16_t port = 0;
  if (!_FeedHost(host, sizeof(host), &port)) {
    if (!service->feedMissingLogged)
      wrintf("Spotprice: not configured (core configuration \"spotprice/host\"), no prices are fetched\r\n");
    service->feedMissingLogged = 1;
    return -3;
  }
  // The date is the UTC one, with month and day in two digits: 3 November 2025 in area 3 asks for
  // /spotprice/2025/11_03_SE3.json.
  snprintf(config.url, sizeof(config.url), "https://%s:%u/spotprice/%i/%02d_%02d_SE%i.json", host, (unsigned)port,
           day->utcTm.tm_year + 1900, day->utcTm.tm_mon + 1, day->utcTm.tm_mday, (int)service->area);
  config.user = service;
  config.callback = [](void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
    Spotprice_Callback(user, (int)event, client);
  };
  config.timeout = SPOTPRICE_FETCH_TIMEOUT_MS;
  wrintf("Fetching spotprice from %s\r\n", config.url);
  // 0 means only that the request was started; the prices arrive later through the callback.
  return SimpleHTTPClient_GET(&config) == 0 ? 0 : -2;
}

void Spotprice_Callback(void* user, int event, SimpleHTTPClient* client) {
  auto* service = (Spotprice*)user;
  // Must come before any use of the record, since the request carries a bare pointer that does not
  // keep the service alive.
  if (!_IsLive(service)) {
    wrintf("Spotprice_Callback: The service is gone; the answer is dropped.\r\n");
    return;
  }
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Spotprice_Callback: Error fetching spotprice! Errorcode: %i\r\n", (int)client->code);
    return;
  }
  const char* body = SimpleHTTPClient_GetResponse(client);
  if (!body) {
    wrintf("Spotprice_Callback: No data received.\r\n");
    return;
  }
  _Spotprice_StoreAnswer(service, body, SimpleHTTPClient_GetResponseLength(client));
}

int _Spotprice_StoreAnswer(Spotprice* service, const char* body, size_t length) {
  json_error_t error;
  // Parsed by length, so the body needs no terminating zero. The elements fetched below are
  // borrowed from `answer` and must not be released or used after it.
  JSONRef answer(json_loadb(body, length, 0, &error));
  if (!answer.get()) {
    wrintf("Spotprice_Callback: Failed to parse JSON response.\r\n");
    return -1;
  }
  // Valid JSON that is not an array counts as zero elements and still returns 0. Inside an array
  // an unusable element is skipped by itself and the others are stored.
  const size_t count = json_is_array(answer.get()) ? json_array_size(answer.get()) : 0;
  for (size_t i = 0; i < count; i++) {
    json_t* element = json_array_get(answer.get(), i);
    json_t* number = json_object_get(element, "SEK_per_kWh");
    if (!json_is_number(number)) continue;
    json_t* start = json_object_get(element, "time_start");
    const char* text = json_is_string(start) ? json_string_value(start) : nullptr;
    DateTimeMS at;
    DateTimeMS_Clear(&at);
    if (!text || DateTimeMS_ParseCustom(&at, text, 1, "%Y-%m-%dT%H:%M:%S") != 0) {
      wrintf("Failed to parse time \"%s\"\r\n", text ? text : "");
      continue;
    }
    // The feed gives SEK and the series holds öre: 0.4215 becomes 42.15.
    const float price = 100.0f * (float)json_number_value(number);
    if (!service->database) continue;
    wrintf("Inserting %f at %s (%s)\r\n", (double)price, at.utcText, at.localText);
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetFloat(&value, 1, price);
    uint64_t t = at.epochMs;
    int r = VavevuRU_SetValue(service->database, &t, &value, 1);
    if (r != 0 && r != 1)
      wrintf("Spotprice_Callback: Failed to insert value into VavevuRU. Errorcode: %i\r\n", r);
  }
  // Synced once after the loop rather than for each price.
  if (service->database) VavevuRU_Sync(service->database);
  return 0;
}

// On failure `price` is left untouched, so the caller must look at the result before reading it.
int SpotpriceServer_GetValue(Spotprice* service, const DateTimeMS* time, float* price) {
  if (!service->database) return -2;
  uint64_t t = time->epochMs;
  ComValue value;
  ComValue_Clear(&value);
  if (VavevuRU_GetValue(service->database, &t, &value, 0) != 0) return -1;
  *price = value.type == ComValue_Type_DOUBLE ? (float)value.payload.DOUBLE : value.payload.FLOAT;
  return 0;
}

int SpotpriceServer_Getvalues(Spotprice* service, const DateTimeMS* from, SpotpriceValue* values, uint32_t count) {
  if (!service->database) return -1;
  DateTimeMS start = *from;
  DateTimeMS_Set(&start, -1, -1, -1, -1, 0, 0, 0);
  for (uint32_t i = 0; i < count; i++) {
    SpotpriceValue* v = &values[i];
    // Steps in elapsed time from the full hour, so a clock change neither skips nor repeats a
    // slot. From 14:37 with a count of 6 the entries start at 14:00 and end with 15:15.
    v->time = _At(start.epochMs + i * SPOTPRICE_INTERVAL_MS);
    v->flags = 0;
    v->price = 0;
    if (SpotpriceServer_GetValue(service, &v->time, &v->price) == 0)
      v->flags |= SPOTPRICE_VALUE_STORED;
    else
      v->price = 0;
  }
  return 0;
}

// qsort passes no context to its comparison, so the order is handed over here. The values must not
// change while a sort runs, so only one sort may run at a time.
static struct {
  int byTime;
  int descending;
} s_sort;

int spotprice_compare(const void* a, const void* b) {
  const auto* x = (const SpotpriceValue*)a;
  const auto* y = (const SpotpriceValue*)b;
  int order;
  if (s_sort.byTime) {
    // Compared rather than subtracted, because a difference of 64-bit times need not fit the int
    // result.
    order = x->time.epochMs < y->time.epochMs ? -1 : x->time.epochMs > y->time.epochMs ? 1 : 0;
  } else {
    const bool xs = x->flags & SPOTPRICE_VALUE_STORED, ys = y->flags & SPOTPRICE_VALUE_STORED;
    // Returns before the sign is turned for descending order, which is what keeps these entries at
    // the end. Prices 30, none, 10 become 10, 30, none ascending and 30, 10, none descending.
    if (!xs || !ys) return xs == ys ? 0 : xs ? -1 : 1;  // without a price last, either way
    order = x->price < y->price ? -1 : x->price > y->price ? 1 : 0;
  }
  return s_sort.descending ? -order : order;
}

void SpotpriceServer_Sortvalues(SpotpriceValue* values, uint32_t count, int byTime, int descending) {
  if (!values || count < 2) return;
  s_sort.byTime = byTime;
  s_sort.descending = descending;
  qsort(values, count, sizeof(SpotpriceValue), spotprice_compare);
}

int SpotpriceServer_GetSpanStats(Spotprice* service, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceStats* stats) {
  DateTimeMS start = from ? *from : _Now();
  if (!from) DateTimeMS_Set(&start, -1, -1, -1, -1, 0, 0, 0);
  DateTimeMS end = start;
  if (to)
    end = *to;
  else
    DateTimeMS_Set(&end, -1, -1, -1, -1, 0, 0, 0);
  const uint32_t count = _Span(service, start.epochMs, end.epochMs, stats);
  return count > 0 && service->database ? 0 : -1;
}

int Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now) {
  (void)user;
  (void)request;
  (void)now;
  // The type is tested first because the text member of the payload is meaningful only for a
  // string. Any other method is just printed, and `reply` stays as the caller set it.
  if (message->method.type == ComValue_Type_STRING && strcmp(message->method.payload.STRING, "Discover") == 0) {
    *reply = json_pack("{s:i}", "version", 1);
    return 0;
  }
  ComMessage_Print("Spotprice_JSONMessageReceived", message);
  return 0;
}
